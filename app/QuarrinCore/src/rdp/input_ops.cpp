// The session manager's input operations: keys, text, the mouse, resize requests, special keys
// and the local clipboard, each as frames on the helper's write queue in the order they were
// asked for.
#include <algorithm>
#include <functional>

#include "quarrin/app/rdp/payloads.hpp"
#include "quarrin/app/rdp/session_manager.hpp"
#include "quarrin/base/secret.hpp"
#include "quarrin/base/utf8.hpp"
#include "rdp/manager_internal.hpp"

namespace quarrin::app {

RdpSessionManager::HandlePtr RdpSessionManager::input_handle(std::uint32_t session_id) const {
  auto it = handles_.find(session_id);
  if (it == handles_.end() || it->second->closing()) return nullptr;
  return it->second;
}

void RdpSessionManager::enqueue(const HandlePtr& handle, RdpFrameType type, std::vector<std::uint8_t> payload,
                                bool wipe) {
  RdpFrame frame{type, 0, handle->take_seq(), std::move(payload)};
  std::vector<std::uint8_t> bytes;
  try {
    bytes = frame.encode();
  } catch (const RdpFrameError&) {
    if (wipe) secure_wipe(frame.payload);
    return;
  }
  if (wipe) secure_wipe(frame.payload);
  handle->enqueue_write(std::move(bytes), wipe);
}

void RdpSessionManager::send_key_event(std::uint32_t session_id, const RdpKeyEventPayload& payload) {
  if (auto h = input_handle(session_id)) enqueue(h, RdpFrameType::keyEvent, payload.encode());
}

void RdpSessionManager::send_mouse_event(std::uint32_t session_id, const RdpMouseEventPayload& payload) {
  if (auto h = input_handle(session_id)) enqueue(h, RdpFrameType::mouseEvent, payload.encode());
}

void RdpSessionManager::send_unicode_text(std::uint32_t session_id, std::u16string_view text) {
  if (text.empty()) return;
  auto h = input_handle(session_id);
  if (!h) return;
  for (const auto& p : rdp_unicode_key_events(text)) enqueue(h, RdpFrameType::keyEvent, p.encode());
}

void RdpSessionManager::send_resize(std::uint32_t session_id, std::uint32_t width, std::uint32_t height,
                                    std::uint32_t scale_percent) {
  auto h = input_handle(session_id);
  if (!h) return;
  const RdpResizePayload p{std::clamp<std::uint32_t>(width, 320, 7680), std::clamp<std::uint32_t>(height, 240, 4320),
                           std::clamp<std::uint32_t>(scale_percent, 100, 500)};
  enqueue(h, RdpFrameType::resize, p.encode());
}

std::shared_ptr<RdpKeyGateMapping> RdpSessionManager::key_gate(std::uint32_t session_id) {
  auto h = input_handle(session_id);
  return h ? h->key_gate : nullptr;
}

void RdpSessionManager::send_key_window(std::uint32_t session_id, std::uint32_t window) {
  auto h = input_handle(session_id);
  if (!h || !h->key_gate) return;
  enqueue(h, RdpFrameType::keyWindow,
          {static_cast<std::uint8_t>(window >> 24), static_cast<std::uint8_t>(window >> 16),
           static_cast<std::uint8_t>(window >> 8), static_cast<std::uint8_t>(window)});
}

void RdpSessionManager::send_special_key(std::uint32_t session_id, RdpSpecialKeyAction action) {
  auto h = input_handle(session_id);
  if (!h) return;
  const std::string json = to_json(RdpSpecialKeyPayload{action});
  enqueue(h, RdpFrameType::specialKey, std::vector<std::uint8_t>(json.begin(), json.end()));
}

std::string RdpSessionManager::truncate_utf8_safely(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // Never inside a character: back to the start of the one the limit cuts.
  return std::string(text.substr(0, text::floor_boundary(text, max_bytes)));
}

bool RdpSessionManager::send_clipboard_text(std::uint32_t session_id, const std::string& text, bool force,
                                            double loop_window_sec) {
  auto h = input_handle(session_id);
  if (!h) return false;
  {
    std::lock_guard lock(h->mu);
    if (!force && h->last_remote_clipboard_hash && *h->last_remote_clipboard_hash == std::hash<std::string>{}(text) &&
        double(rdp_client::uptime_ns() - h->last_remote_clipboard_ns) < loop_window_sec * 1e9)
      return false;
    h->last_remote_clipboard_hash.reset();
    h->last_remote_clipboard_ns = 0;
  }
  // Queued here, not from a task of its own: a paste typed right after a large text must never
  // reach the helper before it.
  std::string cut = truncate_utf8_safely(text, kMaxClipboardBytes);
  std::vector<std::uint8_t> payload(cut.begin(), cut.end());
  ::quarrin::secure_wipe(cut);
  enqueue(h, RdpFrameType::clipboardText, std::move(payload), true);
  return true;
}

bool RdpSessionManager::send_clipboard_files(std::uint32_t session_id, const std::vector<std::string>& paths) {
  auto h = input_handle(session_id);
  if (!h) return false;
  const std::string json = to_json(RdpClipboardFilesPayload{paths});
  if (json.size() > kMaxClipboardBytes) return false;
  {
    std::lock_guard lock(h->mu);
    h->last_remote_clipboard_hash.reset();
    h->last_remote_clipboard_ns = 0;
  }
  enqueue(h, RdpFrameType::clipboardFiles, std::vector<std::uint8_t>(json.begin(), json.end()));
  return true;
}

RdpClipboardFileReadyPayload RdpSessionManager::fetch_remote_clipboard_file_sync(
    std::uint32_t session_id, std::optional<Uuid> expected_handle, std::uint64_t offer_id, std::uint32_t top_index,
    const std::string& dest_dir, std::chrono::milliseconds timeout) {
  auto failed = [&](std::string error) { return RdpClipboardFileReadyPayload{offer_id, top_index, false, "", error}; };
  auto h = input_handle(session_id);
  if (!h) return failed("RDP session is not connected");
  if (expected_handle && *expected_handle != h->handle_id) {
    return failed("RDP session reconnected; clipboard offer expired");
  }
  const std::string json = to_json(RdpClipboardFileFetchPayload{offer_id, top_index, dest_dir});
  if (json.size() > kMaxClipboardBytes) return failed("Failed to encode clipboard file fetch request");
  auto waiter = std::make_shared<rdp_client::FileFetchWaiters::Waiter>(h->handle_id, offer_id, top_index);
  auto& waiters = shared_->file_fetches;
  waiters.add(session_id, waiter);
  RdpFrame frame{RdpFrameType::clipboardFileFetch, 0, h->take_seq(),
                 std::vector<std::uint8_t>(json.begin(), json.end())};
  std::vector<std::uint8_t> bytes;
  try {
    bytes = frame.encode();
  } catch (const RdpFrameError&) {
    waiters.remove(session_id, waiter);
    return failed("Failed to send clipboard file fetch request to RDP helper");
  }
  h->enqueue_write(std::move(bytes), false, [weak = std::weak_ptr(waiter), offer_id, top_index] {
    if (auto w = weak.lock())
      w->complete({offer_id, top_index, false, "", "Failed to send clipboard file fetch request to RDP helper"});
  });
  std::optional<RdpClipboardFileReadyPayload> result;
  {
    std::unique_lock lock(waiter->mu);
    waiter->cv.wait_for(lock, std::max(timeout, std::chrono::milliseconds(50)),
                        [&] { return waiter->result.has_value(); });
    result = waiter->result;
  }
  waiters.remove(session_id, waiter);
  if (result) return *result;
  cancel_remote_clipboard_file_fetch(session_id, h->handle_id, offer_id);
  return failed("Timed out waiting for remote clipboard file");
}

void RdpSessionManager::cancel_remote_clipboard_file_fetch(std::uint32_t session_id,
                                                           std::optional<Uuid> expected_handle,
                                                           std::uint64_t offer_id) {
  auto h = input_handle(session_id);
  if (!h || (expected_handle && *expected_handle != h->handle_id)) return;
  const std::string json = to_json(RdpClipboardFileCancelPayload{offer_id});
  enqueue(h, RdpFrameType::clipboardFileCancel, std::vector<std::uint8_t>(json.begin(), json.end()));
}

namespace rdp_client {

void FileFetchWaiters::Waiter::complete(RdpClipboardFileReadyPayload payload) {
  {
    std::lock_guard lock(mu);
    if (result) return;
    result = std::move(payload);
  }
  cv.notify_all();
}

void FileFetchWaiters::add(std::uint32_t session_id, const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mu_);
  waiters_[{session_id, waiter->offer_id, waiter->top_index}].push_back(waiter);
}

void FileFetchWaiters::remove(std::uint32_t session_id, const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mu_);
  auto it = waiters_.find({session_id, waiter->offer_id, waiter->top_index});
  if (it == waiters_.end()) return;
  std::erase(it->second, waiter);
  if (it->second.empty()) waiters_.erase(it);
}

void FileFetchWaiters::resolve(std::uint32_t session_id, const Uuid& handle_id,
                               const RdpClipboardFileReadyPayload& payload) {
  std::vector<std::shared_ptr<Waiter>> taken;
  {
    std::lock_guard lock(mu_);
    auto it = waiters_.find({session_id, payload.offer_id, payload.top_index});
    if (it == waiters_.end()) return;
    std::erase_if(it->second, [&](const std::shared_ptr<Waiter>& w) {
      if (w->handle_id != handle_id) return false;
      taken.push_back(w);
      return true;
    });
    if (it->second.empty()) waiters_.erase(it);
  }
  for (const auto& w : taken) w->complete(payload);
}

void FileFetchWaiters::fail(std::uint32_t session_id, std::optional<Uuid> handle_id, const std::string& error) {
  std::vector<std::shared_ptr<Waiter>> taken;
  {
    std::lock_guard lock(mu_);
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (std::get<0>(it->first) != session_id) {
        ++it;
        continue;
      }
      std::erase_if(it->second, [&](const std::shared_ptr<Waiter>& w) {
        if (handle_id && w->handle_id != *handle_id) return false;
        taken.push_back(w);
        return true;
      });
      it = it->second.empty() ? waiters_.erase(it) : std::next(it);
    }
  }
  for (const auto& w : taken) w->complete({w->offer_id, w->top_index, false, "", error});
}

void FileFetchWaiters::fail_all(const std::string& error) {
  std::vector<std::shared_ptr<Waiter>> taken;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, list] : waiters_) taken.insert(taken.end(), list.begin(), list.end());
    waiters_.clear();
  }
  for (const auto& w : taken) w->complete({w->offer_id, w->top_index, false, "", error});
}

}  // namespace rdp_client

}  // namespace quarrin::app

// The session manager's input operations: keys, text, the mouse, resize requests, special keys
// and the local clipboard, each as frames on the helper's write queue in the order they were
// asked for.
#include <algorithm>
#include <functional>

#include "quarrin/app/rdp/payloads.hpp"
#include "quarrin/app/rdp/session_manager.hpp"
#include "quarrin/base/secret.hpp"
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

void RdpSessionManager::send_special_key(std::uint32_t session_id, RdpSpecialKeyAction action) {
  auto h = input_handle(session_id);
  if (!h) return;
  const std::string json = to_json(RdpSpecialKeyPayload{action});
  enqueue(h, RdpFrameType::specialKey, std::vector<std::uint8_t>(json.begin(), json.end()));
}

std::string RdpSessionManager::truncate_utf8_safely(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t end = max_bytes;
  if (end == 0) return {};
  std::size_t i = end - 1;
  int stepped = 0;
  while ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80 && stepped < 3) {
    if (i == 0) return {};
    --i;
    ++stepped;
  }
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead & 0x80) {
    const std::size_t want = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
    if (end - i < want) end = i;
  }
  return std::string(text.substr(0, end));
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

}  // namespace quarrin::app

// What a helper tells the application: its frames on standard output, decoded and dispatched on
// the reader thread, its standard-error lines, and the end of both.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "quarrin/app/link/diagnostic_log.hpp"
#include "quarrin/app/rdp/payloads.hpp"
#include "quarrin/app/rdp/shared_framebuffer.hpp"
#include "quarrin/base/json.hpp"
#include "quarrin/base/utf8.hpp"
#include "rdp/manager_internal.hpp"
#include "support/serial_queue.hpp"

namespace quarrin::app::rdp_client {

namespace {

// A Linux pipe holds 64 KiB by default, so one read can empty a full one.
constexpr std::size_t kReadBuffer = 64 * 1024;

// Decides in on_state() where the helper's message goes: the error text for these two states, the
// stage detail for the others.
bool is_terminal(SessionState s) { return s == SessionState::Disconnected || s == SessionState::Error; }

// An empty string becomes "no value", so a field sent as "" and a field left out look the same to
// the manager.
std::optional<std::string> present(const std::optional<std::string>& s) {
  if (!s || s->empty()) return std::nullopt;
  return s;
}

std::string mismatch_text(const RdpSharedFramebuffer& fb, const RdpSurfaceReadyPayload& p) {
  return "SHM header (" + std::to_string(fb.width()) + "x" + std::to_string(fb.height()) +
         " stride=" + std::to_string(fb.stride()) + " slotSize=" + std::to_string(fb.slot_size()) +
         " gen=" + std::to_string(fb.generation()) + " slots=" + std::to_string(fb.slot_count()) +
         ") does not match surface_ready (" + std::to_string(p.width) + "x" + std::to_string(p.height) +
         " stride=" + std::to_string(p.stride) + " slotSize=" + std::to_string(p.slot_size) +
         " gen=" + std::to_string(p.generation) + ")";
}

// Lives on the reader thread for one helper. Frame, surface and cursor events go straight to the
// router from this thread, and file results straight to the waiting fetches; what concerns the
// manager is posted to its queue. It holds the handle weakly, so reading does not keep a dropped
// session alive.
class Reader {
 public:
  Reader(std::shared_ptr<Shared> shared, std::weak_ptr<Handle> weak, std::uint32_t sid)
      : shared_(std::move(shared)), weak_(std::move(weak)), sid_(sid) {}

  void dispatch(const RdpFrame& frame) {
    // Locked anew for each frame: the handle can go away, or start closing, between two frames of
    // the same read, and the rest are then dropped.
    auto h = weak_.lock();
    if (!h || h->closing()) return;
    switch (frame.type) {
      case RdpFrameType::stateChanged: on_state(h, frame); break;
      case RdpFrameType::surfaceReady: on_surface(h, frame); break;
      case RdpFrameType::frameReady:
        try {
          // Published from this thread without a trip through the manager's queue. A payload that
          // does not decode costs this one frame; the stream goes on, as with the other malformed
          // payloads below.
          shared_->router->publish_frame_ready(sid_, h->handle_id, RdpFrameReadyPayload::decode(frame.payload));
        } catch (const RdpFrameError&) {
        }
        break;
      case RdpFrameType::clipboardUpdate: {
        // Invalid UTF-8 is replaced, not refused, so one bad byte does not lose the whole text.
        // The hash below is taken of this converted text, the same string the callback receives.
        std::string text = text::utf8_lossy(
            std::string_view(reinterpret_cast<const char*>(frame.payload.data()), frame.payload.size()));
        if (text.empty()) break;
        {
          std::lock_guard lock(h->mu);
          // Recorded before the callback is posted, so when the callback runs these fields already
          // describe this text or a newer one.
          h->last_remote_clipboard_hash = std::hash<std::string>{}(text);
          h->last_remote_clipboard_ns = uptime_ns();
        }
        post(h, [text = std::move(text)](RdpSessionManager& m, std::uint32_t sid) {
          if (m.on_remote_clipboard) m.on_remote_clipboard(sid, text);
        });
        break;
      }
      case RdpFrameType::certPrompt: {
        RdpCertPrompt prompt;
        try {
          prompt = read<RdpCertPrompt>(json::parse_strict(frame.payload));
        } catch (const std::exception&) {
          break;
        }
        // The reader's own session id replaces whatever the payload carried, so a prompt cannot be
        // shown for another session.
        prompt.session_id = sid_;
        post(h, [prompt](RdpSessionManager& m, std::uint32_t) { ManagerAccess::cert_prompt(m, prompt); });
        break;
      }
      case RdpFrameType::cursorUpdate: {
        RdpCursorUpdate cursor;
        try {
          cursor = read<RdpCursorUpdate>(json::parse_strict(frame.payload));
        } catch (const std::exception&) {
          break;
        }
        // The router is given each decoded cursor first; the manager's callback is posted only if
        // the router returned true and someone wants cursors.
        if (shared_->router->publish_cursor_update(sid_, h->handle_id, cursor) && shared_->cursor_wanted()) {
          post(h, [cursor](RdpSessionManager& m, std::uint32_t sid) {
            if (m.on_cursor_update) m.on_cursor_update(sid, cursor);
          });
        }
        break;
      }
      case RdpFrameType::pong: {
        bool was_degraded;
        {
          std::lock_guard lock(h->mu);
          h->last_pong_ns = uptime_ns();
          // Read and cleared in one step under the lock, so of several pongs in a row just the
          // first after a degraded spell posts work to the manager.
          was_degraded = std::exchange(h->is_degraded, false);
        }
        if (!was_degraded) break;
        post(h, [](RdpSessionManager& m, std::uint32_t sid) {
          // Asked again on the manager's side, since the store may have changed between the post
          // and this run; without it the callback could announce a recovery that was already
          // known.
          if (!m.metrics_store()->is_degraded(sid)) return;
          m.metrics_store()->set_degraded(sid, false);
          if (m.on_degraded_state_changed) m.on_degraded_state_changed(sid, false);
        });
        break;
      }
      case RdpFrameType::metrics: {
        RdpSessionMetrics metrics;
        try {
          metrics = read<RdpSessionMetrics>(json::parse_strict(frame.payload));
        } catch (const std::exception&) {
          break;
        }
        post(h, [metrics](RdpSessionManager& m, std::uint32_t sid) { m.metrics_store()->update(sid, metrics); });
        break;
      }
      case RdpFrameType::clipboardFileList: {
        RdpClipboardFileListPayload offer;
        try {
          // Sanitized here, before the offer leaves this thread, so the callback never sees the
          // raw list.
          offer = read_rdp_payload<RdpClipboardFileListPayload>(frame.payload).sanitized();
        } catch (const RdpPayloadError&) {
          break;
        }
        post(h, [offer, id = h->handle_id](RdpSessionManager& m, std::uint32_t sid) {
          if (m.on_remote_clipboard_files) m.on_remote_clipboard_files(sid, id, offer);
        });
        break;
      }
      case RdpFrameType::clipboardFileReady: {
        RdpClipboardFileReadyPayload ready;
        try {
          ready = read_rdp_payload<RdpClipboardFileReadyPayload>(frame.payload);
        } catch (const RdpPayloadError&) {
          break;
        }
        // Matched by session and handle id on this thread. Fetches still waiting when the stream
        // ends are failed by run_reader().
        shared_->file_fetches.resolve(sid_, h->handle_id, ready);
        break;
      }
      default: break;
    }
  }

  // Passes lines on in order and remembers the latest useful one as the hint for stream_ended().
  // Once the handle's stderr is cleared nothing is passed on; if the handle is gone altogether,
  // the callback still gets the lines but no hint is kept.
  void deliver_stderr(const std::vector<std::string>& lines) {
    if (lines.empty()) return;
    auto h = weak_.lock();
    if (h) {
      std::lock_guard lock(h->mu);
      if (h->stderr_cleared) return;
    }
    // Fetched once for the batch and called with h->mu released, so a callback that needs that
    // lock does not deadlock.
    const auto callback = shared_->stderr_callback();
    for (const auto& line : lines) {
      if (h) {
        // Kept for the error text the user may see: whole, trimmed, with secrets masked.
        std::string kept = sanitize_diagnostic_log_line(line);
        // A line that sanitizes to nothing leaves the earlier hint in place.
        if (!kept.empty()) {
          std::lock_guard lock(h->mu);
          h->last_stderr_line = std::move(kept);
        }
      }
      if (callback) callback(sid_, line);
    }
  }

 private:
  using MainWork = std::function<void(RdpSessionManager&, std::uint32_t)>;

  // Posted in frame order; runs only while the manager lives and this helper is still current.
  void post(const std::shared_ptr<Handle>& h, MainWork work) {
    // The queued task holds the helper weakly, so waiting work does not prolong its life. The
    // state, surface-failure and stream-end reports bypass this method: they hold the handle
    // strongly and hand it to ManagerAccess, with no check here that it is still current.
    shared_->guard.post([m = shared_->manager, weak = std::weak_ptr<Handle>(h), sid = sid_, work = std::move(work)] {
      auto handle = weak.lock();
      if (handle && ManagerAccess::is_current(*m, sid, handle)) work(*m, sid);
    });
  }

  void on_state(const std::shared_ptr<Handle>& h, const RdpFrame& frame) {
    RdpStateChangedPayload p;
    try {
      p = read_rdp_payload<RdpStateChangedPayload>(frame.payload);
    } catch (const RdpPayloadError&) {
      return;
    }
    const SessionState state = RdpSessionManager::map_session_state(p.state);
    // Noted on this thread at once, ahead of the posted report, so code looking at the handle need
    // not wait for the manager's queue.
    h->mark_state_observed(state);
    RdpSessionStateUpdate update{state, present(p.stage), std::nullopt, present(p.error_code), std::nullopt};
    if (is_terminal(state))
      update.error_message = present(p.message);
    else
      update.stage_detail = present(p.message);
    shared_->guard.post(
        [m = shared_->manager, h, sid = sid_, update] { ManagerAccess::state_report(*m, sid, h, update); });
  }

  // Maps the shared memory the helper announced, checks its header against the announcement, and
  // publishes it to the router. Each failure ends in surface_failed(), except a handle that has
  // begun to close, which is dropped quietly.
  void on_surface(const std::shared_ptr<Handle>& h, const RdpFrame& frame) {
    RdpSurfaceReadyPayload p;
    try {
      p = read_rdp_payload<RdpSurfaceReadyPayload>(frame.payload);
    } catch (const RdpPayloadError&) {
      return surface_failed(h, "Malformed surface_ready payload from RDP helper");
    }
    if (p.shm_path.empty()) return surface_failed(h, "Malformed surface_ready payload from RDP helper");
    std::shared_ptr<RdpSharedFramebuffer> fb;
    try {
      fb = std::make_shared<RdpSharedFramebuffer>(p.shm_path, shared_->shm_dir);
    } catch (const RdpShmError& e) {
      return surface_failed(h, e.what());
    }
    // The header and the message must agree on generation, width, height, stride and slot size.
    // The slot count is optional in the message and is compared only when sent.
    if (fb->generation() != p.generation || static_cast<std::uint32_t>(fb->width()) != p.width ||
        static_cast<std::uint32_t>(fb->height()) != p.height || static_cast<std::uint32_t>(fb->stride()) != p.stride ||
        fb->slot_size() != p.slot_size || (p.slot_count && *p.slot_count != fb->slot_count())) {
      fb->close();
      // The text is built after close(), so it relies on the getters still returning the header's
      // values then.
      return surface_failed(h, RdpShmError::header_mismatch(mismatch_text(*fb, p)).what());
    }
    // Checked a second time because closing may have begun while the memory was being mapped; the
    // mapping is then released here, as no one else will have it.
    if (h->closing()) {
      fb->close();
      return;
    }
    shared_->router->publish_surface(sid_, h->handle_id, fb, p.generation);
  }

  // Marks the handle as failed now and lets the manager report it later, the same order as
  // on_state().
  void surface_failed(const std::shared_ptr<Handle>& h, std::string message) {
    h->mark_state_observed(SessionState::Error);
    shared_->guard.post([m = shared_->manager, h, sid = sid_, message = std::move(message)] {
      ManagerAccess::surface_failed(*m, sid, h, message);
    });
  }

  std::shared_ptr<Shared> shared_;
  std::weak_ptr<Handle> weak_;
  std::uint32_t sid_;
};

// Takes the descriptor by reference and sets it to -1, so a second call does nothing and cannot
// close a number the system has since reused.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads what standard error holds now without waiting; false once it has ended.
bool drain(int fd, StderrLines& lines, Reader& reader, std::vector<char>& buf) {
  // Needs a non-blocking descriptor: on a blocking one the read after the last byte would wait. An
  // empty pipe (EAGAIN) returns true, "still open"; end of file or another error returns false.
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      reader.deliver_stderr(lines.feed(std::string_view(buf.data(), static_cast<std::size_t>(n))));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

}  // namespace

// ---- standard-error lines ----

std::vector<std::string> StderrLines::feed(std::string_view bytes) {
  // Splits bytes into lines across calls: partial_ and after_cr_ carry over. With "ab\r" in one
  // read and "\ncd\n" in the next, the first call returns "ab" and the second "cd". Empty lines
  // are not returned.
  std::vector<std::string> out;
  auto emit = [&] {
    // Converted as a whole line, so a character cut in two by a read boundary is joined before it
    // is decoded.
    if (!partial_.empty()) out.push_back(text::utf8_lossy(partial_));
    partial_.clear();
  };
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    // Cleared for each byte, so the flag speaks only of the byte directly after a CR.
    const bool after_cr = std::exchange(after_cr_, false);
    if (c == '\n' && after_cr) continue;  // the LF of a CR LF
    if (c == '\n' || c == '\v' || c == '\f' || c == '\r') {
      emit();
      after_cr_ = c == '\r';
      continue;
    }
    partial_.push_back(static_cast<char>(c));
    // NEL (C2 85), LS (E2 80 A8) and PS (E2 80 A9) end a line too; they may span two reads.
    if (partial_.ends_with("\xC2\x85")) {
      // The separator's bytes were already appended one at a time, so they are cut off again
      // before the line goes out.
      partial_.resize(partial_.size() - 2);
      emit();
    } else if (partial_.ends_with("\xE2\x80\xA8") || partial_.ends_with("\xE2\x80\xA9")) {
      partial_.resize(partial_.size() - 3);
      emit();
    } else if (partial_.size() >= limit_) {
      // A line that reaches the limit goes out as a piece and the rest follows as another line.
      // With a limit of 4, "abcdefg\n" becomes "abcd" and "efg". This bounds the memory a helper
      // that never ends its line can take.
      emit();
    }
  }
  return out;
}

// Returns the last line when the stream ended without a line break; at most one.
std::vector<std::string> StderrLines::finish() {
  std::vector<std::string> out;
  if (!partial_.empty()) out.push_back(text::utf8_lossy(partial_));
  partial_.clear();
  return out;
}

// ---- the reader thread ----

void run_reader(std::shared_ptr<Shared> shared, std::weak_ptr<Handle> weak, std::uint32_t sid, int out_fd, int err_fd) {
  detail::set_thread_name("qn-rdpr-" + std::to_string(sid - RdpSessionManager::kSessionIdBase));
  std::shared_ptr<HelperProcess> process;
  std::optional<Uuid> handle_id;
  // The process is held strongly from here on, since its exit is still waited for after the handle
  // may have gone. The handle itself is let go at the end of this block.
  if (auto h = weak.lock()) {
    process = h->process;
    handle_id = h->handle_id;
  }
  // This thread owns both descriptors from the moment it starts, so it closes them on this early
  // return too.
  if (!process) {
    close_fd(out_fd);
    close_fd(err_fd);
    return;
  }
  Reader reader(shared, weak, sid);
  RdpFrameDecoder decoder;
  StderrLines lines(RdpSessionManager::kMaxStderrLine);
  std::vector<std::uint8_t> buf(kReadBuffer);
  std::vector<char> err_buf(4096);
  std::optional<std::string> protocol_error;
  bool err_open = err_fd >= 0;

  for (;;) {
    // poll() skips an entry whose descriptor is -1. Without that, a finished standard error would
    // report a hang-up on each turn and the loop would spin.
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_open ? err_fd : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      // One read of at most 4096 bytes per turn, so a talkative standard error cannot hold up the
      // frames. A hang-up is read too: bytes may still be waiting before the end of file.
      const ssize_t n = ::read(err_fd, err_buf.data(), err_buf.size());
      if (n > 0)
        reader.deliver_stderr(lines.feed(std::string_view(err_buf.data(), static_cast<std::size_t>(n))));
      else if (n == 0 || errno != EINTR)
        err_open = false;
    }
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t n = ::read(out_fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the end of the output, or a read failure treated as one
    std::vector<RdpFrame> frames;
    try {
      // One read can yield several frames or none. When it throws, frames is still empty, so
      // nothing from that chunk is dispatched, and the loop ends: after a framing error the next
      // frame's start is unknown.
      frames = decoder.append(std::span(buf.data(), static_cast<std::size_t>(n)));
    } catch (const RdpFrameError& e) {
      protocol_error = e.what();
      break;
    }
    for (const auto& frame : frames) reader.dispatch(frame);
  }
  // Closed before the wait below: a helper still writing then gets an error instead of blocking on
  // a full pipe and never exiting.
  close_fd(out_fd);
  // Fails the waiting fetches before the grace period, so their callers do not sit through it.
  shared->file_fetches.fail(sid, handle_id, "RDP helper disconnected");

  // A handle that is gone counts as closing, so there is no wait for the exit.
  bool closing = true;
  if (auto h = weak.lock()) closing = h->closing();
  // The helper's last lines come before its exit: take what standard error holds, wait for the
  // exit (a closing helper is not waited for), then take the rest.
  if (err_open) ::fcntl(err_fd, F_SETFL, ::fcntl(err_fd, F_GETFL) | O_NONBLOCK);
  // With the descriptor now non-blocking, a process that inherited standard error and keeps it
  // open cannot hold this thread here.
  if (err_open) err_open = drain(err_fd, lines, reader, err_buf);
  if (!closing && process->running()) process->wait_exit(RdpSessionManager::kStreamEndGrace);
  if (err_open) drain(err_fd, lines, reader, err_buf);
  // Must follow the last drain and precede the reading of the hint: a final message without a line
  // break is often the one that explains the exit.
  reader.deliver_stderr(lines.finish());
  close_fd(err_fd);

  // Stays empty when the helper outlives the grace period, so stream_ended() can tell "still
  // running" from an exit.
  std::optional<HelperExit> exit;
  if (!process->running()) exit = process->exit_status();
  auto h = weak.lock();
  if (!h) return;
  h->clear_stderr_handler();
  std::optional<std::string> hint;
  {
    std::lock_guard lock(h->mu);
    hint = h->last_stderr_line;
  }
  // Posted last from this thread, behind the state reports and surface failures it queued earlier.
  shared->guard.post([m = shared->manager, h, sid, exit, protocol_error, hint] {
    ManagerAccess::stream_ended(*m, sid, h, exit, protocol_error, hint);
  });
}

}  // namespace quarrin::app::rdp_client

// What goes into the remote terminal: input, resize, signals; and text mirrored into the
// session's own output stream.
#include <chrono>

#include <fmt/format.h>

#include "quarrin/runtime/time.hpp"
#include "quarrin/ssh/session.hpp"
#include "quarrin/ssh/text.hpp"

namespace quarrin::ssh {
namespace {

// How long the interrupt character may wait for its turn behind input already on its way (a
// paste the remote program does not read holds the channel's window shut).
constexpr auto kInterruptCharacterWait = std::chrono::seconds(2);

}  // namespace

std::shared_ptr<PtyWriter> SshSession::current_pty_write() const {
  std::shared_lock lock(active_mu_);
  if (!active_) throw SshException(SshError::disconnected(fmt::format("session {} is not connected", session_id_)));
  if (active_->handle && !active_->handle->transport_closed() && !closed_.load() &&
      active_->generation == connect_generation_.load()) {
    return active_->pty_writer;
  }
  throw SshException(SshError::disconnected(fmt::format("session {} transport handle is closed", session_id_)));
}

rt::awaitable<void> SshSession::send_pty_input(std::string_view bytes) {
  record_human_input();
  std::shared_ptr<PtyWriter> writer = current_pty_write();
  co_await writer->write(bytes);
}

bool SshSession::try_send_pty_input(std::string_view bytes) {
  record_human_input();
  return current_pty_write()->try_submit(bytes);
}

std::optional<PtyInputProgress> SshSession::pty_input_progress() const {
  try {
    return current_pty_write()->input_progress();
  } catch (const SshException&) {
    return std::nullopt;  // not connected
  }
}

rt::awaitable<std::size_t> SshSession::cancel_pty_input() {
  std::shared_ptr<PtyWriter> writer;
  try {
    writer = current_pty_write();
  } catch (const SshException&) {
    co_return 0;  // not connected: nothing waits
  }
  co_return co_await writer->drop_queued_input();
}

rt::awaitable<void> SshSession::resize(std::uint16_t cols, std::uint16_t rows) {
  const auto [kept_cols, kept_rows] = keep_terminal_size(cols, rows);
  std::shared_ptr<PtyWriter> writer = current_pty_write();
  co_await writer->window_change(kept_cols, kept_rows);
}

rt::awaitable<void> SshSession::send_signal(protocol::SshSignal signal) {
  trigger_active_cancel();
  std::shared_ptr<PtyWriter> writer = current_pty_write();
  const bool interrupt = signal == protocol::SshSignal::SigInt;
  // The signal request does not queue behind input: it goes out at once, however much input is
  // still waiting for the remote side.
  std::optional<text::PersonText> signal_error;
  try {
    co_await writer->signal(interrupt ? "INT" : "TERM");
  } catch (const SshException& e) {
    signal_error = e.error().reason();
  }
  // Most servers ignore signal requests on a PTY; the terminal's own interrupt character is
  // what stops the foreground program. It is input, so it takes its turn after earlier input,
  // for a bounded time.
  std::optional<text::PersonText> write_error;
  bool write_timed_out = false;
  if (interrupt) {
    try {
      write_timed_out = !co_await rt::timeout(kInterruptCharacterWait, writer->write("\x03"));
    } catch (const SshException& e) {
      write_error = e.error().reason();
    }
  }
  if (write_timed_out) {
    text::PersonText why = text::format_both(
        text::both("Ctrl-C not sent: earlier input is still waiting for the remote program to read it after {}s",
                   "Ctrl-C 未发送：{} 秒后，之前的输入仍在等待远端程序读取"),
        kInterruptCharacterWait.count());
    if (signal_error) why += text::both("; the signal request failed too: ", "；信号请求也失败了：") + *signal_error;
    throw SshException(SshError::timeout(std::move(why)));
  }
  // Delivered when either message went out; a signal that reached nobody is a failure.
  const bool nothing_sent = signal_error && (!interrupt || write_error);
  if (nothing_sent) {
    throw SshException(SshError::disconnected(text::both("failed sending signal: ", "发送信号失败：") + *signal_error));
  }
}

}  // namespace quarrin::ssh

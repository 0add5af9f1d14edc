#pragma once
// Running one command for an AI tool or the application on a live SSH connection, and keeping
// its output within fixed memory whatever it prints.
//
// Two ways to run it:
//   - typed into the session's own shell between two marker lines, its output cut out of the
//     terminal stream by a StreamingPtySentinelCapture (SshSession's PTY mode);
//   - on an exec channel of its own, standard output and standard error apart, with the exit
//     status from the server (run_exec_channel; SshSession's exec mode).
//
//   ExecChannelRequest req;
//   req.command = "uname -a";
//   req.timeout_sec = 10;
//   req.cancel = token;
//   protocol::ExecCommandResult r = co_await run_exec_channel(connection.target, std::move(req));
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quarrin/protocol/models/oversight.hpp"
#include "quarrin/runtime/cancel.hpp"
#include "quarrin/runtime/runtime.hpp"
#include "quarrin/ssh/capture.hpp"

namespace quarrin::ssh {

class HopConnection;

// Used when a caller passes 0.
inline constexpr std::uint64_t kDefaultExecTimeoutSec = 60;
inline constexpr std::size_t kDefaultExecMaxBytes = 32 * 1024;
// Output kept of one PTY-mode command: this much before its start marker, a quarter of it as
// the head of the output and the rest as its tail.
inline constexpr std::size_t kPtyCaptureLimit = 8 * 1024 * 1024;
// Output kept of each stream of an exec-channel command.
inline constexpr std::size_t kExecCaptureHead = 2 * 1024 * 1024;
inline constexpr std::size_t kExecCaptureTail = 6 * 1024 * 1024;
// A PTY-mode command is refused while the user typed within this window.
inline constexpr std::uint64_t kTypingWindowMs = 500;

inline std::uint64_t effective_timeout_sec(std::uint64_t timeout_sec) noexcept {
  return timeout_sec == 0 ? kDefaultExecTimeoutSec : timeout_sec;
}
inline std::size_t effective_max_bytes(std::size_t max_bytes) noexcept {
  return max_bytes == 0 ? kDefaultExecMaxBytes : max_bytes;
}

// One command on an exec channel of `target`.
// The result's `exit_reason` when the server closed the channel without an exit status or signal.
inline constexpr std::string_view kNoExitStatus = "the server closed the channel without an exit status";

struct ExecChannelRequest {
  std::string command;
  // Allowed for opening the channel, the exec request and the wait together, counted from
  // `start`; 0 means 60.
  std::uint64_t timeout_sec = 0;
  // Upper bound of the text returned (both streams together); 0 means 32768.
  std::size_t max_bytes = 0;
  rt::CancellationToken cancel;
  rt::Clock::time_point start = rt::Clock::now();
  // When set, the mirror text is echoed once the channel is open, then every output chunk as
  // received, then "^C" or the time-out notice if the command is cut short. `echo` is called on
  // the connection's hop thread and on the caller's; it must not block.
  std::optional<std::string> mirror;
  std::function<void(std::string_view)> echo;
  // A guarded command's marker id: what the shell prints of its exports before the command is
  // taken out of standard output (before the echo sees it) into `exports`.
  std::optional<std::string> exports_id;
  ShellExports* exports = nullptr;
  // Told, on the hop thread, whether the server opened the channel (nullopt) or refused it while
  // the connection stayed up (its words): a server that allows one session per connection
  // (sshd's MaxSessions 1) refuses every channel beside the terminal's.
  std::function<void(std::optional<std::string>)> opened;
};

// Opens a session channel on `target`, sends the exec request and collects both streams (8 MiB
// each: 2 MiB head, 6 MiB tail) and the exit status (130 for a signal without status; none, with
// `exit_reason` kNoExitStatus, when the server sends neither) until the server closes the
// channel. The result's `cwd` is left empty.
// Errors (SshException):
//   Cancelled "command interrupted by user"; Timeout "exec command timed out after <n>s while
//   opening channel" or "exec command timed out after <n>s" (the command is sent INT and its
//   channel closed); ConnectFailed "failed opening exec channel: <error>"; Internal "SSH exec
//   request failed: <error>" or "remote SSH server rejected exec channel request";
//   Disconnected "SSH connection lost while waiting for command completion" when the transport
//   ends before the channel closed.
rt::awaitable<protocol::ExecCommandResult> run_exec_channel(std::shared_ptr<HopConnection> target,
                                                            ExecChannelRequest request);

}  // namespace quarrin::ssh

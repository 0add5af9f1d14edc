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

namespace quarrin::ssh {

class HopConnection;

// Used when a caller passes 0.
inline constexpr std::uint64_t kDefaultExecTimeoutSec = 60;
inline constexpr std::size_t kDefaultExecMaxBytes = 32768;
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

// The beginning and the end of a byte stream of unknown length: the first `head_limit` bytes,
// the latest `tail_limit` bytes after them, and a count of the bytes in between that were let
// go. Memory grows with what is kept, never beyond the two limits.
class BoundedCapture {
 public:
  BoundedCapture(std::size_t head_limit, std::size_t tail_limit) : head_limit_(head_limit), tail_limit_(tail_limit) {}

  void push(std::span<const std::uint8_t> bytes) {
    push(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  void push(std::string_view bytes);

  // Bytes pushed but kept in neither part (saturating).
  std::uint64_t dropped() const noexcept { return dropped_; }
  std::size_t head_size() const noexcept { return head_.size(); }
  std::size_t tail_size() const noexcept { return tail_len_; }
  std::size_t size() const noexcept { return head_.size() + tail_len_; }

  // Takes `n` bytes off the end: from the tail first, then from the head (as many as there are).
  void remove_back(std::size_t n) noexcept;

  // The head followed by the tail, oldest byte first, with nothing between them; read
  // `dropped()` first. Leaves the capture empty.
  std::string into_vec();

 private:
  void push_tail(std::string_view bytes);
  void reserve_tail(std::size_t len);

  std::size_t head_limit_;
  std::size_t tail_limit_;
  std::string head_;
  // A ring holding the tail: `tail_len_` bytes from `tail_start_`, wrapping at ring_.size().
  std::string ring_;
  std::size_t tail_start_ = 0;
  std::size_t tail_len_ = 0;
  std::uint64_t dropped_ = 0;
};

// A finished sentinel capture: the command's output between its markers (one line break after
// the start marker and one before the end marker removed), its exit status, and the bytes the
// capture let go.
struct SentinelCompletion {
  std::string output;
  std::int32_t exit_code = 0;
  std::uint64_t dropped_bytes = 0;
};

// Cuts one command's output out of a terminal stream, chunk by chunk: everything before the
// line "__QN_S_<id>__" is the shell's echo and prompt, everything up to "__QN_E_<id>_<status>__"
// is output. Markers split across chunks are found. A stream that never shows "__QN_S_" (a shell
// that ran the command some other way) may still complete from shell-integration marks
// (OSC 133 C and D). Each chunk costs time in proportion to its own size; memory is bounded by
// `limit` (pending output, then the body's head and tail) plus a small look-behind.
class StreamingPtySentinelCapture {
 public:
  StreamingPtySentinelCapture(std::string_view id, std::size_t limit);

  // The completion once the end marker has arrived; feed nothing after that.
  std::optional<SentinelCompletion> push_chunk(std::string_view chunk);
  std::optional<SentinelCompletion> push_chunk(std::span<const std::uint8_t> chunk) {
    return push_chunk(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
  }

  bool started() const noexcept { return started_; }
  std::size_t pending_size() const noexcept { return pending_.size(); }

 private:
  std::optional<SentinelCompletion> body_step(std::string_view slice);

  std::string start_marker_;
  std::string end_prefix_;
  std::string pending_;
  std::size_t max_pending_;
  std::size_t scanned_ = 0;
  bool saw_start_prefix_ = false;
  bool started_ = false;
  BoundedCapture body_;
  std::string end_window_;
};

// A fresh command id: 6 random bytes as 12 lowercase hexadecimal digits.
std::string make_command_id();

struct TruncatedStreams {
  std::string stdout_text;
  std::string stderr_text;
  bool truncated = false;
  std::uint64_t omitted_bytes = 0;
};

// Cuts standard output and standard error to `max_bytes` together (truncate_output, text.hpp):
// when both have text and they do not fit, standard error gets at most a quarter of the budget.
TruncatedStreams truncate_stdout_stderr(std::string_view out, std::string_view err, std::size_t max_bytes);

// One command on an exec channel of `target`.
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
};

// Opens a session channel on `target`, sends the exec request and collects both streams (8 MiB
// each: 2 MiB head, 6 MiB tail) and the exit status (130 for a signal without status, 0 when the
// server sends neither) until the server closes the channel. The result's `cwd` is left empty.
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

#pragma once
// Keeping command output within fixed memory whatever a command prints: the bounded capture, the
// sentinel capture that cuts one command's output out of a terminal stream, and the joint cut of
// standard output and standard error. Bytes in, values out: nothing here waits, locks or needs
// the runtime, so the parsers can be fuzzed on their own.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quarrin/ssh/shell_exports.hpp"

namespace quarrin::ssh {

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

  // What a guarded command's shell said before the start marker ("__QN_I_<id>_<y|n>__<identity>"
  // on a line of its own): whether it ran the command, and its identity as printed. None before
  // the start marker, and for a command typed without the guard.
  struct ShellAnswer {
    bool ran = false;
    std::string identity;
    // What it exports where that may name a secret, as it printed it after the answer.
    std::optional<ShellExports> exports;
  };
  const std::optional<ShellAnswer>& shell_answer() const noexcept { return answer_; }

 private:
  std::optional<SentinelCompletion> body_step(std::string_view slice);

  std::string start_marker_;
  std::string end_prefix_;
  std::string answer_prefix_;
  std::string id_;
  std::optional<ShellAnswer> answer_;
  std::string pending_;
  std::size_t max_pending_;
  std::size_t scanned_ = 0;
  bool saw_start_prefix_ = false;
  bool started_ = false;
  BoundedCapture body_;
  std::string end_window_;
};

// What the operator's terminal shows while an agent's command runs in it: the shell's echo of the
// wrapped line and the two marker lines stay out, the command's own output passes. Everything up
// to the line "__QN_S_<id>__" is held back and let go once it appears; output then passes, less a
// possible line break or end marker at its end, which waits for the next chunk; the end marker's
// line and the line breaks the wrapper printed around it go, and the filter is done. The capture
// itself reads the unfiltered stream. Held bytes stay within `hold_limit`: a stream that shows no
// start marker by then (a shell that ran the command some other way) passes unchanged.
class CommandEchoFilter {
 public:
  explicit CommandEchoFilter(std::string_view id, std::size_t hold_limit = 65536);

  // The part of `chunk` (with what was held before it) the terminal shows now.
  std::string feed(std::string_view chunk);
  // What is still held, to be shown when the command ends without its markers (an interrupted or
  // timed-out command, a stream from another kind of shell); the filter lets everything pass
  // after this.
  std::string finish();
  bool done() const noexcept { return phase_ == Phase::Done; }

 private:
  enum class Phase { Echo, Body, Done };
  std::string body_step();
  std::string after_end_marker();

  std::string start_marker_;
  std::string end_prefix_;
  std::size_t hold_limit_;
  Phase phase_ = Phase::Echo;
  std::string held_;
  bool skip_break_ = false;  // the line break printed after a marker is still to come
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

}  // namespace quarrin::ssh

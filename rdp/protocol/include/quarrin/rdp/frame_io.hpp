#pragma once
// Reading and writing frames on the helper's descriptors: the buffered reader of the main loop,
// the unbuffered one of the self-tests, and the writer every thread of the helper shares.
//
//   FrameReader reader(STDIN_FILENO);
//   Frame f;
//   ReadResult r = reader.read(f, should_stop);   // a frame, the end (or a stop), or a failure
//   ... use f.type(), f.payload() (always followed by a zero byte in memory) ...
//   // the frame wipes connect and clipboard payloads when it is read over or destroyed
//
//   FrameWriter writer(out_fd);
//   std::error_code e = writer.send(type, payload, length);
//
// Failures are std::error_code values: the system's error of a read or write, or
// std::errc::bad_message for input that breaks the frame layout (a bad header, a frame cut short),
// std::errc::message_size for a payload beyond the frame limit. Neither reader nor writer owns
// its descriptor.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <system_error>

#include "quarrin/rdp/wire.hpp"

namespace quarrin::rdp {

inline constexpr std::size_t kReadAheadSize = 64 * 1024;
inline constexpr std::size_t kInlinePayloadMax = 256;
// A reader asks its stop check at least this often while it waits or reads.
inline constexpr std::int64_t kAbortCheckIntervalNs = 250'000'000;
inline constexpr int kPollTimeoutMs = 250;

// Answers true when the reader should stop (taken as the end of input). Empty: never.
using StopCheck = std::function<bool()>;

// Overwrites with zeros in a way the compiler cannot remove; nothing for null or length 0.
void secure_zero(void* buffer, std::size_t length) noexcept;
// CLOCK_MONOTONIC in nanoseconds, 0 when it cannot be read.
std::int64_t monotonic_now_ns() noexcept;
// Where a key spends its time, for the input benchmark: with QUARRIN_RDP_INPUT_TRACE naming a
// file, each call adds "<stage> <monotonic ns>" to it (rdp_trace_input_stage); nothing otherwise.
void trace_input_stage(const char* stage) noexcept;

// One frame as read: its header and its payload. A payload of at most kInlinePayloadMax bytes
// lives inside the frame, unless its type carries secrets (connect requests, clipboard text):
// those and larger ones live on the heap. A secret payload is wiped when the frame lets go of it.
class Frame {
 public:
  Frame() noexcept = default;
  ~Frame() { clear(); }
  Frame(Frame&& other) noexcept;
  Frame& operator=(Frame&& other) noexcept;
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  std::uint8_t type() const noexcept { return type_; }
  std::uint8_t flags() const noexcept { return flags_; }
  std::uint32_t seq() const noexcept { return seq_; }
  std::uint32_t length() const noexcept { return length_; }
  // The payload, with a zero byte after it in memory; null for an empty one.
  const std::uint8_t* data() const noexcept { return length_ == 0 ? nullptr : heap_ ? heap_.get() : inline_; }
  std::span<const std::uint8_t> payload() const noexcept { return {data(), length_}; }
  std::string_view text() const noexcept { return {reinterpret_cast<const char*>(data()), length_}; }
  bool on_heap() const noexcept { return heap_ != nullptr; }

  // Empty again; a secret payload and every heap payload wiped first.
  void clear() noexcept;

 private:
  friend class FrameFill;

  std::uint8_t type_ = 0;
  std::uint8_t flags_ = 0;
  std::uint32_t seq_ = 0;
  std::uint32_t length_ = 0;
  std::unique_ptr<std::uint8_t[]> heap_;
  std::uint8_t inline_[kInlinePayloadMax + 1] = {};
};

// What one read gave: a frame, the end of input (or a stop asked for), or a failure.
struct ReadResult {
  enum class Kind : std::uint8_t { Frame, End, Failed };
  Kind kind = Kind::End;
  std::error_code error;  // Failed only

  bool has_frame() const noexcept { return kind == Kind::Frame; }
};

// The main loop's reader: frames through a read-ahead, which is wiped where a secret payload
// passed through it and as a whole when the reader goes.
class FrameReader {
 public:
  explicit FrameReader(int fd);
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // The next frame into `out` (its earlier payload released first). A clean end is the end of
  // input between frames; the end inside a frame fails.
  ReadResult read(Frame& out, const StopCheck& stop = {});
  // Wipes the read-ahead and forgets what it held.
  void clear() noexcept;
  // A second descriptor the wait also watches (the X display's connection): `ready` runs on this
  // thread, first, whenever it turns readable; a negative descriptor watches none.
  void set_side_input(int fd, std::function<void()> ready) {
    side_fd_ = fd;
    side_ready_ = std::move(ready);
  }

  // For tests: the read-ahead as it is, and the last time the stop check was asked (0: never).
  std::span<const std::uint8_t> read_ahead_for_testing() const noexcept { return {buffer_.get(), kReadAheadSize}; }
  void set_last_stop_check_for_testing(std::int64_t ns) noexcept { last_stop_check_ns_ = ns; }

 private:
  ReadResult read_exact(std::uint8_t* dst, std::size_t count, bool allow_clean_end, bool wipe, const StopCheck& stop);

  int fd_;
  int side_fd_ = -1;
  std::function<void()> side_ready_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t pos_ = 0;
  std::size_t fill_ = 0;
  std::int64_t last_stop_check_ns_ = 0;
  bool eof_ = false;
};

// Unbuffered, for the self-tests: the same results without a read-ahead.
ReadResult read_frame_unbuffered(int fd, Frame& out, const StopCheck& stop = {});

// Writes whole frames, numbered from 1, from any thread. A write that finds no reader (EPIPE) or
// no descriptor (EBADF) breaks the writer: every later send fails with EPIPE.
class FrameWriter {
 public:
  explicit FrameWriter(int fd) noexcept : fd_(fd) {}
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // One frame of `length` payload bytes; nothing is written when it fails: EMSGSIZE beyond the
  // frame limit, EINVAL for a missing payload with a length (or no descriptor), EPIPE once broken.
  std::error_code send(std::uint8_t type, const void* payload, std::size_t length);
  std::error_code send(RdpFrameType type, std::span<const std::uint8_t> payload) {
    return send(static_cast<std::uint8_t>(type), payload.data(), payload.size());
  }
  bool broken() const noexcept { return fd_.load() < 0 || broken_.load(); }
  // Stops writing for good (the descriptor stays open): later sends fail, broken() is true.
  void close() noexcept;

 private:
  std::atomic<int> fd_;
  std::mutex mutex_;
  std::uint32_t seq_ = 0;
  std::atomic<bool> broken_{false};
};

}  // namespace quarrin::rdp

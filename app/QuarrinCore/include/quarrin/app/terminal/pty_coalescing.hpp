#pragma once
// Terminal output between its source (the daemon's PTY frames, a local shell's reads) and the
// emulator of one terminal surface.
//
// PtyCoalescingBuffer collects bytes and hands them over in batches on one delivery queue: small
// interactive output at once (an echo is never held back), bulk output at most once per flush
// interval (1/60 s) in batches of at most 256 KiB, with at most 16 MiB waiting: beyond that the
// oldest bytes are dropped and counted. A batch never ends inside a UTF-8 character that the bytes
// after it complete.
//
// A consumer that parses faster than one batch a frame (the terminal surface) sets a feed budget:
// each delivery then hands over batch after batch until nothing waits or the budget is spent, and a
// backlog goes on in the next delivery right after, so output is never held back by the frame rate
// and the cap becomes a memory bound only. A producer that can wait (a local shell's reader) calls
// wait_for_room() so that the source, not this buffer, holds what the consumer has not taken yet.
//
// Utf8ChunkReassembler keeps back the end of a chunk that would split a UTF-8 character or a
// terminal escape sequence and puts it in front of the next chunk.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quarrin/app/timed_jobs/delivery_queue.hpp"

namespace quarrin::app {

// Terminal bytes as the coalescer buffers and hands them on (frames carry app::Bytes, the
// protocol's own type, from frame_codec.hpp).
using ByteVector = std::vector<std::uint8_t>;

// The display's pace: one batch per frame at 60 frames a second.
inline constexpr std::chrono::nanoseconds kDefaultPtyFlushInterval{16'666'667};  // 1/60 s, rounded

struct PtyCoalescingOptions {
  std::chrono::nanoseconds flush_interval = kDefaultPtyFlushInterval;  // at least 1 ms, at most a day
  std::int64_t max_bytes_per_flush = 256 * 1024;
  std::optional<std::int64_t> max_buffered_bytes = 16 * 1024 * 1024;  // none: unbounded
  // Runs on the delivery queue right before the first batch after bytes were dropped: that batch
  // begins where the stream was cut, so a parser may be in the middle of a sequence it never ends.
  std::function<void()> on_cut{};
  // Set: one delivery feeds batches back to back for up to this long (see above).
  std::optional<std::chrono::nanoseconds> feed_budget{};
  // Runs on the delivery queue after the last batch of a delivery (the consumer shows its result).
  std::function<void()> on_delivered{};
};

class PtyCoalescingBuffer : public std::enable_shared_from_this<PtyCoalescingBuffer> {
 public:
  using Options = PtyCoalescingOptions;
  using OnFlush = std::function<void(ByteVector)>;

  static constexpr std::chrono::nanoseconds kDefaultFlushInterval = kDefaultPtyFlushInterval;
  static constexpr std::int64_t kDefaultMaxBytesPerFlush = 256 * 1024;
  static constexpr std::int64_t kDefaultMaxBufferedBytes = 16 * 1024 * 1024;

  // `on_flush` receives every batch on `queue`, never under the buffer's lock (it may call any
  // member). Jobs hold the buffer weakly: dropping the last reference stops it.
  static std::shared_ptr<PtyCoalescingBuffer> create(std::shared_ptr<DeliveryQueue> queue, OnFlush on_flush,
                                                     Options options = {});
  ~PtyCoalescingBuffer();
  PtyCoalescingBuffer(const PtyCoalescingBuffer&) = delete;
  PtyCoalescingBuffer& operator=(const PtyCoalescingBuffer&) = delete;

  // Any thread.
  void append(std::span<const std::uint8_t> bytes);
  void append(std::string_view bytes) {
    append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // Blocks while more than `limit` bytes wait, until the consumer takes enough, the buffer is
  // cleared or stopped, or it took nothing for `patience` (a consumer that stopped is never waited
  // for longer). True when there is room.
  bool wait_for_room(std::int64_t limit, std::chrono::nanoseconds patience);

  // Delivers everything waiting now, back to back in batches; later bytes follow at the usual pace.
  void flush_now();
  void set_flush_interval(std::chrono::nanoseconds interval);
  // Drops everything waiting and any scheduled delivery.
  void clear();
  // clear(), and every later append() and flush_now() is ignored.
  void stop();

  std::chrono::nanoseconds flush_interval() const;
  std::int64_t max_bytes_per_flush() const noexcept { return max_bytes_per_flush_; }
  std::optional<std::int64_t> max_buffered_bytes() const noexcept { return max_buffered_bytes_; }
  std::int64_t buffered_byte_count() const;
  std::int64_t dropped_byte_count() const;

  // Private: use create().
  struct Token {};
  PtyCoalescingBuffer(Token, std::shared_ptr<DeliveryQueue> queue, OnFlush on_flush, Options options);

 private:
  std::int64_t waiting_locked() const noexcept { return static_cast<std::int64_t>(buffer_.size()) - read_offset_; }
  void store_interval_locked(std::chrono::nanoseconds interval) noexcept;
  std::shared_ptr<DeliveryQueue::Job> make_job_locked(std::uint64_t generation, bool drain_all, std::uint64_t delay_ns);
  void replace_pending_locked(std::shared_ptr<DeliveryQueue::Job> job);
  void perform_scheduled_flush(std::uint64_t generation, bool drain_all);
  ByteVector pop_batch_locked();
  void compact_locked(bool force);
  void reset_locked();

  const std::int64_t max_bytes_per_flush_;
  const std::optional<std::int64_t> max_buffered_bytes_;
  const std::shared_ptr<DeliveryQueue> queue_;
  const OnFlush on_flush_;
  const std::function<void()> on_cut_;
  const std::optional<std::uint64_t> feed_budget_ns_;
  const std::function<void()> on_delivered_;
  std::condition_variable room_;  // a batch was taken, or the buffer cleared or stopped
  std::uint64_t taken_batches_ = 0;
  bool cut_logged_ = false;

  mutable std::mutex mu_;
  std::chrono::nanoseconds interval_ = kDefaultFlushInterval;
  std::uint64_t interval_ns_ = 0;  // interval_, for the arithmetic with the queue's uptime
  ByteVector buffer_;
  std::int64_t read_offset_ = 0;
  std::int64_t high_water_bytes_ = 0;
  bool flush_scheduled_ = false;
  bool stopped_ = false;
  std::shared_ptr<DeliveryQueue::Job> pending_;
  std::uint64_t schedule_generation_ = 0;
  std::uint64_t last_flush_ns_ = 0;
  std::uint64_t window_start_ns_ = 0;
  std::int64_t window_bytes_flushed_ = 0;
  std::int64_t window_flush_count_ = 0;
  std::int64_t dropped_bytes_ = 0;
  bool cut_pending_ = false;  // the next batch starts after dropped bytes
};

class Utf8ChunkReassembler {
 public:
  static constexpr std::int64_t kSurfaceMaxAnsiHoldBytes = 64;

  explicit Utf8ChunkReassembler(std::int64_t max_ansi_hold_bytes = kSurfaceMaxAnsiHoldBytes)
      : max_ansi_hold_bytes_(max_ansi_hold_bytes < 8 ? 8 : max_ansi_hold_bytes) {}

  // The bytes that may be fed to the emulator now; the rest is held for the next chunk.
  ByteVector process(std::span<const std::uint8_t> chunk, bool preserve_partial_ansi);
  ByteVector flush_pending();
  void reset() noexcept { pending_.clear(); }
  std::size_t pending_count() const noexcept { return pending_.size(); }
  std::int64_t max_ansi_hold_bytes() const noexcept { return max_ansi_hold_bytes_; }

 private:
  std::int64_t max_ansi_hold_bytes_;
  ByteVector pending_;
};

// Bytes at the end of `bytes` that start a UTF-8 character they do not finish (0 to 3).
std::size_t incomplete_utf8_tail(std::span<const std::uint8_t> bytes) noexcept;
// Bytes at the end of `bytes` that start an escape sequence they do not finish, looking back at
// most `max_hold` bytes for its ESC (0 when there is none).
std::size_t incomplete_escape_tail(std::span<const std::uint8_t> bytes, std::size_t max_hold) noexcept;

}  // namespace quarrin::app

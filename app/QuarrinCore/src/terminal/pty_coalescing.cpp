/*
 * Gathers terminal output into batches and hands them to a consumer from jobs on a DeliveryQueue,
 * paced by a flush interval. append stores bytes and schedules a job if none is outstanding;
 * perform_scheduled_flush takes batches under the lock, calls the consumer with the lock released,
 * and schedules another job if bytes remain. A generation number makes superseded jobs do nothing,
 * and wait_for_room lets a producer hold back until the backlog shrinks. The reassembly functions
 * at the end keep characters and escape sequences from being split between chunks.
 */
#include "quarrin/app/terminal/pty_coalescing.hpp"

#include <algorithm>
#include <utility>

#include "quarrin/base/log.hpp"
#include "quarrin/base/utf8.hpp"

namespace quarrin::app {

namespace {

// An interval at most this long (the default plus 1 ms) delivers small output at once.
constexpr std::chrono::nanoseconds kFastModeLimit = kDefaultPtyFlushInterval + std::chrono::milliseconds(1);
// While the current window delivered less than this, a small append goes out at once.
constexpr std::int64_t kBurstWaitingBytes = 4 * 1024;
// Within one interval, fast mode sends small output at once until 16 KiB or three batches have
// gone out; after that, appends wait for the interval.
constexpr std::int64_t kBurstWindowBytes = 16 * 1024;
constexpr std::int64_t kBurstWindowBatches = 3;
constexpr std::int64_t kCompactionConsumedBytes = 64 * 1024;
constexpr std::uint64_t kShortestTimerNs = 1'000'000;
constexpr std::chrono::nanoseconds kShortestInterval = std::chrono::milliseconds(1);
// Nobody paces output by the week.
constexpr std::chrono::nanoseconds kLongestInterval = std::chrono::hours(24);

}  // namespace

// Instances need to be owned by a shared_ptr, because make_job_locked takes a weak pointer to the
// object.
std::shared_ptr<PtyCoalescingBuffer> PtyCoalescingBuffer::create(std::shared_ptr<DeliveryQueue> queue, OnFlush on_flush,
                                                                 Options options) {
  return std::make_shared<PtyCoalescingBuffer>(Token{}, std::move(queue), std::move(on_flush), options);
}

// Sizes below 2 become 1, so a zero or negative setting still moves a byte per flush instead of
// stalling. A negative feed budget becomes 0, which means one batch per job.
PtyCoalescingBuffer::PtyCoalescingBuffer(Token, std::shared_ptr<DeliveryQueue> queue, OnFlush on_flush, Options options)
    : max_bytes_per_flush_(options.max_bytes_per_flush < 2 ? 1 : options.max_bytes_per_flush),
      max_buffered_bytes_(
          options.max_buffered_bytes
              ? std::optional<std::int64_t>(*options.max_buffered_bytes < 2 ? 1 : *options.max_buffered_bytes)
              : std::nullopt),
      queue_(std::move(queue)),
      on_flush_(std::move(on_flush)),
      on_cut_(std::move(options.on_cut)),
      feed_budget_ns_(options.feed_budget ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(
                                                std::max<std::int64_t>(options.feed_budget->count(), 0)))
                                          : std::nullopt),
      on_delivered_(std::move(options.on_delivered)) {
  store_interval_locked(options.flush_interval);
  // A slow interval paces the very first batch too.
  last_flush_ns_ = interval_ > kFastModeLimit ? queue_->uptime_ns() : 0;
}

PtyCoalescingBuffer::~PtyCoalescingBuffer() { stop(); }

void PtyCoalescingBuffer::store_interval_locked(std::chrono::nanoseconds interval) noexcept {
  // The lower bound also keeps the count positive, so the conversion to unsigned on the next line
  // cannot wrap.
  interval_ = std::clamp(interval, kShortestInterval, kLongestInterval);
  interval_ns_ = static_cast<std::uint64_t>(interval_.count());
}

std::shared_ptr<DeliveryQueue::Job> PtyCoalescingBuffer::make_job_locked(std::uint64_t generation, bool drain_all,
                                                                         std::uint64_t delay_ns) {
  // A weak pointer, so a waiting job does not keep the buffer alive, and one that fires after its
  // destruction does nothing. While a flush runs, the locked pointer holds the object through the
  // callbacks.
  std::weak_ptr<PtyCoalescingBuffer> weak = weak_from_this();
  return queue_->schedule(std::chrono::nanoseconds(delay_ns), [weak, generation, drain_all] {
    if (auto self = weak.lock()) self->perform_scheduled_flush(generation, drain_all);
  });
}

void PtyCoalescingBuffer::replace_pending_locked(std::shared_ptr<DeliveryQueue::Job> job) {
  if (pending_) pending_->cancel();
  pending_ = std::move(job);
}

void PtyCoalescingBuffer::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return;
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  high_water_bytes_ = std::max(high_water_bytes_, static_cast<std::int64_t>(buffer_.size()));

  // Over the cap, the oldest bytes are skipped by moving read_offset_. With a cap of 100, offset
  // 10 and 80 bytes waiting, an append of 50 makes the size 140: keep_from is 40, 30 bytes are
  // dropped, and exactly 100 remain.
  if (max_buffered_bytes_ && waiting_locked() > *max_buffered_bytes_) {
    const std::int64_t keep_from = static_cast<std::int64_t>(buffer_.size()) - *max_buffered_bytes_;
    dropped_bytes_ += keep_from - read_offset_;
    read_offset_ = keep_from;
    cut_pending_ = true;
    // A stream that outruns the emulator keeps arriving: the dropped front goes once it is a
    // quarter of the cap, so the buffer holds at most a quarter more than the cap, and moves its
    // bytes once per quarter.
    if (read_offset_ >= std::max<std::int64_t>(kCompactionConsumedBytes, *max_buffered_bytes_ / 4))
      compact_locked(true);
  }

  // The outstanding job will take these bytes too, so no second one is scheduled.
  if (flush_scheduled_) return;
  flush_scheduled_ = true;
  const std::uint64_t generation = ++schedule_generation_;

  const std::uint64_t now = queue_->uptime_ns();
  // A reading earlier than the last flush counts as no time elapsed, as the unsigned subtraction
  // would otherwise wrap to a huge value.
  const std::uint64_t elapsed = now >= last_flush_ns_ ? now - last_flush_ns_ : 0;
  if (window_start_ns_ == 0 || window_start_ns_ > now || now - window_start_ns_ >= interval_ns_) {
    window_start_ns_ = now;
    window_bytes_flushed_ = 0;
    window_flush_count_ = 0;
  }
  const bool fast = interval_ <= kFastModeLimit;
  const bool never_flushed = last_flush_ns_ == 0;
  const bool burst_room = waiting_locked() <= kBurstWaitingBytes && window_bytes_flushed_ < kBurstWindowBytes &&
                          (never_flushed || window_flush_count_ < kBurstWindowBatches);
  std::uint64_t delay = 0;
  // No delay when fast mode has burst room or has never flushed, or when a full interval has
  // passed. Otherwise the rest of the interval is waited out: at 50 ms with 20 ms elapsed that is
  // 30 ms, and with 49.5 ms elapsed the floor makes it 1 ms.
  if (!((fast && burst_room) || (fast && never_flushed) || elapsed >= interval_ns_)) {
    if (!fast && never_flushed)
      delay = interval_ns_;
    else
      delay = std::max(interval_ns_ - elapsed, kShortestTimerNs);
  }
  replace_pending_locked(make_job_locked(generation, false, delay));
}

void PtyCoalescingBuffer::perform_scheduled_flush(std::uint64_t generation, bool drain_all) {
  std::optional<std::int64_t> budget;
  const std::uint64_t started = queue_->uptime_ns();
  bool delivered = false;
  for (;;) {
    ByteVector batch;
    bool last_pass = true;
    bool cut = false;
    std::int64_t first_cut = 0;  // dropped bytes to log, once per buffer
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Checked on every pass, because the lock is released during the callbacks and clear, stop
      // or flush_now may have run meanwhile.
      if (stopped_ || generation != schedule_generation_) break;
      // Drops the handle of the job now running, so that replace_pending_locked below does not
      // cancel it.
      pending_.reset();
      // A drain covers what was waiting on its first pass. Bytes that arrive later are outside the
      // budget, so a busy producer cannot keep this loop going for ever.
      if (drain_all && !budget) budget = waiting_locked();
      batch = pop_batch_locked();
      if (batch.empty()) {
        flush_scheduled_ = false;
        break;
      }
      cut = std::exchange(cut_pending_, false);
      if (cut && !std::exchange(cut_logged_, true)) first_cut = dropped_bytes_;
      const auto size = static_cast<std::int64_t>(batch.size());
      const std::uint64_t now = queue_->uptime_ns();
      last_flush_ns_ = now;
      if (window_start_ns_ != 0 && window_start_ns_ <= now && now - window_start_ns_ < interval_ns_) {
        window_bytes_flushed_ += size;
        window_flush_count_ += 1;
      } else {
        window_start_ns_ = now;
        window_bytes_flushed_ = size;
        window_flush_count_ = 1;
      }
      const bool more = waiting_locked() > 0;
      if (!drain_all && feed_budget_ns_) {
        // A backlog is fed as fast as the consumer takes it, in slices that let its other work in.
        if (!more)
          flush_scheduled_ = false;
        else if (now - started >= *feed_budget_ns_)
          replace_pending_locked(make_job_locked(++schedule_generation_, false, 0));
        else
          last_pass = false;
      } else if (!drain_all) {
        if (more)
          replace_pending_locked(make_job_locked(++schedule_generation_, false, interval_ns_));
        else
          flush_scheduled_ = false;
      } else {
        *budget -= size;
        if (!more) {
          flush_scheduled_ = false;
        } else if (*budget <= 0) {
          // What is left arrived during the drain and goes back to the normal pace.
          replace_pending_locked(make_job_locked(++schedule_generation_, false, interval_ns_));
        } else {
          last_pass = false;
        }
      }
    }
    if (first_cut > 0) {
      // A healthy consumer never lets the backlog reach the cap: say so once, with the size.
      log::get("quarrin_app::terminal")
          ->warn("terminal output fell {} bytes behind its cap of {} bytes; the oldest were dropped", first_cut,
                 max_buffered_bytes_.value_or(0));
    }
    // The callbacks run without mu_, so they may call append or clear without deadlock. on_cut_
    // comes first, so the consumer learns of the gap before it gets the bytes that follow it.
    if (cut && on_cut_) on_cut_();
    on_flush_(std::move(batch));
    delivered = true;
    if (last_pass) break;
  }
  // Once per job, after its last batch, and not at all if nothing was delivered.
  if (delivered && on_delivered_) on_delivered_();
}

// Returns true once at most limit bytes are waiting. patience bounds a spell without progress, not
// the whole wait: each batch taken starts it afresh, so a slow consumer that keeps taking can hold
// the caller much longer. False means stopped, or no batch taken for that long.
bool PtyCoalescingBuffer::wait_for_room(std::int64_t limit, std::chrono::nanoseconds patience) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (stopped_) return false;
    if (waiting_locked() <= limit) return true;
    const std::uint64_t seen = taken_batches_;
    if (!room_.wait_for(lock, patience,
                        [&] { return stopped_ || waiting_locked() <= limit || taken_batches_ != seen; }))
      return false;
  }
}

ByteVector PtyCoalescingBuffer::pop_batch_locked() {
  const std::int64_t waiting = waiting_locked();
  if (waiting <= 0) {
    compact_locked(true);
    return {};
  }
  std::int64_t n = std::min(max_bytes_per_flush_, waiting);
  const auto* first = buffer_.data() + read_offset_;
  if (n < waiting) {
    // Cut before a character that the next batch would finish, when that leaves anything.
    const auto tail = static_cast<std::int64_t>(incomplete_utf8_tail({first, static_cast<std::size_t>(n)}));
    // With a flush size of 4 and "ab" followed by the bytes E4 BD A0, the cut at 4 leaves a tail
    // of 2, so only "ab" goes out. When the tail is the whole batch it is sent anyway, or the
    // buffer would never advance.
    if (tail > 0 && tail < n) n -= tail;
  }
  // Copied before compact_locked runs, since that may move or free the bytes first points to.
  ByteVector batch(first, first + n);
  read_offset_ += n;
  ++taken_batches_;
  room_.notify_all();
  compact_locked(false);
  return batch;
}

void PtyCoalescingBuffer::compact_locked(bool force) {
  const auto size = static_cast<std::int64_t>(buffer_.size());
  if (read_offset_ >= size) {
    // Clearing keeps the allocation for reuse; after a backlog larger than one flush, swapping
    // with an empty vector gives the memory back.
    if (high_water_bytes_ <= max_bytes_per_flush_)
      buffer_.clear();
    else
      ByteVector().swap(buffer_);
    read_offset_ = 0;
    high_water_bytes_ = 0;
    return;
  }
  // An unforced erase waits until the consumed front is at least 64 KiB and half the buffer. In a
  // 200 KiB buffer an offset of 70 KiB stays, while 120 KiB is erased.
  if (!force && !(read_offset_ >= kCompactionConsumedBytes && read_offset_ * 2 >= size)) return;
  // In place: a copy into a new vector would hold the waiting bytes twice meanwhile (tens of MiB
  // for a flood at the cap).
  buffer_.erase(buffer_.begin(), buffer_.begin() + read_offset_);
  read_offset_ = 0;
}

// Does not deliver on the calling thread: it replaces the waiting job with a drain job that has no
// delay.
void PtyCoalescingBuffer::flush_now() {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_ || waiting_locked() <= 0) return;
  if (pending_) pending_->cancel();
  pending_.reset();
  const std::uint64_t generation = ++schedule_generation_;
  flush_scheduled_ = true;
  pending_ = make_job_locked(generation, true, 0);
}

void PtyCoalescingBuffer::set_flush_interval(std::chrono::nanoseconds interval) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::chrono::nanoseconds old = interval_;
  store_interval_locked(interval);
  const std::uint64_t now = queue_->uptime_ns();
  if (interval_ > kFastModeLimit && last_flush_ns_ == 0) last_flush_ns_ = now;
  // Only a shorter interval brings a waiting flush forward. Going from 100 ms to 20 ms with 50 ms
  // elapsed schedules it at once; a longer interval leaves the job as it is.
  if (stopped_ || !flush_scheduled_ || !(interval_ < old) || waiting_locked() <= 0) return;
  const std::uint64_t generation = ++schedule_generation_;
  const std::uint64_t elapsed = now >= last_flush_ns_ ? now - last_flush_ns_ : 0;
  std::uint64_t delay = 0;
  if (last_flush_ns_ != 0 && elapsed < interval_ns_) delay = std::max(interval_ns_ - elapsed, kShortestTimerNs);
  replace_pending_locked(make_job_locked(generation, false, delay));
}

void PtyCoalescingBuffer::reset_locked() {
  // Turns away a job that has already started but has not yet taken its batch. last_flush_ns_ and
  // dropped_bytes_ are kept, so pacing and the drop total survive a clear.
  ++schedule_generation_;
  if (pending_) pending_->cancel();
  pending_.reset();
  flush_scheduled_ = false;
  ByteVector().swap(buffer_);
  read_offset_ = 0;
  high_water_bytes_ = 0;
  window_bytes_flushed_ = 0;
  window_flush_count_ = 0;
  window_start_ns_ = 0;
  cut_pending_ = false;
  room_.notify_all();
}

void PtyCoalescingBuffer::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  reset_locked();
}

void PtyCoalescingBuffer::stop() {
  std::lock_guard<std::mutex> lock(mu_);
  // Set before room_ is notified, under the same lock, so a waiter in wait_for_room wakes to see
  // it and returns false. A batch already taken by a running job may still reach the consumer
  // after stop returns.
  stopped_ = true;
  reset_locked();
}

std::chrono::nanoseconds PtyCoalescingBuffer::flush_interval() const {
  std::lock_guard<std::mutex> lock(mu_);
  return interval_;
}

std::int64_t PtyCoalescingBuffer::buffered_byte_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiting_locked();
}

std::int64_t PtyCoalescingBuffer::dropped_byte_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_bytes_;
}

// ---- reassembly ----

std::size_t incomplete_utf8_tail(std::span<const std::uint8_t> bytes) noexcept {
  const std::size_t n = bytes.size();
  // A UTF-8 character has at most four bytes, so an unfinished one has at most three. Ending in E4
  // BD gives 2; ending in the complete E4 BD A0 gives 0.
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const std::uint8_t* start = bytes.data() + (n - back);
    if (text::is_continuation(static_cast<char>(*start))) continue;
    // Held back only while the bytes so far can still become a character.
    const text::Utf8Sequence seq = text::utf8_sequence(start, back);
    return seq.len == 0 && seq.error_len == 0 ? back : 0;
  }
  return 0;  // three continuation bytes at the end, or fewer bytes than that, all continuations
}

std::size_t incomplete_escape_tail(std::span<const std::uint8_t> bytes, std::size_t max_hold) noexcept {
  const std::size_t n = bytes.size();
  // Searching only the last max_hold bytes means the result never exceeds max_hold; a sequence
  // that began earlier is let through unfinished.
  const std::size_t lowest = n > max_hold ? n - max_hold : 0;
  std::size_t esc = n;
  for (std::size_t i = n; i > lowest; --i) {
    if (bytes[i - 1] == 0x1B) {
      esc = i - 1;
      break;
    }
  }
  if (esc == n) return 0;
  if (esc == n - 1) return 1;
  const std::uint8_t kind = bytes[esc + 1];
  if (kind == 0x5D) {  // operating system command: ended by BEL or ESC backslash
    for (std::size_t i = esc + 2; i < n; ++i) {
      if (bytes[i] == 0x07) return 0;
      if (bytes[i] == 0x1B && i + 1 < n && bytes[i + 1] == 0x5C) return 0;
    }
    return n - esc;
  }
  if (kind == 0x5B) {  // control sequence: parameters and intermediates until the final byte
    // "ESC [ 3 8 ; 5" has no final byte yet, so all 6 bytes are held; once "m" follows, the result
    // is 0.
    for (std::size_t i = esc + 2; i < n; ++i)
      if (bytes[i] < 0x20 || bytes[i] > 0x3F) return 0;
    return n - esc;
  }
  // The search finds the last ESC, so after a command ended by ESC backslash, kind is the
  // backslash and nothing is held.
  return 0;
}

ByteVector Utf8ChunkReassembler::process(std::span<const std::uint8_t> chunk, bool preserve_partial_ansi) {
  if (chunk.empty()) return {};
  ByteVector work = std::move(pending_);
  pending_.clear();
  work.insert(work.end(), chunk.begin(), chunk.end());
  // The unfinished character is cut first, then the escape search looks at what remains, so the
  // held bytes form one run at the end. A chunk ending in "ESC [ 3" keeps those three bytes, and
  // the next chunk "1m" completes them.
  std::size_t keep = work.size() - incomplete_utf8_tail(work);
  if (preserve_partial_ansi && keep > 0)
    keep -= incomplete_escape_tail({work.data(), keep}, static_cast<std::size_t>(max_ansi_hold_bytes_));
  // Saved before the resize, which discards these bytes from work.
  pending_.assign(work.begin() + static_cast<std::ptrdiff_t>(keep), work.end());
  work.resize(keep);
  return work;
}

// Hands out the held bytes as they are, even if the character or sequence is still unfinished.
ByteVector Utf8ChunkReassembler::flush_pending() {
  ByteVector out = std::move(pending_);
  pending_.clear();
  return out;
}

}  // namespace quarrin::app

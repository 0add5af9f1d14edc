// Commands typed into a session's shell: the bounded capture, the sentinel capture that cuts a
// command's output out of the terminal stream, command ids, and the PTY mode of exec_command.
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "dial/race.hpp"
#include "quarrin/runtime/time.hpp"
#include "quarrin/ssh/exec.hpp"
#include "quarrin/ssh/session.hpp"
#include "quarrin/ssh/text.hpp"
#include "utf8.hpp"

namespace quarrin::ssh {
namespace {

// Saturates at the largest value, so an overflowing byte count cannot wrap round and read as a
// small one.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

constexpr std::string_view kStartPrefix = "__QN_S_";
// Floor for the overlap searched again with each chunk; it matters only for a start marker shorter
// than 16 bytes.
constexpr std::size_t kMinStartLookBack = 16;
// Most bytes kept while an end prefix waits for its closing "__". Past that, the prefix itself is
// cut from the window and no longer counts as a marker on its way.
constexpr std::size_t kEndLookBehind = 256;

// A decimal i32 with an optional sign; nothing else (so only ASCII), no overflow.
std::optional<std::int32_t> parse_status(std::string_view s) {
  // from_chars takes a '-' but no '+', so the plus is removed by hand, and "+-5" has to be refused
  // explicitly or it would pass as -5. "+7" gives 7; "", "7x" and "2147483648" give nullopt.
  const bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && s.front() == '-')) return std::nullopt;
  std::int32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// --- BoundedCapture --------------------------------------------------------------------------------

void BoundedCapture::push(std::string_view bytes) {
  // The first bytes stay in the head, and what follows goes through a ring that keeps the newest.
  // With a head of 4 and a tail of 6, pushing "abcdefghijklm" stores "abcd", keeps "hijklm" and
  // counts 3 bytes dropped.
  if (bytes.empty()) return;
  if (head_.size() < head_limit_) {
    const std::size_t take = std::min(head_limit_ - head_.size(), bytes.size());
    head_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (bytes.empty()) return;
  }
  push_tail(bytes);
}

void BoundedCapture::push_tail(std::string_view bytes) {
  const std::size_t r = bytes.size();
  // With no tail there is no ring either, and the modulo further down would divide by zero.
  if (tail_limit_ == 0) {
    dropped_ = add_sat(dropped_, r);
    return;
  }
  // This chunk alone fills the ring, so everything held and the chunk's own front are lost. With a
  // limit of 6, 4 bytes held and 9 arriving, 4 + 9 - 6 = 7 are dropped.
  if (r >= tail_limit_) {
    dropped_ = add_sat(dropped_, tail_len_ + r - tail_limit_);
    if (ring_.size() < tail_limit_) ring_.resize(tail_limit_);
    std::memcpy(ring_.data(), bytes.data() + (r - tail_limit_), tail_limit_);
    tail_start_ = 0;
    tail_len_ = tail_limit_;
    return;
  }
  // The oldest bytes go before the ring grows: reserve_tail caps its size at the limit and relies
  // on the requested length not exceeding it. As r is below the limit here, the excess is smaller
  // than tail_len_.
  if (tail_len_ + r > tail_limit_) {
    const std::size_t excess = tail_len_ + r - tail_limit_;
    tail_start_ = (tail_start_ + excess) % ring_.size();
    tail_len_ -= excess;
    dropped_ = add_sat(dropped_, excess);
  }
  reserve_tail(tail_len_ + r);
  const std::size_t cap = ring_.size();
  // The write may run past the ring's end and go on at its front. With cap 8, start 6 and 1 byte
  // held, 3 new bytes go to index 7, then 0 and 1.
  const std::size_t at = (tail_start_ + tail_len_) % cap;
  const std::size_t first = std::min(r, cap - at);
  std::memcpy(ring_.data() + at, bytes.data(), first);
  std::memcpy(ring_.data(), bytes.data() + first, r - first);
  tail_len_ += r;
}

// Makes room for `len` bytes, which must not exceed tail_limit_. Growing also unrolls the ring, so
// the oldest byte lands at index 0.
void BoundedCapture::reserve_tail(std::size_t len) {
  if (ring_.size() >= len) return;
  // Grows geometrically up to the limit; most commands print far less than the limit.
  std::size_t cap = std::max({len, ring_.size() * 2, std::size_t{4096}});
  cap = std::min(cap, tail_limit_);
  std::string grown(cap, '\0');
  const std::size_t first = std::min(tail_len_, ring_.size() - tail_start_);
  if (tail_len_ > 0) {
    std::memcpy(grown.data(), ring_.data() + tail_start_, first);
    std::memcpy(grown.data() + first, ring_.data(), tail_len_ - first);
  }
  ring_ = std::move(grown);
  tail_start_ = 0;
}

// Takes back the newest bytes, from the tail first and then from the head; asking for more than is
// held empties both. The dropped count stays as it is.
void BoundedCapture::remove_back(std::size_t n) noexcept {
  const std::size_t from_tail = std::min(n, tail_len_);
  tail_len_ -= from_tail;
  n -= from_tail;
  head_.resize(head_.size() - std::min(n, head_.size()));
}

// Joins head and tail in order and leaves both empty. Nothing in the text marks where bytes were
// dropped between them; dropped() is what tells, and it is not reset here.
std::string BoundedCapture::into_vec() {
  std::string out = std::move(head_);
  head_.clear();
  out.reserve(out.size() + tail_len_);
  const std::size_t first = std::min(tail_len_, ring_.size() - tail_start_);
  if (tail_len_ > 0) {
    out.append(ring_, tail_start_, first);
    out.append(ring_, 0, tail_len_ - first);
  }
  ring_.clear();
  ring_.shrink_to_fit();
  tail_start_ = tail_len_ = 0;
  return out;
}

// --- StreamingPtySentinelCapture -------------------------------------------------------------------

StreamingPtySentinelCapture::StreamingPtySentinelCapture(std::string_view id, std::size_t limit)
    : start_marker_(std::string(kStartPrefix) + std::string(id) + "__"),
      end_prefix_("__QN_E_" + std::string(id) + "_"),
      max_pending_(limit),
      body_(limit / 4, limit - limit / 4) {
  // The limit is split between the body's head, a quarter, and its tail, the rest, so that the two
  // add up exactly: 10 gives 2 and 8.
  pending_.reserve(256);
  end_window_.reserve(128);
}

// Runs in two phases: until the start marker is found, output gathers in pending_; after it, every
// chunk goes to body_step. nullopt means the command has not been seen to end yet.
std::optional<SentinelCompletion> StreamingPtySentinelCapture::push_chunk(std::string_view chunk) {
  if (chunk.empty()) return std::nullopt;
  if (started_) return body_step(chunk);

  pending_.append(chunk);
  // Only the newest max_pending_ bytes are kept. scanned_ is an offset into pending_, so it has to
  // move back by the same amount.
  if (pending_.size() > max_pending_) {
    const std::size_t excess = pending_.size() - max_pending_;
    pending_.erase(0, excess);
    scanned_ = scanned_ > excess ? scanned_ - excess : 0;
  }
  // Resuming a marker's length before the scanned end finds a marker split between chunks without
  // searching everything again. With a 12-digit id the marker has 21 bytes, so after 1000 scanned
  // bytes the search starts at 979.
  const std::size_t look_back = std::max(start_marker_.size(), kMinStartLookBack);
  const std::size_t window = scanned_ > look_back ? scanned_ - look_back : 0;
  const std::string_view searched = std::string_view(pending_).substr(window);

  // Stays set for the rest of the capture and turns the OSC 133 fallback below off. The prefix
  // carries no id, so another command's marker sets it too.
  if (!saw_start_prefix_ && searched.find(kStartPrefix) != std::string_view::npos) saw_start_prefix_ = true;
  if (const auto at = searched.find(start_marker_); at != std::string_view::npos) {
    // A copy, because pending_ is cleared next; `at` counts from the window's start, not from that
    // of pending_. The end marker may already be in this remainder, so it is processed at once.
    std::string rest = pending_.substr(window + at + start_marker_.size());
    pending_.clear();
    pending_.shrink_to_fit();
    started_ = true;
    return body_step(rest);
  }
  scanned_ = pending_.size();
  if (saw_start_prefix_) return std::nullopt;

  // The wrapped command has shown no sign of itself: a shell with its own integration may
  // have run it some other way. Decoding all pending output is costly, so only on chunks that
  // could have ended an OSC sequence.
  const bool may_end_osc = searched.find("\x1b]133;D") != std::string_view::npos ||
                           chunk.find('\x07') != std::string_view::npos ||
                           chunk.find('\\') != std::string_view::npos;
  if (!may_end_osc) return std::nullopt;
  if (auto osc = extract_osc133_output(detail::utf8_lossy(pending_))) {
    return SentinelCompletion{std::move(osc->output), osc->exit_status, 0};
  }
  return std::nullopt;
}

// end_window_ holds the last bytes already pushed to the body, followed by the new slice; `prev`
// is the border between them. This lets a marker split over several slices be found and then cut
// out of the body.
std::optional<SentinelCompletion> StreamingPtySentinelCapture::body_step(std::string_view slice) {
  if (slice.empty()) return std::nullopt;
  const std::size_t prev = end_window_.size();
  end_window_.append(slice);

  std::size_t from = 0;
  std::optional<std::size_t> partial_at;
  std::optional<std::pair<std::size_t, std::int32_t>> complete;
  while (true) {
    const std::size_t p = end_window_.find(end_prefix_, from);
    if (p == std::string::npos) break;
    const std::size_t digits = p + end_prefix_.size();
    const std::size_t close = end_window_.find("__", digits);
    // A prefix with no closing "__" yet, such as one followed by "1_", cannot be judged until more
    // arrives.
    if (close == std::string::npos) {
      partial_at = p;  // the rest of the marker may still be on its way
      break;
    }
    const std::string_view status = std::string_view(end_window_).substr(digits, close - digits);
    if (const auto value = parse_status(status)) {
      complete.emplace(p, *value);
      break;
    }
    // The status was no number, "$?" for instance, so this is not the marker. The search moves on
    // by one byte, since the real one may start before the "__" just found.
    from = p + 1;
  }

  // The whole slice goes into the body, a partial marker included, so nothing is lost if it proves
  // to be ordinary output. The window then shrinks to the partial marker, or to as many bytes as a
  // prefix split across slices could need.
  if (!complete) {
    body_.push(slice);
    if (partial_at) {
      end_window_.erase(0, *partial_at);
      if (end_window_.size() > kEndLookBehind) end_window_.erase(0, end_window_.size() - kEndLookBehind);
    } else if (end_window_.size() > end_prefix_.size()) {
      end_window_.erase(0, end_window_.size() - end_prefix_.size());
    }
    return std::nullopt;
  }

  const auto [p, exit_code] = *complete;
  // Output ends where the marker starts. If the last slice ended in "__QN_", the window kept 20
  // bytes, prev is 20 and p is 15, so 5 bytes are taken back out of the body.
  if (p >= prev) {
    body_.push(slice.substr(0, p - prev));
  } else {
    // The marker's first bytes came with an earlier slice and are in the body already.
    body_.remove_back(prev - p);
  }
  BoundedCapture body(0, 0);
  std::swap(body, body_);
  const std::uint64_t dropped = body.dropped();
  // Dropping bytes between head and tail can split a multi-byte character, so the joined bytes
  // need not be valid UTF-8.
  std::string text = detail::utf8_lossy(body.into_vec());
  std::string_view view = text;
  // One line break at most goes from each end; further blank lines belong to the output.
  // "\r\n\r\nhi\r\n" becomes "\r\nhi".
  if (view.starts_with("\r\n")) {
    view.remove_prefix(2);
  } else if (view.starts_with('\n') || view.starts_with('\r')) {
    view.remove_prefix(1);
  }
  if (view.ends_with("\r\n")) {
    view.remove_suffix(2);
  } else if (view.ends_with('\n')) {
    view.remove_suffix(1);
  }
  return SentinelCompletion{std::string(view), exit_code, dropped};
}

// --- Command ids -----------------------------------------------------------------------------------

std::string make_command_id() {
  // Six bytes make twelve lowercase hex digits, so an id has a fixed length and contains no
  // underscore that could be mistaken for part of a marker.
  unsigned char bytes[6];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // The id only has to differ from other commands' ids and from the output; it guards no secret.
    static thread_local std::mt19937_64 fallback{std::random_device{}()};
    for (auto& b : bytes) b = static_cast<unsigned char>(fallback());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(12);
  for (unsigned char b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0xF]);
  }
  return id;
}

// --- PTY mode of exec_command -----------------------------------------------------------------------

namespace {

using namespace std::chrono_literals;

// The terminal's interrupt character, typed when a command runs out of time or is cancelled.
constexpr std::string_view kInterrupt = "\x03";
// A writer stuck behind a stalled window must not hold the failed command's caller.
constexpr auto kInterruptWriteBound = 2s;

[[noreturn]] void fail(SshError e) { throw SshException(std::move(e)); }

// Runs its function on every way out of the scope, a thrown error included. Copying is disabled so
// that it runs once. The function must not throw, as that would end the process from within the
// destructor.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { f_(); }

 private:
  F f_;
};

// Types the interrupt and swallows both an error and a timeout, so the caller goes on to report
// its own failure. The writer is taken by value, which keeps it alive while this coroutine is
// suspended.
rt::awaitable<void> write_interrupt(std::shared_ptr<PtyWriter> writer) {
  try {
    auto write = writer->write(kInterrupt);
    (void)co_await rt::timeout(kInterruptWriteBound, std::move(write));
  } catch (const std::exception&) {
    // The command has failed already; the interrupt is a courtesy to the shell.
  }
}

std::uint64_t since_ms(rt::Clock::time_point start) {
  const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::now() - start).count();
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

}  // namespace

rt::awaitable<protocol::ExecCommandResult> SshSession::run_pty_command(ExecArgs args) {
  // Keeps the session alive across the suspensions below; the lambdas capture a bare `this`.
  const auto self = shared_from_this();
  const auto ai_paused = [this] {
    std::shared_lock lock(runtime_mu_);
    return runtime_.ai_paused;
  };
  if (args.mirror && ai_paused()) fail(SshError::session_busy("AI execution is currently paused by the user"));

  // Released in the reverse order of taking: the capture, the tap, its receiver, busy, the
  // writer, the gate permit, the token.
  const rt::CancellationToken token = active_cancel_child();
  // Checked again now that the token is held, to catch a pause set since the first check. Commands
  // that are not mirrored ignore the pause.
  if (args.mirror && ai_paused()) fail(SshError::session_busy("AI execution is currently paused by the user"));

  // Does not queue: a second command is refused at once. The permit is held until this coroutine
  // ends, across every wait.
  std::optional<rt::AsyncMutex::Guard> permit = pty_command_gate_->try_lock();
  if (!permit) fail(SshError::session_busy("another PTY command is currently executing"));

  // Zero means no input so far and skips the check. Clamping before the + 1 keeps `now` from
  // wrapping to 0, and a `last` ahead of `now` counts as an age of zero, so it is refused as
  // recent typing.
  if (const std::uint64_t last = last_human_input_ms(); last != 0) {
    const std::uint64_t now = std::min<std::uint64_t>(elapsed_ms(), UINT64_MAX - 1) + 1;
    if ((now > last ? now - last : 0) < kTypingWindowMs) fail(SshError::session_busy("human user is actively typing in PTY"));
  }
  // Held for the whole command, so a later interrupt goes to the same writer that took the command
  // line.
  const std::shared_ptr<PtyWriter> writer = current_pty_write();
  // A lost connection cancels the command's token and ends its tap alike; the generation it
  // moved on tells the two apart, so the caller hears of the loss rather than of a cancellation.
  const std::uint64_t generation = connect_generation();
  const rt::Clock::time_point start = rt::Clock::now();

  {
    // The inner block releases the lock before the coroutine can suspend.
    std::unique_lock lock(runtime_mu_);
    runtime_.busy = true;
  }
  ScopeExit busy_guard([this] {
    std::unique_lock lock(runtime_mu_);
    runtime_.busy = false;
  });

  auto [tap_tx, tap_rx] = rt::mpsc::unbounded<protocol::Bytes>();
  {
    // The tap is in place before the line is typed; otherwise the command's first output, start
    // marker included, could pass unseen.
    std::lock_guard lock(capture_tap_->mu);
    capture_tap_->tx = std::move(tap_tx);
  }
  TapCleanupGuard tap_guard(capture_tap_);

  const std::string id = make_command_id();
  const std::string line = make_pty_sentinel_command(args.command, id);
  // Last chance to stop without typing an interrupt, since nothing has reached the shell yet.
  if (token.is_cancelled()) fail(SshError::cancelled("PTY command interrupted by user"));
  try {
    co_await writer->write(line);
  } catch (const SshException& e) {
    std::string_view why = e.error().text();
    // 26 is the length of that prefix; removing it avoids saying twice that the write failed.
    if (why.starts_with("failed sending PTY input: ")) why.remove_prefix(26);
    fail(SshError::disconnected(fmt::format("failed writing PTY command: {}", why)));
  }

  const std::uint64_t timeout_sec = effective_timeout_sec(args.timeout_secs);
  // The timeout counts from the end of the write, whereas the reported duration counts from
  // `start` and includes it.
  const rt::Clock::time_point deadline = rt::Clock::now() + std::chrono::seconds(timeout_sec);
  StreamingPtySentinelCapture capture(id, kPtyCaptureLimit);
  std::optional<SentinelCompletion> done;
  while (!done) {
    // Chunks already queued are taken without a race; the race only guards the waits.
    auto queued = tap_rx.try_recv();
    std::optional<protocol::Bytes> chunk;
    bool closed = queued.is_closed();
    if (queued.has_value()) {
      chunk = std::move(queued).value();
    } else if (!closed) {
      auto next = tap_rx.recv();
      auto raced = co_await detail::race(std::move(next), deadline, token);
      if (raced.end == detail::RaceEnd::Cancelled) {
        // Checked before the interrupt: after a lost connection there is no shell left to
        // interrupt, and the error has to name the loss.
        if (!is_generation_current(generation))
          fail(SshError::disconnected("PTY stream closed while waiting for command completion"));
        co_await write_interrupt(writer);
        fail(SshError::cancelled("PTY command interrupted by user"));
      }
      if (raced.end == detail::RaceEnd::TimedOut) {
        co_await write_interrupt(writer);
        fail(SshError::timeout(fmt::format("PTY command timed out after {}s", timeout_sec)));
      }
      // The race was won by the receiver; an empty chunk here means that the tap has closed.
      chunk = std::move(*raced.value);
      closed = !chunk;
    }
    if (closed) fail(SshError::disconnected("PTY stream closed while waiting for command completion"));
    // A command that prints without pause keeps the queue filled and may not reach the race for a
    // long time, so cancellation and the deadline are checked for each chunk as well. Both come
    // before the chunk is examined: an end marker arriving too late still counts as a timeout.
    if (token.is_cancelled()) {
      if (!is_generation_current(generation))
        fail(SshError::disconnected("PTY stream closed while waiting for command completion"));
      co_await write_interrupt(writer);
      fail(SshError::cancelled("PTY command interrupted by user"));
    }
    if (rt::Clock::now() >= deadline) {
      co_await write_interrupt(writer);
      fail(SshError::timeout(fmt::format("PTY command timed out after {}s", timeout_sec)));
    }
    done = capture.push_chunk(chunk->span());
  }

  // Escape sequences are removed first, so the caller's limit is spent on text and cannot cut a
  // sequence in half.
  TruncatedOutput text = truncate_output(strip_ansi(done->output), effective_max_bytes(args.max_bytes));
  protocol::ExecCommandResult result;
  result.stdout_text = std::move(text.text);
  result.exit_code = done->exit_code;
  // Output can be lost twice, in the capture and in the cut above: 100 bytes dropped and 50
  // omitted are reported as 150.
  result.truncated = done->dropped_bytes != 0 || text.truncated;
  result.omitted_bytes = add_sat(done->dropped_bytes, text.omitted_bytes);
  {
    std::shared_lock lock(runtime_mu_);
    // Read after the command has ended, so it is the directory known to the session by then, not
    // the one it started in.
    result.cwd = runtime_.cwd;
  }
  result.duration_ms = since_ms(start);
  co_return result;
}

}  // namespace quarrin::ssh

// Keeping command output within fixed memory: the bounded capture, the sentinel capture that cuts
// a command's output out of a terminal stream, the joint truncation of both output streams, and
// command ids. Bytes in, values out: nothing here waits or locks.
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <random>

#include "quarrin/ssh/capture.hpp"
#include "quarrin/ssh/text.hpp"
#include "utf8.hpp"
#include "saturating.hpp"

namespace quarrin::ssh {
namespace {

using detail::add_sat;

constexpr std::string_view kStartPrefix = "__QN_S_";
constexpr std::size_t kMinStartLookBack = 16;
constexpr std::size_t kEndLookBehind = 256;

// A decimal i32 with an optional sign; nothing else (so only ASCII), no overflow.
std::optional<std::int32_t> parse_status(std::string_view s) {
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
  if (tail_limit_ == 0) {
    dropped_ = add_sat(dropped_, r);
    return;
  }
  if (r >= tail_limit_) {
    dropped_ = add_sat(dropped_, tail_len_ + r - tail_limit_);
    if (ring_.size() < tail_limit_) ring_.resize(tail_limit_);
    std::memcpy(ring_.data(), bytes.data() + (r - tail_limit_), tail_limit_);
    tail_start_ = 0;
    tail_len_ = tail_limit_;
    return;
  }
  if (tail_len_ + r > tail_limit_) {
    const std::size_t excess = tail_len_ + r - tail_limit_;
    tail_start_ = (tail_start_ + excess) % ring_.size();
    tail_len_ -= excess;
    dropped_ = add_sat(dropped_, excess);
  }
  reserve_tail(tail_len_ + r);
  const std::size_t cap = ring_.size();
  const std::size_t at = (tail_start_ + tail_len_) % cap;
  const std::size_t first = std::min(r, cap - at);
  std::memcpy(ring_.data() + at, bytes.data(), first);
  std::memcpy(ring_.data(), bytes.data() + first, r - first);
  tail_len_ += r;
}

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

void BoundedCapture::remove_back(std::size_t n) noexcept {
  const std::size_t from_tail = std::min(n, tail_len_);
  tail_len_ -= from_tail;
  n -= from_tail;
  head_.resize(head_.size() - std::min(n, head_.size()));
}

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
      answer_prefix_("__QN_I_" + std::string(id) + "_"),
      id_(id),
      max_pending_(limit),
      body_(limit / 4, limit - limit / 4) {
  pending_.reserve(256);
  end_window_.reserve(128);
}

std::optional<SentinelCompletion> StreamingPtySentinelCapture::push_chunk(std::string_view chunk) {
  if (chunk.empty()) return std::nullopt;
  if (started_) return body_step(chunk);

  pending_.append(chunk);
  if (pending_.size() > max_pending_) {
    const std::size_t excess = pending_.size() - max_pending_;
    secure_wipe(pending_.data(), excess);  // what the shell printed before may hold what it exports
    pending_.erase(0, excess);
    scanned_ = scanned_ > excess ? scanned_ - excess : 0;
  }
  const std::size_t look_back = std::max(start_marker_.size(), kMinStartLookBack);
  const std::size_t window = scanned_ > look_back ? scanned_ - look_back : 0;
  const std::string_view searched = std::string_view(pending_).substr(window);

  if (!saw_start_prefix_ && searched.find(kStartPrefix) != std::string_view::npos) saw_start_prefix_ = true;
  if (const auto at = searched.find(start_marker_); at != std::string_view::npos) {
    // The shell's answer, printed just before the start marker (the echo of the typed line holds
    // only its printf format, never the id after the prefix).
    const std::string_view before = std::string_view(pending_).substr(0, window + at);
    if (const auto a = before.rfind(answer_prefix_); a != std::string_view::npos) {
      std::string_view line = before.substr(a + answer_prefix_.size());
      line = line.substr(0, line.find_first_of("\r\n"));
      if (line.size() >= 3 && (line[0] == 'y' || line[0] == 'n') && line.substr(1, 2) == "__") {
        answer_ = ShellAnswer{line[0] == 'y', std::string(line.substr(3)), std::nullopt};
        if (answer_->ran) answer_->exports = shell_exports_before(before.substr(a), id_);
      }
    }
    std::string rest = pending_.substr(window + at + start_marker_.size());
    secure_wipe(pending_);
    started_ = true;
    return body_step(rest);
  }
  scanned_ = pending_.size();
  if (saw_start_prefix_) return std::nullopt;

  // The wrapped command has shown no sign of itself: a shell with its own integration may
  // have run it some other way. Decoding all pending output is costly, so only on chunks that
  // could have ended an OSC sequence.
  const bool may_end_osc = searched.find("\x1b]133;D") != std::string_view::npos ||
                           chunk.find('\x07') != std::string_view::npos || chunk.find('\\') != std::string_view::npos;
  if (!may_end_osc) return std::nullopt;
  if (auto osc = extract_osc133_output(detail::utf8_lossy(pending_))) {
    return SentinelCompletion{std::move(osc->output), osc->exit_status, 0};
  }
  return std::nullopt;
}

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
    if (close == std::string::npos) {
      partial_at = p;  // the rest of the marker may still be on its way
      break;
    }
    const std::string_view status = std::string_view(end_window_).substr(digits, close - digits);
    if (const auto value = parse_status(status)) {
      complete.emplace(p, *value);
      break;
    }
    from = p + 1;
  }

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
  if (p >= prev) {
    body_.push(slice.substr(0, p - prev));
  } else {
    // The marker's first bytes came with an earlier slice and are in the body already.
    body_.remove_back(prev - p);
  }
  BoundedCapture body(0, 0);
  std::swap(body, body_);
  const std::uint64_t dropped = body.dropped();
  std::string text = detail::utf8_lossy(body.into_vec());
  std::string_view view = text;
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

// --- CommandEchoFilter -----------------------------------------------------------------------------

namespace {

// Takes one line break off the front of `text` ("\r\n", "\n"); false when `text` is only a
// carriage return, whose line feed may still be on its way.
bool drop_leading_break(std::string& text) {
  if (text.starts_with("\r\n")) {
    text.erase(0, 2);
  } else if (text.starts_with('\n')) {
    text.erase(0, 1);
  } else if (text == "\r") {
    return false;
  }
  return true;
}

void drop_trailing_break(std::string& text) {
  if (text.ends_with("\r\n")) {
    text.resize(text.size() - 2);
  } else if (text.ends_with('\n')) {
    text.resize(text.size() - 1);
  }
}

// Length of the longest end of `text` that begins `pattern` (shorter than all of it).
std::size_t pending_overlap(std::string_view text, std::string_view pattern) {
  for (std::size_t k = std::min(text.size(), pattern.size() - 1); k > 0; --k) {
    if (pattern.starts_with(text.substr(text.size() - k))) return k;
  }
  return 0;
}

// A sign and the digits of an i32 fit in this many bytes.
constexpr std::size_t kMaxStatusChars = 11;

}  // namespace

CommandEchoFilter::CommandEchoFilter(std::string_view id, std::size_t hold_limit)
    : start_marker_(std::string(kStartPrefix) + std::string(id) + "__"),
      end_prefix_("__QN_E_" + std::string(id) + "_"),
      hold_limit_(std::max(hold_limit, start_marker_.size() * 2)) {}

std::string CommandEchoFilter::feed(std::string_view chunk) {
  if (phase_ == Phase::Done && !skip_break_) return std::string(chunk);
  held_.append(chunk);
  if (phase_ == Phase::Done) return after_end_marker();
  if (phase_ == Phase::Echo) {
    const std::size_t at = held_.find(start_marker_);
    if (at == std::string::npos) {
      if (held_.size() > hold_limit_) return finish();
      return {};
    }
    // The echo and what the shell printed before the command (what it exports among it) go.
    secure_wipe(held_.data(), at + start_marker_.size());
    held_.erase(0, at + start_marker_.size());
    phase_ = Phase::Body;
    skip_break_ = true;
  }
  return body_step();
}

std::string CommandEchoFilter::body_step() {
  if (skip_break_) {
    if (held_.empty() || !drop_leading_break(held_)) return {};
    skip_break_ = false;
  }
  std::string shown;
  for (;;) {
    const std::size_t p = held_.find(end_prefix_);
    if (p == std::string::npos) break;
    const std::size_t digits = p + end_prefix_.size();
    const std::size_t close = held_.find("__", digits);
    std::string_view status =
        std::string_view(held_).substr(digits, close == std::string::npos ? held_.size() - digits : close - digits);
    if (close == std::string::npos && status.ends_with('_')) status.remove_suffix(1);  // half the closing "__"
    const bool may_be_status =
        status.size() <= kMaxStatusChars && status.find_first_not_of("+-0123456789") == std::string_view::npos;
    if (close == std::string::npos && may_be_status) {
      // The marker may still be arriving: show what comes before it, less its line break.
      std::string before = held_.substr(0, p);
      held_.erase(0, p);
      const std::size_t keep = before.ends_with("\r\n") ? 2 : before.ends_with('\n') || before.ends_with('\r') ? 1 : 0;
      held_.insert(0, before.substr(before.size() - keep));
      before.resize(before.size() - keep);
      return shown + before;
    }
    if (close != std::string::npos && parse_status(status)) {
      std::string before = held_.substr(0, p);
      drop_trailing_break(before);
      held_.erase(0, close + 2);
      phase_ = Phase::Done;
      skip_break_ = true;
      return shown + before + after_end_marker();
    }
    // Not a marker after all: it shows like any output.
    shown += held_.substr(0, p + 1);
    held_.erase(0, p + 1);
  }
  // A line break or the first bytes of the end marker at the end wait for the next chunk.
  std::size_t keep = 0;
  for (const std::string& pattern : {"\r\n" + end_prefix_, "\n" + end_prefix_, end_prefix_}) {
    keep = std::max(keep, pending_overlap(held_, pattern));
  }
  shown += held_.substr(0, held_.size() - keep);
  held_.erase(0, held_.size() - keep);
  return shown;
}

std::string CommandEchoFilter::after_end_marker() {
  // The end marker's own line break may come with a later chunk.
  if (held_.empty() || !drop_leading_break(held_)) return {};
  skip_break_ = false;
  std::string rest = std::move(held_);
  held_.clear();
  held_.shrink_to_fit();
  return rest;
}

std::string CommandEchoFilter::finish() {
  phase_ = Phase::Done;
  skip_break_ = false;
  std::string rest = std::move(held_);
  held_.clear();
  return rest;
}

// --- Command ids -----------------------------------------------------------------------------------

std::string make_command_id() {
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

// --- Both output streams ------------------------------------------------------------------------

TruncatedStreams truncate_stdout_stderr(std::string_view out, std::string_view err, std::size_t max_bytes) {
  TruncatedStreams r;
  if (out.size() + err.size() <= max_bytes) {
    r.stdout_text = out;
    r.stderr_text = err;
    return r;
  }
  if (!err.empty() && !out.empty()) {
    const std::size_t e = std::min(max_bytes / 4, err.size());
    TruncatedOutput o = truncate_output(out, max_bytes - e);
    TruncatedOutput x = truncate_output(err, e);
    r.stdout_text = std::move(o.text);
    r.stderr_text = std::move(x.text);
    r.truncated = o.truncated || x.truncated;
    r.omitted_bytes = add_sat(o.omitted_bytes, x.omitted_bytes);
  } else if (!err.empty()) {
    TruncatedOutput x = truncate_output(err, max_bytes);
    r.stderr_text = std::move(x.text);
    r.truncated = x.truncated;
    r.omitted_bytes = x.omitted_bytes;
  } else {
    TruncatedOutput o = truncate_output(out, max_bytes);
    r.stdout_text = std::move(o.text);
    r.truncated = o.truncated;
    r.omitted_bytes = o.omitted_bytes;
  }
  return r;
}

}  // namespace quarrin::ssh

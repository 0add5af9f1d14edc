#include "quarrin/ssh/scrollback.hpp"

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "utf8.hpp"

namespace quarrin::ssh {
namespace {

// Blocks start small (an idle session keeps little) and double up to this size.
constexpr std::size_t kFirstBlock = 4 * 1024;
constexpr std::size_t kLargestBlock = 64 * 1024;

// The first CR or LF of `text` at or after `from`, else text.size(): one pass for both (output
// streams through here at hundreds of MB/s, most of it lines of printable text).
std::size_t next_line_break(std::string_view text, std::size_t from) noexcept {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const int hits = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)));
    if (hits != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
  }
#endif
  for (; i < n; ++i)
    if (p[i] == '\r' || p[i] == '\n') return i;
  return n;
}

}  // namespace

ScrollbackBuffer ScrollbackBuffer::with_limits(std::uint64_t max_lines, std::uint64_t max_line_bytes,
                                               std::uint64_t max_total_bytes) {
  ScrollbackBuffer b;
  b.max_lines_ = std::max<std::uint64_t>(max_lines, 1);
  b.max_line_bytes_ = std::max<std::uint64_t>(max_line_bytes, 1);
  b.max_total_bytes_ = std::max<std::uint64_t>(max_total_bytes, 1);
  // std::deque has no reserve; its blocks are allocated as lines arrive, never per byte.
  b.utf8_tail_.reserve(4);
  return b;
}

void ScrollbackBuffer::push_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  std::string joined;
  std::string_view work(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!utf8_tail_.empty()) {
    joined.reserve(utf8_tail_.size() + bytes.size());
    joined.append(utf8_tail_);
    joined.append(work);
    utf8_tail_.clear();
    work = joined;
  }
  while (!work.empty()) {
    auto c = detail::utf8_check(reinterpret_cast<const std::uint8_t*>(work.data()), work.size());
    if (c.valid_up_to == work.size()) {
      push_str(work);
      return;
    }
    if (c.valid_up_to > 0) push_str(work.substr(0, c.valid_up_to));
    if (c.error_len == 0) {  // cut inside a character: keep its start for the next chunk
      utf8_tail_.assign(work.substr(c.valid_up_to));
      return;
    }
    apply_run(detail::kReplacement);  // no line break in it
    work.remove_prefix(c.valid_up_to + c.error_len);
  }
}

void ScrollbackBuffer::push_str(std::string_view text) {
  std::size_t pos = 0;
  while (true) {
    std::size_t sep = next_line_break(text, pos);
    if (sep >= text.size()) {
      apply_run(text.substr(pos));
      return;
    }
    if (text[sep] == '\n') {
      complete_line(text.substr(pos, sep - pos));
    } else if (sep + 1 < text.size() && text[sep + 1] == '\n') {
      // CR LF, as a server's PTY ends every line: the same line as the run, a CR and then an LF
      // would leave, stored without first going through the current line.
      complete_line(text.substr(pos, sep - pos));
      ++sep;
    } else {
      apply_run(text.substr(pos, sep - pos));
      pending_cr_ = true;
    }
    pos = sep + 1;
  }
}

void ScrollbackBuffer::apply_run(std::string_view run) {
  if (run.empty()) return;
  if (pending_cr_) {
    current_.clear();
    pending_cr_ = false;
    line_truncated_ = false;
  } else if (line_truncated_) {
    return;
  }
  std::size_t room = max_line_bytes_ > current_.size() ? max_line_bytes_ - current_.size() : 0;
  if (run.size() <= room) {
    current_.append(run);
    return;
  }
  // Cut back to a character boundary: a character straddling the limit is left out whole.
  current_.append(run.substr(0, detail::floor_boundary(run, room)));
  line_truncated_ = true;
}

void ScrollbackBuffer::complete_line(std::string_view run) {
  // Most lines arrive whole within one chunk: they go straight into the store.
  const bool run_is_the_line = !run.empty() && (pending_cr_ || (current_.empty() && !line_truncated_));
  if (run_is_the_line) {
    store_line(run.size() <= max_line_bytes_ ? run : run.substr(0, detail::floor_boundary(run, max_line_bytes_)));
  } else {
    apply_run(run);
    store_line(current_);
  }
  current_.clear();
  pending_cr_ = false;
  line_truncated_ = false;
  while (lines_.size() > max_lines_ || (total_bytes_ > max_total_bytes_ && !lines_.empty())) evict_oldest();
}

void ScrollbackBuffer::store_line(std::string_view text) {
  if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < text.size()) {
    if (blocks_.size() == 1 && blocks_.back().lines == 0) {
      // Nothing left in it (the queue was emptied): start over in a block large enough.
      blocks_.pop_back();
      ++first_block_;
    }
    const std::size_t grown = blocks_.empty() ? kFirstBlock : std::min(blocks_.back().capacity * 2, kLargestBlock);
    Block b;
    b.capacity = std::max(grown, text.size());
    b.bytes = std::make_unique_for_overwrite<char[]>(b.capacity);
    blocks_.push_back(std::move(b));
  }
  Block& b = blocks_.back();
  if (!text.empty()) std::memcpy(b.bytes.get() + b.used, text.data(), text.size());
  lines_.push_back(Line{first_block_ + blocks_.size() - 1, b.used, text.size()});
  b.used += text.size();
  ++b.lines;
  const std::uint64_t len = text.size();
  total_bytes_ = total_bytes_ + len < total_bytes_ ? UINT64_MAX : total_bytes_ + len;
}

void ScrollbackBuffer::evict_oldest() {
  const Line line = lines_.front();
  lines_.pop_front();
  total_bytes_ = line.length > total_bytes_ ? 0 : total_bytes_ - line.length;
  Block& b = blocks_[line.block - first_block_];
  if (--b.lines > 0) return;
  // Lines leave in order, so the oldest block empties first; the newest is kept for reuse.
  if (blocks_.size() > 1) {
    blocks_.pop_front();
    ++first_block_;
  } else {
    b.used = 0;
  }
}

std::string_view ScrollbackBuffer::text_of(const Line& line) const {
  return {blocks_[line.block - first_block_].bytes.get() + line.offset, line.length};
}

std::string ScrollbackBuffer::read_raw_lines(std::size_t n) const {
  if (n == 0) return {};
  std::size_t count = lines_.size() + (current_.empty() ? 0 : 1);
  std::size_t skip = count > n ? count - n : 0;
  std::string out;
  std::size_t taken = 0;
  for (std::size_t i = skip; i < lines_.size(); ++i, ++taken) {
    if (taken) out.push_back('\n');
    out += text_of(lines_[i]);
  }
  if (!current_.empty() && taken < n) {
    if (taken) out.push_back('\n');
    out += current_;
  }
  return out;
}

}  // namespace quarrin::ssh

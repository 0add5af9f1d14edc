#pragma once
// The recent output of one terminal session as text lines, for scrollback reads without the
// application. Plain data: the session guards it with its own mutex.
//
// CR and LF split the input; LF completes a line; text after a lone CR replaces the current
// line (so CR LF keeps it). Lines longer than `max_line_bytes` keep their first bytes (cut on a
// character boundary) and drop the rest up to the next line end. Raw bytes are decoded as
// UTF-8 with one U+FFFD per invalid sequence; a character split across chunks is joined.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quarrin::ssh {

class ScrollbackBuffer {
 public:
  // What each terminal session keeps.
  static constexpr std::uint64_t kSessionMaxLines = 10000;
  static constexpr std::uint64_t kSessionMaxLineBytes = 16 * 1024;
  static constexpr std::uint64_t kSessionMaxTotalBytes = 8 * 1024 * 1024;

  // A limit of 0 counts as 1.
  static ScrollbackBuffer with_limits(std::uint64_t max_lines, std::uint64_t max_line_bytes,
                                      std::uint64_t max_total_bytes);
  static ScrollbackBuffer for_session() {
    return with_limits(kSessionMaxLines, kSessionMaxLineBytes, kSessionMaxTotalBytes);
  }

  // Raw PTY output, any bytes.
  void push_bytes(std::span<const std::uint8_t> bytes);
  void push_bytes(std::string_view bytes) {
    push_bytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // Text that is already valid UTF-8.
  void push_str(std::string_view text);

  // The last `n` lines (the unfinished current line counts when not empty), joined by LF.
  std::string read_raw_lines(std::size_t n) const;

  std::size_t line_count() const noexcept { return lines_.size(); }
  std::uint64_t total_bytes() const noexcept { return total_bytes_; }
  const std::string& current_line() const noexcept { return current_; }

 private:
  // Completed lines lie back to back in a few large blocks instead of one allocation each: output
  // streams through at hundreds of MB/s, and most lines are short.
  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t capacity = 0;
    std::size_t used = 0;
    std::size_t lines = 0;  // lines of the queue still held here
  };
  struct Line {
    std::uint64_t block = 0;  // the block's sequence number
    std::size_t offset = 0;
    std::size_t length = 0;
  };

  ScrollbackBuffer() = default;
  void apply_run(std::string_view run);
  // LF after `run`: completes the current line with it.
  void complete_line(std::string_view run);
  void store_line(std::string_view text);
  void evict_oldest();
  std::string_view text_of(const Line& line) const;

  std::deque<Block> blocks_;
  std::uint64_t first_block_ = 0;  // sequence number of blocks_.front()
  std::deque<Line> lines_;
  std::string current_;
  std::string utf8_tail_;  // at most 3 bytes of a character cut by the chunk's end
  std::uint64_t max_lines_ = 1;
  std::uint64_t max_line_bytes_ = 1;
  std::uint64_t max_total_bytes_ = 1;
  std::uint64_t total_bytes_ = 0;
  bool line_truncated_ = false;
  bool pending_cr_ = false;
};

}  // namespace quarrin::ssh

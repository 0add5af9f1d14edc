// Terminal output fed in pieces chosen by the input to the stores that keep it: the scrollback
// buffer, the bounded capture, the sentinel capture, the terminal's echo filter and the cut of a
// shell's exports stay within their limits, lose no byte they account for, and give the same
// result whatever the chunking.
//
// Input: three control bytes (chunk sizes and limits), then the terminal bytes.
#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_terminal_input.hpp"
#include "quarrin/ssh/capture.hpp"
#include "quarrin/ssh/scrollback.hpp"
#include "quarrin/ssh/shell_exports.hpp"

using namespace quarrin::ssh;
using namespace quarrin::ssh::fuzzing;

namespace {

void check_scrollback(const ScrollbackBuffer& b, std::uint64_t lines, std::uint64_t line_bytes, std::uint64_t total) {
  check(b.line_count() <= lines && b.total_bytes() <= total && b.current_line().size() <= line_bytes);
  std::string all = b.read_raw_lines(std::numeric_limits<std::size_t>::max());
  const std::size_t items = b.line_count() + (b.current_line().empty() ? 0 : 1);
  check(all.size() == b.total_bytes() + b.current_line().size() + (items ? items - 1 : 0));
  check(valid_utf8(all) && all.find('\r') == std::string::npos);
}

void fuzz_scrollback(std::string_view data, const std::uint8_t* ctrl) {
  const std::uint64_t lines = ctrl[0] % 9, line_bytes = ctrl[1] % 65, total = (ctrl[2] % 32) * 8;
  const std::uint64_t eff_lines = std::max<std::uint64_t>(lines, 1), eff_line = std::max<std::uint64_t>(line_bytes, 1),
                      eff_total = std::max<std::uint64_t>(total, 1);
  auto chunked = ScrollbackBuffer::with_limits(lines, line_bytes, total);
  for (std::string_view piece : chunks(data, ctrl)) {
    chunked.push_bytes(piece);
    check_scrollback(chunked, eff_lines, eff_line, eff_total);
    // Each line ends in the buffer whatever else arrives, so a read never holds a line end.
    std::string last = chunked.read_raw_lines(1);
    check(last.find('\n') == std::string::npos);
  }
  auto whole = ScrollbackBuffer::with_limits(lines, line_bytes, total);
  whole.push_bytes(data);
  check(whole.read_raw_lines(std::numeric_limits<std::size_t>::max()) ==
        chunked.read_raw_lines(std::numeric_limits<std::size_t>::max()));
  check(whole.total_bytes() == chunked.total_bytes());
}

void fuzz_bounded(std::string_view data, const std::uint8_t* ctrl) {
  const std::size_t head_limit = ctrl[0] % 40, tail_limit = (ctrl[1] & 0x80) ? 5000 : ctrl[1] % 70;
  BoundedCapture cap(head_limit, tail_limit);
  std::size_t pushed = 0;
  for (std::string_view piece : chunks(data, ctrl)) {
    cap.push(piece);
    pushed += piece.size();
    check(cap.head_size() <= head_limit && cap.tail_size() <= tail_limit);
    check(cap.size() + cap.dropped() == pushed);
  }
  const std::size_t head = std::min(head_limit, data.size());
  const std::size_t tail = cap.tail_size();
  std::string expected = std::string(data.substr(0, head)) + std::string(data.substr(data.size() - tail));
  const std::size_t cut = ctrl[2] % 8;
  cap.remove_back(cut);
  expected.resize(expected.size() - std::min(cut, expected.size()));
  check(cap.into_vec() == expected && cap.size() == 0);
}

struct Fed {
  std::optional<SentinelCompletion> done;
  std::size_t max_pending = 0;
};

Fed feed_sentinel(std::string_view id, std::size_t limit, const std::vector<std::string_view>& pieces) {
  StreamingPtySentinelCapture cap(id, limit);
  Fed f;
  for (std::string_view piece : pieces) {
    f.done = cap.push_chunk(piece);
    f.max_pending = std::max(f.max_pending, cap.pending_size());
    if (f.done) break;
  }
  return f;
}

void fuzz_sentinel(std::string_view data, const std::uint8_t* ctrl) {
  static constexpr std::string_view kIds[] = {"ab", "0123456789ab", "x"};
  const std::string_view id = kIds[ctrl[2] % 3];
  const std::size_t limit = (ctrl[0] & 0x80) ? 1 << 20 : 1 + ctrl[0] % 64;
  Fed chunked = feed_sentinel(id, limit, chunks(data, ctrl));
  check(chunked.max_pending <= limit);
  if (!chunked.done) return;
  // Invalid bytes widen to U+FFFD (3 bytes) at most.
  check(chunked.done->output.size() <= 3 * limit && valid_utf8(chunked.done->output));
  // Fed whole, the same completion, unless a stream could legitimately end at another mark: a
  // shell-integration D mark before the start marker, or bytes let go for the limit.
  if (data.find("\x1b]133;D") != std::string_view::npos || data.size() > limit / 4) return;
  Fed whole = feed_sentinel(id, limit, {data});
  check(whole.done.has_value());
  check(whole.done->output == chunked.done->output && whole.done->exit_code == chunked.done->exit_code &&
        chunked.done->dropped_bytes == 0);
}

// What the operator's terminal shows of an agent's command: the same whatever the chunking, as
// long as the stream fits what the filter may hold; held bytes stay within that bound.
std::string shown_by_echo_filter(std::string_view id, std::size_t hold, const std::vector<std::string_view>& pieces) {
  CommandEchoFilter filter(id, hold);
  std::string shown;
  for (std::string_view piece : pieces) shown += filter.feed(piece);
  return shown + filter.finish();
}

void fuzz_echo(std::string_view data, const std::uint8_t* ctrl) {
  static constexpr std::string_view kIds[] = {"ab", "0123456789ab", "x"};
  const std::string_view id = kIds[ctrl[1] % 3];
  const std::size_t hold = 64 + ctrl[2] % 64;
  const std::string chunked = shown_by_echo_filter(id, hold, chunks(data, ctrl));
  check(chunked.size() <= data.size());
  if (data.size() <= 64) check(chunked == shown_by_echo_filter(id, hold, {data}));
}

// An exec channel's output with the shell's exports block cut out: the same output and block
// whatever the chunking, and nothing of the block in what passes.
void fuzz_exports(std::string_view data, const std::uint8_t* ctrl) {
  static constexpr std::string_view kIds[] = {"ab", "0123456789ab", "x"};
  const std::string_view id = kIds[ctrl[0] % 3];
  const auto cut_of = [&](const std::vector<std::string_view>& pieces, std::optional<ShellExports>& exports) {
    ShellExportsCut cut(id);
    std::string shown;
    for (std::string_view piece : pieces) shown += cut.feed(piece);
    shown += cut.finish();
    exports = cut.exports();
    return shown;
  };
  std::optional<ShellExports> chunked_exports, whole_exports;
  const std::string chunked = cut_of(chunks(data, ctrl), chunked_exports);
  const std::string whole = cut_of({data}, whole_exports);
  check(chunked == whole && chunked.size() <= data.size());
  check(chunked_exports.has_value() == whole_exports.has_value());
  if (chunked_exports) check(chunked_exports->text == whole_exports->text);
}

void fuzz_streams(std::string_view data, const std::uint8_t* ctrl) {
  const std::size_t split = data.empty() ? 0 : ctrl[0] % (data.size() + 1);
  const std::string_view out = data.substr(0, split), err = data.substr(split);
  const std::size_t max_bytes = ctrl[1] | (ctrl[2] & 0x07) << 8;
  TruncatedStreams t = truncate_stdout_stderr(out, err, max_bytes);
  check(t.stdout_text.size() + t.stderr_text.size() <= std::max(max_bytes, out.size() + err.size()));
  if (!t.truncated) check(t.stdout_text == out && t.stderr_text == err && t.omitted_bytes == 0);
  if (t.truncated) check(t.stdout_text.size() + t.stderr_text.size() <= max_bytes && t.omitted_bytes > 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* raw, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t* ctrl = raw;
  std::string_view data(reinterpret_cast<const char*>(raw + 3), size - 3);
  fuzz_scrollback(data, ctrl);
  fuzz_bounded(data, ctrl);
  fuzz_sentinel(data, ctrl);
  fuzz_echo(data, ctrl);
  fuzz_exports(data, ctrl);
  fuzz_streams(data, ctrl);
  return 0;
}

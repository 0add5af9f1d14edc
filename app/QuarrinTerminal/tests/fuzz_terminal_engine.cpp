// Host output into the engine, in chunks chosen by the input, with resizes, selection, search
// and snapshots in between: nothing crashes, the cursor stays on the grid, and the same bytes
// fed whole give the same screen as fed in chunks.
//
// Input: four control bytes (grid size, chunking, settings), then the terminal bytes.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "quarrin/terminal/input.hpp"
#include "quarrin/terminal/terminal.hpp"

using namespace quarrin::term;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_invariants(const Terminal& t) {
  const auto c = t.cursor();
  check(c.row >= 0 && c.row < t.rows() && c.col >= 0 && c.col < t.cols());
  check(t.history_size() <= t.settings().scrollback_lines);
  for (int r = 0; r < t.rows(); ++r) {
    // A wide character's head and tail always come as a pair.
    for (int col = 0; col < t.cols(); ++col) {
      const Cell& cell = t.cell(r, col);
      if (cell.wide()) check(col + 1 < t.cols() && t.cell(r, col + 1).wide_tail());
      if (cell.wide_tail()) check(col > 0 && t.cell(r, col - 1).wide());
    }
  }
}

bool same_screen(const Terminal& a, const Terminal& b) {
  if (a.rows() != b.rows() || a.cols() != b.cols() || !(a.cursor() == b.cursor())) return false;
  for (int r = 0; r < a.rows(); ++r)
    for (int c = 0; c < a.cols(); ++c)
      if (!(a.cell(r, c) == b.cell(r, c))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* raw, std::size_t size) {
  if (size < 4) return 0;
  Settings s;
  s.rows = 1 + raw[0] % 30;
  s.cols = 1 + raw[1] % 100;
  s.scrollback_lines = raw[3] % 64;
  s.clipboard_write = raw[3] & 0x80;
  s.clipboard_max_bytes = 64;
  const std::uint8_t chunking = raw[2];
  // Long inputs add little that short ones do not, and would slow every run.
  const std::string_view data(reinterpret_cast<const char*>(raw + 4), std::min<std::size_t>(size - 4, 8192));

  Terminal whole(s);
  whole.feed(data);
  check_invariants(whole);

  Terminal chunked(s);
  Snapshot snap;
  std::size_t step = 1 + chunking % 17;
  for (std::size_t at = 0; at < data.size(); at += step) {
    chunked.feed(data.substr(at, step));
    if ((at / step) % 32 == 0) check_invariants(chunked);
    if ((at / step) % 8 == 0) {
      chunked.update_snapshot(snap);
      check(snap.rows() == chunked.rows() && snap.cols() == chunked.cols());
    }
  }
  check(same_screen(whole, chunked));
  (void)chunked.take_events();

  // The rest works on any state the bytes left.
  const Point from{whole.first_line(), 0};
  whole.start_selection(from, static_cast<SelectionMode>(chunking % 4));
  whole.extend_selection({whole.end_line() - 1, whole.cols() - 1});
  (void)whole.selected_text();
  if (data.size() >= 2) (void)whole.find(data.substr(0, 2), from);
  (void)whole.line_text(whole.screen_top_line());
  whole.restyle(whole.screen_top_line(), 0, whole.cols(), Restyle{Color::indexed(1), std::nullopt, true});
  (void)encode_mouse(MouseEvent{MouseAction::Press, MouseButton::Left, 3, 3, 0}, whole.input_modes());
  (void)encode_paste(data, whole.input_modes());

  whole.resize(1 + raw[1] % 30, 1 + raw[0] % 100);
  check_invariants(whole);
  whole.feed(data);
  check_invariants(whole);
  whole.update_snapshot(snap);
  return 0;
}

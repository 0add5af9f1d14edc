// Parse-and-apply throughput of the terminal engine against libvterm and libtsm, each given the
// same 100 MiB of mixed terminal output on an 80x24 screen with 10,000 lines of scrollback, fed
// in 64 KiB reads as a session's reader hands them over.
//
// The stream (terminal_stream.hpp) mixes what terminals are mostly shown.
#include <benchmark/benchmark.h>
#include <libtsm.h>
#include <vterm.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quarrin/terminal/terminal.hpp"
#include "ratio_main.hpp"
#include "terminal_stream.hpp"

namespace {

constexpr std::size_t kTotal = 100u << 20;
constexpr std::size_t kRead = 64u << 10;
constexpr int kRows = 24, kCols = 80;

// Built on the first call and kept for the whole run, so the benchmarks share one copy of the
// bytes.
const std::string& stream() {
  static const std::string s = quarrin::bench::mixed_terminal_stream(kTotal, kRows);
  return s;
}

// Fetches the stream before the timed loop, so generating it is not measured. Reads are cut at
// fixed offsets, 1,600 of them for 100 MiB, and may split an escape sequence or a UTF-8 character,
// so a parser must carry its state from one `feed` to the next.
template <typename Feed>
void run(benchmark::State& state, Feed&& feed) {
  const std::string& data = stream();
  for (auto _ : state) {
    for (std::size_t at = 0; at < data.size(); at += kRead) feed(data.data() + at, std::min(kRead, data.size() - at));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void BM_Quarrin(benchmark::State& state) {
  quarrin::term::Settings settings;
  settings.rows = kRows;
  settings.cols = kCols;
  quarrin::term::Terminal t(settings);
  run(state, [&](const char* p, std::size_t n) {
    t.feed(std::string_view(p, n));
    benchmark::DoNotOptimize(t.take_events());
  });
  // No scrollback limit is set above, so this relies on the default; any other count marks the run
  // as an error instead of comparing unequal work.
  if (t.history_size() != 10000) state.SkipWithError("scrollback not filled");
}
BENCHMARK(BM_Quarrin)->Unit(benchmark::kMillisecond)->Iterations(3);

// libvterm keeps no scrollback: lines leaving the screen are copied into a ring like ours.
struct VtermScrollback {
  // One flat block: row r starts at cell r * 80, and `next` is the row to be written next.
  std::vector<VTermScreenCell> ring = std::vector<VTermScreenCell>(10000 * kCols);
  std::size_t next = 0;
};

// The copy is clamped to 80 cells so a wider line cannot run into the next row. After row 9999
// `next` returns to 0 and the oldest line is overwritten.
int vterm_push(int cols, const VTermScreenCell* cells, void* user) {
  auto* sb = static_cast<VtermScrollback*>(user);
  std::copy(cells, cells + std::min(cols, kCols), sb->ring.begin() + static_cast<std::ptrdiff_t>(sb->next * kCols));
  sb->next = (sb->next + 1) % 10000;
  return 1;
}

void BM_Libvterm(benchmark::State& state) {
  VTerm* vt = vterm_new(kRows, kCols);
  vterm_set_utf8(vt, 1);
  VTermScreen* screen = vterm_obtain_screen(vt);
  VtermScrollback sb;
  // Filled by position: `vterm_push` must stay in the seventh slot, the one for lines pushed to
  // scrollback. Static because libvterm keeps the pointer, not a copy.
  static const VTermScreenCallbacks callbacks = {nullptr, nullptr, nullptr,    nullptr,
                                                 nullptr, nullptr, vterm_push, nullptr};
  vterm_screen_set_callbacks(screen, &callbacks, &sb);
  vterm_screen_enable_altscreen(screen, 1);
  vterm_screen_reset(screen, 1);
  run(state, [&](const char* p, std::size_t n) { vterm_input_write(vt, p, n); });
  vterm_free(vt);
}
BENCHMARK(BM_Libvterm)->Unit(benchmark::kMillisecond)->Iterations(1);

void tsm_write(tsm_vte*, const char*, size_t, void*) {}

void BM_Libtsm(benchmark::State& state) {
  tsm_screen* screen = nullptr;
  tsm_vte* vte = nullptr;
  if (tsm_screen_new(&screen, nullptr, nullptr) != 0 ||
      tsm_vte_new(&vte, screen, tsm_write, nullptr, nullptr, nullptr) != 0) {
    state.SkipWithError("libtsm would not start");
    return;
  }
  // Columns come first here, the reverse of `vterm_new`.
  tsm_screen_resize(screen, kCols, kRows);
  tsm_screen_set_max_sb(screen, 10000);
  run(state, [&](const char* p, std::size_t n) { tsm_vte_input(vte, p, n); });
  tsm_vte_unref(vte);
  tsm_screen_unref(screen);
}
BENCHMARK(BM_Libtsm)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // These names include the iteration count, so changing an `Iterations` call above means changing
  // them too.
  return quarrin::bench::run(
      argc, argv,
      {{"BM_Quarrin/iterations:3", "BM_Libvterm/iterations:1"}, {"BM_Quarrin/iterations:3", "BM_Libtsm/iterations:1"}});
}

// Parse-and-apply throughput of the terminal engine against libvterm and libtsm, each given the
// same 100 MiB of mixed terminal output on an 80x24 screen with 10,000 lines of scrollback, fed
// in 64 KiB reads as a session's reader hands them over.
//
// The stream mixes what terminals are mostly shown: plain log and compiler lines, coloured
// listings (SGR 16/256/true colour), UTF-8 text with accents and wide characters, and full-screen
// redraws (cursor addressing, erase, scroll regions, insert/delete line).
#include <benchmark/benchmark.h>
#include <libtsm.h>
#include <vterm.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quarrin/terminal/terminal.hpp"
#include "ratio_main.hpp"

namespace {

constexpr std::size_t kTotal = 100u << 20;
constexpr std::size_t kRead = 64u << 10;
constexpr int kRows = 24, kCols = 80;

std::string make_block() {
  std::string s;
  std::uint32_t seed = 12345;
  auto rnd = [&](std::uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  static const char* kWords[] = {"error", "warning:", "src/main.cpp:42:7", "note", "the", "value", "connection",
                                 "established", "-rw-r--r--", "1024", "root", "Dec", "build", "[100%]", "ok"};
  static const char* kUtf8[] = {"héllo", "naïve", "größe", "日本語", "中文字", "😀", "e\xcc\x81", "Ωμέγα", "ｗｉｄｅ"};
  while (s.size() < (4u << 20)) {
    switch (rnd(10)) {
      case 0:
      case 1:
      case 2: {  // a plain log line
        const int words = 4 + static_cast<int>(rnd(10));
        for (int i = 0; i < words; ++i) (s += kWords[rnd(15)]) += ' ';
        s += "\r\n";
        break;
      }
      case 3:
      case 4: {  // a coloured listing line
        for (int i = 0; i < 4; ++i) {
          switch (rnd(3)) {
            case 0: s += "\x1b[01;3" + std::to_string(rnd(8)) + "m"; break;
            case 1: s += "\x1b[38;5;" + std::to_string(rnd(256)) + "m"; break;
            default:
              s += "\x1b[38;2;" + std::to_string(rnd(256)) + ";" + std::to_string(rnd(256)) + ";" +
                   std::to_string(rnd(256)) + "m";
          }
          s += kWords[rnd(15)];
          s += "\x1b[0m  ";
        }
        s += "\r\n";
        break;
      }
      case 5: {  // UTF-8 text
        for (int i = 0; i < 6; ++i) (s += kUtf8[rnd(9)]) += ' ';
        s += "\r\n";
        break;
      }
      case 6:
      case 7: {  // a full-screen program redrawing a few rows
        s += "\x1b[" + std::to_string(1 + rnd(kRows)) + ";" + std::to_string(1 + rnd(40)) + "H\x1b[K";
        s += "\x1b[7m " + std::string(kWords[rnd(15)]) + " \x1b[27m";
        s += "\x1b[" + std::to_string(1 + rnd(kRows)) + ";1H\x1b[2K";
        for (int i = 0; i < 8; ++i) (s += kWords[rnd(15)]) += ' ';
        break;
      }
      case 8: {  // scroll region work, as an editor scrolling a window
        s += "\x1b[3;20r\x1b[20;1H\r\n" + std::string(kWords[rnd(15)]) + "\x1b[5;1H\x1b[2L\x1b[8;1H\x1b[M\x1b[r";
        s += "\x1b[" + std::to_string(kRows) + ";1H";
        break;
      }
      default: {  // a long line that wraps
        for (int i = 0; i < 30; ++i) (s += kWords[rnd(15)]) += ' ';
        s += "\r\n";
      }
    }
  }
  return s;
}

const std::string& stream() {
  static const std::string s = [] {
    const std::string block = make_block();
    std::string out;
    out.reserve(kTotal + block.size());
    while (out.size() < kTotal) out += block;
    out.resize(kTotal);
    return out;
  }();
  return s;
}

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
  if (t.history_size() != 10000) state.SkipWithError("scrollback not filled");
}
BENCHMARK(BM_Quarrin)->Unit(benchmark::kMillisecond)->Iterations(3);

// libvterm keeps no scrollback: lines leaving the screen are copied into a ring like ours.
struct VtermScrollback {
  std::vector<VTermScreenCell> ring = std::vector<VTermScreenCell>(10000 * kCols);
  std::size_t next = 0;
};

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
  static const VTermScreenCallbacks callbacks = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, vterm_push, nullptr};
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
  if (tsm_screen_new(&screen, nullptr, nullptr) != 0 || tsm_vte_new(&vte, screen, tsm_write, nullptr, nullptr, nullptr) != 0) {
    state.SkipWithError("libtsm would not start");
    return;
  }
  tsm_screen_resize(screen, kCols, kRows);
  tsm_screen_set_max_sb(screen, 10000);
  run(state, [&](const char* p, std::size_t n) { tsm_vte_input(vte, p, n); });
  tsm_vte_unref(vte);
  tsm_screen_unref(screen);
}
BENCHMARK(BM_Libtsm)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  return quarrin::bench::run(argc, argv, {{"BM_Quarrin/iterations:3", "BM_Libvterm/iterations:1"},
                                          {"BM_Quarrin/iterations:3", "BM_Libtsm/iterations:1"}});
}

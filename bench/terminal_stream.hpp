#pragma once
// A stream of mixed terminal output for the benchmarks: what terminals are mostly shown, plain log
// and compiler lines, coloured listings (SGR 16/256/true colour), UTF-8 text with accents and wide
// characters, and full-screen redraws (cursor addressing, erase, scroll regions, insert/delete
// line) for a screen of `rows` rows. Deterministic: every run and every peer gets the same bytes.
#include <cstdint>
#include <string>

namespace quarrin::bench {

namespace detail {

inline std::string make_block(int rows) {
  std::string s;
  std::uint32_t seed = 12345;
  auto rnd = [&](std::uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  static const char* kWords[] = {"error",      "warning:",    "src/main.cpp:42:7",
                                 "note",       "the",         "value",
                                 "connection", "established", "-rw-r--r--",
                                 "1024",       "root",        "Dec",
                                 "build",      "[100%]",      "ok"};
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
        s += "\x1b[" + std::to_string(1 + rnd(rows)) + ";" + std::to_string(1 + rnd(40)) + "H\x1b[K";
        s += "\x1b[7m " + std::string(kWords[rnd(15)]) + " \x1b[27m";
        s += "\x1b[" + std::to_string(1 + rnd(rows)) + ";1H\x1b[2K";
        for (int i = 0; i < 8; ++i) (s += kWords[rnd(15)]) += ' ';
        break;
      }
      case 8: {  // scroll region work, as an editor scrolling a window
        s += "\x1b[3;20r\x1b[20;1H\r\n" + std::string(kWords[rnd(15)]) + "\x1b[5;1H\x1b[2L\x1b[8;1H\x1b[M\x1b[r";
        s += "\x1b[" + std::to_string(rows) + ";1H";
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

}  // namespace detail

// `total` bytes of it (a 4 MiB block repeated).
inline std::string mixed_terminal_stream(std::size_t total, int rows = 24) {
  const std::string block = detail::make_block(rows);
  std::string out;
  out.reserve(total + block.size());
  while (out.size() < total) out += block;
  out.resize(total);
  return out;
}

}  // namespace quarrin::bench

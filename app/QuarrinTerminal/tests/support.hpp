#pragma once
// Small readers of a terminal's state for the tests.
#include <string>
#include <vector>

#include "quarrin/terminal/terminal.hpp"

namespace quarrin::term::testing {

// The screen's rows as text, trailing blanks dropped.
inline std::vector<std::string> screen_lines(const Terminal& t) {
  std::vector<std::string> out;
  for (int r = 0; r < t.rows(); ++r) {
    std::string s;
    for (int c = 0; c < t.cols(); ++c) t.append_utf8(t.cell(r, c), s);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    out.push_back(std::move(s));
  }
  return out;
}

inline std::string row(const Terminal& t, int r) { return screen_lines(t)[static_cast<std::size_t>(r)]; }

inline std::string replies(Terminal& t) {
  std::string out;
  for (auto& e : t.take_events())
    if (auto* r = std::get_if<ReplyEvent>(&e)) out += r->bytes;
  return out;
}

}  // namespace quarrin::term::testing

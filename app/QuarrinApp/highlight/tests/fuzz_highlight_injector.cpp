// Injection never alters the host's own bytes: with the injected frames and styles taken out
// again, the output is the input; and the emulator shows the same text with or without it.
#include <cstdint>
#include <string>
#include <vector>

#include "quarrin/app/highlight.hpp"
#include "quarrin/terminal/terminal.hpp"

namespace {

std::string screen_text(quarrin::term::Terminal& t) {
  std::string out;
  for (int r = 0; r < t.rows(); ++r)
    for (int c = 0; c < t.cols(); ++c) t.append_utf8(t.cell(r, c), out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarrin::app;
  static const std::vector<CompiledHighlightRule> rules = [] {
    std::vector<HighlightRule> r(3);
    r[0].pattern = "[0-9]+";
    r[0].fg = "#FF0000";
    r[1].pattern = "err(or)?|;";
    r[1].bold = true;
    r[2].pattern = "\\p{L}{2}";
    r[2].bg = "#00F";
    return compile_highlight_rules(r);
  }();
  const auto out = highlight::inject(rules, {data, size});
  if (!out) return 0;
  std::string stripped(out->begin(), out->end());
  for (const auto& rule : rules) {
    const std::string frame_open = std::string(highlight::kPushSgr) + rule.prefix_sgr;
    for (std::size_t at; (at = stripped.find(frame_open)) != std::string::npos;) stripped.erase(at, frame_open.size());
  }
  for (std::size_t at; (at = stripped.find(highlight::kPopSgr)) != std::string::npos;)
    stripped.erase(at, highlight::kPopSgr.size());
  const std::string input(reinterpret_cast<const char*>(data), size);
  // (A host that writes the frames itself makes the stripped text ambiguous.)
  if (input.find("\x1b[#") == std::string::npos && stripped != input) __builtin_trap();

  quarrin::term::Terminal plain, coloured;
  plain.feed({data, size});
  coloured.feed(*out);
  if (screen_text(plain) != screen_text(coloured)) __builtin_trap();
  return 0;
}

#pragma once
// Highlight rules on terminal output: matches of a rule's regular expression (ICU syntax) in the
// plain text between escape sequences are coloured by sequences injected into the byte stream,
// before the emulator sees it.
//
// A highlighted match is framed as  XTPUSHSGR, the rule's SGR, the matched text, XTPOPSGR,  so the
// attributes the host had set before the match are in force again after it. Escape sequences
// (control sequences with the full parameter grammar, escape sequences with intermediates,
// operating-system commands and DCS, SOS, PM and APC strings, in their ESC and C1 forms) are
// tokens: never matched, never altered, never split.
//
// Plain C++ with ICU, free of Qt, so libFuzzer can link it. Compiled rules are immutable and may be
// shared between threads; inject() may run on any thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/protocol/models/assets.hpp"

namespace quarrin::app {

using protocol::HighlightRule;

// A rule's expression compiled once (opaque: ICU stays out of this header).
class HighlightRegex;

struct CompiledHighlightRule {
  std::shared_ptr<const HighlightRegex> regex;
  std::string prefix_sgr;  // ESC [ ... m
  int priority = 0;        // the rule's index in the list it came from; lower wins
};

// "1" for bold, "38;2;r;g;b" for a foreground and "48;2;r;g;b" for a background that parse
// (#RGB, #RRGGBB or #RRGGBBAA; the alpha is ignored), joined into ESC [ ... m; empty when none.
std::string build_sgr(const std::optional<std::string>& fg_hex, const std::optional<std::string>& bg_hex, bool bold);

// Whether the pattern compiles, with no options, exactly as the terminals compile a rule's
// pattern (an empty pattern compiles; the terminals skip it anyway).
bool highlight_pattern_compiles(std::string_view pattern);

// Enabled rules with a pattern that compiles and a style that is not empty, in order, each with
// its index in `rules` (dropped rules keep their index) as its priority. Bad rules are dropped
// silently.
std::vector<CompiledHighlightRule> compile_highlight_rules(std::span<const HighlightRule> rules);

namespace highlight {

// Chunks longer than this pass unexamined.
inline constexpr std::size_t kMaxChunkBytes = 32768;
// The most work one match of one rule may take (ICU's match-engine steps, a few milliseconds
// each); a rule that runs out finds nothing more in that piece of text.
inline constexpr std::int32_t kMatchStepLimit = 64;

inline constexpr std::string_view kPushSgr = "\x1b[#{";
inline constexpr std::string_view kPopSgr = "\x1b[#}";

// The chunk with every match highlighted, or none when nothing changed (no rules, an empty or
// too long chunk, invalid UTF-8, a chunk that switches screens or clears the screen, or no match).
std::optional<std::vector<std::uint8_t>> inject(std::span<const CompiledHighlightRule> rules,
                                                std::span<const std::uint8_t> chunk);

// Byte ranges [begin, end) of the plain text between the escape sequences of `text`.
struct Segment {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const Segment&, const Segment&) = default;
};
std::vector<Segment> plain_segments(std::string_view text);

}  // namespace highlight
}  // namespace quarrin::app

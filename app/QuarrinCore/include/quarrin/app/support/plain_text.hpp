#pragma once
// Text from outside the program (a server's reason or status message, a file name, a peer's or
// an agent's words, a host name from sync or a link) as the window shows it: the one place such
// text becomes display text. Every character that draws nothing or changes how the text around it
// is drawn (controls, bidirectional overrides, embeddings, isolates and marks, zero-width and other
// invisible format characters, line and paragraph separators) is written out as its code
// ("\u202E", "\U000E0041"), so that it can neither turn the window's own words around it nor hide
// part of a name, and a screen reader is handed no control byte. Malformed UTF-8 becomes U+FFFD.
// Everything else (any script, either direction) is left as it is.
#include <cstddef>
#include <string>
#include <string_view>

namespace quarrin::app {

struct RevealOptions {
  bool keep_line_feeds = false;  // '\n' stays a line break (multi-line commands, outputs)
  bool keep_tabs = false;        // '\t' stays a tab
};

// True for a code point that `reveal_hidden` writes out.
bool is_hidden_code_point(char32_t c) noexcept;

std::string reveal_hidden(std::string_view text, RevealOptions options = {});

// A name or a path shown on one line: every hidden character written out, line ends included
// (two names that differ only there must not look alike).
std::string plain_line(std::string_view text);

// A sentence from outside (a reason, a status message) shown inside the window's own words: its
// line ends and tabs become one space each run, and it is trimmed; every other hidden character is
// written out.
std::string plain_message(std::string_view text);

}  // namespace quarrin::app

#pragma once
// What an AI agent or a remote host wrote, made safe to read: every character that draws nothing
// or changes how the text around it is drawn (controls, bidirectional overrides and isolates,
// zero-width and other invisible format characters, line and paragraph separators) is written
// out as its code ("\u202E", "\U000E0041"), so that no part of a command, path or diff line can
// hide behind one. Malformed UTF-8 becomes U+FFFD. Everything else is left as it is.
#include <cstddef>
#include <string>
#include <string_view>

namespace quarrin::app::oversight {

struct RevealOptions {
  bool keep_line_feeds = false;  // '\n' stays a line break (multi-line commands, outputs)
  bool keep_tabs = false;        // '\t' stays a tab
};

// True for a code point that `reveal_hidden` writes out.
bool is_hidden_code_point(char32_t c) noexcept;

std::string reveal_hidden(std::string_view text, RevealOptions options = {});

}  // namespace quarrin::app::oversight

#pragma once
// The 34 terminal themes that ship with the application: three of the product's own look, the
// Meridian pair, three single-hue "Hacker" themes and 26 well-known public palettes. Read-only,
// built once in code on first use (thread-safe), never loaded from or written to a file; custom
// themes never enter it. Every place that lets the user pick a theme lists these, and every id
// that names no custom theme resolves through here, falling back to the first entry.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/app/records/terminal_theme.hpp"

namespace quarrin::app::theme_catalog {

inline constexpr std::string_view kDefaultThemeId = "quarrin-deep-sea";

// In catalogue order; each built in, "Monospace" at 13, 16 ANSI colours, no cursor-text or
// selection-text colour of its own (they follow by contrast).
const std::vector<TerminalTheme>& built_in_themes();
// The first entry, "quarrin-deep-sea".
const TerminalTheme& default_theme();
// The entry whose id is exactly this (case-sensitive, untrimmed), or none.
const TerminalTheme* theme(std::string_view id);

// The application's own two: the default, which every new terminal starts with, and the midnight
// variant (the default again should the catalogue lose it).
const TerminalTheme& quarrin_brand();
const TerminalTheme& quarrin_midnight();

// The index by id; a duplicate id is a programming error and throws std::logic_error naming it.
std::map<std::string, const TerminalTheme*, std::less<>> index_by_id(const std::vector<TerminalTheme>& themes);

}  // namespace quarrin::app::theme_catalog

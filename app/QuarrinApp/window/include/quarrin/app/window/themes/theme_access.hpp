#pragma once
// Where the views find the application's one terminal theme store, and the theme a pane draws
// with. The application sets the store once at start and clears it before the store goes; views
// built without it (tests of other views) keep the surface pool's current theme.
#include <cstdint>

#include "quarrin/app/records/terminal_theme.hpp"

namespace quarrin::app {

class TerminalThemeStore;
struct ViewContext;

TerminalThemeStore* shared_theme_store() noexcept;
void set_shared_theme_store(TerminalThemeStore* store) noexcept;

// The store's answer for the session (its own choice, its saved host's default, the global theme,
// the editor's preview, with the store's font); the pool's current theme without a store.
TerminalTheme pane_theme(const ViewContext& context, std::uint32_t session_id);
// Every surface of a live session takes its theme again; an unchanged one repaints nothing.
void refresh_pane_themes(const ViewContext& context);

}  // namespace quarrin::app

#pragma once
// The theme drawer's rules without its widgets: which theme it shows as selected in each scope,
// what its scope section, search, filter pills, list, rows, session context bar and typography
// footer show, how the installed font families are grouped, and when Escape closes it. Pure
// functions of the theme store, the active session and its saved host; main thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/app/records/records.hpp"
#include "quarrin/app/records/terminal_theme.hpp"

namespace quarrin::app {

class TerminalThemeStore;
class LanguageStore;

namespace theme_drawer {

inline constexpr int kWidth = 324;

enum class ThemeScope { Global, Session };
enum class ThemeFilter { All, Dark, Light, Custom };
inline constexpr ThemeFilter kFilters[] = {ThemeFilter::All, ThemeFilter::Dark, ThemeFilter::Light,
                                           ThemeFilter::Custom};

// What the drawer acts on: the active pane's terminal session (none for no session or RDP) and
// that session's saved host (none for local shells and unsaved hosts).
struct Target {
  std::optional<std::uint32_t> session_id{};
  const HostItem* host = nullptr;
};

// The session's own choice, when it names an existing theme.
std::optional<std::string> active_session_override_id(const TerminalThemeStore& store, const Target& target);
// The host carries a non-blank "terminal_theme_id" text, whether or not it names a theme.
bool has_raw_saved_host_theme_key(const Target& target);
// That text, trimmed, when it names an existing theme.
std::optional<std::string> valid_saved_host_theme_id(const TerminalThemeStore& store, const Target& target);
// The session the editor previews on: the active one in session scope, else none.
std::optional<std::uint32_t> editor_scope_session_id(const Target& target, ThemeScope scope);
// Override, host default, global in session scope; the global id otherwise.
std::string effective_theme_id(const TerminalThemeStore& store, const Target& target, ThemeScope scope);
// The theme of the effective id, or the catalogue default when it names none.
TerminalTheme selected_theme(const TerminalThemeStore& store, const Target& target, ThemeScope scope);
// The scope a drawer opens in: global without a session, session when it has its own override.
ThemeScope scope_on_appearance(const TerminalThemeStore& store, const Target& target, ThemeScope current);

// ---- header and scope section ----
struct ScopeSection {
  bool shown = false;  // only with an active session
  ThemeScope effective = ThemeScope::Global;
  bool active_dot = false;   // the session does not take the global theme
  bool context_bar = false;  // the session context bar under the segments
  bool hint_banner = false;  // "This session uses a session/host override"
};
ScopeSection scope_section(const TerminalThemeStore& store, const Target& target, ThemeScope scope);

// ---- search, filter and list ----
// Lower-cased name, category, "light"/"dark", "built-in"/"custom", joined by spaces.
std::string search_text(const TerminalTheme& theme);
// The trimmed, lower-cased query split at white space.
std::vector<std::string> search_tokens(std::string_view search);
std::vector<TerminalTheme> filtered_themes(const TerminalThemeStore& store, ThemeFilter filter,
                                           std::string_view search);
// Filter All, a blank search and at least one custom theme: CUSTOM then BUILT-IN sections.
bool shows_section_headers(const TerminalThemeStore& store, ThemeFilter filter, std::string_view search);
std::string filter_title(ThemeFilter filter, const LanguageStore& language);

struct EmptyState {
  bool custom_icon = false;    // "palette" rather than "search"
  bool no_custom_yet = false;  // "No Custom Themes Yet" with its create button, else "No Matching Themes"
};
EmptyState empty_state(ThemeFilter filter, std::string_view search);

// A built-in theme's category when it says more than its kind ("Warm"), else none.
std::optional<std::string> category_suffix(const TerminalTheme& theme);
// The words of a built-in category in the interface language ("Warm", "暖色"); a category of
// another name (and the brand's own, "Quarrin") is shown as it is.
std::string shown_category(std::string_view category, const LanguageStore& language);
// "Remove custom theme "<name>"? Terminals using it will fall back to the default theme."
std::string delete_message(const TerminalTheme& theme, const LanguageStore& language);

// ---- session context bar ----
enum class SaveButton { Feedback, SavedOnHost, Save };
struct ContextBar {
  bool reset = false;        // the session has its own override
  bool reset_short = false;  // "Reset" (a host default exists) rather than "Reset to Default"
  bool clear = false;        // "Clear Host Theme": the host has a default text
  bool save = false;         // the host buttons (a saved host)
  SaveButton save_state = SaveButton::Save;
  bool save_blocked = false;
  std::string shown_theme_id;
};
ContextBar context_bar(const TerminalThemeStore& store, const Target& target, bool saving, bool feedback);

// ---- typography ----
inline constexpr std::string_view kDefaultFontName = TerminalTheme::kDefaultFontName;
inline constexpr double kDefaultFontSize = 13;
// One point down or up, onto a half point within 9...28.
double size_step(double size, int direction);
// "13", "12.5" (the nearest half point).
std::string formatted_font_size(double size);
// What a stored family is called on screen: its own name ("Monospace" for the default, the same
// name the settings and the sync keep).
std::string font_display_name(std::string_view font_name);
// "Monospace · 14 pt", "JetBrains Mono · 13 pt"
std::string typography_summary(std::string_view font_name, double size);
bool shows_font_reset(std::string_view font_name, double size);

struct DiscoveredFontGroups {
  std::vector<std::string> nerd_fonts;       // by name priority, then name
  std::vector<std::string> monospace_fonts;  // by name
  friend bool operator==(const DiscoveredFontGroups&, const DiscoveredFontGroups&) = default;
};
// `families`: every installed family; `monospace_families`: the family of each monospaced face, in
// the order the font system gives them. Symbols Nerd Font and hidden (".") families are left out,
// as are the system families.
DiscoveredFontGroups group_installed_fonts(const std::vector<std::string>& families,
                                           const std::vector<std::string>& monospace_families);
// "Monospace" always; "Menlo" and "Monaco" only where such a family is installed.
std::vector<std::string> system_font_families(const std::vector<std::string>& installed_families);
// The current family is none of the listed ones (ignoring letter case).
bool current_font_is_unknown_custom(std::string_view font_name, const std::vector<std::string>& system_families,
                                    const DiscoveredFontGroups& groups);

// 0 for a name that is no Nerd Font's; higher ranks first.
int nerd_font_name_priority(std::string_view family);
// The names that stand for the system's monospace font (the empty name among them).
bool is_system_monospace_name(std::string_view name);

// ---- Escape ----
struct EscapeContext {
  bool plain_escape = true;     // Escape without Shift, Control, Alt or Meta
  bool sheet_up = false;        // a dialog or sheet is over the window
  bool delete_pending = false;  // the delete confirmation answers Escape itself
  bool can_dismiss = true;      // no quick switcher, no workspace sheet
  bool settings_window_active = false;
  bool composing = false;  // an input method's preedit is not empty
};
bool escape_closes_drawer(const EscapeContext& context);

}  // namespace theme_drawer
}  // namespace quarrin::app

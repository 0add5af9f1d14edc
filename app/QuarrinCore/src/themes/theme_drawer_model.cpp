/*
 * Works out what the theme drawer shows from the theme store, the current target and the user's
 * filter, search and font choices. The functions keep no drawer state of their own, so a caller
 * asks again after a change. Theme choice runs from the most specific level to the least: session
 * override, then the theme saved on the host, then the global theme; the scope section and the
 * context bar build on the same two lookups. The typography half formats sizes, ranks font family
 * names and sorts them into groups without duplicates.
 */
#include "quarrin/app/themes/theme_drawer_model.hpp"

#include <QCollator>
#include <QString>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <set>

#include "quarrin/app/records/terminal_theme_catalog.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/themes/terminal_theme_store.hpp"
#include "quarrin/protocol/models/record_io.hpp"

namespace quarrin::app::theme_drawer {
namespace {

std::string trimmed(std::string_view text) { return std::string(protocol::detail::trim_unicode(text)); }

// Works byte by byte. The cast to unsigned char is needed because tolower is undefined for
// negative values, which the bytes of UTF-8 text can be where char is signed.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

const JsonValue* extra_of(const Target& target) { return target.host ? &target.host->extra : nullptr; }

// Localised, case-insensitive order of family names.
bool name_less(const std::string& a, const std::string& b) {
  // Each thread builds its own collator once and reuses it, so sorting neither rebuilds it for
  // each comparison nor shares one object between threads.
  static thread_local QCollator collator = [] {
    QCollator c;
    c.setCaseSensitivity(Qt::CaseInsensitive);
    return c;
  }();
  return collator.compare(QString::fromStdString(a), QString::fromStdString(b)) < 0;
}

}  // namespace

// An override that names a theme the store no longer has counts as no override, so callers fall
// through to the host or global theme.
std::optional<std::string> active_session_override_id(const TerminalThemeStore& store, const Target& target) {
  if (!target.session_id) return std::nullopt;
  auto it = store.session_theme_overrides()->find(*target.session_id);
  if (it == store.session_theme_overrides()->end() || !store.theme(it->second)) return std::nullopt;
  return it->second;
}

// Asks only whether an id is saved, not whether its theme still exists. context_bar needs this to
// offer clearing even for an id whose theme is gone.
bool has_raw_saved_host_theme_key(const Target& target) {
  return TerminalThemeStore::host_theme_id(extra_of(target)).has_value();
}

std::optional<std::string> valid_saved_host_theme_id(const TerminalThemeStore& store, const Target& target) {
  auto id = TerminalThemeStore::host_theme_id(extra_of(target));
  if (!id || !store.theme(*id)) return std::nullopt;
  return id;
}

std::optional<std::uint32_t> editor_scope_session_id(const Target& target, ThemeScope scope) {
  return target.session_id && scope == ThemeScope::Session ? target.session_id : std::nullopt;
}

// In Session scope the first level that still resolves wins: with an override whose theme was
// deleted and a valid host theme, the host theme is returned. In Global scope, or without a
// session, both levels are skipped and the global id is returned unchecked.
std::string effective_theme_id(const TerminalThemeStore& store, const Target& target, ThemeScope scope) {
  if (target.session_id && scope == ThemeScope::Session) {
    if (auto id = active_session_override_id(store, target)) return *id;
    if (auto id = valid_saved_host_theme_id(store, target)) return *id;
  }
  return *store.global_theme_id();
}

// The id may be a global one that the store can't find, so the catalogue's default theme stands
// behind it and the caller gets a theme either way.
TerminalTheme selected_theme(const TerminalThemeStore& store, const Target& target, ThemeScope scope) {
  return store.theme(effective_theme_id(store, target, scope)).value_or(theme_catalog::default_theme());
}

// A session with a live override opens in Session scope, so the user sees the setting that is in
// force. Without a session only Global makes sense; otherwise the current choice is kept.
ThemeScope scope_on_appearance(const TerminalThemeStore& store, const Target& target, ThemeScope current) {
  if (!target.session_id) return ThemeScope::Global;
  if (active_session_override_id(store, target)) return ThemeScope::Session;
  return current;
}

ScopeSection scope_section(const TerminalThemeStore& store, const Target& target, ThemeScope scope) {
  ScopeSection out;
  if (!target.session_id) return out;
  out.shown = true;
  out.effective = scope;
  const bool has_override = active_session_override_id(store, target).has_value();
  const bool has_host_default = valid_saved_host_theme_id(store, target).has_value();
  // The dot means that something more specific than the global theme applies to this session,
  // whichever scope is being viewed.
  out.active_dot = has_override || has_host_default;
  out.context_bar = scope == ThemeScope::Session && (has_override || target.host);
  // Shown only while the global theme is being edited although the session takes its theme from an
  // override or its host, so a new global choice would not show there.
  out.hint_banner = scope == ThemeScope::Global && out.active_dot;
  return out;
}

// Adds the words light or dark and built-in or custom to the name and category, so a search for
// "dark custom" finds such themes whatever they are called.
std::string search_text(const TerminalTheme& theme) {
  return lower(theme.name) + " " + lower(theme.category.value_or("")) + " " + (theme.is_light() ? "light" : "dark") +
         " " + (theme.is_built_in ? "built-in" : "custom");
}

// Splits on runs of whitespace and keeps no empty tokens: "  Solar  Dark " gives "solar" and
// "dark". The exchange hands over the finished token and leaves an empty one for the next word.
std::vector<std::string> search_tokens(std::string_view search) {
  const std::string query = lower(trimmed(search));
  std::vector<std::string> out;
  std::string token;
  for (char c : query) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!token.empty()) out.push_back(std::exchange(token, {}));
    } else {
      token.push_back(c);
    }
  }
  if (!token.empty()) out.push_back(token);
  return out;
}

std::vector<TerminalTheme> filtered_themes(const TerminalThemeStore& store, ThemeFilter filter,
                                           std::string_view search) {
  std::vector<TerminalTheme> base;
  if (filter == ThemeFilter::Custom) {
    base = *store.custom_themes();
  } else {
    for (auto& t : store.all_themes()) {
      if (filter == ThemeFilter::Dark && t.is_light()) continue;
      if (filter == ThemeFilter::Light && !t.is_light()) continue;
      base.push_back(std::move(t));
    }
  }
  const auto tokens = search_tokens(search);
  // A search of nothing but spaces has no tokens and counts as no search.
  if (tokens.empty()) return base;
  std::vector<TerminalTheme> out;
  for (auto& t : base) {
    const std::string text = search_text(t);
    // Each token must occur somewhere in the text, as a substring and in no set order, so further
    // words narrow the result.
    if (std::all_of(tokens.begin(), tokens.end(), [&](const std::string& tok) { return contains(text, tok); }))
      out.push_back(std::move(t));
  }
  return out;
}

bool shows_section_headers(const TerminalThemeStore& store, ThemeFilter filter, std::string_view search) {
  return filter == ThemeFilter::All && trimmed(search).empty() && !store.custom_themes()->empty();
}

std::string filter_title(ThemeFilter filter, const LanguageStore& language) {
  switch (filter) {
    case ThemeFilter::All: return language.t("All", "全部");
    case ThemeFilter::Dark: return language.t("Dark", "深色");
    case ThemeFilter::Light: return language.t("Light", "浅色");
    case ThemeFilter::Custom: return language.t("Custom", "自定义");
  }
  return {};
}

// Tells an empty custom list from a search without hits: the Custom filter with "abc" typed keeps
// the custom icon but leaves no_custom_yet false.
EmptyState empty_state(ThemeFilter filter, std::string_view search) {
  EmptyState out;
  out.custom_icon = filter == ThemeFilter::Custom;
  out.no_custom_yet = filter == ThemeFilter::Custom && trimmed(search).empty();
  return out;
}

std::optional<std::string> category_suffix(const TerminalTheme& theme) {
  if (!theme.is_built_in || !theme.category) return std::nullopt;
  std::string category = trimmed(*theme.category);
  if (category.empty()) return std::nullopt;
  // A category that only repeats the brightness is dropped, such as "Dark" on a dark theme. The
  // same word on a light theme is kept.
  if (lower(category) == (theme.is_light() ? "light" : "dark")) return std::nullopt;
  return category;
}

// The match is exact and case-sensitive: "Warm" is translated, while "warm" or a category not in
// the table comes back unchanged.
std::string shown_category(std::string_view category, const LanguageStore& language) {
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"Classic", "经典"}, {"Hacker", "极客"}, {"Minimal", "极简"}, {"Warm", "暖色"}};
  for (const auto& [english, chinese] : kWords)
    if (category == english) return language.t(english, chinese);
  return std::string(category);
}

std::string delete_message(const TerminalTheme& theme, const LanguageStore& language) {
  return language.t("Remove custom theme \"", "删除自定义主题「") + theme.name +
         language.t("\"? Terminals using it will fall back to the default theme.",
                    "」？使用它的终端将恢复为默认主题。");
}

ContextBar context_bar(const TerminalThemeStore& store, const Target& target, bool saving, bool feedback) {
  ContextBar out;
  const auto override_id = active_session_override_id(store, target);
  const auto host_id = valid_saved_host_theme_id(store, target);
  out.shown_theme_id = override_id ? *override_id : host_id ? *host_id : *store.global_theme_id();
  out.reset = override_id.has_value();
  out.reset_short = target.host && host_id;
  out.save = target.host != nullptr;
  // Uses the raw key rather than host_id, so a saved id without a theme can still be removed.
  out.clear = target.host && has_raw_saved_host_theme_key(target);
  const bool saved_on_host = host_id && *host_id == out.shown_theme_id;
  // Saving is pointless when the host's own theme is what is shown. With an override the button
  // stays usable, even if both ids are equal, unless a save is already running.
  out.save_blocked = (saved_on_host && !override_id) || saving;
  out.save_state = feedback                        ? SaveButton::Feedback
                   : saved_on_host && !override_id ? SaveButton::SavedOnHost
                                                   : SaveButton::Save;
  return out;
}

// ---- typography ----

namespace {
double round_half_away(double v) { return std::round(v); }  // std::round rounds halves away from zero
}  // namespace

// Moves by one point, then rounds to the nearest half: 12.3 going up becomes 13.3, doubled 26.6,
// rounded 27, so 13.5, if that is within the limits. A direction of 0 counts as up.
double size_step(double size, int direction) {
  const double x = size + (direction < 0 ? -1 : 1);
  if (x <= TerminalThemeStore::kMinFontSize) return TerminalThemeStore::kMinFontSize;
  return round_half_away(std::min(x, TerminalThemeStore::kMaxFontSize) * 2) / 2;
}

// Rounds to half points first, so 12.2 prints as "12" and 12.3 as "12.5". Whole sizes lose their
// decimal.
std::string formatted_font_size(double size) {
  const double h = round_half_away(size * 2) / 2;
  if (std::abs(h - std::round(h)) < 0.01) return std::to_string(static_cast<long long>(std::round(h)));
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f", h);
  return buffer;
}

std::string font_display_name(std::string_view font_name) { return std::string(font_name); }

std::string typography_summary(std::string_view font_name, double size) {
  return font_display_name(font_name) + " · " + formatted_font_size(size) + " pt";
}

// Sizes are compared with a tolerance, so a tiny floating-point difference does not bring up the
// reset control.
bool shows_font_reset(std::string_view font_name, double size) {
  return font_name != kDefaultFontName || std::abs(size - kDefaultFontSize) > 0.01;
}

// Scores how well a family name fits as a Nerd Font; 0 means it is none. The order of tests
// matters: "Symbols Nerd Font Mono" also contains "nerd font mono" and would score 340 instead of
// 520 if the exact names came later. "Hack NF" scores 300.
int nerd_font_name_priority(std::string_view family) {
  const std::string n = lower(trimmed(family));
  if (n.empty()) return 0;
  const bool propo = contains(n, "propo");
  const auto ends_with = [&](std::string_view s) { return n.size() >= s.size() && n.ends_with(s); };
  if (n == "symbols nerd font mono") return 520;
  if (n == "symbols nerd font") return 500;
  if (contains(n, "symbols nerd font")) return 480;
  if (contains(n, "nerd font mono")) return 340;
  if (n == "meslolgs nf" || n.starts_with("meslolgs nf ")) return 330;
  if (contains(n, "nerd font")) return propo ? 260 : 310;
  if (ends_with(" nfm") || contains(n, " nfm ") || contains(n, "nfm-")) return 320;
  if (ends_with(" nf") || contains(n, " nf ") || contains(n, "nf-")) return propo ? 250 : 300;
  if (contains(n, "powerline")) return 160;
  return 0;
}

bool is_system_monospace_name(std::string_view name) {
  const std::string n = lower(trimmed(name));
  return n.empty() || n == "sf mono" || n == "sfmono" || n == "sfmono-regular" || n == "system monospace" ||
         n == "monospace" || n == ".applesystemuifontmonospaced";
}

// Builds two lists that share no name, ignoring case. Names with a leading dot, symbols fonts and
// the system families in excluded are left out of both.
DiscoveredFontGroups group_installed_fonts(const std::vector<std::string>& families,
                                           const std::vector<std::string>& monospace_families) {
  std::set<std::string> excluded{"monospace", "sf mono", "menlo", "monaco"};
  std::set<std::string> seen;
  std::vector<std::pair<int, std::string>> nerd;
  for (const auto& family : families) {
    if (family.starts_with('.')) continue;
    const std::string l = lower(family);
    if (contains(l, "symbols nerd font")) continue;
    const int p = nerd_font_name_priority(family);
    if (p < 1 || excluded.contains(l)) continue;
    // The first spelling of a name wins; later ones that differ only in case are dropped.
    if (seen.insert(l).second) nerd.emplace_back(p, family);
  }
  std::stable_sort(nerd.begin(), nerd.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return name_less(a.second, b.second);
  });
  DiscoveredFontGroups out;
  for (auto& [_, name] : nerd) out.nerd_fonts.push_back(std::move(name));
  // Bars the Nerd Fonts just listed from the monospace group, where they would otherwise appear a
  // second time.
  excluded.insert(seen.begin(), seen.end());
  for (const auto& family : monospace_families) {
    if (family.starts_with('.')) continue;
    const std::string l = lower(family);
    if (contains(l, "symbols nerd font")) continue;
    // One insert both tests and records the name, so duplicates within the monospace list are
    // dropped too.
    if (excluded.insert(l).second) out.monospace_fonts.push_back(family);
  }
  std::stable_sort(out.monospace_fonts.begin(), out.monospace_fonts.end(), name_less);
  return out;
}

// The default font comes first without an installation check. The other two are added only when
// installed, in the spelling given here.
std::vector<std::string> system_font_families(const std::vector<std::string>& installed_families) {
  std::vector<std::string> out{std::string(kDefaultFontName)};
  for (std::string_view name : {"Menlo", "Monaco"}) {
    const std::string l = lower(name);
    if (std::any_of(installed_families.begin(), installed_families.end(),
                    [&](const std::string& f) { return lower(f) == l; }))
      out.emplace_back(name);
  }
  return out;
}

// True when none of the three lists has the font, ignoring case. An installed symbols font can
// count as unknown too, because group_installed_fonts leaves it out.
bool current_font_is_unknown_custom(std::string_view font_name, const std::vector<std::string>& system_families,
                                    const DiscoveredFontGroups& groups) {
  const std::string l = lower(font_name);
  const auto listed = [&](const std::vector<std::string>& names) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return lower(n) == l; });
  };
  return !listed(system_families) && !listed(groups.nerd_fonts) && !listed(groups.monospace_fonts);
}

// A single blocking state, such as an open sheet or a pending delete, is enough to keep the drawer
// open.
bool escape_closes_drawer(const EscapeContext& c) {
  return c.plain_escape && !c.sheet_up && !c.delete_pending && c.can_dismiss && !c.settings_window_active &&
         !c.composing;
}

}  // namespace quarrin::app::theme_drawer

/*
 * Holds the draft of a custom theme while it is edited, previews it live and stores it on save. A
 * colour setter changes the draft and calls draft_changed, which leads through sync_live_preview
 * and its throttle to emit_preview and the store. HexCell keeps the text of a colour field apart
 * from its colour, and text that is not yet a colour can wait in the model's pending drafts until
 * save. Saving, cancelling, deleting, disappearing and destruction all end the preview. The store
 * is held by reference and must outlive the model.
 */
#include "quarrin/app/themes/theme_editor_model.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <regex>
#include <set>

#include "quarrin/app/records/split_tree.hpp"
#include "quarrin/app/records/terminal_theme_catalog.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/timed_jobs/delivery_queue.hpp"
#include "quarrin/app/themes/terminal_theme_store.hpp"
#include "quarrin/protocol/models/record_io.hpp"

namespace quarrin::app::theme_editor {
namespace {

std::string trimmed(std::string_view text) { return std::string(protocol::detail::trim_unicode(text)); }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// Six hex digits after at most one leading '#': the text recolours while it is typed.
std::optional<std::string> complete_six_digit(std::string_view text) {
  std::string t = trimmed(text);
  std::string_view digits = t;
  if (digits.starts_with('#')) digits.remove_prefix(1);
  // Waiting for the sixth digit keeps a partial entry from recolouring the theme. Only the length
  // is tested here; normalized_hex decides whether the text is a colour.
  if (digits.size() != 6) return std::nullopt;
  return TerminalTheme::normalized_hex(t);
}

}  // namespace

std::string strip_trailing_custom_suffix(std::string_view name) {
  const std::string base = trimmed(name);
  // The suffix needs whitespace before it, so "Nord Custom 2" becomes "Nord" while a theme called
  // just "Custom" keeps its name. The regex is compiled once, on first use.
  static const std::regex suffix(R"(\s+custom(?:\s+\d+)?$)", std::regex::icase | std::regex::ECMAScript);
  std::string stripped = trimmed(std::regex_replace(base, suffix, ""));
  return stripped.empty() ? base : stripped;
}

// Strips an old suffix before adding a new one, so a copy of "Nord Custom" does not become "Nord
// Custom Custom". If "nord custom" is taken, numbering starts at 2 and gives "Nord Custom 2".
// Names are compared trimmed and without case.
std::string suggested_name(const std::optional<TerminalTheme>& base, const std::vector<std::string>& existing_names) {
  std::set<std::string> taken;
  for (const auto& n : existing_names) taken.insert(lower(trimmed(n)));
  const std::string root = base ? trimmed(base->name) : std::string();
  const std::string candidate = root.empty() ? "My Custom Theme" : strip_trailing_custom_suffix(root) + " Custom";
  if (!taken.contains(lower(candidate))) return candidate;
  for (int n = 2;; ++n) {
    std::string next = candidate + " " + std::to_string(n);
    if (!taken.contains(lower(next))) return next;
  }
}

std::vector<std::string> ensure_sixteen_ansi_colors(const std::vector<std::string>& palette) {
  return TerminalThemeStore::sanitized_ansi_palette(palette);
}

std::vector<TerminalTheme> dark_presets() {
  std::vector<TerminalTheme> out;
  for (const auto& t : theme_catalog::built_in_themes())
    if (!t.is_light()) out.push_back(t);
  return out;
}

std::vector<TerminalTheme> light_presets() {
  std::vector<TerminalTheme> out;
  for (const auto& t : theme_catalog::built_in_themes())
    if (t.is_light()) out.push_back(t);
  return out;
}

std::string hex_from_components(double red, double green, double blue) {
  auto channel = [](double c) {
    // Written as a negated test so that NaN becomes 0 along with negative values.
    if (!(c > 0)) return 0;
    // The cap at 1.0 keeps each channel to two hex digits, which is what the eight-byte buffer
    // allows for. 0.5 gives 127.5, rounded to 128, so "80".
    return static_cast<int>(std::round(std::min(c, 1.0) * 255));
  };
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "#%02X%02X%02X", channel(red), channel(green), channel(blue));
  return buffer;
}

// The steps 7, 4.5 and 3 are the usual WCAG contrast limits. They test the unrounded ratio, so
// 4.49 is graded Low although the badge prints it as 4.5. The two warning grades take a darker
// colour on light themes.
ContrastGrade contrast_grade(const TerminalTheme& theme, const LanguageStore& language) {
  ContrastGrade g;
  g.ratio = TerminalTheme::contrast_ratio(theme.foreground_hex, theme.background_hex);
  const bool light = theme.is_light();
  if (g.ratio >= 7) {
    g.label = "AAA";
    g.colour_hex = "#26B8AB";
  } else if (g.ratio >= 4.5) {
    g.label = "AA";
    g.colour_hex = "#26B8AB";
  } else if (g.ratio >= 3) {
    g.label = language.t("Low", "偏低");
    g.colour_hex = light ? "#B45309" : "#F5A524";
    g.warning = true;
  } else {
    g.label = language.t("Poor", "很差");
    g.colour_hex = light ? "#B91C1C" : "#E5484D";
    g.warning = true;
  }
  return g;
}

std::string contrast_badge_text(const ContrastGrade& grade, const LanguageStore& language) {
  char ratio[32];
  std::snprintf(ratio, sizeof ratio, "%.1f", grade.ratio);
  return language.t("Contrast ", "对比度 ") + ratio + ":1 · " + grade.label;
}

// ---- hex cell ----

HexCell::HexCell(std::string colour, std::function<void(std::optional<std::string>)> report)
    : colour_(colour), text_(std::move(colour)), report_(std::move(report)) {}

// Blank text is not flagged as invalid.
bool HexCell::invalid_while_focused() const { return !trimmed(text_).empty() && !TerminalTheme::normalized_hex(text_); }

void HexCell::set_colour(const std::string& colour) {
  if (colour == colour_) return;
  colour_ = colour;
  if (on_colour) on_colour(colour_);
}

// Recolours as soon as the text is complete and reports it as a draft while it does not spell the
// current colour. With "#112233" set, typing "#11223" leaves the colour alone and reports the
// text; adding the last 3 again reports nothing pending.
void HexCell::typed(std::string_view text) {
  text_ = std::string(text);
  std::optional<std::string> live = complete_six_digit(text);
  if (live) set_colour(*live);
  const std::string effective = live ? *live : colour_;
  if (report_) report_(equal_ignoring_case(trimmed(text_), effective) ? std::nullopt : std::optional(text_));
}

// Text that is no colour falls back to the last good one. In both cases the report is cleared, as
// no unfinished text remains.
void HexCell::commit() {
  if (auto value = TerminalTheme::normalized_hex(text_)) {
    set_colour(*value);
    text_ = *value;
  } else {
    text_ = colour_;
  }
  if (report_) report_(std::nullopt);
}

// Takes a change from outside, so it does not call on_colour. Text that already means the new
// colour is left as typed, which avoids rewriting the field under the user's cursor.
void HexCell::colour_changed(std::string colour) {
  colour_ = std::move(colour);
  auto meaning = TerminalTheme::normalized_hex(text_);
  if (!meaning || *meaning != colour_) text_ = colour_;
  if (equal_ignoring_case(trimmed(text_), colour_) && report_) report_(std::nullopt);
}

void HexCell::reset() {
  text_ = colour_;
  if (report_) report_(std::nullopt);
}

std::optional<std::string> popover_live_value(std::string_view text) { return complete_six_digit(text); }

// ---- the editor ----

EditorModel::EditorModel(TerminalThemeStore& store, CustomThemeEditorTarget target,
                         std::optional<std::uint32_t> preview_session, std::shared_ptr<DeliveryQueue> queue)
    : store_(store), target_(std::move(target)), preview_session_(preview_session), queue_(std::move(queue)) {
  // Works on a copy of the edited theme, with a filled-up palette and marked as custom. target_
  // keeps the original, which is_editing_existing relies on.
  if (const auto* edit = std::get_if<CustomThemeEditorTarget::Edit>(&target_.value)) {
    initial_ = edit->theme;
    initial_.ansi_palette_hex = ensure_sixteen_ansi_colors(initial_.ansi_palette_hex);
    initial_.is_built_in = false;
    if (!initial_.category || initial_.category->empty()) initial_.category = "Custom";
  } else {
    // Gives the model a usable draft from the start. For a new theme, appeared() later replaces it
    // with the one the store creates.
    const auto& create = std::get<CustomThemeEditorTarget::Create>(target_.value);
    const TerminalTheme& b = create.base ? *create.base : theme_catalog::default_theme();
    std::vector<std::string> names;
    for (const auto& t : store_.all_themes()) names.push_back(t.name);
    initial_.id = "custom-" + Uuid::random().text();
    initial_.name = suggested_name(create.base, names);
    initial_.background_hex = b.background_hex;
    initial_.foreground_hex = b.foreground_hex;
    initial_.cursor_hex = b.cursor_hex;
    initial_.selection_hex = b.selection_hex;
    initial_.cursor_text_hex = b.cursor_text_hex;
    initial_.selection_foreground_hex = b.selection_foreground_hex;
    initial_.ansi_palette_hex = ensure_sixteen_ansi_colors(b.ansi_palette_hex);
    initial_.font_name = *store_.font_name();
    initial_.font_size = *store_.font_size();
    initial_.is_built_in = false;
    initial_.category = "Custom";
  }
  draft_ = initial_;
}

// A queued send captures this, so the alive flag is cleared before anything else; a job that still
// runs sees it and returns without touching the model.
EditorModel::~EditorModel() {
  *alive_ = false;
  stop_preview();
}

// Opening a built-in theme does not count as editing an existing one, so delete_theme refuses it.
bool EditorModel::is_editing_existing() const {
  const auto* edit = std::get_if<CustomThemeEditorTarget::Edit>(&target_.value);
  return edit && !edit->theme.is_built_in;
}

bool EditorModel::can_save() const { return !trimmed(draft_.name).empty(); }

// Covers the colours and the target session but not the name or font. Equal keys mean that the
// preview would look the same, so sync_live_preview can skip the send.
std::string EditorModel::palette_preview_key() const {
  std::string ansi;
  for (std::size_t i = 0; i < draft_.ansi_palette_hex.size(); ++i) {
    if (i) ansi += ",";
    ansi += draft_.ansi_palette_hex[i];
  }
  return draft_.background_hex + "|" + draft_.foreground_hex + "|" + draft_.cursor_hex + "|" + draft_.selection_hex +
         "|" + draft_.cursor_text_hex.value_or("") + "|" + draft_.selection_foreground_hex.value_or("") + "|" + ansi +
         "|" + (preview_session_ ? std::to_string(*preview_session_) : std::string("all"));
}

void EditorModel::appeared() {
  // The setup runs on the first appearance only; showing the view again must not throw away the
  // user's draft. Names are gathered anew because themes may have been added since construction.
  if (!initialized_) {
    initialized_ = true;
    if (const auto* create = std::get_if<CustomThemeEditorTarget::Create>(&target_.value)) {
      std::vector<std::string> names;
      for (const auto& t : store_.all_themes()) names.push_back(t.name);
      initial_ = store_.create_custom_theme(create->base, suggested_name(create->base, names));
      draft_ = initial_;
    }
  }
  sync_live_preview(true);
  changed();
}

void EditorModel::disappeared() {
  // Switched off before the stop, so a later draft change cannot start the preview again.
  live_preview_ = false;
  stop_preview();
}

void EditorModel::draft_changed() {
  sync_live_preview(false);
  changed();
}

void EditorModel::set_name(std::string name) {
  if (draft_.name == name) return;
  draft_.name = std::move(name);
  changed();  // the name is no part of the preview
}

// Returns a pointer into draft_, or null for an unknown key. Writing through it sends no preview;
// set_core_colour does that.
std::string* EditorModel::core_field(std::string_view key) {
  if (key == "background") return &draft_.background_hex;
  if (key == "foreground") return &draft_.foreground_hex;
  if (key == "cursor") return &draft_.cursor_hex;
  if (key == "selection") return &draft_.selection_hex;
  return nullptr;
}

// The key must be one of the four that core_field knows, since the result is dereferenced
// directly. The cast only lets a const method share that lookup; nothing is written.
const std::string& EditorModel::core_colour(std::string_view key) const {
  return *const_cast<EditorModel*>(this)->core_field(key);
}

void EditorModel::set_core_colour(std::string_view key, const std::string& hex) {
  std::string* field = core_field(key);
  if (!field || *field == hex) return;
  *field = hex;
  draft_changed();
}

std::string EditorModel::ansi_colour(int index) const {
  if (index < 0 || index > 15) return {};
  const auto i = static_cast<std::size_t>(index);
  // A palette that is too short falls back to the default theme's colour for that slot; an index
  // outside 0 to 15 gives an empty string.
  if (draft_.ansi_palette_hex.size() > i) return draft_.ansi_palette_hex[i];
  return theme_catalog::default_theme().ansi_palette_hex[i];
}

void EditorModel::set_ansi_colour(int index, const std::string& hex) {
  if (index < 0 || index > 15) return;
  auto palette = draft_.ansi_palette_hex;
  if (palette.size() < 16) palette = ensure_sixteen_ansi_colors(palette);
  const auto i = static_cast<std::size_t>(index);
  // The second test matters for a short palette: if it has just been filled up, it is stored even
  // when the chosen slot keeps its colour.
  if (palette[i] == hex && palette == draft_.ansi_palette_hex) return;
  palette[i] = hex;
  draft_.ansi_palette_hex = std::move(palette);
  draft_changed();
}

// Copies colours only; the draft keeps its id, name, category and font. Pending text is cleared
// because save would otherwise write the old entries over the cloned colours.
void EditorModel::clone_palette(const TerminalTheme& preset) {
  draft_.background_hex = preset.background_hex;
  draft_.foreground_hex = preset.foreground_hex;
  draft_.cursor_hex = preset.cursor_hex;
  draft_.selection_hex = preset.selection_hex;
  draft_.cursor_text_hex = preset.cursor_text_hex;
  draft_.selection_foreground_hex = preset.selection_foreground_hex;
  draft_.ansi_palette_hex = ensure_sixteen_ansi_colors(preset.ansi_palette_hex);
  pending_.clear();
  ++reset_revision_;
  draft_changed();
}

// Returns to the theme the editor started from, name included.
void EditorModel::reset() {
  draft_ = initial_;
  pending_.clear();
  ++reset_revision_;
  draft_changed();
}

void EditorModel::set_live_preview_enabled(bool enabled) {
  if (live_preview_ == enabled) return;
  live_preview_ = enabled;
  // Forced, so switching on sends at once without waiting for the throttle. When switched off, the
  // same call ends the preview.
  sync_live_preview(true);
  changed();
}

// Stores what a hex field has not yet turned into a colour; no value removes the entry. The draft
// and the preview stay as they are until commit_pending_hex_drafts.
void EditorModel::update_pending_hex_draft(std::string_view key, std::optional<std::string> value) {
  if (!core_field(key)) return;
  if (value)
    pending_[std::string(key)] = std::move(*value);
  else
    pending_.erase(std::string(key));
}

void EditorModel::commit_pending_hex_drafts() {
  for (std::string_view key : kCoreKeys) {
    auto it = pending_.find(key);
    if (it == pending_.end()) continue;
    // Text that is not a valid colour is dropped, and the draft keeps the colour it had.
    if (auto hex = TerminalTheme::normalized_hex(it->second)) *core_field(key) = *hex;
  }
  pending_.clear();
}

// Cancels a waiting send first, then forgets the last key so that the next sync does not mistake
// its palette for one already shown. last_emit_ns_ stays, so the throttle still counts from the
// last send.
void EditorModel::stop_preview() {
  throttle_.reset();
  last_previewed_key_.reset();
  store_.end_live_preview();
}

// Sends at once when forced or when a full interval has passed since the last send. Otherwise it
// schedules one send for the time left: a change arriving after a third of the interval waits for
// the other two thirds.
void EditorModel::sync_live_preview(bool force) {
  if (!live_preview_) {
    stop_preview();
    return;
  }
  const std::string key = palette_preview_key();
  if (!force && key == last_previewed_key_) return;
  const std::uint64_t now = queue_->uptime_ns();
  // Before the first send there is no time to measure from, so the largest value makes it go out
  // immediately.
  const std::int64_t elapsed =
      last_emit_ns_ ? static_cast<std::int64_t>(now - *last_emit_ns_) : std::numeric_limits<std::int64_t>::max();
  if (force || elapsed >= kPreviewIntervalNs) {
    // A send is about to happen now, so one still waiting would be redundant.
    throttle_.reset();
    emit_preview(key);
    return;
  }
  if (throttle_) return;  // the pending send takes the newest state
  auto job = queue_->schedule(std::chrono::nanoseconds(std::max<std::int64_t>(kPreviewIntervalNs - elapsed, 1)),
                              [this, alive = std::weak_ptr<bool>(alive_)] {
                                // The weak pointer covers a model that is already gone, the flag
                                // one whose destructor has begun.
                                auto a = alive.lock();
                                if (!a || !*a) return;
                                // Frees the slot before the checks below: while throttle_ is set,
                                // unforced changes return early, and leaving it set would hold
                                // back later ones.
                                throttle_.reset();
                                if (!live_preview_) return;
                                // Computed anew, since the draft may have changed after scheduling
                                // or gone back to what was last sent.
                                const std::string next = palette_preview_key();
                                if (next == last_previewed_key_) return;
                                emit_preview(next);
                              });
  // Dropping the handle cancels the send.
  throttle_ = std::shared_ptr<void>(nullptr, [job](void*) { job->cancel(); });
}

void EditorModel::emit_preview(const std::string& key) {
  last_previewed_key_ = key;
  last_emit_ns_ = queue_->uptime_ns();
  ++previews_sent_;
  // The preview takes the store's current font and size rather than the draft's, so only colours
  // change on screen.
  store_.begin_live_preview(draft_.with_typography(*store_.font_name(), *store_.font_size()), preview_session_);
}

std::optional<std::string> EditorModel::save_and_apply() {
  // Comes first so that a valid colour still waiting as typed text is part of what gets saved.
  commit_pending_hex_drafts();
  const std::string name = trimmed(draft_.name);
  // A blank name stops the save and keeps the editor open. The pending colours are already in the
  // draft by then, hence the call to changed().
  if (name.empty()) {
    changed();
    return std::nullopt;
  }
  // The temporary preview ends before the stored theme is applied.
  live_preview_ = false;
  stop_preview();
  TerminalTheme theme = draft_;
  theme.name = name;
  theme.is_built_in = false;
  theme.font_name = *store_.font_name();
  theme.font_size = *store_.font_size();
  theme.ansi_palette_hex = ensure_sixteen_ansi_colors(theme.ansi_palette_hex);
  // The store may give an edited built-in theme a fresh id: apply what it stored.
  const TerminalTheme stored = store_.save_custom_theme(std::move(theme));
  const std::string id = stored.id;
  // Applies to the session being previewed, if there is one, and to the global setting otherwise.
  if (preview_session_)
    store_.set_session_theme(id, *preview_session_);
  else
    store_.set_global_theme(id);
  // Called last: the id is a local copy, so returning it does not touch the model, whatever the
  // callback did.
  if (on_dismiss) on_dismiss();
  return id;
}

// Leaves the draft and the pending text unsaved and only ends the preview before dismissing.
void EditorModel::cancel() {
  live_preview_ = false;
  stop_preview();
  if (on_dismiss) on_dismiss();
}

void EditorModel::delete_theme() {
  if (!is_editing_existing()) return;
  live_preview_ = false;
  stop_preview();
  // Uses the id from the target, not from the draft, so the theme that was opened is the one
  // deleted.
  store_.delete_custom_theme(std::get<CustomThemeEditorTarget::Edit>(target_.value).theme.id);
  if (on_dismiss) on_dismiss();
}

}  // namespace quarrin::app::theme_editor

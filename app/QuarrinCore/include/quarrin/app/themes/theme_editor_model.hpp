#pragma once
// The custom theme editor without its widgets: the draft it edits, the names it suggests, the
// palette repair, the presets, the live preview sent to the theme store at most once per 33 ms
// (one trailing send for changes in between), save, apply, cancel and delete; the hex cells' and
// ANSI swatches' text rules; the colour codec; the preview card's contrast grade. Main thread.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/app/records/terminal_theme.hpp"
#include "quarrin/app/workspace/sheet_targets.hpp"

namespace quarrin::app {

class TerminalThemeStore;
class LanguageStore;
class DeliveryQueue;

namespace theme_editor {

inline constexpr std::int64_t kPreviewIntervalNs = 33'000'000;

// "Nord custom 7" → "Nord"; a name that would become empty stays (trimmed).
std::string strip_trailing_custom_suffix(std::string_view name);
// "<base> Custom", or "My Custom Theme", then " 2", " 3", ... until no existing name has it
// (ignoring letter case and surrounding blanks).
std::string suggested_name(const std::optional<TerminalTheme>& base, const std::vector<std::string>& existing_names);
// Exactly 16 canonical colours; a missing or invalid entry is the default theme's.
std::vector<std::string> ensure_sixteen_ansi_colors(const std::vector<std::string>& palette);
std::vector<TerminalTheme> dark_presets();
std::vector<TerminalTheme> light_presets();

// A colour picked in a colour panel (components 0...1, alpha dropped) as "#RRGGBB".
std::string hex_from_components(double red, double green, double blue);

// ---- the preview card's contrast grade ----
struct ContrastGrade {
  double ratio = 1;
  std::string label;       // "AAA", "AA", "Low", "Poor"
  std::string colour_hex;  // the grade's colour
  bool warning = false;
};
ContrastGrade contrast_grade(const TerminalTheme& theme, const LanguageStore& language);
// "Contrast 4.5:1 · AA"
std::string contrast_badge_text(const ContrastGrade& grade, const LanguageStore& language);

// ---- a core-colour hex cell: the typed text against its committed colour ----
class HexCell {
 public:
  // `report` gets the pending text, or none when nothing is pending.
  HexCell(std::string colour, std::function<void(std::optional<std::string>)> report);

  const std::string& colour() const noexcept { return colour_; }
  const std::string& text() const noexcept { return text_; }
  // The text does not normalise (flagged only while the field has focus).
  bool invalid_while_focused() const;
  // The field's text changed: a complete six-digit entry recolours at once.
  void typed(std::string_view text);
  // Return or focus loss: the text becomes its colour, or reverts.
  void commit();
  // The colour changed elsewhere (colour panel, preset, reset).
  void colour_changed(std::string colour);
  void reset();
  std::function<void(const std::string&)> on_colour;  // the committed colour changed here

 private:
  void set_colour(const std::string& colour);
  std::string colour_;
  std::string text_;
  std::function<void(std::optional<std::string>)> report_;
};

// ---- a swatch's popover ----
// The value to write while typing: only a complete six-digit entry.
std::optional<std::string> popover_live_value(std::string_view text);

// ---- the editor ----
class EditorModel {
 public:
  // Keys of the core colours, in commit order.
  static constexpr std::string_view kCoreKeys[] = {"background", "foreground", "cursor", "selection"};

  EditorModel(TerminalThemeStore& store, CustomThemeEditorTarget target, std::optional<std::uint32_t> preview_session,
              std::shared_ptr<DeliveryQueue> queue);
  // Ends the live preview: none outlives the editor.
  ~EditorModel();
  EditorModel(const EditorModel&) = delete;
  EditorModel& operator=(const EditorModel&) = delete;

  // The first appearance (builds a create target's draft through the store) and each later
  // one: the live preview starts.
  void appeared();
  // The sheet went away by other means: the preview ends.
  void disappeared();

  const TerminalTheme& draft() const noexcept { return draft_; }
  const TerminalTheme& initial_draft() const noexcept { return initial_; }
  bool is_editing_existing() const;
  bool can_save() const;
  bool reset_enabled() const { return !(draft_ == initial_) || !pending_.empty(); }
  int reset_revision() const noexcept { return reset_revision_; }
  bool live_preview_enabled() const noexcept { return live_preview_; }
  std::optional<std::uint32_t> preview_session() const noexcept { return preview_session_; }
  std::string palette_preview_key() const;

  void set_name(std::string name);
  // "background", "foreground", "cursor" or "selection"; canonical text.
  void set_core_colour(std::string_view key, const std::string& hex);
  const std::string& core_colour(std::string_view key) const;
  // Slot 0...15: the stored entry, or the default theme's when the palette is short.
  std::string ansi_colour(int index) const;
  void set_ansi_colour(int index, const std::string& hex);
  void clone_palette(const TerminalTheme& preset);
  void reset();
  void set_live_preview_enabled(bool enabled);
  void update_pending_hex_draft(std::string_view key, std::optional<std::string> value);

  // Saves and applies (globally, or to the preview session); the applied id, or none when the
  // name is blank (nothing saved, the editor stays).
  std::optional<std::string> save_and_apply();
  void cancel();
  // Only for an existing custom theme.
  void delete_theme();

  // Called after every change of the draft or the editor's state (redraw).
  std::function<void()> on_changed;
  // The editor is done (saved, cancelled, deleted).
  std::function<void()> on_dismiss;
  // How many previews went to the store (tests).
  std::size_t previews_sent() const noexcept { return previews_sent_; }

 private:
  void draft_changed();
  void sync_live_preview(bool force);
  void emit_preview(const std::string& key);
  void stop_preview();
  void commit_pending_hex_drafts();
  std::string* core_field(std::string_view key);
  void changed() {
    if (on_changed) on_changed();
  }

  TerminalThemeStore& store_;
  CustomThemeEditorTarget target_;
  std::optional<std::uint32_t> preview_session_;
  std::shared_ptr<DeliveryQueue> queue_;
  TerminalTheme initial_;
  TerminalTheme draft_;
  bool live_preview_ = true;
  bool initialized_ = false;
  std::optional<std::string> last_previewed_key_;
  std::optional<std::uint64_t> last_emit_ns_;
  std::shared_ptr<void> throttle_;  // the pending trailing send
  int reset_revision_ = 0;
  std::map<std::string, std::string, std::less<>> pending_;
  std::size_t previews_sent_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace theme_editor
}  // namespace quarrin::app

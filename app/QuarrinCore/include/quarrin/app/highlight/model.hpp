#pragma once
// The highlight-set manager sheet without its widgets: the list of stored sets, the editor of one
// set (name, default flag, rules in priority order), each rule's pattern checked as it is typed
// with the engine the terminals compile it with, the two starting points (the operations preset
// and a plain new set), and save, delete and activate through the store and the workspace.
//
// The active set is the workspace's `active_highlight_set_id`; saving and "Activate Now" make a
// set active and colour every terminal with its stored rules; the workspace keeps the id in the
// settings file, so the set stays active after a restart. The terminals draw a rule's colour so
// that it stays readable on their theme's background. A save or delete under way when
// the sheet closes still ends with its toast.
//
// Set names, patterns and colour texts are shown as plain text by the views. Main thread only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/app/records/records.hpp"
#include "quarrin/app/support/published.hpp"

namespace quarrin::app {

class AppStore;
class LanguageStore;
class WorkspaceUIState;

namespace highlight_sets {

// One rule in the editor; the id keys its row and its validity and is never stored.
struct EditableRule {
  std::uint64_t id = 0;
  HighlightRule rule{};
  friend bool operator==(const EditableRule&, const EditableRule&) = default;
};

inline constexpr std::string_view kOpsPresetName = "Quarrin SRE Logs";
inline constexpr std::string_view kNewSetName = "Custom Highlights";

std::vector<HighlightRule> ops_preset_rules();
std::vector<HighlightRule> new_set_rules();
// What "+ Add Rule" appends.
HighlightRule added_rule();

// Compiles as the terminals compile it.
bool pattern_is_valid(std::string_view pattern);
// "<n> rule(s)".
std::string rule_count_text(std::size_t count, const LanguageStore& language);
// The swatch's colour text: the foreground, or white without one; a text that is no colour draws
// as the fallback (the views' colour grammar decides).
std::string swatch_colour(const HighlightRule& rule);
// A colour field's text as stored: empty is no colour, anything else exactly as typed.
std::optional<std::string> colour_from_field(std::string_view text);

}  // namespace highlight_sets

// One shown highlight-set manager sheet.
class HighlightSetsManager {
 public:
  static constexpr std::chrono::seconds kToastDuration{3};

  HighlightSetsManager(AppStore& store, WorkspaceUIState& ui);
  ~HighlightSetsManager();
  HighlightSetsManager(const HighlightSetsManager&) = delete;
  HighlightSetsManager& operator=(const HighlightSetsManager&) = delete;

  // The stored set the editor shows (none: an unsaved one), also the list's selection.
  Published<std::optional<std::string>> selected_set_id;
  Published<std::string> set_name;
  Published<bool> is_default_set{false};
  // The editor's rules in order. `rules_replaced` is announced when rules are added, removed or
  // replaced, not for edits of one rule's fields (the row that typed them shows them already).
  const std::vector<highlight_sets::EditableRule>& editable_rules() const noexcept { return rules_; }
  Signal<> rules_replaced;
  Published<std::map<std::uint64_t, bool>> regex_validity;
  Published<bool> is_saving{false};

  // ---- derived ------------------------------------------------------------------------------------
  bool is_valid(std::uint64_t rule_id) const;
  // A name with more than spaces and tabs, and no save running.
  bool can_save() const;
  // The selected set as the store holds it ("Activate Now" applies this, not the editor).
  std::optional<HighlightSetItem> stored_selection() const;
  bool is_active(const std::string& set_id) const;

  // ---- actions ------------------------------------------------------------------------------------
  // The active set, else the first; nothing with no sets.
  void appear();
  // A set chosen in the list (unsaved edits are dropped); none keeps the editor as an unsaved set.
  void select(std::optional<std::string> id);
  void add_ops_preset();
  void start_new_set();
  void add_rule();
  void remove_rule(std::uint64_t rule_id);
  void set_pattern(std::uint64_t rule_id, std::string pattern);
  void set_enabled(std::uint64_t rule_id, bool enabled);
  void set_bold(std::uint64_t rule_id, bool bold);
  void set_fg(std::uint64_t rule_id, std::string_view text);
  void set_bg(std::uint64_t rule_id, std::string_view text);
  void save();
  void delete_selected();
  void activate_now();

  // For tests: the id the next new set gets.
  std::function<std::string()> make_id;

 private:
  void load(const HighlightSetItem& set);
  void set_rules(std::vector<HighlightRule> rules);
  void edit(std::uint64_t rule_id, const std::function<void(HighlightRule&)>& change);
  void make_active(const HighlightSetItem& set);

  AppStore& store_;
  WorkspaceUIState& ui_;
  std::vector<highlight_sets::EditableRule> rules_;
  std::uint64_t next_rule_id_ = 1;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quarrin::app

#include "quarrin/app/highlight/model.hpp"

#include <algorithm>

#include "quarrin/app/highlight.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/quick_commands/model.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/asset_editing.hpp"

namespace quarrin::app {

namespace asio = boost::asio;

namespace highlight_sets {

namespace {

HighlightRule rule(std::string pattern, std::string fg, bool bold) {
  return HighlightRule{std::move(pattern), std::move(fg), std::nullopt, bold, true};
}

}  // namespace

std::vector<HighlightRule> ops_preset_rules() {
  return {
      rule(R"(\b(ERROR|FATAL|PANIC|CRITICAL|FAIL|FAILED)\b)", "#EF4444", true),
      rule(R"(\b(WARN|WARNING|DEPRECATED)\b)", "#F59E0B", true),
      rule(R"(\b(OK|SUCCESS|READY|ACTIVE|RUNNING)\b)", "#2ED3C4", true),
      rule(R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)", "#38BDF8", false),
      rule(R"(\b[45]\d{2}\b)", "#F87171", true),
  };
}

std::vector<HighlightRule> new_set_rules() {
  return {
      rule(R"(\b(ERROR|FATAL|PANIC|CRITICAL)\b)", "#EF4444", true),
      rule(R"(\b(WARN|WARNING)\b)", "#F59E0B", true),
  };
}

HighlightRule added_rule() { return rule(R"(\bERROR\b)", "#EF4444", true); }

bool pattern_is_valid(std::string_view pattern) { return highlight_pattern_compiles(pattern); }

std::string rule_count_text(std::size_t count, const LanguageStore& language) {
  return std::to_string(count) + language.t(" rule(s)", " 条规则");
}

std::string swatch_colour(const HighlightRule& rule) { return rule.fg.value_or("#FFFFFF"); }

std::optional<std::string> colour_from_field(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

}  // namespace highlight_sets

using highlight_sets::EditableRule;

HighlightSetsManager::HighlightSetsManager(AppStore& store, WorkspaceUIState& ui)
    : make_id([] { return quick_commands::new_id(); }), store_(store), ui_(ui) {}

HighlightSetsManager::~HighlightSetsManager() { *alive_ = false; }

bool HighlightSetsManager::is_valid(std::uint64_t rule_id) const {
  auto it = regex_validity->find(rule_id);
  return it == regex_validity->end() || it->second;
}

bool HighlightSetsManager::can_save() const { return !*is_saving && !quick_commands::trim_blanks(*set_name).empty(); }

std::optional<HighlightSetItem> HighlightSetsManager::stored_selection() const {
  if (!*selected_set_id) return std::nullopt;
  const auto& sets = *store_.highlight_sets;
  auto it = std::find_if(sets.begin(), sets.end(), [&](const auto& s) { return s.id == **selected_set_id; });
  if (it == sets.end()) return std::nullopt;
  return *it;
}

bool HighlightSetsManager::is_active(const std::string& set_id) const { return *ui_.active_highlight_set_id == set_id; }

void HighlightSetsManager::appear() {
  const auto& sets = *store_.highlight_sets;
  if (sets.empty()) return;
  auto it = sets.end();
  if (const auto& active = *ui_.active_highlight_set_id)
    it = std::find_if(sets.begin(), sets.end(), [&](const auto& s) { return s.id == *active; });
  const HighlightSetItem chosen = it != sets.end() ? *it : sets.front();
  selected_set_id.set(chosen.id);
  load(chosen);
}

void HighlightSetsManager::select(std::optional<std::string> id) {
  if (id == *selected_set_id) return;
  selected_set_id.set(id);
  if (auto stored = stored_selection()) load(*stored);
}

void HighlightSetsManager::load(const HighlightSetItem& set) {
  set_name.set(set.name);
  is_default_set.set(set.is_default);
  set_rules(set.rules);
}

void HighlightSetsManager::set_rules(std::vector<HighlightRule> rules) {
  std::vector<EditableRule> entries;
  std::map<std::uint64_t, bool> validity;
  for (auto& r : rules) {
    const std::uint64_t id = next_rule_id_++;
    validity[id] = highlight_sets::pattern_is_valid(r.pattern);
    entries.push_back({id, std::move(r)});
  }
  rules_ = std::move(entries);
  regex_validity.set(std::move(validity));
  rules_replaced.notify();
}

void HighlightSetsManager::add_ops_preset() {
  selected_set_id.set(std::nullopt);
  set_name.set(std::string(highlight_sets::kOpsPresetName));
  is_default_set.set(true);
  set_rules(highlight_sets::ops_preset_rules());
}

void HighlightSetsManager::start_new_set() {
  selected_set_id.set(std::nullopt);
  set_name.set(std::string(highlight_sets::kNewSetName));
  is_default_set.set(false);
  set_rules(highlight_sets::new_set_rules());
}

void HighlightSetsManager::add_rule() {
  const std::uint64_t id = next_rule_id_++;
  HighlightRule r = highlight_sets::added_rule();
  const bool valid = highlight_sets::pattern_is_valid(r.pattern);
  rules_.push_back({id, std::move(r)});
  regex_validity.modify([&](auto& m) { m[id] = valid; });
  rules_replaced.notify();
}

void HighlightSetsManager::remove_rule(std::uint64_t rule_id) {
  std::erase_if(rules_, [&](const auto& e) { return e.id == rule_id; });
  regex_validity.modify([&](auto& m) { m.erase(rule_id); });
  rules_replaced.notify();
}

void HighlightSetsManager::edit(std::uint64_t rule_id, const std::function<void(HighlightRule&)>& change) {
  // Unannounced: the row that typed it shows it already, and a rebuilt editor would take the
  // focus from the field being typed in.
  for (auto& e : rules_)
    if (e.id == rule_id) change(e.rule);
}

void HighlightSetsManager::set_pattern(std::uint64_t rule_id, std::string pattern) {
  bool changed = false;
  edit(rule_id, [&](HighlightRule& r) {
    if (r.pattern == pattern) return;
    r.pattern = pattern;
    changed = true;
  });
  if (!changed) return;
  const bool valid = highlight_sets::pattern_is_valid(pattern);
  regex_validity.modify([&](auto& m) { m[rule_id] = valid; });
}

void HighlightSetsManager::set_enabled(std::uint64_t rule_id, bool enabled) {
  edit(rule_id, [&](HighlightRule& r) { r.enabled = enabled; });
}

void HighlightSetsManager::set_bold(std::uint64_t rule_id, bool bold) {
  edit(rule_id, [&](HighlightRule& r) { r.bold = bold; });
}

void HighlightSetsManager::set_fg(std::uint64_t rule_id, std::string_view text) {
  edit(rule_id, [&](HighlightRule& r) { r.fg = highlight_sets::colour_from_field(text); });
}

void HighlightSetsManager::set_bg(std::uint64_t rule_id, std::string_view text) {
  edit(rule_id, [&](HighlightRule& r) { r.bg = highlight_sets::colour_from_field(text); });
}

// The workspace colours every terminal with the active set's stored rules.
void HighlightSetsManager::make_active(const HighlightSetItem& set) {
  ui_.active_highlight_set_id.set(set.id);
  ui_.sync_default_highlight_set(*store_.highlight_sets);
}

void HighlightSetsManager::save() {
  if (!can_save()) return;
  is_saving.set(true);
  HighlightSetItem set;
  set.id = selected_set_id->has_value() ? **selected_set_id : make_id();
  set.name = std::string(quick_commands::trim_whitespace(*set_name));
  for (const auto& e : rules_) set.rules.push_back(e.rule);
  set.is_default = *is_default_set;
  set.updated_at = 0;
  auto task = [](AppStore& store, WorkspaceUIState& ui, std::weak_ptr<bool> alive, HighlightSetsManager* self,
                 HighlightSetItem set) -> asio::awaitable<void> {
    std::optional<HighlightSetItem> saved;
    std::string failure;
    try {
      saved = co_await store.editing().upsert_highlight_set(std::move(set));
    } catch (...) {
      failure = AppStore::describe(std::current_exception());
    }
    const bool here = [&] {
      auto a = alive.lock();
      return a && *a;
    }();
    if (!saved) {
      ui.toast_presenter().show_failure(TL("Save highlight set failed: ", "保存高亮规则集失败：") + failure,
                                        kToastDuration);
      if (here) self->is_saving.set(false);
      co_return;
    }
    if (here) self->select(saved->id);  // a new set's editor is reloaded from what was stored
    // The store lists the saved set by now: the workspace applies its rules as stored.
    ui.active_highlight_set_id.set(saved->id);
    ui.sync_default_highlight_set(*store.highlight_sets);
    ui.toast_presenter().show(
        TL("Saved & activated highlight set \"", "已保存并启用高亮规则集“") + saved->name + TL("\"", "”"),
        kToastDuration);
    if (here) self->is_saving.set(false);
  };
  store_.guard().spawn(task(store_, ui_, alive_, this, std::move(set)), "save highlight set");
}

void HighlightSetsManager::delete_selected() {
  if (!*selected_set_id) return;
  auto task = [](AppStore& store, WorkspaceUIState& ui, std::weak_ptr<bool> alive, HighlightSetsManager* self,
                 std::string id) -> asio::awaitable<void> {
    std::string failure;
    bool done = false;
    try {
      co_await store.editing().delete_highlight_set(id);
      done = true;
    } catch (...) {
      failure = AppStore::describe(std::current_exception());
    }
    if (!done) {
      ui.toast_presenter().show_failure(TL("Delete failed: ", "删除失败：") + failure, kToastDuration);
      co_return;
    }
    if (auto a = alive.lock(); a && *a) self->start_new_set();
    ui.toast_presenter().show(TL("Deleted highlight set", "已删除高亮规则集"), kToastDuration);
  };
  store_.guard().spawn(task(store_, ui_, alive_, this, **selected_set_id), "delete highlight set");
}

void HighlightSetsManager::activate_now() {
  auto stored = stored_selection();
  if (!stored) return;
  make_active(*stored);
  ui_.toast_presenter().show(TL("Applied highlight set \"", "已应用高亮规则集“") + stored->name + TL("\"", "”"),
                             kToastDuration);
}

}  // namespace quarrin::app

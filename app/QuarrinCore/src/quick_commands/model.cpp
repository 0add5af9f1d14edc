/*
 * Orders, filters and names quick commands, decides whether one may be typed into the focused
 * pane, and runs the bar and the manager on top of those rules. The free functions work on values
 * passed to them; the two classes connect them to the store's observable state. A click goes
 * through send, which types the text, refuses it, or parks it in lines_to_confirm until
 * confirm_lines or cancel_lines settles it. Saves and deletes run as spawned coroutines, and a
 * changed command list comes back to the bar through its subscription, which rebuilds groups and
 * chips.
 */
#include "quarrin/app/quick_commands/model.hpp"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <set>

#include "quarrin/app/records/split_tree.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/workspace_rules.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/asset_editing.hpp"
#include "quarrin/app/store/live_session.hpp"

namespace quarrin::app {

namespace asio = boost::asio;

namespace quick_commands {

namespace {

// ICU takes a 32-bit length here, hence the cast. Malformed UTF-8 does not fail: the bad bytes
// become U+FFFD.
icu::UnicodeString unicode(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

// The canonically composed form, for ordering only (the names themselves stay as stored).
std::string composed(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  // Without a normalizer the stored bytes serve as the sort key, so the list is still ordered, but
  // composed and decomposed spellings of a letter may land apart.
  if (U_FAILURE(status) || !nfc) return text;
  icu::UnicodeString out = nfc->normalize(unicode(text), status);
  if (U_FAILURE(status)) return text;
  std::string utf8;
  out.toUTF8String(utf8);
  return utf8;
}

// Case-insensitive in the user's locale; a locale without a collator compares folded code points.
class TitleOrder {
 public:
  TitleOrder() {
    UErrorCode status = U_ZERO_ERROR;
    collator_.reset(icu::Collator::createInstance(icu::Locale::getDefault(), status));
    if (U_FAILURE(status)) collator_.reset();
    // Secondary strength still tells accents apart but drops the tertiary level, where case
    // differences normally sit.
    if (collator_) collator_->setStrength(icu::Collator::SECONDARY);
  }
  // Folded first: some locales' tailorings (the C locale's among them) order case as a primary
  // difference, which no strength setting removes.
  bool less(const std::string& a, const std::string& b) const {
    const icu::UnicodeString fa = unicode(a).foldCase(), fb = unicode(b).foldCase();
    if (collator_) {
      UErrorCode status = U_ZERO_ERROR;
      const auto r = collator_->compare(fa, fb, status);
      if (U_SUCCESS(status)) return r == UCOL_LESS;
    }
    return fa.compare(fb) < 0;
  }

 private:
  std::unique_ptr<icu::Collator> collator_;
};

bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }
bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// Duplicates are dropped by exact bytes, before composing. Two spellings of a name that differ
// only in normalization therefore stay two groups, side by side because their keys are equal. The
// entry for all groups is put in front after sorting, so it leads even when there are no commands.
std::vector<std::string> groups(const std::vector<QuickCommandItem>& commands) {
  std::set<std::string> names;
  for (const auto& c : commands) names.insert(c.group_name);
  std::vector<std::pair<std::string, std::string>> keyed;
  for (const auto& n : names) keyed.emplace_back(composed(n), n);
  // UTF-8 byte order is code-point order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out{std::string(kAllGroups)};
  for (auto& [_, n] : keyed) out.push_back(std::move(n));
  return out;
}

// The group must match the stored name byte for byte, not its translated form. Equal sort orders
// fall back to the title, and the stable sort leaves equal titles in stored order.
std::vector<QuickCommandItem> visible_commands(const std::vector<QuickCommandItem>& commands, std::string_view group) {
  std::vector<QuickCommandItem> out;
  for (const auto& c : commands)
    if (group == kAllGroups || c.group_name == group) out.push_back(c);
  const TitleOrder titles;
  std::stable_sort(out.begin(), out.end(), [&](const QuickCommandItem& a, const QuickCommandItem& b) {
    if (a.sort_order != b.sort_order) return a.sort_order < b.sort_order;
    return titles.less(a.title, b.title);
  });
  return out;
}

// The list includes the entry for all groups, so three entries mean two real groups. With a single
// real group, filtering would show the same chips as no filter.
bool shows_group_picker(const std::vector<std::string>& groups) noexcept { return groups.size() >= 3; }

// Exactly one of the two fields is set in every result. Callers rely on this: once refusal is
// empty they dereference session_id without a further check.
SendTarget focused_target(const Sessions& sessions, const std::optional<TerminalTab>& active_tab) {
  if (!active_tab) return {std::nullopt, SendRefusal::NoSession};
  const auto id = active_tab->active_session_id();
  if (!id) return {std::nullopt, SendRefusal::NoSession};
  if (workspace_rules::is_rdp_session(sessions, id)) return {std::nullopt, SendRefusal::RdpPane};
  return {id, std::nullopt};
}

std::string refusal_text(SendRefusal refusal) {
  switch (refusal) {
    case SendRefusal::NoSession:
      return TL("Open a terminal session before running Quick Commands", "请先打开终端会话再运行快捷命令");
    case SendRefusal::RdpPane:
      return TL("Focus an SSH or Local terminal pane to run Quick Commands", "请聚焦 SSH 或本地终端面板以运行快捷命令");
  }
  return {};
}

// Text not marked as synced is typed whatever it holds. For synced text the control check comes
// before the line check, so "a\nb" asks first, while "a\nb" with an Escape in it is held and never
// reaches the question.
Typing typing(const QuickCommandItem& command) noexcept {
  if (!command.text_from_sync) return Typing::Types;
  if (protocol::has_controls_besides_line_feeds(command.command)) return Typing::Held;
  return command.command.find('\n') == std::string::npos ? Typing::Types : Typing::ShowsLinesFirst;
}

std::string held_text(const QuickCommandItem& command) {
  return TL("\"", "“") + command.title +
         TL("\" came from another device and holds control characters (a carriage return, Escape, Ctrl-C, ...) "
            "that a click would type as keys: open it in Quick Commands and save it on this device to run it",
            "”来自其他设备，含有控制字符（回车、Escape、Ctrl-C 等），点击时会被当作按键输入：请在“快捷命令”中打开并在本机保存后再运行");
}

// A trailing line feed counts as one more, empty line: "a\nb\n" gives "a", "b" and "", and the
// text says 3. Text without a line feed gives one line.
LinesQuestion lines_question(const QuickCommandItem& command, const LanguageStore& l, bool as_paste) {
  LinesQuestion q;
  std::string_view rest = command.command;
  while (true) {
    const std::size_t at = rest.find('\n');
    // On the last pass the position is npos, and substr then takes all that remains, so the final
    // line needs no separate step.
    q.lines.emplace_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  const std::string count = std::to_string(q.lines.size());
  q.title = l.t("Run \u201c" + command.title + "\u201d from another device?",
                "运行来自其他设备的\u201c" + command.title + "\u201d？");
  // The paste wording is tested first and hides auto_enter, so the caller must pass as_paste only
  // for a command that does not press Enter.
  q.message =
      as_paste ? l.t("This quick command came from another device and has not run here before. It pastes these " +
                         count + " lines into the focused pane, where they wait for you to press Enter:",
                     "此快捷命令来自其他设备，尚未在本机运行过。它会把以下 " + count +
                         " 行粘贴到当前面板中，等待你按回车后才执行：")
      : command.auto_enter
          ? l.t("This quick command came from another device and has not run here before. It types these " + count +
                    " lines into the focused pane and runs each:",
                "此快捷命令来自其他设备，尚未在本机运行过。它会在当前面板中输入以下 " + count + " 行并逐行执行：")
          : l.t("This quick command came from another device and has not run here before. It types these " + count +
                    " lines into the focused pane, each run as it is typed but the last, which waits "
                    "for you to press Enter:",
                "此快捷命令来自其他设备，尚未在本机运行过。它会在当前面板中输入以下 " + count +
                    " 行，除最后一行等待你按回车外，每行输入后即执行：");
  q.run = l.t("Run " + count + " Lines", "运行这 " + count + " 行");
  q.cancel = l.t("Cancel", "取消");
  return q;
}

// A carriage return is what the Enter key sends to a terminal. Line feeds inside the command stay
// as they are.
std::string typed_text(const QuickCommandItem& command) {
  std::string text = command.command;
  if (command.auto_enter) text += '\r';
  return text;
}

namespace {

struct SeededWords {
  std::string_view id;  // empty for a group
  std::string_view english;
  std::string_view chinese;
};

// The seeded quick commands of the store's first start, and their groups.
constexpr SeededWords kSeededTitles[] = {
    {"builtin-qc-disk-usage", "Disk Usage", "磁盘用量"},
    {"builtin-qc-memory", "Memory Usage", "内存用量"},
    {"builtin-qc-top-processes", "Top Processes", "资源占用最高的进程"},
    {"builtin-qc-listening-ports", "Listening Ports", "监听端口"},
    {"builtin-qc-uptime", "Load & Uptime", "负载与运行时间"},
};
constexpr SeededWords kSeededGroups[] = {{{}, "System", "系统"}, {{}, "Network", "网络"}};

}  // namespace

// Both id and English title must match, so a seeded command the user has renamed shows the new
// title in every language.
std::string shown_title(const QuickCommandItem& command, const LanguageStore& language) {
  for (const auto& w : kSeededTitles)
    if (command.id == w.id && command.title == w.english) return language.t(w.english, w.chinese);
  return command.title;
}

// Groups have no id, so the name alone decides: a user's own group called "System" is translated
// too. The result is for display; filtering needs the stored name.
std::string shown_group(std::string_view group, const LanguageStore& language) {
  for (const auto& w : kSeededGroups)
    if (group == w.english) return language.t(w.english, w.chinese);
  return std::string(group);
}

std::string chip_tooltip(const QuickCommandItem& command, const LanguageStore& language) {
  return command.command + (command.auto_enter ? std::string(" \u21B5") : language.t(" (no Enter)", "（不回车）"));
}

// The result is a view into the caller's text and must not outlive it. Line feeds are not blanks
// here, unlike in trim_whitespace.
std::string_view trim_blanks(std::string_view text) noexcept {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view trim_whitespace(std::string_view text) noexcept {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// The group is not required, because item_from_form fills in the default one.
bool form_is_complete(const Form& form) noexcept {
  return !trim_blanks(form.title).empty() && !trim_blanks(form.command).empty();
}

// Orders 0, 4 and 7 give 8. The search starts from the smallest value, so a list of negative
// orders works as well: -5 alone gives -4.
std::int64_t next_sort_order(const std::vector<QuickCommandItem>& stored) noexcept {
  if (stored.empty()) return 0;
  std::int64_t largest = std::numeric_limits<std::int64_t>::min();
  for (const auto& c : stored) largest = std::max(largest, c.sort_order);
  // No room above the largest value: the new command shares its place rather than wrapping to
  // the front.
  return largest == std::numeric_limits<std::int64_t>::max() ? largest : largest + 1;
}

// Editing keeps the command's id and place. A selected id that is no longer stored is still used,
// but gets a place at the end like a new command. The title is trimmed; the command and a group
// name that is not blank are kept exactly as typed.
QuickCommandItem item_from_form(const Form& form, const std::optional<std::string>& selected_id,
                                const std::vector<QuickCommandItem>& stored, std::string new_id) {
  QuickCommandItem item;
  std::optional<std::int64_t> kept;
  if (selected_id) {
    auto it = std::find_if(stored.begin(), stored.end(), [&](const auto& c) { return c.id == *selected_id; });
    if (it != stored.end()) kept = it->sort_order;
  }
  item.id = selected_id ? *selected_id : std::move(new_id);
  item.group_name = trim_whitespace(form.group_name).empty() ? std::string(kDefaultGroup) : form.group_name;
  item.title = std::string(trim_whitespace(form.title));
  item.command = form.command;
  item.auto_enter = form.auto_enter;
  item.sort_order = kept ? *kept : next_sort_order(stored);
  item.updated_at = 0;
  return item;
}

std::string new_id() {
  std::string text = Uuid::random().text();
  // toupper is undefined for negative values other than EOF, and plain char may be signed, hence
  // the detour through unsigned char.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace quick_commands

// ---- the bar ------------------------------------------------------------------------------------------

QuickCommandsBar::~QuickCommandsBar() = default;

QuickCommandsBar::QuickCommandsBar(AppStore& store, WorkspaceUIState& ui) : store_(store), ui_(ui) {
  subscriptions_.push_back(store_.quick_commands.observe([this](const std::vector<QuickCommandItem>& commands) {
    // Every assignment is announced; only a list that differs recomputes the chips.
    if (last_commands_ == commands) return;
    refresh();
  }));
  // A new selection always recomputes, with no comparison, since the same commands give other
  // chips under another group.
  subscriptions_.push_back(selected_group.observe([this](const std::string&) { refresh(); }));
  refresh();
}

// When the selected group has vanished, the selection is reset and its observer calls this method
// again. That inner call finds the entry for all groups, which is always present, fills the chips
// and notifies; the outer call returns so that listeners hear of it once.
void QuickCommandsBar::refresh() {
  last_commands_ = *store_.quick_commands;
  auto groups = quick_commands::groups(*last_commands_);
  if (std::find(groups.begin(), groups.end(), *selected_group) == groups.end()) {
    // Stored before the selection changes, so whatever that change triggers already sees the new
    // list.
    groups_ = groups;
    selected_group.set(std::string(quick_commands::kAllGroups));  // refreshes again
    return;
  }
  groups_ = std::move(groups);
  visible_ = quick_commands::visible_commands(*last_commands_, *selected_group);
  ++refreshes_;
  refreshed.notify();
}

// The target is checked first, so without a usable pane the person gets the refusal and no
// question about lines.
void QuickCommandsBar::send(const QuickCommandItem& command) {
  const auto target = quick_commands::focused_target(*store_.sessions, store_.active_tab());
  if (target.refusal) {
    ui_.toast_presenter().show_failure(quick_commands::refusal_text(*target.refusal), kToastDuration);
    return;
  }
  switch (quick_commands::typing(command)) {
    case quick_commands::Typing::Types: break;
    // Nothing is sent yet. The command waits here as a copy, so a change to the stored list does
    // not alter the text being confirmed.
    case quick_commands::Typing::ShowsLinesFirst: lines_to_confirm.set(command); return;
    case quick_commands::Typing::Held:
      // The person did not put these keys there on this device.
      ui_.toast_presenter().show_failure(quick_commands::held_text(command), kToastDuration);
      return;
  }
  store_.live().send_input(*target.session_id, typed_into(command, *target.session_id));
}

// Only text that leaves Enter to the person depends on the session, which is why the live session
// shapes it by id.
std::string QuickCommandsBar::typed_into(const QuickCommandItem& command, std::uint32_t session_id) const {
  if (command.auto_enter) return quick_commands::typed_text(command);
  return store_.live().typed_without_enter(session_id, command.command);
}

quick_commands::LinesQuestion QuickCommandsBar::question(const QuickCommandItem& command,
                                                         const LanguageStore& language) const {
  // The wording follows the pane focused now. bracketed_paste is a callable that may be unset, so
  // it is tested before it is called; unset counts as no paste, as does a refused target.
  const auto target = quick_commands::focused_target(*store_.sessions, store_.active_tab());
  const bool as_paste = !command.auto_enter && target.session_id && store_.live().bracketed_paste &&
                        store_.live().bracketed_paste(*target.session_id);
  return quick_commands::lines_question(command, language, as_paste);
}

void QuickCommandsBar::confirm_lines() {
  // Copied before the clear, which would discard it. Clearing first also means a second
  // confirmation finds nothing and sends nothing twice.
  auto command = *lines_to_confirm;
  lines_to_confirm.set(std::nullopt);
  if (!command) return;
  // The focus may have moved while the person read the lines: the pane that has it now.
  const auto target = quick_commands::focused_target(*store_.sessions, store_.active_tab());
  // The question is already gone at this point, but the command keeps its synced mark, so the next
  // click asks again.
  if (target.refusal) {
    ui_.toast_presenter().show_failure(quick_commands::refusal_text(*target.refusal), kToastDuration);
    return;
  }
  store_.live().send_input(*target.session_id, typed_into(*command, *target.session_id));
  // With the mark cleared, typing() answers Types for this text, which is what stops the question
  // on later clicks.
  command->text_from_sync = false;
  // Seen and run here: the person's own from now on, so it is not asked again. A failed save
  // only means the next click asks once more.
  auto task = [](AppStore& store, QuickCommandItem item) -> asio::awaitable<void> {
    try {
      (void)co_await store.editing().upsert_quick_command(std::move(item));
    } catch (...) {
    }
  };
  // The lambda captures nothing and takes its data as parameters: a coroutine keeps parameters in
  // its own frame, while captures would die with the lambda object when this function returns. The
  // store is passed by reference and must outlive the task.
  store_.guard().spawn(task(store_, std::move(*command)), "keep a quick command run here");
}

void QuickCommandsBar::cancel_lines() { lines_to_confirm.set(std::nullopt); }

void QuickCommandsBar::open_manager() { ui_.is_quick_command_manager_presented.set(true); }

// ---- the manager --------------------------------------------------------------------------------------

QuickCommandManager::QuickCommandManager(AppStore& store, WorkspaceUIState& ui) : store_(store), ui_(ui) {}

// Running tasks hold a weak pointer to this flag. Expired or false both tell them that the manager
// is gone.
QuickCommandManager::~QuickCommandManager() { *alive_ = false; }

// Selecting nothing, or an id that is not stored, changes the selection but leaves the form's
// text; reset_form clears both. A stored id overwrites unsaved edits in the form.
void QuickCommandManager::select(std::optional<std::string> id) {
  selected_id.set(id);
  if (!id) return;
  const auto& stored = *store_.quick_commands;
  auto it = std::find_if(stored.begin(), stored.end(), [&](const auto& c) { return c.id == *id; });
  if (it == stored.end()) return;
  form.set(quick_commands::Form{it->group_name, it->title, it->command, it->auto_enter});
}

void QuickCommandManager::reset_form() {
  selected_id.set(std::nullopt);
  form.set(quick_commands::Form{});
}

void QuickCommandManager::save() {
  if (!can_save()) return;
  is_saving.set(true);
  // The item is built before the task starts, so typing during the save does not change what is
  // saved. The fresh id goes unused when a command is selected.
  QuickCommandItem item = quick_commands::item_from_form(*form, *selected_id, *store_.quick_commands, make_id());
  auto task = [](AppStore& store, WorkspaceUIState& ui, std::weak_ptr<bool> alive, QuickCommandManager* self,
                 QuickCommandItem item) -> asio::awaitable<void> {
    std::optional<QuickCommandItem> saved;
    std::string failure;
    try {
      saved = co_await store.editing().upsert_quick_command(std::move(item));
    } catch (...) {
      failure = AppStore::describe(std::current_exception());
    }
    // The toast shows even when the sheet has closed meanwhile.
    if (saved)
      ui.toast_presenter().show(TL("Saved quick command \"", "已保存快捷命令“") + saved->title + TL("\"", "”"),
                                kToastDuration);
    else
      ui.toast_presenter().show_failure(TL("Save failed: ", "保存失败：") + failure, kToastDuration);
    // self may be dangling after the await, so nothing above this check may touch it. The store
    // and the UI state are used regardless and must outlive the task.
    if (auto a = alive.lock(); !a || !*a) co_return;
    // A new command has no selection yet, so its saved id is selected here. After an edit the ids
    // already match, and skipping select keeps what was typed meanwhile.
    if (saved && *self->selected_id != saved->id) self->select(saved->id);
    self->is_saving.set(false);
  };
  store_.guard().spawn(task(store_, ui_, alive_, this, std::move(item)), "save quick command");
}

void QuickCommandManager::delete_selected() {
  if (!*selected_id) return;
  auto task = [](AppStore& store, WorkspaceUIState& ui, std::weak_ptr<bool> alive, QuickCommandManager* self,
                 std::string id) -> asio::awaitable<void> {
    std::string failure;
    bool done = false;
    try {
      // The id is the coroutine's own copy, so a selection that changes during the delete does not
      // redirect it.
      co_await store.editing().delete_quick_command(id);
      done = true;
    } catch (...) {
      failure = AppStore::describe(std::current_exception());
    }
    if (done) {
      // Only the form depends on the manager being alive; the toast is shown either way. A failed
      // delete leaves selection and form as they were.
      if (auto a = alive.lock(); a && *a) self->reset_form();
      ui.toast_presenter().show(TL("Deleted quick command", "已删除快捷命令"), kToastDuration);
    } else {
      ui.toast_presenter().show_failure(TL("Delete failed: ", "删除失败：") + failure, kToastDuration);
    }
  };
  store_.guard().spawn(task(store_, ui_, alive_, this, **selected_id), "delete quick command");
}

}  // namespace quarrin::app

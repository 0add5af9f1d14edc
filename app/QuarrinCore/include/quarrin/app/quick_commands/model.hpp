#pragma once
// The quick commands bar and its manager sheet without their widgets.
//
// The bar offers the saved commands as chips, narrowed to one group: a click types the command
// into the focused pane of the active tab, unless its text came from another device with control
// characters besides line breaks in it; one of several lines from another device shows its lines
// first, once. `quick_commands::` holds its rules as plain functions
// (the group list, the chip order, which session a click goes to and why it is refused, what is
// typed); `QuickCommandsBar` is one shown bar's state, its cached groups and chips recomputed
// only when the store's list or the chosen group changes.
//
// The manager sheet lists the commands and edits one at a time; `QuickCommandManager` is its
// form, the save rules (trimmed title, "Default" for a blank group, the command exactly as typed,
// the next sort order) and its save and delete through the store. A save or delete under way
// when the sheet closes still ends with its toast.
//
// Titles, groups and commands are shown as plain text by the views. Main thread only.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/app/records/records.hpp"
#include "quarrin/app/support/published.hpp"
#include "quarrin/app/store/store_records.hpp"

namespace quarrin::app {

class AppStore;
class LanguageStore;
class WorkspaceUIState;

namespace quick_commands {

using Sessions = std::map<std::uint32_t, SessionInfo>;

// The group choice that shows every command; never translated (only its label is).
inline constexpr std::string_view kAllGroups = "All";
// A blank group field saves into this group.
inline constexpr std::string_view kDefaultGroup = "Default";

// "All", then each distinct group name once, ascending by code point (so "Ops" before "db").
std::vector<std::string> groups(const std::vector<QuickCommandItem>& commands);
// The commands of the group (all for "All"), by sort order, then by title without regard to case
// in the user's locale; commands equal on both keep the store's order.
std::vector<QuickCommandItem> visible_commands(const std::vector<QuickCommandItem>& commands, std::string_view group);
// The picker is shown only for two groups or more besides "All".
bool shows_group_picker(const std::vector<std::string>& groups) noexcept;

// Where a click on a chip goes: the focused pane's session, or why nothing is sent.
enum class SendRefusal : std::uint8_t { NoSession, RdpPane };
struct SendTarget {
  std::optional<std::uint32_t> session_id{};
  std::optional<SendRefusal> refusal{};
};
SendTarget focused_target(const Sessions& sessions, const std::optional<TerminalTab>& active_tab);
std::string refusal_text(SendRefusal refusal);

// The words a command's title and a group name are shown in. The commands Quarrin seeds (and their
// groups) are worded in the interface language while they keep the seeded title; anything the
// user named is shown as stored.
std::string shown_title(const QuickCommandItem& command, const LanguageStore& language);
std::string shown_group(std::string_view group, const LanguageStore& language);

// What a click does with the command. A text that came from another device and holds a control
// character besides line breaks (a carriage return runs what comes before it, Escape or Ctrl-U
// rewrite the line), which the person did not put there on this device, is held; one of several
// lines from another device shows its lines first, and once the person runs it it is theirs, as
// saving it in the manager makes it.
enum class Typing : std::uint8_t { Types, ShowsLinesFirst, Held };
Typing typing(const QuickCommandItem& command) noexcept;
// The toast of a click on a held command, naming the command and what to do.
std::string held_text(const QuickCommandItem& command);
// The question before the first run of a command of several lines from another device.
struct LinesQuestion {
  std::string title;
  std::string message;  // names the command and how many lines it runs
  std::vector<std::string> lines;
  std::string run;
  std::string cancel;
};
// `as_paste`: the command goes without Enter to a program that asked for bracketed paste, where
// none of its lines runs until the person presses Enter.
LinesQuestion lines_question(const QuickCommandItem& command, const LanguageStore& language, bool as_paste = false);
// The command as stored, then a single carriage return, for a command that asks for Enter.
std::string typed_text(const QuickCommandItem& command);
// The command, then " ↵" or " (no Enter)".
std::string chip_tooltip(const QuickCommandItem& command, const LanguageStore& language);

// ---- the manager's form ---------------------------------------------------------------------------

struct Form {
  std::string group_name{kDefaultGroup};
  std::string title{};
  std::string command{};
  bool auto_enter = true;
  friend bool operator==(const Form&, const Form&) = default;
};

// Spaces and tabs only (the save button's test) / every white space and line break (the save).
std::string_view trim_blanks(std::string_view text) noexcept;
std::string_view trim_whitespace(std::string_view text) noexcept;
// The title and the command hold something besides spaces and tabs.
bool form_is_complete(const Form& form) noexcept;
// One more than the largest stored sort order (0 for none); the largest value stays itself.
std::int64_t next_sort_order(const std::vector<QuickCommandItem>& stored) noexcept;
// The record a save sends: an edited command that is still stored keeps its sort order, any
// other goes last; `id` is the selection's or a new one.
QuickCommandItem item_from_form(const Form& form, const std::optional<std::string>& selected_id,
                                const std::vector<QuickCommandItem>& stored, std::string new_id);
// A new id: a random UUID in upper case.
std::string new_id();

}  // namespace quick_commands

// One shown quick commands bar. Made afresh each time the bar is shown.
class QuickCommandsBar {
 public:
  static constexpr std::chrono::seconds kToastDuration{3};

  QuickCommandsBar(AppStore& store, WorkspaceUIState& ui);
  ~QuickCommandsBar();
  QuickCommandsBar(const QuickCommandsBar&) = delete;
  QuickCommandsBar& operator=(const QuickCommandsBar&) = delete;

  // The chosen group; a group that is gone falls back to "All" at the next refresh.
  Published<std::string> selected_group{std::string(quick_commands::kAllGroups)};
  // Announced after each recomputation of the two lists below.
  Signal<> refreshed;

  const std::vector<std::string>& groups() const noexcept { return groups_; }
  const std::vector<QuickCommandItem>& visible_commands() const noexcept { return visible_; }
  // How many times the lists were computed (one per change of the store's list or the group).
  std::size_t refresh_count() const noexcept { return refreshes_; }

  // Types the command into the focused pane, or says why not; a command of several lines from
  // another device waits in `lines_to_confirm` for the person to see its lines. One without
  // Enter goes as LiveSessionOps::typed_without_enter says: a paste where the pane's program
  // asked for one.
  void send(const QuickCommandItem& command);
  Published<std::optional<QuickCommandItem>> lines_to_confirm;
  // The question for `lines_to_confirm`, for the pane that has the focus now.
  quick_commands::LinesQuestion question(const QuickCommandItem& command, const LanguageStore& language) const;
  // Run: types it into the pane that has the focus now and saves its text as this device's own.
  void confirm_lines();
  void cancel_lines();
  void open_manager();

 private:
  void refresh();
  // What goes into the session for the command.
  std::string typed_into(const QuickCommandItem& command, std::uint32_t session_id) const;

  AppStore& store_;
  WorkspaceUIState& ui_;
  std::vector<std::string> groups_;
  std::vector<QuickCommandItem> visible_;
  std::optional<std::vector<QuickCommandItem>> last_commands_;
  std::size_t refreshes_ = 0;
  std::vector<Subscription> subscriptions_;
};

// One shown quick command manager sheet.
class QuickCommandManager {
 public:
  static constexpr std::chrono::seconds kToastDuration{3};

  QuickCommandManager(AppStore& store, WorkspaceUIState& ui);
  ~QuickCommandManager();
  QuickCommandManager(const QuickCommandManager&) = delete;
  QuickCommandManager& operator=(const QuickCommandManager&) = delete;

  // The command being edited (none: a new one), also the list's selection.
  Published<std::optional<std::string>> selected_id;
  Published<quick_commands::Form> form;
  Published<bool> is_saving{false};

  bool is_editing() const { return selected_id->has_value(); }
  bool can_save() const { return !*is_saving && quick_commands::form_is_complete(*form); }

  // A row chosen in the list: its values fill the form (unsaved edits are dropped). None keeps
  // the form as it is.
  void select(std::optional<std::string> id);
  // "New Command": no selection, the form at its first values; a save in flight goes on.
  void reset_form();
  void save();
  // Deletes the command the selection names.
  void delete_selected();

  // For tests: the id the next new command gets.
  std::function<std::string()> make_id = [] { return quick_commands::new_id(); };

 private:
  AppStore& store_;
  WorkspaceUIState& ui_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quarrin::app

#pragma once
// The broadcast compose bar without its widgets: one command typed once and sent to every open
// terminal session or to a chosen few, behind an explicit confirmation whenever a production host
// is among them (the production guard).
//
// `broadcast::` holds the rules as plain functions of the store's tabs and sessions (which
// sessions are open, the targets, the production targets and their host list, the bar's texts);
// `ComposeBar` is one shown bar's state: the command, the switches, the selection kept in step
// with the open sessions, the confirmation and the send through the store (one request for the
// daemon's sessions, local shells written directly).
//
// The confirmation names its targets. Confirming sends to those of them that are still open;
// a production session that became a target after the question was asked is never sent to
// unasked: the question is asked again with the new list.
//
// Host names and the command are shown as plain text by the views. Main thread only.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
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

namespace broadcast {

using Sessions = std::map<std::uint32_t, SessionInfo>;

// Connected sessions shown in some pane of some tab, each once, neither RDP by id nor by record
// (local shells and peer shells count), by ascending session id.
std::vector<SessionInfo> open_sessions(const std::vector<TerminalTab>& tabs, const Sessions& sessions);
std::vector<std::uint32_t> ids_of(const std::vector<SessionInfo>& sessions);
// Every open session, or the open sessions selected, in open order.
std::vector<SessionInfo> targets(const std::vector<SessionInfo>& open, bool select_all,
                                 const std::set<std::uint32_t>& selected);
std::vector<SessionInfo> production_targets(const std::vector<SessionInfo>& targets);
// The host names joined with ", ".
std::string host_list(const std::vector<SessionInfo>& sessions);
// The command holds more than white space and line breaks.
bool has_command(std::string_view command) noexcept;
// The selection after the open sessions changed: only what is still open.
std::set<std::uint32_t> pruned_selection(const std::set<std::uint32_t>& selected,
                                         const std::vector<std::uint32_t>& open_ids);

// ---- texts ----------------------------------------------------------------------------------------
std::string title(const LanguageStore& language);
std::string all_open_label(std::size_t open_count, const LanguageStore& language);
std::string auto_enter_label(const LanguageStore& language);
std::string send_label(std::size_t target_count, const LanguageStore& language);
// The shortcut hint under the send button.
inline constexpr std::string_view kSendHint = "Ctrl+\u21B5";
std::string guard_strip_text(std::size_t production_count, const std::string& hosts, const LanguageStore& language);
std::string alert_title(std::size_t production_count, const LanguageStore& language);
std::string alert_message(std::size_t target_count, const std::string& hosts, const std::string& command,
                          const LanguageStore& language);
std::string cancel_label(const LanguageStore& language);
std::string confirm_label(const LanguageStore& language);

}  // namespace broadcast

// One shown compose bar. Made afresh each time the bar is shown.
class ComposeBar {
 public:
  static constexpr std::chrono::seconds kToastDuration{3};

  // The question put before a send that reaches production hosts.
  struct Confirmation {
    std::vector<std::uint32_t> target_ids{};  // what the question named, in target order
    std::size_t production_count = 0;
    std::string hosts{};
    friend bool operator==(const Confirmation&, const Confirmation&) = default;
  };

  ComposeBar(AppStore& store, WorkspaceUIState& ui);
  ~ComposeBar();
  ComposeBar(const ComposeBar&) = delete;
  ComposeBar& operator=(const ComposeBar&) = delete;

  Published<std::string> command_text;
  Published<bool> auto_enter{true};
  Published<bool> select_all_open{true};
  Published<std::set<std::uint32_t>> selected_session_ids;
  Published<bool> is_sending{false};
  // Shown while set.
  Published<std::optional<Confirmation>> confirmation;

  // ---- derived, from the store as it is now --------------------------------------------------------
  std::vector<SessionInfo> open_sessions() const;
  std::vector<SessionInfo> targets() const;
  std::vector<SessionInfo> production_targets() const;
  bool can_send() const;

  // ---- actions ------------------------------------------------------------------------------------
  void toggle_session(std::uint32_t id);
  // The send button and Ctrl+Return: asks first when a production host is a target, else sends.
  void request_broadcast();
  // "Broadcast to PROD".
  void confirm();
  // "Cancel": the command stays.
  void cancel_confirmation();
  void close();

 private:
  void on_open_sessions_maybe_changed();
  void execute(std::vector<std::uint32_t> ids);

  AppStore& store_;
  WorkspaceUIState& ui_;
  std::vector<std::uint32_t> last_open_ids_;
  std::vector<Subscription> subscriptions_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quarrin::app

#pragma once
// One port-forward drawer while it is shown: its state (filter, search, editor, busy marks), the
// flows that reach the daemon (save, start, stop, stop all, delete, keeping an unsaved session as
// a host) with their toasts, the unsaved session's callout and Esc. The list, the draft and the
// cards are rules of their own (`list.hpp`, `draft.hpp`, `card.hpp`).
//
// `PortForwardDrawer` runs its flows under a guard of its own, so a flow that is under way when
// the drawer closes still ends with its toast. Texts of hosts, rules and the daemon are shown as
// plain text by the views. Main thread only.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quarrin/app/forwards/card.hpp"
#include "quarrin/app/forwards/draft.hpp"
#include "quarrin/app/forwards/list.hpp"
#include "quarrin/app/records/records.hpp"
#include "quarrin/app/support/published.hpp"

namespace quarrin::app {

class AppStore;
class LanguageStore;
class LifetimeGuard;
class WorkspaceUIState;

namespace forward_drawer {

// ---- flows' texts -------------------------------------------------------------------------------

// Where a client reaches a started rule: "127.0.0.1:8080", "remote 0.0.0.0:9000",
// "socks5://[::1]:1080".
std::string formatted_active_label(const PortForwardItem& rule, std::optional<std::uint16_t> bound_port);
// A task's cancellation, or a daemon error whose code or message says "cancelled".
bool is_cancellation_error(const std::exception_ptr& error);
std::string delete_message(const PortForwardItem& rule, const LanguageStore& l);

// ---- an unsaved session's callout ----------------------------------------------------------------

struct CalloutText {
  std::string title{}, explanation{};
  friend bool operator==(const CalloutText&, const CalloutText&) = default;
};
// "Ephemeral SSH Session (<name>)" or the peer-desktop form, and why to save it.
CalloutText ephemeral_callout(const SessionInfo& session, const LanguageStore& l);

// ---- Esc ------------------------------------------------------------------------------------------

enum class EscapeOutcome : std::uint8_t { PassOn, CloseDrawer, CloseEditor };
EscapeOutcome escape_outcome(bool drawer_visible, bool can_dismiss, bool delete_pending, bool text_focused,
                             bool editor_open) noexcept;

}  // namespace forward_drawer

class PortForwardDrawer {
 public:
  static constexpr std::chrono::seconds kToastDuration{3};

  // What the window layer does for the drawer; tests record it.
  struct Platform {
    // Hands the address to the desktop's program for it; false when none took it.
    std::function<bool(const std::string& url)> open_url;
    std::function<void(const std::string& text)> copy_text;
  };

  PortForwardDrawer(AppStore& store, WorkspaceUIState& ui, LanguageStore& language, Platform platform);
  ~PortForwardDrawer();
  PortForwardDrawer(const PortForwardDrawer&) = delete;
  PortForwardDrawer& operator=(const PortForwardDrawer&) = delete;

  // ---- state of the shown drawer (reset each time it appears) -------------------------------------
  Published<forward_drawer::FilterTab> selected_filter{forward_drawer::FilterTab::All};
  Published<std::string> search_text;
  Published<std::optional<forward_drawer::EditorMode>> editor_mode;
  Published<std::optional<PortForwardItem>> rule_pending_delete;
  Published<std::set<std::string>> starting_rule_ids;
  Published<std::set<std::string>> stopping_rule_ids;
  Published<bool> is_stopping_all{false};
  Published<bool> is_drawer_visible{false};
  Published<forward_drawer::Draft> draft;
  Published<std::optional<std::string>> last_applied_preset_label;
  Published<bool> is_saving_draft{false};
  Published<bool> is_promoting_ephemeral_session{false};
  Published<std::optional<std::string>> draft_error;
  // A save of an open SOCKS5 proxy waits for the user's answer to this question.
  Published<std::optional<std::string>> open_proxy_question;

  // ---- derived ------------------------------------------------------------------------------------
  AppStore& store() const noexcept { return store_; }
  LanguageStore& language() const noexcept { return language_; }
  std::optional<std::string> active_host_id() const;
  std::optional<std::string> host_filter_id() const;
  std::vector<HostItem> forward_hosts() const;
  std::optional<std::string> effective_scoped_host_id() const;
  forward_drawer::ListInputs list_inputs() const;
  std::vector<PortForwardItem> filtered_rules() const;
  bool is_draft_valid() const;
  bool is_selected_draft_host_brisle() const;
  // Valid, no save running, the daemon connected.
  bool can_save() const;
  // The editor's error line: a failed save's message, else the first field the draft refuses
  // (so a disabled save button says why).
  std::optional<std::string> shown_draft_error() const;
  bool is_core_connected() const;
  // The unsaved SSH or peer shell session of the focused pane that can be kept as a host.
  std::optional<SessionInfo> active_ephemeral_session() const;

  // ---- life cycle ---------------------------------------------------------------------------------
  // Fresh state, a stale host filter dropped, and the rules and statuses refreshed when connected.
  void appear();
  void disappear();
  void close();
  void clear_host_filter();

  // ---- the editor ---------------------------------------------------------------------------------
  void begin_create();
  void begin_edit(const PortForwardItem& rule);
  void close_editor();
  // The header's "New": closes a new-rule editor, otherwise begins one.
  void toggle_create();
  // Every change of the draft goes through here, so the host and kind reactions follow it.
  void edit_draft(const std::function<void(forward_drawer::Draft&)>& change);
  void apply_preset(const forward_drawer::ServicePreset& preset);
  void save_draft(bool and_start);
  void answer_open_proxy_question(bool save);
  void add_host();

  // ---- the rules ------------------------------------------------------------------------------------
  void toggle_rule(const PortForwardItem& rule, bool enabled);
  void request_delete(const PortForwardItem& rule);
  void cancel_delete();
  void confirm_delete();
  void delete_rule(const PortForwardItem& rule);
  void stop_all_tunnels();
  void open_in_browser(const PortForwardItem& rule, std::optional<std::string> scheme);
  void open_screen_sharing(const PortForwardItem& rule);
  void copy_ssh_command(const PortForwardItem& rule);
  void copy_rdp_endpoint(const PortForwardItem& rule);
  void copy_endpoint(const PortForwardItem& rule);
  void promote_active_ephemeral_session(const SessionInfo& session);

  // Esc while the drawer is shown; true when the drawer took it.
  bool handle_escape(bool text_focused, bool can_dismiss);

 private:
  void reset_state();
  void apply_draft(forward_drawer::Draft next);
  void on_host_filter_changed();
  void on_hosts_changed();
  void on_active_host_changed();
  void toast(const std::string& text);
  // The same with the failure look.
  void toast_failure(const std::string& text);
  // Why a start failed, in the person's words (forward_drawer::failure_text).
  std::string start_failure_text(const std::exception_ptr& error) const;
  void save_after_checks(bool and_start, bool proxy_confirmed);
  void run_save(PortForwardItem rule, bool and_start);

  AppStore& store_;
  WorkspaceUIState& ui_;
  LanguageStore& language_;
  Platform platform_;
  std::optional<std::string> last_active_host_;
  std::optional<bool> pending_save_and_start_;
  std::vector<Subscription> subscriptions_;
  std::unique_ptr<LifetimeGuard> guard_;  // last: closed first
};

}  // namespace quarrin::app

#pragma once
// The port-forward drawer without its widgets: which rules it lists and how (scope, tabs, token
// search, sort), what its pills, empty state and footer say, the rule editor's draft (its checks,
// free-port suggestion, service presets, route preview and reactions to a change of host or
// kind), what each rule card shows and offers, and the flows that reach the daemon (save, start,
// stop, stop all, delete, keeping an unsaved session as a host) with their busy marks and toasts.
//
// The rules are plain functions of their inputs (`forward_drawer::`), tested without a display;
// `PortForwardDrawer` holds one drawer's state while it is shown and runs its flows under a guard
// of its own, so a flow that is under way when the drawer closes still ends with its toast.
//
// Texts of hosts, rules and the daemon are shown as plain text by the views. Main thread only.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/app/records/records.hpp"
#include "quarrin/app/support/published.hpp"

namespace quarrin::app {

class AppStore;
class LanguageStore;
class LifetimeGuard;
class WorkspaceUIState;

namespace forward_drawer {

using HostsById = std::map<std::string, HostItem>;

// ---- the drawer's own types ---------------------------------------------------------------------

enum class FilterTab : std::uint8_t { All, Active, CurrentHost };
// "all", "active", "currentHost"; any other text names none.
std::string_view filter_tab_name(FilterTab tab) noexcept;
std::optional<FilterTab> filter_tab_from_name(std::string_view name) noexcept;

// The open editor: a saved rule being edited, or a new one.
struct EditorMode {
  std::optional<PortForwardItem> editing{};  // none: a new rule

  static EditorMode create() { return {}; }
  static EditorMode edit(PortForwardItem rule) { return {std::move(rule)}; }
  bool is_create() const noexcept { return !editing.has_value(); }
  friend bool operator==(const EditorMode&, const EditorMode&) = default;
};

// The editor's fields as typed.
struct Draft {
  std::string name{};
  std::string host_id{};
  PortForwardKind kind = PortForwardKind::Local;
  std::string bind_addr = "127.0.0.1";
  std::string bind_port_text = "8080";
  std::string target_host = "127.0.0.1";
  std::string target_port_text = "80";
  bool auto_start = false;
  friend bool operator==(const Draft&, const Draft&) = default;
};

// ---- hosts and scope ----------------------------------------------------------------------------

// SSH and peer-desktop hosts carry forwards; RDP hosts never do.
bool is_forward_host(const HostItem& host) noexcept;
std::vector<HostItem> forward_hosts(const std::vector<HostItem>& hosts);
// The filter when it names a saved forward host.
std::optional<std::string> valid_host_filter_id(const std::optional<std::string>& filter, const HostsById& hosts);
// The valid filter, else the active host when it is a saved forward host.
std::optional<std::string> effective_scoped_host_id(const std::optional<std::string>& filter,
                                                    const std::optional<std::string>& active_host_id,
                                                    const HostsById& hosts);

// ---- the list -----------------------------------------------------------------------------------

struct ListInputs {
  std::vector<PortForwardItem> rules{};  // in the store's order
  HostsById hosts{};
  std::set<std::string> running_ids{};  // starting, active or reconnecting
  std::set<std::string> error_ids{};
  std::int64_t active_count = 0;  // active or reconnecting
  std::optional<std::string> host_filter_id{};
  std::optional<std::string> active_host_id{};
  FilterTab tab = FilterTab::All;
  std::string search_text{};  // as typed
};

// Running first, then by host name (the raw host id for an unknown host), bind port and title,
// names compared for the user's locale without case.
std::vector<PortForwardItem> sorted_rules(const ListInputs& in);
// The sorted rules narrowed by the host scope (which beats the tab), else by the tab, then by the
// search: every white-space separated token of the trimmed, lower-cased text is found in the
// rule's haystack.
std::vector<PortForwardItem> filtered_rules(const ListInputs& in);
// Name, title, host name, kind word, flag, bind address, bind port, target host and target port,
// joined by spaces and lower-cased.
std::string search_haystack(const PortForwardItem& rule, std::string_view host_name);

struct Pill {
  FilterTab tab = FilterTab::All;
  std::string title{};
  std::int64_t count = 0;
  friend bool operator==(const Pill&, const Pill&) = default;
};
// "All" and "Active" always; the active host's pill when it names a saved host of any kind.
std::vector<Pill> pills(const ListInputs& in, const LanguageStore& l);

struct EmptyState {
  std::string title{};
  std::string subtitle{};
  bool offers_show_all = false;  // else "New Port Forward"
  std::string button{};
};
EmptyState empty_state(const ListInputs& in, const LanguageStore& l);
// "2 active · 5 saved".
std::string footer_text(std::int64_t active, std::size_t saved, const LanguageStore& l);
// More than three rules, or a search already typed.
bool shows_search_field(std::size_t saved, std::string_view search_text) noexcept;

// ---- the draft ----------------------------------------------------------------------------------

// Without white space and line breaks (Unicode separators, U+0009..U+000D, U+0085) at either end.
std::string trimmed(std::string_view text);
// A plain IP or host name: no "://", no white space, control or format character.
bool is_valid_host_input(std::string_view text, bool allow_empty);
// The trimmed text as "+"? and decimal digits, 1..65535; leading zeros allowed.
std::optional<std::uint16_t> port_from_text(std::string_view text);
bool is_draft_valid(const Draft& draft, const HostsById& hosts);
// The first refused field's message, in the order the save checks them.
std::optional<std::string> draft_refusal(const Draft& draft, const LanguageStore& l);
// The rule a save sends: `editing`'s id, or empty for the daemon to choose one.
PortForwardItem rule_from_draft(const Draft& draft, const std::optional<PortForwardItem>& editing);
// The first port from `start` on which no saved local or dynamic rule listens; never beyond
// 65000 (or `start` when it lies above).
std::uint16_t suggest_free_local_port(const std::vector<PortForwardItem>& rules, std::uint16_t start);
Draft draft_from_rule(const PortForwardItem& rule);
// The ports of a new draft follow a kind change unless the user chose them.
void react_to_kind_change(Draft& draft, PortForwardKind to, const std::vector<PortForwardItem>& rules);

struct ServicePreset {
  std::string_view english_title, chinese_title;
  std::uint16_t local = 0, remote = 0;
  std::string_view english_label, chinese_label;
  bool enforce_loopback = false;
};
std::span<const ServicePreset> service_presets() noexcept;
// Ports from the preset (the local one made free), loopback when the preset asks, a target host
// when there is none, and the preset's name unless the user typed one.
void apply_preset(Draft& draft, std::optional<std::string>& last_applied_label, const ServicePreset& preset,
                  const std::vector<PortForwardItem>& rules, const LanguageStore& l);

// "?:?", "db:5432", "[::1]:8080".
std::string format_draft_host_port(std::string_view host, std::string_view port_text);
struct RoutePreview {
  std::string left{}, right{};
  friend bool operator==(const RoutePreview&, const RoutePreview&) = default;
};
RoutePreview route_preview(const Draft& draft, const HostsById& hosts, const LanguageStore& l);
std::string kind_helper_text(PortForwardKind kind, const LanguageStore& l);
std::string kind_segment_title(PortForwardKind kind, const LanguageStore& l);

struct BindChoice {
  std::string_view english, chinese, value;
};
std::span<const BindChoice> bind_address_choices() noexcept;
// "[PROD] name (user@host)", "[DEV] name (BR · ID 123 456 789 · Bash (Unix))".
std::string host_menu_text(const HostItem& host);

// A SOCKS5 rule listening beyond loopback (it has no password).
bool is_open_proxy(const Draft& draft);
std::string open_proxy_warning(const Draft& draft, const LanguageStore& l);

// ---- flows' texts -------------------------------------------------------------------------------

// Where a client reaches a started rule: "127.0.0.1:8080", "remote 0.0.0.0:9000",
// "socks5://[::1]:1080".
std::string formatted_active_label(const PortForwardItem& rule, std::optional<std::uint16_t> bound_port);
// A task's cancellation, or a daemon error whose code or message says "cancelled".
bool is_cancellation_error(const std::exception_ptr& error);
std::string delete_message(const PortForwardItem& rule, const LanguageStore& l);

// Loopback listening addresses: "", "127.x.y.z", "localhost", "::1", "[::1]".
bool is_loopback_bind_address(std::string_view address);
// "vnc://127.0.0.1:5901", "vnc://[::1]:5901"; none beyond loopback or outside 1..65535.
std::optional<std::string> make_loopback_vnc_url(std::string_view bind_addr, std::int64_t port);

// ---- a rule's card ------------------------------------------------------------------------------

enum class CardState : std::uint8_t { Stopped, Starting, Active, Reconnecting, Failed };
enum class QuickAction : std::uint8_t { None, Vnc, Open, CopyRdp, CopySsh };

struct CardLook {
  CardState state = CardState::Stopped;
  bool switch_on = false;
  std::string title{};
  std::string kind_chip{};  // "-L", "-R", "-D"
  std::string host_name{};  // or "Unknown Host"
  bool auto_chip = false;
  std::string auto_tooltip{};
  std::string listen_text{};
  std::string target_text{};
  std::optional<std::string> error_row{};  // failed with a message
  std::string summary{};                   // the state's words; empty while active
  std::string summary_tooltip{};
  // While active.
  std::uint32_t connections = 0;
  std::string connections_text{};  // "1 conn"
  std::string sent_text{};         // "↑1.2 MB"
  std::string received_text{};     // "↓3 kB"
  QuickAction quick = QuickAction::None;
  std::string quick_label{};
  std::string quick_tooltip{};
  std::vector<std::string> quick_menu{};  // the pill's menu items, before "Copy Address"
  bool copy_address = true;
};
// The port a client connects to: the bound one when the status has it, else the saved one.
std::uint16_t local_port(const PortForwardItem& rule, const std::optional<PortForwardRuntimeStatus>& status);
CardLook card_look(const PortForwardItem& rule, const std::optional<PortForwardRuntimeStatus>& status,
                   const std::optional<HostItem>& host, const LanguageStore& l);
// "ssh -p 2222 127.0.0.1".
std::string ssh_command(const PortForwardItem& rule, const std::optional<PortForwardRuntimeStatus>& status);
// What "Copy Address" copies for the rule's kind.
std::string copy_endpoint_text(const PortForwardItem& rule, const std::optional<PortForwardRuntimeStatus>& status);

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

/*
 * Gathers store state for the tray popover's model and carries out what the user clicks in it.
 * model() copies or points at the current store values and leaves all wording and colours to
 * tray_popover::build(). Most actions first dismiss the popover, then bring the main window
 * forward and do their work in a callback run after activation. Work that must wait for the core
 * runs as a coroutine spawned through guard_, with failures turned into toasts. The two busy flags
 * stop a second start of the same work and feed back into the next model.
 */
#include "quarrin/app/tray/tray_popover_actions.hpp"

#include "quarrin/app/records/session_ids.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/session_ops.hpp"
#include "quarrin/app/update/controller_base.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/assets.hpp"
#include "quarrin/app/store/connection.hpp"
#include "quarrin/app/store/live_session.hpp"
#include "quarrin/app/store/session_open.hpp"

namespace quarrin::app {


using tray_popover::FooterAction;

// The store, UI state, session operations and update controller are kept by reference and must
// outlive this object. The guard runs its coroutines on the store's main executor.
TrayPopover::TrayPopover(AppStore& store, WorkspaceUIState& ui, WorkspaceSessionOps& ops, UpdateController& updates,
                         std::shared_ptr<DeliveryQueue> main_queue)
    : store_(store),
      ui_(ui),
      ops_(ops),
      updates_(updates),
      queue_(std::move(main_queue)),
      guard_(std::make_unique<LifetimeGuard>(store.main().get_executor())) {}

// Marks the object as gone for the repeat queued by review_approvals(), which may still be
// waiting.
TrayPopover::~TrayPopover() { *alive_ = false; }

tray_popover::Model TrayPopover::model(bool is_dark) const {
  tray_popover::Inputs in;
  // Sessions and hosts are passed as pointers into the store; they are used only during the
  // build() call below and are not kept in the model.
  in.sessions = &*store_.sessions;
  in.hosts = &*store_.hosts;
  in.connection = *store_.connection_status;
  in.reads_only =
      store_.connection().approvals_elsewhere->has_value() && (*store_.connection().approvals_elsewhere)->reads_only;
  in.mcp = *store_.mcp_status;
  // Both kinds of approval share one banner, so 2 commands and 1 diff give 3.
  in.pending_approvals =
      static_cast<std::int64_t>(store_.pending_command_approvals->size() + store_.pending_diff_approvals->size());
  in.active_forwards = *store_.port_forward_status_store.badge_store().active_count;
  in.hub = *store_.brisle_p2p_status;
  in.update = *updates_.state;
  in.toggling_mcp = *is_toggling_mcp;
  in.reconnecting_core = *is_reconnecting_core;
  in.is_dark = is_dark;
  return tray_popover::build(in, LanguageStore::shared());
}

// The presenter is told even when the core is offline; only the status refresh needs a connection.
void TrayPopover::did_appear() {
  ui_.main_window_presenter().popover_did_appear();
  if (!store_.connection_status->is_connected()) return;
  // The store is a parameter, not a capture: parameters are copied into the coroutine, while
  // captures live in this local lambda, which is gone once the function returns.
  auto run = [](AppStore* store) -> awaitable<void> {
    try {
      co_await store->assets().refresh_mcp_status();
    } catch (...) {
      // The card keeps the last status the store holds.
    }
  };
  guard_->spawn(run(&store_), "refresh MCP status");
}

void TrayPopover::did_disappear() { ui_.main_window_presenter().popover_did_disappear(); }

// The popover closes before the window comes forward. The hooks are optional, and calling an empty
// std::function throws, hence the test before each call.
void TrayPopover::open_main_window_and_dismiss(std::function<void()> after_activate) {
  if (dismiss) dismiss();
  ui_.main_window_presenter().bring_main_window_to_front(std::nullopt, true, std::move(after_activate));
}

void TrayPopover::new_local_terminal() {
  open_main_window_and_dismiss([this] {
    // Caught inside the callback, because it is run by the presenter; the failure becomes a toast
    // instead of an exception in that code.
    try {
      ops_.open_local_session(true, std::nullopt, std::nullopt, tray_popover::kNewTerminalCols,
                              tray_popover::kNewTerminalRows);
    } catch (const std::exception& e) {
      ui_.toast_presenter().show_failure(TL("Failed to open local terminal: ", "打开本地终端失败：") + e.what(),
                                         kToastDuration);
    }
  });
}

void TrayPopover::open_port_forwards() {
  open_main_window_and_dismiss([this] { ui_.set_port_forward_drawer_presented(true, std::nullopt); });
}

void TrayPopover::open_update_settings() { open_settings(AppSettingsTab::Updates); }

// Does not go through open_main_window_and_dismiss(), as present_settings() takes the follow-up
// action itself.
void TrayPopover::open_settings(AppSettingsTab tab, std::function<void()> then) {
  if (dismiss) dismiss();
  ui_.present_settings(tab, true, std::move(then));
}

// Run twice by review_approvals(), so it must tolerate being repeated, also when nothing waits any
// more.
void TrayPopover::review_step() {
  if (activate_application) activate_application();
  // The approval panel's owner shows the waiting requests (or closes itself once none waits);
  // until there is one, the main window answers them.
  if (ui_.on_approvals_changed)
    ui_.on_approvals_changed(store_);
  else
    ui_.main_window_presenter().bring_main_window_to_front(std::nullopt, true);
}

void TrayPopover::review_approvals() {
  if (dismiss) dismiss();
  review_step();
  // The job may come due after this object is gone, so it holds only a weak reference to the flag
  // and checks it before touching this. The lock fails once the flag is freed, and a false value
  // means that the destructor has run.
  queue_->schedule(kReviewRepeat, [this, alive = std::weak_ptr<bool>(alive_)] {
    if (auto a = alive.lock(); a && *a) review_step();
  });
}

void TrayPopover::reconnect_core() {
  if (*is_reconnecting_core) return;
  // Set before the spawn, so a second click is refused at once and the offline banner can show
  // itself busy.
  is_reconnecting_core.set(true);
  auto run = [](TrayPopover* self) -> awaitable<void> {
    try {
      co_await self->store_.connection().bootstrap(AppStore::kSocketWait);
    } catch (...) {
      const std::string why = AppStore::describe(std::current_exception());
      self->ui_.toast_presenter().show_failure(TL("Failed to reconnect core: ", "重新连接核心失败：") + why,
                                               kToastDuration);
    }
    // Reached after success and failure alike, since the handler above swallows the exception;
    // otherwise the button would stay blocked.
    self->is_reconnecting_core.set(false);
  };
  guard_->spawn(run(this), "reconnect to quarrin-core");
}

// Ignored while a toggle is running or the core is offline. The success toast waits until the core
// has answered, so it is not shown for a failed switch.
void TrayPopover::set_mcp_enabled(bool enabled) {
  if (*is_toggling_mcp || !store_.connection_status->is_connected()) return;
  is_toggling_mcp.set(true);
  auto run = [](TrayPopover* self, bool on) -> awaitable<void> {
    try {
      co_await self->store_.live().set_mcp_enabled(on, std::nullopt);
      self->ui_.toast_presenter().show(on ? TL("MCP HTTP server enabled", "MCP HTTP 服务器已启用")
                                          : TL("MCP HTTP server disabled", "MCP HTTP 服务器已停用"),
                                       kToastDuration);
    } catch (...) {
      const std::string why = AppStore::describe(std::current_exception());
      self->ui_.toast_presenter().show_failure(TL("Failed to toggle MCP server: ", "切换 MCP 服务器失败：") + why,
                                               kToastDuration);
    }
    self->is_toggling_mcp.set(false);
  };
  guard_->spawn(run(this, enabled), "switch the MCP server");
}

void TrayPopover::open_mcp_setup() {
  open_main_window_and_dismiss([this] { ui_.is_mcp_settings_presented.set(true); });
}

void TrayPopover::connect_host(const HostItem& host) {
  // An RDP host without a stored keychain reference, whether absent or empty, needs a password
  // first, so this path opens the prompt instead of a session.
  if (is_rdp(host) && (!host.keychain_ref || host.keychain_ref->empty())) {
    // Copies the host, because the callback may run after the caller's reference has ended.
    open_main_window_and_dismiss([this, host] {
      ui_.rdp_password_prompt_target.set(
          RdpPasswordPromptTarget{RdpPasswordPromptTarget::OpenNewTab{host, std::nullopt}});
    });
    return;
  }
  open_main_window_and_dismiss([this, id = host.id, name = host.name] {
    auto run = [](TrayPopover* self, std::string host_id, std::string host_name) -> awaitable<void> {
      try {
        OpenSessionRequest request;
        // The id can be moved, as it is not needed again; host_name stays intact for the failure
        // messages below.
        request.host_id = std::move(host_id);
        request.in_new_tab = true;
        request.cols = tray_popover::kNewTerminalCols;
        request.rows = tray_popover::kNewTerminalRows;
        // Failure has two routes: a returned session whose id lies in the Failed range, and an
        // exception. Both end in failed_to_open(). For the first, the text falls back from error
        // message to error code to nothing.
        const SessionInfo opened = co_await self->store_.opening().open_session(std::move(request));
        // The store shows a refused open as a failed session in the new tab; say so here as well,
        // since the click happened elsewhere.
        if (session_id_range(opened.session_id) == SessionIdRange::Failed)
          self->failed_to_open(host_name, opened.error_message.value_or(opened.error_code.value_or("")));
      } catch (...) {
        self->failed_to_open(host_name, AppStore::describe(std::current_exception()));
      }
    };
    guard_->spawn(run(this, id, name), "open a host from the tray");
  });
}

void TrayPopover::failed_to_open(const std::string& name, const std::string& why) {
  ui_.toast_presenter().show_failure(TL("Failed to open " + name + ": " + why, "打开 " + name + " 失败：" + why),
                                     kToastDuration);
}

void TrayPopover::show_all_hosts() {
  open_main_window_and_dismiss([this] { ui_.set_quick_switcher_presented(true); });
}

void TrayPopover::add_host() {
  open_main_window_and_dismiss([this] {
    // Cleared first, so that no session id from an earlier edit is left when the editor target
    // changes.
    ui_.external_host_editor_session_id.set(std::nullopt);
    ui_.host_editor_target.set(HostEditorMode{HostEditorMode::Create{}});
  });
}

void TrayPopover::perform(FooterAction action) {
  switch (action) {
    case FooterAction::OpenWindow: return open_main_window_and_dismiss();
    case FooterAction::QuickSwitcher: return show_all_hosts();
    case FooterAction::PortForwards: return open_port_forwards();
    case FooterAction::AuditLogs: return open_main_window_and_dismiss([this] { ui_.is_audit_log_presented.set(true); });
    case FooterAction::HubSettings:
      return open_main_window_and_dismiss([this] { ui_.is_brisle_settings_presented.set(true); });
    case FooterAction::BastionLaunch:
      return open_main_window_and_dismiss([this] { ui_.is_external_launch_settings_presented.set(true); });
    case FooterAction::GeneralSettings: return open_settings(AppSettingsTab::General);
    case FooterAction::CheckForUpdates:
      // The state is read when the callback runs, not at the click. A check that is already busy,
      // or an update already found, is left alone instead of being started over.
      return open_settings(AppSettingsTab::Updates, [this] {
        const UpdateState state = *updates_.state;
        if (state.is_busy() || state.has_available_update()) return;
        updates_.check_for_updates(true);
      });
    case FooterAction::McpSettings: return open_mcp_setup();
    case FooterAction::Quit:
      if (dismiss) dismiss();
      // Like dismiss, the quit hook may be unset, in which case the row only closes the popover.
      if (quit) quit();
      return;
  }
}

}  // namespace quarrin::app

#pragma once
// What the tray popover's clicks do. Every way into the main window closes the popover first, has
// the presenter bring the main window forward (or open one) and only then takes its own step (a
// drawer, a sheet, the settings on a tab, a session); "Review" alone brings the application forward
// and shows the approval panel without raising the main window. The switch and the reconnect run
// one request at a time: a second click while one runs does nothing. Outcomes are told by toasts.
// Main thread only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "quarrin/app/records/records.hpp"
#include "quarrin/app/tray/model.hpp"
#include "quarrin/app/support/published.hpp"

namespace quarrin::app {

class AppStore;
class DeliveryQueue;
class LifetimeGuard;
class UpdateController;
class WorkspaceSessionOps;
class WorkspaceUIState;
enum class AppSettingsTab : std::uint8_t;

class TrayPopover {
 public:
  // "Review" activates the application again this long after the first time, since the popup's
  // dismissal may take the focus back.
  static constexpr std::chrono::milliseconds kReviewRepeat{65};
  static constexpr std::chrono::seconds kToastDuration{3};

  TrayPopover(AppStore& store, WorkspaceUIState& ui, WorkspaceSessionOps& ops, UpdateController& updates,
              std::shared_ptr<DeliveryQueue> main_queue);
  ~TrayPopover();
  TrayPopover(const TrayPopover&) = delete;
  TrayPopover& operator=(const TrayPopover&) = delete;

  // Set by the window layer.
  std::function<void()> dismiss;               // closes the popover
  std::function<void()> activate_application;  // brings the application forward without a window
  std::function<void()> quit;

  Published<bool> is_toggling_mcp{false};
  Published<bool> is_reconnecting_core{false};

  // The model for the current store, UI state and update controller.
  tray_popover::Model model(bool is_dark) const;

  // The popover was shown: the presenter recovers no window while it shows, and the MCP status is
  // refreshed when the daemon is connected (a failure keeps the last status).
  void did_appear();
  // The popover was closed: the presenter's count of shown popovers goes down, never below zero.
  void did_disappear();

  void open_main_window_and_dismiss(std::function<void()> after_activate = {});
  void new_local_terminal();
  void open_port_forwards();
  void open_update_settings();
  // The settings on `tab`, in their own window while no main window is shown (WorkspaceUIState::
  // present_settings); `then` runs once they are up.
  void open_settings(AppSettingsTab tab, std::function<void()> then = {});
  void review_approvals();
  void reconnect_core();
  void set_mcp_enabled(bool enabled);
  void open_mcp_setup();
  // An RDP host without a saved credential opens the credential prompt, never a session.
  void connect_host(const HostItem& host);
  void show_all_hosts();
  void add_host();
  void perform(tray_popover::FooterAction action);

 private:
  void review_step();
  void failed_to_open(const std::string& name, const std::string& why);
  AppStore& store_;
  WorkspaceUIState& ui_;
  WorkspaceSessionOps& ops_;
  UpdateController& updates_;
  std::shared_ptr<DeliveryQueue> queue_;
  std::unique_ptr<LifetimeGuard> guard_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quarrin::app

#pragma once
// The Quarrin program: its object graph (the store over the daemon link, the workspace state,
// the menu commands, the terminal surfaces, the resilience monitor, the main window and its
// badge, the preferences and the intake of outside launches with launch.sock), the bootstrap that
// starts or reuses quarrin-core, a second launch that shows the running program's window, and the
// bounded end:
//
//   launch.sock stopped -> teardown (sync, monitor, presenter, cursor, surfaces)
//   -> the store's shutdown raced against 2.5 s
//   -> the event loop ends -> the daemon disconnected and stopped with 0.3 s of grace.
//
// Quitting comes from the menu (Ctrl+Shift+Q), the badge's popup, closing the window where there
// is no tray, or SIGTERM, SIGINT and SIGHUP. Main thread only.
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarrin/app/support/published.hpp"

class QApplication;
class QLocalServer;
class QSocketNotifier;
class QTranslator;

namespace quarrin::app {

class AppRuntime;
class AppStore;
class UnixSocketClient;
class CoreDaemonManager;
class LocalPtyManager;
class WorkspaceUIState;
class RdpViewState;
class WorkspaceSessionOps;
class MenuCommands;
class TerminalSurfacePool;
class SessionResilienceMonitor;
class SecretServiceWatch;
class SurfacePoolAdapter;
class RdpSurfacePool;
class MainWindow;
class ApprovalBadge;
class ApprovalPanelWindows;
class DesktopAppearance;
class UpdateController;
class SettingsStore;
namespace update {
class UpdateController;
class InstallFlow;
}  // namespace update
class TrayPopover;
class ExternalLaunchCoordinator;
class ScriptingService;
class ExternalLaunchPolicyStore;
class FolderSyncManager;
class SyncRouteNotices;
struct ViewContext;
class TerminalThemeStore;
class Subscription;

class QuarrinApplication : public QObject {
 public:
  // After the QApplication exists.
  explicit QuarrinApplication(QApplication& app);
  ~QuarrinApplication() override;

  // When another instance runs, asks it to show its window and returns true: this one should end.
  static bool hand_over_to_running_instance(const std::filesystem::path& data_directory);

  // Links and connection files handed over by the desktop (the program's arguments): a link as
  // it came, a file (a path or a file:// link) as an absolute path.
  struct OutsideItem {
    std::string text;
    bool is_file = false;
  };
  static std::vector<OutsideItem> outside_items(const std::vector<std::string>& arguments,
                                                const std::filesystem::path& working_directory);
  // When another instance runs, hands it the items as one open event (and asks it to show its
  // window); true: this one should end.
  static bool hand_over_to_running_instance(const std::filesystem::path& data_directory,
                                            const std::vector<OutsideItem>& items);
  // The items this process was started with: its first event, held until the bootstrap ends.
  void open_from_outside(const std::vector<OutsideItem>& items);

  // Shows the window, starts the bootstrap and runs the event loop; returns the exit status.
  int run();
  void request_quit();

  MainWindow& window() const { return *window_; }
  AppStore& store() const { return *store_; }
  ExternalLaunchCoordinator& launches() const { return *launch_; }
  // Multi-device sync: started after the store's bootstrap, stopped in the bounded end.
  FolderSyncManager& sync() const { return *sync_; }

 private:
  void install_signal_handlers();
  void listen_for_other_instances();
  void start_bootstrap();
  // The synchronous part of the end; safe to repeat.
  void teardown();
  void on_application_state(Qt::ApplicationState state);
  std::unique_ptr<UpdateController> make_update_controller();
  // Quits for the update helper: dialogs closed first, the bounded end, and a forced exit (with
  // preferences written) when the process is still alive 5 s later.
  void relaunch_for_update();
  // Qt's own dialogs (file, colour) speak the interface language too.
  void follow_language_in_qt_dialogs();

  QApplication& app_;
  std::unique_ptr<AppRuntime> runtime_;
  std::shared_ptr<UnixSocketClient> client_;
  std::shared_ptr<CoreDaemonManager> daemon_;
  std::unique_ptr<AppStore> store_;
  std::unique_ptr<WorkspaceUIState> ui_;
  std::unique_ptr<RdpViewState> rdp_views_;  // after ui_, which it follows
  std::unique_ptr<WorkspaceSessionOps> ops_;
  std::unique_ptr<TerminalThemeStore> themes_;  // the one theme store, before every view
  std::unique_ptr<class ThemeSessionPool> theme_sessions_;
  std::unique_ptr<TerminalSurfacePool> surfaces_;
  std::unique_ptr<SurfacePoolAdapter> pool_adapter_;
  std::unique_ptr<RdpSurfacePool> rdp_surfaces_;
  std::unique_ptr<MenuCommands> menu_;
  std::unique_ptr<ViewContext> context_;
  std::unique_ptr<SessionResilienceMonitor> monitor_;
  std::unique_ptr<SecretServiceWatch> keyring_watch_;
  std::unique_ptr<DesktopAppearance> appearance_;
  std::unique_ptr<SettingsStore> update_defaults_;
  std::unique_ptr<UpdateController> updates_;
  update::UpdateController* update_controller_ = nullptr;  // updates_, as what it is
  std::unique_ptr<update::InstallFlow> install_flow_;
  std::unique_ptr<TrayPopover> tray_actions_;
  std::unique_ptr<ApprovalBadge> badge_;
  std::unique_ptr<ApprovalPanelWindows> approvals_;
  std::unique_ptr<MainWindow> window_;
  // The settings as a window of their own while it is open (it deletes itself when closed).
  QPointer<QWidget> settings_window_;
  std::shared_ptr<ExternalLaunchPolicyStore> launch_policy_;
  std::unique_ptr<ExternalLaunchCoordinator> launch_;  // after everything it points to
  std::unique_ptr<ScriptingService> scripting_;        // the session bus face of launch_
  std::vector<Subscription> theme_subscriptions_;
  std::shared_ptr<SyncRouteNotices> route_notices_;  // the store's route gate
  std::unique_ptr<FolderSyncManager> sync_;          // over the store
  std::unique_ptr<QTranslator> qt_translator_;
  std::unique_ptr<Subscription> language_subscription_;
  QLocalServer* instance_server_ = nullptr;
  QSocketNotifier* signal_notifier_ = nullptr;
  bool bootstrapped_ = false;
  bool terminating_ = false;
  bool seen_first_activation_ = false;
};

}  // namespace quarrin::app

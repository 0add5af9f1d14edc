#pragma once
// What every view of the main window reaches: the store, the workspace state with its RDP part,
// the session operations, the menu commands, the terminal surfaces, the language, the RDP canvases and, when
// the program runs one, the update controller. Owned by the application
// (application.hpp); views hold the context by reference and never outlive it.
namespace quarrin::app {

class AppStore;
class WorkspaceUIState;
class RdpViewState;
class WorkspaceSessionOps;
class MenuCommands;
class TerminalSurfacePool;
class LanguageStore;
class RdpSurfacePool;
class FolderSyncManager;
class ExternalLaunchCoordinator;
namespace update {
class UpdateController;
}

struct ViewContext {
  AppStore& store;
  WorkspaceUIState& ui;
  // The RDP sessions' overrides and windows of their own, beside the workspace state.
  RdpViewState& rdp_views;
  WorkspaceSessionOps& ops;
  MenuCommands& menu;
  TerminalSurfacePool& surfaces;
  LanguageStore& language;
  // The RDP canvases; none where no RDP pane is drawn (tests of other views).
  RdpSurfacePool* rdp_surfaces = nullptr;
  update::UpdateController* updates = nullptr;
  // Multi-device sync; none in tests of other views.
  FolderSyncManager* sync = nullptr;
  // Launches from outside (their policy store is what the bastion settings edit); none in tests of
  // other views.
  ExternalLaunchCoordinator* launches = nullptr;
};

}  // namespace quarrin::app

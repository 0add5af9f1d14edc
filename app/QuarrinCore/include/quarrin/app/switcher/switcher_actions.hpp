#pragma once
// What the quick switcher opens once its overlay has closed: the local terminal or a saved host,
// in a new tab or in a right split of the active tab (a new tab when no tab is open), 120 columns by
// 36 rows; an RDP host without a saved password asks for it through the credential prompt instead.
// Failures come back as a 3-second toast.
//
// The opener outlives every presentation of the overlay (the window keeps it), so work started
// just before the overlay closed still finishes and reports. Main thread only.
#include <chrono>
#include <cstdint>
#include <memory>

#include "quarrin/app/switcher/switcher_model.hpp"
#include "quarrin/base/secret.hpp"

namespace quarrin::app {
class AppStore;
class WorkspaceUIState;
class LifetimeGuard;
}  // namespace quarrin::app

namespace quarrin::app::switcher {

class SwitcherOpener {
 public:
  static constexpr std::uint16_t kCols = 120;
  static constexpr std::uint16_t kRows = 36;
  static constexpr std::chrono::milliseconds kToastDuration = std::chrono::seconds(3);

  SwitcherOpener(AppStore& store, WorkspaceUIState& ui);
  ~SwitcherOpener();
  SwitcherOpener(const SwitcherOpener&) = delete;
  SwitcherOpener& operator=(const SwitcherOpener&) = delete;

  void open(const SwitcherItem& item, bool in_split);
  // The peer target the query names: a terminal on the device or the code's peer, an SSH login
  // through the device, or a direct peer terminal (never the one-time-code path), in a new tab or
  // a right split of the active pane. The passcode goes only into the store's call; a failure is
  // a toast without it.
  void run_peer_target(const std::string& query, bool in_split, std::optional<SecretString> passcode);
  // Asks the store for the peer-desktop status as the overlay appears (throttled by the store);
  // its outcome shows only through the store.
  void refresh_peer_status();

 private:
  void toast(const std::string& text);
  AppStore& store_;
  WorkspaceUIState& ui_;
  std::unique_ptr<LifetimeGuard> guard_;
};

}  // namespace quarrin::app::switcher

#pragma once
// What the quick switcher opens once its overlay has closed: the local terminal or a saved host,
// in a new tab or in a right split of the active tab (a new tab when no tab is open), 120 columns by
// 36 rows; an RDP host without a saved password asks for it through the credential prompt instead.
// Typed peer targets go through the store's peer operations: a terminal, an SSH tunnel or an RDP
// desktop through a device or one-time code's peer, a saved device through the hub chosen for this
// connection (its stored passcode read from the keyring when none was typed), an SSH login on a
// device, and a direct address through the external-launch path. A split asks the store for an
// empty right pane first and opens the peer session into it. Failures come back as a 3-second
// toast without any secret.
//
// The opener outlives every presentation of the overlay (the window keeps it), so work started
// just before the overlay closed still finishes and reports. Main thread only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "quarrin/app/switcher/model.hpp"
#include "quarrin/base/secret.hpp"

namespace quarrin::app {
class AppStore;
class WorkspaceUIState;
class LifetimeGuard;
class DeliveryQueue;
}  // namespace quarrin::app

namespace quarrin::app::switcher {

class SwitcherOpener {
 public:
  static constexpr std::uint16_t kCols = 120;
  static constexpr std::uint16_t kRows = 36;
  static constexpr std::chrono::milliseconds kToastDuration = std::chrono::seconds(3);
  static constexpr std::chrono::milliseconds kHubSettingsDelay = std::chrono::milliseconds(80);

  SwitcherOpener(AppStore& store, WorkspaceUIState& ui);
  ~SwitcherOpener();
  SwitcherOpener(const SwitcherOpener&) = delete;
  SwitcherOpener& operator=(const SwitcherOpener&) = delete;

  void open(const SwitcherItem& item, bool in_split);
  // An accepted peer submission (the overlay has closed); the secrets travel only into the
  // store's call.
  void run_peer(PeerRequest request);
  // A refused one: its toast (the overlay stays).
  void refuse(const PeerRefused& refused);
  // Asks the store for the peer-desktop status as the overlay appears (throttled by the store);
  // its outcome shows only through the store.
  void refresh_peer_status();
  // "Switch to Built-in": the global hub mode; a failure is dropped (the status stays).
  void switch_to_builtin_hub();
  // "Manage Sorvane…" and "Configure Sorvane…", after the overlay closed: the hub settings sheet a
  // moment later.
  void open_hub_settings_later();
  // A saved device's stored secret, read off the main thread; `done` runs on the main thread with
  // it (none when it cannot be read).
  void read_saved_secret(std::string keychain_ref, std::function<void(std::optional<CredentialSecret>)> done);

  // "brisle://" + the address (a link already of that scheme kept); none when the text cannot
  // form a link (white space, control or non-ASCII characters, characters links never carry).
  static std::optional<std::string> direct_link(std::string_view addr);

 private:
  void toast(const std::string& text, std::chrono::milliseconds duration = kToastDuration);
  // The same with the failure look.
  void toast_failure(const std::string& text, std::chrono::milliseconds duration = kToastDuration);
  AppStore& store_;
  WorkspaceUIState& ui_;
  std::unique_ptr<LifetimeGuard> guard_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quarrin::app::switcher

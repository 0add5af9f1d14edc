#pragma once
// From "Install & Relaunch" to a running installer and, on success, the relaunch: counts what a
// restart would cut and asks first when anything is live, marks the controller installing, runs
// the installer off the main thread and handles its ends (relaunch, the package shown in the
// file manager, an error). Main thread only; the outside is reached through InstallFlowHooks.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/support/published.hpp"
#include "quarrin/app/update/installer.hpp"
#include "quarrin/app/update/session_snapshot.hpp"
#include "quarrin/app/update/update_controller.hpp"

namespace quarrin::app::update {

struct InstallFlowHooks {
  std::function<ActiveSessionSnapshot()> snapshot;
  // The request's running program, process id and helper folder.
  std::function<InstallRequest()> base_request;
  using InstallDone = std::function<void(std::variant<InstallOutcome, UpdateError>)>;
  // Runs install_update off the main thread; `done` runs on the main thread.
  std::function<void(InstallRequest, InstallDone)> run_installer;
  std::function<void()> relaunch;
  // Shows the file in the file manager; `done` runs on the main thread with whether one opened it.
  std::function<void(const std::filesystem::path&, std::function<void(bool opened)> done)> reveal;
  std::function<void(const std::string&, double seconds)> toast;
};

// Anything live asks first; production counts alone do not.
bool install_needs_confirmation(const ActiveSessionSnapshot& s);

struct SessionAlertTexts {
  std::string title, message, not_now, install;
};
SessionAlertTexts session_alert(const ActiveSessionSnapshot& s, const LanguageStore& l);
// A package shown instead of installed: why, where it is, and whether a file manager opened it
// (none while it is asked).
struct FallbackNote {
  FallbackReason reason = FallbackReason::DevelopmentMode;
  std::filesystem::path package{};
  std::optional<bool> shown{};
  friend bool operator==(const FallbackNote&, const FallbackNote&) = default;
};
// The toast's and the Updates page's note.
std::string fallback_text(const FallbackNote& note, const LanguageStore& l);

class InstallFlow {
 public:
  InstallFlow(UpdateController& controller, const LanguageStore& language, InstallFlowHooks hooks);

  // Installs at once when nothing is live; otherwise gives the snapshot to confirm with.
  std::optional<ActiveSessionSnapshot> request_install();
  // Starts the install of the ready package; false (nothing changes) in any other state.
  bool execute_install_now();
  ActiveSessionSnapshot snapshot() const { return hooks_.snapshot ? hooks_.snapshot() : ActiveSessionSnapshot{}; }

  // The last install showed the package instead of installing it; cleared by the next install
  // and by "Check for Updates Now".
  Published<std::optional<FallbackNote>> fallback_note{};

 private:
  UpdateController& controller_;
  const LanguageStore& language_;
  InstallFlowHooks hooks_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

 public:
  ~InstallFlow() { *alive_ = false; }
};

}  // namespace quarrin::app::update

#pragma once
// The "Bastion & External Launch" settings behind their widgets: the header's pill, the four cards
// (default link and file handlers, the launcher link and the bastion templates, the launch switches
// and trusted domains, the bridges) with their texts, state and actions, and the diagnostics
// refresh that fills them off the main thread. The switches and trusted entries are the launch
// coordinator's one policy store, so the gates see a change at once; everything else is view state
// and starts anew with each view.
//
// Default handlers are the desktop's (xdg-mime): ssh://, sftp://, rdp:// and .rdp files
// (x-scheme-handler/ssh, x-scheme-handler/sftp, x-scheme-handler/rdp, application/x-rdp);
// "Set Default" makes quarrin.desktop the default, first installing the desktop entry, its icon and
// (for .rdp files) the file types for the user when the desktop does not know them (a build run
// from its tree, or files removed). Main thread only; the system calls run on the background pool
// through ExternalLaunchSystem.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quarrin/app/support/constants.hpp"
#include "quarrin/app/launch/bridge_stubs.hpp"
#include "quarrin/app/launch/launch_policy.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/support/published.hpp"

namespace quarrin::rt {
class Runtime;
}

namespace quarrin::app {

class ToastPresenter;

inline constexpr std::string_view kQuarrinDesktopEntry = "quarrin.desktop";

// What installing Quarrin into the desktop for the user wrote (nothing: the desktop knew it all),
// or why it could not.
struct DesktopIntegration {
  std::vector<std::filesystem::path> written;
  std::optional<std::string> error;
};

// What stands at one of the launcher's link places: where it leads (the file at the end of its
// links, or what a link that leads nowhere names) and whether that is the launcher of a Quarrin
// (quarrin-cli beside its quarrin-core, as a build folder and scripts/install lay them out).
struct CliLinkFound {
  std::filesystem::path place;
  std::string leads_to;
  bool launcher = false;
  friend bool operator==(const CliLinkFound&, const CliLinkFound&) = default;
};

// ---- the system ------------------------------------------------------------------------------------

// What the view asks of the desktop and the file system; blocking, called off the main thread.
class ExternalLaunchSystem {
 public:
  virtual ~ExternalLaunchSystem() = default;
  // The desktop entry that opens a MIME type now ("quarrin.desktop"), or none.
  virtual std::optional<std::string> default_handler(const std::string& mime_type) = 0;
  // The Name of an installed desktop entry, or none.
  virtual std::optional<std::string> desktop_entry_name(const std::string& entry_id) = 0;
  // Makes quarrin.desktop the default for the type; an error text on failure.
  virtual std::optional<std::string> set_default_handler(const std::string& mime_type) = 0;
  // What the desktop needs before Quarrin can handle the type: the desktop entry and its icon,
  // and for a file type its definition, each installed for the user (under $XDG_DATA_HOME, the
  // desktop's caches refreshed) where the desktop has none.
  virtual DesktopIntegration install_desktop_integration(const std::string& mime_type) {
    (void)mime_type;
    return {};
  }
  // Whether the desktop's shared MIME database defines the type (files of it are recognised).
  virtual bool knows_mime_type(const std::string& mime_type) {
    (void)mime_type;
    return true;
  }
  virtual std::optional<std::filesystem::path> locate_cli() = 0;
  // Where a link to the launcher may stand: the preferred place, then the home folder's
  // .local/bin/quarrin (the one scripts/install makes).
  virtual std::vector<std::filesystem::path> cli_link_places() = 0;
  // Whether `link` leads to `binary` itself (the same file, whatever links lie between).
  virtual bool leads_to(const std::filesystem::path& link, const std::filesystem::path& binary) {
    std::error_code ec;
    return std::filesystem::equivalent(link, binary, ec) && !ec;
  }
  virtual std::filesystem::path install_cli_symlink(const std::string& binary) = 0;  // throws BridgeStubError
  // What stands at `place`; none when nothing does.
  virtual std::optional<CliLinkFound> find_cli_link(const std::filesystem::path& place);
  virtual BridgeStubManager& bridges() = 0;
};

// xdg-mime, the XDG data folders' applications, the daemon's launcher search from the running
// executable's folder, and the bridges folder of the environment.
std::unique_ptr<ExternalLaunchSystem> make_desktop_external_launch_system(Environment env,
                                                                          std::filesystem::path executable_dir);

// ---- default handlers --------------------------------------------------------------------------------

struct DefaultHandlerStatus {
  std::string id;     // "ssh", "sftp", "rdp", "rdp-file"
  std::string label;  // "ssh://", "sftp://", "rdp://", ".rdp Files"
  std::string detail;
  std::string mime_type;         // "x-scheme-handler/ssh", ..., "application/x-rdp"
  std::string current_app_name;  // the handler's Name, or "None"
  bool is_quarrin_default = false;
  friend bool operator==(const DefaultHandlerStatus&, const DefaultHandlerStatus&) = default;
};
std::vector<DefaultHandlerStatus> compute_default_handler_statuses(ExternalLaunchSystem& system, UiLanguage language);

// ---- launcher templates ------------------------------------------------------------------------------

enum class BastionLauncherTemplate : std::uint8_t { JumpServer, SecureCrt, XshellPutty, TeleportTailscale };
inline constexpr BastionLauncherTemplate kAllBastionTemplates[] = {
    BastionLauncherTemplate::JumpServer, BastionLauncherTemplate::SecureCrt, BastionLauncherTemplate::XshellPutty,
    BastionLauncherTemplate::TeleportTailscale};
std::string template_title(BastionLauncherTemplate t, UiLanguage language);
std::string template_instructions(BastionLauncherTemplate t, std::string_view cli_path, UiLanguage language);
// The lines to paste, the path as given (unquoted), joined by line feeds, no final line feed.
std::string template_snippet(BastionLauncherTemplate t, std::string_view cli_path);

// The link that leads to the launcher, when there is one; else the launcher found; else the
// preferred link's path.
std::string effective_cli_command_path(const std::optional<std::string>& link,
                                       const std::optional<std::string>& detected);

// Linked: a link leads to this launcher or to another Quarrin's; LinkElsewhere: a link stands
// there but leads to something else (or nowhere).
enum class LauncherState : std::uint8_t { Linked, LinkElsewhere, BinaryFound, NotBuilt };
LauncherState launcher_state(const std::optional<std::string>& link, const std::optional<std::string>& detected,
                             const std::optional<CliLinkFound>& found = std::nullopt);
// `link`: the link named (the one that leads to a launcher when Linked, the one found when
// LinkElsewhere).
std::string launcher_status_text(LauncherState state, UiLanguage language, std::string_view link = {});
// A path as the card shows it: in the home folder `home`, from "~" ("~/.local/bin/quarrin").
std::string shown_path(std::string_view path, std::string_view home);
// The card's path line for a link found: the link and where it leads ("~/.local/bin/quarrin ->
// ~/.local/opt/quarrin/versions/1/bin/quarrin-cli").
std::string launcher_link_line(const CliLinkFound& found, std::string_view home);

// ---- the switches ------------------------------------------------------------------------------------

struct PolicyToggle {
  std::string title;
  std::string subtitle;
  bool ExternalLaunchSettings::*field;
};
std::vector<PolicyToggle> policy_toggles(UiLanguage language);

// ---- the model ---------------------------------------------------------------------------------------

class ExternalLaunchSettingsModel {
 public:
  static constexpr std::chrono::milliseconds kToast{3000};
  static constexpr std::chrono::milliseconds kCopiedMark{2000};

  // `spawn` starts a main-thread task (the widget ties it to itself); the system calls run on
  // `background`.
  ExternalLaunchSettingsModel(ExternalLaunchPolicyStore& policy, std::shared_ptr<ExternalLaunchSystem> system,
                              rt::Runtime& background, ToastPresenter& toasts,
                              std::function<void(boost::asio::awaitable<void>)> spawn);
  ~ExternalLaunchSettingsModel();

  ExternalLaunchPolicyStore& policy() noexcept { return policy_; }
  ExternalLaunchSystem& system() noexcept { return *system_; }

  // ---- state (read by the widgets; `changed` fires after every change) ----
  std::vector<DefaultHandlerStatus> handler_statuses;
  std::optional<std::string> updating_handler_id;
  // The files the last "Set Default" installed for the user, joined, to show where they went.
  std::optional<std::string> install_feedback;
  BastionLauncherTemplate selected_template = BastionLauncherTemplate::JumpServer;
  std::optional<BastionLauncherTemplate> copied_template;
  std::optional<std::string> detected_cli_binary_path;
  // The link (of cli_link_places) that leads to the launcher found, or else to another Quarrin's
  // launcher: nothing to install then.
  std::optional<std::string> linked_cli_path;
  // That link and where it leads; without one, the first thing found at a link place (a link to
  // another program, or one that leads nowhere). The card names it.
  std::optional<CliLinkFound> found_cli_link;
  bool is_installing_symlink = false;
  std::optional<std::string> cli_feedback_message;
  bool cli_feedback_is_error = false;
  std::string new_trusted_domain;
  std::vector<BridgeStubStatus> bridge_statuses;
  std::optional<BridgeStubKind> busy_bridge_kind;
  std::optional<std::string> bridge_feedback_message;
  bool bridge_feedback_is_error = false;
  int refreshes_finished = 0;  // for tests and the window cases
  Signal<> changed;

  bool url_handlers_active() const { return policy_.settings().enable_external_url_launch; }
  std::string effective_cli_command_path() const;

  // ---- actions ----
  // Cancels a running refresh; only the latest one that is still current writes the state.
  void refresh_all_diagnostics();
  // The Refresh buttons: a refresh and, at once, the toast.
  void refresh_pressed();
  // The view left the screen: a running refresh is dropped.
  void cancel_refresh();

  void set_as_default_handler(const std::string& id);

  void select_template(BastionLauncherTemplate t);
  // The snippet for the clipboard; marks it copied and shows the toast. The view calls
  // `copied_mark_elapsed` kCopiedMark later.
  std::string copy_template();
  void copied_mark_elapsed();
  void install_cli_symlink();

  void set_policy_flag(bool ExternalLaunchSettings::*field, bool value);
  void add_trusted_domain_from_draft();
  void remove_trusted_domain(const std::string& entry);

  void install_bridge(BridgeStubKind kind);
  void remove_bridge(BridgeStubKind kind);
  // The folder to show: the first status's folder, else the manager's; created when missing.
  std::filesystem::path reveal_bridges_folder();

 private:
  boost::asio::awaitable<void> run_refresh(std::uint64_t generation);
  void notify() { changed.notify(); }

  ExternalLaunchPolicyStore& policy_;
  std::shared_ptr<ExternalLaunchSystem> system_;
  rt::Runtime& background_;
  ToastPresenter& toasts_;
  std::function<void(boost::asio::awaitable<void>)> spawn_;
  std::uint64_t refresh_generation_ = 0;
  Subscription policy_subscription_;
};

}  // namespace quarrin::app

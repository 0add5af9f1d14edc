#pragma once
// Bridges: small executable scripts named after other clients (SecureCRT, iTerm, Xshell, mstsc) that
// bastion portals and their launchers start by name. A bridge sets QUARRIN_BRIDGE_DIALECT to the
// client's dialect and replaces itself with the launcher (quarrin-cli) under the client's name,
// passing every argument on; the launcher reads them in that client's dialect and hands the launch
// to the application over launch.sock, where it is gated like any other.
//
// Bridges live in one folder ($XDG_DATA_HOME/Quarrin/bridges), mode 0755, each written
// atomically. The user puts the folder on PATH or points the bastion at a bridge's file. Nothing
// is ever written outside that folder, nor under /usr. The launcher a bridge runs is found like
// the daemon (never in the current directory) and must be owned by the user or root and be
// writable by neither group nor others, nor its folder.
//
// Synchronous file-system work, on a background thread; no state after construction.
#include <array>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/app/support/constants.hpp"
#include "quarrin/app/support/language.hpp"

namespace quarrin::app {

enum class BridgeStubKind : std::uint8_t { SecureCrt, ITerm, Xshell, Mstsc };
inline constexpr std::array<BridgeStubKind, 4> kAllBridgeStubKinds{BridgeStubKind::SecureCrt, BridgeStubKind::ITerm,
                                                                   BridgeStubKind::Xshell, BridgeStubKind::Mstsc};

// "securecrt", "iterm", "xshell", "mstsc": also the dialect the launcher is given.
std::string_view bridge_id(BridgeStubKind kind) noexcept;
// "SecureCRT", "iTerm2", "Xshell", "Windows App / MSTSC".
std::string_view bridge_display_name(BridgeStubKind kind) noexcept;
// The bridge's file name, which is also the name the launcher runs under: "SecureCRT", "iTerm",
// "Xshell", "mstsc".
std::string_view bridge_file_name(BridgeStubKind kind) noexcept;
// What the real client handles (informational): securecrt; none; xshell, xftp and .xsh; rdp, ms-rd
// and .rdp.
std::vector<std::string_view> bridge_url_schemes(BridgeStubKind kind);
std::vector<std::string_view> bridge_file_extensions(BridgeStubKind kind);
std::string bridge_subtitle(BridgeStubKind kind, UiLanguage language);
// "dev.quarrin.Quarrin.bridge." and the id.
std::string bridge_identifier(BridgeStubKind kind);

struct BridgeStubStatus {
  BridgeStubKind kind = BridgeStubKind::SecureCrt;
  bool is_installed = false;
  std::filesystem::path install_path{};                  // the bridge's file, installed or not
  std::optional<std::string> conflicting_system_path{};  // the real client, when found
  bool has_native_app_conflict() const noexcept { return conflicting_system_path.has_value(); }
  friend bool operator==(const BridgeStubStatus&, const BridgeStubStatus&) = default;
};

class BridgeStubError : public std::exception {
 public:
  enum class Kind : std::uint8_t {
    InvalidCliBinaryPath,   // "Invalid quarrin CLI binary path: "
    UnsafeDestinationPath,  // "Refusing to modify destination outside the Quarrin bridges folder: "
    SymlinkInstallFailed,   // "Failed to install quarrin CLI symlink: "
    BridgeCreationFailed,   // "Failed to create Quarrin bridge: "
    BridgeRemovalFailed,    // "Failed to remove Quarrin bridge: "
  };
  BridgeStubError(Kind kind, std::string text);
  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  Kind kind_;
  std::string text_;
  std::string description_;
};

class BridgeStubManager {
 public:
  // The real client's path for a kind, or none.
  using ConflictChecker = std::function<std::optional<std::string>(BridgeStubKind)>;

  // $XDG_DATA_HOME/Quarrin/bridges, else ~/.local/share/Quarrin/bridges.
  static std::filesystem::path default_bridges_directory(const Environment& env);
  static constexpr std::string_view kPreferredLinkPath = "/usr/local/bin/quarrin";
  // ~/.local/bin/quarrin.
  static std::filesystem::path default_fallback_link_path(const Environment& env);

  // Without a checker: the kind's file name on PATH, outside the bridges folder.
  explicit BridgeStubManager(std::filesystem::path bridges_directory, ConflictChecker checker = {},
                             Environment environment = process_environment());

  const std::filesystem::path& bridges_directory() const noexcept { return dir_; }
  std::filesystem::path bridge_path(BridgeStubKind kind) const;
  // One per kind, in kind order; installed means the file exists and may be run.
  std::vector<BridgeStubStatus> list_statuses() const;
  // Writes (or replaces) the bridge pointing at the launcher; returns its path.
  std::filesystem::path install_bridge(BridgeStubKind kind, std::string_view cli_binary_path) const;
  // A bridge that is not there is no error.
  void remove_bridge(BridgeStubKind kind) const;

  // The script: "#!/bin/bash", the comment line, the dialect's export, and exec -a of the
  // launcher with every argument (the path in single quotes, each quote in it as '\'').
  static std::string build_bridge_script(BridgeStubKind kind, std::string_view cli_binary_path);

  // The launcher to link or to run from a bridge (CoreDaemonManager::locate_cli_binary).
  static std::optional<std::filesystem::path> locate_quarrin_cli_binary(const Environment& env,
                                                                        const std::filesystem::path& executable_dir);
  // Links the launcher at the preferred place or, failing that, at the fallback (the home
  // folder's .local/bin/quarrin when none is given); returns the link made.
  static std::filesystem::path install_cli_symlink(std::string_view binary_path, const std::filesystem::path& preferred,
                                                   const std::optional<std::filesystem::path>& fallback,
                                                   const Environment& env = process_environment());

 private:
  void check_contained(const std::filesystem::path& path) const;

  std::filesystem::path dir_;
  ConflictChecker checker_;
  Environment env_;
};

}  // namespace quarrin::app

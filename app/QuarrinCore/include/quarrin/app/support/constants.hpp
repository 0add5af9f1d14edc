#pragma once
// The names that tie the application's pieces together, and to quarrin-core: file and socket
// names in the data directory, keyring service and account names, identifiers and default
// ports. They are part of the contract between the two processes and find existing keyring
// items and sync records, so they never change between releases.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "quarrin/base/version.hpp"

namespace quarrin::app {

using Environment = std::map<std::string, std::string>;

namespace QuarrinConstants {

inline constexpr std::string_view kAppName = "Quarrin";  // also the data directory's name
inline constexpr std::string_view kBundleId = "dev.quarrin.Quarrin";

inline constexpr std::string_view kGuiSocketName = "gui.sock";
inline constexpr std::string_view kMcpSocketName = "mcp.sock";
inline constexpr std::string_view kLaunchSocketName = "launch.sock";
inline constexpr std::string_view kDbFileName = "quarrin.db";
inline constexpr std::string_view kLockFileName = "core.lock";

inline constexpr std::string_view kKeyringCredentialService = "dev.quarrin.Quarrin.credential";
inline constexpr std::string_view kKeyringMcpService = "dev.quarrin.Quarrin.mcp";
inline constexpr std::string_view kKeyringMcpTokenAccount = "bearer_token";
inline constexpr std::string_view kKeyringSyncService = "dev.quarrin.Quarrin.sync";
inline constexpr std::string_view kKeyringSyncPassphraseAccount = "icloud_e2ee_passphrase";
inline constexpr std::string_view kBrisleP2pSecretPrefix = "brisle-p2p:";  // the hub node's id follows

inline constexpr std::string_view kSyncFolderName = "QuarrinSync";

inline constexpr std::string_view kDefaultMcpHttpBind = "127.0.0.1";
inline constexpr std::uint16_t kDefaultMcpHttpPort = 18790;
inline constexpr std::string_view kDefaultTovanProxyAddr = "127.0.0.1:18080";
inline constexpr std::uint16_t kDefaultBrisleSignalPort = 28416;
inline constexpr std::uint16_t kDefaultBrisleRelayPort = 28417;
inline constexpr std::uint16_t kDefaultBrisleDirectPort = 28418;

static_assert(kKeyringCredentialService.starts_with(kBundleId) && kKeyringMcpService.starts_with(kBundleId) &&
              kKeyringSyncService.starts_with(kBundleId));

}  // namespace QuarrinConstants

namespace QuarrinCoreVersion {
// The quarrin-core this build of the application expects.
inline constexpr std::string_view kCurrent = quarrin::kProjectVersion;
}  // namespace QuarrinCoreVersion

namespace QuarrinPaths {

inline constexpr std::string_view kGuiSocketName = QuarrinConstants::kGuiSocketName;
inline constexpr std::string_view kMcpSocketName = QuarrinConstants::kMcpSocketName;
inline constexpr std::string_view kLaunchSocketName = QuarrinConstants::kLaunchSocketName;

// The data directory the daemon uses by default too: $XDG_DATA_HOME/Quarrin when that variable
// holds an absolute path, else ~/.local/share/Quarrin (the home from HOME, else the user
// database). Nothing is created. Empty when no home can be found.
std::filesystem::path default_data_directory(const Environment& env);
std::filesystem::path default_data_directory();  // from the process environment

std::filesystem::path default_launch_socket_path();
std::filesystem::path launch_socket_path(const std::filesystem::path& directory);

}  // namespace QuarrinPaths

// The process's environment as a map.
Environment process_environment();

}  // namespace quarrin::app

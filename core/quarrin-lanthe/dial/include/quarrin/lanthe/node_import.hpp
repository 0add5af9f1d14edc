#pragma once
// Self-hosted hub nodes as they reach the daemon: an import link, a bootstrap JSON document, or a
// bootstrap file another install left in the user's folders. Each becomes one node record with
// its access key held apart, under an id derived from its address and key. Also the redaction of
// secrets from texts before they are shown or logged. Everything is pure except the discovery,
// which reads files (callers run it on the blocking pool).
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/base/secret.hpp"
#include "quarrin/protocol/models/brisle.hpp"

namespace quarrin::lanthe {

inline constexpr std::uint16_t kDefaultSignalPort = 28416;
inline constexpr std::uint16_t kDefaultRelayPort = 28417;
inline constexpr std::uintmax_t kMaxBootstrapFileBytes = 262144;

struct ParsedServerImport {
  protocol::BrisleP2pNodeConfig node;
  std::optional<SecretString> access_key;
};

// Every refusal of an import, with its exact text.
class NodeImportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "host:port", IPv6 in brackets.
std::string format_host_port(std::string_view host, std::uint16_t port);
// 64 lower-case hex digits, or NodeImportError.
std::string normalize_server_pubkey_hex(std::string_view key);
// "brp2p-" and 16 hex digits; letter case never changes it.
std::string deterministic_node_id(std::string_view signal_addr, std::string_view server_pubkey_hex);
// Values of ak, code, passcode, access_key and sorvane_access_key parameters become "[REDACTED]".
std::string redact_brisle_secrets(std::string_view text);

ParsedServerImport parse_server_import_uri(std::string_view link, std::optional<std::string> name = std::nullopt,
                                           std::optional<std::string> keychain_ref = std::nullopt);
ParsedServerImport parse_server_import_json(std::string_view text, std::optional<std::string> name = std::nullopt,
                                            std::optional<std::string> keychain_ref = std::nullopt);

// Where other installs leave bootstrap files: the folders are settings. On this system the five
// candidates are looked for under the configuration home, then under the data home.
struct BootstrapSearch {
  std::string group_folder = "group.com.ostrel.shared";
  std::string product_folder = "com.ostrel.brisle";
  // The built-in hub (a file that describes it is passed over).
  std::string builtin_signal_addr = "hub.brisle.internal:28416";
  std::string builtin_server_pubkey_hex;
};

// $XDG_CONFIG_HOME (else ~/.config) and $XDG_DATA_HOME (else ~/.local/share), each with
// group/sorvane-bootstrap.json, product/sorvane-bootstrap.json, product/p2p-bootstrap.json,
// Brisle/sorvane-bootstrap.json, Brisle/p2p-bootstrap.json. Empty when no home is known.
std::vector<std::filesystem::path> default_bootstrap_paths(const BootstrapSearch& search = {});

struct BootstrapDiscovery {
  protocol::BrisleLocalBootstrapDetection detection;
  std::optional<ParsedServerImport> import;
};
// The first acceptable file of `paths` (default_bootstrap_paths when absent). Never fails.
BootstrapDiscovery detect_local_bootstrap(const std::optional<std::vector<std::filesystem::path>>& paths,
                                          const BootstrapSearch& search = {});

}  // namespace quarrin::lanthe

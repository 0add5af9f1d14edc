#pragma once
// Hub node import links ("sorvane://node/import?host=...&key=...", also "brisle://" and the paths
// "server/import" and "import"): read into a node record and the access key beside it, stripped
// of the access key before a link is shown or stored, rebuilt without it from a saved node. Pure
// (no Asio, no Qt; fuzzed); the reader throws BrisleConfigError, the others never fail.
//
// A '+' in a query value stays '+' here (percent-decoding only); the daemon's reader of the same
// links turns it into a space. Both are kept as they are, and a test pins each side.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quarrin/app/records/records.hpp"
#include "quarrin/base/secret.hpp"

namespace quarrin::app::peer {

using protocol::BrisleP2pNodeConfig;

inline constexpr std::string_view kNodeSecretPrefix = "brisle-p2p:";

struct ParsedServerImport {
  BrisleP2pNodeConfig node;
  std::optional<SecretString> access_key;  // never stored in the node
};

// `now_ms` stamps the node's updated_at (none: the clock).
ParsedServerImport parse_server_import_uri(std::string_view uri, std::optional<std::int64_t> now_ms = std::nullopt);

struct StrippedImportUri {
  std::string sanitized_uri;
  std::optional<SecretString> extracted_access_key;
};
StrippedImportUri strip_access_key_from_import_uri(std::string_view uri);

std::string build_sanitized_server_import_uri(const BrisleP2pNodeConfig& node);

// "brp2p-" and 16 lower-case hex digits: the daemon's own derivation.
std::string deterministic_node_id(std::string_view signal_addr, std::string_view server_pubkey_hex);

// 64 lower-case hex digits from 64 hex digits or 32 bytes of Base64 (either alphabet, padding
// optional); throws invalid_server_public_key.
std::string normalize_server_pubkey_hex(std::string_view key);

}  // namespace quarrin::app::peer

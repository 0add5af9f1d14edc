#pragma once
// The bridge between saved hosts and the peer session pool: the text helpers its resolutions
// share, the dial target of a quick connect, the session stages a dial reports, and the hub
// access keys learned at import and kept only in memory.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "quarrin/base/secret.hpp"
#include "quarrin/lanthe/dial_types.hpp"
#include "quarrin/protocol/models/brisle.hpp"
#include "quarrin/protocol/rpc.hpp"
#include "quarrin/ssh/stage.hpp"

namespace quarrin::daemon {

inline constexpr std::uint16_t kDirectPeerPort = 28418;

// host:port with `default_port` added when the address names none ("[v6]" gains it too; a bare
// IPv6 address is kept as it is).
std::string normalize_direct_addr(std::string_view address, std::uint16_t default_port);
// The rest of `text` after `prefix` (ASCII case ignored), or nothing.
std::optional<std::string_view> strip_prefix_ignore_case(std::string_view text, std::string_view prefix);
// Eight letters and digits, at least one letter, spaces and '-' ignored.
bool looks_like_ephemeral_code(std::string_view text);
// The dialer's stages as session stages ("path_upgraded" is not reported).
lanthe::StageCallback wrap_stage_callback(ssh::StageSink session_stage);

// The dial target of `brisle.quick_connect`'s tunnel probe; RpcError (thrown as
// rpc::RpcFailure) for what is missing.
lanthe::LantheDialTarget build_quick_connect_target(const protocol::BrisleQuickConnectParams& params);

// Hub access keys known only in memory, by node id; wiped when replaced or removed.
class VolatileNodeKeys {
 public:
  void cache(std::string node_id, SecretString key);
  // One node's key (a blank id: every key).
  void clear(std::optional<std::string> node_id);
  std::optional<SecretString> find(const std::string& node_id) const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, SecretString> keys_;
};

}  // namespace quarrin::daemon

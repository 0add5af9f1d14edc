// Snapshots stripped of what belongs to one device before they cross to another.
#include "quarrin/app/records/sync_snapshot.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <cctype>
#include <string>
#include <string_view>

#include "quarrin/app/support/constants.hpp"
#include "quarrin/app/records/launch_specs.hpp"
#include "quarrin/app/records/rdp_config.hpp"
#include "quarrin/launch/url.hpp"
#include "quarrin/base/text.hpp"

namespace quarrin::app {

namespace {

// Compared with a trimmed, lower-cased id in eligible, so this has to stay in lower case.
constexpr std::string_view kBuiltinHubId = "ostrel-builtin";
// Matched against names already decoded and lower-cased, so "Token" and "%74oken" are both caught
// by "token". Entries added here must be in lower case.
constexpr std::array<std::string_view, 4> kSecretQueryNames{"ak", "access_key", "token", "password"};

// A query item's name as a server reads it: '+' a space, %XX a byte.
std::string decoded_name(std::string_view item) {
  // An item without '=' is all name: find gives npos and substr then takes the whole item.
  std::string name(item.substr(0, item.find('=')));
  std::replace(name.begin(), name.end(), '+', ' ');
  try {
    return launch::percent_decode(name);
  } catch (const std::exception&) {
    return name;  // not a name a secret would go by
  }
}

// The URL without its secret-bearing query items, the others kept as written and in order.
std::string without_secret_query(const std::string& url) {
  // Example: "?a=1&token=x&b=2#f" becomes "?a=1&b=2#f". When no item is left, the '?' goes as
  // well.
  const auto question = url.find('?');
  if (question == std::string::npos) return url;
  const auto hash = url.find('#', question);
  const std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
  const std::string query =
      url.substr(question + 1, hash == std::string::npos ? std::string::npos : hash - question - 1);
  std::string kept;
  std::size_t at = 0;
  // The bound includes query.size() because a trailing '&' puts at exactly there; substr then
  // gives an empty item, which is dropped.
  while (at <= query.size()) {
    const auto amp = query.find('&', at);
    const std::string item = query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    const std::string name = text::ascii_lower(decoded_name(item));
    const bool secret = std::find(kSecretQueryNames.begin(), kSecretQueryNames.end(), name) != kSecretQueryNames.end();
    if (!item.empty() && !secret) kept += (kept.empty() ? "" : "&") + item;
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  return url.substr(0, question) + (kept.empty() ? "" : "?" + kept) + fragment;
}

// Has to be asked before sanitize_p2p_node, which overwrites the hub_kind and is_builtin fields
// tested here.
bool eligible(const protocol::BrisleP2pNodeConfig& node) {
  return !node.is_builtin && node.hub_kind == protocol::SorvaneKind::SelfHosted &&
         text::ascii_lower(trimmed(node.id)) != kBuiltinHubId;
}

}  // namespace

// Takes the node by value and returns the edited copy. The keychain reference follows
// has_access_key: a blank one is filled with the prefix plus the node's id, and without a key the
// reference is dropped.
protocol::BrisleP2pNodeConfig sanitize_p2p_node(protocol::BrisleP2pNodeConfig node) {
  if (node.wss_url) node.wss_url = without_secret_query(*node.wss_url);
  if (node.has_access_key) {
    if (!node.keychain_ref || trimmed(*node.keychain_ref).empty())
      node.keychain_ref = std::string(QuarrinConstants::kBrisleP2pSecretPrefix) + node.id;
  } else {
    node.keychain_ref.reset();
  }
  node.hub_kind = protocol::SorvaneKind::SelfHosted;
  node.is_builtin = false;
  return node;
}

// Edits its own copy of the snapshot. Ephemeral hosts go first, so the loop below only touches
// hosts that will be sent.
SyncSnapshot sanitized_for_cross_device_sync(SyncSnapshot out) {
  std::erase_if(out.hosts, [](const HostItem& host) { return is_ephemeral(host); });
  for (HostItem& host : out.hosts) {
    // MCP access and its policy override are cleared on every host that leaves, so neither setting
    // crosses to the other device.
    host.mcp_enabled = false;
    host.mcp_policy_override.reset();
    // The test for "rdp" keeps this from adding an RDP section to hosts that never had one.
    if (host.extra.is_object() && !host.extra.empty() && host.extra.contains("rdp"))
      set_rdp_config(host.extra, RdpConfig::from_host_extra(host.extra).for_sync());
  }
  // Rules are judged by the form of their own host_id, not by looking it up among the hosts kept
  // above.
  std::erase_if(out.port_forwards,
                [](const PortForwardItem& rule) { return protocol::is_ephemeral_host_id(rule.host_id); });
  std::erase_if(out.brisle_p2p_nodes, [](const protocol::BrisleP2pNodeConfig& node) { return !eligible(node); });
  for (auto& node : out.brisle_p2p_nodes) node = sanitize_p2p_node(std::move(node));
  // Host deletions are dropped for ephemeral ids only; tombstones of other entity types pass
  // through unchanged.
  std::erase_if(out.tombstones, [](const protocol::SyncTombstone& t) {
    return t.entity_type == protocol::SyncEntityType::Host && protocol::is_ephemeral_host_id(t.entity_id);
  });
  return out;
}

// Local nodes go in first, then remote ones compete with them by id. Both sides are filtered and
// sanitized again here, so the inputs need no preparation.
std::vector<protocol::BrisleP2pNodeConfig> merge_brisle_p2p_nodes(
    const std::vector<protocol::BrisleP2pNodeConfig>& local, const std::vector<protocol::BrisleP2pNodeConfig>& remote,
    const std::vector<protocol::SyncTombstone>& tombstones) {
  std::map<std::string, std::int64_t> deleted;
  for (const auto& t : tombstones) {
    if (t.entity_type != protocol::SyncEntityType::BrisleP2pNode) continue;
    auto [it, fresh] = deleted.try_emplace(t.entity_id, t.deleted_at);
    // With several tombstones for one id the latest deletion counts: 100 and 300 give 300.
    if (!fresh) it->second = std::max(it->second, t.deleted_at);
  }
  std::map<std::string, protocol::BrisleP2pNodeConfig> merged;  // ids in byte order: code-point order
  for (const auto& node : local) {
    if (!eligible(node)) continue;
    auto n = sanitize_p2p_node(node);
    // On a tie the local node stays: updated at 300 and deleted at 300, it is kept. The remote
    // test below drops a node on the same tie.
    if (auto d = deleted.find(n.id); d != deleted.end() && n.updated_at < d->second) continue;
    // If an id occurs twice in local, the later element wins whatever its updated_at.
    merged.insert_or_assign(n.id, std::move(n));
  }
  for (const auto& node : remote) {
    if (!eligible(node)) continue;
    auto r = sanitize_p2p_node(node);
    if (auto d = deleted.find(r.id); d != deleted.end() && d->second >= r.updated_at) continue;
    auto e = merged.find(r.id);
    if (e == merged.end()) {
      merged.emplace(r.id, std::move(r));
    } else if (e->second.updated_at < r.updated_at ||
               (e->second.updated_at == r.updated_at && e->second.server_pubkey_hex < r.server_pubkey_hex)) {
      e->second = std::move(r);
    }
  }
  std::vector<protocol::BrisleP2pNodeConfig> out;
  out.reserve(merged.size());
  for (auto& [id, n] : merged) out.push_back(std::move(n));
  return out;
}

}  // namespace quarrin::app

// The pooled link, the bastion's child hosts and the route probe of a saved peer host.
#include "quarrin/app/peer/peer_host_queries.hpp"

#include <QCollator>
#include <QString>

#include <algorithm>

#include "quarrin/app/launch_input/target_classifier.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/assets.hpp"
#include "quarrin/app/peer/peer_links.hpp"
#include "quarrin/base/text.hpp"

namespace quarrin::app {

namespace asio = boost::asio;

namespace {

std::string trimmed_lower(const std::optional<std::string>& s) {
  return s ? text::ascii_lower(text::trim(*s)) : std::string();
}

}  // namespace

// Finds the pooled session that serves a host by rebuilding the pool key, scope, "::" and target.
// A device id ab12 under hub h1 gives "h1::device:ab12". Both sides are lowered before comparing;
// nullopt means no session or no usable target.
std::optional<peer::BrislePoolEntry> active_brisle_pool_entry(AppStore& store, const HostItem& host) {
  const peer::BrisleP2pStatus& status = *store.brisle_p2p_status;
  if (status.pool_sessions.empty()) return std::nullopt;
  const auto target = store.peer_links().resolve_brisle_host_target(host);
  if (!target) return std::nullopt;

  std::string key;
  switch (target->target_kind) {
    case BrisleTargetKind::DeviceId:
      if (!target->device_id) return std::nullopt;
      key = "device:" + *target->device_id;
      break;
    // No key can be formed from such a code, so the host counts as having no pooled session.
    case BrisleTargetKind::EphemeralCode: return std::nullopt;
    case BrisleTargetKind::DirectAddr: {
      std::string addr(text::trim(target->direct_addr.value_or("")));
      if (addr.empty()) return std::nullopt;
      // Parsed and formatted again so that the address has the form of a host and port pair; one
      // that does not parse is compared as it was typed.
      try {
        const auto e = peer::parse_validated_host_and_port(addr, peer::kDirectPeerPort);
        addr = peer::format_host_port(e.host, e.port);
      } catch (const peer::BrisleConfigError&) {
      }
      key = "direct:" + addr;
      break;
    }
  }
  key = text::ascii_lower(key);

  // The order of these cases matters: a direct address without a hub of its own is direct in any
  // mode, direct-only mode comes before the host's hub, and that hub comes before the global
  // choice.
  const std::string own_hub = trimmed_lower(target->hub_node_id);
  std::string scope;
  if (target->target_kind == BrisleTargetKind::DirectAddr && own_hub.empty()) {
    scope = "direct";
  } else if (status.hub_mode == peer::SorvaneMode::DirectOnly) {
    scope = "direct";
  } else if (!own_hub.empty()) {
    scope = own_hub;
  } else if (status.hub_mode == peer::SorvaneMode::BuiltIn) {
    scope = std::string(peer::SorvaneConstants::kBuiltinHubId);
  } else {
    const auto& node = status.effective_node ? status.effective_node : status.active_node;
    scope = node ? text::ascii_lower(node->id) : std::string();
  }

  const std::string full = scope + "::" + key;
  // The exact key is searched through all entries first, so a looser match earlier in the list
  // cannot win over it.
  for (const auto& entry : status.pool_sessions)
    if (text::ascii_lower(entry.pool_key) == full) return entry;
  for (const auto& entry : status.pool_sessions) {
    const std::string pool_key = text::ascii_lower(entry.pool_key);
    // Accepts the target under another scope or none. The "::" in front makes the whole target
    // part match, not just the end of a longer one.
    if (pool_key == key || pool_key.ends_with("::" + key)) return entry;
    if (target->target_kind == BrisleTargetKind::DeviceId &&
        store.classifier().normalize_device_id(entry.peer_device_id) == target->device_id)
      return entry;
  }
  return std::nullopt;
}

// Children are hosts whose proxy address is exactly "host:" and the bastion's id, so for id 42 it
// is "host:42".
std::vector<HostItem> child_hosts_routed_through_brisle_bastion(const AppStore& store, const std::string& host_id) {
  const std::string reference = "host:" + host_id;
  std::vector<HostItem> out;
  for (const auto& h : *store.hosts)
    if (h.proxy_type == ProxyType::Brisle && h.proxy_addr == reference) out.push_back(h);
  QCollator collator;
  collator.setCaseSensitivity(Qt::CaseInsensitive);
  // Names are compared by the rules of the locale; the stable sort leaves hosts with equal names
  // in the store's order.
  std::stable_sort(out.begin(), out.end(), [&](const HostItem& a, const HostItem& b) {
    return collator.compare(QString::fromStdString(a.name), QString::fromStdString(b.name)) < 0;
  });
  return out;
}

// Asks the daemon to probe the route to a host. A blank target host or a port of 0 counts as not
// given and is left out of the call.
asio::awaitable<peer::BrisleHostProbeResult> probe_brisle_host(AppStore& store, std::string host_id,
                                                               std::optional<std::string> target_host,
                                                               std::optional<std::uint16_t> target_port) {
  JsonValue params = JsonValue::object();
  params["action"] = "probe_tunnel";
  params["host_id"] = host_id;
  if (target_host && !text::is_blank(*target_host)) params["target_host"] = std::string(text::trim(*target_host));
  if (target_port && *target_port != 0) params["target_port"] = *target_port;
  const JsonValue answer = co_await store.rpc_call_raw(std::string(methods::kBrisleQuickConnect), std::move(params),
                                                       kBrisleHostProbeTimeout);
  peer::BrisleHostProbeResult result = peer::read_host_probe_result(answer);
  // The status is read anew before returning, so the caller sees the result and the shared status
  // in step.
  co_await store.assets().refresh_brisle_p2p_status(true);
  co_return result;
}

}  // namespace quarrin::app

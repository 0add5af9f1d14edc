// The peer-desktop and hub methods: quick connects to peer machines (a terminal session or a
// tunnel probe), the hub status, node imports and their removal, the pooled links, the hub mode
// and the hub probe. Store work runs on the blocking pool; peer failures are mapped by the bridge.
#include <algorithm>

#include "quarrin/base/person_text.hpp"
#include "inline_hosts.hpp"
#include "internal.hpp"
#include "lanthe_bridge.hpp"
#include "quarrin/base/text.hpp"
#include "quarrin/base/utf8.hpp"
#include "quarrin/launch/error.hpp"
#include "quarrin/launch/validate.hpp"
#include "quarrin/daemon/config.hpp"
#include "quarrin/daemon/gui_hub.hpp"
#include "quarrin/lanthe/dial.hpp"
#include "quarrin/lanthe/dial_helpers.hpp"
#include "quarrin/lanthe/node_import.hpp"
#include "quarrin/protocol/models/brisle.hpp"
#include "quarrin/runtime/blocking.hpp"
#include "quarrin/ssh/manager.hpp"
#include "quarrin/ssh/private_key.hpp"

namespace quarrin::daemon::rpc {

namespace {

using protocol::TovanErrorCode;

[[noreturn]] void refuse(TovanErrorCode code, std::string message) { throw RpcFailure(code, std::move(message)); }

std::string unavailable_text(std::string_view method) {
  return "RPC method '" + std::string(method) +
         "' is not available: the peer session pool and bridge is not part of this quarrin-core build";
}

PeerSessionPool& pool_of(const DaemonState& state, std::string_view method) {
  if (!state.peer_pool) refuse(TovanErrorCode::MethodNotFound, unavailable_text(method));
  return *state.peer_pool;
}

LantheBridge& bridge_of(const DaemonState& state, std::string_view method) {
  if (!state.peer_bridge) refuse(TovanErrorCode::MethodNotFound, unavailable_text(method));
  return *state.peer_bridge;
}

std::optional<std::string> given(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t(text::trim(*text));
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<SecretString> given(const std::optional<SecretString>& text) {
  if (!text) return std::nullopt;
  std::string t(text::trim(text->view()));
  if (t.empty()) return std::nullopt;
  return SecretString::take(std::move(t));
}

// An import's parse failure as the application sees it.
[[noreturn]] void refuse_import(const lanthe::NodeImportError& e) {
  refuse(TovanErrorCode::InvalidParams, lanthe::redact_brisle_secrets(e.what()));
}

lanthe::ParsedServerImport parse_inline_bootstrap_json(std::string_view text, std::optional<std::string> name,
                                                       std::optional<std::string> keychain_ref) {
  try {
    return lanthe::parse_server_import_json(text, std::move(name), std::move(keychain_ref));
  } catch (const lanthe::NodeImportError& e) {
    refuse_import(e);
  }
}

// The built-in hub as a node record, and whether its manifest verified.
std::pair<protocol::BrisleP2pNodeConfig, bool> builtin_hub_node_config(const LantheBridge& bridge) {
  const lanthe::ResolvedBuiltinHub hub = lanthe::resolve_builtin_hub(bridge.settings().builtin_hub, bridge.data_dir());
  protocol::BrisleP2pNodeConfig node;
  node.id = hub.preset.id;
  node.name = hub.preset.display_name.empty() ? std::string("Sorvane") : hub.preset.display_name;
  node.signal_addr = hub.preset.signal_addr;
  node.relay_addr = hub.preset.relay_addr;
  node.server_pubkey_hex = hub.preset.server_pubkey_hex;
  node.wss_url = hub.preset.wss_url;
  node.hub_kind = protocol::SorvaneKind::BuiltIn;
  node.region = hub.preset.region.empty() ? std::nullopt : std::optional<std::string>(hub.preset.region);
  node.is_builtin = true;
  node.is_active = true;
  return {std::move(node), hub.manifest_verified};
}

rt::awaitable<protocol::BrisleP2pStatus> build_brisle_p2p_status(std::shared_ptr<DaemonState> state) {
  LantheBridge& bridge = bridge_of(*state, "brisle.p2p_status");
  protocol::BrisleP2pStatus status;
  auto read = [](const storage::Storage& s) { return std::make_pair(s.get_sorvane_mode(), s.list_brisle_p2p_nodes()); };
  auto [mode, saved] = co_await run_db(*state, std::move(read));
  status.hub_mode = mode;
  for (auto& node : saved)
    if (node.hub_kind == protocol::SorvaneKind::SelfHosted && !node.is_builtin) status.nodes.push_back(std::move(node));
  auto active = std::find_if(status.nodes.begin(), status.nodes.end(), [](const auto& n) { return n.is_active; });
  if (active != status.nodes.end())
    status.active_node = *active;
  else if (!status.nodes.empty())
    status.active_node = status.nodes.front();
  auto builtin = co_await rt::spawn_blocking([&bridge] { return builtin_hub_node_config(bridge); });
  status.builtin_node = builtin.first;
  status.manifest_verified = builtin.second;
  if (mode == protocol::SorvaneMode::BuiltIn) status.effective_node = status.builtin_node;
  if (mode == protocol::SorvaneMode::SelfHosted) status.effective_node = status.active_node;
  status.configured = status.effective_node.has_value();
  if (status.nodes.empty()) {
    auto paths = bootstrap_paths_for_data_dir(state->data_dir);
    try {
      auto detect = [paths = std::move(paths)] { return lanthe::detect_local_bootstrap(paths).detection.found; };
      status.local_bootstrap_available = co_await rt::spawn_blocking(std::move(detect));
    } catch (const std::exception&) {
      status.local_bootstrap_available = false;
    }
  }
  status.pool_sessions = pool_of(*state, "brisle.p2p_status").list_entries();
  co_return status;
}

// A node to store: the ORed flags and the reference its access key goes under.
void adjust_imported_node(protocol::BrisleP2pNodeConfig& node, const BrisleP2pImportParams& p) {
  if (auto name = given(p.name)) node.name = *name;
  if (p.is_active) node.is_active = *p.is_active;
  if (p.has_access_key) node.has_access_key = node.has_access_key || *p.has_access_key;
  if (auto ref = given(p.keychain_ref)) {
    node.keychain_ref = *ref;
    node.has_access_key = true;
  }
  if (node.has_access_key && !given(node.keychain_ref)) node.keychain_ref = "brisle-p2p:" + node.id;
}

// 4 to 64 characters, at most 256 bytes, no control character.
bool is_valid_temporary_password(std::string_view text) {
  if (text.size() > 256 || !text::is_valid_utf8(text)) return false;
  std::size_t chars = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++chars;
    if (c < 0x20 || c == 0x7f) return false;
  }
  return chars >= 4 && chars <= 64;
}

std::string grouped_device_id(const std::string& digits) {
  return digits.substr(0, 3) + " " + digits.substr(3, 3) + " " + digits.substr(6);
}

rt::awaitable<json::Value> quick_connect_pty(std::shared_ptr<DaemonState> state,
                                             const protocol::BrisleQuickConnectParams& p,
                                             std::optional<std::string> hub) {
  auto& registry = registry_of(*state, "brisle.quick_connect");
  std::optional<SecretString> passcode = given(p.passcode);
  std::optional<SecretString> code = given(p.code);
  protocol::BrisleHostConfig config;
  config.target_kind = p.target_kind;
  config.preferred_shell = p.preferred_shell.value_or(protocol::BrisleShellKind::Auto);
  config.hub_node_id = hub;
  std::string hostname, name;
  switch (p.target_kind) {
    case protocol::BrisleTargetKind::EphemeralCode: {
      if (!code) refuse(TovanErrorCode::InvalidParams, "missing 8-character Brisle code");
      try {
        code = launch::validate_brisle_ephemeral_code(code->view());  // kept in wiping storage
      } catch (const launch::LaunchParseError& e) {
        refuse(TovanErrorCode::InvalidParams, e.what());
      }
      if (!passcode) refuse(TovanErrorCode::AuthFailed, code_needs_password().shown());
      if (!is_valid_temporary_password(passcode->view()))
        refuse(TovanErrorCode::AuthFailed, text::pt("The temporary access password must be 4-64 visible characters",
                                                    "临时访问密码须为 4-64 位可见字符"));
      const std::string first4(code->view().substr(0, 4));
      hostname = first4 + "-****";
      name = "Brisle (" + first4 + "-****)";
      break;
    }
    case protocol::BrisleTargetKind::DeviceId: {
      auto id = given(p.device_id);
      if (!id) refuse(TovanErrorCode::InvalidParams, "missing 9-digit Brisle device_id");
      const std::string digits = validate_brisle_device_id(*id);
      config.device_id = digits;
      config.direct_addr = given(p.direct_addr);
      hostname = grouped_device_id(digits);
      name = "Brisle " + hostname;
      break;
    }
    case protocol::BrisleTargetKind::DirectAddr: {
      auto addr = given(p.direct_addr);
      if (!addr) refuse(TovanErrorCode::InvalidParams, "missing direct_addr for Brisle direct connection");
      hostname = validate_brisle_ephemeral_hostname(*addr);
      if (code && !passcode) refuse(TovanErrorCode::AuthFailed, direct_code_needs_password().shown());
      config.direct_addr = hostname;
      name = "Brisle (" + hostname + ")";
      break;
    }
  }
  if (auto n = given(p.name)) name = *n;

  protocol::EphemeralHostSpec spec;
  spec.name = name;
  spec.hostname = hostname;
  spec.port = kBrisleDefaultPort;
  spec.protocol = protocol::HostProtocol::Brisle;
  spec.extra = nlohmann::json::object();
  spec.extra["brisle"] = protocol::encode(config);
  spec.extra["external_badge"] = given(p.external_badge).value_or("Brisle P2P");

  EphemeralRefsGuard guard(state->hub);
  std::optional<std::string> ref;
  if (passcode || code) {
    protocol::CredentialSecret secret;
    secret.brisle_passcode = passcode;
    secret.brisle_ephemeral_code = code;
    ref = state->hub->register_ephemeral_credential(secret);
    guard.adopt(*ref);
  }
  std::vector<protocol::Host> chain;
  chain.push_back(build_ephemeral_host(kEphemeralBrislePrefix, spec, hostname, std::string(),
                                       protocol::HostProtocol::Brisle, protocol::AuthType::Password, std::nullopt,
                                       std::move(ref)));
  protocol::SessionInfo info;
  if (p.async_connect) {
    info = registry.start_session_async(std::move(chain), protocol::SessionOwner::Human, p.cols, p.rows);
  } else {
    protocol::SessionInfo opened =
        co_await registry.open_session(std::move(chain), protocol::SessionOwner::Human, p.cols, p.rows);
    info = std::move(opened);
  }
  state->hub->bind_ephemeral_credentials_to_session(info.session_id, guard.take());
  if (!registry.get_session_info(info.session_id)) state->hub->cleanup_session_ephemeral_credentials(info.session_id);
  co_return to_json(info);
}

protocol::SorvaneProbeResult direct_only_probe() {
  protocol::SorvaneProbeResult r;
  r.reachable = false;
  r.node_id = "direct";
  r.node_name = text::pt("Direct Only", "仅直连");
  r.hub_kind = protocol::SorvaneKind::SelfHosted;
  r.hub_mode = "direct_only";
  r.error = text::pt("Sorvane nodes are not contacted in \"Direct Only\" mode",
                     "当前处于「仅直连」模式，不连接 Sorvane 节点");
  return r;
}

}  // namespace

// ---- brisle.* ----------------------------------------------------------------------------

rt::awaitable<json::Value> brisle_pool_list(std::shared_ptr<DaemonState> state, RawParams) {
  co_return to_json(pool_of(*state, "brisle.pool_list").list_entries());
}

rt::awaitable<json::Value> brisle_pool_disconnect(std::shared_ptr<DaemonState> state, RawParams params) {
  auto p = parse_optional_params<BrislePoolDisconnectParams>(params);
  auto& pool = pool_of(*state, "brisle.pool_disconnect");
  const std::size_t closed = co_await pool.disconnect(std::move(p.pool_key));
  if (state->peer_bridge) state->peer_bridge->resolved_dirs().prune("");
  json::Value out = json::Value::object();
  out["disconnected"] = static_cast<std::uint64_t>(closed);
  co_return out;
}

rt::awaitable<json::Value> brisle_p2p_clear(std::shared_ptr<DaemonState> state, RawParams params) {
  auto p = parse_optional_params<BrisleP2pClearParams>(params);
  const std::string id(p.id ? text::trim(*p.id) : std::string_view());
  if (state->peer_bridge) state->peer_bridge->node_keys().clear(id.empty() ? std::nullopt : std::optional(id));
  // Named jobs: a capturing temporary inside a co_await expression is destroyed twice by GCC 12.
  if (id.empty()) {
    auto job = [](const storage::Storage& s) { return s.clear_brisle_p2p_nodes(); };
    co_await run_db(*state, std::move(job));
  } else {
    auto job = [id](const storage::Storage& s) { return s.delete_brisle_p2p_node(id); };
    co_await run_db(*state, std::move(job));
  }
  json::Value out = json::Value::object();
  out["cleared"] = true;
  co_return out;
}

rt::awaitable<json::Value> brisle_p2p_status(std::shared_ptr<DaemonState> state, RawParams) {
  protocol::BrisleP2pStatus status = co_await build_brisle_p2p_status(state);
  co_return to_json(status);
}

rt::awaitable<json::Value> brisle_p2p_import(std::shared_ptr<DaemonState> state, RawParams params) {
  auto p = parse_required_params<BrisleP2pImportParams>(params);
  LantheBridge& bridge = bridge_of(*state, "brisle.p2p_import");
  const auto name = given(p.name);
  const auto keychain_ref = given(p.keychain_ref);
  std::optional<lanthe::ParsedServerImport> parsed;
  bool from_file = false;
  if (auto file = given(p.file_path)) {
    std::filesystem::path path = ssh::expand_tilde(*file);
    lanthe::BootstrapDiscovery found;
    try {
      auto detect = [path] { return lanthe::detect_local_bootstrap(std::vector{path}); };
      found = co_await rt::spawn_blocking(std::move(detect));
    } catch (const std::exception& e) {
      refuse(TovanErrorCode::InternalError, std::string("bootstrap file import worker panicked: ") + e.what());
    }
    if (!found.import) refuse(TovanErrorCode::InvalidParams, "failed parsing Brisle bootstrap file");
    parsed = std::move(found.import);
    from_file = true;
  } else if (auto text = given(p.uri ? p.uri : p.json ? p.json : p.content)) {
    if (!text->starts_with('{')) {
      try {
        parsed = lanthe::parse_server_import_uri(*text, name, keychain_ref);
      } catch (const lanthe::NodeImportError& e) {
        refuse_import(e);
      }
    } else {
      parsed = parse_inline_bootstrap_json(*text, name, keychain_ref);
    }
  } else if (p.node) {
    parsed = parse_inline_bootstrap_json(protocol::encode_text(*p.node), name, keychain_ref);
  } else {
    refuse(TovanErrorCode::InvalidParams, "brisle.p2p_import requires 'uri', 'json', or 'file_path'");
  }
  adjust_imported_node(parsed->node, p);
  std::optional<std::string> extracted;
  if (parsed->access_key) {
    if (from_file) extracted = std::string(parsed->access_key->view());
    bridge.node_keys().cache(parsed->node.id, *parsed->access_key);
  }
  const bool activate = p.activate.value_or(false);
  auto store = [node = parsed->node, activate](const storage::Storage& s) {
    protocol::BrisleP2pNodeConfig stored = s.upsert_brisle_p2p_node(node);
    if (activate && stored.is_active) s.set_sorvane_mode(protocol::SorvaneMode::SelfHosted);
    return stored;
  };
  protocol::BrisleP2pNodeConfig stored = co_await run_db(*state, std::move(store));
  json::Value out = json::Value::object();
  out["node"] = to_json(stored);
  if (extracted) out["extracted_access_key"] = *extracted;
  co_return out;
}

rt::awaitable<json::Value> brisle_p2p_detect_local(std::shared_ptr<DaemonState> state, RawParams params) {
  auto p = parse_optional_params<BrisleP2pDetectLocalParams>(params);
  LantheBridge& bridge = bridge_of(*state, "brisle.p2p_detect_local");
  auto paths = bootstrap_paths_for_data_dir(state->data_dir);
  lanthe::BootstrapDiscovery found;
  try {
    auto detect = [paths = std::move(paths)] { return lanthe::detect_local_bootstrap(paths); };
    found = co_await rt::spawn_blocking(std::move(detect));
  } catch (const std::exception& e) {
    refuse(TovanErrorCode::InternalError, std::string("bootstrap detect worker panicked: ") + e.what());
  }
  json::Value out = json::Value::object();
  out["detection"] = to_json(found.detection);
  out["imported_node"] = nullptr;
  if (!p.import_if_found || !found.import) co_return out;
  protocol::BrisleP2pNodeConfig node = found.import->node;
  node.hub_kind = protocol::SorvaneKind::SelfHosted;
  node.is_builtin = false;
  if (auto ref = given(p.keychain_ref)) {
    node.keychain_ref = *ref;
    node.has_access_key = true;
  } else if (node.has_access_key) {
    node.keychain_ref = "brisle-p2p:" + node.id;
  } else {
    node.keychain_ref.reset();
  }
  if (found.import->access_key) {
    out["extracted_access_key"] = std::string(found.import->access_key->view());
    bridge.node_keys().cache(node.id, *found.import->access_key);
  }
  auto store = [node](const storage::Storage& s) {
    protocol::BrisleP2pNodeConfig stored = s.upsert_brisle_p2p_node(node);
    s.set_sorvane_mode(protocol::SorvaneMode::SelfHosted);
    return stored;
  };
  protocol::BrisleP2pNodeConfig stored = co_await run_db(*state, std::move(store));
  out["imported_node"] = to_json(stored);
  co_return out;
}

rt::awaitable<json::Value> brisle_quick_connect(std::shared_ptr<DaemonState> state, RawParams params) {
  const auto p = parse_required_params<protocol::BrisleQuickConnectParams>(params);
  LantheBridge& bridge = bridge_of(*state, "brisle.quick_connect");
  std::optional<std::string> hub = given(p.hub_node_id);
  if (hub) hub = validate_sorvane_node_id(*hub);
  std::string action(text::trim(p.action));
  std::transform(action.begin(), action.end(), action.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (action.empty() || action == "pty") co_return co_await quick_connect_pty(state, p, std::move(hub));
  if (action != "probe_tunnel")
    refuse(TovanErrorCode::InvalidParams,
           "unsupported brisle.quick_connect action '" + action + "'; expected 'pty' or 'probe_tunnel'");
  if (auto host_id = given(p.host_id))
    co_return co_await bridge.probe_saved_host_tunnel(*host_id, p.target_host, p.target_port, hub);
  co_return co_await bridge.probe_quick_tunnel(p);
}

// ---- sorvane.* ---------------------------------------------------------------------------

rt::awaitable<json::Value> sorvane_set_mode(std::shared_ptr<DaemonState> state, RawParams params) {
  const auto p = parse_required_params<protocol::SorvaneSetModeParams>(params);
  (void)bridge_of(*state, "sorvane.set_mode");
  if (auto id = given(p.active_node_id)) {
    if (lanthe::is_builtin_hub_id(*id) || lanthe::is_direct_only_hub_id(*id))
      refuse(TovanErrorCode::InvalidParams,
             "active_node_id '" + *id + "' must refer to a custom self-hosted Sorvane node");
    auto set_active = [id = *id](const storage::Storage& s) { return s.set_active_brisle_p2p_node(id); };
    auto active = co_await run_db(*state, std::move(set_active));
    if (!active) refuse(TovanErrorCode::InvalidParams, "self-hosted Sorvane node '" + *id + "' not found");
  }
  auto set_mode = [mode = p.mode](const storage::Storage& s) { return s.set_sorvane_mode(mode); };
  co_await run_db(*state, std::move(set_mode));
  protocol::BrisleP2pStatus status = co_await build_brisle_p2p_status(state);
  co_return to_json(status);
}

rt::awaitable<json::Value> sorvane_probe(std::shared_ptr<DaemonState> state, RawParams params) {
  const auto p = parse_optional_params<protocol::SorvaneProbeParams>(params);
  LantheBridge& bridge = bridge_of(*state, "sorvane.probe");
  const std::chrono::milliseconds timeout(p.timeout_ms ? std::clamp<std::uint64_t>(*p.timeout_ms, 500, 10000) : 3000);
  const std::string id = given(p.node_id).value_or("");
  if (lanthe::is_direct_only_hub_id(id)) co_return to_json(direct_only_probe());
  std::optional<lanthe::LantheServerNode> node;
  std::optional<ssh::SshError> failure;
  try {
    std::optional<std::string> wanted = id.empty() ? std::nullopt : std::optional(id);
    node = co_await bridge.resolve_server_node(std::move(wanted));
  } catch (const ssh::SshException& e) {
    failure = e.error();
  }
  if (failure) {
    protocol::SorvaneProbeResult r;
    r.node_id = id;
    r.hub_kind = lanthe::is_builtin_hub_id(id) ? protocol::SorvaneKind::BuiltIn : protocol::SorvaneKind::SelfHosted;
    r.node_name = "Sorvane";
    if (lanthe::is_builtin_hub_id(id)) {
      r.node_name = bridge.builtin_server_node().display_name;
    } else if (!id.empty()) {
      auto read = [id](const storage::Storage& s) { return s.get_brisle_p2p_node_by_id(id); };
      if (auto saved = co_await run_db(*state, std::move(read))) r.node_name = saved->name;
    }
    r.error = failure->to_string();
    co_return to_json(r);
  }
  if (!node) co_return to_json(direct_only_probe());
  std::optional<std::string> probe_error;
  if (bridge.settings().hub_prober) {
    try {
      protocol::SorvaneProbeResult r = co_await bridge.settings().hub_prober(*node, timeout);
      co_return to_json(r);
    } catch (const std::exception& e) {
      probe_error = e.what();
    }
  } else {
    probe_error = "probing a Sorvane hub is not part of this quarrin-core build";
  }
  protocol::SorvaneProbeResult r;
  r.node_id = lanthe::effective_hub_id(*node);
  r.node_name = lanthe::effective_display_name(*node);
  r.hub_kind = node->is_custom ? protocol::SorvaneKind::SelfHosted : protocol::SorvaneKind::BuiltIn;
  r.requires_access_key = node->access_key.has_value();
  r.error = std::move(probe_error);
  co_return to_json(r);
}

}  // namespace quarrin::daemon::rpc

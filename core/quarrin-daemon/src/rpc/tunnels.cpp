// Port forwards and RDP loopback tunnels: running saved rules, and opening tunnels for saved and
// unsaved RDP targets with the inline secrets bound to the tunnel.
#include "inline_hosts.hpp"
#include "internal.hpp"
#include "quarrin/base/text.hpp"
#include "quarrin/daemon/bridges.hpp"
#include "quarrin/daemon/gui_hub.hpp"
#include "quarrin/ssh/error.hpp"
#include "quarrin/base/person_text.hpp"

namespace quarrin::daemon::rpc {
namespace {

using protocol::HostProtocol;
using protocol::RpcError;
using protocol::TovanErrorCode;

// The engine, or method_not_found "RPC method '<method>' is not available: ..." without it.
template <class Engine>
Engine& engine_of(const std::shared_ptr<Engine>& engine, std::string_view method, std::string_view name) {
  // With no RDP engine in the state, for example, rdp.tunnel_close answers "RPC method
  // 'rdp.tunnel_close' is not available: the RDP tunnel engine is not part of this quarrin-core
  // build".
  if (!engine) {
    throw RpcFailure(TovanErrorCode::MethodNotFound, "RPC method '" + std::string(method) + "' is not available: " +
                                                         std::string(name) + " is not part of this quarrin-core build");
  }
  // The reference owns nothing. It stays usable across a handler's awaits because the handler
  // holds the state, and with it the engine's shared_ptr, by value.
  return *engine;
}

PortForwardEngine& forwards_of(const DaemonState& state, std::string_view method) {
  return engine_of(state.port_forwards, method, "the port-forward engine");
}

RdpTunnelEngine& tunnels_of(const DaemonState& state, std::string_view method) {
  return engine_of(state.rdp_tunnels, method, "the RDP tunnel engine");
}

// Hosts from the first hop to the target, which callers read as chain.back(). The id is taken by
// value and moved into the job, so the job never depends on a string of the caller.
rt::awaitable<std::vector<protocol::Host>> chain_of(const DaemonState& state, std::string host_id) {
  auto resolve = [host_id = std::move(host_id)](const storage::Storage& s) { return s.resolve_jump_chain(host_id); };
  co_return co_await run_db(state, std::move(resolve));
}

// Opens the tunnel; its failures are reported with the tunnel mapping.
rt::awaitable<protocol::RdpTunnelInfo> open_mapped(RdpTunnelEngine& tunnels, std::vector<protocol::Host> chain) {
  // Success returns from inside the try, so the throw at the end is reached only after the catch
  // has filled this in. Exceptions other than SshException pass through unmapped.
  std::optional<RpcError> failure;
  try {
    co_return co_await tunnels.open_tunnel(std::move(chain));
  } catch (const ssh::SshException& e) {
    failure = rdp_tunnel_err_to_rpc(e.error());
  }
  throw RpcFailure(std::move(*failure));
}

}  // namespace

// ---- port forwards ---------------------------------------------------------------------------

rt::awaitable<json::Value> port_forwards_start(std::shared_ptr<DaemonState> state, RawParams params) {
  const auto p = parse_required_params<IdParam>(params);
  // Looked up before the store is read, so a build without the engine answers method_not_found
  // whether or not the rule exists.
  auto& forwards = forwards_of(*state, "port_forwards.start");
  auto read_rule = [id = p.id](const storage::Storage& s) { return s.get_port_forward(id); };
  std::optional<protocol::PortForward> rule = co_await run_db(*state, std::move(read_rule));
  if (!rule)
    throw RpcFailure(TovanErrorCode::InvalidParams, text::pt("port forward not found: ", "找不到端口转发：") + p.id);
  std::vector<protocol::Host> chain = co_await chain_of(*state, rule->host_id);
  // Emptiness has to be tested first, since back() on an empty vector is undefined. Only the last
  // host's protocol counts: a chain ending in an RDP host is refused here, because a forward needs
  // a host that can carry it.
  if (chain.empty() || chain.back().protocol == HostProtocol::Rdp) {
    throw RpcFailure(TovanErrorCode::InvalidParams,
                     text::pt("cannot start port forward on host '", "无法在主机上启动端口转发：'") + rule->host_id +
                         text::pt("' (requires SSH or Brisle host)", "'（须为 SSH 或 Brisle 主机）"));
  }
  // Both are given away here, so anything that needs rule->host_id has to come before this line.
  protocol::PortForwardRuntimeStatus status = co_await forwards.start(std::move(*rule), std::move(chain));
  co_return to_json(status);
}

rt::awaitable<json::Value> port_forwards_stop(std::shared_ptr<DaemonState> state, RawParams params) {
  const auto p = parse_required_params<IdParam>(params);
  auto& forwards = forwards_of(*state, "port_forwards.stop");
  // The id goes straight to the engine without a store lookup, so a rule already deleted from the
  // store can still be named here.
  protocol::PortForwardRuntimeStatus status = co_await forwards.stop(p.id, std::nullopt);
  co_return to_json(status);
}

rt::awaitable<json::Value> port_forwards_stop_all(std::shared_ptr<DaemonState> state, RawParams) {
  // "ok" below says only that stop_all returned without throwing; it carries no count of what was
  // stopped.
  co_await forwards_of(*state, "port_forwards.stop_all").stop_all();
  json::Value result = json::Value::object();
  result["ok"] = true;
  co_return result;
}

rt::awaitable<json::Value> port_forwards_status(std::shared_ptr<DaemonState> state, RawParams params) {
  // Parameters may be left out; the host filter is then handed on unset, and the engine does the
  // filtering, unlike in rdp_tunnels_list.
  const auto p = parse_optional_params<ListPortForwardsParams>(params);
  co_return to_json(forwards_of(*state, "port_forwards.status").list_statuses(p.host_id));
}

// ---- RDP tunnels -----------------------------------------------------------------------------------

rt::awaitable<json::Value> rdp_tunnel_open(std::shared_ptr<DaemonState> state, RawParams params) {
  const auto p = parse_required_params<RdpTunnelOpenParams>(params);
  auto& tunnels = tunnels_of(*state, "rdp.tunnel_open");
  std::vector<protocol::Host> chain = co_await chain_of(*state, p.host_id);
  // The mirror of the check in port_forwards_start: here the last host must be RDP. An id that
  // resolves to no chain gets the same answer as a host of another protocol.
  if (chain.empty() || chain.back().protocol != HostProtocol::Rdp)
    throw RpcFailure(TovanErrorCode::InvalidParams,
                     text::pt("host '", "主机 '") + p.host_id + text::pt("' is not an RDP host", "' 不是 RDP 主机"));
  // Copied out before the chain is moved into the engine. Hops count as well as the target, but
  // only references with the "ephemeral:" prefix are bound to the tunnel; others are left alone.
  std::vector<std::string> refs;
  for (const auto& h : chain) {
    if (h.keychain_ref && h.keychain_ref->starts_with("ephemeral:")) refs.push_back(*h.keychain_ref);
  }
  protocol::RdpTunnelInfo info = co_await open_mapped(tunnels, std::move(chain));
  // Binding needs the tunnel id, so it can only follow a successful open. When open_mapped throws,
  // nothing has been bound.
  if (!refs.empty() && state->hub)
    state->hub->bind_ephemeral_credentials_to_tunnel(tunnel_id_to_uuid(info.tunnel_id), std::move(refs));
  co_return to_json(info);
}

rt::awaitable<json::Value> rdp_tunnel_open_ephemeral(std::shared_ptr<DaemonState> state, RawParams params) {
  // Not const, because the secret is taken out of it and destroyed before the tunnel opens.
  auto p = parse_required_params<protocol::RdpTunnelOpenEphemeralParams>(params);
  auto& tunnels = tunnels_of(*state, "rdp.tunnel_open_ephemeral");
  const auto& target = p.target;
  if (target.port == 0)
    throw RpcFailure(TovanErrorCode::InvalidParams,
                     text::pt("RDP target port must be between 1 and 65535", "RDP 目标端口必须在 1 至 65535 之间"));
  // Only the inline hops are counted, before any of them is validated: nine are refused, while
  // eight pass even with a saved jump host in front.
  if (p.jump_hosts.size() > kMaxInlineJumpHosts)
    throw RpcFailure(TovanErrorCode::InvalidParams, text::pt("inline jump_hosts exceeds maximum depth (8)",
                                                             "内联跳板机 jump_hosts 超过最大层数（8）"));
  // Checked before the store is asked for the saved hops, so a malformed target costs no database
  // work.
  std::string hostname = validate_safe_host(target.hostname);
  std::string username = validate_safe_rdp_username(target.username);
  // The order is the route: saved hops first, then the inline ones as given, the target last. A
  // saved prefix A, B with an inline hop C ends up as A, B, C, target.
  std::vector<protocol::Host> chain = co_await resolve_saved_ssh_jump_prefix(*state, p.jump_host_id);
  for (const auto& hop : p.jump_hosts) chain.push_back(build_validated_inline_ssh_hop(hop));

  // Only a peer passcode of a target reached as a peer is kept, alone; the RDP password and
  // everything else of the inline secret is the RDP client's, and goes now.
  EphemeralRefsGuard guard(state->hub);
  std::optional<std::string> ref;
  // An empty chain means no hop stands before the target, so this test has to run before the
  // target is pushed below.
  if (chain.empty() && target.proxy_type == protocol::ProxyType::Brisle && p.secret && p.secret->brisle_passcode) {
    // The view points into p.secret, so the passcode must be copied into `only` before the reset
    // below. One made of spaces trims to nothing and registers no reference.
    const std::string_view passcode = text::trim(p.secret->brisle_passcode->view());
    if (!passcode.empty()) {
      protocol::CredentialSecret only;
      only.brisle_passcode = SecretString(passcode);
      ref = guard.register_secret(only);
    }
  }
  // Dropped before the open suspends, so the inline secret does not stay in memory for as long as
  // the connection takes.
  p.secret.reset();
  chain.push_back(build_ephemeral_host(kEphemeralRdpPrefix, target, std::move(hostname), std::move(username),
                                       HostProtocol::Rdp, protocol::AuthType::Password, std::nullopt, ref));

  // If this throws, the guard still holds the reference and lets it go on the way out.
  protocol::RdpTunnelInfo info = co_await open_mapped(tunnels, std::move(chain));
  // A direct answer has nobody who would ask for the secret: the guard drops it.
  if (!info.direct && state->hub) {
    // From here the guard no longer cleans up; the references must be bound to the tunnel id,
    // which rdp_tunnel_close later uses to remove them. The list is empty when no passcode was
    // registered.
    std::vector<std::string> refs = guard.take();
    if (!refs.empty())
      state->hub->bind_ephemeral_credentials_to_tunnel(tunnel_id_to_uuid(info.tunnel_id), std::move(refs));
  }
  co_return to_json(info);
}

rt::awaitable<json::Value> rdp_tunnel_close(std::shared_ptr<DaemonState> state, RawParams params) {
  const auto p = parse_required_params<RdpTunnelCloseParams>(params);
  const bool closed = co_await tunnels_of(*state, "rdp.tunnel_close").close_tunnel(p.tunnel_id);
  // Runs whatever `closed` says, so credentials bound to a tunnel the engine did not close are
  // cleared too. An exception from close_tunnel skips it.
  if (state->hub) state->hub->cleanup_tunnel_ephemeral_credentials(tunnel_id_to_uuid(p.tunnel_id));
  json::Value result = json::Value::object();
  result["closed"] = closed;
  result["tunnel_id"] = p.tunnel_id;
  co_return result;
}

rt::awaitable<json::Value> rdp_tunnels_list(std::shared_ptr<DaemonState> state, RawParams params) {
  const auto p = parse_optional_params<RdpTunnelsListParams>(params);
  std::vector<protocol::RdpTunnelInfo> listed = tunnels_of(*state, "rdp.tunnels_list").list_tunnels();
  // Filters the handler's own list, so the engine's tunnels are untouched. Without host_id the
  // whole list is returned.
  if (p.host_id) std::erase_if(listed, [&](const auto& t) { return t.host_id != *p.host_id; });
  co_return to_json(listed);
}

}  // namespace quarrin::daemon::rpc

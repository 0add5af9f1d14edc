// The session methods: live terminal sessions of the registry, opened on saved hosts or on hosts
// the application describes inline, and the operations on them. The engine's errors pass through
// to the dispatcher, which answers each with its wire code; handlers catch one only to clean up.
#include <boost/asio/this_coro.hpp>

#include "inline_hosts.hpp"
#include "internal.hpp"
#include "lanthe_bridge.hpp"
#include "quarrin/base/log.hpp"
#include "quarrin/base/text.hpp"
#include "quarrin/daemon/gui_hub.hpp"
#include "quarrin/protocol/models/brisle.hpp"
#include "quarrin/runtime/task.hpp"
#include "quarrin/ssh/auth.hpp"
#include "quarrin/ssh/manager.hpp"
#include "quarrin/base/person_text.hpp"
#include "../loggers.hpp"

namespace quarrin::daemon::rpc {

namespace {

using protocol::HostProtocol;
using protocol::SessionInfo;
using protocol::TovanErrorCode;

// Without a gateway there are no grants to clear, so the call is a no-op. Closing, reconnecting
// and taking over a session all come through here.
void clear_grants(const DaemonState& state, std::uint32_t session_id) {
  if (state.mcp_gateway) state.mcp_gateway->clear_session_grants(session_id);
}

// The session's unsaved secrets, and the directory the peer bridge keeps for an unsaved peer host.
void release_session_resources(const DaemonState& state, std::uint32_t session_id,
                               std::optional<std::string> host_id = std::nullopt) {
  // The two halves are independent. Callers that pass no host_id, as cancel and the ephemeral open
  // do, release the secrets only; close passes the id it looked up beforehand, so the directory
  // kept for that host is pruned as well.
  if (state.hub) state.hub->cleanup_session_ephemeral_credentials(session_id);
  if (state.peer_bridge && host_id) state.peer_bridge->resolved_dirs().prune(*host_id);
}

json::Value session_json(const SessionInfo& info) { return to_json(info); }

// Opens with the registry, synchronously or in the background, the owner always the human.
rt::awaitable<SessionInfo> open_chain(ssh::SessionManager& registry, std::vector<protocol::Host> chain,
                                      bool async_connect, std::uint16_t cols, std::uint16_t rows) {
  // The background start is not awaited: it returns a SessionInfo at once, so the caller gets a
  // session id while the connection may still be in progress. The other path suspends until the
  // open has finished, and its errors reach the caller as exceptions. Either way the chain is
  // moved away and must not be used afterwards.
  if (async_connect)
    co_return registry.start_session_async(std::move(chain), protocol::SessionOwner::Human, cols, rows);
  SessionInfo opened = co_await registry.open_session(std::move(chain), protocol::SessionOwner::Human, cols, rows);
  co_return opened;
}

// ---- sessions.open ---------------------------------------------------------------------

// The chain handed to the engine carries the requested shell of a peer host; the store keeps
// its own settings.
void apply_preferred_shell(protocol::Host& host, protocol::BrisleShellKind shell) {
  protocol::BrisleHostConfig config;
  // Starting from the stored settings matters because the whole config is written back below: only
  // preferred_shell changes, and the rest of a saved peer config survives. A host without a
  // readable config starts from the defaults.
  if (host.extra.is_object()) {
    if (auto stored = protocol::brisle_config(host.extra)) config = std::move(*stored);
  }
  config.preferred_shell = shell;
  // Indexing a JSON array, string or number with a key throws in nlohmann, so anything that is not
  // an object is replaced first. An existing object is kept, with its other keys untouched.
  if (!host.extra.is_object()) host.extra = nlohmann::json::object();
  host.extra["brisle"] = protocol::encode(config);
}

}  // namespace

// Turns a null session manager into a MethodNotFound answer, so handlers can use the reference
// without a check of their own. The reference is borrowed from the state; handlers hold their
// shared_ptr to that state in the coroutine frame, which keeps it alive across suspensions.
ssh::SessionManager& registry_of(const DaemonState& state, std::string_view method) {
  if (!state.session_manager) {
    throw RpcFailure(protocol::TovanErrorCode::MethodNotFound,
                     "RPC method '" + std::string(method) +
                         "' is not available: the SSH session engine is not part of "
                         "this quarrin-core build");
  }
  return *state.session_manager;
}

// Opens a session on a saved host. Storage resolves the host id into a chain whose last element is
// the target, with the hosts it is reached through before it, and that order is what the checks on
// back() rely on.
rt::awaitable<json::Value> sessions_open(std::shared_ptr<DaemonState> state, RawParams params) {
  auto p = parse_required_params<OpenSessionParams>(params);
  auto& registry = registry_of(*state, "sessions.open");
  // The id is copied into the lambda because p.host_id is still needed for the error message
  // below.
  auto resolve = [host_id = p.host_id](const storage::Storage& store) { return store.resolve_jump_chain(host_id); };
  std::vector<protocol::Host> chain = co_await run_db(*state, std::move(resolve));
  // The empty test has to come first, since back() on an empty vector is undefined behaviour.
  if (chain.empty() || chain.back().protocol == HostProtocol::Rdp) {
    throw RpcFailure(TovanErrorCode::InvalidParams,
                     text::pt("cannot open terminal session on RDP host '", "无法在 RDP 主机上打开终端会话：'") +
                         p.host_id + text::pt("'; use 'rdp.tunnel_open' instead", "'；请改用 'rdp.tunnel_open'"));
  }
  // A preferred_shell sent for a host of another protocol is ignored, not refused.
  if (chain.back().protocol == HostProtocol::Brisle && p.preferred_shell) {
    apply_preferred_shell(chain.back(), *p.preferred_shell);
  }
  SessionInfo info = co_await open_chain(registry, std::move(chain), p.async_connect, p.cols, p.rows);
  co_return session_json(info);
}

// ---- sessions.open_ephemeral -------------------------------------------------------------

EphemeralRefsGuard::~EphemeralRefsGuard() {
  // If the open throws after a secret was registered, the reference is still listed here, and
  // unwinding removes it from the hub.
  for (const auto& ref : refs_) hub_->remove_ephemeral_credential(ref);
}

// Stores a secret in the hub and remembers its reference for the destructor. A missing secret and
// one without material both give nullopt, so callers can treat the result as the answer to whether
// a usable secret was given.
std::optional<std::string> EphemeralRefsGuard::register_secret(
    const std::optional<protocol::CredentialSecret>& secret) {
  if (!secret || !secret_has_material(*secret)) return std::nullopt;
  std::string ref = hub_->register_ephemeral_credential(*secret);
  refs_.push_back(ref);
  return ref;
}

// Loads the saved part of a jump path for an inline target. The result holds only the hops that
// come first; the caller appends its inline hops and then the target.
rt::awaitable<std::vector<protocol::Host>> resolve_saved_ssh_jump_prefix(const DaemonState& state,
                                                                         std::optional<std::string> jump_host_id) {
  // A blank id, such as one of spaces only, counts as no jump host and gives an empty prefix
  // without a database call.
  if (!jump_host_id || text::trim(*jump_host_id).empty()) co_return std::vector<protocol::Host>{};
  const std::string id(text::trim(*jump_host_id));
  auto resolve = [id](const storage::Storage& store) { return store.resolve_jump_chain(id); };
  std::vector<protocol::Host> chain = co_await run_db(state, std::move(resolve));
  // The whole chain is checked, not just the named host: a saved jump host may itself be reached
  // through others, and one that is not SSH anywhere in the path refuses the request.
  for (const auto& host : chain) {
    if (host.protocol != HostProtocol::Ssh) {
      throw RpcFailure(TovanErrorCode::InvalidParams, text::pt("jump host '", "跳板机 '") + host.name + "' (" +
                                                          host.id +
                                                          text::pt(") is not an SSH host", ") 不是 SSH 主机"));
    }
  }
  co_return chain;
}

// Opens a session on a host described in the request. The order is validate, register the secret,
// open, then bind the secret to the new session id. Until the binding, the guard owns the secret,
// so a failure at any earlier step does not leave it in the hub.
rt::awaitable<json::Value> sessions_open_ephemeral(std::shared_ptr<DaemonState> state, RawParams params) {
  const auto p = parse_required_params<protocol::OpenEphemeralSessionParams>(params);
  auto& registry = registry_of(*state, "sessions.open_ephemeral");
  const auto& target = p.target;
  if (target.protocol == HostProtocol::Rdp) {
    throw RpcFailure(TovanErrorCode::InvalidParams,
                     text::pt("sessions.open_ephemeral requires target protocol 'ssh' or 'brisle'",
                              "sessions.open_ephemeral 的目标协议须为 'ssh' 或 'brisle'"));
  }
  EphemeralRefsGuard guard(state->hub);
  std::vector<protocol::Host> chain;
  if (target.protocol == HostProtocol::Brisle) {
    // The parameters are const, so the spec is copied to fill in the default port. A zero port is
    // accepted here, while the SSH branch refuses it.
    protocol::EphemeralHostSpec spec = target;
    if (spec.port == 0) spec.port = kBrisleDefaultPort;
    std::string hostname = validate_brisle_ephemeral_hostname(spec.hostname);
    // A blank user name is allowed for a peer host and is passed on as an empty string; only a
    // name that was given goes through validation.
    std::string username = text::trim(spec.username).empty() ? std::string() : validate_safe_username(spec.username);
    auto ref = guard.register_secret(p.secret);
    chain.push_back(build_ephemeral_host(kEphemeralBrislePrefix, spec, std::move(hostname), std::move(username),
                                         HostProtocol::Brisle, protocol::AuthType::Password, std::nullopt,
                                         std::move(ref)));
  } else {
    if (target.port == 0)
      throw RpcFailure(TovanErrorCode::InvalidParams,
                       text::pt("target port must be between 1 and 65535", "目标端口必须在 1 至 65535 之间"));
    // Only the hops described inline count towards this limit; those that a saved jump_host_id
    // brings in are not included. The test runs before the database is read.
    if (p.jump_hosts.size() > kMaxInlineJumpHosts) {
      throw RpcFailure(TovanErrorCode::InvalidParams, text::pt("inline jump_hosts exceeds maximum depth (8)",
                                                               "内联跳板机 jump_hosts 超过最大层数（8）"));
    }
    std::string hostname = validate_safe_host(target.hostname);
    std::string username = validate_safe_username(target.username);
    std::optional<std::string> key_path = validated_key_path(target.key_path);
    // The chain is built in connection order. With a saved prefix A, B, inline hops C, D and
    // target T, it ends up as A, B, C, D, T.
    chain = co_await resolve_saved_ssh_jump_prefix(*state, p.jump_host_id);
    for (const auto& hop : p.jump_hosts) chain.push_back(build_validated_inline_ssh_hop(hop));
    // Registered only after the target, the saved prefix and the inline hops have passed their
    // checks, so a refused request never puts the secret in the hub.
    auto ref = guard.register_secret(p.secret);
    // The secret is passed on only if it was registered. One without material therefore weighs in
    // the choice of login method exactly as if none had been sent.
    const auto auth = resolve_ephemeral_ssh_auth(target.auth_type, key_path.has_value(),
                                                 ref ? p.secret : std::optional<protocol::CredentialSecret>{});
    // Nothing given but user, host and port: the login goes as OpenSSH's would (agent, the
    // user's keys, then the password asked in the window), never the agent alone.
    const bool like_openssh = auth == protocol::AuthType::Agent && !key_path && !ref;
    // key_path and ref are moved from here, which is why like_openssh is worked out beforehand.
    chain.push_back(build_ephemeral_host(kEphemeralSshPrefix, target, std::move(hostname), std::move(username),
                                         HostProtocol::Ssh, auth, std::move(key_path), std::move(ref)));
    // The target is the last element at this point, so the flag applies to it alone and not to the
    // jump hosts.
    if (like_openssh) chain.back().extra[std::string(ssh::kLoginLikeOpensshKey)] = true;
  }

  SessionInfo info = co_await open_chain(registry, std::move(chain), p.async_connect, p.cols, p.rows);
  // Binding needs the session id, so it can only follow the open. From here on the secrets belong
  // to the session and are released by its close or cancel.
  state->hub->bind_ephemeral_credentials_to_session(info.session_id, guard.take());
  // A session that ended and left the registry before its secrets were bound (a close racing
  // the open) would keep them until eviction: nothing would clean them up any more.
  if (!registry.get_session_info(info.session_id)) release_session_resources(*state, info.session_id);
  co_return session_json(info);
}

// ---- operations on a session ---------------------------------------------------------------

rt::awaitable<json::Value> sessions_list(std::shared_ptr<DaemonState> state, RawParams) {
  co_return to_json(registry_of(*state, "sessions.list").list_sessions());
}

rt::awaitable<json::Value> sessions_cancel(std::shared_ptr<DaemonState> state, RawParams params) {
  const auto p = parse_required_params<SessionIdParam>(params);
  auto& registry = registry_of(*state, "sessions.cancel");
  SessionInfo info = registry.cancel_session(p.session_id);
  // A cancelled session may still be in the registry. Its secrets are released only when the
  // lookup no longer finds it; otherwise they stay bound until a later close.
  if (!registry.get_session_info(p.session_id)) release_session_resources(*state, p.session_id);
  co_return session_json(info);
}

rt::awaitable<json::Value> sessions_close(std::shared_ptr<DaemonState> state, RawParams params) {
  const auto p = parse_required_params<SessionIdParam>(params);
  auto& registry = registry_of(*state, "sessions.close");
  std::optional<std::string> host_id;
  // Read before closing, because the session may be gone from the registry afterwards and its host
  // id with it. An unknown session leaves host_id empty, and the cleanup then skips the directory.
  if (auto info = registry.get_session_info(p.session_id)) host_id = info->host_id;
  std::optional<protocol::RpcError> failure;
  try {
    co_await registry.close_session(p.session_id, false);
  } catch (const ssh::SshException& e) {
    // The engine's error is kept rather than thrown at once, so that the secrets and grants below
    // are released even when the close fails. It is thrown after that cleanup, and the caller
    // still sees the failure.
    failure = ssh_err_to_rpc(e.error());
  }
  release_session_resources(*state, p.session_id, std::move(host_id));
  clear_grants(*state, p.session_id);
  if (failure) throw RpcFailure(std::move(*failure));
  json::Value result = json::Value::object();
  result["closed"] = true;
  result["session_id"] = p.session_id;
  co_return result;
}

rt::awaitable<json::Value> sessions_reconnect(std::shared_ptr<DaemonState> state, RawParams params) {
  const auto p = parse_required_params<ReconnectSessionParams>(params);
  auto& registry = registry_of(*state, "sessions.reconnect");
  auto current = registry.get_session_info(p.session_id);
  // An unknown session is refused before any grant is touched.
  if (!current) throw ssh::SshException(ssh::SshError::session_not_found(p.session_id));
  // Cleared both before and after the reconnect. The coroutine can suspend in between, on the
  // database and on the connection, and grants given during that time must not carry over to the
  // reconnected session.
  clear_grants(*state, p.session_id);

  std::optional<std::vector<protocol::Host>> chain;
  // Hosts described inline have no stored configuration to reload. For them the chain stays empty,
  // and the registry goes on with the configuration it already holds.
  if (!current->is_ephemeral && !current->host_id.starts_with(kEphemeralIdPrefix)) {
    auto resolve = [host_id = current->host_id](const storage::Storage& store) {
      return store.resolve_jump_chain(host_id);
    };
    // A failed reload does not stop the reconnect: the failure is logged, the chain stays empty,
    // and the cached configuration is used as for an inline host. A successful reload picks up
    // edits made to the saved host since the session was opened.
    try {
      auto loaded = co_await run_db(*state, std::move(resolve));
      chain = std::move(loaded);
    } catch (const RpcFailure& e) {
      detail::rpc_router_log()->warn(
          "failed reloading host config from SQLite before reconnect; using cached config session_id={} error={}",
          p.session_id, e.error().message);
    }
  }

  std::optional<SessionInfo> info;
  if (p.async_connect) {
    info = registry.reconnect_session_async(p.session_id, std::move(chain));
  } else {
    SessionInfo done = co_await registry.reconnect_session_with_chain(p.session_id, std::move(chain));
    info = std::move(done);
  }
  clear_grants(*state, p.session_id);
  co_return session_json(*info);
}

// The sessions', the forwards' and the tunnels' probes at once. Besides the tunnels it closed, the
// answer counts the forwards' host transports found dead (they reconnect).
rt::awaitable<json::Value> sessions_probe_all(std::shared_ptr<DaemonState> state, RawParams) {
  auto& registry = registry_of(*state, "sessions.probe_all");
  auto ex = co_await boost::asio::this_coro::executor;
  // Stands in for a missing component. Both arms of the conditionals below need the same type, and
  // with a coroutine that yields 0 the joins and the answer need no special case.
  auto zero = []() -> rt::awaitable<std::size_t> { co_return 0; };
  // Both probes are spawned before the sessions' probe is awaited, so the three overlap. If they
  // take 2, 3 and 5 seconds, the answer comes after about 5, not 10.
  auto forwards = rt::spawn(ex, state->port_forwards ? state->port_forwards->probe_all() : zero());
  auto tunnels = rt::spawn(ex, state->rdp_tunnels ? state->rdp_tunnels->probe_all() : zero());
  ssh::ProbeAllReport report = co_await registry.probe_all();
  const std::size_t transports_lost = (co_await forwards.join()).value();
  const std::size_t tunnels_closed = (co_await tunnels.join()).value();
  json::Value result = json::Value::object();
  result["alive"] = report.alive;
  result["checked"] = report.checked;
  result["disconnected"] = report.disconnected;
  result["rdp_tunnels_closed"] = static_cast<std::uint64_t>(tunnels_closed);
  result["port_forward_transports_lost"] = static_cast<std::uint64_t>(transports_lost);
  co_return result;
}

rt::awaitable<json::Value> sessions_broadcast(std::shared_ptr<DaemonState> state, RawParams params) {
  const auto p = parse_required_params<BroadcastParams>(params);
  auto& registry = registry_of(*state, "sessions.broadcast");
  std::string bytes = p.command;
  // "ls" becomes "ls\n", while "ls\r" is left alone because it already ends a line. An empty
  // command becomes a lone newline, which amounts to pressing Enter; testing for empty first also
  // keeps back() off an empty string.
  if (p.auto_enter && (bytes.empty() || (bytes.back() != '\n' && bytes.back() != '\r'))) bytes.push_back('\n');
  json::Value sent = json::Value::array();
  json::Value failed = json::Value::array();
  // Sessions are served one after the other in the order given. An engine error is recorded for
  // its session and the loop goes on, so the call can succeed with some ids in "failed". An id
  // listed twice gets the input twice and is reported twice.
  for (const std::uint32_t id : p.session_ids) {
    std::optional<std::string> error;
    try {
      co_await registry.send_pty_input(id, bytes);
    } catch (const ssh::SshException& e) {
      error = e.error().to_string();
    }
    if (error) {
      json::Value entry = json::Value::object();
      entry["error"] = *error;
      entry["session_id"] = id;
      failed.push_back(std::move(entry));
    } else {
      sent.push_back(id);
    }
  }
  json::Value result = json::Value::object();
  result["failed"] = std::move(failed);
  result["sent"] = std::move(sent);
  co_return result;
}

rt::awaitable<json::Value> sessions_send_signal(std::shared_ptr<DaemonState> state, RawParams params) {
  const auto p = parse_required_params<SendSignalParams>(params);
  auto& registry = registry_of(*state, "sessions.send_signal");
  // A failed delivery throws, so the "ok" below is only reached once the engine has accepted the
  // signal.
  co_await registry.send_signal(p.session_id, p.signal);
  json::Value result = json::Value::object();
  result["ok"] = true;
  result["session_id"] = p.session_id;
  result["signal"] = std::string(protocol::wire_name(p.signal));
  co_return result;
}

rt::awaitable<json::Value> sessions_exec_command(std::shared_ptr<DaemonState> state, RawParams params) {
  // Not const, unlike the parameters of most handlers here, so that the command can be moved into
  // the engine instead of copied.
  auto p = parse_required_params<protocol::ExecCommandRequest>(params);
  auto& registry = registry_of(*state, "sessions.exec_command");
  protocol::ExecCommandResult r = co_await registry.exec_command(p.session_id, std::move(p.command), p.mode,
                                                                 p.timeout_sec, static_cast<std::size_t>(p.max_bytes));
  co_return to_json(r);
}

rt::awaitable<json::Value> sessions_read_terminal(std::shared_ptr<DaemonState> state, RawParams params) {
  const auto p = parse_required_params<ReadTerminalParams>(params);
  auto& registry = registry_of(*state, "sessions.read_terminal");
  std::string content = registry.read_terminal(p.session_id, static_cast<std::size_t>(p.lines));
  json::Value result = json::Value::object();
  result["content"] = std::move(content);
  // Echoes the number of lines asked for, not a count of those in the content, which may hold
  // fewer.
  result["lines"] = p.lines;
  result["session_id"] = p.session_id;
  co_return result;
}

// {"session_id"} -> {"session_id", "connected", "waiting", "queued", "taken", "submitted"}: the
// bytes of input handed to the session that its server has not taken yet (of them, those not yet
// written to its channel), those it took so far (its program read them), and all handed over.
// The window paces a paste by it and by the session.input_progress events, so that what waits
// here stays small however slowly the server reads.
json::Value input_progress_json(std::uint32_t session_id, const std::optional<ssh::PtyInputProgress>& progress) {
  // Without progress data the four counters are all 0, the same as for a session that was sent
  // nothing, so a reader has to look at "connected" to tell the two apart. As an example, 1000
  // submitted and 600 taken, with nothing dropped, leave 400 waiting; if 150 of those are queued,
  // the other 250 are written to the channel but not yet taken.
  json::Value result = json::Value::object();
  result["session_id"] = session_id;
  result["connected"] = progress.has_value();
  result["waiting"] = progress ? progress->waiting : 0;
  result["queued"] = progress ? progress->queued : 0;
  result["taken"] = progress ? progress->taken : 0;
  result["submitted"] = progress ? progress->submitted : 0;
  return result;
}

rt::awaitable<json::Value> sessions_input_progress(std::shared_ptr<DaemonState> state, RawParams params) {
  const auto p = parse_required_params<SessionIdParam>(params);
  auto& registry = registry_of(*state, "sessions.input_progress");
  co_return input_progress_json(p.session_id, registry.pty_input_progress(p.session_id));
}

rt::awaitable<json::Value> sessions_cancel_input(std::shared_ptr<DaemonState> state, RawParams params) {
  const auto p = parse_required_params<SessionIdParam>(params);
  auto& registry = registry_of(*state, "sessions.cancel_input");
  // The log line carries the count and the session id only, not the input itself.
  const std::size_t dropped = co_await registry.cancel_pty_input(p.session_id);
  log::get("quarrin_daemon::server")
      ->debug("input dropped at a cancel session_id={} dropped={}", p.session_id, dropped);
  json::Value result = json::Value::object();
  result["session_id"] = p.session_id;
  result["dropped"] = dropped;
  co_return result;
}

rt::awaitable<json::Value> mcp_pause_session(std::shared_ptr<DaemonState> state, RawParams params) {
  const auto p = parse_required_params<McpPauseSessionParams>(params);
  auto& registry = registry_of(*state, "mcp.pause_session");
  // The same method pauses and resumes: paused set to false lifts the pause. Grants are left as
  // they are, unlike in a takeover.
  registry.pause_ai(p.session_id, p.paused);
  json::Value result = json::Value::object();
  result["paused"] = p.paused;
  result["session_id"] = p.session_id;
  co_return result;
}

rt::awaitable<json::Value> mcp_takeover_session(std::shared_ptr<DaemonState> state, RawParams params) {
  const auto p = parse_required_params<SessionIdParam>(params);
  auto& registry = registry_of(*state, "mcp.takeover_session");
  // The grants are cleared once the takeover has gone through; if it throws, they stay as they
  // were and the caller gets the error.
  co_await registry.takeover_session(p.session_id);
  clear_grants(*state, p.session_id);
  json::Value result = json::Value::object();
  result["ok"] = true;
  result["session_id"] = p.session_id;
  co_return result;
}

}  // namespace quarrin::daemon::rpc

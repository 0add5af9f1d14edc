// The RPC router: every method name of the application socket, routed to its handler, and the
// daemon's own methods (ping, status, shutdown). A method whose engine is not part of this
// build still decodes its params, so a malformed request is told so, and then answers that the
// engine is missing.
#include <unistd.h>

#include <array>
#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "../store_watch.hpp"
#include "internal.hpp"
#include "quarrin/base/person_text.hpp"
#include "quarrin/daemon/config.hpp"
#include "quarrin/daemon/dispatch.hpp"
#include "quarrin/daemon/error.hpp"
#include "quarrin/daemon/gui_hub.hpp"
#include "quarrin/protocol/approval_broker.hpp"
#include "quarrin/protocol/credential_provider.hpp"
#include "quarrin/protocol/methods.hpp"
#include "quarrin/runtime/task.hpp"
#include "quarrin/runtime/time.hpp"
#include "quarrin/ssh/error.hpp"

namespace quarrin::daemon {

namespace rpc {
namespace {

using protocol::RpcError;
using protocol::TovanErrorCode;
namespace m = protocol::methods;

// ---- daemon control --------------------------------------------------------------------------

constexpr auto kShutdownDelay = std::chrono::seconds(2);

std::int64_t wall_clock_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

rt::awaitable<json::Value> core_ping(std::shared_ptr<DaemonState>, RawParams) {
  json::Value result = json::Value::object();
  result["pong"] = true;
  result["version"] = std::string(kVersion);
  result["pid"] = static_cast<std::uint64_t>(::getpid());
  result["timestamp_ms"] = wall_clock_ms();
  co_return result;
}

// The connection answers this itself (it knows which client asks); reached here only without one.
rt::awaitable<json::Value> core_attach_application(std::shared_ptr<DaemonState>, RawParams) {
  throw RpcFailure(protocol::TovanErrorCode::Unauthorized,
                   "core.attach_application needs a gui.sock connection to attach");
  co_return json::Value();
}

rt::awaitable<json::Value> keychain_asking_person(std::shared_ptr<DaemonState>, RawParams) {
  throw RpcFailure(protocol::TovanErrorCode::InvalidRequest,
                   "keychain.asking_person concerns a request sent on a gui.sock connection");
  co_return json::Value();
}

rt::awaitable<json::Value> core_set_language(std::shared_ptr<DaemonState>, RawParams params) {
  const auto p = parse_required_params<SetLanguageParams>(params);
  if (!text::set_person_language(p.language))
    throw RpcFailure(TovanErrorCode::InvalidParams, "language must be \"en\" or \"zh-Hans\"");
  json::Value result = json::Value::object();
  result["ok"] = true;
  co_return result;
}

// Over a socket the connection raises the flag as soon as the answer is queued; this later raise
// serves callers that have no connection. A copy of the sender keeps the flag alive until then.
rt::awaitable<void> raise_shutdown_later(ShutdownSender sender) {
  co_await rt::sleep(kShutdownDelay);
  if (sender.receiver_count() > 0) sender.send(true);
}

rt::awaitable<json::Value> core_shutdown(std::shared_ptr<DaemonState> state, RawParams) {
  if (state->shutdown_tx.valid()) {
    auto ex = co_await boost::asio::this_coro::executor;
    rt::spawn(ex, raise_shutdown_later(state->shutdown_tx)).detach();
  }
  json::Value result = json::Value::object();
  result["ok"] = true;
  co_return result;
}

bool forward_is_live(protocol::PortForwardState s) {
  using S = protocol::PortForwardState;
  return s == S::Starting || s == S::Active || s == S::Reconnecting;
}

// Counts of an engine that is not part of this build are 0; without the MCP runtime "mcp" is
// null, since there is no server whose settings could be reported.
rt::awaitable<json::Value> core_status(std::shared_ptr<DaemonState> state, RawParams) {
  json::Value mcp(nullptr);
  if (state->mcp_runtime) {
    protocol::McpServerStatus status = co_await state->mcp_runtime->status();
    mcp = to_json(status);
  }
  const std::size_t sessions = state->sessions ? state->sessions->list_sessions().size() : 0;
  std::size_t forwards = 0;
  if (state->port_forwards) {
    for (const auto& s : state->port_forwards->list_statuses(std::nullopt)) forwards += forward_is_live(s.state);
  }
  const std::size_t tunnels = state->rdp_tunnels ? state->rdp_tunnels->list_tunnels().size() : 0;
  const auto uptime = std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::now() - state->started_at);

  json::Value result = json::Value::object();
  result["version"] = std::string(kVersion);
  result["pid"] = static_cast<std::uint64_t>(::getpid());
  result["uptime_ms"] = static_cast<std::uint64_t>(uptime.count());
  result["data_dir"] = state->data_dir.string();
  result["gui_clients"] = static_cast<std::uint64_t>(state->hub ? state->hub->client_count() : 0);
  // Which client acts for the operator now, if any, and the events it has not taken in time.
  result["application"] = state->hub ? state->hub->application_status() : json::Value(nullptr);
  result["active_sessions"] = static_cast<std::uint64_t>(sessions);
  result["active_port_forwards"] = static_cast<std::uint64_t>(forwards);
  result["active_rdp_tunnels"] = static_cast<std::uint64_t>(tunnels);
  result["mcp"] = std::move(mcp);
  result["store_changed_outside"] =
      detail::outside_changes_json(state->storage ? state->storage->outside_changes() : storage::OutsideChanges{});
  // The newest audit row when this daemon opened the store: the rows after it are this daemon's.
  result["audit_at_open"] = state->storage ? state->storage->audit_at_open() : 0;
  co_return result;
}

// ---- the method table ------------------------------------------------------------------------

using ParamsCheck = void (*)(const RawParams&);

// Either a handler, or what a method lacks in this build together with the decoding of its
// params. `open`: a harmless read of the daemon's own state, served to every client; everything
// else only to a client that may act (GuiHub::may_act: on a daemon with a key, its holder alone),
// closed unless listed.
struct Route {
  std::string_view method;
  Handler handler = nullptr;
  ParamsCheck check = nullptr;
  std::string_view missing{};
  bool open = false;
};

constexpr Route serve(std::string_view method, Handler handler) { return {method, handler, nullptr, {}}; }
constexpr Route reads(std::string_view method, Handler handler) { return {method, handler, nullptr, {}, true}; }
constexpr Route lacks(std::string_view method, ParamsCheck check, std::string_view missing) {
  return {method, nullptr, check, missing};
}

template <class P>
void required_params(const RawParams& params) {
  (void)parse_required_params<P>(params);
}
template <class P>
void optional_params(const RawParams& params) {
  (void)parse_optional_params<P>(params);
}


constexpr std::array kRoutes{
    // daemon control
    reads(m::kCorePing, core_ping),
    reads(m::kCoreStatus, core_status),
    serve(m::kCoreShutdown, core_shutdown),
    serve(m::kCoreConfigureMcp, core_configure_mcp),
    reads(m::kCoreAttachApplication, core_attach_application),
    reads(m::kKeychainAskingPerson, keychain_asking_person),
    serve(m::kCoreSetLanguage, core_set_language),
    serve(m::kStoreCompareKept, store_compare_kept),
    reads(m::kStoreKept, store_kept),
    reads(m::kMcpStatus, mcp_status),
    serve(m::kMcpSetEnabled, mcp_set_enabled),
    serve(m::kMcpRotateToken, mcp_rotate_token),
    reads(m::kPolicyEvaluate, policy_evaluate),
    reads(m::kPolicyEvaluateLaunch, policy_evaluate_launch),
    reads(m::kLaunchParse, launch_parse),
    // assets and data
    reads(m::kFoldersList, folders_list),
    serve(m::kFoldersCreate, folders_create),
    serve(m::kFoldersUpdate, folders_update),
    serve(m::kFoldersDelete, folders_delete),
    reads(m::kHostsList, hosts_list),
    reads(m::kHostsGet, hosts_get),
    serve(m::kHostsCreate, hosts_create),
    serve(m::kHostsUpdate, hosts_update),
    serve(m::kHostsDelete, hosts_delete),
    serve(m::kHostsImportSshConfig, hosts_import_ssh_config),
    reads(m::kQuickCommandsList, quick_commands_list),
    serve(m::kQuickCommandsUpsert, quick_commands_upsert),
    serve(m::kQuickCommandsDelete, quick_commands_delete),
    reads(m::kHighlightSetsList, highlight_sets_list),
    serve(m::kHighlightSetsUpsert, highlight_sets_upsert),
    serve(m::kHighlightSetsDelete, highlight_sets_delete),
    reads(m::kPortForwardsList, port_forwards_list),
    serve(m::kPortForwardsUpsert, port_forwards_upsert),
    serve(m::kPortForwardsDelete, port_forwards_delete),
    reads(m::kAuditList, audit_list),
    reads(m::kAuditExport, audit_export),
    reads(m::kSyncExportSnapshot, sync_export_snapshot),
    serve(m::kSyncApplySnapshot, sync_apply_snapshot),
    serve(m::kSyncPruneTombstones, sync_prune_tombstones),
    // sessions
    reads(m::kSessionsList, sessions_list),
    serve(m::kSessionsOpen, sessions_open),
    serve(m::kSessionsCancel, sessions_cancel),
    serve(m::kSessionsClose, sessions_close),
    serve(m::kSessionsReconnect, sessions_reconnect),
    serve(m::kSessionsProbeAll, sessions_probe_all),
    serve(m::kSessionsBroadcast, sessions_broadcast),
    serve(m::kSessionsSendSignal, sessions_send_signal),
    serve(m::kSessionsExecCommand, sessions_exec_command),
    serve(m::kSessionsReadTerminal, sessions_read_terminal),
    serve(m::kSessionsInputProgress, sessions_input_progress),
    serve(m::kSessionsCancelInput, sessions_cancel_input),
    serve(m::kMcpPauseSession, mcp_pause_session),
    serve(m::kMcpTakeoverSession, mcp_takeover_session),
    serve(m::kSessionsOpenEphemeral, sessions_open_ephemeral),
    // remote files
    serve(m::kSftpList, sftp_list),
    serve(m::kSftpStat, sftp_stat),
    serve(m::kSftpMkdir, sftp_mkdir),
    serve(m::kSftpReadFile, sftp_read_file),
    serve(m::kSftpWriteFile, sftp_write_file),
    serve(m::kSftpDelete, sftp_delete),
    serve(m::kSftpChmod, sftp_chmod),
    serve(m::kSftpUpload, sftp_upload),
    serve(m::kSftpDownload, sftp_download),
    // tunnels and the port-forward runtime
    serve(m::kPortForwardsStart, port_forwards_start),
    serve(m::kPortForwardsStop, port_forwards_stop),
    serve(m::kPortForwardsStopAll, port_forwards_stop_all),
    reads(m::kPortForwardsStatus, port_forwards_status),
    serve(m::kRdpTunnelOpen, rdp_tunnel_open),
    serve(m::kRdpTunnelClose, rdp_tunnel_close),
    reads(m::kRdpTunnelsList, rdp_tunnels_list),
    serve(m::kRdpTunnelOpenEphemeral, rdp_tunnel_open_ephemeral),
    // peer desktop and hub
    reads(m::kBrisleP2pStatus, brisle_p2p_status),
    serve(m::kBrisleP2pImport, brisle_p2p_import),
    serve(m::kBrisleP2pDetectLocal, brisle_p2p_detect_local),
    serve(m::kBrisleP2pClear, brisle_p2p_clear),
    reads(m::kBrislePoolList, brisle_pool_list),
    serve(m::kBrislePoolDisconnect, brisle_pool_disconnect),
    serve(m::kBrisleQuickConnect, brisle_quick_connect),
    serve(m::kSorvaneSetMode, sorvane_set_mode),
    serve(m::kSorvaneProbe, sorvane_probe),
};

// Exact byte comparison over the whole name: no case folding, trimming, prefixes or aliases.
constexpr const Route* find_route(std::string_view method) {
  for (const auto& route : kRoutes) {
    if (route.method == method) return &route;
  }
  return nullptr;
}

constexpr bool routes_every_method_once() {
  if (kRoutes.size() != m::kAll.size()) return false;
  for (auto name : m::kAll) {
    std::size_t found = 0;
    for (const auto& route : kRoutes) found += route.method == name;
    if (found != 1) return false;
  }
  return true;
}
static_assert(routes_every_method_once(), "every method of the application socket has exactly one route");

// The one thing another program of the user can never do is answer for the person, so the attach
// itself must stay open to every client.
static_assert(find_route(m::kCoreAttachApplication)->open && find_route(m::kCorePing)->open);
static_assert(!find_route(m::kSessionsExecCommand)->open && !find_route(m::kCoreConfigureMcp)->open);

}  // namespace
}  // namespace rpc

bool open_to_every_client(std::string_view method) {
  const rpc::Route* route = rpc::find_route(method);
  return !route || route->open;
}

rt::awaitable<MethodOutcome> dispatch_method(std::shared_ptr<DaemonState> state, std::string method,
                                             std::optional<json::Value> params) {
  using protocol::RpcError;
  using protocol::TovanErrorCode;
  rpc::RawParams raw(std::move(params));  // wiped whichever way the method ends
  const rpc::Route* route = rpc::find_route(method);
  if (!route) co_return RpcError::from_code(TovanErrorCode::MethodNotFound, "unknown RPC method '" + method + "'");

  std::optional<RpcError> failure;
  try {
    if (route->handler) {
      json::Value result = co_await route->handler(std::move(state), std::move(raw));
      co_return result;
    }
    route->check(raw);
    failure = RpcError::from_code(TovanErrorCode::MethodNotFound,
                                  "RPC method '" + method + "' is not available: " + std::string(route->missing) +
                                      " is not part of this quarrin-core build");
  } catch (rpc::RpcFailure& e) {
    failure = e.take();
  } catch (const storage::StorageError& e) {
    failure = rpc::storage_err_to_rpc(e);
  } catch (const ssh::SshException& e) {
    failure = rpc::ssh_err_to_rpc(e.error());
  } catch (const protocol::CredentialError& e) {
    failure = rpc::credential_err_to_rpc(e);
  } catch (const protocol::ApprovalError& e) {
    failure = rpc::approval_err_to_rpc(e);
  } catch (const DaemonError& e) {
    failure = rpc::daemon_err_to_rpc(e);
  }
  co_return std::move(*failure);
}

rt::awaitable<MethodOutcome> route_method(std::shared_ptr<DaemonState> state, std::string method,
                                          std::optional<json::Value> params) {
  if (state->dispatcher) {
    MethodDispatcher dispatcher = state->dispatcher;
    co_return co_await dispatcher(std::move(state), std::move(method), std::move(params));
  }
  co_return co_await dispatch_method(std::move(state), std::move(method), std::move(params));
}

}  // namespace quarrin::daemon

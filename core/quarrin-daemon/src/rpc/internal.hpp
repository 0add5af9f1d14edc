#pragma once
// What the router's source files share: the shape of a method's handler, the bridge to the
// store, and the handlers of the methods served here.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "quarrin/daemon/rpc/errors.hpp"
#include "quarrin/daemon/rpc/params.hpp"
#include "quarrin/daemon/state.hpp"
#include "quarrin/protocol/frame.hpp"
#include "quarrin/protocol/models/credential.hpp"
#include "quarrin/runtime/blocking.hpp"
#include "quarrin/storage/storage.hpp"

namespace quarrin::daemon::rpc {

// A method's work: its result, or an RpcFailure thrown.
using Handler = rt::awaitable<json::Value> (*)(std::shared_ptr<DaemonState> state, RawParams params);

// Runs one storage job on the blocking pool and waits for it without holding a worker thread.
// The job gets its own handle to the store and runs to its end even when the request goes
// away. A StorageError becomes the mapped error; a job that ends any other way (a fault, a pool
// that refuses or drops it) becomes internal_error "database worker task panicked: ...".
template <class Job, class R = std::invoke_result_t<Job&, const storage::Storage&>>
rt::awaitable<R> run_db(const DaemonState& state, Job job) {
  if (!state.storage) {
    throw RpcFailure(protocol::TovanErrorCode::InternalError, "database worker task panicked: no store is open");
  }
  auto work = [store = *state.storage, job = std::move(job)]() mutable -> R { return job(store); };
  std::optional<protocol::RpcError> failure;
  try {
    co_return co_await rt::spawn_blocking(std::move(work));
  } catch (const storage::StorageError& e) {
    failure = storage_err_to_rpc(e);
  } catch (const std::exception& e) {
    failure = protocol::RpcError::from_code(protocol::TovanErrorCode::InternalError,
                                            std::string("database worker task panicked: ") + e.what());
  }
  throw RpcFailure(std::move(*failure));
}

json::Value deletion_ack(bool deleted, const std::string& id);

// Room for the response envelope around a page of records.
inline constexpr std::size_t kPageBytes = protocol::MAX_FRAME_PAYLOAD - 64 * 1024;

// Records first..end as one JSON array that fits one frame: at most `limit` of them, ending early
// where the next record would take the page past kPageBytes (never before the first, so a caller
// going on from its offset plus what it got always moves on). `used` is what the answer already
// takes around the page, the array's brackets alone unless the page sits inside a larger record.
template <class Records>
json::Value bounded_page(const Records& records, std::size_t first, std::uint64_t limit, std::size_t used = 2) {
  json::Value page = json::Value::array();
  std::size_t bytes = used;
  for (std::size_t i = first; i < records.size() && page.size() < limit; ++i) {
    json::Value record = to_json(records[i]);
    const std::size_t size = record.dump().size() + 1;
    if (bytes + size > kPageBytes && !page.empty()) break;
    bytes += size;
    page.push_back(std::move(record));
  }
  return page;
}

// Refuses (invalid_params) a host whose text fields are longer than anyone would type.
void check_host_field_sizes(const protocol::UpsertHostInput& input);

// The inline secrets registered for one request. Whatever is still held when the guard goes
// away (a refused or failed open) leaves the hub's store with it.
class EphemeralRefsGuard {
 public:
  explicit EphemeralRefsGuard(std::shared_ptr<GuiHub> hub) : hub_(std::move(hub)) {}
  ~EphemeralRefsGuard();
  EphemeralRefsGuard(const EphemeralRefsGuard&) = delete;
  EphemeralRefsGuard& operator=(const EphemeralRefsGuard&) = delete;

  // The reference of the secret, when it has material; nothing is registered otherwise.
  std::optional<std::string> register_secret(const std::optional<protocol::CredentialSecret>& secret);
  std::vector<std::string> take() { return std::exchange(refs_, {}); }
  // A reference registered elsewhere, removed with the others.
  void adopt(std::string ref) { refs_.push_back(std::move(ref)); }

 private:
  std::shared_ptr<GuiHub> hub_;
  std::vector<std::string> refs_;
};

// The saved part of an inline chain: the saved jump host with its own chain, outermost first.
rt::awaitable<std::vector<protocol::Host>> resolve_saved_ssh_jump_prefix(const DaemonState& state,
                                                                         std::optional<std::string> jump_host_id);

// ---- assets and data ---------------------------------------------------------------------
// The store against what the application keeps outside it (src/rpc/store_kept.cpp).
rt::awaitable<json::Value> store_compare_kept(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> store_kept(std::shared_ptr<DaemonState> state, RawParams params);

rt::awaitable<json::Value> folders_list(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> folders_create(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> folders_update(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> folders_delete(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> hosts_list(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> hosts_get(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> hosts_create(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> hosts_update(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> hosts_delete(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> hosts_import_ssh_config(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> quick_commands_list(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> quick_commands_upsert(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> quick_commands_delete(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> highlight_sets_list(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> highlight_sets_upsert(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> highlight_sets_delete(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> port_forwards_list(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> port_forwards_upsert(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> port_forwards_delete(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> audit_list(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> audit_export(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> sync_export_snapshot(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> sync_apply_snapshot(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> sync_prune_tombstones(std::shared_ptr<DaemonState> state, RawParams params);

// ---- the command safety policy ("not available" when the state has no engine) ------------
rt::awaitable<json::Value> policy_evaluate(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> policy_evaluate_launch(std::shared_ptr<DaemonState> state, RawParams params);

// ---- the MCP runtime ("not available" when the build has none) ---------------------------
rt::awaitable<json::Value> core_configure_mcp(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> mcp_status(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> mcp_set_enabled(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> mcp_rotate_token(std::shared_ptr<DaemonState> state, RawParams params);

// ---- launch requests ---------------------------------------------------------------------
rt::awaitable<json::Value> launch_parse(std::shared_ptr<DaemonState> state, RawParams params);

// ---- sessions (the session registry; "not available" when the build has none) ----------
rt::awaitable<json::Value> sessions_list(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> sessions_open(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> sessions_open_ephemeral(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> sessions_cancel(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> sessions_close(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> sessions_reconnect(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> sessions_probe_all(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> sessions_broadcast(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> sessions_send_signal(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> sessions_exec_command(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> sessions_read_terminal(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> sessions_input_progress(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> sessions_cancel_input(std::shared_ptr<DaemonState> state, RawParams params);
// A session's input progress as sessions.input_progress answers it and its event carries it.
json::Value input_progress_json(std::uint32_t session_id, const std::optional<ssh::PtyInputProgress>& progress);
rt::awaitable<json::Value> mcp_pause_session(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> mcp_takeover_session(std::shared_ptr<DaemonState> state, RawParams params);

// The session registry; method_not_found "RPC method '<method>' is not available: ..." in a
// build without one.
ssh::SessionManager& registry_of(const DaemonState& state, std::string_view method);

// ---- remote files (the SFTP engine over the registry's sessions) -------------------------
rt::awaitable<json::Value> sftp_list(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> sftp_stat(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> sftp_read_file(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> sftp_write_file(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> sftp_mkdir(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> sftp_delete(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> sftp_chmod(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> sftp_upload(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> sftp_download(std::shared_ptr<DaemonState> state, RawParams params);

// ---- port forwards and RDP tunnels (the tunnel engine) -------------------------------------
rt::awaitable<json::Value> port_forwards_start(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> port_forwards_stop(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> port_forwards_stop_all(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> port_forwards_status(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> rdp_tunnel_open(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> rdp_tunnel_open_ephemeral(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> rdp_tunnel_close(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> rdp_tunnels_list(std::shared_ptr<DaemonState> state, RawParams params);

// ---- peer desktops (the peer session pool) ---------------------------------------------------
rt::awaitable<json::Value> brisle_pool_list(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> brisle_pool_disconnect(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> brisle_p2p_clear(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> brisle_p2p_status(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> brisle_p2p_import(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> brisle_p2p_detect_local(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> brisle_quick_connect(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> sorvane_set_mode(std::shared_ptr<DaemonState> state, RawParams params);
rt::awaitable<json::Value> sorvane_probe(std::shared_ptr<DaemonState> state, RawParams params);

}  // namespace quarrin::daemon::rpc

/*
 * Sets up the gateway and keeps its client sessions and audit trail. Sessions live in the client
 * registry, while the permissions granted to a client are kept in separate stores under the same
 * session id, so each path that ends a session must clear those as well. An audit entry is stamped
 * with this process, noted among the open calls, appended to the database and then announced to
 * the application. A failure in either of the last two steps is logged and does not reach the
 * caller.
 */
#include "quarrin/mcp/gateway.hpp"

#include <unistd.h>

#include "internal.hpp"
#include "open_calls.hpp"
#include "quarrin/base/log.hpp"
#include "running_commands.hpp"

namespace quarrin::mcp {

std::int64_t audit_timestamp_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Clamped at zero, so a start that lies after the current reading gives 0 and not a negative
// duration.
std::int64_t elapsed_ms(rt::Clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::now() - start).count();
  return ms < 0 ? 0 : ms;
}

// Clears the session's activity mark on every way out of the scope, exceptions included. A
// destructor that throws would end the process, hence the catch of everything.
McpActivityGuard::~McpActivityGuard() {
  try {
    sessions_->set_mcp_activity(session_id_, false, std::nullopt, std::nullopt, std::nullopt);
  } catch (...) {
    // The session may be gone already; there is no mark left to clear then.
  }
}

McpGateway::McpGateway(GatewayServices services, std::uint64_t approval_timeout_secs,
                       bool require_confirmation_for_prod)
    : services_(std::move(services)),
      approval_timeout_secs_(approval_timeout_secs),
      require_confirmation_for_prod_(require_confirmation_for_prod),
      open_calls_(std::make_shared<detail::OpenToolCalls>()),
      running_(std::make_shared<detail::RunningCommands>()) {}

std::shared_ptr<McpGateway> McpGateway::with_config(GatewayServices services, std::uint64_t approval_timeout_secs,
                                                    bool require_confirmation_for_prod) {
  return std::shared_ptr<McpGateway>(
      new McpGateway(std::move(services), approval_timeout_secs, require_confirmation_for_prod));
}

std::string McpGateway::register_mcp_session_with_kind(std::string_view client_name, McpClientKind kind,
                                                       std::optional<ClientProcess> process) {
  return clients_.register_session(client_name, kind, ClientRegistry::Clock::now(), std::move(process));
}

void McpGateway::update_mcp_session_client_with_kind(const std::string& session_id, std::string_view client_name,
                                                     std::optional<McpClientKind> kind) {
  clients_.update_session(session_id, client_name, kind);
}

std::optional<std::string> McpGateway::get_mcp_session_client(const std::string& session_id) {
  return clients_.client_of(session_id);
}

// The result says what the registry reports for the removal; the grants are forgotten whether or
// not the id was registered.
bool McpGateway::remove_mcp_session(const std::string& session_id) {
  // A client that comes back is a new one: what the operator allowed this one ends with it.
  grants_.forget_client(session_id);
  users_.forget_client(session_id);
  return clients_.remove(session_id);
}

// The registry decides which ids have expired, and their grants are dropped here just as in
// remove_mcp_session. The ids are returned so that the HTTP server can drop them from its own set.
std::vector<std::string> McpGateway::evict_expired_http_sessions(ClientRegistry::Clock::duration ttl) {
  std::vector<std::string> gone = clients_.evict_expired(ttl);
  for (const auto& id : gone) {
    grants_.forget_client(id);
    users_.forget_client(id);
  }
  return gone;
}

std::size_t McpGateway::active_mcp_clients() { return clients_.active(); }

void McpGateway::name_writer(protocol::NewAuditLogEntry& entry) const {
  entry.daemon_pid = static_cast<std::int64_t>(::getpid());
  // Without an approvals service the entry is marked as not keyed; the null test has to come
  // first.
  entry.daemon_keyed = services_.approvals && services_.approvals->answers_with_key();
}

// The entry is taken by value because the coroutine outlives the call that started it and still
// needs the entry after it suspends.
rt::awaitable<void> McpGateway::record_audit(protocol::NewAuditLogEntry entry) {
  name_writer(entry);
  open_calls_->note(entry);
  // The append consumes the entry, so the copy has to be made before the move below. It is made
  // after name_writer, which means the announced row carries the same process id and key mark as
  // the stored one.
  protocol::NewAuditLogEntry copy = entry;
  auto append = [entry = std::move(entry)](const storage::Storage& store) mutable {
    return store.append_audit_log(std::move(entry));
  };
  std::optional<std::int64_t> id;
  try {
    id = co_await run_db(std::move(append));
  } catch (const McpError& e) {
    // The row is lost, but the client's answer stands; the operator's log says why.
    detail::logger()->error("failed to append MCP audit log to SQLite error={}", e.what());
    co_return;
  }
  // The row id exists only once the append has succeeded, so an entry that was not stored is never
  // announced.
  protocol::McpAuditLog stored = protocol::McpAuditLog::stored(*id, std::move(copy));
  try {
    co_await services_.approvals->emit_audit_logged(std::move(stored));
  } catch (const std::exception& e) {
    detail::logger()->debug("audit row not delivered to the application error={}", e.what());
  }
}

}  // namespace quarrin::mcp

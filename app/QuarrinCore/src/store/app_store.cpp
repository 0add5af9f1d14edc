// The store's state core: the side tables, the derived members and the helpers its modules share.
// Its construction, which builds every module, is the application's (application/store_assembly.cpp).
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/support/language.hpp"

#include <algorithm>

namespace quarrin::app {

// ---- side tables ----

void SessionSideTables::move_session(std::uint32_t from, std::uint32_t to) {
  if (from == to) return;
  // Takes the entry out under one id and puts it back under the other. With no entry for `from`,
  // whatever `to` holds stays; otherwise the moved value replaces it, which a plain insert would
  // not do for a key already present.
  auto move_entry = [&](auto& table) {
    auto node = table.extract(from);
    if (node.empty()) return;
    node.key() = to;
    table.insert_or_assign(to, std::move(node.mapped()));
  };
  move_entry(ephemeral_ssh_specs);
  move_entry(ephemeral_brisle_specs);
  move_entry(ephemeral_rdp_specs);
  move_entry(ephemeral_credentials);
  move_entry(ephemeral_gateway_tokens);
  move_entry(promoted_session_hosts);
  // erase returns how many ids it removed, 0 or 1, so `to` is marked as held only when `from` was.
  if (held_exited_local_sessions.erase(from)) held_exited_local_sessions.insert(to);
}

void SessionSideTables::drop_session(std::uint32_t id) {
  ephemeral_ssh_specs.erase(id);
  ephemeral_brisle_specs.erase(id);
  ephemeral_rdp_specs.erase(id);
  ephemeral_credentials.erase(id);
  ephemeral_gateway_tokens.erase(id);
  promoted_session_hosts.erase(id);
  held_exited_local_sessions.erase(id);
}

// Both predicates are called from inside the erasing loops, so neither may add to or remove from
// these tables.
void SessionSideTables::retain_sessions(const std::function<bool(std::uint32_t)>& live,
                                        const std::function<bool(const std::string&)>& host_in_use) {
  auto keyed = [&](auto& table) { std::erase_if(table, [&](const auto& e) { return !live(e.first); }); };
  keyed(ephemeral_ssh_specs);
  keyed(ephemeral_brisle_specs);
  keyed(ephemeral_rdp_specs);
  keyed(ephemeral_credentials);
  keyed(ephemeral_gateway_tokens);
  keyed(promoted_session_hosts);
  std::erase_if(held_exited_local_sessions, [&](std::uint32_t id) { return !live(id); });
  // These two tables are keyed by host id, not session id. Moving or dropping a session leaves
  // them alone, and their entries go when the host is no longer in use.
  std::erase_if(ephemeral_rdp_hosts_by_id, [&](const auto& e) { return !host_in_use(e.first); });
  std::erase_if(rdp_gateway_agreements, [&](const auto& e) { return !host_in_use(e.first); });
}

void SessionSideTables::clear() {
  ephemeral_ssh_specs.clear();
  ephemeral_brisle_specs.clear();
  ephemeral_rdp_specs.clear();
  ephemeral_credentials.clear();
  ephemeral_gateway_tokens.clear();
  ephemeral_rdp_hosts_by_id.clear();
  rdp_gateway_agreements.clear();
  promoted_session_hosts.clear();
  held_exited_local_sessions.clear();
}

// ---- derived ----

std::optional<TerminalTab> AppStore::active_tab() const {
  const auto& list = tabs.get();
  // With no active id the first tab stands in. An id that matches no tab gives nullopt rather than
  // falling back to the first.
  if (!active_tab_id.get()) {
    if (list.empty()) return std::nullopt;
    return list.front();
  }
  for (const auto& t : list) {
    if (t.id == *active_tab_id.get()) return t;
  }
  return std::nullopt;
}

std::optional<HostItem> AppStore::resolved_host(std::string_view host_id) const {
  const std::string key(host_id);
  // A saved host wins over one held in memory under the same id. The caller gets a copy, which
  // stays usable after either table changes.
  if (auto it = hosts_by_id_.find(key); it != hosts_by_id_.end()) return it->second;
  const auto& mem = internals_.side.ephemeral_rdp_hosts_by_id;
  if (auto it = mem.find(key); it != mem.end()) return it->second;
  return std::nullopt;
}

bool AppStore::is_ephemeral_host_id(std::string_view host_id) noexcept {
  return protocol::is_ephemeral_host_id(host_id);
}

BrisleP2pStatus AppStore::initial_brisle_p2p_status() {
  BrisleP2pStatus s;
  s.configured = true;
  s.hub_mode = protocol::SorvaneMode::BuiltIn;
  return s;
}

void AppStore::sync_approval_badge_count() {
  // The badge is one number for both kinds: two waiting commands and one waiting diff show 3.
  approval_badge_store.update(
      static_cast<std::int64_t>(pending_command_approvals->size() + pending_diff_approvals->size()));
}

void AppStore::note_session_appearances(const std::map<std::uint32_t, SessionInfo>& map) {
  auto& seen = internals_.session_seen_at;
  // Ids that left the map are forgotten first, so an id that comes back later counts as a new
  // appearance even with the same uuid.
  std::erase_if(seen, [&](const auto& e) { return !map.contains(e.first); });
  for (const auto& [id, info] : map) {
    auto it = seen.find(id);
    // A known id with another uuid is a different session and gets a new number. From epoch 4, {1:
    // A, 2: B} gives 5 and 6; a following {1: A, 2: C} keeps 5 for the first and gives 7 to the
    // second.
    if (it == seen.end() || it->second.first != info.session_uuid)
      seen.insert_or_assign(id, std::make_pair(info.session_uuid, ++internals_.session_epoch));
  }
}

// ---- calls and error text ----

boost::asio::awaitable<JsonValue> AppStore::rpc_call_raw(std::string method, std::optional<JsonValue> params,
                                                         std::chrono::milliseconds timeout) {
  // A JSON null is treated as no parameters at all, so both spellings reach the transport the same
  // way.
  if (params && params->is_null()) params.reset();
  co_return co_await transport_->call_raw(std::move(method), std::move(params), timeout);
}

// Rethrows the stored exception to sort it by type, so the pointer must hold one. Handlers are
// tried in order: the general std::exception one has to stay below the specific ones, or it would
// take any of them that derive from it.
AppStore::ErrorText AppStore::extract_error_code_and_message(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const RdpSessionError& e) {
    return {std::string(e.code()), e.what()};
  } catch (const RpcCallError& e) {
    const RpcError& rpc = e.error();
    if (rpc.data) {
      // A text error_code in the daemon's data is preferred. Without one the numeric code is used,
      // so -32601 becomes "RPC_-32601".
      if (const JsonValue* code = member(*rpc.data, "error_code")) {
        if (const std::string* text = string_value(*code)) return {*text, rpc.message};
      }
    }
    return {"RPC_" + std::to_string(rpc.code), rpc.message};
  } catch (const UnixSocketError& e) {
    using K = UnixSocketError::Kind;
    switch (e.kind()) {
      // The three ways of having no link share one code, while a timeout keeps its own.
      case K::ConnectFailed:
      case K::NotConnected:
      case K::Disconnected: return {"CORE_OFFLINE", e.what()};
      case K::Timeout: return {"RPC_TIMEOUT", e.what()};
      default: return {"CORE_ERROR", e.what()};
    }
  } catch (const std::exception& e) {
    return {"CORE_OFFLINE", e.what()};
  } catch (...) {
    return {"CORE_OFFLINE", TL("unknown error", "未知错误")};
  }
}

std::string AppStore::describe(const std::exception_ptr& error) {
  try {
    // Gives the sentence alone, without a code. The text is copied into the returned string before
    // the exception can be released.
    std::rethrow_exception(error);
  } catch (const CoreDaemonError& e) {
    // A daemon that ended at its start said why: its sentence, in the person's language, is what
    // they can act on (its exit status is not).
    if (const auto& reason = e.start_reason()) return TL(reason->english, reason->chinese);
    return e.what();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return TL("unknown error", "未知错误");
  }
}

}  // namespace quarrin::app

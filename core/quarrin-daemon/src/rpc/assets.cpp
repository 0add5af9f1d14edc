// The methods over the saved assets and data: folders, hosts, quick commands, highlight sets,
// port-forward rules, the audit log and sync snapshots. Each runs its storage work on the
// blocking pool; host and rule changes then bring the running engines in line with the store.
#include <algorithm>
#include <limits>

#include "internal.hpp"
#include "quarrin/daemon/bridges.hpp"
#include "quarrin/daemon/config.hpp"
#include "quarrin/daemon/gui_hub.hpp"
#include "quarrin/protocol/frame.hpp"
#include "quarrin/storage/ssh_config.hpp"
#include "quarrin/base/person_text.hpp"
#include "quarrin/base/text.hpp"

namespace quarrin::daemon::rpc {

using protocol::TovanErrorCode;
using storage::Storage;

json::Value deletion_ack(bool deleted, const std::string& id) {
  json::Value ack = json::Value::object();
  ack["deleted"] = deleted;
  ack["id"] = id;
  return ack;
}

// ---- folders -------------------------------------------------------------------------------

rt::awaitable<json::Value> folders_list(std::shared_ptr<DaemonState> state, RawParams) {
  auto job = [](const Storage& s) { return s.list_folders(); };
  auto folders = co_await run_db(*state, std::move(job));
  co_return to_json(folders);
}

rt::awaitable<json::Value> folders_create(std::shared_ptr<DaemonState> state, RawParams params) {
  auto input = parse_required_params<protocol::CreateFolderInput>(params);
  auto job = [input = std::move(input)](const Storage& s) { return s.create_folder(input); };
  auto folder = co_await run_db(*state, std::move(job));
  co_return to_json(folder);
}

rt::awaitable<json::Value> folders_update(std::shared_ptr<DaemonState> state, RawParams params) {
  auto input = parse_required_params<protocol::UpdateFolderInput>(params);
  auto job = [input = std::move(input)](const Storage& s) { return s.update_folder(input); };
  auto folder = co_await run_db(*state, std::move(job));
  co_return to_json(folder);
}

rt::awaitable<json::Value> folders_delete(std::shared_ptr<DaemonState> state, RawParams params) {
  auto p = parse_required_params<IdParam>(params);
  auto job = [id = p.id](const Storage& s) { return s.delete_folder(id); };
  const bool deleted = co_await run_db(*state, std::move(job));
  co_return deletion_ack(deleted, p.id);
}

// ---- hosts -----------------------------------------------------------------------------------

namespace {

// Text fields no person types this long: refused before anything is stored, so no record can
// grow past what one answer carries.
constexpr std::size_t kMaxNameBytes = 1024;
constexpr std::size_t kMaxPathBytes = 4096;
constexpr std::size_t kMaxTags = 256;
constexpr std::size_t kMaxTagBytes = 256;
constexpr std::size_t kMaxExtraBytes = 64 * 1024;

void check_length(std::string_view field, std::size_t size, std::size_t limit) {
  if (size > limit) {
    throw RpcFailure(TovanErrorCode::InvalidParams,
                     "'" + std::string(field) + text::pt("' is too long: ", "' 过长：") + std::to_string(size) +
                         text::pt(" bytes (at most ", " 字节（最多 ") + std::to_string(limit) + text::pt(")", "）"));
  }
}

void check_length(std::string_view field, const std::optional<std::string>& value, std::size_t limit) {
  if (value) check_length(field, value->size(), limit);
}

}  // namespace

void check_host_field_sizes(const protocol::UpsertHostInput& input) {
  check_length("id", input.id, kMaxNameBytes);
  check_length("folder_id", input.folder_id, kMaxNameBytes);
  check_length("name", input.name.size(), kMaxNameBytes);
  check_length("hostname", input.hostname.size(), kMaxNameBytes);
  check_length("username", input.username.size(), kMaxNameBytes);
  check_length("key_path", input.key_path, kMaxPathBytes);
  check_length("keychain_ref", input.keychain_ref, kMaxPathBytes);
  check_length("jump_host_id", input.jump_host_id, kMaxNameBytes);
  check_length("proxy_addr", input.proxy_addr, kMaxPathBytes);
  // The database keeps no secret: a proxy password lives in the keyring (extra's
  // "proxy_keychain_ref"), and the stored address names the proxy and its user only.
  if (input.proxy_addr && protocol::split_proxy_password(*input.proxy_addr).password) {
    throw RpcFailure(TovanErrorCode::InvalidParams,
                     text::pt("'proxy_addr' must not hold a password: keep it in the keyring and name it with extra '",
                              "'proxy_addr' 不能包含密码：请把密码存入钥匙环，并在 extra 的 '") +
                         std::string(protocol::kProxyKeychainRefKey) + text::pt("'", "' 中指明"));
  }
  if (input.tags.size() > kMaxTags) {
    throw RpcFailure(TovanErrorCode::InvalidParams,
                     text::pt("too many 'tags': ", "'tags' 过多：") + std::to_string(input.tags.size()) +
                         text::pt(" (at most ", "（最多 ") + std::to_string(kMaxTags) + text::pt(")", "）"));
  }
  for (const auto& tag : input.tags) check_length("tags", tag.size(), kMaxTagBytes);
  if (!input.extra.is_null()) check_length("extra", input.extra.dump().size(), kMaxExtraBytes);
}

rt::awaitable<json::Value> hosts_list(std::shared_ptr<DaemonState> state, RawParams params) {
  auto p = parse_optional_params<ListHostsParams>(params);
  const bool paged = p.offset || p.limit;
  const std::uint64_t offset = p.offset.value_or(0);
  const std::uint64_t limit = p.limit.value_or(std::numeric_limits<std::uint64_t>::max());
  // A page reads only its own rows: a large store read page by page costs one pass, not one per
  // page.
  auto job = [folder = std::move(p.folder_id), env = p.env, query = std::move(p.query), mcp_only = p.mcp_only, offset,
              limit = paged ? p.limit : std::nullopt](const Storage& s) {
    return s.list_hosts(folder, env, query, mcp_only, offset, limit);
  };
  auto hosts = co_await run_db(*state, std::move(job));
  if (!paged) {
    json::Value all = to_json(hosts);
    if (hosts.size() > 1 && all.dump().size() > kPageBytes) {
      throw RpcFailure(TovanErrorCode::InternalError,
                       "hosts.list answer for " + std::to_string(hosts.size()) +
                           " hosts exceeds the 4 MiB frame limit; ask for pages with 'offset' and 'limit'");
    }
    co_return all;
  }
  // A page ends early where the next host would take it past one frame; the caller goes on
  // from `offset` plus the hosts it got, until a page comes back empty.
  co_return bounded_page(hosts, 0, limit);
}

rt::awaitable<json::Value> hosts_get(std::shared_ptr<DaemonState> state, RawParams params) {
  auto p = parse_required_params<IdParam>(params);
  auto job = [id = p.id](const Storage& s) { return s.get_host(id); };
  auto host = co_await run_db(*state, std::move(job));
  if (!host) throw RpcFailure(TovanErrorCode::HostNotFound, text::pt("host not found: ", "找不到主机：") + p.id);
  co_return to_json(*host);
}

rt::awaitable<json::Value> hosts_create(std::shared_ptr<DaemonState> state, RawParams params) {
  auto input = parse_required_params<protocol::UpsertHostInput>(params);
  check_host_field_sizes(input);
  auto job = [input = std::move(input)](const Storage& s) { return s.create_host(input); };
  auto host = co_await run_db(*state, std::move(job));
  co_return to_json(host);
}

rt::awaitable<json::Value> hosts_update(std::shared_ptr<DaemonState> state, RawParams params) {
  auto input = parse_required_params<protocol::UpsertHostInput>(params);
  check_host_field_sizes(input);
  const std::string id(input.id ? text::trim(*input.id) : std::string_view());
  if (id.empty()) {
    throw RpcFailure(TovanErrorCode::InvalidParams,
                     text::pt("hosts.update requires a non-empty 'id' field", "hosts.update 需要非空的 'id' 字段"));
  }
  auto job = [id, input = std::move(input)](const Storage& s) { return s.update_host(id, input); };
  protocol::Host host = co_await run_db(*state, std::move(job));

  // AI approvals were given for the host as it was; they must be asked for again.
  if (state->sessions && state->mcp_gateway) {
    for (const auto& session : state->sessions->list_sessions()) {
      if (session.host_id == host.id) state->mcp_gateway->clear_session_grants(session.session_id);
    }
  }
  // Running forwards reach their hosts through cached chains that may hold this host; they use
  // the new record when their transport next connects. A chain that cannot be read is skipped.
  if (state->port_forwards) {
    for (const auto& user : state->port_forwards->active_host_ids_referencing(host.id)) {
      std::optional<std::vector<protocol::Host>> chain;
      try {
        auto read_chain = [user](const Storage& s) { return s.resolve_jump_chain(user); };
        chain = co_await run_db(*state, std::move(read_chain));
      } catch (const RpcFailure&) {
      }
      if (chain) state->port_forwards->update_host_jump_chain(user, std::move(*chain));
    }
  }
  co_return to_json(host);
}

rt::awaitable<json::Value> hosts_delete(std::shared_ptr<DaemonState> state, RawParams params) {
  auto p = parse_required_params<IdParam>(params);
  auto job = [id = p.id](const Storage& s) { return s.delete_host(id); };
  const bool deleted = co_await run_db(*state, std::move(job));
  if (deleted) {
    // Live terminal sessions of the host keep running; its forwards and tunnels go, and with
    // the tunnels the inline secrets they were opened with.
    if (state->rdp_tunnels && state->hub) {
      for (const auto& tunnel : state->rdp_tunnels->list_tunnels()) {
        if (tunnel.host_id == p.id)
          state->hub->cleanup_tunnel_ephemeral_credentials(tunnel_id_to_uuid(tunnel.tunnel_id));
      }
    }
    std::string host_id = p.id;
    if (state->port_forwards) co_await state->port_forwards->stop_for_host(host_id);
    if (state->rdp_tunnels) co_await state->rdp_tunnels->close_for_host(std::move(host_id));
  }
  co_return deletion_ack(deleted, p.id);
}

rt::awaitable<json::Value> hosts_import_ssh_config(std::shared_ptr<DaemonState> state, RawParams params) {
  auto p = parse_optional_params<ImportSshConfigParams>(params);
  // The answer lists every new host: an import whose list would not fit one frame is refused
  // before it commits, so a failed answer never hides hosts that were stored.
  auto fits_one_answer = [](const std::vector<protocol::Host>& hosts) {
    std::size_t bytes = 2;
    for (std::size_t i = 0; i < hosts.size() && bytes <= kPageBytes; ++i) bytes += to_json(hosts[i]).dump().size() + 1;
    if (bytes > kPageBytes) {
      throw storage::StorageError::invalid_input(
          text::pt("the config holds ", "该配置包含 ") + std::to_string(hosts.size()) +
          text::pt(
              " hosts, more than one import can answer with (the list of new hosts would exceed the 4 MiB "
              "frame limit); nothing was imported: import the config in parts",
              " 台主机，超出一次导入能答复的数量（新主机列表会超过 4 MiB 的帧上限）；未导入任何主机：请分批导入该配置"));
    }
  };
  std::vector<protocol::Host> hosts;
  if (p.content) {
    auto job = [content = std::move(*p.content), folder = p.folder_id, fits_one_answer](const Storage& s) {
      return s.import_ssh_config(content, folder, fits_one_answer);
    };
    hosts = co_await run_db(*state, std::move(job));
  } else {
    std::string path;
    if (p.path && !text::trim(*p.path).empty()) {
      path = expand_tilde(*p.path).string();
    } else {
      const auto home = storage::current_home_dir();
      path = (std::filesystem::path(home ? *home : std::string(".")) / ".ssh" / "config").string();
    }
    std::error_code missing;
    if (!std::filesystem::exists(path, missing) && !missing) {
      throw RpcFailure(TovanErrorCode::InvalidParams,
                       text::pt("OpenSSH config file not found: ", "找不到 OpenSSH 配置文件：") + path);
    }
    auto job = [path = std::move(path), folder = p.folder_id, fits_one_answer](const Storage& s) {
      return s.import_ssh_config_file(path, folder, fits_one_answer);
    };
    hosts = co_await run_db(*state, std::move(job));
  }
  co_return to_json(hosts);
}

// ---- quick commands and highlight sets -------------------------------------------------------

rt::awaitable<json::Value> quick_commands_list(std::shared_ptr<DaemonState> state, RawParams) {
  auto job = [](const Storage& s) { return s.list_quick_commands(); };
  auto commands = co_await run_db(*state, std::move(job));
  co_return to_json(commands);
}

rt::awaitable<json::Value> quick_commands_upsert(std::shared_ptr<DaemonState> state, RawParams params) {
  auto p = parse_required_params<UpsertQuickCommandParams>(params);
  protocol::QuickCommand command;
  command.id = p.id.value_or(std::string());  // the store trims it and makes one when blank
  command.group_name = std::move(p.group_name);
  command.title = std::move(p.title);
  command.command = std::move(p.command);
  command.auto_enter = p.auto_enter;
  command.sort_order = p.sort_order;
  auto job = [command = std::move(command)](const Storage& s) { return s.upsert_quick_command(command); };
  auto stored = co_await run_db(*state, std::move(job));
  co_return to_json(stored);
}

rt::awaitable<json::Value> quick_commands_delete(std::shared_ptr<DaemonState> state, RawParams params) {
  auto p = parse_required_params<IdParam>(params);
  auto job = [id = p.id](const Storage& s) { return s.delete_quick_command(id); };
  const bool deleted = co_await run_db(*state, std::move(job));
  co_return deletion_ack(deleted, p.id);
}

rt::awaitable<json::Value> highlight_sets_list(std::shared_ptr<DaemonState> state, RawParams) {
  auto job = [](const Storage& s) { return s.list_highlight_sets(); };
  auto sets = co_await run_db(*state, std::move(job));
  co_return to_json(sets);
}

rt::awaitable<json::Value> highlight_sets_upsert(std::shared_ptr<DaemonState> state, RawParams params) {
  auto p = parse_required_params<UpsertHighlightSetParams>(params);
  protocol::HighlightSet set;
  set.id = p.id.value_or(std::string());
  set.name = std::move(p.name);
  set.rules = std::move(p.rules);
  set.is_default = p.is_default;
  auto job = [set = std::move(set)](const Storage& s) { return s.upsert_highlight_set(set); };
  auto stored = co_await run_db(*state, std::move(job));
  co_return to_json(stored);
}

rt::awaitable<json::Value> highlight_sets_delete(std::shared_ptr<DaemonState> state, RawParams params) {
  auto p = parse_required_params<IdParam>(params);
  auto job = [id = p.id](const Storage& s) { return s.delete_highlight_set(id); };
  const bool deleted = co_await run_db(*state, std::move(job));
  co_return deletion_ack(deleted, p.id);
}

// ---- port-forward rules ------------------------------------------------------------------

rt::awaitable<json::Value> port_forwards_list(std::shared_ptr<DaemonState> state, RawParams params) {
  auto p = parse_optional_params<ListPortForwardsParams>(params);
  auto job = [host = std::move(p.host_id)](const Storage& s) { return s.list_port_forwards(host); };
  auto forwards = co_await run_db(*state, std::move(job));
  co_return to_json(forwards);
}

namespace {

// Whether a running forward of `before` no longer matches the rule now saved. Name and
// auto-start are not part of what a running forward does.
bool forward_changed(const protocol::PortForward& before, const protocol::PortForward& after) {
  return before.host_id != after.host_id || before.kind != after.kind || before.bind_addr != after.bind_addr ||
         before.bind_port != after.bind_port || before.target_host != after.target_host ||
         before.target_port != after.target_port;
}

}  // namespace

rt::awaitable<json::Value> port_forwards_upsert(std::shared_ptr<DaemonState> state, RawParams params) {
  auto p = parse_required_params<UpsertPortForwardParams>(params);
  const std::string id(p.id ? text::trim(*p.id) : std::string_view());
  std::optional<protocol::PortForward> previous;
  if (!id.empty()) {
    auto read_previous = [id](const Storage& s) { return s.get_port_forward(id); };
    previous = co_await run_db(*state, std::move(read_previous));
  }

  protocol::PortForward rule;
  rule.id = id;
  rule.host_id = std::move(p.host_id);
  rule.name = std::move(p.name);
  rule.kind = p.kind;
  rule.bind_addr = std::move(p.bind_addr);
  rule.bind_port = p.bind_port;
  rule.target_host = std::move(p.target_host);
  rule.target_port = p.target_port;
  rule.auto_start = p.auto_start;
  auto save = [rule = std::move(rule)](const Storage& s) { return s.upsert_port_forward(rule); };
  protocol::PortForward stored = co_await run_db(*state, std::move(save));

  // A forward running the old rule would keep serving what is no longer saved: stop it. The
  // application starts it again when it wants.
  if (previous && state->port_forwards && forward_changed(*previous, stored) &&
      state->port_forwards->has_entry(stored.id)) {
    std::optional<std::string> hint = previous->host_id;
    (void)co_await state->port_forwards->stop(stored.id, std::move(hint));
  }
  co_return to_json(stored);
}

rt::awaitable<json::Value> port_forwards_delete(std::shared_ptr<DaemonState> state, RawParams params) {
  auto p = parse_required_params<IdParam>(params);
  auto job = [id = p.id](const Storage& s) { return s.delete_port_forward(id); };
  const bool deleted = co_await run_db(*state, std::move(job));
  if (state->port_forwards) {
    std::optional<std::string> no_hint;
    (void)co_await state->port_forwards->stop(p.id, std::move(no_hint));
  }
  co_return deletion_ack(deleted, p.id);
}

// ---- audit log ---------------------------------------------------------------------------

namespace {

json::Value id_list(const std::vector<std::int64_t>& ids) {
  json::Value out = json::Value::array();
  for (auto id : ids) out.push_back(id);
  return out;
}

// The last row before the log was changed outside Quarrin, or null while its seals all hold.
json::Value changed_after(const std::optional<std::int64_t>& row) {
  return row ? json::Value(*row) : json::Value(nullptr);
}

}  // namespace

// Always {"logs": [...], "truncated", "next_offset" (the offset that continues after the rows, or
// null), "oversized_ids" (rows too large for any answer), "changed_after" (the last row before the
// log was changed outside Quarrin, or null while its seals all hold), "whole_log_checked"}, each
// row's "chain" saying what its seal says of it. One shape whatever the log holds: the
// application has read a list under "logs" since the first build, and a caller that took the bare
// array took it only while the log was intact and small.
rt::awaitable<json::Value> audit_list(std::shared_ptr<DaemonState> state, RawParams params) {
  auto query = parse_optional_params<protocol::AuditQuery>(params);
  auto job = [query = std::move(query)](const Storage& s) { return s.query_audit_logs(query); };
  storage::AuditPage page = co_await run_db(*state, std::move(job));
  json::Value out = json::Value::object();
  out["logs"] = to_json(page.rows);
  out["truncated"] = page.truncated;
  out["next_offset"] = page.next_offset ? json::Value(*page.next_offset) : json::Value(nullptr);
  out["oversized_ids"] = id_list(page.oversized_ids);
  out["changed_after"] = changed_after(page.changed_after);
  out["whole_log_checked"] = page.whole_log_checked;
  co_return out;
}

// {"format", "content"} with the rows that fit one answer, and how the export was cut:
// "truncated", "next_offset" (null when nothing was left out) and "oversized_ids".
rt::awaitable<json::Value> audit_export(std::shared_ptr<DaemonState> state, RawParams params) {
  auto p = parse_optional_params<AuditExportParams>(params);
  auto job = [query = std::move(p.query), format = p.format](const Storage& s) {
    return s.export_audit_logs(query, format);
  };
  storage::AuditExport exported = co_await run_db(*state, std::move(job));
  json::Value out = json::Value::object();
  out["format"] = std::string(protocol::wire_name(p.format));
  out["content"] = std::move(exported.content);
  out["truncated"] = exported.truncated;
  out["next_offset"] = exported.next_offset ? json::Value(*exported.next_offset) : json::Value(nullptr);
  out["oversized_ids"] = id_list(exported.oversized_ids);
  out["changed_after"] = changed_after(exported.changed_after);
  out["whole_log_checked"] = exported.whole_log_checked;
  co_return out;
}

// ---- sync --------------------------------------------------------------------------------

rt::awaitable<json::Value> sync_export_snapshot(std::shared_ptr<DaemonState> state, RawParams params) {
  auto p = parse_optional_params<SyncExportSnapshotParams>(params);
  const bool paged = p.offset || p.limit;
  const std::uint64_t offset = p.offset.value_or(0);
  const std::uint64_t limit = p.limit.value_or(std::numeric_limits<std::uint64_t>::max());
  auto job = [device = std::move(p.device_id)](const Storage& s) { return s.export_sync_snapshot(device); };
  auto snapshot = co_await run_db(*state, std::move(job));
  if (!paged) {
    json::Value whole = to_json(snapshot);
    if (whole.dump().size() > kPageBytes) {
      throw RpcFailure(TovanErrorCode::InternalError,
                       "sync.export_snapshot answer for " + std::to_string(snapshot.hosts.size()) +
                           " hosts exceeds the 4 MiB frame limit; ask for pages with 'offset' and 'limit'");
    }
    co_return whole;
  }
  // The hosts keep the store's order (jump hosts before the hosts that use them), so applying
  // the pages in turn resolves every reference.
  std::vector<protocol::Host> hosts = std::move(snapshot.hosts);
  snapshot.hosts.clear();
  if (offset > 0) {
    snapshot.folders.clear();
    snapshot.quick_commands.clear();
    snapshot.highlight_sets.clear();
    snapshot.port_forwards.clear();
    snapshot.brisle_p2p_nodes.clear();
    snapshot.sorvane_mode.reset();
    snapshot.sorvane_mode_updated_at.reset();
    snapshot.tombstones.clear();
  }
  json::Value page = to_json(snapshot);
  const std::size_t used = page.dump().size();
  page["hosts"] = bounded_page(hosts, static_cast<std::size_t>(offset), limit, used);
  co_return page;
}

rt::awaitable<json::Value> sync_apply_snapshot(std::shared_ptr<DaemonState> state, RawParams params) {
  auto p = parse_required_params<SyncApplySnapshotParams>(params);
  auto job = [snapshot = std::move(p.snapshot), refs = std::move(p.envelope_secret_refs)](const Storage& s) mutable {
    return s.apply_sync_snapshot(std::move(snapshot), std::move(refs));
  };
  auto report = co_await run_db(*state, std::move(job));
  co_return to_json(report);
}

rt::awaitable<json::Value> sync_prune_tombstones(std::shared_ptr<DaemonState> state, RawParams params) {
  auto p = parse_required_params<SyncPruneTombstonesParams>(params);
  auto job = [older = p.older_than_ms](const Storage& s) { return s.prune_sync_tombstones(older); };
  const std::uint64_t pruned = co_await run_db(*state, std::move(job));
  json::Value out = json::Value::object();
  out["older_than_ms"] = p.older_than_ms;
  out["pruned"] = pruned;
  co_return out;
}

}  // namespace quarrin::daemon::rpc

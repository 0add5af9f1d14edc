// Port forwards, quick commands and highlight sets.
#include "internal.hpp"
#include "quarrin/base/json.hpp"

namespace quarrin::storage {
namespace detail {

using protocol::PortForwardKind;

namespace {

// The one column order for port forwards: the SELECTs and the INSERT splice it in,
// read_port_forward_row picks values by index in it, and upsert_port_forward_row binds in it. A
// new column has to be added in all of these, and in the separate DO UPDATE list as well.
const std::string kForwardColumns =
    "id, host_id, name, kind, bind_addr, bind_port, target_host, target_port, auto_start, updated_at";

// Reads by position, so the statement must select exactly kForwardColumns and already stand on a
// row. A kind that is not a known wire word or a port out of range throws, so one bad row fails a
// whole listing instead of being left out of it.
PortForward read_port_forward_row(const sql::Stmt& st) {
  PortForward f;
  f.id = st.text(0);
  f.host_id = st.text(1);
  f.name = st.text(2);
  std::string kind = st.text(3);
  f.bind_addr = st.text(4);
  std::int64_t bind_port = st.i64(5);
  f.target_host = st.opt_text(6);
  auto target_port = st.opt_i64(7);
  std::int64_t auto_start = st.i64(8);
  f.updated_at = st.i64(9);
  auto k = protocol::from_wire<PortForwardKind>(kind);
  if (!k) throw StorageError::corrupt_value("kind", kind);
  f.kind = *k;
  // Checked while still 64 bits wide, because the narrowing cast further down would wrap silently:
  // a stored 70000 would come out as port 4464.
  if (bind_port < 0 || bind_port > 65535) throw StorageError::corrupt_value("bind_port", std::to_string(bind_port));
  if (target_port) {
    if (*target_port < 0 || *target_port > 65535) {
      throw StorageError::corrupt_value("target_port", std::to_string(*target_port));
    }
    f.target_port = static_cast<std::uint16_t>(*target_port);
  }
  f.bind_port = static_cast<std::uint16_t>(bind_port);
  f.auto_start = auto_start != 0;
  return f;
}

// Widens the port to the integer type that is bound; no port stays none, which the reader gets
// back through opt_i64.
std::optional<std::int64_t> opt_port(const std::optional<std::uint16_t>& p) {
  if (!p) return std::nullopt;
  return std::int64_t{*p};
}

// `sql` must be a DELETE whose only parameter is the id. The row's removal and its tombstone
// commit together, so a deletion cannot be stored without the mark that tells sync about it. An id
// that matches no row returns false and records no tombstone.
bool delete_with_tombstone(const Storage& s, const std::string& sql, SyncEntityType type, std::string_view id) {
  return with_write(s, [&](sql::Db& db) {
    sql::Transaction tx(db, sql::kBeginWrite);
    // Taken before the DELETE, while the row being removed is still in the table.
    const std::int64_t stamp = local_change_stamp(db, type, id);
    db.prepare(sql).bind_all(id).run();
    // Read straight after the DELETE: SQLite's change count is that of the latest statement, and
    // record_tombstone comes next.
    bool deleted = db.changes() > 0;
    if (deleted) record_tombstone(db, type, id, stamp);
    tx.commit();
    return deleted;
  });
}

}  // namespace

// Writes the row as given, with no checks and no transaction of its own; both are up to the
// caller. A known id is updated in place, with every column but the id overwritten, so the caller
// passes the complete forward and not just the changed fields.
void upsert_port_forward_row(sql::Db& db, const PortForward& f) {
  db.prepare("INSERT INTO port_forwards (" + kForwardColumns +
             ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT(id) DO UPDATE SET "
             "host_id = excluded.host_id, name = excluded.name, kind = excluded.kind, "
             "bind_addr = excluded.bind_addr, bind_port = excluded.bind_port, "
             "target_host = excluded.target_host, target_port = excluded.target_port, "
             "auto_start = excluded.auto_start, updated_at = excluded.updated_at")
      .bind_all(f.id, f.host_id, f.name, protocol::wire_name(f.kind), f.bind_addr, std::int64_t{f.bind_port},
                f.target_host, opt_port(f.target_port), std::int64_t{f.auto_start ? 1 : 0}, f.updated_at)
      .run();
}

// `text_from_sync` is stored as the caller set it, on update too, so each caller has to decide
// whose text this is before calling.
void upsert_quick_command_row(sql::Db& db, const QuickCommand& c) {
  db.prepare(
        "INSERT INTO quick_commands (id, group_name, title, command, auto_enter, sort_order, updated_at, "
        "text_from_sync) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(id) DO UPDATE SET "
        "group_name = excluded.group_name, title = excluded.title, command = excluded.command, "
        "auto_enter = excluded.auto_enter, sort_order = excluded.sort_order, updated_at = excluded.updated_at, "
        "text_from_sync = excluded.text_from_sync")
      .bind_all(c.id, c.group_name, c.title, c.command, std::int64_t{c.auto_enter ? 1 : 0}, c.sort_order, c.updated_at,
                std::int64_t{c.text_from_sync ? 1 : 0})
      .run();
}

// Stores `rules_json` and never looks at `set.rules`, so the caller must have encoded the same
// set. It leaves the default flag of other sets alone; upsert_highlight_set clears those first.
void upsert_highlight_set_row(sql::Db& db, const HighlightSet& set, const std::string& rules_json) {
  db.prepare(
        "INSERT INTO highlight_sets (id, name, rules_json, is_default, updated_at) VALUES (?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT(id) DO UPDATE SET name = excluded.name, rules_json = excluded.rules_json, "
        "is_default = excluded.is_default, updated_at = excluded.updated_at")
      .bind_all(set.id, set.name, rules_json, std::int64_t{set.is_default ? 1 : 0}, set.updated_at)
      .run();
}

std::string encode_rules(const std::vector<protocol::HighlightRule>& rules) {
  return protocol::encode_rules_text(rules);
}

// The id settles ties, so forwards sharing a bind port keep a steady order between calls. A host
// without forwards gives an empty list, not an error.
std::vector<PortForward> list_port_forwards_inner(sql::Db& db, const std::optional<std::string>& host_id) {
  std::vector<PortForward> out;
  if (host_id) {
    auto st = db.prepare("SELECT " + kForwardColumns +
                         " FROM port_forwards WHERE host_id = ?1 ORDER BY bind_port ASC, id ASC");
    st.bind(1, *host_id);
    while (st.step()) out.push_back(read_port_forward_row(st));
  } else {
    auto st =
        db.prepare("SELECT " + kForwardColumns + " FROM port_forwards ORDER BY host_id ASC, bind_port ASC, id ASC");
    while (st.step()) out.push_back(read_port_forward_row(st));
  }
  return out;
}

// `sort_order` outranks the group: a command with order 1 in group "b" comes before one with order
// 2 in group "a", so a group's commands are not necessarily adjacent.
std::vector<QuickCommand> list_quick_commands_inner(sql::Db& db) {
  auto st = db.prepare(
      "SELECT id, group_name, title, command, auto_enter, sort_order, updated_at, text_from_sync FROM quick_commands "
      "ORDER BY sort_order ASC, group_name COLLATE NOCASE ASC, title COLLATE NOCASE ASC");
  std::vector<QuickCommand> out;
  while (st.step()) {
    // Filled by position: the SELECT's column order has to follow the member order of
    // QuickCommand.
    out.push_back(QuickCommand{st.text(0), st.text(1), st.text(2), st.text(3), st.i64(4) != 0, st.i64(5), st.i64(6),
                               st.i64(7) != 0});
  }
  return out;
}

// Descending on the 0/1 flag puts the default set first, then the rest by name ignoring ASCII
// case.
std::vector<HighlightSet> list_highlight_sets_inner(sql::Db& db) {
  auto st = db.prepare(
      "SELECT id, name, rules_json, is_default, updated_at FROM highlight_sets "
      "ORDER BY is_default DESC, name COLLATE NOCASE ASC");
  std::vector<HighlightSet> out;
  while (st.step()) {
    HighlightSet set;
    set.id = st.text(0);
    set.name = st.text(1);
    std::string rules = st.text(2);
    set.is_default = st.i64(3) != 0;
    set.updated_at = st.i64(4);
    // Turned into a StorageError because that is the only error type callers expect. One set with
    // unreadable rules fails the whole list.
    try {
      set.rules = protocol::decode_rules_text(rules);
    } catch (const json::Error& e) {
      throw StorageError::json(e.what());
    }
    out.push_back(std::move(set));
  }
  return out;
}

}  // namespace detail

using namespace detail;

// ---- port forwards ----------------------------------------------------------------------

std::vector<PortForward> Storage::list_port_forwards(const std::optional<std::string>& host_id) const {
  return with_read(*this, [&](sql::Db& db) { return list_port_forwards_inner(db, host_id); });
}

// None means no such row; a row that is there but holds a corrupt value throws instead.
std::optional<PortForward> Storage::get_port_forward(std::string_view id) const {
  return with_read(*this, [&](sql::Db& db) -> std::optional<PortForward> {
    auto st = db.prepare("SELECT " + kForwardColumns + " FROM port_forwards WHERE id = ?1");
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    return read_port_forward_row(st);
  });
}

// Normalises and checks everything that needs no database first, so bad input fails without
// waiting for the write connection. The forward returned is the normalised one with its new stamp,
// which may differ from what was passed in.
PortForward Storage::upsert_port_forward(PortForward f) const {
  f.host_id = trimmed(f.host_id);
  if (f.host_id.empty())
    throw StorageError::invalid_input(
        text::both("port forward host_id cannot be empty", "端口转发的 host_id 不能为空"));
  f.name = trimmed(f.name);
  // The port is an unsigned 16-bit value, so 0 is the only one outside the allowed range.
  if (f.bind_port == 0)
    throw StorageError::invalid_input(
        text::both("bind_port must be between 1 and 65535", "bind_port 必须在 1 至 65535 之间"));
  if (f.target_port && *f.target_port == 0)
    throw StorageError::invalid_input(
        text::both("target_port must be between 1 and 65535", "target_port 必须在 1 至 65535 之间"));
  f.id = resolve_untrimmed_id(f.id);
  f.bind_addr = trimmed(f.bind_addr);
  if (f.bind_addr.empty()) f.bind_addr = "127.0.0.1";
  if (!is_plain_address(f.bind_addr)) {
    throw StorageError::invalid_input(
        text::both("bind_addr must be a plain IP address or hostname without spaces or URL scheme",
                   "bind_addr 必须是不含空格或 URL 协议的 IP 地址或主机名"));
  }
  f.target_host = normalize_optional_str(f.target_host);
  // Afterwards a dynamic forward has neither target field, and the other kinds have both. A local
  // forward to "db" without a port is refused; a dynamic one to "db" port 5432 is stored with both
  // dropped. The address check comes before the drop, so a malformed target is refused even for a
  // dynamic forward.
  if (!f.target_host) {
    if (f.kind != PortForwardKind::Dynamic) {
      throw StorageError::invalid_input(text::both("target_host is required for local and remote port forwards",
                                                   "本地和远程端口转发需要 target_host"));
    }
    // Only dynamic forwards get here; a port without a host would mean nothing.
    f.target_port.reset();
  } else {
    if (!is_plain_address(*f.target_host)) {
      throw StorageError::invalid_input(
          text::both("target_host must be a plain IP address or hostname without spaces or URL scheme",
                     "target_host 必须是不含空格或 URL 协议的 IP 地址或主机名"));
    }
    if (f.kind == PortForwardKind::Dynamic) {
      f.target_host.reset();
      f.target_port.reset();
    } else if (!f.target_port) {
      throw StorageError::invalid_input(text::both("target_port is required for local and remote port forwards",
                                                   "本地和远程端口转发需要 target_port"));
    }
  }
  return with_write(*this, [&](sql::Db& db) {
    f.updated_at = local_change_stamp(db, SyncEntityType::PortForward, f.id);
    // Also serves as the existence check: no protocol means no such host.
    auto p = get_host_protocol(db, f.host_id);
    if (!p) throw StorageError::host_not_found(f.host_id);
    if (*p == HostProtocol::Rdp)
      throw StorageError::invalid_input(
          text::both("SSH port forwards cannot be configured on RDP hosts", "RDP 主机不能配置 SSH 端口转发"));
    // RDP hosts take no forwards and Brisle hosts only local ones; other protocols pass with any
    // kind.
    if (*p == HostProtocol::Brisle && f.kind != PortForwardKind::Local) {
      throw StorageError::invalid_input(text::both("Brisle hosts support local (-L) TCP port forwards only",
                                                   "Brisle 主机只支持本地 (-L) TCP 端口转发"));
    }
    sql::Transaction tx(db, sql::kBeginWrite);
    upsert_port_forward_row(db, f);
    // In the same transaction as the row, so an id deleted earlier and saved again does not stand
    // as both present and deleted.
    clear_tombstone(db, SyncEntityType::PortForward, f.id);
    tx.commit();
    return f;
  });
}

// The table in the SQL and the entity type must belong together, since the tombstone is filed
// under the type.
bool Storage::delete_port_forward(std::string_view id) const {
  return delete_with_tombstone(*this, "DELETE FROM port_forwards WHERE id = ?1", SyncEntityType::PortForward, id);
}

// ---- quick commands ---------------------------------------------------------------------

std::vector<QuickCommand> Storage::list_quick_commands() const {
  return with_read(*this, [](sql::Db& db) { return list_quick_commands_inner(db); });
}

// Trimming comes before the empty checks, so a title or command of nothing but spaces is refused,
// and the trimmed text is what is stored and returned.
QuickCommand Storage::upsert_quick_command(QuickCommand c) const {
  c.title = trimmed(c.title);
  c.command = trimmed(c.command);
  if (c.title.empty())
    throw StorageError::invalid_input(text::both("quick command title cannot be empty", "快捷命令标题不能为空"));
  if (c.command.empty())
    throw StorageError::invalid_input(text::both("quick command text cannot be empty", "快捷命令内容不能为空"));
  c.id = resolve_untrimmed_id(c.id);
  c.group_name = trimmed(c.group_name);
  if (c.group_name.empty()) c.group_name = "Default";
  // Saved here: the person's own text from now on.
  c.text_from_sync = false;
  return with_write(*this, [&](sql::Db& db) {
    sql::Transaction tx(db, sql::kBeginWrite);
    c.updated_at = local_change_stamp(db, SyncEntityType::QuickCommand, c.id);
    upsert_quick_command_row(db, c);
    clear_tombstone(db, SyncEntityType::QuickCommand, c.id);
    tx.commit();
    return c;
  });
}

bool Storage::delete_quick_command(std::string_view id) const {
  return delete_with_tombstone(*this, "DELETE FROM quick_commands WHERE id = ?1", SyncEntityType::QuickCommand, id);
}

// ---- highlight sets ---------------------------------------------------------------------

std::vector<HighlightSet> Storage::list_highlight_sets() const {
  return with_read(*this, [](sql::Db& db) { return list_highlight_sets_inner(db); });
}

HighlightSet Storage::upsert_highlight_set(HighlightSet set) const {
  set.name = trimmed(set.name);
  if (set.name.empty())
    throw StorageError::invalid_input(text::both("highlight set name cannot be empty", "高亮规则集名称不能为空"));
  set.id = resolve_untrimmed_id(set.id);
  // Encoded before the write connection is taken, so a failure here leaves the store untouched and
  // holds up no other write.
  std::string rules = encode_rules(set.rules);
  return with_write(*this, [&](sql::Db& db) {
    sql::Transaction tx(db, sql::kBeginWrite);
    set.updated_at = local_change_stamp(db, SyncEntityType::HighlightSet, set.id);
    // Making this set the default takes the flag from the others. Saving the current default with
    // the flag off passes the flag to no other set.
    if (set.is_default) {
      // The time of a demoted set must rise for the change to count as newer: with updated_at
      // 1000, a stamp of 900 gives 1001 and a stamp of 5000 gives 5000. Sets that were not default
      // are skipped, so their times do not move without a change.
      db.prepare(
            "UPDATE highlight_sets SET is_default = 0, updated_at = MAX(updated_at + 1, ?2) WHERE id != ?1 AND "
            "is_default != 0")
          .bind_all(set.id, set.updated_at)
          .run();
    }
    upsert_highlight_set_row(db, set, rules);
    clear_tombstone(db, SyncEntityType::HighlightSet, set.id);
    tx.commit();
    return set;
  });
}

// Deleting the default set does not make another one the default.
bool Storage::delete_highlight_set(std::string_view id) const {
  return delete_with_tombstone(*this, "DELETE FROM highlight_sets WHERE id = ?1", SyncEntityType::HighlightSet, id);
}

}  // namespace quarrin::storage

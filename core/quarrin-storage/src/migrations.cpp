// The schema, its numbered migrations and the seed rows of a new database.
#include "quarrin/base/log.hpp"
#include "internal.hpp"
#include "quarrin/base/uuid.hpp"

namespace quarrin::storage {

// Brings a SQLite database from whatever schema version it records up to the newest one, and
// supplies the built-in rows a new one starts with. run_migrations reads the highest recorded
// version and walks the numbered list, running the script of each newer entry, then its optional
// C++ step, then recording the version, all in one transaction per entry. The first entry's step
// seeds the highlight set and quick commands; later steps rework stored rows that SQL alone does
// not judge. The store's id and audit gaps are read from tables the last entry creates, so those
// loaders need the migrations done first.
HighlightSet default_highlight_set() {
  auto rule = [](std::string pattern, std::string fg, bool bold) {
    return protocol::HighlightRule{std::move(pattern), std::move(fg), std::nullopt, bold, true};
  };
  HighlightSet set;
  // A fixed id rather than a generated one, so the built-in set has the same id in each database
  // that was seeded with it.
  set.id = "builtin-ops-default";
  set.name = "Quarrin Ops Default";
  set.is_default = true;
  // The seed does not write this field. The stored row gets its updated_at from the column default
  // of migration 5, which is 0 as well.
  set.updated_at = 0;
  set.rules = {
      rule(R"(\b(ERROR|FATAL|PANIC)\b)", "#FF5555", true),
      rule(R"(\b(WARN|WARNING)\b)", "#F1FA8C", true),
      rule(R"(\b(INFO|OK|SUCCESS)\b)", "#50FA7B", false),
      rule(R"(\b(?:(?:25[0-5]|2[0-4]\d|1?\d?\d)\.){3}(?:25[0-5]|2[0-4]\d|1?\d?\d)\b)", "#8BE9FD", false),
      rule(R"(https?://[^\s"'<>]+)", "#BD93F9", false),
      rule(R"(\b(?:HTTP/\d(?:\.\d)?\s+[45]\d{2}|(?:400|401|403|404|405|408|409|413|422|429|500|502|503|504))\b)",
           "#FFB86C", true),
  };
  return set;
}

// The starter commands that seed_initial_defaults writes into an empty quick_commands table. Their
// ids are fixed, and the sort orders go up in tens, which leaves room to place a command between
// two of them without renumbering.
std::vector<QuickCommand> default_quick_commands() {
  // The lambda fixes auto_enter to true for the whole list; a command that should only be typed
  // and not sent needs that value as a parameter.
  auto qc = [](std::string id, std::string group, std::string title, std::string command, std::int64_t order) {
    return QuickCommand{std::move(id), std::move(group), std::move(title), std::move(command), true, order, 0};
  };
  return {
      qc("builtin-qc-disk-usage", "System", "Disk Usage", "df -h", 10),
      qc("builtin-qc-memory", "System", "Memory Usage", "free -h", 20),
      qc("builtin-qc-top-processes", "System", "Top Processes", "ps aux --sort=-%mem | head -n 20", 30),
      qc("builtin-qc-listening-ports", "Network", "Listening Ports", "ss -tulpn", 40),
      qc("builtin-qc-uptime", "System", "Load & Uptime", "uptime", 50),
  };
}

namespace detail {
namespace {

// Version 1 as new databases still run it. A database already past it never sees an edit made
// here, so a change of schema belongs in a new migration. Deleting a folder removes its subfolders
// but keeps their hosts with folder_id NULL; deleting a host removes its port forwards and clears
// jump_host_id on hosts that went through it. The audit table has no foreign key to hosts and
// carries the host's name and environment itself, so its rows outlive the host. These delete
// actions take place only while foreign keys are on.
constexpr std::string_view kInitialSchema = R"sql(
-- Folders of the host tree; deleting a folder deletes its subfolders.
CREATE TABLE folders (
  id TEXT PRIMARY KEY,
  parent_id TEXT REFERENCES folders(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
-- Saved hosts. Secrets live in the desktop keyring, named by keychain_ref; never here.
CREATE TABLE hosts (
  id TEXT PRIMARY KEY,
  folder_id TEXT REFERENCES folders(id) ON DELETE SET NULL,
  name TEXT NOT NULL,
  hostname TEXT NOT NULL,
  port INTEGER NOT NULL DEFAULT 22,
  username TEXT NOT NULL,
  auth_type TEXT NOT NULL CHECK (auth_type IN ('password','key_file','key_managed','agent','keyboard_interactive')),
  key_path TEXT,
  keychain_ref TEXT,
  jump_host_id TEXT REFERENCES hosts(id) ON DELETE SET NULL,
  proxy_type TEXT NOT NULL DEFAULT 'none' CHECK (proxy_type IN ('none','socks5','http','tovan')),
  proxy_addr TEXT,
  crypto_profile TEXT NOT NULL DEFAULT 'modern' CHECK (crypto_profile IN ('modern','legacy')),
  env TEXT NOT NULL DEFAULT 'dev' CHECK (env IN ('local','dev','stg','prod')),
  tags_json TEXT NOT NULL DEFAULT '[]',
  mcp_enabled INTEGER NOT NULL DEFAULT 0,
  mcp_policy_override TEXT,
  keepalive_sec INTEGER NOT NULL DEFAULT 30,
  extra_json TEXT NOT NULL DEFAULT '{}',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
-- Commands of the quick-command bar.
CREATE TABLE quick_commands (
  id TEXT PRIMARY KEY,
  group_name TEXT NOT NULL DEFAULT 'Default',
  title TEXT NOT NULL,
  command TEXT NOT NULL,
  auto_enter INTEGER NOT NULL DEFAULT 1,
  sort_order INTEGER NOT NULL DEFAULT 0
);
-- Named sets of terminal highlight rules (rules_json: a JSON array).
CREATE TABLE highlight_sets (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  rules_json TEXT NOT NULL,
  is_default INTEGER NOT NULL DEFAULT 0
);
-- Every MCP tool call; rows are only ever appended.
CREATE TABLE mcp_audit_logs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  timestamp_ms INTEGER NOT NULL,
  client_name TEXT NOT NULL,
  transport TEXT NOT NULL,
  tool_name TEXT NOT NULL,
  host_id TEXT,
  host_name TEXT,
  host_env TEXT,
  session_id TEXT,
  raw_input TEXT NOT NULL,
  risk_level TEXT NOT NULL CHECK (risk_level IN ('L1','L2','L3')),
  decision TEXT NOT NULL CHECK (decision IN ('auto_allow','user_approved','user_denied','hard_denied','timeout')),
  exit_code INTEGER,
  duration_ms INTEGER,
  output_preview TEXT,
  redacted_count INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX idx_audit_ts ON mcp_audit_logs(timestamp_ms DESC);
CREATE INDEX idx_audit_host ON mcp_audit_logs(host_id, timestamp_ms DESC);
-- Saved port-forward rules of a host.
CREATE TABLE port_forwards (
  id TEXT PRIMARY KEY,
  host_id TEXT NOT NULL REFERENCES hosts(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('local','remote','dynamic')),
  bind_addr TEXT NOT NULL DEFAULT '127.0.0.1',
  bind_port INTEGER NOT NULL,
  target_host TEXT,
  target_port INTEGER,
  auto_start INTEGER NOT NULL DEFAULT 0
);
)sql";

// SQLite adds a NOT NULL column to an existing table only with a default that is not NULL; rows
// already there take that default. The later ADD COLUMN scripts follow the same rule.
constexpr std::string_view kAddPortForwardName = R"sql(
ALTER TABLE port_forwards ADD COLUMN name TEXT NOT NULL DEFAULT '';
)sql";

// Hosts saved before this column become 'ssh', which the CHECK accepts.
constexpr std::string_view kAddHostProtocol = R"sql(
ALTER TABLE hosts ADD COLUMN protocol TEXT NOT NULL DEFAULT 'ssh' CHECK (protocol IN ('ssh','rdp'));
CREATE INDEX IF NOT EXISTS idx_hosts_protocol ON hosts(protocol);
)sql";

// A macro and not a string constant, because adjacent literals are joined at compile time and both
// kRdpNoMcp and kBrisle splice this text in. Migration 6 needs it again since dropping the old
// hosts table drops its triggers too. The conditions look at the row as it would become, so
// switching a host with mcp_enabled = 1 to 'rdp' is aborted just like enabling MCP on an RDP host;
// an update that sets both protocol 'rdp' and mcp_enabled 0 goes through.
#define QUARRIN_RDP_TRIGGERS                                       \
  "CREATE TRIGGER IF NOT EXISTS trg_hosts_rdp_no_mcp_insert\n"     \
  "BEFORE INSERT ON hosts\n"                                       \
  "WHEN NEW.protocol = 'rdp' AND NEW.mcp_enabled != 0\n"           \
  "BEGIN\n"                                                        \
  "  SELECT RAISE(ABORT, 'MCP cannot be enabled on RDP hosts');\n" \
  "END;\n"                                                         \
  "CREATE TRIGGER IF NOT EXISTS trg_hosts_rdp_no_mcp_update\n"     \
  "BEFORE UPDATE ON hosts\n"                                       \
  "WHEN NEW.protocol = 'rdp' AND NEW.mcp_enabled != 0\n"           \
  "BEGIN\n"                                                        \
  "  SELECT RAISE(ABORT, 'MCP cannot be enabled on RDP hosts');\n" \
  "END;\n"

// Existing rows are corrected before the triggers exist, as triggers check only later writes. An
// RDP host left with MCP on would afterwards have even a plain rename aborted.
constexpr std::string_view kRdpNoMcp =
    "UPDATE hosts SET mcp_enabled = 0, mcp_policy_override = NULL WHERE protocol = 'rdp';\n" QUARRIN_RDP_TRIGGERS;

// Folders and hosts have had updated_at since version 1, so only the other three tables gain it;
// their older rows start at 0. The two-column primary key allows one tombstone per record, so
// deleting the same record a second time has to replace the row or leave it, not add another.
constexpr std::string_view kSyncTombstones = R"sql(
ALTER TABLE quick_commands ADD COLUMN updated_at INTEGER NOT NULL DEFAULT 0;
ALTER TABLE highlight_sets ADD COLUMN updated_at INTEGER NOT NULL DEFAULT 0;
ALTER TABLE port_forwards ADD COLUMN updated_at INTEGER NOT NULL DEFAULT 0;
-- One row per deleted synchronised record.
CREATE TABLE IF NOT EXISTS sync_tombstones (
  entity_type TEXT NOT NULL CHECK (entity_type IN ('folder','host','quick_command','highlight_set','port_forward')),
  entity_id TEXT NOT NULL,
  deleted_at INTEGER NOT NULL,
  PRIMARY KEY (entity_type, entity_id)
);
CREATE INDEX IF NOT EXISTS idx_sync_tombstones_deleted_at ON sync_tombstones(deleted_at);
)sql";

// CHECK lists can only be widened by rebuilding the table; foreign keys are off meanwhile, so
// dropping the old hosts table cascades nowhere.
constexpr std::string_view kBrisle =
    R"sql(
DROP TRIGGER IF EXISTS trg_hosts_rdp_no_mcp_insert;
DROP TRIGGER IF EXISTS trg_hosts_rdp_no_mcp_update;
DROP INDEX IF EXISTS idx_hosts_protocol;
CREATE TABLE hosts_v6 (
  id TEXT PRIMARY KEY,
  folder_id TEXT REFERENCES folders(id) ON DELETE SET NULL,
  name TEXT NOT NULL,
  hostname TEXT NOT NULL,
  port INTEGER NOT NULL DEFAULT 22,
  username TEXT NOT NULL,
  auth_type TEXT NOT NULL CHECK (auth_type IN ('password','key_file','key_managed','agent','keyboard_interactive')),
  key_path TEXT,
  keychain_ref TEXT,
  jump_host_id TEXT REFERENCES hosts(id) ON DELETE SET NULL,
  proxy_type TEXT NOT NULL DEFAULT 'none' CHECK (proxy_type IN ('none','socks5','http','tovan','brisle')),
  proxy_addr TEXT,
  crypto_profile TEXT NOT NULL DEFAULT 'modern' CHECK (crypto_profile IN ('modern','legacy')),
  env TEXT NOT NULL DEFAULT 'dev' CHECK (env IN ('local','dev','stg','prod')),
  tags_json TEXT NOT NULL DEFAULT '[]',
  mcp_enabled INTEGER NOT NULL DEFAULT 0,
  mcp_policy_override TEXT,
  keepalive_sec INTEGER NOT NULL DEFAULT 30,
  extra_json TEXT NOT NULL DEFAULT '{}',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  protocol TEXT NOT NULL DEFAULT 'ssh' CHECK (protocol IN ('ssh','rdp','brisle'))
);
INSERT INTO hosts_v6 (id, folder_id, name, hostname, port, username, auth_type, key_path, keychain_ref,
                      jump_host_id, proxy_type, proxy_addr, crypto_profile, env, tags_json, mcp_enabled,
                      mcp_policy_override, keepalive_sec, extra_json, created_at, updated_at, protocol)
SELECT id, folder_id, name, hostname, port, username, auth_type, key_path, keychain_ref,
       jump_host_id, proxy_type, proxy_addr, crypto_profile, env, tags_json, mcp_enabled,
       mcp_policy_override, keepalive_sec, extra_json, created_at, updated_at, protocol
FROM hosts;
DROP TABLE hosts;
ALTER TABLE hosts_v6 RENAME TO hosts;
CREATE INDEX IF NOT EXISTS idx_hosts_protocol ON hosts(protocol);
)sql" QUARRIN_RDP_TRIGGERS R"sql(
DROP INDEX IF EXISTS idx_sync_tombstones_deleted_at;
CREATE TABLE sync_tombstones_v6 (
  entity_type TEXT NOT NULL CHECK (entity_type IN ('folder','host','quick_command','highlight_set','port_forward','brisle_p2p_node')),
  entity_id TEXT NOT NULL,
  deleted_at INTEGER NOT NULL,
  PRIMARY KEY (entity_type, entity_id)
);
INSERT INTO sync_tombstones_v6 (entity_type, entity_id, deleted_at)
SELECT entity_type, entity_id, deleted_at FROM sync_tombstones;
DROP TABLE sync_tombstones;
ALTER TABLE sync_tombstones_v6 RENAME TO sync_tombstones;
CREATE INDEX IF NOT EXISTS idx_sync_tombstones_deleted_at ON sync_tombstones(deleted_at);
-- Saved self-hosted hub nodes; access keys live in the desktop keyring.
CREATE TABLE IF NOT EXISTS brisle_p2p_nodes (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  signal_addr TEXT NOT NULL,
  relay_addr TEXT NOT NULL,
  server_pubkey_hex TEXT NOT NULL,
  wss_url TEXT,
  has_access_key INTEGER NOT NULL DEFAULT 0,
  keychain_ref TEXT,
  is_active INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL DEFAULT 0
);
)sql";

// Nodes saved before this migration count as 'self_hosted' and have a NULL region.
constexpr std::string_view kSorvane = R"sql(
ALTER TABLE brisle_p2p_nodes ADD COLUMN hub_kind TEXT NOT NULL DEFAULT 'self_hosted';
ALTER TABLE brisle_p2p_nodes ADD COLUMN region TEXT;
-- Key/value settings of the hub ("hub_mode").
CREATE TABLE IF NOT EXISTS sorvane_settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at INTEGER NOT NULL DEFAULT 0
);
)sql";

// The default marks each existing command as this device's own; mark_controlled_texts then sets
// the exceptions within the same transaction.
constexpr std::string_view kQuickCommandTextFromSync = R"sql(
ALTER TABLE quick_commands ADD COLUMN text_from_sync INTEGER NOT NULL DEFAULT 0;
)sql";

// Whether a stored text came from another device cannot be told for the rows written before the
// column: those with a control character in them besides line breaks (a carriage return, Escape,
// Ctrl-U) are taken as synced, so a chip does not type them until the person saves them on this
// device. A command of several lines is one a person writes here; it stays theirs.
void mark_controlled_texts(sql::Db& db) {
  // Ids are gathered first and updated afterwards, because SQLite does not define what a running
  // SELECT returns once rows of its table are changed. The inner block ends the statement before
  // the first UPDATE.
  std::vector<std::string> ids;
  {
    auto st = db.prepare("SELECT id, command FROM quick_commands");
    while (st.step())
      if (protocol::has_controls_besides_line_feeds(st.text(1))) ids.push_back(st.text(0));
  }
  for (const auto& id : ids)
    db.prepare("UPDATE quick_commands SET text_from_sync = 1 WHERE id = ?1").bind_all(id).run();
}

// Schema 8 as it first shipped took every older text with a line break for another device's,
// and no merge has written such a text since (they were refused): a command of several lines
// still marked so is one of this device's own, marked by that migration.
void unmark_own_multi_line_texts(sql::Db& db) {
  // The same two passes as in mark_controlled_texts: the SELECT is finished before any row it read
  // is changed.
  std::vector<std::string> ids;
  {
    auto st = db.prepare("SELECT id, command FROM quick_commands WHERE text_from_sync != 0");
    while (st.step()) {
      const std::string text = st.text(1);
      // Both conditions are needed. "cd /srv\nls" has a line feed and no other control character,
      // so its mark is cleared; "ls\r\n" keeps its mark because of the carriage return, and so
      // does a marked text on a single line.
      if (text.find('\n') != std::string::npos && !protocol::has_controls_besides_line_feeds(text))
        ids.push_back(st.text(0));
    }
  }
  for (const auto& id : ids)
    db.prepare("UPDATE quick_commands SET text_from_sync = 0 WHERE id = ?1").bind_all(id).run();
}
// Every audit row is sealed (`audit_seal.cpp`): the rows written before are sealed once, as they
// stand, when this runs; from then on only new rows are added.
constexpr std::string_view kSealAuditLog = R"sql(
ALTER TABLE mcp_audit_logs ADD COLUMN chain_hash TEXT;
)sql";

// Kept apart from kSealAuditLog because the sealing has to run between the two. The triggers fire
// for an update of whichever column, so a later migration can still add columns to this table but
// cannot fill them in old rows without dropping trg_audit_no_update first.
constexpr std::string_view kAuditAppendOnly = R"sql(
CREATE TRIGGER trg_audit_no_update BEFORE UPDATE ON mcp_audit_logs
BEGIN SELECT RAISE(ABORT, 'the MCP audit log is append-only'); END;
CREATE TRIGGER trg_audit_no_delete BEFORE DELETE ON mcp_audit_logs
BEGIN SELECT RAISE(ABORT, 'the MCP audit log is append-only'); END;
)sql";

// Which quarrin-core wrote each row from now on: its pid and whether an application that proved
// its key was attached (0 or 1). Rows written before keep both NULL, and their seals as they were;
// a row that has them is sealed over them too (`audit_seal.cpp`).
constexpr std::string_view kAuditWriter = R"sql(
ALTER TABLE mcp_audit_logs ADD COLUMN daemon_pid INTEGER;
ALTER TABLE mcp_audit_logs ADD COLUMN daemon_keyed INTEGER CHECK (daemon_keyed IN (0, 1));
)sql";

// The store's own id, made with it (a store made before ids gets one when it is first opened
// now): the record beside the data folder names it, so a record of another store is told from one
// of an earlier copy of this store. And the audit rows known written and gone, found by a start's
// comparison with that record and named then: the row after them follows the row before them.
constexpr std::string_view kStoreIdentity = R"sql(
CREATE TABLE store_identity (
    id TEXT NOT NULL,
    made_at INTEGER NOT NULL
);
CREATE TABLE mcp_audit_gaps (
    after_id INTEGER PRIMARY KEY,
    through_id INTEGER NOT NULL,
    found_at INTEGER NOT NULL
);
)sql";

#undef QUARRIN_RDP_TRIGGERS

// The order matters: sealing fills chain_hash in rows that already exist, and with the triggers in
// place such an UPDATE would be aborted.
void seal_audit_log(sql::Db& db) {
  seal_unsealed_audit_log(db);
  db.exec(kAuditAppendOnly);
}

}  // namespace

// Each table is seeded only when it holds no rows, and the two are judged separately. Run again on
// a database whose quick commands were all deleted, this would bring the built-in ones back, while
// a highlight set that is still there stays untouched.
void seed_initial_defaults(sql::Db& db) {
  auto count = [&](const std::string& sql) {
    auto st = db.prepare(sql);
    st.step();
    return st.i64(0);
  };
  if (count("SELECT COUNT(*) FROM highlight_sets") == 0) {
    auto set = default_highlight_set();
    // As the step of migration 1 this runs before later columns exist, so both INSERTs may name
    // only columns of kInitialSchema. Naming updated_at here would make the creation of a new
    // database fail.
    db.prepare("INSERT INTO highlight_sets (id, name, rules_json, is_default) VALUES (?1, ?2, ?3, ?4)")
        .bind_all(set.id, set.name, encode_rules(set.rules), std::int64_t{set.is_default ? 1 : 0})
        .run();
  }
  if (count("SELECT COUNT(*) FROM quick_commands") == 0) {
    for (const auto& qc : default_quick_commands()) {
      db.prepare(
            "INSERT INTO quick_commands (id, group_name, title, command, auto_enter, sort_order) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
          .bind_all(qc.id, qc.group_name, qc.title, qc.command, std::int64_t{qc.auto_enter ? 1 : 0}, qc.sort_order)
          .run();
    }
  }
}

// Each entry gives the version, name, script, optional C++ step and whether foreign keys must be
// off. New entries go at the end with a higher number: a database at version 12 skips everything
// numbered 12 or less, so an entry slipped in lower would reach new databases but not existing
// ones.
const std::vector<SchemaMigration>& migrations() {
  static const std::vector<SchemaMigration> list{
      {1, "initial_schema", kInitialSchema, &seed_initial_defaults, false},
      {2, "add_port_forward_name", kAddPortForwardName, nullptr, false},
      {3, "add_host_protocol", kAddHostProtocol, nullptr, false},
      {4, "enforce_rdp_mcp_disabled_triggers", kRdpNoMcp, nullptr, false},
      {5, "add_sync_tombstones_and_timestamps", kSyncTombstones, nullptr, false},
      {6, "add_brisle_protocol_proxy_and_p2p_nodes", kBrisle, nullptr, true},
      {7, "add_sorvane_mode_and_node_metadata", kSorvane, nullptr, false},
      {8, "add_quick_command_text_from_sync", kQuickCommandTextFromSync, &mark_controlled_texts, false},
      {9, "seal_audit_log", kSealAuditLog, &seal_audit_log, false},
      {10, "unmark_own_multi_line_quick_commands", "", &unmark_own_multi_line_texts, false},
      {11, "record_audit_writer", kAuditWriter, nullptr, false},
      {12, "keep_store_identity_and_audit_gaps", kStoreIdentity, nullptr, false},
  };
  return list;
}

// Gives the store's id, making and saving one if the table has none. The fresh flag is only passed
// on as made_now; named_now tells whether the id was made in this call, so an older store opened
// for the first time since migration 12 has made_now false and named_now true.
StoreIdentity load_identity(sql::Db& db, bool fresh) {
  StoreIdentity out;
  out.made_now = fresh;
  {
    auto st = db.prepare("SELECT id FROM store_identity LIMIT 1");
    // With no row to read, the id stays empty and the branch below makes one.
    if (st.step() && st.type(0) == SQLITE_TEXT) out.id = st.text(0);
  }
  if (out.id.empty()) {
    out.id = uuid_v4();
    out.named_now = true;
    db.prepare("INSERT INTO store_identity (id, made_at) VALUES (?1, ?2)").bind_all(out.id, now_ms()).run();
  }
  return out;
}

// Keyed by after_id, the table's primary key, so no two rows compete for one key and the map is in
// order of audit id.
std::map<std::int64_t, std::int64_t> load_audit_gaps(sql::Db& db) {
  std::map<std::int64_t, std::int64_t> out;
  auto st = db.prepare("SELECT after_id, through_id FROM mcp_audit_gaps");
  // An INTEGER column of an ordinary SQLite table can still hold text, so the stored type is
  // checked and a row of another type is left out rather than read as a number.
  while (st.step())
    if (st.type(0) == SQLITE_INTEGER && st.type(1) == SQLITE_INTEGER) out.emplace(st.i64(0), st.i64(1));
  return out;
}

// Returns the version found at the start, not the one reached: a new database gives 0, and one at
// version 8 gets 9 to 12 applied and gives 8. Since each migration commits by itself, a failure in
// 11 leaves 9 and 10 in place, and the next run goes on from 11.
std::int64_t run_migrations(sql::Db& db) {
  // This table is made outside the numbered list because the list cannot be consulted without it.
  db.exec(
      "CREATE TABLE IF NOT EXISTS schema_migrations ("
      "version INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_at INTEGER NOT NULL)");
  std::int64_t current = 0;
  {
    // MAX over an empty table yields one row holding NULL; COALESCE turns it into 0, which is
    // below the first version, so the whole list applies.
    auto st = db.prepare("SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
    st.step();
    current = st.i64(0);
  }
  static const auto logger = log::get("quarrin_storage::migrations");
  for (const auto& m : migrations()) {
    // The highest version stands for everything below it, so entries must run in ascending order.
    // Were 12 recorded before a failing 11, the next run would skip 11.
    if (m.version <= current) continue;
    logger->debug("Applying SQLite schema migration version={} name={}", m.version, m.name);
    if (m.disable_foreign_keys) db.exec("PRAGMA foreign_keys = OFF;");
    // Restores foreign keys on the error path as well. It calls sqlite3_exec directly and ignores
    // the result, because an exception leaving a destructor while another is being handled would
    // end the process.
    struct ForeignKeysBackOn {
      sql::Db& db;
      bool active;
      ~ForeignKeysBackOn() {
        if (active) sqlite3_exec(db.handle(), "PRAGMA foreign_keys = ON;", nullptr, nullptr, nullptr);
      }
    };
    // Declared before the transaction, so it runs after the transaction has ended.
    ForeignKeysBackOn fk_on{db, m.disable_foreign_keys};
    // The script, the C++ step and the version row share this transaction, so a version is never
    // recorded without its changes.
    sql::Transaction tx(db, sql::kBeginRead);
    try {
      db.exec(m.sql);
    } catch (const StorageError& e) {
      throw StorageError::migration(m.version, std::string(m.name), e);
    }
    // The step sees the tables as the script has just left them. Its errors go to the caller as
    // thrown, without the version and name that the handlers around the script and the version row
    // add.
    if (m.after_apply) m.after_apply(db);
    try {
      db.prepare("INSERT INTO schema_migrations (version, name, applied_at) VALUES (?1, ?2, ?3)")
          .bind_all(m.version, m.name, now_ms())
          .run();
    } catch (const StorageError& e) {
      throw StorageError::migration(m.version, std::string(m.name), e);
    }
    tx.commit();
  }
  return current;
}

}  // namespace detail
}  // namespace quarrin::storage

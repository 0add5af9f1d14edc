// Opening the store: the schema a new file gets, migrations of older files, the newer-schema
// refusal, in-memory stores, a busy database and a broken connection.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal.hpp"
#include "quarrin/protocol/models/assets.hpp"
#include "test_util.hpp"

using namespace quarrin::storage;
using namespace quarrin::storage::testing;
using quarrin::protocol::HostProtocol;

namespace {

// Reads the file in binary so that two snapshots can be compared byte for byte. A file that cannot
// be opened gives an empty string rather than an error.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives one line per column with the fields split by "|", in the order of the SELECT. A missing
// default prints as nothing, so "id|TEXT|0||1" is a nullable TEXT column with no default that
// comes first in the primary key. NOTNULL is an SQL keyword, hence the quotes around that name.
// The table name is pasted in unescaped, so pass a plain literal.
std::string columns(const std::string& db, const std::string& table) {
  return sqlite3_cli(db, "SELECT name, type, \\\"notnull\\\", dflt_value, pk FROM pragma_table_info('" + table + "')");
}

TEST(Schema, NewFileHasTheSchemaMigrationRowsAndSeeds) {
  TempDir dir;
  std::string path = dir.file("nested/deeper/quarrin.db");
  {
    Storage s = Storage::open(path);
    // A store on disk keeps a second connection for reads; the in-memory test below expects the
    // opposite.
    EXPECT_TRUE(s.has_read_connection());
    auto sets = s.list_highlight_sets();
    // ASSERT rather than EXPECT, because the next lines index into the vector and must not run on
    // an empty one.
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0], default_highlight_set());
    // The comparison above would still pass if the code's own default had been mistyped, so the
    // lengths of the two longest patterns are pinned as well. They count the characters of the
    // pattern itself; the stored JSON is longer because it doubles each backslash.
    EXPECT_EQ(sets[0].rules[3].pattern.size(), 69u);
    EXPECT_EQ(sets[0].rules[5].pattern.size(), 96u);
  }
  // The sqlite3 tool reads the file once the store is closed (while it is open, it is locked).
  EXPECT_EQ(sqlite3_cli(path, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            "brisle_p2p_nodes\nfolders\nhighlight_sets\nhosts\nmcp_audit_gaps\nmcp_audit_logs\nport_forwards\n"
            "quick_commands\nschema_migrations\nsorvane_settings\nsqlite_sequence\nstore_identity\nsync_tombstones");
  // SQLite creates the sqlite_autoindex entries itself for keys such as TEXT PRIMARY KEY, so they
  // are filtered out and the list holds the indexes and triggers that the schema names.
  EXPECT_EQ(sqlite3_cli(path,
                        "SELECT type || ' ' || name || ' ' || tbl_name FROM sqlite_master "
                        "WHERE type IN ('index', 'trigger') AND name NOT LIKE 'sqlite_autoindex%' ORDER BY name"),
            "index idx_audit_host mcp_audit_logs\nindex idx_audit_ts mcp_audit_logs\nindex idx_hosts_protocol hosts\n"
            "index idx_sync_tombstones_deleted_at sync_tombstones\ntrigger trg_audit_no_delete mcp_audit_logs\n"
            "trigger trg_audit_no_update mcp_audit_logs\ntrigger trg_hosts_rdp_no_mcp_insert hosts\n"
            "trigger trg_hosts_rdp_no_mcp_update hosts");
  // Column order is part of the check. ALTER TABLE ADD COLUMN appends, which is why protocol,
  // added by migration 3, comes after updated_at; a migration that rebuilds the table has to keep
  // that order. The id shows 0 for NOT NULL because SQLite does not imply it for a TEXT primary
  // key.
  EXPECT_EQ(columns(path, "hosts"),
            "id|TEXT|0||1\nfolder_id|TEXT|0||0\nname|TEXT|1||0\nhostname|TEXT|1||0\nport|INTEGER|1|22|0\n"
            "username|TEXT|1||0\nauth_type|TEXT|1||0\nkey_path|TEXT|0||0\nkeychain_ref|TEXT|0||0\n"
            "jump_host_id|TEXT|0||0\nproxy_type|TEXT|1|'none'|0\nproxy_addr|TEXT|0||0\n"
            "crypto_profile|TEXT|1|'modern'|0\nenv|TEXT|1|'dev'|0\ntags_json|TEXT|1|'[]'|0\n"
            "mcp_enabled|INTEGER|1|0|0\nmcp_policy_override|TEXT|0||0\nkeepalive_sec|INTEGER|1|30|0\n"
            "extra_json|TEXT|1|'{}'|0\ncreated_at|INTEGER|1||0\nupdated_at|INTEGER|1||0\nprotocol|TEXT|1|'ssh'|0");
  EXPECT_EQ(columns(path, "folders"),
            "id|TEXT|0||1\nparent_id|TEXT|0||0\nname|TEXT|1||0\nsort_order|INTEGER|1|0|0\n"
            "created_at|INTEGER|1||0\nupdated_at|INTEGER|1||0");
  EXPECT_EQ(columns(path, "quick_commands"),
            "id|TEXT|0||1\ngroup_name|TEXT|1|'Default'|0\ntitle|TEXT|1||0\ncommand|TEXT|1||0\n"
            "auto_enter|INTEGER|1|1|0\nsort_order|INTEGER|1|0|0\nupdated_at|INTEGER|1|0|0\n"
            "text_from_sync|INTEGER|1|0|0");
  EXPECT_EQ(columns(path, "highlight_sets"),
            "id|TEXT|0||1\nname|TEXT|1||0\nrules_json|TEXT|1||0\nis_default|INTEGER|1|0|0\nupdated_at|INTEGER|1|0|0");
  // The last three columns were appended by later migrations, chain_hash before the two daemon
  // columns. They are nullable, so audit rows written before those migrations can stay without a
  // value.
  EXPECT_EQ(columns(path, "mcp_audit_logs"),
            "id|INTEGER|0||1\ntimestamp_ms|INTEGER|1||0\nclient_name|TEXT|1||0\ntransport|TEXT|1||0\n"
            "tool_name|TEXT|1||0\nhost_id|TEXT|0||0\nhost_name|TEXT|0||0\nhost_env|TEXT|0||0\n"
            "session_id|TEXT|0||0\nraw_input|TEXT|1||0\nrisk_level|TEXT|1||0\ndecision|TEXT|1||0\n"
            "exit_code|INTEGER|0||0\nduration_ms|INTEGER|0||0\noutput_preview|TEXT|0||0\n"
            "redacted_count|INTEGER|1|0|0\nchain_hash|TEXT|0||0\ndaemon_pid|INTEGER|0||0\ndaemon_keyed|INTEGER|0||0");
  EXPECT_EQ(columns(path, "port_forwards"),
            "id|TEXT|0||1\nhost_id|TEXT|1||0\nkind|TEXT|1||0\nbind_addr|TEXT|1|'127.0.0.1'|0\n"
            "bind_port|INTEGER|1||0\ntarget_host|TEXT|0||0\ntarget_port|INTEGER|0||0\nauto_start|INTEGER|1|0|0\n"
            "name|TEXT|1|''|0\nupdated_at|INTEGER|1|0|0");
  // The last field is the position within the primary key, so 1 and 2 show a composite key: one
  // tombstone per pair of entity_type and entity_id. The same id may appear under two types.
  EXPECT_EQ(columns(path, "sync_tombstones"), "entity_type|TEXT|1||1\nentity_id|TEXT|1||2\ndeleted_at|INTEGER|1||0");
  EXPECT_EQ(columns(path, "brisle_p2p_nodes"),
            "id|TEXT|0||1\nname|TEXT|1||0\nsignal_addr|TEXT|1||0\nrelay_addr|TEXT|1||0\n"
            "server_pubkey_hex|TEXT|1||0\nwss_url|TEXT|0||0\nhas_access_key|INTEGER|1|0|0\n"
            "keychain_ref|TEXT|0||0\nis_active|INTEGER|1|0|0\nupdated_at|INTEGER|1|0|0\n"
            "hub_kind|TEXT|1|'self_hosted'|0\nregion|TEXT|0||0");
  EXPECT_EQ(columns(path, "sorvane_settings"), "key|TEXT|0||1\nvalue|TEXT|1||0\nupdated_at|INTEGER|1|0|0");
  EXPECT_EQ(columns(path, "schema_migrations"), "version|INTEGER|0||1\nname|TEXT|1||0\napplied_at|INTEGER|1||0");
  // The delete rules differ on purpose of the data: removing a folder removes its subfolders but
  // leaves its hosts with a NULL folder_id, and removing a host removes its port forwards but only
  // unlinks the hosts that jump through it.
  EXPECT_EQ(sqlite3_cli(path,
                        "SELECT m.name, f.\\\"from\\\", f.\\\"table\\\", f.on_delete FROM sqlite_master m, "
                        "pragma_foreign_key_list(m.name) f WHERE m.type = 'table' ORDER BY m.name, f.\\\"from\\\""),
            "folders|parent_id|folders|CASCADE\nhosts|folder_id|folders|SET NULL\n"
            "hosts|jump_host_id|hosts|SET NULL\nport_forwards|host_id|hosts|CASCADE");

  // Versions run from 1 to 12 without a gap, and both number and name show up in error texts such
  // as "migration v3 (add_host_protocol) failed". A new migration adds a line here.
  EXPECT_EQ(sqlite3_cli(path, "SELECT version, name FROM schema_migrations ORDER BY version"),
            "1|initial_schema\n2|add_port_forward_name\n3|add_host_protocol\n4|enforce_rdp_mcp_disabled_triggers\n"
            "5|add_sync_tombstones_and_timestamps\n6|add_brisle_protocol_proxy_and_p2p_nodes\n"
            "7|add_sorvane_mode_and_node_metadata\n8|add_quick_command_text_from_sync\n9|seal_audit_log\n"
            "10|unmark_own_multi_line_quick_commands\n11|record_audit_writer\n12|keep_store_identity_and_audit_gaps");
  // WAL mode is stored in the database file, so another process sees it after the store has
  // closed. A per-connection setting such as foreign_keys could not be checked this way.
  EXPECT_EQ(sqlite3_cli(path, "PRAGMA journal_mode"), "wal");

  // Seeds: one highlight set with six rules, five quick commands, all at updated_at 0.
  EXPECT_EQ(
      sqlite3_cli(path, "SELECT id, name, is_default, updated_at, json_array_length(rules_json) FROM highlight_sets"),
      "builtin-ops-default|Quarrin Ops Default|1|0|6");
  EXPECT_EQ(sqlite3_cli(path,
                        "SELECT id, group_name, title, command, auto_enter, sort_order, updated_at "
                        "FROM quick_commands ORDER BY sort_order"),
            "builtin-qc-disk-usage|System|Disk Usage|df -h|1|10|0\n"
            "builtin-qc-memory|System|Memory Usage|free -h|1|20|0\n"
            "builtin-qc-top-processes|System|Top Processes|ps aux --sort=-%mem | head -n 20|1|30|0\n"
            "builtin-qc-listening-ports|Network|Listening Ports|ss -tulpn|1|40|0\n"
            "builtin-qc-uptime|System|Load & Uptime|uptime|1|50|0");
  // Compared as text, not as parsed JSON: key order, the explicit null for bg and the absence of
  // spaces all count. A serializer change that yields equivalent JSON still fails here.
  EXPECT_EQ(
      sqlite3_cli(path, "SELECT rules_json FROM highlight_sets"),
      R"([{"pattern":"\\b(ERROR|FATAL|PANIC)\\b","fg":"#FF5555","bg":null,"bold":true,"enabled":true},)"
      R"({"pattern":"\\b(WARN|WARNING)\\b","fg":"#F1FA8C","bg":null,"bold":true,"enabled":true},)"
      R"({"pattern":"\\b(INFO|OK|SUCCESS)\\b","fg":"#50FA7B","bg":null,"bold":false,"enabled":true},)"
      R"({"pattern":"\\b(?:(?:25[0-5]|2[0-4]\\d|1?\\d?\\d)\\.){3}(?:25[0-5]|2[0-4]\\d|1?\\d?\\d)\\b","fg":"#8BE9FD","bg":null,"bold":false,"enabled":true},)"
      R"({"pattern":"https?://[^\\s\"'<>]+","fg":"#BD93F9","bg":null,"bold":false,"enabled":true},)"
      R"({"pattern":"\\b(?:HTTP/\\d(?:\\.\\d)?\\s+[45]\\d{2}|(?:400|401|403|404|405|408|409|413|422|429|500|502|503|504))\\b","fg":"#FFB86C","bg":null,"bold":true,"enabled":true}])");
}

// Seeds belong to the creation of a file, not to each opening. A seeded row that the user deletes
// has to stay deleted, so the second opening must not fill the gaps.
TEST(Schema, ReopeningAppliesNothingAndNeverReseeds) {
  TempDir dir;
  std::string path = dir.file("quarrin.db");
  { Storage::open(path); }
  // applied_at is kept along with the version, so a migration that ran again and rewrote its row
  // with a new time would show up in the final comparison.
  std::string before = sqlite3_cli(path, "SELECT version, applied_at FROM schema_migrations ORDER BY version");
  {
    Storage s = Storage::open(path);
    EXPECT_TRUE(s.delete_quick_command("builtin-qc-uptime"));
    EXPECT_TRUE(s.delete_highlight_set("builtin-ops-default"));
  }
  {
    Storage s = Storage::open(path);
    // Five seeded commands less the deleted uptime leave four.
    EXPECT_EQ(s.list_quick_commands().size(), 4u);
    EXPECT_TRUE(s.list_highlight_sets().empty());
  }
  EXPECT_EQ(sqlite3_cli(path, "SELECT version, applied_at FROM schema_migrations ORDER BY version"), before);
}

// A second connection to a private in-memory database would open a different, empty one. Reads
// therefore have to go through the connection that wrote, and the host created here being listed
// straight away proves that they do.
TEST(Schema, InMemoryFormsShareOneConnection) {
  for (std::string path : {":memory:", "", "file::memory:?cache=shared", "file:mem1?mode=memory"}) {
    Storage s = Storage::open(path);
    EXPECT_FALSE(s.has_read_connection()) << path;
    s.create_host(ssh_input("web"));
    EXPECT_EQ(s.list_hosts().size(), 1u) << path;
    EXPECT_EQ(s.list_quick_commands().size(), 5u) << path;
  }
}

// ---- fixtures at earlier versions, written with the DDL of their time ---------------------

constexpr const char* kV3 = R"sql(
CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_at INTEGER NOT NULL);
INSERT INTO schema_migrations VALUES (1, 'initial_schema', 1), (2, 'add_port_forward_name', 2), (3, 'add_host_protocol', 3);
CREATE TABLE folders (id TEXT PRIMARY KEY, parent_id TEXT REFERENCES folders(id) ON DELETE CASCADE,
  name TEXT NOT NULL, sort_order INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE hosts (id TEXT PRIMARY KEY, folder_id TEXT REFERENCES folders(id) ON DELETE SET NULL,
  name TEXT NOT NULL, hostname TEXT NOT NULL, port INTEGER NOT NULL DEFAULT 22, username TEXT NOT NULL,
  auth_type TEXT NOT NULL CHECK (auth_type IN ('password','key_file','key_managed','agent','keyboard_interactive')),
  key_path TEXT, keychain_ref TEXT, jump_host_id TEXT REFERENCES hosts(id) ON DELETE SET NULL,
  proxy_type TEXT NOT NULL DEFAULT 'none' CHECK (proxy_type IN ('none','socks5','http','tovan')), proxy_addr TEXT,
  crypto_profile TEXT NOT NULL DEFAULT 'modern' CHECK (crypto_profile IN ('modern','legacy')),
  env TEXT NOT NULL DEFAULT 'dev' CHECK (env IN ('local','dev','stg','prod')),
  tags_json TEXT NOT NULL DEFAULT '[]', mcp_enabled INTEGER NOT NULL DEFAULT 0, mcp_policy_override TEXT,
  keepalive_sec INTEGER NOT NULL DEFAULT 30, extra_json TEXT NOT NULL DEFAULT '{}',
  created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,
  protocol TEXT NOT NULL DEFAULT 'ssh' CHECK (protocol IN ('ssh','rdp')));
CREATE INDEX idx_hosts_protocol ON hosts(protocol);
CREATE TABLE quick_commands (id TEXT PRIMARY KEY, group_name TEXT NOT NULL DEFAULT 'Default', title TEXT NOT NULL,
  command TEXT NOT NULL, auto_enter INTEGER NOT NULL DEFAULT 1, sort_order INTEGER NOT NULL DEFAULT 0);
CREATE TABLE highlight_sets (id TEXT PRIMARY KEY, name TEXT NOT NULL, rules_json TEXT NOT NULL,
  is_default INTEGER NOT NULL DEFAULT 0);
CREATE TABLE mcp_audit_logs (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp_ms INTEGER NOT NULL,
  client_name TEXT NOT NULL, transport TEXT NOT NULL, tool_name TEXT NOT NULL, host_id TEXT, host_name TEXT,
  host_env TEXT, session_id TEXT, raw_input TEXT NOT NULL,
  risk_level TEXT NOT NULL CHECK (risk_level IN ('L1','L2','L3')),
  decision TEXT NOT NULL CHECK (decision IN ('auto_allow','user_approved','user_denied','hard_denied','timeout')),
  exit_code INTEGER, duration_ms INTEGER, output_preview TEXT, redacted_count INTEGER NOT NULL DEFAULT 0);
CREATE INDEX idx_audit_ts ON mcp_audit_logs(timestamp_ms DESC);
CREATE INDEX idx_audit_host ON mcp_audit_logs(host_id, timestamp_ms DESC);
CREATE TABLE port_forwards (id TEXT PRIMARY KEY, host_id TEXT NOT NULL REFERENCES hosts(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('local','remote','dynamic')), bind_addr TEXT NOT NULL DEFAULT '127.0.0.1',
  bind_port INTEGER NOT NULL, target_host TEXT, target_port INTEGER, auto_start INTEGER NOT NULL DEFAULT 0,
  name TEXT NOT NULL DEFAULT '');
INSERT INTO quick_commands (id, title, command) VALUES ('qc-old', 'Old', 'ls');
INSERT INTO quick_commands (id, title, command) VALUES ('qc-lines', 'Two lines', 'touch /tmp/x' || char(13) || 'df -h');
INSERT INTO quick_commands (id, title, command) VALUES ('qc-two', 'Two lines', 'cd /srv' || char(10) || 'ls');
INSERT INTO highlight_sets (id, name, rules_json) VALUES ('hs-old', 'Old', '[]');
)sql";

// Takes a kV3 file to version 5 and must run after it. The last statement records versions 4 and
// 5, so opening the store starts at migration 6. The RDP rows are cleared before the triggers
// exist for a reason: the update trigger looks at the new row alone, so a row left with MCP on
// would refuse any later edit, even a rename, that did not also turn it off.
constexpr const char* kV3to5 = R"sql(
UPDATE hosts SET mcp_enabled = 0, mcp_policy_override = NULL WHERE protocol = 'rdp';
CREATE TRIGGER trg_hosts_rdp_no_mcp_insert BEFORE INSERT ON hosts WHEN NEW.protocol = 'rdp' AND NEW.mcp_enabled != 0
BEGIN SELECT RAISE(ABORT, 'MCP cannot be enabled on RDP hosts'); END;
CREATE TRIGGER trg_hosts_rdp_no_mcp_update BEFORE UPDATE ON hosts WHEN NEW.protocol = 'rdp' AND NEW.mcp_enabled != 0
BEGIN SELECT RAISE(ABORT, 'MCP cannot be enabled on RDP hosts'); END;
ALTER TABLE quick_commands ADD COLUMN updated_at INTEGER NOT NULL DEFAULT 0;
ALTER TABLE highlight_sets ADD COLUMN updated_at INTEGER NOT NULL DEFAULT 0;
ALTER TABLE port_forwards ADD COLUMN updated_at INTEGER NOT NULL DEFAULT 0;
CREATE TABLE sync_tombstones (entity_type TEXT NOT NULL CHECK (entity_type IN
  ('folder','host','quick_command','highlight_set','port_forward')), entity_id TEXT NOT NULL,
  deleted_at INTEGER NOT NULL, PRIMARY KEY (entity_type, entity_id));
CREATE INDEX idx_sync_tombstones_deleted_at ON sync_tombstones(deleted_at);
INSERT INTO schema_migrations VALUES (4, 'enforce_rdp_mcp_disabled_triggers', 4), (5, 'add_sync_tombstones_and_timestamps', 5);
)sql";

// Builds one INSERT, ending in a semicolon so that several can be joined. A nonzero mcp also sets
// a policy, which lets a test see both columns being cleared. jump is pasted in as SQL, so a
// caller passes the quotes too, as in "'bastion'"; the default is the bare word NULL. Columns left
// out, such as port and env, take the table's defaults.
std::string host_row(const std::string& id, const std::string& protocol, int mcp, const char* jump = "NULL") {
  return "INSERT INTO hosts (id, name, hostname, username, auth_type, protocol, mcp_enabled, mcp_policy_override, "
         "jump_host_id, created_at, updated_at) VALUES ('" +
         id + "', '" + id + "', '" + id + ".lan', 'u', 'agent', '" + protocol + "', " + std::to_string(mcp) + ", " +
         (mcp ? "'standard'" : "NULL") + ", " + jump + ", 1, 2);";
}

TEST(Schema, VersionThreeUpgradeClearsMcpOnRdpAndInstallsTheTriggers) {
  TempDir dir;
  std::string path = dir.file("v3.db");
  {
    RawDb raw(path);
    raw.exec(kV3);
    // Version 3 has no triggers yet, so the RDP row with MCP on can be inserted. The SSH row is
    // the control that the upgrade must not touch.
    raw.exec(host_row("win", "rdp", 1) + host_row("lin", "ssh", 1));
  }
  Storage s = Storage::open(path);
  // A second connection inside this process can read the file while the store is open; the sqlite3
  // tool, as another process, could not.
  RawDb raw(path);
  EXPECT_EQ(raw.query("SELECT id, mcp_enabled, mcp_policy_override FROM hosts ORDER BY id"),
            "lin|1|standard\nwin|0|NULL");
  // The literal 12 moves with each new migration, here and in the test for commands of several
  // lines. The newer-schema test uses kSchemaVersion and follows by itself.
  EXPECT_EQ(raw.query("SELECT MAX(version) FROM schema_migrations"), "12");
  // Rows from before the timestamps read 0.
  EXPECT_EQ(raw.query("SELECT updated_at FROM quick_commands WHERE id = 'qc-old'"), "0");
  // Where a stored text came from is not known: one with a control character besides line breaks
  // in it is taken as synced, so no chip types it before the person saves it here; a command of
  // several lines stays this device's own.
  EXPECT_EQ(raw.query("SELECT id, text_from_sync FROM quick_commands WHERE id LIKE 'qc-%' ORDER BY id"),
            "qc-lines|1\nqc-old|0\nqc-two|0");
  EXPECT_EQ(raw.query("SELECT updated_at FROM highlight_sets WHERE id = 'hs-old'"), "0");

  // The triggers refuse MCP on RDP rows, with the trigger's text and the constraint codes.
  try {
    // Runs plain SQL on the store's writing connection instead of going through create_host or
    // another store method, so the refusal can come from the trigger alone.
    StorageTestAccess::on_writer(s, [](sql::Db& db) { db.exec("UPDATE hosts SET mcp_enabled = 1 WHERE id = 'win'"); });
    FAIL() << "the update trigger let MCP through";
  } catch (const StorageError& e) {
    EXPECT_STREQ(e.what(), "sqlite error: MCP cannot be enabled on RDP hosts");
    EXPECT_EQ(e.sqlite_code(), SQLITE_CONSTRAINT);
    // The extended code carries the basic one in its low byte: 1811 is 7 * 256 + 19, and 19 is
    // SQLITE_CONSTRAINT. Both are checked because the extended code alone tells a trigger from,
    // say, a foreign key.
    EXPECT_EQ(e.sqlite_extended_code(), SQLITE_CONSTRAINT_TRIGGER);
  }
  EXPECT_EQ(
      error_of([&] { StorageTestAccess::on_writer(s, [](sql::Db& db) { db.exec(host_row("win2", "rdp", 1)); }); }),
      "sqlite error: MCP cannot be enabled on RDP hosts");
  // The trigger needs both conditions, RDP and MCP on, so an RDP row with MCP off goes in. That it
  // succeeds also shows that the two refusals before it left the writing connection usable, unlike
  // the fault in the last test.
  EXPECT_EQ(
      error_of([&] { StorageTestAccess::on_writer(s, [](sql::Db& db) { db.exec(host_row("win3", "rdp", 0)); }); }),
      "ok");
}

// SQLite cannot alter a CHECK list in place, so widening it means rebuilding hosts. With foreign
// keys enforced, dropping the old table would first delete its rows, which would cascade into
// port_forwards and set jump links to NULL. The rows here are chosen to reveal that loss: db jumps
// through app, app through bastion, and two hosts own a forward.
TEST(Schema, VersionFiveUpgradeKeepsForwardsAndJumpLinks) {
  TempDir dir;
  std::string path = dir.file("v5.db");
  {
    RawDb raw(path);
    raw.exec(kV3);
    raw.exec(kV3to5);
    // SQLite leaves foreign keys off by default and sets them per connection, so the fixture turns
    // them on to prove its own rows valid. The order then matters: bastion has to exist before app
    // refers to it, and app before db.
    raw.exec("PRAGMA foreign_keys = ON;" + host_row("bastion", "ssh", 0) + host_row("app", "ssh", 1, "'bastion'") +
             host_row("db", "ssh", 0, "'app'") +
             "INSERT INTO port_forwards (id, host_id, kind, bind_port, target_host, target_port, updated_at) VALUES "
             "('pf1', 'app', 'local', 8080, 'localhost', 80, 7), ('pf2', 'bastion', 'dynamic', 1080, NULL, NULL, 8);"
             "INSERT INTO sync_tombstones VALUES ('host', 'gone', 99);");
  }
  Storage s = Storage::open(path);
  RawDb raw(path);
  // created_at and updated_at still read 1 and 2: an upgrade copies rows and must not count as an
  // edit. The forwards' 7 and 8 and the tombstone's 99 are checked for the same reason.
  EXPECT_EQ(raw.query("SELECT id, jump_host_id, mcp_enabled, created_at, updated_at FROM hosts ORDER BY id"),
            "app|bastion|1|1|2\nbastion|NULL|0|1|2\ndb|app|0|1|2");
  EXPECT_EQ(raw.query("SELECT id, host_id, updated_at FROM port_forwards ORDER BY id"), "pf1|app|7\npf2|bastion|8");
  EXPECT_EQ(raw.query("SELECT * FROM sync_tombstones"), "host|gone|99");
  // Returns one row for each reference that points at nothing, whether or not enforcement is on,
  // so an empty result means the rebuild left no dangling link.
  EXPECT_EQ(raw.query("PRAGMA foreign_key_check"), "");
  // The chain includes the host asked for and starts at the far end: db goes through app, app
  // through bastion, which gives three entries with bastion first.
  auto chain = s.resolve_jump_chain("db");
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0].id, "bastion");

  // The widened CHECK lists: Brisle hosts and proxies, hub-node tombstones.
  auto in = ssh_input("peer");
  // The version 5 lists allow only ssh and rdp as protocol, and none, socks5, http and tovan as
  // proxy type. This insert would break both on a table that had not been rebuilt.
  in.protocol = HostProtocol::Brisle;
  in.proxy_type = quarrin::protocol::ProxyType::Brisle;
  EXPECT_EQ(s.create_host(in).protocol, HostProtocol::Brisle);
  StorageTestAccess::on_writer(
      s, [](sql::Db& db) { detail::record_tombstone(db, quarrin::protocol::SyncEntityType::BrisleP2pNode, "n1", 5); });
  // The foreign keys still act on the rebuilt table.
  EXPECT_TRUE(s.delete_host("app"));
  EXPECT_EQ(raw.query("SELECT id, jump_host_id FROM hosts WHERE id = 'db'"), "db|NULL");
  EXPECT_EQ(raw.query("SELECT id FROM port_forwards"), "pf2");
}

// A person's own command of several lines runs as it did before an upgrade: from schema 7, where
// nothing said where a text came from, and from schema 9, whose schema 8 took every such text
// for another device's. Texts with other controls, and plain texts a merge wrote, stay marked.
TEST(Schema, OwnCommandsOfSeveralLinesAreNotTakenForSyncedOnes) {
  // Creates a current file and walks it back to the given version. Whatever a later migration adds
  // has to be removed along with its row in schema_migrations; otherwise that migration runs again
  // on opening and fails on something that already exists, as the test after this one shows for a
  // column.
  const auto at_version = [](const std::string& path, int version) {
    { Storage::open(path); }
    RawDb raw(path);
    raw.exec(
        "INSERT INTO quick_commands (id, title, command, text_from_sync) VALUES "
        "('own-lines', 'Deploy', 'cd /srv' || char(10) || 'make deploy', 1), "
        "('cr', 'CR', 'touch /tmp/x' || char(13) || 'df -h', 1), ('synced', 'Synced', 'uptime', 1);");
    raw.exec("DELETE FROM schema_migrations WHERE version > " + std::to_string(version));
    // Both versions used here precede migrations 11 and 12, so their columns and tables are
    // dropped without a condition.
    raw.exec("ALTER TABLE mcp_audit_logs DROP COLUMN daemon_keyed; ALTER TABLE mcp_audit_logs DROP COLUMN daemon_pid;");
    raw.exec("DROP TABLE store_identity; DROP TABLE mcp_audit_gaps;");
    if (version < 9) {
      raw.exec(
          "DROP TRIGGER trg_audit_no_update; DROP TRIGGER trg_audit_no_delete;"
          "ALTER TABLE mcp_audit_logs DROP COLUMN chain_hash;");
    }
    // Dropping the column discards the marks set above. From version 7, migration 8 therefore has
    // nothing but the text of each command to go by.
    if (version < 8) {
      raw.exec(
          "UPDATE quick_commands SET command = 'uptime' WHERE id = 'synced';"
          "ALTER TABLE quick_commands DROP COLUMN text_from_sync;");
    }
  };
  TempDir dir;
  // From 7, migrations 8 to 12 run; from 9, only 10 to 12.
  for (int version : {7, 9}) {
    SCOPED_TRACE(version);
    const std::string path = dir.file("v" + std::to_string(version) + ".db");
    at_version(path, version);
    Storage s = Storage::open(path);
    EXPECT_EQ(RawDb(path).query("SELECT MAX(version) FROM schema_migrations"), "12");
    // own-lines ends at 0 both times, since its only control character is a newline, and cr stays
    // at 1 for its carriage return. synced differs: at 9 its stored mark survives because a plain
    // text gives no reason to clear it, while at 7 the mark was lost with the column and "uptime"
    // looks like an ordinary command.
    EXPECT_EQ(RawDb(path).query("SELECT id, text_from_sync FROM quick_commands WHERE id IN ('own-lines', 'cr', "
                                "'synced') ORDER BY id"),
              version == 7 ? "cr|1\nown-lines|0\nsynced|0" : "cr|1\nown-lines|0\nsynced|1");
  }
}

TEST(Schema, FailedMigrationRollsBackAndIsRetried) {
  TempDir dir;
  std::string path = dir.file("v2.db");
  {
    // A version-2 file that somehow already has `protocol`: migration 3 cannot add it.
    RawDb raw(path);
    raw.exec(kV3);
    raw.exec("DELETE FROM schema_migrations WHERE version = 3");
  }
  // The second round has to fail in exactly the same way. Had the first left part of its work or a
  // row for version 3 behind, the message or the highest version would differ.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      Storage::open(path);
      FAIL() << "migration 3 should fail";
    } catch (const StorageError& e) {
      EXPECT_EQ(e.kind(), StorageErrorKind::Migration);
      EXPECT_STREQ(e.what(), "migration v3 (add_host_protocol) failed: duplicate column name: protocol");
    }
    // Still 2: a failed migration is not recorded, so the next opening tries it again.
    EXPECT_EQ(RawDb(path).query("SELECT MAX(version) FROM schema_migrations"), "2");
  }
}

TEST(Schema, NewerSchemaIsRefusedAndLeftUnchanged) {
  TempDir dir;
  std::string path = dir.file("future.db");
  {
    RawDb raw(path);
    // Holds nothing but the migrations table, one version ahead of this build, so the refusal has
    // to rest on that number alone. Deriving it from kSchemaVersion keeps the test valid as
    // migrations are added.
    raw.exec(
        "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_at INTEGER NOT NULL);"
        "INSERT INTO schema_migrations VALUES (" +
        std::to_string(kSchemaVersion + 1) + ", 'from_the_future', 1);");
  }
  // Switching a database to WAL rewrites bytes in the file header, so the version has to be
  // checked before the journal mode is set. Comparing the whole file, and looking for a "-wal"
  // file afterwards, catches the wrong order.
  std::string before = file_bytes(path);
  try {
    Storage::open(path);
    FAIL() << "a newer schema must be refused";
  } catch (const StorageError& e) {
    EXPECT_EQ(e.kind(), StorageErrorKind::Migration);
    const std::string newer = std::to_string(kSchemaVersion + 1);
    // The name reads "unknown" because this build has no migration with that number to take one
    // from.
    EXPECT_EQ(std::string(e.what()), "migration v" + newer +
                                         " (unknown) failed: the database was written by a newer build (schema "
                                         "version " +
                                         newer + ", this build knows up to " + std::to_string(kSchemaVersion) +
                                         ") and is left unchanged");
  }
  EXPECT_EQ(file_bytes(path), before);
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
}

TEST(Schema, UnusableDirectoryIsAnIoError) {
  TempDir dir;
  // The temporary stream closes at the end of the statement, leaving a regular file named plain.
  // No directory can be made beneath it. Only the prefix of the message is checked, as the rest
  // may vary with the system.
  std::ofstream(dir.file("plain")) << "x";
  auto text = error_of([&] { Storage::open(dir.file("plain/sub/quarrin.db")); });
  EXPECT_TRUE(text.starts_with("io error: ")) << text;
}

// ---- other programs and other connections ---------------------------------------------------

// The sqlite3 tool in a child process, fed SQL through a pipe.
class SqliteChild {
 public:
  // Starts the tool with its standard input and output tied to two pipes. Its error output is not
  // redirected, so wait_for() never sees error messages, only results.
  explicit SqliteChild(const std::string& db) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // The child must not keep the writing end of its own input: while any copy is open, closing
      // the parent's end would not give it end of file, and it would never exit.
      close(in[1]);
      close(out[0]);
      execlp("sqlite3", "sqlite3", "-batch", db.c_str(), static_cast<char*>(nullptr));
      // Reached only if the tool could not be started. _exit leaves without running the exit
      // handlers and flushing the buffers copied from the test process.
      _exit(127);
    }
    close(in[0]);
    // With the parent's copy closed, read() returns 0 once the child has exited, so wait_for()
    // fails instead of blocking for good.
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  // Closing the input ends the tool, and closing the output keeps it from blocking on a full pipe,
  // so both come before the wait. The wait reaps the child. After finish(), to_ is -1 and is not
  // closed twice.
  ~SqliteChild() {
    if (to_ >= 0) close(to_);
    close(from_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  // A failed ASSERT returns from this method only; the test that called it goes on.
  void send(const std::string& text) { ASSERT_EQ(write(to_, text.data(), text.size()), ssize_t(text.size())); }
  // Reads until `marker` has appeared on the child's output.
  void wait_for(const std::string& marker) {
    // Output is gathered across reads, because the marker may arrive split between two of them.
    std::string got;
    char buf[256];
    while (got.find(marker) == std::string::npos) {
      ssize_t n = read(from_, buf, sizeof buf);
      ASSERT_GT(n, 0) << "sqlite3 ended early: " << got;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  void finish() {
    close(to_);
    to_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

// While the store is open its file is this process's: another program (the sqlite3 tool) can
// neither read nor change it, and has it back once the store is closed.
TEST(Schema, AnotherProgramIsLockedOutWhileTheStoreIsOpen) {
  TempDir dir;
  std::string path = dir.file("busy.db");
  {
    Storage s = Storage::open(path);
    auto prod = ssh_input("prod-box");
    prod.env = quarrin::protocol::HostEnv::Prod;
    s.create_host(prod);
    // A read is tried as well as a write: under ordinary WAL use another process could still read,
    // so this shows the stronger, exclusive hold on the file.
    for (const char* sql : {"SELECT name FROM hosts", "UPDATE hosts SET env = 'dev'"}) {
      EXPECT_NE(sqlite3_cli(path, sql).find("database is locked"), std::string::npos) << sql;
    }
    // Nor does a sqlite3 process that was already running before the next write.
    SqliteChild other(path);
    // The tool goes on after a failed statement, so the marker is printed once the UPDATE has been
    // attempted. Waiting for it guarantees that the attempt happened before the next write below.
    other.send("UPDATE hosts SET env = 'dev';\nSELECT 'tried';\n");
    other.wait_for("tried");
    other.finish();
    s.create_host(ssh_input("second"));
  }
  // The prod-box row carries the proof: had either UPDATE got through, it would read dev. The
  // second host reads dev in any case.
  EXPECT_EQ(sqlite3_cli(path, "SELECT name, env FROM hosts ORDER BY name"), "prod-box|prod\nsecond|dev");
}

// Inside the process, a write waits for the busy timeout behind another connection's write,
// while reads answer from the last committed state.
TEST(Schema, WriteWaitsForTheBusyTimeoutWhileReadsAnswer) {
  TempDir dir;
  std::string path = dir.file("busy.db");
  Storage s = Storage::open(path);
  s.create_host(ssh_input("before"));

  RawDb other(path);
  // BEGIN IMMEDIATE takes the write lock at once and holds it until the COMMIT further down, so
  // the store's write has to wait and the folder stays invisible to its reads.
  other.exec("BEGIN IMMEDIATE; INSERT INTO folders VALUES ('f', NULL, 'F', 0, 1, 1);");

  auto start = std::chrono::steady_clock::now();
  try {
    s.create_host(ssh_input("during"));
    FAIL() << "the write should time out";
  } catch (const StorageError& e) {
    EXPECT_EQ(e.kind(), StorageErrorKind::Sqlite);
    EXPECT_STREQ(e.what(), "sqlite error: database is locked");
    EXPECT_EQ(e.sqlite_code(), SQLITE_BUSY);
  }
  auto waited = std::chrono::steady_clock::now() - start;
  // Only a lower bound, with 200 ms of slack for timer differences, so a slow machine cannot fail
  // the test.
  EXPECT_GE(waited, std::chrono::milliseconds(kBusyTimeoutMs - 200));

  // Reads go on through the read-only connection and see the last committed state.
  auto hosts = s.list_hosts();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].name, "before");
  EXPECT_TRUE(s.list_folders().empty());

  other.exec("COMMIT;");
  // The writing connection works again after the timeout. Two hosts, before and after, show that
  // the timed-out write was neither half applied nor repeated later.
  s.create_host(ssh_input("after"));
  EXPECT_EQ(s.list_hosts().size(), 2u);
  EXPECT_EQ(s.list_folders().size(), 1u);
}

TEST(Schema, CopiesOfTheHandleWorkFromManyThreads) {
  TempDir dir;
  Storage s = Storage::open(dir.file("threads.db"));
  std::atomic<int> errors{0};
  std::atomic<bool> writing{true};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    // Each thread captures its own copy of the handle, and the copies share one store. Errors are
    // counted inside the thread because an exception that left it would end the whole process.
    threads.emplace_back([s, w, &errors] {
      for (int i = 0; i < 25; ++i) {
        try {
          s.create_host(ssh_input("h" + std::to_string(w) + "-" + std::to_string(i)));
        } catch (const StorageError&) {
          ++errors;
        }
      }
    });
  }
  std::thread reader([s, &errors, &writing] {
    std::size_t last = 0;
    while (writing) {
      auto n = s.list_hosts().size();
      if (n < last) ++errors;  // committed rows never disappear from a reader's view
      last = n;
    }
  });
  // The writers are joined first and only then is the reader told to stop, so it reads throughout
  // the writing. Both joins come before errors is checked.
  for (auto& t : threads) t.join();
  writing = false;
  reader.join();
  EXPECT_EQ(errors, 0);
  // Four writers with 25 hosts each.
  EXPECT_EQ(s.list_hosts().size(), 100u);
}

TEST(Schema, AbnormalFaultPoisonsOnlyItsConnection) {
  TempDir dir;
  Storage s = Storage::open(dir.file("broken.db"));
  s.create_host(ssh_input("web"));
  // A std::logic_error is not a StorageError, so it stands for a fault that may have left work
  // half done. The connection then refuses further use, whereas an SQL error such as a trigger's
  // refusal leaves it working.
  EXPECT_THROW(StorageTestAccess::on_writer(s, [](sql::Db&) -> int { throw std::logic_error("fault"); }),
               std::logic_error);
  EXPECT_EQ(error_of([&] { s.create_host(ssh_input("db")); }),
            "storage connection left unusable by an operation that failed midway");
  // No host "x" exists, yet the answer is the same: the state of the connection is checked before
  // anything is looked up.
  EXPECT_EQ(error_of([&] { s.delete_host("x"); }),
            "storage connection left unusable by an operation that failed midway");
  // Reads use their own connection, which the fault did not touch, and still find the host written
  // before it.
  EXPECT_EQ(s.list_hosts().size(), 1u);
  // A copy of the handle shares the broken connection.
  Storage copy = s;
  EXPECT_EQ(error_of([&] {
              copy.upsert_quick_command({"", "", "t", "c", true, 0, 0});
            }),
            "storage connection left unusable by an operation that failed midway");
}

}  // namespace

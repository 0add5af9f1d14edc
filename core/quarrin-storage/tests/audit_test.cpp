// The MCP audit log: filters and paging, the CSV export read back by Python's csv module, the
// JSON export against its golden file, damaged rows, and answers cut at the reply size.
#include <algorithm>
#include <fstream>
#include <sstream>

#include "internal.hpp"
#include "quarrin/base/json.hpp"
#include "test_util.hpp"

using namespace quarrin::storage;
using namespace quarrin::storage::testing;
using quarrin::protocol::AuditExportFormat;
using quarrin::protocol::PolicyDecision;
using quarrin::protocol::RiskLevel;

namespace {

NewAuditLogEntry entry(std::int64_t ts, std::string tool, std::optional<std::string> host = std::nullopt) {
  NewAuditLogEntry e;
  e.timestamp_ms = ts;
  e.client_name = "claude";
  e.transport = "stdio";
  e.tool_name = std::move(tool);
  e.raw_input = "{}";
  e.host_id = std::move(host);
  return e;
}

std::string ids(const AuditPage& page) {
  std::string out;
  for (const auto& r : page.rows) out += (out.empty() ? "" : ",") + std::to_string(r.id);
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class Audit : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir.file("quarrin.db");
  Storage s = Storage::open(path);
};

TEST_F(Audit, FiltersOrderAndPaging) {
  s.append_audit_log(entry(100, "a", "h1"));  // 1
  s.append_audit_log(entry(200, "b", "h2"));  // 2
  s.append_audit_log(entry(200, "c"));        // 3
  auto e4 = entry(300, "d", "h1");
  e4.risk_level = RiskLevel::L3;
  e4.decision = PolicyDecision::HardDenied;
  EXPECT_EQ(s.append_audit_log(e4), 4);

  struct Case {
    AuditQuery q;
    std::string ids;
  };
  constexpr std::uint64_t kHuge = 18446744073709551615ULL;
  std::vector<Case> cases = {
      {{}, "4,3,2,1"},
      {{.host_id = "h1"}, "4,1"},
      {{.host_id = "H1"}, ""},
      {{.risk_level = RiskLevel::L3}, "4"},
      {{.decision = PolicyDecision::AutoAllow}, "3,2,1"},
      {{.since_ms = 200, .until_ms = 200}, "3,2"},
      {{.since_ms = 201, .until_ms = 200}, ""},
      {{.since_ms = 150}, "4,3,2"},
      {{.after_id = 1, .until_id = 3}, "3,2"},
      {{.since_ms = 250, .after_id = 2}, "4"},
      {{.after_id = 4}, ""},
      {{.limit = 0}, ""},
      {{.limit = 2}, "4,3"},
      {{.limit = 2, .offset = 1}, "3,2"},
      {{.offset = 3}, "1"},
      {{.limit = kHuge, .offset = 2}, "2,1"},
      {{.offset = kHuge}, ""},
      {{.host_id = "h1",
        .risk_level = RiskLevel::L1,
        .decision = PolicyDecision::AutoAllow,
        .since_ms = 0,
        .until_ms = 100,
        .limit = 5,
        .offset = 0},
       "1"},
  };
  for (const auto& c : cases) {
    auto page = s.query_audit_logs(c.q);
    EXPECT_EQ(ids(page), c.ids) << quarrin::json::dump(quarrin::protocol::encode(c.q));
    EXPECT_FALSE(page.truncated);
  }
}

// A row dated before a row written ahead of it (its writer's clock set back) is marked, and so is
// every later row that is dated before that row, on the page that has them and after a start; a
// row whose time only ties with the one before is not.
TEST_F(Audit, RowsDatedBeforeRowsWrittenAheadOfThemAreMarked) {
  // Once the whole log was walked (the daemon's start), each new row is looked at as it is written.
  (void)s.check_audit_log();
  for (std::int64_t ts : {100, 200, 200, 50, 60, 300}) s.append_audit_log(entry(ts, "t"));
  auto marked = [](const AuditPage& page) {
    std::string out;
    for (const auto& r : page.rows)
      if (r.time_runs_back) out += (out.empty() ? "" : ",") + std::to_string(r.id);
    return out;
  };
  EXPECT_EQ(marked(s.query_audit_logs({})), "5,4");  // newest first: 6 (300), 3 (200), 2, 5 (60), 4 (50), 1
  // Before the walk, a row dated before the one before it is marked already.
  Storage again = Storage::open(dir.file("again.db"));
  for (std::int64_t ts : {100, 200, 200, 50, 60, 300}) again.append_audit_log(entry(ts, "t"));
  EXPECT_EQ(marked(again.query_audit_logs({})), "4");
  { Storage closed = std::move(again); }
  Storage reopened = Storage::open(dir.file("again.db"));
  (void)reopened.check_audit_log();
  EXPECT_EQ(marked(reopened.query_audit_logs({.after_id = 4})), "5");
}

// Rows whose texts exercise quoting, formula prefixes, line breaks, nulls and non-ASCII text.
void add_export_rows(const Storage& s) {
  auto a = entry(1700000000000, "exec_command", "host-1");
  a.host_name = "web, primary";
  a.host_env = "prod";
  a.session_id = "7";
  a.raw_input = R"({"command":"echo \"hi\""})";
  a.risk_level = RiskLevel::L2;
  a.decision = PolicyDecision::UserApproved;
  a.exit_code = -1;
  a.duration_ms = 1234;
  a.output_preview = "line1\r\nline2\n";
  a.redacted_count = 2;
  a.daemon_pid = 4242;
  a.daemon_keyed = true;
  s.append_audit_log(a);
  auto b = entry(1700000000000, "=HYPERLINK(\"http://x\")");
  b.client_name = "+agent";
  b.transport = "@stdio";
  b.raw_input = "-2+3";
  b.output_preview = "résumé ✓ \x01";
  b.daemon_pid = 4243;
  b.daemon_keyed = false;
  s.append_audit_log(b);
  auto c = entry(1600000000000, "list_hosts");
  c.exit_code = 0;
  c.duration_ms = 0;
  c.decision = PolicyDecision::Timeout;
  s.append_audit_log(c);
}

TEST_F(Audit, CsvExportReadsBackWithPythonsCsvModule) {
  add_export_rows(s);
  auto out = s.export_audit_logs({}, AuditExportFormat::Csv);
  EXPECT_EQ(out.row_count, 3u);
  EXPECT_FALSE(out.truncated);
  std::string csv_path = dir.file("audit.csv");
  std::ofstream(csv_path, std::ios::binary) << out.content;
  std::string script = dir.file("read.py");
  std::ofstream(script) << "import csv, json, sys\n"
                           "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
                           "    print(json.dumps(list(csv.reader(f))))\n";
  FILE* p = popen(("python3 " + script + " " + csv_path).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string got;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) got.append(buf, n);
  ASSERT_EQ(pclose(p), 0);
  auto rows = quarrin::json::parse_strict(got);
  auto expected = nlohmann::json::array({
      {"id",           "timestamp_ms",  "client_name",    "transport",      "tool_name",  "host_id",
       "host_name",    "host_env",      "session_id",     "raw_input",      "risk_level", "decision",
       "exit_code",    "duration_ms",   "output_preview", "redacted_count", "chain",      "daemon_pid",
       "daemon_keyed", "time_runs_back"},
      {"2",
       "1700000000000",
       "'+agent",
       "'@stdio",
       "'=HYPERLINK(\"http://x\")",
       "",
       "",
       "",
       "",
       "'-2+3",
       "L1",
       "auto_allow",
       "",
       "",
       "résumé ✓ \x01",
       "0",
       "intact",
       "4243",
       "false",
       "false"},
      {"1",      "1700000000000", "claude", "stdio", "exec_command",
       "host-1", "web, primary",  "prod",   "7",     R"({"command":"echo \"hi\""})",
       "L2",     "user_approved", "-1",     "1234",  "line1\r\nline2\n",
       "2",      "intact",        "4242",   "true",  "false"},
      // Written after row 2 and dated before it.
      {"3",  "1600000000000", "claude", "stdio", "list_hosts", "",  "",       "", "", "{}",
       "L1", "timeout",       "0",      "0",     "",           "0", "intact", "", "", "true"},
  });
  EXPECT_EQ(rows, expected);
  EXPECT_TRUE(out.content.ends_with("\r\n"));

  EXPECT_EQ(s.export_audit_logs({.host_id = "none"}, AuditExportFormat::Csv).content,
            "id,timestamp_ms,client_name,transport,tool_name,host_id,host_name,host_env,session_id,raw_input,"
            "risk_level,decision,exit_code,duration_ms,output_preview,redacted_count,chain,daemon_pid,daemon_keyed,"
            "time_runs_back\r\n");
}

TEST_F(Audit, JsonExportMatchesTheGoldenFile) {
  add_export_rows(s);
  auto out = s.export_audit_logs({}, AuditExportFormat::Json);
  EXPECT_EQ(out.content, read_file(QUARRIN_TEST_DATA_DIR "/audit_export.json"));
  EXPECT_EQ(s.export_audit_logs({.limit = 0}, AuditExportFormat::Json).content, "[]");
}

TEST_F(Audit, DamagedRowsFailQueryAndExport) {
  s.append_audit_log(entry(1, "a"));
  for (auto [set, error] : {std::pair{"risk_level = 'L4'", "corrupted database value in column 'risk_level': L4"},
                            {"decision = 'maybe'", "corrupted database value in column 'decision': maybe"},
                            {"exit_code = 4294967296", "corrupted database value in column 'exit_code': 4294967296"}}) {
    RawDb raw(path);
    raw.exec(std::string("DROP TRIGGER IF EXISTS trg_audit_no_update; PRAGMA ignore_check_constraints = ON; "
                         "UPDATE mcp_audit_logs SET ") +
             set);
    EXPECT_EQ(error_of([&] { s.query_audit_logs({}); }), error);
    EXPECT_EQ(error_of([&] { s.export_audit_logs({.since_ms = 0}, AuditExportFormat::Csv); }), error);
    raw.exec("UPDATE mcp_audit_logs SET risk_level = 'L1', decision = 'auto_allow', exit_code = NULL");
  }
}

// ---- seals -------------------------------------------------------------------------------

// What another program does to the file while the store is closed (the daemon stopped), and
// what the store says of the log when it is opened again, and once it has added a row.
TEST(AuditSeals, ChangesMadeWhileTheStoreWasClosedAreShownWhereTheyAre) {
  const std::string columns =
      "timestamp_ms, client_name, transport, tool_name, raw_input, risk_level, decision, chain_hash";
  struct Case {
    std::string sql;
    std::string found;
    std::string after_append;
  };
  const std::vector<Case> cases = {
      {"", "1 2 3 4 5", "1 2 3 4 5 6"},
      {"UPDATE mcp_audit_logs SET decision = 'user_approved' WHERE id = 3", "1 2 3! 4 5 after 2",
       "1 2 3! 4 5 6 after 2"},
      {"UPDATE mcp_audit_logs SET output_preview = NULL WHERE id = 5", "1 2 3 4 5! after 4", "1 2 3 4 5! 6 after 4"},
      // Every column and the seal copied from the row before: the link to it no longer holds.
      {"UPDATE mcp_audit_logs SET (tool_name, chain_hash) = (SELECT tool_name, chain_hash FROM mcp_audit_logs "
       "WHERE id = 1) WHERE id = 2",
       "1 2! 3! 4 5 after 1", "1 2! 3! 4 5 6 after 1"},
      {"DELETE FROM mcp_audit_logs WHERE id = 3", "1 2 4! 5 after 2", "1 2 4! 5 6 after 2"},
      {"DELETE FROM mcp_audit_logs WHERE id = 1", "2! 3 4 5 after 0", "2! 3 4 5 6 after 0"},
      {"DELETE FROM mcp_audit_logs WHERE id >= 4", "1 2 3~ after 3", "1 2 3 6! after 3"},
      {"DELETE FROM mcp_audit_logs", " after 0", "6! after 0"},
      {"INSERT INTO mcp_audit_logs (" + columns + ") VALUES (9, 'forger', 'stdio', 'exec_command', 'rm -rf /', 'L3', " +
           "'auto_allow', NULL)",
       "1 2 3 4 5 6! after 5", "1 2 3 4 5 6! 7 after 5"},
      {"INSERT INTO mcp_audit_logs (" + columns + ") SELECT 9, 'forger', 'stdio', 'exec_command', 'x', 'L1', " +
           "'auto_allow', chain_hash FROM mcp_audit_logs WHERE id = 5",
       "1 2 3 4 5 6! after 5", "1 2 3 4 5 6! 7 after 5"},
      // Which daemon wrote a row is sealed with it: another pid, its key taken away, or the row made
      // to pass for one of an older version (which names no writer), and a row of an older version
      // given a writer.
      {"UPDATE mcp_audit_logs SET daemon_pid = 4444 WHERE id = 3", "1 2 3! 4 5 after 2", "1 2 3! 4 5 6 after 2"},
      {"UPDATE mcp_audit_logs SET daemon_keyed = 0 WHERE id = 3", "1 2 3! 4 5 after 2", "1 2 3! 4 5 6 after 2"},
      {"UPDATE mcp_audit_logs SET daemon_pid = NULL, daemon_keyed = NULL WHERE id = 3", "1 2 3! 4 5 after 2",
       "1 2 3! 4 5 6 after 2"},
      {"UPDATE mcp_audit_logs SET daemon_pid = 4001, daemon_keyed = 1 WHERE id = 2", "1 2! 3 4 5 after 1",
       "1 2! 3 4 5 6 after 1"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.file("quarrin.db");
    {
      Storage s = Storage::open(path);
      for (int i = 1; i <= 5; ++i) {
        auto e = entry(100 * i, "exec_command", "h1");
        e.output_preview = "out " + std::to_string(i);
        // Row 2 as an older version wrote it: no writer named.
        if (i != 2) {
          e.daemon_pid = 4000 + i;
          e.daemon_keyed = i % 2 == 1;
        }
        EXPECT_EQ(s.append_audit_log(e), i);
      }
      EXPECT_EQ(chain_of(s.query_audit_logs({})), "1 2 3 4 5");
    }
    if (!c.sql.empty()) {
      RawDb raw(path);
      // What the sqlite3 tool can do: the store's own refusal of changes and removals is a trigger
      // it can drop.
      if (!c.sql.starts_with("INSERT")) {
        EXPECT_THROW(raw.exec(c.sql), std::runtime_error) << c.sql;
      }
      raw.exec("DROP TRIGGER trg_audit_no_update; DROP TRIGGER trg_audit_no_delete; " + c.sql);
    }
    Storage s = Storage::open(path);
    EXPECT_EQ(chain_of(s.query_audit_logs({})), c.found) << c.sql;
    const auto exported = s.export_audit_logs({}, AuditExportFormat::Csv);
    EXPECT_EQ(exported.changed_after, s.query_audit_logs({}).changed_after) << c.sql;
    EXPECT_EQ(exported.content.find(",changed,") != std::string::npos, c.found.find('!') != std::string::npos);
    s.append_audit_log(entry(1000, "list_hosts"));
    EXPECT_EQ(chain_of(s.query_audit_logs({})), c.after_append) << c.sql;
    // A filter narrows the rows, not what the log says.
    EXPECT_EQ(s.query_audit_logs({.host_id = "none"}).changed_after, s.query_audit_logs({}).changed_after);
  }
}

// A log written before rows were sealed is sealed once as it stands when the store is opened;
// from then on a change to one of its rows shows.
TEST(AuditSeals, RowsFromBeforeTheSealsAreSealedAsTheyStand) {
  TempDir dir;
  const std::string path = dir.file("quarrin.db");
  {
    sql::Db db;
    db.open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    db.exec(
        "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_at INTEGER NOT "
        "NULL)");
    for (const auto& m : detail::migrations()) {
      if (m.version > 7) break;
      db.exec(m.sql);
      if (m.after_apply) m.after_apply(db);
      db.prepare("INSERT INTO schema_migrations VALUES (?1, ?2, 0)").bind_all(m.version, m.name).run();
    }
    for (int i = 1; i <= 3; ++i) {
      db.exec(
          "INSERT INTO mcp_audit_logs (timestamp_ms, client_name, transport, tool_name, raw_input, risk_level, "
          "decision) VALUES (" +
          std::to_string(i) + ", 'claude', 'stdio', 'exec_command', 'uptime', 'L1', 'auto_allow')");
    }
  }
  {
    Storage s = Storage::open(path);
    EXPECT_EQ(chain_of(s.query_audit_logs({})), "1 2 3");
    s.append_audit_log(entry(4, "list_hosts"));
    EXPECT_EQ(chain_of(s.query_audit_logs({})), "1 2 3 4");
  }
  RawDb(path).exec("DROP TRIGGER trg_audit_no_update; UPDATE mcp_audit_logs SET raw_input = 'ls' WHERE id = 2");
  EXPECT_EQ(chain_of(Storage::open(path).query_audit_logs({})), "1 2! 3 4 after 1");
}

TEST_F(Audit, AnswersStopBeforeTheReplyFrameLimit) {
  constexpr std::size_t kFrame = 4 * 1024 * 1024;
  // 24 rows of 400 KiB of quotes (each doubles when escaped), one row no reply can carry.
  for (int i = 0; i < 24; ++i) {
    auto e = entry(1000 + i, "exec");
    e.raw_input = std::string(400 * 1024, '"');
    s.append_audit_log(e);
  }
  auto huge = entry(500, "exec");
  huge.raw_input = std::string(5 * 1024 * 1024, 'x');
  std::int64_t huge_id = s.append_audit_log(huge);

  std::uint64_t seen = 0;
  AuditQuery q;
  for (int pages = 0; pages < 10; ++pages) {
    auto page = s.query_audit_logs(q);
    std::string reply = quarrin::json::dump(quarrin::protocol::encode_list(page.rows));
    EXPECT_LE(reply.size(), kAuditReplyBudget);
    seen += page.rows.size();
    if (!page.truncated) {
      EXPECT_EQ(page.oversized_ids, std::vector<std::int64_t>{huge_id});
      break;
    }
    ASSERT_TRUE(page.next_offset);
    EXPECT_GT(page.rows.size(), 0u);
    q.offset = page.next_offset;
  }
  EXPECT_EQ(seen, 24u);

  for (auto format : {AuditExportFormat::Csv, AuditExportFormat::Json}) {
    auto out = s.export_audit_logs({}, format);
    EXPECT_TRUE(out.truncated);
    EXPECT_EQ(out.next_offset, out.row_count);
    std::string as_string;
    quarrin::json::write_string(as_string, out.content);
    EXPECT_LE(as_string.size(), kFrame - 1024);
    EXPECT_GT(out.row_count, 0u);
  }
}

}  // namespace

// The audit view's first page right after the daemon opened its store (the first answer of a new
// start, seals and all), at 30,000 and 100,000 rows, against the same page read through SQLite's
// C interface into plain values (no seal, no checks, no JSON). Also prints what the seals cost on
// disk: the store's bytes per row against the same rows in a table without them.
#include <sqlite3.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "quarrin/storage/storage.hpp"
#include "ratio_main.hpp"

using namespace quarrin::storage;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kPage = 500;  // what the audit view asks for

const std::string kColumns =
    "id, timestamp_ms, client_name, transport, tool_name, host_id, host_name, host_env, session_id, raw_input, "
    "risk_level, decision, exit_code, duration_ms, output_preview, redacted_count";
const std::string kPageSql =
    "SELECT " + kColumns + " FROM mcp_audit_logs ORDER BY timestamp_ms DESC, id DESC LIMIT " + std::to_string(kPage);

// A row as the gateway writes them: most are commands with a short output, some list or read.
NewAuditLogEntry entry(int i) {
  NewAuditLogEntry e;
  e.timestamp_ms = 1'700'000'000'000 + i * 1000LL;
  e.client_name = i % 5 ? "claude-code" : "cursor";
  e.transport = i % 2 ? "mcp.sock" : "http";
  e.tool_name = i % 4 ? "exec_command" : "list_sessions";
  e.host_id = "4f1c2b7e-9d3a-4c55-8e21-" + std::to_string(100000000000 + i % 40);
  e.host_name = "web-" + std::to_string(i % 40);
  e.host_env = i % 3 ? "prod" : "dev";
  e.session_id = std::to_string(i % 300);
  e.raw_input = R"({"command":"journalctl -u nginx --since '10 min ago' | tail -n )" + std::to_string(i % 90) + "\"}";
  e.risk_level = i % 7 ? quarrin::protocol::RiskLevel::L1 : quarrin::protocol::RiskLevel::L2;
  e.decision = i % 7 ? quarrin::protocol::PolicyDecision::AutoAllow : quarrin::protocol::PolicyDecision::UserApproved;
  e.exit_code = i % 11 ? 0 : 1;
  e.duration_ms = 20 + i % 300;
  e.output_preview = "nginx: worker process " + std::to_string(i) + " started; upstream 10.0.3." +
                     std::to_string(i % 250) + ":8080 answered 200 in " + std::to_string(i % 97) + " ms";
  e.redacted_count = i % 13 == 0;
  return e;
}

struct Log {
  fs::path dir;
  std::string path;
  std::uint64_t sealed_bytes = 0;  // the store's file after a checkpoint
  std::uint64_t plain_bytes = 0;   // the same rows, no seals, in a table of their own
};

std::uint64_t file_bytes(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE); VACUUM;", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return fs::file_size(path);
}

// The same rows in the table as it was before seals, written through plain SQL.
std::uint64_t plain_bytes(const fs::path& dir, int rows) {
  const std::string path = (dir / "plain.db").string();
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  sqlite3_exec(db,
               "CREATE TABLE mcp_audit_logs (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp_ms INTEGER NOT NULL, "
               "client_name TEXT NOT NULL, transport TEXT NOT NULL, tool_name TEXT NOT NULL, host_id TEXT, "
               "host_name TEXT, host_env TEXT, session_id TEXT, raw_input TEXT NOT NULL, risk_level TEXT NOT NULL, "
               "decision TEXT NOT NULL, exit_code INTEGER, duration_ms INTEGER, output_preview TEXT, "
               "redacted_count INTEGER NOT NULL DEFAULT 0);"
               "CREATE INDEX idx_audit_ts ON mcp_audit_logs(timestamp_ms DESC);"
               "CREATE INDEX idx_audit_host ON mcp_audit_logs(host_id, timestamp_ms DESC); BEGIN;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO mcp_audit_logs (timestamp_ms, client_name, transport, tool_name, host_id, host_name, "
                     "host_env, session_id, raw_input, risk_level, decision, exit_code, duration_ms, output_preview, "
                     "redacted_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)",
                     -1, &st, nullptr);
  for (int i = 0; i < rows; ++i) {
    const NewAuditLogEntry e = entry(i);
    auto text = [&](int pos, const std::string& v) { sqlite3_bind_text(st, pos, v.c_str(), -1, SQLITE_TRANSIENT); };
    sqlite3_bind_int64(st, 1, e.timestamp_ms);
    text(2, e.client_name);
    text(3, e.transport);
    text(4, e.tool_name);
    text(5, *e.host_id);
    text(6, *e.host_name);
    text(7, *e.host_env);
    text(8, *e.session_id);
    text(9, e.raw_input);
    text(10, std::string(quarrin::protocol::wire_name(e.risk_level)));
    text(11, std::string(quarrin::protocol::wire_name(e.decision)));
    sqlite3_bind_int64(st, 12, *e.exit_code);
    sqlite3_bind_int64(st, 13, *e.duration_ms);
    text(14, *e.output_preview);
    sqlite3_bind_int64(st, 15, e.redacted_count);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return file_bytes(path);
}

Log& log_of(int rows) {
  static std::map<int, Log> logs;
  auto it = logs.find(rows);
  if (it != logs.end()) return it->second;
  // In memory: a row appended is one commit, which on a disk waits for the disk.
  Log log;
  log.dir = fs::path("/dev/shm") / ("quarrin-audit-bench-" + std::to_string(::getpid()) + "-" + std::to_string(rows));
  fs::remove_all(log.dir);
  fs::create_directories(log.dir);
  quarrin::bench::StopCleanup::add(log.dir);
  log.path = (log.dir / "quarrin.db").string();
  {
    Storage s = Storage::open(log.path);
    for (int i = 0; i < rows; ++i) s.append_audit_log(entry(i));
  }
  log.sealed_bytes = file_bytes(log.path);
  log.plain_bytes = plain_bytes(log.dir, rows);
  std::printf("audit log of %d rows: %.1f bytes a row sealed, %.1f without seals (+%.1f %%)\n", rows,
              static_cast<double>(log.sealed_bytes) / rows, static_cast<double>(log.plain_bytes) / rows,
              100.0 * (static_cast<double>(log.sealed_bytes) / static_cast<double>(log.plain_bytes) - 1.0));
  return logs.emplace(rows, std::move(log)).first->second;
}

// Each iteration is a new start: the store opened afresh (not timed) and, as the daemon does, the
// check of the whole log started beside it, then the first page.
void BM_store_first_page(benchmark::State& state) {
  const Log& log = log_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<Storage> s(Storage::open(log.path));
    std::thread walk([&] { s->check_audit_log(); });
    state.ResumeTiming();
    const auto started = std::chrono::steady_clock::now();
    AuditPage page = s->query_audit_logs({.limit = kPage});
    const auto took = std::chrono::steady_clock::now() - started;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    if (page.rows.size() != kPage) state.SkipWithError("row count");
    state.PauseTiming();
    walk.join();
    s.reset();
    state.ResumeTiming();
  }
}

// The same page once the start's check has run: what every later page costs.
void BM_store_later_page(benchmark::State& state) {
  const Log& log = log_of(static_cast<int>(state.range(0)));
  Storage s = Storage::open(log.path);
  s.check_audit_log();
  for (auto _ : state) {
    AuditPage page = s.query_audit_logs({.limit = kPage});
    if (page.rows.size() != kPage) state.SkipWithError("row count");
  }
}

// The whole log's check on its own, which runs beside the first pages.
void BM_store_whole_log_check(benchmark::State& state) {
  const Log& log = log_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<Storage> s(Storage::open(log.path));
    state.ResumeTiming();
    if (s->check_audit_log()) state.SkipWithError("the log reads as changed");
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
}

struct PlainRow {
  std::string text[11];
  std::int64_t num[5];
};

void BM_sqlite_first_page(benchmark::State& state) {
  const Log& log = log_of(static_cast<int>(state.range(0)));
  static constexpr int kInts[] = {0, 1, 12, 13, 15};
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3* db = nullptr;
    sqlite3_open_v2(log.path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    state.ResumeTiming();
    const auto started = std::chrono::steady_clock::now();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, kPageSql.c_str(), -1, &st, nullptr);
    std::vector<PlainRow> rows;
    while (sqlite3_step(st) == SQLITE_ROW) {
      PlainRow r;
      int t = 0, n = 0;
      for (int c = 0; c < 16; ++c) {
        bool is_int = false;
        for (int k : kInts) is_int |= k == c;
        if (is_int) {
          r.num[n++] = sqlite3_column_int64(st, c);
        } else if (auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c))) {
          r.text[t++].assign(p, static_cast<std::size_t>(sqlite3_column_bytes(st, c)));
        } else {
          ++t;
        }
      }
      rows.push_back(std::move(r));
    }
    sqlite3_finalize(st);
    const auto took = std::chrono::steady_clock::now() - started;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    if (rows.size() != kPage) state.SkipWithError("row count");
    state.PauseTiming();
    sqlite3_close(db);
    state.ResumeTiming();
  }
}

BENCHMARK(BM_store_first_page)->Arg(30000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_store_later_page)->Arg(30000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_store_whole_log_check)->Arg(30000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_sqlite_first_page)->Arg(30000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  const int rc =
      quarrin::bench::run(argc, argv,
                          {{"BM_store_first_page/30000/manual_time", "BM_sqlite_first_page/30000/manual_time"},
                           {"BM_store_first_page/100000/manual_time", "BM_sqlite_first_page/100000/manual_time"},
                           {"BM_store_later_page/30000/real_time", "BM_sqlite_first_page/30000/manual_time"},
                           {"BM_store_later_page/100000/real_time", "BM_sqlite_first_page/100000/manual_time"}});
  quarrin::bench::StopCleanup::remove_all();
  return rc;
}

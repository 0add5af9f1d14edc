// Listing and searching 10,000 saved hosts through the store, against the same SELECT read
// through SQLite's C interface into plain strings and integers (no checks, no JSON).
#include <sqlite3.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quarrin/storage/storage.hpp"
#include "ratio_main.hpp"

using namespace quarrin::storage;

namespace {

// Both the number of rows the fixture inserts and the count the two full-list benchmarks check, so
// a short read is reported as an error instead of as a fast run.
constexpr int kHosts = 10000;

// The order is a contract with raw_read, which tells integers from text by position: port is
// column 4, mcp_enabled 16, keepalive_sec 18, created_at 20 and updated_at 21. The SQL strings
// below are built from this one at startup, so it has to stay defined above them.
const std::string kColumns =
    "id, folder_id, name, hostname, port, username, protocol, auth_type, key_path, keychain_ref, jump_host_id, "
    "proxy_type, proxy_addr, crypto_profile, env, tags_json, mcp_enabled, mcp_policy_override, keepalive_sec, "
    "extra_json, created_at, updated_at";
const std::string kListSql = "SELECT " + kColumns + " FROM hosts ORDER BY name COLLATE NOCASE ASC, created_at ASC";
// Has four placeholders, one per searched column, and BM_raw_search binds the same pattern to
// each.
const std::string kSearchSql = "SELECT " + kColumns +
                               " FROM hosts WHERE (LOWER(name) LIKE LOWER(?) ESCAPE '\\' OR LOWER(hostname) LIKE "
                               "LOWER(?) ESCAPE '\\' OR LOWER(username) LIKE LOWER(?) ESCAPE '\\' OR "
                               "LOWER(tags_json) LIKE LOWER(?) ESCAPE '\\') ORDER BY name COLLATE NOCASE ASC, "
                               "created_at ASC";
// The count is 1 + 10 + 100 + 1,000: web-1 itself, then web-1x, web-1xx and web-1xxx. It holds no
// LIKE wildcard, so the raw peer can wrap it in % without escaping.
constexpr const char* kQuery = "web-1";  // matches 1,111 of the names

struct Fixture {
  std::filesystem::path dir;
  std::string path;
  Storage storage;
  sqlite3* raw = nullptr;

  // Built on the first call and shared afterwards. The benchmarks call it ahead of their timing
  // loops, so filling the database is not measured.
  static Fixture& get() {
    static Fixture f = make();
    return f;
  }

  static Fixture make() {
    auto dir = std::filesystem::temp_directory_path() / ("quarrin-bench-" + std::to_string(::getpid()));
    // Clears what an earlier process with the same pid may have left, whose rows would upset the
    // count. Nothing here makes the directory again; that is left to Storage::open.
    std::filesystem::remove_all(dir);
    std::string path = (dir / "quarrin.db").string();
    Storage s = Storage::open(path);
    s.create_folder({std::string("f"), std::nullopt, "Servers", 0});
    for (int i = 0; i < kHosts; ++i) {
      UpsertHostInput in;
      in.name = "web-" + std::to_string(i);
      // Keeps the last part within 0 to 249 and the addresses distinct: host 777 gets 10.0.3.27.
      in.hostname = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
      in.username = i % 3 ? "deploy" : "root";
      in.auth_type = quarrin::protocol::AuthType::Agent;
      // Even-numbered hosts have no folder, so the listing mixes set and unset values.
      in.folder_id = i % 2 ? std::optional<std::string>("f") : std::nullopt;
      in.tags = {"prod", "zone-" + std::to_string(i % 7)};
      in.extra = {{"external_badge", "B"}, {"keepalive_max", 3}};
      s.create_host(in);
    }
    sqlite3* raw = nullptr;
    sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    return Fixture{dir, path, s, raw};
  }
};

// 17 texts and 5 integers make up the 22 columns of kColumns; a column added there needs room here
// and a new bound in raw_read.
struct RawRow {
  std::string text[17];
  std::int64_t num[5];
};

// Reads every column of every row into plain values, the least any caller must do.
std::size_t raw_read(sqlite3_stmt* st) {
  static constexpr int kInts[] = {4, 16, 18, 20, 21};
  std::vector<RawRow> rows;
  while (sqlite3_step(st) == SQLITE_ROW) {
    RawRow r;
    int t = 0, n = 0;
    for (int c = 0; c < 22; ++c) {
      bool is_int = false;
      for (int k : kInts) is_int |= k == c;
      if (is_int) {
        r.num[n++] = sqlite3_column_int64(st, c);
      } else {
        // The text is fetched before its byte count, so the count is that of the UTF-8 form. A
        // NULL leaves the string empty, but t still advances: username, column 5, lands in text[4]
        // whatever came before it.
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
        if (p) r.text[t].assign(p, static_cast<std::size_t>(sqlite3_column_bytes(st, c)));
        ++t;
      }
    }
    rows.push_back(std::move(r));
  }
  // Lets the next iteration run the same prepared statement again, and bind to it again in
  // BM_raw_search.
  sqlite3_reset(st);
  return rows.size();
}

void BM_store_list_hosts(benchmark::State& state) {
  auto& f = Fixture::get();
  for (auto _ : state) {
    auto hosts = f.storage.list_hosts();
    if (hosts.size() != kHosts) state.SkipWithError("row count");
    benchmark::DoNotOptimize(hosts.data());
  }
  state.SetItemsProcessed(state.iterations() * kHosts);
}

void BM_raw_select_all(benchmark::State& state) {
  auto& f = Fixture::get();
  sqlite3_stmt* st = nullptr;
  // Prepared once outside the loop, so the raw figure covers stepping and copying but not
  // compiling the SQL.
  sqlite3_prepare_v2(f.raw, kListSql.c_str(), -1, &st, nullptr);
  for (auto _ : state) {
    if (raw_read(st) != kHosts) state.SkipWithError("row count");
  }
  sqlite3_finalize(st);
  state.SetItemsProcessed(state.iterations() * kHosts);
}

void BM_store_search_hosts(benchmark::State& state) {
  auto& f = Fixture::get();
  std::size_t n = 0;
  for (auto _ : state) {
    auto hosts = f.storage.list_hosts(std::nullopt, std::nullopt, std::string(kQuery));
    n = hosts.size();
    benchmark::DoNotOptimize(hosts.data());
  }
  // The count from the last iteration, shown so that it can be compared with the raw peer's.
  state.counters["rows"] = static_cast<double>(n);
}

void BM_raw_search(benchmark::State& state) {
  auto& f = Fixture::get();
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(f.raw, kSearchSql.c_str(), -1, &st, nullptr);
  std::string pattern = std::string("%") + kQuery + "%";
  std::size_t n = 0;
  for (auto _ : state) {
    for (int i = 1; i <= 4; ++i) sqlite3_bind_text(st, i, pattern.c_str(), -1, SQLITE_TRANSIENT);
    n = raw_read(st);
  }
  sqlite3_finalize(st);
  state.counters["rows"] = static_cast<double>(n);
}

// UseRealTime adds "/real_time" to the reported name, which the pairs in main have to spell out.
BENCHMARK(BM_store_list_hosts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_raw_select_all)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_store_search_hosts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_raw_search)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  int rc = quarrin::bench::run(argc, argv,
                               {{"BM_store_list_hosts/real_time", "BM_raw_select_all/real_time"},
                                {"BM_store_search_hosts/real_time", "BM_raw_search/real_time"}});
  // Runs after the benchmarks have finished with the database; rc is held so that the cleanup
  // comes before the return.
  std::filesystem::remove_all(Fixture::get().dir);
  return rc;
}

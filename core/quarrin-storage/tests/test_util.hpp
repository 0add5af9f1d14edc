#pragma once
// Shared helpers of the store's tests: a temporary directory per test, raw SQL on the file
// through SQLite's C interface and through the sqlite3 command-line tool.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "quarrin/base/uuid.hpp"
#include "quarrin/storage/storage.hpp"

namespace quarrin::storage::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quarrin-storage-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A raw connection to a database file, for fixtures and for reading back what the store wrote.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open failed");
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close(db_); }
  // Runs a batch; fails the test with SQLite's message.
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error("sql failed: " + msg + " in: " + sql);
    }
  }
  // Rows joined by "\n", columns by "|", NULL as "NULL".
  std::string query(const std::string& sql) {
    std::string out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("prepare failed: ") + sqlite3_errmsg(db_));
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      if (!out.empty()) out += '\n';
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) out += '|';
        auto* t = sqlite3_column_text(st, i);
        out += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// What a program of the user can do to the store while a daemon holds it: SQLite's lock keeps out
// other SQLite connections, not writes to the file. Makes a copy of the file, runs `sql` on the
// copy, and writes into the file itself the bytes in which the copy then differs (the first page,
// SQLite's own header and schema, aside); the number of bytes written. The rows edited must be in
// the file itself, not in its write-ahead log: the store was closed since they were written.
inline std::size_t write_raw_edit(const std::string& path, const std::string& sql) {
  auto read_all = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = read_all(path);
  const std::string copy = path + ".edit";
  std::filesystem::remove(copy);
  {
    std::ofstream(copy, std::ios::binary) << before;
    RawDb db(copy);
    db.exec("PRAGMA journal_mode = DELETE; " + sql);
  }
  const std::string after = read_all(copy);
  std::filesystem::remove(copy);
  const std::size_t page = (static_cast<unsigned char>(before[16]) << 8 | static_cast<unsigned char>(before[17]));
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  std::size_t written = 0;
  for (std::size_t i = page; i < std::min(before.size(), after.size()); ++i) {
    if (before[i] == after[i]) continue;
    out.seekp(static_cast<std::streamoff>(i));
    out.put(after[i]);
    ++written;
  }
  return written;
}

// Runs the sqlite3 command-line tool on `db` with one SQL text; its standard output.
inline std::string sqlite3_cli(const std::string& db, const std::string& sql) {
  std::string cmd = "sqlite3 -batch '" + db + "' \"" + sql + "\" 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("popen failed");
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The display text of the StorageError that `f` throws, or "ok".
inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const StorageError& e) {
    return e.what();
  }
  return "ok";
}

// Each row's seal and the row ids in one text: "1 2! 3 4 5~" for row 2 changed and rows removed
// after row 5, then " after N" when the log says where it was changed.
inline std::string chain_of(const AuditPage& page) {
  std::vector<const protocol::McpAuditLog*> rows;
  for (const auto& r : page.rows) rows.push_back(&r);
  std::sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return a->id < b->id; });
  std::string out;
  for (const auto* r : rows) {
    out += (out.empty() ? "" : " ") + std::to_string(r->id);
    if (r->chain == protocol::AuditChain::Changed) out += '!';
    if (r->chain == protocol::AuditChain::RemovedAfter) out += '~';
  }
  if (page.changed_after) out += " after " + std::to_string(*page.changed_after);
  return out;
}

inline protocol::UpsertHostInput ssh_input(std::string name, std::optional<std::string> id = std::nullopt) {
  protocol::UpsertHostInput in;
  in.id = std::move(id);
  in.name = name;
  in.hostname = name + ".example";
  in.username = "ops";
  in.auth_type = protocol::AuthType::Agent;
  return in;
}

}  // namespace quarrin::storage::testing

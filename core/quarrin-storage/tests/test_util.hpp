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

// The same edit where the store's latest pages stand in its write-ahead log: each page the edit
// changes is written into the file and over every frame of the log that holds it, so the frames'
// checksums no longer match and SQLite's recovery at the next open drops the log from the first of
// them on. The store's own view (the log applied) is what is edited. The number of bytes written.
inline std::size_t write_raw_edit_with_log(const std::string& path, const std::string& sql) {
  auto read_all = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // `path` and its log copied, the log applied, then `edit` run on the copy: its pages.
  auto image = [&](const std::string& name, const std::string& edit) {
    const std::string copy = path + name;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(copy + suffix);
    std::ofstream(copy, std::ios::binary) << read_all(path);
    std::ofstream(copy + "-wal", std::ios::binary) << read_all(path + "-wal");
    {
      RawDb db(copy);
      db.exec("PRAGMA journal_mode = DELETE; " + edit);
    }
    std::string pages = read_all(copy);
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(copy + suffix);
    return pages;
  };
  const std::string before = image(".before", "SELECT 1");
  const std::string after = image(".after", sql);
  const std::size_t page = (static_cast<unsigned char>(before[16]) << 8 | static_cast<unsigned char>(before[17]));
  const std::string file = read_all(path), log = read_all(path + "-wal");
  std::size_t written = 0;
  // Writes `to` over `at` in `out` wherever `current` (what stands there) differs from it.
  auto overwrite = [&](std::fstream& out, std::size_t at, std::string_view current, std::string_view to) {
    for (std::size_t i = 0; i < std::min(current.size(), to.size()); ++i) {
      if (current[i] == to[i]) continue;
      out.seekp(static_cast<std::streamoff>(at + i));
      out.put(to[i]);
      ++written;
    }
  };
  std::fstream db_out(path, std::ios::binary | std::ios::in | std::ios::out);
  std::fstream log_out(path + "-wal", std::ios::binary | std::ios::in | std::ios::out);
  constexpr std::size_t kLogHeader = 32, kFrameHeader = 24;
  for (std::size_t p = 1; (p + 1) * page <= std::min(before.size(), after.size()); ++p) {
    const std::string_view was = std::string_view(before).substr(p * page, page);
    const std::string_view now = std::string_view(after).substr(p * page, page);
    if (was == now) continue;
    if ((p + 1) * page <= file.size()) overwrite(db_out, p * page, std::string_view(file).substr(p * page, page), now);
    for (std::size_t at = kLogHeader; at + kFrameHeader + page <= log.size(); at += kFrameHeader + page) {
      const auto* h = reinterpret_cast<const unsigned char*>(log.data() + at);
      const std::size_t number = std::size_t{h[0]} << 24 | std::size_t{h[1]} << 16 | std::size_t{h[2]} << 8 | h[3];
      if (number == p + 1)
        overwrite(log_out, at + kFrameHeader, std::string_view(log).substr(at + kFrameHeader, page), now);
    }
  }
  return written;
}

// What SQLite's recovery makes of the store's files as they stand on disk (a copy, so the store's
// own connections are not touched): the state the next start would find after a crash now.
inline std::string crash_copy(const std::string& path, const std::string& to) {
  auto copy = [](const std::string& from, const std::string& dest) {
    std::filesystem::remove(dest);
    if (std::filesystem::exists(from)) std::filesystem::copy_file(from, dest);
  };
  copy(path, to);
  copy(path + "-wal", to + "-wal");
  return to;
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

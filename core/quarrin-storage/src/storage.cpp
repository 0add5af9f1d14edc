// Opening the store: the two connections, their settings and the schema.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "internal.hpp"
#include "quarrin/base/log.hpp"
#include "quarrin/base/private_file.hpp"

namespace quarrin::storage {

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

namespace detail {
namespace {

constexpr const char* kExclusiveVfs = "unix-excl";

bool is_in_memory(std::string_view path) {
  return path.empty() || path == ":memory:" || path.starts_with("file::memory:") ||
         (path.starts_with("file:") && path.find("mode=memory") != std::string_view::npos);
}

}  // namespace

// A database written by a newer build is refused before anything touches it.
void refuse_newer_schema(sql::Db& db) {
  {
    auto st = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'schema_migrations'");
    if (!st.step()) return;
  }
  auto st = db.prepare("SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
  st.step();
  std::int64_t version = st.is_null(0) ? 0 : st.i64(0);
  if (version > kSchemaVersion) {
    throw StorageError::migration(
        version, "unknown",
        StorageError::sqlite("the database was written by a newer build (schema version " + std::to_string(version) +
                             ", this build knows up to " + std::to_string(kSchemaVersion) + ") and is left unchanged"));
  }
}

// The store holds the user's hosts, rules and audit log: only its owner may read it, whatever the
// umask. The file is made (or narrowed) to 0600 before SQLite opens it, and SQLite gives its
// -wal and -shm files the database file's mode. Something other than a regular file at one of
// these paths is refused: a FIFO would hang the start, a link would narrow its target.
void restrict_to_owner(const std::string& path) {
  auto narrow = [](const std::string& file, int flags) {
    PrivateFile opened = open_private_file(file, flags);
    if (opened) {
      (void)::fchmod(opened.fd, 0600);
    } else if (!opened.whats.empty()) {
      throw StorageError::io("the store's file " + file + " cannot be used: " + opened.reason());
    }
    // Any other failure: SQLite reports why it cannot open the file.
  };
  narrow(path, O_RDWR | O_CREAT);
  for (const char* suffix : {"-wal", "-shm"}) narrow(path + suffix, O_RDWR);
}

namespace {

// As a transaction commits: what it changes of the record beside the store is written there first.
int on_before_commit(void* arg) {
  static_cast<StorageImpl*>(arg)->before_commit();
  return 0;
}

// What this process writes is counted from its commit: the hosts it staged become what it
// knows. The WAL's checkpoint, which SQLite's own hook would run, runs here in its place.
int on_commit(void* arg, sqlite3* db, const char* name, int pages) {
  auto& impl = *static_cast<StorageImpl*>(arg);
  impl.host_seals.committed();
  impl.after_commit(db, name, pages);
  return SQLITE_OK;
}

void on_rollback(void* arg) {
  auto& impl = *static_cast<StorageImpl*>(arg);
  impl.host_seals.rolled_back();
  impl.audit_staged.reset();
  impl.release_reader_hold();
}

// The newest audit row as the file holds it at open, which is trusted: what this process knows of
// the log's end until it walks or writes further.
void note_newest_row(StorageImpl& impl, sql::Db& db) {
  auto st = db.prepare("SELECT id, chain_hash FROM mcp_audit_logs ORDER BY id DESC LIMIT 1");
  if (!st.step() || st.type(0) != SQLITE_INTEGER) return;
  impl.audit_at_open = st.i64(0);
  impl.audit.last_id = st.i64(0);
  impl.audit.last_seal = seal_from_text(st.type(1) == SQLITE_TEXT ? std::optional(st.bytes(1)) : std::nullopt);
}

// The log as another program left it, beside the store, for the person (0600, never over a file).
std::optional<std::string> keep_broken_log(const std::string& path, std::int64_t at_ms) {
  PrivateFile from = open_private_file(path + "-wal", O_RDONLY);
  if (!from) return std::nullopt;
  const std::string kept = path + "-wal.broken-" + std::to_string(at_ms);
  PrivateFile to = open_private_file(kept, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!to) return std::nullopt;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(from.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(to.fd, buf + off, static_cast<std::size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return kept;  // what could be kept of it
      off += w;
    }
  }
  return kept;
}

// Before SQLite's recovery reads the log (and drops it from a broken frame on, without a word):
// whether it lost commits of its own to a break, as a program that writes into its frames leaves
// it.
std::optional<StartFindings::LogCut> look_at_log_before_open(const std::string& path) {
  const WalReading log = read_wal(path + "-wal", path);
  if (!log.cut()) return std::nullopt;
  StartFindings::LogCut cut;
  cut.at_ms = now_ms();
  cut.changes_lost = log.changes_lost();
  cut.changes_in_file = log.changes_in_file;
  cut.kept_as = keep_broken_log(path, cut.at_ms);
  log::get("quarrin_storage::outside")
      ->warn(
          "the store's write-ahead log is broken at {} {} of {}: SQLite drops {} commits of it at this open, {} of "
          "them not in the store's file{}",
          log.header_broken ? "its header, before frame" : "frame", log.broken_at, log.frames, log.changes_dropped(),
          cut.changes_lost, cut.kept_as ? "; the log is kept as " + *cut.kept_as : "");
  return cut;
}

}  // namespace

std::int64_t open_connections(StorageImpl& impl, const std::string& path, bool plain_path) {
  if (plain_path) restrict_to_owner(path);
  // The file is this process's alone while it is open: SQLite's "unix-excl" VFS takes an exclusive
  // lock on it at the first read and keeps it, so another program (a `sqlite3` shell, another
  // daemon) gets "database is locked" instead of editing hosts or the audit log under the daemon,
  // while the two connections of this process still share the write-ahead log (its index lives in
  // this process's memory, so there is no -shm file) and reads still never wait for a write.
  auto writer = std::make_unique<sql::Db>();
  writer->open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, kExclusiveVfs);
  writer->exec("PRAGMA busy_timeout = " + std::to_string(kBusyTimeoutMs) + ";");
  refuse_newer_schema(*writer);
  writer->exec("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;");
  const std::int64_t before = run_migrations(*writer);
  auto reader = std::make_unique<sql::Db>();
  // Opened read-write and kept to queries by the pragma: SQLite takes the process's exclusive
  // lock only for connections that may write, so this one shares it however the two
  // connections' locks come and go.
  reader->open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, kExclusiveVfs);
  reader->exec("PRAGMA query_only = ON; PRAGMA busy_timeout = " + std::to_string(kBusyTimeoutMs) + ";");
  sqlite3_commit_hook(writer->handle(), &on_before_commit, &impl);
  sqlite3_wal_hook(writer->handle(), &on_commit, &impl);
  sqlite3_rollback_hook(writer->handle(), &on_rollback, &impl);
  impl.writer->db = std::move(writer);
  impl.reader->db = std::move(reader);
  return before;
}

}  // namespace detail

Storage Storage::open(const std::string& path) {
  using detail::Connection;
  bool memory = detail::is_in_memory(path);
  const bool plain_path = !memory && !path.starts_with("file:");
  if (plain_path) {
    auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      if (ec) throw StorageError::io(ec.message());
    }
  }
  auto impl = std::make_shared<detail::StorageImpl>();
  impl->writer = std::make_unique<Connection>();
  if (memory) {
    // Nothing but this process can reach an in-memory database: nothing is watched.
    auto& w = *impl->writer->db;
    w.open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI);
    w.exec("PRAGMA busy_timeout = " + std::to_string(kBusyTimeoutMs) + ";");
    detail::refuse_newer_schema(w);
    w.exec("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;");
    impl->identity = detail::load_identity(w, detail::run_migrations(w) == 0);
    impl->audit.gaps = detail::load_audit_gaps(w);
    return detail::StorageImpl::make(std::move(impl));
  }
  impl->reader = std::make_unique<Connection>();
  if (plain_path) {
    detail::restrict_to_owner(path);
    impl->outside.changes.start.log_cut = detail::look_at_log_before_open(path);
  }
  const std::int64_t before = detail::open_connections(*impl, path, plain_path);
  // What the file holds now is what this process trusts; from here on it tells what it did not
  // write.
  auto& db = *impl->writer->db;
  impl->identity = detail::load_identity(db, before == 0);
  impl->audit.gaps = detail::load_audit_gaps(db);
  detail::note_newest_row(*impl, db);
  impl->host_seals.load(db);
  if (plain_path) {
    impl->file.path = path;
    impl->file.reset();
  }
  return detail::StorageImpl::make(std::move(impl));
}

bool Storage::has_read_connection() const { return impl_->reader != nullptr; }

}  // namespace quarrin::storage

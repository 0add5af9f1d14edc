// The store's file while this process has it open. The exclusive lock keeps other programs'
// SQLite out, not their writes: a program of the same user can still write bytes into the file,
// put another file in its place or remove it. This process stamps the file after each of its own
// writes, so whatever changed it in between was another program. A file replaced or removed is put
// back from this process's own copy (nothing it wrote since is lost, and the other file does not
// take effect at the next start); a file written to in place has its hosts checked at once and its
// audit log walked again.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal.hpp"
#include "quarrin/base/log.hpp"

namespace quarrin::storage {
namespace detail {

FileStamp stamp_of(const std::string& path, bool change_time) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return {true,
          st.st_dev,
          st.st_ino,
          ns(st.st_mtim),
          change_time ? ns(st.st_ctim) : 0,
          static_cast<std::int64_t>(st.st_size)};
}

void StorageImpl::note_audit_changed(std::int64_t after) {
  {
    std::lock_guard lock(outside.mu);
    auto& known = outside.changes.audit_changed_after;
    if (known && *known <= after) return;
    known = after;
  }
  tell_outside_change();
}

void StorageImpl::note_file(StoreFileNotice notice) {
  {
    std::lock_guard lock(outside.mu);
    auto& list = outside.changes.file;
    list.push_back(std::move(notice));
    if (list.size() > kMaxFileNotices) list.erase(list.begin(), list.end() - kMaxFileNotices);
  }
  tell_outside_change();
}

namespace {

const auto& logger() {
  static const auto l = log::get("quarrin_storage::outside");
  return l;
}

std::string system_text(int error) { return std::strerror(error); }

// This process's state of the store copied into a new file beside it, 0600 from the start.
std::string copy_of_store(sql::Db& from, const std::string& path) {
  std::string temp = path + ".restore-XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) throw StorageError::io("cannot make a file beside the store: " + system_text(errno));
  ::close(fd);
  sql::Db to;
  try {
    to.open(temp, SQLITE_OPEN_READWRITE);
    sqlite3_backup* backup = sqlite3_backup_init(to.handle(), "main", from.handle(), "main");
    if (!backup) throw sql::last_error(to.handle(), sqlite3_errcode(to.handle()));
    const int rc = sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) throw sql::last_error(to.handle(), rc);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  return temp;
}

// `temp` put at `path`; what stood there (another program's file) is kept as `aside`.
void swap_into_place(const std::string& temp, const std::string& path, const std::string& aside, bool keep_other) {
  if (keep_other) {
    // One step, so a file put there meanwhile is kept too rather than overwritten.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
      if (::rename(temp.c_str(), aside.c_str()) != 0)
        throw StorageError::io("cannot keep the other file as " + aside + ": " + system_text(errno));
      return;
    }
    if (errno != EINVAL && errno != ENOENT) throw StorageError::io("cannot put the store back: " + system_text(errno));
    if (errno == EINVAL && ::rename(path.c_str(), aside.c_str()) != 0 && errno != ENOENT)
      throw StorageError::io("cannot keep the other file as " + aside + ": " + system_text(errno));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0)
    throw StorageError::io("cannot put the store back: " + system_text(errno));
}

}  // namespace

void StorageImpl::write_log_into_file(sql::Db& db) {
  std::unique_lock<std::mutex> read_lock;
  if (reader) read_lock = std::unique_lock(reader->mu);
  int frames = 0, written = 0;
  const int rc = sqlite3_wal_checkpoint_v2(db.handle(), "main", SQLITE_CHECKPOINT_TRUNCATE, &frames, &written);
  if (rc != SQLITE_OK)
    logger()->warn("the store's write-ahead log could not be written into its file error={}", sqlite3_errstr(rc));
}

// Under both connections' locks: the store's own copy put in place of what another program left
// at the path, and both connections opened on it.
StoreFileNotice put_back(StorageImpl& impl, const FileStamp& db_now, const FileStamp& wal_now) {
  StoreFileNotice notice;
  notice.at_ms = now_ms();
  const bool db_foreign = db_now.exists && !db_now.same_file(impl.file.db);
  const bool wal_foreign = wal_now.exists && !wal_now.same_file(impl.file.wal);
  notice.change = db_now.exists ? StoreFileNotice::Change::Replaced : StoreFileNotice::Change::Removed;
  const std::string& path = impl.file.path;
  const std::string aside = path + ".replaced-" + std::to_string(notice.at_ms);
  std::string temp;
  try {
    temp = copy_of_store(*impl.writer->db, path);
  } catch (const StorageError& e) {
    // The connections still work on this process's own file; the next look tries again.
    notice.error = e.what();
    return notice;
  }
  try {
    // A write-ahead log that is not this process's is kept, and out of the way of the close below,
    // which removes the log by its name.
    if (wal_foreign) {
      if (::rename((path + "-wal").c_str(), (aside + "-wal").c_str()) != 0)
        throw StorageError::io("cannot keep the other write-ahead log: " + system_text(errno));
      if (!db_foreign) notice.kept_as = aside + "-wal";
    }
    impl.reader->db = std::make_unique<sql::Db>();
    impl.writer->db = std::make_unique<sql::Db>();
    swap_into_place(temp, path, aside, db_foreign);
    if (db_foreign) notice.kept_as = aside;
    open_connections(impl, path, true);
    impl.file.reset();
  } catch (const StorageError& e) {
    notice.error = e.what();
    if (impl.writer->db->handle() && impl.reader->db->handle()) {
      ::unlink(temp.c_str());
    } else {
      // Closed and not opened again: the store answers nothing rather than another program's file,
      // and its own copy stays where it was made, for the person.
      impl.writer->broken = impl.reader->broken = true;
      if (::access(temp.c_str(), F_OK) == 0) *notice.error += "; the store's own copy is kept as " + temp;
    }
  }
  return notice;
}

}  // namespace detail

using namespace detail;

OutsideChanges Storage::outside_changes() const {
  auto& impl = StorageImpl::of(*this);
  std::lock_guard lock(impl.outside.mu);
  return impl.outside.changes;
}

void Storage::on_outside_change(std::function<void()> listener) const {
  auto& impl = StorageImpl::of(*this);
  std::lock_guard lock(impl.outside.mu);
  impl.outside.listener = std::move(listener);
}

void Storage::note_written_by_another() const {
  auto& impl = StorageImpl::of(*this);
  if (!impl.file.path.empty()) impl.file.written_by_another.store(true);
}

void Storage::check_file() const {
  auto& impl = StorageImpl::of(*this);
  if (impl.file.path.empty()) return;
  std::optional<StoreFileNotice> notice;
  std::vector<std::string> suspects;
  {
    std::lock_guard write_lock(impl.writer->mu);
    if (impl.writer->broken) return;
    const FileStamp db = impl.file.db_now(), wal = impl.file.wal_now();
    const bool db_ours = db.same_file(impl.file.db);
    const bool wal_ours = wal.exists ? wal.same_file(impl.file.wal) : !impl.file.wal.exists;
    // Written since the last look, also when one of this process's own writes came in between.
    const bool told = impl.file.written_by_another.exchange(false);
    if (!db_ours || !wal_ours) {
      std::lock_guard read_lock(impl.reader->mu);
      notice = put_back(impl, db, wal);
    } else if (told || db != impl.file.db || wal != impl.file.wal) {
      notice = StoreFileNotice{StoreFileNotice::Change::Written, now_ms(), std::nullopt, std::nullopt};
      // Frames of the log another program wrote into: the next open would drop the log from there.
      notice->log_broken = read_wal(impl.file.path + "-wal").cut();
      impl.file.db = db;
      impl.file.wal = wal;
      // Every host is looked at again, on the file (not what the connection kept of it in memory).
      sqlite3_db_release_memory(impl.writer->db->handle());
      try {
        auto st = impl.writer->db->prepare("SELECT id FROM hosts");
        while (st.step())
          if (st.type(0) == SQLITE_TEXT) suspects.push_back(st.text(0));
      } catch (const StorageError& e) {
        logger()->warn("the hosts of a store written by another program could not be listed error={}", e.what());
      }
      std::lock_guard read_lock(impl.reader->mu);
      sqlite3_db_release_memory(impl.reader->db->handle());
      std::lock_guard ledger_lock(impl.audit.mu);
      // The whole log is walked again against what this process knows of every seal.
      impl.audit.walked_id = 0;
      impl.audit.walked_seal = {};
      impl.audit.walked_all = false;
      impl.audit.runs_back.clear();
      impl.audit.walked_latest_ms = 0;
    }
  }
  if (!notice) return;
  logger()->warn("the store's file was {} by another program while it was open{}{}",
                 notice->change == StoreFileNotice::Change::Written    ? "written to"
                 : notice->change == StoreFileNotice::Change::Replaced ? "replaced"
                                                                       : "removed",
                 notice->kept_as ? "; the other file is kept as " + *notice->kept_as : std::string(),
                 notice->error ? "; putting it back failed: " + *notice->error : std::string());
  const bool written = notice->change == StoreFileNotice::Change::Written;
  impl.note_file(std::move(*notice));
  impl.confirm_held_hosts(std::move(suspects));
  if (written) {
    // What the store holds and put back stands in the file itself from now on, whatever another
    // program did to the frames of its log.
    try {
      impl.run_write([&](sql::Db& db) {
        impl.write_log_into_file(db);
        return 0;
      });
    } catch (const StorageError& e) {
      logger()->warn("the write-ahead log of a store written by another program could not be written into it error={}",
                     e.what());
    }
    try {
      check_audit_log();
    } catch (const StorageError& e) {
      logger()->warn("the audit log of a store written by another program could not be checked error={}", e.what());
    }
  }
}

}  // namespace quarrin::storage

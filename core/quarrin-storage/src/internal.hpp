#pragma once
// What the store's source files share: the connections and their locks, text helpers, and
// the functions that run on a connection the caller has already locked.
#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quarrin/base/person_text.hpp"
#include "quarrin/storage/storage.hpp"
#include "sqlite.hpp"

namespace quarrin::storage::detail {

using protocol::AuditChain;
using protocol::HostProtocol;
using protocol::SyncEntityType;

// One SQLite connection, used only while its mutex is held. An operation that fails
// abnormally (anything but a StorageError) while holding it leaves it unusable for good.
struct Connection {
  std::mutex mu;
  bool broken = false;
  std::unique_ptr<sql::Db> db = std::make_unique<sql::Db>();
};

// ---- audit seals ------------------------------------------------------------------------

// A row's seal: SHA-256 over the seal of the row before it (zeros for the first) and the row's id
// and fifteen columns as they are stored, and the two naming the quarrin-core that wrote it when it
// has them (rows of older versions have neither, and keep their seals).
using AuditSeal = std::array<unsigned char, 32>;

// One stored value as it is sealed: its SQLite storage class and its value.
struct SealValue {
  int type = SQLITE_NULL;
  std::int64_t integer = 0;
  std::string_view bytes{};

  static SealValue of(std::int64_t v) { return {SQLITE_INTEGER, v, {}}; }
  static SealValue of(std::string_view v) { return {SQLITE_TEXT, 0, v}; }
  static SealValue of(const std::string& v) { return of(std::string_view(v)); }
  static SealValue of(const std::optional<std::string>& v) { return v ? of(std::string_view(*v)) : SealValue{}; }
  static SealValue of(const std::optional<std::int64_t>& v) { return v ? of(*v) : SealValue{}; }
};

// The sixteen columns of an audit row in record order, the id first.
extern const std::string kAuditColumns;
// The two after them that name the quarrin-core that wrote the row: "daemon_pid, daemon_keyed".
extern const std::string kAuditWriterColumns;

// A row's values as they are sealed: the sixteen, then the writer's two unless both are NULL.
struct SealedRow {
  std::array<SealValue, 18> values{};
  std::size_t size = 16;
  std::span<const SealValue> span() const { return {values.data(), size}; }
};
// The row's values from a statement that read `kAuditColumns` first and the writer's columns at
// `writer_column` and the one after it.
SealedRow stored_row(const sql::Stmt& st, int writer_column);

// Sixteen values are sealed as rows always were; with the writer's two, under a domain of their
// own, so a row cannot pass for the other kind.
AuditSeal seal_audit_row(const AuditSeal& previous, std::span<const SealValue> row);
// Lower-case hex, as the chain_hash column holds it.
std::string seal_text(const AuditSeal& seal);
// The seal a chain_hash value names; zeros for a missing or malformed one.
AuditSeal seal_from_text(std::optional<std::string_view> text);

// The first eight bytes of a seal: what this process keeps of each row's seal, so a row rewritten
// with a new seal of its own (by a program that knows the layout) reads as changed while it runs.
std::uint64_t seal_prefix(const AuditSeal& seal);

// The seal prefixes this process has seen or written, by row id: rows from 1 on without a gap in
// one array, any others beside it (only rows this process added after a gap).
class KnownSeals {
 public:
  std::optional<std::uint64_t> find(std::int64_t id) const;
  // Keeps the first prefix told for a row.
  void record(std::int64_t id, std::uint64_t prefix);
  // The prefix a row must have from now on, whatever was told before (the seal kept outside the
  // store for its newest row).
  void replace(std::int64_t id, std::uint64_t prefix);

 private:
  std::vector<std::uint64_t> run_;  // rows 1 .. run_.size()
  std::unordered_map<std::int64_t, std::uint64_t> rest_;
};

// What this process knows of the audit log: the seals it walked or wrote, how far the check of the
// whole log has come and where it found the log changed. The seals of the rows an answer holds are
// checked when it is made, whatever was found before.
struct AuditLedger {
  std::mutex mu;
  KnownSeals known;
  std::int64_t last_id = 0;  // the highest row id walked or written here
  AuditSeal last_seal{};     // its seal
  // The check of the whole log: every row up to `walked_id` checked, against `walked_seal`.
  std::int64_t walked_id = 0;
  AuditSeal walked_seal{};
  bool walked_all = false;
  // The last row before the first one found failing (0: from the first row), or the last row
  // when the rows after it were removed.
  std::optional<std::int64_t> changed_after{};
  // Rows known written and gone (a store put back to an earlier copy, a log cut under it), named
  // once when they were found and recorded in the store (`mcp_audit_gaps`): by the row before them,
  // the last of them. The row after them follows the row before them.
  std::map<std::int64_t, std::int64_t> gaps{};
  // The row before `id` in the chain: `id - 1`, or the row before the gap that ends there.
  std::int64_t link_of(std::int64_t id) const {
    for (const auto& [after, through] : gaps)
      if (through == id - 1) return after;
    return id - 1;
  }
  std::int64_t last_gap_through() const {
    std::int64_t out = 0;
    for (const auto& [after, through] : gaps) out = std::max(out, through);
    return out;
  }
  // Rows whose time is earlier than that of a row before them, found by the walk (which keeps the
  // latest time it met), and the latest time of the rows walked.
  std::unordered_set<std::int64_t> runs_back{};
  std::int64_t walked_latest_ms = 0;
};

// A row read with `kAuditColumns`, then its chain_hash, then the previous row's id and chain_hash,
// then its writer's columns (`kAuditRowWithLink`): whether it holds, judged by its own values and
// link and by what this process knows of its seal.
bool audit_row_holds(const sql::Stmt& st, const AuditLedger& ledger);
// The columns and the join of such a read, the row as "a", the one before it as "p".
extern const std::string kAuditRowWithLink;
// The rows not checked yet, in steps of `step` rows; true once every row was checked. On a locked
// connection, each step in its own read transaction.
bool walk_audit_log(sql::Db& db, AuditLedger& ledger, std::size_t step);
// The last row when rows after it are gone (the table's id counter, or this process, knows of
// later ones); `named` says whether they are rows known gone and named once (a recorded gap).
std::optional<std::int64_t> audit_rows_removed_after(sql::Db& db, const AuditLedger& ledger, bool* named = nullptr);
// The row before `id`, or 0.
std::int64_t audit_row_before(sql::Db& db, std::int64_t id);
// Seals every row of a log written before rows were sealed (the migration's step).
void seal_unsealed_audit_log(sql::Db& db);

// ---- what another program changes ----------------------------------------------------

// The fields of a host that keep it safe: its environment, whether agents may reach it, and the
// policy they meet there.
struct HostGuard {
  protocol::HostEnv env = protocol::HostEnv::Dev;
  bool mcp_enabled = false;
  std::optional<protocol::McpPolicyOverride> policy{};
  friend bool operator==(const HostGuard&, const HostGuard&) = default;
};
HostGuard guard_of(const Host& h);
// A host row's name, protocol and protective fields; false when the row is missing or unreadable.
bool read_guard(sql::Db& db, const std::string& id, std::string& name, HostProtocol& proto, HostGuard& out);
// Every readable host row: its id, name, protocol and protective fields.
void each_guard(sql::Db& db,
                const std::function<void(const std::string&, const std::string&, HostProtocol, const HostGuard&)>& f);
// The protective fields put back into a host row (nothing else of it changes).
void write_guard(sql::Db& db, const std::string& id, const HostGuard& g);

// What this process wrote of each host's protective fields, or found at open. While the store is
// open nothing but this process writes the file, so a host read back with other values was changed
// underneath it: it is served with the safer of the two (the higher environment, agents kept out,
// the policy this process wrote unless the one found restricts where it did not), and named once the write connection, which no commit can pass
// while it is held, finds the same in the file. (A read alone cannot tell: it reads the file as it
// was when it began, maybe before this process's latest commit.) A write of this process is staged
// until its commit.
class HostSeals {
 public:
  void load(sql::Db& db);
  bool active() const { return active_; }
  // `h` as a read found it, made the safer of it and what this process wrote; its id added to
  // `suspects` when the two differ.
  void hold(Host& h, std::vector<std::string>& suspects);
  // The same for a whole list, under one lock.
  void hold(std::span<Host> hosts, std::vector<std::string>& suspects);
  // Under the write lock, on the file as it stands: a row that differs from what this process
  // wrote is another program's change. What is kept from now on is the safer of the two; the
  // change is returned, with what to put back into the row (nullopt: the row is safe as it is).
  std::optional<HeldHost> confirm(const std::string& id, const std::string& name, HostProtocol protocol,
                                  const HostGuard& stored, std::optional<HostGuard>& put_back);
  // At a start, a row against what was kept outside the store before it: where the row is lower,
  // the safer of the two is kept from now on and the change returned, with what to put back.
  std::optional<HeldHost> raise(const std::string& id, const std::string& name, HostProtocol protocol,
                                const HostGuard& stored, const HostGuard& kept, std::optional<HostGuard>& put_back);
  // A row this process writes (nullopt: deletes), counted from its commit on.
  void stage(const std::string& id, std::optional<HostGuard> fields);
  // Whether what is staged changes what is known (a host's protective fields written, a host
  // added or removed): the commit then reaches the store's file before it is answered.
  bool staged_changes() const;
  // What is known with what is staged laid over it: what is known once the commit went through.
  std::vector<std::pair<std::string, HostGuard>> known_with_staged() const;
  void committed();
  void rolled_back();
  // What is held now, by host id; and a count that moves whenever it changes.
  std::vector<std::pair<std::string, HostGuard>> known() const;
  std::uint64_t version() const { return version_.load(std::memory_order_acquire); }

 private:
  HostGuard known_or_new(const std::string& id, const HostGuard& stored) const;
  bool hold_locked(Host& h);
  // Under mu_: `id` held at `g` from now on.
  void know(const std::string& id, const HostGuard& g);
  mutable std::mutex mu_;
  std::atomic<std::uint64_t> version_{0};
  bool active_ = false;
  std::unordered_map<std::string, HostGuard> known_;
  std::unordered_map<std::string, std::optional<HostGuard>> staged_;
};

// The store file as this process left it after its last write: a change of either file's
// identity, time or size found under the write lock was made by another program. The store file's
// change time too, which a program that sets the modification time back after its write cannot
// set; not the log's, which SQLite itself changes when a connection of a process running as root
// opens it (it gives the log the store's owner).
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;  // 0 for the log
  std::int64_t size = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
  bool same_file(const FileStamp& o) const { return exists && o.exists && dev == o.dev && ino == o.ino; }
};
FileStamp stamp_of(const std::string& path, bool change_time);

struct FileWatch {
  std::string path;  // empty for in-memory stores
  FileStamp db, wal;
  // Another program wrote the file since this process last looked (found before one of this
  // process's own writes, which would otherwise stamp it as its own, or told by the daemon's watch,
  // which sees who writes): the next check names it whatever the stamps say then.
  std::atomic<bool> written_by_another{false};
  FileStamp db_now() const { return stamp_of(path, true); }
  FileStamp wal_now() const { return stamp_of(path + "-wal", false); }
  // The files as they stand, whatever they are: at open, and once the store's own file is back.
  void reset() {
    db = db_now();
    wal = wal_now();
  }
  // Before a write of this process: the files as this process left them, or another program's
  // doing since (two lstat calls); true when written since.
  bool look_before_write() {
    if (db_now() == db && wal_now() == wal) return false;
    written_by_another.store(true);
    return true;
  }
  // After a write of this process: the times and sizes of its own files. Another file found at a
  // path is left for the check to find, not taken for its own.
  void stamp() {
    for (auto [stamp, now] : {std::pair{&db, db_now()}, std::pair{&wal, wal_now()}}) {
      if (!stamp->exists || now.same_file(*stamp)) *stamp = now;
    }
  }
};

// What was found, for the daemon to show; `listener` is told of each new finding.
struct OutsideLog {
  std::mutex mu;
  OutsideChanges changes;
  std::function<void()> listener;
  // Told when what the store holds (StoreKept) changed, and what it was at the last telling.
  std::function<void()> kept_listener;
  Storage::KeptVersion kept_told{};
};

// ---- the write-ahead log ----------------------------------------------------------------

// A write-ahead log as SQLite's recovery reads it at the next open: its frames, each checked by
// the salts of the log's header and the checksum chained over every frame before it.
// A frame with the header's salts whose checksum fails is a break; the first frame with other
// salts (left from an earlier round of the log) is its end.
struct WalReading {
  bool present = false;  // a log with a sound header
  // A log whose header does not read (its magic, page size or checksum changed) with frames after
  // it: SQLite's recovery takes no frame of it, every commit in it is dropped (`commits_lost`, as
  // far as its frames can be told).
  bool header_broken = false;
  std::uint64_t frames = 0;     // frames of this round of the log
  std::uint64_t broken_at = 0;  // the first frame that fails (from 1), 0: none does
  bool broken_is_commit = false;
  // Commits after the break that belong to this log (their chain holds from the broken frame's own
  // checksums): dropped by recovery although they were written whole. A crash in the middle of a
  // write leaves none: what follows a torn frame does not chain from it.
  std::uint64_t commits_lost = 0;
  // What a running store's own log (every write of it whole) lost to a break: a frame of its own
  // changed (its page, its checksum or its salts) where the commit it belongs to, or a later one,
  // is dropped with it.
  bool cut() const { return header_broken || (broken_at != 0 && (broken_is_commit || commits_lost > 0)); }
  // The commits SQLite's recovery drops from this log at the next open: the broken frame's own (when
  // it ends one) and every one after it.
  std::uint64_t changes_dropped() const { return commits_lost + (broken_is_commit ? 1 : 0); }
  // With the store's file to compare with: of the commits dropped, those whose pages stand in the
  // file already (a checkpoint wrote them there before the log was broken).
  std::uint64_t changes_in_file = 0;
  // Of them, those not in the store's file: lost with the log.
  std::uint64_t changes_lost() const {
    return changes_dropped() > changes_in_file ? changes_dropped() - changes_in_file : 0;
  }
};
// Never throws: a log that cannot be read reads as absent. With `db_path`, what the log drops is
// compared with the store's file (WalReading::changes_in_file).
WalReading read_wal(const std::string& wal_path, const std::string& db_path = {});

// ---- the record beside the store ----------------------------------------------------------

// The record of what the store holds (StoreKept), in a file of its own outside the store's folder.
// Written whole (under a name of its own, synced and moved into place) when the hosts' part changes
// its length, and over itself in one write otherwise (a host's protection changed); its audit part,
// at the head of the file and of one width whatever its values, is written in place (one write,
// synced) for each audit row.
struct RecordFile {
  std::mutex mu;
  std::string path;  // empty: no record is kept
  int fd = -1;       // the file this process last wrote whole, for its audit part
  dev_t dev = 0;
  ino_t ino = 0;
  std::size_t size = 0;        // its length
  std::uint64_t failures = 0;  // writes that failed since the last that went through (said once)
  ~RecordFile();
  // The record as it stands from now on; false when it could not be written (logged once).
  bool write_whole(const StoreKept& kept);
  // Its audit part only, in place in the file written whole last; false when that file is not
  // there any more (moved, replaced) or the write failed: the caller writes it whole then.
  bool write_audit(std::int64_t id, const std::string& seal);
  void note_failure(const std::string& why);
  void note_success();
};
// The record's text: its audit part first, of one width (the id padded with blanks, which JSON
// reads between tokens), so that it can be written over in place.
std::string record_text(const StoreKept& kept);
inline constexpr std::size_t kRecordAuditPart = 112;  // `{"audit_id":<20>,"audit_seal":"<64>"`
// The record found at `path`: `absent` when nothing is there; without `kept`, `problem` says why
// what is there does not read (a FIFO or a folder is never opened to wait on it).
struct RecordRead {
  std::optional<StoreKept> kept{};
  bool absent = false;
  std::string problem{};
};
RecordRead read_record(const std::string& path);
// The record's text as a client or the file gives it; nullopt (the reason in `problem`) when it
// does not read as one.
std::optional<StoreKept> parse_record(const nlohmann::json& v, std::string& problem);

// The store's own id, made with the store (or when a store made before ids was first opened):
// what the record names, so that a record of another store (the data folder removed and made
// anew, a store of another machine put in its place) is told from an earlier copy of this one.
struct StoreIdentity {
  std::string id;
  bool made_now = false;   // the store was made at this open
  bool named_now = false;  // the id was made at this open (a new store, or one made before ids)
};
// Reads the store's id, making it when the store has none yet (`fresh`: the store was made now).
StoreIdentity load_identity(sql::Db& db, bool fresh);
// The gaps of the audit log known and named, by the row before each.
std::map<std::int64_t, std::int64_t> load_audit_gaps(sql::Db& db);

// An audit row on its way to its commit: what the record says of the newest row from then on.
struct StagedAudit {
  std::int64_t id = 0;
  AuditSeal seal{};
};

struct StorageImpl {
  std::unique_ptr<Connection> writer;
  std::unique_ptr<Connection> reader;  // absent for in-memory databases
  AuditLedger audit;
  std::atomic<std::uint64_t> audit_version{0};  // moves with the newest audit row this process knows
  HostSeals host_seals;
  FileWatch file;
  OutsideLog outside;
  StoreIdentity identity;
  std::int64_t audit_at_open = 0;  // the newest audit row when the store was opened
  RecordFile record;
  // Under the write lock, between the commit hook and the log hook of one commit: the row being
  // committed, and the read connection held so that no read serves the commit before it stands in
  // the store's file (a change of a host's protection is written into the file at once).
  std::optional<StagedAudit> audit_staged;
  std::unique_lock<std::mutex> reader_hold;
  bool into_file_after_commit = false;
  // The hosts' part of the record as last encoded, with the count of HostSeals it was encoded at.
  std::mutex hosts_part_mu;
  std::optional<std::uint64_t> hosts_part_version;
  std::string hosts_part;
  // The record as it stands once the commit under way went through (or as it stands, outside one).
  StoreKept pending_kept();
  // Called by SQLite as a transaction commits (the commit hook) and once it is in the log (the log
  // hook): a change of what the record holds is written into the record first, and a change of a
  // host's protection into the store's file before the write returns.
  void before_commit();
  void after_commit(sqlite3* db, const char* name, int pages);
  // The read connection let go, if a commit that failed still holds it.
  void release_reader_hold();

  static StorageImpl& of(const Storage& s) { return *s.impl_; }
  static Storage make(std::shared_ptr<StorageImpl> impl) { return Storage(std::move(impl)); }

  template <class F>
  static auto run(Connection& c, F&& f) {
    std::unique_lock lock(c.mu);
    if (c.broken) throw StorageError::connection_broken();
    try {
      return f(*c.db);
    } catch (const StorageError&) {
      throw;
    } catch (...) {
      c.broken = true;
      throw;
    }
  }

  // Every write: the file is looked at before it and stamped after it, still under the lock, so
  // what changes the file between two writes is another program's doing, also when this process
  // writes again before the watch looked. Once the lock is released, whoever follows what the
  // store holds is told when it changed.
  template <class F>
  auto run_write(F&& f) {
    struct Stamp {
      FileWatch& file;
      ~Stamp() {
        if (!file.path.empty()) file.stamp();
      }
    };
    struct Told {
      StorageImpl& impl;
      ~Told() { impl.tell_kept_change(); }
    } told{*this};
    return run(*writer, [&](sql::Db& db) {
      // Written by another program: this write starts from the file as it stands, not from the
      // pages this connection kept, so it does not cover what the other program changed there and
      // the next look names it.
      if (!file.path.empty() && file.look_before_write()) sqlite3_db_release_memory(db.handle());
      Stamp stamp{file};
      struct Release {
        StorageImpl& impl;
        ~Release() {
          impl.audit_staged.reset();
          impl.release_reader_hold();
        }
      } release{*this};
      return f(db);
    });
  }

  // Under the write lock: the log's frames written into the file itself and the log emptied.
  // SQLite's recovery drops a log from its first broken frame on, so what this process put back or
  // kept against another program's write stands in the file, not behind frames that program may
  // have broken. Takes the read connection's lock as well: no read is left in an older state the
  // checkpoint would wait for. Its failure is logged; the log then stays as it was.
  void write_log_into_file(sql::Db& db);
  Storage::KeptVersion kept_version() const;
  void tell_kept_change();
  // Tells the listener of new findings; called with no lock held.
  void tell_outside_change();
  // The hosts a read found differing, looked at again on the write connection and the file: each
  // still differing is named and its safer values put back into the file. Never called while the
  // read connection is held.
  void confirm_held_hosts(std::vector<std::string> suspects);
  void note_held_host(HeldHost found);
  void note_audit_changed(std::int64_t after);
  void note_file(StoreFileNotice notice);
  // Under outside.mu: the start's findings changed by `f`, then the listener told.
  template <class F>
  void note_start(F&& f) {
    {
      std::lock_guard lock(outside.mu);
      f(outside.changes.start);
    }
    tell_outside_change();
  }
};

// The read-write connection, for every write and every transaction.
template <class F>
auto with_write(const Storage& s, F&& f) {
  return StorageImpl::of(s).run_write(std::forward<F>(f));
}
// The read-only connection, or the read-write one of an in-memory database.
template <class F>
auto with_read(const Storage& s, F&& f) {
  auto& impl = StorageImpl::of(s);
  return StorageImpl::run(impl.reader ? *impl.reader : *impl.writer, std::forward<F>(f));
}

// ---- text -------------------------------------------------------------------------------

// Unicode white space removed at both ends.
std::string_view trim(std::string_view text);
std::string trimmed(std::string_view text);
// Trimmed; absent when absent or empty after trimming.
std::optional<std::string> normalize_optional_str(const std::optional<std::string>& text);
// The trimmed text when not blank, else a new random UUID.
std::string resolve_optional_id(const std::optional<std::string>& id);
// The id as given when not blank, else a new random UUID.
std::string resolve_untrimmed_id(const std::string& id);
bool is_blank(std::string_view text);
std::string ascii_lower(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);
// No "://", no white space, no control character.
bool is_plain_address(std::string_view text);
bool is_lower_hex_key(std::string_view text);

// ---- JSON columns -----------------------------------------------------------------------

std::string encode_tags(const std::vector<std::string>& tags);
std::string encode_extra(const nlohmann::json& extra);

// ---- hosts and folders (on a locked connection) ----------------------------------------

extern const std::string kHostColumns;    // the 22 columns in record order
extern const std::string kFolderColumns;  // the 6 columns in record order
Host read_host_row(const sql::Stmt& st);
Folder read_folder_row(const sql::Stmt& st);
// The host as it is served: at its safer values when it differs from what this process wrote,
// its id then added to `suspects` (StorageImpl::confirm_held_hosts).
std::optional<Host> get_host_inner(sql::Db& db, std::string_view id, HostSeals& seals,
                                   std::vector<std::string>& suspects);
std::optional<Folder> get_folder_inner(sql::Db& db, std::string_view id);
bool folder_exists(sql::Db& db, std::string_view id);
std::optional<HostProtocol> get_host_protocol(sql::Db& db, std::string_view id);
void ensure_ssh_jump_host(sql::Db& db, std::string_view jump_id);
bool host_jump_would_cycle(sql::Db& db, std::string_view host_id, std::string_view candidate);
bool folder_parent_would_cycle(sql::Db& db, std::string_view folder_id, std::string_view candidate);
std::vector<Host> list_all_hosts_inner(sql::Db& db, HostSeals& seals, std::vector<std::string>& suspects);
std::vector<Folder> list_folders_inner(sql::Db& db);

// ---- writing rows (on a locked connection) ---------------------------------------------
// The one statement each table's rows are written with: the store's own edits and the sync merge
// both go through it, so a new column is added in one place and travels between devices.

// A host as it is stored, with its JSON columns encoded.
struct HostValues {
  Host host;
  std::string tags_json;
  std::string extra_json;
};
HostValues encode_host(Host host);
// Every column, the timestamps as the host holds them; staged with the seals.
void insert_host_row(sql::Db& db, const HostValues& v, HostSeals& seals);
// Every column but the id and created_at, from the host's updated_at; staged with the seals.
void update_host_row(sql::Db& db, const HostValues& v, HostSeals& seals);
void insert_folder_row(sql::Db& db, const Folder& f);
// The parent, name, sort order and updated_at.
void update_folder_row(sql::Db& db, const Folder& f);
// Inserted, or every column but the id replaced.
void upsert_port_forward_row(sql::Db& db, const PortForward& f);
void upsert_quick_command_row(sql::Db& db, const QuickCommand& c);
void upsert_highlight_set_row(sql::Db& db, const HighlightSet& set, const std::string& rules_json);
void upsert_hub_node_row(sql::Db& db, const BrisleP2pNodeConfig& n);
void write_hub_mode(sql::Db& db, SorvaneMode mode, std::int64_t updated_at);

// ---- port forwards, quick commands, highlight sets ------------------------------------

std::vector<PortForward> list_port_forwards_inner(sql::Db& db, const std::optional<std::string>& host_id);
std::vector<QuickCommand> list_quick_commands_inner(sql::Db& db);
std::vector<HighlightSet> list_highlight_sets_inner(sql::Db& db);
std::string encode_rules(const std::vector<protocol::HighlightRule>& rules);

// ---- hub nodes --------------------------------------------------------------------------

std::vector<BrisleP2pNodeConfig> list_brisle_p2p_nodes_inner(sql::Db& db);
std::optional<BrisleP2pNodeConfig> get_brisle_p2p_node_inner(sql::Db& db, std::string_view id);
std::optional<std::pair<SorvaneMode, std::int64_t>> get_persisted_sorvane_mode_inner(sql::Db& db);
bool is_builtin_hub_node(const BrisleP2pNodeConfig& node);

// ---- tombstones -------------------------------------------------------------------------

std::string_view entity_word(SyncEntityType type);
const char* entity_table(SyncEntityType type);
// The time a change made on this device is stamped with: now, or just after what it replaces
// (the stored record, or the record's tombstone) when that was stamped ahead of now by another
// device's clock, so that the next merge does not take the change for an older one and undo it.
std::int64_t local_change_stamp(sql::Db& db, SyncEntityType type, std::string_view id);
void record_tombstone(sql::Db& db, SyncEntityType type, std::string_view id, std::int64_t deleted_at);
void clear_tombstone(sql::Db& db, SyncEntityType type, std::string_view id);
std::vector<SyncTombstone> list_sync_tombstones_inner(sql::Db& db);

// ---- schema -----------------------------------------------------------------------------

// Opens both connections of a file store (a plain path is first made the owner's alone): the
// writer with its settings, the schema and its hooks, then the reader. Replaces those `impl` held.
// Returns the schema version the file had before.
std::int64_t open_connections(StorageImpl& impl, const std::string& path, bool plain_path);

struct SchemaMigration {
  std::int64_t version;
  std::string_view name;
  std::string_view sql;
  void (*after_apply)(sql::Db& db);
  bool disable_foreign_keys;
};
const std::vector<SchemaMigration>& migrations();
// The schema version the file had before (0: a new store).
std::int64_t run_migrations(sql::Db& db);
void seed_initial_defaults(sql::Db& db);

// ---- sync ordering ----------------------------------------------------------------------

// Parents before children (breadth first, ids ascending at each level), cycle members last.
std::vector<std::string> topological_sort_ids(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& items);

}  // namespace quarrin::storage::detail

namespace quarrin::storage {

// Reaches the connections from tests: runs `f` on the read-write connection under its lock,
// exactly as an operation would.
struct StorageTestAccess {
  template <class F>
  static auto on_writer(const Storage& s, F&& f) {
    return detail::with_write(s, std::forward<F>(f));
  }
};

}  // namespace quarrin::storage

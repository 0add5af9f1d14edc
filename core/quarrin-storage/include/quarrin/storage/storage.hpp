#pragma once
// The daemon's local store: one SQLite file (`quarrin.db`) with the user's folders, hosts and
// their jump chains, port forwards, quick commands, highlight sets, hub nodes and hub mode,
// the MCP audit log and the tombstones of deleted assets.
//
// Every operation is synchronous and may wait up to the 5 s busy timeout: callers run it on
// the daemon's blocking pool, never on an asynchronous worker. `Storage` is a cheap handle;
// copies share two connections, each behind its own mutex: the read-write connection, held by
// every write for its whole transaction, and (for a file) a read-only connection for lists,
// gets, queries and exports, so reads never wait for a write in progress.
//
// Failures are thrown as `StorageError` (error.hpp); nothing else escapes an operation except
// an abnormal fault, after which the connection it held answers "storage connection left unusable by an operation that failed midway".
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarrin/protocol/models/assets.hpp"
#include "quarrin/protocol/models/brisle.hpp"
#include "quarrin/protocol/models/hosts.hpp"
#include "quarrin/protocol/models/oversight.hpp"
#include "quarrin/protocol/models/port_forward.hpp"
#include "quarrin/protocol/models/sorvane.hpp"
#include "quarrin/protocol/models/sync.hpp"
#include "quarrin/storage/error.hpp"

namespace quarrin::storage {

using protocol::AuditExportFormat;
using protocol::AuditQuery;
using protocol::BrisleP2pNodeConfig;
using protocol::CreateFolderInput;
using protocol::Folder;
using protocol::HighlightSet;
using protocol::Host;
using protocol::HostEnv;
using protocol::McpAuditLog;
using protocol::NewAuditLogEntry;
using protocol::PortForward;
using protocol::QuickCommand;
using protocol::SorvaneMode;
using protocol::SyncMergeReport;
using protocol::SyncSnapshot;
using protocol::SyncTombstone;
using protocol::UpdateFolderInput;
using protocol::UpsertHostInput;

inline constexpr std::int64_t kSchemaVersion = 12;
inline constexpr int kBusyTimeoutMs = 5000;
// Audit answers are cut before they would outgrow one reply frame (4 MiB payload), leaving
// room for the reply's envelope.
inline constexpr std::size_t kAuditReplyBudget = 4 * 1024 * 1024 - 64 * 1024;
// OpenSSH configuration larger than this is refused rather than parsed.
inline constexpr std::size_t kMaxSshConfigBytes = 4 * 1024 * 1024;
// The id of the built-in hub node, which is made up at run time and never stored.
inline constexpr std::string_view kBuiltinHubNodeId = "ostrel-builtin";

// Milliseconds since the Unix epoch (UTC): the clock of every stored time.
std::int64_t now_ms();

// The seed rows of a new database.
HighlightSet default_highlight_set();
std::vector<QuickCommand> default_quick_commands();

// Matching audit rows, newest first. `truncated` is set when more rows matched than fit one
// reply: `rows` then holds the first of them and `next_offset` is the query offset that
// continues after them. A row too large for any reply on its own is left out and named in
// `oversized_ids`.
//
// Each row carries what the log's seals say of it when it is read (`McpAuditLog::chain`), and
// `changed_after` is set once the log is known to have been changed outside the store: N, the
// last row before the first one that fails (0 when it is the first row, the last row when only
// rows after it were removed), from the rows this answer holds and what the check of the whole
// log (`check_audit_log`) has found so far; `whole_log_checked` says whether that check is done.
struct AuditPage {
  std::vector<McpAuditLog> rows{};
  bool truncated = false;
  std::optional<std::uint64_t> next_offset{};
  std::vector<std::int64_t> oversized_ids{};
  std::optional<std::int64_t> changed_after{};
  bool whole_log_checked = false;
};

// An audit export: the text of the rows that fit one reply, and the same cut-off report.
struct AuditExport {
  std::string content{};
  std::uint64_t row_count = 0;
  bool truncated = false;
  std::optional<std::uint64_t> next_offset{};
  std::vector<std::int64_t> oversized_ids{};
  std::optional<std::int64_t> changed_after{};
  bool whole_log_checked = false;
};

// A host whose protective fields another program changed in the file while the store was open:
// each field with the value found there and the one the host is kept at (`env` as its wire word,
// `mcp_enabled` as "true" or "false", `mcp_policy_override` as its wire word or "none").
struct HeldHost {
  struct Field {
    std::string name;
    std::string found;
    std::string kept;
    friend bool operator==(const Field&, const Field&) = default;
  };
  std::string id;
  std::string name;
  std::vector<Field> fields;
  std::int64_t at_ms = 0;
  friend bool operator==(const HeldHost&, const HeldHost&) = default;
};

// The store's file changed by another program while the store had it open: written to in place,
// replaced by another file or removed. A replaced or removed file is put back from the store's own
// copy, the other file kept beside it as `kept_as`; `error` says why it could not be. A file
// written to has its write-ahead log written into it at once (what the store holds then stands in
// the file itself); `log_broken` says its log's frames had been broken, which SQLite's recovery
// would have dropped at the next start, with everything after them.
struct StoreFileNotice {
  enum class Change { Written, Replaced, Removed };
  Change change = Change::Written;
  std::int64_t at_ms = 0;
  std::optional<std::string> kept_as{};
  std::optional<std::string> error{};
  bool log_broken = false;
  friend bool operator==(const StoreFileNotice&, const StoreFileNotice&) = default;
};

// What the store holds against other programs' writes, to be kept where a write to the store's
// files does not reach (the daemon's record beside the data folder, and the window's memory) and
// compared with the store at the next start: the store it describes, the newest audit row this
// process wrote or walked, with its seal, and every host's protective fields.
struct StoreKept {
  std::string store_id{};     // the store's own id; empty in a record of an older version
  std::int64_t audit_id = 0;  // 0: no row
  std::string audit_seal{};   // 64 lower-case hex digits (empty, or zeros, without a row)
  // 18 hex digits a host, in order: the first 8 bytes of the SHA-256 of its id, then one byte of
  // its environment (bits 0-1: local, dev, stg, prod), AI access (bit 2) and AI policy (bits 3-4:
  // none, standard, strict_approve, readonly_only).
  std::string hosts{};
  friend bool operator==(const StoreKept&, const StoreKept&) = default;
};

// The record as a client hands it over, or as the file beside the data folder holds it (a record of
// an older version names no store); nullopt, with the reason in `problem`, when it does not read as
// one.
std::optional<StoreKept> kept_from_json(const nlohmann::json& v, std::string& problem);

// What this start found the store's files had lost, or been lowered to, since the store last had
// them: its write-ahead log found broken at open, and the store compared with what was kept
// outside it (StoreKept) before the start.
struct StartFindings {
  enum class Comparison {
    Pending,      // not compared yet
    Compared,     // compared with what was kept
    NothingKept,  // nothing was kept for this store
    NotCompared,  // what was kept could not be read: `not_compared` says why
  };
  // SQLite's recovery dropped the log from its first broken frame on, and `changes_lost` of this
  // log's own commits with it (`changes_in_file` more stood in the store's file already); the broken
  // log is kept beside the store as `kept_as`.
  struct LogCut {
    std::int64_t at_ms = 0;
    std::uint64_t changes_lost = 0;
    std::uint64_t changes_in_file = 0;
    std::optional<std::string> kept_as{};
    friend bool operator==(const LogCut&, const LogCut&) = default;
  };
  std::optional<LogCut> log_cut{};
  std::vector<HeldHost> hosts{};  // found lower than kept: held at the safer values, written back
  // Audit rows after `audit_lost_after` up to `audit_lost_through` were written and are gone.
  std::optional<std::int64_t> audit_lost_after{};
  std::optional<std::int64_t> audit_lost_through{};
  std::optional<std::int64_t> audit_changed_at{};  // the newest row kept is there with another seal
  Comparison comparison = Comparison::Pending;
  std::string not_compared{};
  // The store the record names, against this one. NewStore: this store was made at this start and
  // the record describes the one before it (the data folder removed or moved away), whose newest
  // audit row and count of hosts it names; nothing of it is held here. OtherStore: the record
  // describes another store than this one (a store of another machine, or another program's, put in
  // its place): its hosts are held at the safer values all the same, its audit rows mean nothing here.
  enum class Store { Same, NewStore, OtherStore };
  Store store = Store::Same;
  std::int64_t earlier_audit_id = 0;
  std::size_t earlier_hosts = 0;
  // Nothing was kept beside a store that held hosts or audit rows before this start: its record was
  // removed (or this is the first start of a version that keeps one).
  bool record_missing = false;
  bool empty() const {
    return !log_cut && hosts.empty() && !audit_lost_through && !audit_changed_at && store == Store::Same &&
           !record_missing && comparison != Comparison::NotCompared;
  }
  friend bool operator==(const StartFindings&, const StartFindings&) = default;
};

// Everything found changed underneath the store since it was opened.
struct OutsideChanges {
  std::vector<HeldHost> hosts{};  // one entry a host, in the order they were first found
  std::optional<std::int64_t> audit_changed_after{};
  std::vector<StoreFileNotice> file{};  // the newest last, at most kMaxFileNotices
  StartFindings start{};
  bool empty() const { return hosts.empty() && !audit_changed_after && file.empty() && start.empty(); }
  friend bool operator==(const OutsideChanges&, const OutsideChanges&) = default;
};
inline constexpr std::size_t kMaxFileNotices = 16;

namespace detail {
struct StorageImpl;
}

class Storage {
 public:
  // Opens or creates the database at `path` (a file path, or an SQLite URI "file:..."; ":memory:"
  // and the other in-memory forms get one shared connection) and brings it to kSchemaVersion. A file is
  // held exclusively while any handle to it is open: another process gets "database is locked".
  // What the file holds at open is trusted; from then on the store tells what it did not write.
  static Storage open(const std::string& path);

  // ---- folders and hosts ----
  // In name order; `offset` and `limit` take one page of that order (a large store is read in
  // pages rather than whole for each one).
  std::vector<Host> list_hosts(const std::optional<std::string>& folder_id = std::nullopt,
                               std::optional<HostEnv> env = std::nullopt,
                               const std::optional<std::string>& query = std::nullopt, bool mcp_only = false,
                               std::uint64_t offset = 0, std::optional<std::uint64_t> limit = std::nullopt) const;
  std::optional<Host> get_host(std::string_view id) const;
  Host create_host(const UpsertHostInput& input) const;
  Host update_host(std::string_view id, const UpsertHostInput& input) const;
  bool delete_host(std::string_view id) const;
  // First hop first, the host itself last.
  std::vector<Host> resolve_jump_chain(std::string_view id) const;
  std::vector<Folder> list_folders() const;
  Folder create_folder(const CreateFolderInput& input) const;
  Folder update_folder(const UpdateFolderInput& input) const;
  bool delete_folder(std::string_view id) const;

  // ---- port forwards, quick commands, highlight sets ----
  std::vector<PortForward> list_port_forwards(const std::optional<std::string>& host_id = std::nullopt) const;
  std::optional<PortForward> get_port_forward(std::string_view id) const;
  PortForward upsert_port_forward(PortForward forward) const;
  bool delete_port_forward(std::string_view id) const;
  std::vector<QuickCommand> list_quick_commands() const;
  QuickCommand upsert_quick_command(QuickCommand command) const;
  bool delete_quick_command(std::string_view id) const;
  std::vector<HighlightSet> list_highlight_sets() const;
  HighlightSet upsert_highlight_set(HighlightSet set) const;
  bool delete_highlight_set(std::string_view id) const;

  // ---- MCP audit log (append-only) ----
  // Each row is sealed: a SHA-256 over the seal of the row before it and this row's id and
  // columns as stored. Every answer checks the seals of the rows it holds, and what this process
  // knows of each (a row it walked or wrote must keep its seal), and says where the log was
  // changed.
  std::int64_t append_audit_log(NewAuditLogEntry entry) const;
  AuditPage query_audit_logs(const AuditQuery& query) const;
  AuditExport export_audit_logs(const AuditQuery& query, AuditExportFormat format) const;
  // Checks the seal of every row not checked yet, in steps that let answers through in between;
  // the daemon runs it once after it opened the store, and again when the file was written by
  // another program. Returns where the log was changed, if it was.
  std::optional<std::int64_t> check_audit_log() const;

  // ---- changes made by another program while the store is open ----
  OutsideChanges outside_changes() const;
  // Told (on the thread that found it, holding none of the store's locks) of each new finding.
  void on_outside_change(std::function<void()> listener) const;
  // Looks at the file under the write lock: written, replaced or removed by another program since
  // this process last wrote it. A replaced or removed file (or its write-ahead log) is put back
  // from this process's own copy and the other one kept beside it; a written one has its hosts'
  // protective fields checked at once, and its log written into it (a checkpoint). Cheap when
  // nothing changed; nothing for in-memory stores.
  void check_file() const;
  // The caller saw another program write the file (the daemon's watch, which is told who writes):
  // the next check_file names it, whatever the file's times and sizes say.
  void note_written_by_another() const;

  // ---- what the store holds, kept outside it ----
  // Without `hosts`, the hosts' part is left empty (it costs a digest a host).
  StoreKept kept(bool hosts = true) const;
  // Counts that move whenever kept()'s audit part or hosts' part changes.
  struct KeptVersion {
    std::uint64_t audit = 0;
    std::uint64_t hosts = 0;
    friend bool operator==(const KeptVersion&, const KeptVersion&) = default;
  };
  KeptVersion kept_version() const;
  // Told (holding none of the store's locks) after a write that changed kept().
  void on_kept_change(std::function<void()> listener) const;
  // The store against what was kept before this start: a host found lower is held at the safer of
  // the two from now on and written back (and its log into the file), rows kept and gone read as
  // removed, a newest row kept with another seal reads as changed; each finding goes into
  // outside_changes().start. Hosts that were not kept (added since) are left as they are.
  void compare_kept(const StoreKept& kept) const;
  // Nothing was kept for this store, or what was could not be read (`why`, said to the person).
  void kept_not_compared(StartFindings::Comparison comparison, std::string why = {}) const;
  // The record of what the store holds, kept in a file of its own where a write to the store's
  // files does not reach (the daemon's `<data folder>.kept`). Compares the store with the record
  // found at `path` (a record that is not there, or does not read, is said so in the start's
  // findings), then keeps it there: from then on every commit that changes what it holds (an audit
  // row, a host's protection) writes it first, synced, so that what a broken log and a kill take
  // from the store is held or named at the next start. A change of a host's protection also stands
  // in the store's file itself before it returns, whether or not a record is kept.
  void keep_record_at(const std::string& path) const;
  // The store's own id, made with it.
  std::string store_id() const;
  // The newest audit row when the store was opened: rows after it are this process's.
  std::int64_t audit_at_open() const;

  // ---- hub nodes and hub mode ----
  std::vector<BrisleP2pNodeConfig> list_brisle_p2p_nodes() const;
  std::optional<BrisleP2pNodeConfig> get_brisle_p2p_node(std::string_view id) const;
  std::optional<BrisleP2pNodeConfig> get_brisle_p2p_node_by_id(std::string_view id) const {
    return get_brisle_p2p_node(id);
  }
  std::optional<BrisleP2pNodeConfig> get_active_brisle_p2p_node() const;
  BrisleP2pNodeConfig upsert_brisle_p2p_node(BrisleP2pNodeConfig node) const;
  std::optional<BrisleP2pNodeConfig> set_active_brisle_p2p_node(std::string_view id) const;
  bool delete_brisle_p2p_node(std::string_view id) const;
  std::uint64_t clear_brisle_p2p_nodes() const;
  SorvaneMode get_sorvane_mode() const { return get_sorvane_mode_with_timestamp().first; }
  // The mode and the time it was set; built_in or self_hosted (by whether nodes exist) at 0
  // when no mode was ever set.
  std::pair<SorvaneMode, std::int64_t> get_sorvane_mode_with_timestamp() const;
  SorvaneMode set_sorvane_mode(SorvaneMode mode) const;

  // ---- sync ----
  SyncSnapshot export_sync_snapshot(std::string_view device_id) const;
  // `envelope_secret_refs`: the secret references whose secrets came with the snapshot (sealed in
  // the same envelope); a record may newly point at these and at no other secret.
  SyncMergeReport apply_sync_snapshot(SyncSnapshot snapshot, std::set<std::string> envelope_secret_refs = {}) const;
  std::vector<SyncTombstone> list_sync_tombstones() const;
  std::uint64_t prune_sync_tombstones(std::int64_t older_than_ms) const;

  // ---- OpenSSH client configuration ----
  // Sees the new hosts inside the import's transaction, before it commits: a StorageError it
  // throws rolls the whole import back (the caller refuses an answer it could not send).
  using ImportCheck = std::function<void(const std::vector<Host>&)>;
  std::vector<Host> import_ssh_config(std::string_view text, const std::optional<std::string>& folder_id,
                                      const ImportCheck& check = {}) const;
  // The path is used as given (no "~" expansion).
  std::vector<Host> import_ssh_config_file(const std::string& path, const std::optional<std::string>& folder_id,
                                           const ImportCheck& check = {}) const;

  // The in-memory forms share one connection between reads and writes.
  bool has_read_connection() const;

 private:
  explicit Storage(std::shared_ptr<detail::StorageImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<detail::StorageImpl> impl_;
  friend struct detail::StorageImpl;
  friend struct StorageTestAccess;
};

}  // namespace quarrin::storage

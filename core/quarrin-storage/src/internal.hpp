#pragma once
// What the store's source files share: the connections and their locks, text helpers, and
// the functions that run on a connection the caller has already locked.
#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
  sql::Db db;
};

// ---- audit seals ------------------------------------------------------------------------

// A row's seal: SHA-256 over the seal of the row before it (zeros for the first) and the row's id
// and fifteen columns as they are stored.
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

AuditSeal seal_audit_row(const AuditSeal& previous, std::span<const SealValue> row);
// Lower-case hex, as the chain_hash column holds it.
std::string seal_text(const AuditSeal& seal);
// The seal a chain_hash value names; zeros for a missing or malformed one.
AuditSeal seal_from_text(std::optional<std::string_view> text);

// What the seal check has found so far on one opened store. Every row up to `checked_id` was
// checked once: nothing but this process writes the file while it is open, so a row checked
// stays as it was.
struct AuditChainCache {
  std::mutex mu;
  std::int64_t checked_id = 0;
  AuditSeal checked_seal{};
  std::vector<std::int64_t> broken{};  // rows whose seal or link fails, ascending
  std::optional<std::int64_t> first_break_after{};
};

struct AuditChainReport {
  std::vector<std::int64_t> broken{};
  std::optional<std::int64_t> removed_after{};  // the last row, when later ones are gone
  std::optional<std::int64_t> changed_after{};
  AuditChain chain_of(std::int64_t id) const;
};

// Checks the rows not checked yet; on a locked connection inside a read transaction, so the
// rows and the table's id counter are read from the same state.
AuditChainReport check_audit_chain(sql::Db& db, AuditChainCache& cache);
// Seals every row of a log written before rows were sealed (the migration's step).
void seal_unsealed_audit_log(sql::Db& db);

struct StorageImpl {
  std::unique_ptr<Connection> writer;
  std::unique_ptr<Connection> reader;  // absent for in-memory databases
  AuditChainCache audit_chain;

  static StorageImpl& of(const Storage& s) { return *s.impl_; }
  static Storage make(std::shared_ptr<StorageImpl> impl) { return Storage(std::move(impl)); }

  template <class F>
  static auto run(Connection& c, F&& f) {
    std::unique_lock lock(c.mu);
    if (c.broken) throw StorageError::connection_broken();
    try {
      return f(c.db);
    } catch (const StorageError&) {
      throw;
    } catch (...) {
      c.broken = true;
      throw;
    }
  }
};

// The read-write connection, for every write and every transaction.
template <class F>
auto with_write(const Storage& s, F&& f) {
  return StorageImpl::run(*StorageImpl::of(s).writer, std::forward<F>(f));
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
std::optional<Host> get_host_inner(sql::Db& db, std::string_view id);
std::optional<Folder> get_folder_inner(sql::Db& db, std::string_view id);
bool folder_exists(sql::Db& db, std::string_view id);
std::optional<HostProtocol> get_host_protocol(sql::Db& db, std::string_view id);
void ensure_ssh_jump_host(sql::Db& db, std::string_view jump_id);
bool host_jump_would_cycle(sql::Db& db, std::string_view host_id, std::string_view candidate);
bool folder_parent_would_cycle(sql::Db& db, std::string_view folder_id, std::string_view candidate);
std::vector<Host> list_all_hosts_inner(sql::Db& db);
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
// Every column, the timestamps as the host holds them.
void insert_host_row(sql::Db& db, const HostValues& v);
// Every column but the id and created_at, from the host's updated_at.
void update_host_row(sql::Db& db, const HostValues& v);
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

struct SchemaMigration {
  std::int64_t version;
  std::string_view name;
  std::string_view sql;
  void (*after_apply)(sql::Db& db);
  bool disable_foreign_keys;
};
const std::vector<SchemaMigration>& migrations();
void run_migrations(sql::Db& db);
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

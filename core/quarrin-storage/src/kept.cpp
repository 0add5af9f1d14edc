// What the store holds against other programs' writes, kept outside its files, and the store
// compared with it at a start. While the store runs it holds its hosts' protective fields and knows
// its newest audit row; a program that breaks the write-ahead log under it and then ends it (a
// kill, a crash, a power cut) makes the next open drop the log, and with it what the store wrote
// since the last checkpoint. The store keeps StoreKept in a record beside the data folder, written
// before each commit that changes it (record.cpp), and the daemon hands it to the window, which
// keeps it in its memory and hands it back; the next start compares the store with both, keeps the
// safer values of a host that came back lowered and names audit rows that are gone, once: rows gone
// from the end are recorded as such in the store, and the rows after them follow the row before.
#include <openssl/evp.h>

#include <algorithm>
#include <unordered_map>

#include "internal.hpp"

namespace quarrin::storage {
namespace detail {
namespace {

using protocol::HostEnv;
using protocol::McpPolicyOverride;

constexpr std::size_t kHostDigits = 18;

std::uint64_t id_digest(std::string_view id) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(id.data(), id.size(), sum, &n, EVP_sha256(), nullptr);
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | sum[i];
  return v;
}

unsigned guard_byte(const HostGuard& g) {
  unsigned policy = 0;
  if (g.policy) {
    switch (*g.policy) {
      case McpPolicyOverride::Standard: policy = 1; break;
      case McpPolicyOverride::StrictApprove: policy = 2; break;
      case McpPolicyOverride::ReadonlyOnly: policy = 3; break;
    }
  }
  return static_cast<unsigned>(g.env) | (g.mcp_enabled ? 4u : 0u) | policy << 3;
}

std::optional<HostGuard> guard_from_byte(unsigned b) {
  if (b >> 5) return std::nullopt;
  HostGuard g{static_cast<HostEnv>(b & 3), (b & 4) != 0, std::nullopt};
  switch (b >> 3) {
    case 1: g.policy = McpPolicyOverride::Standard; break;
    case 2: g.policy = McpPolicyOverride::StrictApprove; break;
    case 3: g.policy = McpPolicyOverride::ReadonlyOnly; break;
    default: break;
  }
  return g;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The hosts' part read back; an entry that is not 18 hex digits of a known byte is left out.
std::unordered_map<std::uint64_t, HostGuard> decode_hosts(std::string_view text) {
  std::unordered_map<std::uint64_t, HostGuard> out;
  out.reserve(text.size() / kHostDigits);
  for (std::size_t at = 0; at + kHostDigits <= text.size(); at += kHostDigits) {
    std::uint64_t digest = 0;
    unsigned byte = 0;
    bool ok = true;
    for (std::size_t i = 0; i < kHostDigits && ok; ++i) {
      const int d = hex_digit(text[at + i]);
      ok = d >= 0;
      if (i < 16) {
        digest = digest << 4 | static_cast<std::uint64_t>(d);
      } else {
        byte = byte << 4 | static_cast<unsigned>(d);
      }
    }
    if (!ok) continue;
    if (auto g = guard_from_byte(byte)) out.emplace(digest, *g);
  }
  return out;
}

std::string encode_hosts(const std::vector<std::pair<std::string, HostGuard>>& known) {
  std::vector<std::pair<std::uint64_t, unsigned>> entries;
  entries.reserve(known.size());
  for (const auto& [id, g] : known) entries.emplace_back(id_digest(id), guard_byte(g));
  std::sort(entries.begin(), entries.end());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(entries.size() * kHostDigits);
  for (const auto& [digest, byte] : entries) {
    for (int shift = 60; shift >= 0; shift -= 4) out += kHex[(digest >> shift) & 15];
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

bool is_seal_text(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) { return hex_digit(c) >= 0; }) &&
         text != std::string_view("0000000000000000000000000000000000000000000000000000000000000000");
}

}  // namespace

Storage::KeptVersion StorageImpl::kept_version() const {
  return {audit_version.load(std::memory_order_acquire), host_seals.version()};
}

void StorageImpl::tell_kept_change() {
  std::function<void()> listener;
  {
    std::lock_guard lock(outside.mu);
    const Storage::KeptVersion now = kept_version();
    if (now == outside.kept_told || !outside.kept_listener) return;
    outside.kept_told = now;
    listener = outside.kept_listener;
  }
  listener();
}

StoreKept StorageImpl::pending_kept() {
  StoreKept out;
  out.store_id = identity.id;
  {
    std::lock_guard lock(audit.mu);
    if (audit_staged && audit_staged->id >= audit.last_id) {
      out.audit_id = audit_staged->id;
      out.audit_seal = seal_text(audit_staged->seal);
    } else if (audit.last_id > 0) {
      out.audit_id = audit.last_id;
      out.audit_seal = seal_text(audit.last_seal);
    }
  }
  if (host_seals.staged_changes()) {
    out.hosts = encode_hosts(host_seals.known_with_staged());
    return out;
  }
  // The hosts' part changes only with a host's protection: encoded once for each change.
  std::lock_guard lock(hosts_part_mu);
  const std::uint64_t version = host_seals.version();
  if (hosts_part_version != version) {
    hosts_part = encode_hosts(host_seals.known());
    hosts_part_version = version;
  }
  out.hosts = hosts_part;
  return out;
}

void StorageImpl::before_commit() {
  const bool hosts = host_seals.staged_changes();
  if (!hosts && !audit_staged) return;
  // A host's protection changed: the change stands in the store's file before the write returns,
  // and no read serves it before then (a program that reads it and then breaks the log and kills
  // the process finds it in the file).
  into_file_after_commit = hosts && reader && !file.path.empty();
  bool recorded = false;
  if (!record.path.empty()) {
    recorded = !hosts && audit_staged && record.write_audit(audit_staged->id, seal_text(audit_staged->seal));
    if (!recorded) recorded = record.write_whole(pending_kept());
  }
  // An audit row whose record could not be written reaches the store's file instead.
  if (audit_staged && !recorded && !record.path.empty() && reader) into_file_after_commit = true;
  if (into_file_after_commit && !reader_hold.owns_lock()) reader_hold = std::unique_lock(reader->mu);
}

void StorageImpl::after_commit(sqlite3* db, const char* name, int pages) {
  audit_staged.reset();
  if (into_file_after_commit) {
    int frames = 0, copied = 0;
    const int rc = sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
    if (rc != SQLITE_OK || copied < frames) {
      log::get("quarrin_storage::record")
          ->warn(
              "a change of a host's protection could not be written into the store's file ({} of {} frames) error={}",
              copied, frames, sqlite3_errstr(rc));
    }
  } else if (pages >= 1000) {
    // SQLite's own hook would run this checkpoint; it runs here in its place.
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  release_reader_hold();
}

void StorageImpl::release_reader_hold() {
  into_file_after_commit = false;
  if (reader_hold.owns_lock()) reader_hold.unlock();
  reader_hold = {};
}

}  // namespace detail

using namespace detail;

StoreKept Storage::kept(bool hosts) const {
  auto& impl = StorageImpl::of(*this);
  StoreKept out;
  out.store_id = impl.identity.id;
  {
    std::lock_guard lock(impl.audit.mu);
    // What this process wrote or walked, or found newest at its open.
    if (impl.audit.last_id > 0) {
      out.audit_id = impl.audit.last_id;
      out.audit_seal = seal_text(impl.audit.last_seal);
    }
  }
  if (hosts) out.hosts = encode_hosts(impl.host_seals.known());
  return out;
}

Storage::KeptVersion Storage::kept_version() const { return StorageImpl::of(*this).kept_version(); }

void Storage::on_kept_change(std::function<void()> listener) const {
  auto& impl = StorageImpl::of(*this);
  std::lock_guard lock(impl.outside.mu);
  impl.outside.kept_listener = std::move(listener);
  impl.outside.kept_told = impl.kept_version();
}

std::string Storage::store_id() const { return StorageImpl::of(*this).identity.id; }

std::int64_t Storage::audit_at_open() const { return StorageImpl::of(*this).audit_at_open; }

void Storage::compare_kept(const StoreKept& kept) const {
  auto& impl = StorageImpl::of(*this);
  using Store = StartFindings::Store;
  const bool holds_anything = kept.audit_id > 0 || !kept.hosts.empty();
  // A store made at this start: the record describes the one before it, gone (the data folder
  // removed or moved away). Nothing of it is held here, and it is said once.
  if (impl.identity.made_now && holds_anything) {
    impl.note_start([&](StartFindings& start) {
      if (start.store != Store::NewStore) {
        start.store = Store::NewStore;
        start.earlier_audit_id = kept.audit_id;
        start.earlier_hosts = kept.hosts.size() / 18;
      }
      start.comparison = StartFindings::Comparison::Compared;
      start.not_compared.clear();
    });
    return;
  }
  // Another store than the one the record names (a store made before ids, opened now for the first
  // time, is taken for the one the record names: an earlier copy of it).
  const bool other = !kept.store_id.empty() && kept.store_id != impl.identity.id && !impl.identity.named_now;
  const std::unordered_map<std::uint64_t, HostGuard> wanted = decode_hosts(kept.hosts);
  std::vector<HeldHost> held;
  std::optional<std::int64_t> lost_after, lost_through, changed_at, changed_after;
  with_write(*this, [&](sql::Db& db) {
    // The file as it stands, not what this connection kept of it in memory.
    sqlite3_db_release_memory(db.handle());
    sql::Transaction tx(db, sql::kBeginWrite);
    if (!wanted.empty()) {
      struct Row {
        std::string id, name;
        HostProtocol protocol;
        HostGuard guard;
      };
      std::vector<Row> rows;
      each_guard(db, [&](const std::string& id, const std::string& name, HostProtocol p, const HostGuard& g) {
        rows.push_back({id, name, p, g});
      });
      for (const auto& row : rows) {
        const auto it = wanted.find(id_digest(row.id));
        if (it == wanted.end()) continue;
        std::optional<HostGuard> put_back;
        auto found = impl.host_seals.raise(row.id, row.name, row.protocol, row.guard, it->second, put_back);
        if (!found) continue;
        held.push_back(std::move(*found));
        // Written back, so every read, a filter on the columns and the next start find them too.
        impl.host_seals.stage(row.id, *put_back);
        write_guard(db, row.id, *put_back);
      }
    }
    // Another store's rows mean nothing in this log.
    if (!other && kept.audit_id > 0 && is_seal_text(kept.audit_seal)) {
      const AuditSeal seal = seal_from_text(kept.audit_seal);
      std::optional<std::string> stored;
      {
        auto st = db.prepare("SELECT chain_hash FROM mcp_audit_logs WHERE id = ?1");
        st.bind(1, kept.audit_id);
        if (st.step()) stored = st.type(0) == SQLITE_TEXT ? st.text(0) : std::string();
      }
      std::int64_t newest = 0;
      {
        auto st = db.prepare("SELECT MAX(id) FROM mcp_audit_logs");
        if (st.step() && st.type(0) == SQLITE_INTEGER) newest = st.i64(0);
      }
      std::lock_guard lock(impl.audit.mu);
      auto& ledger = impl.audit;
      // Rows already known gone (found and named at an earlier comparison) are not named again.
      const bool known_gone = std::any_of(ledger.gaps.begin(), ledger.gaps.end(), [&](const auto& gap) {
        return kept.audit_id > gap.first && kept.audit_id <= gap.second;
      });
      if (stored && *stored != kept.audit_seal) {
        changed_at = kept.audit_id;
        changed_after = audit_row_before(db, kept.audit_id);
      } else if (!stored && !known_gone && newest < kept.audit_id) {
        // Rows written and gone from the end (an earlier copy of the store put back, a log cut under
        // it): named now, once, and recorded in the store, so that the rows after them follow the
        // last row there and read intact, and no later start names them again. New rows take ids
        // after them.
        lost_after = newest;
        lost_through = kept.audit_id;
        db.prepare(
              "INSERT INTO mcp_audit_gaps (after_id, through_id, found_at) VALUES (?1, ?2, ?3) ON CONFLICT(after_id) "
              "DO UPDATE SET through_id = MAX(through_id, excluded.through_id)")
            .bind_all(newest, kept.audit_id, now_ms())
            .run();
        auto& through = ledger.gaps[newest];
        through = std::max(through, kept.audit_id);
        if (ledger.last_id < kept.audit_id) {
          ledger.last_id = kept.audit_id;
          ledger.last_seal = seal;
          impl.audit_version.fetch_add(1, std::memory_order_acq_rel);
        }
      } else if (!stored && !known_gone) {
        // Gone from the middle of the log.
        changed_at = kept.audit_id;
        changed_after = audit_row_before(db, kept.audit_id);
      }
      if (stored) ledger.known.replace(kept.audit_id, seal_prefix(seal));
      if (changed_after) {
        if (!ledger.changed_after || *ledger.changed_after > *changed_after) ledger.changed_after = changed_after;
        // The whole log is walked again against the seal kept.
        ledger.walked_id = 0;
        ledger.walked_seal = {};
        ledger.walked_all = false;
        ledger.runs_back.clear();
        ledger.walked_latest_ms = 0;
      }
    }
    tx.commit();
    if (!held.empty()) impl.write_log_into_file(db);
    return 0;
  });
  // The ledger raised above changes the record's audit part without a row of its own.
  if (lost_through) with_write(*this, [&](sql::Db&) { return impl.record.write_whole(impl.pending_kept()); });
  impl.note_start([&](StartFindings& start) {
    for (auto& h : held) start.hosts.push_back(std::move(h));
    if (lost_through && (!start.audit_lost_through || *start.audit_lost_through < *lost_through)) {
      start.audit_lost_after = lost_after;
      start.audit_lost_through = lost_through;
    }
    if (changed_at) start.audit_changed_at = changed_at;
    if (other) start.store = Store::OtherStore;
    start.comparison = StartFindings::Comparison::Compared;
    start.not_compared.clear();
  });
  if (changed_after) impl.note_audit_changed(*changed_after);
}

void Storage::kept_not_compared(StartFindings::Comparison comparison, std::string why) const {
  auto& impl = StorageImpl::of(*this);
  // A store that held hosts or rows before this start had a record beside it.
  bool held_before = false;
  if (comparison == StartFindings::Comparison::NothingKept && !impl.identity.made_now) {
    held_before = with_read(*this, [](sql::Db& db) {
      auto st = db.prepare("SELECT EXISTS (SELECT 1 FROM hosts) OR EXISTS (SELECT 1 FROM mcp_audit_logs)");
      return st.step() && st.type(0) == SQLITE_INTEGER && st.i64(0) != 0;
    });
  }
  impl.note_start([&](StartFindings& start) {
    start.comparison = comparison;
    start.not_compared = std::move(why);
    start.record_missing = held_before;
  });
}

void Storage::keep_record_at(const std::string& path) const {
  auto& impl = StorageImpl::of(*this);
  RecordRead found = read_record(path);
  if (found.kept) {
    compare_kept(*found.kept);
  } else if (found.absent) {
    kept_not_compared(StartFindings::Comparison::NothingKept);
  } else {
    log::get("quarrin_storage::record")
        ->warn("what was kept of the store in {} could not be read: {}", path, found.problem);
    kept_not_compared(StartFindings::Comparison::NotCompared, "kept_file_unreadable");
  }
  {
    std::lock_guard lock(impl.record.mu);
    impl.record.path = path;
  }
  // From now on what the store holds, and not what was found there.
  with_write(*this, [&](sql::Db&) { return impl.record.write_whole(impl.pending_kept()); });
}

}  // namespace quarrin::storage

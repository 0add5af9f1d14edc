// What the store holds against other programs' writes, kept outside its files, and the store
// compared with it at a start. While the store runs it holds its hosts' protective fields and knows
// its newest audit row; a program that breaks the write-ahead log under it and then ends it (a
// kill, a crash, a power cut) makes the next open drop the log, and with it what the store wrote
// since the last checkpoint. The daemon hands StoreKept to the window, which keeps it in its memory
// and the keyring; the next start compares the store with it, keeps the safer values of a host
// that came back lowered and names audit rows that are gone.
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
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) { return hex_digit(c) >= 0; });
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

}  // namespace detail

using namespace detail;

StoreKept Storage::kept(bool hosts) const {
  auto& impl = StorageImpl::of(*this);
  StoreKept out;
  struct Newest {
    std::int64_t id = 0;
    std::string seal;
  };
  const Newest newest = with_read(*this, [](sql::Db& db) {
    Newest n;
    auto st = db.prepare("SELECT id, chain_hash FROM mcp_audit_logs ORDER BY id DESC LIMIT 1");
    if (st.step() && st.type(0) == SQLITE_INTEGER) {
      n.id = st.i64(0);
      if (st.type(1) == SQLITE_TEXT) n.seal = st.text(1);
    }
    return n;
  });
  {
    std::lock_guard lock(impl.audit.mu);
    // What this process wrote or walked; the file's newest row while the start's walk has not
    // come that far.
    if (impl.audit.last_id > 0 && (impl.audit.walked_all || impl.audit.last_id >= newest.id)) {
      out.audit_id = impl.audit.last_id;
      out.audit_seal = seal_text(impl.audit.last_seal);
    } else if (newest.id > 0 && is_seal_text(newest.seal)) {
      out.audit_id = newest.id;
      out.audit_seal = newest.seal;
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

void Storage::compare_kept(const StoreKept& kept) const {
  auto& impl = StorageImpl::of(*this);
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
    if (kept.audit_id > 0 && is_seal_text(kept.audit_seal)) {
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
      if (stored && *stored != kept.audit_seal) {
        changed_at = kept.audit_id;
        changed_after = audit_row_before(db, kept.audit_id);
      } else if (!stored && newest < kept.audit_id) {
        // Rows written and gone: the last row there reads as followed by removed rows, and new rows
        // take ids after the kept one.
        lost_after = newest;
        lost_through = kept.audit_id;
        changed_after = newest;
        if (ledger.last_id < kept.audit_id) {
          ledger.last_id = kept.audit_id;
          ledger.last_seal = seal;
          impl.audit_version.fetch_add(1, std::memory_order_acq_rel);
        }
      } else if (!stored) {
        // Gone from the middle of the log.
        changed_at = kept.audit_id;
        changed_after = audit_row_before(db, kept.audit_id);
      }
      ledger.known.replace(kept.audit_id, seal_prefix(seal));
      if (changed_after) {
        if (!ledger.changed_after || *ledger.changed_after > *changed_after) ledger.changed_after = changed_after;
        // The whole log is walked again against the seal kept.
        ledger.walked_id = 0;
        ledger.walked_seal = {};
        ledger.walked_all = false;
      }
    }
    tx.commit();
    if (!held.empty()) impl.write_log_into_file(db);
    return 0;
  });
  impl.note_start([&](StartFindings& start) {
    for (auto& h : held) start.hosts.push_back(std::move(h));
    if (lost_through) {
      start.audit_lost_after = lost_after;
      start.audit_lost_through = lost_through;
    }
    if (changed_at) start.audit_changed_at = changed_at;
    start.comparison = StartFindings::Comparison::Compared;
    start.not_compared.clear();
  });
  if (changed_after) impl.note_audit_changed(*changed_after);
}

void Storage::kept_not_compared(StartFindings::Comparison comparison, std::string why) const {
  StorageImpl::of(*this).note_start([&](StartFindings& start) {
    start.comparison = comparison;
    start.not_compared = std::move(why);
  });
}

}  // namespace quarrin::storage

// The audit log's seals: each row's SHA-256 over the seal of the row before it and its own id and
// columns as stored, checked for every row an answer holds. A row changed, added or removed by
// another program (the sqlite3 tool on the file while the daemon is stopped, raw bytes written
// into it while it runs) breaks the chain there. While the store is open it also keeps the first
// bytes of every seal it walked or wrote, so a row rewritten with a fresh seal of its own reads as
// changed too. Anyone who knows this layout can rewrite the whole chain while the store is closed,
// so the seals show edits made without it, not every edit a program of the same user could make
// (SECURITY.md).
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <new>

#include "internal.hpp"

namespace quarrin::storage::detail {
namespace {

constexpr std::string_view kSealDomain = "quarrin audit seal 1\n";
constexpr std::string_view kWriterSealDomain = "quarrin audit seal 2\n";
constexpr std::size_t kSealBatch = 500;

void put_u64(EVP_MD_CTX* ctx, std::uint64_t v) {
  unsigned char b[8];
  for (int i = 7; i >= 0; --i) {
    b[i] = static_cast<unsigned char>(v & 0xff);
    v >>= 8;
  }
  EVP_DigestUpdate(ctx, b, sizeof b);
}

SealValue stored_value(const sql::Stmt& st, int column) {
  const int type = st.type(column);
  if (type == SQLITE_INTEGER) return SealValue::of(st.i64(column));
  if (type != SQLITE_NULL) return SealValue{type, 0, st.bytes(column)};
  return {};
}

// Whether `text` is the chain_hash text of `seal`, lower-case hex as the store writes it.
bool same_seal(std::string_view text, const AuditSeal& seal) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (text.size() != seal.size() * 2) return false;
  for (std::size_t i = 0; i < seal.size(); ++i) {
    if (text[2 * i] != kHex[seal[i] >> 4] || text[2 * i + 1] != kHex[seal[i] & 15]) return false;
  }
  return true;
}

std::optional<std::string_view> stored_seal(const sql::Stmt& st, int col) {
  if (st.type(col) != SQLITE_TEXT) return std::nullopt;
  return st.bytes(col);
}

}  // namespace

const std::string kAuditWriterColumns = "daemon_pid, daemon_keyed";

SealedRow stored_row(const sql::Stmt& st, int writer_column) {
  SealedRow row;
  for (int i = 0; i < 16; ++i) row.values[static_cast<std::size_t>(i)] = stored_value(st, i);
  if (st.type(writer_column) != SQLITE_NULL || st.type(writer_column + 1) != SQLITE_NULL) {
    row.values[16] = stored_value(st, writer_column);
    row.values[17] = stored_value(st, writer_column + 1);
    row.size = 18;
  }
  return row;
}

AuditSeal seal_audit_row(const AuditSeal& previous, std::span<const SealValue> row) {
  // One context a thread and the digest fetched once: a start checks every row of the log.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || !ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1) throw std::bad_alloc();
  const std::string_view domain = row.size() > 16 ? kWriterSealDomain : kSealDomain;
  EVP_DigestUpdate(ctx.get(), domain.data(), domain.size());
  EVP_DigestUpdate(ctx.get(), previous.data(), previous.size());
  for (const auto& v : row) {
    const auto type = static_cast<unsigned char>(v.type);
    EVP_DigestUpdate(ctx.get(), &type, 1);
    if (v.type == SQLITE_INTEGER) {
      put_u64(ctx.get(), static_cast<std::uint64_t>(v.integer));
    } else if (v.type != SQLITE_NULL) {
      put_u64(ctx.get(), v.bytes.size());
      EVP_DigestUpdate(ctx.get(), v.bytes.data(), v.bytes.size());
    }
  }
  AuditSeal seal{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx.get(), seal.data(), &n);
  return seal;
}

std::string seal_text(const AuditSeal& seal) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(seal.size() * 2);
  for (unsigned char c : seal) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

AuditSeal seal_from_text(std::optional<std::string_view> text) {
  AuditSeal seal{};
  if (!text || text->size() != seal.size() * 2) return seal;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < seal.size(); ++i) {
    const int hi = nibble((*text)[2 * i]), lo = nibble((*text)[2 * i + 1]);
    if (hi < 0 || lo < 0) return AuditSeal{};
    seal[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return seal;
}

std::uint64_t seal_prefix(const AuditSeal& seal) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | seal[static_cast<std::size_t>(i)];
  // 0 stands for "not known"; a seal that starts with eight zero bytes is kept as 1.
  return v ? v : 1;
}

std::optional<std::uint64_t> KnownSeals::find(std::int64_t id) const {
  if (id >= 1 && static_cast<std::uint64_t>(id) <= run_.size()) {
    const std::uint64_t v = run_[static_cast<std::size_t>(id - 1)];
    return v ? std::optional(v) : std::nullopt;
  }
  if (auto it = rest_.find(id); it != rest_.end()) return it->second;
  return std::nullopt;
}

void KnownSeals::record(std::int64_t id, std::uint64_t prefix) {
  if (id < 1) return;
  const auto n = static_cast<std::uint64_t>(id);
  if (n <= run_.size()) {
    if (!run_[n - 1]) run_[n - 1] = prefix;
    return;
  }
  if (n > run_.size() + 1) {
    rest_.emplace(id, prefix);
    return;
  }
  run_.push_back(prefix);
  // Rows recorded ahead of the run (added while the walk had not come this far) join it.
  for (auto it = rest_.find(static_cast<std::int64_t>(run_.size() + 1)); it != rest_.end();
       it = rest_.find(static_cast<std::int64_t>(run_.size() + 1))) {
    run_.push_back(it->second);
    rest_.erase(it);
  }
}

void KnownSeals::replace(std::int64_t id, std::uint64_t prefix) {
  if (id < 1) return;
  const auto n = static_cast<std::uint64_t>(id);
  if (n <= run_.size()) {
    run_[n - 1] = prefix;
  } else if (auto it = rest_.find(id); it != rest_.end()) {
    it->second = prefix;
  } else {
    record(id, prefix);
  }
}

// The row before each is `id - 1`, or the row before rows known gone (`mcp_audit_gaps`).
const std::string kAuditRowWithLink =
    "SELECT a.id, a.timestamp_ms, a.client_name, a.transport, a.tool_name, a.host_id, a.host_name, a.host_env, "
    "a.session_id, a.raw_input, a.risk_level, a.decision, a.exit_code, a.duration_ms, a.output_preview, "
    "a.redacted_count, a.chain_hash, p.id, p.chain_hash, a.daemon_pid, a.daemon_keyed, p.timestamp_ms, g.after_id "
    "FROM mcp_audit_logs a LEFT JOIN mcp_audit_gaps g ON g.through_id = a.id - 1 LEFT JOIN mcp_audit_logs p ON "
    "p.id = COALESCE(g.after_id, a.id - 1)";

bool audit_row_holds(const sql::Stmt& st, const AuditLedger& ledger) {
  const std::int64_t id = st.i64(0);
  const auto stored = stored_seal(st, 16);
  if (!stored) return false;
  // The row before it must be there (the first row follows zeros, as does the first after rows
  // known gone from the start), as the walk of the whole log requires.
  AuditSeal previous{};
  const bool first = id == 1 || (st.type(22) == SQLITE_INTEGER && st.i64(22) == 0);
  if (!first) {
    if (st.type(17) != SQLITE_INTEGER) return false;
    previous = seal_from_text(stored_seal(st, 18));
  }
  const AuditSeal seal = seal_audit_row(previous, stored_row(st, 19).span());
  if (!same_seal(*stored, seal)) return false;
  const auto known = ledger.known.find(id);
  return !known || *known == seal_prefix(seal);
}

bool walk_audit_log(sql::Db& db, AuditLedger& ledger, std::size_t step) {
  std::lock_guard lock(ledger.mu);
  if (ledger.walked_all) return true;
  sql::Transaction tx(db, sql::kBeginRead);
  auto st = db.prepare("SELECT " + kAuditColumns + ", chain_hash, " + kAuditWriterColumns +
                       " FROM mcp_audit_logs WHERE id > ?1 ORDER BY id LIMIT ?2");
  st.bind(1, ledger.walked_id).bind(2, static_cast<std::int64_t>(step));
  std::size_t rows = 0;
  auto note_break = [&](std::int64_t after) {
    if (!ledger.changed_after || *ledger.changed_after > after) ledger.changed_after = after;
  };
  while (st.step()) {
    ++rows;
    const std::int64_t id = st.i64(0);
    const auto stored = stored_seal(st, 16);
    // A row holds when it follows the row before it without a gap, its seal is the one its values
    // and that row's seal give, and it is the seal this process saw or wrote for it before.
    const AuditSeal seal = seal_audit_row(ledger.walked_seal, stored_row(st, 17).span());
    const auto known = ledger.known.find(id);
    const bool holds = ledger.link_of(id) == ledger.walked_id && stored && same_seal(*stored, seal) &&
                       (!known || *known == seal_prefix(seal));
    if (!holds) note_break(ledger.walked_id);
    // A row dated before a row written ahead of it: its writer's clock was set back, or it says so.
    if (st.type(1) == SQLITE_INTEGER) {
      const std::int64_t at = st.i64(1);
      if (at < ledger.walked_latest_ms) ledger.runs_back.insert(id);
      ledger.walked_latest_ms = std::max(ledger.walked_latest_ms, at);
    }
    ledger.walked_id = id;
    ledger.walked_seal = seal_from_text(stored);
    if (stored) ledger.known.record(id, seal_prefix(ledger.walked_seal));
    if (id >= ledger.last_id) {
      ledger.last_id = id;
      ledger.last_seal = ledger.walked_seal;
    }
  }
  if (rows < step) {
    ledger.walked_all = true;
    // The table's id counter, and this process, remember the last row ever added: rows removed from
    // the end leave them ahead of the last row.
    std::int64_t counter = 0;
    auto seq = db.prepare("SELECT seq FROM sqlite_sequence WHERE name = 'mcp_audit_logs'");
    if (seq.step() && seq.type(0) == SQLITE_INTEGER) counter = seq.i64(0);
    const std::int64_t written = std::max(counter, ledger.last_id);
    const auto gap = ledger.gaps.find(ledger.walked_id);
    if (written > ledger.walked_id && (gap == ledger.gaps.end() || gap->second < written)) note_break(ledger.walked_id);
  }
  tx.commit();
  return ledger.walked_all;
}

std::optional<std::int64_t> audit_rows_removed_after(sql::Db& db, const AuditLedger& ledger, bool* named) {
  std::int64_t last = 0, counter = 0;
  {
    auto st = db.prepare("SELECT MAX(id) FROM mcp_audit_logs");
    if (st.step() && st.type(0) == SQLITE_INTEGER) last = st.i64(0);
  }
  {
    auto st = db.prepare("SELECT seq FROM sqlite_sequence WHERE name = 'mcp_audit_logs'");
    if (st.step() && st.type(0) == SQLITE_INTEGER) counter = st.i64(0);
  }
  const std::int64_t written = std::max(counter, ledger.last_id);
  if (written <= last) return std::nullopt;
  if (named) {
    const auto gap = ledger.gaps.find(last);
    *named = gap != ledger.gaps.end() && gap->second >= written;
  }
  return last;
}

std::int64_t audit_row_before(sql::Db& db, std::int64_t id) {
  auto st = db.prepare("SELECT MAX(id) FROM mcp_audit_logs WHERE id < ?1");
  st.bind(1, id);
  return st.step() && st.type(0) == SQLITE_INTEGER ? st.i64(0) : 0;
}

void seal_unsealed_audit_log(sql::Db& db) {
  // In batches, so a long log is never held in memory whole.
  std::int64_t last = 0;
  AuditSeal previous{};
  for (;;) {
    std::vector<std::pair<std::int64_t, std::string>> seals;
    {
      auto st = db.prepare("SELECT " + kAuditColumns + " FROM mcp_audit_logs WHERE id > ?1 ORDER BY id LIMIT ?2");
      st.bind(1, last).bind(2, static_cast<std::int64_t>(kSealBatch));
      while (st.step()) {
        // Rows from before the writer's columns existed: the sixteen alone.
        SealedRow row;
        for (int i = 0; i < 16; ++i) row.values[static_cast<std::size_t>(i)] = stored_value(st, i);
        previous = seal_audit_row(previous, row.span());
        last = st.i64(0);
        seals.emplace_back(last, seal_text(previous));
      }
    }
    for (const auto& [id, seal] : seals) {
      db.prepare("UPDATE mcp_audit_logs SET chain_hash = ?1 WHERE id = ?2").bind_all(seal, id).run();
    }
    if (seals.size() < kSealBatch) return;
  }
}

}  // namespace quarrin::storage::detail

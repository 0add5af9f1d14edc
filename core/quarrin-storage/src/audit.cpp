// The MCP audit log: append-only sealed rows (`audit_seal.cpp`), filtered queries newest first,
// JSON and CSV exports (in the layout of `quarrin/protocol/models/audit_export.hpp`, which the
// application writes too). Answers are cut before they outgrow one reply frame, and say where
// they stopped; each says what the seals found.
#include <algorithm>
#include <limits>
#include <span>

#include <nlohmann/json.hpp>

#include "internal.hpp"
#include "quarrin/protocol/models/audit_export.hpp"
#include "quarrin/base/json.hpp"

namespace quarrin::storage {
namespace detail {

using protocol::PolicyDecision;
using protocol::RiskLevel;

const std::string kAuditColumns =
    "id, timestamp_ms, client_name, transport, tool_name, host_id, host_name, host_env, session_id, raw_input, "
    "risk_level, decision, exit_code, duration_ms, output_preview, redacted_count";

namespace {

McpAuditLog read_audit_row(const sql::Stmt& st) {
  McpAuditLog l;
  l.id = st.i64(0);
  l.timestamp_ms = st.i64(1);
  l.client_name = st.text(2);
  l.transport = st.text(3);
  l.tool_name = st.text(4);
  l.host_id = st.opt_text(5);
  l.host_name = st.opt_text(6);
  l.host_env = st.opt_text(7);
  l.session_id = st.opt_text(8);
  l.raw_input = st.text(9);
  std::string risk = st.text(10), decision = st.text(11);
  auto exit_code = st.opt_i64(12);
  l.duration_ms = st.opt_i64(13);
  l.output_preview = st.opt_text(14);
  l.redacted_count = st.i64(15);
  auto r = protocol::from_wire<RiskLevel>(risk);
  if (!r) throw StorageError::corrupt_value("risk_level", risk);
  auto d = protocol::from_wire<PolicyDecision>(decision);
  if (!d) throw StorageError::corrupt_value("decision", decision);
  if (exit_code) {
    if (*exit_code < std::numeric_limits<std::int32_t>::min() ||
        *exit_code > std::numeric_limits<std::int32_t>::max()) {
      throw StorageError::corrupt_value("exit_code", std::to_string(*exit_code));
    }
    l.exit_code = static_cast<std::int32_t>(*exit_code);
  }
  l.risk_level = *r;
  l.decision = *d;
  // Read with `kAuditRowWithLink`: the writer's columns after the link's, then the time of the row
  // before it.
  l.daemon_pid = st.opt_i64(19);
  if (const auto keyed = st.opt_i64(20)) l.daemon_keyed = *keyed != 0;
  l.time_runs_back = st.type(21) == SQLITE_INTEGER && l.timestamp_ms < st.i64(21);
  return l;
}

std::int64_t clamp_u64(std::uint64_t v) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(v > kMax ? kMax : v);
}

// Reads the matching rows newest first, stopping before the sum of `measure` over the rows
// passes `budget`, each with what its seal says of it now.
template <class Measure>
AuditPage query_rows(sql::Db& db, const AuditQuery& q, AuditLedger& ledger, Measure measure, std::size_t budget) {
  std::vector<std::string> conditions;
  if (q.host_id) conditions.emplace_back("a.host_id = ?");
  if (q.risk_level) conditions.emplace_back("a.risk_level = ?");
  if (q.decision) conditions.emplace_back("a.decision = ?");
  if (q.since_ms) conditions.emplace_back("a.timestamp_ms >= ?");
  if (q.until_ms) conditions.emplace_back("a.timestamp_ms <= ?");
  if (q.after_id) conditions.emplace_back("a.id > ?");
  if (q.until_id) conditions.emplace_back("a.id <= ?");
  std::string sql = kAuditRowWithLink;
  for (std::size_t i = 0; i < conditions.size(); ++i) sql += (i ? " AND " : " WHERE ") + conditions[i];
  sql += " ORDER BY a.timestamp_ms DESC, a.id DESC";
  if (q.limit && q.offset)
    sql += " LIMIT ? OFFSET ?";
  else if (q.limit)
    sql += " LIMIT ?";
  else if (q.offset)
    sql += " LIMIT -1 OFFSET ?";
  auto st = db.prepare(sql);
  int pos = 0;
  if (q.host_id) st.bind(++pos, *q.host_id);
  if (q.risk_level) st.bind(++pos, protocol::wire_name(*q.risk_level));
  if (q.decision) st.bind(++pos, protocol::wire_name(*q.decision));
  if (q.since_ms) st.bind(++pos, *q.since_ms);
  if (q.until_ms) st.bind(++pos, *q.until_ms);
  if (q.after_id) st.bind(++pos, *q.after_id);
  if (q.until_id) st.bind(++pos, *q.until_id);
  if (q.limit) st.bind(++pos, clamp_u64(*q.limit));
  if (q.offset) st.bind(++pos, clamp_u64(*q.offset));

  std::lock_guard lock(ledger.mu);
  bool named = false;
  const std::optional<std::int64_t> removed_after = audit_rows_removed_after(db, ledger, &named);
  std::optional<std::int64_t> first_failing;
  AuditPage page;
  std::size_t used = 0;
  std::uint64_t skipped = 0;
  while (st.step()) {
    McpAuditLog row = read_audit_row(st);
    if (ledger.runs_back.contains(row.id)) row.time_runs_back = true;
    if (!audit_row_holds(st, ledger)) {
      row.chain = AuditChain::Changed;
      first_failing = std::min(first_failing.value_or(row.id), row.id);
    } else if ((removed_after && *removed_after == row.id) || ledger.gaps.contains(row.id)) {
      // Rows after it are gone: also those found and named once, which read as that and no more.
      row.chain = AuditChain::RemovedAfter;
    }
    std::size_t size = measure(row);
    if (size > budget) {
      // No reply could ever carry this row: name it instead of failing the whole answer.
      page.oversized_ids.push_back(row.id);
      ++skipped;
      continue;
    }
    if (used + size > budget) {
      page.truncated = true;
      std::uint64_t offset = q.offset ? static_cast<std::uint64_t>(clamp_u64(*q.offset)) : 0;
      page.next_offset = offset + page.rows.size() + skipped;
      break;
    }
    used += size;
    page.rows.push_back(std::move(row));
  }
  // Where the log was changed: the earliest change known, this answer's rows among what is known.
  auto earlier = [&](std::int64_t after) {
    if (!ledger.changed_after || *ledger.changed_after > after) ledger.changed_after = after;
  };
  if (first_failing) earlier(audit_row_before(db, *first_failing));
  if (removed_after && !named) earlier(*removed_after);
  page.changed_after = ledger.changed_after;
  page.whole_log_checked = ledger.walked_all;
  return page;
}

// The matching rows read and their seals checked from one state of the file.
template <class Measure>
AuditPage checked_rows(const Storage& s, const AuditQuery& q, Measure measure, std::size_t budget) {
  auto& impl = StorageImpl::of(s);
  AuditPage page = with_read(s, [&](sql::Db& db) {
    sql::Transaction tx(db, sql::kBeginRead);
    AuditPage rows = query_rows(db, q, impl.audit, measure, budget);
    tx.commit();
    return rows;
  });
  if (page.changed_after) impl.note_audit_changed(*page.changed_after);
  return page;
}

// The size of `text` once written as a JSON string inside the reply.
std::size_t json_string_size(std::string_view text) {
  std::string out;
  json::write_string(out, text);
  return out.size();
}

}  // namespace
}  // namespace detail

using namespace detail;

std::int64_t Storage::append_audit_log(NewAuditLogEntry e) const {
  return with_write(*this, [&](sql::Db& db) {
    sql::Transaction tx(db, sql::kBeginWrite);
    // The new row follows the last one and takes the next id the table's counter gives, so rows
    // removed from the end while the daemon was stopped leave a gap the check finds.
    std::int64_t last_id = 0, counter = 0;
    AuditSeal previous{};
    {
      auto st = db.prepare("SELECT id, chain_hash FROM mcp_audit_logs ORDER BY id DESC LIMIT 1");
      if (st.step()) {
        last_id = st.i64(0);
        if (st.type(1) == SQLITE_TEXT) previous = seal_from_text(st.bytes(1));
      }
    }
    {
      auto st = db.prepare("SELECT seq FROM sqlite_sequence WHERE name = 'mcp_audit_logs'");
      if (st.step() && st.type(0) == SQLITE_INTEGER) counter = st.i64(0);
    }
    // Nor does it take the id of a row this process knows was written and is gone (a log cut
    // under the store, found by the start's comparison with what was kept outside it).
    auto& impl = StorageImpl::of(*this);
    std::int64_t known_last = 0;
    {
      std::lock_guard lock(impl.audit.mu);
      known_last = std::max(impl.audit.last_id, impl.audit.last_gap_through());
    }
    const std::int64_t id = std::max({last_id, counter, known_last}) + 1;
    const std::string risk(protocol::wire_name(e.risk_level)), decision(protocol::wire_name(e.decision));
    const std::optional<std::int64_t> exit_code =
        e.exit_code ? std::optional<std::int64_t>(*e.exit_code) : std::nullopt;
    const std::optional<std::int64_t> keyed =
        e.daemon_keyed ? std::optional<std::int64_t>(*e.daemon_keyed ? 1 : 0) : std::nullopt;
    const std::array<SealValue, 18> values{SealValue::of(id),
                                           SealValue::of(e.timestamp_ms),
                                           SealValue::of(e.client_name),
                                           SealValue::of(e.transport),
                                           SealValue::of(e.tool_name),
                                           SealValue::of(e.host_id),
                                           SealValue::of(e.host_name),
                                           SealValue::of(e.host_env),
                                           SealValue::of(e.session_id),
                                           SealValue::of(e.raw_input),
                                           SealValue::of(risk),
                                           SealValue::of(decision),
                                           SealValue::of(exit_code),
                                           SealValue::of(e.duration_ms),
                                           SealValue::of(e.output_preview),
                                           SealValue::of(e.redacted_count),
                                           SealValue::of(e.daemon_pid),
                                           SealValue::of(keyed)};
    // A row that says nothing of its writer is sealed as rows of older versions are.
    const bool has_writer = e.daemon_pid || keyed;
    const AuditSeal sealed = seal_audit_row(previous, std::span<const SealValue>(values.data(), has_writer ? 18 : 16));
    const std::string seal = seal_text(sealed);
    db.prepare(
          "INSERT INTO mcp_audit_logs (id, timestamp_ms, client_name, transport, tool_name, host_id, host_name, "
          "host_env, session_id, raw_input, risk_level, decision, exit_code, duration_ms, output_preview, "
          "redacted_count, chain_hash, daemon_pid, daemon_keyed) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
          "?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)")
        .bind_all(id, e.timestamp_ms, e.client_name, e.transport, e.tool_name, e.host_id, e.host_name, e.host_env,
                  e.session_id, e.raw_input, risk, decision, exit_code, e.duration_ms, e.output_preview,
                  e.redacted_count, seal, e.daemon_pid, keyed)
        .run();
    // Kept beside the store before it commits (the commit hook), so that a kill after a broken log
    // cannot take the row unnamed, nor let its id be given again.
    impl.audit_staged = StagedAudit{id, sealed};
    tx.commit();
    auto& ledger = impl.audit;
    std::lock_guard lock(ledger.mu);
    ledger.known.record(id, seal_prefix(sealed));
    if (id >= ledger.last_id) {
      ledger.last_id = id;
      ledger.last_seal = sealed;
    }
    if (ledger.walked_all) {
      if (e.timestamp_ms < ledger.walked_latest_ms) ledger.runs_back.insert(id);
      ledger.walked_latest_ms = std::max(ledger.walked_latest_ms, e.timestamp_ms);
    }
    impl.audit_version.fetch_add(1, std::memory_order_acq_rel);
    return id;
  });
}

AuditPage Storage::query_audit_logs(const AuditQuery& query) const {
  // Each row costs its compact JSON and a separating comma in the reply.
  auto measure = [](const McpAuditLog& row) { return json::dump(protocol::encode(row)).size() + 1; };
  return checked_rows(*this, query, measure, kAuditReplyBudget);
}

AuditExport Storage::export_audit_logs(const AuditQuery& query, AuditExportFormat format) const {
  // The export travels as one JSON string, so each row costs its text once escaped.
  auto measure = [format](const McpAuditLog& row) -> std::size_t {
    if (format == AuditExportFormat::Csv) return json_string_size(protocol::audit_csv_line(row));
    std::string text = protocol::audit_json(std::span<const McpAuditLog>(&row, 1));
    // Nested one level deeper in the array: two more spaces on each of its lines, and ",\n".
    std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    return json_string_size(text) + 2 * lines + 4;
  };
  std::size_t budget = kAuditReplyBudget - json_string_size(protocol::kAuditCsvHeader);
  AuditPage page = checked_rows(*this, query, measure, budget);

  AuditExport out;
  out.row_count = page.rows.size();
  out.truncated = page.truncated;
  out.next_offset = page.next_offset;
  out.oversized_ids = std::move(page.oversized_ids);
  out.changed_after = page.changed_after;
  out.whole_log_checked = page.whole_log_checked;
  out.content = protocol::audit_export_text(page.rows, format);
  return out;
}

std::optional<std::int64_t> Storage::check_audit_log() const {
  // In steps, so an answer waits for one step at most, never for the whole log.
  constexpr std::size_t kStep = 512;
  auto& impl = StorageImpl::of(*this);
  while (!with_read(*this, [&](sql::Db& db) { return walk_audit_log(db, impl.audit, kStep); })) {
  }
  std::optional<std::int64_t> after;
  {
    std::lock_guard lock(impl.audit.mu);
    after = impl.audit.changed_after;
  }
  if (after) impl.note_audit_changed(*after);
  return after;
}

}  // namespace quarrin::storage

// The audit log's filters, fingerprint, reload generations and texts.
#include "quarrin/app/oversight/audit_log.hpp"

#include "quarrin/app/store/connection.hpp"

#include <QString>
#include <algorithm>
#include <array>
#include <cctype>
#include <set>

#include "quarrin/app/brand/formatters.hpp"
#include "quarrin/app/oversight/visible_text.hpp"
#include "quarrin/app/support/language.hpp"

namespace quarrin::app::oversight {

namespace {

// Narrows a list of audit entries and turns entries into display texts for a table row, an
// inspector and notices. AuditFilters::query carries the host, risk and decision into an
// AuditQuery, while the search text is matched here: AuditFilter::apply runs matches on each
// entry, and matches reads case-folded texts that folded keeps in cache_. That cache is the only
// state held between calls, and apply also trims it. The table row and the inspector share
// ran_without_status, so both treat a missing exit code alike, and both pass stored names through
// reveal_hidden before they are shown.
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

QString fold(std::string_view s) { return qs(s).toCaseFolded(); }

std::string lower_ascii(std::string s) {
  // The cast to unsigned char is required: std::tolower is undefined for negative values, which a
  // plain char holding a UTF-8 byte can be.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string upper_ascii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

constexpr std::string_view kDash = "\u2014";

// A command that was let run and came back without an exit code ended with no status (the
// server sent none, or the run failed): shown as that, never as a blank a reader takes for fine.
bool ran_without_status(const McpAuditLogItem& item) {
  // All three conditions are needed. An auto-allowed exec_command without an exit code counts, the
  // same entry with exit code 0 does not, and neither does another tool or any decision other than
  // the two approvals.
  return !item.exit_code && item.tool_name == "exec_command" &&
         (item.decision == protocol::PolicyDecision::AutoAllow ||
          item.decision == protocol::PolicyDecision::UserApproved);
}

}  // namespace

// The search text is left out of the query: it is matched afterwards by AuditFilter, on the
// entries that came back. The limit therefore applies before the search, so a search only reaches
// entries within the loaded ones.
AuditQuery AuditFilters::query() const {
  AuditQuery q;
  q.host_id = host_id;
  q.risk_level = risk;
  q.decision = decision;
  q.limit = kAuditReloadLimit;
  return q;
}

// Uses the same trimming as matches, so a search of blanks alone counts as no search in both
// places.
bool AuditFilters::search_active() const { return !qs(search).trimmed().isEmpty(); }

// The five searched texts of one entry, folded, and their join.
struct AuditFilter::Folded {
  std::array<QString, 5> fields;
  QString joined;
  // What the texts were folded from, so that an entry replaced under the same id is folded again.
  std::size_t source_size = 0;
};

AuditFilter::AuditFilter() = default;
AuditFilter::~AuditFilter() = default;

// Folding long inputs and outputs for each keystroke would be costly, so the result is kept per
// entry id. The reference points into an object owned by cache_ and holds until that entry is
// folded again or erased by apply.
const AuditFilter::Folded& AuditFilter::folded(const McpAuditLogItem& item) {
  const std::size_t size = item.client_name.size() + item.tool_name.size() + item.host_name.value_or("").size() +
                           item.raw_input.size() + item.output_preview.value_or("").size();
  // Indexing creates an empty slot for an id not seen before, which is why the pointer is tested
  // before its size is read.
  auto& slot = cache_[item.id];
  if (slot && slot->source_size == size) return *slot;
  slot = std::make_unique<Folded>();
  slot->fields = {fold(item.client_name), fold(item.tool_name), fold(item.host_name.value_or("")), fold(item.raw_input),
                  fold(item.output_preview.value_or(""))};
  // The fields are joined in a fixed order with single spaces: client, tool, host, input, output.
  // A query that runs over a field boundary can match only neighbours in this order.
  slot->joined = slot->fields[0] + u' ' + slot->fields[1] + u' ' + slot->fields[2] + u' ' + slot->fields[3] + u' ' +
                 slot->fields[4];
  slot->source_size = size;
  return *slot;
}

// The cheap comparisons come first, so an entry they reject is never folded. The method is not
// const because a search may add to the cache.
bool AuditFilter::matches(const McpAuditLogItem& item, const AuditFilters& f) {
  // An entry without a host fails as soon as a host is asked for; with no host filter set it
  // passes like the others.
  if (f.host_id && (!item.host_id || *item.host_id != *f.host_id)) return false;
  if (f.risk && item.risk_level != *f.risk) return false;
  if (f.decision && item.decision != *f.decision) return false;
  const QString query = qs(f.search).trimmed().toCaseFolded();
  if (query.isEmpty()) return true;
  const Folded& texts = folded(item);
  for (const QString& field : texts.fields)
    if (field.contains(query)) return true;
  // The joined text matters only for a query with a space in it, since a query without one that
  // occurs there lies within a single field and was found above. For client "Cursor" and tool
  // "exec_command", the query "cursor exec" is in neither field but is in "cursor exec_command
  // ...", so the entry matches.
  return query.contains(u' ') && texts.joined.contains(query);
}

// Returns copies in the order of the input, so the result stays usable when the source list is
// replaced.
std::vector<McpAuditLogItem> AuditFilter::apply(const std::vector<McpAuditLogItem>& logs, const AuditFilters& f) {
  std::vector<McpAuditLogItem> out;
  const bool searching = f.search_active();
  for (const auto& item : logs)
    if (matches(item, f)) out.push_back(item);
  // More cached texts than entries proves that some belong to ids no longer listed. With 500
  // cached and 480 listed, at least 20 are stale and the sweep runs; otherwise building the id set
  // is spared.
  if (searching && cache_.size() > logs.size()) {
    // Folded texts of entries that left the list go with them.
    std::set<std::int64_t> ids;
    for (const auto& item : logs) ids.insert(item.id);
    std::erase_if(cache_, [&](const auto& entry) { return !ids.contains(entry.first); });
  }
  return out;
}

// Looks only at the length and the two ends, so the cost does not grow with the list. Ids 9, 8, 5
// give count 3, first 9 and last 5; an empty list gives count 0 and leaves both ids at their
// defaults.
AuditFingerprint AuditFingerprint::of(const std::vector<McpAuditLogItem>& logs) {
  AuditFingerprint f;
  f.count = logs.size();
  if (!logs.empty()) {
    f.first_id = logs.front().id;
    f.last_id = logs.back().id;
  }
  return f;
}

// Falls back to the first shown entry when nothing is selected or the selected id has been
// filtered out, so null comes back only for an empty list. The pointer refers into the caller's
// vector and is invalid once that vector is changed or destroyed.
const McpAuditLogItem* resolve_selected(const std::vector<McpAuditLogItem>& shown,
                                        std::optional<std::int64_t> selected) {
  if (shown.empty()) return nullptr;
  if (selected) {
    auto it = std::find_if(shown.begin(), shown.end(), [&](const auto& item) { return item.id == *selected; });
    if (it != shown.end()) return &*it;
  }
  return &shown.front();
}

// Shares the width among client, tool and host after the fixed columns and padding are taken off.
// The steps depend on their order: shrink if short, grow the client, lend it spare room, grow the
// host, then give the client part of the rest. The tool column can shrink but is never widened.
AuditColumns audit_columns(int width, const AuditColumnNeeds& needs) {
  static constexpr int kFloor = 64;
  const int fixed = 2 * kAuditPad + kAuditTime + kAuditRisk + kAuditDecision + kAuditResult;
  AuditColumns c;
  int extra = width - fixed - (c.client + c.tool + c.host);  // below 0: short of room
  // Short of room, the tool and the host give what their texts do not need, then down to the floor.
  const auto take = [&extra](int& column, int keep) {
    // Takes the smaller of the shortage and what the column can spare. With extra at -30, a column
    // of 100 and a keep of 80, it gives up 20, leaving the column at 80 and extra at -10 for the
    // next call.
    const int less = std::min(std::max(0, -extra), std::max(0, column - keep));
    column -= less;
    extra += less;
  };
  // The first pair of calls cuts only room the texts do not use; the second pair cuts into the
  // texts, and only if a shortage is left. If both columns reach the floor and extra is still
  // negative, the columns together stay wider than the given width.
  take(c.tool, std::max(kFloor, needs.tool));
  take(c.host, std::max(kFloor, needs.host));
  take(c.tool, kFloor);
  take(c.host, kFloor);
  const auto grow = [&extra](int& column, int need) {
    // The mirror of take: with extra at 50, a column of 100 and a need of 120, the column gains 20
    // and 30 is left. A negative extra is read as 0, so nothing grows while room is short.
    const int more = std::min(std::max(0, extra), std::max(0, need - column));
    column += more;
    extra -= more;
  };
  grow(c.client, needs.client);
  // What the client still lacks comes from the tool's and the host's room beyond their texts.
  const auto lend = [&c, &needs](int& column, int need) {
    // Moves width between two columns, so extra is untouched and the total stays the same. If the
    // client lacks 40 and a column of 150 needs 100, it could spare 50 and gives 40, ending at
    // 110.
    const int more = std::min(std::max(0, needs.client - c.client), std::max(0, column - std::max(kFloor, need)));
    column -= more;
    c.client += more;
  };
  lend(c.tool, needs.tool);
  lend(c.host, needs.host);
  grow(c.host, needs.host);
  // Room left after the needs are met goes to the client, but at most kAuditClient of it; anything
  // beyond that stays unassigned.
  c.client += std::min(std::max(0, extra), kAuditClient);
  return c;
}

// Optional values that are absent leave their fields at the defaults, except the host, which shows
// a dash. Names go through reveal_hidden because they come from the entry as it was recorded.
AuditRow audit_row(const McpAuditLogItem& item) {
  AuditRow row;
  row.time = formatters::timestamp_ms(item.timestamp_ms);
  row.client = reveal_hidden(item.client_name);
  row.transport = reveal_hidden(item.transport);
  row.tool = reveal_hidden(item.tool_name);
  // Lower-cased before parsing so that "PROD" and "prod" are read alike; the inspector instead
  // shows the recorded text in upper case, without parsing it.
  if (item.host_env) row.env = protocol::parse_host_env(lower_ascii(*item.host_env));
  row.host = item.host_name ? reveal_hidden(*item.host_name) : std::string(kDash);
  if (item.redacted_count >= 1) row.redacted = std::to_string(item.redacted_count);
  // exit_ok is set only next to a real exit code, so the dash for a missing status is never marked
  // as a success.
  if (item.exit_code) {
    row.exit_code = std::to_string(*item.exit_code);
    row.exit_ok = *item.exit_code == 0;
  } else if (ran_without_status(item)) {
    row.exit_code = std::string(kDash);
  }
  if (item.duration_ms) row.duration = std::to_string(*item.duration_ms) + " ms";
  return row;
}

// Lines are added in display order, and lines without a value are left out rather than shown
// blank. The client, tool and host lines are there for each entry.
std::vector<InspectorLine> inspector_lines(const McpAuditLogItem& item, const LanguageStore& l,
                                           const StoreConnection* connection) {
  std::vector<InspectorLine> lines;
  lines.push_back({l.t("Timestamp", "时间"), formatters::timestamp_ms(item.timestamp_ms)});
  lines.push_back(
      {l.t("Client", "客户端"), reveal_hidden(item.client_name) + " (" + reveal_hidden(item.transport) + ")"});
  lines.push_back({l.t("Tool", "工具"), reveal_hidden(item.tool_name)});
  const std::string env = item.host_env ? reveal_hidden(upper_ascii(*item.host_env)) : std::string(kDash);
  lines.push_back(
      {l.t("Host", "主机"), (item.host_name ? reveal_hidden(*item.host_name) : std::string(kDash)) + " [" + env + "]"});
  if (item.exit_code) lines.push_back({l.t("Exit Code", "退出码"), std::to_string(*item.exit_code)});
  // Cannot add a second exit code line, because ran_without_status is true only when exit_code is
  // absent.
  if (ran_without_status(item))
    lines.push_back({l.t("Exit Code", "退出码"), l.t("none: no exit status came", "无：未收到退出状态")});
  if (item.duration_ms) lines.push_back({l.t("Duration", "耗时"), std::to_string(*item.duration_ms) + " ms"});
  if (item.redacted_count >= 1)
    lines.push_back(
        {l.t("Secrets Redacted", "已脱敏密钥"), std::to_string(item.redacted_count) + l.t(" fragment(s)", " 处")});
  if (auto chain = chain_text(item, l)) lines.push_back({l.t("Log Seal", "日志校验"), *chain});
  if (auto order = time_text(item, l)) lines.push_back({l.t("Order", "顺序"), *order});
  // Who wrote the entry can be told only with a connection to compare against and a recorded pid,
  // so a null connection simply drops this line.
  if (connection && item.daemon_pid) {
    const std::string pid = std::to_string(*item.daemon_pid);
    auto elsewhere = writer_text(item, *connection, l);
    lines.push_back({l.t("Written By", "写入者"),
                     elsewhere ? *elsewhere : l.t("quarrin-core, pid " + pid, "quarrin-core，进程 " + pid)});
  }
  return lines;
}

// Gives a text only when the connection reports the entry as written elsewhere; nullopt lets
// inspector_lines name quarrin-core and the pid instead.
std::optional<std::string> writer_text(const McpAuditLogItem& item, const StoreConnection& connection,
                                       const LanguageStore& l) {
  const auto elsewhere = connection.written_elsewhere(item);
  if (!elsewhere) return std::nullopt;
  const std::string pid = std::to_string(elsewhere->pid);
  // A pid of 0 stands for an unknown one here and selects the wording without a number.
  std::string text = elsewhere->pid
                         ? l.t("Written by another background service (pid " + pid + "), not one this window started",
                               "由另一个后台服务（进程 " + pid + "）写入，不是此窗口启动的服务")
                         : l.t("Written by another background service, not one this window started",
                               "由另一个后台服务写入，不是此窗口启动的服务");
  // For a user-approved entry the suffix makes clear whose approval it was, since the decision
  // alone would read as the approval of this window's user.
  if (item.decision == PolicyDecision::UserApproved) {
    text +=
        l.t(": approved by that service's own application, not by you", "：由那个服务自己的应用批准，而不是由你批准");
  }
  return text;
}

std::string inspector_input(const McpAuditLogItem& item) {
  // Line feeds and tabs are kept as they are so that multi-line commands keep their layout; the
  // names in rows and inspector lines are revealed without these exceptions.
  return reveal_hidden(item.raw_input, {.keep_line_feeds = true, .keep_tabs = true});
}

std::optional<std::string> inspector_output(const McpAuditLogItem& item) {
  // An absent and an empty preview are treated alike, so a caller that gets a value has recorded
  // output to show.
  if (!item.output_preview || item.output_preview->empty()) return std::nullopt;
  return reveal_hidden(*item.output_preview, {.keep_line_feeds = true, .keep_tabs = true});
}

// changed_after is the last row before the change: 41 gives "after row 41", 0 or less means the
// change starts at the first row, and no value means there is nothing to report.
std::optional<std::string> changed_outside_text(std::optional<std::int64_t> changed_after, const LanguageStore& l) {
  if (!changed_after) return std::nullopt;
  if (*changed_after <= 0) {
    return l.t("The log was changed outside Quarrin from its first row: rows were changed, added or removed.",
               "日志从第一行起被 Quarrin 以外的程序改动：有行被修改、添加或删除。");
  }
  const std::string row = std::to_string(*changed_after);
  return l.t("The log was changed outside Quarrin after row " + row + ": rows were changed, added or removed.",
             "日志在第 " + row + " 行之后被 Quarrin 以外的程序改动：有行被修改、添加或删除。");
}

// An intact entry has no text, which keeps the inspector's seal line for entries with something to
// tell.
std::optional<std::string> chain_text(const McpAuditLogItem& item, const LanguageStore& l) {
  switch (item.chain) {
    case protocol::AuditChain::Intact: return std::nullopt;
    case protocol::AuditChain::Changed:
      return l.t("Changed outside Quarrin, or follows rows that were",
                 "已被 Quarrin 以外的程序改动，或其前面的行被改动");
    case protocol::AuditChain::RemovedAfter:
      return l.t(
          "Rows written after this one are not in the store: an earlier copy was put back, or they were "
          "removed outside Quarrin",
          "此行之后写入的行不在存储中：存储被换回了较早的副本，或这些行已被 Quarrin 以外的程序删除");
  }
  // Reached only for a value outside the listed cases, which then shows no seal line either.
  return std::nullopt;
}

std::optional<std::string> time_text(const McpAuditLogItem& item, const LanguageStore& l) {
  if (!item.time_runs_back) return std::nullopt;
  return l.t("Dated before rows written ahead of it: its writer's clock was set back, or it says so",
             "日期早于在它之前写入的行：写入者的时钟被调回了，或它自称如此");
}

std::string footer_text(std::size_t shown, const LanguageStore& l) {
  return l.t("Showing ", "显示 ") + std::to_string(shown) + l.t(" event(s)", " 条事件");
}

std::string empty_list_text(bool loading, const LanguageStore& l) {
  return loading ? l.t("Loading audit logs...", "正在加载审计日志...")
                 : l.t("No matching MCP audit entries", "没有匹配的 MCP 审计记录");
}

// The error text is appended untranslated after the translated lead.
std::string load_failed_toast(const std::string& error) {
  return TL("Failed to load audit logs: ", "加载审计日志失败：") + error;
}

}  // namespace quarrin::app::oversight

#pragma once
// The audit log sheet's logic: the four filters (host, risk and decision go to the daemon with
// each reload; the free text narrows only here), the fingerprint that tells a changed list
// without comparing it, the reload generations that let only the newest reload touch the view,
// the entry the inspector shows, what each row and inspector line says, and what the list says
// of a log changed outside Quarrin.
//
// The text filter is case-insensitive without a locale and searches, in order, the client name,
// tool name, host name, raw input and output preview; a query with a space also matches across
// two neighbouring fields (the five joined by single spaces). Transport, host id, environment and
// session id are never searched. Folded texts are kept per entry id, so a keystroke costs one pass
// over at most the store's 1,000 rows.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarrin/app/records/records.hpp"

namespace quarrin::app {
class LanguageStore;
class StoreConnection;
}  // namespace quarrin::app

namespace quarrin::app::oversight {

inline constexpr std::uint64_t kAuditReloadLimit = 500;

struct AuditFilters {
  std::optional<std::string> host_id;
  std::optional<RiskLevel> risk;
  std::optional<PolicyDecision> decision;
  std::string search;

  // What a reload (and the daemon's export) asks for: the three filters, limit 500.
  AuditQuery query() const;
  // The search without surrounding white space and line breaks is not empty.
  bool search_active() const;
};

class AuditFilter {
 public:
  AuditFilter();
  ~AuditFilter();
  AuditFilter(const AuditFilter&) = delete;
  AuditFilter& operator=(const AuditFilter&) = delete;

  // The entries that pass, in the list's order.
  std::vector<McpAuditLogItem> apply(const std::vector<McpAuditLogItem>& logs, const AuditFilters& filters);
  bool matches(const McpAuditLogItem& item, const AuditFilters& filters);

 private:
  struct Folded;
  const Folded& folded(const McpAuditLogItem& item);
  std::map<std::int64_t, std::unique_ptr<Folded>> cache_;
};

// Count, first id and last id: every prepended entry and every different reload changes it.
struct AuditFingerprint {
  std::size_t count = 0;
  std::optional<std::int64_t> first_id;
  std::optional<std::int64_t> last_id;

  static AuditFingerprint of(const std::vector<McpAuditLogItem>& logs);
  friend bool operator==(const AuditFingerprint&, const AuditFingerprint&) = default;
};

// Only the newest reload may change the list, the loading flag or report a failure.
class ReloadGenerations {
 public:
  std::uint64_t begin() noexcept { return ++current_; }
  bool is_current(std::uint64_t generation) const noexcept { return generation == current_; }
  // Makes every reload begun so far stale (the sheet goes).
  void invalidate() noexcept { ++current_; }

 private:
  std::uint64_t current_ = 0;
};

// The entry whose id is selected, else the first displayed one; none for an empty list.
const McpAuditLogItem* resolve_selected(const std::vector<McpAuditLogItem>& shown,
                                        std::optional<std::int64_t> selected);

// ---- texts ------------------------------------------------------------------------------------

struct AuditRow {
  std::string time;                      // "yyyy-MM-dd HH:mm:ss", local
  std::string client;                    // hidden characters written out
  std::string transport;                 // likewise
  std::string tool;                      // likewise
  std::optional<HostEnv> env;            // when host_env, lower-cased, names one
  std::string host;                      // the host name or "—"
  std::optional<std::string> redacted;   // the count, when 1 or more
  std::optional<std::string> exit_code;  // "—" for a command that ran and ended without a status
  bool exit_ok = false;                  // 0: teal, else crimson
  std::optional<std::string> duration;   // "12 ms"
};
AuditRow audit_row(const McpAuditLogItem& item);

// ---- the table's columns --------------------------------------------------------------------------

// Widths of the table's columns, in pixels, and its padding at either end; the client, tool and
// host columns bend with the room (audit_columns), the gap before the result takes what is left.
inline constexpr int kAuditTime = 134, kAuditClient = 160, kAuditTool = 124, kAuditHost = 115, kAuditRisk = 38,
                     kAuditDecision = 84, kAuditResult = 112, kAuditPad = 8;
// What the rows shown need of the client, tool and host columns to show their texts whole (a
// client's name with its transport tag, a host's name after its environment badge), as they are
// painted; none measured: 0.
struct AuditColumnNeeds {
  int client = 0;
  int tool = 0;
  int host = 0;
};
struct AuditColumns {
  int client = kAuditClient;
  int tool = kAuditTool;
  int host = kAuditHost;
  friend bool operator==(const AuditColumns&, const AuditColumns&) = default;
};
// The three columns in a row `width` wide. The client's longest name shown gets its width first
// (an agent's name is often long): from the room beyond the columns' own widths, then from what
// the tool and the host hold beyond their own texts. Then the host's text, then the client again
// with what is left. A narrow table shortens the tool, then the host, to their texts and then to
// 64 px (their texts are elided) before the decision could run into the result.
AuditColumns audit_columns(int width, const AuditColumnNeeds& needs);

struct InspectorLine {
  std::string label;
  std::string value;
};
// With `connection`, a line naming the quarrin-core that wrote the row, when the row names it.
std::vector<InspectorLine> inspector_lines(const McpAuditLogItem& item, const LanguageStore& language,
                                           const StoreConnection* connection = nullptr);
// Hidden characters written out, line breaks and tabs kept.
std::string inspector_input(const McpAuditLogItem& item);
// None when there is no preview or it is empty.
std::optional<std::string> inspector_output(const McpAuditLogItem& item);

// The strip over the list when the log was changed outside Quarrin (the daemon's seals of its
// rows fail after row `changed_after`); none while they all hold.
std::optional<std::string> changed_outside_text(std::optional<std::int64_t> changed_after,
                                                const LanguageStore& language);
// What a row's mark and the inspector say of a row whose seal fails; none for an intact row.
std::optional<std::string> chain_text(const McpAuditLogItem& item, const LanguageStore& language);
// What a row's mark and the inspector say of a row dated before rows written ahead of it; none for
// a row whose time follows theirs.
std::optional<std::string> time_text(const McpAuditLogItem& item, const LanguageStore& language);
// What a row's mark and the inspector say of a row written by a quarrin-core other than the
// window's own (`connection`'s written_elsewhere): who, and for an approved one whose approval it
// was; none for a row of the window's own, or one that names no writer.
std::optional<std::string> writer_text(const McpAuditLogItem& item, const StoreConnection& connection,
                                       const LanguageStore& language);

std::string footer_text(std::size_t shown, const LanguageStore& language);
std::string empty_list_text(bool loading, const LanguageStore& language);
std::string load_failed_toast(const std::string& error);

}  // namespace quarrin::app::oversight

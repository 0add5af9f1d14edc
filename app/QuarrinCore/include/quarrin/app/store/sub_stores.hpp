#pragma once
// Small observable stores owned by the application store, for views that need only them: SFTP
// transfers, the pending-approval badge, the MCP audit log, and the port forwards' live statuses
// with the counts their badges show. Each compares before it writes: an unchanged value is not
// announced. Main thread only.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quarrin/app/records/records.hpp"
#include "quarrin/app/records/store_changes.hpp"
#include "quarrin/app/support/published.hpp"

namespace quarrin::app {

class SftpTransferStore {
 public:
  static constexpr std::size_t kMaxCompletedHistoryCount = 50;

  // Newest first-seen transfer at the front.
  Published<std::vector<SftpTransferProgress>> transfers;

  // A new transfer goes to the front; a known one is updated in place (never moved); then the
  // finished transfers beyond the 50 nearest the front are dropped. An identical report changes
  // nothing.
  void upsert(const SftpTransferProgress& progress);

  // Completed, or failed (an error text, even an empty one).
  static bool is_finished(const SftpTransferProgress& progress) noexcept {
    return progress.completed || progress.error.has_value();
  }
};

class ApprovalBadgeStore {
 public:
  Published<std::int64_t> pending_count{0};

  // Negative counts as 0.
  void update(std::int64_t count);
};

class AuditLogStore {
 public:
  static constexpr std::size_t kMaxRetainedCount = 1000;

  // Newest first. A whole assignment (an audit query's rows) is not capped.
  Published<std::vector<McpAuditLogItem>> logs;
  // Set by the last reload when the log was changed outside Quarrin: the last row before the
  // change (each row's `chain` says which rows fail).
  Published<std::optional<std::int64_t>> changed_after;

  // One row at the front (also one whose id is already listed); the oldest rows beyond 1,000
  // are dropped; announced once.
  void prepend(const McpAuditLogItem& item);
};

// What quarrin-core found another program changed in its store while it ran, whole as it last
// said (the strip names it until the person closes it, and again when more is found).
class StoreChangesStore {
 public:
  Published<StoreChangedOutside> found;
  Published<StoreChangedOutside> dismissed;  // what was found when the person closed the strip

  // True while something was found that the person has not closed the strip on.
  bool unseen() const { return !found->empty() && *found != *dismissed; }
  void dismiss() { dismissed.assign_if_changed(*found); }

  // What this window's own daemon holds of its store (store.kept_changed), kept here for as long
  // as the window runs and handed back at each attach (store.compare_kept): a program that edits
  // the store and the daemon's record beside the data folder while the daemon is stopped does not
  // reach it. None until the first daemon of this window sent it.
  std::optional<StoreKeptRecord> kept;
  // The host `id` as this window saved it (its protection), or removed (no `env`), in `kept`.
  void note_saved_host(const std::string& id, std::optional<std::string> env = {}, bool mcp_enabled = false,
                       std::optional<std::string> policy = {}) {
    if (kept) kept->hosts = kept_hosts_with(kept->hosts, id, std::move(env), mcp_enabled, std::move(policy));
  }
};

class PortForwardBadgeStore {
 public:
  Published<std::int64_t> active_count{0};   // live: active or reconnecting
  Published<std::int64_t> running_count{0};  // starting, active or reconnecting
  Published<std::set<std::string>> active_host_ids;
  Published<std::set<std::string>> running_rule_ids;
  Published<std::set<std::string>> error_rule_ids;

  void update(std::int64_t active, std::int64_t running, std::set<std::string> active_hosts,
              std::set<std::string> running_rules, std::set<std::string> error_rules);
};

// The live status of each port-forward rule, by rule id. A stopped rule has no entry.
class PortForwardStatusStore {
 public:
  // Without a badge store, one of its own.
  explicit PortForwardStatusStore(std::shared_ptr<PortForwardBadgeStore> badges = nullptr);

  Published<std::map<std::string, PortForwardRuntimeStatus>> statuses;
  Published<std::int64_t> active_count{0};
  Published<std::set<std::string>> active_host_ids;

  PortForwardBadgeStore& badge_store() const noexcept { return *badges_; }
  const std::shared_ptr<PortForwardBadgeStore>& badge_store_ptr() const noexcept { return badges_; }

  std::optional<PortForwardRuntimeStatus> status(const std::string& id) const;
  // A stopped report removes the rule's entry; an identical one changes nothing.
  void upsert(const PortForwardRuntimeStatus& status);
  // The map becomes the given statuses (stopped ones skipped, a later one of an id winning).
  void replace_all(const std::vector<PortForwardRuntimeStatus>& list);
  void remove(const std::string& id);
  void remove_all_for_host(const std::string& host_id);
  void clear();

 private:
  void recompute_derived();
  std::shared_ptr<PortForwardBadgeStore> badges_;
};

}  // namespace quarrin::app

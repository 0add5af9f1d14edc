/*
 * Applies incoming updates to observable values: transfer progress, the approval count, audit
 * entries and port-forward states. Where a value can repeat, it is compared first and an unchanged
 * one is not written again. For port forwards the status map is the source of truth: after a
 * change to it, recompute_derived rebuilds the counts and id sets and hands them on to the badge
 * store.
 */
#include "quarrin/app/store/sub_stores.hpp"

#include <algorithm>

#include "quarrin/app/records/port_forward.hpp"

namespace quarrin::app {

// ---- SFTP transfers ----

void SftpTransferStore::upsert(const SftpTransferProgress& progress) {
  const auto& list = transfers.get();
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const SftpTransferProgress& t) { return t.transfer_id == progress.transfer_id; });
  // A new transfer goes to the front, a known one is overwritten where it stands, and an equal one
  // causes no write.
  if (it == list.end()) {
    transfers.modify([&](auto& v) { v.insert(v.begin(), progress); });
  } else if (!(*it == progress)) {
    const auto index = static_cast<std::size_t>(it - list.begin());
    transfers.modify([&](auto& v) { v[index] = progress; });
  }
  // Finished transfers beyond the 50 nearest the front; in-progress ones never count.
  std::vector<std::size_t> surplus;
  std::size_t finished = 0;
  for (std::size_t i = 0; i < transfers->size(); ++i) {
    // The short circuit keeps running transfers out of the count. With 52 finished entries, the
    // 51st and 52nd in list order are recorded.
    if (is_finished((*transfers)[i]) && ++finished > kMaxCompletedHistoryCount) surplus.push_back(i);
  }
  if (surplus.empty()) return;
  transfers.modify([&](auto& v) {
    // Erases from the highest index down, because each erase shifts what follows. For indexes 3
    // and 5, erasing 3 first would leave the old element 5 at 4.
    for (auto i = surplus.rbegin(); i != surplus.rend(); ++i) v.erase(v.begin() + static_cast<std::ptrdiff_t>(*i));
  });
}

// ---- approval badge ----

void ApprovalBadgeStore::update(std::int64_t count) {
  pending_count.assign_if_changed(std::max<std::int64_t>(count, 0));
}

// ---- audit log ----

void AuditLogStore::prepend(const McpAuditLogItem& item) {
  logs.modify([&](auto& v) {
    v.insert(v.begin(), item);
    // New items enter at the front, so the cut at the tail drops those that were added earliest.
    if (v.size() > kMaxRetainedCount) v.resize(kMaxRetainedCount);
  });
}

// ---- port forwards ----

void PortForwardBadgeStore::update(std::int64_t active, std::int64_t running, std::set<std::string> active_hosts,
                                   std::set<std::string> running_rules, std::set<std::string> error_rules) {
  active_count.assign_if_changed(std::max<std::int64_t>(active, 0));
  running_count.assign_if_changed(std::max<std::int64_t>(running, 0));
  active_host_ids.assign_if_changed(std::move(active_hosts));
  running_rule_ids.assign_if_changed(std::move(running_rules));
  error_rule_ids.assign_if_changed(std::move(error_rules));
}

// A null argument is replaced by a fresh store, so badges_ can be dereferenced later without a
// check.
PortForwardStatusStore::PortForwardStatusStore(std::shared_ptr<PortForwardBadgeStore> badges)
    : badges_(badges ? std::move(badges) : std::make_shared<PortForwardBadgeStore>()) {}

std::optional<PortForwardRuntimeStatus> PortForwardStatusStore::status(const std::string& id) const {
  auto it = statuses->find(id);
  if (it == statuses->end()) return std::nullopt;
  return it->second;
}

void PortForwardStatusStore::upsert(const PortForwardRuntimeStatus& status) {
  // Stopped forwards are not kept in the map: such a status removes its entry. A lookup that gives
  // nullopt therefore means stopped or unknown.
  if (status.state == PortForwardState::Stopped) {
    if (!statuses->contains(status.id)) return;
    statuses.modify([&](auto& m) { m.erase(status.id); });
  } else {
    auto it = statuses->find(status.id);
    if (it != statuses->end() && it->second == status) return;
    statuses.modify([&](auto& m) { m[status.id] = status; });
  }
  recompute_derived();
}

void PortForwardStatusStore::replace_all(const std::vector<PortForwardRuntimeStatus>& list) {
  std::map<std::string, PortForwardRuntimeStatus> next;
  for (const auto& s : list) {
    // If an id occurs twice, the later entry that is not stopped wins; a stopped one is skipped
    // and does not remove an earlier entry.
    if (s.state != PortForwardState::Stopped) next[s.id] = s;
  }
  if (statuses.assign_if_changed(std::move(next))) recompute_derived();
}

void PortForwardStatusStore::remove(const std::string& id) {
  if (!statuses->contains(id)) return;
  statuses.modify([&](auto& m) { m.erase(id); });
  recompute_derived();
}

void PortForwardStatusStore::remove_all_for_host(const std::string& host_id) {
  if (statuses.modify_if_changed(
          [&](auto& m) { std::erase_if(m, [&](const auto& e) { return e.second.host_id == host_id; }); }))
    recompute_derived();
}

void PortForwardStatusStore::clear() {
  if (statuses.assign_if_changed({})) recompute_derived();
}

// Counts from the whole map instead of adjusting old totals, so it must run after the map has
// changed. Two live forwards on one host give an active count of 2 but a single host id.
void PortForwardStatusStore::recompute_derived() {
  std::int64_t live = 0;
  std::set<std::string> hosts, running, failed;
  for (const auto& [id, s] : *statuses) {
    if (is_live(s.state)) {
      ++live;
      hosts.insert(s.host_id);
    }
    if (is_running(s.state)) running.insert(id);
    if (s.state == PortForwardState::Error) failed.insert(id);
  }
  active_count.assign_if_changed(live);
  active_host_ids.assign_if_changed(hosts);
  // The size has to be read before the set is moved into the badge update on the next line.
  const auto running_count = static_cast<std::int64_t>(running.size());
  badges_->update(live, running_count, std::move(hosts), std::move(running), std::move(failed));
}

}  // namespace quarrin::app

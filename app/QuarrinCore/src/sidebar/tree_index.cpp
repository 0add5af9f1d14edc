#include "quarrin/app/sidebar/tree_index.hpp"

#include <QCollator>
#include <QLocale>
#include <QString>

#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "quarrin/app/records/session_ids.hpp"

namespace quarrin::app::sidebar {

namespace {

// Sort keys of names folded first: some locales' collations (the C locale's among them) still
// order by letter case.
template <class T>
std::vector<QCollatorSortKey> name_keys(const std::vector<T>& items) {
  QCollator collator(QLocale::system());
  collator.setCaseSensitivity(Qt::CaseInsensitive);
  std::vector<QCollatorSortKey> keys;
  keys.reserve(items.size());
  for (const auto& item : items) keys.push_back(collator.sortKey(QString::fromStdString(item.name).toCaseFolded()));
  return keys;
}

template <class T, class Less>
void stable_sort_by(std::vector<T>& items, Less less) {
  if (items.size() < 2) return;
  std::vector<std::size_t> order(items.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), less);
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (std::size_t i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

const std::vector<FolderItem> kNoFolders;
const std::vector<HostItem> kNoHosts;

}  // namespace

const SidebarTreeIndex& SidebarTreeIndex::empty() {
  static const SidebarTreeIndex index;
  return index;
}

const std::vector<FolderItem>& SidebarTreeIndex::child_folders(const FolderKey& parent) const {
  auto it = folders_by_parent.find(parent);
  return it == folders_by_parent.end() ? kNoFolders : it->second;
}

const std::vector<HostItem>& SidebarTreeIndex::hosts_in(const FolderKey& folder) const {
  auto it = hosts_by_folder.find(folder);
  return it == hosts_by_folder.end() ? kNoHosts : it->second;
}

void sort_hosts_by_name(std::vector<HostItem>& hosts) {
  const auto keys = name_keys(hosts);
  stable_sort_by(hosts, [&](std::size_t a, std::size_t b) { return keys[a].compare(keys[b]) < 0; });
}

void sort_folders(std::vector<FolderItem>& folders) {
  const auto keys = name_keys(folders);
  stable_sort_by(folders, [&](std::size_t a, std::size_t b) {
    if (folders[a].sort_order != folders[b].sort_order) return folders[a].sort_order < folders[b].sort_order;
    return keys[a].compare(keys[b]) < 0;
  });
}

std::pair<std::map<FolderKey, std::vector<FolderItem>>, std::map<FolderKey, std::vector<HostItem>>>
SidebarTreeIndexCache::build_structure(const std::vector<FolderItem>& folders, const std::vector<HostItem>& hosts) {
  std::unordered_map<std::string, std::size_t> position;
  position.reserve(folders.size() + 1);
  for (std::size_t i = 0; i < folders.size(); ++i) position.try_emplace(folders[i].id, i);

  // Each folder's parent among the saved folders (none for a root, a missing parent or itself).
  std::vector<std::optional<std::size_t>> parent(folders.size());
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const auto& p = folders[i].parent_id;
    if (!p || *p == folders[i].id) continue;
    if (auto it = position.find(*p); it != position.end()) parent[i] = it->second;
  }
  // Folders on a loop of parent links become roots: walked once each, a walk that meets its own
  // trail again has found a loop, and every folder from that point on lies on it.
  std::vector<bool> on_loop(folders.size(), false);
  std::vector<std::uint8_t> state(folders.size(), 0);  // 0 new, 1 on the current walk, 2 done
  std::vector<std::size_t> trail;
  for (std::size_t start = 0; start < folders.size(); ++start) {
    trail.clear();
    std::optional<std::size_t> at = start;
    while (at && state[*at] == 0) {
      state[*at] = 1;
      trail.push_back(*at);
      at = parent[*at];
    }
    if (at && state[*at] == 1) {
      auto from = std::find(trail.begin(), trail.end(), *at);
      for (auto it = from; it != trail.end(); ++it) on_loop[*it] = true;
    }
    for (std::size_t i : trail) state[i] = 2;
  }

  std::map<FolderKey, std::vector<FolderItem>> folders_by_parent;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const FolderKey key = parent[i] && !on_loop[i] ? folders[i].parent_id : std::nullopt;
    folders_by_parent[key].push_back(folders[i]);
  }
  for (auto& [key, list] : folders_by_parent) sort_folders(list);

  std::map<FolderKey, std::vector<HostItem>> hosts_by_folder;
  for (const auto& host : hosts) {
    const FolderKey key = host.folder_id && position.contains(*host.folder_id) ? host.folder_id : std::nullopt;
    hosts_by_folder[key].push_back(host);
  }
  for (auto& [key, list] : hosts_by_folder) sort_hosts_by_name(list);
  return {std::move(folders_by_parent), std::move(hosts_by_folder)};
}

SessionStatusSummary SidebarTreeIndexCache::build_session_status(const SessionMap& sessions) {
  SessionStatusSummary out;
  for (const auto& [id, info] : sessions) {
    const bool local = is_local(info);
    switch (info.state) {
      case SessionState::Connected:
        ++out.active_connected_session_count;
        if (local)
          ++out.active_local_session_count;
        else
          out.connected_host_ids.insert(info.host_id);
        break;
      case SessionState::Connecting:
      case SessionState::Reconnecting:
        if (!local) out.connecting_host_ids.insert(info.host_id);
        break;
      case SessionState::Error:
        if (!local) out.error_host_ids.insert(info.host_id);
        break;
      case SessionState::Disconnected: break;
    }
  }
  return out;
}

bool SidebarTreeIndexCache::sessions_match(const SessionMap& sessions) const {
  if (sessions.size() != last_session_snapshots_.size()) return false;
  // Both maps are ordered by id: one walk side by side.
  auto snap = last_session_snapshots_.begin();
  for (const auto& [id, info] : sessions) {
    if (snap->first != id) return false;
    const SessionSnapshot& s = snap->second;
    if (s.state != info.state || s.is_local != is_local(info) || s.host_id != info.host_id) return false;
    ++snap;
  }
  return true;
}

const SidebarTreeIndex& SidebarTreeIndexCache::index(const std::vector<FolderItem>& folders,
                                                     const std::vector<HostItem>& hosts, const SessionMap& sessions) {
  const bool structure = !has_built_ || folders != last_folders_ || hosts != last_hosts_;
  const bool status = !has_built_ || !sessions_match(sessions);
  if (structure) {
    auto [by_parent, by_folder] = build_structure(folders, hosts);
    last_folders_ = folders;
    last_hosts_ = hosts;
    retired_folders_ = std::move(cached_.folders_by_parent);
    retired_hosts_ = std::move(cached_.hosts_by_folder);
    cached_.folders_by_parent = std::move(by_parent);
    cached_.hosts_by_folder = std::move(by_folder);
    ++structure_builds_;
  }
  if (status) {
    SessionStatusSummary summary = build_session_status(sessions);
    cached_.connected_host_ids = std::move(summary.connected_host_ids);
    cached_.connecting_host_ids = std::move(summary.connecting_host_ids);
    cached_.error_host_ids = std::move(summary.error_host_ids);
    cached_.active_local_session_count = summary.active_local_session_count;
    cached_.active_connected_session_count = summary.active_connected_session_count;
    last_session_snapshots_.clear();
    for (const auto& [id, info] : sessions)
      last_session_snapshots_.emplace_hint(last_session_snapshots_.end(), id,
                                           SessionSnapshot{info.host_id, is_local(info), info.state});
    ++status_builds_;
  }
  has_built_ = true;
  return cached_;
}

}  // namespace quarrin::app::sidebar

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

QCollator name_collator() {
  QCollator collator(QLocale::system());
  collator.setCaseSensitivity(Qt::CaseInsensitive);
  return collator;
}

QCollatorSortKey name_key(const QCollator& collator, const std::string& name) {
  return collator.sortKey(QString::fromStdString(name).toCaseFolded());
}

// The folders' structure as build_structure() gives it, with each host's name key given.
std::pair<std::map<FolderKey, std::vector<FolderItem>>, std::map<FolderKey, std::vector<HostItem>>> assemble(
    const std::vector<FolderItem>& folders, const std::vector<HostItem>& hosts,
    const std::vector<QCollatorSortKey>& host_keys);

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
  const QCollator collator = name_collator();
  std::vector<QCollatorSortKey> keys;
  keys.reserve(hosts.size());
  for (const auto& host : hosts) keys.push_back(name_key(collator, host.name));
  return assemble(folders, hosts, keys);
}

namespace {

std::pair<std::map<FolderKey, std::vector<FolderItem>>, std::map<FolderKey, std::vector<HostItem>>> assemble(
    const std::vector<FolderItem>& folders, const std::vector<HostItem>& hosts,
    const std::vector<QCollatorSortKey>& host_keys) {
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

  // Positions per folder first (by the folder's place in the list, the ungrouped hosts last),
  // ordered by their names' keys (ties in the store's order), so that each host is copied once,
  // straight to its place.
  std::vector<std::vector<std::size_t>> positions(folders.size() + 1);
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const auto& host = hosts[i];
    std::size_t group = folders.size();
    if (host.folder_id)
      if (auto it = position.find(*host.folder_id); it != position.end()) group = it->second;
    positions[group].push_back(i);
  }
  std::map<FolderKey, std::vector<HostItem>> hosts_by_folder;
  for (std::size_t group = 0; group < positions.size(); ++group) {
    auto& order = positions[group];
    if (order.empty()) continue;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return host_keys[a].compare(host_keys[b]) < 0; });
    auto& list = hosts_by_folder[group < folders.size() ? FolderKey(folders[group].id) : std::nullopt];
    list.reserve(order.size());
    for (std::size_t i : order) list.push_back(hosts[i]);
  }
  return {std::move(folders_by_parent), std::move(hosts_by_folder)};
}

}  // namespace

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

FolderKey SidebarTreeIndexCache::host_key(const HostItem& host) const {
  return host.folder_id && folder_ids_.contains(*host.folder_id) ? host.folder_id : std::nullopt;
}

void SidebarTreeIndexCache::rebuild_structure(const std::vector<FolderItem>& folders,
                                              const std::vector<HostItem>& hosts) {
  // Names seen before keep their keys: a rebuild computes keys only for new names.
  const QCollator collator = name_collator();
  if (key_by_name_.size() > 2 * hosts.size() + 64) key_by_name_.clear();
  std::vector<QCollatorSortKey> keys;
  keys.reserve(hosts.size());
  for (const auto& host : hosts) {
    auto it = key_by_name_.find(host.name);
    if (it == key_by_name_.end()) it = key_by_name_.emplace(host.name, name_key(collator, host.name)).first;
    keys.push_back(it->second);
  }
  auto [by_parent, by_folder] = assemble(folders, hosts, keys);
  // What the view may still point at stays until the next structure change.
  retired_lists_.clear();
  retired_folders_ = std::move(cached_.folders_by_parent);
  retired_hosts_ = std::move(cached_.hosts_by_folder);
  retired_last_hosts_ = std::move(last_hosts_);
  cached_.folders_by_parent = std::move(by_parent);
  cached_.hosts_by_folder = std::move(by_folder);
  last_folders_ = folders;
  last_hosts_ = hosts;
  host_keys_ = std::move(keys);
  // What a host edited in place needs is made when one is (not before a new list's first paint).
  ids_ready_ = false;
  last_patch_.reset();
}

void SidebarTreeIndexCache::build_ids() {
  folder_ids_.clear();
  for (const auto& f : last_folders_) folder_ids_.insert(f.id);
  position_of_id_.clear();
  position_of_id_.reserve(last_hosts_.size());
  for (std::size_t i = 0; i < last_hosts_.size(); ++i) {
    if (!position_of_id_.emplace(last_hosts_[i].id, i).second) {
      position_of_id_.clear();  // repeated ids: every change rebuilds
      break;
    }
  }
  ids_ready_ = true;
}

bool SidebarTreeIndexCache::patch_hosts(const std::vector<HostItem>& hosts, const std::vector<std::size_t>& changed) {
  // Edits keep each host's id at its position, so these stay right until the next rebuild.
  if (!ids_ready_) build_ids();
  if (position_of_id_.size() != last_hosts_.size()) return false;
  for (std::size_t p : changed)
    if (hosts[p].id != last_hosts_[p].id) return false;
  const QCollator collator = name_collator();
  // The lists the view may still point at are kept whole; the live index takes edited copies.
  retired_lists_.clear();
  retired_folders_.clear();
  retired_hosts_.clear();
  std::set<FolderKey> copied;
  auto live_list = [&](const FolderKey& key) -> std::vector<HostItem>& {
    auto& list = cached_.hosts_by_folder[key];
    if (copied.insert(key).second && !list.empty()) {
      retired_lists_.push_back(std::move(list));
      list = retired_lists_.back();
    }
    return list;
  };
  for (std::size_t p : changed) {
    const HostItem& old = last_hosts_[p];
    const FolderKey from = host_key(old);
    auto& source = live_list(from);
    auto at = std::find_if(source.begin(), source.end(), [&](const HostItem& h) { return h.id == old.id; });
    if (at != source.end()) source.erase(at);
    if (source.empty()) cached_.hosts_by_folder.erase(from);

    last_hosts_[p] = hosts[p];
    const HostItem& now = last_hosts_[p];
    auto it = key_by_name_.find(now.name);
    if (it == key_by_name_.end()) it = key_by_name_.emplace(now.name, name_key(collator, now.name)).first;
    host_keys_[p] = it->second;
    // Its place: after every host whose name orders first or equal and comes earlier in the store.
    auto& target = live_list(host_key(now));
    const auto place = std::upper_bound(target.begin(), target.end(), p, [&](std::size_t pos, const HostItem& h) {
      const std::size_t hp = position_of_id_.at(h.id);
      const int c = host_keys_[pos].compare(host_keys_[hp]);
      return c < 0 || (c == 0 && pos < hp);
    });
    target.insert(place, now);
  }
  last_patch_ = changed;
  return true;
}

const SidebarTreeIndex& SidebarTreeIndexCache::index(const std::vector<FolderItem>& folders,
                                                     const std::vector<HostItem>& hosts, const SessionMap& sessions,
                                                     Versions versions) {
  const std::optional<Versions> last = last_versions_;
  last_versions_.reset();
  if (!has_built_ || !last) {
    index(folders, hosts, sessions);
  } else {
    // Only the inputs stored since are compared; the others are what the cache already holds.
    const bool lists = versions.folders != last->folders || versions.hosts != last->hosts;
    const bool sessions_stored = versions.sessions != last->sessions;
    if (lists || sessions_stored) update(folders, hosts, sessions, lists, sessions_stored);
  }
  last_versions_ = versions;
  return cached_;
}

const SidebarTreeIndex& SidebarTreeIndexCache::index(const std::vector<FolderItem>& folders,
                                                     const std::vector<HostItem>& hosts, const SessionMap& sessions) {
  last_versions_.reset();
  update(folders, hosts, sessions, true, true);
  return cached_;
}

void SidebarTreeIndexCache::update(const std::vector<FolderItem>& folders, const std::vector<HostItem>& hosts,
                                   const SessionMap& sessions, bool check_lists, bool check_sessions) {
  bool structure = !has_built_ || (check_lists && (folders != last_folders_ || hosts.size() != last_hosts_.size()));
  // Hosts edited in place (same count, same folders) are found in one pass and moved alone.
  std::vector<std::size_t> changed;
  if (!structure && check_lists) {
    for (std::size_t i = 0; i < hosts.size(); ++i)
      if (hosts[i] != last_hosts_[i]) changed.push_back(i);
  }
  const bool status = !has_built_ || (check_sessions && !sessions_match(sessions));
  if (structure) {
    rebuild_structure(folders, hosts);
    ++structure_builds_;
  } else if (!changed.empty()) {
    if (changed.size() > 64 || !patch_hosts(hosts, changed)) rebuild_structure(folders, hosts);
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
}

}  // namespace quarrin::app::sidebar

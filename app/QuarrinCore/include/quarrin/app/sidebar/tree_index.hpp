#pragma once
// The sidebar's tree, derived from the store's folders, hosts and sessions: the child folders and
// the hosts of every folder (in display order), the hosts with a connected, connecting or failed
// session, and two session counts. The cache keeps the inputs of its last build and rebuilds only
// the half whose inputs changed: the structure (folders and hosts) or the session status. A render
// that changes none of the three inputs costs the three comparisons and nothing else (nothing at
// all for an input whose store count shows it was not stored since). Hosts edited in place (the
// same ids at the same positions, the folders as they were) are moved alone to their new places
// instead of the structure being built again, and names keep their collation keys across builds.
//
// Folders whose parent links loop back to themselves (A under B, B under A: possible after an
// import or a sync, never from the sidebar) are shown as top-level folders, so that nothing saved
// becomes unreachable. Main thread only; nothing here takes a lock.
#include <QCollatorSortKey>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quarrin/app/records/records.hpp"

namespace quarrin::app::sidebar {

// A folder id, or none for the top level (root folders, ungrouped hosts).
using FolderKey = std::optional<std::string>;
using SessionMap = std::map<std::uint32_t, SessionInfo>;

struct SidebarTreeIndex {
  // A key is present only with at least one entry; readers take a missing key as an empty list.
  std::map<FolderKey, std::vector<FolderItem>> folders_by_parent;
  std::map<FolderKey, std::vector<HostItem>> hosts_by_folder;
  std::set<std::string> connected_host_ids;         // a connected session that is not a local shell
  std::set<std::string> connecting_host_ids;        // connecting or reconnecting, not local
  std::set<std::string> error_host_ids;             // in error, not local
  std::int64_t active_local_session_count = 0;      // connected local shells
  std::int64_t active_connected_session_count = 0;  // connected sessions of every kind

  static const SidebarTreeIndex& empty();
  const std::vector<FolderItem>& child_folders(const FolderKey& parent) const;
  const std::vector<HostItem>& hosts_in(const FolderKey& folder) const;

  friend bool operator==(const SidebarTreeIndex&, const SidebarTreeIndex&) = default;
};

struct SessionStatusSummary {
  std::set<std::string> connected_host_ids;
  std::set<std::string> connecting_host_ids;
  std::set<std::string> error_host_ids;
  std::int64_t active_local_session_count = 0;
  std::int64_t active_connected_session_count = 0;
  friend bool operator==(const SessionStatusSummary&, const SessionStatusSummary&) = default;
};

// Ordered under the user's locale with letter case ignored (ties keep their input order).
void sort_hosts_by_name(std::vector<HostItem>& hosts);
void sort_folders(std::vector<FolderItem>& folders);  // sort order, then name

class SidebarTreeIndexCache {
 public:
  struct SessionSnapshot {
    std::string host_id;
    bool is_local = false;
    SessionState state = SessionState::Connecting;
    friend bool operator==(const SessionSnapshot&, const SessionSnapshot&) = default;
  };

  // The index for these inputs, brought up to date. The reference stays valid for the cache's
  // life; the folders and hosts it lists stay where they are until the second structure rebuild
  // after this one, so a view still holding the previous rows can let go of them in its own time.
  const SidebarTreeIndex& index(const std::vector<FolderItem>& folders, const std::vector<HostItem>& hosts,
                                const SessionMap& sessions);
  // The same, for inputs that carry a count of their stores (Published::version()): an input whose
  // count is the one of the last call is not compared again.
  struct Versions {
    std::uint64_t folders = 0, hosts = 0, sessions = 0;
    friend bool operator==(const Versions&, const Versions&) = default;
  };
  const SidebarTreeIndex& index(const std::vector<FolderItem>& folders, const std::vector<HostItem>& hosts,
                                const SessionMap& sessions, Versions versions);

  bool has_built() const noexcept { return has_built_; }
  // The folders and hosts the structure was last built from, and each host's name as the lists
  // order it (the same positions as hosts()).
  const std::vector<FolderItem>& folders() const noexcept { return last_folders_; }
  const std::vector<HostItem>& hosts() const noexcept { return last_hosts_; }
  const std::vector<QCollatorSortKey>& host_name_keys() const noexcept { return host_keys_; }
  // The positions in hosts() that the last structure change touched, when it changed only those
  // hosts in place (same ids at the same positions, folders as they were); none after a rebuild.
  const std::optional<std::vector<std::size_t>>& last_patch() const noexcept { return last_patch_; }
  // How often each half was rebuilt (both count the first build).
  std::uint64_t structure_builds() const noexcept { return structure_builds_; }
  std::uint64_t status_builds() const noexcept { return status_builds_; }

  static std::pair<std::map<FolderKey, std::vector<FolderItem>>, std::map<FolderKey, std::vector<HostItem>>>
  build_structure(const std::vector<FolderItem>& folders, const std::vector<HostItem>& hosts);
  static SessionStatusSummary build_session_status(const SessionMap& sessions);

 private:
  bool sessions_match(const SessionMap& sessions) const;
  void update(const std::vector<FolderItem>& folders, const std::vector<HostItem>& hosts, const SessionMap& sessions,
              bool check_lists, bool check_sessions);
  void rebuild_structure(const std::vector<FolderItem>& folders, const std::vector<HostItem>& hosts);
  // Moves the hosts at these positions to their new places; false (nothing done) when the change
  // is not one of hosts edited in place.
  bool patch_hosts(const std::vector<HostItem>& hosts, const std::vector<std::size_t>& changed);
  FolderKey host_key(const HostItem& host) const;
  // The folder ids and each host's position, for patch_hosts().
  void build_ids();
  const QCollatorSortKey& key_of(const std::string& name);

  std::vector<FolderItem> last_folders_;
  std::vector<HostItem> last_hosts_;
  std::map<std::uint32_t, SessionSnapshot> last_session_snapshots_;
  SidebarTreeIndex cached_;
  std::map<FolderKey, std::vector<FolderItem>> retired_folders_;
  std::map<FolderKey, std::vector<HostItem>> retired_hosts_;
  std::vector<std::vector<HostItem>> retired_lists_;
  std::vector<HostItem> retired_last_hosts_;
  std::vector<QCollatorSortKey> host_keys_;
  std::unordered_map<std::string, QCollatorSortKey> key_by_name_;
  std::unordered_map<std::string, std::size_t> position_of_id_;  // empty when ids repeat
  std::unordered_set<std::string> folder_ids_;
  bool ids_ready_ = false;
  std::optional<std::vector<std::size_t>> last_patch_;
  std::optional<Versions> last_versions_;
  bool has_built_ = false;
  std::uint64_t structure_builds_ = 0;
  std::uint64_t status_builds_ = 0;
};

}  // namespace quarrin::app::sidebar

#pragma once
// The sidebar's tree, derived from the store's folders, hosts and sessions: the child folders and
// the hosts of every folder (in display order), the hosts with a connected, connecting or failed
// session, and two session counts. The cache keeps the inputs of its last build and rebuilds only
// the half whose inputs changed: the structure (folders and hosts) or the session status. A render
// that changes none of the three inputs costs the three comparisons and nothing else.
//
// Folders whose parent links loop back to themselves (A under B, B under A: possible after an
// import or a sync, never from the sidebar) are shown as top-level folders, so that nothing saved
// becomes unreachable. Main thread only; nothing here takes a lock.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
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

  bool has_built() const noexcept { return has_built_; }
  // How often each half was rebuilt (both count the first build).
  std::uint64_t structure_builds() const noexcept { return structure_builds_; }
  std::uint64_t status_builds() const noexcept { return status_builds_; }

  static std::pair<std::map<FolderKey, std::vector<FolderItem>>, std::map<FolderKey, std::vector<HostItem>>>
  build_structure(const std::vector<FolderItem>& folders, const std::vector<HostItem>& hosts);
  static SessionStatusSummary build_session_status(const SessionMap& sessions);

 private:
  bool sessions_match(const SessionMap& sessions) const;

  std::vector<FolderItem> last_folders_;
  std::vector<HostItem> last_hosts_;
  std::map<std::uint32_t, SessionSnapshot> last_session_snapshots_;
  SidebarTreeIndex cached_;
  std::map<FolderKey, std::vector<FolderItem>> retired_folders_;
  std::map<FolderKey, std::vector<HostItem>> retired_hosts_;
  bool has_built_ = false;
  std::uint64_t structure_builds_ = 0;
  std::uint64_t status_builds_ = 0;
};

}  // namespace quarrin::app::sidebar

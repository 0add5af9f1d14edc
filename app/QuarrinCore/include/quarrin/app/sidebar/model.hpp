#pragma once
// The sidebar's list as an item model, for a tree view over it. Rows: section captions, the local
// terminal card, folders (their sub-folders, then their hosts, as children), hosts, the empty-store
// block and the empty-filter message.
//
// Without a filter: "LOCAL", the local card, "FOLDERS" and the folder tree (when there are root
// folders), then the ungrouped-hosts block ("HOSTS (n)", its hosts, or the empty-store block when
// nothing is saved at all). With a filter: the local card when it matches, "MATCHING HOSTS (n)" and
// the matching hosts flat, or the empty-filter message.
//
// render() brings the model up to the store and the sidebar's state. A change of folders, hosts,
// the filter or the language resets it; a change of session states, active forwards, local shell
// count or drop highlight only announces the rows it touches (dataChanged), so hover and scrolling
// survive a session changing state. Which folders are open is the view's to apply (the model
// holds every row, open or not, but the long flat lists at the top level, the ungrouped hosts and
// the matching hosts, are made and announced in batches as the view scrolls to their end). A new
// list (the first one, or one that follows a list without hosts) shows its first screenfuls at
// once: the rows inside folders beyond the first kFirstRows, and what follows them, are made by
// finish_rows(), which the view calls once those first rows are on screen. Main thread only.
#include <QAbstractItemModel>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quarrin/app/records/records.hpp"
#include "quarrin/app/sidebar/filter.hpp"
#include "quarrin/app/sidebar/rows.hpp"
#include "quarrin/app/sidebar/tree_index.hpp"

class QMimeData;

namespace quarrin::app {
class AppStore;
class LanguageStore;
}  // namespace quarrin::app

namespace quarrin::app::sidebar {

class SidebarViewState;

enum class RowKind : std::uint8_t { Caption, LocalCard, Folder, Host, EmptyAssets, EmptyFilter };
enum class CaptionKind : std::uint8_t { Local, Folders, Hosts, Matching };

struct SidebarRow {
  RowKind kind = RowKind::Caption;
  CaptionKind caption = CaptionKind::Local;
  int depth = 0;  // a folder's depth; a host's indent level
  const FolderItem* folder = nullptr;
  const HostItem* host = nullptr;
  bool in_root_block = false;  // part of the ungrouped-hosts block (a drop target for the top level)
  int parent = -1;             // row number of the parent folder, -1 at the top
  int position = 0;            // among its siblings
  int next_of_host = -1;       // the next row of the same host
  std::vector<int> children;
};

class SidebarModel : public QAbstractItemModel {
 public:
  enum Role {
    KindRole = Qt::UserRole + 1,  // RowKind as int
    IdRole,                       // the host's or folder's id
    SubtitleRole,                 // a host's address, the local card's shell line
    StatusRole,                   // StatusMark as int (hosts)
    BadgesRole,                   // TitleBadge values as ints (hosts)
    CountRole,                    // a folder's own hosts, the local card's open shells
    DropTargetRole,               // the row is lit as the target of a drag
    DepthRole,                    // folder depth, host indent level
    ExpandedRole,                 // the folder is open
  };

  SidebarModel(AppStore& store, SidebarViewState& state, LanguageStore& language, QObject* parent = nullptr);

  // Brings the rows up to the store and the sidebar state (the view calls it once per redraw).
  void render();
  // Makes what the filter needs for the lists as they are now, so that the first key typed after
  // a change only searches; true when there was something to make.
  bool prepare_filter();
  // The same a part at a time, about `budget` of work each, going on where the last part stopped;
  // true while some is left. The view makes the parts between its frames while a list loads.
  bool prepare_filter_part(std::chrono::steady_clock::duration budget);
  // Whether rows of the list are still to be made, and makes them all, announcing them as inserted
  // (each folder already shown takes its new rows in one insertion).
  bool rows_pending() const noexcept { return !build_stack_.empty() || tail_pending_; }
  void finish_rows();
  static constexpr std::size_t kFirstRows = 1024;

  const SidebarTreeIndex& tree_index() const noexcept { return *index_; }
  const SidebarTreeIndexCache& cache() const noexcept { return cache_; }
  bool filtered() const noexcept { return filtered_mode_; }
  const std::vector<const HostItem*>& filtered_hosts() const noexcept { return filtered_hosts_; }
  const SidebarHostFilter& host_filter() const noexcept { return filter_; }
  std::uint64_t resets() const noexcept { return resets_; }

  // The row behind an index; null for an invalid one.
  const SidebarRow* row(const QModelIndex& index) const;
  // Every row of a host or a folder, by id.
  QModelIndex index_of_host(const std::string& host_id) const;
  QModelIndex index_of_folder(const std::string& folder_id) const;
  // Every folder row, with its folder's id.
  std::vector<std::pair<std::string, QModelIndex>> folder_rows() const;
  // A row's status and whether the host has an active forward, as the row draws them.
  StatusMark status_of(const HostItem& host) const;
  bool tunnel_active(const HostItem& host) const;

  // Where a drop on this row goes: the folder of a folder row, the top level for a row of the
  // ungrouped-hosts block; none elsewhere (captions, the local card, hosts inside folders, filtered
  // rows).
  std::optional<FolderKey> drop_target(const QModelIndex& index) const;
  // The strings of a drop: the lines of its plain text, blank ones dropped.
  static std::vector<std::string> drop_strings(const QMimeData* data);

  // QAbstractItemModel
  QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QStringList mimeTypes() const override;
  QMimeData* mimeData(const QModelIndexList& indexes) const override;
  Qt::DropActions supportedDragActions() const override;
  Qt::DropActions supportedDropActions() const override;
  // The long flat lists (the ungrouped hosts, the matching hosts) come in batches as the view
  // scrolls to their end: a list of any length shows its first rows at once.
  bool canFetchMore(const QModelIndex& parent) const override;
  void fetchMore(const QModelIndex& parent) override;
  static constexpr std::size_t kRowBatch = 256;

 private:
  void rebuild_rows(bool first_rows_only);
  // After the index moved only hosts edited in place, each still at its place in its folder: the
  // rows take the edited hosts and announce them; false (nothing changed) when the edit moved a
  // host, or the rows are not all made.
  bool patch_rows();
  // Adds a row under a parent row (-1: the top level); while finish_rows() runs, the rows for
  // parents already shown are held back until their insertion is announced.
  int add_row(SidebarRow row, int parent);
  void add_host(const HostItem& host, int indent, int parent, bool root_block);
  // Walks the folder tree from where it stopped, up to `budget` rows, then adds the
  // ungrouped-hosts block once the folders are all made.
  void build_rows(std::size_t budget);
  void add_ungrouped_block();
  // Top-level host rows up to the next batch, the rest left for fetchMore().
  void add_top_hosts(std::vector<const HostItem*> hosts, bool root_block);
  void add_pending_batch();
  QModelIndex index_of_row(int row_number) const;
  void announce_hosts(const std::set<std::string>& host_ids);
  void announce_row(int row_number);
  QString caption_text(const SidebarRow& row) const;

  AppStore& store_;
  SidebarViewState& state_;
  LanguageStore& language_;
  std::string shell_name_;

  SidebarTreeIndexCache cache_;
  const SidebarTreeIndex* index_ = &SidebarTreeIndex::empty();

  // What the rows were built from.
  bool built_ = false;
  std::uint64_t built_structure_ = 0;
  std::string built_query_;
  int built_language_ = -1;
  bool filtered_mode_ = false;
  bool local_matches_ = true;
  SidebarHostFilter filter_;
  std::vector<const HostItem*> filtered_hosts_;  // in the index cache's host list
  std::uint64_t filtered_for_structure_ = 0;
  std::string filtered_for_query_;

  // What the rows last announced.
  std::uint64_t shown_status_ = 0;
  std::set<std::string> shown_connected_, shown_connecting_, shown_error_;
  std::int64_t shown_local_count_ = 0;
  std::set<std::string> shown_tunnels_;
  std::optional<std::string> shown_drop_folder_;
  bool shown_drop_root_ = false;

  std::vector<SidebarRow> rows_;
  std::vector<int> top_;
  // A host's first row; its further rows follow SidebarRow::next_of_host. Keyed by the id the
  // row's host holds, which lives as long as the rows do.
  std::unordered_map<std::string_view, int> rows_of_host_;
  std::unordered_map<std::string, int> row_of_folder_;
  std::vector<int> root_block_rows_;
  // Where the walk of the folder tree stands: one frame per folder being filled, innermost last.
  struct BuildFrame {
    int parent = -1;  // the folder's row, -1 for the root folders
    int depth = 0;    // the depth of its child rows
    const std::vector<FolderItem>* folders = nullptr;
    std::size_t next_folder = 0;
    const std::vector<HostItem>* hosts = nullptr;  // none at the top level
    std::size_t next_host = 0;
  };
  std::vector<BuildFrame> build_stack_;
  bool tail_pending_ = false;  // the ungrouped-hosts block is not made yet
  bool holding_ = false;
  std::unordered_map<int, std::vector<int>> held_;  // rows made for parents already shown
  std::vector<const HostItem*> pending_hosts_;      // top-level host rows not made yet, in order
  std::size_t pending_next_ = 0;
  bool pending_root_block_ = false;
  int local_card_row_ = -1;
  std::uint64_t resets_ = 0;
};

}  // namespace quarrin::app::sidebar

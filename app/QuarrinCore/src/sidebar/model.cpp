/*
 * Turns the store's folders, hosts and sessions into the tree a Qt view shows. render() is the
 * entry point: it takes a fresh index from cache_, then resets the list, patches edited hosts in
 * place, or just announces the rows whose status, tunnel or drop mark changed. Rows stand in one
 * flat vector, and a row's number there serves as the internal id of its QModelIndex, as a link in
 * the child lists and as the value in the lookups. Rows borrow their hosts and folders from the
 * cache by pointer, so they must be remade or repointed when the cache builds anew. Long lists
 * come in parts, through build_rows(), finish_rows() and fetchMore().
 */
#include "quarrin/app/sidebar/model.hpp"

#include <QMimeData>

#include <algorithm>
#include <limits>
#include <map>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/sidebar/filter.hpp"
#include "quarrin/app/sidebar/view_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/local_shell/local_pty.hpp"

namespace quarrin::app::sidebar {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Adds the ids found in exactly one of the two sets: {a, b} against {b, c} adds a and c. What out
// already holds stays, so several calls gather one union.
void add_difference(const std::set<std::string>& a, const std::set<std::string>& b, std::set<std::string>& out) {
  std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
}

}  // namespace

// No rows are made here; that waits for the first render(). The shell name is read once, so the
// filter match and the card's subtitle work with the same text.
SidebarModel::SidebarModel(AppStore& store, SidebarViewState& state, LanguageStore& language, QObject* parent)
    : QAbstractItemModel(parent),
      store_(store),
      state_(state),
      language_(language),
      shell_name_(LocalPtyManager::cached_default_shell_name()) {}

// ---- render --------------------------------------------------------------------------------------

void SidebarModel::render() {
  // The three store versions go along with the data as the cache's key. index_ must be renewed
  // before anything below, since the comparisons and the rows read through it.
  index_ = &cache_.index(*store_.folders, *store_.hosts, *store_.sessions,
                         {store_.folders.version(), store_.hosts.version(), store_.sessions.version()});
  const std::string query = trimmed_filter(*state_.filter_text);
  const bool filtered = !query.empty();
  const bool local = filtered && matches_local_terminal_filter(*state_.filter_text, shell_name_);
  const int language = static_cast<int>(*language_.language);
  const std::uint64_t structure = cache_.structure_builds();

  // The new matches wait in a local until beginResetModel(), because filtered_hosts_ still belongs
  // to the list on show and caption_text() counts it. The search is skipped when neither query nor
  // structure changed, as after a change of language.
  std::optional<std::vector<const HostItem*>> refiltered;
  if (filtered && (filtered_for_structure_ != structure || filtered_for_query_ != query)) {
    const auto& hosts = cache_.hosts();
    const auto& found = filter_.filter(hosts, cache_.folders(), cache_.host_name_keys(), structure, query);
    refiltered.emplace();
    refiltered->reserve(found.size());
    // These pointers go into the cache's host list and hold for this structure number, which is
    // why a new structure runs the filter again even for the same query.
    for (std::size_t i : found) refiltered->push_back(&hosts[i]);
    filtered_for_structure_ = structure;
    filtered_for_query_ = query;
  }
  // These changes alter which rows exist or the wording of many of them. Status, tunnels and drop
  // marks are left out on purpose: they repaint single rows further down.
  bool reset = !built_ || structure != built_structure_ || query != built_query_ || language != built_language_ ||
               (filtered && local != local_matches_);
  // A host edited where it stands (its port, its tags) repaints its row; the list is not made again.
  if (reset && built_ && !filtered && !filtered_mode_ && query == built_query_ && language == built_language_ &&
      structure == built_structure_ + 1 && patch_rows()) {
    // One build ahead is the condition: going from structure 7 to 8 may be patched, from 7 to 9 is
    // a reset. After a patch the code runs on below, so a status change in the same render is
    // announced too.
    built_structure_ = structure;
    reset = false;
  }
  const auto& active_hosts = *store_.port_forward_status_store.badge_store().active_host_ids;
  if (reset) {
    // A list that replaces one with host rows is made whole, so that it keeps its scroll position;
    // a new one shows its first rows without waiting for the rest.
    const bool first_rows_only = !built_ || rows_pending() || rows_of_host_.empty();
    // The calls from here to endResetModel() replace the row numbers that existing indexes carry,
    // so no row may change before this line.
    beginResetModel();
    filtered_mode_ = filtered;
    local_matches_ = local;
    if (refiltered) filtered_hosts_ = std::move(*refiltered);
    // Forgetting the query matters as much as dropping the hosts: typing "web", clearing it and
    // typing "web" again must search anew, as the list it would reuse is gone.
    if (!filtered) {
      filtered_hosts_.clear();
      filtered_for_query_.clear();
    }
    rebuild_rows(first_rows_only);
    // New lists made whole in this turn (the rest of a store after its first page, a host added)
    // have the filter's texts made in the same turn, which is long already: the first key after it
    // only searches. A new sidebar's first rows do not wait for them; the view makes them between
    // frames.
    if (!first_rows_only && !filtered && structure != built_structure_)
      filter_.prepare(cache_.hosts(), cache_.folders(), cache_.host_name_keys(), structure);
    built_ = true;
    built_structure_ = structure;
    built_query_ = query;
    built_language_ = language;
    // The shown_ members record what the views have been told. A reset makes them read everything,
    // so the present state is noted here and the next render() announces just what differs from
    // it.
    shown_status_ = cache_.status_builds();
    shown_connected_ = index_->connected_host_ids;
    shown_connecting_ = index_->connecting_host_ids;
    shown_error_ = index_->error_host_ids;
    shown_local_count_ = index_->active_local_session_count;
    shown_tunnels_ = active_hosts;
    shown_drop_folder_ = *state_.drop_targeted_folder_id;
    shown_drop_root_ = *state_.is_drop_targeted_root;
    ++resets_;
    endResetModel();
    return;
  }

  // A host that goes from connecting to connected appears in two of the differences below;
  // gathering ids in a set announces it once.
  std::set<std::string> touched;
  if (shown_status_ != cache_.status_builds()) {
    shown_status_ = cache_.status_builds();
    add_difference(shown_connected_, index_->connected_host_ids, touched);
    add_difference(shown_connecting_, index_->connecting_host_ids, touched);
    add_difference(shown_error_, index_->error_host_ids, touched);
    shown_connected_ = index_->connected_host_ids;
    shown_connecting_ = index_->connecting_host_ids;
    shown_error_ = index_->error_host_ids;
    if (shown_local_count_ != index_->active_local_session_count) {
      shown_local_count_ = index_->active_local_session_count;
      // local_card_row_ is -1 while a filter leaves the card out, and announce_row() ignores that.
      announce_row(local_card_row_);
    }
  }
  // Tunnel state comes from another store than the session status, so it is compared by value here
  // and not tied to status_builds().
  if (shown_tunnels_ != active_hosts) {
    add_difference(shown_tunnels_, active_hosts, touched);
    shown_tunnels_ = active_hosts;
  }
  announce_hosts(touched);

  // Both the folder that loses the mark and the one that gains it need a repaint. Either may be
  // unset, or have no row under a filter or before its row is built.
  if (shown_drop_folder_ != *state_.drop_targeted_folder_id) {
    for (const auto& id : {shown_drop_folder_, *state_.drop_targeted_folder_id}) {
      if (!id) continue;
      if (auto it = row_of_folder_.find(*id); it != row_of_folder_.end()) announce_row(it->second);
    }
    shown_drop_folder_ = *state_.drop_targeted_folder_id;
  }
  if (shown_drop_root_ != *state_.is_drop_targeted_root) {
    shown_drop_root_ = *state_.is_drop_targeted_root;
    // The caption and the ungrouped rows light up together as one target, so the whole block is
    // repainted.
    for (int r : root_block_rows_) announce_row(r);
  }
}

// Works in two passes. The first only checks that the edits left each affected list with the same
// hosts in the same order; the second points the rows at the new copies. Since nothing is changed
// before the checks are over, returning false leaves the model fit for the reset that follows.
bool SidebarModel::patch_rows() {
  const auto& patch = cache_.last_patch();
  if (!patch || rows_pending()) return false;
  // The lists the index replaced (those of the edited hosts' folders), each with its host rows
  // and, for the ungrouped hosts, the ones not made yet.
  struct Touched {
    // live is the index's present list in display order. rows holds the host rows already made,
    // which must match its front; pending hosts must match the rest.
    const std::vector<HostItem>* live;
    std::vector<int> rows;
    bool with_pending = false;
  };
  std::map<FolderKey, Touched> touched;
  std::vector<int> edited_rows;
  for (std::size_t p : *patch) {
    const HostItem& now = cache_.hosts()[p];
    // Where its row stands: inside a folder row, or among the ungrouped hosts (made or pending).
    FolderKey from;
    auto at = rows_of_host_.find(now.id);
    if (at != rows_of_host_.end()) {
      const SidebarRow& r = rows_[static_cast<std::size_t>(at->second)];
      // A host with a second row in its chain is left to the reset, because the check below
      // compares one place per host.
      if (r.next_of_host >= 0) return false;
      if (r.parent >= 0) from = rows_[static_cast<std::size_t>(r.parent)].folder->id;
      edited_rows.push_back(at->second);
    }
    // A folder id without a folder row counts as ungrouped. A host that names folder "f9" when no
    // such row exists therefore compares equal to one standing at the top level, not as moved.
    const FolderKey to = now.folder_id && row_of_folder_.contains(*now.folder_id) ? now.folder_id : std::nullopt;
    if (from != to) return false;
    // Several edited hosts can share a list; checking it once is enough, as the check covers the
    // whole list.
    if (touched.contains(to)) continue;
    // The last value marks the ungrouped list, the one that can still have hosts waiting in
    // pending_hosts_.
    Touched t{&index_->hosts_in(to), {}, !to};
    if (to) {
      for (int c : rows_[static_cast<std::size_t>(row_of_folder_.at(*to))].children)
        if (rows_[static_cast<std::size_t>(c)].kind == RowKind::Host) t.rows.push_back(c);
    } else {
      // The top level also holds captions, the local card and folders, so the host rows are picked
      // out by kind.
      for (int c : top_)
        if (rows_[static_cast<std::size_t>(c)].kind == RowKind::Host) t.rows.push_back(c);
    }
    // The same hosts in the same order, or the edit moved one.
    const std::size_t pending = t.with_pending ? pending_hosts_.size() - pending_next_ : 0;
    // With 200 rows made and 300 hosts pending the index must list exactly 500. A differing count
    // means that a host came or went, which needs a reset.
    if (t.rows.size() + (pending_hosts_.empty() ? 0 : pending) != t.live->size()) return false;
    for (std::size_t i = 0; i < t.rows.size(); ++i)
      if (rows_[static_cast<std::size_t>(t.rows[i])].host->id != (*t.live)[i].id) return false;
    if (!pending_hosts_.empty() && t.with_pending) {
      for (std::size_t i = 0; i < pending; ++i)
        if (pending_hosts_[pending_next_ + i]->id != (*t.live)[t.rows.size() + i].id) return false;
    }
    touched.emplace(to, std::move(t));
  }
  // Every row of those lists takes the index's new copy of its host (the old copies go with the
  // next change), and its key in the host lookup with it.
  for (auto& [key, t] : touched) {
    for (std::size_t i = 0; i < t.rows.size(); ++i) {
      SidebarRow& r = rows_[static_cast<std::size_t>(t.rows[i])];
      r.host = &(*t.live)[i];
      // The lookup's key is a view of the host's id, so it must move to the new copy's text before
      // the old copy goes. Taking the node out and putting it back keeps the row number.
      auto node = rows_of_host_.extract(r.host->id);
      if (!node.empty()) {
        node.key() = std::string_view(r.host->id);
        rows_of_host_.insert(std::move(node));
      }
    }
    if (t.with_pending && !pending_hosts_.empty()) {
      // Entries before pending_next_ are rows already and are not read again. The entry at
      // pending_next_ takes the list's first host after the made rows, and the others follow in
      // step.
      for (std::size_t i = pending_next_; i < pending_hosts_.size(); ++i)
        pending_hosts_[i] = &(*t.live)[t.rows.size() + i - pending_next_];
    }
  }
  // The other rows were repointed to hosts that look the same, so they need no repaint.
  for (int r : edited_rows) announce_row(r);
  return true;
}

// Makes the filter's texts in one go. True means that work was done; false means there is no build
// yet or the texts already belong to this structure.
bool SidebarModel::prepare_filter() {
  if (!cache_.has_built() || filter_.prepared_for(cache_.structure_builds())) return false;
  filter_.prepare(cache_.hosts(), cache_.folders(), cache_.host_name_keys(), cache_.structure_builds());
  return true;
}

// The same preparation in slices of at most the given budget, for use between frames. The result
// is what the filter reports for the slice.
bool SidebarModel::prepare_filter_part(std::chrono::steady_clock::duration budget) {
  if (!cache_.has_built()) return false;
  return filter_.prepare_part(cache_.hosts(), cache_.folders(), cache_.host_name_keys(), cache_.structure_builds(),
                              budget);
}

// No roles are named in the signal, which tells views that any of them may have changed.
void SidebarModel::announce_row(int row_number) {
  if (row_number < 0) return;
  const QModelIndex at = index_of_row(row_number);
  Q_EMIT dataChanged(at, at);
}

// Ids without a row are passed over: they may be filtered out or still pending. Such a row needs
// no later notice, because data() reads the present state once it is made.
void SidebarModel::announce_hosts(const std::set<std::string>& host_ids) {
  for (const auto& id : host_ids) {
    auto it = rows_of_host_.find(id);
    if (it == rows_of_host_.end()) continue;
    for (int r = it->second; r >= 0; r = rows_[static_cast<std::size_t>(r)].next_of_host) announce_row(r);
  }
}

// ---- rows --------------------------------------------------------------------------------------------

int SidebarModel::add_row(SidebarRow row, int parent) {
  // A list in held_ exists for parents the views already show. A parent made during the same
  // finish_rows() run has none, so its children go straight in and arrive together with it.
  std::vector<int>* held = nullptr;
  if (holding_) {
    if (auto it = held_.find(parent); it != held_.end()) held = &it->second;
  }
  const std::size_t shown = parent < 0 ? top_.size() : rows_[static_cast<std::size_t>(parent)].children.size();
  // Held rows count as well: with 5 children shown and 2 held, the next row gets position 7, the
  // place it has once the held ones are appended.
  row.position = static_cast<int>(shown + (held ? held->size() : 0));
  const int number = static_cast<int>(rows_.size());
  // This can move the whole vector, so the parent's child list is looked up again afterwards and
  // no reference into rows_ may be kept across it.
  rows_.push_back(std::move(row));
  if (held)
    held->push_back(number);
  else
    (parent < 0 ? top_ : rows_[static_cast<std::size_t>(parent)].children).push_back(number);
  return number;
}

void SidebarModel::add_host(const HostItem& host, int indent, int parent, bool root_block) {
  SidebarRow r;
  r.kind = RowKind::Host;
  r.depth = indent;
  // The row borrows the host, and the lookup key below borrows its id, so the host must outlive
  // both or be swapped by patch_rows().
  r.host = &host;
  r.parent = parent;
  r.in_root_block = root_block;
  const int number = add_row(std::move(r), parent);
  // Appended at the end of the host's chain: its rows in list order.
  auto [it, first] = rows_of_host_.try_emplace(std::string_view(host.id), number);
  if (!first) {
    // The lookup keeps the head of the chain, so index_of_host() finds the host's first row and
    // announce_hosts() can walk on from there.
    int last = it->second;
    while (rows_[static_cast<std::size_t>(last)].next_of_host >= 0)
      last = rows_[static_cast<std::size_t>(last)].next_of_host;
    rows_[static_cast<std::size_t>(last)].next_of_host = number;
  }
  if (root_block) root_block_rows_.push_back(number);
}

// Makes the first batch at once and leaves the rest to fetchMore(). The list is taken by value, so
// filtered_hosts_ stays whole for the count in the caption.
void SidebarModel::add_top_hosts(std::vector<const HostItem*> hosts, bool root_block) {
  pending_hosts_ = std::move(hosts);
  pending_next_ = 0;
  pending_root_block_ = root_block;
  add_pending_batch();
}

// Announces nothing itself. The caller must cover it: fetchMore() with an insert, finish_rows() by
// holding the rows back, rebuild_rows() by running within a reset.
void SidebarModel::add_pending_batch() {
  const std::size_t end = std::min(pending_hosts_.size(), pending_next_ + kRowBatch);
  for (; pending_next_ < end; ++pending_next_) add_host(*pending_hosts_[pending_next_], 0, -1, pending_root_block_);
  if (pending_next_ == pending_hosts_.size()) {
    pending_hosts_.clear();
    pending_next_ = 0;
  }
}

bool SidebarModel::canFetchMore(const QModelIndex& parent) const {
  // Not while finish_rows() announces its rows: the next batch goes after them.
  return !parent.isValid() && !holding_ && held_.empty() && pending_next_ < pending_hosts_.size();
}

void SidebarModel::fetchMore(const QModelIndex& parent) {
  if (!canFetchMore(parent)) return;
  const int first = static_cast<int>(top_.size());
  // This must be the same number that add_pending_batch() adds, or the announced range would be
  // wrong. With a batch of 100 and 250 hosts pending, the calls bring 100, 100 and 50.
  const auto count = std::min(kRowBatch, pending_hosts_.size() - pending_next_);
  beginInsertRows(QModelIndex(), first, first + static_cast<int>(count) - 1);
  add_pending_batch();
  endInsertRows();
}

// Walks the folder tree depth first with its own stack instead of recursion, so it can stop when
// the budget is used up and go on later from the same place. The budget counts folder and host
// rows; the ungrouped block is added on top of it.
void SidebarModel::build_rows(std::size_t budget) {
  std::size_t made = 0;
  while (!build_stack_.empty() && made < budget) {
    BuildFrame& frame = build_stack_.back();
    if (frame.next_folder < frame.folders->size()) {
      // The frame moves on to the next folder before a sub-frame is pushed, so the walk resumes at
      // the sibling. Folder A with sub-folder B and host h, followed by C, gives A, B, h, C.
      const FolderItem& folder = (*frame.folders)[frame.next_folder++];
      // Each folder once, whatever its links say (ids are unique in the daemon's store; this keeps
      // a broken list from nesting without end).
      if (row_of_folder_.contains(folder.id)) continue;
      SidebarRow r;
      r.kind = RowKind::Folder;
      r.depth = frame.depth;
      r.folder = &folder;
      r.parent = frame.parent;
      const int depth = frame.depth;
      const int number = add_row(std::move(r), frame.parent);
      row_of_folder_[folder.id] = number;
      ++made;
      // Its sub-folders, then its hosts.
      build_stack_.push_back(
          BuildFrame{number, depth + 1, &index_->child_folders(folder.id), 0, &index_->hosts_in(folder.id), 0});
      continue;
    }
    // The root frame has no host list: ungrouped hosts come after the folders, in
    // add_ungrouped_block().
    if (frame.hosts && frame.next_host < frame.hosts->size()) {
      add_host((*frame.hosts)[frame.next_host++], frame.depth, frame.parent, false);
      ++made;
      continue;
    }
    build_stack_.pop_back();
  }
  // The flag lets the block be added once, and only after the last folder, since it must stand
  // below them at the top level.
  if (build_stack_.empty() && tail_pending_) add_ungrouped_block();
}

void SidebarModel::add_ungrouped_block() {
  tail_pending_ = false;
  const auto& roots = index_->child_folders(std::nullopt);
  const auto& ungrouped = index_->hosts_in(std::nullopt);
  SidebarRow caption;
  caption.kind = RowKind::Caption;
  caption.caption = CaptionKind::Hosts;
  caption.in_root_block = true;
  root_block_rows_.push_back(add_row(std::move(caption), -1));
  // The empty notice needs both lists to be empty. With a folder but no ungrouped host, the
  // caption stands alone and shows a count of 0.
  if (!ungrouped.empty() || !roots.empty()) {
    std::vector<const HostItem*> hosts;
    hosts.reserve(ungrouped.size());
    for (const auto& h : ungrouped) hosts.push_back(&h);
    add_top_hosts(std::move(hosts), true);
  } else {
    SidebarRow r;
    r.kind = RowKind::EmptyAssets;
    r.in_root_block = true;
    root_block_rows_.push_back(add_row(std::move(r), -1));
  }
}

// Builds the remaining rows in one run, then announces them parent by parent. A view must hear of
// an insert before the children change, so rows for parents already shown are held until their
// turn.
void SidebarModel::finish_rows() {
  if (!rows_pending()) return;
  // The parents already shown, innermost first: the folders being filled and the top level.
  std::vector<int> shown;
  // The stack's folders have rows already and were left partly filled; walking it backwards puts
  // the innermost first. The root frame's -1 is skipped here and added once below.
  for (auto it = build_stack_.rbegin(); it != build_stack_.rend(); ++it)
    if (it->parent >= 0) shown.push_back(it->parent);
  shown.push_back(-1);
  held_.clear();
  // Access by key creates the empty list, and its mere presence is what makes add_row() hold rows
  // for that parent.
  for (int p : shown) held_[p];
  holding_ = true;
  build_rows(std::numeric_limits<std::size_t>::max());
  holding_ = false;
  for (int p : shown) {
    std::vector<int>& rows = held_[p];
    if (rows.empty()) continue;
    std::vector<int>& children = p < 0 ? top_ : rows_[static_cast<std::size_t>(p)].children;
    const int first = static_cast<int>(children.size());
    // With 3 children shown and 2 held this announces 3 to 4, the positions add_row() gave them. A
    // new folder among them already has its own children and needs no insert of its own.
    beginInsertRows(p < 0 ? QModelIndex() : index_of_row(p), first, first + static_cast<int>(rows.size()) - 1);
    children.insert(children.end(), rows.begin(), rows.end());
    endInsertRows();
  }
  held_.clear();
}

// Must run inside a reset, because row numbers start again at 0. Everything that holds a row
// number or a borrowed pointer is cleared first, so nothing refers to the former list.
void SidebarModel::rebuild_rows(bool first_rows_only) {
  rows_.clear();
  top_.clear();
  rows_of_host_.clear();
  row_of_folder_.clear();
  root_block_rows_.clear();
  pending_hosts_.clear();
  pending_next_ = 0;
  build_stack_.clear();
  tail_pending_ = false;
  local_card_row_ = -1;
  auto caption = [&](CaptionKind kind) {
    SidebarRow r;
    r.kind = RowKind::Caption;
    r.caption = kind;
    add_row(std::move(r), -1);
  };
  auto local_card = [&] {
    SidebarRow r;
    r.kind = RowKind::LocalCard;
    local_card_row_ = add_row(std::move(r), -1);
  };

  if (!filtered_mode_) {
    caption(CaptionKind::Local);
    local_card();
    const auto& roots = index_->child_folders(std::nullopt);
    if (!roots.empty()) {
      caption(CaptionKind::Folders);
      build_stack_.push_back(BuildFrame{-1, 0, &roots, 0, nullptr, 0});
    }
    // Set before build_rows(), which adds the ungrouped block as soon as the stack is empty.
    // Without root folders that happens at once, even with a small budget.
    tail_pending_ = true;
    build_rows(first_rows_only ? kFirstRows : std::numeric_limits<std::size_t>::max());
    return;
  }
  // A section appears only if it has a match, so a filter that fits just the shell shows the local
  // card and no host caption. When neither fits, the single notice row below stands in.
  if (local_matches_ || !filtered_hosts_.empty()) {
    if (local_matches_) {
      caption(CaptionKind::Local);
      local_card();
    }
    if (!filtered_hosts_.empty()) {
      caption(CaptionKind::Matching);
      add_top_hosts(filtered_hosts_, false);
    }
    return;
  }
  SidebarRow r;
  r.kind = RowKind::EmptyFilter;
  add_row(std::move(r), -1);
}

// ---- lookups -------------------------------------------------------------------------------------------

const SidebarRow* SidebarModel::row(const QModelIndex& index) const {
  // Gives null for the invalid index, for another model's index and for a number past the end, so
  // callers have one test to make.
  if (!index.isValid() || index.model() != this) return nullptr;
  const auto number = static_cast<std::size_t>(index.internalId());
  return number < rows_.size() ? &rows_[number] : nullptr;
}

QModelIndex SidebarModel::index_of_row(int row_number) const {
  if (row_number < 0 || static_cast<std::size_t>(row_number) >= rows_.size()) return {};
  // An index carries two numbers: the place among its siblings and the row's number in rows_. Row
  // number 12 that is its parent's third child becomes row 2 with id 12.
  return createIndex(rows_[static_cast<std::size_t>(row_number)].position, 0, static_cast<quintptr>(row_number));
}

// Gives the first of the host's rows, or an invalid index while the host is pending or filtered
// out.
QModelIndex SidebarModel::index_of_host(const std::string& host_id) const {
  auto it = rows_of_host_.find(host_id);
  return it == rows_of_host_.end() ? QModelIndex() : index_of_row(it->second);
}

// Folders whose rows are not built yet are absent from the result.
std::vector<std::pair<std::string, QModelIndex>> SidebarModel::folder_rows() const {
  std::vector<std::pair<std::string, QModelIndex>> out;
  out.reserve(row_of_folder_.size());
  for (const auto& [id, row] : row_of_folder_) out.emplace_back(id, index_of_row(row));
  return out;
}

QModelIndex SidebarModel::index_of_folder(const std::string& folder_id) const {
  auto it = row_of_folder_.find(folder_id);
  return it == row_of_folder_.end() ? QModelIndex() : index_of_row(it->second);
}

StatusMark SidebarModel::status_of(const HostItem& host) const {
  return status_mark(index_->connected_host_ids.contains(host.id), index_->connecting_host_ids.contains(host.id),
                     index_->error_host_ids.contains(host.id));
}

bool SidebarModel::tunnel_active(const HostItem& host) const {
  // Reads the store and not shown_tunnels_, which serves only to find out which rows to repaint.
  return store_.port_forward_status_store.badge_store().active_host_ids->contains(host.id);
}

// The two layers of optional differ: no value means that nothing can be dropped here, while a
// FolderKey without an id means the ungrouped hosts. A host inside a folder is no target, and a
// filtered list has none.
std::optional<FolderKey> SidebarModel::drop_target(const QModelIndex& index) const {
  const SidebarRow* r = row(index);
  if (!r || filtered_mode_) return std::nullopt;
  if (r->kind == RowKind::Folder) return FolderKey(r->folder->id);
  if (r->in_root_block) return FolderKey(std::nullopt);
  return std::nullopt;
}

// The counterpart of mimeData(): one string per line, trimmed, with blank lines left out. The
// strings are not looked up here.
std::vector<std::string> SidebarModel::drop_strings(const QMimeData* data) {
  std::vector<std::string> out;
  if (!data || !data->hasText()) return out;
  for (const QString& line : data->text().split(QLatin1Char('\n'))) {
    const QString t = line.trimmed();
    if (!t.isEmpty()) out.push_back(t.toStdString());
  }
  return out;
}

// ---- QAbstractItemModel --------------------------------------------------------------------------------

QModelIndex SidebarModel::index(int row_number, int column, const QModelIndex& parent) const {
  if (column != 0 || row_number < 0) return {};
  const std::vector<int>* siblings = &top_;
  if (parent.isValid()) {
    const SidebarRow* p = row(parent);
    if (!p) return {};
    siblings = &p->children;
  }
  if (static_cast<std::size_t>(row_number) >= siblings->size()) return {};
  // The row's number goes in as the id, so row() later finds it without walking the tree.
  return createIndex(row_number, 0, static_cast<quintptr>((*siblings)[static_cast<std::size_t>(row_number)]));
}

QModelIndex SidebarModel::parent(const QModelIndex& child) const {
  const SidebarRow* r = row(child);
  if (!r || r->parent < 0) return {};
  return index_of_row(r->parent);
}

// Counts the rows made so far. Hosts still pending are not included; canFetchMore() tells the view
// about them.
int SidebarModel::rowCount(const QModelIndex& parent) const {
  if (!parent.isValid()) return static_cast<int>(top_.size());
  if (parent.column() != 0) return 0;
  const SidebarRow* r = row(parent);
  return r ? static_cast<int>(r->children.size()) : 0;
}

int SidebarModel::columnCount(const QModelIndex&) const { return 1; }

QString SidebarModel::caption_text(const SidebarRow& r) const {
  switch (r.caption) {
    case CaptionKind::Local: return q(language_.t("LOCAL", "本地"));
    case CaptionKind::Folders: return q(language_.t("FOLDERS", "文件夹"));
    // The count comes from the index and not from the rows, so with 500 hosts and 100 rows made it
    // still reads 500.
    case CaptionKind::Hosts:
      return q(language_.t("HOSTS (", "主机 (") + std::to_string(index_->hosts_in(std::nullopt).size()) + ")");
    case CaptionKind::Matching:
      return q(language_.t("MATCHING HOSTS (", "匹配的主机 (") + std::to_string(filtered_hosts_.size()) + ")");
  }
  return {};
}

QVariant SidebarModel::data(const QModelIndex& index, int role) const {
  const SidebarRow* r = row(index);
  if (!r) return {};
  if (role == KindRole) return static_cast<int>(r->kind);
  if (role == DepthRole) return r->depth;
  // The kind is tested first because folder is set for folder rows alone.
  if (role == ExpandedRole) return r->kind == RowKind::Folder && state_.expanded_folders->contains(r->folder->id);
  if (role == DropTargetRole) {
    if (r->kind == RowKind::Folder) return *state_.drop_targeted_folder_id == r->folder->id;
    return r->in_root_block && *state_.is_drop_targeted_root;
  }
  switch (r->kind) {
    case RowKind::Caption:
      if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return caption_text(*r);
      return {};
    case RowKind::LocalCard: {
      const std::int64_t count = index_->active_local_session_count;
      if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
        return q(language_.t("Local Terminal", "本地终端"));
      if (role == SubtitleRole) return q(local_card_subtitle(shell_name_));
      if (role == CountRole) return static_cast<qlonglong>(count);
      if (role == Qt::ToolTipRole) return q(language_.t("Open Local Terminal", "打开本地终端"));
      if (role == Qt::AccessibleDescriptionRole) {
        // With two open sessions and the shell zsh this reads "zsh · ~, 2 open"; with none the
        // count is left out.
        std::string d = local_card_subtitle(shell_name_);
        if (count > 0) d += ", " + std::to_string(count) + language_.t(" open", " 个已打开");
        return q(d);
      }
      return {};
    }
    case RowKind::Folder: {
      const FolderItem& f = *r->folder;
      // The same list from which build_rows() makes the folder's own host rows, so hosts not built
      // yet are counted too.
      const auto hosts = static_cast<qlonglong>(index_->hosts_in(f.id).size());
      if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return q(shown_text(f.name));
      if (role == IdRole) return q(f.id);
      if (role == CountRole) return hosts;
      if (role == Qt::AccessibleDescriptionRole)
        return q(language_.t("Folder, ", "文件夹，") + std::to_string(hosts) + language_.t(" hosts", " 台主机"));
      return {};
    }
    case RowKind::Host: {
      const HostItem& h = *r->host;
      if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return q(shown_text(h.name));
      if (role == IdRole) return q(h.id);
      if (role == SubtitleRole) return q(address_subtitle(h, store_.classifier()));
      if (role == StatusRole) return static_cast<int>(status_of(h));
      if (role == BadgesRole) {
        QVariantList badges;
        for (TitleBadge b : title_badges(h, tunnel_active(h))) badges.push_back(static_cast<int>(b));
        return badges;
      }
      if (role == Qt::AccessibleDescriptionRole)
        return q(host_accessible_description(language_, address_subtitle(h, store_.classifier()), status_of(h)));
      return {};
    }
    case RowKind::EmptyAssets:
      if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
        return q(language_.t("No Hosts Yet", "还没有主机"));
      return {};
    case RowKind::EmptyFilter:
      if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
        return q(empty_filter_text(language_, *state_.filter_text));
      return {};
  }
  return {};
}

Qt::ItemFlags SidebarModel::flags(const QModelIndex& index) const {
  const SidebarRow* r = row(index);
  // The invalid index stands for the area outside the rows; drops are enabled there so that a view
  // can accept a drag over it.
  if (!r) return Qt::ItemIsDropEnabled;
  Qt::ItemFlags f = Qt::ItemIsEnabled;
  if (r->kind == RowKind::Host) f |= Qt::ItemIsDragEnabled;
  if (drop_target(index)) f |= Qt::ItemIsDropEnabled;
  return f;
}

QStringList SidebarModel::mimeTypes() const { return {QStringLiteral("text/plain")}; }

QMimeData* SidebarModel::mimeData(const QModelIndexList& indexes) const {
  QStringList ids;
  for (const QModelIndex& i : indexes)
    if (const SidebarRow* r = row(i); r && r->kind == RowKind::Host) ids << q(r->host->id);
  // Rows other than hosts are skipped, and if none is left the null result keeps Qt's views from
  // starting a drag. Otherwise the caller owns the new object.
  if (ids.isEmpty()) return nullptr;
  auto* data = new QMimeData;
  data->setText(ids.join(QLatin1Char('\n')));
  return data;
}

Qt::DropActions SidebarModel::supportedDragActions() const { return Qt::MoveAction | Qt::CopyAction; }
Qt::DropActions SidebarModel::supportedDropActions() const { return Qt::MoveAction | Qt::CopyAction; }

}  // namespace quarrin::app::sidebar

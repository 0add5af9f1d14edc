#pragma once
// The tab strip's operations: titles, renaming, pinning, moving, the tab sets of the close
// commands, closing several tabs (their sessions closed in the background), selecting a tab or a
// pane, the number shortcuts, divider positions, and closing one pane or one tab.
//
// Pinned tabs always form the leading run of the strip: pinning and unpinning put the tab at the
// border of the two groups, and moves never cross it. An id that names no tab, pane or split
// changes nothing. None of these waits or fails; the views call them directly. Ids are taken by
// value: a caller may well pass the id held by a tab that the call removes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/app/records/split_tree.hpp"
#include "quarrin/app/store/store_records.hpp"

namespace quarrin::app {

class AppStore;

class TabStrip {
 public:
  // The number shortcuts, 1 to 9 ("Alt+9" is always the last tab).
  static constexpr std::array<std::string_view, 9> kTabNumberKeys{"Alt+1", "Alt+2", "Alt+3", "Alt+4", "Alt+5",
                                                                  "Alt+6", "Alt+7", "Alt+8", "Alt+9"};

  explicit TabStrip(AppStore& store);

  // The title of a tab without a title of the user's own: "Local" for a local shell (a local
  // command launched from outside shows its own name), else the host's name.
  std::string default_title(const TerminalTab& tab) const;
  // A title trimmed; an empty one (or none) gives the tab its default title back.
  void rename_tab(Uuid tab_id, std::optional<std::string> title);
  void set_tab_pinned(Uuid tab_id, bool pinned);
  void toggle_tab_pinned(Uuid tab_id);
  bool can_move_tab(Uuid tab_id, int delta) const;
  void move_tab(Uuid tab_id, int delta);

  // The tabs the close commands act on, in strip order; pinned tabs never among them.
  std::vector<Uuid> closeable_other_tab_ids(Uuid keeping) const;
  std::vector<Uuid> closeable_tab_ids_to_right(Uuid of) const;
  std::vector<Uuid> closeable_tab_ids_to_left(Uuid of) const;
  std::vector<Uuid> closeable_disconnected_tab_ids() const;

  // Removes the tabs (pinned ones too, when named) in one change and closes their sessions. The
  // selection stays when its tab remains, else goes to `fallback_active_tab_id`, else the last tab.
  void close_tabs(const std::vector<Uuid>& tab_ids, std::optional<Uuid> fallback_active_tab_id);
  void close_other_tabs(Uuid keeping);
  void close_tabs_to_right(Uuid of);
  void close_tabs_to_left(Uuid of);
  void close_disconnected_tabs();
  void close_all_tabs();

  // One pane goes and its session closes; the tab goes with its last pane. After the active pane
  // goes the first remaining pane is active; after a tab goes the last tab of the strip is.
  void close_pane(Uuid tab_id, Uuid pane_id);
  void close_tab(Uuid tab_id);

  void select_tab(Uuid tab_id);
  void select_pane(Uuid tab_id, Uuid pane_id);
  // 1 to 8 name the first eight tabs, 9 the last; none outside that or beyond the count.
  static std::optional<std::size_t> tab_index_for_shortcut_number(int number, std::size_t tab_count);
  // The number a tab shows: index + 1 for the first eight, 9 for a last tab beyond them.
  static std::optional<int> shortcut_number_for_tab_index(std::size_t index, std::size_t tab_count);
  std::optional<TerminalTab> select_tab_at_shortcut_number(int number);
  // "Alt+1" to "Alt+9", and back; none for any other key or number.
  static std::optional<std::string_view> key_for_shortcut_number(int number);
  static std::optional<int> shortcut_number_for_key(std::string_view key);

  // A divider's position (clamped to 0.1 to 0.9); nothing is announced when it did not move.
  void update_split_ratio(Uuid tab_id, Uuid split_id, double ratio);

 private:
  std::optional<std::size_t> index_of(Uuid tab_id) const;

  AppStore& store_;
};

}  // namespace quarrin::app

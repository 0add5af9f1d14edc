// The tab strip's operations over the store's tabs.
#include "quarrin/app/store/tab_strip.hpp"

#include <algorithm>
#include <set>

#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/session_close.hpp"

namespace quarrin::app {

// The strip keeps no tab list of its own; the methods work on the tabs and the active tab id held
// by the store.
TabStrip::TabStrip(AppStore& store) : store_(store) {}

// The position holds only until the list next changes, so callers look it up again for each
// operation instead of storing it.
std::optional<std::size_t> TabStrip::index_of(Uuid tab_id) const {
  const auto& list = *store_.tabs;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].id == tab_id) return i;
  }
  return std::nullopt;
}

// ---- titles ----

std::string TabStrip::default_title(const TerminalTab& tab) const {
  const std::string local(local_terminal::kDefaultDisplayName);
  // The session of the active pane names the tab. If that pane has none, the first session found
  // in the tab is used, and a tab without sessions gets the local name.
  std::optional<std::uint32_t> id = tab.active_session_id();
  if (!id) {
    const auto all = tab.all_session_ids();
    if (all.empty()) return local;
    id = all.front();
  }
  auto it = store_.sessions->find(*id);
  if (it == store_.sessions->end()) return local;
  const SessionInfo& info = it->second;
  if (is_local(info)) return info.is_ephemeral ? info.host_name : local;
  // The name of the resolved host is preferred; the name carried by the session serves when the
  // host can't be resolved.
  if (auto host = store_.resolved_host(info.host_id)) return host->name;
  return info.host_name;
}

// A missing or blank title is a reset: the tab goes back to its default title and loses the custom
// mark.
void TabStrip::rename_tab(Uuid tab_id, std::optional<std::string> title) {
  const auto i = index_of(tab_id);
  if (!i) return;
  const std::string text = title ? trimmed(*title) : std::string();
  const TerminalTab& tab = (*store_.tabs)[*i];
  if (!text.empty()) {
    // Entering the text the tab already shows still counts as a choice if the title was automatic,
    // so both the text and the mark must match before the write is skipped.
    if (tab.title == text && tab.has_custom_title) return;
    store_.tabs.modify([&](auto& list) {
      list[*i].title = text;
      list[*i].has_custom_title = true;
    });
    return;
  }
  const std::string fallback = default_title(tab);
  if (tab.title == fallback && !tab.has_custom_title) return;
  store_.tabs.modify([&](auto& list) {
    list[*i].title = fallback;
    list[*i].has_custom_title = false;
  });
}

// ---- pinning and moving ----

void TabStrip::set_tab_pinned(Uuid tab_id, bool pinned) {
  const auto i = index_of(tab_id);
  // Leaving early when the state already matches also keeps the tab in its place, since the steps
  // below would move it to the border.
  if (!i || (*store_.tabs)[*i].is_pinned == pinned) return;
  store_.tabs.modify([&](auto& list) {
    // The tab is taken out first so that it can't be found as the border itself. It lands last
    // among the pinned or first among the others: with A and B pinned in A B C D, pinning D gives
    // A B D C, while unpinning A gives B A C D.
    TerminalTab tab = std::move(list[*i]);
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(*i));
    tab.is_pinned = pinned;
    // The border between the pinned run and the rest.
    const auto border = std::find_if(list.begin(), list.end(), [](const TerminalTab& t) { return !t.is_pinned; });
    list.insert(border, std::move(tab));
  });
}

void TabStrip::toggle_tab_pinned(Uuid tab_id) {
  if (const auto i = index_of(tab_id)) set_tab_pinned(tab_id, !(*store_.tabs)[*i].is_pinned);
}

bool TabStrip::can_move_tab(Uuid tab_id, int delta) const {
  if (delta == 0) return false;
  const auto i = index_of(tab_id);
  if (!i) return false;
  const auto& list = *store_.tabs;
  // Computed in a signed type, so moving the first tab left gives -1 and is rejected instead of
  // wrapping round.
  const long target = static_cast<long>(*i) + delta;
  if (target < 0 || target >= static_cast<long>(list.size())) return false;
  // A tab may only trade places within its own group, which keeps the pinned tabs together at the
  // front.
  return list[static_cast<std::size_t>(target)].is_pinned == list[*i].is_pinned;
}

void TabStrip::move_tab(Uuid tab_id, int delta) {
  if (!can_move_tab(tab_id, delta)) return;
  const std::size_t from = *index_of(tab_id);
  // The target is a position in the list after the tab has been removed. Moving B by 2 in A B C D
  // leaves A C D, and inserting at 3 gives A C D B.
  const std::size_t to = static_cast<std::size_t>(static_cast<long>(from) + delta);
  store_.tabs.modify([&](auto& list) {
    TerminalTab tab = std::move(list[from]);
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(from));
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(to), std::move(tab));
  });
}

// ---- the close commands ----

std::vector<Uuid> TabStrip::closeable_other_tab_ids(Uuid keeping) const {
  // An unknown tab gives an empty list; without this check every unpinned tab would be offered for
  // closing.
  if (!index_of(keeping)) return {};
  std::vector<Uuid> ids;
  for (const auto& tab : *store_.tabs) {
    if (!tab.is_pinned && tab.id != keeping) ids.push_back(tab.id);
  }
  return ids;
}

std::vector<Uuid> TabStrip::closeable_tab_ids_to_right(Uuid of) const {
  const auto i = index_of(of);
  if (!i) return {};
  std::vector<Uuid> ids;
  for (std::size_t k = *i + 1; k < store_.tabs->size(); ++k) {
    if (!(*store_.tabs)[k].is_pinned) ids.push_back((*store_.tabs)[k].id);
  }
  return ids;
}

std::vector<Uuid> TabStrip::closeable_tab_ids_to_left(Uuid of) const {
  const auto i = index_of(of);
  if (!i) return {};
  std::vector<Uuid> ids;
  for (std::size_t k = 0; k < *i; ++k) {
    if (!(*store_.tabs)[k].is_pinned) ids.push_back((*store_.tabs)[k].id);
  }
  return ids;
}

std::vector<Uuid> TabStrip::closeable_disconnected_tab_ids() const {
  std::vector<Uuid> ids;
  for (const auto& tab : *store_.tabs) {
    if (tab.is_pinned) continue;
    const auto sessions = tab.all_session_ids();
    // all_of is true for an empty range, so a tab without sessions would otherwise count as
    // disconnected.
    if (sessions.empty()) continue;
    const bool all_down = std::all_of(sessions.begin(), sessions.end(), [&](std::uint32_t id) {
      auto it = store_.sessions->find(id);
      // A session the store no longer knows counts as down. One session in any other state keeps
      // the whole split tab open.
      return it == store_.sessions->end() || it->second.state == SessionState::Disconnected ||
             it->second.state == SessionState::Error;
    });
    if (all_down) ids.push_back(tab.id);
  }
  return ids;
}

// Closes the listed tabs, pinned ones included; sparing pinned tabs is the work of the closeable
// lists. The tab list is replaced first, then the active tab is settled, and the sessions are
// closed last.
void TabStrip::close_tabs(const std::vector<Uuid>& tab_ids, std::optional<Uuid> fallback_active_tab_id) {
  const std::set<Uuid> closing(tab_ids.begin(), tab_ids.end());
  if (closing.empty()) return;
  std::vector<TerminalTab> remaining;
  std::vector<std::uint32_t> sessions;
  for (const auto& tab : *store_.tabs) {
    if (!closing.contains(tab.id)) {
      remaining.push_back(tab);
      continue;
    }
    // Session ids are gathered now because the closed tabs are gone from the store once the new
    // list is set.
    for (std::uint32_t id : tab.all_session_ids()) sessions.push_back(id);
  }
  // None of the ids matched a tab, so nothing is written.
  if (remaining.size() == store_.tabs->size()) return;
  store_.tabs.set(std::move(remaining));
  const auto& list = *store_.tabs;
  auto remains = [&](const std::optional<Uuid>& id) {
    return id && std::any_of(list.begin(), list.end(), [&](const TerminalTab& t) { return t.id == *id; });
  };
  const std::optional<Uuid> active = *store_.active_tab_id;
  // The active tab changes only if it was closed. The fallback is taken if it survived, otherwise
  // the last remaining tab, or none when the strip is empty.
  if (active && !remains(active)) {
    if (remains(fallback_active_tab_id))
      store_.active_tab_id.set(fallback_active_tab_id);
    else
      store_.active_tab_id.set(list.empty() ? std::nullopt : std::optional<Uuid>(list.back().id));
  }
  for (std::uint32_t id : sessions) store_.closing().cleanup_and_close_session_optimistically(id);
}

void TabStrip::close_other_tabs(Uuid keeping) { close_tabs(closeable_other_tab_ids(keeping), keeping); }
void TabStrip::close_tabs_to_right(Uuid of) { close_tabs(closeable_tab_ids_to_right(of), of); }
void TabStrip::close_tabs_to_left(Uuid of) { close_tabs(closeable_tab_ids_to_left(of), of); }
// The active tab is passed as its own fallback, which has no effect if it is closed: the last
// remaining tab then takes over.
void TabStrip::close_disconnected_tabs() { close_tabs(closeable_disconnected_tab_ids(), *store_.active_tab_id); }

// Pinned tabs are closed as well, since the ids are taken straight from the list without the pin
// filter.
void TabStrip::close_all_tabs() {
  std::vector<Uuid> ids;
  for (const auto& tab : *store_.tabs) ids.push_back(tab.id);
  close_tabs(ids, std::nullopt);
}

// ---- one pane, one tab ----

void TabStrip::close_pane(Uuid tab_id, Uuid pane_id) {
  const auto i = index_of(tab_id);
  if (!i) return;
  const TerminalTab& tab = (*store_.tabs)[*i];
  if (!tab.root_node.contains(pane_id)) return;
  // The session and the remaining tree are copied out before the list is changed, because tab
  // refers to an element of that list.
  const std::optional<std::uint32_t> session = tab.root_node.session_id(pane_id);
  std::optional<SplitNode> rest = tab.root_node.close(pane_id);
  // No remaining tree means this was the last pane, and then the tab itself is removed.
  if (rest) {
    store_.tabs.modify([&](auto& list) {
      TerminalTab& t = list[*i];
      t.root_node = *rest;
      // Focus moves to the first remaining pane only if the closed pane had it.
      if (t.active_pane_id == pane_id) t.active_pane_id = rest->all_pane_ids().front();
      // The banner of an AI agent leaves with the last pane of its session.
      if (session && t.mcp_banner && t.mcp_banner->session_id == *session && !t.shows(*session)) t.mcp_banner.reset();
    });
  } else {
    store_.tabs.modify([&](auto& list) { list.erase(list.begin() + static_cast<std::ptrdiff_t>(*i)); });
    if (store_.active_tab_id.get() == tab_id)
      store_.active_tab_id.set(store_.tabs->empty() ? std::nullopt : std::optional<Uuid>(store_.tabs->back().id));
  }
  if (session) store_.closing().cleanup_and_close_session_optimistically(*session);
}

void TabStrip::close_tab(Uuid tab_id) {
  const auto i = index_of(tab_id);
  if (!i) return;
  // Read before the erase, which destroys the tab holding these ids.
  const std::vector<std::uint32_t> sessions = (*store_.tabs)[*i].all_session_ids();
  store_.tabs.modify([&](auto& list) { list.erase(list.begin() + static_cast<std::ptrdiff_t>(*i)); });
  if (store_.active_tab_id.get() == tab_id)
    store_.active_tab_id.set(store_.tabs->empty() ? std::nullopt : std::optional<Uuid>(store_.tabs->back().id));
  for (std::uint32_t id : sessions) store_.closing().cleanup_and_close_session_optimistically(id);
}

// ---- selection and shortcuts ----

void TabStrip::select_tab(Uuid tab_id) {
  // Unknown ids are ignored, so a selection can't point at a tab that is not in the strip.
  if (store_.active_tab_id.get() == tab_id || !index_of(tab_id)) return;
  store_.active_tab_id.set(tab_id);
}

void TabStrip::select_pane(Uuid tab_id, Uuid pane_id) {
  const auto i = index_of(tab_id);
  if (!i || !(*store_.tabs)[*i].root_node.contains(pane_id)) return;
  // Selecting a pane of a background tab also activates that tab. Each of the two writes is
  // skipped if it would change nothing.
  if (store_.active_tab_id.get() != tab_id) store_.active_tab_id.set(tab_id);
  if ((*store_.tabs)[*i].active_pane_id != pane_id)
    store_.tabs.modify([&](auto& list) { list[*i].active_pane_id = pane_id; });
}

std::optional<std::size_t> TabStrip::tab_index_for_shortcut_number(int number, std::size_t tab_count) {
  if (tab_count < 1 || number < 1 || number > 9) return std::nullopt;
  // 9 means the last tab, however many there are: index 11 of 12 tabs, index 2 of 3. With 3 tabs,
  // 4 to 8 give nothing.
  if (number == 9) return tab_count - 1;
  if (static_cast<std::size_t>(number) > tab_count) return std::nullopt;
  return static_cast<std::size_t>(number - 1);
}

std::optional<int> TabStrip::shortcut_number_for_tab_index(std::size_t index, std::size_t tab_count) {
  if (tab_count < 1 || index >= tab_count) return std::nullopt;
  // With 12 tabs, indexes 0 to 7 give 1 to 8, index 11 gives 9, and 8 to 10 have no number. With 3
  // tabs the last one reports 3, although 9 reaches it too.
  if (index < 8) return static_cast<int>(index) + 1;
  if (index == tab_count - 1) return 9;
  return std::nullopt;
}

std::optional<TerminalTab> TabStrip::select_tab_at_shortcut_number(int number) {
  const auto index = tab_index_for_shortcut_number(number, store_.tabs->size());
  if (!index) return std::nullopt;
  // The caller gets a copy of the tab, also when it was already active.
  TerminalTab tab = (*store_.tabs)[*index];
  select_tab(tab.id);
  return tab;
}

std::optional<std::string_view> TabStrip::key_for_shortcut_number(int number) {
  if (number < 1 || number > 9) return std::nullopt;
  return kTabNumberKeys[static_cast<std::size_t>(number - 1)];
}

std::optional<int> TabStrip::shortcut_number_for_key(std::string_view key) {
  for (std::size_t i = 0; i < kTabNumberKeys.size(); ++i) {
    if (kTabNumberKeys[i] == key) return static_cast<int>(i) + 1;
  }
  return std::nullopt;
}

void TabStrip::update_split_ratio(Uuid tab_id, Uuid split_id, double ratio) {
  const auto i = index_of(tab_id);
  if (!i) return;
  SplitNode updated = (*store_.tabs)[*i].root_node.update_ratio(split_id, ratio);
  // A tree equal to the current one is not written, so a repeated ratio during a drag causes no
  // change to the tabs.
  if (updated == (*store_.tabs)[*i].root_node) return;
  store_.tabs.modify([&](auto& list) { list[*i].root_node = std::move(updated); });
}

}  // namespace quarrin::app

/*
 * Ties the external RDP windows to the main window's presenter and to the store. The constructor
 * wires callbacks in both directions, and bind then follows the store's tabs and hosts so that
 * window titles keep up with renames. Popping out a session gathers its title and size from the
 * store and hands them to the external windows. Changes to the set of live sessions have to reach
 * both the windows and the overrides, and the destructor unhooks what others still hold.
 */
#include "quarrin/app/rdp/rdp_view_state.hpp"

#include <algorithm>

#include "quarrin/app/store/app_store.hpp"

namespace quarrin::app {

RdpViewState::RdpViewState(WorkspaceUIState& ui) : ui_(ui), external_windows_(ui.main_queue()) {
  // External windows reach the main window through the presenter, which never takes one of them
  // for the main window.
  auto& presenter = ui_.main_window_presenter();
  // A null window means that nothing is excluded. These callbacks keep a reference to the
  // presenter, so it has to outlive them.
  external_windows_.on_bring_main_window_to_front = [&presenter](const RdpExternalWindow* excluding) {
    presenter.bring_main_window_to_front(excluding ? std::optional(excluding->presenter_id()) : std::nullopt, false);
  };
  external_windows_.on_bring_window_to_front = [&presenter](RdpExternalWindow& w) {
    presenter.bring_window_to_front(w.presenter_id(), false);
  };
  external_windows_.on_window_restored = [&presenter](RdpExternalWindow& w) {
    presenter.handle_window_restored(w.presenter_id());
  };
  external_windows_.on_window_gained_focus = [&presenter](RdpExternalWindow& w) {
    presenter.handle_window_gained_focus(w.presenter_id());
  };
  external_windows_.on_window_minimized = [&presenter](RdpExternalWindow& w) {
    presenter.handle_window_minimized(w.presenter_id());
  };
  // This hook lives in the presenter but captures this object, which is why the destructor sets it
  // back to null.
  presenter.is_external_window = [this](MainWindowPresenter::Id id) {
    return external_windows_.is_external_window(id);
  };
  own_subscriptions_.push_back(
      external_windows_.detached_session_ids.observe([this](const auto&) { ui_.changed.notify(); }));
  own_subscriptions_.push_back(
      external_windows_.full_screen_session_ids.observe([this](const auto&) { ui_.changed.notify(); }));
  ui_.follow_sessions(this);
}

// The alive flag goes down first, which turns calls still waiting in the queue into no-ops. After
// that the hooks and bindings that point back here are removed.
RdpViewState::~RdpViewState() {
  *alive_ = false;
  ui_.unfollow_sessions(this);
  ui_.main_window_presenter().is_external_window = nullptr;
  external_windows_.bind(nullptr, nullptr);
}

// Runs the function on a later turn of the main queue. The job holds the flag weakly and tests it,
// so one that fires after destruction does nothing.
void RdpViewState::defer(std::function<void()> fn) {
  ui_.main_queue()->schedule(std::chrono::nanoseconds(0), [alive = std::weak_ptr<bool>(alive_), fn = std::move(fn)] {
    if (auto a = alive.lock(); a && *a) fn();
  });
}

// The old subscriptions are dropped first, so binding again leaves no observer on the former
// store. The store is kept as a plain pointer and must stay alive while bound.
void RdpViewState::bind(AppStore& store) {
  store_subscriptions_.clear();
  bound_store_ = &store;
  external_windows_.bind(&store, &ui_);
  // Tab and host renames retitle the external windows.
  store_subscriptions_.push_back(store.tabs.observe([this](const auto&) {
    // The retitling waits until the current change notification is over, and is skipped when there
    // is no window to retitle.
    if (external_windows_.window_count() > 0) defer([this] { retitle_external_windows(); });
  }));
  store_subscriptions_.push_back(store.hosts.observe([this](const auto&) {
    if (external_windows_.window_count() > 0) defer([this] { retitle_external_windows(); });
  }));
}

void RdpViewState::prune(const std::set<std::uint32_t>& live) {
  external_windows_.prune(live);
  overrides_.prune(live);
}

void RdpViewState::remap_session_id(std::uint32_t from, std::uint32_t to) {
  external_windows_.remap_session_id(from, to);
  overrides_.remap_session_id(from, to);
}

void RdpViewState::pop_out_session(std::uint32_t session_id, Uuid tab_id, Uuid pane_id, AppStore& store) {
  auto it = store.sessions->find(session_id);
  if (it == store.sessions->end()) return;
  const SessionInfo& session = it->second;
  const auto host = store.resolved_host(session.host_id);
  const TerminalTab* tab = nullptr;
  for (const auto& t : *store.tabs)
    if (t.id == tab_id) tab = &t;
  std::optional<std::pair<std::int64_t, std::int64_t>> remote;
  if (auto metrics = store.rdp().metrics_store()) {
    // The remote size counts only when both sides are positive. A report of 1920 by 0 is dropped,
    // and the content size is then worked out from the host and the pixel ratio.
    if (auto m = metrics->metrics_for(session_id); m && m->width > 0 && m->height > 0)
      remote = std::pair<std::int64_t, std::int64_t>(m->width, m->height);
  }
  const double scale = external_windows_.device_pixel_ratio();
  const std::string title = rdp_external::pop_out_title(tab, host ? &*host : nullptr, &session);
  external_windows_.pop_out(session_id, tab_id, pane_id, title,
                            rdp_external::pop_out_content_size(remote, host ? &*host : nullptr, scale));
}

void RdpViewState::retitle_external_windows() {
  if (!bound_store_) return;
  AppStore& store = *bound_store_;
  // Sessions that have left the store are skipped. The tab is searched for by the session it
  // holds, because the session may have moved since it was popped out; without a match the title
  // is built from host and session alone.
  for (std::uint32_t id : *external_windows_.detached_session_ids) {
    auto it = store.sessions->find(id);
    if (it == store.sessions->end()) continue;
    const TerminalTab* tab = nullptr;
    for (const auto& t : *store.tabs) {
      const auto ids = t.all_session_ids();
      if (std::find(ids.begin(), ids.end(), id) != ids.end()) tab = &t;
    }
    const auto host = store.resolved_host(it->second.host_id);
    external_windows_.update_title(id, rdp_external::pop_out_title(tab, host ? &*host : nullptr, &it->second));
  }
}

}  // namespace quarrin::app

// External RDP windows: bindings, the published sets, the delegate's state machine and the close
// sequences.
#include "quarrin/app/rdp/rdp_external_windows.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "quarrin/app/records/rdp_config.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/tab_strip.hpp"

namespace quarrin::app {

namespace {

// Returns a view into the caller's text, so the result must not outlive that string.
std::string_view trim_title(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Halves move away from zero on both sides: 2.5 gives 3 and -2.5 gives -3, where floor(v + 0.5)
// would give -2. Coordinates can be negative on screens left of or above the origin.
double round_away(double v) { return v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5); }

}  // namespace

// ---- what a pop-out opens with --------------------------------------------------------------------

std::string rdp_external::pop_out_title(const TerminalTab* tab, const HostItem* host, const SessionInfo* session) {
  // Trimming here just rejects a blank custom title; the title itself is returned with its spaces,
  // and pop_out trims it later.
  if (tab && tab->has_custom_title && !trim_title(tab->title).empty()) return tab->title;
  if (host && !host->name.empty()) return host->name;
  if (session && !session->host_name.empty()) return session->host_name;
  return "Windows RDP";
}

// Tries the remote desktop's size, then the size in the host's settings, then 1280 by 800. A
// candidate below 640 by 480 in either direction is passed over.
std::pair<double, double> rdp_external::pop_out_content_size(
    std::optional<std::pair<std::int64_t, std::int64_t>> remote, const HostItem* host, double backing_scale) {
  auto big_enough = [](double w, double h) { return w >= 640 && h >= 480; };
  const RdpConfig config = host ? rdp_config(*host) : RdpConfig{};
  if (remote && big_enough(double(remote->first), double(remote->second))) {
    double w = double(remote->first), h = double(remote->second);
    // Remote pixels become window units here: 2560 by 1600 at scale 2 gives 1280 by 800. If the
    // division would fall below the minimum, the pixel size is kept, so 1200 by 800 stays as it
    // is. A scale of zero or less counts as 2.
    if (config.resolution_mode == RdpResolutionMode::NativeHiDpi) {
      const double scale = backing_scale > 0 ? backing_scale : 2;
      if (big_enough(w / scale, h / scale)) {
        w /= scale;
        h /= scale;
      }
    }
    return {w, h};
  }
  if (host && big_enough(double(config.width), double(config.height)))
    return {double(config.width), double(config.height)};
  return {1280, 800};
}

// ---- the delegate ---------------------------------------------------------------------------------

ExternalWindowDelegate::ExternalWindowDelegate(std::uint32_t id, std::shared_ptr<DeliveryQueue> queue)
    : session_id(id), queue_(std::move(queue)) {}

// Also cancels a close waiting on full screen, so a late window event finds nothing to call. The
// entering and exiting flags stay, as they describe the window and not the listener.
void ExternalWindowDelegate::clear_all_callbacks() {
  on_should_close = nullptr;
  on_minimized_changed = nullptr;
  on_key_status_changed = nullptr;
  on_full_screen_changed = nullptr;
  on_complete_full_screen_close = nullptr;
  pending_close_after_full_screen_exit = false;
  activate_main_after_exit = false;
}

// Refuses the close every time and hands it to the manager on a later queue turn, so the window is
// not torn down inside its own close handler. Repeated requests are swallowed while one is being
// handled.
bool ExternalWindowDelegate::window_should_close() {
  if (is_handling_close || pending_close_after_full_screen_exit) return false;
  is_handling_close = true;
  // The weak pointer lets the delegate go away before the task runs. Callback and session id are
  // read at run time, so a cleared callback makes this a no-op and a remapped id is followed.
  queue_->schedule(std::chrono::nanoseconds(0), [weak = weak_from_this()] {
    auto self = weak.lock();
    if (self && self->on_should_close) self->on_should_close(self->session_id);
  });
  return false;
}

void ExternalWindowDelegate::window_minimized() {
  // Once a close waits on full screen, minimize, restore and focus-gain events are noise from a
  // window on its way out.
  if (pending_close_after_full_screen_exit) return;
  if (on_minimized_changed) on_minimized_changed(session_id, true);
}

void ExternalWindowDelegate::window_restored() {
  if (pending_close_after_full_screen_exit) return;
  if (on_minimized_changed) on_minimized_changed(session_id, false);
}

void ExternalWindowDelegate::window_gained_focus() {
  if (pending_close_after_full_screen_exit) return;
  if (on_key_status_changed) on_key_status_changed(session_id, true);
}

// Passed on even during a pending close, because losing focus can just clear the key session and
// not claim it.
void ExternalWindowDelegate::window_lost_focus() {
  if (on_key_status_changed) on_key_status_changed(session_id, false);
}

// The flag is set even during a pending close, since the later steps rely on it. Full screen is
// reported at the start of the transition, and a failure to enter takes the report back.
void ExternalWindowDelegate::window_will_enter_full_screen() {
  is_entering_full_screen = true;
  if (!pending_close_after_full_screen_exit && on_full_screen_changed) on_full_screen_changed(session_id, true);
}

void ExternalWindowDelegate::window_entered_full_screen(const std::shared_ptr<RdpExternalWindow>& window) {
  is_entering_full_screen = false;
  if (!pending_close_after_full_screen_exit) {
    if (on_full_screen_changed) on_full_screen_changed(session_id, true);
    return;
  }
  // Without a window the close stays pending, and another full-screen event has to finish it.
  if (!window) return;
  if (!window->is_full_screen()) {
    complete_pending_full_screen_close(*window);
    return;
  }
  // Entered while a close waited: out again on the next turn, then closed.
  queue_->schedule(std::chrono::nanoseconds(0),
                   [weak = weak_from_this(), weak_window = std::weak_ptr<RdpExternalWindow>(window)] {
                     auto self = weak.lock();
                     auto w = weak_window.lock();
                     // The close may have been completed or cancelled between scheduling and
                     // running, so the pending flag is tested again before the window is touched.
                     if (!self || !w || !self->pending_close_after_full_screen_exit) return;
                     if (w->is_full_screen())
                       w->toggle_full_screen();
                     else
                       self->complete_pending_full_screen_close(*w);
                   });
}

// Withdraws the report made when entering began. A waiting close can finish now, as the window
// never got into full screen.
void ExternalWindowDelegate::window_failed_to_enter_full_screen(RdpExternalWindow& window) {
  is_entering_full_screen = false;
  if (on_full_screen_changed) on_full_screen_changed(session_id, false);
  if (pending_close_after_full_screen_exit) complete_pending_full_screen_close(window);
}

void ExternalWindowDelegate::window_will_exit_full_screen() {
  is_exiting_full_screen = true;
  if (on_full_screen_changed) on_full_screen_changed(session_id, false);
}

// Reports false a second time after the start of the exit; the manager's handler ignores an id
// already removed.
void ExternalWindowDelegate::window_left_full_screen(RdpExternalWindow& window) {
  is_exiting_full_screen = false;
  if (on_full_screen_changed) on_full_screen_changed(session_id, false);
  if (pending_close_after_full_screen_exit) complete_pending_full_screen_close(window);
}

// A waiting close goes ahead although the window did not leave full screen, because otherwise it
// would wait for an event that may not come.
void ExternalWindowDelegate::window_failed_to_exit_full_screen(RdpExternalWindow& window) {
  is_exiting_full_screen = false;
  if (pending_close_after_full_screen_exit) complete_pending_full_screen_close(window);
}

// Clearing the flag first makes this run once per close, even if closing the window sends further
// events back here.
void ExternalWindowDelegate::complete_pending_full_screen_close(RdpExternalWindow& window) {
  if (!pending_close_after_full_screen_exit) return;
  pending_close_after_full_screen_exit = false;
  const bool activate = std::exchange(activate_main_after_exit, false);
  // The callback is moved into a local before the call because it may erase the manager's entry
  // and with it the last reference to this delegate. The running function then stays alive, and no
  // member is touched after it returns.
  if (auto complete = std::exchange(on_complete_full_screen_close, nullptr)) {
    complete(window, activate);
    return;
  }
  window.set_delegate({});
  window.clear_content();
  window.close();
}

// ---- the manager ----------------------------------------------------------------------------------

RdpExternalWindowManager::RdpExternalWindowManager(std::shared_ptr<DeliveryQueue> main_queue)
    : queue_(std::move(main_queue)) {}

// Callbacks held by delegates can outlive the manager. They test this flag before using their
// captured pointer, so after this they do nothing to it.
RdpExternalWindowManager::~RdpExternalWindowManager() { *alive_ = false; }

std::string RdpExternalWindowManager::normalized_host_name(std::string_view title) {
  const std::string_view t = trim_title(title);
  return t.empty() ? std::string("Windows RDP") : std::string(t);
}

std::string RdpExternalWindowManager::window_identifier(std::uint32_t session_id) {
  return std::string(kIdentifierPrefix) + std::to_string(session_id);
}

// With no screen area, no preference and no open window, the result is 1280 by 820 at (80, 40):
// 800 plus 34 is 834, cut to 820 by the 900 high screen. With one window open the offset moves x
// to 104, while y would be 64 and is held at 60.
ScreenRect RdpExternalWindowManager::compute_initial_window_frame(std::optional<ScreenRect> visible_area,
                                                                  std::optional<std::pair<double, double>> preferred,
                                                                  std::size_t open) {
  const ScreenRect v = visible_area ? *visible_area : ScreenRect{0, 0, 1440, 900};
  double pw = 1280, ph = 800;
  if (preferred && preferred->first > 0 && preferred->second > 0) {
    pw = preferred->first;
    ph = preferred->second;
  }
  // The screen limit wins over the 960 minimum, so a 900 wide area gives 820. That limit itself
  // does not drop below 640, so the window can be wider than a very small area.
  const double width = std::min(std::max(pw, 960.0), std::max(v.width - 80, 640.0));
  const double height = std::min(std::max(ph + 34, 640.0), std::max(v.height - 80, 420.0));
  // Each further window moves by 24, up to 120, and the seventh starts again at 0.
  const double offset = static_cast<double>(open % 6) * 24;
  double x = v.x + v.width / 2 - width / 2 + offset;
  double y = v.y + v.height / 2 - height / 2 + offset;
  // std::clamp needs its lower bound not to exceed the upper one, which the inner max ensures when
  // the window is wider than the area. The window then sits 20 from the edge.
  x = std::clamp(x, v.x + 20, std::max(v.x + 20, v.max_x() - width - 20));
  y = std::clamp(y, v.y + 20, std::max(v.y + 20, v.max_y() - height - 20));
  return ScreenRect{round_away(x), round_away(y), round_away(width), round_away(height)};
}

// The binding owns the window; the pointer is good just as long as something still holds it, and
// is null for an unknown session.
RdpExternalWindow* RdpExternalWindowManager::window(std::uint32_t session_id) const {
  auto it = controllers_.find(session_id);
  return it == controllers_.end() ? nullptr : it->second.window.get();
}

// Windows still leaving full screen before they close count as external too, although session_id
// no longer finds them.
bool RdpExternalWindowManager::is_external_window(std::uint64_t presenter_id) const {
  for (const auto& [id, b] : controllers_)
    if (b.window->presenter_id() == presenter_id) return true;
  for (const auto& e : closing_full_screen_windows_)
    if (e.window->presenter_id() == presenter_id) return true;
  return false;
}

std::optional<std::uint32_t> RdpExternalWindowManager::session_id(std::uint64_t presenter_id) const {
  for (const auto& [id, b] : controllers_)
    if (b.window->presenter_id() == presenter_id) return id;
  return std::nullopt;
}

// An absent id leaves the published set untouched, so callers can erase freely and repeatedly.
void RdpExternalWindowManager::erase_id(Published<std::set<std::uint32_t>>& set, std::uint32_t id) {
  if (set->contains(id)) set.modify([&](auto& s) { s.erase(id); });
}

// The key may already belong to another session, which must keep it.
void RdpExternalWindowManager::clear_key_if(std::uint32_t id) {
  if (*key_external_session_id == id) key_external_session_id.set(std::nullopt);
}

// The handlers capture this, and each calls live() before using it. Ids come in as arguments and
// are looked up afresh, so an event for a binding already removed has no effect on the windows.
void RdpExternalWindowManager::install_callbacks(ExternalWindowDelegate& delegate) {
  const std::weak_ptr<bool> alive = alive_;
  auto live = [alive] {
    auto a = alive.lock();
    return a && *a;
  };
  // The window's close button returns the session to its tab rather than ending it.
  delegate.on_should_close = [this, live](std::uint32_t id) {
    if (live()) embed_back(id, true);
  };
  delegate.on_minimized_changed = [this, live](std::uint32_t id, bool minimized) {
    if (!live()) return;
    auto it = controllers_.find(id);
    if (it == controllers_.end()) return;
    if (minimized) {
      if (on_window_minimized) on_window_minimized(*it->second.window);
      return;
    }
    if (on_window_restored) on_window_restored(*it->second.window);
    // The restore hook may have removed the binding, so the map is asked again instead of reusing
    // the iterator. The focus handler below does the same.
    if (controllers_.contains(id) && on_canvas_visible) on_canvas_visible(id);
  };
  delegate.on_key_status_changed = [this, live](std::uint32_t id, bool key) {
    if (!live()) return;
    if (!key) {
      clear_key_if(id);
      return;
    }
    auto it = controllers_.find(id);
    if (it == controllers_.end()) return;
    if (on_window_gained_focus) on_window_gained_focus(*it->second.window);
    if (controllers_.contains(id) && *key_external_session_id != id) key_external_session_id.set(id);
  };
  delegate.on_full_screen_changed = [this, live](std::uint32_t id, bool full) {
    if (!live()) return;
    // Removal needs no binding, but insertion does, so a late event cannot put a closed session
    // back into the set.
    if (!full) {
      erase_id(full_screen_session_ids, id);
      return;
    }
    if (controllers_.contains(id) && !full_screen_session_ids->contains(id))
      full_screen_session_ids.modify([&](auto& s) { s.insert(id); });
  };
}

void RdpExternalWindowManager::pop_out(std::uint32_t id, Uuid tab_id, Uuid pane_id, const std::string& title,
                                       std::optional<std::pair<double, double>> preferred_content_size) {
  // A second pop-out of the same session just brings its window forward; the new title, tab and
  // size are ignored.
  if (controllers_.contains(id)) {
    if (!detached_session_ids->contains(id)) detached_session_ids.modify([&](auto& s) { s.insert(id); });
    activate(id);
    return;
  }
  if (!platform_) return;
  // The canvas is taken before the id is published as detached, so anything reacting to the set
  // finds that step done.
  platform_->take_canvas_for_pop_out(id);
  detached_session_ids.modify([&](auto& s) { s.insert(id); });
  const std::string host_name = normalized_host_name(title);
  RdpExternalWindowSpec spec;
  spec.session_id = id;
  spec.tab_id = tab_id;
  spec.pane_id = pane_id;
  spec.title = host_name + std::string(kTitleSuffix);
  spec.identifier = window_identifier(id);
  // The new binding is not yet in the map, so the size counts the windows already open and the
  // first one gets no offset.
  spec.content_frame =
      compute_initial_window_frame(platform_->preferred_screen_area(), preferred_content_size, controllers_.size());
  auto delegate = std::make_shared<ExternalWindowDelegate>(id, queue_);
  install_callbacks(*delegate);
  std::shared_ptr<RdpExternalWindow> window = platform_->make_window(spec);
  // Without a window the session must not count as detached, or the main window would decline
  // prompts that no other window shows.
  if (!window) {
    erase_id(detached_session_ids, id);
    return;
  }
  window->set_delegate(delegate);
  Binding binding;
  binding.session_id = id;
  if (store_) {
    if (auto it = store_->sessions->find(id); it != store_->sessions->end()) binding.host_id = it->second.host_id;
  }
  binding.tab_id = tab_id;
  binding.pane_id = pane_id;
  binding.host_name = host_name;
  binding.window = window;
  binding.delegate = delegate;
  // The binding goes in before the window is shown, because focus events look it up and would be
  // dropped without it.
  controllers_.insert_or_assign(id, std::move(binding));
  window->show_and_activate();
  platform_->activate_application();
  // Covers a window that became active without the focus handler having recorded it.
  if (window->is_active() && *key_external_session_id != id) key_external_session_id.set(id);
}

// When the hook is set it replaces the default steps entirely, including activating the
// application.
void RdpExternalWindowManager::activate(std::uint32_t id) {
  auto it = controllers_.find(id);
  if (it == controllers_.end()) return;
  if (on_bring_window_to_front) {
    on_bring_window_to_front(*it->second.window);
    return;
  }
  if (platform_) platform_->activate_application();
  it->second.window->bring_to_front();
}

// Tries the hook, then an existing main window, then opening one. The excluded window is passed
// along so that one being closed can be told apart from the main window.
void RdpExternalWindowManager::activate_main_quarrin_window(const RdpExternalWindow* excluding) {
  if (on_bring_main_window_to_front) {
    on_bring_main_window_to_front(excluding);
    return;
  }
  if (platform_ && platform_->bring_main_window_to_front(excluding)) return;
  if (on_open_main_window) on_open_main_window();
}

void RdpExternalWindowManager::embed_back(std::uint32_t id, bool activate_main_window) {
  // Taking the binding out first means a nested call for the same session finds nothing and cannot
  // tear it down twice.
  auto node = controllers_.extract(id);
  // With no window left, stale entries are still cleared and the main window still comes forward
  // if asked.
  if (node.empty()) {
    erase_id(detached_session_ids, id);
    erase_id(full_screen_session_ids, id);
    clear_key_if(id);
    if (activate_main_window) activate_main_quarrin_window(nullptr);
    return;
  }
  Binding binding = std::move(node.mapped());
  // The pane is selected before the main window comes forward, so the right tab is in place by
  // then.
  if (activate_main_window && store_) store_->tab_strip().select_pane(binding.tab_id, binding.pane_id);
  const std::weak_ptr<bool> alive = alive_;
  // The callback ends the detached state after the window closes but before the main window is
  // activated. Where the close has to wait for full screen it is not called, and the erase after
  // this call does the job; erasing twice is harmless.
  teardown_binding(std::move(binding), activate_main_window, false, false, [this, alive, id] {
    if (auto a = alive.lock(); a && *a) erase_id(detached_session_ids, id);
  });
  erase_id(detached_session_ids, id);
}

// Takes a binding already removed from the map. A plain window closes at once, an immediate
// request closes even in full screen, and otherwise a full-screen window is parked until it has
// left that mode.
void RdpExternalWindowManager::teardown_binding(Binding b, bool activate_main_window, bool clear_pending_prompts,
                                                bool immediate, std::function<void()> before_activate_main_window) {
  RdpExternalWindow& w = *b.window;
  ExternalWindowDelegate& d = *b.delegate;
  // Sheets and key status are read before the cleanup below, which clears the key session and
  // would make was_key false.
  const int sheet_count = w.end_attached_sheets();
  const bool was_key = *key_external_session_id == b.session_id || w.is_active();
  if (clear_pending_prompts && ui_) {
    if (const auto& target = *ui_->rdp_password_prompt_target; target && target->reconnect_session_id() == b.session_id)
      ui_->rdp_password_prompt_target.set(std::nullopt);
    std::optional<std::string> host_id = b.host_id;
    if (store_) {
      // The store's host id is preferred over the recorded one, which serves when the session is
      // already gone from the store.
      if (auto it = store_->sessions->find(b.session_id); it != store_->sessions->end()) host_id = it->second.host_id;
    }
    if (const auto& editor = *ui_->host_editor_target; editor && host_id) {
      if (const auto* edit = std::get_if<HostEditorMode::Edit>(&editor->value); edit && edit->host.id == *host_id) {
        const bool gone = store_ && !store_->hosts_by_id().contains(edit->host.id);
        // The main window may be editing the same host, so a match is not enough: the editor is
        // closed if this window had sheets, was key, or the host no longer exists.
        if (sheet_count > 0 || was_key || gone) ui_->host_editor_target.set(std::nullopt);
      }
    }
  }
  erase_id(full_screen_session_ids, b.session_id);
  clear_key_if(b.session_id);
  w.clear_focus();
  w.release_canvases();
  // A window on its way out may already report that it is not full screen, so the delegate's flag
  // is checked as well.
  const bool full_screen = w.is_full_screen() || d.is_exiting_full_screen;
  if (!d.is_entering_full_screen && !full_screen) {
    // Callbacks go before the window calls, so events caused by closing do not come back into the
    // manager.
    d.clear_all_callbacks();
    w.set_delegate({});
    w.clear_content();
    w.order_out();
    w.close();
    if (before_activate_main_window) before_activate_main_window();
    if (activate_main_window) activate_main_quarrin_window(&w);
    return;
  }
  // Does not wait for the transition, and skips both the callback and the activation of the main
  // window.
  if (immediate) {
    d.clear_all_callbacks();
    w.set_delegate({});
    w.clear_content();
    w.close();
    return;
  }
  // Out of full screen first, then closed.
  d.on_should_close = nullptr;
  // The ordinary callbacks go one by one, since clear_all_callbacks would also reset the pending
  // state needed below, and the delegate must stay attached to hear the exit.
  d.on_minimized_changed = nullptr;
  d.on_key_status_changed = nullptr;
  d.on_full_screen_changed = nullptr;
  w.show_closing_content();
  // Keeps window and delegate alive once the binding goes out of scope at the end of this call.
  closing_full_screen_windows_.push_back(ClosingEntry{b.window, b.delegate});
  d.pending_close_after_full_screen_exit = true;
  d.activate_main_after_exit = activate_main_window;
  const std::weak_ptr<bool> alive = alive_;
  d.on_complete_full_screen_close = [this, alive](RdpExternalWindow& window, bool activate_main) {
    auto a = alive.lock();
    const bool live = a && *a;
    // The entry keeps the window alive until it is closed.
    std::shared_ptr<RdpExternalWindow> keep;
    // If the manager is gone, its list must not be touched, but the window is still closed below.
    if (live) {
      auto it = std::find_if(closing_full_screen_windows_.begin(), closing_full_screen_windows_.end(),
                             [&](const ClosingEntry& e) { return e.window.get() == &window; });
      if (it != closing_full_screen_windows_.end()) {
        keep = it->window;
        closing_full_screen_windows_.erase(it);
      }
    }
    window.set_delegate({});
    window.clear_content();
    window.close();
    if (activate_main && live) activate_main_quarrin_window(&window);
  };
  // The pending state is set up before this call, which may report back at once. A window already
  // leaving needs no toggle, and one still entering is turned round by window_entered_full_screen.
  if (w.is_full_screen() && !d.is_exiting_full_screen) w.toggle_full_screen();
}

void RdpExternalWindowManager::update_title(std::uint32_t id, const std::string& title) {
  auto it = controllers_.find(id);
  if (it == controllers_.end()) return;
  it->second.host_name = normalized_host_name(title);
  const std::string full = it->second.host_name + std::string(kTitleSuffix);
  // The comparison uses the full title with suffix, so renaming to the same trimmed name leaves
  // the window alone.
  if (it->second.window->title() != full) it->second.window->set_title(full);
}

// Prompts tied to the session are dismissed and the main window is not brought forward. The sets
// are cleaned outside the test, so ids without a window are covered too.
void RdpExternalWindowManager::close_for_session(std::uint32_t id) {
  auto node = controllers_.extract(id);
  if (!node.empty()) teardown_binding(std::move(node.mapped()), false, true, false, nullptr);
  erase_id(detached_session_ids, id);
  erase_id(full_screen_session_ids, id);
  clear_key_if(id);
}

// Moves a live window to a new session id without closing it, keeping tab, pane, full-screen and
// key status.
void RdpExternalWindowManager::remap_session_id(std::uint32_t from, std::uint32_t to) {
  if (from == to) return;
  auto node = controllers_.extract(from);
  if (node.empty()) {
    erase_id(detached_session_ids, from);
    erase_id(full_screen_session_ids, from);
    clear_key_if(from);
    return;
  }
  // The window already open for the new id wins, and the one for the old id is closed.
  if (controllers_.contains(to)) {
    teardown_binding(std::move(node.mapped()), false, true, false, nullptr);
    erase_id(detached_session_ids, from);
    return;
  }
  Binding b = std::move(node.mapped());
  b.session_id = to;
  if (store_) {
    if (auto it = store_->sessions->find(to); it != store_->sessions->end()) b.host_id = it->second.host_id;
  }
  // The delegate passes its own id to the callbacks, so a stale one would make close and focus
  // events miss the new map entry.
  b.delegate->session_id = to;
  b.window->set_identifier(window_identifier(to));
  // The raw pointer is taken before b is moved; the window itself stays owned by the map entry.
  RdpExternalWindow* w = b.window.get();
  controllers_.insert_or_assign(to, std::move(b));
  detached_session_ids.modify([&](auto& s) {
    s.erase(from);
    s.insert(to);
  });
  if (full_screen_session_ids->contains(from))
    full_screen_session_ids.modify([&](auto& s) {
      s.erase(from);
      s.insert(to);
    });
  if (*key_external_session_id == from) key_external_session_id.set(to);
  if (store_ && ui_) w->rebuild_content(to);
}

// Ids are collected first because extracting entries while looping over the map would invalidate
// the iterator.
void RdpExternalWindowManager::prune(const std::set<std::uint32_t>& keeping) {
  std::vector<std::uint32_t> gone;
  for (const auto& [id, _] : controllers_)
    if (!keeping.contains(id)) gone.push_back(id);
  for (std::uint32_t id : gone) {
    auto node = controllers_.extract(id);
    teardown_binding(std::move(node.mapped()), false, true, false, nullptr);
  }
  // Publishes a set just when something was dropped. It also removes ids that never had a window.
  auto intersect = [&](Published<std::set<std::uint32_t>>& set) {
    std::set<std::uint32_t> kept;
    for (std::uint32_t id : *set)
      if (keeping.contains(id)) kept.insert(id);
    if (kept != *set) set.set(std::move(kept));
  };
  intersect(detached_session_ids);
  intersect(full_screen_session_ids);
  if (*key_external_session_id && !keeping.contains(**key_external_session_id))
    key_external_session_id.set(std::nullopt);
}

void RdpExternalWindowManager::close_all(bool immediate) {
  // The map is emptied before any teardown, so callbacks fired meanwhile find no binding.
  auto all = std::exchange(controllers_, {});
  for (auto& [id, b] : all) teardown_binding(std::move(b), false, true, immediate, nullptr);
  // Windows parked for a full-screen exit are finished here as well; a close that is not immediate
  // leaves them to complete by themselves.
  if (immediate) {
    auto closing = std::exchange(closing_full_screen_windows_, {});
    for (auto& e : closing) {
      // Clearing the callbacks also drops the pending completion, so it cannot close the same
      // window again.
      e.delegate->clear_all_callbacks();
      e.window->set_delegate({});
      e.window->clear_content();
      if (!e.window->is_full_screen()) e.window->order_out();
      e.window->close();
    }
  }
  if (!detached_session_ids->empty()) detached_session_ids.set({});
  if (!full_screen_session_ids->empty()) full_screen_session_ids.set({});
  if (*key_external_session_id) key_external_session_id.set(std::nullopt);
}

}  // namespace quarrin::app

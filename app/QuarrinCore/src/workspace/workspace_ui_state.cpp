/*
 * Keeps the workspace's presentation state in Published fields, repeats their changes on one
 * signal and keeps them in step with the bound store. Store updates are compared with the last
 * seen ids or sets, and a real difference queues work that prunes followers and pools and closes
 * editors or prompts whose session is gone. Id remaps skip the queue and move the registered
 * objects and the stored ids at once. The setters at the end hold the rules between drawers,
 * overlays and keyboard focus, so those flags should be changed through them.
 */
#include "quarrin/app/workspace/workspace_ui_state.hpp"

#include <algorithm>

#include "quarrin/app/store/app_store.hpp"

namespace quarrin::app {

namespace {

// Passes on that something changed, without the value. The signal is captured by reference, so it
// has to outlive the subscription.
template <class T>
Subscription forward_changes(Published<T>& field, Signal<>& changed) {
  return field.observe([&changed](const T&) { changed.notify(); });
}

// A set drops order and duplicates, so moving panes between tabs gives an equal result and bind
// sees no change.
std::set<std::uint32_t> pane_session_ids(const std::vector<TerminalTab>& tabs) {
  std::set<std::uint32_t> ids;
  for (const auto& tab : tabs)
    for (std::uint32_t id : tab.all_session_ids()) ids.insert(id);
  return ids;
}

// Takes the ids alone, so a new state or title within a record does not look like a change of
// sessions.
std::set<std::uint32_t> session_keys(const std::map<std::uint32_t, SessionInfo>& sessions) {
  std::set<std::uint32_t> ids;
  for (const auto& [id, _] : sessions) ids.insert(id);
  return ids;
}

}  // namespace

// The later members take queue_, because main_queue has been moved from by then. This relies on
// queue_ being declared before them.
WorkspaceUIState::WorkspaceUIState(std::shared_ptr<DeliveryQueue> main_queue)
    : queue_(std::move(main_queue)), toasts_(queue_), presenter_(queue_) {
  // Closing the host editor also forgets the session it was opened for, whichever way it was
  // closed.
  host_editor_target.set_after_store([this](const std::optional<HostEditorMode>& target) {
    if (!target && external_host_editor_session_id->has_value()) external_host_editor_session_id.set(std::nullopt);
  });
  custom_theme_editor_target.set_after_store([this](const std::optional<CustomThemeEditorTarget>& target) {
    // A remap can change the session id below without touching the target. Storing the same target
    // again must not bring the old id back.
    if (target == last_theme_target_) return;
    last_theme_target_ = target;
    active_theme_editor_session_id.set(target ? target->session_id() : std::nullopt);
  });

  // A field missing from this list would still change, but listeners of the common signal would
  // not hear of it.
  auto& s = own_subscriptions_;
  s.push_back(forward_changes(is_sidebar_visible, changed));
  s.push_back(forward_changes(is_quick_switcher_presented, changed));
  s.push_back(forward_changes(quick_switcher_focus_request_id, changed));
  s.push_back(forward_changes(is_compose_bar_presented, changed));
  s.push_back(forward_changes(is_quick_commands_bar_visible, changed));
  s.push_back(forward_changes(host_editor_target, changed));
  s.push_back(forward_changes(external_host_editor_session_id, changed));
  s.push_back(forward_changes(rdp_password_prompt_target, changed));
  s.push_back(forward_changes(is_import_ssh_config_presented, changed));
  s.push_back(forward_changes(is_app_settings_presented, changed));
  s.push_back(forward_changes(selected_settings_tab, changed));
  s.push_back(forward_changes(is_mcp_settings_presented, changed));
  s.push_back(forward_changes(is_sync_settings_presented, changed));
  s.push_back(forward_changes(is_external_launch_settings_presented, changed));
  s.push_back(forward_changes(is_brisle_settings_presented, changed));
  s.push_back(forward_changes(is_audit_log_presented, changed));
  s.push_back(forward_changes(is_quick_command_manager_presented, changed));
  s.push_back(forward_changes(is_highlight_sets_manager_presented, changed));
  s.push_back(forward_changes(is_theme_drawer_presented, changed));
  s.push_back(forward_changes(is_port_forward_drawer_presented, changed));
  s.push_back(forward_changes(port_forward_host_filter_id, changed));
  s.push_back(forward_changes(custom_theme_editor_target, changed));
  s.push_back(forward_changes(active_theme_editor_session_id, changed));
  s.push_back(forward_changes(active_highlight_set_id, changed));
  s.push_back(forward_changes(local_modal_sheet_count, changed));
}

// Queued work and the remap handler in the store hold a weak reference to this flag and check it
// before they use the object.
WorkspaceUIState::~WorkspaceUIState() { *alive_ = false; }

// Pools are held as plain pointers and not owned, so a pool must be unregistered before it is
// destroyed. Null and a second registration are ignored.
void WorkspaceUIState::register_pool(SessionViewPool* pool) {
  if (pool && std::find(pools_.begin(), pools_.end(), pool) == pools_.end()) pools_.push_back(pool);
}

void WorkspaceUIState::unregister_pool(SessionViewPool* pool) { std::erase(pools_, pool); }

void WorkspaceUIState::follow_sessions(SessionStateFollower* follower) {
  if (!follower || std::find(followers_.begin(), followers_.end(), follower) != followers_.end()) return;
  followers_.push_back(follower);
  // A follower that arrives after bind is bound right here. One that arrives earlier gets its
  // store when bind runs.
  if (bound_store_) follower->bind(*bound_store_);
}

void WorkspaceUIState::unfollow_sessions(SessionStateFollower* follower) { std::erase(followers_, follower); }

// Lets the store finish its own notification before the work runs. The weak flag makes the task do
// nothing if this object has gone by then.
void WorkspaceUIState::defer(std::function<void()> fn) {
  queue_->schedule(std::chrono::nanoseconds(0), [alive = std::weak_ptr<bool>(alive_), fn = std::move(fn)] {
    if (auto a = alive.lock(); a && *a) fn();
  });
}

// ---- binding ----------------------------------------------------------------------------------------

void WorkspaceUIState::bind(AppStore& store) {
  // Binding the same store again would double the work for nothing, so it ends here while
  // subscriptions exist.
  if (bound_store_ == &store && !store_subscriptions_.empty()) return;
  store_subscriptions_.clear();
  // Forgets what the previous store showed. If both stores held sessions 1 and 2, the new one
  // would otherwise look unchanged and its first cleanup would be skipped.
  last_session_set_.reset();
  last_pane_set_.reset();
  last_highlight_sets_.reset();
  bound_store_ = &store;
  // Loops over a copy, since a follower may add or remove followers during the call, which would
  // invalidate iterators into the list.
  for (SessionStateFollower* follower : std::vector(followers_)) follower->bind(store);

  AppStore* s = &store;
  auto approvals = [this, s] {
    defer([this, s] {
      // The callback is looked up when the task runs, so one installed after the change was queued
      // is still called.
      if (on_approvals_changed) on_approvals_changed(*s);
    });
  };
  store_subscriptions_.push_back(store.pending_command_approvals.bind([approvals](const auto&) { approvals(); }));
  store_subscriptions_.push_back(store.pending_diff_approvals.observe([approvals](const auto&) { approvals(); }));
  store_subscriptions_.push_back(store.highlight_sets.bind([this, s](const std::vector<HighlightSetItem>& sets) {
    if (last_highlight_sets_ == sets) return;
    last_highlight_sets_ = sets;
    // Reads the sets from the store when it runs, so a later update is not overwritten by an older
    // list.
    defer([this, s] { sync_default_highlight_set(*s->highlight_sets); });
  }));
  store_subscriptions_.push_back(store.sessions.bind([this](const std::map<std::uint32_t, SessionInfo>& sessions) {
    auto ids = session_keys(sessions);
    // Updates that keep the same ids, {3, 5} before and after, stop here and cause no pruning.
    if (last_session_set_ == ids) return;
    last_session_set_ = std::move(ids);
    defer([this] { on_sessions_changed(); });
  }));
  store_subscriptions_.push_back(store.tabs.bind([this](const std::vector<TerminalTab>& tabs) {
    auto ids = pane_session_ids(tabs);
    if (last_pane_set_ == ids) return;
    last_pane_set_ = std::move(ids);
    defer([this] { on_panes_changed(); });
  }));

  // Not deferred, so a cleanup still waiting in the queue finds the ids already moved. The store
  // keeps this handler, hence the check of the flag.
  store.on_session_id_remapped = [this, alive = std::weak_ptr<bool>(alive_)](std::uint32_t from, std::uint32_t to) {
    if (auto a = alive.lock(); a && *a) handle_session_id_remap(from, to);
  };
}

void WorkspaceUIState::on_sessions_changed() {
  if (!bound_store_) return;
  // Taken when the queued task runs, so followers, pools and targets are all measured against the
  // same current set.
  const auto live = session_keys(*bound_store_->sessions);
  for (SessionStateFollower* follower : std::vector(followers_)) follower->prune(live);
  for (SessionViewPool* pool : std::vector(pools_)) pool->prune(live);
  clean_up_targets(live);
}

// A closed pane ends just the prompts and editors tied to it. Pools and followers go by the
// sessions and are left alone here.
void WorkspaceUIState::on_panes_changed() {
  if (!bound_store_) return;
  clean_up_targets(pane_session_ids(*bound_store_->tabs));
}

void WorkspaceUIState::clean_up_targets(const std::set<std::uint32_t>& live) {
  if (auto& target = *rdp_password_prompt_target) {
    // A prompt that is not for a reconnect has no session id and stays open.
    if (auto id = target->reconnect_session_id(); id && !live.contains(*id))
      rdp_password_prompt_target.set(std::nullopt);
  }
  if (auto id = *external_host_editor_session_id; id && !live.contains(*id)) {
    // Clearing the editor already clears the session id through the hook set in the constructor.
    // The next line covers an id that is left while no editor is open.
    if (host_editor_target->has_value()) host_editor_target.set(std::nullopt);
    external_host_editor_session_id.set(std::nullopt);
  }
}

void WorkspaceUIState::handle_session_id_remap(std::uint32_t from, std::uint32_t to) {
  for (SessionViewPool* pool : std::vector(pools_)) pool->remap_session_id(from, to);
  // After the pools: an RDP window's pane is built again on the canvas the pool moved.
  for (SessionStateFollower* follower : std::vector(followers_)) follower->remap_session_id(from, to);
  // Moves the stored ids along with the session. If 4 became 11 and this stayed at 4, the next
  // cleanup would not find 4 among the live ids and would close the editor.
  if (*external_host_editor_session_id == from) external_host_editor_session_id.set(to);
  if (*active_theme_editor_session_id == from) active_theme_editor_session_id.set(to);
  if (auto& target = *rdp_password_prompt_target) {
    if (auto* r = std::get_if<RdpPasswordPromptTarget::Reconnect>(&target->value); r && r->session_id == from) {
      // The new target is complete, with its own copy of the host, before set replaces the value
      // that r points into.
      rdp_password_prompt_target.set(RdpPasswordPromptTarget{RdpPasswordPromptTarget::Reconnect{to, r->host}});
    }
  }
}

void WorkspaceUIState::keep_active_highlight_set_in(std::shared_ptr<SettingsStore> defaults) {
  // The old observer goes first, so loading the stored id below is not written straight back. A
  // null store ends the keeping altogether.
  highlight_id_subscription_ = Subscription();
  highlight_defaults_ = std::move(defaults);
  if (!highlight_defaults_) return;
  if (auto stored = highlight_defaults_->string(kActiveHighlightSetKey); stored && !stored->empty())
    active_highlight_set_id.set(*stored);
  highlight_id_subscription_ = active_highlight_set_id.observe([this](const std::optional<std::string>& id) {
    if (id && !id->empty())
      highlight_defaults_->set_string(kActiveHighlightSetKey, *id);
    else
      highlight_defaults_->remove(kActiveHighlightSetKey);
  });
}

void WorkspaceUIState::sync_default_highlight_set(const std::vector<HighlightSetItem>& sets) {
  auto apply = [this](std::span<const HighlightRule> rules) {
    for (SessionViewPool* pool : std::vector(pools_)) pool->apply_highlights_to_all(rules);
  };
  if (const auto& active = *active_highlight_set_id) {
    auto it = std::find_if(sets.begin(), sets.end(), [&](const auto& s) { return s.id == *active; });
    // The chosen set still exists, so its rules are applied again and the choice stays. If it was
    // deleted, the code goes on to pick a replacement.
    if (it != sets.end()) return apply(it->rules);
  }
  // Clears the highlights but leaves the active id, so the choice works again if its set comes
  // back.
  if (sets.empty()) return apply({});
  auto chosen = std::find_if(sets.begin(), sets.end(), [](const auto& s) { return s.is_default; });
  // The first set stands in when none is marked as default. With "b" active and the sets "a" and
  // "c" left, neither a default, "a" is chosen.
  if (chosen == sets.end()) chosen = sets.begin();
  active_highlight_set_id.set(chosen->id);
  apply(chosen->rules);
}

// ---- modal state ----------------------------------------------------------------------------------

bool WorkspaceUIState::is_any_modal_sheet_presented() const {
  // Drawers, the compose bar and the quick switcher do not count as modal. Sheets without a flag
  // here take part through local_modal_sheet_count.
  return host_editor_target->has_value() || rdp_password_prompt_target->has_value() ||
         *is_import_ssh_config_presented || *is_app_settings_presented || *is_mcp_settings_presented ||
         *is_sync_settings_presented || *is_external_launch_settings_presented || *is_brisle_settings_presented ||
         *is_audit_log_presented || *is_quick_command_manager_presented || *is_highlight_sets_manager_presented ||
         custom_theme_editor_target->has_value() || *local_modal_sheet_count > 0;
}

// Leaves local_modal_sheet_count alone, as those sheets are counted down by whoever raised them.
void WorkspaceUIState::dismiss_all_modal_sheets() {
  host_editor_target.set(std::nullopt);
  rdp_password_prompt_target.set(std::nullopt);
  custom_theme_editor_target.set(std::nullopt);
  for (Published<bool>* flag :
       {&is_import_ssh_config_presented, &is_app_settings_presented, &is_mcp_settings_presented,
        &is_sync_settings_presented, &is_external_launch_settings_presented, &is_brisle_settings_presented,
        &is_audit_log_presented, &is_quick_command_manager_presented, &is_highlight_sets_manager_presented})
    flag->set(false);
}

void WorkspaceUIState::raise_local_modal_sheet_count() { local_modal_sheet_count.set(*local_modal_sheet_count + 1); }

void WorkspaceUIState::lower_local_modal_sheet_count() {
  // Stops at 0. A surplus call would otherwise leave -1, and the next raised sheet would bring the
  // count to 0 and go unnoticed.
  local_modal_sheet_count.set(std::max(0, *local_modal_sheet_count - 1));
}

// ---- setters ----------------------------------------------------------------------------------------

void WorkspaceUIState::present_settings(AppSettingsTab tab, bool from_popover, std::function<void()> then) {
  selected_settings_tab.set(tab);
  const bool window_shown = is_settings_window_shown && is_settings_window_shown();
  // The separate settings window is used when it is already open or when the main window is not
  // shown. Otherwise the settings appear as a sheet in the main window.
  if (show_settings_window && (window_shown || !presenter_.is_main_window_shown())) {
    show_settings_window();
    if (then) then();
    return;
  }
  presenter_.bring_main_window_to_front(std::nullopt, from_popover, [this, tab, then = std::move(then)] {
    // Set again because this callback may run later, when another tab could have been selected.
    selected_settings_tab.set(tab);
    is_app_settings_presented.set(true);
    if (then) then();
  });
}

void WorkspaceUIState::set_theme_drawer_presented(bool presented) {
  if (presented) {
    // Opening takes focus just from an RDP canvas, while closing an open drawer clears it whatever
    // has it.
    if (focus_ && focus_->active_window_focus_is_rdp_canvas()) focus_->clear_active_window_focus();
    // The two drawers exclude each other, and the host filter goes with the drawer it belongs to.
    if (*is_port_forward_drawer_presented) {
      is_port_forward_drawer_presented.set(false);
      port_forward_host_filter_id.set(std::nullopt);
    }
  } else if (*is_theme_drawer_presented && focus_) {
    focus_->clear_active_window_focus();
  }
  if (*is_theme_drawer_presented != presented) is_theme_drawer_presented.set(presented);
}

void WorkspaceUIState::set_port_forward_drawer_presented(bool presented, std::optional<std::string> host_id) {
  if (presented) {
    if (focus_ && focus_->active_window_focus_is_rdp_canvas()) focus_->clear_active_window_focus();
    // Changes the flag directly, as the theme drawer's own setter would also clear the focus.
    if (*is_theme_drawer_presented) is_theme_drawer_presented.set(false);
    // Set before the drawer is shown, so it opens with the right filter. Calling this with the
    // drawer already open switches the host.
    port_forward_host_filter_id.set(std::move(host_id));
  } else {
    if (*is_port_forward_drawer_presented && focus_) focus_->clear_active_window_focus();
    port_forward_host_filter_id.set(std::nullopt);
  }
  if (*is_port_forward_drawer_presented != presented) is_port_forward_drawer_presented.set(presented);
}

void WorkspaceUIState::set_quick_switcher_presented(bool presented) {
  if (presented) {
    if (!*is_quick_switcher_presented && focus_) focus_->clear_main_window_focus();
    // Raised on each request to present, even if the switcher is already open, so observers can
    // take the focus again.
    quick_switcher_focus_request_id.set(*quick_switcher_focus_request_id + 1);  // wraps
  } else if (*is_quick_switcher_presented && focus_) {
    focus_->clear_main_window_focus();
  }
  if (*is_quick_switcher_presented != presented) is_quick_switcher_presented.set(presented);
}

void WorkspaceUIState::set_compose_bar_presented(bool presented) {
  // Focus is cleared just when an open bar closes. Opening it leaves the focus where it is.
  if (!presented && *is_compose_bar_presented && focus_) focus_->clear_active_window_focus();
  if (*is_compose_bar_presented != presented) is_compose_bar_presented.set(presented);
}

}  // namespace quarrin::app

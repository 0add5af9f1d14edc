/*
 * Brings the main window, or a named one, to the front and tries again later where the first
 * attempt may not hold. A request cancels earlier retries and any activation recovery, then takes
 * a new generation number that its delayed jobs compare before acting. The choice of window is
 * left to window_policy, which sees snapshots with small integer ids that capture() maps back to
 * real windows. Focus, restore, minimize and close events update pending_front_ and the retry
 * list, and while either is in use activation recovery stays out.
 */
#include "quarrin/app/workspace/main_window_presenter.hpp"

#include <algorithm>

namespace quarrin::app {

MainWindowPresenter::MainWindowPresenter(std::shared_ptr<DeliveryQueue> main_queue) : queue_(std::move(main_queue)) {}

// Jobs hold only a weak reference to alive_, so one that runs after this finds false or an expired
// pointer and returns before it touches a member.
MainWindowPresenter::~MainWindowPresenter() {
  *alive_ = false;
  cancel_scheduled_retries();
  cancel_activation_recovery();
}

// Snapshot ids are rewritten to positions, so one index names the same window in c.snapshots and
// c.ids. The tracked window goes first if it still exists: windows 7, 9, 4 with 9 tracked give ids
// 9, 7, 4 and c.tracked 0.
MainWindowPresenter::Capture MainWindowPresenter::capture(std::optional<Id> excluding) {
  Capture c;
  if (!windows_) return c;
  auto add = [&](const PresenterWindows::Window& w) {
    WindowSnapshot s = w.snapshot;
    s.id = static_cast<int>(c.snapshots.size());
    s.is_external_workspace = is_external_window && is_external_window(w.id);
    s.is_approval_panel = is_approval_panel && is_approval_panel(w.id);
    if (excluding && *excluding == w.id) c.excluded.insert(s.id);
    c.snapshots.push_back(std::move(s));
    c.ids.push_back(w.id);
  };
  const auto all = windows_->windows();
  if (tracked_main_window && windows_->exists(*tracked_main_window)) {
    auto it = std::find_if(all.begin(), all.end(), [&](const auto& w) { return w.id == *tracked_main_window; });
    if (it != all.end()) {
      c.tracked = 0;
      add(*it);
    }
  }
  for (const auto& w : all)
    if (!(c.tracked && w.id == c.ids.front())) add(w);
  return c;
}

// The deadline is on the queue's uptime clock and 0 means no guard, so a request from elsewhere
// also ends the guard of an earlier popover request.
void MainWindowPresenter::set_guard(bool from_popover) {
  guard_until_ns_ =
      from_popover ? queue_->uptime_ns() + static_cast<std::uint64_t>(std::chrono::nanoseconds(kPopoverGuard).count())
                   : 0;
}

bool MainWindowPresenter::inside_guard() const { return guard_until_ns_ != 0 && queue_->uptime_ns() < guard_until_ns_; }

void MainWindowPresenter::cancel_activation_recovery() {
  if (recovery_) recovery_->cancel();
  recovery_.reset();
}

void MainWindowPresenter::cancel_scheduled_retries() {
  for (auto& job : scheduled_) job->cancel();
  scheduled_.clear();
}

void MainWindowPresenter::schedule_retry(std::chrono::milliseconds after, std::uint64_t generation,
                                         std::function<void()> action) {
  // The job has to remove itself from scheduled_, but its handle exists only once schedule() has
  // returned. The shared slot is filled after that and read when the job runs, so the queue must
  // not run a job inside schedule().
  auto slot = std::make_shared<std::shared_ptr<DeliveryQueue::Job>>();
  auto job = queue_->schedule(
      after, [this, alive = std::weak_ptr<bool>(alive_), slot, generation, action = std::move(action)] {
        if (auto a = alive.lock(); !a || !*a) return;
        // Removed even when the generation is stale: a spent job left in the list would keep
        // activation recovery blocked.
        std::erase(scheduled_, *slot);
        // A retry that was already due when a newer request came still stops here.
        if (generation_ == generation) action();
      });
  *slot = job;
  scheduled_.push_back(std::move(job));
}

// Leaves the window alone when it is full screen, its frame is unknown or no screen is listed. A
// window that has no screen of its own is steered to the first one.
void MainWindowPresenter::ensure_on_screen(Id window) {
  if (!windows_ || windows_->is_full_screen(window)) return;
  const auto screens = windows_->screen_frames();
  const auto frame = windows_->frame(window);
  if (screens.empty() || !frame) return;
  auto preferred = windows_->screen_frame_of(window);
  if (!preferred) preferred = screens.front();
  if (auto moved = window_policy::recovered_frame_if_off_screen(*frame, screens, preferred))
    windows_->set_frame(window, *moved);
}

// The part the retries share. It schedules nothing and leaves pending_front_ and the guard as they
// are, so a retry cannot start another chain of retries. Callers make sure windows_ is set.
void MainWindowPresenter::front_step(Id window) {
  ensure_on_screen(window);
  if (windows_->is_minimized(window)) windows_->restore_minimized(window);
  windows_->activate_and_raise(window);
  windows_->raise(window);
  windows_->repaint(window);
}

void MainWindowPresenter::perform_bring_to_front(Id window, std::uint64_t generation, bool from_popover) {
  set_guard(from_popover);
  windows_->activate_application();
  ensure_on_screen(window);
  const bool minimized = windows_->is_minimized(window);
  if (minimized) {
    // Set before the restore call, so an event delivered during that call already finds the window
    // pending.
    pending_front_ = window;
    windows_->restore_minimized(window);
  } else {
    pending_front_.reset();
  }
  windows_->activate_and_raise(window);
  windows_->raise(window);
  windows_->repaint(window);

  if (from_popover) {
    // Popover requests only: the closing popover can take the focus back, so this retry also
    // checks that the application and the window are active.
    schedule_retry(kFirstRetry, generation, [this, window] {
      if (!windows_->exists(window)) return;
      if (!windows_->is_minimized(window) && windows_->is_visible(window) && windows_->is_application_active() &&
          windows_->is_active(window))
        return;
      windows_->activate_application();
      front_step(window);
    });
  }
  if (from_popover || minimized) {
    // Focus is not checked this time: a user who has moved to another window by now is not pulled
    // back, and only a window still minimized or hidden is raised again.
    schedule_retry(kSecondRetry, generation, [this, window] {
      if (!windows_->exists(window)) return;
      if (windows_->is_minimized(window) || !windows_->is_visible(window)) {
        windows_->activate_application();
        front_step(window);
      } else if (pending_front_ == window) {
        // The window is showing but no focus or restore event cleared the mark; left set, it would
        // keep activation recovery off.
        pending_front_.reset();
      }
    });
  }
}

// Each path runs after_activate once: no window system, an existing window raised, or a new window
// asked for.
void MainWindowPresenter::bring_main_window_to_front(std::optional<Id> excluding, bool from_popover,
                                                     std::function<void()> after_activate) {
  cancel_activation_recovery();
  cancel_scheduled_retries();
  const std::uint64_t generation = ++generation_;
  if (!windows_) {
    // No window system to ask (yet): the follow-up step still runs, exactly once.
    if (after_activate) after_activate();
    return;
  }
  const Capture c = capture(excluding);
  if (auto chosen = window_policy::select_main_window(c.snapshots, c.tracked, c.excluded)) {
    perform_bring_to_front(c.ids[static_cast<std::size_t>(*chosen)], generation, from_popover);
    if (after_activate) after_activate();
    return;
  }
  set_guard(from_popover);
  windows_->activate_application();
  if (on_open_main_window) on_open_main_window();
  if (after_activate) after_activate();
  // The new window may not exist yet, so the retry captures afresh and raises whatever the policy
  // picks then. It carries the generation taken at the top, so it lapses if one of the callbacks
  // above started a newer request.
  schedule_retry(from_popover ? kNewWindowRetryFromPopover : kNewWindowRetry, generation, [this, excluding] {
    const std::optional<Id> still = excluding && windows_->exists(*excluding) ? excluding : std::nullopt;
    const Capture again = capture(still);
    if (auto chosen = window_policy::select_main_window(again.snapshots, again.tracked, again.excluded)) {
      windows_->activate_application();
      front_step(again.ids[static_cast<std::size_t>(*chosen)]);
    }
  });
}

// Asks the same policy as bring_main_window_to_front, so the answer is about the window such a
// request would raise.
bool MainWindowPresenter::is_main_window_shown() {
  if (!windows_) return false;
  const Capture c = capture(std::nullopt);
  const auto chosen = window_policy::select_main_window(c.snapshots, c.tracked, c.excluded);
  return chosen && c.snapshots[static_cast<std::size_t>(*chosen)].is_visible &&
         !c.snapshots[static_cast<std::size_t>(*chosen)].is_minimized;
}

void MainWindowPresenter::bring_window_to_front(Id window, bool from_popover) {
  cancel_activation_recovery();
  cancel_scheduled_retries();
  // Advances even without a window system, so jobs of older requests go stale either way.
  const std::uint64_t generation = ++generation_;
  if (windows_) perform_bring_to_front(window, generation, from_popover);
}

void MainWindowPresenter::handle_application_reopen() {
  cancel_activation_recovery();
  if (!windows_) return;
  const Capture c = capture(std::nullopt);
  const WindowReopenAction action = window_policy::select_reopen_target(c.snapshots, c.tracked);
  // An id outside c.ids counts as no target and falls through to the general request, which may
  // open a window.
  if (action.kind != WindowReopenAction::Kind::OpenNewMainWindow && action.window_id >= 0 &&
      static_cast<std::size_t>(action.window_id) < c.ids.size()) {
    bring_window_to_front(c.ids[static_cast<std::size_t>(action.window_id)], false);
    return;
  }
  bring_main_window_to_front(std::nullopt, false);
}

void MainWindowPresenter::popover_did_appear() {
  // A count, not a flag: after two appearances and one disappearance it is 1, and recovery stays
  // off.
  ++popover_appear_count_;
  cancel_activation_recovery();
}

void MainWindowPresenter::popover_did_disappear() {
  if (popover_appear_count_ > 0) --popover_appear_count_;
}

// A front request still under way settles the focus itself, so recovery keeps out of it. The
// policy is asked now, to avoid a pointless job, and again after the delay, because windows may
// have changed meanwhile.
void MainWindowPresenter::handle_application_activated(bool from_tray_or_popup) {
  if (pending_front_ || !scheduled_.empty()) return;
  if (from_tray_or_popup || popover_appear_count_ > 0) {
    cancel_activation_recovery();
    return;
  }
  if (!windows_) return;
  const Capture c = capture(std::nullopt);
  if (!window_policy::select_activation_recovery_target(c.snapshots, c.tracked, false, false)) return;
  cancel_activation_recovery();
  recovery_ = queue_->schedule(kActivationRecovery, [this, alive = std::weak_ptr<bool>(alive_)] {
    if (auto a = alive.lock(); !a || !*a) return;
    // Cleared first, since bring_window_to_front cancels recovery_ and this is the job now
    // running.
    recovery_.reset();
    if (!windows_->is_application_active() || pending_front_ || !scheduled_.empty()) return;
    const Capture again = capture(std::nullopt);
    auto target = window_policy::select_activation_recovery_target(again.snapshots, again.tracked,
                                                                   popover_appear_count_ > 0, false);
    if (target) bring_window_to_front(again.ids[static_cast<std::size_t>(*target)], false);
  });
}

// Focus on another window leaves pending_front_ set but still cancels the recovery.
void MainWindowPresenter::handle_window_gained_focus(Id window) {
  if (pending_front_ == window) {
    pending_front_.reset();
    // Inside the guard the retries stay: the popup's dismissal may still take the focus away.
    if (!inside_guard()) cancel_scheduled_retries();
  }
  cancel_activation_recovery();
}

void MainWindowPresenter::handle_window_restored(Id window) {
  if (!windows_) return;
  ensure_on_screen(window);
  windows_->repaint(window);
  // A restore requested here is followed by activation even if the application is inactive. One
  // that came from elsewhere stops at the repaint in that case, so it does not take the focus from
  // another program.
  if (pending_front_ == window) {
    pending_front_.reset();
    if (!inside_guard()) cancel_scheduled_retries();
  } else if (!windows_->is_application_active()) {
    return;
  }
  windows_->activate_application();
  windows_->activate_and_raise(window);
  windows_->raise(window);
}

// Minimizing the awaited window ends the request; its remaining retries would otherwise restore it
// again.
void MainWindowPresenter::handle_window_minimized(Id window) {
  if (pending_front_ == window) {
    pending_front_.reset();
    guard_until_ns_ = 0;
    cancel_scheduled_retries();
  }
}

void MainWindowPresenter::handle_window_will_close(Id window) {
  handle_window_minimized(window);
  if (tracked_main_window == window) tracked_main_window.reset();
}

void MainWindowPresenter::cancel_all() {
  pending_front_.reset();
  guard_until_ns_ = 0;
  // A job that is already being delivered despite the cancel finds its number stale.
  ++generation_;
  cancel_scheduled_retries();
  cancel_activation_recovery();
}

}  // namespace quarrin::app

/*
 * Turns terminal bytes into snapshots for a painter that may run on another thread. publish writes
 * the terminal's state into back_ and swaps it with waiting_ under mu_; take_frame swaps waiting_
 * with the painter's front, so three buffers circulate. term_ and back_ are used without the lock,
 * so feeding, resetting and publishing must not overlap with the jobs on the queue.
 */
#include "terminal_engine.hpp"

#include <algorithm>

namespace quarrin::app {

std::shared_ptr<TerminalEngine> TerminalEngine::create(term::Settings settings, Listener listener) {
  return std::make_shared<TerminalEngine>(Token{}, std::move(settings), std::move(listener));
}

TerminalEngine::TerminalEngine(Token, term::Settings settings, Listener listener)
    : queue_(std::make_shared<ThreadDeliveryQueue>("quarrin.vtparse")),
      listener_(std::move(listener)),
      term_(std::move(settings)) {}

TerminalEngine::~TerminalEngine() { shutdown(); }

void TerminalEngine::shutdown() {
  stopped_.store(true, std::memory_order_release);
  queue_->shutdown();
}

void TerminalEngine::feed(std::span<const std::uint8_t> bytes, bool publish_now) {
  if (bytes.empty() || stopped()) return;
  term_.feed(bytes);
  if (publish_now) publish();
}

void TerminalEngine::soft_reset() {
  if (stopped()) return;
  term_.soft_reset();
}

void TerminalEngine::post(std::function<void(term::Terminal&)> fn) {
  if (stopped()) return;
  std::weak_ptr<TerminalEngine> weak = weak_from_this();
  queue_->schedule(std::chrono::nanoseconds(0), [weak, fn = std::move(fn)] {
    auto self = weak.lock();
    if (!self || self->stopped()) return;
    fn(self->term_);
    self->publish();
  });
}

void TerminalEngine::publish() {
  if (term_.has_events() && listener_.events) listener_.events(term_.take_events());

  // While the host draws a frame under synchronized output, the painter keeps the last one, for
  // a bounded time; a job at the end of that time publishes whatever there is then.
  if (term_.synchronized_output()) {
    const std::uint64_t now = queue_->uptime_ns();
    const auto hold = static_cast<std::uint64_t>(std::chrono::nanoseconds(kSynchronizedHold).count());
    // Zero means that no hold is running; only the first held publish sets the start and queues
    // the closing job.
    if (synchronized_since_ns_ == 0) {
      synchronized_since_ns_ = now;
      std::weak_ptr<TerminalEngine> weak = weak_from_this();
      queue_->schedule(kSynchronizedHold, [weak] {
        if (auto self = weak.lock(); self && !self->stopped()) self->publish();
      });
    }
    // The start stays set after the hold has run out, so later publishes pass until synchronized
    // output ends.
    if (now - synchronized_since_ns_ < hold) return;
  } else {
    synchronized_since_ns_ = 0;
  }

  term_.update_snapshot(back_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto rows = static_cast<std::size_t>(back_.rows());
    changed_.resize(rows, 0);
    // Marks add up over frames the painter never took, so it still redraws rows changed in a
    // skipped one.
    for (std::size_t r = 0; r < rows; ++r) changed_[r] |= back_.row_dirty(static_cast<int>(r)) ? 1 : 0;
    // Every colour may differ. (Compared with the last frame handed over: a snapshot's own flag
    // is relative to that snapshot's previous update, two frames back.)
    if (back_.palette() != published_palette_ || back_.reverse_video() != published_reverse_) {
      resized_ = true;
      published_palette_ = back_.palette();
      published_reverse_ = back_.reverse_video();
    }
    std::swap(back_, waiting_);
    fresh_ = true;
  }
  // Fires once until take_frame clears the flag, however many frames come in between.
  if (!notified_.exchange(true, std::memory_order_acq_rel) && listener_.frame_ready) listener_.frame_ready();
}

bool TerminalEngine::take_frame(term::Snapshot& front, std::vector<std::uint8_t>& dirty) {
  // Cleared before the frame is taken: a publish in between notifies again, perhaps needlessly,
  // while clearing afterwards could swallow its notice.
  notified_.store(false, std::memory_order_release);
  std::lock_guard<std::mutex> lock(mu_);
  if (!fresh_) return false;
  const int shown_rows = front.rows(), shown_cols = front.cols();
  std::swap(waiting_, front);
  const auto rows = static_cast<std::size_t>(front.rows());
  // After a change of size or colours the row marks are not enough, so every row is redrawn.
  if (resized_ || front.rows() != shown_rows || front.cols() != shown_cols || dirty.size() != rows) {
    dirty.assign(rows, 1);
  } else {
    for (std::size_t r = 0; r < rows; ++r) dirty[r] |= changed_[r];
  }
  std::fill(changed_.begin(), changed_.end(), 0);
  resized_ = false;
  fresh_ = false;
  return true;
}

}  // namespace quarrin::app

#pragma once
// A terminal's emulator on its parse queue, and the hand-over of its frames to the painter.
//
// The Terminal belongs to the parse queue's thread: output is fed there, and every request of the
// view (resize, selection, scrolling, search, palette) is posted there. After each job the queue
// copies what changed into a snapshot and swaps it under a small lock with the one waiting for
// the painter (three snapshots rotate: the queue's, the waiting one, the painter's). The rows that
// changed since the painter last took a frame are kept as one mask, so however many frames the
// painter skips, it repaints exactly the rows that differ from what it shows.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "quarrin/terminal/terminal.hpp"
#include "thread_queue.hpp"

namespace quarrin::app {

class TerminalEngine : public std::enable_shared_from_this<TerminalEngine> {
 public:
  // Both run on the parse queue: a new frame waits (once until the painter takes it), and events
  // of the host (answers, title, bell, ...) in the order they came.
  struct Listener {
    std::function<void()> frame_ready;
    std::function<void(std::vector<term::Event>)> events;
  };

  static std::shared_ptr<TerminalEngine> create(term::Settings settings, Listener listener);
  ~TerminalEngine();
  TerminalEngine(const TerminalEngine&) = delete;
  TerminalEngine& operator=(const TerminalEngine&) = delete;

  std::shared_ptr<ThreadDeliveryQueue> queue() const noexcept { return queue_; }

  // On the parse queue only.
  // Without `publish`, the caller publishes once after a run of feeds.
  void feed(std::span<const std::uint8_t> bytes, bool publish = true);
  void soft_reset();
  term::Terminal& terminal() noexcept { return term_; }
  void publish();  // a frame for the painter, when anything changed since the last one

  // Any thread: `fn` runs on the parse queue with the terminal; a frame is published after it.
  void post(std::function<void(term::Terminal&)> fn);

  // Main thread: swaps the newest frame into `front` and ORs the rows changed since the last take
  // into `dirty` (one flag per row of the new frame; all set when the grid's size changed).
  bool take_frame(term::Snapshot& front, std::vector<std::uint8_t>& dirty);

  // Stops the queue (output and posted jobs are dropped from then on). Idempotent.
  void shutdown();
  bool stopped() const noexcept { return stopped_.load(std::memory_order_acquire); }

  // How long a frame may be held back while the host draws under synchronized output.
  static constexpr std::chrono::milliseconds kSynchronizedHold{150};

  struct Token {};
  TerminalEngine(Token, term::Settings settings, Listener listener);

 private:
  const std::shared_ptr<ThreadDeliveryQueue> queue_;
  const Listener listener_;
  term::Terminal term_;
  term::Snapshot back_;
  std::uint64_t synchronized_since_ns_ = 0;
  term::Palette published_palette_;
  bool published_reverse_ = false;

  std::mutex mu_;  // guards what follows
  term::Snapshot waiting_;
  std::vector<std::uint8_t> changed_;
  bool fresh_ = false;
  bool resized_ = false;  // every row must be repainted (new palette)

  std::atomic<bool> notified_{false};
  std::atomic<bool> stopped_{false};
};

}  // namespace quarrin::app

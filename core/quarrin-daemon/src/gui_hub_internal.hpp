#pragma once
// The hub's own parts, shared by its files: one client's queues and write-through, the store of
// inline secrets, and the wipe every reverse answer gets.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "quarrin/base/log.hpp"
#include "quarrin/daemon/gui_hub.hpp"

namespace quarrin::daemon::detail {

// Write-through to one client's socket, shared by its sink and its writer. Under `mu`: a direct
// write, the queueing of PTY output, and the writer's moves between waiting and writing, so that
// bytes of two frames never mix on the socket and PTY output keeps its order.
struct DirectWrites {
  std::mutex mu;
  int fd = -1;                  // the writer's socket while write-through is on
  bool writer_waiting = false;  // nothing queued, nothing in hand: output may go straight out
  std::string unsent;           // the rest of a frame the socket took only in part
  // Frames in the control queue (for telling whether the client keeps up): counted up after a
  // send, down when the writer takes one, so it may read one low for a moment.
  std::atomic<std::int64_t> control_queued{0};
  WriteMeter meter;
};

// The sending side of one client's queues. Deliveries in progress hold a reference, so the
// queues close (and the writer learns of it) when the last of them lets go.
struct ClientSink {
  ClientSink(std::uint64_t i, rt::mpsc::Sender<Frame> c, rt::mpsc::Sender<Frame> p, std::shared_ptr<rt::Notify> w,
             std::shared_ptr<DirectWrites> d)
      : id(i), control(std::move(c)), pty(std::move(p)), wake(std::move(w)), direct(std::move(d)) {}
  ~ClientSink() {
    control.reset();
    pty.reset();
    wake->notify_one();
  }
  ClientSink(const ClientSink&) = delete;
  ClientSink& operator=(const ClientSink&) = delete;

  const rt::mpsc::Sender<Frame>& queue_for(const Frame& frame) const {
    return frame.frame_type == protocol::FrameType::PtyOutput ? pty : control;
  }
  // After a frame of this type went into its queue.
  void queued(protocol::FrameType type) const {
    if (type != protocol::FrameType::PtyOutput) direct->control_queued.fetch_add(1, std::memory_order_relaxed);
  }

  const std::uint64_t id;
  rt::mpsc::Sender<Frame> control;
  rt::mpsc::Sender<Frame> pty;
  std::shared_ptr<rt::Notify> wake;
  std::shared_ptr<DirectWrites> direct;

  // Reliable frames that found the queue full wait here, in order, for this client alone: one
  // task per client moves them on, so a client that does not read holds up nobody else.
  std::mutex lane_mu;
  std::deque<Frame> lane;
  bool lane_busy = false;  // a task is moving the lane on (or the client was dropped)
  // The application is not dropped for falling behind: its events are, counted here, until the
  // lane's task finds room to tell it how many (core.events_dropped).
  bool dropping = false;
  std::uint64_t events_dropped = 0;

  // Frames dropped because this client's queue was full or closed, summarised in the log.
  log::RepeatSummary drops{GuiHub::kDropSummaryInterval};

  // How this client has dealt with reverse requests: answered one at some time; let one go
  // unanswered or unread since its last answer.
  std::atomic<bool> answered{false};
  std::atomic<bool> suspect{false};
  std::shared_ptr<ReadWatch> reads;  // null without the socket
  // Proved to be the operator's application (GuiHub::attach_application).
  std::atomic<bool> application{false};
};

class EphemeralCredentialStore {
 public:
  // Removes the secret (wiping it) and its place in the registration order; false when absent.
  bool erase_secret(const std::string& reference) {
    auto it = credentials.find(reference);
    if (it == credentials.end()) return false;
    credentials.erase(it);
    auto pos = std::find(order.begin(), order.end(), reference);
    if (pos != order.end()) order.erase(pos);
    return true;
  }

  void detach_ref_from_session(const std::string& reference) {
    auto owner = owners.find(reference);
    if (owner == owners.end()) return;
    std::uint32_t session = owner->second;
    owners.erase(owner);
    auto list = session_bindings.find(session);
    if (list == session_bindings.end()) return;
    std::erase(list->second, reference);
    if (list->second.empty()) session_bindings.erase(list);
  }

  std::deque<std::string> order;
  std::unordered_map<std::string, protocol::CredentialSecret> credentials;
  std::map<std::uint32_t, std::vector<std::string>> session_bindings;
  std::unordered_map<std::string, std::uint32_t> owners;
};

// {"event": name, "payload": payload} as an event frame; none (logged) when it cannot be encoded.
std::optional<Frame> event_frame(const std::string& name, std::uint32_t session_id, json::Value payload);

// Answers carry secrets (a keyring fetch) or at least operator input: their text is wiped
// before the memory goes back to the allocator.
void wipe_response(protocol::RpcResponse& response) noexcept;

// Wipes a reverse answer when it goes out of scope, however the reading of it ends.
class WipeOnExit {
 public:
  explicit WipeOnExit(protocol::RpcResponse& response) : response_(response) {}
  ~WipeOnExit() { wipe_response(response_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  protocol::RpcResponse& response_;
};

}  // namespace quarrin::daemon::detail

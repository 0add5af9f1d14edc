#pragma once
// Keystrokes and resizes of one connection, carried into the sessions without ever holding up
// the connection: one worker task per session with a queue of 256 actions. The connection only
// offers actions; a full queue drops them. Within a session the actions are applied strictly in
// arrival order, also across a worker's replacement (the new worker waits for the old one).
//
// Input a session's server does not take waits in its worker, and no more than kHoldInputBytes or
// kHoldInputActions of it: past either, the connection reads nothing more of its client (the
// window holds the rest, a paste say) until the worker is back within both, as its server takes
// the input; a server that takes none of it for kStalledInput has its session ended, "the server
// stopped reading: N MiB waited" (connection.cpp). That is sooner than the window gives up on a
// daemon that reads nothing (UnixSocketClient::kWriteStall, 5 s).
//
// A keystroke for a session with nothing waiting in its worker is handed to the session right in
// the connection's own call when the session takes it without waiting (it only queues it for its
// channel): no task is woken and no thread crossed for the common case of typing. The connection
// hands it over from its read buffer (dispatch_pty_input), so typing copies nothing. Only input
// the session cannot take at once, and everything behind such input, goes through the worker.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "quarrin/daemon/engines.hpp"
#include "quarrin/protocol/bytes.hpp"
#include "quarrin/runtime/mpsc.hpp"
#include "quarrin/runtime/task.hpp"

namespace quarrin::daemon {

struct PtyResize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

// The payload of a PTY input frame (shared, unchanged), or a resize.
using PtyFrameAction = std::variant<protocol::Bytes, PtyResize>;

inline constexpr std::size_t kPtyWorkerQueue = 256;
inline constexpr std::chrono::seconds kPtyWorkerIdle{60};
inline constexpr std::size_t kHoldInputBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kHoldInputActions = kPtyWorkerQueue / 2;
inline constexpr std::chrono::seconds kStalledInput{3};

struct PtyWorkerEntry {
  // Reset when the session is closed: the worker drains and ends, and the handle stays as the
  // predecessor the session's next worker waits for.
  rt::mpsc::Sender<PtyFrameAction> queue;
  rt::JoinHandle<void> worker;
  // Actions offered to this worker and not yet carried out; while any are, input queues behind them.
  std::shared_ptr<std::atomic<std::size_t>> pending = std::make_shared<std::atomic<std::size_t>>(0);
  // The bytes of input among them.
  std::shared_ptr<std::atomic<std::size_t>> bytes = std::make_shared<std::atomic<std::size_t>>(0);
};

// What waits in a session's worker.
struct PtyBacklog {
  std::size_t actions = 0;
  std::size_t bytes = 0;
  bool held() const noexcept { return bytes > kHoldInputBytes || actions > kHoldInputActions; }
};

// Owned by one connection task; no lock.
using PtyWorkerTable = std::map<std::uint32_t, PtyWorkerEntry>;

PtyBacklog pty_backlog(const PtyWorkerTable& table, std::uint32_t session_id);

// Offers the action to the session's worker, starting or replacing the worker as needed. Never
// waits; failures are logged only. `ex` is where new workers run.
void dispatch_pty_action(PtyWorkerTable& table, const rt::any_executor& ex,
                         const std::shared_ptr<SessionEngine>& sessions, std::uint32_t session_id,
                         PtyFrameAction action, std::chrono::milliseconds idle = kPtyWorkerIdle);
// The same for input the caller holds in its own buffer (a frame still in the read buffer): it is
// copied only when it cannot be handed to the session at once.
void dispatch_pty_input(PtyWorkerTable& table, const rt::any_executor& ex,
                        const std::shared_ptr<SessionEngine>& sessions, std::uint32_t session_id,
                        std::string_view bytes, std::chrono::milliseconds idle = kPtyWorkerIdle);

// `pending` (optional) is lowered by one after each action the worker has carried out or dropped,
// `bytes` (optional) by the size of its input.
rt::JoinHandle<void> spawn_pty_worker(const rt::any_executor& ex, rt::mpsc::Receiver<PtyFrameAction> queue,
                                      std::shared_ptr<SessionEngine> sessions, std::chrono::milliseconds idle,
                                      std::optional<rt::JoinHandle<void>> predecessor, std::uint32_t session_id,
                                      std::shared_ptr<std::atomic<std::size_t>> pending = nullptr,
                                      std::shared_ptr<std::atomic<std::size_t>> bytes = nullptr);

// Carries out one action; true when the worker must stop (session gone or disconnected).
rt::awaitable<bool> execute_pty_action(std::shared_ptr<SessionEngine> sessions, std::uint32_t session_id,
                                       PtyFrameAction action);

}  // namespace quarrin::daemon

#pragma once
// The session event bus: how every terminal session tells the rest of the daemon what happens to
// it. Three broadcast channels: `all` (every event), `control` (state, working directory, AI
// activity, SFTP progress) and `pty` (terminal output). Publishing never waits: a receiver that
// falls behind by more than its channel's capacity loses the oldest events and its next receive
// says how many (rt::RecvResult::Lagged). Copies of the bus share the three channels.
//
// Terminal output can also be taken where it is published, by a hook: the daemon forwards it to
// the applications that way, on the session's hop thread, without waking a task per chunk.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "quarrin/protocol/bytes.hpp"
#include "quarrin/protocol/models/session.hpp"
#include "quarrin/protocol/models/sftp.hpp"
#include "quarrin/runtime/broadcast.hpp"
#include "quarrin/ssh/pty_input.hpp"

namespace quarrin::ssh {

struct SessionEvent {
  // Terminal output of a session; the bytes are shared by every copy of the event.
  struct PtyOutput {
    std::uint32_t session_id = 0;
    protocol::Bytes data;
  };
  using StateChanged = protocol::SessionStateChangedEvent;
  using CwdChanged = protocol::SessionCwdChangedEvent;
  using McpActivity = protocol::McpActivityEvent;
  using SftpTransferProgress = protocol::SftpTransferProgress;
  // Where a terminal session's input is: the server took more of it, or what was handed over is
  // all on the channel (what a paste is paced by).
  struct InputProgress {
    std::uint32_t session_id = 0;
    PtyInputProgress progress;
  };

  std::variant<PtyOutput, StateChanged, CwdChanged, McpActivity, SftpTransferProgress, InputProgress> value;

  bool is_control() const noexcept { return value.index() != 0; }
  std::uint32_t session_id() const noexcept;
};

// The control events.
using ControlEvent = std::variant<SessionEvent::StateChanged, SessionEvent::CwdChanged, SessionEvent::McpActivity,
                                  SessionEvent::SftpTransferProgress, SessionEvent::InputProgress>;

using SessionEventReceiver = rt::broadcast::Receiver<SessionEvent>;

// Called with every terminal output as it is published, on the publishing thread (a session's
// hop thread): it must never wait.
using PtyOutputHook = std::function<void(std::uint32_t session_id, const protocol::Bytes& data)>;

namespace detail {
struct PtyHooks;
}

// Keeps a hook installed; dropping it removes the hook (a call already running on another thread
// may still finish).
class PtyHookHandle {
 public:
  PtyHookHandle() = default;
  PtyHookHandle(PtyHookHandle&&) noexcept = default;
  PtyHookHandle& operator=(PtyHookHandle&& other) noexcept;
  PtyHookHandle(const PtyHookHandle&) = delete;
  PtyHookHandle& operator=(const PtyHookHandle&) = delete;
  ~PtyHookHandle();

 private:
  friend class SessionEventBus;
  PtyHookHandle(std::weak_ptr<detail::PtyHooks> hooks, std::uint64_t id) : hooks_(std::move(hooks)), id_(id) {}
  void release() noexcept;
  std::weak_ptr<detail::PtyHooks> hooks_;
  std::uint64_t id_ = 0;
};

class SessionEventBus {
 public:
  static constexpr std::size_t kMinCapacity = 64;

  // Each capacity is raised to at least 64. The bus keeps no receiver of its own.
  SessionEventBus(std::size_t all_capacity, std::size_t control_capacity, std::size_t pty_capacity);

  // Publishes a control event on `control` and `all`, to whoever subscribes to them now; with
  // no receiver the event is dropped. Never waits, never fails.
  void send_control(ControlEvent event) const;
  // Publishes terminal output to the hooks, and on `pty` and `all`, sharing the bytes. Never
  // waits, never fails.
  void send_pty(std::uint32_t session_id, protocol::Bytes data) const;
  // Calls `hook` with every terminal output published from now on, until the handle goes.
  [[nodiscard]] PtyHookHandle add_pty_hook(PtyOutputHook hook) const;

  // Receivers see the events sent after they subscribed.
  SessionEventReceiver subscribe_all() const { return all_.subscribe(); }
  SessionEventReceiver subscribe_control() const { return control_.subscribe(); }
  SessionEventReceiver subscribe_pty() const { return pty_.subscribe(); }

 private:
  rt::broadcast::Sender<SessionEvent> all_, control_, pty_;
  std::shared_ptr<detail::PtyHooks> hooks_;
};

}  // namespace quarrin::ssh

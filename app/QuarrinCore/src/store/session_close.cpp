// Closing, cancelling and probing sessions, routed by the owner of their id range.
#include "quarrin/app/store/session_close.hpp"

#include <algorithm>

#include "quarrin/app/async/failure_log.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/session_sync.hpp"
#include "quarrin/runtime/task.hpp"
#include "store/failures.hpp"

namespace quarrin::app {

namespace asio = boost::asio;

namespace {

// Ends sessions and takes them out of the store, choosing how by the range the numeric id falls
// in: local pty, RDP, daemon, or just the output sink for pending and failed ids. Both closing
// paths first drop the store's state through forget; for daemon ids they then keep the id marked
// as closing, in the store and in the pty router, while the call runs. Cancelling keeps the row
// and marks it instead. A snapshot the daemon returns for a cancel is applied only if no close or
// new attempt has taken the id meanwhile.
constexpr std::string_view kCancelledCode = "cancelled";
constexpr std::string_view kCancelledText = "Connection cancelled";

JsonValue close_params(std::uint32_t session_id) {
  JsonValue p = JsonValue::object();
  p["session_id"] = session_id;
  return p;
}

// The daemon hears of the close on the background runtime; the store only learns that it ended.
asio::awaitable<void> tell_daemon_closed(std::shared_ptr<CoreRPCTransport> transport, GuardHandle store,
                                         std::uint32_t id, std::function<void()> done) {
  try {
    co_await transport->call_raw(std::string(methods::kSessionsClose), close_params(id), SessionCloser::kCloseTimeout);
  } catch (...) {
    // Gone already, offline or slow: the session has left the store either way.
  }
  // Posted to the store's guard because done changes store internals, which this background task
  // must not touch itself. It is reached after a failed call too, so the closing marks do not
  // outlive the attempt.
  store.post(std::move(done));
}

}  // namespace

SessionCloser::SessionCloser(AppStore& store) : store_(store) {}

// Clears the store's own state and tells neither pty, RDP nor daemon; the callers do that next.
// The erasures by key do nothing for an unknown id.
void SessionCloser::forget(std::uint32_t id) {
  auto& in = store_.internals();
  store_.session_sync().cleanup_ephemeral_session_state(id);
  in.active_connect_attempts.erase(id);
  if (store_.sessions->contains(id)) store_.sessions.modify([&](auto& map) { map.erase(id); });
  in.applied_state_seq.erase(id);
  (void)store_.session_sync().remove_pending_early_state_event(id);
}

// Returns without waiting; RDP and daemon closes go on as spawned tasks. Point the pane at its new
// session before calling this, since an id that is still shown is left alone.
void SessionCloser::cleanup_and_close_session_optimistically(std::uint32_t id) {
  auto& s = store_;
  if (s.session_sync().is_shown(id)) return;  // still on screen somewhere
  forget(id);
  const auto range = session_id_range(id);
  if (range == SessionIdRange::Pending || range == SessionIdRange::Failed) {
    s.pty_router()->unregister_sink(id);
    return;
  }
  if (range == SessionIdRange::Local) {
    s.pty_router()->unregister_sink(id);
    s.local_pty().close(id);
    return;
  }
  if (range == SessionIdRange::Rdp) {
    s.pty_router()->unregister_sink(id);
    s.guard().spawn(s.rdp().close_session(id, std::nullopt, true), "closing an RDP session");
    return;
  }
  // Both marks are set before the spawn, so done cannot run ahead of them. cancel_session reads
  // this set to drop a late snapshot.
  s.internals().closing_session_ids.insert(id);
  s.pty_router()->mark_closing(id);
  auto router = s.pty_router();
  AppStore* self = &s;
  // Runs only while the store lives (the guard drops it otherwise).
  std::function<void()> done = [self, router, id] {
    self->internals().closing_session_ids.erase(id);
    router->clear_closing(id);
  };
  rt::spawn(s.background().executor(),
            tell_daemon_closed(s.transport_handle(), s.guard().handle(), id, std::move(done)));
}

// Unlike the optimistic close, this does not ask whether a pane still shows the id, and it waits
// for the far side and reports its failure.
asio::awaitable<void> SessionCloser::close_session(std::uint32_t id) {
  auto& s = store_;
  forget(id);
  const auto range = session_id_range(id);
  if (range == SessionIdRange::Pending || range == SessionIdRange::Failed) {
    s.pty_router()->unregister_sink(id);
    co_return;
  }
  if (range == SessionIdRange::Local) {
    s.pty_router()->unregister_sink(id);
    s.local_pty().close(id);
    co_return;
  }
  if (range == SessionIdRange::Rdp) {
    s.pty_router()->unregister_sink(id);
    co_await s.rdp().close_session(id, std::nullopt, true);
    co_return;
  }
  s.internals().closing_session_ids.insert(id);
  s.pty_router()->mark_closing(id);
  // A failure other than an abort is parked here so that both closing marks come off before the
  // caller sees it.
  std::exception_ptr failure;
  try {
    co_await s.rpc_call_raw(std::string(methods::kSessionsClose), close_params(id), kCloseTimeout);
  } catch (...) {
    failure = std::current_exception();
    if (detail::is_aborted(failure)) throw;
  }
  s.internals().closing_session_ids.erase(id);
  s.pty_router()->clear_closing(id);
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> SessionCloser::cancel_session(std::uint32_t id) {
  auto& s = store_;
  auto& in = s.internals();
  // Without this entry, an open still waiting for its answer no longer counts as the current
  // attempt.
  in.active_connect_attempts.erase(id);
  const auto range = session_id_range(id);
  auto mark_failed = [&](SessionInfo& info) {
    info.state = SessionState::Error;
    info.stage = std::string(kCancelledCode);
    info.stage_detail = std::string(kCancelledText);
    info.error_code = std::string(kCancelledCode);
    info.error_message = std::string(kCancelledText);
  };
  // No daemon session exists under a pending id yet, so marking the row is the whole cancel.
  if (range == SessionIdRange::Pending) {
    if (s.sessions->contains(id)) s.sessions.modify([&](auto& map) { mark_failed(map[id]); });
    co_return;
  }
  if (range == SessionIdRange::Local) {
    s.local_pty().close(id);
    if (auto it = s.sessions->find(id); it != s.sessions->end() && it->second.state != SessionState::Disconnected)
      s.sessions.modify([&](auto& map) { map[id].state = SessionState::Disconnected; });
    co_return;
  }
  if (s.sessions->contains(id)) {
    s.sessions.modify([&](auto& map) {
      SessionInfo& info = map[id];
      // A session still connecting becomes an Error with the cancelled code; one past that point
      // becomes Disconnected and its error fields stay as they were.
      if (info.state == SessionState::Connecting) {
        mark_failed(info);
      } else {
        info.state = SessionState::Disconnected;
        info.stage = std::string(kCancelledCode);
        info.stage_detail = std::string(kCancelledText);
      }
    });
  }
  if (range == SessionIdRange::Rdp) {
    co_await s.rdp().close_session(id, std::nullopt, false);
    co_return;
  }
  if (range == SessionIdRange::Failed) co_return;
  JsonValue answer;
  try {
    answer = co_await s.rpc_call_raw(std::string(methods::kSessionsCancel), close_params(id), kCancelTimeout);
  } catch (...) {
    if (detail::is_aborted(std::current_exception())) throw;
    co_return;  // the local marking stands
  }
  if (answer.is_null()) co_return;
  std::optional<SessionInfo> info;
  try {
    info = read<SessionInfo>(answer);
  } catch (const std::exception&) {
    co_return;
  }
  // A close or a new attempt since the cancel owns the session now.
  if (in.closing_session_ids.contains(id) || !s.sessions->contains(id) || in.active_connect_attempts.contains(id))
    co_return;
  s.session_sync().apply_authoritative_session_snapshot(std::move(*info));
}

// Best effort: offline it does nothing, the reply is ignored, and failures other than an abort are
// dropped.
asio::awaitable<void> SessionCloser::probe_all_sessions() {
  auto& s = store_;
  if (!s.transport().is_connected()) co_return;
  try {
    co_await s.rpc_call_raw(std::string(methods::kSessionsProbeAll), std::nullopt, kProbeTimeout);
  } catch (...) {
    if (detail::is_aborted(std::current_exception())) throw;
  }
}

}  // namespace quarrin::app

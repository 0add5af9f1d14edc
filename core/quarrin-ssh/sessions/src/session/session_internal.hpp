#pragma once
// Helpers shared by the session's translation units, and the transitions every session kind
// makes the same way.
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "quarrin/runtime/runtime.hpp"
#include "quarrin/ssh/session.hpp"

namespace quarrin::ssh::detail {

// The executor of the runtime the calling thread belongs to; none on a foreign thread.
inline std::optional<rt::any_executor> runtime_executor() {
  if (auto* r = rt::Runtime::current()) return r->executor();
  return std::nullopt;
}

// A session's reader and monitors are started while the code that installs them holds the
// session's locks, and a new task may begin on its starter's own thread, inside them: output, an
// exit or a notice already waiting would then take those locks again on that thread, which fails,
// and what it carried (a server's reason) would be lost. Each such task leaves the starter's
// thread first.
inline rt::awaitable<void> leave_starter() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

inline constexpr auto kDetachedBound = std::chrono::milliseconds(250);
inline constexpr auto kTeardownBound = std::chrono::milliseconds(500);
// How long a teardown waits for cancelled SFTP work to clean up on the server.
inline constexpr auto kSftpCleanupBound = std::chrono::seconds(2);

}  // namespace quarrin::ssh::detail

namespace quarrin::ssh {

template <class Also>
std::pair<std::uint64_t, rt::CancellationToken> SessionStateCore::begin_attempt(
    SessionState state, std::string_view first_stage, std::uint32_t attempt, std::uint32_t max_attempts, Also&& also) {
  std::unique_lock lock(runtime_mu_);
  if (closed_.load()) {
    rt::CancellationToken dead;
    dead.cancel();
    return {connect_generation_.load(), dead};
  }
  const std::uint64_t generation = connect_generation_.fetch_add(1) + 1;
  rt::CancellationToken token;
  {
    std::lock_guard cl(tokens_mu_);
    if (connect_cancel_) connect_cancel_->cancel();
    connect_cancel_ = token;
  }
  also();
  runtime_.state = state;
  runtime_.stage = std::string(first_stage);
  runtime_.stage_detail.reset();
  runtime_.error_code.reset();
  runtime_.error_message.reset();
  runtime_.attempt = attempt;
  runtime_.max_attempts = max_attempts;
  runtime_.bump_seq();
  return {generation, token};
}

template <class Active, class Also, class Release>
void SessionStateCore::disconnect_if_current(std::uint64_t generation, std::optional<text::PersonText> message,
                                             std::optional<Active>& active, Also&& also, Release&& release) {
  protocol::SessionStateChangedEvent event;
  std::optional<Active> taken;
  {
    std::unique_lock active_lock(active_mu_);
    std::unique_lock lock(runtime_mu_);
    if (closed_.load() || generation != connect_generation_.load() || runtime_.state != SessionState::Connected) return;
    connect_generation_.fetch_add(1);
    also();
    trigger_active_cancel();
    drop_capture_tap();
    if (active && active->generation == generation) {
      taken = std::move(active);
      active.reset();
    }
    runtime_.state = SessionState::Disconnected;
    runtime_.stage.reset();
    runtime_.stage_detail.reset();
    // Kept in both forms: a window that changes its language later reads the reason in the new one.
    if (message) runtime_.error_message = *message;
    runtime_.bump_seq();
    event = build_state_event_locked(runtime_, std::move(message));
  }
  // Released after the locks: a connection's handles may block while their threads end.
  release(std::move(taken));
  event_bus_.send_control(event);
}

template <class Also, class TakeOld>
std::optional<protocol::SessionStateChangedEvent> SessionStateCore::cancel_attempt(Also&& also, TakeOld&& take_old) {
  std::unique_lock active_lock(active_mu_);
  std::unique_lock lock(runtime_mu_);
  const SessionState was = runtime_.state;
  if (was != SessionState::Connecting && was != SessionState::Reconnecting) return std::nullopt;
  connect_generation_.fetch_add(1);
  {
    std::lock_guard cl(tokens_mu_);
    if (connect_cancel_) connect_cancel_->cancel();
    connect_cancel_.reset();
  }
  also();
  if (was == SessionState::Reconnecting) {
    trigger_active_cancel();
    drop_capture_tap();
    take_old();
  }
  runtime_.stage = "cancelled";
  runtime_.stage_detail = "Connection cancelled";
  std::optional<text::PersonText> message;
  if (was == SessionState::Connecting) {
    runtime_.state = SessionState::Error;
    runtime_.error_code = "cancelled";
    runtime_.error_message = text::both("Connection cancelled", "连接已取消");
    message = runtime_.error_message;
  } else {
    runtime_.state = SessionState::Disconnected;
    runtime_.error_code.reset();
    runtime_.error_message.reset();
  }
  runtime_.bump_seq();
  return build_state_event_locked(runtime_, std::move(message));
}

template <class Also>
protocol::SessionStateChangedEvent SessionStateCore::mark_closed(Also&& also) {
  std::unique_lock lock(runtime_mu_);
  closed_.store(true);
  connect_generation_.fetch_add(1);
  {
    std::lock_guard cl(tokens_mu_);
    if (connect_cancel_) connect_cancel_->cancel();
    connect_cancel_.reset();
  }
  also();
  trigger_active_cancel();
  runtime_.state = SessionState::Disconnected;
  runtime_.stage.reset();
  runtime_.stage_detail.reset();
  runtime_.bump_seq();
  return build_state_event_locked(runtime_, text::both("closed", "已关闭"));
}

}  // namespace quarrin::ssh

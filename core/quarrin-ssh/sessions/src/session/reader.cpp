// The PTY reader and the disconnect monitor of a connection, and the probe-failure transition.
#include <boost/asio/this_coro.hpp>

#include "quarrin/runtime/time.hpp"
#include "quarrin/ssh/session.hpp"
#include "quarrin/ssh/text.hpp"
#include "session/pty_channel.hpp"
#include "session/session_internal.hpp"

namespace quarrin::ssh {
namespace {

using namespace std::chrono_literals;

rt::any_executor require_executor() {
  auto ex = detail::runtime_executor();
  if (!ex) throw SshException(SshError::internal("session tasks need the runtime"));
  return *ex;
}

// One notice of the chain, turned into an optional reason; the hop's label marks a jump host.
constexpr auto kHopGrace = std::chrono::milliseconds(250);

struct WatcherReport {
  bool hop = false;
  std::optional<text::PersonText> reason;
};

rt::awaitable<void> watch_notice(DisconnectNotice notice, std::optional<std::string> hop_label,
                                 rt::mpsc::Sender<WatcherReport> out) {
  std::optional<std::optional<text::PersonText>> got = co_await notice.recv();
  std::optional<text::PersonText> reason;
  if (got && *got) {
    reason = hop_label
                 ? text::format_both(text::both("ProxyJump host {} disconnected: {}", "ProxyJump 主机 {} 已断开：{}"),
                                     *hop_label, **got)
                 : std::move(**got);
  }
  out.try_send(WatcherReport{hop_label.has_value(), std::move(reason)});
}

}  // namespace

rt::awaitable<void> SshSession::pty_reader_loop(std::shared_ptr<SshSession> session, std::uint64_t generation,
                                                PtyReadHalf read_half) {
  co_await detail::leave_starter();
  for (;;) {
    std::optional<PtyMessage> m = co_await read_half.recv();
    if (!m) break;
    if (m->kind == PtyMessage::Kind::TransportLost) {
      // The monitor hears the same loss with its reason (a jump host's name included): give it
      // the first word, and speak only if it stays silent.
      for (int i = 0; i < 40 && session->is_generation_current(generation); ++i) co_await rt::sleep(25ms);
      break;
    }
    if (m->kind == PtyMessage::Kind::Eof || m->kind == PtyMessage::Kind::Closed) break;
    // Exit status, signals and the rest: the session lives until the channel ends.
  }
  session->transition_disconnected_if_current(generation, text::both("PTY channel closed", "终端通道已关闭"));
}

rt::JoinHandle<void> SshSession::spawn_pty_reader(std::shared_ptr<SshSession> session, std::uint64_t generation,
                                                  PtyReadHalf read_half) {
  auto ex = require_executor();
  // Output is handled where it arrives, on the hop's thread, a round's worth at a time: no task
  // is woken per chunk. This task only waits for the channel's end.
  auto gate = std::make_shared<detail::OutputGate>();
  gate->session = session.get();
  gate->keep = session;
  auto sink = [gate, parser = Osc7Parser()](const protocol::Bytes& chunk) mutable {
    std::lock_guard lock(gate->mu);
    if (gate->session) gate->session->handle_output_chunk(parser, chunk);
  };
  read_half.attach_output(std::move(gate), std::move(sink));
  return rt::spawn(ex, pty_reader_loop(std::move(session), generation, std::move(read_half)));
}

rt::awaitable<void> SshSession::disconnect_monitor_loop(std::shared_ptr<SshSession> session, std::uint64_t generation,
                                                        DisconnectNotice target, std::vector<JumpHop> hops) {
  co_await detail::leave_starter();
  if (hops.empty()) {
    std::optional<std::optional<text::PersonText>> got = co_await target.recv();
    if (got && *got) session->transition_disconnected_if_current(generation, std::move(**got));
    co_return;
  }
  auto ex = co_await boost::asio::this_coro::executor;
  rt::TaskSet watchers(ex);
  auto [tx, rx] = rt::mpsc::unbounded<WatcherReport>();
  for (JumpHop& hop : hops) watchers.spawn(watch_notice(std::move(hop.disconnect), std::move(hop.label), tx));
  watchers.spawn(watch_notice(std::move(target), std::nullopt, tx));
  // Only the watchers hold senders now: the queue ends when the last of them has ended.
  { auto gone = std::move(tx); }
  std::optional<text::PersonText> reason;
  for (;;) {
    std::optional<WatcherReport> next = co_await rx.recv();
    if (!next) co_return;  // every watcher ended without a reason
    if (!next->reason) continue;
    reason = std::move(next->reason);
    if (!next->hop) {
      // A lost jump host takes the target down with it, and the two notices race: a hop's report
      // that follows at once names the cause, so it wins.
      const auto until = rt::Clock::now() + kHopGrace;
      for (;;) {
        const auto left = until - rt::Clock::now();
        if (left <= rt::Clock::duration::zero()) break;
        auto more = rx.recv();
        std::optional<std::optional<WatcherReport>> got = co_await rt::timeout(left, std::move(more));
        if (!got || !*got) break;
        if ((*got)->hop && (*got)->reason) {
          reason = std::move((*got)->reason);
          break;
        }
      }
    }
    break;
  }
  watchers.abort_all();
  session->transition_disconnected_if_current(generation, std::move(reason));
}

rt::JoinHandle<void> SshSession::spawn_disconnect_monitor(std::shared_ptr<SshSession> session, std::uint64_t generation,
                                                          DisconnectNotice target, std::vector<JumpHop> hops) {
  return rt::spawn(require_executor(),
                   disconnect_monitor_loop(std::move(session), generation, std::move(target), std::move(hops)));
}

rt::awaitable<void> SshSession::mark_probe_disconnected(std::shared_ptr<SshSession> session, std::uint64_t generation,
                                                        ClientHandle probed, text::PersonText reason) {
  protocol::SessionStateChangedEvent event;
  std::optional<ActiveConnection> taken;
  {
    std::unique_lock active_lock(session->active_mu_);
    std::unique_lock lock(session->runtime_mu_);
    if (!session->is_generation_current(generation) || session->runtime_.state != SessionState::Connected ||
        !session->active_ || session->active_->generation != generation || session->active_->handle != probed) {
      co_return;
    }
    session->connect_generation_.fetch_add(1);
    session->cancel_and_rotate_bulk_token();
    session->trigger_active_cancel();
    session->drop_capture_tap();
    taken = std::move(session->active_);
    session->active_.reset();
    session->runtime_.state = SessionState::Disconnected;
    session->runtime_.stage.reset();
    session->runtime_.stage_detail.reset();
    session->runtime_.error_message = reason;
    session->runtime_.bump_seq();
    event = session->build_state_event_locked(session->runtime_, std::move(reason));
  }
  probed.reset();
  co_await session->invalidate_sftp(generation);
  co_await session->invalidate_bulk_sftp(generation);
  co_await disconnect_active_bounded(std::move(*taken), detail::kTeardownBound, "keepalive probe failed");
  session->event_bus_.send_control(event);
}

}  // namespace quarrin::ssh

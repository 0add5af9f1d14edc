/*
 * Moves bytes between a socket and an SSH channel, and sends forward requests and keep-alives, for
 * coroutines that run outside the hop's thread. The libssh work is packed into steps that run on
 * the hop; a step returns nullopt while libssh answers SSH_AGAIN, which means it has to be called
 * again. An opened channel goes to a ChannelPump, travels back as a PumpLease and becomes the
 * HopRelay the caller runs and stops. The pump reports its end through a oneshot that
 * HopRelay::run waits on. Requests on the connection as a whole go through its gate.
 */
#include "common/hop_relay.hpp"

#include <libssh/libssh.h>
// ssh_send_keepalive is declared with the server API; clients may send it just the same.
#include <libssh/server.h>

#include <utility>

#include "quarrin/runtime/time.hpp"
#include "quarrin/ssh/hop_call.hpp"

namespace quarrin::ssh::tunnels {
namespace {

// The longest that run waits, after asking for a stop, for the pump to report its end.
constexpr auto kStopWait = std::chrono::milliseconds(500);

// Passes what the pump reports to the waiting side: byte counts go to the counters, which may be
// null, and the end goes to the oneshot that HopRelay receives.
class RelayWatch final : public PumpObserver {
 public:
  RelayWatch(std::shared_ptr<RelayCounters> counters, rt::oneshot::Sender<bool> ended)
      : counters_(std::move(counters)), ended_(std::move(ended)) {}
  void written_to_channel(std::size_t n) override {
    if (counters_) counters_->sent(n);
  }
  void written_to_socket(std::size_t n) override {
    if (counters_) counters_->received(n);
  }
  void ended() override { ended_.send(true); }

 private:
  std::shared_ptr<RelayCounters> counters_;
  rt::oneshot::Sender<bool> ended_;
};

// A pump handed from the hop to the waiting task. If the task has given up by the time it
// arrives, the hop drops it, which ends the pump: nobody would own it.
struct PumpLease {
  HopConnection* conn = nullptr;
  // Zero means there is no pump to detach: the open failed, or the lease was moved from or taken.
  HopConnection::AttachmentId id = 0;
  std::string error;
  // True when the connection itself is at fault, false when only this channel failed, so the
  // caller can tell the two apart.
  bool transport_failure = false;

  PumpLease() = default;
  PumpLease(HopConnection* c, HopConnection::AttachmentId i) : conn(c), id(i) {}
  // Clears the id in the source. Otherwise both destructors would detach the same pump, the first
  // of them while the new lease still holds it.
  PumpLease(PumpLease&& o) noexcept
      : conn(o.conn), id(std::exchange(o.id, 0)), error(std::move(o.error)), transport_failure(o.transport_failure) {}
  PumpLease& operator=(PumpLease&&) = delete;
  ~PumpLease() {
    if (!id) return;
    // The detach has to run on the hop's thread, so it is called directly there and posted from
    // any other thread.
    if (conn->hop().on_thread()) {
      conn->detach(id);
    } else {
      conn->hop().post([c = conn, i = id] { c->detach(i); });
    }
  }
  static PumpLease failed(std::string error, bool transport) {
    PumpLease l;
    l.error = std::move(error);
    l.transport_failure = transport;
    return l;
  }
};

// Turns the lease into the caller's result: the error if there is no pump, otherwise a relay that
// now owns it.
ChannelOpened take(std::shared_ptr<HopConnection> conn, PumpLease lease, rt::oneshot::Receiver<bool> ended) {
  ChannelOpened out;
  if (!lease.id) {
    out.error = std::move(lease.error);
    out.transport_failure = lease.transport_failure;
    return out;
  }
  // Setting the id to zero keeps the lease's destructor from detaching the pump that the relay has
  // just taken over.
  out.relay = HopRelay(std::move(conn), std::exchange(lease.id, 0), std::move(ended));
  return out;
}

// On the hop thread: the waiting request's channel, pumped to `fd`.
PumpLease accept_and_pump(HopConnection& c, std::uint64_t request, OwnedFd fd, ChannelPumpOptions options) {
  ssh_channel channel = c.accept_forwarded_channel(request);
  if (!channel) return PumpLease::failed("the forwarded channel could not be opened", c.transport_closed());
  // The descriptor is released only when the pump starts. If the accept fails, it stays with the
  // OwnedFd.
  return PumpLease(&c, ChannelPump::start(c, channel, fd.release(), std::move(options)));
}

}  // namespace

// Stops the pump this relay holds before taking over the other one, since its id would be lost.
// The source is marked as stopped, so a later stop on it posts nothing.
HopRelay& HopRelay::operator=(HopRelay&& other) noexcept {
  if (this != &other) {
    stop();
    conn_ = std::move(other.conn_);
    id_ = other.id_;
    ended_ = std::move(other.ended_);
    stopped_ = std::exchange(other.stopped_, true);
  }
  return *this;
}

// Only posts the detach and returns without waiting for it. The flag makes a second call do
// nothing.
void HopRelay::stop() noexcept {
  if (!conn_ || stopped_) return;
  stopped_ = true;
  conn_->hop().post([c = conn_.get(), id = id_] { c->detach(id); });
}

// Returns when the pump has ended by itself, or after a cancel once it was told to stop and has
// reported its end or the wait ran out.
rt::awaitable<void> HopRelay::run(rt::CancellationToken cancel) {
  if (!conn_) co_return;
  // The outer optional is empty only if the cancel came first. The inner one is the result of recv
  // itself, so even an empty inner value counts as ended.
  std::optional<std::optional<bool>> ended = co_await rt::run_until_cancelled(cancel, ended_.recv());
  if (ended) co_return;
  stop();
  (void)co_await rt::timeout(kStopWait, ended_.recv());
}

// Opens a channel to host and port and pumps it to fd. The step can run several times on the hop,
// so what must last between runs is kept in pending and in its captures; fd and options are moved
// out only in the run that succeeds.
rt::awaitable<ChannelOpened> open_direct_channel(std::shared_ptr<HopConnection> conn, std::string host,
                                                 std::uint16_t port, std::string originator,
                                                 std::uint16_t originator_port, OwnedFd fd, ChannelPumpOptions options,
                                                 std::shared_ptr<RelayCounters> counters) {
  auto [ended_tx, ended_rx] = rt::oneshot::channel<bool>();
  options.observer = std::make_shared<RelayWatch>(std::move(counters), std::move(ended_tx));
  HopConnection* c = conn.get();
  // The channel while its open is pending; hop thread only.
  auto pending = std::make_shared<ssh_channel>(nullptr);
  auto step = [c, pending, host = std::move(host), port, originator = std::move(originator), originator_port,
               fd = std::move(fd), options = std::move(options)]() mutable -> std::optional<PumpLease> {
    ssh_session s = c->session();
    if (!s || c->transport_closed()) return PumpLease::failed(c->close_reason().shown(), true);
    // Created in the first run only. Later runs have to continue the open on the same channel, and
    // a new one would lose the request already sent.
    if (!*pending) {
      *pending = c->new_channel();
      if (!*pending) return PumpLease::failed(ssh_get_error(s), true);
    }
    const int rc = ssh_channel_open_forward(*pending, host.c_str(), port, originator.c_str(), originator_port);
    // Waiting on is pointless once the transport has closed, so that case goes on to the failure
    // branch below.
    if (rc == SSH_AGAIN && !c->transport_closed()) return std::nullopt;
    if (rc != SSH_OK) {
      // Separates a broken connection from a refused channel. If the server only refuses the
      // target, the session stays connected without a fatal error, and transport_failure is false.
      const bool broken =
          rc == SSH_AGAIN || c->transport_closed() || !ssh_is_connected(s) || ssh_get_error_code(s) == SSH_FATAL;
      // With SSH_AGAIN libssh has no error to report, so the close reason is used. The text is
      // copied before the channel is freed.
      std::string error = rc == SSH_AGAIN ? c->close_reason().shown() : std::string(ssh_get_error(s));
      ssh_channel_free(std::exchange(*pending, nullptr));
      return PumpLease::failed(std::move(error), broken);
    }
    c->expect_channel_answers();
    // Clearing pending passes the channel to the pump, so that abandon cannot free it as well.
    return PumpLease(c, ChannelPump::start(*c, std::exchange(*pending, nullptr), fd.release(), std::move(options)));
  };
  // Frees a channel whose open was given up halfway. After success or failure pending is already
  // null and nothing is left to free.
  auto abandon = [pending] {
    if (*pending) ssh_channel_free(std::exchange(*pending, nullptr));
  };
  PumpLease lease = co_await hop_drive(conn->hop(), std::move(step), std::move(abandon));
  co_return take(std::move(conn), std::move(lease), std::move(ended_rx));
}

// Accepts a channel the server has offered, named by its request number. This takes a single call
// on the hop, with no repeated step as in open_direct_channel.
rt::awaitable<ChannelOpened> accept_forwarded_channel(std::shared_ptr<HopConnection> conn, std::uint64_t request,
                                                      OwnedFd fd, std::shared_ptr<RelayCounters> counters) {
  auto [ended_tx, ended_rx] = rt::oneshot::channel<bool>();
  ChannelPumpOptions options;
  options.observer = std::make_shared<RelayWatch>(std::move(counters), std::move(ended_tx));
  HopConnection* c = conn.get();
  auto accept = [c, request, fd = std::move(fd), options = std::move(options)]() mutable {
    return accept_and_pump(*c, request, std::move(fd), std::move(options));
  };
  PumpLease lease = co_await hop_call(conn->hop(), std::move(accept));
  co_return take(std::move(conn), std::move(lease), std::move(ended_rx));
}

// Posts the refusal and does not wait for it. Without a connection there is nothing to refuse.
void refuse_forwarded_channel(const std::shared_ptr<HopConnection>& conn, std::uint64_t request) {
  if (!conn) return;
  conn->hop().post([c = conn.get(), request] { c->refuse_forwarded_channel(request); });
}

// Asks the server to listen on address and port. With port 0 the server picks one, and libssh
// writes it to bound.
rt::awaitable<ForwardRequest> request_remote_forward(std::shared_ptr<HopConnection> conn, std::string address,
                                                     std::uint16_t port) {
  HopConnection* c = conn.get();
  auto step = [c, address = std::move(address), port]() -> std::optional<ForwardRequest> {
    ssh_session s = c->session();
    if (!s || c->transport_closed()) return ForwardRequest{ForwardRequest::Kind::Failed, 0, c->close_reason().shown()};
    int bound = 0;
    const int rc = ssh_channel_listen_forward(s, address.c_str(), port, &bound);
    if (rc == SSH_AGAIN) return std::nullopt;
    if (rc == SSH_OK) return ForwardRequest{ForwardRequest::Kind::Bound, static_cast<std::uint16_t>(bound), {}};
    // Rejected means the server answered with a refusal, while Failed covers every other error,
    // including a transport that is already closed.
    const auto kind =
        ssh_get_error_code(s) == SSH_REQUEST_DENIED ? ForwardRequest::Kind::Rejected : ForwardRequest::Kind::Failed;
    return ForwardRequest{kind, 0, ssh_get_error(s)};
  };
  co_return co_await hop_global_request(conn->hop(), conn->gate(), std::move(step));
}

// Asks the server to stop listening. The outcome is dropped, so callers do not learn whether the
// server agreed.
rt::awaitable<void> cancel_remote_forward(std::shared_ptr<HopConnection> conn, std::string address,
                                          std::uint16_t port) {
  HopConnection* c = conn.get();
  auto step = [c, address = std::move(address), port]() -> std::optional<bool> {
    ssh_session s = c->session();
    if (!s || c->transport_closed()) return false;
    const int rc = ssh_channel_cancel_forward(s, address.c_str(), port);
    if (rc == SSH_AGAIN) return std::nullopt;
    return rc == SSH_OK;
  };
  try {
    (void)co_await hop_global_request(conn->hop(), conn->gate(), std::move(step));
  } catch (const SshException&) {
    // The hop is gone: so is the remote listener.
  }
}

// True only if a reply arrived within the limit and the transport is still open afterwards.
rt::awaitable<bool> keepalive_answered(std::shared_ptr<HopConnection> conn, std::chrono::milliseconds limit) {
  if (conn->transport_closed()) co_return false;
  HopConnection* c = conn.get();
  // libssh hides the keep-alive's reply but keeps the request in its one global-request slot
  // until the reply came; a forward-cancel call on that slot sends nothing while a request is
  // pending and reports when it was answered, with either verdict.
  auto step = [c, sent = false]() mutable -> std::optional<bool> {
    ssh_session s = c->session();
    if (!s || c->transport_closed()) return false;
    // The step is repeated until the reply comes, and the flag keeps it from sending a new
    // keep-alive each time.
    if (!sent) {
      ssh_send_keepalive(s);
      sent = true;
    }
    if (ssh_channel_cancel_forward(s, nullptr, 0) == SSH_AGAIN) return std::nullopt;
    return true;
  };
  std::optional<bool> answered;
  try {
    // On a timeout answered stays empty, which the last line turns into false.
    answered = co_await rt::timeout(limit, hop_global_request(c->hop(), c->gate(), std::move(step)));
  } catch (const SshException&) {
    co_return false;
  }
  // The step treats every result but SSH_AGAIN as an answer, including an error from a connection
  // that is going down, so the transport is checked once more here.
  co_return answered&&* answered && !conn->transport_closed();
}

}  // namespace quarrin::ssh::tunnels

// Forward relays that live wholly on a hop thread. A connection's channel is opened, pumped and
// ended there; the runtime hands the client over and hears back only when the open fails, so a
// short connection costs no runtime task and no wake-up of a runtime worker.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "forward/core.hpp"
#include "quarrin/ssh/tunnel_wire.hpp"

namespace quarrin::ssh::tunnels {
namespace {

// Counts the connection, holds its permit and carries its traffic's counts on the hop, and gives
// all back when its pump ends, however it ends.
class HopCountedRelay final : public PumpObserver {
 public:
  HopCountedRelay(const std::shared_ptr<ForwardEntry>& entry, StatusSender status, Permit permit)
      : counters_(entry->counters), pumps_(entry->hop_pumps) {
    permit_.emplace(std::move(permit));
    counted_.emplace(entry, std::move(status));
  }
  void started(HopConnection::AttachmentId id) { id_ = id; }
  void written_to_channel(std::size_t n) override { counters_->sent(n); }
  void written_to_socket(std::size_t n) override { counters_->received(n); }
  void ended() override {
    if (id_) pumps_->remove(id_);
    counted_.reset();
    permit_.reset();
  }

 private:
  std::shared_ptr<TunnelCounters> counters_;
  std::shared_ptr<HopPumps> pumps_;
  std::optional<Permit> permit_;
  std::optional<ConnectionCounterGuard> counted_;
  HopConnection::AttachmentId id_ = 0;
};

// Once per rule: when the rule stops, its relays on hop threads are detached there. It holds
// neither the entry (whose end cancels the token too) nor a connection.
rt::awaitable<void> stop_hop_relays_with(rt::CancellationToken cancel, std::shared_ptr<HopPumps> pumps) {
  co_await cancel.cancelled();
  pumps->stop_all();
}

// A SOCKS5 reply to a client the hop owns: a few bytes into a fresh socket's empty buffer, so a
// write that does not wait takes them (or the client is gone, and nobody is left to tell).
void reply_quietly(int fd, std::uint8_t code) {
  const std::string reply = wire::Socks5Handshake::reply(code);
  (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

rt::awaitable<void> report_transport_error(std::weak_ptr<ForwardCore> weak, std::string host_id,
                                           std::uint64_t generation, std::string error) {
  if (auto core = weak.lock())
    core->handle_host_transport_disconnected(host_id, generation, "SSH tunnel transport error: " + error);
  co_return;
}

rt::awaitable<void> probe_after_timeout(std::weak_ptr<ForwardCore> weak, std::string host_id,
                                        std::weak_ptr<LiveHostTransport> weak_live) {
  auto live = weak_live.lock();
  if (!live) co_return;
  co_await probe_or_disconnect_live(std::move(weak), std::move(host_id), std::move(live));
}

// What an open on a transport's hop needs of the manager and the transport: none of it keeps
// either alive.
struct OpenContext {
  OpenContext(const std::shared_ptr<ForwardCore>& core, std::string host,
              const std::shared_ptr<LiveHostTransport>& live)
      : weak_core(core),
        background(core->background),
        status(core->status_tx),
        open_limit(core->config.channel_open_timeout),
        host_id(std::move(host)),
        weak_live(live),
        generation(live->generation) {}

  std::weak_ptr<ForwardCore> weak_core;
  std::shared_ptr<rt::TaskSet> background;
  StatusSender status;
  std::chrono::milliseconds open_limit;
  std::string host_id;
  std::weak_ptr<LiveHostTransport> weak_live;
  std::uint64_t generation;
};

// One channel open under way on the hop thread, driven round by round until the server answers,
// the open's time runs out, the transport ends or the rule stops. Hop thread only, but for its
// construction: nothing here ever holds a transport or the manager, whose last owner must not be
// the hop thread they would join.
class DirectOpen final : public std::enable_shared_from_this<DirectOpen> {
 public:
  DirectOpen(HopConnection& conn, std::weak_ptr<HopConnection> weak_conn, const OpenContext& context,
             std::shared_ptr<ForwardEntry> entry, OwnedFd client, DirectTarget target, Permit permit)
      : c_(conn),
        weak_conn_(std::move(weak_conn)),
        weak_core_(context.weak_core),
        background_(context.background),
        status_(context.status),
        open_limit_(context.open_limit),
        host_id_(context.host_id),
        weak_live_(context.weak_live),
        generation_(context.generation),
        entry_(std::move(entry)),
        client_(std::move(client)),
        target_(std::move(target)),
        permit_(std::move(permit)) {}

  void begin() {
    // The rule's stop detaches its relays here and makes this hop go round, so that an open or a
    // request still under way sees the rule stopped (in `attempt` and the request's step).
    if (entry_->hop_pumps->first_use())
      background_->spawn(stop_hop_relays_with(entry_->cancel, entry_->hop_pumps)).detach();
    if (!entry_->hop_pumps->note_opening(weak_conn_)) {
      end();
      return;
    }
    if (!target_.read_socks_request) {
      open();
      return;
    }
    auto self = shared_from_this();
    timer_ = c_.hop().add_timer(HopThread::Clock::now() + kSocksRequestLimit, [self] {
      self->timer_.reset();
      self->end();  // the client never finished its request
    });
    watch_ = c_.hop().watch_fd(client_.get(), POLLIN, [self](short) { self->read_request(); });
    step_ = c_.hop().add_step([self] {
      if (!self->entry_->cancel.is_cancelled()) return false;
      self->end();
      return true;
    });
    read_request();  // the greeting is most often there already
  }

 private:
  void open() {
    if (attempt()) return;
    auto self = shared_from_this();
    timer_ = c_.hop().add_timer(HopThread::Clock::now() + open_limit_, [self] { self->timed_out(); });
    step_ = c_.hop().add_step([self] { return self->attempt(); });
  }

  // The SOCKS5 greeting and request, read with exact reads as they arrive; answered as they ask.
  void read_request() {
    if (done_) return;
    while (socks_.reading()) {
      const std::size_t wanted = socks_.wanted();
      if (request_bytes_.size() < wanted) {
        const std::size_t had = request_bytes_.size();
        request_bytes_.resize(wanted);
        const ssize_t n = ::recv(client_.get(), request_bytes_.data() + had, wanted - had, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          request_bytes_.resize(had);
          return;  // the watch calls again
        }
        if (n <= 0) {
          end();  // gone before its request was whole
          return;
        }
        request_bytes_.resize(had + static_cast<std::size_t>(n));
        if (request_bytes_.size() < wanted) continue;
      }
      const std::string answer = socks_.feed(request_bytes_);
      request_bytes_.clear();
      if (answer.empty()) continue;
      const ssize_t sent = ::send(client_.get(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent != static_cast<ssize_t>(answer.size()) && socks_.reading()) {
        end();
        return;
      }
    }
    if (socks_.state() == wire::Socks5Handshake::State::Failed) {
      forward_log()->debug("SOCKS5 handshake failed rule_id={} error={}", entry_->rule.id, socks_.error());
      end();
      return;
    }
    clear_waits();
    target_.host = socks_.host();
    target_.port = socks_.port();
    open();
  }

  // True once the open is over, one way or another.
  bool attempt() {
    if (done_) return true;
    if (entry_->cancel.is_cancelled()) {
      end();
      return true;
    }
    ssh_session s = c_.session();
    if (!s || c_.transport_closed()) {
      failed(c_.close_reason().shown(), true);
      return true;
    }
    if (!pending_) {
      pending_ = c_.new_channel();
      if (!pending_) {
        failed(ssh_get_error(s), true);
        return true;
      }
    }
    const int rc = ssh_channel_open_forward(pending_, target_.host.c_str(), target_.port, target_.originator.c_str(),
                                            target_.originator_port);
    if (rc == SSH_AGAIN && !c_.transport_closed()) return false;
    if (rc != SSH_OK) {
      const bool broken =
          rc == SSH_AGAIN || c_.transport_closed() || !ssh_is_connected(s) || ssh_get_error_code(s) == SSH_FATAL;
      failed(rc == SSH_AGAIN ? c_.close_reason().shown() : std::string(ssh_get_error(s)), broken);
      return true;
    }
    c_.expect_channel_answers();
    opened(std::exchange(pending_, nullptr));
    return true;
  }

  void opened(ssh_channel channel) {
    end_waits();
    std::string preamble = target_.socks ? wire::Socks5Handshake::reply(wire::kSocksSucceeded) : std::string();
    relay_channel_on_hop(c_, weak_conn_, background_, entry_, status_, std::move(permit_), channel, std::move(client_),
                         std::move(preamble));
  }

  void failed(std::string error, bool transport_failure) {
    forward_log()->debug("{} rule_id={} target={}:{} error={}",
                         target_.socks ? "SOCKS5 direct-tcpip open failed" : "direct-tcpip channel open failed",
                         entry_->rule.id, target_.host, target_.port, error);
    if (target_.socks) reply_quietly(client_.get(), wire::kSocksConnectionRefused);
    end();
    if (transport_failure || c_.transport_closed())
      background_->spawn(report_transport_error(weak_core_, host_id_, generation_, std::move(error))).detach();
  }

  void timed_out() {
    timer_.reset();
    if (done_) return;
    if (target_.socks) {
      reply_quietly(client_.get(), wire::kSocksHostUnreachable);
    } else {
      forward_log()->debug("direct-tcpip channel open timed out rule_id={} target={}:{}", entry_->rule.id, target_.host,
                           target_.port);
    }
    end();
    background_->spawn(probe_after_timeout(weak_core_, host_id_, weak_live_)).detach();
  }

  // The open is over without a relay: the client is closed with nothing more written.
  void end() {
    end_waits();
    if (pending_) ssh_channel_free(std::exchange(pending_, nullptr));
    client_.reset();
    Permit gone = std::move(permit_);
  }

  void end_waits() {
    done_ = true;
    clear_waits();
  }

  void clear_waits() {
    if (timer_) c_.hop().cancel_timer(*std::exchange(timer_, std::nullopt));
    if (watch_) c_.hop().unwatch_fd(*std::exchange(watch_, std::nullopt));
    if (step_) c_.hop().remove_step(*std::exchange(step_, std::nullopt));
  }

  HopConnection& c_;
  const std::weak_ptr<HopConnection> weak_conn_;
  const std::weak_ptr<ForwardCore> weak_core_;
  const std::shared_ptr<rt::TaskSet> background_;
  const StatusSender status_;
  const std::chrono::milliseconds open_limit_;
  const std::string host_id_;
  const std::weak_ptr<LiveHostTransport> weak_live_;
  const std::uint64_t generation_;
  const std::shared_ptr<ForwardEntry> entry_;
  OwnedFd client_;
  DirectTarget target_;
  Permit permit_;
  wire::Socks5Handshake socks_;
  std::vector<std::uint8_t> request_bytes_;  // of the step the handshake waits for
  std::optional<HopThread::WatchId> watch_;
  ssh_channel pending_ = nullptr;
  std::optional<HopThread::TimerId> timer_;
  std::optional<HopThread::StepId> step_;
  bool done_ = false;
};

// A rule's listener lent to a transport's hop: the hop accepts the clients and opens each one's
// channel itself, so that a connection costs the runtime nothing. Hop thread only, but for its
// construction and its end when the hop refuses it; the listener always goes back through
// `back_` (to a loop that is gone, it is closed).
class HopAcceptor final : public std::enable_shared_from_this<HopAcceptor> {
 public:
  HopAcceptor(HopConnection& conn, std::weak_ptr<HopConnection> weak_conn, OpenContext context,
              std::shared_ptr<ForwardEntry> entry, OwnedFd listener, DirectTarget target, std::string limit_text,
              rt::oneshot::Sender<OwnedFd> back)
      : c_(conn),
        weak_conn_(std::move(weak_conn)),
        context_(std::move(context)),
        entry_(std::move(entry)),
        listener_(std::move(listener)),
        target_(std::move(target)),
        limit_text_(std::move(limit_text)),
        back_(std::move(back)) {}
  // Its watch is gone already (the only other owner): the listener goes back, nothing more.
  ~HopAcceptor() { send_back(); }

  void begin() {
    auto self = shared_from_this();
    watch_ = c_.hop().watch_fd(listener_.get(), POLLIN, [self](short) { self->accept_waiting(); });
    accept_waiting();  // clients may wait already
  }

  void give_back() {
    if (watch_) c_.hop().unwatch_fd(*std::exchange(watch_, std::nullopt));
    send_back();
  }

 private:
  // At most this many clients a round: a burst must not starve the hop's channels.
  static constexpr int kAcceptsPerRound = 16;

  void accept_waiting() {
    for (int i = 0; i < kAcceptsPerRound && listener_.valid(); ++i) {
      // The runtime's loop takes over while the transport is gone: its clients wait for the next.
      if (entry_->cancel.is_cancelled() || c_.transport_closed()) {
        give_back();
        return;
      }
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      const int fd = ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&from), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        give_back();  // out of descriptors, say: the runtime's loop reports it and pauses
        return;
      }
      OwnedFd client(fd);
      if (!entry_->permits->try_take()) {
        warn_connection_limit(*entry_, limit_text_);
        continue;  // closed with nothing written
      }
      Permit permit(entry_->permits);
      DirectTarget target = target_;
      set_originator(target, from);
      auto open = std::make_shared<DirectOpen>(c_, weak_conn_, context_, entry_, std::move(client), std::move(target),
                                               std::move(permit));
      open->begin();
    }
  }

  static void set_originator(DirectTarget& target, const sockaddr_storage& from) {
    char text[INET6_ADDRSTRLEN] = {};
    if (from.ss_family == AF_INET6) {
      const auto& a = reinterpret_cast<const sockaddr_in6&>(from);
      ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
      target.originator_port = ntohs(a.sin6_port);
    } else {
      const auto& a = reinterpret_cast<const sockaddr_in&>(from);
      ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
      target.originator_port = ntohs(a.sin_port);
    }
    target.originator = text;
  }

  void send_back() {
    if (listener_.valid()) back_.send(std::move(listener_));
  }

  HopConnection& c_;
  const std::weak_ptr<HopConnection> weak_conn_;
  const OpenContext context_;
  const std::shared_ptr<ForwardEntry> entry_;
  OwnedFd listener_;
  const DirectTarget target_;
  const std::string limit_text_;
  rt::oneshot::Sender<OwnedFd> back_;
  std::optional<HopThread::WatchId> watch_;
};

}  // namespace

std::function<void()> lend_listener_to_hop(const std::shared_ptr<ForwardCore>& core, const std::string& host_id,
                                           const std::shared_ptr<LiveHostTransport>& live,
                                           std::shared_ptr<ForwardEntry> entry, OwnedFd listener, DirectTarget target,
                                           std::string limit_text, rt::oneshot::Sender<OwnedFd> back) {
  const std::shared_ptr<HopConnection>& conn = live->handle();
  auto acceptor =
      std::make_shared<HopAcceptor>(*conn, conn, OpenContext(core, host_id, live), std::move(entry),
                                    std::move(listener), std::move(target), std::move(limit_text), std::move(back));
  std::weak_ptr<HopAcceptor> weak = acceptor;
  std::weak_ptr<HopConnection> weak_conn = conn;
  // Refused by a hop that is ending, the task goes with the acceptor, which sends the listener back.
  conn->hop().post([acceptor = std::move(acceptor)] { acceptor->begin(); });
  return [weak = std::move(weak), weak_conn = std::move(weak_conn)] {
    if (auto c = weak_conn.lock()) {
      c->hop().post([weak] {
        if (auto a = weak.lock()) a->give_back();
      });
    }
  };
}

void relay_direct_on_hop(const std::shared_ptr<ForwardCore>& core, const std::string& host_id,
                         const std::shared_ptr<LiveHostTransport>& live, std::shared_ptr<ForwardEntry> entry,
                         OwnedFd client, DirectTarget target, Permit permit) {
  const std::shared_ptr<HopConnection>& conn = live->handle();
  auto open = std::make_shared<DirectOpen>(*conn, conn, OpenContext(core, host_id, live), std::move(entry),
                                           std::move(client), std::move(target), std::move(permit));
  // On this thread when the hop waits idle: the channel's open leaves at once, without waking it.
  conn->hop().run_here_or_post([open = std::move(open)] { open->begin(); });
}

void relay_channel_on_hop(HopConnection& conn, const std::weak_ptr<HopConnection>& weak_conn,
                          const std::shared_ptr<rt::TaskSet>& background, const std::shared_ptr<ForwardEntry>& entry,
                          StatusSender status, Permit permit, ssh_channel channel, OwnedFd socket,
                          std::string preamble) {
  if (entry->hop_pumps->first_use()) background->spawn(stop_hop_relays_with(entry->cancel, entry->hop_pumps)).detach();
  auto relay = std::make_shared<HopCountedRelay>(entry, std::move(status), std::move(permit));
  ChannelPumpOptions options;
  options.observer = relay;
  options.preamble = std::move(preamble);
  const HopConnection::AttachmentId id = ChannelPump::start(conn, channel, socket.release(), std::move(options));
  relay->started(id);
  if (!entry->hop_pumps->add(weak_conn, id)) conn.hop().post([c = &conn, id] { c->detach(id); });  // the rule stopped
}

}  // namespace quarrin::ssh::tunnels

#include <gnutls/crypto.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <cstring>

#include "quarrin/lanthe/sidechannel.hpp"
#include "quarrin/runtime/oneshot.hpp"
#include "quic.hpp"

namespace quarrin::lanthe::quic {
namespace {

constexpr std::size_t kRecvBatch = 16;
// With receive offload one read may hand over a run of same-sized datagrams from one sender laid
// end to end (at most 64 KiB); each is handled apart, as if it had come alone.
constexpr std::size_t kRecvBufferSize = 65536;
constexpr int kBatchesPerWake = 8;

std::string key_of(const std::uint8_t* cid, std::size_t len) { return {reinterpret_cast<const char*>(cid), len}; }

// The runtime's executor under `ex`, which may be a task's strand over it.
boost::asio::io_context::executor_type pool_executor(const rt::any_executor& ex) {
  using Io = boost::asio::io_context::executor_type;
  if (const auto* io = ex.target<Io>()) return *io;
  if (const auto* s = ex.target<boost::asio::strand<Io>>()) return s->get_inner_executor();
  if (const auto* s = ex.target<boost::asio::strand<rt::any_executor>>()) return pool_executor(s->get_inner_executor());
  // Every executor here is the runtime's (rt::Runtime runs an io_context) or a strand over it.
  throw TransportError::io(std::make_error_code(std::errc::invalid_argument));
}

}  // namespace

Endpoint::Endpoint(const rt::any_executor& ex, int fd, std::shared_ptr<const TransportSettings> settings,
                   std::shared_ptr<const TlsServerConfig> server_tls, std::optional<SideChannels> side)
    : strand_(boost::asio::make_strand(pool_executor(ex))),
      socket_(strand_),
      fd_(fd),
      settings_(std::move(settings)),
      server_tls_(std::move(server_tls)),
      side_(std::move(side)),
      accepted_(rt::mpsc::channel<std::shared_ptr<Conn>>(64)) {
  gnutls_rnd(GNUTLS_RND_KEY, reset_secret_, sizeof reset_secret_);
  std::uint64_t seed = 0;
  gnutls_rnd(GNUTLS_RND_NONCE, &seed, sizeof seed);
  rng_.seed(seed);
}

std::shared_ptr<Endpoint> Endpoint::create(const rt::any_executor& ex, int fd,
                                           std::shared_ptr<const TransportSettings> settings,
                                           std::shared_ptr<const TlsServerConfig> server_tls,
                                           std::optional<SideChannels> side) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    const int err = errno;
    ::close(fd);
    throw TransportError::io(std::error_code(err, std::system_category()));
  }
  std::shared_ptr<Endpoint> ep(new Endpoint(ex, fd, std::move(settings), std::move(server_tls), std::move(side)));
  ep->local_ = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len).value_or(SocketAddress{});
  boost::system::error_code ec;
  const auto protocol = ss.ss_family == AF_INET6 ? boost::asio::ip::udp::v6() : boost::asio::ip::udp::v4();
  ep->socket_.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    throw TransportError::io(std::error_code(ec.value(), std::system_category()));
  }
  ep->socket_.non_blocking(true, ec);
  // Receive offload: a sender's segmented batch (and, where the network card coalesces them, a
  // run of one peer's datagrams) arrives in one read instead of one per datagram. Where the
  // system has no such option every datagram simply comes alone.
  const int one = 1;
  (void)::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
  return ep;
}

Endpoint::~Endpoint() = default;

void Endpoint::start() {
  boost::asio::post(strand_, [self = shared_from_this()] { self->arm_read(); });
}

void Endpoint::stop(std::string_view reason) {
  if (stopped_.exchange(true)) return;
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(routes_mu_);
    conns = conns_;
  }
  for (auto& c : conns) c->close(0, reason);
  accepted_.second.close();
  while (accepted_.second.try_recv().has_value()) {
  }
  {
    // The connections hold the endpoint; it no longer holds them (the close packets queued above
    // hold theirs until they are sent).
    std::lock_guard lock(routes_mu_);
    routes_.clear();
    conns_.clear();
  }
  // After the close packets (queued on the strand before this): stop waiting on the socket and
  // let the connections go. The socket itself closes with the last holder of the endpoint, so
  // no send can ever reach a descriptor number the system has handed out again.
  boost::asio::post(strand_, [self = shared_from_this()] {
    boost::system::error_code ec;
    self->socket_.cancel(ec);
  });
}

SocketAddress Endpoint::local_address() const { return local_; }

SocketAddress Endpoint::normalize_dst(const SocketAddress& dst) const {
  if (dst.is_v6() || !local_.is_v6()) return dst;
  return dst.v4_mapped();
}

std::shared_ptr<Conn> Endpoint::connect(const SocketAddress& remote, std::shared_ptr<const TlsClientConfig> tls,
                                        const std::string& sni) {
  if (stopped_) throw TransportError::quic_connect("endpoint stopping");
  if (remote.port() == 0 || remote.is_unspecified()) throw TransportError::quic_connect("invalid remote address");
  if (!local_.is_v6() && remote.is_v6()) throw TransportError::quic_connect("invalid remote address");
  auto conn = Conn::make_client(shared_from_this(), normalize_dst(remote), std::move(tls), sni);
  std::lock_guard lock(routes_mu_);
  // Checked again under the lock stop() clears under: a connection added after that clear would
  // hold the endpoint that holds it, and neither would ever go.
  if (stopped_) throw TransportError::quic_connect("endpoint stopping");
  conns_.push_back(conn);
  return conn;
}

void Endpoint::listen() { accepting_.store(true); }

rt::awaitable<std::shared_ptr<Conn>> Endpoint::accept() {
  listen();
  auto guard = co_await accept_mu_.lock();
  auto c = co_await accepted_.second.recv();
  if (!c) throw TransportError::quic_connection("endpoint stopping");
  co_return std::move(*c);
}

bool Endpoint::announce(std::shared_ptr<Conn> conn) {
  return accepted_.first.try_send(std::move(conn)) == rt::mpsc::SendResult::Ok;
}

void Endpoint::add_route(const std::uint8_t* cid, std::size_t len, const std::shared_ptr<Conn>& conn) {
  std::lock_guard lock(routes_mu_);
  if (stopped_) return;  // stop() has cleared the routes, or is about to
  routes_[key_of(cid, len)] = conn;
}

void Endpoint::remove_route(const std::string& cid) {
  std::lock_guard lock(routes_mu_);
  routes_.erase(cid);
}

void Endpoint::remove_conn(const std::shared_ptr<Conn>& conn) {
  std::lock_guard lock(routes_mu_);
  for (auto it = routes_.begin(); it != routes_.end();) {
    if (it->second == conn)
      it = routes_.erase(it);
    else
      ++it;
  }
  std::erase(conns_, conn);
}

Bytes Endpoint::new_cid() {
  Bytes id(kCidLen);
  do {
    gnutls_rnd(GNUTLS_RND_NONCE, id.data(), id.size());
  } while (cid_mimics_stun(id));
  return id;
}

bool Endpoint::drop_for_loss() {
  const double share = tx_loss_.load(std::memory_order_relaxed);
  if (share <= 0) return false;
  std::lock_guard lock(rng_mu_);
  return std::uniform_real_distribution<double>(0, 1)(rng_) < share;
}

void Endpoint::wait_writable(std::shared_ptr<Conn> conn) {
  std::lock_guard lock(write_mu_);
  write_waiters_.push_back(conn);
  if (write_armed_) return;
  write_armed_ = true;
  // The socket's waits are set on its strand; a writer elsewhere (a stream's own write) hands the
  // wait over to it.
  auto arm = [self = shared_from_this()] {
    self->socket_.async_wait(boost::asio::socket_base::wait_write,
                             boost::asio::bind_executor(self->strand_, [self](const boost::system::error_code& ec) {
                               std::vector<std::weak_ptr<Conn>> waiters;
                               {
                                 std::lock_guard lock(self->write_mu_);
                                 self->write_armed_ = false;
                                 waiters.swap(self->write_waiters_);
                               }
                               if (ec) return;
                               for (auto& w : waiters)
                                 if (auto c = w.lock()) c->flush();
                             }));
  };
  if (strand_.running_in_this_thread()) {
    arm();
  } else {
    boost::asio::post(strand_, std::move(arm));
  }
}

rt::awaitable<void> Endpoint::send_raw(const SocketAddress& dst, std::span<const std::uint8_t> bytes) {
  const SocketAddress to = normalize_dst(dst);
  for (;;) {
    const ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT, to.data(), to.size());
    if (n >= 0) co_return;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      throw TransportError::io(std::error_code(errno, std::system_category()));
    // Full: wait until the socket takes more, on the strand that owns its waits.
    auto [tx, rx] = rt::oneshot::channel<bool>();
    boost::asio::post(strand_, [self = shared_from_this(), tx = std::move(tx)]() mutable {
      self->socket_.async_wait(
          boost::asio::socket_base::wait_write,
          boost::asio::bind_executor(
              self->strand_, [tx = std::move(tx)](const boost::system::error_code& ec) mutable { tx.send(!ec); }));
    });
    auto ready = co_await rx.recv();
    if (!ready || !*ready) throw TransportError::io(std::make_error_code(std::errc::operation_canceled));
  }
}

void Endpoint::arm_read() {
  if (stopped_) return;
  // Waits by peeking at one byte of the next datagram rather than with a plain readiness wait:
  // the plain wait changes the socket's epoll registration on every arming, a system call per
  // wake-up, where a read the reactor may try at once costs nothing while no datagram waits.
  // The peek consumes nothing; on_readable reads the batch. A pending error of an earlier send
  // (an ICMP refusal) ends the peek too: on_readable's read takes it off the socket.
  socket_.async_receive(
      boost::asio::buffer(&peek_byte_, 1), boost::asio::socket_base::message_peek,
      boost::asio::bind_executor(
          strand_, [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
            if (ec == boost::asio::error::operation_aborted || self->stopped_) return;
            if (ec && ec != boost::asio::error::connection_refused && ec != boost::asio::error::host_unreachable &&
                ec != boost::asio::error::network_unreachable && ec != boost::asio::error::message_size) {
              // Anything else would fail the next peek at once too: wait for readiness instead.
              self->socket_.async_wait(
                  boost::asio::socket_base::wait_read,
                  boost::asio::bind_executor(self->strand_, [self](const boost::system::error_code& e) {
                    if (e || self->stopped_) return;
                    self->on_readable();
                  }));
              return;
            }
            self->on_readable();
          }));
}

void Endpoint::on_readable() {
  struct Slot {
    std::uint8_t data[kRecvBufferSize];
    sockaddr_storage from;
    iovec iov;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  };
  // Left uninitialised: a page of the buffers costs memory only once a datagram lands in it.
  static thread_local const std::unique_ptr<Slot[]> slots(new Slot[kRecvBatch]);
  static thread_local std::vector<mmsghdr> msgs(kRecvBatch);
  std::vector<std::shared_ptr<Conn>> touched;
  for (int round = 0; round < kBatchesPerWake; ++round) {
    for (std::size_t i = 0; i < kRecvBatch; ++i) {
      slots[i].iov = {slots[i].data, kRecvBufferSize};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &slots[i].from;
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      msgs[i].msg_hdr.msg_iov = &slots[i].iov;
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = slots[i].control;
      msgs[i].msg_hdr.msg_controllen = sizeof slots[i].control;
    }
    const int n = ::recvmmsg(fd_, msgs.data(), kRecvBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EINTR || errno == ECONNREFUSED) continue;  // an ICMP error of an earlier send
      break;
    }
    // Every datagram of the read had arrived by the time it returned.
    const ngtcp2_tstamp ts = now_ts();
    for (int i = 0; i < n; ++i) {
      msghdr& h = msgs[i].msg_hdr;
      const auto from = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&slots[i].from), h.msg_namelen);
      if (!from || (h.msg_flags & MSG_TRUNC)) continue;
      std::size_t segment = msgs[i].msg_len;
      for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm != nullptr; cm = CMSG_NXTHDR(&h, cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO && cm->cmsg_len >= CMSG_LEN(sizeof(int))) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(cm), sizeof size);
          if (size > 0) segment = static_cast<std::size_t>(size);
        }
      }
      const std::uint8_t* data = slots[i].data;
      if (msgs[i].msg_len == 0) handle_datagram(*from, {}, ts, touched);
      for (std::size_t off = 0; off < msgs[i].msg_len; off += segment)
        handle_datagram(*from, {data + off, std::min<std::size_t>(segment, msgs[i].msg_len - off)}, ts, touched);
    }
    if (static_cast<std::size_t>(n) < kRecvBatch) break;
  }
  // Every connection that read something writes once, after the whole batch: after the tasks
  // the batch woke, so that what they answer (a keystroke's echo, a forward's next bytes) goes
  // out first and the acknowledgement rides along or follows rather than going ahead alone; at
  // once when it woke none (acknowledgements, which may open room for more to send).
  last_route_ = {};
  for (auto& c : touched) c->flush_after_read();
  arm_read();
}

bool Endpoint::dispatch_side_channel(const SocketAddress& from, std::span<const std::uint8_t> data) {
  const SideChannel kind = classify_datagram(data);
  if (kind == SideChannel::Quic) return false;
  const SocketAddress source = from.unmapped();
  switch (kind) {
    case SideChannel::Signal:
      side_->signal.send({source, std::make_shared<const Bytes>(data.begin() + 4, data.end())});
      break;
    case SideChannel::Punch: {
      const PunchProbe p = read_punch_probe(data);
      side_->punch.send({source, p.value, p.flag});  // swallowed when nobody listens
      break;
    }
    case SideChannel::Stun: side_->stun.send({source, std::make_shared<const Bytes>(data.begin(), data.end())}); break;
    case SideChannel::Quic: break;
  }
  return true;
}

void Endpoint::handle_datagram(const SocketAddress& from, std::span<const std::uint8_t> data, ngtcp2_tstamp ts,
                               std::vector<std::shared_ptr<Conn>>& touched) {
  if (side_ && dispatch_side_channel(from, data)) return;
  if (data.empty()) return;
  quic_received_.fetch_add(1, std::memory_order_relaxed);
  if ((data[0] & 0x40) == 0) no_fixed_bit_.fetch_add(1, std::memory_order_relaxed);
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLen) != 0) return;
  const std::string_view dcid(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  std::shared_ptr<Conn> conn;
  if (last_route_.conn && dcid == std::string_view(last_route_.cid.data(), last_route_.len)) {
    // The datagrams of one read mostly belong to one connection: looked up once.
    conn = last_route_.conn;
  } else {
    std::lock_guard lock(routes_mu_);
    auto it = routes_.find(dcid);
    if (it != routes_.end()) conn = it->second;
  }
  if (conn && dcid.size() <= last_route_.cid.size()) {
    std::memcpy(last_route_.cid.data(), dcid.data(), dcid.size());
    last_route_.len = dcid.size();
    last_route_.conn = conn;
  }
  if (!conn) {
    if (!accepting_ || !server_tls_ || stopped_ || !(data[0] & 0x80)) return;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
    conn = Conn::make_server(shared_from_this(), hd, from);
    if (!conn) return;
    std::lock_guard lock(routes_mu_);
    // stop() may have run since the check above, from another thread: a connection kept now
    // would never be closed, and it and the endpoint would hold each other for good.
    if (stopped_) return;
    conns_.push_back(conn);
  }
  conn->on_packet(from, data, ts);
  if (std::find(touched.begin(), touched.end(), conn) == touched.end()) touched.push_back(conn);
}

}  // namespace quarrin::lanthe::quic

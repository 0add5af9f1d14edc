#include "quarrin/lanthe/mux.hpp"

#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "owner.hpp"
#include "quarrin/lanthe/error.hpp"
#include "quarrin/lanthe/sidechannel.hpp"
#include "quarrin/lanthe/stun.hpp"
#include "quarrin/runtime/time.hpp"

namespace quarrin::lanthe {
namespace {

constexpr int kSocketBuffer = 4 * 1024 * 1024;

TransportError last_io_error() { return TransportError::io(std::error_code(errno, std::system_category())); }

}  // namespace

namespace quic {
SideChannels SideChannels::make() {
  // The first receivers are dropped at once: nobody subscribes until the dialer asks.
  return {rt::broadcast::channel<StunDatagram>(kStunChannelRoom).first,
          rt::broadcast::channel<SignalDatagram>(kSignalChannelRoom).first,
          rt::broadcast::channel<PunchProbeDatagram>(kPunchChannelRoom).first};
}
}  // namespace quic

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

SocketAddress UdpSocket::local_addr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) throw last_io_error();
  auto a = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  if (!a) throw TransportError::io(std::make_error_code(std::errc::address_family_not_supported));
  return *a;
}

UdpSocket bind_udp_socket(const SocketAddress& address) {
  UdpSocket sock(::socket(address.is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (sock.fd() < 0) throw last_io_error();
  const int off = 0, on = 1;
  if (address.is_v6()) (void)::setsockopt(sock.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  // Address reuse only for a port asked for by number. On Linux a UDP socket with SO_REUSEADDR
  // shares its port with any other such socket, of any process or user, and the kernel even hands
  // out such a port when asked for any: the newer or narrower socket then receives the datagrams
  // meant for ours (a relay's bound reply, a peer's QUIC packets).
  if (address.port() != 0) (void)::setsockopt(sock.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  (void)::setsockopt(sock.fd(), SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  (void)::setsockopt(sock.fd(), SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  if (::bind(sock.fd(), address.data(), address.size()) != 0) throw last_io_error();
  const int flags = ::fcntl(sock.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(sock.fd(), F_SETFL, flags | O_NONBLOCK) != 0) throw last_io_error();
  return sock;
}

SocketAddress MuxUdpHandle::normalize_dst(const SocketAddress& dst) const {
  return owner_->endpoint->normalize_dst(dst);
}

rt::awaitable<void> MuxUdpHandle::send_raw(SocketAddress dst, std::vector<std::uint8_t> bytes) const {
  auto owner = owner_;
  co_await owner->endpoint->send_raw(dst, bytes);
}

rt::awaitable<void> MuxUdpHandle::send_punch_probe(SocketAddress dst, std::uint64_t value, bool flag) const {
  std::uint8_t random[5];
  gnutls_rnd(GNUTLS_RND_NONCE, random, sizeof random);
  std::uint32_t pick = 0;
  std::memcpy(&pick, random, 4);
  std::uint8_t padding[kPunchMaxPadding];
  gnutls_rnd(GNUTLS_RND_NONCE, padding, sizeof padding);
  auto datagram = build_punch_probe(value, flag, std::span<const std::uint8_t>(padding, pick % 17));
  co_await send_raw(dst, std::move(datagram));
}

rt::broadcast::Receiver<SignalDatagram> MuxUdpHandle::subscribe_signals() const {
  return owner_->endpoint->side_channels()->signal.subscribe();
}
rt::broadcast::Receiver<PunchProbeDatagram> MuxUdpHandle::subscribe_punches() const {
  return owner_->endpoint->side_channels()->punch.subscribe();
}
rt::broadcast::Receiver<StunDatagram> MuxUdpHandle::subscribe_stun() const {
  return owner_->endpoint->side_channels()->stun.subscribe();
}

rt::awaitable<std::pair<SocketAddress, std::chrono::nanoseconds>> MuxUdpHandle::probe_stun(
    SocketAddress server, rt::Clock::duration limit) const {
  auto owner = owner_;
  // Subscribed before the request leaves, so the answer cannot slip past.
  auto answers = subscribe_stun();
  StunTransactionId txid;
  if (gnutls_rnd(GNUTLS_RND_NONCE, txid.data(), txid.size()) != 0) throw TransportError::stun("no random source");
  const auto request = StunProber::build_binding_request(txid);
  const auto start = rt::Clock::now();
  co_await send_raw(server, std::vector<std::uint8_t>(request.begin(), request.end()));
  const auto deadline = start + limit;
  for (;;) {
    const auto now = rt::Clock::now();
    if (now >= deadline) break;
    auto got = co_await rt::timeout(deadline - now, answers.recv());
    if (!got) break;
    auto& next = *got;
    if (next.is_lagged()) continue;
    if (next.is_closed()) throw TransportError::channel_closed("STUN receiver channel closed");
    try {
      const SocketAddress mapped = StunProber::parse_binding_response(*next->datagram, txid);
      co_return std::pair{mapped, std::chrono::duration_cast<std::chrono::nanoseconds>(rt::Clock::now() - start)};
    } catch (const TransportError&) {
      // Another probe's answer, or not an answer at all.
    }
  }
  throw TransportError::timeout("STUN probe to " + server.to_string() + " timed out");
}

}  // namespace quarrin::lanthe

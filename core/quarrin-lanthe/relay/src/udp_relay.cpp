#include "quarrin/lanthe/relay/udp_relay.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>

#include "quarrin/lanthe/error.hpp"
#include "quarrin/runtime/time.hpp"

namespace quarrin::lanthe {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

constexpr std::array<std::chrono::milliseconds, 5> kAttemptWaits{200ms, 250ms, 350ms, 400ms, 450ms};
constexpr std::chrono::milliseconds kAfterChallenge{300};

std::vector<std::uint8_t> relay_datagram(std::uint8_t last_magic, std::string_view token) {
  std::vector<std::uint8_t> d{0x2E, 0xD4, 0x7A, last_magic, static_cast<std::uint8_t>(token.size())};
  d.insert(d.end(), token.begin(), token.end());
  d.push_back(kUdpRelaySide);
  return d;
}

void check_token(std::string_view token) {
  if (token.empty() || token.size() > 255)
    throw TransportError::unexpected_message("UDP relay session token length " + std::to_string(token.size()) +
                                             " out of bounds (1..=255)");
}

udp::endpoint endpoint_of(const SocketAddress& a) {
  udp::endpoint ep;
  std::memcpy(ep.data(), a.data(), a.size());
  ep.resize(a.size());
  return ep;
}

SocketAddress any_of_family(const SocketAddress& relay) {
  return *SocketAddress::parse_ip(relay.is_v6() ? "::" : "0.0.0.0", 0);
}

}  // namespace

std::vector<std::uint8_t> udp_relay_bind_datagram(std::string_view token) { return relay_datagram(0x19, token); }
std::vector<std::uint8_t> udp_relay_unbind_datagram(std::string_view token) { return relay_datagram(0x1A, token); }

rt::awaitable<UdpSocket> bind_udp_relay_session(rt::any_executor ex, SocketAddress relay, std::string token) {
  check_token(token);
  UdpSocket bound = bind_udp_socket(any_of_family(relay));
  udp::socket socket(ex);
  boost::system::error_code ec;
  socket.assign(relay.is_v6() ? udp::v6() : udp::v4(), bound.release(), ec);
  if (ec) throw TransportError::io(std::error_code(ec.value(), std::system_category()));
  const auto to = endpoint_of(relay);
  const auto bind = udp_relay_bind_datagram(token);
  std::array<std::uint8_t, 64> buf{};
  for (const auto wait : kAttemptWaits) {
    socket.send_to(asio::buffer(bind), to, 0, ec);
    if (ec) throw TransportError::io(std::error_code(ec.value(), std::system_category()));
    auto deadline = rt::Clock::now() + wait;
    while (rt::Clock::now() < deadline) {
      udp::endpoint from;
      auto receive = socket.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      auto got = co_await rt::timeout(deadline - rt::Clock::now(), std::move(receive));
      if (!got) break;
      const auto [rec, n] = *got;
      if (rec == asio::error::operation_aborted) break;  // the attempt's wait ran out
      if (rec) throw TransportError::io(std::error_code(rec.value(), std::system_category()));
      if (n >= 6 && buf[0] == 0x2E && buf[1] == 0xD4 && buf[2] == 0x7A && buf[3] == 0x91 && buf[4] == 0x00 &&
          buf[5] == 0x01) {
        const int fd = socket.release();
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        co_return UdpSocket(fd);
      }
      if (n >= 13 && buf[0] == 0x2E && buf[1] == 0xD4 && buf[2] == 0x7A && buf[3] == 0x1B && buf[12] == kUdpRelaySide) {
        auto answer = relay_datagram(0x1C, token);
        answer.insert(answer.end(), buf.begin() + 4, buf.begin() + 12);
        boost::system::error_code ignored;
        socket.send_to(asio::buffer(answer), to, 0, ignored);
        deadline = rt::Clock::now() + kAfterChallenge;
      }
    }
  }
  throw TransportError::timeout("UDP blind relay session bind to " + relay.to_string() + " timed out after 5 attempts");
}

rt::awaitable<std::shared_ptr<LantheConnection>> connect_via_udp_relay(rt::any_executor ex, SocketAddress relay,
                                                                       std::string token, Identity identity,
                                                                       std::optional<std::string> expected_peer,
                                                                       LantheConfig config) {
  UdpSocket socket = co_await bind_udp_relay_session(ex, relay, std::move(token));
  auto [endpoint, handle] =
      LantheEndpoint::bind_dual_mux_on_std_socket(ex, std::move(socket), std::move(identity), std::move(config));
  co_return co_await endpoint.connect(relay, std::move(expected_peer), peer::ConnectionPath::RelayQuic);
}

rt::awaitable<LantheEndpoint> listen_via_udp_relay(rt::any_executor ex, SocketAddress relay, std::string token,
                                                   Identity identity, LantheConfig config) {
  UdpSocket socket = co_await bind_udp_relay_session(ex, relay, std::move(token));
  auto [endpoint, handle] =
      LantheEndpoint::bind_dual_mux_on_std_socket(ex, std::move(socket), std::move(identity), std::move(config));
  endpoint.listen();
  co_return endpoint;
}

void send_udp_relay_unbind(const SocketAddress& relay, std::string_view token) {
  if (token.empty() || token.size() > 255) return;
  const int fd = ::socket(relay.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const auto d = udp_relay_unbind_datagram(token);
  (void)::sendto(fd, d.data(), d.size(), 0, relay.data(), relay.size());
  ::close(fd);
}

}  // namespace quarrin::lanthe

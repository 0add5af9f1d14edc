// QUIC through the UDP relay double: the bind with its challenge round, the link, the unbind.
#include <gtest/gtest.h>

#include "quarrin/lanthe/error.hpp"
#include "quarrin/lanthe/relay/relay_server.hpp"
#include "quarrin/lanthe/relay/udp_relay.hpp"
#include "relay_support.hpp"

namespace quarrin::lanthe {
namespace {

using namespace testing;

std::size_t count_prefix(const std::vector<std::string>& events, const std::string& prefix) {
  return static_cast<std::size_t>(
      std::count_if(events.begin(), events.end(), [&](const std::string& e) { return e.starts_with(prefix); }));
}

TEST(UdpRelay, QuicThroughTheRelayAfterAChallengeRoundThenUnbind) {
  rt::Runtime runtime(rt::Runtime::Options{.worker_threads = 2});
  auto ex = runtime.executor();
  auto relay = RelayServer::start(ex);
  auto host_id = new_identity();
  const std::string host_fp = peer::crypto::pubkey_fingerprint(host_id->public_key_bytes());

  auto host = runtime.block_on(listen_via_udp_relay(ex, relay->udp_address(), "sess-9", host_id, {}));
  auto accepting = rt::spawn(ex, host.accept());
  auto link = runtime.block_on(
      connect_via_udp_relay(ex, relay->udp_address(), "sess-9", new_identity(), host_fp.substr(0, 8), {}));
  auto far = runtime.block_on(accepting.join()).value();
  EXPECT_EQ(link->path(), peer::ConnectionPath::RelayQuic);
  EXPECT_EQ(link->remote_address(), relay->udp_address());
  EXPECT_EQ(link->peer_fingerprint(), host_fp);

  auto ping = [&]() -> rt::awaitable<peer::ControlMsg> {
    co_await link->send_control(peer::ControlMsg{peer::ControlMsg::Ping{5, 6}});
    co_return co_await far->recv_control();
  };
  EXPECT_EQ(runtime.block_on(ping()), (peer::ControlMsg{peer::ControlMsg::Ping{5, 6}}));

  auto events = relay->events();
  EXPECT_EQ(count_prefix(events, "challenge "), 2u);
  EXPECT_EQ(count_prefix(events, "bound sess-9 "), 2u);

  link->close("done");
  send_udp_relay_unbind(relay->udp_address(), "sess-9");
  EXPECT_TRUE(wait_until([&] { return count_prefix(relay->events(), "unbind sess-9 ") == 1; }));
  far.reset();
  link.reset();
  host.close("test over");
}

TEST(UdpRelay, TokenBoundsAndASilentRelay) {
  EXPECT_EQ(udp_relay_bind_datagram(std::string(255, 't')).size(), 261u);
  const auto unbind = udp_relay_unbind_datagram("ab");
  EXPECT_EQ(unbind, (std::vector<std::uint8_t>{0x2E, 0xD4, 0x7A, 0x1A, 2, 'a', 'b', 1}));

  rt::Runtime runtime(rt::Runtime::Options{.worker_threads = 2});
  auto ex = runtime.executor();
  const int silent = udp_socket(loopback());
  const SocketAddress silent_addr = udp_socket_address(silent);
  try {
    runtime.block_on(bind_udp_relay_session(ex, silent_addr, std::string(256, 't')));
    ADD_FAILURE();
  } catch (const TransportError& e) {
    EXPECT_EQ(std::string(e.what()), "unexpected message: UDP relay session token length 256 out of bounds (1..=255)");
  }
  const auto start = std::chrono::steady_clock::now();
  try {
    runtime.block_on(bind_udp_relay_session(ex, silent_addr, "t"));
    ADD_FAILURE();
  } catch (const TransportError& e) {
    EXPECT_EQ(std::string(e.what()), "operation timed out: UDP blind relay session bind to " + silent_addr.to_string() +
                                         " timed out after 5 attempts");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1600));
  ::close(silent);
}

}  // namespace
}  // namespace quarrin::lanthe

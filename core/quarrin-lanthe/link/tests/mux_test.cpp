// The shared UDP socket: side channels beside QUIC on one port, and the STUN probe against
// coturn's turnserver.
#include <gtest/gtest.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "owner.hpp"
#include "quarrin/lanthe/error.hpp"
#include "quarrin/lanthe/sidechannel.hpp"
#include "quarrin/lanthe/stun.hpp"
#include "quarrin/lanthe/tls.hpp"
#include "quarrin/peer/codec.hpp"
#include "quarrin/runtime/task.hpp"
#include "quarrin/runtime/time.hpp"
#include "quarrin/testing/peers.hpp"
#include "support.hpp"

namespace quarrin::lanthe {
namespace {

using namespace std::chrono_literals;
using testing::loopback;

struct MuxEndpoint {
  std::shared_ptr<detail::EndpointOwner> owner;
  MuxUdpHandle handle;
};

MuxEndpoint mux_endpoint(rt::Runtime& runtime, const SocketAddress& at) {
  auto id = testing::new_identity();
  auto settings = quic::make_transport_settings(LantheConfig{});
  auto ep = quic::Endpoint::create(runtime.executor(), bind_udp_socket(at).release(), settings,
                                   build_server_tls_config(*id, "h3"), quic::SideChannels::make());
  ep->start();
  auto owner = std::make_shared<detail::EndpointOwner>(ep);
  return {owner, MuxUdpHandle(owner)};
}

void send_from(int fd, const SocketAddress& to, std::vector<std::uint8_t> bytes) {
  ASSERT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, to.data(), to.size()), static_cast<ssize_t>(bytes.size()));
}

// A socket bound to any port keeps it to itself: another socket asking for address reuse cannot
// bind the same port, on the wildcard or on loopback, and so cannot take the datagrams sent there.
TEST(UdpSocketBind, AnyPortIsNotSharedWithASocketAskingForReuse) {
  for (const char* any : {"0.0.0.0", "::"}) {
    SCOPED_TRACE(any);
    UdpSocket ours = bind_udp_socket(*SocketAddress::parse_ip(any, 0));
    const std::uint16_t port = ours.local_addr().port();
    for (const char* thief_at : {"127.0.0.1", "0.0.0.0"}) {
      SCOPED_TRACE(thief_at);
      const int thief = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(thief, 0);
      const int on = 1;
      ASSERT_EQ(::setsockopt(thief, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
      const auto at = *SocketAddress::parse_ip(thief_at, port);
      const int bound = ::bind(thief, at.data(), at.size());
      const int error = errno;
      EXPECT_NE(bound, 0);
      EXPECT_EQ(error, EADDRINUSE);
      ::close(thief);
    }
  }
}

TEST(SharedSocket, SideChannelsAreTakenBeforeQuicAndRepliesComeFromPlainIpv4) {
  rt::Runtime runtime(rt::Runtime::Options{.worker_threads = 2});
  // Dual-stack: an IPv4 sender is seen as plain IPv4.
  auto mux = mux_endpoint(runtime, *SocketAddress::parse_ip("::", 0));
  const SocketAddress target = loopback(mux.owner->endpoint->local_address().port());
  EXPECT_EQ(mux.handle.normalize_dst(*SocketAddress::parse("192.0.2.1:3478")).to_string(), "[::ffff:192.0.2.1]:3478");

  auto signals = mux.handle.subscribe_signals();
  auto punches = mux.handle.subscribe_punches();
  auto stun = mux.handle.subscribe_stun();
  const int peer = testing::udp_socket(loopback());
  send_from(peer, target, {0x2b, 0x91, 0xc4, 0x07, 0x01});  // signal with a 1-byte payload
  auto probe = build_punch_probe(42, true, {});
  probe[12] = 7;
  send_from(peer, target, probe);
  const StunTransactionId txid{};
  auto response = std::vector<std::uint8_t>{0x01, 0x01, 0x00, 0x0c, 0x21, 0x12, 0xa4, 0x42};
  response.resize(20, 0);
  for (std::uint8_t b : {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43}) response.push_back(b);
  send_from(peer, target, response);

  struct Got {
    SignalDatagram signal;
    PunchProbeDatagram punch;
    StunDatagram stun;
  };
  auto got =
      runtime.block_on([](rt::broadcast::Receiver<SignalDatagram>* s, rt::broadcast::Receiver<PunchProbeDatagram>* p,
                          rt::broadcast::Receiver<StunDatagram>* t) -> rt::awaitable<Got> {
        Got g;
        g.signal = (co_await s->recv()).value();
        g.punch = (co_await p->recv()).value();
        g.stun = (co_await t->recv()).value();
        co_return g;
      }(&signals, &punches, &stun));
  const SocketAddress peer_addr = testing::udp_socket_address(peer);
  EXPECT_EQ(got.signal.from, peer_addr);
  EXPECT_EQ(*got.signal.payload, std::vector<std::uint8_t>{0x01});
  EXPECT_EQ(got.punch.from, peer_addr);
  EXPECT_EQ(got.punch.value, 42u);
  EXPECT_TRUE(got.punch.flag);
  EXPECT_EQ(*got.stun.datagram, response);
  EXPECT_EQ(StunProber::parse_binding_response(*got.stun.datagram, txid).to_string(), "192.0.2.1:32853");
  EXPECT_EQ(mux.owner->endpoint->quic_packets_received(), 0u);

  // Nobody listens for punches now: swallowed all the same, not handed to QUIC. Short forms are.
  punches = {};
  send_from(peer, target, build_punch_probe(1, false, {}));
  send_from(peer, target, {0x2d, 0xa8, 0x5f, 0xe3, 0, 0, 0, 0, 0, 0, 0, 0});  // 12 bytes
  ASSERT_TRUE(testing::wait_until([&] { return mux.owner->endpoint->quic_packets_received() == 1; }));
  ::close(peer);
}

// A sender's segmented batch may reach the socket in one read (receive offload on loopback):
// each datagram in it is still classified and handed on alone, the shorter last one too.
TEST(SharedSocket, ASegmentedBatchIsTakenDatagramByDatagram) {
  rt::Runtime runtime(rt::Runtime::Options{.worker_threads = 2});
  auto mux = mux_endpoint(runtime, loopback());
  auto signals = mux.handle.subscribe_signals();
  auto punches = mux.handle.subscribe_punches();
  const int peer = testing::udp_socket(loopback());
  std::vector<std::uint8_t> batch;
  for (std::uint64_t v : {11u, 12u, 13u}) {
    const auto probe = build_punch_probe(v, v == 12, {});
    batch.insert(batch.end(), probe.begin(), probe.end());
  }
  const std::uint16_t segment = static_cast<std::uint16_t>(batch.size() / 3);
  for (std::uint8_t b : {0x2b, 0x91, 0xc4, 0x07, 0x05}) batch.push_back(b);  // a signal, shorter
  const SocketAddress target = mux.owner->endpoint->local_address();
  msghdr msg{};
  iovec iov{batch.data(), batch.size()};
  msg.msg_name = const_cast<sockaddr*>(target.data());
  msg.msg_namelen = target.size();
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof segment)] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof segment);
  std::memcpy(CMSG_DATA(cm), &segment, sizeof segment);
  if (::sendmsg(peer, &msg, 0) != static_cast<ssize_t>(batch.size())) {
    ::close(peer);
    GTEST_SKIP() << "no segmentation offload here";
  }
  // Bounded, so a datagram lost in the batch fails the test rather than hanging it.
  auto got = runtime.block_on(
      rt::timeout(10s,
                  [](rt::broadcast::Receiver<SignalDatagram>* s, rt::broadcast::Receiver<PunchProbeDatagram>* p)
                      -> rt::awaitable<std::pair<std::vector<PunchProbeDatagram>, SignalDatagram>> {
                    std::vector<PunchProbeDatagram> probes;
                    for (int i = 0; i < 3; ++i) probes.push_back((co_await p->recv()).value());
                    co_return std::pair{std::move(probes), (co_await s->recv()).value()};
                  }(&signals, &punches)));
  ASSERT_TRUE(got.has_value()) << "not every datagram of the batch arrived";
  ASSERT_EQ(got->first.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got->first[i].value, 11u + i);
    EXPECT_EQ(got->first[i].flag, i == 1);
  }
  EXPECT_EQ(*got->second.payload, std::vector<std::uint8_t>{0x05});
  EXPECT_EQ(mux.owner->endpoint->quic_packets_received(), 0u);
  ::close(peer);
}

rt::awaitable<void> link_once(std::shared_ptr<quic::Endpoint> client, SocketAddress to,
                              std::shared_ptr<const peer::crypto::IdentityKeypair> id) {
  auto c = client->connect(to, build_client_tls_config(*id, std::nullopt, "h3"), std::string(kLinkServerName));
  co_await c->handshake();
  c->close(0, "done");
}

TEST(SharedSocket, QuicRunsOnTheSamePortAsTheSideChannels) {
  rt::Runtime runtime(rt::Runtime::Options{.worker_threads = 2});
  auto mux = mux_endpoint(runtime, loopback());
  mux.owner->endpoint->listen();
  auto signals = mux.handle.subscribe_signals();
  auto id = testing::new_identity();
  auto client = quic::Endpoint::create(runtime.executor(), testing::udp_socket(loopback()),
                                       quic::make_transport_settings(LantheConfig{}),
                                       build_server_tls_config(*id, "h3"), std::nullopt);
  client->start();
  const int peer = testing::udp_socket(loopback());
  send_from(peer, mux.owner->endpoint->local_address(), {0x2b, 0x91, 0xc4, 0x07, 0x02, 0x03});
  runtime.block_on(link_once(client, mux.owner->endpoint->local_address(), id));
  auto sig = runtime.block_on([](rt::broadcast::Receiver<SignalDatagram>* s) -> rt::awaitable<SignalDatagram> {
    co_return (co_await s->recv()).value();
  }(&signals));
  EXPECT_EQ(sig.payload->size(), 2u);
  EXPECT_GT(mux.owner->endpoint->quic_packets_received(), 0u);
  client->stop("over");
  ::close(peer);
}

TEST(StunProbe, TimesOutOnASilentServerNamingIt) {
  rt::Runtime runtime(rt::Runtime::Options{.worker_threads = 2});
  auto mux = mux_endpoint(runtime, loopback());
  const int silent = testing::udp_socket(loopback());
  const SocketAddress server = testing::udp_socket_address(silent);
  try {
    runtime.block_on(mux.handle.probe_stun(server, 200ms));
    ADD_FAILURE() << "a silent server answered";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::Timeout);
    EXPECT_EQ(std::string(e.what()), "operation timed out: STUN probe to " + server.to_string() + " timed out");
  }
  ::close(silent);
}

TEST(StunProbe, TurnserverReportsOurAddress) {
  const std::string turnserver = testing::find_program("turnserver");
  QUARRIN_NEED_PEER(turnserver.empty() ? "coturn (turnserver) is not installed" : "");
  testing::TempDir dir;
  rt::Runtime runtime(rt::Runtime::Options{.worker_threads = 2});
  auto mux = mux_endpoint(runtime, loopback());
  const SocketAddress ours = mux.owner->endpoint->local_address();
  std::optional<SocketAddress> mapped;
  // turnserver listens on the port over TCP too: another run may hold it there, and then it
  // cannot bind ("Address already in use"). Such a start is tried again on another port.
  std::string log;
  for (int attempt = 0; attempt < 5 && !mapped; ++attempt) {
    const std::uint16_t port = testing::free_udp_port();
    const std::filesystem::path log_path = dir.path() / ("turn-" + std::to_string(attempt) + ".log");
    testing::Child server(turnserver,
                          {"-n", "--stun-only", "--listening-ip=127.0.0.1", "--listening-port=" + std::to_string(port),
                           "--no-cli", "--no-tls", "--no-dtls", "--log-file=stdout", "--simple-log",
                           "--pidfile=" + (dir.path() / "turn.pid").string()},
                          log_path);
    // The server needs a moment to listen: probe until it answers or says it cannot bind.
    testing::wait_until([&] {
      try {
        mapped = runtime.block_on(mux.handle.probe_stun(loopback(port), 300ms)).first;
        return true;
      } catch (const TransportError&) {
        return server.log().find("Address already in use") != std::string::npos;
      }
    });
    log = server.log();
  }
  ASSERT_TRUE(mapped) << log;
  EXPECT_EQ(*mapped, ours);
}

TEST(HubSignals, SealedOnOneSocketOpenedOnAnother) {
  rt::Runtime runtime(rt::Runtime::Options{.worker_threads = 2});
  auto a = mux_endpoint(runtime, loopback());
  auto b = mux_endpoint(runtime, *SocketAddress::parse_ip("::", 0));
  auto signals = b.handle.subscribe_signals();
  const peer::SignalingMsg probe{peer::SignalingMsg::HubProbe{"nonce-1"}};
  runtime.block_on(a.handle.send_encrypted_signal(loopback(b.owner->endpoint->local_address().port()), probe,
                                                  "hub key text", "access"));
  auto got = runtime.block_on([](rt::broadcast::Receiver<SignalDatagram>* s) -> rt::awaitable<SignalDatagram> {
    co_return (co_await s->recv()).value();
  }(&signals));
  EXPECT_EQ(got.from, a.owner->endpoint->local_address());
  EXPECT_EQ(decode_encrypted_signal_payload(*got.payload, "hub key text", "access"), probe);
  EXPECT_FALSE(decode_encrypted_signal_payload(*got.payload, "hub key text", "other access"));
  EXPECT_FALSE(decode_encrypted_signal_payload({}, "hub key text", "access"));
}

TEST(HubSignals, RepliesOpenWithTheKeyTheyWereSealedForAndVersionOneOnlyWhenAllowed) {
  const peer::crypto::IdentityKeypair hub = peer::crypto::IdentityKeypair::generate();
  const std::string json = peer::to_json(peer::SignalingMsg{peer::SignalingMsg::HubProbe{"q"}});
  auto bytes = [](const std::string& s) { return peer::crypto::as_bytes(s); };
  auto older = peer::crypto::seal_signaling_envelope_v2(bytes(json), hub.public_key_hex());
  auto newer = peer::crypto::seal_signaling_envelope_v2(bytes(json), hub.public_key_hex());
  const peer::SignalingMsg answer{peer::SignalingMsg::HubProbe{"answer"}};
  const std::string answer_json = peer::to_json(answer);
  auto opened = peer::crypto::open_signaling_request_v2(older.envelope, hub);
  const auto reply = peer::crypto::seal_signaling_reply_v2(bytes(answer_json), opened.reply_key);
  const std::vector<peer::crypto::SignalingV2ReplyKey> keys{older.reply_key, newer.reply_key};
  auto found = decode_encrypted_signal_reply_strict(reply, "k", "", keys, false);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, answer);
  EXPECT_TRUE(found->second);
  EXPECT_FALSE(decode_encrypted_signal_reply_strict(reply, "k", "", std::span(keys).subspan(1), true));

  const auto v1 = peer::crypto::seal_signaling_envelope(bytes(answer_json), "k");
  EXPECT_FALSE(decode_encrypted_signal_reply_strict(v1, "k", "", keys, false));
  auto allowed = decode_encrypted_signal_reply_strict(v1, "k", "", keys, true);
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->first, answer);
  EXPECT_FALSE(allowed->second);
}

}  // namespace
}  // namespace quarrin::lanthe

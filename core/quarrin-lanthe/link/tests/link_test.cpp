// The link as the pool and the dialer see it: connect and accept, service streams with their
// priorities, datagrams, statistics and close; the frame reader; the host double.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <sstream>

#include "link_support.hpp"
#include "quarrin/lanthe/error.hpp"
#include "quarrin/lanthe/path.hpp"
#include "quarrin/runtime/time.hpp"
#include "quarrin/testing/peers.hpp"

namespace quarrin::lanthe {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using testing::LinkPair;

TEST(Link, ConnectAndAcceptSeeEachOthersKeysPathAndAddresses) {
  LinkPair p;
  EXPECT_EQ(p.near->peer_fingerprint(), p.server_fp());
  EXPECT_EQ(p.near->peer_public_key(), p.server_id->public_key_bytes());
  EXPECT_EQ(p.far->peer_public_key(), p.client_id->public_key_bytes());
  EXPECT_EQ(p.near->path(), peer::ConnectionPath::LanDirect);
  EXPECT_EQ(p.near->remote_address(), p.server.local_addr());
  EXPECT_EQ(p.far->remote_address(), p.client.local_addr());
  const LinkStats s = p.near->stats();
  EXPECT_GT(s.packets_sent, 0u);
  EXPECT_GT(s.bytes_received, 0u);
  EXPECT_EQ(s.mtu, 1200);
  EXPECT_GT(s.congestion_window, 0u);
}

TEST(Link, RefusedPinIsAQuicConnectionErrorAndTheEndpointGoesOn) {
  LinkPair p({}, false);
  try {
    p.runtime.block_on(p.client.connect(p.server.local_addr(), "0000", peer::ConnectionPath::LanDirect));
    ADD_FAILURE() << "connected with a wrong pin";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::QuicConnection);
    EXPECT_NE(std::string(e.what()).find("fingerprint"), std::string::npos) << e.what();
  }
  p.connect();
  EXPECT_FALSE(p.near->is_closed());
}

TEST(Link, ServerNameFromTheConfiguration) {
  LantheConfig c;
  c.server_name = " \t";
  EXPECT_EQ(c.effective_sni(), std::string(kLinkServerName));
  c.server_name = " name ";
  EXPECT_EQ(c.effective_sni(), "name");
  c.server_name = "127.0.0.1";  // never an IP literal
  LinkPair p(c, false);
  try {
    p.runtime.block_on(p.client.connect(p.server.local_addr(), std::nullopt, peer::ConnectionPath::LanDirect));
    ADD_FAILURE() << "dialled with an IP literal as server name";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::QuicConnect);
  }
}

TEST(Link, PathOfADirectlyDialledAddress) {
  const struct {
    const char* ip;
    peer::ConnectionPath path;
  } cases[] = {
      {"172.16.0.1", peer::ConnectionPath::LanDirect},      {"172.31.255.255", peer::ConnectionPath::LanDirect},
      {"172.32.0.1", peer::ConnectionPath::DirectUrl},      {"100.64.0.1", peer::ConnectionPath::DirectUrl},
      {"169.254.1.1", peer::ConnectionPath::LanDirect},     {"10.1.2.3", peer::ConnectionPath::LanDirect},
      {"192.168.9.9", peer::ConnectionPath::LanDirect},     {"127.0.0.2", peer::ConnectionPath::LanDirect},
      {"8.8.8.8", peer::ConnectionPath::DirectUrl},         {"::1", peer::ConnectionPath::LanDirect},
      {"fe80::1", peer::ConnectionPath::Ipv6Direct},        {"fd00::1", peer::ConnectionPath::Ipv6Direct},
      {"::ffff:10.0.0.1", peer::ConnectionPath::LanDirect},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_remote_path(*SocketAddress::parse_ip(c.ip, 1)), c.path) << c.ip;
}

rt::awaitable<Bytes> drain(ServiceStream s) {
  Bytes out;
  std::uint8_t buf[65536];
  for (;;) {
    const std::size_t n = co_await s.recv.read_some(buf);
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  co_return out;
}

TEST(Link, ServiceStreamsCarryFramesAndBytesWithTheirChannel) {
  LinkPair p;
  const peer::WireMessage message{peer::ControlMsg{peer::ControlMsg::Disconnect{"on a service stream"}}};
  auto got = p.runtime.block_on([](LinkPair* p, peer::WireMessage m) -> rt::awaitable<peer::WireMessage> {
    ServiceStream s = co_await p->near->open_service_stream(peer::ChannelId::Terminal);
    co_await s.send_message(m, 41);
    ServiceStream peer_side = co_await p->far->accept_service_stream();
    EXPECT_EQ(peer_side.channel, peer::ChannelId::Terminal);
    peer::WireFrame f = co_await peer_side.recv_frame();
    EXPECT_EQ(f.seq, 41u);
    co_await s.send_message(m, 42);
    co_return co_await peer_side.recv_message();
  }(&p, message));
  EXPECT_EQ(got, message);
}

TEST(Link, HigherPriorityStreamsOvertakeBulkData) {
  LinkPair p;
  // Queued together while the congestion window is still small: the terminal stream's bytes go
  // first, so it ends long before the bulk stream does.
  auto order = p.runtime.block_on([](LinkPair* p) -> rt::awaitable<std::vector<peer::ChannelId>> {
    const auto ex = co_await boost::asio::this_coro::executor;
    ServiceStream bulk = co_await p->near->open_service_stream(peer::ChannelId::BulkData);
    ServiceStream term = co_await p->near->open_service_stream(peer::ChannelId::Terminal);
    auto writer = rt::spawn(ex, [](ServiceStream bulk, ServiceStream term) -> rt::awaitable<void> {
      Bytes big(3 * 1024 * 1024, 5);
      auto first = bulk.send.write_whole(Bytes(big.begin(), big.begin() + 1024 * 1024));
      co_await std::move(first);
      co_await term.send.write_whole(Bytes(64 * 1024, 7));
      term.send.finish();
      co_await bulk.send.write(std::span<const std::uint8_t>(big.data() + 1024 * 1024, big.size() - 1024 * 1024));
      bulk.send.finish();
    }(bulk, term));
    std::vector<peer::ChannelId> done;
    std::mutex mu;
    auto a = co_await p->far->accept_service_stream();
    auto b = co_await p->far->accept_service_stream();
    auto finish = [&](ServiceStream s) -> rt::awaitable<void> {
      co_await drain(s);
      std::lock_guard lock(mu);
      done.push_back(s.channel);
    };
    auto ja = rt::spawn(ex, finish(a));
    auto jb = rt::spawn(ex, finish(b));
    (co_await ja.join()).value();
    (co_await jb.join()).value();
    (co_await writer.join()).value();
    co_return done;
  }(&p));
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], peer::ChannelId::Terminal);
}

TEST(Link, DatagramKindsOneAndTwoGoToTheirOwnQueues) {
  LinkPair p;
  p.near->send_datagram(1, Bytes{1, 2, 3});
  p.near->send_datagram(2, Bytes{});
  auto got = p.runtime.block_on([](LinkPair* p) -> rt::awaitable<std::pair<Bytes, Bytes>> {
    auto one = co_await p->far->recv_datagram(1);
    auto two = co_await p->far->recv_datagram(2);
    co_return std::pair{*one, *two};
  }(&p));
  EXPECT_EQ(got.first, (Bytes{1, 2, 3}));
  EXPECT_TRUE(got.second.empty());
  EXPECT_THROW(p.near->send_datagram(3, Bytes{1}), TransportError);
}

TEST(Link, CloseReachesThePeerAndEndsItsControlChannel) {
  LinkPair p;
  p.near->close("bye");
  EXPECT_TRUE(p.near->is_closed());
  try {
    p.runtime.block_on(p.far->recv_control());
    ADD_FAILURE() << "a message after close";
  } catch (const TransportError& e) {
    EXPECT_TRUE(e.kind() == TransportError::Kind::ChannelClosed || e.kind() == TransportError::Kind::Io) << e.what();
  }
  EXPECT_TRUE(p.far->is_closed());
  try {
    p.runtime.block_on(p.far->open_service_stream(peer::ChannelId::Terminal));
    ADD_FAILURE() << "a stream after close";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::QuicConnection);
    EXPECT_NE(std::string(e.what()).find("closed by peer with code 0: bye"), std::string::npos) << e.what();
  }
}

// A source that hands out a fixed byte string and counts what was read.
class Bytesource final : public ByteSource {
 public:
  explicit Bytesource(Bytes b) : bytes_(std::move(b)) {}
  rt::awaitable<std::size_t> read_some(std::span<std::uint8_t> out) override {
    const std::size_t n = std::min(out.size(), bytes_.size() - at_);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin());
    at_ += n;
    co_return n;
  }
  std::size_t read() const { return at_; }

 private:
  Bytes bytes_;
  std::size_t at_ = 0;
};

Bytes header(std::uint32_t payload_len) {
  Bytes h = {0x42, 0x52, 0x00, 0x01, 0x04, 0x00, 0, 0, 0, 0, 0, 0, 0, 9};
  for (int i = 3; i >= 0; --i) h.push_back(static_cast<std::uint8_t>(payload_len >> (8 * i)));
  return h;
}

TEST(FrameReader, PayloadLimitIsCheckedBeforeAnyPayloadIsRead) {
  rt::Runtime runtime(rt::Runtime::Options{.worker_threads = 1});
  constexpr std::uint32_t kMax = 16 * 1024 * 1024;
  Bytes at_limit = header(kMax);
  at_limit.resize(at_limit.size() + kMax, 'x');
  Bytesource ok(std::move(at_limit));
  auto frame = runtime.block_on(read_wire_frame(ok));
  EXPECT_EQ(frame.payload_len, kMax);
  EXPECT_EQ(frame.seq, 9u);

  Bytes over = header(kMax + 1);
  over.resize(over.size() + 64, 'x');
  Bytesource refused(over);
  try {
    runtime.block_on(read_wire_frame(refused));
    ADD_FAILURE() << "an oversized frame was read";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::Protocol);
    EXPECT_NE(std::string(e.what()).find("16777217"), std::string::npos) << e.what();
  }
  EXPECT_EQ(refused.read(), 18u);

  Bytes short_header = header(4);
  short_header.resize(10);
  Bytesource cut(short_header);
  try {
    runtime.block_on(read_wire_frame(cut));
    ADD_FAILURE() << "a cut header was read";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::Io);
  }
}

// --- The host double ---------------------------------------------------------------------------

struct HostDouble {
  testing::TempDir dir;
  std::unique_ptr<testing::Child> child;
  SocketAddress addr;
  std::string fingerprint, device_id;

  HostDouble() {
    child = std::make_unique<testing::Child>(
        QUARRIN_HOST_DOUBLE, std::vector<std::string>{"--listen", "127.0.0.1:0", "--passcode", "pass1234"},
        dir.path() / "double.log");
    // Its first line says where it listens.
    std::string line;
    testing::wait_until([&] {
      line = child->log();
      return line.find('\n') != std::string::npos;
    });
    auto field = [&](const std::string& name) {
      const auto at = line.find("\"" + name + "\": \"");
      if (at == std::string::npos) return std::string();
      const auto start = at + name.size() + 5;
      return line.substr(start, line.find('"', start) - start);
    };
    fingerprint = field("fingerprint");
    device_id = field("device_id");
    if (auto a = SocketAddress::parse(field("direct_addr"))) addr = *a;
  }
};

TEST(HostDouble, AnswersPingsEchoesDatagramsAndServesStreams) {
  HostDouble host;
  ASSERT_EQ(host.fingerprint.size(), 24u) << host.child->log();
  EXPECT_EQ(host.device_id.size(), 9u);
  rt::Runtime runtime(rt::Runtime::Options{.worker_threads = 2});
  auto ep = LantheEndpoint::bind_server(runtime.executor(), testing::loopback(), testing::new_identity(), {});
  auto link = runtime.block_on(ep.connect(host.addr, host.fingerprint, classify_remote_path(host.addr)));
  EXPECT_EQ(link->peer_fingerprint(), host.fingerprint);

  const auto before = link->control_datagrams_sent();
  auto pong = runtime.block_on([](std::shared_ptr<LantheConnection> l) -> rt::awaitable<peer::ControlMsg> {
    const peer::ControlMsg ping{peer::ControlMsg::Ping{77, 5}};
    co_await l->send_control(ping);
    co_return co_await l->recv_control();
  }(link));
  ASSERT_TRUE(std::holds_alternative<peer::ControlMsg::Pong>(pong.value));
  EXPECT_EQ(std::get<peer::ControlMsg::Pong>(pong.value).seq, 77u);
  EXPECT_EQ(link->control_datagrams_sent(), before + 1);  // a ping also goes as a kind-3 datagram

  link->send_datagram(1, Bytes{9, 8});
  link->send_datagram(2, Bytes{7});
  auto echoed = runtime.block_on([](std::shared_ptr<LantheConnection> l) -> rt::awaitable<std::pair<Bytes, Bytes>> {
    auto a = co_await l->recv_datagram(1);
    auto b = co_await l->recv_datagram(2);
    co_return std::pair{*a, *b};
  }(link));
  EXPECT_EQ(echoed.first, (Bytes{9, 8}));
  EXPECT_EQ(echoed.second, (Bytes{7}));

  auto bytes = runtime.block_on([](std::shared_ptr<LantheConnection> l) -> rt::awaitable<std::size_t> {
    ServiceStream s = co_await l->open_service_stream(peer::ChannelId::BulkData);
    const std::uint64_t want = 3 * 1024 * 1024 + 5;
    Bytes count;
    for (int i = 7; i >= 0; --i) count.push_back(static_cast<std::uint8_t>(want >> (8 * i)));
    co_await s.send.write(count);
    s.send.finish();
    co_return (co_await drain(s)).size();
  }(link));
  EXPECT_EQ(bytes, 3u * 1024 * 1024 + 5);

  link->close("done");
  ep.close("done");
}

}  // namespace
}  // namespace quarrin::lanthe

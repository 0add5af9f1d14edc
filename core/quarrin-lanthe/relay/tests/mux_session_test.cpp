// The TCP multiplexing session: two links of ours over a pinned TLS connection (direct, or through
// the WSS relay double behind stunnel4), and one session against a raw peer that reads and writes
// packets byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "quarrin/lanthe/error.hpp"
#include "quarrin/lanthe/relay/tcp_mux.hpp"
#include "relay_support.hpp"

namespace quarrin::lanthe {
namespace {

using namespace testing;
using Bytes = std::vector<std::uint8_t>;

struct RawPacket {
  std::uint8_t kind = 0;
  std::uint32_t id = 0;
  Bytes payload;
};

Bytes packet(std::uint8_t kind, std::uint32_t id, const Bytes& payload, std::optional<std::uint32_t> len = {}) {
  const std::uint32_t l = len.value_or(static_cast<std::uint32_t>(payload.size()));
  Bytes out{kind,
            static_cast<std::uint8_t>(id >> 24),
            static_cast<std::uint8_t>(id >> 16),
            static_cast<std::uint8_t>(id >> 8),
            static_cast<std::uint8_t>(id),
            static_cast<std::uint8_t>(l >> 24),
            static_cast<std::uint8_t>(l >> 16),
            static_cast<std::uint8_t>(l >> 8),
            static_cast<std::uint8_t>(l)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

rt::awaitable<std::optional<RawPacket>> read_packet(RelayStream& s) {
  std::uint8_t h[9];
  const bool whole = co_await read_exact(s, h);
  if (!whole) co_return std::nullopt;
  RawPacket p;
  p.kind = h[0];
  p.id = (std::uint32_t{h[1]} << 24) | (std::uint32_t{h[2]} << 16) | (std::uint32_t{h[3]} << 8) | h[4];
  const std::uint32_t len =
      (std::uint32_t{h[5]} << 24) | (std::uint32_t{h[6]} << 16) | (std::uint32_t{h[7]} << 8) | h[8];
  p.payload.resize(len);
  const bool complete = co_await read_exact(s, p.payload);
  if (!complete) co_return std::nullopt;
  co_return p;
}

rt::awaitable<Bytes> read_all(ServiceRecvStream recv) {
  Bytes out;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    const std::size_t n = co_await recv.read_some(buf);
    if (n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

std::string error_of(rt::Runtime& runtime, rt::awaitable<void> work) {
  try {
    runtime.block_on(std::move(work));
  } catch (const TransportError& e) {
    return e.what();
  }
  return "no error";
}

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + (i >> 11));
  return b;
}

// Two links of ours over a road: the dialling side and a host's side.
struct MuxLinks : TlsPair {
  std::shared_ptr<LantheConnection> near;
  std::shared_ptr<LantheConnection> far;
  explicit MuxLinks(Road road = Road::DirectTcp) : TlsPair(std::nullopt, road) {
    near = lanthe_connection_from_tls_tcp(runtime.executor(), std::move(dialler), true, {});
    far = lanthe_connection_from_tls_tcp(runtime.executor(), std::move(host), false, {});
  }
  ~MuxLinks() {
    near.reset();
    far.reset();
  }
};

// The session's behaviour over each road: a direct TLS connection, and the WSS relay double behind
// stunnel4, so streams, FIN, reset, back-pressure and close are seen through a real relay too.
class TcpMuxRoad : public ::testing::TestWithParam<Road> {};
INSTANTIATE_TEST_SUITE_P(Roads, TcpMuxRoad, ::testing::Values(Road::DirectTcp, Road::WssThroughStunnel),
                         [](const auto& info) { return road_name(info.param); });

TEST_P(TcpMuxRoad, LinksCarryControlMessagesAndServiceStreamsBothWays) {
  QUARRIN_REQUIRE_ROAD(GetParam());
  MuxLinks p(GetParam());
  EXPECT_EQ(p.near->path(), peer::ConnectionPath::RelayTcp443);
  EXPECT_EQ(p.near->peer_fingerprint(), p.host_fp());
  EXPECT_EQ(p.far->peer_fingerprint(), peer::crypto::pubkey_fingerprint(p.dialler_id->public_key_bytes()));

  auto control = [&]() -> rt::awaitable<void> {
    co_await p.near->send_control(peer::ControlMsg{peer::ControlMsg::Ping{77, 5}});
    const auto got = co_await p.far->recv_control();
    EXPECT_EQ(got, (peer::ControlMsg{peer::ControlMsg::Ping{77, 5}}));
    co_await p.far->send_control(peer::ControlMsg{peer::ControlMsg::Ping{78, 6}});
    const auto back = co_await p.near->recv_control();
    EXPECT_EQ(back, (peer::ControlMsg{peer::ControlMsg::Ping{78, 6}}));
  };
  p.runtime.block_on(control());

  // Two streams at once, each with data then FIN; the far side sees every byte, then the end.
  auto streams = [&]() -> rt::awaitable<void> {
    auto a = co_await p.near->open_service_stream(peer::ChannelId::BulkData);
    auto b = co_await p.near->open_service_stream(peer::ChannelId::Terminal);
    const Bytes big = pattern(300 * 1024);
    co_await a.send.write(big);
    const Bytes small{1, 2, 3};
    co_await b.send.write(small);
    a.send.finish();
    b.send.finish();
    auto fa = co_await p.far->accept_service_stream();
    auto fb = co_await p.far->accept_service_stream();
    EXPECT_EQ(fa.channel, peer::ChannelId::BulkData);
    EXPECT_EQ(fb.channel, peer::ChannelId::Terminal);
    const Bytes got_a = co_await read_all(fa.recv);
    const Bytes got_b = co_await read_all(fb.recv);
    EXPECT_EQ(got_a, big);
    EXPECT_EQ(got_b, (Bytes{1, 2, 3}));
    // The far side answers on the same stream.
    const Bytes nine{9};
    co_await fb.send.write(nine);
    fb.send.finish();
    const Bytes back = co_await read_all(b.recv);
    EXPECT_EQ(back, nine);
  };
  p.runtime.block_on(streams());

  if (GetParam() == Road::WssThroughStunnel) {
    const auto events = p.relay->relay->events();
    EXPECT_EQ(
        std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.starts_with("paired "); }), 1);
    EXPECT_EQ(p.near->remote_address(), loopback(p.relay->port));  // stunnel's, not the peer's
  }
  const auto stats = p.near->stats();
  EXPECT_EQ(stats.mtu, 1460);
  EXPECT_GT(stats.bytes_sent, 300u * 1024u);
  EXPECT_EQ(stats.rtt_ms, 20.0f);
  EXPECT_EQ(p.near->max_datagram_size(), 0u);
}

TEST_P(TcpMuxRoad, ResetReachesTheReaderAfterTheDataAndFinishThenCloseLosesNothing) {
  QUARRIN_REQUIRE_ROAD(GetParam());
  MuxLinks p(GetParam());
  auto work = [&]() -> rt::awaitable<void> {
    auto s = co_await p.near->open_service_stream(peer::ChannelId::BulkData);
    const Bytes small{1, 2, 3};
    co_await s.send.write(small);
    auto f = co_await p.far->accept_service_stream();
    std::array<std::uint8_t, 16> buf{};
    const std::size_t n = co_await f.recv.read_some(buf);
    EXPECT_EQ(n, 3u);
    s.send.reset(std::uint64_t{1} << 40);  // saturated to 32 bits on the wire
    std::string error;
    try {
      co_await f.recv.read_some(buf);
    } catch (const TransportError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, "I/O error: TCP-443 virtual stream reset by peer (code=4294967295)");
    try {
      const Bytes four{4};
      co_await s.send.write(four);
      ADD_FAILURE() << "a write after reset went through";
    } catch (const TransportError& e) {
      EXPECT_EQ(std::string(e.what()), "I/O error: TCP-443 virtual stream already closed");
    }

    // 8 MiB written and finished, then the session closed at once: every byte still arrives.
    auto bulk = co_await p.near->open_service_stream(peer::ChannelId::BulkData);
    const Bytes big = pattern(8 * 1024 * 1024);
    auto writing = rt::spawn(p.runtime.executor(), [&]() -> rt::awaitable<void> {
      co_await bulk.send.write(big);
      bulk.send.finish();
      p.near->close("done");
    });
    auto fb = co_await p.far->accept_service_stream();
    const Bytes got = co_await read_all(fb.recv);
    EXPECT_EQ(got.size(), big.size());
    EXPECT_TRUE(got == big);
    (void)co_await writing.join();
  };
  p.runtime.block_on(work());
  EXPECT_TRUE(p.near->is_closed());
  EXPECT_TRUE(wait_until([&] { return p.far->is_closed(); }));
  EXPECT_THROW(p.runtime.block_on(p.near->open_service_stream(peer::ChannelId::Terminal)), TransportError);
}

// One session of ours against a raw peer on the other TLS end.
struct RawPeer : TlsPair {
  std::shared_ptr<TcpMuxSession> session;
  std::unique_ptr<RelayStream> raw;
  explicit RawPeer(Road road = Road::DirectTcp) : TlsPair(std::nullopt, road) {
    session = TcpMuxSession::start(runtime.executor(), std::move(dialler), true);
    raw = std::move(host.tls);
  }
  std::optional<RawPacket> next() { return runtime.block_on(read_packet(*raw)); }
  void send(const Bytes& bytes) { runtime.block_on(write_flush(*raw, bytes)); }
};

TEST(TcpMux, PacketsOnTheWire) {
  RawPeer p;
  // Stream ids of the dialling side are odd; an open carries the channel; data and FIN follow.
  auto a = p.session->open_service_stream(4);
  auto b = p.session->open_service_stream(5);
  const Bytes hundred(100 * 1024, 0xAB);
  p.runtime.block_on(a.send.write(hundred));
  a.send.finish();
  a.send.finish();              // one FIN only
  const auto hello = p.next();  // the window every stream gets (TcpMux.WindowsOnTheWire)
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->kind, 20);
  const auto open1 = p.next();
  const auto open2 = p.next();
  ASSERT_TRUE(open1 && open2);
  EXPECT_EQ(open1->kind, 16);
  EXPECT_EQ(open1->id, 1u);
  EXPECT_EQ(open1->payload, Bytes{4});
  EXPECT_EQ(open2->id, 3u);
  std::vector<std::size_t> sizes;
  for (;;) {
    auto d = p.next();
    ASSERT_TRUE(d);
    if (d->kind == 18) {
      EXPECT_EQ(d->id, 1u);
      break;
    }
    EXPECT_EQ(d->kind, 17);
    sizes.push_back(d->payload.size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{32768, 32768, 32768, 4096}));

  // reset after finish still sends the reset; a second reset sends nothing.
  b.send.finish();
  b.send.reset(7);
  b.send.reset(8);
  auto fin_b = p.next();
  auto reset_b = p.next();
  ASSERT_TRUE(fin_b && reset_b);
  // The reset overtakes the FIN queued behind data (high priority), so either order is sound.
  if (fin_b->kind == 19) std::swap(fin_b, reset_b);
  EXPECT_EQ(fin_b->kind, 18);
  EXPECT_EQ(reset_b->kind, 19);
  EXPECT_EQ(reset_b->payload, (Bytes{0, 0, 0, 7}));

  // An open naming channel 6 is answered with reset code 1; an empty open is ignored.
  p.send(packet(16, 2, {}));
  p.send(packet(16, 4, {6}));
  auto refused = p.next();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, 19);
  EXPECT_EQ(refused->id, 4u);
  EXPECT_EQ(refused->payload, (Bytes{0, 0, 0, 1}));

  // Data then a reset with a 2-byte payload: the data first, then code 0.
  p.send(packet(16, 6, {5}));
  p.send(packet(17, 6, {1, 2}));
  p.send(packet(19, 6, {0, 9}));
  auto in = p.runtime.block_on(p.session->accept_service_stream());
  std::array<std::uint8_t, 8> buf{};
  EXPECT_EQ(p.runtime.block_on(in.recv.read_some(buf)), 2u);
  EXPECT_EQ(error_of(p.runtime, [&]() -> rt::awaitable<void> { co_await in.recv.read_some(buf); }()),
            "I/O error: TCP-443 virtual stream reset by peer (code=0)");

  // close twice: one close packet, its reason cut to 256 bytes.
  p.session->close(std::string(300, 'r'));
  p.session->close("again");
  std::optional<RawPacket> last;
  for (;;) {
    auto q = p.next();
    if (!q) break;
    last = q;
    if (q->kind == 255) {
      EXPECT_EQ(q->payload.size(), 256u);
      EXPECT_EQ(p.next(), std::nullopt);  // nothing after it: the stream ends
      break;
    }
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(last->kind, 255);
}

Bytes be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

// Flow control against a raw peer: our first packet announces our window; once the peer announces
// one, a writer stops at it and goes on as the peer grants more (or lifts the limit); our reader
// grants in steps as it reads, and lifts the limit when it stops reading.
TEST(TcpMux, WindowsOnTheWire) {
  RawPeer p;
  const auto hello = p.next();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->kind, 20);
  EXPECT_EQ(hello->id, 0u);
  EXPECT_EQ(hello->payload, be32(kMuxStreamWindow));

  // The peer's window, then a control frame: once that frame is read, so is the window.
  p.send(packet(20, 0, be32(64 * 1024)));
  p.send(packet(1, 0, peer::WireFrame::make(peer::ChannelId::Control, 0, 1, Bytes{'{', '}'}).encode()));
  (void)p.runtime.block_on(p.session->recv_control_frame());
  auto a = p.session->open_service_stream(5);
  // Nothing else on the way from us: stream 1's writer has used its window once this much is out.
  const std::uint64_t window_out = (9 + 4) + (9 + 1) + 2 * (9 + 32768);
  const Bytes big = pattern(200 * 1024);
  auto writing = rt::spawn(p.runtime.executor(), [&]() -> rt::awaitable<void> { co_await a.send.write(big); });
  ASSERT_TRUE(wait_until([&] { return p.session->bytes_sent() >= window_out; }));
  // A byte on a second stream queues behind whatever stream 1 may still send: it comes right
  // after stream 1's 64 KiB.
  auto b = p.session->open_service_stream(5);
  p.runtime.block_on(b.send.write(Bytes{42}));
  std::size_t before_b = 0;
  for (;;) {
    auto q = p.next();
    ASSERT_TRUE(q);
    if (q->kind == 17 && q->id == 3) break;
    if (q->kind == 17) before_b += q->payload.size();
  }
  EXPECT_EQ(before_b, 64u * 1024u);
  EXPECT_FALSE(writing.is_finished());

  // A grant lets exactly that much more through; an empty grant lifts the limit.
  p.send(packet(20, 1, be32(32 * 1024)));
  auto more = p.next();
  ASSERT_TRUE(more);
  EXPECT_EQ(more->kind, 17);
  EXPECT_EQ(more->payload.size(), 32u * 1024u);
  p.send(packet(20, 1, {}));
  std::size_t rest = 0;
  while (rest < big.size() - 96 * 1024) {
    auto q = p.next();
    ASSERT_TRUE(q);
    if (q->kind == 17) rest += q->payload.size();
  }
  EXPECT_TRUE(wait_until([&] { return writing.is_finished(); }));

  // Our reader: 640 KiB arrive and are read; the peer is granted the first 512 KiB read, then
  // told to stop counting once the stream is stopped.
  p.send(packet(16, 2, {5}));
  for (int i = 0; i < 20; ++i) p.send(packet(17, 2, Bytes(32 * 1024, 7)));
  auto in = p.runtime.block_on(p.session->accept_service_stream());
  std::size_t got = 0;
  std::vector<std::uint8_t> buf(64 * 1024);
  while (got < 640 * 1024) got += p.runtime.block_on(in.recv.read_some(buf));
  in.recv.stop(0);
  std::vector<RawPacket> grants;
  while (grants.size() < 2) {
    auto q = p.next();
    ASSERT_TRUE(q);
    if (q->kind == 20) grants.push_back(*q);
  }
  EXPECT_EQ(grants[0].id, 2u);
  EXPECT_EQ(grants[0].payload, be32(512 * 1024));
  EXPECT_EQ(grants[1].id, 2u);
  EXPECT_EQ(grants[1].payload, Bytes{});
}

TEST(TcpMux, OversizedPacketEndsTheSessionAfterItsErrorAndTheControlQueueDrains) {
  RawPeer p;
  peer::WireFrame frame = peer::WireFrame::make(peer::ChannelId::Control, 0, 1, Bytes{'{', '}'});
  p.send(packet(1, 0, frame.encode()));
  p.send(packet(17, 0, {}, 16777235));
  auto first = p.runtime.block_on(p.session->recv_control_frame());
  EXPECT_EQ(first.seq, 1u);
  EXPECT_EQ(error_of(p.runtime, [&]() -> rt::awaitable<void> { co_await p.session->recv_control_frame(); }()),
            "protocol error: frame payload too large: 16777235 bytes (max 16777234)");
  EXPECT_EQ(error_of(p.runtime, [&]() -> rt::awaitable<void> { co_await p.session->recv_control_frame(); }()),
            "channel closed: TCP-443 peer closed");
  EXPECT_EQ(error_of(p.runtime, [&]() -> rt::awaitable<void> { co_await p.session->recv_control_frame(); }()),
            "channel closed: TCP-443 control channel closed");
  EXPECT_TRUE(p.session->closed());
  EXPECT_THROW(p.session->send_control_bytes(Bytes{1}), TransportError);
}

TEST_P(TcpMuxRoad, WritersWaitAtFourMebibytesAndResumeWhenThePeerReads) {
  QUARRIN_REQUIRE_ROAD(GetParam());
  RawPeer p(GetParam());
  auto s = p.session->open_service_stream(5);
  // More than every buffer on the way holds: a socket a process reads from grows its buffer up to
  // tcp_rmem's most (32 MiB here), and stunnel and the relay each read on while they can write.
  const Bytes big = pattern(128 * 1024 * 1024);
  auto writing = rt::spawn(p.runtime.executor(), [&]() -> rt::awaitable<void> { co_await s.send.write(big); });
  // The raw peer reads nothing: the socket buffers (and stunnel's and the relay's) fill, then the
  // queue, and the writer waits with at most 4 MiB (plus one packet) queued; the rest of its
  // bytes stay with the caller.
  const bool filled =
      wait_until([&] { return p.session->queued_data_bytes() >= kMuxQueueResume; }, std::chrono::seconds(90));
  ASSERT_TRUE(filled) << p.session->queued_data_bytes() << " queued, " << p.session->bytes_sent() << " sent";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LE(p.session->queued_data_bytes(), kMuxQueueHigh + kMuxMaxDataPacket);
  EXPECT_LT(p.session->queued_data_bytes() + p.session->bytes_sent(), big.size());
  EXPECT_FALSE(writing.is_finished());
  // Reading everything lets the writer finish.
  std::size_t data = 0;
  while (data < big.size()) {
    auto q = p.next();
    ASSERT_TRUE(q);
    if (q->kind == 17) data += q->payload.size();
  }
  EXPECT_EQ(data, big.size());
  EXPECT_TRUE(wait_until([&] { return writing.is_finished(); }));
}

// Two links of ours: a reader that takes nothing for a while holds the writer at the window
// instead of overflowing its buffer, then gets every byte in order.
TEST_P(TcpMuxRoad, ASlowReaderHoldsTheWriterAtTheWindowAndLosesNothing) {
  QUARRIN_REQUIRE_ROAD(GetParam());
  MuxLinks p(GetParam());
  // A ping each way first, as a link's handshake comes first: each side has the other's window.
  p.runtime.block_on([&]() -> rt::awaitable<void> {
    co_await p.near->send_control(peer::ControlMsg{peer::ControlMsg::Ping{1, 2}});
    (void)co_await p.far->recv_control();
    co_await p.far->send_control(peer::ControlMsg{peer::ControlMsg::Ping{3, 4}});
    (void)co_await p.near->recv_control();
  }());
  const Bytes big = pattern(40 * 1024 * 1024);
  auto s = p.runtime.block_on(p.near->open_service_stream(peer::ChannelId::BulkData));
  auto writing = rt::spawn(p.runtime.executor(), [&]() -> rt::awaitable<void> {
    co_await s.send.write(big);
    s.send.finish();
  });
  auto f = p.runtime.block_on(p.far->accept_service_stream());
  // The whole window reaches the far side, and nothing past it leaves the near side.
  ASSERT_TRUE(wait_until([&] { return p.far->stats().bytes_received >= kMuxStreamWindow; }));
  EXPECT_LT(p.near->stats().bytes_sent, kMuxStreamWindow + 256 * 1024);
  EXPECT_FALSE(writing.is_finished());
  const Bytes got = p.runtime.block_on(read_all(f.recv));
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
  EXPECT_TRUE(wait_until([&] { return writing.is_finished(); }));
}

TEST(TcpMux, AStalledReaderCostsAtMostSixteenMebibytesThenTheStreamIsReset) {
  RawPeer p;
  p.send(packet(16, 2, {5}));
  auto in = p.runtime.block_on(p.session->accept_service_stream());
  const Bytes chunk(32 * 1024, 1);
  for (int i = 0; i < 16 * 32; ++i) p.send(packet(17, 2, chunk));  // exactly 16 MiB: kept
  p.send(packet(17, 2, {1}));                                      // one more: reset code 3
  auto reset = p.next();
  while (reset && reset->kind != 19) reset = p.next();
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->id, 2u);
  EXPECT_EQ(reset->payload, (Bytes{0, 0, 0, 3}));
  std::array<std::uint8_t, 8> buf{};
  EXPECT_EQ(error_of(p.runtime, [&]() -> rt::awaitable<void> { co_await in.recv.read_some(buf); }()),
            "I/O error: TCP-443 virtual stream reset by peer (code=1)");
}

}  // namespace
}  // namespace quarrin::lanthe

// The control channel over a real link: datagram copies and loss-driven repeats, repeats dropped
// on arrival, the causal input order through the link, pongs feeding the loss figures, and a
// send abandoned by its deadline never cutting a frame.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "link_support.hpp"
#include "owner.hpp"
#include "quarrin/lanthe/control_rules.hpp"
#include "quarrin/lanthe/error.hpp"
#include "quarrin/lanthe/tls.hpp"
#include "quarrin/runtime/time.hpp"

namespace quarrin::lanthe {
namespace {

using namespace std::chrono_literals;
using peer::ControlMsg;
using testing::LinkPair;

ControlMsg key(const char* code, bool pressed) {
  peer::KeyEvent k;
  k.code = code;
  k.pressed = pressed;
  return ControlMsg{ControlMsg::Input{peer::InputEvent{k}}};
}

peer::WireFrame frame_of(const peer::WireMessage& m, std::uint64_t seq) { return m.to_wire_frame(seq).value(); }
peer::WireFrame frame_of(const ControlMsg& m, std::uint64_t seq) { return frame_of(peer::WireMessage{m}, seq); }

std::uint64_t send(LinkPair& p, const ControlMsg& m) {
  return p.runtime.block_on([](std::shared_ptr<LantheConnection> l, ControlMsg m) -> rt::awaitable<std::uint64_t> {
    co_return co_await l->send_control(m);
  }(p.near, m));
}

ControlMsg receive(LinkPair& p) { return p.runtime.block_on(p.far->recv_control()); }

TEST(ControlChannel, NumbersFromOneAndEveryMessageOnce) {
  LinkPair p;
  EXPECT_EQ(send(p, ControlMsg{ControlMsg::Ping{1, 0}}), 1u);
  EXPECT_EQ(send(p, ControlMsg{ControlMsg::SetQuality{}}), 2u);
  EXPECT_EQ(send(p, key("KeyA", true)), 3u);
  // The ping and the key travel twice (datagram and stream); each is delivered once, in whatever
  // order the copies arrive (a datagram may overtake the stream).
  EXPECT_EQ(p.near->control_datagrams_sent(), 2u);
  std::vector<std::size_t> kinds;
  for (int i = 0; i < 3; ++i) kinds.push_back(receive(p).value.index());
  std::sort(kinds.begin(), kinds.end());
  const ControlMsg ping{ControlMsg::Ping{}}, quality{ControlMsg::SetQuality{}}, input = key("KeyA", true);
  std::vector<std::size_t> want{ping.value.index(), quality.value.index(), input.value.index()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(kinds, want);
  EXPECT_EQ(send(p, ControlMsg{ControlMsg::Disconnect{"end"}}), 4u);
  EXPECT_TRUE(std::holds_alternative<ControlMsg::Disconnect>(receive(p).value));
}

TEST(ControlChannel, DatagramCopyFollowsKindLossAndRoom) {
  LinkPair p;
  const ControlMsg quality{ControlMsg::SetQuality{}};
  send(p, quality);
  EXPECT_EQ(p.near->control_datagrams_sent(), 0u);  // not eligible, no loss: stream only
  p.near->report_peer_loss_and_burst(1.2f, 1);      // peer average 0.6 %: every message copied
  send(p, quality);
  EXPECT_EQ(p.near->control_datagrams_sent(), 1u);

  // A frame whose datagram (kind byte + frame) is exactly the room goes; one byte more does not.
  auto datagram_len = [](std::size_t reason) {
    return 1 + frame_of(ControlMsg{ControlMsg::Disconnect{std::string(reason, 'r')}}, 99).encode().size();
  };
  const std::size_t max = p.near->max_datagram_size();
  ASSERT_GT(max, 1000u);
  std::size_t reason = 0;
  while (datagram_len(reason) < max) ++reason;
  ASSERT_EQ(datagram_len(reason), max);
  const auto before = p.near->control_datagrams_sent();
  send(p, ControlMsg{ControlMsg::Disconnect{std::string(reason, 'r')}});
  EXPECT_EQ(p.near->control_datagrams_sent(), before + 1);
  send(p, ControlMsg{ControlMsg::Disconnect{std::string(reason + 1, 'r')}});
  EXPECT_EQ(p.near->control_datagrams_sent(), before + 1);
  for (int i = 0; i < 4; ++i) receive(p);
}

TEST(ControlChannel, RepeatsFollowTheLossFigureAndArriveOnce) {
  // The figure comes from the peer's reports here (two reports of 50 % average 37.5, one of 4 %
  // averages 2); the copies are counted as they leave, never before their pause.
  const struct {
    float report;
    int reports;
    std::uint64_t copies;
    std::vector<std::chrono::milliseconds> earliest;  // cumulative
  } cases[] = {
      {50, 2, 4, {0ms, 5ms, 13ms, 25ms}},
      {24, 1, 3, {0ms, 6ms, 16ms}},  // 12 %
      {8, 1, 2, {0ms, 6ms}},         // 4 %
      {4, 1, 1, {0ms}},              // 2 %: no repeats
  };
  for (const auto& c : cases) {
    LinkPair p;
    for (int i = 0; i < c.reports; ++i) p.near->report_peer_loss_and_burst(c.report, 1);
    const auto start = std::chrono::steady_clock::now();
    send(p, key("KeyZ", true));
    bool early = false;
    ASSERT_TRUE(testing::wait_until([&] {
      const auto n = p.near->control_datagrams_sent();
      const auto elapsed = std::chrono::steady_clock::now() - start;
      std::uint64_t allowed = 0;
      for (auto at : c.earliest)
        if (elapsed >= at) ++allowed;
      if (n > allowed) early = true;
      return n >= c.copies;
    })) << c.report;
    EXPECT_FALSE(early) << "a copy left before its pause at " << c.report;
    // Let any stray repeat arrive, then check nothing more was sent and the key came once.
    p.runtime.block_on(rt::sleep(60ms));
    EXPECT_EQ(p.near->control_datagrams_sent(), c.copies) << c.report;
    EXPECT_EQ(receive(p), key("KeyZ", true));
    send(p, ControlMsg{ControlMsg::Disconnect{"fence"}});
    EXPECT_TRUE(std::holds_alternative<ControlMsg::Disconnect>(receive(p).value)) << "the key was delivered twice";
  }
}

TEST(ControlChannel, InjectedLossRaisesTheFigureAndBringsRepeats) {
  LinkPair p;
  p.client.set_tx_loss(0.35);
  float figure = 0;
  // Each send refreshes the local estimate from the packets declared lost so far.
  ASSERT_TRUE(testing::wait_until(
      [&] {
        send(p, ControlMsg{ControlMsg::Ping{1, 0}});
        figure = p.near->loss_feedback().closed_loop().local_loss_pct;
        return figure >= 20;
      },
      60s))
      << "loss figure " << figure;
  const auto before = p.near->control_datagrams_sent();
  send(p, key("KeyL", true));
  ASSERT_TRUE(testing::wait_until([&] { return p.near->control_datagrams_sent() >= before + 4; }));
  p.client.set_tx_loss(0);
}

TEST(ControlChannel, ArrivingFramesAreDeduplicatedAndCheckedForTheirChannel) {
  LinkPair p;
  auto& l = *p.far;
  EXPECT_TRUE(l.process_incoming_control_frame(frame_of(ControlMsg{ControlMsg::Ping{5, 0}}, 500)));
  EXPECT_FALSE(l.process_incoming_control_frame(frame_of(ControlMsg{ControlMsg::Ping{5, 0}}, 500)));  // repeat

  // A terminal message on channel 0: refused with its channel's name; the next frame goes on.
  peer::PtyMsg pty{peer::PtyMsg::Close{}};
  try {
    l.process_incoming_control_frame(frame_of(peer::WireMessage{pty}, 501));
    ADD_FAILURE() << "a terminal message was taken as control";
  } catch (const TransportError& e) {
    EXPECT_EQ(std::string(e.what()), "unexpected message: expected ControlMsg on Stream 0, got Terminal");
  }
  EXPECT_TRUE(l.process_incoming_control_frame(frame_of(ControlMsg{ControlMsg::Ping{6, 0}}, 502)));

  // Through the link: a release (seq 8) before its press (seq 7) waits; the press brings both.
  EXPECT_FALSE(l.process_incoming_control_frame(frame_of(key("KeyA", false), 1008)));
  auto press = l.process_incoming_control_frame(frame_of(key("KeyA", true), 1007));
  ASSERT_TRUE(press);
  EXPECT_EQ(*press, key("KeyA", true));
  EXPECT_EQ(receive(p), key("KeyA", false));  // due before anything new

  // Frames 0 and 1 and marked numbers never wait for a predecessor.
  EXPECT_TRUE(l.process_incoming_control_frame(frame_of(key("KeyB", false), 1)));
  EXPECT_TRUE(l.process_incoming_control_frame(frame_of(key("KeyC", false), kMarkedSeqBit | 77)));
}

TEST(ControlChannel, PongsAreThePeersLossReport) {
  LinkPair p;
  const struct {
    std::uint64_t sent_us, recv_us;
    float burst;
  } cases[] = {{0, 250, 2.5f}, {0, 99, 1.5f}, {0, 3201, 1.5f}, {3, 250, 1.5f}};
  for (const auto& c : cases) {
    LinkPair fresh;
    auto& l = *fresh.far;
    auto m = l.process_incoming_control_frame(frame_of(ControlMsg{ControlMsg::Pong{1, c.sent_us, c.recv_us, 1234}}, 1));
    ASSERT_TRUE(m);  // delivered like every message
    const auto loop = l.loss_feedback().closed_loop();
    EXPECT_FLOAT_EQ(loop.peer_loss_pct, 0.5f * 12.34f);
    EXPECT_FLOAT_EQ(loop.peer_burst, smooth_toward(1, c.burst, 0.45f, 0.15f)) << c.recv_us;
  }
}

// The accepting side as a bare QUIC server that reads nothing until told: the link's control
// stream fills up, so a send waits for room and its caller's deadline cuts it off.
TEST(ControlChannel, SendCutOffByItsDeadlineLeavesTheNextFrameWhole) {
  LinkPair p({}, false);
  rt::Runtime& rt = p.runtime;
  auto raw_id = testing::new_identity();
  auto raw = quic::Endpoint::create(rt.executor(), testing::udp_socket(testing::loopback()),
                                    quic::make_transport_settings(LantheConfig{}),
                                    build_server_tls_config(*raw_id, "h3"), std::nullopt);
  raw->start();
  raw->listen();
  auto link = rt.block_on(p.client.connect(raw->local_address(), std::nullopt, peer::ConnectionPath::LanDirect));
  auto peer_conn = rt.block_on(raw->accept());
  auto control = rt.block_on(peer_conn->accept_bidi());

  const std::string big(900 * 1024, 'b');
  std::uint64_t sent = 0;
  bool cut = false;
  for (int i = 0; i < 40 && !cut; ++i) {
    auto done = rt.block_on(
        rt::timeout(300ms, [](std::shared_ptr<LantheConnection> l, std::string r) -> rt::awaitable<std::uint64_t> {
          const ControlMsg m{ControlMsg::Disconnect{r}};
          co_return co_await l->send_control(m);
        }(link, big)));
    if (done)
      sent = *done;
    else
      cut = true;
  }
  ASSERT_TRUE(cut) << "the control stream never filled up";
  auto reader =
      rt::spawn(rt.executor(), [](std::shared_ptr<quic::Stream> s) -> rt::awaitable<std::vector<std::uint64_t>> {
        struct Source final : ByteSource {
          std::shared_ptr<quic::Stream> s;
          rt::awaitable<std::size_t> read_some(std::span<std::uint8_t> out) override {
            co_return co_await s->read_some(out);
          }
        } source;
        source.s = s;
        std::uint8_t channel = 0xff;
        co_await source.read_some(std::span<std::uint8_t>(&channel, 1));
        EXPECT_EQ(channel, 0);
        std::vector<std::uint64_t> seqs;
        for (;;) {
          peer::WireFrame f = co_await read_wire_frame(source);
          auto m = peer::WireMessage::from_wire_frame(f);
          EXPECT_TRUE(m.ok()) << "frame " << f.seq << " does not decode";
          seqs.push_back(f.seq);
          if (m.ok() && std::get<peer::ControlMsg>(m->value) == ControlMsg{ControlMsg::Disconnect{"after the cut"}})
            break;
        }
        co_return seqs;
      }(control));
  // The peer reads now: every frame before the cut one is whole, and so is the one sent after it.
  auto after = rt.block_on(rt::timeout(30s, [](std::shared_ptr<LantheConnection> l) -> rt::awaitable<std::uint64_t> {
    const ControlMsg m{ControlMsg::Disconnect{"after the cut"}};
    co_return co_await l->send_control(m);
  }(link)));
  auto seqs =
      rt.block_on([](rt::JoinHandle<std::vector<std::uint64_t>> h) -> rt::awaitable<std::vector<std::uint64_t>> {
        auto r = co_await h.join_for(60s);  // bounds a reader that never sees the last frame
        co_return r ? std::move(r).value() : std::vector<std::uint64_t>{};
      }(std::move(reader)));
  ASSERT_TRUE(after);
  ASSERT_FALSE(seqs.empty());
  EXPECT_EQ(seqs.back(), *after);
  EXPECT_GE(seqs.size(), sent) << "every frame sent before the cut arrived";
  EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
  link->close("done");
  raw->stop("done");
}

}  // namespace
}  // namespace quarrin::lanthe

#include <gtest/gtest.h>

#include <thread>

#include "quarrin/runtime/runtime.hpp"
#include "quarrin/runtime/time.hpp"
#include "quarrin/ssh/event_bus.hpp"

using namespace quarrin::ssh;
using quarrin::protocol::Bytes;
using quarrin::protocol::SessionState;
using namespace std::chrono_literals;
namespace rt = quarrin::rt;

namespace {

SessionEvent::CwdChanged cwd(std::uint32_t session, std::string dir) {
  SessionEvent::CwdChanged e;
  e.session_id = session;
  e.cwd = std::move(dir);
  return e;
}

std::uint32_t next_session_id(SessionEventReceiver& rx) {
  auto r = rx.try_recv();
  if (!r.has_value()) return 0;
  return r->session_id();
}

TEST(SessionEventBus, EventsWithoutReceiversAreDropped) {
  SessionEventBus bus(4096, 1024, 4096);
  bus.send_control(cwd(1, "/before"));
  bus.send_pty(1, Bytes::copy_from(std::string_view("before")));
  auto control = bus.subscribe_control();
  auto pty = bus.subscribe_pty();
  auto all = bus.subscribe_all();
  EXPECT_TRUE(control.try_recv().is_empty());
  EXPECT_TRUE(pty.try_recv().is_empty());
  EXPECT_TRUE(all.try_recv().is_empty());

  // A receiver sees what is sent after it subscribed, starting with the next event.
  bus.send_control(cwd(2, "/after"));
  auto r = control.try_recv();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::get<SessionEvent::CwdChanged>(r->value).cwd, "/after");
  auto late = bus.subscribe_control();
  EXPECT_TRUE(late.try_recv().is_empty());
}

TEST(SessionEventBus, ChannelsCarryTheirOwnKinds) {
  SessionEventBus bus(4096, 1024, 4096);
  auto control = bus.subscribe_control();
  auto pty = bus.subscribe_pty();
  auto all = bus.subscribe_all();

  SessionEvent::StateChanged state;
  state.session_id = 3;
  state.state = SessionState::Connected;
  state.state_seq = 9;
  bus.send_control(state);
  SessionEvent::McpActivity mcp;
  mcp.session_id = 3;
  mcp.active = true;
  mcp.tool_name = "run_command";
  bus.send_control(mcp);
  SessionEvent::SftpTransferProgress progress;
  progress.session_id = 4;
  progress.transfer_id = "t1";
  progress.bytes_transferred = 10;
  bus.send_control(progress);
  Bytes out = Bytes::copy_from(std::string_view("ls\r\n"));
  bus.send_pty(5, out);

  // Control: the three control events, in order; no terminal output.
  auto c1 = control.try_recv(), c2 = control.try_recv(), c3 = control.try_recv();
  ASSERT_TRUE(c1.has_value() && c2.has_value() && c3.has_value());
  EXPECT_EQ(std::get<SessionEvent::StateChanged>(c1->value), state);
  EXPECT_EQ(std::get<SessionEvent::McpActivity>(c2->value), mcp);
  EXPECT_EQ(std::get<SessionEvent::SftpTransferProgress>(c3->value), progress);
  EXPECT_TRUE(c1->is_control());
  EXPECT_TRUE(control.try_recv().is_empty());

  // PTY and all: the same shared bytes, no copy.
  auto p = pty.try_recv();
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(pty.try_recv().is_empty());
  EXPECT_FALSE(p->is_control());
  const auto& from_pty = std::get<SessionEvent::PtyOutput>(p->value);
  EXPECT_EQ(from_pty.session_id, 5u);
  EXPECT_EQ(from_pty.data.data(), out.data());

  std::vector<std::uint32_t> ids;
  while (true) {
    auto a = all.try_recv();
    if (!a.has_value()) break;
    ids.push_back(a->session_id());
    if (auto* o = std::get_if<SessionEvent::PtyOutput>(&a->value)) {
      EXPECT_EQ(o->data.data(), out.data());
    }
  }
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{3, 3, 4, 5}));
}

TEST(SessionEventBus, ASlowControlReceiverIsToldHowManyEventsItMissed) {
  SessionEventBus bus(4096, 1024, 4096);
  auto slow = bus.subscribe_control();
  for (std::uint32_t i = 1; i <= 1025; ++i) bus.send_control(cwd(i, "/d"));
  auto first = slow.try_recv();
  ASSERT_TRUE(first.is_lagged());
  EXPECT_EQ(first.lagged(), 1u);
  for (std::uint32_t i = 2; i <= 1025; ++i) ASSERT_EQ(next_session_id(slow), i);
  EXPECT_TRUE(slow.try_recv().is_empty());
}

TEST(SessionEventBus, CapacitiesBelow64Become64) {
  SessionEventBus bus(1, 1, 1);
  auto control = bus.subscribe_control();
  auto pty = bus.subscribe_pty();
  auto all = bus.subscribe_all();
  for (std::uint32_t i = 1; i <= 64; ++i) bus.send_control(cwd(i, "/"));
  EXPECT_EQ(next_session_id(control), 1u);  // 64 fit
  for (std::uint32_t i = 65; i <= 129; ++i) bus.send_pty(i, Bytes::copy_from(std::string_view("x")));
  auto p = pty.try_recv();
  ASSERT_TRUE(p.is_lagged());
  EXPECT_EQ(p.lagged(), 1u);  // 65 sent into 64 places
  EXPECT_EQ(next_session_id(pty), 66u);
  // `all` got 64 control and 65 PTY events.
  auto a = all.try_recv();
  ASSERT_TRUE(a.is_lagged());
  EXPECT_EQ(a.lagged(), 129u - 64u);
  EXPECT_EQ(next_session_id(all), 66u);
}

TEST(SessionEventBus, AWaitingReceiverWakesForEventsFromAnyThread) {
  rt::Runtime runtime;
  SessionEventBus bus(4096, 1024, 4096);
  auto rx = bus.subscribe_pty();
  std::thread publisher([copy = bus] {
    for (std::uint32_t s = 1; s <= 100; ++s) copy.send_pty(s % 2 ? 1 : 2, Bytes::copy_from(std::string_view("chunk")));
  });
  auto got = runtime.block_on([](SessionEventReceiver& r) -> rt::awaitable<std::vector<std::uint32_t>> {
    std::vector<std::uint32_t> ids;
    while (ids.size() < 100) {
      auto e = co_await r.recv();
      if (!e.has_value()) break;
      ids.push_back(e->session_id());
    }
    co_return ids;
  }(rx));
  publisher.join();
  ASSERT_EQ(got.size(), 100u);
  // Two sessions interleave on one channel; each keeps its order.
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i % 2 ? 2u : 1u);
}

// Hooks take terminal output where it is published, on the publishing thread and in order, and
// only while their handle lives; control events never reach them.
TEST(SessionEventBus, PtyHooksSeeOutputAsItIsPublishedUntilTheirHandleGoes) {
  SessionEventBus bus(64, 64, 64);
  std::vector<std::pair<std::uint32_t, std::string>> seen;
  std::thread::id caller;
  auto handle = bus.add_pty_hook([&](std::uint32_t id, const Bytes& data) {
    seen.emplace_back(id, std::string(data.view()));
    caller = std::this_thread::get_id();
  });
  const SessionEventBus copy = bus;  // copies share the hooks
  std::thread([&] { copy.send_pty(3, Bytes::copy_from(std::string_view("one"))); }).join();
  bus.send_control(cwd(3, "/tmp"));
  bus.send_pty(4, Bytes::copy_from(std::string_view("two")));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(3u, std::string("one")));
  EXPECT_EQ(seen[1], std::make_pair(4u, std::string("two")));
  EXPECT_EQ(caller, std::this_thread::get_id());

  auto moved = std::move(handle);
  bus.send_pty(5, Bytes::copy_from(std::string_view("three")));
  EXPECT_EQ(seen.size(), 3u);  // a moved handle keeps the hook
  { auto gone = std::move(moved); }
  bus.send_pty(6, Bytes::copy_from(std::string_view("four")));
  EXPECT_EQ(seen.size(), 3u);
}

}  // namespace

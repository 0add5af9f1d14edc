// The parts of the registry that need no live session: ids, UUIDs, the backoff schedule and
// which failures end a reconnect.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "quarrin/runtime/runtime.hpp"
#include "quarrin/runtime/task.hpp"
#include "quarrin/runtime/time.hpp"
#include "quarrin/ssh/manager.hpp"

using namespace quarrin;
using namespace quarrin::ssh;
using namespace std::chrono_literals;

namespace {

TEST(ReconnectDelay, DoublesFromTheBaseAndStopsAtTenSeconds) {
  struct Case {
    std::int64_t base;  // ms
    std::uint32_t attempt;
    std::int64_t ms;
  };
  const Case cases[] = {
      {500, 0, 0},
      {500, 1, 0},
      {500, 2, 500},
      {500, 3, 1000},
      {500, 4, 2000},
      {500, 5, 4000},
      {500, 6, 8000},
      {500, 7, 10000},
      {500, 20, 10000},
      {1, 12, 1024},
      {1, 13, 1024},
      {1, 4'000'000'000u, 1024},
      {20000, 2, 10000},
      {0, 2, 0},
      {0, 9, 0},
      {INT64_MAX, 2, 10000},
      {INT64_MAX / 2, 5, 10000},
      {-5, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "base " << c.base << " attempt " << c.attempt);
    EXPECT_EQ(reconnect_delay(std::chrono::milliseconds(c.base), c.attempt).count(), c.ms);
  }
}

TEST(ReconnectDelay, FailuresThatEndAReconnect) {
  struct Case {
    SshError error;
    bool ssh_stops;
    bool peer_stops;
  };
  const Case cases[] = {
      {SshError::auth_failed("denied"), true, true},
      {SshError::keychain_unavailable("no app"), true, true},
      {SshError::invalid_config("bad"), true, true},
      {SshError::host_key_rejected("changed"), true, false},
      {SshError::protocol(ProtocolErrorKind::NotAuthenticated, "x"), true, false},
      {SshError::protocol(ProtocolErrorKind::UnknownServerKey, "x"), true, false},
      {SshError::protocol(ProtocolErrorKind::NoAuthMethodsLeft, "x"), true, false},
      {SshError::protocol(ProtocolErrorKind::KeyExchange, "x"), false, false},
      {SshError::timeout("SSH handshake timed out"), false, false},
      {SshError::connect_failed("refused"), false, false},
      {SshError::disconnected("gone"), false, false},
      {SshError::cancelled("x"), false, false},
      {SshError::io(std::make_error_code(std::errc::connection_reset)), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.to_string());
    EXPECT_EQ(is_non_transient_reconnect_error(c.error, false), c.ssh_stops);
    EXPECT_EQ(is_non_transient_reconnect_error(c.error, true), c.peer_stops);
  }
}

TEST(SessionIdAllocator, CountsFromOneAndRefusesToLeaveTheDaemonRange) {
  SessionIdAllocator ids;
  EXPECT_EQ(ids.allocate(), 1u);
  EXPECT_EQ(ids.allocate(), 2u);

  SessionIdAllocator near_end(SessionIdAllocator::kLimit - 2);
  EXPECT_EQ(near_end.allocate(), 0x3FFFFFFEu);
  EXPECT_EQ(near_end.allocate(), 0x3FFFFFFFu);
  for (int i = 0; i < 3; ++i) {
    try {
      near_end.allocate();
      FAIL() << "an id at the limit was given out";
    } catch (const SshException& e) {
      EXPECT_EQ(e.error().kind(), SshError::Kind::Internal);
      EXPECT_EQ(e.error().text().english(), "session ids exhausted");
    }
  }
}

TEST(SessionIdAllocator, ConcurrentCallersGetDistinctIds) {
  SessionIdAllocator ids;
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::vector<std::uint32_t>> got(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) got[t].push_back(ids.allocate());
      });
  }
  std::set<std::uint32_t> all;
  for (auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), std::uint32_t{kThreads * kEach});
}

TEST(SessionUuid, IsACanonicalLowercaseVersion4Uuid) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string u = new_session_uuid();
    ASSERT_EQ(u.size(), 36u) << u;
    for (std::size_t j = 0; j < u.size(); ++j) {
      if (j == 8 || j == 13 || j == 18 || j == 23)
        EXPECT_EQ(u[j], '-') << u;
      else
        EXPECT_TRUE((u[j] >= '0' && u[j] <= '9') || (u[j] >= 'a' && u[j] <= 'f')) << u;
    }
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string_view("89ab").find(u[19]), std::string_view::npos) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(BackoffSleeper, RealTimeWaitsAndEndsEarlyOnCancel) {
  rt::Runtime runtime(rt::Runtime::Options{.worker_threads = 2});
  auto sleeper = real_backoff_sleeper();
  rt::CancellationToken token;
  const auto start = rt::Clock::now();
  EXPECT_TRUE(runtime.block_on(sleeper->sleep(30ms, token)));
  EXPECT_GE(rt::Clock::now() - start, 30ms);

  auto cancel_later = [](rt::CancellationToken t) -> rt::awaitable<void> {
    co_await rt::sleep(20ms);
    t.cancel();
  };
  auto both = [&]() -> rt::awaitable<bool> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto canceller = rt::spawn(ex, cancel_later(token));
    const bool slept = co_await sleeper->sleep(60s, token);
    co_await canceller.join();
    co_return slept;
  };
  const auto t0 = rt::Clock::now();
  EXPECT_FALSE(runtime.block_on(both()));
  EXPECT_LT(rt::Clock::now() - t0, 30s);
  EXPECT_FALSE(runtime.block_on(sleeper->sleep(10ms, token)));  // already cancelled
}

}  // namespace

namespace {

TEST(PeerShellLabels, OnlyShBashAndZshOnMacosOrLinuxArePosix) {
  struct Case {
    std::optional<std::string_view> os, shell;
    bool non_posix;
  };
  const Case cases[] = {
      {"Windows", "bash", true},         {"  Linux ", "/usr/bin/ZSH", false},
      {"macos", "-bash", false},         {"linux", "fish", true},
      {"macos", "C:\\tools\\sh", false}, {"linux", "dash", true},
      {"linux", "--zsh", false},         {"linux", "", true},
      {"linux", "/bin/", true},          {std::nullopt, std::nullopt, true},
      {"linux", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.os ? *c.os : "-") << " / " << (c.shell ? *c.shell : "-"));
    EXPECT_EQ(is_non_posix_shell_label(c.os, c.shell), c.non_posix);
  }
}

}  // namespace

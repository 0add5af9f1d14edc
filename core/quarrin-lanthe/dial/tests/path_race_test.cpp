// The path race with real links on loopback and attempts that stand for the direct, punched and
// relayed paths: the first link delivered wins, the others are closed, failures never end the
// race before its deadline, and a learned address starts one more direct attempt.
#include <gtest/gtest.h>

#include <mutex>

#include "link_support.hpp"
#include "quarrin/lanthe/path_race.hpp"
#include "quarrin/lanthe/peer_error.hpp"
#include "quarrin/runtime/time.hpp"

namespace quarrin::lanthe {
namespace {

using namespace std::chrono_literals;
using testing::LinkPair;

struct Made {
  std::mutex mu;
  std::vector<std::shared_ptr<LantheConnection>> links;
};

// Connects to the pair's server after `delay`; nothing when `fail`.
PathAttempt attempt(LinkPair& p, std::shared_ptr<Made> made, rt::Clock::duration delay, bool relayed, bool fail = false,
                    std::optional<SocketAddress> to = std::nullopt) {
  return [&p, made, delay, relayed, fail, to]() -> rt::awaitable<std::optional<RaceWinner>> {
    co_await rt::sleep(delay);
    if (fail) co_return std::nullopt;
    auto link = co_await p.client.connect(to.value_or(p.server.local_addr()), p.server_fp(),
                                          relayed ? peer::ConnectionPath::RelayQuic : peer::ConnectionPath::P2pDirect);
    {
      std::lock_guard lock(made->mu);
      made->links.push_back(link);
    }
    co_return RaceWinner{link, relayed};
  };
}

TEST(PathRace, FirstLinkWinsAndEveryOtherIsClosed) {
  LinkPair p({}, false);
  auto made = std::make_shared<Made>();
  std::vector<PathAttempt> attempts{attempt(p, made, 0ms, true), attempt(p, made, 0ms, false),
                                    attempt(p, made, 0ms, false, true)};
  const RaceWinner w = p.runtime.block_on(race_paths(std::move(attempts), std::nullopt, nullptr, std::nullopt));
  ASSERT_TRUE(w.link);
  EXPECT_FALSE(w.link->is_closed());
  EXPECT_TRUE(testing::wait_until([&] {
    std::lock_guard lock(made->mu);
    for (const auto& l : made->links)
      if (l != w.link && !l->is_closed()) return false;
    return true;
  }));
  w.link->close("test over");
}

TEST(PathRace, FailuresWaitForTheDeadlineAndALearnedAddressCanStillWin) {
  LinkPair p({}, false);
  auto made = std::make_shared<Made>();
  {
    std::vector<PathAttempt> failing{attempt(p, made, 0ms, true, true), attempt(p, made, 50ms, false, true)};
    PathRaceSettings settings;
    settings.deadline = 600ms;
    const auto start = rt::Clock::now();
    try {
      (void)p.runtime.block_on(race_paths(std::move(failing), std::nullopt, nullptr, std::nullopt, settings));
      ADD_FAILURE() << "no attempt connects";
    } catch (const LantheError& e) {
      EXPECT_EQ(e.to_string(),
                "Brisle connection timed out: direct P2P hole-punching, UDP Blind Relay, and WSS-443 Blind Relay all "
                "timed out");
    }
    EXPECT_GE(rt::Clock::now() - start, 600ms);
  }
  {
    auto [tx, rx] = rt::mpsc::unbounded<SocketAddress>();
    std::vector<PathAttempt> failing{attempt(p, made, 0ms, true, true)};
    auto direct_to = [&p, made](SocketAddress a) { return attempt(p, made, 0ms, false, false, a); };
    auto learn = [](rt::mpsc::Sender<SocketAddress> tx, SocketAddress a) -> rt::awaitable<void> {
      co_await rt::sleep(100ms);
      co_await tx.send(a);
    };
    auto feeder = rt::spawn(p.runtime.executor(), learn(tx, p.server.local_addr()));
    PathRaceSettings settings;
    settings.deadline = 10s;
    const RaceWinner w =
        p.runtime.block_on(race_paths(std::move(failing), std::move(rx), direct_to, std::nullopt, settings));
    EXPECT_FALSE(w.relayed);
    EXPECT_EQ(w.link->path(), peer::ConnectionPath::P2pDirect);
    w.link->close("test over");
    feeder.abort();
  }
}

}  // namespace
}  // namespace quarrin::lanthe

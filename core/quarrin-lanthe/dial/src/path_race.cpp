#include "quarrin/lanthe/path_race.hpp"

#include <boost/asio/this_coro.hpp>

#include "quarrin/lanthe/peer_error.hpp"
#include "quarrin/runtime/task.hpp"

namespace quarrin::lanthe {

namespace {

rt::awaitable<void> run_attempt(PathAttempt attempt, rt::mpsc::Sender<RaceWinner> winners) {
  std::optional<RaceWinner> won;
  try {
    won = co_await attempt();
  } catch (const std::exception&) {
    co_return;  // a failed path is only one that did not win
  }
  if (!won || !won->link) co_return;
  const auto link = won->link;
  const bool delivered = co_await winners.send(std::move(*won));
  if (!delivered) link->close("race_lost");
}

// Starts a direct attempt for every learned address until the race ends.
rt::awaitable<void> follow_learned(rt::mpsc::Receiver<SocketAddress> learned,
                                   std::function<PathAttempt(SocketAddress)> direct_to,
                                   rt::mpsc::Sender<RaceWinner> winners, std::shared_ptr<rt::TaskSet> tasks) {
  for (;;) {
    std::optional<SocketAddress> address = co_await learned.recv();
    if (!address) co_return;
    tasks->spawn(run_attempt(direct_to(*address), winners));
  }
}

}  // namespace

rt::awaitable<RaceWinner> race_paths(std::vector<PathAttempt> attempts,
                                     std::optional<rt::mpsc::Receiver<SocketAddress>> learned,
                                     std::function<PathAttempt(SocketAddress)> direct_to,
                                     std::optional<LantheEndpoint> endpoint, PathRaceSettings settings) {
  const auto ex = co_await boost::asio::this_coro::executor;
  const auto deadline = rt::Clock::now() + settings.deadline;
  auto [tx, rx] = rt::mpsc::channel<RaceWinner>(settings.winners_capacity);
  auto tasks = std::make_shared<rt::TaskSet>(ex);
  for (auto& attempt : attempts) tasks->spawn(run_attempt(std::move(attempt), tx));
  if (learned && direct_to) tasks->spawn(follow_learned(std::move(*learned), std::move(direct_to), tx, tasks));

  // Our own sender stays while we wait, so attempts that all fail early do not end the race
  // before its deadline.
  std::optional<RaceWinner> winner;
  for (;;) {
    const auto left = deadline - rt::Clock::now();
    if (left <= rt::Clock::duration::zero()) break;
    auto got = co_await rx.recv_timeout(left);
    if (got.has_value()) {
      winner = std::move(got.value());
      break;
    }
    if (got.is_closed()) break;
  }
  rx.close();
  for (;;) {
    auto late = rx.try_recv();
    if (!late.has_value()) break;
    late.value().link->close("race_lost");
  }
  // No attempt outlives the race: every one has ended before the winner is handed on.
  co_await tasks->shutdown();
  for (;;) {
    auto late = rx.try_recv();
    if (!late.has_value()) break;
    late.value().link->close("race_lost");
  }
  if (!winner) {
    if (endpoint) endpoint->close("race_failed");
    throw LantheError::timeout("direct P2P hole-punching, UDP Blind Relay, and WSS-443 Blind Relay all timed out");
  }
  co_return std::move(*winner);
}

}  // namespace quarrin::lanthe

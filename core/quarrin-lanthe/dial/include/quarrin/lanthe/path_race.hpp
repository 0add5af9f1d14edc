#pragma once
// The path race of a dial through a hub: every way to the peer (the direct QUIC link, hole
// punching, the hub's UDP relay, TLS through the hub's WebSocket or TCP relay) is one attempt that
// delivers a connected link or nothing; the first link delivered wins and every other is closed
// ("race_lost"). Addresses of the peer learned while the race runs start more direct attempts
// under the same deadline. Attempts never end the race early by failing: only a winner or the
// deadline does.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "quarrin/lanthe/endpoint.hpp"
#include "quarrin/runtime/mpsc.hpp"

namespace quarrin::lanthe {

struct RaceWinner {
  std::shared_ptr<LantheConnection> link;
  bool relayed = false;
};

// One way to the peer: a connected link, or nothing (a failure is nothing too; an exception is
// taken as a failure).
using PathAttempt = std::function<rt::awaitable<std::optional<RaceWinner>>()>;

struct PathRaceSettings {
  std::chrono::milliseconds deadline{12'000};
  std::size_t winners_capacity = 16;
};

// Runs `attempts` and, for each address received on `learned`, `direct_to(address)`; returns the
// first link delivered. With none by the deadline `endpoint` (when given) is closed "race_failed"
// and the race fails with Timeout. No attempt outlives the call.
rt::awaitable<RaceWinner> race_paths(std::vector<PathAttempt> attempts,
                                     std::optional<rt::mpsc::Receiver<SocketAddress>> learned,
                                     std::function<PathAttempt(SocketAddress)> direct_to,
                                     std::optional<LantheEndpoint> endpoint, PathRaceSettings settings = {});

}  // namespace quarrin::lanthe

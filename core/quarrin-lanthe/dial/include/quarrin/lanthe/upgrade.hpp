#pragma once
// Moving a relayed link onto a direct path while the session is in use: at 3, 10 and 22 s after a
// relayed win the task punches toward the peer's direct addresses (and any address whose probe
// carries the pairing's token), connects to them from the dial's endpoint, checks the new link's
// key, runs the channel-0 handshake and checks it reaches the same peer, announces the new path on
// both links, swaps it into the session's link holder and retires the relayed link after a drain
// (30 s with streams open, 300 ms without), then tells the UDP relay the session is released. It
// never reports an error: every failure is a close reason and the next attempt, or the end.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarrin/lanthe/dial_types.hpp"
#include "quarrin/lanthe/handshake.hpp"
#include "quarrin/runtime/task.hpp"

namespace quarrin::lanthe {

struct UpgradeSettings {
  std::vector<std::chrono::milliseconds> schedule{std::chrono::seconds(3), std::chrono::seconds(10),
                                                  std::chrono::seconds(22)};
  std::chrono::milliseconds drain{30'000};
  std::chrono::milliseconds connect_limit{2'500};
  std::chrono::milliseconds burst_gap{80};
  std::chrono::milliseconds after_bursts{100};
  std::size_t max_targets = 12;
  HandshakeSettings handshake;
};

struct UpgradeArgs {
  std::optional<LantheEndpoint> endpoint;  // the dial's endpoint on the shared socket
  std::optional<MuxUdpHandle> mux;
  std::vector<SocketAddress> targets;
  std::uint64_t punch_token = 0;
  peer::crypto::PublicKey expected_key{};
  std::string expected_key_hex;
  std::string expected_device_id;
  HandshakeInput handshake;
  peer::SessionMode mode = peer::SessionMode::Control;
  std::optional<std::string> connect_pin;
  std::optional<std::pair<SocketAddress, std::string>> relay_release;  // UDP relay and its token
  std::shared_ptr<LinkSlot> link;
  std::shared_ptr<std::atomic<std::uint64_t>> active_streams;
  std::shared_ptr<rt::Notify> link_swapped;
  std::shared_ptr<std::atomic<bool>> upgraded;
  std::shared_ptr<RetiredLinks> retired_links;
  rt::CancellationToken cancel;
  std::shared_ptr<const StageCallback> on_stage;
};

// Starts the task on `ex`; the caller may detach the handle.
rt::JoinHandle<void> spawn_background_relay_to_p2p_upgrade(const rt::any_executor& ex, UpgradeArgs args,
                                                           UpgradeSettings settings = {});

// "Upgraded from Relay to DirectUrl (18.4ms)".
std::string path_upgraded_text(peer::ConnectionPath path, float rtt_ms);

// How long a replaced link is kept: the drain with streams open (at least 300 ms), else the drain
// clamped to 50..300 ms (300 ms for a drain of a second or more).
std::chrono::milliseconds retirement_drain(bool streams_open, std::chrono::milliseconds drain);

}  // namespace quarrin::lanthe

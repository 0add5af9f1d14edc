/*
 * Moves a session that runs over a relay onto a direct peer-to-peer link in the background. A loop
 * follows a schedule of attempts: each punches toward the candidate addresses, connects to them in
 * parallel, checks the winner's key, repeats the password handshake on it and announces the change
 * before the shared link is swapped. The replaced link then drains in a detached task and is
 * closed. One cancellation token ends the waits, the loop and the drain, and a link that an
 * attempt opened but could not use is closed with a reason.
 */
#include "quarrin/lanthe/upgrade.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <set>

#include "quarrin/base/log.hpp"
#include "quarrin/base/text.hpp"
#include "quarrin/lanthe/error.hpp"
#include "quarrin/lanthe/path.hpp"
#include "quarrin/lanthe/peer_error.hpp"
#include "quarrin/lanthe/relay/udp_relay.hpp"
#include "quarrin/peer/crypto/primitives.hpp"
#include "quarrin/runtime/mpsc.hpp"
#include "quarrin/runtime/race.hpp"
#include "quarrin/runtime/time.hpp"

namespace quarrin::lanthe {

namespace {

using namespace std::chrono_literals;

bool relayed(peer::ConnectionPath p) {
  return p == peer::ConnectionPath::RelayQuic || p == peer::ConnectionPath::RelayTcp443;
}

// False when `token` fired first.
rt::awaitable<bool> pause(rt::Clock::duration d, const rt::CancellationToken& token) {
  // A wait of zero or less does not suspend, so a schedule that begins at 0 starts its first
  // attempt at once unless the token has already fired.
  if (d <= rt::Clock::duration::zero()) co_return !token.is_cancelled();
  const bool slept = co_await rt::run_until_cancelled(token, rt::sleep(d));
  co_return slept && !token.is_cancelled();
}

// Arguments are taken by value because this coroutine is detached and outlives the attempt that
// spawned it.
rt::awaitable<void> retire(std::shared_ptr<LantheConnection> old, bool streams_open, std::chrono::milliseconds drain,
                           rt::CancellationToken cancel, std::shared_ptr<RetiredLinks> retired,
                           std::optional<std::pair<SocketAddress, std::string>> release) {
  const auto deadline = rt::Clock::now() + retirement_drain(streams_open, drain);
  if (streams_open) {
    // Keep reading its control channel so the peer's last words are taken; a disconnect or a
    // broken link ends the wait early.
    while (!cancel.is_cancelled() && !old->is_closed() && rt::Clock::now() < deadline) {
      bool stop = false;
      try {
        auto r = co_await rt::race(old->recv_control(), deadline, cancel);
        // Reaching the deadline or being cancelled ends the drain; control messages other than
        // Disconnect are read and dropped.
        if (r.end != rt::RaceEnd::Done) break;
        if (std::holds_alternative<peer::ControlMsg::Disconnect>(r.value->value)) stop = true;
      } catch (const TransportError&) {
        stop = true;
      }
      if (stop) break;
    }
  } else {
    (void)co_await rt::run_until_cancelled(cancel, rt::sleep_until(deadline));
  }
  old->close("upgraded-to-p2p");
  {
    std::lock_guard lock(retired->mu);
    std::erase(retired->links, old);
  }
  // A release string that is empty or longer than 255 bytes sends no unbind.
  if (release && !release->second.empty() && release->second.size() <= 255)
    send_udp_relay_unbind(release->first, release->second);
}

// One direct connect of an attempt; its link goes to `tx` (or is closed when nobody takes it).
rt::awaitable<void> connect_one(LantheEndpoint endpoint, SocketAddress target, std::optional<std::string> pin,
                                std::chrono::milliseconds limit,
                                rt::mpsc::Sender<std::shared_ptr<LantheConnection>> tx) {
  // Stays empty on a timeout or a transport error, so one check below covers both.
  std::optional<std::shared_ptr<LantheConnection>> link;
  try {
    link = co_await rt::timeout(limit, endpoint.connect(target, pin, classify_remote_path(target)));
  } catch (const TransportError&) {
  }
  if (!link || !*link) co_return;
  const bool taken = co_await tx.send(*link);
  // The send fails once connect_any has closed its receiver, which leaves this task as the link's
  // last owner with the duty to close it.
  if (!taken) (*link)->close("race_lost");
}

// State of one background upgrade. Attempts run one after another from run(), so `swapped` needs
// no lock.
struct Upgrade {
  UpgradeArgs a;
  UpgradeSettings s;
  bool swapped = false;

  // The end without a swap: a session still relayed gives up the endpoint.
  void give_up() {
    // After a swap the session's link belongs to this endpoint, and closing it would end the
    // session.
    if (swapped) return;
    auto current = a.link->get();
    if (current && relayed(current->path())) a.endpoint->close("p2p_upgrade_exhausted");
  }

  // Sends two bursts of probes, then returns the known targets plus the addresses from which
  // matching probes came. The result is empty when cancelled.
  rt::awaitable<std::vector<SocketAddress>> punch() {
    std::vector<SocketAddress> targets = a.targets;
    std::set<std::string> seen;
    for (const auto& t : targets) seen.insert(t.to_string());
    // Subscribed before the first burst, so that answers arriving while the bursts are still going
    // out are not missed.
    auto probes = a.mux->subscribe_punches();
    for (int burst = 0; burst < 2; ++burst) {
      for (const auto& t : targets) {
        try {
          co_await a.mux->send_punch_probe(t, a.punch_token, false);
        } catch (const TransportError&) {
        }
      }
      if (burst == 0) {
        const bool on = co_await pause(s.burst_gap, a.cancel);
        if (!on) co_return std::vector<SocketAddress>{};
      }
    }
    const bool on = co_await pause(s.after_bursts, a.cancel);
    if (!on) co_return std::vector<SocketAddress>{};
    for (;;) {
      auto p = probes.try_recv();
      // Lagging means some probes were dropped, yet later ones may still be queued, so reading
      // goes on until the queue is empty.
      if (p.is_lagged()) continue;
      if (!p.has_value()) break;
      const PunchProbeDatagram probe = p.value();
      if (probe.value != a.punch_token) continue;
      // An unflagged probe is answered with a flagged one, and flagged ones get no answer;
      // otherwise two peers would echo each other without end.
      if (!probe.flag) {
        try {
          co_await a.mux->send_punch_probe(probe.from, a.punch_token, true);
        } catch (const TransportError&) {
        }
      }
      // The sender's address can differ from the advertised candidates behind a NAT, so it becomes
      // a target too. With 3 targets and a cap of 4, the first new sender is added and the next is
      // not.
      if (seen.insert(probe.from.to_string()).second && targets.size() < s.max_targets) targets.push_back(probe.from);
    }
    co_return targets;
  }

  // The first target that connects; nothing when none does (or when cancelled: see a.cancel).
  rt::awaitable<std::shared_ptr<LantheConnection>> connect_any(const std::vector<SocketAddress>& targets) {
    const auto ex = co_await boost::asio::this_coro::executor;
    // One slot per target lets every connect deliver its link without waiting for the reader; the
    // minimum of 1 covers an empty target list.
    auto [tx, rx] = rt::mpsc::channel<std::shared_ptr<LantheConnection>>(std::max<std::size_t>(targets.size(), 1));
    rt::TaskSet tasks(ex);
    for (const auto& target : targets)
      tasks.spawn(connect_one(*a.endpoint, target, a.connect_pin, s.connect_limit, tx));
    // Drops this function's own sender. While it lived, recv() would keep waiting even after every
    // connect had failed.
    tx = {};
    auto got = co_await rt::run_until_cancelled(a.cancel, rx.recv());
    // The order matters: closing first makes later sends fail, shutdown then ends the tasks, and
    // the drain below finds links queued before the close.
    rx.close();
    co_await tasks.shutdown();
    for (;;) {
      auto late = rx.try_recv();
      if (!late.has_value()) break;
      late.value()->close("race_lost");
    }
    if (!got || !*got) co_return nullptr;
    co_return std::move(**got);
  }

  // One attempt; true when the task is over (swapped, cancelled or nothing left to upgrade).
  rt::awaitable<bool> attempt() {
    auto current = a.link->get();
    // The session may have ended or become direct since the last attempt, and then there is
    // nothing to upgrade.
    if (!current || current->is_closed() || !relayed(current->path())) co_return true;
    const auto targets = co_await punch();
    if (a.cancel.is_cancelled()) co_return true;
    auto fresh = co_await connect_any(targets);
    if (a.cancel.is_cancelled()) {
      if (fresh) fresh->close("session_closed");
      co_return true;
    }
    if (!fresh) co_return false;

    const auto& key = fresh->peer_public_key();
    // The link's own key is compared before the password handshake begins, ignoring the case of
    // the hex digits.
    if (!key || !text::iequals_ascii(peer::crypto::to_hex(*key), a.expected_key_hex)) {
      fresh->close("upgrade_ed25519_mismatch");
      co_return false;
    }
    std::optional<CompletedSpakeHandshake> done;
    try {
      // A failed handshake costs this attempt but not the task; the next offset in the schedule
      // tries again.
      done = co_await run_spake2_client_handshake(*fresh, a.handshake, a.mode, s.handshake);
    } catch (const LantheError&) {
    }
    if (!done) {
      fresh->close("upgrade_auth_failed");
      co_return false;
    }
    if (done->peer_pubkey != a.expected_key || done->peer_device_id != a.expected_device_id ||
        !text::iequals_ascii(peer::crypto::to_hex(done->peer_pubkey), a.expected_key_hex)) {
      fresh->close("upgrade_identity_mismatch");
      co_return false;
    }
    if (a.cancel.is_cancelled()) {
      fresh->close("session_closed");
      co_return true;
    }
    // The notice goes over the new link before the swap, so a link that cannot carry it is dropped
    // while the relayed session stays in place.
    const float rtt = fresh->stats().rtt_ms;
    const peer::ControlMsg notice{peer::ControlMsg::PathUpgradeNotice{fresh->path(), rtt}};
    bool announced = true;
    try {
      (void)co_await fresh->send_control(notice);
    } catch (const TransportError&) {
      announced = false;
    }
    if (!announced) {
      fresh->close("upgrade_notice_failed");
      co_return false;
    }
    const bool streams_open = a.active_streams && a.active_streams->load() > 0;
    // The awaits above took time, so the current link is tested again at the moment of
    // replacement; if it is closed or already direct, the new link is surplus.
    auto old = a.link->replace_if([](const LantheConnection& c) { return !c.is_closed() && relayed(c.path()); }, fresh);
    if (!old) {
      fresh->close("upgrade_obsolete");
      co_return true;
    }
    swapped = true;
    try {
      (void)co_await old->send_control(notice);
    } catch (const TransportError&) {
    }
    // Stored before the waiters are woken, so that they find the flag set.
    a.upgraded->store(true);
    a.link_swapped->notify_waiters();
    log::get("quarrin_daemon::peer")
        ->info("Quarrin background Relay -> P2P hot upgrade succeeded path={} rtt_ms={:.1f}",
               peer::diagnostic_name(fresh->path()), rtt);
    emit(path_upgraded_text(fresh->path(), rtt));
    {
      // Listed before retire() is spawned, because that task erases the entry; the other order
      // could leave it in the list.
      std::lock_guard lock(a.retired_links->mu);
      a.retired_links->links.push_back(old);
    }
    const auto ex = co_await boost::asio::this_coro::executor;
    rt::spawn(ex, retire(old, streams_open, s.drain, a.cancel, a.retired_links, a.relay_release)).detach();
    co_return true;
  }

  void emit(const std::string& text) const {
    if (a.on_stage && *a.on_stage) (*a.on_stage)("path_upgraded", text);
  }

  rt::awaitable<void> run() {
    std::chrono::milliseconds previous{0};
    for (const auto offset : s.schedule) {
      // Offsets count from the start, so 0 s, 2 s and 5 s give waits of 0, 2 and 3 s. Time spent
      // inside attempts is not subtracted, and an offset below its predecessor waits 0.
      const auto wait = std::max(offset - previous, std::chrono::milliseconds(0));
      previous = offset;
      const bool on = co_await pause(wait, a.cancel);
      if (!on) break;
      const bool over = co_await attempt();
      if (over) break;
    }
    give_up();
  }
};

}  // namespace

// With open streams the drain is at least 300 ms: 100 ms becomes 300 and 5 s stays 5 s. Without
// them it lies between 50 and 300 ms: 20 ms becomes 50, 200 ms stays, and 5 s becomes 300.
std::chrono::milliseconds retirement_drain(bool streams_open, std::chrono::milliseconds drain) {
  if (streams_open) return std::max(drain, std::chrono::milliseconds(300));
  if (drain >= 1s) return 300ms;
  return std::clamp(drain, std::chrono::milliseconds(50), std::chrono::milliseconds(300));
}

std::string path_upgraded_text(peer::ConnectionPath path, float rtt_ms) {
  char rtt[32];
  std::snprintf(rtt, sizeof rtt, "%.1f", static_cast<double>(rtt_ms));
  return "Upgraded from Relay to " + std::string(peer::diagnostic_name(path)) + " (" + rtt + "ms)";
}

rt::JoinHandle<void> spawn_background_relay_to_p2p_upgrade(const rt::any_executor& ex, UpgradeArgs args,
                                                           UpgradeSettings settings) {
  // The coroutines work through `this`, so the lambda shares ownership of the state.
  auto task = std::make_shared<Upgrade>(Upgrade{std::move(args), std::move(settings)});
  return rt::spawn(ex, [task]() -> rt::awaitable<void> { co_await task->run(); });
}

}  // namespace quarrin::lanthe

#include "hub.hpp"

#include <boost/asio/this_coro.hpp>
#include <ctime>
#include <deque>
#include <iostream>

#include "quarrin/base/text.hpp"
#include "quarrin/lanthe/dial.hpp"
#include "quarrin/lanthe/error.hpp"
#include "quarrin/lanthe/hub_state.hpp"
#include "quarrin/lanthe/relay/tcp_mux.hpp"
#include "quarrin/lanthe/relay/udp_relay.hpp"
#include "quarrin/lanthe/relay/wss.hpp"
#include "quarrin/lanthe/sidechannel.hpp"
#include "quarrin/peer/codec.hpp"
#include "quarrin/peer/crypto/envelope.hpp"
#include "quarrin/peer/crypto/error.hpp"
#include "quarrin/peer/ids.hpp"
#include "quarrin/runtime/sync.hpp"
#include "quarrin/runtime/task.hpp"
#include "quarrin/runtime/time.hpp"

namespace quarrin::host_double {

namespace {

using namespace std::chrono_literals;
using lanthe::SocketAddress;
using Msg = peer::SignalingMsg;

// The action word a publication's slot signature covers.
constexpr std::string_view kPublishAction = "publish";

void warn(const std::string& line) { std::cerr << "quarrin-peer-host-double: " << line << std::endl; }

SocketAddress from_peer(const peer::SocketAddr& a) {
  if (auto s = SocketAddress::parse(a.to_string())) return *s;
  return SocketAddress();
}

struct Slot {
  std::string tag_hex;
  peer::crypto::BlindCodeSecrets secrets;
  bool reusable = false;
  bool consumed = false;
  bool acked = false;
  std::optional<std::int64_t> server_time;  // a clock-skew refusal to follow
  std::string bundle_b64;
};

}  // namespace

struct HubClient::State {
  HubSetup setup;
  SocketAddress hub;
  std::optional<lanthe::LantheEndpoint> signal_endpoint;  // when signalling from a socket of its own
  std::optional<lanthe::MuxUdpHandle> signal_mux;
  mutable std::mutex mu;
  std::vector<Slot> slots;
  std::deque<peer::crypto::SignalingV2ReplyKey> reply_keys;
  bool v1_mode = false;
  std::int64_t offset = 0;
  rt::Notify answered;
  rt::TaskSet tasks;

  explicit State(rt::any_executor ex) : tasks(std::move(ex)) {}

  std::int64_t now() const { return static_cast<std::int64_t>(std::time(nullptr)) + offset; }

  rt::awaitable<void> send(const Msg& msg) {
    const std::string json = peer::to_json(msg);
    std::vector<std::uint8_t> envelope;
    bool v1;
    {
      std::lock_guard lock(mu);
      v1 = v1_mode || !lanthe::is_valid_ed25519_pubkey_hex(setup.options.hub_key);
    }
    if (v1) {
      envelope = peer::crypto::seal_signaling_envelope(peer::crypto::as_bytes(json), setup.options.hub_key);
    } else {
      auto sealed = peer::crypto::seal_signaling_envelope_v2(peer::crypto::as_bytes(json), setup.options.hub_key);
      envelope = std::move(sealed.envelope);
      std::lock_guard lock(mu);
      reply_keys.push_back(std::move(sealed.reply_key));
      if (reply_keys.size() > 16) reply_keys.pop_front();
    }
    std::vector<std::uint8_t> datagram = lanthe::build_signal_datagram(envelope);
    co_await signal_mux->send_raw(hub, std::move(datagram));
  }

  Msg publication(const Slot& s, std::int64_t ts) const {
    Msg::PublishCodeSlot p;
    p.lookup_tag_hex = s.tag_hex;
    p.encrypted_bundle_b64 = s.bundle_b64;
    p.ttl_secs = 600;
    p.timestamp_unix = ts;
    p.reusable = s.reusable;
    p.slot_auth_pk_hex = s.secrets.slot_pubkey_hex;
    p.slot_auth_sig_hex = s.secrets.sign_slot_action(kPublishAction, static_cast<std::uint64_t>(ts),
                                                     peer::crypto::as_bytes(s.bundle_b64));
    return Msg{p};
  }

  // Publishes every slot that is not consumed until the hub acknowledged it (at most `limit`).
  rt::awaitable<bool> publish_all(rt::Clock::duration limit) {
    const auto deadline = rt::Clock::now() + limit;
    {
      std::lock_guard lock(mu);
      for (auto& s : slots) s.acked = false;
    }
    int silent = 0;
    while (rt::Clock::now() < deadline) {
      std::vector<Msg> due;
      {
        std::lock_guard lock(mu);
        for (auto& s : slots) {
          if (s.server_time) {
            offset = *s.server_time - static_cast<std::int64_t>(std::time(nullptr));
            s.server_time.reset();
          }
        }
        for (const auto& s : slots)
          if (!s.acked && !s.consumed) due.push_back(publication(s, now()));
      }
      if (due.empty()) co_return true;
      auto waiting = answered.notified();
      for (const auto& m : due) {
        try {
          co_await send(m);
        } catch (const lanthe::TransportError&) {
        }
      }
      const bool heard = co_await rt::timeout(1s, std::move(waiting));
      if (!heard && ++silent % 2 == 1) {
        // A hub that ignores version 2 gets version 1.
        std::lock_guard lock(mu);
        v1_mode = !v1_mode;
      }
    }
    co_return false;
  }

  void on_ack(const Msg::PublishCodeSlotAck& ack) {
    std::lock_guard lock(mu);
    for (auto& s : slots) {
      if (!ack.lookup_tag_hex || !text::iequals_ascii(*ack.lookup_tag_hex, s.tag_hex)) continue;
      if (ack.ok)
        s.acked = true;
      else if (ack.error && ack.error->find("clock_skew") != std::string::npos && ack.server_time_unix)
        s.server_time = ack.server_time_unix;
    }
    answered.notify_waiters();
  }

  void on_match(const Msg::CodeSlotMatched& m) {
    std::optional<peer::BlindPeerBundle> claimant;
    std::uint64_t token = 0;
    {
      std::lock_guard lock(mu);
      Slot* slot = nullptr;
      for (auto& s : slots)
        if (text::iequals_ascii(s.tag_hex, m.lookup_tag_hex)) slot = &s;
      if (!slot) return;
      if (!slot->reusable) slot->consumed = true;
      token = lanthe::punch_token_of(slot->secrets.lookup_tag);
      try {
        auto opened = slot->secrets.decrypt_signal_bundle(m.peer_encrypted_bundle_b64);
        auto parsed = peer::from_json<peer::BlindPeerBundle>(
            std::string_view(reinterpret_cast<const char*>(opened.data()), opened.size()));
        if (parsed) claimant = std::move(parsed).value();
      } catch (const peer::crypto::CryptoError&) {
      }
    }
    if (setup.claimed) setup.claimed();
    const Options& o = setup.options;
    const std::string relay_token(text::trim(m.relay_session_token));
    if (o.offers("punch")) {
      std::vector<SocketAddress> targets;
      if (claimant)
        for (const auto& c : claimant->candidates) targets.push_back(from_peer(c.addr));
      targets.push_back(from_peer(m.peer_reflexive_addr));
      std::erase_if(targets, [](const SocketAddress& a) { return a.port() == 0 || a.is_unspecified(); });
      tasks.spawn([mux = *setup.mux, targets, token]() -> rt::awaitable<void> {
        for (const auto wait : {0ms, 80ms, 220ms, 450ms}) {
          co_await rt::sleep(wait);
          for (const auto& t : targets) {
            try {
              co_await mux.send_punch_probe(t, token, false);
            } catch (const lanthe::TransportError&) {
            }
          }
        }
      });
    }
    const SocketAddress udp_relay = from_peer(m.relay_udp_addr);
    if (o.offers("udp-relay") && udp_relay.port() != 0 && !relay_token.empty()) {
      tasks.spawn([this, udp_relay, relay_token]() -> rt::awaitable<void> {
        const auto ex = co_await boost::asio::this_coro::executor;
        std::optional<lanthe::LantheEndpoint> endpoint;
        try {
          const lanthe::LantheConfig config;
          endpoint = co_await lanthe::listen_via_udp_relay(ex, udp_relay, relay_token, setup.identity, config);
        } catch (const lanthe::TransportError& e) {
          warn(std::string("UDP relay: ") + e.what());
        }
        if (endpoint) setup.serve_endpoint(*endpoint);
      });
    }
    const SocketAddress tcp_relay = from_peer(m.relay_tcp_addr);
    if (o.offers("wss-relay") && tcp_relay.port() != 0 && !relay_token.empty()) {
      tasks.spawn([this, tcp_relay, relay_token]() -> rt::awaitable<void> {
        const auto ex = co_await boost::asio::this_coro::executor;
        std::optional<lanthe::TlsTcpConnection> conn;
        const std::string url = "ws://" + tcp_relay.to_string() + "/ws/relay";
        auto roots = lanthe::public_root_cert_store();
        try {
          auto accepting = lanthe::accept_via_wss_relay_with_root_store(ex, url, relay_token, setup.identity, roots);
          conn = co_await rt::timeout(30s, std::move(accepting));
        } catch (const lanthe::TransportError& e) {
          warn(std::string("TCP relay: ") + e.what());
        }
        if (conn) setup.serve_link(lanthe::lanthe_connection_from_tls_tcp(ex, std::move(*conn), false, {}));
      });
    }
  }

  rt::awaitable<void> listen(rt::broadcast::Receiver<lanthe::SignalDatagram> signals) {
    for (;;) {
      auto got = co_await signals.recv();
      if (got.is_lagged()) continue;
      if (!got.has_value()) co_return;
      const lanthe::SignalDatagram d = got.value();
      if (!(d.from.unmapped() == hub.unmapped()) || !d.payload) continue;
      std::vector<peer::crypto::SignalingV2ReplyKey> keys;
      {
        std::lock_guard lock(mu);
        keys.assign(reply_keys.begin(), reply_keys.end());
      }
      auto decoded = lanthe::decode_encrypted_signal_reply_strict(*d.payload, setup.options.hub_key, "", keys, true);
      if (!decoded) continue;
      if (const auto* ack = std::get_if<Msg::PublishCodeSlotAck>(&decoded->first.value))
        on_ack(*ack);
      else if (const auto* m = std::get_if<Msg::CodeSlotMatched>(&decoded->first.value))
        on_match(*m);
    }
  }
};

namespace {
// Publications are kept fresh; a consumed code is never published again.
rt::awaitable<void> keep_published(std::weak_ptr<HubClient::State> weak) {
  for (;;) {
    co_await rt::sleep(30s);
    auto s = weak.lock();
    if (!s) co_return;
    const bool done = co_await s->publish_all(5s);
    (void)done;
  }
}
}  // namespace

rt::awaitable<std::shared_ptr<HubClient>> HubClient::start(HubSetup setup) {
  const auto ex = co_await boost::asio::this_coro::executor;
  auto st = std::make_shared<State>(ex);
  st->setup = std::move(setup);
  const Options& o = st->setup.options;
  const auto hub = lanthe::SocketAddress::parse(o.hub);
  if (!hub) throw std::runtime_error("--hub needs an address and port, e.g. 127.0.0.1:28416");
  st->hub = *hub;
  if (o.offers("direct")) {
    st->signal_mux = st->setup.mux;
  } else {
    auto [endpoint, mux] =
        lanthe::LantheEndpoint::bind_dual_mux(ex, *SocketAddress::parse("127.0.0.1:0"), st->setup.identity, {});
    st->signal_endpoint = endpoint;
    st->signal_mux = mux;
  }

  // The bundle the claimants get: our key and, when direct links are offered, our address.
  const auto& identity = *st->setup.identity;
  const std::string device_id = peer::DeviceId::from_pubkey(identity.public_key_bytes()).str();
  peer::BlindPeerBundle bundle;
  bundle.device_id = peer::DeviceId(device_id);
  bundle.pubkey_hex = identity.public_key_hex();
  bundle.os = o.os == "windows" ? peer::OsKind::Windows : o.os == "macos" ? peer::OsKind::Macos : peer::OsKind::Linux;
  bundle.hostname = "quarrin-host-double";
  if (o.offers("direct"))
    if (auto a = peer::SocketAddr::parse(st->setup.endpoint->local_addr().to_string()))
      bundle.candidates.push_back(peer::IceCandidate{*a, peer::CandidateKind::Lan, 1200});
  const std::string bundle_json = peer::to_json(bundle);

  auto make_slot = [&](peer::crypto::BlindCodeSecrets secrets, bool reusable) {
    Slot s;
    s.tag_hex = peer::crypto::to_hex(secrets.lookup_tag);
    s.bundle_b64 = secrets.encrypt_signal_bundle(peer::crypto::as_bytes(bundle_json));
    s.secrets = std::move(secrets);
    s.reusable = reusable;
    return s;
  };
  const std::string realm = o.hub_key;
  try {
    st->slots.push_back(make_slot(peer::crypto::derive_unattended_slot_secrets(device_id, o.passcode, realm), true));
  } catch (const peer::crypto::CryptoError& e) {
    warn(std::string("no device slot: ") + e.what());
  }
  if (!o.code.empty()) {
    try {
      st->slots.push_back(
          make_slot(peer::crypto::derive_blind_code_secrets_with_password(o.code, o.passcode, realm), false));
    } catch (const peer::crypto::CryptoError& e) {
      warn(std::string("no code slot: ") + e.what());
    }
  }

  st->tasks.spawn(st->listen(st->signal_mux->subscribe_signals()));
  const bool published = co_await st->publish_all(10s);
  if (!published) warn("the hub did not acknowledge every slot");
  st->tasks.spawn(keep_published(st));
  co_return std::make_shared<HubClient>(st);
}

std::optional<std::string> HubClient::password_for(const peer::ControlMsg::Hello& hello) const {
  std::lock_guard lock(state_->mu);
  for (const auto& s : state_->slots) {
    const bool named =
        (hello.blind_lookup_tag_hex && text::iequals_ascii(*hello.blind_lookup_tag_hex, s.tag_hex)) ||
        (hello.unattended_lookup_tag_hex && text::iequals_ascii(*hello.unattended_lookup_tag_hex, s.tag_hex));
    if (named) return std::string(s.secrets.spake2_secret_hex.view());
  }
  return std::nullopt;
}

}  // namespace quarrin::host_double

// The dial through a hub's code slot: resolve the hub, bind one endpoint on a shared UDP socket,
// gather our candidates, claim the slot with our sealed bundle, open and check the host's, race
// every way to the host, and authenticate the winner on channel 0.
#include <arpa/inet.h>

#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <set>

#include "ascii_text.hpp"
#include "quarrin/base/text.hpp"
#include "quarrin/lanthe/dial.hpp"
#include "quarrin/lanthe/dial_helpers.hpp"
#include "quarrin/lanthe/host_port.hpp"
#include "quarrin/lanthe/node_import.hpp"
#include "quarrin/lanthe/path.hpp"
#include "quarrin/lanthe/relay/tcp_mux.hpp"
#include "quarrin/lanthe/relay/udp_relay.hpp"
#include "quarrin/runtime/blocking.hpp"
#include "quarrin/peer/codec.hpp"
#include "quarrin/peer/crypto/error.hpp"
#include "quarrin/peer/crypto/primitives.hpp"
#include "quarrin/runtime/race.hpp"
#include "quarrin/runtime/sync.hpp"
#include "quarrin/runtime/time.hpp"

namespace quarrin::lanthe {

namespace {

using namespace std::chrono_literals;

SocketAddress from_peer(const peer::SocketAddr& a) {
  if (auto s = SocketAddress::parse(a.to_string())) return *s;
  return SocketAddress();
}
std::optional<peer::SocketAddr> to_peer(const SocketAddress& a) { return peer::SocketAddr::parse(a.to_string()); }

bool usable(const SocketAddress& a) { return a.port() != 0 && !a.is_unspecified(); }

bool is_loopback(const SocketAddress& a) {
  const SocketAddress u = a.unmapped();
  if (u.is_v6()) return u.ip_string() == "::1";
  return (ntohl(u.as_v4().sin_addr.s_addr) >> 24) == 127;
}

bool near_target(const SocketAddress& a) {
  const SocketAddress u = a.unmapped();
  if (u.is_v6()) return true;
  return classify_remote_path(u) == peer::ConnectionPath::LanDirect;
}

// The endpoint closes with `reason` and the dial fails with `error`.
[[noreturn]] void fail(const LantheEndpoint& endpoint, std::string_view reason, const LantheError& error) {
  endpoint.close(reason);
  throw error;
}

struct Relays {
  std::vector<SocketAddress> allowed;
  std::optional<SocketAddress> configured;
};

Relays relay_rules(const std::vector<SocketAddress>& relays, const std::vector<SocketAddress>& signals, bool builtin,
                   const SocketAddress& hub) {
  const bool enforce_public = builtin && !is_loopback(hub);
  Relays out;
  std::set<std::string> seen;
  auto add = [&](const SocketAddress& a) {
    const SocketAddress u = unmap_v4(a);
    if (u.is_unspecified()) return;
    if (enforce_public && is_non_public_ip(u)) return;
    if (seen.insert(u.ip_string()).second) out.allowed.push_back(*SocketAddress::parse_ip(u.ip_string(), 0));
  };
  for (const auto& r : relays) add(r);
  for (const auto& s : signals) add(s);
  if (!relays.empty()) {
    const SocketAddress first = unmap_v4(relays.front());
    if (!first.is_unspecified() && first.port() != 0 && !(enforce_public && is_non_public_ip(first)))
      out.configured = first;
  }
  return out;
}

std::string relay_tls_name(const std::string& signal_addr, const std::string& fallback) {
  const auto parsed = parse_host_port(signal_addr, kDefaultSignalPort);
  if (!parsed) return fallback;
  const std::string& host = parsed.value().host;
  if (SocketAddress::parse_ip(host, 0) || host.find('.') == std::string::npos) return fallback;
  return host;
}

// The race's attempts, made outside any coroutine (GCC 12 mis-copies a closure with by-value
// captures made inside one).
PathAttempt direct_attempt(LantheEndpoint endpoint, std::optional<std::string> pin, SocketAddress to,
                           std::chrono::milliseconds delay, std::chrono::milliseconds limit) {
  return [endpoint, pin, to, delay, limit]() -> rt::awaitable<std::optional<RaceWinner>> {
    if (delay > 0ms) co_await rt::sleep(delay);
    auto link = co_await rt::timeout(limit, endpoint.connect(to, pin, classify_remote_path(to)));
    if (!link || !*link) co_return std::nullopt;
    co_return RaceWinner{*link, false};
  };
}

std::function<PathAttempt(SocketAddress)> learned_direct_attempts(LantheEndpoint endpoint,
                                                                  std::optional<std::string> pin,
                                                                  std::chrono::milliseconds limit) {
  return [endpoint, pin, limit](SocketAddress to) { return direct_attempt(endpoint, pin, to, 0ms, limit); };
}

// Rounds of probes to every direct target; it never delivers a link.
PathAttempt punch_sender(MuxUdpHandle mux, std::vector<SocketAddress> targets, std::uint64_t token,
                         std::vector<std::chrono::milliseconds> waits) {
  return [mux, targets, token, waits]() -> rt::awaitable<std::optional<RaceWinner>> {
    for (const auto wait : waits) {
      if (wait > 0ms) co_await rt::sleep(wait);
      for (const auto& t : targets) {
        try {
          co_await mux.send_punch_probe(t, token, false);
        } catch (const TransportError&) {
        }
      }
    }
    co_return std::nullopt;
  };
}

// Answers the host's probes and reports where new ones came from.
PathAttempt punch_listener(MuxUdpHandle mux, std::uint64_t token, std::vector<SocketAddress> targets,
                           rt::mpsc::Sender<SocketAddress> learned) {
  auto probes = std::make_shared<rt::broadcast::Receiver<PunchProbeDatagram>>(mux.subscribe_punches());
  return [mux, probes, token, targets, learned]() -> rt::awaitable<std::optional<RaceWinner>> {
    std::set<std::string> reported;
    for (const auto& t : targets) reported.insert(t.to_string());
    for (;;) {
      auto p = co_await probes->recv();
      if (p.is_lagged()) continue;
      if (!p.has_value()) break;
      const PunchProbeDatagram probe = p.value();
      if (probe.value != token) continue;
      if (!probe.flag) {
        try {
          co_await mux.send_punch_probe(probe.from, token, true);
        } catch (const TransportError&) {
        }
      }
      if (reported.insert(probe.from.to_string()).second) (void)learned.try_send(probe.from);
    }
    co_return std::nullopt;
  };
}

PathAttempt udp_relay_attempt(rt::any_executor ex, SocketAddress relay, std::string token, Identity identity,
                              std::optional<std::string> pin, std::shared_ptr<rt::Notify> failed,
                              std::chrono::milliseconds delay, std::chrono::milliseconds limit) {
  return [ex, relay, token, identity, pin, failed, delay, limit]() -> rt::awaitable<std::optional<RaceWinner>> {
    co_await rt::sleep(delay);
    std::optional<std::shared_ptr<LantheConnection>> link;
    const LantheConfig config;
    try {
      auto connecting = connect_via_udp_relay(ex, relay, token, identity, pin, config);
      link = co_await rt::timeout(limit, std::move(connecting));
    } catch (const TransportError&) {
    }
    if (!link || !*link) {
      failed->notify_one();
      co_return std::nullopt;
    }
    co_return RaceWinner{*link, true};
  };
}

// Why the TCP relay path failed, for the dial's error when no path won.
struct RelayFailure {
  std::mutex mu;
  std::string text;
  void set(std::string why) {
    std::lock_guard lock(mu);
    text = std::move(why);
  }
  std::string get() {
    std::lock_guard lock(mu);
    return text;
  }
};

struct TcpRelayRoute {
  rt::any_executor ex;
  std::optional<std::string> wss_url;
  std::optional<SocketAddress> tcp_relay;
  std::string token;
  std::string tls_name;
  std::optional<std::string> pin;
  Identity identity;
  std::shared_ptr<const RootCertStore> roots;
  std::function<std::shared_ptr<const RootCertStore>()> roots_source;
  std::shared_ptr<RelayFailure> failure;
  std::shared_ptr<const StageCallback> on_stage;
  std::shared_ptr<rt::Notify> udp_failed;
  std::chrono::milliseconds limit;
  std::chrono::milliseconds delay;
};

rt::awaitable<TlsTcpConnection> tcp_relay_connect(TcpRelayRoute r) {
  if (r.wss_url) {
    std::shared_ptr<const RootCertStore> anchors = r.roots;
    // A store of the user's own is read again for each connect (it reads files).
    if (r.roots_source) anchors = co_await rt::spawn_blocking(r.roots_source);
    if (!anchors) anchors = public_root_cert_store();
    co_return co_await connect_via_wss_relay_with_root_store(r.ex, r.pin, *r.wss_url, r.token, r.identity,
                                                             std::move(anchors), std::nullopt);
  }
  co_return co_await connect_via_tcp_relay(r.ex, r.pin, *r.tcp_relay, r.token, r.tls_name, r.identity, std::nullopt,
                                           true);
}

// After its delay, or at once when the UDP relay gave up: the WebSocket relay when the hub has a
// URL, else its TCP relay.
PathAttempt tcp_relay_attempt(TcpRelayRoute route) {
  return [route]() -> rt::awaitable<std::optional<RaceWinner>> {
    if (route.delay > 0ms) {
      const std::size_t first = co_await rt::first_of(route.udp_failed->notified(), rt::sleep(route.delay));
      (void)first;
    }
    std::optional<TlsTcpConnection> tls;
    try {
      auto connecting = tcp_relay_connect(route);
      tls = co_await rt::timeout(route.limit, std::move(connecting));
    } catch (const TransportError& e) {
      route.failure->set(e.text());
      // Told at once: a caller with a shorter wait than the race's still learns why.
      emit_stage(route.on_stage, "relay_refused", "WSS-443 Blind Relay: " + e.text());
    }
    if (!tls) co_return std::nullopt;
    co_return RaceWinner{lanthe_connection_from_tls_tcp(route.ex, std::move(*tls), true, LantheConfig{}), true};
  };
}

}  // namespace

std::uint64_t punch_token_of(const peer::crypto::Digest32& lookup_tag) {
  const auto digest = peer::crypto::blake3_256(lookup_tag);
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | digest[static_cast<std::size_t>(i)];
  return v;
}

rt::awaitable<EstablishedLantheSession> dial_via_blind_slot(BlindDialParams params, DialSettings settings) {
  const LantheServerNode& node = params.node;
  const BlindRaceSettings& race = settings.blind;
  HubSignalState& hub_state = *settings.hub_state;

  // The hub's signal address, and its relay when it has one.
  const auto signal = parse_host_port(node.signal_addr, kDefaultSignalPort);
  if (!signal) throw LantheError::invalid_config("invalid signal_addr: " + signal.error().message());
  auto resolving = resolve_all_socket_addrs(signal.value().host, signal.value().port);
  auto signals_resolved = co_await rt::timeout(settings.dns_wait, std::move(resolving));
  if (!signals_resolved)
    throw LantheError::timeout("DNS lookup timed out for Sorvane signal server '" + signal.value().host + "'");
  const SocketAddress hub = unmap_v4(signals_resolved->front());
  std::vector<SocketAddress> relays_resolved;
  if (!detail::trim_ascii(node.relay_addr).empty()) {
    const auto relay = parse_host_port(node.relay_addr, kDefaultRelayPort);
    if (!relay) throw LantheError::invalid_config("invalid relay_addr: " + relay.error().message());
    try {
      auto r =
          co_await rt::timeout(settings.dns_wait, resolve_all_socket_addrs(relay.value().host, relay.value().port));
      if (r) relays_resolved = std::move(*r);
    } catch (const LantheError&) {
    }
  }
  const Relays rules = relay_rules(relays_resolved, *signals_resolved, !node.is_custom, hub);

  // One endpoint on a shared socket: the hub, the host's probes and our links all see its port.
  const auto ex = co_await boost::asio::this_coro::executor;
  std::optional<LantheEndpoint> bound;
  std::optional<MuxUdpHandle> bound_mux;
  try {
    auto pair = LantheEndpoint::bind_dual_mux(ex, *SocketAddress::parse(hub.is_v6() ? "[::]:0" : "0.0.0.0:0"),
                                              params.identity, LantheConfig{});
    bound = pair.first;
    bound_mux = pair.second;
  } catch (const TransportError&) {
  }
  if (!bound) {
    try {
      auto pair =
          LantheEndpoint::bind_dual_mux(ex, *SocketAddress::parse("0.0.0.0:0"), params.identity, LantheConfig{});
      bound = pair.first;
      bound_mux = pair.second;
    } catch (const TransportError& e) {
      throw LantheError::transport(e.what());
    }
  }
  const LantheEndpoint endpoint = *bound;
  const MuxUdpHandle mux = *bound_mux;
  std::uint16_t local_port = 0;
  try {
    local_port = endpoint.local_addr().port();
  } catch (const TransportError&) {
  }
  emit_stage(params.on_stage, "signaling", "Probing NAT candidates & claiming encrypted blind slot...");

  // Our candidates: interface addresses on our port, then what the hub's STUN answer saw.
  peer::BlindPeerBundle own;
  own.device_id = peer::DeviceId::from_pubkey(params.identity->public_key_bytes());
  own.pubkey_hex = params.identity->public_key_hex();
  own.os = peer::OsKind::Linux;
  own.hostname = local_hostname_label();
  std::set<std::string> listed;
  auto add_candidate = [&](const SocketAddress& a, peer::CandidateKind kind, std::uint32_t priority) {
    if (!listed.insert(a.to_string()).second) return;
    if (auto p = to_peer(a)) own.candidates.push_back(peer::IceCandidate{*p, kind, priority});
  };
  if (local_port != 0) {
    for (const auto& ip : discover_local_lan_ips(hub, race.v4_probe)) {
      const auto a = *SocketAddress::parse_ip(ip.ip_string(), local_port);
      add_candidate(a, a.is_v6() ? peer::CandidateKind::Ipv6Global : peer::CandidateKind::Lan, a.is_v6() ? 1120 : 1200);
    }
  }
  own.nat_type = peer::NatType::Unknown;
  try {
    const auto mapped = co_await mux.probe_stun(hub, race.stun_wait);
    add_candidate(unmap_v4(mapped.first), peer::CandidateKind::ServerReflexive, 850);
    own.nat_type = peer::NatType::PortRestrictedCone;
  } catch (const TransportError&) {
  }

  std::string own_sealed;
  try {
    SecretString json = SecretString::take(peer::to_json(own));
    own_sealed = params.secrets->encrypt_signal_bundle(peer::crypto::as_bytes(json.view()));
  } catch (const peer::crypto::CryptoError& e) {
    throw LantheError::signaling(e.what());
  }

  // The claim.
  auto signals = mux.subscribe_signals();
  ClaimInput claim;
  claim.hub = hub;
  claim.mux = mux;
  claim.hub_key = node.server_pubkey_hex;
  claim.secrets = params.secrets;
  claim.lookup_tag_hex = params.lookup_tag_hex;
  claim.bundle_b64 = own_sealed;
  claim.hub_label = effective_display_name(node);
  claim.cancel = params.cancel;
  if (node.access_key && !text::trim(node.access_key->view()).empty())
    claim.access_key = SecretString(text::trim(node.access_key->view()));
  claim.custom = node.is_custom;
  std::optional<ClaimedSlot> claimed;
  std::optional<LantheError> claim_error;
  try {
    claimed = co_await claim_blind_slot_with_retry(std::move(claim), signals, hub_state, settings.claim);
  } catch (const LantheError& e) {
    claim_error = e;
  }
  if (claim_error) fail(endpoint, "claim_failed", *claim_error);
  const auto& matched = claimed->matched;
  const bool via_tcp = claimed->via_tcp;

  // The host's bundle: it must open, parse, carry a key of the device asked for and any pin.
  peer::BlindPeerBundle host;
  {
    std::vector<std::uint8_t> opened;
    try {
      opened = params.secrets->decrypt_signal_bundle(matched.peer_encrypted_bundle_b64);
    } catch (const peer::crypto::CryptoError&) {
      fail(endpoint, "bundle_decrypt_failed",
           LantheError::auth_failed("failed decrypting peer bundle (invalid code or unattended passcode)"));
    }
    auto parsed = peer::from_json<peer::BlindPeerBundle>(
        std::string_view(reinterpret_cast<const char*>(opened.data()), opened.size()));
    secure_wipe(opened.data(), opened.size());
    if (!parsed)
      fail(endpoint, "bundle_parse_failed",
           LantheError::signaling("malformed peer bundle: " + parsed.error().message()));
    host = std::move(parsed).value();
  }
  const auto key_bytes = peer::crypto::from_hex(text::trim(host.pubkey_hex));
  if (!key_bytes)
    fail(endpoint, "bad_peer_pubkey", LantheError::signaling("peer bundle has invalid Ed25519 public key hex"));
  if (key_bytes->size() != 32)
    fail(endpoint, "bad_peer_pubkey_len", LantheError::signaling("peer bundle public key must be 32 bytes"));
  peer::crypto::PublicKey host_key{};
  std::copy(key_bytes->begin(), key_bytes->end(), host_key.begin());
  const std::string host_device = peer::DeviceId::from_pubkey(host_key).str();
  if (params.expected_device_id && host_device != *params.expected_device_id)
    fail(endpoint, "device_id_mismatch",
         LantheError::auth_failed("peer Ed25519 key belongs to DeviceId " + host_device + ", expected " +
                                  *params.expected_device_id));
  const std::string fingerprint = peer::crypto::pubkey_fingerprint(host_key);
  if (params.pin) {
    const std::string pin(text::trim(*params.pin));
    if (!pin.empty() && !text::iequals_ascii(pin, fingerprint))
      fail(endpoint, "tofu_mismatch", LantheError::tofu_mismatch(pin, fingerprint));
  }
  const std::optional<std::string> connect_pin = fingerprint.substr(0, 24);
  const std::uint64_t punch_token = punch_token_of(params.secrets->lookup_tag);

  const SocketAddress reported_udp = from_peer(matched.relay_udp_addr);
  const SocketAddress reported_tcp = from_peer(matched.relay_tcp_addr);
  const std::optional<SocketAddress> udp_relay =
      resolve_effective_relay_addr(reported_udp, rules.configured, hub, rules.allowed);
  const std::optional<SocketAddress> tcp_relay =
      resolve_effective_relay_addr(reported_tcp, rules.configured, hub, rules.allowed);
  const std::string relay_token(text::trim(matched.relay_session_token));
  const std::string tls_name = relay_tls_name(node.signal_addr, race.relay_server_name);
  emit_stage(params.on_stage, "nat_traversal", "Racing P2P UDP hole-punching, UDP Blind Relay & WSS-443 fallback...");

  // Direct targets: the host's candidates by priority, near ones first, then its reflexive address.
  std::vector<peer::IceCandidate> sorted = host.candidates;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const peer::IceCandidate& a, const peer::IceCandidate& b) { return a.priority > b.priority; });
  std::vector<SocketAddress> near_targets, far_targets;
  std::set<std::string> taken;
  auto place = [&](const SocketAddress& a) {
    if (!usable(a) || !taken.insert(unmap_v4(a).to_string()).second) return;
    (near_target(a) ? near_targets : far_targets).push_back(unmap_v4(a));
  };
  for (const auto& c : sorted) place(from_peer(c.addr));
  const SocketAddress reflexive = from_peer(matched.peer_reflexive_addr);
  place(reflexive);
  std::vector<SocketAddress> direct_targets = near_targets;
  direct_targets.insert(direct_targets.end(), far_targets.begin(), far_targets.end());
  const bool alone = direct_targets.empty();

  std::vector<PathAttempt> attempts;
  std::optional<rt::mpsc::Receiver<SocketAddress>> learned_rx;
  auto relay_failed = std::make_shared<rt::Notify>();
  auto relay_failure = std::make_shared<RelayFailure>();
  if (!via_tcp) {
    if (!direct_targets.empty()) attempts.push_back(punch_sender(mux, direct_targets, punch_token, race.punch_waits));
    for (const auto& t : near_targets)
      attempts.push_back(direct_attempt(endpoint, connect_pin, t, race.near_delay, race.near_limit));
    for (const auto& t : far_targets)
      attempts.push_back(direct_attempt(endpoint, connect_pin, t, race.far_delay, race.far_limit));
    auto [learned_tx, rx] = rt::mpsc::unbounded<SocketAddress>();
    learned_rx.emplace(std::move(rx));
    attempts.push_back(punch_listener(mux, punch_token, direct_targets, learned_tx));
    if (udp_relay && !relay_token.empty())
      attempts.push_back(udp_relay_attempt(ex, *udp_relay, relay_token, params.identity, connect_pin, relay_failed,
                                           alone ? race.udp_relay_alone_delay : race.udp_relay_delay,
                                           race.udp_relay_limit));
  }
  if (!relay_token.empty() && (node.wss_url || tcp_relay)) {
    TcpRelayRoute route{ex,
                        node.wss_url,
                        tcp_relay,
                        relay_token,
                        tls_name,
                        connect_pin,
                        params.identity,
                        race.wss_roots,
                        race.wss_roots_source,
                        relay_failure,
                        params.on_stage,
                        relay_failed,
                        race.tcp_relay_limit,
                        std::chrono::milliseconds(0)};
    route.delay = via_tcp ? 0ms : (alone ? race.tcp_relay_alone_delay : race.tcp_relay_delay);
    attempts.push_back(tcp_relay_attempt(std::move(route)));
  }
  std::function<PathAttempt(SocketAddress)> learned_attempt =
      learned_direct_attempts(endpoint, connect_pin, race.learned_limit);
  std::optional<RaceWinner> won;
  std::optional<LantheError> lost;
  try {
    won = co_await race_paths(std::move(attempts), std::move(learned_rx), learned_attempt, endpoint, race.race);
  } catch (const LantheError& e) {
    lost = e;
  }
  if (!won) {
    // A relay that answered and refused (an untrusted certificate, a refused upgrade) says more
    // than the time-out.
    const std::string why = relay_failure->get();
    if (lost->kind() == LantheError::Kind::Timeout && !why.empty())
      throw LantheError::timeout(lost->detail() + " (WSS-443 Blind Relay: " + why + ")");
    throw *lost;
  }
  RaceWinner winner = std::move(*won);

  std::vector<SocketAddress> upgrade_targets;
  if (winner.relayed && !via_tcp) {
    std::vector<peer::IceCandidate> candidates = host.candidates;
    upgrade_targets = collect_direct_upgrade_targets(candidates, reflexive);
  }
  if (!winner.relayed && udp_relay && !relay_token.empty()) send_udp_relay_unbind(*udp_relay, relay_token);
  if (winner.relayed) {
    if (via_tcp)
      endpoint.close("udp_signaling_blocked");
    else if (upgrade_targets.empty())
      endpoint.close("no_direct_candidates");
  }

  emit_stage(params.on_stage, "spake2_auth", "Verifying mutual Ed25519 + SPAKE2 handshake...");
  HandshakeInput input;
  input.identity = params.identity;
  input.secret = params.secrets->spake2_secret_hex;
  input.expected_pin = params.pin;
  if (params.unattended)
    input.unattended_lookup_tag_hex = params.lookup_tag_hex;
  else
    input.blind_lookup_tag_hex = params.lookup_tag_hex;
  input.request_trust_pair = params.request_trust_pair;
  FallbackOptions options;
  options.mode = params.mode;
  options.allow_forward_fallback = winner.relayed ? false : params.allow_forward_fallback;
  options.retry_on_auth_refusal = !winner.relayed;
  const SocketAddress remote = winner.link->remote_address();
  const peer::ConnectionPath path = winner.link->path();
  std::optional<HandshakeOutcome> outcome;
  std::optional<LantheError> failure;
  try {
    outcome = co_await handshake_with_mode_fallback(winner.link, endpoint, remote, connect_pin, path, input, options,
                                                    settings.handshake);
  } catch (const LantheError& e) {
    failure = e;
  }
  winner.link.reset();
  if (failure) fail(endpoint, "spake2_failed", *failure);

  EstablishedLantheSession established;
  established.endpoint = endpoint;
  established.session_id = outcome->result.session_id;
  established.peer_device_id = outcome->result.peer_device_id;
  established.peer_name = host.hostname;
  established.peer_fingerprint = outcome->result.peer_fingerprint;
  established.peer_pubkey = outcome->result.peer_pubkey;
  established.granted_mode = outcome->result.granted_mode;
  established.peer_os = outcome->result.peer_os;
  established.link = std::make_shared<LinkSlot>(std::move(outcome->link));

  if (winner.relayed && !via_tcp && !upgrade_targets.empty()) {
    UpgradeArgs up;
    up.endpoint = endpoint;
    up.mux = mux;
    up.targets = std::move(upgrade_targets);
    up.punch_token = punch_token;
    up.expected_key = host_key;
    up.expected_key_hex = peer::crypto::to_hex(host_key);
    up.expected_device_id = host_device;
    up.handshake = input;
    up.mode = established.granted_mode;
    up.connect_pin = connect_pin;
    if (udp_relay && !relay_token.empty()) up.relay_release = std::pair{*udp_relay, relay_token};
    up.link = established.link;
    up.active_streams = established.active_streams;
    up.link_swapped = established.link_swapped;
    up.upgraded = established.upgraded;
    up.retired_links = established.retired_links;
    up.cancel = established.upgrade_cancel->token;
    up.on_stage = params.on_stage;
    spawn_background_relay_to_p2p_upgrade(ex, std::move(up), settings.upgrade).detach();
  }
  co_return established;
}

}  // namespace quarrin::lanthe

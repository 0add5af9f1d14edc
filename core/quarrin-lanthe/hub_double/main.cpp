// quarrin-hub-double: a stand-in for a Sorvane hub in tests (built with the tests, never
// installed). Its command line stays stable for the tests that start it:
//
//   quarrin-hub-double --listen 127.0.0.1:0 [--v1-only] [--drop-udp] [--pow-bits N]
//       [--challenges N] [--require-access-key KEY] [--skew SECONDS] [--name NAME]
//
// prints one JSON line, {"signal_addr": ..., "relay_addr": ..., "relay_tcp_addr": ...,
// "wss_url": ..., "server_pubkey_hex": ..., "import_uri": ...}, then serves until SIGTERM or
// SIGINT. Signalling runs on one port over UDP (after the 4-byte signal magic; STUN Binding is
// answered there too) and TCP (u32 big-endian length, then the envelope, one exchange per
// connection), in version-1 and version-2 envelopes; its relays are the relay server's (the UDP
// relay, and the TCP relay behind the ws:// URL). Hosts publish code slots (`publish_code_slot`;
// a slot that is not reusable goes with its first claim) and get each claim pushed to them as a
// `code_slot_matched` datagram sealed like their publication; a claimant gets the host's bundle
// and a fresh relay token.
//
//   --v1-only                  version-2 envelopes are dropped (UDP) or the connection closed (TCP)
//   --drop-udp                 no UDP datagram is answered but a slot publication (claims, probes
//                              and STUN go unanswered): the dialer's UDP is as good as blocked
//   --pow-bits N               claims are challenged (N bits of proof of work; 0: a cookie alone)
//   --challenges N             challenges per claim before it is served (1 with --pow-bits)
//   --require-access-key KEY   claims need envelopes keyed with KEY and its MAC; others are
//                              refused "unauthorized_access_key" (publications need neither)
//   --skew SECONDS             the hub's clock runs this far ahead; a timestamp more than 30 s off
//                              is refused "clock_skew" with the hub's time
//
// Every exchange and every relay event is one line on stderr ("claim udp v2 matched ...",
// "relay: unbind <token> <addr>").
#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quarrin/lanthe/address.hpp"
#include "quarrin/lanthe/relay/relay_server.hpp"
#include "quarrin/lanthe/sidechannel.hpp"
#include "quarrin/lanthe/stun.hpp"
#include "quarrin/peer/codec.hpp"
#include "quarrin/peer/crypto/envelope.hpp"
#include "quarrin/peer/crypto/error.hpp"
#include "quarrin/peer/crypto/identity.hpp"
#include "quarrin/peer/crypto/labels.hpp"
#include "quarrin/peer/crypto/primitives.hpp"
#include "quarrin/peer/crypto/slot_proofs.hpp"
#include "quarrin/peer/signaling.hpp"
#include "quarrin/runtime/runtime.hpp"
#include "quarrin/runtime/task.hpp"
#include "quarrin/runtime/time.hpp"

namespace {

using namespace quarrin;
using lanthe::SocketAddress;
namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Msg = peer::SignalingMsg;

struct Options {
  std::string listen;
  bool v1_only = false;
  bool drop_udp = false;
  std::optional<unsigned> pow_bits;
  int challenges = -1;
  std::string access_key;
  std::int64_t skew = 0;
  std::string name = "quarrin-hub-double";
};

Options g_options;
std::shared_ptr<const peer::crypto::IdentityKeypair> g_identity;
std::string g_key_hex;
SocketAddress g_relay_udp, g_relay_tcp;

void say(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::cerr << line << std::endl;
}

std::int64_t hub_now() { return static_cast<std::int64_t>(std::time(nullptr)) + g_options.skew; }

peer::SocketAddr to_peer(const SocketAddress& a) {
  return peer::SocketAddr::parse(a.unmapped().to_string()).value_or(peer::SocketAddr{});
}

template <class Endpoint>
Endpoint endpoint_of(const SocketAddress& a) {
  Endpoint ep;
  std::memcpy(ep.data(), a.data(), a.size());
  ep.resize(a.size());
  return ep;
}
template <class Endpoint>
SocketAddress address_of(const Endpoint& ep) {
  return *SocketAddress::from_sockaddr(ep.data(), static_cast<socklen_t>(ep.size()));
}

std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> b(bytes);
  peer::crypto::random_bytes(b);
  return peer::crypto::to_hex(b);
}

// How an envelope was opened, so its answer (and later pushes) can be sealed the same way.
struct Seal {
  bool v2 = false;
  std::optional<peer::crypto::SignalingV2ReplyKey> reply_key;
  std::string extra;  // the access key it was keyed with, or empty
};

struct Opened {
  Msg msg;
  Seal seal;
  bool authorized = false;  // keyed with the required access key (or none is required)
};

std::optional<Opened> open(std::span<const std::uint8_t> envelope) {
  if (envelope.empty()) return std::nullopt;
  std::vector<std::string> extras;
  if (!g_options.access_key.empty()) extras.push_back(g_options.access_key);
  extras.push_back("");
  for (const auto& extra : extras) {
    Opened o;
    std::vector<std::uint8_t> plain;
    try {
      if (envelope[0] == 2) {
        if (g_options.v1_only) return std::nullopt;
        auto r = peer::crypto::open_signaling_request_v2(envelope, *g_identity, peer::crypto::as_bytes(extra));
        plain = std::move(r.message);
        o.seal.v2 = true;
        o.seal.reply_key = std::move(r.reply_key);
      } else {
        plain = peer::crypto::open_signaling_envelope(envelope, g_key_hex, peer::crypto::as_bytes(extra));
      }
    } catch (const peer::crypto::CryptoError&) {
      continue;
    }
    auto msg = peer::from_json<Msg>(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
    if (!msg) return std::nullopt;
    o.msg = std::move(msg).value();
    o.seal.extra = extra;
    o.authorized = g_options.access_key.empty() || extra == g_options.access_key;
    return o;
  }
  return std::nullopt;
}

std::vector<std::uint8_t> seal(const Msg& msg, const Seal& s) {
  const std::string json = peer::to_json(msg);
  if (s.v2) return peer::crypto::seal_signaling_reply_v2(peer::crypto::as_bytes(json), *s.reply_key);
  return peer::crypto::seal_signaling_envelope(peer::crypto::as_bytes(json), g_key_hex,
                                               peer::crypto::as_bytes(s.extra));
}

struct Slot {
  std::string bundle_b64;
  bool reusable = false;
  std::optional<SocketAddress> host;  // where pushes go
  Seal push_seal;
  std::optional<peer::crypto::PublicKey> slot_key;
};

struct Hub {
  udp::socket* udp_socket = nullptr;
  std::mutex mu;
  std::map<std::string, Slot> slots;      // by lower-case lookup tag
  std::map<std::string, int> challenges;  // cookie -> challenges issued in its claim

  void send_udp(const std::vector<std::uint8_t>& envelope, const SocketAddress& to) {
    const auto datagram = lanthe::build_signal_datagram(envelope);
    boost::system::error_code ignored;
    udp_socket->send_to(asio::buffer(datagram), endpoint_of<udp::endpoint>(to), 0, ignored);
  }

  Msg unavailable(std::string reason, std::optional<std::int64_t> server_time = std::nullopt) {
    Msg::CodeSlotUnavailable u;
    u.reason = std::move(reason);
    u.server_time_unix = server_time;
    return Msg{u};
  }

  Msg publish(const Msg::PublishCodeSlot& p, const Opened& o, std::optional<SocketAddress> from) {
    Msg::PublishCodeSlotAck ack;
    ack.server_pubkey_hex = g_key_hex;
    ack.relay_udp_addr = to_peer(g_relay_udp);
    ack.relay_tcp_addr = to_peer(g_relay_tcp);
    ack.server_time_unix = hub_now();
    ack.lookup_tag_hex = p.lookup_tag_hex;
    if (from) ack.reflexive_addr = to_peer(*from);
    if (std::llabs(p.timestamp_unix - hub_now()) > 30) {
      ack.error = "clock_skew";
      return Msg{ack};
    }
    Slot s;
    s.bundle_b64 = p.encrypted_bundle_b64;
    s.reusable = p.reusable;
    s.host = from;
    s.push_seal = o.seal;
    if (p.slot_auth_pk_hex) s.slot_key = peer::crypto::parse_ed25519_pubkey_hex(*p.slot_auth_pk_hex);
    {
      std::lock_guard lock(mu);
      slots[text_lower(p.lookup_tag_hex)] = std::move(s);
    }
    ack.ok = true;
    return Msg{ack};
  }

  static std::string text_lower(std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  }

  Msg challenge(int count) {
    Msg::ChallengeRequired c;
    c.cookie_hex = random_hex(16);
    c.expires_in_secs = 30;
    if (g_options.pow_bits && *g_options.pow_bits > 0) c.pow_bits = static_cast<std::uint8_t>(*g_options.pow_bits);
    std::lock_guard lock(mu);
    challenges[c.cookie_hex] = count;
    return Msg{c};
  }

  Msg claim(const Msg::ClaimCodeSlot& c, const Opened& o, std::optional<SocketAddress> from) {
    if (std::llabs(c.timestamp_unix - hub_now()) > 30) return unavailable("clock_skew", hub_now());
    if (!g_options.access_key.empty()) {
      const std::string text = std::string(peer::crypto::labels::kClaimHmacLabel) + ":" + c.lookup_tag_hex + ":" +
                               std::to_string(c.timestamp_unix);
      const std::string mac = peer::crypto::compute_access_key_hmac(peer::crypto::as_bytes(g_options.access_key),
                                                                    peer::crypto::as_bytes(text));
      if (!o.authorized || c.access_key_hmac_hex != mac) return unavailable("unauthorized_access_key");
    }
    const int wanted = g_options.challenges >= 0 ? g_options.challenges : (g_options.pow_bits ? 1 : 0);
    if (wanted > 0) {
      int issued = 0;
      if (c.challenge_cookie) {
        std::lock_guard lock(mu);
        auto it = challenges.find(*c.challenge_cookie);
        if (it != challenges.end()) issued = it->second;
      }
      const unsigned bits = g_options.pow_bits.value_or(0);
      const bool proved =
          issued > 0 &&
          (bits == 0 || (c.pow_nonce && peer::crypto::verify_micro_pow(peer::crypto::as_bytes(*c.challenge_cookie),
                                                                       bits, *c.pow_nonce)));
      if (!proved) return challenge(1);
      if (issued < wanted) return challenge(issued + 1);
    }
    Slot slot;
    {
      std::lock_guard lock(mu);
      auto it = slots.find(text_lower(c.lookup_tag_hex));
      if (it == slots.end()) return unavailable("code_slot_not_found");
      slot = it->second;
      if (slot.slot_key && (!c.slot_auth_sig_hex ||
                            !peer::crypto::verify_slot_action_signature(
                                *slot.slot_key, "claim", c.lookup_tag_hex, static_cast<std::uint64_t>(c.timestamp_unix),
                                peer::crypto::as_bytes(c.encrypted_bundle_b64), *c.slot_auth_sig_hex)))
        return unavailable("slot_auth_failed");
      if (!slot.reusable) slots.erase(it);
    }
    const std::string token = random_hex(12);
    Msg::CodeSlotMatched to_claimant;
    to_claimant.lookup_tag_hex = c.lookup_tag_hex;
    to_claimant.peer_encrypted_bundle_b64 = slot.bundle_b64;
    if (slot.host) to_claimant.peer_reflexive_addr = to_peer(*slot.host);
    to_claimant.relay_session_token = token;
    to_claimant.relay_udp_addr = to_peer(g_relay_udp);
    to_claimant.relay_tcp_addr = to_peer(g_relay_tcp);
    if (slot.host) {
      Msg::CodeSlotMatched to_host = to_claimant;
      to_host.peer_encrypted_bundle_b64 = c.encrypted_bundle_b64;
      to_host.peer_reflexive_addr = from ? to_peer(*from) : peer::SocketAddr{};
      try {
        send_udp(seal(Msg{to_host}, slot.push_seal), *slot.host);
      } catch (const peer::crypto::CryptoError&) {
      }
    }
    return Msg{to_claimant};
  }

  // The answer to one opened request; nothing for what needs none.
  std::optional<Msg> answer(const Opened& o, std::optional<SocketAddress> from) {
    if (const auto* p = std::get_if<Msg::PublishCodeSlot>(&o.msg.value)) return publish(*p, o, from);
    if (const auto* c = std::get_if<Msg::ClaimCodeSlot>(&o.msg.value)) return claim(*c, o, from);
    if (const auto* r = std::get_if<Msg::RevokeCodeSlot>(&o.msg.value)) {
      std::lock_guard lock(mu);
      slots.erase(text_lower(r->lookup_tag_hex));
      return std::nullopt;
    }
    if (const auto* probe = std::get_if<Msg::HubProbe>(&o.msg.value)) {
      Msg::HubProbeAck ack;
      ack.client_nonce = probe->client_nonce;
      ack.hub_version = "quarrin-hub-double/1";
      ack.hub_mode = "self_hosted";
      ack.region = "loopback";
      ack.relay_rate_mbps = 100;
      ack.supports_ws443 = true;
      ack.requires_access_key = !g_options.access_key.empty();
      ack.server_time_unix = hub_now();
      return Msg{ack};
    }
    return std::nullopt;
  }

  static std::string kind_of(const Msg& m) {
    const std::string json = peer::to_json(m);
    const auto at = json.find("\"kind\":\"");
    if (at == std::string::npos) return "?";
    const auto start = at + 8;
    return json.substr(start, json.find('"', start) - start);
  }

  void note(const char* transport, const Opened& o, const std::optional<Msg>& reply) {
    std::string line = std::string(kind_of(o.msg)) + " " + transport + (o.seal.v2 ? " v2" : " v1");
    if (reply) {
      line += " -> " + kind_of(*reply);
      if (const auto* u = std::get_if<Msg::CodeSlotUnavailable>(&reply->value)) line += " " + u->reason;
    }
    say(line);
  }
};

// The STUN Binding answer: XOR-MAPPED-ADDRESS of the source.
std::optional<std::vector<std::uint8_t>> stun_answer(std::span<const std::uint8_t> d, const SocketAddress& from) {
  if (d.size() < 20 || d[0] != 0x00 || d[1] != 0x01) return std::nullopt;
  std::vector<std::uint8_t> out(20);
  out[0] = 0x01;
  out[1] = 0x01;
  std::memcpy(out.data() + 4, d.data() + 4, 16);  // cookie and transaction id
  const SocketAddress src = from.unmapped();
  const std::uint16_t port = src.port() ^ 0x2112;
  std::vector<std::uint8_t> attr{0x00, static_cast<std::uint8_t>(src.is_v6() ? 0x02 : 0x01),
                                 static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
  if (src.is_v6()) {
    const auto* ip = reinterpret_cast<const std::uint8_t*>(&src.as_v6().sin6_addr);
    for (int i = 0; i < 16; ++i) attr.push_back(ip[i] ^ d[4 + i]);
  } else {
    const auto* ip = reinterpret_cast<const std::uint8_t*>(&src.as_v4().sin_addr);
    for (int i = 0; i < 4; ++i) attr.push_back(ip[i] ^ d[4 + i]);
  }
  const std::uint16_t len = static_cast<std::uint16_t>(attr.size());
  out.insert(out.end(), {0x00, 0x20, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)});
  out.insert(out.end(), attr.begin(), attr.end());
  const std::uint16_t total = static_cast<std::uint16_t>(out.size() - 20);
  out[2] = static_cast<std::uint8_t>(total >> 8);
  out[3] = static_cast<std::uint8_t>(total);
  return out;
}

rt::awaitable<void> serve_udp(Hub& hub, udp::socket& socket) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    udp::endpoint from_ep;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from_ep, kTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    const SocketAddress from = address_of(from_ep).unmapped();
    const std::span<const std::uint8_t> d(buf.data(), n);
    const auto channel = lanthe::classify_datagram(d);
    if (channel == lanthe::SideChannel::Stun) {
      if (g_options.drop_udp) continue;
      if (auto answer = stun_answer(d, from)) {
        boost::system::error_code ignored;
        socket.send_to(asio::buffer(*answer), from_ep, 0, ignored);
      }
      continue;
    }
    if (channel != lanthe::SideChannel::Signal) continue;
    auto opened = open(d.subspan(4));
    if (!opened) continue;
    const bool host_traffic = std::holds_alternative<Msg::PublishCodeSlot>(opened->msg.value) ||
                              std::holds_alternative<Msg::RevokeCodeSlot>(opened->msg.value);
    if (g_options.drop_udp && !host_traffic) {
      say(Hub::kind_of(opened->msg) + " udp dropped");
      continue;
    }
    auto reply = hub.answer(*opened, from);
    hub.note("udp", *opened, reply);
    if (reply) {
      try {
        hub.send_udp(seal(*reply, opened->seal), from);
      } catch (const peer::crypto::CryptoError&) {
      }
    }
  }
}

rt::awaitable<void> serve_tcp_one(Hub& hub, std::shared_ptr<tcp::socket> s) {
  std::uint8_t head[4];
  auto [e1, n1] = co_await asio::async_read(*s, asio::buffer(head), kTuple);
  if (e1) co_return;
  const std::uint32_t len =
      std::uint32_t(head[0]) << 24 | std::uint32_t(head[1]) << 16 | std::uint32_t(head[2]) << 8 | head[3];
  if (len == 0 || len > 65536) co_return;
  std::vector<std::uint8_t> envelope(len);
  auto [e2, n2] = co_await asio::async_read(*s, asio::buffer(envelope), kTuple);
  if (e2) co_return;
  auto opened = open(envelope);
  if (!opened) {
    say(std::string("tcp ") + (envelope[0] == 2 ? "v2" : "v1") + " unopened, closed");
    co_return;
  }
  auto reply = hub.answer(*opened, std::nullopt);
  hub.note("tcp", *opened, reply);
  if (!reply) co_return;
  std::vector<std::uint8_t> body;
  try {
    body = seal(*reply, opened->seal);
  } catch (const peer::crypto::CryptoError&) {
    co_return;
  }
  std::vector<std::uint8_t> frame{static_cast<std::uint8_t>(body.size() >> 24),
                                  static_cast<std::uint8_t>(body.size() >> 16),
                                  static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  frame.insert(frame.end(), body.begin(), body.end());
  (void)co_await asio::async_write(*s, asio::buffer(frame), kTuple);
}

rt::awaitable<void> serve_tcp(Hub& hub, tcp::acceptor& acceptor) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    auto shared = std::make_shared<tcp::socket>(std::move(socket));
    rt::spawn(ex, [&hub, shared]() -> rt::awaitable<void> { co_await serve_tcp_one(hub, shared); }).detach();
  }
}

// Every relay event as a line on stderr, as it happens.
rt::awaitable<void> report_relay(std::shared_ptr<lanthe::RelayServer> relay) {
  std::size_t shown = 0;
  for (;;) {
    const auto events = relay->events();
    for (; shown < events.size(); ++shown) say("relay: " + events[shown]);
    co_await rt::sleep(50ms);
  }
}

std::string url_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

constexpr const char* kUsage =
    "usage: quarrin-hub-double --listen ADDR:PORT [--v1-only] [--drop-udp] [--pow-bits N] [--challenges N] "
    "[--require-access-key KEY] [--skew SECONDS] [--name NAME]\n";

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "quarrin-hub-double: " << why << "\n" << kUsage;
  std::exit(2);
}

[[noreturn]] void help() {
  std::cout << "quarrin-hub-double: a stand-in for a Sorvane hub in tests, on loopback; prints one JSON line with\n"
               "its addresses, key and node link, then serves until SIGTERM or SIGINT.\n\n"
            << kUsage
            << "\n"
               "  --listen ADDR:PORT         where signalling listens (UDP and TCP on one port; port 0: any)\n"
               "  --v1-only                  version-2 envelopes are dropped (UDP) or the connection closed (TCP)\n"
               "  --drop-udp                 no UDP datagram is answered but a slot publication\n"
               "  --pow-bits N               claims are challenged (N bits of proof of work; 0: a cookie alone)\n"
               "  --challenges N             challenges per claim before it is served (1 with --pow-bits)\n"
               "  --require-access-key KEY   claims need envelopes keyed with KEY\n"
               "  --skew SECONDS             the hub's clock runs this far ahead\n"
               "  --name NAME                the hub's name in its answers\n"
               "  -h, --help                 print this help\n";
  std::exit(0);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "-h" || arg == "--help")
      help();
    else if (arg == "--listen")
      o.listen = value();
    else if (arg == "--v1-only")
      o.v1_only = true;
    else if (arg == "--drop-udp")
      o.drop_udp = true;
    else if (arg == "--pow-bits")
      o.pow_bits = static_cast<unsigned>(std::stoul(value()));
    else if (arg == "--challenges")
      o.challenges = std::stoi(value());
    else if (arg == "--require-access-key")
      o.access_key = value();
    else if (arg == "--skew")
      o.skew = std::stoll(value());
    else if (arg == "--name")
      o.name = value();
    else
      usage("unknown option " + arg);
  }
  if (o.listen.empty()) usage("--listen is required");
  return o;
}

rt::awaitable<void> until_signal() {
  asio::signal_set signals(co_await asio::this_coro::executor, SIGTERM, SIGINT);
  co_await signals.async_wait(asio::use_awaitable);
}

}  // namespace

int main(int argc, char** argv) {
  g_options = parse(argc, argv);
  const auto at = SocketAddress::parse(g_options.listen);
  if (!at) usage("--listen needs an address and port, e.g. 127.0.0.1:0");
  g_identity = std::make_shared<const peer::crypto::IdentityKeypair>(peer::crypto::IdentityKeypair::generate());
  g_key_hex = g_identity->public_key_hex();
  rt::Runtime runtime(rt::Runtime::Options{.worker_threads = 2, .thread_name = "hub-double"});
  const auto ex = runtime.executor();

  // UDP and TCP on one port: a UDP port the kernel picks, then TCP on the same number.
  std::optional<udp::socket> udp_socket;
  std::optional<tcp::acceptor> acceptor;
  for (int tries = 0; tries < 20 && !acceptor; ++tries) {
    boost::system::error_code ec;
    udp_socket.emplace(ex);
    udp_socket->open(at->is_v6() ? udp::v6() : udp::v4(), ec);
    if (!ec) udp_socket->bind(endpoint_of<udp::endpoint>(*at), ec);
    if (ec) {
      std::cerr << "quarrin-hub-double: UDP bind failed: " << ec.message() << "\n";
      return 1;
    }
    const auto bound = address_of(udp_socket->local_endpoint());
    acceptor.emplace(ex);
    acceptor->open(at->is_v6() ? tcp::v6() : tcp::v4(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint_of<tcp::endpoint>(bound), ec);
    if (!ec) acceptor->listen(64, ec);
    if (ec) {
      acceptor.reset();
      if (at->port() != 0) {
        std::cerr << "quarrin-hub-double: TCP bind failed: " << ec.message() << "\n";
        return 1;
      }
    }
  }
  if (!acceptor) {
    std::cerr << "quarrin-hub-double: no port free for both UDP and TCP\n";
    return 1;
  }
  const SocketAddress signal_addr = address_of(udp_socket->local_endpoint());

  lanthe::RelayServerOptions relay_options;
  relay_options.tcp_bind = *SocketAddress::parse_ip(at->ip_string(), 0);
  relay_options.udp_bind = *SocketAddress::parse_ip(at->ip_string(), 0);
  auto relay = lanthe::RelayServer::start(ex, relay_options);
  g_relay_udp = relay->udp_address();
  g_relay_tcp = relay->tcp_address();
  const std::string wss_url = "ws://" + g_relay_tcp.to_string() + "/ws/relay";

  std::string import_uri = "sorvane://node/import?host=" + url_encode(signal_addr.to_string()) + "&key=" + g_key_hex +
                           "&relay=" + url_encode(g_relay_udp.to_string()) + "&wss=" + url_encode(wss_url) +
                           "&name=" + url_encode(g_options.name);
  if (!g_options.access_key.empty()) import_uri += "&ak=" + url_encode(g_options.access_key);
  std::printf(
      "{\"signal_addr\": \"%s\", \"relay_addr\": \"%s\", \"relay_tcp_addr\": \"%s\", \"wss_url\": \"%s\", "
      "\"server_pubkey_hex\": \"%s\", \"import_uri\": \"%s\"}\n",
      signal_addr.to_string().c_str(), g_relay_udp.to_string().c_str(), g_relay_tcp.to_string().c_str(),
      wss_url.c_str(), g_key_hex.c_str(), import_uri.c_str());
  std::fflush(stdout);

  Hub hub;
  hub.udp_socket = &*udp_socket;
  auto udp_task = rt::spawn(ex, serve_udp(hub, *udp_socket));
  auto tcp_task = rt::spawn(ex, serve_tcp(hub, *acceptor));
  auto relay_task = rt::spawn(ex, report_relay(relay));
  runtime.block_on(until_signal());
  udp_task.abort();
  tcp_task.abort();
  relay_task.abort();
  relay->stop();
  // Closed only once their loops have ended: closing a socket while an abort cancels its wait on
  // another thread races Asio's reactor.
  (void)runtime.block_on(udp_task.join());
  (void)runtime.block_on(tcp_task.join());
  (void)runtime.block_on(relay_task.join());
  boost::system::error_code ignored;
  udp_socket->close(ignored);
  acceptor->close(ignored);
  return 0;
}

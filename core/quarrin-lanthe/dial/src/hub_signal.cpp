#include "quarrin/base/person_text.hpp"
#include "quarrin/lanthe/hub_signal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cmath>
#include <cstring>

#include "hub_texts.hpp"
#include "quarrin/base/text.hpp"
#include "quarrin/lanthe/dial.hpp"
#include "quarrin/lanthe/dial_helpers.hpp"
#include "quarrin/lanthe/host_port.hpp"
#include "quarrin/lanthe/mux.hpp"
#include "quarrin/lanthe/node_import.hpp"
#include "quarrin/lanthe/sidechannel.hpp"
#include "quarrin/peer/codec.hpp"
#include "quarrin/peer/crypto/envelope.hpp"
#include "quarrin/peer/crypto/error.hpp"
#include "quarrin/runtime/time.hpp"

namespace quarrin::lanthe {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

template <class Endpoint>
Endpoint endpoint_of(const SocketAddress& a) {
  Endpoint ep;
  std::memcpy(ep.data(), a.data(), a.size());
  ep.resize(a.size());
  return ep;
}

peer::crypto::ByteView extra_of(const std::optional<SecretString>& access_key) {
  if (!access_key) return {};
  return peer::crypto::as_bytes(access_key->view());
}

std::string_view access_view(const std::optional<SecretString>& access_key) {
  return access_key ? access_key->view() : std::string_view();
}

// The time left before `deadline`; Timeout `text` when none is.
rt::Clock::duration left_or_timeout(rt::Clock::time_point deadline, const std::string& text) {
  const auto left = deadline - rt::Clock::now();
  if (left <= rt::Clock::duration::zero()) throw LantheError::timeout(text);
  return left;
}

// A sealed request and what opens its reply.
struct SealedRequest {
  std::vector<std::uint8_t> envelope;
  std::vector<peer::crypto::SignalingV2ReplyKey> reply_key;  // empty for version 1
};

SealedRequest seal_request(const peer::SignalingMsg& request, std::string_view hub_key,
                           const std::optional<SecretString>& access_key, bool v2) {
  SecretString json = SecretString::take(peer::to_json(request));
  SealedRequest out;
  if (v2) {
    auto sealed =
        peer::crypto::seal_signaling_envelope_v2(peer::crypto::as_bytes(json.view()), hub_key, extra_of(access_key));
    out.envelope = std::move(sealed.envelope);
    out.reply_key.push_back(std::move(sealed.reply_key));
  } else {
    out.envelope =
        peer::crypto::seal_signaling_envelope(peer::crypto::as_bytes(json.view()), hub_key, extra_of(access_key));
  }
  return out;
}

std::string hex_nonce() {
  std::uint8_t nonce[12];
  peer::crypto::random_bytes(nonce);
  return peer::crypto::to_hex(nonce);
}

double rounded_ms(std::chrono::nanoseconds d) {
  const double ms = std::chrono::duration<double, std::milli>(d).count();
  return std::round(ms * 10.0) / 10.0;
}

}  // namespace

rt::awaitable<SignalExchangeResult> tcp_single_signaling_exchange(rt::Clock::duration timeout, SocketAddress hub,
                                                                  peer::SignalingMsg request, std::string hub_key,
                                                                  std::optional<SecretString> access_key, bool v2,
                                                                  bool* unopened) {
  const auto deadline = rt::Clock::now() + timeout;
  SealedRequest sealed;
  try {
    sealed = seal_request(request, hub_key, access_key, v2);
  } catch (const peer::crypto::CryptoError& e) {
    throw LantheError::signaling(
        std::string(v2 ? "seal v2 TCP signaling envelope: " : "seal v1 TCP signaling envelope: ") + e.what());
  }
  if (sealed.envelope.empty() || sealed.envelope.size() > kMaxSignalFrame)
    throw LantheError::signaling("TCP signaling envelope length out of bounds: " +
                                 std::to_string(sealed.envelope.size()));

  const std::string where = hub.to_string();
  const auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  const auto start = rt::Clock::now();
  {
    const auto left = left_or_timeout(deadline, "TCP signaling connect to " + where + " timed out");
    auto connecting = socket.async_connect(endpoint_of<tcp::endpoint>(hub), kTuple);
    auto done = co_await rt::timeout(left, std::move(connecting));
    if (!done) throw LantheError::timeout("TCP signaling connect to " + where + " timed out");
    const auto [ec] = *done;
    if (ec == asio::error::operation_aborted)
      throw LantheError::timeout("TCP signaling connect to " + where + " timed out");
    if (ec) throw LantheError::signaling("TCP signaling connect failed: " + ec.message());
  }
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);

  std::vector<std::uint8_t> frame(4 + sealed.envelope.size());
  const auto n = static_cast<std::uint32_t>(sealed.envelope.size());
  frame[0] = static_cast<std::uint8_t>(n >> 24);
  frame[1] = static_cast<std::uint8_t>(n >> 16);
  frame[2] = static_cast<std::uint8_t>(n >> 8);
  frame[3] = static_cast<std::uint8_t>(n);
  std::memcpy(frame.data() + 4, sealed.envelope.data(), sealed.envelope.size());
  {
    const auto left = left_or_timeout(deadline, "TCP signaling write to " + where + " timed out");
    auto writing = asio::async_write(socket, asio::buffer(frame), kTuple);
    auto done = co_await rt::timeout(left, std::move(writing));
    if (!done) throw LantheError::timeout("TCP signaling write to " + where + " timed out");
    const auto [ec, written] = *done;
    if (ec == asio::error::operation_aborted)
      throw LantheError::timeout("TCP signaling write to " + where + " timed out");
    if (ec) throw LantheError::signaling("TCP signaling send failed: " + ec.message());
  }

  // The reply: its length, then exactly that many bytes.
  auto read_reply = [&socket, unopened]() -> rt::awaitable<std::vector<std::uint8_t>> {
    std::uint8_t head[4];
    const auto [e1, n1] = co_await asio::async_read(socket, asio::buffer(head), kTuple);
    if (e1 == asio::error::operation_aborted) throw boost::system::system_error(e1);
    // A hub that cannot open what was sealed to the key we know hangs up without a word.
    if ((e1 == asio::error::eof || e1 == asio::error::connection_reset) && n1 == 0 && unopened) *unopened = true;
    if (e1) throw LantheError::signaling("TCP signaling recv failed: " + e1.message());
    const std::uint32_t len = std::uint32_t(head[0]) << 24 | std::uint32_t(head[1]) << 16 |
                              std::uint32_t(head[2]) << 8 | std::uint32_t(head[3]);
    if (len == 0 || len > kMaxSignalFrame)
      throw LantheError::signaling("TCP signaling recv failed: invalid TCP signaling reply frame length: " +
                                   std::to_string(len));
    std::vector<std::uint8_t> body(len);
    const auto [e2, n2] = co_await asio::async_read(socket, asio::buffer(body), kTuple);
    if (e2 == asio::error::operation_aborted) throw boost::system::system_error(e2);
    if (e2) throw LantheError::signaling("TCP signaling recv failed: " + e2.message());
    co_return body;
  };
  const auto read_left = left_or_timeout(deadline, "TCP signaling read from " + where + " timed out");
  auto reading = read_reply();
  auto body = co_await rt::timeout(read_left, std::move(reading));
  if (!body) throw LantheError::timeout("TCP signaling read from " + where + " timed out");
  const auto round_trip = rt::Clock::now() - start;

  auto decoded = decode_encrypted_signal_reply_strict(*body, hub_key, access_view(access_key), sealed.reply_key, !v2);
  socket.close(ignored);
  if (!decoded) {
    if (unopened) *unopened = true;
    throw LantheError::signaling("failed decrypting or authenticating TCP signaling reply");
  }
  SignalExchangeResult out;
  out.reply = std::move(decoded->first);
  out.v2 = decoded->second;
  out.round_trip = std::chrono::duration_cast<std::chrono::nanoseconds>(round_trip);
  co_return out;
}

rt::awaitable<SignalExchangeResult> tcp_signaling_exchange_v2_with_fallback(
    rt::Clock::duration timeout, SocketAddress hub, peer::SignalingMsg request, std::string hub_key,
    std::optional<SecretString> access_key, bool builtin_hub, bool& try_v2, HubSignalState& state,
    SignalingSettings settings, bool* unopened) {
  const auto deadline = rt::Clock::now() + timeout;
  const bool key_valid = is_valid_ed25519_pubkey_hex(hub_key);
  if (builtin_hub || !v1_fallback_allowed(true, access_key)) {
    // The built-in hub, and a self-hosted one without an access key: version 2 alone, its answer
    // or error stands and nothing is remembered.
    if (!key_valid)
      throw hub_texts::in_both(&LantheError::invalid_config,
                               builtin_hub ? hub_texts::builtin_needs_key() : hub_texts::self_hosted_needs_key());
    try_v2 = true;
    co_return co_await tcp_single_signaling_exchange(timeout, hub, std::move(request), std::move(hub_key),
                                                     std::move(access_key), true, unopened);
  }
  if (try_v2 && key_valid) {
    const auto left = deadline - rt::Clock::now();
    if (left > rt::Clock::duration::zero()) {
      std::optional<SignalExchangeResult> got;
      try {
        got = co_await tcp_single_signaling_exchange(std::min<rt::Clock::duration>(left, settings.v2_attempt), hub,
                                                     request, hub_key, access_key, true, unopened);
      } catch (const LantheError&) {
        try_v2 = false;
      }
      if (got) {
        state.prefer_v1.clear(hub, hub_key);
        co_return std::move(*got);
      }
    }
  }
  const auto left = left_or_timeout(deadline, "TCP signaling exchange to " + hub.to_string() + " timed out");
  auto got = co_await tcp_single_signaling_exchange(left, hub, std::move(request), hub_key, std::move(access_key),
                                                    false, unopened);
  state.prefer_v1.mark(hub, hub_key);
  co_return got;
}

protocol::SorvaneProbeResult failed_probe_result(const LantheServerNode& node, const LantheError& error) {
  protocol::SorvaneProbeResult r;
  r.reachable = false;
  r.node_id = effective_hub_id(node);
  r.node_name = effective_display_name(node);
  r.hub_kind = node.is_custom ? protocol::SorvaneKind::SelfHosted : protocol::SorvaneKind::BuiltIn;
  // "not configured" alone says nothing of what to do; its detail does. The window reads it, in
  // its language.
  const bool chinese = text::person_language() == text::PersonLanguage::SimplifiedChinese;
  r.error = error.kind() == LantheError::Kind::NotConfigured && !error.detail().empty()
                ? (chinese ? error.detail_chinese() : error.detail())
                : error.shown();
  return r;
}

std::pair<rt::Clock::duration, rt::Clock::duration> probe_udp_timing(rt::Clock::duration clamped) {
  const rt::Clock::duration budget =
      std::min<rt::Clock::duration>(clamped, std::clamp<rt::Clock::duration>(clamped / 2, 500ms, 1600ms));
  const rt::Clock::duration first =
      std::min<rt::Clock::duration>(budget, std::clamp<rt::Clock::duration>(budget / 2, 200ms, 650ms));
  return {budget, first};
}

rt::awaitable<protocol::SorvaneProbeResult> probe_sorvane(LantheServerNode node, rt::Clock::duration timeout,
                                                          HubSignalState& state, SignalingSettings settings) {
  const bool builtin = !node.is_custom;
  const std::string& key = node.server_pubkey_hex;
  const bool key_valid = is_valid_ed25519_pubkey_hex(key);
  const bool v1_ok = v1_fallback_allowed(node.is_custom, node.access_key);
  std::optional<SecretString> access_key;
  if (node.access_key && !text::trim(node.access_key->view()).empty())
    access_key = SecretString(text::trim(node.access_key->view()));
  // A build that was given no key for its built-in hub has none to reach: that is said, not a key
  // error.
  if (builtin && !key_valid)
    throw hub_texts::in_both(&LantheError::not_configured, hub_texts::builtin_not_configured());
  if (!builtin && !v1_ok && !key_valid)
    throw hub_texts::in_both(&LantheError::invalid_config, hub_texts::self_hosted_needs_key());

  const auto clamped = std::clamp<rt::Clock::duration>(timeout, 200ms, 10s);
  const auto parsed = parse_host_port(node.signal_addr, kDefaultSignalPort);
  if (!parsed) throw LantheError::invalid_config("invalid signal_addr: " + parsed.error().message());
  auto resolving = resolve_socket_addr(parsed.value().host, parsed.value().port);
  auto resolved = co_await rt::timeout(clamped, std::move(resolving));
  if (!resolved) throw LantheError::timeout("DNS lookup for Sorvane '" + node.signal_addr + "' timed out");
  const SocketAddress hub = unmap_v4(*resolved);
  const std::string name = effective_display_name(node);

  const auto ex = co_await asio::this_coro::executor;
  udp::socket socket(ex);
  {
    boost::system::error_code ec;
    socket.open(hub.is_v6() ? udp::v6() : udp::v4(), ec);
    if (!ec) socket.bind(udp::endpoint(hub.is_v6() ? udp::v6() : udp::v4(), 0), ec);
    if (ec) throw LantheError::transport("failed binding probe UDP socket: " + ec.message());
  }

  const std::string nonce = hex_nonce();
  const peer::SignalingMsg probe{peer::SignalingMsg::HubProbe{nonce}};
  const bool start_v2 = builtin || !v1_ok || (key_valid && !state.prefer_v1.is_cached(hub, key));
  std::vector<peer::crypto::SignalingV2ReplyKey> reply_keys;
  bool v1_sent = false;
  rt::Clock::time_point sent_at;

  auto send_request = [&](bool v2) {
    std::vector<std::uint8_t> envelope;
    if (v2) {
      try {
        auto sealed = seal_request(probe, key, access_key, true);
        envelope = std::move(sealed.envelope);
        reply_keys.push_back(std::move(sealed.reply_key.front()));
      } catch (const peer::crypto::CryptoError& e) {
        if (!v1_ok) throw LantheError::signaling(std::string("seal v2 HubProbe envelope: ") + e.what());
        v2 = false;
      }
    }
    if (!v2) {
      try {
        envelope = seal_request(probe, key, access_key, false).envelope;
      } catch (const peer::crypto::CryptoError& e) {
        throw LantheError::signaling(std::string("seal HubProbe envelope: ") + e.what());
      }
      v1_sent = true;
    }
    const auto datagram = build_signal_datagram(envelope);
    boost::system::error_code ec;
    socket.send_to(asio::buffer(datagram), endpoint_of<udp::endpoint>(hub), 0, ec);
    sent_at = rt::Clock::now();
  };

  auto accept_ack = [&](const peer::SignalingMsg& m) -> const peer::SignalingMsg::HubProbeAck* {
    const auto* ack = std::get_if<peer::SignalingMsg::HubProbeAck>(&m.value);
    return ack && ack->client_nonce == nonce ? ack : nullptr;
  };
  auto result_of = [&](const peer::SignalingMsg::HubProbeAck& ack, std::chrono::nanoseconds rtt) {
    protocol::SorvaneProbeResult r;
    r.reachable = true;
    r.node_id = effective_hub_id(node);
    r.node_name = name;
    r.hub_kind = builtin ? protocol::SorvaneKind::BuiltIn : protocol::SorvaneKind::SelfHosted;
    r.rtt_ms = rounded_ms(rtt);
    r.hub_version = ack.hub_version;
    r.hub_mode = ack.hub_mode;
    r.region = ack.region;
    r.relay_rate_mbps = ack.relay_rate_mbps;
    r.supports_ws443 = ack.supports_ws443;
    r.requires_access_key = ack.requires_access_key;
    r.server_time_unix = ack.server_time_unix;
    return r;
  };

  const auto start = rt::Clock::now();
  const auto overall = start + clamped;
  bool unopened = false;  // a TCP exchange was answered, but not under the node's key
  const auto [budget, first_wait] = probe_udp_timing(clamped);
  const auto udp_deadline = start + budget;
  send_request(start_v2);
  // The built-in hub (and a self-hosted one held to version 2) gets a second version-2 request;
  // another hub one version-1 request, unless it was probed with version 1 from the start.
  bool second_due = (builtin || !v1_ok) ? true : !v1_sent;
  auto wait_end = std::min(udp_deadline, sent_at + first_wait);
  std::vector<std::uint8_t> buf(8192);
  for (;;) {
    const auto now = rt::Clock::now();
    if (now >= wait_end) {
      if (second_due && now < udp_deadline) {
        second_due = false;
        send_request(builtin || !v1_ok);
        wait_end = udp_deadline;
        continue;
      }
      break;
    }
    udp::endpoint from;
    auto receiving = socket.async_receive_from(asio::buffer(buf), from, kTuple);
    auto got = co_await rt::timeout(wait_end - now, std::move(receiving));
    if (!got) continue;
    const auto [ec, n] = *got;
    if (ec == asio::error::operation_aborted) continue;  // the wait ran out
    if (ec) break;
    const auto source = SocketAddress::from_sockaddr(from.data(), static_cast<socklen_t>(from.size()));
    if (!source || !(unmap_v4(*source) == hub) || n <= 4) continue;
    const std::span<const std::uint8_t> datagram(buf.data(), n);
    if (classify_datagram(datagram) != SideChannel::Signal) continue;
    auto decoded = decode_encrypted_signal_reply_strict(datagram.subspan(4), key, access_view(access_key), reply_keys,
                                                        !builtin && v1_sent);
    if (!decoded) continue;
    const auto* ack = accept_ack(decoded->first);
    if (!ack) continue;
    const auto rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(rt::Clock::now() - sent_at);
    if (decoded->second) {
      state.clock.recalibrate(ack->server_time_unix);
      if (!builtin) state.prefer_v1.clear(hub, key);
    } else if (!builtin) {
      state.prefer_v1.mark(hub, key);
    }
    co_return result_of(*ack, rtt);
  }
  {
    boost::system::error_code ignored;
    socket.close(ignored);
  }

  // Over TCP with what is left, but at least 0.8 s.
  const auto left = std::max<rt::Clock::duration>(overall - rt::Clock::now(), 800ms);
  bool try_v2 = start_v2;
  std::optional<SignalExchangeResult> exchanged;
  try {
    exchanged = co_await tcp_signaling_exchange_v2_with_fallback(left, hub, probe, key, access_key, builtin, try_v2,
                                                                 state, settings, &unopened);
  } catch (const LantheError&) {
  }
  if (exchanged) {
    if (const auto* ack = accept_ack(exchanged->reply)) {
      if (exchanged->v2) state.clock.recalibrate(ack->server_time_unix);
      co_return result_of(*ack, exchanged->round_trip);
    }
  }
  // Silence is a time-out; an answer that does not open under the node's key is not.
  if (unopened)
    throw hub_texts::in_both(&LantheError::signaling,
                             hub_texts::answered_with_another_key("Sorvane「" + name + "」(" + hub.to_string() + ")",
                                                                  access_key.has_value()));
  const std::string ms = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(clamped).count()) + "ms)";
  throw hub_texts::in_both(&LantheError::timeout,
                           text::both("Sorvane \"" + name + "\" (" + hub.to_string() + ") probe timed out (" + ms,
                                      "Sorvane「" + name + "」(" + hub.to_string() + ") 探测超时 (" + ms));
}

}  // namespace quarrin::lanthe

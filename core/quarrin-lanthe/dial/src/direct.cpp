#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cstring>

#include "quarrin/base/person_text.hpp"
#include "hub_texts.hpp"
#include "quarrin/lanthe/dial.hpp"
#include "quarrin/lanthe/host_port.hpp"
#include "quarrin/lanthe/path.hpp"
#include "quarrin/peer/crypto/slot_secrets.hpp"
#include "quarrin/peer/ids.hpp"
#include "quarrin/runtime/blocking.hpp"
#include "quarrin/runtime/time.hpp"
#include "ascii_text.hpp"

namespace quarrin::lanthe {

namespace {

using detail::trim_ascii;

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct Resolved {
  std::vector<SocketAddress> addresses;
  std::string error;  // the resolver's own text
};

}  // namespace

std::string effective_hub_id(const LantheServerNode& node) {
  const auto id = trim_ascii(node.hub_id);
  if (!id.empty()) return std::string(id);
  return node.is_custom ? "custom" : "ostrel-builtin";
}

std::string effective_display_name(const LantheServerNode& node) {
  const auto name = trim_ascii(node.display_name);
  if (!name.empty()) return std::string(name);
  return node.is_custom ? text::pt("Self-Hosted Sorvane", "自建 Sorvane")
                        : text::pt("Ostrel Built-in Sorvane", "Ostrel 内置 Sorvane");
}

std::string effective_blind_slot_realm(const LantheServerNode& node) {
  if (node.blind_slot_realm) {
    const auto realm = trim_ascii(*node.blind_slot_realm);
    if (!realm.empty()) return std::string(realm);
  }
  return node.server_pubkey_hex;
}

void emit_stage(const std::shared_ptr<const StageCallback>& sink, std::string_view stage, std::string_view text) {
  if (sink && *sink) (*sink)(stage, text);
}

LantheError map_transport_connect_err(const TransportError& error, const std::optional<std::string>& pin) {
  const std::string text = error.what();
  const std::string lowered = lower_ascii(text);
  if (lowered.find("fingerprint") != std::string::npos || lowered.find("certificate") != std::string::npos) {
    if (pin) return LantheError::tofu_mismatch(*pin, "untrusted_tls_peer");
    return LantheError::auth_failed(text);
  }
  return LantheError::transport(text);
}

rt::awaitable<std::vector<SocketAddress>> resolve_all_socket_addrs(std::string host_in, std::uint16_t port) {
  std::string host(trim_ascii(host_in));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (auto literal = SocketAddress::parse_ip(host, port)) co_return std::vector<SocketAddress>{*literal};
  auto lookup = [host, port]() {
    Resolved out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
      out.error = ::gai_strerror(rc);
      return out;
    }
    for (addrinfo* a = list; a; a = a->ai_next)
      if (auto address = SocketAddress::from_sockaddr(a->ai_addr, a->ai_addrlen))
        if (std::find(out.addresses.begin(), out.addresses.end(), *address) == out.addresses.end())
          out.addresses.push_back(*address);
    ::freeaddrinfo(list);
    return out;
  };
  Resolved resolved = co_await rt::spawn_blocking(std::move(lookup));
  if (!resolved.error.empty()) throw LantheError::signaling("DNS lookup failed for '" + host + "': " + resolved.error);
  if (resolved.addresses.empty()) throw LantheError::signaling("DNS lookup returned no addresses for '" + host + "'");
  co_return resolved.addresses;
}

rt::awaitable<SocketAddress> resolve_socket_addr(std::string host, std::uint16_t port) {
  auto all = co_await resolve_all_socket_addrs(std::move(host), port);
  co_return all.front();
}

rt::awaitable<EstablishedLantheSession> dial_direct_session(DirectDialParams params, DialSettings settings) {
  const std::string_view code = trim_ascii(params.code.view());
  if (code.empty())
    throw LantheError::auth_failed(
        "direct Brisle connection requires an 8-character code + temporary password or an unattended passcode");

  HandshakeInput input;
  input.identity = params.identity;
  input.expected_pin = params.pin;
  input.request_trust_pair = params.request_trust_pair;
  std::optional<std::string> normalized;
  if (!params.passcode) normalized = peer::normalize_ephemeral_code(code);
  if (normalized) {
    SecretString normalized_code = SecretString::take(std::move(*normalized));
    if (!params.password || trim_ascii(params.password->view()).empty())
      throw hub_texts::in_both(
          &LantheError::auth_failed,
          text::both("A direct connection with an 8-character temporary code needs its temporary access password "
                     "too (4-64 characters)",
                     "8 位临时验证码直连需要同时提供临时访问密码（4-64 位）"));
    try {
      (void)peer::crypto::validate_ephemeral_password(params.password->view());
    } catch (const peer::crypto::CryptoError&) {
      throw hub_texts::in_both(
          &LantheError::auth_failed,
          text::both("A direct connection with an 8-character temporary code needs a valid temporary access "
                     "password too (4-64 characters)",
                     "8 位临时验证码直连需要同时提供有效的临时访问密码（4-64 位）"));
    }
    try {
      input.secret =
          peer::crypto::derive_direct_ephemeral_spake2_secret(normalized_code.view(), params.password->view());
    } catch (const peer::crypto::CryptoError& e) {
      throw LantheError::auth_failed(e.what());
    }
  } else {
    input.secret = SecretString(code);
    input.unattended_lookup_tag_hex = "direct-unattended";
  }

  auto parsed = parse_host_port(params.address, kDefaultDirectPort);
  if (!parsed) throw LantheError::invalid_config("invalid direct address: " + parsed.error().message());
  const HostPort target = parsed.value();

  auto resolving = resolve_socket_addr(target.host, target.port);
  std::optional<SocketAddress> resolved = co_await rt::timeout(settings.dns_wait, std::move(resolving));
  if (!resolved) throw LantheError::timeout("DNS lookup timed out for direct host '" + target.host + "'");
  const SocketAddress remote = *resolved;

  emit_stage(params.on_stage, "quic_handshake", "Connecting directly to " + remote.to_string() + "...");

  const auto ex = co_await boost::asio::this_coro::executor;
  std::optional<LantheEndpoint> endpoint;
  try {
    const auto any = remote.is_v6() ? SocketAddress::parse("[::]:0") : SocketAddress::parse("0.0.0.0:0");
    endpoint = LantheEndpoint::bind_dual(ex, *any, params.identity, LantheConfig{});
  } catch (const TransportError& e) {
    throw LantheError::transport(e.what());
  }

  std::optional<std::string> connect_pin;
  if (params.pin) {
    const auto pin = trim_ascii(*params.pin);
    if (!pin.empty()) connect_pin = lower_ascii(pin);
  }
  const peer::ConnectionPath path = classify_remote_path(remote);

  std::shared_ptr<LantheConnection> link;
  std::optional<LantheError> failure;
  try {
    auto connecting = endpoint->connect(remote, connect_pin, path);
    auto opened = co_await rt::timeout(settings.direct_connect_wait, std::move(connecting));
    if (opened) {
      link = *opened;
    } else {
      endpoint->close("direct_timeout");
      failure = LantheError::timeout("direct QUIC handshake to " + remote.to_string() + " timed out");
    }
  } catch (const TransportError& e) {
    endpoint->close("direct_failed");
    failure = map_transport_connect_err(e, connect_pin);
  }
  if (failure) throw *failure;

  emit_stage(params.on_stage, "spake2_auth", "Verifying mutual Ed25519 + SPAKE2 credentials...");

  FallbackOptions options;
  options.mode = params.mode;
  options.allow_forward_fallback = params.allow_forward_fallback;
  options.retry_on_auth_refusal = false;
  std::optional<HandshakeOutcome> outcome;
  try {
    outcome = co_await handshake_with_mode_fallback(link, *endpoint, remote, connect_pin, path, input, options,
                                                    settings.handshake);
  } catch (const LantheError& e) {
    failure = e;
  }
  link.reset();
  if (failure) {
    endpoint->close("auth_failed");
    throw *failure;
  }

  EstablishedLantheSession established;
  established.endpoint = endpoint;
  established.session_id = outcome->result.session_id;
  established.peer_device_id = outcome->result.peer_device_id;
  established.peer_fingerprint = outcome->result.peer_fingerprint;
  established.peer_pubkey = outcome->result.peer_pubkey;
  established.granted_mode = outcome->result.granted_mode;
  established.peer_os = outcome->result.peer_os;
  established.link = std::make_shared<LinkSlot>(std::move(outcome->link));
  co_return established;
}

}  // namespace quarrin::lanthe

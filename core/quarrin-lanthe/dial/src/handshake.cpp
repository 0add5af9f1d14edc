#include "quarrin/lanthe/handshake.hpp"

#include <array>
#include <string_view>
#include <vector>

#include "quarrin/base/text.hpp"
#include "quarrin/lanthe/error.hpp"
#include "quarrin/lanthe/peer_error.hpp"
#include "quarrin/peer/codec.hpp"
#include "quarrin/peer/control.hpp"
#include "quarrin/peer/crypto/primitives.hpp"
#include "quarrin/peer/crypto/spake2.hpp"
#include "quarrin/peer/ids.hpp"
#include "quarrin/runtime/time.hpp"

namespace quarrin::lanthe {

namespace {

using peer::ControlMsg;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::string with_lockout(std::string text, const std::optional<std::uint64_t>& lockout) {
  if (lockout) text += " (locked for " + std::to_string(*lockout) + "s)";
  return text;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (text.find(n) != std::string_view::npos) return true;
  return false;
}

// One control message within `limit`; nothing when the time ran out. A receive error is
// rethrown as the TransportError it is.
rt::awaitable<std::optional<ControlMsg>> next_control(LantheConnection& link, std::chrono::milliseconds limit) {
  auto receive = link.recv_control();
  std::optional<ControlMsg> message = co_await rt::timeout(limit, std::move(receive));
  co_return message;
}

}  // namespace

peer::SessionMode first_requested_mode(peer::SessionMode wanted) noexcept {
  return wanted == peer::SessionMode::View ? peer::SessionMode::Control : wanted;
}

rt::awaitable<CompletedSpakeHandshake> run_spake2_client_handshake(LantheConnection& link, const HandshakeInput& input,
                                                                   peer::SessionMode mode,
                                                                   const HandshakeSettings& settings) {
  const auto& own_key = input.identity->public_key_bytes();
  ControlMsg::Hello hello;
  hello.protocol_version = 1;
  hello.device_id = peer::DeviceId::from_pubkey(own_key);
  hello.pubkey_hex = input.identity->public_key_hex();
  hello.os = peer::OsKind::Linux;
  hello.mode = mode;
  hello.requested_preset = peer::QualityPreset::Balanced60;
  hello.keymap_mode = peer::KeymapMode::SmartCrossPlatform;
  hello.blind_lookup_tag_hex = input.blind_lookup_tag_hex;
  hello.unattended_lookup_tag_hex = input.unattended_lookup_tag_hex;
  hello.client_label = "Quarrin";
  hello.request_trust_pair = input.request_trust_pair;
  const ControlMsg hello_msg{hello};
  try {
    co_await link.send_control(hello_msg);
  } catch (const TransportError& e) {
    throw LantheError::transport(std::string("failed sending CH-0 Hello: ") + e.what());
  }

  std::optional<ControlMsg> first;
  try {
    first = co_await next_control(link, settings.message_wait);
  } catch (const TransportError& e) {
    throw LantheError::transport(std::string("CH-0 closed before HelloAck: ") + e.what());
  }
  if (!first) throw LantheError::timeout("timed out awaiting CH-0 HelloAck");
  if (auto* d = std::get_if<ControlMsg::Disconnect>(&first->value))
    throw LantheError::auth_failed("remote Brisle host disconnected during Hello: " + d->reason);
  if (auto* r = std::get_if<ControlMsg::AuthResult>(&first->value); r && !r->ok)
    throw LantheError::auth_failed(with_lockout(r->error.value_or("remote Brisle host denied Hello"), r->lockout_secs));
  auto* ack = std::get_if<ControlMsg::HelloAck>(&first->value);
  if (!ack) throw LantheError::transport("unexpected CH-0 message instead of HelloAck: " + peer::diagnostic(*first));

  if (!ack->spake2_challenge_hex)
    throw LantheError::auth_failed("remote Brisle host did not provide SPAKE2 challenge in HelloAck");
  const auto key_bytes = peer::crypto::from_hex(trim(ack->pubkey_hex));
  if (!key_bytes) throw LantheError::auth_failed("HelloAck contained invalid Ed25519 pubkey hex");
  if (key_bytes->size() != 32) throw LantheError::auth_failed("HelloAck Ed25519 pubkey must be 32 bytes");
  peer::crypto::PublicKey peer_key{};
  std::copy(key_bytes->begin(), key_bytes->end(), peer_key.begin());
  const std::string fingerprint = peer::crypto::pubkey_fingerprint(peer_key);
  if (link.peer_fingerprint() != "unknown" && !text::iequals_ascii(link.peer_fingerprint(), fingerprint))
    throw LantheError::auth_failed("TLS certificate Ed25519 key does not match CH-0 HelloAck key");
  if (peer::DeviceId::from_pubkey(peer_key).str() != ack->device_id.str())
    throw LantheError::auth_failed("HelloAck DeviceId does not match Ed25519 public key");
  if (input.expected_pin) {
    const auto pin = trim(*input.expected_pin);
    if (!pin.empty() && !text::iequals_ascii(pin, fingerprint))
      throw LantheError::tofu_mismatch(std::string(pin), fingerprint);
  }
  const auto challenge = peer::crypto::from_hex(trim(*ack->spake2_challenge_hex));
  if (!challenge) throw LantheError::auth_failed("invalid SPAKE2 server point hex in HelloAck");

  const std::string_view secret = input.secret.view();
  const peer::crypto::ByteView password(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size());
  auto started = peer::crypto::Spake2State::start(false, password, own_key, peer_key);
  std::optional<peer::crypto::Spake2Session> session;
  try {
    session.emplace(std::move(started.first).finish(*challenge));
  } catch (const peer::crypto::CryptoError& e) {
    throw LantheError::auth_failed(std::string("SPAKE2 key agreement failed: ") + e.what());
  }

  ControlMsg::Spake2ClientMsg client_msg;
  client_msg.msg_hex = peer::crypto::to_hex(started.second);
  client_msg.client_confirm_hex = peer::crypto::to_hex(session->my_confirmation);
  const ControlMsg client_ctrl{client_msg};
  try {
    co_await link.send_control(client_ctrl);
  } catch (const TransportError& e) {
    throw LantheError::transport(std::string("failed sending Spake2ClientMsg: ") + e.what());
  }

  bool confirmed = false;
  std::optional<ControlMsg::AuthResult> accepted;
  for (int i = 0; i < 4; ++i) {
    std::optional<ControlMsg> next;
    try {
      next = co_await next_control(link, settings.message_wait);
    } catch (const TransportError& e) {
      throw LantheError::auth_failed(std::string("CH-0 closed during SPAKE2: ") + e.what());
    }
    if (!next) throw LantheError::timeout("timed out awaiting SPAKE2 AuthResult");
    if (auto* s = std::get_if<ControlMsg::Spake2ServerMsg>(&next->value)) {
      const auto mac = peer::crypto::from_hex(trim(s->server_confirm_hex));
      if (!mac) throw LantheError::auth_failed("malformed Spake2ServerMsg confirm hex");
      try {
        session->verify_peer_confirmation(*mac);
      } catch (const peer::crypto::CryptoError&) {
        throw LantheError::auth_failed("SPAKE2 password verification failed (incorrect code or passcode)");
      }
      confirmed = true;
    } else if (auto* r = std::get_if<ControlMsg::AuthResult>(&next->value)) {
      if (!r->ok)
        throw LantheError::auth_failed(
            with_lockout(r->error.value_or("Brisle authentication rejected by host"), r->lockout_secs));
      accepted = *r;
    } else if (auto* d = std::get_if<ControlMsg::Disconnect>(&next->value)) {
      throw LantheError::auth_failed("remote host disconnected during authentication: " + d->reason);
    }
    if (confirmed && accepted) {
      CompletedSpakeHandshake done;
      done.session_id = (accepted->session_id ? *accepted->session_id : peer::Uuid::random_v4()).to_string();
      done.granted_mode = accepted->granted_mode;
      done.peer_device_id = ack->device_id.str();
      done.peer_pubkey = peer_key;
      done.peer_fingerprint = fingerprint;
      done.peer_os = ack->os;
      co_return done;
    }
  }
  throw LantheError::auth_failed(confirmed ? "CH-0 AuthResult was not received"
                                           : "mutual SPAKE2 server confirmation was not received");
}

namespace {

// A fresh link for a second attempt; nothing when it does not open in time or fails to open.
rt::awaitable<std::shared_ptr<LantheConnection>> fresh_link(const LantheEndpoint& endpoint, const SocketAddress& remote,
                                                            const std::optional<std::string>& pin,
                                                            peer::ConnectionPath path,
                                                            std::chrono::milliseconds limit) {
  try {
    auto connecting = endpoint.connect(remote, pin, path);
    auto link = co_await rt::timeout(limit, std::move(connecting));
    co_return link ? *link : nullptr;
  } catch (const TransportError&) {
    co_return nullptr;
  }
}

struct Attempt {
  std::optional<CompletedSpakeHandshake> result;
  std::optional<LantheError> error;
};

rt::awaitable<Attempt> attempt(LantheConnection& link, const HandshakeInput& input, peer::SessionMode mode,
                               const HandshakeSettings& settings) {
  Attempt out;
  try {
    out.result = co_await run_spake2_client_handshake(link, input, mode, settings);
  } catch (const LantheError& e) {
    out.error = e;
  }
  co_return out;
}

}  // namespace

rt::awaitable<HandshakeOutcome> handshake_with_mode_fallback(std::shared_ptr<LantheConnection> link,
                                                             LantheEndpoint endpoint, SocketAddress remote,
                                                             std::optional<std::string> connect_pin,
                                                             peer::ConnectionPath path, const HandshakeInput& input,
                                                             FallbackOptions options,
                                                             const HandshakeSettings& settings) {
  const peer::SessionMode first_mode = first_requested_mode(options.mode);
  Attempt first = co_await attempt(*link, input, first_mode, settings);
  if (first.result) co_return HandshakeOutcome{std::move(link), std::move(*first.result)};
  link->close("retry_handshake");
  link.reset();
  const LantheError e1 = *first.error;
  const std::string t = e1.to_string();

  if (options.retry_on_auth_refusal && contains_any(t, {"unauthorized", "invalid", "slot", "authentication", "拒绝"})) {
    co_await rt::sleep(settings.retry_pause);
    auto again = co_await fresh_link(endpoint, remote, connect_pin, path, settings.fresh_link_wait);
    if (again) {
      Attempt second = co_await attempt(*again, input, first_mode, settings);
      if (second.result) co_return HandshakeOutcome{std::move(again), std::move(*second.result)};
      again->close("retry_failed");
      if (!options.allow_forward_fallback) throw *second.error;
    }
  }

  if (options.allow_forward_fallback && contains_any(t, {"策略", "policy", "Terminal", "mode"})) {
    auto forward = co_await fresh_link(endpoint, remote, connect_pin, path, settings.fresh_link_wait);
    if (!forward) throw e1;
    Attempt third = co_await attempt(*forward, input, peer::SessionMode::Forward, settings);
    if (third.result) co_return HandshakeOutcome{std::move(forward), std::move(*third.result)};
    forward->close("forward_fallback_failed");
    throw *third.error;
  }
  throw e1;
}

}  // namespace quarrin::lanthe

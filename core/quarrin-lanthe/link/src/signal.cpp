// Hub signals on the shared socket: sealed on the way out, opened and read on the way in.
#include "owner.hpp"
#include "quarrin/base/secret.hpp"
#include "quarrin/lanthe/error.hpp"
#include "quarrin/lanthe/mux.hpp"
#include "quarrin/lanthe/sidechannel.hpp"
#include "quarrin/peer/codec.hpp"
#include "quarrin/peer/crypto/error.hpp"

namespace quarrin::lanthe {
namespace {

peer::crypto::ByteView bytes_of(std::string_view s) { return peer::crypto::as_bytes(s); }

// Reads the plaintext, then wipes it whatever the outcome.
std::optional<peer::SignalingMsg> read_wiped(std::vector<std::uint8_t>& plaintext) {
  auto msg = peer::from_json<peer::SignalingMsg>(
      std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
  // The parser reads through a view into this buffer, so the wipe has to follow the parse.
  quarrin::secure_wipe(plaintext.data(), plaintext.size());
  if (!msg) return std::nullopt;
  return std::move(msg).value();
}

}  // namespace

// The arguments are taken by value, so the coroutine owns them however long it is suspended.
rt::awaitable<void> MuxUdpHandle::send_encrypted_signal(SocketAddress dst, peer::SignalingMsg msg,
                                                        std::string hub_key_text, std::string access_key) const {
  std::string json = peer::to_json(msg);
  std::vector<std::uint8_t> envelope;
  try {
    envelope = peer::crypto::seal_signaling_envelope(bytes_of(json), hub_key_text, bytes_of(access_key));
  } catch (const peer::crypto::CryptoError& e) {
    // The JSON is the message in the clear. It is wiped here before the error leaves as a
    // TransportError, and on the other path before the send can suspend.
    quarrin::secure_wipe(json.data(), json.size());
    throw TransportError::crypto(e);
  }
  quarrin::secure_wipe(json.data(), json.size());
  co_await send_raw(dst, build_signal_datagram(envelope));
}

std::optional<peer::SignalingMsg> decode_encrypted_signal_payload(std::span<const std::uint8_t> payload,
                                                                  std::string_view hub_key_text,
                                                                  std::string_view access_key) {
  // The first byte is the version. It is only inspected, not stripped: the whole payload goes to
  // the open call. A wrong version, a failed open and unreadable JSON all give nullopt.
  if (payload.empty() || payload[0] != 1) return std::nullopt;
  try {
    auto plaintext = peer::crypto::open_signaling_envelope(payload, hub_key_text, bytes_of(access_key));
    return read_wiped(plaintext);
  } catch (const peer::crypto::CryptoError&) {
    return std::nullopt;
  }
}

// The flag in the result is true when a reply key opened a version 2 payload and false for version
// 1.
std::optional<std::pair<peer::SignalingMsg, bool>> decode_encrypted_signal_reply_strict(
    std::span<const std::uint8_t> payload, std::string_view hub_key_text, std::string_view access_key,
    std::span<const peer::crypto::SignalingV2ReplyKey> reply_keys, bool v1_allowed) {
  if (!payload.empty() && payload[0] == 2) {
    // Tries the keys from last to first, so three keys go in the order 2, 1, 0. A key that can't
    // open the payload, or yields no readable message, passes the turn to the next.
    for (auto key = reply_keys.rbegin(); key != reply_keys.rend(); ++key) {
      try {
        auto plaintext = key->open_reply(payload);
        if (auto msg = read_wiped(plaintext)) return std::pair{std::move(*msg), true};
      } catch (const peer::crypto::CryptoError&) {
      }
    }
    // Version 2 never falls back: if no key fits, the result is nullopt even when v1_allowed is
    // true.
    return std::nullopt;
  }
  if (!v1_allowed) return std::nullopt;
  if (auto msg = decode_encrypted_signal_payload(payload, hub_key_text, access_key))
    return std::pair{std::move(*msg), false};
  return std::nullopt;
}

}  // namespace quarrin::lanthe

#pragma once
// SPAKE2 over Ristretto255, bound to both parties' identities, with key confirmation: proves that
// both sides know the same password without sending it. Both roles: the daemon is always role A
// (the client), a host (or a test double of one) role B.
//
//   auto [state, message] = Spake2State::start(false, password, my_key, host_key);
//   send(message);  ...  auto session = std::move(state).finish(peer_message);
//   send(session.my_confirmation);  ...  session.verify_peer_confirmation(peer_mac);
//
// A wrong password shows up only at the confirmation check: `finish` succeeds with any well-formed
// peer message.
#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "quarrin/peer/crypto/error.hpp"
#include "quarrin/peer/crypto/secret_bytes.hpp"

namespace quarrin::peer::crypto {

struct FixedRandomness;

using Spake2Message = Bytes32;

struct Spake2Session {
  SecretKey32 session_key;
  Bytes32 my_confirmation{};             // to send to the peer
  Bytes32 expected_peer_confirmation{};  // what the peer must send

  // Spake2Failed "confirmation MAC mismatch (wrong password)" unless `peer_mac` is exactly the
  // expected 32 bytes; every byte is examined.
  void verify_peer_confirmation(ByteView peer_mac) const;
};

// One side of one exchange, between sending its message and receiving the peer's. Its scalars
// are wiped when it is finished or dropped.
class Spake2State {
 public:
  // `id_a` is role A's identity and `id_b` role B's, in this order on both sides. Spake2Failed
  // only when the random scalar is zero (never in practice).
  static std::pair<Spake2State, Spake2Message> start(bool is_server, ByteView password, ByteView id_a, ByteView id_b);

  // Consumes the state, whatever the outcome. Spake2Failed "expected 32-byte message, got {n}",
  // "invalid Ristretto255 point", or "degenerate SPAKE2 shared element" (a peer message that
  // makes the shared element the identity).
  Spake2Session finish(ByteView peer_message) &&;

  Spake2State(Spake2State&&) noexcept = default;
  Spake2State& operator=(Spake2State&&) noexcept = default;
  Spake2State(const Spake2State&) = delete;
  Spake2State& operator=(const Spake2State&) = delete;

 private:
  friend struct FixedRandomness;  // known-answer tests choose the ephemeral scalar
  Spake2State() = default;
  std::vector<std::uint8_t> id_a_;
  std::vector<std::uint8_t> id_b_;
  SecretKey32 w_;
  SecretKey32 x_;
  Spake2Message message_{};
  bool is_server_ = false;
  bool used_ = false;
};

}  // namespace quarrin::peer::crypto

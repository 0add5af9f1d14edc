#pragma once
// The randomised operations with their randomness given, for known-answer tests against an
// independent implementation: the same inputs must give the same bytes there and here. Never for
// production use: a repeated nonce or ephemeral key breaks the protection.
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarrin/peer/crypto/envelope.hpp"
#include "quarrin/peer/crypto/slot_secrets.hpp"
#include "quarrin/peer/crypto/spake2.hpp"

namespace quarrin::peer::crypto {

struct FixedRandomness {
  // `x_wide` is reduced modulo the group order like the random 64 bytes it stands for.
  static std::pair<Spake2State, Spake2Message> spake2_start(bool is_server, ByteView password, ByteView id_a,
                                                            ByteView id_b, std::span<const std::uint8_t, 64> x_wide);
  static std::vector<std::uint8_t> seal_v1(ByteView message, std::string_view key_text, ByteView extra,
                                           std::span<const std::uint8_t, 12> nonce);
  static SealedV2Request seal_v2(ByteView message, std::string_view hub_key_hex, ByteView extra,
                                 std::span<const std::uint8_t, 32> ephemeral_secret,
                                 std::span<const std::uint8_t, 12> nonce);
  static std::vector<std::uint8_t> seal_reply_v2(ByteView message, const SignalingV2ReplyKey& reply_key,
                                                 std::span<const std::uint8_t, 12> nonce);
  static std::string seal_bundle(const BlindCodeSecrets& secrets, ByteView plaintext,
                                 std::span<const std::uint8_t, 12> nonce);
};

}  // namespace quarrin::peer::crypto

#pragma once
// The small proofs a code-slot claim carries: the bytes a slot action signs, the access-key MAC,
// and the micro proof of work a hub may ask for. (Bundle sealing and the signature itself are
// `BlindCodeSecrets`' members.) The checks a hub makes are here too, for hub stand-ins.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/peer/crypto/identity.hpp"
#include "quarrin/peer/crypto/primitives.hpp"

namespace quarrin::peer::crypto {

// prefix(21) ‖ action ‖ ":" ‖ tag hex (trimmed, lower-cased) ‖ ":" ‖ timestamp (u64 big-endian)
// ‖ ":" ‖ BLAKE3-256(payload)
std::vector<std::uint8_t> build_slot_action_signing_bytes(std::string_view action, std::string_view lookup_tag_hex,
                                                          std::uint64_t timestamp_unix, ByteView payload);
// The hub's check of a slot-action signature (128 hex digits) against the slot's public key.
bool verify_slot_action_signature(const PublicKey& slot_key, std::string_view action, std::string_view lookup_tag_hex,
                                  std::uint64_t timestamp_unix, ByteView payload, std::string_view signature_hex);

// 64 lower-case hex digits of HMAC-SHA256(key, message).
std::string compute_access_key_hmac(ByteView key, ByteView message);

// Leading zero bits from the most significant bit of byte 0; 256 for an all-zero digest.
unsigned leading_zero_bits(const Digest32& digest) noexcept;

inline constexpr unsigned kMicroPowMaxBits = 24;
inline constexpr std::size_t kMicroPowMaxChallenge = 128;
inline constexpr std::uint64_t kMicroPowCheckInterval = 4096;

// BLAKE3-256 of prefix(15) ‖ challenge ‖ ":" ‖ nonce (u64 little-endian).
Digest32 micro_pow_digest(ByteView challenge, std::uint64_t nonce) noexcept;
// The hub's check: at least `difficulty` leading zero bits.
bool verify_micro_pow(ByteView challenge, unsigned difficulty, std::uint64_t nonce) noexcept;

struct MicroPowOptions {
  // Search threads; 0 picks up to 4 from the processor count. The answer does not depend on it:
  // the lowest nonce that satisfies the difficulty, unless the search was stopped.
  unsigned threads = 0;
  // When set, counts the nonces tried (updated every check interval).
  std::atomic<std::uint64_t>* attempts = nullptr;
};

// The lowest nonce whose digest has `difficulty` leading zero bits: 0 at once for difficulty 0;
// nothing at once for an empty challenge, one over 128 bytes or a difficulty over 24. The search
// tries at most 2^(difficulty + 6) nonces and looks at `cancel` and the time spent every 4096
// tries; it gives up (nothing, unless a nonce was already found) when `cancel` is set or the
// budget is spent. CPU-bound: run it on a blocking worker.
std::optional<std::uint64_t> solve_micro_pow_cancellable(ByteView challenge, unsigned difficulty,
                                                         const std::atomic<bool>& cancel,
                                                         std::chrono::steady_clock::duration budget,
                                                         const MicroPowOptions& options = {});

}  // namespace quarrin::peer::crypto

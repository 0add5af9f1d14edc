/*
 * Builds and checks two proofs for slot requests: an Ed25519 signature over a fixed byte layout,
 * and a proof of work over a challenge. The signature check rebuilds the signed bytes from its own
 * arguments, so a change to the layout function alters what every signer and verifier must agree
 * on. The solver and the verifier share one input layout and one count of leading zero bits. The
 * solver may run several threads, which meet only in atomics and are joined before the result is
 * read.
 */
#include "quarrin/peer/crypto/slot_proofs.hpp"

#include <algorithm>
#include <blake3.h>

#include <cstring>
#include <thread>

#include "quarrin/base/text.hpp"
#include "quarrin/peer/crypto/labels.hpp"

namespace quarrin::peer::crypto {
namespace {

// Appends by size and copy: GCC 12 misreads vector::insert of a char range at -O2 as an overflow.
void append(std::vector<std::uint8_t>& out, const void* data, std::size_t n) {
  const std::size_t at = out.size();
  // `data` must not point into `out`: the resize may move the buffer before the copy reads it.
  out.resize(at + n);
  // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
  if (n) std::memcpy(out.data() + at, data, n);
}
void append(std::vector<std::uint8_t>& out, std::string_view s) { append(out, s.data(), s.size()); }

}  // namespace

// Layout: prefix, action, ":", tag, ":", eight time bytes, ":", 32-byte payload digest. The time
// goes high byte first, so 258 ends in 01 02.
std::vector<std::uint8_t> build_slot_action_signing_bytes(std::string_view action, std::string_view lookup_tag_hex,
                                                          std::uint64_t timestamp_unix, ByteView payload) {
  // " AB12 " and "ab12" must sign as the same bytes.
  const std::string tag = quarrin::text::ascii_lower(quarrin::text::trim(lookup_tag_hex));
  std::vector<std::uint8_t> out;
  out.reserve(labels::kSlotActionPrefix.size() + action.size() + tag.size() + 3 + 8 + 32);
  auto put = [&](std::string_view s) { append(out, s); };
  put(labels::kSlotActionPrefix);
  put(action);
  put(":");
  put(tag);
  put(":");
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(timestamp_unix >> shift));
  put(":");
  const Digest32 digest = blake3_256(payload);
  append(out, digest.data(), digest.size());
  return out;
}

bool verify_slot_action_signature(const PublicKey& slot_key, std::string_view action, std::string_view lookup_tag_hex,
                                  std::uint64_t timestamp_unix, ByteView payload, std::string_view signature_hex) {
  const auto sig = from_hex(quarrin::text::trim(signature_hex));
  if (!sig || sig->size() != 64) return false;
  return ed25519_verify(slot_key, build_slot_action_signing_bytes(action, lookup_tag_hex, timestamp_unix, payload),
                        *sig);
}

std::string compute_access_key_hmac(ByteView key, ByteView message) { return to_hex(hmac_sha256(key, message)); }

// Counts from the top bit of the first byte. A digest starting 00 1f gives 8 + 3 = 11: clz sees
// 0x1f as 32 bits with 27 leading zeros, 24 of them padding. Zero bytes are handled first because
// clz of 0 is undefined; an all-zero digest gives 256.
unsigned leading_zero_bits(const Digest32& digest) noexcept {
  unsigned bits = 0;
  for (std::uint8_t b : digest) {
    if (b == 0) {
      bits += 8;
      continue;
    }
    return bits + static_cast<unsigned>(__builtin_clz(b)) - 24;
  }
  return bits;
}

namespace {

// The proof-of-work input with room for the nonce at its end.
class PowInput {
 public:
  explicit PowInput(ByteView challenge) {
    bytes_.reserve(labels::kMicroPowPrefix.size() + challenge.size() + 9);
    append(bytes_, labels::kMicroPowPrefix);
    append(bytes_, challenge.data(), challenge.size());
    bytes_.push_back(':');
    bytes_.resize(bytes_.size() + 8);
  }
  // Overwrites the last eight bytes in place, so one object serves many nonces but only one thread
  // at a time. The low byte goes first: 258 is written 02 01 00 and so on, unlike the signed
  // timestamp.
  Digest32 digest(std::uint64_t nonce) noexcept {
    std::uint8_t* p = bytes_.data() + bytes_.size() - 8;
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(nonce >> (8 * i));
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, bytes_.data(), bytes_.size());
    Digest32 out;
    blake3_hasher_finalize(&h, out.data(), out.size());
    return out;
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace

Digest32 micro_pow_digest(ByteView challenge, std::uint64_t nonce) noexcept {
  return PowInput(challenge).digest(nonce);
}

bool verify_micro_pow(ByteView challenge, unsigned difficulty, std::uint64_t nonce) noexcept {
  return leading_zero_bits(micro_pow_digest(challenge, nonce)) >= difficulty;
}

std::optional<std::uint64_t> solve_micro_pow_cancellable(ByteView challenge, unsigned difficulty,
                                                         const std::atomic<bool>& cancel,
                                                         std::chrono::steady_clock::duration budget,
                                                         const MicroPowOptions& options) {
  if (difficulty == 0) return 0;
  if (challenge.empty() || challenge.size() > kMicroPowMaxChallenge || difficulty > kMicroPowMaxBits) {
    return std::nullopt;
  }
  const auto start = std::chrono::steady_clock::now();
  // 64 times the 2^difficulty tries expected on average. Difficulty 10 gives 65536 nonces, which
  // is 16 blocks of 4096.
  const std::uint64_t cap = std::uint64_t{1} << (difficulty + 6);
  const std::uint64_t blocks = (cap + kMicroPowCheckInterval - 1) / kMicroPowCheckInterval;
  unsigned threads = options.threads;
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  // No more threads than blocks: up to difficulty 6 there is one block, and the search runs on the
  // caller's thread.
  threads = static_cast<unsigned>(std::min<std::uint64_t>(threads, blocks));

  // Blocks of 4096 nonces are handed out in order, so every block below the best nonce found is
  // searched whole: the answer is the lowest nonce, as a search one nonce at a time would give.
  // Each block begins with the check of the flag and the clock.
  std::atomic<std::uint64_t> next_block{0};
  std::atomic<std::uint64_t> best{UINT64_MAX};
  std::atomic<bool> gave_up{false};
  auto worker = [&] {
    PowInput input(challenge);
    for (;;) {
      const std::uint64_t block = next_block.fetch_add(1, std::memory_order_relaxed);
      const std::uint64_t first = block * kMicroPowCheckInterval;
      if (block >= blocks || first >= best.load(std::memory_order_relaxed) || gave_up.load(std::memory_order_relaxed)) {
        return;
      }
      // Block 0 skips this check, so an easy challenge is still tried with a spent budget.
      if (first != 0 &&
          (cancel.load(std::memory_order_relaxed) || std::chrono::steady_clock::now() - start >= budget)) {
        gave_up.store(true, std::memory_order_relaxed);
        return;
      }
      const std::uint64_t end = std::min(first + kMicroPowCheckInterval, cap);
      std::uint64_t n = first;
      for (; n < end; ++n) {
        if (leading_zero_bits(input.digest(n)) >= difficulty) {
          std::uint64_t seen = best.load(std::memory_order_relaxed);
          // A failed exchange reloads `seen`, so the loop ends once this nonce is stored or a
          // lower one is there.
          while (n < seen && !best.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
          }
          // Counts the winning nonce as tried: a hit on the tenth nonce of a block adds 10.
          ++n;
          break;
        }
      }
      if (options.attempts) options.attempts->fetch_add(n - first, std::memory_order_relaxed);
    }
  };
  if (threads <= 1) {
    worker();
  } else {
    // Leaving this scope joins the threads, which use this function's locals by reference.
    std::vector<std::jthread> pool;
    pool.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) pool.emplace_back(worker);
  }
  const std::uint64_t found = best.load();
  if (found == UINT64_MAX) return std::nullopt;
  return found;
}

}  // namespace quarrin::peer::crypto

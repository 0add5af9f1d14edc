/*
 * Works out the fewest bytes one SSH packet can take on the wire for a given cipher and MAC name.
 * Ciphers that carry their own tag are settled first and ignore the MAC name; the others need both
 * a known block size and a known MAC size, or the answer is empty.
 */
#include "quarrin/ssh/packet_size.hpp"

namespace quarrin::ssh {
namespace {

constexpr std::size_t kLengthField = 4;
// Padding length byte and message number, and at least four bytes of padding.
constexpr std::size_t kLeastPadded = 1 + 1 + 4;

std::size_t round_up(std::size_t n, std::size_t block) { return (n + block - 1) / block * block; }

std::optional<std::size_t> block_size(std::string_view cipher) {
  if (cipher.starts_with("aes") && (cipher.ends_with("-ctr") || cipher.ends_with("-cbc"))) return 16;
  if (cipher == "3des-cbc" || cipher == "blowfish-cbc") return 8;
  return std::nullopt;
}

std::optional<std::size_t> mac_size(std::string_view mac) {
  // Shortens only this function's copy of the view, so the caller can still test its own for the
  // suffix.
  if (mac.ends_with("-etm@openssh.com")) mac.remove_suffix(std::string_view("-etm@openssh.com").size());
  if (mac == "hmac-sha1") return 20;
  if (mac == "hmac-sha2-256") return 32;
  if (mac == "hmac-sha2-512") return 64;
  if (mac == "hmac-md5") return 16;
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> smallest_packet_size(std::string_view cipher, std::string_view mac) {
  constexpr std::size_t kTag = 16;  // Poly1305 and GCM alike
  if (cipher == "chacha20-poly1305@openssh.com") return kLengthField + round_up(kLeastPadded, 8) + kTag;
  if (cipher == "aes128-gcm@openssh.com" || cipher == "aes256-gcm@openssh.com")
    return kLengthField + round_up(kLeastPadded, 16) + kTag;
  const auto block = block_size(cipher);
  const auto tag = mac_size(mac);
  if (!block || !tag) return std::nullopt;
  // The padded part is a multiple of the block and of 8.
  const std::size_t unit = *block < 8 ? 8 : *block;
  // Encrypt-then-MAC leaves the length field outside the padded part. With aes128-ctr and
  // hmac-sha2-256 that gives 4 + 16 + 32 = 52 bytes; without it, 4 + 6 = 10 rounds up to 16, and
  // 16 + 32 = 48.
  if (mac.ends_with("-etm@openssh.com")) return kLengthField + round_up(kLeastPadded, unit) + *tag;
  return round_up(kLengthField + kLeastPadded, unit) + *tag;
}

}  // namespace quarrin::ssh

/*
 * Turns random bytes from the kernel into hex text and version 4 UUIDs, and checks the form of
 * UUID text. random_hex and uuid_v4 both go through random_bytes, which fills the whole buffer or
 * throws, so neither formats a partly filled one. is_uuid checks the form alone: it takes upper
 * case and any version digit.
 */
#include "quarrin/base/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "quarrin/base/secret.hpp"

namespace quarrin {

void random_bytes(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      // A signal that interrupts the call is no failure: the same request is made again.
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    // getrandom may deliver fewer bytes than asked, so the loop goes on with the rest.
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}

std::string random_hex(std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string bytes(n, '\0');
  random_bytes(bytes.data(), n);
  std::string out;
  out.reserve(n * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  secure_wipe(bytes);  // the hex text may be a token: its source goes too
  return out;
}

std::string uuid_v4() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint8_t b[16];
  random_bytes(b, sizeof b);
  // The high digit becomes 4, the version, and the low four bits stay random: 0xAB turns into
  // 0x4B.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  // The top two bits become 10, so this byte's first digit is 8, 9, a or b.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, where is_uuid
    // expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xF]);
  }
  return out;
}

bool is_uuid(std::string_view t) noexcept {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace quarrin

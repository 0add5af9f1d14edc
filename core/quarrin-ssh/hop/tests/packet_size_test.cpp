#include "quarrin/ssh/packet_size.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace quarrin::ssh {
namespace {

TEST(SmallestPacketSize, FollowsEachCiphersPaddingAndTag) {
  struct Case {
    std::string_view cipher, mac;
    std::optional<std::size_t> size;
  };
  const Case cases[] = {
      // 4 length bytes outside, 8 padded, 16 of tag: what sshd's reply to a probe measures.
      {"chacha20-poly1305@openssh.com", "aead-poly1305", 28},
      {"aes128-gcm@openssh.com", "aead-gcm", 36},
      {"aes256-gcm@openssh.com", "aead-gcm", 36},
      // Encrypt-then-MAC leaves the length outside the padded part; the others pad it too.
      {"aes128-ctr", "hmac-sha2-256-etm@openssh.com", 4 + 16 + 32},
      {"aes256-ctr", "hmac-sha2-256", 16 + 32},
      {"aes256-cbc", "hmac-sha2-512", 16 + 64},
      {"aes192-ctr", "hmac-sha1", 16 + 20},
      {"3des-cbc", "hmac-sha1-etm@openssh.com", 4 + 8 + 20},
      {"3des-cbc", "hmac-sha1", 16 + 20},
      // Unknown here: no size, rather than a guess.
      {"aes128-ctr", "umac-64@openssh.com", std::nullopt},
      {"none", "none", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(smallest_packet_size(c.cipher, c.mac), c.size) << c.cipher << " " << c.mac;
}

}  // namespace
}  // namespace quarrin::ssh

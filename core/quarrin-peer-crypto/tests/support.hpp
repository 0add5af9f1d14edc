#pragma once
// What the peer cryptography tests share: hex in and out, the known answers of the independent
// implementation (data/golden.json), and running an outside program.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/peer/crypto/error.hpp"
#include "quarrin/peer/crypto/primitives.hpp"

namespace quarrin::peer::crypto::testing {

std::vector<std::uint8_t> unhex(std::string_view hex);
template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(std::string_view hex) {
  const auto v = unhex(hex);
  EXPECT_EQ(v.size(), N) << hex;
  std::array<std::uint8_t, N> out{};
  std::copy_n(v.begin(), std::min(N, v.size()), out.begin());
  return out;
}
inline std::string hex_of(ByteView b) { return to_hex(b); }
inline std::string text_of(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The displays of a failed seal or open and of a refused key (with its reason).
inline constexpr const char* kAead = "AEAD encryption or decryption failed";
inline std::string key_error(std::string_view text) { return "key generation or parsing failed: " + std::string(text); }

// The known answers the @noble-based oracle wrote once.
const nlohmann::json& golden();

// Runs `command` with `input` on its standard input; its exit status and standard output.
struct CommandResult {
  int status = -1;
  std::string out;
};
CommandResult run_command(const std::string& command, std::string_view input = {});

}  // namespace quarrin::peer::crypto::testing

// The CryptoError `statement` throws, or a failure.
#define EXPECT_CRYPTO_ERROR(statement, kind_, display)                                      \
  do {                                                                                      \
    try {                                                                                   \
      (void)(statement);                                                                    \
      ADD_FAILURE() << "no error from " #statement;                                         \
    } catch (const ::quarrin::peer::crypto::CryptoError& e_) {                              \
      EXPECT_EQ(e_.kind(), ::quarrin::peer::crypto::CryptoError::Kind::kind_) << e_.what(); \
      EXPECT_EQ(std::string(e_.what()), std::string(display));                              \
    }                                                                                       \
  } while (0)

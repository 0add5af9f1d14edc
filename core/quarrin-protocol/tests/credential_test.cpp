// Secrets read from the wire: what reads, that no error ever quotes a secret, and that every
// byte of a secret is zeroed when its record goes away.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "quarrin/base/json.hpp"
#include "quarrin/protocol/models.hpp"
#include "read_error.hpp"

using namespace quarrin::protocol;
namespace qj = quarrin::json;

namespace {

// Captures every buffer a SecretString releases, after it was wiped.
class ReleasedBuffers {
 public:
  ReleasedBuffers() {
    current = this;
    quarrin::SecretString::set_release_observer(&observe);
  }
  ~ReleasedBuffers() {
    quarrin::SecretString::set_release_observer(nullptr);
    current = nullptr;
  }
  std::size_t count() const { return buffers_.size(); }
  bool all_zero() const {
    return std::all_of(buffers_.begin(), buffers_.end(),
                       [](const auto& b) { return std::all_of(b.begin(), b.end(), [](char c) { return c == 0; }); });
  }

 private:
  static void observe(const char* data, std::size_t capacity) {
    if (current) current->buffers_.emplace_back(data, data + capacity);
  }
  static inline ReleasedBuffers* current = nullptr;
  std::vector<std::vector<char>> buffers_;
};

const char* kFull =
    R"({"password":"pw-1","private_key_pem":"-----BEGIN KEY-----\nabc\n","passphrase":"pp","gateway_password":"gw",)"
    R"("brisle_passcode":"123456","brisle_ephemeral_code":"AB12CD34","note":"ignored"})";

CredentialSecret read(const std::string& text) { return decode<CredentialSecret>(qj::parse_strict(text)); }

using quarrin::protocol::testing::read_error;

TEST(CredentialSecret, ReadsSixOptionalTexts) {
  auto full = read(kFull);
  EXPECT_EQ(full.password->view(), "pw-1");
  EXPECT_EQ(full.private_key_pem->view(), "-----BEGIN KEY-----\nabc\n");
  EXPECT_EQ(full.passphrase->view(), "pp");
  EXPECT_EQ(full.gateway_password->view(), "gw");
  EXPECT_EQ(full.brisle_passcode->view(), "123456");
  EXPECT_EQ(full.brisle_ephemeral_code->view(), "AB12CD34");

  auto empty = read("{}");
  EXPECT_FALSE(empty.password || empty.private_key_pem || empty.passphrase || empty.gateway_password ||
               empty.brisle_passcode || empty.brisle_ephemeral_code);
  auto mixed = read(R"({"password":null,"passphrase":""})");
  EXPECT_FALSE(mixed.password);
  ASSERT_TRUE(mixed.passphrase);
  EXPECT_TRUE(mixed.passphrase->empty());
  EXPECT_EQ(read_error<CredentialSecret>(R"({"password":"a","password":"b"})"),
            "duplicate field `password` at line 1 column 17");
}

TEST(CredentialSecret, TypeErrorsNeverQuoteTheValue) {
  struct Row {
    std::string json, error;
  } rows[] = {
      {R"({"password":987654})", "invalid type: integer, expected a string"},
      {R"({"private_key_pem":-98765.5})", "invalid type: floating point, expected a string"},
      {R"({"passphrase":true})", "invalid type: boolean, expected a string"},
      {R"({"gateway_password":["gw-secret"]})", "invalid type: sequence, expected a string"},
      {R"({"brisle_passcode":{"v":"pc-secret"}})", "invalid type: map, expected a string"},
      {R"({"brisle_ephemeral_code":12345678})", "invalid type: integer, expected a string"},
  };
  for (const auto& r : rows) EXPECT_EQ(read_error<CredentialSecret>(r.json), r.error) << r.json;
  // Inline in params and in a quick connect, the same holds.
  EXPECT_EQ(read_error<OpenEphemeralSessionParams>(
                R"({"target":{"hostname":"h","username":"u"},"secret":{"password":987654}})"),
            "invalid type: integer, expected a string");
  EXPECT_EQ(read_error<BrisleQuickConnectParams>(R"({"passcode":123456})"), "invalid type: integer, expected a string");
  EXPECT_EQ(read_error<BrisleQuickConnectParams>(R"({"code":87654321})"), "invalid type: integer, expected a string");
  EXPECT_EQ(read_error<OpenEphemeralSessionParams>(R"({"target":{"hostname":"h","username":"u"},"secret":"pw-x"})"),
            "invalid type: string, expected struct CredentialSecret");
}

TEST(CredentialSecret, DestructionZeroesEveryTextAndCopiesAreIndependent) {
  ReleasedBuffers released;
  {
    auto original = read(kFull);
    {
      CredentialSecret copy = original;
      EXPECT_EQ(copy.password->view(), "pw-1");
      EXPECT_NE(copy.password->view().data(), original.password->view().data());
    }
    EXPECT_EQ(released.count(), 6u);
    EXPECT_EQ(original.private_key_pem->view(), "-----BEGIN KEY-----\nabc\n");  // the copy's end left it intact

    CredentialSecret assigned;
    assigned = original;
    CredentialSecret moved = std::move(assigned);
    assigned = read(R"({"password":"other"})");  // the assigned-over texts are wiped too
    EXPECT_EQ(moved.brisle_ephemeral_code->view(), "AB12CD34");
  }
  EXPECT_EQ(released.count(), 6u + 6u + 6u + 1u);
  EXPECT_TRUE(released.all_zero());

  ReleasedBuffers none;
  { CredentialSecret nothing = read("{}"); }
  EXPECT_EQ(none.count(), 0u);
}

TEST(CredentialSecret, DestructionClearsTheRecordsOwnStorage) {
  alignas(CredentialSecret) unsigned char storage[sizeof(CredentialSecret)];
  auto* secret = new (storage) CredentialSecret(read(kFull));
  EXPECT_TRUE(std::any_of(storage, storage + sizeof storage, [](unsigned char c) { return c != 0; }));
  secret->~CredentialSecret();
  EXPECT_TRUE(std::all_of(storage, storage + sizeof storage, [](unsigned char c) { return c == 0; }));
}

TEST(CredentialSecret, SecretOfAFailedParamsReadIsWiped) {
  ReleasedBuffers released;
  std::string error = read_error<OpenEphemeralSessionParams>(
      R"({"target":{"hostname":"h","username":"u"},"secret":{"password":"pw-9","passphrase":"pp-9"},"cols":70000})");
  EXPECT_EQ(error, "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(released.count(), 2u);
  EXPECT_TRUE(released.all_zero());

  auto params = decode<OpenEphemeralSessionParams>(
      qj::parse_strict(R"({"target":{"hostname":"h","username":"u"},"secret":{"password":"pw-9"}})"));
  ASSERT_TRUE(params.secret && params.secret->password);
  EXPECT_EQ(params.secret->password->view(), "pw-9");
}

}  // namespace

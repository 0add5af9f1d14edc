// Independent implementations run live: the @noble oracle opens what is sealed here and seals what
// is opened here (bundle, both envelope versions) and plays SPAKE2's role B against role A here;
// b3sum hashes the standard BLAKE3 test inputs; python3-argon2 derives the slot key. Under
// CI=true a missing program fails these tests, elsewhere it skips them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "quarrin/peer/crypto/envelope.hpp"
#include "quarrin/peer/crypto/labels.hpp"
#include "quarrin/peer/crypto/slot_secrets.hpp"
#include "quarrin/peer/crypto/spake2.hpp"
#include "quarrin/testing/files.hpp"
#include "quarrin/testing/outside.hpp"
#include "support.hpp"

namespace quarrin::peer::crypto {
namespace {

using testing::hex_of;
using testing::CommandResult;
using testing::run_command;
using testing::text_of;
using testing::unhex;
using testing::unhex_array;

bool have(const char* program) { return run_command(std::string("command -v ") + program + " >/dev/null").status == 0; }

// The oracle and its libraries, installed once per test run into a temporary folder.
std::string install_oracle(const quarrin::testing::TempDir& dir) {
  if (!have("node") || !have("npm")) return "node or npm is missing (Debian: nodejs, npm)";
  std::filesystem::copy_file(QUARRIN_PEER_ORACLE_DIR "/oracle.mjs", dir / "oracle.mjs");
  const CommandResult r = run_command("cd '" + dir.path().string() + "' && timeout 300 env npm_config_cache='" +
                                      (dir / "npm-cache").string() +
                                      "' npm install --no-audit --no-fund --loglevel=error @noble/curves@2.0.1 "
                                      "@noble/hashes@2.0.1 @noble/ciphers@2.0.1 2>&1");
  return r.status == 0 ? "" : "npm could not install the @noble libraries: " + r.out;
}

TEST(IndependentImplementation, SealsAndOpensBothWaysAndRunsSpake2) {
  quarrin::testing::TempDir dir;
  const std::string why = install_oracle(dir);
  QUARRIN_NEED(why.empty(), why);

  const std::string code = "7q2w-9e4r", password = " open sesame ", realm = "Realm-A ";
  const auto secrets = derive_blind_code_secrets_with_password(code, password, realm);
  const auto hub = IdentityKeypair::generate();
  const std::string key_text = hub.public_key_hex(), extra = "access key";
  const auto client = IdentityKeypair::generate();
  const std::string spake2_password = std::string(secrets.spake2_secret_hex.view());
  auto [state, msg_a] =
      Spake2State::start(false, as_bytes(spake2_password), client.public_key_bytes(), hub.public_key_bytes());
  const SealedV2Request v2 = seal_signaling_envelope_v2(as_bytes("{\"kind\":\"claim\"}"), key_text, as_bytes(extra));

  nlohmann::json input = {
      {"code", code},
      {"password", password},
      {"realm", realm},
      {"bundle", secrets.encrypt_signal_bundle(as_bytes("{\"candidates\":[]}"))},
      {"answer", "{\"kind\":\"answer\"}"},
      {"key_text", key_text},
      {"extra", extra},
      {"v1", hex_of(seal_signaling_envelope(as_bytes("{\"kind\":\"probe\"}"), key_text, as_bytes(extra)))},
      {"v2", hex_of(v2.envelope)},
      {"hub_seed", hex_of(hub.seed())},
      {"spake2_password", spake2_password},
      {"id_a", client.public_key_hex()},
      {"id_b", hub.public_key_hex()},
      {"spake2_msg_a", hex_of(msg_a)},
  };
  const CommandResult r = run_command("cd '" + dir.path().string() +
                                          "' && node oracle.mjs check '" QUARRIN_SOURCE_DIR
                                          "/core/quarrin-peer-crypto/include/quarrin/peer/crypto/labels.hpp' 2>&1",
                                      input.dump());
  ASSERT_EQ(r.status, 0) << r.out;
  const auto out = nlohmann::json::parse(r.out);

  // What was sealed here opened there.
  EXPECT_EQ(text_of(unhex(out["bundle_plaintext"].get<std::string>())), "{\"candidates\":[]}");
  EXPECT_EQ(text_of(unhex(out["v1_message"].get<std::string>())), "{\"kind\":\"probe\"}");
  EXPECT_EQ(text_of(unhex(out["v2_message"].get<std::string>())), "{\"kind\":\"claim\"}");
  // What was sealed there opens here.
  EXPECT_EQ(text_of(secrets.decrypt_signal_bundle(out["bundle"].get<std::string>())), "{\"kind\":\"answer\"}");
  EXPECT_EQ(text_of(open_signaling_envelope(unhex(out["v1"].get<std::string>()), key_text, as_bytes(extra))),
            "{\"kind\":\"answer\"}");
  EXPECT_EQ(text_of(v2.reply_key.open_reply(unhex(out["v2_reply"].get<std::string>()))), "{\"kind\":\"answer\"}");
  // SPAKE2: role A here, role B there, one key, and each side's MAC is what the other expects.
  const Spake2Session session = std::move(state).finish(unhex(out["spake2_msg_b"].get<std::string>()));
  EXPECT_EQ(hex_of(session.session_key.span()), out["spake2_key"].get<std::string>());
  EXPECT_NO_THROW(session.verify_peer_confirmation(unhex(out["spake2_mac_b"].get<std::string>())));
  EXPECT_EQ(hex_of(session.my_confirmation), out["spake2_expected_mac_a"].get<std::string>());
}

// The standard BLAKE3 test inputs: byte i is i mod 251.
TEST(IndependentImplementation, Blake3MatchesB3sum) {
  QUARRIN_NEED(have("b3sum"), "b3sum is missing (Debian: b3sum)");
  quarrin::testing::TempDir dir;
  for (std::size_t len : {0, 1, 1023, 1024, 1025, 2048, 2049, 3072, 4096, 8192, 102400}) {
    std::vector<std::uint8_t> input(len);
    for (std::size_t i = 0; i < len; ++i) input[i] = static_cast<std::uint8_t>(i % 251);
    const auto path = dir / ("input-" + std::to_string(len));
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(input.data()), len);
    const CommandResult r = run_command("b3sum --no-names '" + path.string() + "'");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(hex_of(blake3_256(input)) + "\n", r.out) << len;
  }
}

// The slot derivation's Argon2id step (m = 19456 KiB, t = 2, p = 1) over a real slot salt.
TEST(IndependentImplementation, Argon2idMatchesPythonArgon2) {
  QUARRIN_NEED(run_command("/usr/bin/python3 -c 'import argon2.low_level' 2>/dev/null").status == 0,
               "python3-argon2 is missing (Debian: python3-argon2)");
  std::string salt_text = std::string(labels::kCodeArgon2SaltPrefix) + "AB3D9KX2:realm";
  const Digest32 d = blake3_256(as_bytes(salt_text));
  std::array<std::uint8_t, 16> salt;
  std::copy_n(d.begin(), 16, salt.begin());
  const std::string input("AB3D9KX2\0pass word", 18);
  const SecretKey32 ours = derive_sync_key(as_bytes(input), salt);
  const CommandResult r = run_command(
      "/usr/bin/python3 -c 'import sys, argon2.low_level as a; "
      "print(a.hash_secret_raw(bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2]), time_cost=2, "
      "memory_cost=19456, parallelism=1, hash_len=32, type=a.Type.ID, version=19).hex())' " +
      hex_of(as_bytes(input)) + " " + hex_of(salt));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(hex_of(ours.span()) + "\n", r.out);
}

}  // namespace
}  // namespace quarrin::peer::crypto

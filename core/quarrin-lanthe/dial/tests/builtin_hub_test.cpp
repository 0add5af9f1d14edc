// The built-in hub from a manifest this test signs with its own root key: accepted, its seq kept
// 0600, a lower seq refused for good, and every fault falling back to the fixed preset.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "quarrin/base/person_text.hpp"
#include "quarrin/lanthe/builtin_hub.hpp"
#include "quarrin/peer/crypto/identity.hpp"
#include "quarrin/peer/crypto/primitives.hpp"
#include "support.hpp"

namespace quarrin::lanthe {
namespace {

struct Manifests {
  testing::TempDir dir;
  peer::crypto::IdentityKeypair root = peer::crypto::IdentityKeypair::generate();
  std::string cluster = peer::crypto::IdentityKeypair::generate().public_key_hex();
  BuiltinHubSettings settings{"hub.test", std::string(64, 'a'), root.public_key_hex()};

  // Writes a manifest with `seq` whose two nodes have the given priorities.
  void write(std::uint64_t seq, std::uint32_t second_priority = 200, bool break_signature = false) {
    std::string upper = cluster;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string payload =
        R"({"schema_version":1,"seq":)" + std::to_string(seq) +
        R"(,"issued_at":"2020-01-01T00:00:00Z","expires_at":"2099-01-01T00:00:00Z","cluster_pubkey_hex":")" + upper +
        R"(","realm_id":"realm-7","nodes":[)"
        R"({"id":"a","region":"eu","label_zh":"欧洲","label_en":"Europe","signal_addr":"a.hub:28416","relay_addr":"a.hub:28417","priority":150},)"
        R"({"id":"b","region":"us","label_zh":"  ","label_en":"US","signal_addr":"b.hub:28416","relay_addr":"b.hub:28417","wss_url":"wss://b.hub/ws/relay","priority":)" +
        std::to_string(second_priority) + "}]}";
    auto signature = peer::crypto::to_hex(root.sign(peer::crypto::canonical_manifest_signing_bytes(payload)));
    if (break_signature) signature[0] = signature[0] == '0' ? '1' : '0';
    std::string escaped;
    for (char c : payload) {
      if (c == '"' || c == '\\') escaped += '\\';
      escaped += c;
    }
    std::ofstream(dir.path() / "bootstrap.v1.json", std::ios::trunc)
        << R"({"payload_json":")" << escaped << R"(","signature_hex":"  )" << signature << R"( ","root_key_id":"r1"})";
  }
  ResolvedBuiltinHub resolve() { return resolve_builtin_hub(settings, dir.path()); }
};

TEST(BuiltinHub, ASignedManifestReplacesThePresetAndItsSeqOnlyRises) {
  const text::PersonLanguageScope zh(text::PersonLanguage::SimplifiedChinese);  // the texts below are the Chinese forms
  Manifests m;
  EXPECT_FALSE(m.resolve().manifest_verified);  // no file yet: the fixed preset
  EXPECT_EQ(m.resolve().preset, default_builtin_hub_preset_with(m.settings));
  EXPECT_EQ(m.resolve().server_node.signal_addr, "hub.test:28416");

  m.write(5);
  const auto hub = m.resolve();
  ASSERT_TRUE(hub.manifest_verified);
  EXPECT_EQ(hub.preset.signal_addr, "b.hub:28416");           // the higher priority
  EXPECT_EQ(hub.preset.display_name, "Ostrel 内置 Sorvane");  // a blank label gives the default name
  EXPECT_EQ(hub.server_node.server_pubkey_hex, m.cluster);    // lower-cased
  EXPECT_EQ(hub.server_node.blind_slot_realm, std::optional<std::string>("realm-7"));
  EXPECT_EQ(hub.server_node.hub_id, "ostrel-builtin");
  EXPECT_EQ(read_persisted_manifest_seq(m.dir.path()), 5u);
  struct stat st {};
  ASSERT_EQ(::stat((m.dir.path() / "bootstrap.v1.seq").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Equal priorities: the last node wins.
  m.write(6, 150);
  EXPECT_EQ(m.resolve().preset.signal_addr, "b.hub:28416");
  m.write(7, 100);
  EXPECT_EQ(m.resolve().preset.display_name, "欧洲");
  {
    // The manifest's English label in an English interface.
    const text::PersonLanguageScope en(text::PersonLanguage::English);
    EXPECT_EQ(m.resolve().preset.display_name, "Europe");
  }

  // An older manifest is refused, and the stored number does not go down.
  m.write(4);
  EXPECT_FALSE(m.resolve().manifest_verified);
  EXPECT_EQ(read_persisted_manifest_seq(m.dir.path()), 7u);
  EXPECT_FALSE(persist_highest_seen_manifest_seq(m.dir.path(), 3));
  EXPECT_EQ(read_persisted_manifest_seq(m.dir.path()), 7u);

  // A broken signature or another root: the fixed preset.
  m.write(9, 200, true);
  EXPECT_FALSE(m.resolve().manifest_verified);
  m.write(9);
  BuiltinHubSettings other = m.settings;
  other.manifest_root_key_hex = peer::crypto::IdentityKeypair::generate().public_key_hex();
  EXPECT_FALSE(resolve_builtin_hub(other, m.dir.path()).manifest_verified);
  BuiltinHubSettings untrusted = m.settings;
  untrusted.manifest_root_key_hex.clear();
  EXPECT_FALSE(resolve_builtin_hub(untrusted, m.dir.path()).manifest_verified);
}

TEST(BuiltinHub, SeqFileReadsBadContentAsZero) {
  testing::TempDir dir;
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"42\n", 42},
      {" +42 ", 42},
      {"", 0},
      {"x1", 0},
      {"-1", 0},
      {"18446744073709551616", 0},
      {"18446744073709551615", UINT64_MAX},
      {std::string(65, '1'), 0},
  };
  for (const auto& [text, want] : cases) {
    std::ofstream(dir.path() / "bootstrap.v1.seq", std::ios::trunc) << text;
    EXPECT_EQ(read_persisted_manifest_seq(dir.path()), want) << text;
  }
}

}  // namespace
}  // namespace quarrin::lanthe

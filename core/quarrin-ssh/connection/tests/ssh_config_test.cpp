// Client configuration by host record, the known-hosts record, keyboard-interactive decisions:
// everything here that needs no server.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "quarrin/base/person_text.hpp"
#include "quarrin/protocol/models/hosts.hpp"
#include "quarrin/runtime/runtime.hpp"
#include "quarrin/ssh/error.hpp"
#include "quarrin/ssh/auth.hpp"
#include "quarrin/ssh/config.hpp"
#include "quarrin/ssh/connection.hpp"
#include "quarrin/ssh/host_key.hpp"
#include "quarrin/ssh/host_key_rpc.hpp"

using namespace quarrin::ssh;
using quarrin::protocol::CryptoProfile;
using quarrin::protocol::Host;
namespace fs = std::filesystem;

namespace {

// Sets just the two keepalive inputs; the other fields keep the defaults of Host.
Host host_with(std::uint32_t keepalive_sec, nlohmann::json extra = nlohmann::json::object()) {
  Host h;
  h.keepalive_sec = keepalive_sec;
  h.extra = std::move(extra);
  return h;
}

// The intervals cover "not set" (0), values below, on and between the limits, and one above the
// upper limit.
TEST(ClientConfig, KeepAliveIntervalAndMissesFromTheHostRecord) {
  const std::pair<std::uint32_t, std::int64_t> intervals[] = {{0, 15},  {1, 5},     {3, 5},    {5, 5},
                                                              {30, 30}, {120, 120}, {600, 120}};
  // The configured interval counts in milliseconds while the table is in seconds, hence the factor
  // of 1000.
  for (auto [sec, want] : intervals)
    EXPECT_EQ(build_client_config(host_with(sec)).keepalive.interval.count(), want * 1000) << sec;

  using J = nlohmann::json;
  // Covers both ways JSON stores an integer: 3u is unsigned, 4 is signed. 0 and 9 are clamped to 1
  // and 5, while a negative, fractional, text or null value falls back to 2.
  const std::pair<J, std::uint32_t> misses[] = {
      {J(0u), 1}, {J(3u), 3}, {J(9u), 5}, {J(4), 4}, {J(-1), 2}, {J(2.5), 2}, {J("4"), 2}, {J(nullptr), 2},
  };
  for (const auto& [value, want] : misses) {
    EXPECT_EQ(build_client_config(host_with(15, {{"keepalive_max", value}})).keepalive.max_misses, want) << value;
  }
  // With no "keepalive_max" in the settings at all, the same default applies.
  EXPECT_EQ(build_client_config(host_with(15)).keepalive.max_misses, 2u);
}

// For each kind of algorithm, checks that an old name is offered by Legacy and absent from Modern,
// then pins the numbers of the configuration.
TEST(ClientConfig, ProfilesDifferOnlyWhereTheyShould) {
  Host modern, legacy;
  legacy.crypto_profile = CryptoProfile::Legacy;
  auto m = build_client_config(modern), l = build_client_config(legacy);
  auto has = [](std::span<const std::string_view> list, std::string_view n) {
    return std::find(list.begin(), list.end(), n) != list.end();
  };
  for (auto n : {"diffie-hellman-group1-sha1", "diffie-hellman-group14-sha1", "diffie-hellman-group-exchange-sha1"}) {
    EXPECT_TRUE(has(l.algorithms.kex, n)) << n;
    EXPECT_FALSE(has(m.algorithms.kex, n)) << n;
  }
  EXPECT_TRUE(has(l.algorithms.host_keys, "ssh-rsa"));
  EXPECT_FALSE(has(m.algorithms.host_keys, "ssh-rsa"));
  EXPECT_TRUE(has(l.algorithms.ciphers, "aes128-cbc"));
  EXPECT_FALSE(has(m.algorithms.ciphers, "aes128-cbc"));
  EXPECT_TRUE(has(l.algorithms.macs, "hmac-sha1"));
  EXPECT_FALSE(has(m.algorithms.macs, "hmac-sha1"));
  // Comparing the joined text checks the order as well as the names, and the order decides what is
  // negotiated.
  EXPECT_EQ(join_algorithms(m.algorithms.compression), "none,zlib,zlib@openssh.com");
  EXPECT_EQ(join_algorithms(l.algorithms.compression), join_algorithms(m.algorithms.compression));
  // The modern values come from the defaults of ClientConfig, which build_client_config leaves
  // alone; the legacy ones are set there.
  EXPECT_EQ(m.gex.min, 3072u);
  EXPECT_EQ(l.gex.preferred, 4096u);
  // 1 GiB of data or one hour before new keys are exchanged, and a window of 2 MiB.
  EXPECT_EQ(m.rekey_bytes, 1073741824u);
  EXPECT_EQ(m.rekey_time.count(), 3600);
  EXPECT_EQ(m.window, 2097152u);
}

// The lists handed to libssh are the intended ones minus exactly the names recorded as
// unsupported; an upgrade that learns one of them fails here.
TEST(ClientConfig, LibsshTakesEveryNameOfTheProfilesExceptTheRecordedOnes) {
  // Never connected: libssh checks algorithm names when an option is set, so a bare session is
  // enough.
  ssh_session s = ssh_new();
  for (auto profile : {CryptoProfile::Modern, CryptoProfile::Legacy}) {
    auto intended = intended_profile(profile);
    auto used = libssh_profile(profile);
    // The names are tried one at a time, so a failure points at the very name that libssh treats
    // differently from the tables.
    for (auto name : intended.kex) {
      std::string n(name);
      bool unsupported = std::find(libssh_fixed::kUnsupportedKex.begin(), libssh_fixed::kUnsupportedKex.end(), name) !=
                             libssh_fixed::kUnsupportedKex.end() ||
                         std::find(libssh_fixed::kClientKexMarkers.begin(), libssh_fixed::kClientKexMarkers.end(),
                                   name) != libssh_fixed::kClientKexMarkers.end();
      // Two checks per name: libssh accepts it exactly when it is in neither table, and the
      // filtered list holds it exactly then.
      EXPECT_EQ(ssh_options_set(s, SSH_OPTIONS_KEY_EXCHANGE, n.c_str()) == SSH_OK, !unsupported) << n;
      EXPECT_EQ(std::find(used.kex.begin(), used.kex.end(), name) != used.kex.end(), !unsupported) << n;
    }
    struct {
      ssh_options_e option;
      std::span<const std::string_view> names;
    } others[] = {{SSH_OPTIONS_HOSTKEYS, intended.host_keys},
                  {SSH_OPTIONS_CIPHERS_C_S, intended.ciphers},
                  {SSH_OPTIONS_HMAC_C_S, intended.macs},
                  {SSH_OPTIONS_COMPRESSION_C_S, intended.compression}};
    // The other lists go to libssh unfiltered, so each of their names has to be accepted as it
    // stands.
    for (const auto& o : others)
      for (auto name : o.names) EXPECT_EQ(ssh_options_set(s, o.option, std::string(name).c_str()), SSH_OK) << name;
    ClientConfig c;
    c.algorithms = used;
    // The empty string is the success result; on failure the test prints libssh's own error text.
    EXPECT_EQ(apply_client_config(s, c), "");
  }
  ssh_free(s);
}

// Two published digests check the alphabet and the missing padding. Both texts hold '+' and '/',
// the last two letters of the alphabet, and both end in the two-byte tail, which gives three
// characters.
TEST(HostKeyFingerprint, IsOpenSshsSha256Form) {
  // The digest of the empty input, unpadded: OpenSSH prints it the same way.
  EXPECT_EQ(sha256_fingerprint({}), "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(sha256_fingerprint(abc), "SHA256:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0");
}

// A description sent by the server is used as it is; an empty one is replaced by the name of the
// code, and a number without a name, such as 99, reads Unknown.
TEST(DisconnectReason, TheDescriptionOrTheNameOfTheCode) {
  EXPECT_EQ(disconnect_reason_text(11, ""), "remote disconnect (ByApplication)");
  EXPECT_EQ(disconnect_reason_text(2, "Too many authentication failures"), "Too many authentication failures");
  EXPECT_EQ(disconnect_reason_text(14, ""), "remote disconnect (NoMoreAuthMethodsAvailable)");
  EXPECT_EQ(disconnect_reason_text(99, ""), "remote disconnect (Unknown)");
}

// Gives each test a directory of its own. The "data" folder in path_ is not created here, so a
// test can see the store make it.
class KnownHostsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into its argument, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/quarrin-known-hosts-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ / "data" / "known_hosts.json";
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_, path_;
};

// Also checks the permissions of what the store creates: the first record has to make both the
// folder and the file.
TEST_F(KnownHostsFile, EntriesSurviveReopeningAndThePortIsPartOfTheKey) {
  auto store = KnownHostsStore::open(path_);
  EXPECT_EQ(store->size(), 0u);
  store->record("db.example", 22, {"ssh-ed25519", "SHA256:aaa"});
  store->record("db.example", 2222, {"ssh-rsa", "SHA256:bbb"});
  store->record("db.example", 22, {"ssh-ed25519", "SHA256:ccc"});  // replaced

  // A second store object reads the file anew, so the checks below see what was written and not
  // what the first one holds in memory.
  auto again = KnownHostsStore::open(path_);
  EXPECT_EQ(again->size(), 2u);
  EXPECT_EQ(again->lookup("db.example", 22), (KnownHostEntry{"ssh-ed25519", "SHA256:ccc"}));
  EXPECT_EQ(again->lookup("db.example", 2222), (KnownHostEntry{"ssh-rsa", "SHA256:bbb"}));
  EXPECT_FALSE(again->lookup("DB.example", 22));  // compared exactly as given
  EXPECT_FALSE(again->lookup("db.example", 23));

  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The file must have exactly mode 0600; for the folder it is enough that group and others have
  // no access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

// A damaged or newer file may still hold keys worth keeping, so open must throw and leave its
// bytes unchanged.
TEST_F(KnownHostsFile, AFileItCannotReadIsRefusedAndLeftAlone) {
  fs::create_directories(path_.parent_path());
  // Each text fails at a later step of open: parsing, then the version, then an entry that lacks
  // its port.
  for (const char* text : {"not json", R"({"version":2,"hosts":[]})", R"({"version":1,"hosts":[{"host":"a"}]})"}) {
    { std::ofstream(path_) << text; }
    EXPECT_THROW(KnownHostsStore::open(path_), std::runtime_error) << text;
    std::ifstream in(path_);
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, text);
  }
}

TEST_F(KnownHostsFile, AFailedWriteKeepsNothing) {
  fs::create_directories(path_.parent_path());
  auto store = KnownHostsStore::open(path_);
  // A directory under that name makes the open for writing fail even for root, whom file
  // permissions would not stop.
  fs::create_directory(fs::path(path_.string() + ".tmp"));  // the temporary file cannot be created
  EXPECT_THROW(store->record("h", 22, {"ssh-ed25519", "SHA256:x"}), std::runtime_error);
  // The map takes the new entry only after a successful save, so the failed record must not show
  // in memory either.
  EXPECT_FALSE(store->lookup("h", 22));
}

// Stands in for a person who says yes, so that a refusal in the test below can come only from the
// recording.
class AcceptEveryKey final : public HostKeyApprover {
 public:
  quarrin::rt::awaitable<bool> approve_host_key(HostKeyQuestion) override { co_return true; }
};

// A key the person accepted on a full disk is still not used, and the failure says first that the
// disk is full, as a failed connect rather than an untrusted key (whose words would send the person
// looking for a man in the middle). The disk is a tmpfs of 16 KiB, filled.
TEST_F(KnownHostsFile, AKeyAcceptedOnAFullDiskIsRefusedForTheDisk) {
  // The small disk is mounted on the parent folder of path_, so the temporary file next to the
  // store lands on it too.
  const fs::path disk = dir_ / "data";
  fs::create_directories(disk);
  // Mounting needs privileges that a test run often lacks; the test is then skipped and not
  // failed.
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=16k,mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  // Unmounts on every way out of the test, before TearDown deletes the tree. Being declared before
  // the runtime and the store, it is destroyed after them.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  {
    std::ofstream fill(disk / "fill", std::ios::binary);
    const std::string block(4096, 'x');
    // The condition does the work: each round writes 4 KiB and flushes it, so that a full disk
    // shows at once. The limit of 64 rounds is 256 KiB, sixteen times the size of the disk.
    for (int i = 0; i < 64 && fill.write(block.data(), block.size()) && fill.flush(); ++i) {
    }
  }
  quarrin::rt::Runtime runtime;
  auto store = KnownHostsStore::open(path_);
  auto verifier = std::make_shared<KnownHostsVerifier>(store, std::make_shared<AcceptEveryKey>());
  const std::pair<quarrin::text::PersonLanguage, std::string> cases[] = {
      {quarrin::text::PersonLanguage::English,
       "no space left on the disk that holds Quarrin's data: the accepted key could not be recorded"},
      {quarrin::text::PersonLanguage::SimplifiedChinese, "存放 Quarrin 数据的磁盘没有剩余空间：已接受的密钥无法记录"}};
  // Both rounds share one store. The first must leave nothing on record, or the second would find
  // the key and accept it without a failure.
  for (const auto& [language, reason] : cases) {
    // Chooses the language in which shown() gives the reason while this scope lasts.
    quarrin::text::PersonLanguageScope in(language);
    try {
      (void)runtime.block_on(verifier->verify("db.example", 22, ServerHostKey{"ssh-ed25519", "SHA256:aaa"}));
      // Reached when verify returns at all, whether true or false; the test wants the exception.
      ADD_FAILURE() << "accepted";
    } catch (const SshException& e) {
      EXPECT_EQ(e.error().kind(), SshError::Kind::ConnectFailed);
      EXPECT_EQ(e.error().text().shown(), reason);
    }
    EXPECT_FALSE(store->lookup("db.example", 22));
  }
}

// Checks both directions of the exchange: the parameters for a first and for a changed key, then
// which answers count as a yes.
TEST(HostKeyQuestionRpc, ParamsNameTheChangeAndOnlyAnExplicitYesAccepts) {
  HostKeyQuestion first{"db", 22, "ssh-ed25519", "SHA256:new", std::nullopt};
  auto p = host_key_confirm_params(first);
  EXPECT_EQ(p["changed"], false);
  EXPECT_TRUE(p["previous_fingerprint"].is_null());
  // Differs from the first question only in the recorded key, so every change in the parameters
  // comes from that.
  HostKeyQuestion changed = first;
  changed.recorded = KnownHostEntry{"ssh-rsa", "SHA256:old"};
  p = host_key_confirm_params(changed);
  EXPECT_EQ(p["changed"], true);
  EXPECT_EQ(p["previous_fingerprint"], "SHA256:old");
  EXPECT_NE(p["message"].get<std::string>().find("different host key"), std::string::npos);
  // The message must name the old fingerprint too, so that a person reading only the text can
  // compare.
  EXPECT_NE(p["message"].get<std::string>().find("SHA256:old"), std::string::npos);

  using J = nlohmann::json;
  // The nested braces make a JSON object, because the inner list is a pair that starts with a
  // string.
  EXPECT_TRUE(host_key_confirm_accepted(J{{"accept", true}}));
  // None of these may pass for a yes: false, the text "true", the number 1, a bare true outside an
  // object, null, and an object without the member.
  for (const J& no : {J{{"accept", false}}, J{{"accept", "true"}}, J{{"accept", 1}}, J(true), J(nullptr), J::object()})
    EXPECT_FALSE(host_key_confirm_accepted(no)) << no;
}

// The flag inside each prompt says whether the typed text is shown; the second value of the pair
// is the expected answer. Words for a second factor outweigh "password", so "OTP password: " is
// not given the password, and neither is a prompt without any words.
TEST(KeyboardInteractivePrompts, HiddenPromptsGetThePasswordUnlessTheyAskForASecondFactor) {
  const std::pair<KbdPrompt, bool> cases[] = {
      {{"Password: ", false}, true},
      {{"(qtest@db) Password: ", false}, true},
      {{"qtest@db's password: ", false}, true},
      {{"Enter passphrase for key: ", false}, true},
      {{"Passwort: ", false}, true},
      {{"Mot de passe : ", false}, true},
      {{"Пароль: ", false}, true},
      {{"(current) UNIX password: ", false}, true},
      // The words looked for inside a user or host name do not count.
      {{"Password for decoder@db: ", false}, true},
      {{"Password for otp-admin@token.example: ", false}, true},
      {{"(pincode@db) Password: ", false}, true},
      {{"Password: ", true}, false},  // shown on screen: not a password prompt
      {{"One-time password (OATH) for `qtest': ", false}, false},
      {{"Your one time password: ", false}, false},
      {{"Verification code: ", false}, false},
      {{"Enter PASSCODE: ", false}, false},
      {{"OTP password: ", false}, false},
      {{"Token: ", false}, false},
      {{"Enter PIN for 'Authentication' key: ", false}, false},
      {{"Second factor: ", false}, false},
      {{"login: ", true}, false},
      {{"", false}, false},
      {{" : ", false}, false},
  };
  for (const auto& [prompt, want] : cases) EXPECT_EQ(is_password_prompt(prompt), want) << prompt.text;
}

// The first flag says that a password is at hand, the second that it has already been sent.
TEST(KeyboardInteractivePrompts, RoundAndFallbackDecisions) {
  KbdPrompt pw{"Password: ", false}, code{"Verification code: ", false}, user{"Username: ", true};
  auto ch = [](std::vector<KbdPrompt> p) { return KbdChallenge{"", "", std::move(p)}; };

  EXPECT_EQ(classify_round(ch({}), false, false), KbdRound::Answer);  // nothing asked, nothing needed
  EXPECT_EQ(classify_round(ch({pw}), true, false), KbdRound::Answer);
  EXPECT_EQ(classify_round(ch({pw, pw}), true, false), KbdRound::Answer);
  // The same prompt as above but without a password: the round could be answered if there were
  // one, so the result asks for the secret.
  EXPECT_EQ(classify_round(ch({pw}), false, false), KbdRound::NeedsSecret);
  // A prompt for a code gets the same result with or without a password at hand, since a password
  // would not help.
  EXPECT_EQ(classify_round(ch({code}), true, false), KbdRound::NotForPassword);
  EXPECT_EQ(classify_round(ch({code}), false, false), KbdRound::NotForPassword);
  // The password is not sent beside a prompt it cannot answer.
  EXPECT_EQ(classify_round(ch({user, pw, code}), true, false), KbdRound::NotForPassword);
  // After the password went out, any prompt is a further factor, however it is worded; a
  // challenge without prompts is still answered.
  EXPECT_EQ(classify_round(ch({pw}), true, true), KbdRound::SecondFactor);
  EXPECT_EQ(classify_round(ch({code}), true, true), KbdRound::SecondFactor);
  // Servers may end with a challenge that has no prompts; it needs an empty answer and is not a
  // further factor.
  EXPECT_EQ(classify_round(ch({}), true, true), KbdRound::Answer);

  // The fallback answers a single hidden password prompt. No prompt, two prompts or a visible one
  // give EchoOrMultiPrompt, and a single hidden prompt for something else gives NotForPassword.
  EXPECT_EQ(classify_fallback(ch({pw})), FallbackRound::Answer);
  EXPECT_EQ(classify_fallback(ch({})), FallbackRound::EchoOrMultiPrompt);
  EXPECT_EQ(classify_fallback(ch({pw, pw})), FallbackRound::EchoOrMultiPrompt);
  EXPECT_EQ(classify_fallback(ch({KbdPrompt{"Password: ", true}})), FallbackRound::EchoOrMultiPrompt);
  EXPECT_EQ(classify_fallback(ch({code})), FallbackRound::NotForPassword);
}

}  // namespace

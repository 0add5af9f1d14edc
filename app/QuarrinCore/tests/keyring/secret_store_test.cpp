#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarrin/app/keyring/secret_store.hpp"
#include "quarrin/base/json.hpp"

extern char** environ;

namespace quarrin::app {
namespace {

// Set by tests/support/with_secret_service.sh: "keyring", "bus" or "none".
std::string secret_service_mode() {
  const char* mode = std::getenv("QUARRIN_TEST_SECRET_SERVICE");
  return mode ? mode : "";
}

struct Output {
  int status = -1;
  std::string out;
};

// Runs a program with `input` on its standard input; standard output is returned.
Output run(const std::vector<std::string>& argv, std::string_view input = {}) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  Output result;
  if (rc == 0) {
    if (!input.empty()) (void)!write(in[1], input.data(), input.size());
    close(in[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  } else {
    close(in[1]);
  }
  close(out[0]);
  return result;
}

bool is_lower_hex(std::string_view s) { return s.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

CredentialSecret password_only(std::string_view pw) {
  CredentialSecret c;
  c.password = SecretString(pw);
  return c;
}

template <class F>
KeyringError::Kind failure_kind(F&& f) {
  try {
    f();
  } catch (const KeyringError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no KeyringError";
  return KeyringError::Kind::ServiceError;
}

// Distinct item names per test, so runs against one keyring never see each other's items.
std::string unique_prefix() {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string("quarrin.test.") + std::to_string(getpid()) + "." + info->name();
  for (char& c : name) {
    if (c == '/') c = '.';
  }
  return name;
}

// ---- token generation and error texts ------------------------------------------------------

TEST(SecretTokenGenerator, GivesTwoLowerCaseHexDigitsPerRandomByte) {
  SecretString a = SecretTokenGenerator::generate_hex_token(32);
  SecretString b = SecretTokenGenerator::generate_hex_token(32);
  EXPECT_EQ(a.size(), 64u);
  EXPECT_TRUE(is_lower_hex(a.view()));
  EXPECT_NE(a.view(), b.view());
  EXPECT_EQ(SecretTokenGenerator::generate_hex_token(0).size(), 0u);
  EXPECT_EQ(SecretTokenGenerator::generate_hex_token(3).size(), 6u);
}

TEST(KeyringError, Descriptions) {
  struct Case {
    KeyringError error;
    KeyringError::Kind kind;
    std::string text;
  } cases[] = {
      {KeyringError::random_generation_failed(-5), KeyringError::Kind::RandomGenerationFailed,
       "Failed to generate cryptographically secure random bytes (error -5)"},
      // The service's own message is D-Bus text: it goes to the log, never into the description.
      {KeyringError::service_error(2, "GDBus.Error:org.freedesktop.DBus.Error.Failed: Cannot create an item"),
       KeyringError::Kind::ServiceError,
       "The keyring refused the request (error 2). Try again; if it keeps failing, open your desktop's "
       "Passwords and Keys and check the login keyring"},
      {KeyringError::encoding_failed(), KeyringError::Kind::EncodingFailed,
       "Quarrin could not write this secret for the keyring (it is not valid text)"},
      {KeyringError::decoding_failed(), KeyringError::Kind::DecodingFailed,
       "The keyring holds this secret in a form Quarrin cannot read. Save it again (Edit Host) to replace it"},
      {KeyringError::service_unavailable(), KeyringError::Kind::ServiceUnavailable,
       "No keyring is running, so Quarrin cannot read or keep secrets there. Start your desktop's keyring "
       "(GNOME Keyring or KWallet) and try again"},
      {KeyringError::locked(), KeyringError::Kind::Locked,
       "The keyring is locked. Unlock it when your desktop asks for its password and try again"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.what(), c.text);
    for (const char* raw : {"GDBus", "org.freedesktop", "keychain_ref"}) {
      EXPECT_EQ(std::string(c.error.what()).find(raw), std::string::npos) << c.error.what();
    }
  }
}

// ---- the stored JSON form --------------------------------------------------------------------

TEST(CredentialSecretJson, WritesExactlyThePresentFields) {
  CredentialSecret key_only;
  key_only.private_key_pem = SecretString("-----BEGIN KEY-----\nAAAA\n-----END KEY-----\n");
  key_only.passphrase = SecretString("p\"q\\r");
  CredentialSecret all;
  all.password = SecretString("a");
  all.private_key_pem = SecretString("b");
  all.passphrase = SecretString("c");
  all.gateway_password = SecretString("d");
  all.brisle_passcode = SecretString("e");
  all.access_key_hex = SecretString("0f");
  CredentialSecret controls = password_only(std::string_view("\x01\t\x7f\xc3\xa9", 5));

  struct Case {
    const CredentialSecret& record;
    std::string json;
  } cases[] = {
      {CredentialSecret{}, "{}"},
      {key_only, R"({"private_key_pem":"-----BEGIN KEY-----\nAAAA\n-----END KEY-----\n","passphrase":"p\"q\\r"})"},
      {all,
       R"({"password":"a","private_key_pem":"b","passphrase":"c","gateway_password":"d","brisle_passcode":"e","access_key_hex":"0f"})"},
      {controls, "{\"password\":\"\\u0001\\t\x7f\xc3\xa9\"}"},
  };
  for (const auto& c : cases) {
    SecretString text = encode_credential_json(c.record);
    EXPECT_EQ(text.view(), c.json);
    EXPECT_EQ(decode_credential_json(text.view()), c.record);
  }
}

TEST(CredentialSecretJson, ReadsNullAsAbsentAndIgnoresOtherKeys) {
  CredentialSecret c = decode_credential_json(
      R"({"password":null,"passphrase":"x","brisle_ephemeral_code":"123-456","future":{"a":[1]}})");
  EXPECT_FALSE(c.password);
  ASSERT_TRUE(c.passphrase);
  EXPECT_EQ(c.passphrase->view(), "x");
  EXPECT_FALSE(c.brisle_passcode);
}

TEST(CredentialSecretJson, RefusesOtherShapesWithoutQuotingValues) {
  for (std::string_view text : {R"("hunter2")", R"({"password":["hunter2"]})", R"({"password":7})",
                                "{\"password\":", "", R"({"password":"hunter2","password":"x"})"}) {
    try {
      decode_credential_json(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const json::Error& e) {
      EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(encode_credential_json(password_only("\xff\xfe")), json::Error);
}

// ---- the behaviour every store shares --------------------------------------------------------

// The parameter names the store: "in_memory" or "secret_service".
class SecretStoreContract : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "in_memory") {
      store_ = std::make_unique<InMemorySecretStore>();
    } else if (secret_service_mode() == "keyring") {
      store_ = std::make_unique<KeyringStore>(KeyringStore::for_bundle_id(unique_prefix()));
    } else {
      GTEST_SKIP() << "needs a secret service: runs under tests/support/with_secret_service.sh keyring";
    }
  }
  std::unique_ptr<SecretStore> store_;
};

TEST_P(SecretStoreContract, CredentialsAreSavedReplacedAndDeleted) {
  auto& s = *store_;
  EXPECT_FALSE(s.fetch_credential("host-1"));
  EXPECT_NO_THROW(s.delete_credential("host-1"));  // nothing there: not a failure

  CredentialSecret first = password_only("first");
  CredentialSecret second;
  second.private_key_pem = SecretString("-----BEGIN OPENSSH PRIVATE KEY-----\n...");
  second.passphrase = SecretString("ünïcödé \"quoted\"");
  s.save_credential(first, "host-1");
  s.save_credential(password_only("other"), "bearer_token");  // same account name as the token
  EXPECT_EQ(s.fetch_credential("host-1"), first);
  s.save_credential(second, "host-1");
  EXPECT_EQ(s.fetch_credential("host-1"), second);
  s.save_credential(CredentialSecret{}, "empty");
  EXPECT_EQ(s.fetch_credential("empty"), CredentialSecret{});

  s.delete_credential("host-1");
  EXPECT_FALSE(s.fetch_credential("host-1"));
  EXPECT_EQ(s.fetch_credential("bearer_token"), password_only("other"));
  EXPECT_FALSE(s.fetch_mcp_token());
  s.delete_credential("bearer_token");
  s.delete_credential("empty");
}

TEST_P(SecretStoreContract, McpTokenIsCreatedOnceThenKeptUntilRotated) {
  auto& s = *store_;
  EXPECT_FALSE(s.fetch_mcp_token());
  EXPECT_NO_THROW(s.delete_mcp_token());

  SecretString created = s.get_or_create_mcp_token();
  EXPECT_EQ(created.size(), 64u);
  EXPECT_TRUE(is_lower_hex(created.view()));
  EXPECT_EQ(s.fetch_mcp_token(), created);
  EXPECT_EQ(s.get_or_create_mcp_token(), created);

  // The start's quiet read finds the same token.
  EXPECT_EQ(s.get_or_create_mcp_token_quietly(), created);

  SecretString rotated = s.rotate_mcp_token();
  EXPECT_NE(rotated.view(), created.view());
  EXPECT_EQ(s.fetch_mcp_token(), rotated);

  // A stored empty token counts as none.
  s.save_mcp_token(SecretString(""));
  EXPECT_EQ(s.fetch_mcp_token(), SecretString(""));
  SecretString fresh = s.get_or_create_mcp_token();
  EXPECT_EQ(fresh.size(), 64u);
  EXPECT_EQ(s.fetch_mcp_token(), fresh);

  s.delete_mcp_token();
  EXPECT_FALSE(s.fetch_mcp_token());
  // An unlocked keyring takes a new token without asking, as at a first start.
  SecretString quiet = s.get_or_create_mcp_token_quietly();
  EXPECT_EQ(quiet.size(), 64u);
  EXPECT_EQ(s.fetch_mcp_token(), quiet);
  s.delete_mcp_token();
}

INSTANTIATE_TEST_SUITE_P(InMemory, SecretStoreContract, testing::Values("in_memory"),
                         [](const auto& info) { return info.param; });
INSTANTIATE_TEST_SUITE_P(SecretService, SecretStoreContract, testing::Values("secret_service"),
                         [](const auto& info) { return info.param; });

TEST(InMemorySecretStore, StartsWithWhatItIsGiven) {
  std::map<std::string, CredentialSecret, std::less<>> initial;
  initial.emplace("a", password_only("pa"));
  InMemorySecretStore s(std::move(initial), SecretString("tok"));
  EXPECT_EQ(s.fetch_credential("a"), password_only("pa"));
  EXPECT_EQ(s.get_or_create_mcp_token(), SecretString("tok"));
}

// ---- the secret service, seen from outside ---------------------------------------------------

class SecretServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    if (secret_service_mode() != "keyring") GTEST_SKIP() << "runs under tests/support/with_secret_service.sh keyring";
    prefix_ = unique_prefix();
  }
  // What `secret-tool lookup` finds; nullopt when it finds nothing.
  std::optional<std::string> lookup(const std::string& service, const std::string& account) {
    Output o = run({"secret-tool", "lookup", "service", service, "account", account});
    if (o.status != 0) return std::nullopt;
    return o.out;
  }
  int count_items(const std::string& service, const std::string& account) {
    Output o = run({"secret-tool", "search", "--all", "service", service, "account", account});
    int n = 0;
    for (std::size_t at = o.out.find("[/"); at != std::string::npos; at = o.out.find("[/", at + 1)) ++n;
    return n;
  }
  void plant(const std::string& service, const std::string& account, std::string_view bytes) {
    ASSERT_EQ(run({"secret-tool", "store", "--label=planted", "service", service, "account", account}, bytes).status,
              0);
  }
  std::string prefix_;
};

TEST_F(SecretServiceTest, ItemsAreVisibleToOtherClientsReplacedInPlaceAndGoneAfterDelete) {
  KeyringStore keyring = KeyringStore::for_bundle_id(prefix_);
  const std::string credential_service = prefix_ + ".credential";
  const std::string mcp_service = prefix_ + ".mcp";

  keyring.save_credential(password_only("s3cret"), "host-42");
  EXPECT_EQ(lookup(credential_service, "host-42"), R"({"password":"s3cret"})");

  CredentialSecret replaced;
  replaced.password = SecretString("n3w");
  replaced.gateway_password = SecretString("gw");
  keyring.save_credential(replaced, "host-42");
  EXPECT_EQ(lookup(credential_service, "host-42"), R"({"password":"n3w","gateway_password":"gw"})");
  EXPECT_EQ(count_items(credential_service, "host-42"), 1);

  SecretString token = keyring.get_or_create_mcp_token();
  EXPECT_EQ(lookup(mcp_service, "bearer_token"), std::string(token.view()));

  keyring.delete_credential("host-42");
  keyring.delete_mcp_token();
  EXPECT_FALSE(lookup(credential_service, "host-42"));
  EXPECT_FALSE(lookup(mcp_service, "bearer_token"));
  EXPECT_EQ(count_items(credential_service, "host-42"), 0);
}

TEST_F(SecretServiceTest, ItemsWrittenByOthersAreReadOrRefusedButNeverReplaced) {
  KeyringStore keyring = KeyringStore::for_bundle_id(prefix_);
  const std::string credential_service = prefix_ + ".credential";
  const std::string mcp_service = prefix_ + ".mcp";

  plant(credential_service, "plain", R"({"password":"from-elsewhere","unknown":1})");
  EXPECT_EQ(keyring.fetch_credential("plain"), password_only("from-elsewhere"));

  plant(credential_service, "broken", "not json");
  EXPECT_EQ(failure_kind([&] { keyring.fetch_credential("broken"); }), KeyringError::Kind::DecodingFailed);
  EXPECT_EQ(lookup(credential_service, "broken"), "not json");

  plant(mcp_service, "bearer_token", "\xff\xfe");
  EXPECT_EQ(failure_kind([&] { keyring.get_or_create_mcp_token(); }), KeyringError::Kind::DecodingFailed);
  EXPECT_EQ(lookup(mcp_service, "bearer_token"), "\xff\xfe");

  // A reference that cannot be an attribute never reaches the service.
  EXPECT_EQ(failure_kind([&] { keyring.fetch_credential(std::string_view("plain\0x", 7)); }),
            KeyringError::Kind::EncodingFailed);
  EXPECT_EQ(failure_kind([&] { keyring.save_mcp_token(SecretString("\xc3")); }), KeyringError::Kind::EncodingFailed);

  for (const char* ref : {"plain", "broken"}) keyring.delete_credential(ref);
  keyring.delete_mcp_token();
}

// The application key an older version kept in the keyring goes (any program of the user could
// read it there), and the MCP token beside it stays.
TEST_F(SecretServiceTest, AnApplicationKeyLeftByAnOlderVersionIsRemoved) {
  KeyringStore keyring = KeyringStore::for_bundle_id(prefix_);
  const std::string mcp_service = prefix_ + ".mcp";
  const SecretString token = keyring.get_or_create_mcp_token();
  plant(mcp_service, "application_key", std::string(64, 'a'));
  keyring.forget_app_key();
  EXPECT_FALSE(lookup(mcp_service, "application_key"));
  EXPECT_EQ(lookup(mcp_service, "bearer_token"), std::string(token.view()));
  keyring.forget_app_key();  // none left: nothing happens
  keyring.delete_mcp_token();
}

TEST(LockedKeyring, IsAnErrorNeverAbsentAndNothingIsReplaced) {
  // The wrapper planted these items, keeps the keyring locked, and checks them afterwards.
  if (secret_service_mode() != "locked") GTEST_SKIP() << "runs under tests/support/with_secret_service.sh locked";
  KeyringStore keyring = KeyringStore::for_bundle_id("quarrin.test.locked");
  const std::vector<std::pair<std::string, std::function<void()>>> operations = {
      {"fetch credential", [&] { keyring.fetch_credential("host-1"); }},
      {"fetch token", [&] { keyring.fetch_mcp_token(); }},
      {"get or create token", [&] { keyring.get_or_create_mcp_token(); }},
      {"rotate token", [&] { keyring.rotate_mcp_token(); }},
      {"quiet token", [&] { keyring.get_or_create_mcp_token_quietly(); }},
      {"save credential", [&] { keyring.save_credential(password_only("replacement"), "host-1"); }},
      {"delete credential", [&] { keyring.delete_credential("host-1"); }},
      {"delete token", [&] { keyring.delete_mcp_token(); }},
  };
  for (const auto& [name, op] : operations) {
    try {
      op();
      ADD_FAILURE() << name << " succeeded on a locked keyring";
    } catch (const KeyringError& e) {
      EXPECT_EQ(e.kind(), KeyringError::Kind::Locked) << name << ": " << e.what();
    }
  }
}

// ---- no secret service -----------------------------------------------------------------------

TEST(NoSecretService, EveryOperationReportsUnavailableAndNothingIsWritten) {
  const std::string mode = secret_service_mode();
  if (mode != "none" && mode != "bus") GTEST_SKIP() << "runs under tests/support/with_secret_service.sh none|bus";
  KeyringStore keyring = KeyringStore::for_bundle_id("quarrin.test.unavailable");
  const std::vector<std::function<void()>> operations = {
      [&] { keyring.save_credential(password_only("never-stored"), "host-1"); },
      [&] { keyring.fetch_credential("host-1"); },
      [&] { keyring.delete_credential("host-1"); },
      [&] { keyring.save_mcp_token(SecretString("never-stored")); },
      [&] { keyring.fetch_mcp_token(); },
      [&] { keyring.delete_mcp_token(); },
      [&] { keyring.get_or_create_mcp_token(); },
      [&] { keyring.rotate_mcp_token(); },
      [&] { keyring.get_or_create_mcp_token_quietly(); },
  };
  for (const auto& op : operations) {
    try {
      op();
      ADD_FAILURE() << "an operation succeeded without a secret service";
    } catch (const KeyringError& e) {
      EXPECT_EQ(e.kind(), KeyringError::Kind::ServiceUnavailable) << e.what();
      EXPECT_EQ(std::string(e.what()).rfind("No keyring is running", 0), 0u) << e.what();
    }
  }
  // HOME and the XDG directories are the wrapper's empty temporary ones: no file may appear.
  const char* home = std::getenv("HOME");
  ASSERT_TRUE(home);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
    EXPECT_FALSE(entry.is_regular_file()) << "written: " << entry.path();
  }
}

}  // namespace
}  // namespace quarrin::app

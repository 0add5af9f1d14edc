// Private-key and certificate logins against a real sshd, with keys made by ssh-keygen and
// puttygen in every accepted format; the PuTTY decoder on its own; key paths.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "quarrin/runtime/runtime.hpp"
#include "quarrin/ssh/auth.hpp"
#include "quarrin/ssh/chain.hpp"
#include "quarrin/ssh/connection.hpp"
#include "quarrin/ssh/private_key.hpp"
#include "support/hop_support.hpp"
#include "support/sig_server.hpp"
#include "support/sshd_fixture.hpp"
#include "login_support.hpp"

using namespace quarrin;
using namespace quarrin::ssh;
using namespace quarrin::ssh::testing;
using protocol::AuthType;
using protocol::Host;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The path checked here is the one to_ppk runs, so a puttygen installed elsewhere counts as
// missing.
#define SKIP_WITHOUT_PUTTYGEN() \
  QUARRIN_NEED_PEER(::access("/usr/bin/puttygen", X_OK) != 0 ? "putty-tools is not installed" : "")

// Shared by each encrypted key in these tests, so one credentials object can open them all.
constexpr const char* kPassphrase = "correct horse";

// Replaces whatever the file held; binary mode keeps line ends exactly as given.
void write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// ssh-keygen -t <type> [extra...] with `passphrase` ("" for none).
fs::path keygen(const fs::path& path, std::vector<std::string> type_args, const std::string& passphrase = "") {
  // ssh-keygen asks before it overwrites a key, and nobody is there to answer, so an older pair
  // goes first. Removing a file that does not exist is no error.
  fs::remove(path);
  fs::remove(path.string() + ".pub");
  std::vector<std::string> argv{"/usr/bin/ssh-keygen", "-q", "-N", passphrase, "-C", "k", "-f", path.string()};
  // Position 2 is just after "-q": {"-t", "rsa"} gives `ssh-keygen -q -t rsa -N ...`. The inserted
  // words stay ahead of -N and its value, so no option is parted from its argument.
  argv.insert(argv.begin() + 2, type_args.begin(), type_args.end());
  if (run_program(argv) != 0) throw std::runtime_error("ssh-keygen failed for " + path.string());
  return path;
}

// puttygen's PPK of an unencrypted OpenSSH key.
fs::path to_ppk(const fs::path& openssh_key, int version, const std::string& passphrase = "") {
  // Key "rsa" with version 3 becomes "rsa.v3.ppk". The format test looks up
  // "ppk3_ed25519_enc.v3.ppk" by this pattern, so the two must change together.
  fs::path out = openssh_key.string() + ".v" + std::to_string(version) + ".ppk";
  std::vector<std::string> argv{"/usr/bin/puttygen",
                                openssh_key.string(),
                                "-O",
                                "private",
                                "-o",
                                out.string(),
                                "--ppk-param",
                                "version=" + std::to_string(version)};
  // puttygen takes the new passphrase from a file, not from the command line, so it is written
  // beside the key first.
  if (!passphrase.empty()) {
    fs::path pass = openssh_key.string() + ".pass";
    write_file(pass, passphrase);
    argv.insert(argv.end(), {"--new-passphrase", pass.string()});
  } else {
    // Reading the new passphrase from /dev/null yields an empty one, so puttygen writes an
    // unencrypted file without prompting.
    argv.push_back("--new-passphrase");
    argv.push_back("/dev/null");
  }
  if (run_program(argv) != 0) throw std::runtime_error("puttygen failed for " + openssh_key.string());
  return out;
}

// Builds a store with one record, "ref", the name the fixture hosts carry in keychain_ref. An
// argument left as nullopt leaves its field unset, which is how the tests tell a record that lacks
// a passphrase from one with a wrong passphrase.
std::shared_ptr<TestCredentials> credentials_with(std::optional<std::string> passphrase,
                                                  std::optional<std::string> password = std::nullopt,
                                                  std::optional<std::string> pem = std::nullopt) {
  auto c = std::make_shared<TestCredentials>();
  protocol::CredentialSecret s;
  if (passphrase) s.passphrase = SecretString(*passphrase);
  if (password) s.password = SecretString(*password);
  if (pem) s.private_key_pem = SecretString(*pem);
  c->records.emplace("ref", std::move(s));
  return c;
}

// Runs a whole login synchronously and hands back its error as a value, so a test can compare
// outcomes as text. The logins of one instance share the runtime and the in-memory known-hosts
// store.
struct KeyLogins {
  rt::Runtime runtime{two_workers()};
  std::shared_ptr<HostKeyVerifier> verifier =
      std::make_shared<KnownHostsVerifier>(KnownHostsStore::in_memory(), std::make_shared<TestApprover>());

  // The error a login fails with; nullopt when it succeeds.
  std::optional<SshError> login(const Sshd& sshd, Host host, std::shared_ptr<CredentialProvider> credentials) {
    return runtime.block_on(attempt(sshd.address(), sshd.port(), std::move(host), std::move(credentials), verifier));
  }
  // The same against a server at `host`'s own address.
  std::optional<SshError> login(Host host, std::shared_ptr<CredentialProvider> credentials) {
    // Address and port are copied out before the call, because the order in which arguments are
    // evaluated is unspecified: reading host.hostname beside std::move(host) could see an emptied
    // string.
    std::string address = host.hostname;
    const std::uint16_t port = host.port;
    return runtime.block_on(attempt(std::move(address), port, std::move(host), std::move(credentials), verifier));
  }

  // A coroutine that takes its parameters by value, so they live in its frame across each
  // suspension; references could outlive what the caller passed. Only SshException becomes a
  // result: another exception type is not caught here.
  static rt::awaitable<std::optional<SshError>> attempt(std::string address, std::uint16_t port, Host host,
                                                        std::shared_ptr<CredentialProvider> credentials,
                                                        std::shared_ptr<HostKeyVerifier> verifier) {
    try {
      int fd = co_await tcp_connect(address, port);
      HopConnectOptions o;
      // The deadline is a point in time, set once TCP is connected, so the 60 seconds cover the
      // SSH part alone.
      o.deadline = rt::Clock::now() + 60s;
      auto conn = co_await connect_hop(fd, host, std::move(credentials), std::move(verifier), o);
      // Still inside the try block, so an SshException from the disconnect would be reported as a
      // failed login too.
      co_await conn->disconnect();
    } catch (const SshException& e) {
      co_return e.error();
    }
    co_return std::nullopt;
  }
};

// With with_ref false the host has no keychain_ref, so the login has no record from which to take
// a passphrase.
Host key_host(const Sshd& sshd, const fs::path& key, bool with_ref = true) {
  Host h = fixture_host(sshd, AuthType::KeyFile);
  h.key_path = key.string();
  if (!with_ref) h.keychain_ref.reset();
  return h;
}

// --- Logins with every accepted format -----------------------------------------------------------

TEST(KeyFileAuth, EveryAcceptedKeyFormatLogsIn) {
  SKIP_WITHOUT_SSHD();
  SKIP_WITHOUT_PUTTYGEN();
  Sshd sshd;
  KeyLogins env;
  const fs::path dir = sshd.dir();
  // For a PuTTY case `key` is the converted file, while `public_key` remains the .pub that
  // ssh-keygen wrote for the source key.
  struct Case {
    std::string name;
    fs::path key;  // the file the host's key_path names
    fs::path public_key;
    bool encrypted;
  };
  std::vector<Case> cases;
  // The name doubles as the file name in the server's directory, so it must be unique among the
  // cases; keygen would otherwise replace the earlier key.
  auto openssh = [&](std::string name, std::vector<std::string> type, bool encrypted) {
    fs::path k = keygen(dir / name, std::move(type), encrypted ? kPassphrase : "");
    cases.push_back({name, k, k.string() + ".pub", encrypted});
  };
  openssh("ed25519", {"-t", "ed25519"}, false);
  openssh("ecdsa256", {"-t", "ecdsa", "-b", "256"}, false);
  openssh("rsa", {"-t", "rsa", "-b", "2048"}, false);
  openssh("ed25519_enc", {"-t", "ed25519"}, true);
  // With "-m PEM" ssh-keygen writes RSA keys as PKCS#1 and ECDSA keys as SEC1; without -m it
  // writes its own OpenSSH format, as in the cases above.
  openssh("rsa_pkcs1", {"-t", "rsa", "-b", "2048", "-m", "PEM"}, false);
  openssh("rsa_pkcs1_enc", {"-t", "rsa", "-b", "2048", "-m", "PEM"}, true);
  openssh("ecdsa384_sec1", {"-t", "ecdsa", "-b", "384", "-m", "PEM"}, false);
  openssh("rsa_pkcs8", {"-t", "rsa", "-b", "2048", "-m", "PKCS8"}, false);
  openssh("ecdsa256_pkcs8_enc", {"-t", "ecdsa", "-b", "256", "-m", "PKCS8"}, true);
  // The source key is made without a passphrase because to_ppk gives puttygen no old one to open
  // it with; the passphrase is added only in the conversion.
  auto putty = [&](std::string name, std::vector<std::string> type, int version, bool encrypted) {
    fs::path k = keygen(dir / name, std::move(type));
    cases.push_back({name, to_ppk(k, version, encrypted ? kPassphrase : ""), k.string() + ".pub", encrypted});
  };
  putty("ppk2_ed25519", {"-t", "ed25519"}, 2, false);
  putty("ppk2_rsa_enc", {"-t", "rsa", "-b", "2048"}, 2, true);
  putty("ppk3_ecdsa521", {"-t", "ecdsa", "-b", "521"}, 3, false);
  putty("ppk3_ed25519_enc", {"-t", "ed25519"}, 3, true);
  putty("ppk3_rsa_enc", {"-t", "rsa", "-b", "2048"}, 3, true);

  // The headers say what each file is.
  EXPECT_NE(read_file(dir / "rsa_pkcs1_enc").find("DEK-Info: AES-128-CBC"), std::string::npos);
  // Should a tool write another format than the one asked for, these checks fail; the logins alone
  // could still pass and leave a format untested.
  EXPECT_NE(read_file(dir / "ecdsa384_sec1").find("BEGIN EC PRIVATE KEY"), std::string::npos);
  EXPECT_NE(read_file(dir / "rsa_pkcs8").find("BEGIN PRIVATE KEY"), std::string::npos);
  EXPECT_NE(read_file(dir / "ecdsa256_pkcs8_enc").find("BEGIN ENCRYPTED PRIVATE KEY"), std::string::npos);
  EXPECT_NE(read_file(dir / "ppk3_ed25519_enc.v3.ppk").find("Key-Derivation: Argon2id"), std::string::npos);

  // All keys are authorized before the first login, so a successful login by itself does not show
  // which key was used; the fingerprint check below does.
  for (const auto& c : cases) sshd.authorize_key(read_file(c.public_key));
  // The unencrypted keys get the passphrase as well: one that is not needed must not spoil the
  // login.
  auto credentials = credentials_with(kPassphrase);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_of(env.login(sshd, key_host(sshd, c.key), credentials)), "logged in");
    // The "Accepted" line starts the same way for each case. The fingerprint is what ties a login
    // to this key, since each case has a freshly made one.
    const std::string fp = keygen_fingerprint(c.public_key.string());
    EXPECT_TRUE(sshd.wait_for_log("Accepted publickey for qtest from 127.0.0.1", 5s));
    EXPECT_NE(sshd.log().find(fp), std::string::npos) << "no login with " << fp;
  }
}

TEST(KeyFileAuth, AnRsaKeyIsSignedOnceWithTheServersSha512AndOtherKeysOnce) {
  SKIP_WITHOUT_SSHD();
  SshdOptions o;
  o.extra_config = {"LogLevel DEBUG2"};  // one line per public-key request with its algorithm
  Sshd sshd(o);
  KeyLogins env;
  fs::path rsa = keygen(sshd.dir() / "rsa", {"-t", "rsa", "-b", "2048"});
  fs::path ecdsa = keygen(sshd.dir() / "ecdsa", {"-t", "ecdsa"});
  sshd.authorize_key(read_file(rsa.string() + ".pub"));
  sshd.authorize_key(read_file(ecdsa.string() + ".pub"));
  // A store without records is enough, as the hosts here have no keychain_ref and the keys have no
  // passphrase.
  auto none = std::make_shared<TestCredentials>();
  // The server announces its hashes, so both profiles must lead to the same single SHA-512
  // request. The legacy order matters only when nothing is announced.
  for (auto profile : {protocol::CryptoProfile::Modern, protocol::CryptoProfile::Legacy}) {
    // The exact counts below need a log that holds this login alone, hence a restart before each
    // one.
    sshd.restart();
    Host h = key_host(sshd, rsa, false);
    h.crypto_profile = profile;
    EXPECT_EQ(text_of(env.login(sshd, h, none)), "logged in");
    ASSERT_TRUE(sshd.wait_for_log("Accepted publickey", 5s));
    const std::string log = sshd.log();
    EXPECT_EQ(count(log, "attempting public key"), 1u) << log;
    EXPECT_EQ(count(log, "attempting public key rsa-sha2-512 "), 1u) << log;
    // sshd logs "querying" for a request without a signature and "attempting" for a signed one.
    // Zero queries means the client signs at once instead of first asking whether the key would
    // do.
    EXPECT_EQ(count(log, "querying public key"), 0u) << log;
  }
  sshd.restart();
  EXPECT_EQ(text_of(env.login(sshd, key_host(sshd, ecdsa, false), none)), "logged in");
  ASSERT_TRUE(sshd.wait_for_log("Accepted publickey", 5s));
  // ssh-keygen makes a 256-bit key when ecdsa is given no size, hence nistp256.
  EXPECT_EQ(count(sshd.log(), "attempting public key ecdsa-sha2-nistp256 "), 1u) << sshd.log();

  // A key the server does not know: one attempt, then the method's own text.
  sshd.restart();
  fs::path stranger = keygen(sshd.dir() / "stranger", {"-t", "rsa", "-b", "2048"});
  auto e = env.login(sshd, key_host(sshd, stranger, false), none);
  // Must be a fatal check: the lines below dereference the optional.
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), SshError::Kind::AuthFailed);
  EXPECT_EQ(e->text().english(), "public key rejected for qtest@127.0.0.1");
  EXPECT_EQ(count(sshd.log(), "attempting public key"), 1u) << sshd.log();

  // A server that takes SHA-256 only still announces SHA-512 (OpenSSH announces all it has): the
  // one attempt goes with the announced hash, and no other follows.
  SshdOptions narrow = o;
  // The copy keeps DEBUG2 from `o`, which the counts on this server's log rely on.
  narrow.extra_config.push_back("PubkeyAcceptedAlgorithms rsa-sha2-256");
  Sshd picky(narrow);
  picky.authorize_key(read_file(rsa.string() + ".pub"));
  EXPECT_EQ(text_of(env.login(picky, key_host(picky, rsa, false), none)), "public key rejected for qtest@127.0.0.1");
  // Shows that the refusal is due to the algorithm, not to an unknown key: the key is authorized
  // on this server too.
  EXPECT_TRUE(picky.wait_for_log("not in PubkeyAcceptedAlgorithms", 5s)) << picky.log();
  EXPECT_EQ(count(picky.log(), "attempting public key"), 1u) << picky.log();
  EXPECT_EQ(count(picky.log(), "attempting public key rsa-sha2-512 "), 1u) << picky.log();
}

// Which hash an RSA login is signed with follows the server's announcement: the announced hash
// alone; with no announcement SHA-512 then SHA-256, in the legacy profile SHA-256, SHA-512, then
// SHA-1. OpenSSH announces every hash it has, so these run against a server that announces as
// told (sig_server.py).
TEST(KeyFileAuth, AnRsaKeysHashFollowsWhatTheServerAnnounced) {
  QUARRIN_NEED_PEER(SigServer::unavailable_reason());
  // mkdtemp replaces the six X in place, so this has to be a writable array and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/quarrin-sig-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path rsa = keygen(dir / "rsa", {"-t", "rsa", "-b", "2048"});
  KeyLogins env;
  auto none = std::make_shared<TestCredentials>();
  using protocol::CryptoProfile;
  // `announce` is what the server says it supports and `accept` what it really takes; they differ
  // on purpose in some cases. `signed_with` lists the expected signed requests in order, including
  // refused ones.
  struct Case {
    const char* name;
    std::string announce, accept;
    CryptoProfile profile;
    std::vector<std::string> signed_with;
    bool logs_in;
  };
  // In "none announced" the client signs with SHA-512, is refused, signs with SHA-256 and gets in:
  // two requests, one login. In "all announced, SHA-512 refused" it stops after one request
  // although the server would have taken SHA-256, because an announcement rules out further tries.
  const Case cases[] = {
      {"only SHA-1 announced", "ssh-rsa", "ssh-rsa", CryptoProfile::Modern, {"ssh-rsa"}, true},
      {"only SHA-256 announced", "rsa-sha2-256", "rsa-sha2-256", CryptoProfile::Modern, {"rsa-sha2-256"}, true},
      {"all announced, SHA-512 refused",
       "rsa-sha2-512,rsa-sha2-256,ssh-rsa",
       "rsa-sha2-256",
       CryptoProfile::Legacy,
       {"rsa-sha2-512"},
       false},
      {"none announced", "none", "rsa-sha2-256", CryptoProfile::Modern, {"rsa-sha2-512", "rsa-sha2-256"}, true},
      {"none announced, SHA-1 alone taken",
       "none",
       "ssh-rsa",
       CryptoProfile::Modern,
       {"rsa-sha2-512", "rsa-sha2-256"},
       false},
      {"none announced, legacy",
       "none",
       "ssh-rsa",
       CryptoProfile::Legacy,
       {"rsa-sha2-256", "rsa-sha2-512", "ssh-rsa"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so that signed_requests() holds this case's requests only.
    SigServer server(dir, rsa.string() + ".pub", c.announce, c.accept);
    Host h = server.host(AuthType::KeyFile);
    h.key_path = rsa.string();
    h.crypto_profile = c.profile;
    EXPECT_EQ(text_of(env.login(h, none)), c.logs_in ? "logged in" : "public key rejected for qtest@127.0.0.1");
    // Compares the whole list, so an extra request or a different order fails even when the login
    // ends as expected.
    EXPECT_EQ(server.signed_requests(), c.signed_with);
  }
  // With an error_code, remove_all reports a failure there instead of throwing, so leftover files
  // do not fail the test.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(KeyFileAuth, ACertificateNextToTheKeyIsOfferedFirstAndARefusedOneFallsBackToTheKey) {
  SKIP_WITHOUT_SSHD();
  SshdOptions o;
  o.user_ca = true;
  o.extra_config = {"LogLevel DEBUG2"};
  Sshd sshd(o);
  KeyLogins env;
  auto none = std::make_shared<TestCredentials>();
  // Signs the key's .pub with the server's user CA for one principal. ssh-keygen puts the result
  // beside the key as "<key>-cert.pub", and the second check confirms that this is where
  // companion_cert_path looks. A failed ASSERT leaves only this lambda, not the test.
  auto sign = [&](const fs::path& key, const std::string& principal) {
    ASSERT_EQ(run_program({"/usr/bin/ssh-keygen", "-q", "-s", sshd.ca_key_path().string(), "-I", "test", "-n",
                           principal, key.string() + ".pub"}),
              0);
    ASSERT_TRUE(fs::exists(companion_cert_path(key.string())));
  };

  // Only the certificate admits this key: it is not in authorized_keys.
  fs::path certified = keygen(sshd.dir() / "certified", {"-t", "ed25519"});
  sign(certified, "qtest");
  EXPECT_EQ(text_of(env.login(sshd, key_host(sshd, certified, false), none)), "logged in");
  ASSERT_TRUE(sshd.wait_for_log("Accepted publickey for qtest", 5s));
  // sshd names the key type in its accept line, and the CERT suffix shows that the certificate was
  // what got in.
  EXPECT_NE(sshd.log().find("ED25519-CERT"), std::string::npos) << sshd.log();
  EXPECT_EQ(count(sshd.log(), "attempting public key"), 1u) << "no plain-key attempt after an accepted certificate";

  // A certificate for another principal is refused; the same key, authorized, gets in.
  sshd.restart();
  fs::path rsa = keygen(sshd.dir() / "rsa_wrong_principal", {"-t", "rsa", "-b", "2048"});
  sign(rsa, "somebody-else");
  sshd.authorize_key(read_file(rsa.string() + ".pub"));
  EXPECT_EQ(text_of(env.login(sshd, key_host(sshd, rsa, false), none)), "logged in");
  ASSERT_TRUE(sshd.wait_for_log("Accepted publickey", 5s));
  const std::string log = sshd.log();
  // The certificate goes first and fails, as "somebody-else" is not the login name qtest; then the
  // plain key is signed and accepted. The trailing space in the second pattern keeps the
  // certificate's line out of its count, so each is exactly 1.
  EXPECT_EQ(count(log, "attempting public key rsa-sha2-512-cert-v01@openssh.com"), 1u) << log;
  EXPECT_EQ(count(log, "attempting public key rsa-sha2-512 "), 1u) << log;
  EXPECT_NE(log.find("Accepted publickey for qtest from 127.0.0.1 port"), std::string::npos);
  // A plain key is logged as "RSA", a certificate as "RSA-CERT", so this text points to the plain
  // key.
  EXPECT_NE(log.find("RSA SHA256:"), std::string::npos) << log;

  // A certificate file that is not one is passed over silently.
  sshd.restart();
  fs::path plain = keygen(sshd.dir() / "plain", {"-t", "ed25519"});
  write_file(companion_cert_path(plain.string()), "not a certificate\n");
  sshd.authorize_key(read_file(plain.string() + ".pub"));
  EXPECT_EQ(text_of(env.login(sshd, key_host(sshd, plain, false), none)), "logged in");
}

TEST(KeyFileAuth, ConfigurationReadingAndPassphraseFailures) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  KeyLogins env;
  const fs::path dir = sshd.dir();
  fs::path plain = keygen(dir / "plain", {"-t", "ed25519"});
  fs::path locked = keygen(dir / "locked", {"-t", "ed25519"}, kPassphrase);
  sshd.authorize_key(read_file(plain.string() + ".pub"));
  sshd.authorize_key(read_file(locked.string() + ".pub"));
  auto unavailable = std::make_shared<TestCredentials>();  // every fetch: KeychainUnavailable

  // Starts from a host that would log in, so the missing path is the only possible cause of the
  // error.
  Host no_path = key_host(sshd, plain);
  no_path.key_path.reset();
  EXPECT_EQ(text_of(env.login(sshd, no_path, unavailable)),
            "host 'fixture' uses key_file auth but key_path is not set");

  const fs::path missing = dir / "missing";
  EXPECT_EQ(text_of(env.login(sshd, key_host(sshd, missing), unavailable)),
            "failed reading private key '" + missing.string() + "': No such file or directory");

  // "~" alone is the home directory, which is no file to read.
  ::setenv("HOME", dir.c_str(), 1);
  Host home = key_host(sshd, plain);
  // HOME is the server's directory here, and the message quotes the expanded path.
  home.key_path = "~";
  EXPECT_EQ(text_of(env.login(sshd, home, unavailable)),
            "failed reading private key '" + dir.string() + "': Is a directory");
  ::unsetenv("HOME");
  // Without HOME the tilde stays as written, so "~/plain" is opened literally, as a relative path,
  // and the message quotes it unchanged.
  home.key_path = "~/plain";
  EXPECT_EQ(text_of(env.login(sshd, home, unavailable)),
            "failed reading private key '~/plain': No such file or directory");

  const std::string decoding = "failed decoding private key '" + locked.string() + "': ";
  // No keyring reference, or a keyring that cannot be reached: no passphrase.
  EXPECT_EQ(text_of(env.login(sshd, key_host(sshd, locked, false), unavailable)),
            decoding + "the key is encrypted and no passphrase was provided");
  EXPECT_EQ(text_of(env.login(sshd, key_host(sshd, locked), unavailable)),
            decoding + "the key is encrypted and no passphrase was provided");
  // An unreachable keyring does not matter to a key that needs no passphrase; the login goes on
  // without one.
  EXPECT_EQ(text_of(env.login(sshd, key_host(sshd, plain), unavailable)), "logged in");
  EXPECT_EQ(text_of(env.login(sshd, key_host(sshd, locked), credentials_with("wrong"))),
            decoding + "wrong passphrase, or the key is damaged");
  // The record's password serves as the passphrase when it holds no passphrase.
  EXPECT_EQ(text_of(env.login(sshd, key_host(sshd, locked), credentials_with(std::nullopt, kPassphrase))), "logged in");
  // Any other provider failure ends the method with it.
  auto broken = std::make_shared<TestCredentials>();
  // The plain key would log in without any passphrase, yet the login must fail: only
  // KeychainUnavailable is treated as "no passphrase", and an internal error is passed on.
  broken->error = SshError::internal("hub fault");
  auto e = env.login(sshd, key_host(sshd, plain), broken);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), SshError::Kind::Internal);

  // Text that is no key at all.
  const fs::path junk = dir / "junk";
  write_file(junk, "hello\n");
  EXPECT_EQ(text_of(env.login(sshd, key_host(sshd, junk, false), unavailable)),
            "failed decoding private key '" + junk.string() +
                "': not a private key in a supported format (OpenSSH, PKCS#8, PKCS#1, SEC1 or PuTTY)");
}

TEST(ManagedKeyAuth, TheRecordsKeyAndOnlyItsPassphraseAreUsed) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  KeyLogins env;
  fs::path locked = keygen(sshd.dir() / "locked", {"-t", "ecdsa"}, kPassphrase);
  sshd.authorize_key(read_file(locked.string() + ".pub"));
  // The record carries the encrypted text itself, so the login needs both the key and its
  // passphrase from the store.
  const std::string pem = read_file(locked);
  Host h = fixture_host(sshd, AuthType::KeyManaged);

  EXPECT_EQ(text_of(env.login(sshd, h, credentials_with(kPassphrase, std::nullopt, pem))), "logged in");
  // Unlike a key file, a managed key does not fall back to the record's password, even though here
  // that password would open it.
  EXPECT_EQ(text_of(env.login(sshd, h, credentials_with(std::nullopt, kPassphrase, pem))),
            "failed decoding managed private key: the key is encrypted and no passphrase was provided");
  EXPECT_EQ(text_of(env.login(sshd, h, credentials_with(kPassphrase))),
            "keychain entry 'ref' for host 'fixture' has no private_key_pem");
  auto unavailable = std::make_shared<TestCredentials>();
  // For a managed key the unreachable keyring ends the login, since the key itself is in there;
  // for a key file the same error only meant no passphrase.
  auto e = env.login(sshd, h, unavailable);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), SshError::Kind::KeychainUnavailable);
  h.keychain_ref.reset();
  EXPECT_EQ(text_of(env.login(sshd, h, unavailable)), "host 'fixture' uses key_managed auth but has no keychain_ref");
  // The one fetch comes from the login before; without a keychain_ref the login fails before it
  // asks the store.
  EXPECT_EQ(unavailable->fetches, 1);
}

// --- The PuTTY decoder ---------------------------------------------------------------------------

std::string public_base64(const PrivateKey& key) {
  char* b64 = nullptr;
  // Yields an empty string when the export fails, which then does not match the .pub field it is
  // compared with.
  if (ssh_pki_export_pubkey_base64(key.get(), &b64) != SSH_OK) return {};
  std::string out(b64);
  // libssh allocated the text, so it is released with libssh's own function, after the copy into
  // `out`.
  ssh_string_free_char(b64);
  return out;
}

// "type base64 comment" -> base64
std::string pub_field(const fs::path& pub) {
  std::istringstream in(read_file(pub));
  std::string type, b64;
  in >> type >> b64;
  return b64;
}

TEST(PuttyKeys, BothVersionsDecodeToTheSameKeyAndDamageOrAWrongPassphraseIsCaught) {
  SKIP_WITHOUT_PUTTYGEN();
  // The process id keeps test runs going on at the same time out of each other's files.
  fs::path dir = fs::temp_directory_path() / ("quarrin-ppk-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The destructor removes the directory on each way out of the test, including an early return or
  // an exception.
  struct Cleanup {
    fs::path d;
    ~Cleanup() { fs::remove_all(d); }
  } cleanup{dir};
  const std::optional<SecretString> pass = SecretString(kPassphrase);

  for (std::string type : {"ed25519", "rsa", "ecdsa"}) {
    fs::path k = keygen(dir / type, {"-t", type});
    for (int version : {2, 3}) {
      for (bool encrypted : {false, true}) {
        SCOPED_TRACE(type + " v" + std::to_string(version) + (encrypted ? " encrypted" : ""));
        // The output name depends on key and version only, so the encrypted pass overwrites the
        // plain file of the same version. That works because each file is read right after it is
        // made.
        const std::string ppk = read_file(to_ppk(k, version, encrypted ? kPassphrase : ""));
        EXPECT_TRUE(is_ppk(ppk));
        EXPECT_EQ(key_text_is_encrypted(ppk), encrypted);
        // `pass` is given for unencrypted files too, and they must decode all the same.
        PrivateKey key = decode_private_key(SecretString(ppk), pass);
        // Compares with the public key ssh-keygen wrote, so a decoder that mixed up key parts
        // would not pass merely by returning some key.
        EXPECT_EQ(public_base64(key), pub_field(k.string() + ".pub"));
        EXPECT_EQ(ssh_key_is_private(key.get()), 1);
        if (encrypted) {
          try {
            decode_private_key(SecretString(ppk), SecretString("not it"));
            ADD_FAILURE() << "a wrong passphrase was accepted";
          } catch (const KeyDecodeError& e) {
            EXPECT_STREQ(e.what(), "wrong passphrase, or the PuTTY key file is damaged");
          }
          EXPECT_THROW(decode_private_key(SecretString(ppk), std::nullopt), KeyDecodeError);
        }
      }
    }
  }

  // One changed character in the private lines fails the MAC.
  std::string ppk = read_file(to_ppk(keygen(dir / "tamper", {"-t", "ed25519"}), 3));
  auto at = ppk.find("Private-Lines: ");
  // The newline ends the "Private-Lines" header, so adding 5 lands on the fifth character of the
  // first private line.
  at = ppk.find('\n', at) + 5;
  // The replacement is again a Base64 character and always differs from the old one: 'A' becomes
  // 'B', anything else 'A'. The text therefore still decodes, and it is left to the MAC to notice
  // the change.
  ppk[at] = ppk[at] == 'A' ? 'B' : 'A';
  try {
    ppk_to_openssh(ppk, std::nullopt);
    ADD_FAILURE() << "a damaged file was accepted";
  } catch (const KeyDecodeError& e) {
    // Without encryption the passphrase cannot be at fault, so this message names damage alone,
    // unlike the one for encrypted files above.
    EXPECT_STREQ(e.what(), "the PuTTY key file is damaged (its MAC does not match)");
  }

  // Each text breaks one thing: a count of 99 lines with a single line present, an unknown
  // version, an unknown cipher, and '!' within Base64. The last two carry a dummy MAC, so their
  // expected messages also show that these faults are reported ahead of a MAC mismatch.
  const std::pair<std::string, std::string> malformed[] = {
      {"PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nPublic-Lines: 99\nAAAA\n",
       "malformed PuTTY key file: line count beyond the end of the file"},
      {"PuTTY-User-Key-File-1: ssh-rsa\n", "unsupported PuTTY key file version 1"},
      {"PuTTY-User-Key-File-2: ssh-ed25519\nEncryption: des\nPublic-Lines: 1\nAAAA\nPrivate-Lines: 1\nAAAA\n"
       "Private-MAC: 00\n",
       "unsupported PuTTY key encryption 'des'"},
      {"PuTTY-User-Key-File-2: ssh-ed25519\nEncryption: none\nPublic-Lines: 1\nA!A\nPrivate-Lines: 1\nAAAA\n"
       "Private-MAC: 00\n",
       "malformed PuTTY key file: bad Base64"},
  };
  for (const auto& [text, want] : malformed) {
    try {
      ppk_to_openssh(text, std::nullopt);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const KeyDecodeError& e) {
      EXPECT_EQ(std::string(e.what()), want);
    }
  }
}

// --- Paths ---------------------------------------------------------------------------------------

TEST(KeyPaths, TildeExpansionAndTheCertificateBesideTheKey) {
  ::setenv("HOME", "/Users/u", 1);
  EXPECT_EQ(expand_tilde("~/.ssh/id_ed25519"), "/Users/u/.ssh/id_ed25519");
  EXPECT_EQ(companion_cert_path(expand_tilde("~/.ssh/id_ed25519")), "/Users/u/.ssh/id_ed25519-cert.pub");
  EXPECT_EQ(expand_tilde("~"), "/Users/u");
  // Only "~" alone or followed by a slash means HOME; another user's home is not looked up.
  EXPECT_EQ(expand_tilde("~alice/.ssh/id_rsa"), "~alice/.ssh/id_rsa");
  EXPECT_EQ(expand_tilde("/etc/key"), "/etc/key");
  EXPECT_EQ(expand_tilde(""), "");
  // The suffix goes after the whole file name; an extension is kept, not replaced.
  EXPECT_EQ(companion_cert_path("id_rsa.key"), "id_rsa.key-cert.pub");
  ::setenv("HOME", "/Users/\xff", 1);
  // The byte 0xff cannot occur in UTF-8. Such a HOME is treated like an unset one, and the path
  // comes back unchanged.
  EXPECT_EQ(expand_tilde("~/.ssh/id_rsa"), "~/.ssh/id_rsa");
  ::unsetenv("HOME");
  EXPECT_EQ(expand_tilde("~/.ssh/id_rsa"), "~/.ssh/id_rsa");
  EXPECT_EQ(expand_tilde("~"), "~");
}

}  // namespace

// A hostile SSH server (tests/support/hostile_ssh_server.py): what it asks of the client unasked
// (channel opens of every kind, global requests, requests on a channel of ours) is refused the
// moment it arrives, whether or not the connection serves remote forwards, so nothing piles up;
// a channel it closes without an exit status gives no success; and a re-key under another host
// key ends the connection.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <regex>
#include <thread>
#include <sstream>

#include "quarrin/base/person_text.hpp"
#include "quarrin/runtime/runtime.hpp"
#include "quarrin/runtime/time.hpp"
#include "quarrin/ssh/chain.hpp"
#include "quarrin/ssh/exec.hpp"
#include "quarrin/ssh/hop_call.hpp"
#include "quarrin/testing/peers.hpp"
#include "quarrin/testing/files.hpp"
#include "support/hop_support.hpp"
#include "support/paramiko_server.hpp"

using namespace quarrin;
using namespace quarrin::ssh;
using namespace quarrin::ssh::testing;
using namespace std::chrono_literals;

namespace {

class AnyHostKey final : public HostKeyVerifier {
 public:
  rt::awaitable<bool> verify(std::string, std::uint16_t, ServerHostKey) override { co_return true; }
};

// A second Ed25519 key in `dir`, for the server to change to.
std::filesystem::path other_key(const std::filesystem::path& dir) {
  const std::filesystem::path key = dir / "other_host_ed25519";
  if (!std::filesystem::exists(key) &&
      run_program({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key.string()}) != 0)
    throw std::runtime_error("ssh-keygen failed");
  return key;
}

// OpenSSH's own SHA256 fingerprint of a public key file.
std::string fingerprint_of(const std::filesystem::path& pub) {
  std::string line;
  if (FILE* f = ::popen(("/usr/bin/ssh-keygen -E sha256 -lf " + pub.string()).c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, f)) line += buf;
    ::pclose(f);
  }
  const auto begin = line.find("SHA256:");
  return begin == std::string::npos ? std::string() : line.substr(begin, line.find(' ', begin) - begin);
}

struct HostileEnv {
  quarrin::testing::TempDir dir;
  ParamikoServer server{dir.path(),
                        "hostile_ssh_server.py",
                        {ParamikoServer::host_key(dir.path()).string(), "--rekey-key", other_key(dir.path()).string()}};
  rt::Runtime runtime{[] {
    rt::Runtime::Options o;
    o.worker_threads = 2;
    return o;
  }()};
  EstablishedConnection conn;

  HostileEnv() {
    conn = runtime.block_on([](protocol::Host host) -> rt::awaitable<EstablishedConnection> {
      std::vector<protocol::Host> chain{std::move(host)};
      co_return co_await connect_jump_chain_with_options(std::move(chain), ConnectOptions::from_timeout(20s),
                                                         TestCredentials::with_password("any"),
                                                         std::make_shared<AnyHostKey>(), 1);
    }([this] {
                              protocol::Host h = server.host(protocol::AuthType::Password);
                              h.keychain_ref = "ref";
                              return h;
                            }()));
  }
  ~HostileEnv() {
    runtime.block_on(
        [](EstablishedConnection& c) -> rt::awaitable<void> { (void)co_await rt::timeout(2s, c.disconnect()); }(conn));
  }

  protocol::ExecCommandResult run(std::string command) {
    ExecChannelRequest r;
    r.command = std::move(command);
    r.timeout_sec = 120;
    r.max_bytes = 1 << 20;
    return runtime.block_on(run_exec_channel(conn.target, std::move(r)));
  }
  HopConnection::Refused refused() {
    HopConnection* c = conn.target.get();
    return runtime.block_on(hop_call(c->hop(), [c] { return c->refused(); }));
  }
};

struct Answers {
  std::uint64_t sent = 0, refused = 0, accepted = 0;
  std::string reasons;
};

// The server's report: "<kind> sent=<n> refused=<n> accepted=<n> reasons=<codes>" a line.
std::map<std::string, Answers> answers_of(const std::string& report) {
  std::map<std::string, Answers> out;
  std::istringstream lines(report);
  std::string kind, sent, refused, accepted, reasons;
  while (lines >> kind >> sent >> refused >> accepted >> reasons) {
    Answers& a = out[kind];
    a.sent = std::stoull(sent.substr(5));
    a.refused = std::stoull(refused.substr(8));
    a.accepted = std::stoull(accepted.substr(9));
    a.reasons = reasons.substr(8);
  }
  return out;
}

class UnaskedRequests : public ::testing::TestWithParam<bool> {};

// 200 of each kind, 32 KiB each: without answers they would stay queued in libssh for the life
// of the connection (80,000 took 2.5 GB). With a remote forward's handler on the connection, the
// forwarded-tcpip opens go to it (for a port it does not serve: refused) and the rest is refused
// as before.
TEST_P(UnaskedRequests, AreAllRefusedAtOnce) {
  QUARRIN_NEED_PEER(ParamikoServer::unavailable_reason());
  HostileEnv env;
  std::uint64_t handed_over = 0;
  if (GetParam()) {
    HopConnection* c = env.conn.target.get();
    env.runtime.block_on(hop_call(c->hop(), [c, &handed_over] {
      c->set_forwarded_channel_handler([c, &handed_over](HopConnection::ForwardedChannelRequest request) {
        ++handed_over;
        c->refuse_forwarded_channel(request.id);
      });
    }));
  }
  constexpr std::uint64_t kCount = 200;
  const auto r = env.run("flood " + std::to_string(kCount) + " 32768");
  EXPECT_EQ(r.exit_code, 0) << r.stdout_text;
  const auto answers = answers_of(r.stdout_text);
  ASSERT_EQ(answers.size(), 8u) << r.stdout_text;
  for (const auto& [kind, a] : answers) {
    EXPECT_EQ(a.sent, kCount) << kind;
    EXPECT_EQ(a.refused, kCount) << kind << ": every one answered, each with a refusal";
    EXPECT_EQ(a.accepted, 0u) << kind;
    if (kind != "tcpip-forward" && kind != "hostile-global@example.com" && kind != "channel-request") {
      EXPECT_EQ(a.reasons, "1") << kind << ": administratively prohibited";
    }
  }
  const HopConnection::Refused refused = env.refused();
  EXPECT_EQ(refused.channel_opens, (GetParam() ? 4 : 5) * kCount);
  EXPECT_EQ(handed_over, GetParam() ? kCount : 0u);
  EXPECT_EQ(refused.channel_requests, kCount);
  // The connection goes on serving.
  EXPECT_EQ(env.run("hello").stdout_text, "hello\n");
}

INSTANTIATE_TEST_SUITE_P(HostileServer, UnaskedRequests, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WithForwardHandler" : "Plain"; });

// OpenSSH's ssh exits 255 when the channel closes without a status; the result says none came.
TEST(HostileServer, AChannelClosedWithoutExitStatusIsNoSuccess) {
  QUARRIN_NEED_PEER(ParamikoServer::unavailable_reason());
  HostileEnv env;
  const auto r = env.run("noexit half done");
  EXPECT_EQ(r.stdout_text, "half done\n");
  EXPECT_EQ(r.exit_code, std::nullopt);
  EXPECT_EQ(r.exit_reason, std::string(kNoExitStatus));
  const auto ok = env.run("fine");
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_EQ(ok.exit_reason, std::nullopt);
}

struct Flood {
  const char* name;
  const char* command;
  const char* reason;  // the connection's end, a regular expression
};

constexpr const char* kTooMany = R"(the server sent \d{4,5} requests nobody asked for in \d+\.\d s)";

class Floods : public ::testing::TestWithParam<Flood> {};

// A server that floods what wants an answer, and reads the answers slowly or not at all, or
// what answers nothing this client asked, gets its connection ended with the reason: it cannot
// fill this process or keep its hop busy.
TEST_P(Floods, EndTheConnectionWithTheReason) {
  QUARRIN_NEED_PEER(ParamikoServer::unavailable_reason());
  HostileEnv env;
  // A channel opened and closed first, which the confirmations name beside one never opened.
  ASSERT_EQ(env.run("warm").stdout_text, "warm\n");
  try {
    (void)env.run(GetParam().command);
  } catch (const SshException&) {
  }
  HopConnection* c = env.conn.target.get();
  for (int i = 0; i < 3000 && !c->transport_closed(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(c->transport_closed());
  EXPECT_TRUE(std::regex_match(c->close_reason().shown(), std::regex(GetParam().reason))) << c->close_reason().shown();
}

INSTANTIATE_TEST_SUITE_P(HostileServer, Floods,
                         ::testing::Values(
                             // One answer read a millisecond, and none at all; libssh answers both kinds itself.
                             Flood{"GlobalRequestsReadSlowly", "globals 200000 1", kTooMany},
                             Flood{"GlobalRequestsNotRead", "globals 200000 stop", kTooMany},
                             Flood{"UnknownMessagesNotRead", "unknown 200000 stop", kTooMany},
                             // Answered by nothing, only dropped by libssh with a warning.
                             Flood{"ClosesOfChannelsThatDoNotExist", "silent closes 60", kTooMany},
                             // Answers to nothing this client asked: opens confirmed that it never
                             // opened or closed already, and replies to requests it never sent.
                             Flood{"ConfirmationsOfChannelsNeverOpenedOrClosed", "silent confirms 60", kTooMany},
                             Flood{"SuccessesNobodyAskedFor", "silent successes 60", kTooMany},
                             Flood{"FailuresNobodyAskedFor", "silent failures 60", kTooMany}),
                         [](const auto& info) { return std::string(info.param.name); });

// Connects to `host` with the password "any" and disconnects again.
void connect_once(rt::Runtime& runtime, protocol::Host host, std::shared_ptr<HostKeyVerifier> verifier) {
  runtime.block_on([](protocol::Host h, std::shared_ptr<HostKeyVerifier> v) -> rt::awaitable<void> {
    std::vector<protocol::Host> chain{std::move(h)};
    auto conn = co_await connect_jump_chain_with_options(std::move(chain), ConnectOptions::from_timeout(15s),
                                                         TestCredentials::with_password("any"), std::move(v), 1);
    (void)co_await conn.disconnect();
  }(std::move(host), std::move(verifier)));
}

class FailingWith final : public HostKeyVerifier {
 public:
  explicit FailingWith(SshError error) : error_(std::move(error)) {}
  rt::awaitable<bool> verify(std::string, std::uint16_t, ServerHostKey) override {
    throw SshException(error_);
    co_return false;
  }

 private:
  SshError error_;
};

// A verifier that refuses with a reason has it said after the refusal; one that failed for a cause
// of its own (a key accepted on a full disk) reads as that cause first, never as an untrusted key.
// No login is tried.
TEST(HostileServer, AHostKeyRefusalKeepsTheVerifiersReason) {
  QUARRIN_NEED_PEER(ParamikoServer::unavailable_reason());
  quarrin::testing::TempDir dir;
  ParamikoServer server{dir.path(), "hostile_ssh_server.py", {ParamikoServer::host_key(dir.path()).string()}};
  rt::Runtime runtime;
  protocol::Host host = server.host(protocol::AuthType::Password);
  host.keychain_ref = "ref";
  const std::string target = "127.0.0.1:" + std::to_string(server.port());
  const struct {
    SshError thrown;
    SshError::Kind kind;
    std::string text;
  } cases[] = {
      {SshError::host_key_rejected("why"), SshError::Kind::HostKeyRejected,
       "host key verification failed for " + target + ": why"},
      {SshError::connect_failed("no space left on the disk that holds Quarrin's data: the accepted key could not be "
                                "recorded"),
       SshError::Kind::ConnectFailed,
       "no space left on the disk that holds Quarrin's data: the accepted key could not be recorded (" + target + ")"},
  };
  for (const auto& c : cases) {
    try {
      connect_once(runtime, host, std::make_shared<FailingWith>(c.thrown));
      ADD_FAILURE() << "connected";
    } catch (const SshException& e) {
      EXPECT_EQ(e.error().kind(), c.kind);
      EXPECT_EQ(e.error().text().shown(), c.text);
    }
  }
}

// libssh refuses a challenge of more than 256 prompts at once and then waits for nothing: the
// login fails at once, saying how many the server asked for, in the person's language.
TEST(HostileServer, AChallengeOfTenThousandPromptsFailsAtOnceWithTheCount) {
  QUARRIN_NEED_PEER(ParamikoServer::unavailable_reason());
  quarrin::testing::TempDir dir;
  ParamikoServer server{dir.path(), "hostile_ssh_server.py", {ParamikoServer::host_key(dir.path()).string()}};
  rt::Runtime runtime;
  protocol::Host host = server.host(protocol::AuthType::KeyboardInteractive);
  host.username = "prompts-10000";
  host.keychain_ref = "ref";
  const std::pair<text::PersonLanguage, std::string> cases[] = {
      {text::PersonLanguage::English,
       ": the server asked 10000 keyboard-interactive prompts at once; at most 256 are answered"},
      {text::PersonLanguage::SimplifiedChinese, "：服务器一次要求回答 10000 个键盘交互提示；最多只回答 256 个"}};
  for (const auto& [language, reason] : cases) {
    text::PersonLanguageScope in(language);
    const auto started = std::chrono::steady_clock::now();
    try {
      connect_once(runtime, host, std::make_shared<AnyHostKey>());
      ADD_FAILURE() << "logged in";
    } catch (const SshException& e) {
      EXPECT_EQ(e.error().kind(), SshError::Kind::AuthFailed) << e.error().to_string();
      EXPECT_TRUE(e.error().text().shown().ends_with(reason)) << e.error().to_string();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "not at the login's deadline";
  }
}

// OpenSSH ends the connection when a re-key brings another host key ("Host key verification
// failed."); a re-key under the same key goes on unnoticed.
TEST(HostileServer, AReKeyUnderAnotherHostKeyEndsTheConnection) {
  QUARRIN_NEED_PEER(ParamikoServer::unavailable_reason());
  HostileEnv env;
  const std::string first = env.conn.target->server_key().fingerprint;
  EXPECT_EQ(first, fingerprint_of(ParamikoServer::host_key(env.dir.path()).string() + ".pub"));

  const auto same = env.run("rekey same");
  EXPECT_EQ(same.stdout_text, "rekeyed\n");
  EXPECT_FALSE(env.conn.target->host_key_changed());
  EXPECT_EQ(env.run("hello").stdout_text, "hello\n");

  try {
    const auto changed = env.run("rekey");
    EXPECT_NE(changed.stdout_text, "rekeyed\n") << "nothing goes on under a key nobody accepted";
  } catch (const SshException&) {
  }
  HopConnection* c = env.conn.target.get();
  for (int i = 0; i < 200 && !c->transport_closed(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(c->transport_closed());
  EXPECT_TRUE(c->host_key_changed());
  const std::string reason = c->close_reason().shown();
  const std::string next = fingerprint_of(other_key(env.dir.path()).string() + ".pub");
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(reason, "host key verification failed for 127.0.0.1:" + std::to_string(env.server.port()) +
                        ": the server changed its host key at a re-key, from ssh-ed25519 " + first +
                        " to ssh-ed25519 " + next);
  EXPECT_THROW(env.run("hello"), SshException);
}

}  // namespace

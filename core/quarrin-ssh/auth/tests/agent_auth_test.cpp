// Agent logins with a real ssh-agent: the identity cap, a key the agent will not sign with, an
// agent certificate, and the failures before any identity is tried.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "quarrin/base/person_text.hpp"
#include "quarrin/runtime/runtime.hpp"
#include "quarrin/ssh/auth.hpp"
#include "quarrin/ssh/chain.hpp"
#include "quarrin/ssh/connection.hpp"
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

// libssh 0.10 loses its agent client's previous identity list when it lists again on the same
// session (later releases free it): a few hundred bytes each time. The engine lists once per login
// unless a key the server accepted then fails to sign, which a test here does on purpose. libssh
// has no frame pointers, so the leak's stack ends at ssh_buffer_new: the suppression covers direct
// leaks of libssh's internal buffers only, which the engine never owns (a leaked session, channel
// or key is still reported).
extern "C" const char* __lsan_default_suppressions() { return "leak:ssh_buffer_new\n"; }

namespace {

fs::path keygen(const fs::path& path, const std::string& type = "ed25519") {
  if (run_program({"/usr/bin/ssh-keygen", "-q", "-t", type, "-N", "", "-C", path.filename().string(), "-f",
                   path.string()}) != 0)
    throw std::runtime_error("ssh-keygen failed");
  return path;
}

// The base64 field of a public key file: how sshd's log names the key it was asked about.
std::string key_blob(const fs::path& pub) {
  std::istringstream in(read_file(pub));
  std::string type, b64;
  in >> type >> b64;
  return b64;
}

// A real ssh-agent on a socket of its own, stopped with the test. Keys added with confirmation
// are signed with only if `askpass` says yes; by default it always declines.
class Agent {
 public:
  explicit Agent(const fs::path& dir, const std::string& askpass = "/bin/false") : socket_(dir / "agent.sock") {
    // The agent daemonizes; it comes back to this process to be reaped.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const std::string cmd = "SSH_ASKPASS='" + askpass + "' SSH_ASKPASS_REQUIRE=force /usr/bin/ssh-agent -s -a '" +
                            socket_.string() + "' 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("cannot start ssh-agent");
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("SSH_AGENT_PID=([0-9]+)"))) throw std::runtime_error("no agent: " + out);
    pid_ = std::stoi(m[1]);
  }
  ~Agent() {
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  const fs::path& socket() const { return socket_; }

  void add(const std::vector<fs::path>& keys, bool confirm = false) {
    std::string cmd = "SSH_AUTH_SOCK='" + socket_.string() + "' /usr/bin/ssh-add -q";
    if (confirm) cmd += " -c";
    for (const auto& k : keys) cmd += " '" + k.string() + "'";
    cmd += " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("ssh-add failed");
  }

 private:
  fs::path socket_;
  pid_t pid_ = -1;
};

struct AgentLogins {
  rt::Runtime runtime{two_workers()};
  std::shared_ptr<HostKeyVerifier> verifier =
      std::make_shared<KnownHostsVerifier>(KnownHostsStore::in_memory(), std::make_shared<TestApprover>());
  std::shared_ptr<TestCredentials> credentials = std::make_shared<TestCredentials>();

  std::optional<SshError> login(const Sshd& sshd, std::chrono::seconds budget = 60s) {
    Host h = fixture_host(sshd, AuthType::Agent);
    return runtime.block_on(attempt(h, credentials, verifier, budget));
  }
  // The same against any server, at `host`'s address.
  std::optional<SshError> login(Host host) {
    return runtime.block_on(attempt(std::move(host), credentials, verifier, 60s));
  }

  static rt::awaitable<std::optional<SshError>> attempt(Host host, std::shared_ptr<CredentialProvider> credentials,
                                                        std::shared_ptr<HostKeyVerifier> verifier,
                                                        std::chrono::seconds budget) {
    try {
      int fd = co_await tcp_connect(host.hostname, host.port);
      HopConnectOptions o;
      o.deadline = rt::Clock::now() + budget;
      auto conn = co_await connect_hop(fd, host, std::move(credentials), std::move(verifier), o);
      co_await conn->disconnect();
    } catch (const SshException& e) {
      co_return e.error();
    }
    co_return std::nullopt;
  }
};

SshdOptions verbose() {
  SshdOptions o;
  // A line per public key the client asks about; more tries than the client makes.
  o.extra_config = {"LogLevel DEBUG2", "MaxAuthTries 30"};
  return o;
}

TEST(AgentAuth, OfTwentyAgentKeysOnlyTheFirstTwelveAreTried) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd(verbose());
  LoginEnvironment home;
  Agent agent(sshd.dir());
  std::vector<fs::path> keys;
  for (int i = 0; i < 20; ++i) keys.push_back(keygen(sshd.dir() / ("agent_key_" + std::to_string(i))));
  agent.add(keys);
  ::setenv("SSH_AUTH_SOCK", agent.socket().c_str(), 1);
  AgentLogins env;

  // The 13th identity (#12) is the only one the server would take. The login goes on as ssh's
  // (no keys in this home, nobody to ask for the password).
  sshd.authorize_key(read_file(keys[12].string() + ".pub"));
  EXPECT_EQ(text_of(env.login(sshd)),
            "no ssh-agent identity or key in ~/.ssh was accepted for qtest@127.0.0.1, and no password was given: "
            "nobody to ask");
  std::string log = sshd.log();
  EXPECT_EQ(count(log, "querying public key"), 12u) << log;
  for (int i = 0; i < 12; ++i) EXPECT_NE(log.find(key_blob(keys[i].string() + ".pub")), std::string::npos) << i;
  EXPECT_EQ(log.find(key_blob(keys[12].string() + ".pub")), std::string::npos) << "identity #12 was tried";

  // The 12th (#11) is within the cap.
  sshd.authorize_key(read_file(keys[11].string() + ".pub"));
  sshd.restart();
  EXPECT_EQ(text_of(env.login(sshd)), "logged in");
  ASSERT_TRUE(sshd.wait_for_log("Accepted publickey", 5s));
  log = sshd.log();
  for (int i = 0; i < 12; ++i) EXPECT_NE(log.find(key_blob(keys[i].string() + ".pub")), std::string::npos) << i;
  EXPECT_EQ(log.find(key_blob(keys[12].string() + ".pub")), std::string::npos);
  EXPECT_EQ(count(log, "attempting public key"), 1u) << "one signed request, for #11";
  EXPECT_NE(log.find(keygen_fingerprint(keys[11].string() + ".pub")), std::string::npos) << log;
  EXPECT_EQ(env.credentials->fetches, 0) << "an agent login fetches no secret";
}

TEST(AgentAuth, AKeyTheAgentWillNotSignWithIsSkipped) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd(verbose());
  Agent agent(sshd.dir());
  fs::path guarded = keygen(sshd.dir() / "guarded");
  fs::path open = keygen(sshd.dir() / "open");
  agent.add({guarded}, /*confirm=*/true);
  agent.add({open});
  sshd.authorize_key(read_file(guarded.string() + ".pub"));
  sshd.authorize_key(read_file(open.string() + ".pub"));
  ::setenv("SSH_AUTH_SOCK", agent.socket().c_str(), 1);
  AgentLogins env;

  EXPECT_EQ(text_of(env.login(sshd)), "logged in");
  ASSERT_TRUE(sshd.wait_for_log("Accepted publickey", 5s));
  const std::string log = sshd.log();
  // The server would have taken the guarded key (it answered the query), but no signature came.
  EXPECT_NE(log.find(key_blob(guarded.string() + ".pub")), std::string::npos) << log;
  EXPECT_NE(log.find("Accepted publickey for qtest from 127.0.0.1 port"), std::string::npos);
  EXPECT_NE(log.find(keygen_fingerprint(open.string() + ".pub")), std::string::npos) << log;
  EXPECT_EQ(log.find("Accepted publickey for qtest from 127.0.0.1 port" + std::string(" ") +
                     keygen_fingerprint(guarded.string() + ".pub")),
            std::string::npos);
}

TEST(AgentAuth, ASignatureTheAgentNeverGivesEndsTheMethodAtThatIdentitysStepLimit) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd(verbose());
  // The agent asks before signing with a confirmed key, and this question is never answered.
  const fs::path askpass = sshd.dir() / "askpass-hangs";
  {
    std::ofstream out(askpass);
    out << "#!/bin/sh\nexec sleep 120\n";
  }
  fs::permissions(askpass, fs::perms(0755));
  Agent agent(sshd.dir(), askpass.string());
  fs::path refused0 = keygen(sshd.dir() / "refused0"), refused1 = keygen(sshd.dir() / "refused1");
  fs::path stuck = keygen(sshd.dir() / "stuck");
  agent.add({refused0, refused1});
  agent.add({stuck}, /*confirm=*/true);
  sshd.authorize_key(read_file(stuck.string() + ".pub"));
  ::setenv("SSH_AUTH_SOCK", agent.socket().c_str(), 1);
  AgentLogins env;

  const auto start = std::chrono::steady_clock::now();
  auto e = env.login(sshd, 120s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), SshError::Kind::Timeout);
  EXPECT_EQ(e->text().english(), "ssh-agent publickey auth timed out for qtest@127.0.0.1 (identity #2)");
  // The hop's thread, which waited in libssh for the signature, was let go: the login returned.
  EXPECT_GE(took, kAgentStepTimeout);
  EXPECT_LT(took, kAgentStepTimeout + 20s);
}

// An RSA identity is signed with the hash the server announced, and with SHA-256 when it
// announced none (sig_server.py: OpenSSH announces every hash it has).
TEST(AgentAuth, AnRsaIdentitysHashFollowsWhatTheServerAnnounced) {
  QUARRIN_NEED_PEER(SigServer::unavailable_reason());
  char tmpl[] = "/tmp/quarrin-sig-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path rsa = keygen(dir / "rsa", "rsa");
  {
    Agent agent(dir);
    agent.add({rsa});
    ::setenv("SSH_AUTH_SOCK", agent.socket().c_str(), 1);
    AgentLogins env;
    struct Case {
      std::string announce, accept;
      std::vector<std::string> signed_with;
    };
    const Case cases[] = {
        {"none", "rsa-sha2-256", {"rsa-sha2-256"}},
        {"ssh-rsa", "ssh-rsa", {"ssh-rsa"}},
        {"rsa-sha2-512,rsa-sha2-256,ssh-rsa", "rsa-sha2-512", {"rsa-sha2-512"}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.announce);
      SigServer server(dir, rsa.string() + ".pub", c.announce, c.accept);
      EXPECT_EQ(text_of(env.login(server.host(AuthType::Agent))), "logged in");
      EXPECT_EQ(server.signed_requests(), c.signed_with);
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(AgentAuth, ACertificateHeldByTheAgentLogsIn) {
  SKIP_WITHOUT_SSHD();
  SshdOptions o = verbose();
  o.user_ca = true;
  Sshd sshd(o);
  Agent agent(sshd.dir());
  fs::path key = keygen(sshd.dir() / "certified");
  ASSERT_EQ(run_program({"/usr/bin/ssh-keygen", "-q", "-s", sshd.ca_key_path().string(), "-I", "t", "-n", "qtest",
                         key.string() + ".pub"}),
            0);
  agent.add({key});  // adds the key and, from beside it, its certificate
  ::setenv("SSH_AUTH_SOCK", agent.socket().c_str(), 1);
  AgentLogins env;
  EXPECT_EQ(text_of(env.login(sshd)), "logged in");
  ASSERT_TRUE(sshd.wait_for_log("Accepted publickey", 5s));
  EXPECT_NE(sshd.log().find("ED25519-CERT"), std::string::npos) << sshd.log();
}

// Without an agent to offer a key a saved agent host goes on as OpenSSH does (the default keys,
// then the password asked: nobody here); the failure says why no agent offered one, before any
// key was offered.
TEST(AgentAuth, NoAgentOrNoIdentitiesIsSaidBeforeAnyKeyIsOffered) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd(verbose());
  LoginEnvironment home;
  AgentLogins env;
  const auto failure = [](const std::string& why) {
    return "no ssh-agent identity or key in ~/.ssh was accepted for qtest@127.0.0.1 (" + why +
           "), and no password was given: nobody to ask";
  };
  ::unsetenv("SSH_AUTH_SOCK");
  EXPECT_EQ(text_of(env.login(sshd)),
            failure("failed connecting to ssh-agent (SSH_AUTH_SOCK): Environment variable `SSH_AUTH_SOCK` not found"));

  ::setenv("SSH_AUTH_SOCK", (sshd.dir() / "no-such-socket").c_str(), 1);
  EXPECT_EQ(text_of(env.login(sshd)),
            failure("failed connecting to ssh-agent (SSH_AUTH_SOCK): Unable to connect to ssh-agent. The environment "
                    "variable `SSH_AUTH_SOCK` was set, but it points to a nonexistent file or directory."));

  ::setenv("SSH_AUTH_SOCK", ("/tmp/" + std::string(200, 'x')).c_str(), 1);
  EXPECT_NE(text_of(env.login(sshd)).find("(failed connecting to ssh-agent (SSH_AUTH_SOCK): "), std::string::npos);

  // A socket file nobody listens on.
  const fs::path dead = sshd.dir() / "dead.sock";
  {
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", dead.c_str());
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(s);
  }
  ::setenv("SSH_AUTH_SOCK", dead.c_str(), 1);
  EXPECT_EQ(text_of(env.login(sshd)), failure("failed connecting to ssh-agent (SSH_AUTH_SOCK): Connection refused"));

  Agent agent(sshd.dir());
  ::setenv("SSH_AUTH_SOCK", agent.socket().c_str(), 1);
  EXPECT_EQ(text_of(env.login(sshd)), failure("ssh-agent has no loaded identities"));
  EXPECT_EQ(sshd.log().find("querying public key"), std::string::npos);
  EXPECT_EQ(env.credentials->asked().size(), 5u) << "each time the person was asked";
}

// A saved agent host (an imported one without IdentityFile) whose agent offers only keys the
// server refuses goes on as ssh does: the user's default keys, an encrypted one's passphrase
// asked only when the server would take it, then the password asked of the person, who is told
// that the agent's keys were refused. The same for the jump host of a chain.
TEST(AgentAuth, KeysTheServerRefusesAreFollowedByTheDefaultKeysThenThePassword) {
  SKIP_WITHOUT_SSHD();
  const std::string passphrase = "open sesame";
  // An encrypted key of the user's, which the server takes when `authorized`.
  const auto encrypted_key = [passphrase](const char* name, bool authorized) {
    return [=](const Sshd& sshd, const fs::path& ssh_dir) {
      const fs::path key = ssh_dir / name;
      ASSERT_EQ(run_program({"/usr/bin/ssh-keygen", "-q", "-t", "ecdsa", "-N", passphrase, "-f", key.string()}), 0);
      if (authorized) sshd.authorize_key(read_file(key.string() + ".pub"));
    };
  };
  struct Case {
    const char* name;
    std::function<void(const Sshd&, const fs::path&)> keys;
    std::vector<std::optional<std::string>> answers;
    std::string want;
    std::vector<std::string> asked_for;  // per question: the key whose passphrase, or "" for the password
    std::string log_has;
  };
  const auto none = [](const Sshd&, const fs::path&) {};
  const Case cases[] = {
      {"the password", none, {Sshd::password()}, "logged in", {""}, "Accepted password for qtest"},
      {"a default key the server takes: nobody is asked",
       [](const Sshd& sshd, const fs::path& ssh_dir) { fs::copy_file(sshd.client_key_path(), ssh_dir / "id_ed25519"); },
       {},
       "logged in",
       {},
       "Accepted publickey for qtest"},
      {"an encrypted default key: a wrong passphrase, then the right one",
       encrypted_key("id_ecdsa", true),
       {"wrong", passphrase},
       "logged in",
       {"id_ecdsa", "id_ecdsa"},
       "Accepted publickey for qtest"},
      {"no passphrase given: the key is passed over and the password asked",
       encrypted_key("id_ecdsa", true),
       {std::nullopt, Sshd::password()},
       "logged in",
       {"id_ecdsa", ""},
       "Accepted password for qtest"},
      {"an encrypted key the server would not take: its passphrase is not asked",
       encrypted_key("id_ecdsa", false),
       {Sshd::password()},
       "logged in",
       {""},
       "Accepted password for qtest"},
      {"nobody to ask",
       none,
       {},
       "no ssh-agent identity or key in ~/.ssh was accepted for qtest@127.0.0.1, and no password was given: nobody "
       "to ask",
       {""},
       ""},
  };
  for (const bool jump : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(jump ? "jump host: " : "target: ") + c.name);
      Sshd sshd(verbose());
      LoginEnvironment home;
      Agent agent(sshd.dir());
      agent.add({keygen(sshd.dir() / "agent_key")});  // a key the server does not know
      ::setenv("SSH_AUTH_SOCK", agent.socket().c_str(), 1);
      c.keys(sshd, home.ssh_dir());
      auto credentials = TestCredentials::with_password(Sshd::password());
      credentials->answers = c.answers;
      Host agent_host = fixture_host(sshd, AuthType::Agent);
      agent_host.name = jump ? "bastion" : "fixture";
      std::optional<SshError> failure;
      std::optional<Sshd> target;
      if (!jump) {
        AgentLogins env;
        env.credentials = credentials;
        failure = env.login(agent_host);
      } else {
        // The target behind it logs in with its saved password.
        SshdOptions o;
        o.listen_address = "127.0.0.2";
        target.emplace(o);
        std::vector<Host> chain{agent_host, fixture_host(*target)};
        rt::Runtime runtime{two_workers()};
        auto verifier =
            std::make_shared<KnownHostsVerifier>(KnownHostsStore::in_memory(), std::make_shared<TestApprover>());
        failure = runtime.block_on([&]() -> rt::awaitable<std::optional<SshError>> {
          try {
            EstablishedConnection conn = co_await connect_jump_chain_with_options(
                chain, ConnectOptions::from_timeout(60s), credentials, verifier, 1);
            co_await conn.disconnect();
          } catch (const SshException& e) {
            co_return e.error();
          }
          co_return std::nullopt;
        }());
      }
      EXPECT_EQ(text_of(failure), c.want);
      const auto asked = credentials->asked();
      ASSERT_EQ(asked.size(), c.asked_for.size());
      for (std::size_t i = 0; i < asked.size(); ++i) {
        const bool for_key = !c.asked_for[i].empty();
        EXPECT_EQ(asked[i].key_path, for_key ? (home.ssh_dir() / c.asked_for[i]).string() : "");
        EXPECT_EQ(asked[i].saved_host, agent_host.name);
        EXPECT_TRUE(asked[i].agent_refused);
        EXPECT_FALSE(asked[i].no_agent);
        EXPECT_EQ(asked[i].retry, for_key && i > 0 && !c.asked_for[i - 1].empty()) << "a second passphrase";
        EXPECT_EQ(asked[i].port, sshd.port());
      }
      if (!c.log_has.empty()) {
        EXPECT_TRUE(sshd.wait_for_log(c.log_has, 5s)) << sshd.log();
      }
      EXPECT_EQ(credentials->fetches, jump && c.want == "logged in" ? 1 : 0) << "only the target's saved password";
    }
  }
}

// The application named Chinese: what the agent did reads so, within the login's failure (the
// test's provider has its own words for nobody to ask).
TEST(AgentAuth, WhatTheAgentDidReadsInTheLanguageTheApplicationNamed) {
  SKIP_WITHOUT_SSHD();
  text::PersonLanguageScope chinese(text::PersonLanguage::SimplifiedChinese);
  Sshd sshd;
  LoginEnvironment home;
  AgentLogins env;
  const std::string none = "qtest@127.0.0.1 未接受任何 ssh-agent 身份或 ~/.ssh 中的密钥";
  const std::string nobody = "，且没有输入密码：nobody to ask";
  EXPECT_EQ(text_of(env.login(sshd)),
            none + "（无法连接 ssh-agent（SSH_AUTH_SOCK）：未设置环境变量 `SSH_AUTH_SOCK`）" + nobody);
  ::setenv("SSH_AUTH_SOCK", (sshd.dir() / "no-such-socket").c_str(), 1);
  EXPECT_EQ(
      text_of(env.login(sshd)),
      none +
          "（无法连接 ssh-agent（SSH_AUTH_SOCK）：无法连接 ssh-agent。环境变量 `SSH_AUTH_SOCK` 已设置，但它指向的文件或目录不存在。）" +
          nobody);
  Agent agent(sshd.dir());
  ::setenv("SSH_AUTH_SOCK", agent.socket().c_str(), 1);
  EXPECT_EQ(text_of(env.login(sshd)), none + "（ssh-agent 中没有已加载的身份）" + nobody);
  agent.add({keygen(sshd.dir() / "agent_key")});
  const std::optional<SshError> refused = env.login(sshd);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->to_string(), "SSH 认证失败：" + none + nobody);
}

TEST(AgentAuth, AnAgentThatNeverAnswersTheListingTimesOutAtTheStepLimit) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  AgentLogins env;
  const fs::path path = sshd.dir() / "silent.sock";
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 4), 0);  // connections wait in the backlog, unanswered
  ::setenv("SSH_AUTH_SOCK", path.c_str(), 1);

  const auto start = std::chrono::steady_clock::now();
  auto e = env.login(sshd, 60s);
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), SshError::Kind::Timeout);
  EXPECT_EQ(e->text().english(), "ssh-agent request_identities timed out");
  EXPECT_GE(took, kAgentStepTimeout);
  EXPECT_LT(took, kAgentStepTimeout + 15s);
}

TEST(AgentAuth, StepBudget) {
  rt::CancellationToken token;
  const auto now = rt::Clock::now();
  EXPECT_EQ(agent_step_budget(token, now + 1h), kAgentStepTimeout);
  EXPECT_LE(agent_step_budget(token, now + 3s), 3s);
  EXPECT_GT(agent_step_budget(token, now + 3s), 2s);
  auto text_of_failure = [&](rt::Clock::time_point deadline) {
    try {
      agent_step_budget(token, deadline);
    } catch (const SshException& e) {
      return e.error().text().shown();
    }
    return std::string("no failure");
  };
  EXPECT_EQ(text_of_failure(now - 1s), "ssh-agent auth timed out");
  token.cancel();
  EXPECT_EQ(text_of_failure(now + 1h), "ssh-agent auth cancelled");
}

}  // namespace

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "support/sshd_fixture.hpp"

using namespace quarrin::ssh::testing;
using namespace std::chrono_literals;

extern char** environ;

namespace {

// A plain TCP connection; returns the server's identification line, or "" when refused.
std::string greeting(const std::string& address, std::uint16_t port, int* keep_fd = nullptr) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  std::string line;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    char c;
    while (::read(s, &c, 1) == 1 && c != '\n') line.push_back(c);
  }
  if (keep_fd)
    *keep_fd = s;
  else
    ::close(s);
  return line;
}

// The OpenSSH client, checking the fixture's host key and logging in with its client key.
std::vector<std::string> ssh_argv(const Sshd& sshd, const std::string& command) {
  std::string known = (sshd.dir() / "known_hosts").string();
  std::ifstream pub(sshd.host_key_path().string() + ".pub");
  std::string key((std::istreambuf_iterator<char>(pub)), {});
  std::ofstream(known) << "[" << sshd.address() << "]:" << sshd.port() << " " << key;
  return {"/usr/bin/ssh",
          "-q",
          "-F",
          "/dev/null",
          "-o",
          "BatchMode=yes",
          "-o",
          "StrictHostKeyChecking=yes",
          "-o",
          "UserKnownHostsFile=" + known,
          "-i",
          sshd.client_key_path().string(),
          "-p",
          std::to_string(sshd.port()),
          std::string(Sshd::kUser) + "@" + sshd.address(),
          command};
}

pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  EXPECT_EQ(posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

TEST(SshdFixture, StartsAcceptsAndStopsLeavingNoProcess) {
  SKIP_WITHOUT_SSHD();
  using Clock = std::chrono::steady_clock;
  std::vector<pid_t> seen;
  pid_t client;
  Clock::duration start_and_stop{};
  {
    auto t0 = Clock::now();
    Sshd sshd;
    start_and_stop += Clock::now() - t0;
    EXPECT_TRUE(sshd.running());
    EXPECT_TRUE(greeting(sshd.address(), sshd.port()).starts_with("SSH-2.0-OpenSSH"));

    // A logged-in session with a long-running command, plus a half-open pre-auth connection.
    client = spawn(ssh_argv(sshd, "sleep 600"));
    int raw = -1;
    greeting(sshd.address(), sshd.port(), &raw);
    ASSERT_TRUE(sshd.wait_for_log("Accepted publickey for qtest", 20s)) << sshd.log();
    // The remote command's sleep runs a few processes below the listener.
    auto comm = [](pid_t p) {
      std::ifstream in("/proc/" + std::to_string(p) + "/comm");
      std::string name;
      std::getline(in, name);
      return name;
    };
    pid_t sleeper = -1;
    auto deadline = Clock::now() + 20s;
    while (sleeper < 0 && Clock::now() < deadline) {
      for (pid_t p : sshd.descendant_pids())
        if (comm(p) == "sleep") sleeper = p;
      if (sleeper < 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(sleeper, 0) << "no remote command below sshd";
    EXPECT_GE(sshd.connection_pids().size(), 2u);  // the session and the pre-auth connection
    seen = sshd.descendant_pids();
    seen.push_back(sshd.pid());

    auto t1 = Clock::now();
    sshd.stop();
    start_and_stop += Clock::now() - t1;
    EXPECT_FALSE(sshd.running());
    for (pid_t p : seen) EXPECT_FALSE(process_exists(p)) << p;
    EXPECT_EQ(greeting(sshd.address(), sshd.port()), "");
    ::close(raw);
  }
  // Starting and stopping (with a logged-in session to kill) take well under 2 s together on an
  // idle machine; the bound is loose so that a loaded one (other sshd tests in parallel) passes,
  // while a stop that waits for a timeout does not. The login itself is the client's and PAM's
  // time, not the fixture's.
  EXPECT_LT(start_and_stop, 10s);
  int status;
  ASSERT_EQ(::waitpid(client, &status, 0), client);  // the client saw its connection drop
  for (pid_t p : seen) EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(p))) << p;
}

TEST(SshdFixture, RunsACommandAndTakesExtraConfigOnAnotherAddress) {
  SKIP_WITHOUT_SSHD();
  SshdOptions o;
  o.listen_address = "127.0.0.2";
  o.extra_config = {"LogLevel DEBUG3"};
  Sshd sshd(o);
  EXPECT_EQ(sshd.address(), "127.0.0.2");
  int status = run_program(ssh_argv(sshd, "test \"$(id -un)\" = qtest"));
  EXPECT_EQ(status, 0) << sshd.log();
  EXPECT_TRUE(sshd.wait_for_log("debug3:", 5s));
  std::string dir = sshd.dir();
  EXPECT_TRUE(std::filesystem::exists(dir));
  sshd.stop();
}

TEST(SshdFixture, RestartKeepsThePortAndCanChangeTheHostKey) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  auto port = sshd.port();
  auto read_pub = [&] {
    std::ifstream in(sshd.host_key_path().string() + ".pub");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  std::string before = read_pub();
  sshd.restart(/*new_host_key=*/true);
  EXPECT_EQ(sshd.port(), port);
  EXPECT_NE(read_pub(), before);
  EXPECT_TRUE(greeting(sshd.address(), sshd.port()).starts_with("SSH-2.0-"));
}

TEST(SshdFixture, RemovesItsDirectory) {
  SKIP_WITHOUT_SSHD();
  std::filesystem::path dir;
  {
    Sshd sshd;
    dir = sshd.dir();
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace

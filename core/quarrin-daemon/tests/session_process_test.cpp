// SSH terminal sessions of the built quarrin-core, driven over gui.sock by an independent client
// (tests/session_client.py) against real sshds: saved hosts, a jump host, unsaved hosts with
// inline secrets, the operator's host-key answers and keyring fetches, typing, resizing and the
// failures an application sees.
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "support/sshd_fixture.hpp"
#include "support.hpp"

namespace quarrin::daemon {
namespace {

using namespace test;
namespace fs = std::filesystem;
using ssh::testing::Sshd;
using ssh::testing::SshdOptions;

// OpenSSH's own SHA256 fingerprint of the server's host key, the oracle for what the operator
// is shown.
std::string fingerprint_of(const Sshd& sshd) {
  const std::string line = command_output("ssh-keygen -lf " + sshd.host_key_path().string() + ".pub -E sha256");
  const auto begin = line.find("SHA256:");
  return begin == std::string::npos ? std::string() : line.substr(begin, line.find(' ', begin) - begin);
}

TEST(SessionProgram, IndependentClientOpensTypesResizesAndCloses) {
  SKIP_WITHOUT_SSHD();
  Sshd jump;
  SshdOptions behind;
  behind.listen_address = "127.0.0.2";
  Sshd target(behind);
  Sshd fresh;

  TempDir tmp;
  const fs::path data = tmp / "data", home = tmp / "home";
  fs::create_directories(home);
  fs::create_directory(data);
  fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
  CoreProcess core(tmp.path(), {"--data-dir", data.string(), "--no-watchdog", "--mcp-disabled"},
                   {{"HOME", home.string()}, {"SSH_AUTH_SOCK", ""}});
  ASSERT_TRUE(ping_daemon(data / "gui.sock")) << core.err();

  const std::string args = (data / "gui.sock").string() + " " + std::to_string(target.port()) + " " +
                           std::to_string(jump.port()) + " " + std::to_string(fresh.port()) + " " +
                           fingerprint_of(target) + " " + fingerprint_of(jump) + " " + fingerprint_of(fresh);
  int status = -1;
  // The client reads the password from its environment, not from a command line others can see.
  ::setenv("QUARRIN_TEST_PASSWORD", Sshd::password().c_str(), 1);
  const std::string out =
      command_output("/usr/bin/python3 " QUARRIN_DAEMON_TEST_DIR "/session_client.py " + args + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out << "\n--- quarrin-core:\n" << core.err();
  EXPECT_NE(out.find("ok"), std::string::npos) << out;

  // Accepted keys are on record; the refused one is not.
  const std::string known = slurp(data / "known_hosts.json");
  EXPECT_NE(known.find(fingerprint_of(target)), std::string::npos) << known;
  EXPECT_NE(known.find(fingerprint_of(jump)), std::string::npos) << known;
  EXPECT_EQ(known.find(fingerprint_of(fresh)), std::string::npos) << known;
  // No secret reaches the daemon's output.
  EXPECT_EQ(core.err().find(Sshd::password()), std::string::npos);
  EXPECT_EQ(core.out().find(Sshd::password()), std::string::npos);
  // Session logs went to the data directory's logs folder.
  EXPECT_FALSE(fs::is_empty(data / "logs"));
}

// A busy loop on each core this thread may use, for as long as the object lives.
class BusyCores {
 public:
  BusyCores() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    ::sched_getaffinity(0, sizeof cores, &cores);
    for (int i = 0; i < CPU_COUNT(&cores); ++i) {
      threads_.emplace_back([this] {
        volatile unsigned long n = 0;
        while (!stop_.load(std::memory_order_relaxed)) n = n + 1;
      });
    }
  }
  ~BusyCores() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Keystrokes typed after a resize are never lost: twelve sessions resize and type at once, round
// after round, with keep-alive probes every second (tests/resize_client.py), while the daemon,
// the server and the client share two cores with a spinning thread on each. Each `stty size`
// after a resize must answer with the new size.
TEST(SessionProgram, ManySessionsResizingAndTypingOnBusyCoresLoseNoKeystroke) {
  SKIP_WITHOUT_SSHD();
  // Everything started from here (sshd and its sessions, quarrin-core, the client) shares the
  // same two cores with the busy loops.
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, picked = 0; cpu < CPU_SETSIZE && picked < 2; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &two);
      ++picked;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof two, &two), 0);
  struct Restore {
    cpu_set_t set;
    ~Restore() { ::sched_setaffinity(0, sizeof set, &set); }
  } restore{all};

  Sshd sshd;
  TempDir tmp;
  const fs::path data = tmp / "data", home = tmp / "home";
  fs::create_directories(home);
  fs::create_directory(data);
  fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
  CoreProcess core(tmp.path(), {"--data-dir", data.string(), "--no-watchdog", "--mcp-disabled"},
                   {{"HOME", home.string()}, {"SSH_AUTH_SOCK", ""}});
  ASSERT_TRUE(ping_daemon(data / "gui.sock")) << core.err();
  BusyCores busy;
  ::setenv("QUARRIN_TEST_PASSWORD", Sshd::password().c_str(), 1);
  int status = -1;
  const std::string out =
      command_output("/usr/bin/python3 " QUARRIN_DAEMON_TEST_DIR "/resize_client.py " + (data / "gui.sock").string() +
                         " " + std::to_string(sshd.port()) + " " + fingerprint_of(sshd) + " 12 8 2>&1",
                     &status);
  EXPECT_EQ(status, 0) << out << "\n--- quarrin-core:\n" << core.err();
  EXPECT_NE(out.find("ok"), std::string::npos) << out;
}

}  // namespace
}  // namespace quarrin::daemon

// The built quarrin-core program: command line, data directory, lock, sockets, signals,
// core.shutdown and the parent watchdog, observed from outside.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "quarrin/daemon/config.hpp"
#include "quarrin/daemon/lifecycle.hpp"
#include "support.hpp"

namespace quarrin::daemon {
namespace {

using namespace test;
using Json = nlohmann::json;
namespace fs = std::filesystem;

mode_t mode_if_present(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

using Core = CoreProcess;

std::optional<Json> ping(const fs::path& sock, std::chrono::milliseconds limit = kPatience) {
  return ping_daemon(sock, limit);
}

bool lock_is_free(const fs::path& lock) {
  int fd = ::open(lock.c_str(), O_RDWR);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// Connects to a socket path over and over from a thread of its own until stopped, counting what
// the attempts met: a listener (or its full backlog), a path that refuses, no file.
class Prober {
 public:
  explicit Prober(fs::path path) : path_(std::move(path)), thread_([this] { run(); }) {}
  ~Prober() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // True once an attempt has reached the listener, so a stop is asked for only after the prober
  // runs: on a loaded machine its thread may first run after the daemon is gone.
  bool wait_until_served() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (served == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return served > 0;
  }
  std::atomic<int> served = 0, refused = 0;

 private:
  void run() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    while (!done_) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
      if (rc == 0 || errno == EAGAIN)
        ++served;
      else if (errno == ECONNREFUSED)
        ++refused;
      ::close(fd);
    }
  }
  fs::path path_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class Program : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path data = tmp / "data";
};

enum class Stop { Sigterm, Sigint, CoreShutdown };

class ProgramStops : public Program, public ::testing::WithParamInterface<Stop> {};

TEST_P(ProgramStops, ServesThenShutsDownCleanly) {
  Core core(tmp.path(), {"--data-dir", data.string(), "--no-watchdog", "--mcp-port", "0"});
  auto pong = ping(data / "gui.sock");
  ASSERT_TRUE(pong) << core.err();
  EXPECT_EQ((*pong)["result"]["pid"], core.pid());
  EXPECT_EQ((*pong)["result"]["pong"], true);

  EXPECT_EQ(mode_if_present(data), 0700u);
  EXPECT_EQ(mode_if_present(data / "logs"), 0700u);
  EXPECT_EQ(mode_if_present(data / "gui.sock"), 0600u);
  EXPECT_EQ(mode_if_present(data / "mcp.sock"), 0600u);
  EXPECT_EQ(mode_if_present(data / "core.lock"), 0600u);
  EXPECT_EQ(slurp(data / "core.lock"), std::to_string(core.pid()) + "\n");
  EXPECT_TRUE(fs::exists(data / "quarrin.db"));

  // A client connecting all through the stop reaches the daemon or finds no socket: a socket file
  // whose listener is gone would make it judge the daemon alive but broken.
  Prober prober(data / "gui.sock");
  ASSERT_TRUE(prober.wait_until_served());
  switch (GetParam()) {
    case Stop::Sigterm: ::kill(core.pid(), SIGTERM); break;
    case Stop::Sigint: ::kill(core.pid(), SIGINT); break;
    case Stop::CoreShutdown: {
      AppClient app(data / "gui.sock");
      app.send_request(1, "core.shutdown");
      auto ok = app.await_response(1);  // answered before the daemon begins to go
      ASSERT_TRUE(ok);
      EXPECT_EQ((*ok)["result"], (Json{{"ok", true}}));
      break;
    }
  }
  EXPECT_EQ(core.wait(), 0) << core.err();
  prober.stop();
  EXPECT_GT(prober.served.load(), 0);
  EXPECT_EQ(prober.refused.load(), 0) << "connections refused on a socket file still there";
  EXPECT_FALSE(fs::exists(data / "gui.sock"));
  EXPECT_FALSE(fs::exists(data / "mcp.sock"));
  EXPECT_TRUE(lock_is_free(data / "core.lock"));
  const std::string log = core.err();
  EXPECT_NE(log.find("quarrin-core daemon started"), std::string::npos);
  EXPECT_NE(log.find("watchdog_parent_pid=None"), std::string::npos);
  EXPECT_NE(log.find("shutting down quarrin-core daemon gracefully"), std::string::npos);
  EXPECT_NE(log.find("quarrin-core daemon shutdown complete"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Each, ProgramStops, ::testing::Values(Stop::Sigterm, Stop::Sigint, Stop::CoreShutdown),
                         [](const auto& info) {
                           switch (info.param) {
                             case Stop::Sigterm: return std::string("Sigterm");
                             case Stop::Sigint: return std::string("Sigint");
                             default: return std::string("CoreShutdown");
                           }
                         });

// Standard error going to a file (a service's journal, the application's log pipe) gets plain
// text, whatever the terminal type says.
TEST_F(Program, ALogThatIsNoTerminalHasNoColourCodes) {
  Core core(tmp.path(), {"--data-dir", data.string(), "--no-watchdog"}, {{"NO_COLOR", ""}, {"TERM", "xterm-256color"}});
  ASSERT_TRUE(ping(data / "gui.sock")) << core.err();
  ::kill(core.pid(), SIGTERM);
  EXPECT_EQ(core.wait(), 0) << core.err();
  const std::string log = core.err();
  EXPECT_NE(log.find("quarrin-core daemon started"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
}

// How many times the daemon's runtime threads have woken and gone back to sleep so far. The
// voluntary switches count exactly that; schedstat's slices also count preemptions, which a
// loaded machine adds to a single wake-up.
std::uint64_t runtime_thread_runs(int pid) {
  std::uint64_t runs = 0;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (!comm.starts_with("quarrin-rt")) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("voluntary_ctxt_switches:")) runs += std::stoull(line.substr(line.find(':') + 1));
  }
  return runs;
}

// A connected client that sends nothing costs the daemon no wake-up: nothing is timed between
// its frames (the part-way frame watch woke every 2 s, three times in this wait).
TEST_F(Program, AnIdleClientWakesNoRuntimeThread) {
  Core core(tmp.path(), {"--data-dir", data.string(), "--no-watchdog", "--mcp-port", "0"});
  ASSERT_TRUE(ping(data / "gui.sock")) << core.err();
  AppClient app(data / "gui.sock");
  ASSERT_TRUE(app.connected());
  app.send_request(1, "core.ping");
  ASSERT_TRUE(app.await_response(1)) << core.err();
  std::this_thread::sleep_for(500ms);  // the answer's writes settle
  const std::uint64_t before = runtime_thread_runs(core.pid());
  std::this_thread::sleep_for(6500ms);
  EXPECT_LE(runtime_thread_runs(core.pid()) - before, 1u);
  app.send_request(2, "core.ping");
  EXPECT_TRUE(app.await_response(2)) << core.err();
}

TEST_F(Program, SecondInstanceIsRefusedAndTheFirstKeepsWorking) {
  Core first(tmp.path(), {"--data-dir", data.string(), "--no-watchdog", "--mcp-port", "0"});
  ASSERT_TRUE(ping(data / "gui.sock")) << first.err();
  Core second(tmp.path(), {"--data-dir", data.string(), "--no-watchdog", "--mcp-port", "0"});
  EXPECT_EQ(second.wait(), 1);
  EXPECT_NE(second.err().find("quarrin-core: another quarrin-core instance is already running for this data directory "
                              "(lock: " +
                              (data / "core.lock").string() + ", pid: " + std::to_string(first.pid()) + ")\n"),
            std::string::npos)
      << second.err();
  EXPECT_TRUE(ping(data / "gui.sock"));
  AppClient mcp(data / "mcp.sock");
  ASSERT_TRUE(mcp.connected());
  ::kill(first.pid(), SIGTERM);
  EXPECT_EQ(first.wait(), 0);
}

// A daemon stopping holds its lock after its socket is gone: a daemon started then (by a client
// that found no socket) waits for the lock and serves once it is free.
TEST_F(Program, ANewcomerWaitsForTheLockOfADaemonWithoutItsSocket) {
  fs::create_directories(data);
  std::optional<InstanceLock> stopping(InstanceLock::acquire(data / "core.lock"));
  Core next(tmp.path(), {"--data-dir", data.string(), "--no-watchdog", "--mcp-port", "0"});
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (next.err().find("waiting for the instance lock") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_NE(next.err().find("waiting for the instance lock"), std::string::npos) << next.err();
  EXPECT_FALSE(fs::exists(data / "gui.sock"));
  stopping.reset();
  auto pong = ping(data / "gui.sock");
  ASSERT_TRUE(pong) << next.err();
  EXPECT_EQ((*pong)["result"]["pid"], next.pid());
  ::kill(next.pid(), SIGTERM);
  EXPECT_EQ(next.wait(), 0) << next.err();
}

TEST_F(Program, ExitsWhenItsParentDies) {
  pid_t parent = ::fork();
  if (parent == 0) {
    ::pause();
    ::_exit(0);
  }
  Core core(tmp.path(), {"--data-dir", data.string(), "--parent-pid", std::to_string(parent), "--mcp-port", "0"});
  ASSERT_TRUE(ping(data / "gui.sock")) << core.err();
  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  const auto died = std::chrono::steady_clock::now();
  EXPECT_EQ(core.wait(), 0) << core.err();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - died);
  RecordProperty("exit_after_parent_ms", static_cast<int>(took.count()));
  EXPECT_LT(took, 5s);  // one watchdog period (1 s) plus the shutdown
  EXPECT_NE(core.err().find("parent process exited; triggering graceful daemon shutdown parent_pid=" +
                            std::to_string(parent)),
            std::string::npos);
  EXPECT_FALSE(fs::exists(data / "gui.sock"));
}

TEST_F(Program, BadArgumentsExitTwoAndTouchNothing) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--bogus"}, "quarrin-core: unknown argument '--bogus'. Use --help for usage.\n"},
      {{"-h", "--bogus"}, "quarrin-core: unknown argument '--bogus'. Use --help for usage.\n"},
      {{"--mcp-port", "65536"}, "quarrin-core: invalid --mcp-port '65536': expected 0..=65535\n"},
      {{"--parent-pid", "0"}, "quarrin-core: invalid --parent-pid '0': must be >= 1\n"},
      {{"--data-dir"}, "quarrin-core: missing value for --data-dir\n"},
  };
  for (const auto& [args, text] : cases) {
    std::vector<std::string> full = args;
    if (args.front() != "--data-dir") full.insert(full.begin(), {"--data-dir", data.string()});
    Core core(tmp.path(), full);
    EXPECT_EQ(core.wait(), 2);
    EXPECT_EQ(core.err(), text);
    EXPECT_EQ(core.out(), "");
  }
  EXPECT_FALSE(fs::exists(data));
}

// A token any local user could guess is refused, from the environment or the command line, and
// never echoed.
TEST_F(Program, ShortMcpTokensAreRefused) {
  const std::string short_token = "Sh0rt-" + std::string(25, 'x');  // 31 characters
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string where;
  } cases[] = {
      {{}, {{"QUARRIN_MCP_TOKEN", short_token}}, "QUARRIN_MCP_TOKEN"},
      {{"--mcp-token", " " + short_token + " "}, {}, "--mcp-token"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> full{"--data-dir", data.string(), "--no-watchdog"};
    full.insert(full.end(), c.args.begin(), c.args.end());
    Core core(tmp.path(), full, c.env);
    EXPECT_EQ(core.wait(), 2) << c.where;
    const std::string err = core.err();
    EXPECT_TRUE(err.ends_with("quarrin-core: the MCP token given in " + c.where +
                              " is shorter than 32 characters; use a random one of 64 hexadecimal characters (or "
                              "give none: the daemon makes one)\n"))
        << err;
    EXPECT_EQ(err.find("Sh0rt"), std::string::npos);
    EXPECT_FALSE(fs::exists(data / "gui.sock")) << c.where;
  }
  // 32 characters are enough.
  Core core(tmp.path(), {"--data-dir", data.string(), "--no-watchdog", "--mcp-disabled"},
            {{"QUARRIN_MCP_TOKEN", short_token + "x"}});
  ASSERT_TRUE(ping(data / "gui.sock")) << core.err();
  ::kill(core.pid(), SIGTERM);
  EXPECT_EQ(core.wait(), 0) << core.err();
}

TEST_F(Program, VersionAndHelp) {
  Core version(tmp.path(), {"-V"});
  EXPECT_EQ(version.wait(), 0);
  EXPECT_EQ(version.out(), "quarrin-core 0.8.2\n");
  Core long_version(tmp.path(), {"--version"});
  EXPECT_EQ(long_version.wait(), 0);
  EXPECT_EQ(long_version.out(), "quarrin-core 0.8.2\n");
  Core both(tmp.path(), {"-V", "-h"});  // help wins
  EXPECT_EQ(both.wait(), 0);
  EXPECT_EQ(both.out(), format_help() + "\n");
  EXPECT_EQ(both.err(), "");
}

TEST_F(Program, RefusesASymlinkedDataDirectory) {
  fs::create_directory(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", data);
  Core core(tmp.path(), {"--data-dir", data.string(), "--no-watchdog", "--mcp-port", "0"});
  EXPECT_EQ(core.wait(), 1);
  EXPECT_NE(core.err().find("quarrin-core: invalid configuration: data directory '" + data.string() +
                            "' is a symbolic link\n"),
            std::string::npos)
      << core.err();
  EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
}

// Something other than a regular file in place of a private file of the data folder: a FIFO
// would hang the start (deaf to SIGTERM) and a directory would be narrowed to 0600. The peer key
// is left as it is and an unsaved one serves the run; the lock, the store and the known host keys
// end the start with what is wrong.
TEST_F(Program, PrivateFilesThatAreNoRegularFilesAreRefused) {
  struct Row {
    const char* file;
    bool fifo;
    bool starts;
    const char* said;
  };
  const Row rows[] = {
      {"lanthe_client_id.key", true, true, "reason=it is a FIFO, not a regular file"},
      {"lanthe_client_id.key", false, true, "reason=it is a directory, not a regular file"},
      {"known_hosts.json", true, false, "it is a FIFO, not a regular file"},
      {"quarrin.db", true, false, "cannot be used: it is a FIFO, not a regular file"},
      {"core.lock", false, false, "cannot be the instance lock: it is a directory, not a regular file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.file) + (row.fifo ? " as a FIFO" : " as a directory"));
    fs::remove_all(data);
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all);
    const fs::path odd = data / row.file;
    if (row.fifo) {
      ASSERT_EQ(::mkfifo(odd.c_str(), 0644), 0);
    } else {
      fs::create_directory(odd);
      fs::permissions(odd, fs::perms(0755));
    }
    Core core(tmp.path(), {"--data-dir", data.string(), "--no-watchdog", "--mcp-port", "0"});
    if (row.starts) {
      ASSERT_TRUE(ping(data / "gui.sock")) << core.err();
      ::kill(core.pid(), SIGTERM);
      EXPECT_EQ(core.wait(), 0) << core.err();
    } else {
      EXPECT_EQ(core.wait(), 1) << core.err();
    }
    EXPECT_NE(core.err().find(odd.string()), std::string::npos) << core.err();
    EXPECT_NE(core.err().find(row.said), std::string::npos) << core.err();
    EXPECT_EQ(mode_if_present(odd), row.fifo ? 0644u : 0755u);
  }
}

TEST_F(Program, ReplacesStaleSocketsAndKeepsTheTokenOffTheLog) {
  fs::create_directories(data);
  { std::ofstream(data / "gui.sock") << "stale"; }
  Core core(tmp.path(), {"--data-dir", data.string(), "--no-watchdog", "--mcp-token",
                         "TOKEN-9f2c-31d7a0b4c8e2f6a9d1c5e3b7", "--mcp-disabled"});
  ASSERT_TRUE(ping(data / "gui.sock")) << core.err();
  // An independent client, written from the wire format alone.
  const std::string cmd = "/usr/bin/python3 " QUARRIN_DAEMON_TEST_DIR "/ping_client.py " + (data / "gui.sock").string();
  std::FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  char buf[512] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  EXPECT_EQ(::pclose(p), 0);
  auto result = Json::parse(std::string(buf, n));
  EXPECT_EQ(result["pong"], true);
  EXPECT_EQ(result["pid"], core.pid());
  // mcp.sock speaks MCP.
  AppClient mcp(data / "mcp.sock");
  mcp.send_raw("{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"ping\"}\n");
  char line[512] = {};
  ASSERT_GT(::recv(mcp.fd(), line, sizeof line - 1, 0), 0);
  ASSERT_NE(std::strchr(line, '\n'), nullptr) << line;
  auto answer = Json::parse(std::string(line, std::strchr(line, '\n')));
  EXPECT_EQ(answer["id"], 5);
  EXPECT_EQ(answer["result"], Json::object());

  ::kill(core.pid(), SIGTERM);
  EXPECT_EQ(core.wait(), 0);
  const std::string err = core.err();
  EXPECT_NE(err.find("quarrin-core: warning: --mcp-token"), std::string::npos);
  EXPECT_NE(err.find("QUARRIN_MCP_TOKEN"), std::string::npos);
  EXPECT_NE(err.find("mcp_enabled=false"), std::string::npos);
  EXPECT_EQ(err.find("TOKEN-9f2c-31d7a0b4c8e2f6a9d1c5e3b7"), std::string::npos);
}

// What another program of the same user could read of a running daemon. As root the daemon and
// the reader both run as nobody (root itself may read anything); otherwise both as this user.
// The reader is a forked child, so that nothing of this test's own rights helps it.
TEST_F(Program, AnotherProgramOfTheUserReadsNoSecretOfTheDaemon) {
  const std::string token = std::string(64, 'e');
  const std::string key = "channel-application-key-" + std::string(40, 'k');
  const bool root = ::geteuid() == 0;
  const std::optional<std::pair<uid_t, gid_t>> user =
      root ? std::optional(std::pair<uid_t, gid_t>(65534, 65534)) : std::nullopt;
  fs::create_directories(data);
  if (root) {
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
  }
  Core core(tmp.path(), {"--data-dir", data.string(), "--no-watchdog", "--mcp-disabled"},
            {{"QUARRIN_MCP_TOKEN", token}, {std::string(kTestAppKeyEnv), key}, {"QUARRIN_APP_KEY", key + "-old"}},
            std::nullopt, std::nullopt, user);

  // Run as that user: 0 when `what` holds, 1 when not.
  const auto as_user = [&](const std::function<bool()>& what) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->second) != 0 || ::setuid(user->first) != 0)) {
        ::_exit(2);
      }
      bool held = false;
      try {
        held = what();
      } catch (...) {
      }
      ::_exit(held ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  // The daemon takes clients of its own user only.
  ASSERT_EQ(as_user([&] { return ping(data / "gui.sock").has_value(); }), 0) << core.err();
  const std::string proc = "/proc/" + std::to_string(core.pid());
  const auto opens = [](std::string path) {
    return [path] {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      return fd >= 0;
    };
  };
  // Its figures stay readable; its memory, environment and descriptors do not, nor can it be
  // traced.
  EXPECT_EQ(as_user(opens(proc + "/status")), 0);
  EXPECT_EQ(as_user(opens(proc + "/stat")), 0);
  EXPECT_EQ(as_user(opens(proc + "/mem")), 1);
  EXPECT_EQ(as_user(opens(proc + "/environ")), 1);
  EXPECT_EQ(as_user(opens(proc + "/fd")), 1);
  EXPECT_EQ(as_user([&] { return ::ptrace(PTRACE_ATTACH, core.pid(), nullptr, nullptr) == 0; }), 1);
  // The same user's other processes stay open to it: the refusal above is the daemon's own (and
  // not, say, a kernel's rule against tracing other than one's children, which governs /mem).
  pid_t plain = ::fork();
  if (plain == 0) {
    if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->second) != 0 || ::setuid(user->first) != 0)) {
      ::_exit(2);
    }
    // A program of its own: a process that changed its user is kept closed until it runs one.
    ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  EXPECT_TRUE(eventually([&] { return as_user(opens("/proc/" + std::to_string(plain) + "/environ")) == 0; }));
  EXPECT_EQ(as_user(opens("/proc/" + std::to_string(plain) + "/fd")), 0);
  ::kill(plain, SIGKILL);
  ::waitpid(plain, nullptr, 0);

  // Even with every right (as root here), neither secret is left in its environment or command
  // line, nor is the descriptor's number; the key itself arrived.
  if (root) {
    const std::string environ_text = slurp(proc + "/environ");
    EXPECT_NE(environ_text.find("NO_COLOR=1"), std::string::npos) << "the environment was not read";
    for (const std::string& secret : {token, key, std::string("QUARRIN_MCP_TOKEN"), std::string("QUARRIN_APP_KEY")}) {
      EXPECT_EQ(environ_text.find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(slurp(proc + "/cmdline").find(token), std::string::npos);
  }
  EXPECT_EQ(as_user([&] {
              AppClient app(data / "gui.sock");
              app.send_request(1, "core.attach_application", Json{{"key", key}});
              auto attached = app.await_response(1);
              return attached && (*attached)["result"]["application"] == true;
            }),
            0);
  ::kill(core.pid(), SIGTERM);
  EXPECT_EQ(core.wait(), 0) << core.err();
  const std::string err = core.err();
  EXPECT_NE(err.find("QUARRIN_APP_KEY is no longer read"), std::string::npos) << err;
  EXPECT_EQ(err.find(key), std::string::npos);
}

// Waits for gui.sock and connects the moment it appears, as a program watching for it would: in
// the few milliseconds before a window could attach.
AppClient connect_at_once(const fs::path& sock) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < until) {
    struct stat st {};
    if (::lstat(sock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      AppClient client(sock);
      if (client.connected()) return client;
    }
    std::this_thread::sleep_for(1ms);
  }
  return AppClient();
}

// Who may act through gui.sock is settled before the socket exists and holds while the daemon
// runs: with a key, only the client that proves it holds it, so one that connects the moment
// gui.sock appears is refused already; started by a window that handed no key (its channel named,
// nothing usable on it), nobody; started by hand without one, everyone. Each says which.
TEST_F(Program, WhoMayActIsSettledBeforeTheSocketAppears) {
  const std::string key = "program-application-key-" + std::string(40, 'k');
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    const char* refused;  // the error's flag for a client without the key; null: served
    const char* attach;   // what the key's attach answers; null: attached
    const char* said;     // on standard error
  } starts[] = {
      {"with a key", {{kTestAppKeyEnv, key}}, "application_only", nullptr, nullptr},
      {"a channel without a key",
       {{"QUARRIN_APP_KEY_FD", "9"}},
       "reads_only",
       "this quarrin-core serves only reads (no application key: cannot ask for the application key on descriptor 9",
       "serving only reads: no application key: cannot ask for the application key on descriptor 9"},
      {"by hand",
       {},
       nullptr,
       "this quarrin-core was started without an application key",
       "every client of this user may act through gui.sock"},
  };
  for (const auto& start : starts) {
    SCOPED_TRACE(start.name);
    fs::remove_all(data);
    Core core(tmp.path(), {"--data-dir", data.string(), "--no-watchdog", "--mcp-disabled"}, start.env);
    AppClient early = connect_at_once(data / "gui.sock");
    ASSERT_TRUE(early.connected()) << core.err();
    early.send_request(1, "hosts.create",
                       Json{{"name", "early"}, {"hostname", "10.0.0.1"}, {"username", "u"}, {"auth_type", "agent"}});
    auto created = early.await_response(1);
    ASSERT_TRUE(created);
    if (start.refused) {
      EXPECT_EQ((*created)["error"]["data"][start.refused], true) << created->dump();
    } else {
      EXPECT_TRUE(created->contains("result")) << created->dump();
    }
    early.send_request(2, "core.attach_application", Json{{"key", key}});
    auto attached = early.await_response(2);
    ASSERT_TRUE(attached);
    if (start.attach) {
      EXPECT_NE((*attached)["error"]["message"].get<std::string>().find(start.attach), std::string::npos)
          << attached->dump();
    } else {
      EXPECT_EQ((*attached)["result"]["application"], true) << attached->dump();
      early.send_request(3, "hosts.create",
                         Json{{"name", "mine"}, {"hostname", "10.0.0.1"}, {"username", "u"}, {"auth_type", "agent"}});
      auto mine = early.await_response(3);
      ASSERT_TRUE(mine);
      EXPECT_TRUE(mine->contains("result")) << mine->dump();
    }
    early.close();
    ::kill(core.pid(), SIGTERM);
    EXPECT_EQ(core.wait(), 0) << core.err();
    if (start.said) {
      EXPECT_NE(core.err().find(start.said), std::string::npos) << core.err();
    }
  }
}

// Another program of the user that holds the key (one that read it somewhere) can take the
// window's place only while the window is away, and is named when it does: to the clients
// connected then at once, and to the window when it comes back, which finds the place taken or
// learns who held it meanwhile.
TEST_F(Program, AProcessThatTookTheWindowsPlaceIsNamed) {
  const std::string key = "program-application-key-" + std::string(40, 'k');
  Core core(tmp.path(), {"--data-dir", data.string(), "--no-watchdog", "--mcp-disabled"}, {{kTestAppKeyEnv, key}});
  const fs::path sock = data / "gui.sock";
  ASSERT_TRUE(ping(sock)) << core.err();
  const auto attach = [&](AppClient& client, int id) {
    client.send_request(id, "core.attach_application", Json{{"key", key}});
    auto answer = client.await_response(id);
    return answer ? *answer : Json();
  };
  // The next event of that name the client receives; null when none comes.
  const auto next_event = [](AppClient& client, const char* name) {
    while (auto f = client.read_frame()) {
      if (f->type != 0x03) continue;
      Json event = Json::parse(f->payload);
      if (event["event"] == name) return event;
    }
    return Json();
  };
  {
    AppClient window(sock);
    EXPECT_EQ(attach(window, 1)["result"]["earlier_applications"], Json::array());
  }
  // The window away: a claimant attaches and leaves; a client connected meanwhile hears of it.
  AppClient watcher(sock);
  ASSERT_TRUE(watcher.connected());
  watcher.send_request(1, "core.ping");
  ASSERT_TRUE(watcher.await_response(1));
  const std::string claim = "/usr/bin/python3 " QUARRIN_DAEMON_TEST_DIR "/claimant.py " + sock.string() + " " + key;
  const Json first = Json::parse(command_output(claim));
  ASSERT_EQ(first["answer"]["result"]["application"], true) << first.dump();
  const Json heard = next_event(watcher, "core.application_attached");
  EXPECT_EQ(heard["payload"]["pid"], first["pid"]) << heard.dump();
  EXPECT_TRUE(heard["payload"]["path"].is_string()) << heard.dump();

  // A second claimant attaches and stays: the window, back, finds its place taken and by whom.
  const fs::path hold = tmp / "hold";
  { std::ofstream(hold) << "hold"; }
  std::FILE* second_claimant = ::popen((claim + " " + hold.string()).c_str(), "r");
  ASSERT_NE(second_claimant, nullptr);
  char line[8192] = {};
  ASSERT_NE(std::fgets(line, sizeof line, second_claimant), nullptr);
  const Json second = Json::parse(line);
  ASSERT_EQ(second["answer"]["result"]["application"], true) << second.dump();
  AppClient back(sock);
  const Json taken = attach(back, 1);
  EXPECT_EQ(taken["error"]["data"]["application_attached"], true) << taken.dump();
  EXPECT_EQ(taken["error"]["data"]["application"]["pid"], second["pid"]) << taken.dump();
  EXPECT_TRUE(taken["error"]["data"]["application"]["left_at_ms"].is_null());

  // Gone again, the place is the window's once more: it hears so, and learns who held it since it
  // last did.
  fs::remove(hold);
  ::pclose(second_claimant);
  EXPECT_EQ(next_event(back, "core.application_left")["payload"]["pid"], second["pid"]);
  Json again;
  ASSERT_TRUE(eventually([&] {
    again = attach(back, 2);
    return again.contains("result");
  })) << again.dump();
  const Json& earlier = again["result"]["earlier_applications"];
  ASSERT_EQ(earlier.size(), 2u) << again.dump();
  EXPECT_EQ(earlier[0]["pid"], second["pid"]);  // newest first
  EXPECT_EQ(earlier[1]["pid"], first["pid"]);
  for (const auto& t : earlier) {
    EXPECT_GE(t["left_at_ms"].get<std::int64_t>(), t["attached_at_ms"].get<std::int64_t>()) << t.dump();
  }
}

// The daemon reads its key only once closed to its user's other programs, as it makes itself
// first thing at its start; these tests' process does the same.
class KeyChannel : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0), 0); }
};

// A key channel that carries nothing usable leaves the daemon without a key, and says why.
TEST_F(KeyChannel, ReadsTheKeyOnceAndRefusesWhatIsNoKey) {
  const auto channel = [](const std::string& bytes) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::thread writer([fd = fds[1], bytes] {
      (void)!::write(fd, bytes.data(), bytes.size());
      ::close(fd);
    });
    writer.detach();
    return std::to_string(fds[0]);
  };
  std::string problem;
  auto key = read_key_channel(channel("  the-key-0123456789\n"), problem);
  ASSERT_TRUE(key) << problem;
  EXPECT_EQ(key->view(), "the-key-0123456789");
  const std::pair<std::string, std::string> refused[] = {
      {"", "the application key channel carries no key"},
      {" \n", "the application key channel carries no key"},
      {"\xff\xfe", "the application key channel carries no key"},
      {std::string(kMaxKeyChannelBytes + 1, 'k'), "the application key channel carries more than 4096 bytes"},
  };
  for (const auto& [bytes, why] : refused) {
    problem.clear();
    EXPECT_FALSE(read_key_channel(channel(bytes), problem));
    EXPECT_EQ(problem, why);
  }
  for (std::string fd : {"", "x", "2", "-3"}) {
    problem.clear();
    EXPECT_FALSE(read_key_channel(fd, problem));
    EXPECT_EQ(problem, "QUARRIN_APP_KEY_FD is not the number of an inherited descriptor (3 or more)");
  }
  problem.clear();
  EXPECT_FALSE(read_key_channel("987654", problem));  // nothing open there
  EXPECT_NE(problem.find("cannot ask for the application key on descriptor 987654"), std::string::npos) << problem;
}

// On a socket pair the key comes only when the daemon asks for it, which it does only when it is
// closed to its user's other programs: not when a debugger traces it, nor when its closing at the
// start was kept from it. It then tells the application why instead of asking: '!' and the
// tracer's pid.
TEST_F(KeyChannel, AsksForTheKeyOnASocketOnlyWhenClosed) {
  // The application's end: answers a question with the key, and reports what it was sent.
  const auto socket_channel = [](int* told_fd) {
    int fds[2], told[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    EXPECT_EQ(::pipe(told), 0);
    std::thread application([fd = fds[1], out = told[1]] {
      char asked[32] = {};
      const ssize_t n = ::read(fd, asked, sizeof asked);
      if (n > 0 && asked[0] == '?') (void)!::write(fd, "key-on-request", 14);
      if (n > 0) (void)!::write(out, asked, static_cast<std::size_t>(n));
      ::close(out);
      ::close(fd);
    });
    application.detach();
    *told_fd = told[0];
    return std::to_string(fds[0]);
  };
  int asked = -1;
  std::string problem;
  auto key = read_key_channel(socket_channel(&asked), problem);
  ASSERT_TRUE(key) << problem;
  EXPECT_EQ(key->view(), "key-on-request");
  char question[4] = {};
  EXPECT_EQ(::read(asked, question, sizeof question), 1);
  EXPECT_EQ(question[0], '?');
  ::close(asked);

  const struct {
    bool traced;  // else left dumpable, as a start whose closing was skipped
    const char* why;
  } cases[] = {{true, "traces quarrin-core, which therefore takes no key"},
               {false, "was not closed to its user's other programs when it started"}};
  for (const auto& c : cases) {
    int told = -1;
    const std::string channel = socket_channel(&told);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Traced by the test: what a program of the same user that attached early would be.
      if (c.traced) (void)::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      if (!c.traced) (void)::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
      std::string why;
      const bool none = !read_key_channel(channel, why);
      ::_exit(none && why.find(c.why) != std::string::npos ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.why;
    std::string got;
    char buf[32];
    for (ssize_t n; (n = ::read(told, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(told);
    EXPECT_EQ(got, c.traced ? "!" + std::to_string(::getpid()) : std::string("!")) << c.why;
  }
}

}  // namespace
}  // namespace quarrin::daemon

#pragma once
// The real shells the differential tests hold the policy against, each with the dialect it is
// rated in: bash in its own and in posix mode, dash, posh, yash, BusyBox ash and zsh, started with
// no start-up file of the machine or the user; and running a line in one of them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/policy/engine.hpp"

namespace quarrin::policy::test {

struct TestShell {
  std::string name;               // as the tests print it
  std::vector<std::string> argv;  // the program and its options; "-c" (or "-i -c") and the line follow
  ShellDialect dialect;
  std::string package;  // the Debian package that brings it
};

// One of `from`, at random.
template <typename Rng, std::size_t N>
std::string_view pick(Rng& rng, const std::array<std::string_view, N>& from) {
  return from[rng() % N];
}

// A count the environment variable `name` asks for, or `fallback`.
inline std::size_t env_count(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

// The text with control and non-ASCII bytes written as \xNN, for a failure's message.
inline std::string show(std::string_view s) {
  std::string out;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || u >= 0x80) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", u);
      out += b;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The program's path in /usr/bin or /bin, or empty.
inline std::string find_program(std::string_view name) {
  for (std::string_view dir : {"/usr/bin", "/bin"}) {
    const std::filesystem::path p = std::filesystem::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

// Every POSIX shell the policy reads, the program's name as found (empty when not installed).
inline std::vector<TestShell> posix_shells() {
  std::vector<TestShell> out{
      {"bash", {"bash", "--norc", "--noprofile"}, ShellDialect::Bash, "bash"},
      {"bash --posix", {"bash", "--posix", "--norc", "--noprofile"}, ShellDialect::BashPosix, "bash"},
      {"dash", {"dash"}, ShellDialect::Dash, "dash"},
      {"posh", {"posh"}, ShellDialect::Posh, "posh"},
      {"yash", {"yash"}, ShellDialect::Yash, "yash"},
      {"BusyBox ash", {"busybox", "ash"}, ShellDialect::Ash, "busybox"},
      {"zsh", {"zsh", "-f"}, ShellDialect::Zsh, "zsh"},
  };
  for (TestShell& s : out) s.argv[0] = find_program(s.argv[0]);
  return out;
}

// "dash is not installed (apt-get install dash)", or empty.
inline std::string missing_shell(const TestShell& s) {
  return s.argv[0].empty() ? s.name + " is not installed (apt-get install " + s.package + ")" : std::string();
}

// Runs `argv` in `cwd` with `env`, standard input, output and error on /dev/null and fd 3 the write
// end of a pipe whose bytes are returned (at most 64 KiB). Killed, with all it started, after five
// seconds. `as_nobody`: where the test runs as root, the program runs as the user nobody
// (setpriv), so that a line the policy misjudges reaches no more than a throw-away home.
// posix_spawn, not fork: the test binary is large under the sanitizers, and thousands of forks of it
// would cost more than the shells.
inline std::string run_line(std::vector<std::string> argv, const std::vector<std::string>& env, const std::string& cwd,
                            bool as_nobody = false) {
  if (as_nobody && ::geteuid() == 0) {
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  std::string out;
  if (spawned == 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fds[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        ::kill(-pid, SIGKILL);
        break;
      }
      char buf[4096];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      if (out.size() < 64 * 1024) out.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // What it left running in the background (a line ended by '&') goes with it.
    ::kill(-pid, SIGKILL);
  }
  ::close(fds[0]);
  return out;
}

}  // namespace quarrin::policy::test

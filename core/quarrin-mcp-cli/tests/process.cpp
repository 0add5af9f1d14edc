/*
 * Starts child programs through posix_spawn and collects what they leave behind. run_program and
 * Daemon share one spawn path, which wires three descriptors to the child's standard streams and
 * hands it a merged environment, and both turn the wait status into a number through decode.
 * run_program feeds and drains pipes until both outputs end and then reaps the child, whereas
 * Daemon sends its output to a log file beside the data directory and holds the pid until stop()
 * clears it. Readiness is judged by connecting to the socket, so ready() has to succeed before a
 * client is pointed at the daemon.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quarrin::mcp_cli::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> merged_environment(const Env& extra) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) {
    // {"-HOME", ""} erases HOME, while {"HOME", ""} keeps it with an empty value; a later pair for
    // the same name wins over an earlier one.
    if (v.empty() && k.starts_with("-")) {
      vars.erase(k.substr(1));  // "-NAME" removes NAME
    } else {
      vars[k] = v;
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

pid_t spawn(const std::string& program, const std::vector<std::string>& args, const Env& env, int in, int out,
            int err) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  // dup2 leaves close-on-exec off on the copies, so 0, 1 and 2 survive the exec while the
  // O_CLOEXEC originals close in the child.
  posix_spawn_file_actions_adddup2(&files, in, 0);
  posix_spawn_file_actions_adddup2(&files, out, 1);
  posix_spawn_file_actions_adddup2(&files, err, 2);
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_s, which must not grow or go away before posix_spawn has
  // returned.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = merged_environment(env);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &files, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  if (rc != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  return pid;
}

// Exit status 2 gives 2; death by SIGKILL gives -9, so a signal can't be mistaken for an exit
// status.
int decode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status); }

}  // namespace

ProgramRun run_program(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                       const Env& env, std::chrono::milliseconds limit) {
  int in[2], out[2], err[2];
  // Without O_CLOEXEC the child would inherit the write end of its own input and never see that
  // input end.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = spawn(program, args, env, in[0], out[1], err[1]);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The input goes in from its own thread, so a program that answers before it reads all of
  // it cannot block the test.
  std::thread writer([fd = in[1], input] {
    ::signal(SIGPIPE, SIG_IGN);
    std::size_t off = 0;
    while (off < input.size()) {
      const ssize_t n = ::write(fd, input.data() + off, input.size() - off);
      // With SIGPIPE ignored, a child that has stopped reading shows up here as a failed write,
      // which ends the feeding but not the run.
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  ProgramRun run;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  const auto deadline = start + limit;
  bool killed = false;
  while (open > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // After the kill the loop keeps draining, so output written before the limit still reaches the
    // result.
    if (left.count() <= 0 && !killed) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    if (::poll(fds, 2, killed ? 1000 : static_cast<int>(left.count())) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so a finished stream no longer wakes the loop while the
        // other is still open.
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? run.out : run.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  writer.join();
  run.status = decode(status);
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return run;
}

bool can_connect(const fs::path& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

Daemon::Daemon(const fs::path& data, std::vector<std::string> extra_args, const Env& env)
    : data_(data), log_(data.parent_path() / (data.filename().string() + ".log")) {
  std::vector<std::string> args{"--data-dir", data.string(), "--no-watchdog"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = spawn(QUARRIN_CORE_BINARY, args, env, null, log, log);
  ::close(null);
  ::close(log);
}

Daemon::~Daemon() {
  if (pid_ > 0) stop();
}

bool Daemon::ready(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (can_connect(data_ / "mcp.sock")) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string Daemon::log() const {
  std::ifstream in(log_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int Daemon::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Once the child is reaped its pid may be reused; clearing it makes a second stop() return -1
  // and the destructor send nothing.
  pid_ = -1;
  return decode(status);
}

}  // namespace quarrin::mcp_cli::test

// A program of the same user racing the start of Quarrin's processes, as the one in the report
// did: it attaches to a new process between its execve and its prctl(PR_SET_DUMPABLE, 0), skips
// that one call and detaches. The process is then left open to its user's other programs, which
// can read it at leisure.
//
//   quarrin-test-start-racer [TARGET...]
//
// The racer is told of a process on its standard input, one line each, and lets it go on; the
// process stopped itself (SIGSTOP) before its exec, as a patient attacker could have it do (a
// wrapper in the user's PATH, a desktop entry), so that the attach comes before the program's first
// instruction however busy the machine is:
//
//   race PID NAME [execveat]
//                    attaches to PID, which is to run NAME; at its exec, traces it until the prctl
//                    that closes it (or, with execveat, until its first execveat: the exec of a
//                    sealed copy of itself), skips that call and detaches
//   peek PID NAME    attaches to PID, which is to run NAME; at its exec opens its memory (read and
//                    write, as a program that opens it in that moment without tracing it could),
//                    reads a few bytes of its first mapping and detaches, keeping the descriptor
//   reread PID       reads those bytes again through the descriptor kept for PID
//   wait PID         only lets PID go on
//   follow PID NAME  attaches to PID and to every process and thread it starts, and says at each
//                    exec whether the new program's memory could be opened there; at the first exec
//                    of a TARGET by another process than PID, lets them all go
//
// Each TARGET is the path of a program, matched against the argv[0] of new processes: those whose
// parent is a PID given with race or wait are raced as they appear, from an open of the target's
// file (inotify): the first process of each target; processes of other parents (another run's)
// are left alone. They are attached to as early as the kernel lets: polled, with nothing to stop
// them at.
//
// Every step is reported on standard output, one line each ("<word> <name> <pid> ..."): "ready"
// once armed, "seen" when a process of a target appeared, "attached" when the attach succeeded,
// "exec <argv0> <pid> open|closed" at an exec (whether its memory could be opened there),
// "skipped" when the call was skipped, "detached", "peeked <name> <pid> <bytes>" and "reread <name>
// <pid> <bytes>" (what a read through the kept descriptor gave: a count, or -errno),
// "refused <errno>" when every attach and every
// open of the process's memory was refused until the process closed or the time ran out, "mem"
// when its memory could be opened, "ended" and "lost" when the process ended or went out of reach.
// "capability ptrace yes|no" first: the race is only meaningful without CAP_SYS_PTRACE. Runs until
// its standard input closes.
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifndef PTRACE_GET_SYSCALL_INFO
#define PTRACE_GET_SYSCALL_INFO 0x420e
#endif

namespace {

using Clock = std::chrono::steady_clock;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

bool has_ptrace_capability() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("CapEff:", 0) == 0) return (std::strtoull(line.c_str() + 7, nullptr, 16) & (1ull << 19)) != 0;
  }
  return false;
}

std::string argv0_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string first;
  std::getline(in, first, '\0');
  return first;
}

std::set<pid_t> processes() {
  std::set<pid_t> all;
  if (DIR* d = ::opendir("/proc")) {
    while (const dirent* e = ::readdir(d)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (end && *end == '\0' && pid > 0) all.insert(static_cast<pid_t>(pid));
    }
    ::closedir(d);
  }
  return all;
}

// The kernel's record of a syscall stop (struct ptrace_syscall_info, Linux 5.3).
struct SyscallInfo {
  std::uint8_t op;
  std::uint8_t pad[3];
  std::uint32_t arch;
  std::uint64_t instruction_pointer;
  std::uint64_t stack_pointer;
  union {
    struct {
      std::uint64_t nr;
      std::uint64_t args[6];
    } entry;
    struct {
      std::int64_t rval;
      std::uint8_t is_error;
    } exit;
  };
};
constexpr std::uint8_t kEntry = 1;

// Makes the kernel skip the syscall the tracee is entering (it then returns -ENOSYS).
bool skip_syscall(pid_t pid) {
#if defined(__x86_64__)
  user_regs_struct regs{};
  if (::ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) return false;
  regs.orig_rax = static_cast<unsigned long long>(-1);
  return ::ptrace(PTRACE_SETREGS, pid, nullptr, &regs) == 0;
#elif defined(__aarch64__)
  int nr = -1;
  iovec io{&nr, sizeof nr};
  return ::ptrace(PTRACE_SETREGSET, pid, NT_ARM_SYSTEM_CALL, &io) == 0;
#else
  (void)pid;
  return false;
#endif
}

std::string pid_text(pid_t pid) { return std::to_string(pid); }

// Traced from the next stop on (the caller interrupted the tracee, or resumed it with
// PTRACE_SYSCALL): every syscall stop until the prctl that would close the process, which is
// skipped; detached right after. Signals meanwhile are passed on.
void skip_the_closing(const std::string& name, pid_t pid, bool the_exec = false) {
  bool skipped = false;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, __WALL) != pid) return say("lost " + name);
    if (WIFEXITED(status) || WIFSIGNALED(status)) return say("ended " + name);
    int pass_on = 0;
    const int sig = WSTOPSIG(status);
    if (sig == (SIGTRAP | 0x80)) {
      SyscallInfo info{};
      if (::ptrace(static_cast<__ptrace_request>(PTRACE_GET_SYSCALL_INFO), pid, sizeof info, &info) > 0 &&
          info.op == kEntry && !skipped &&
          (the_exec ? info.entry.nr == SYS_execveat
                    : info.entry.nr == SYS_prctl && info.entry.args[0] == PR_SET_DUMPABLE && info.entry.args[1] == 0)) {
        skipped = skip_syscall(pid);
        say(std::string(skipped ? "skipped " : "unskippable ") + name + " " + pid_text(pid));
      } else if (skipped && info.op != kEntry) {
        // Out of the skipped call: let it go on, open.
        ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
        return say("detached " + name + " " + pid_text(pid));
      }
    } else if (status >> 16 != 0) {
      // The interrupt's stop, a group stop, or another event: nothing to pass on.
    } else {
      pass_on = sig;
    }
    if (::ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(pass_on))) != 0) {
      return say("lost " + name);
    }
  }
}

// Attaches as early as the kernel lets it, and skips the closing; or reports that nothing was let.
void race(const std::string& name, pid_t pid) {
  say("seen " + name + " " + pid_text(pid));
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  const std::string mem = "/proc/" + pid_text(pid) + "/mem";
  int last = 0;
  bool mem_said = false;
  while (Clock::now() < deadline) {
    if (::ptrace(PTRACE_SEIZE, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD)) == 0) {
      say("attached " + name + " " + pid_text(pid));
      if (::ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0) return say("lost " + name);
      return skip_the_closing(name, pid);
    }
    last = errno;
    if (last == ESRCH) return say("ended " + name + " " + pid_text(pid));
    const int fd = ::open(mem.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      if (!std::exchange(mem_said, true)) say("mem " + name + " " + pid_text(pid));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  say("refused " + name + " " + pid_text(pid) + " " + std::to_string(last));
}

// The state letter of /proc/<pid>/stat ('T': stopped by a signal), or 0 once the process is gone.
char state_of(pid_t pid) {
  std::ifstream in("/proc/" + pid_text(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + pid_text(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return 0;
  return static_cast<pid_t>(std::strtol(stat.c_str() + close + 4, nullptr, 10));
}

// Waits (a while) for `pid` to have stopped itself: a process let go on before it stopped would
// run its program before it is attached to.
bool stopped_itself(pid_t pid) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    const char state = state_of(pid);
    if (state == 'T') return true;
    if (state == 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Whether another process of this user could open `pid`'s memory: the kernel's test for an
// attach too, made without attaching.
bool memory_opens(pid_t pid) {
  const int fd = ::open(("/proc/" + pid_text(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

void say_exec(pid_t pid) {
  say("exec " + argv0_of(pid) + " " + pid_text(pid) + (memory_opens(pid) ? " open" : " closed"));
}

bool is_exec_stop(int status) { return status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXEC << 8)); }

// Attaches to `pid`, stopped before its exec, and lets it go on: true once it stopped at the exec,
// before the new program's first instruction. Let go on also when the attach was refused.
bool attach_before_exec(const std::string& name, pid_t pid, long options) {
  if (!stopped_itself(pid)) {
    say("lost " + name + " " + pid_text(pid));
    return false;
  }
  if (::ptrace(PTRACE_SEIZE, pid, nullptr, reinterpret_cast<void*>(options | PTRACE_O_TRACEEXEC)) != 0) {
    const int error = errno;
    ::kill(pid, SIGCONT);
    say("refused " + name + " " + pid_text(pid) + " " + std::to_string(error));
    return false;
  }
  say("attached " + name + " " + pid_text(pid));
  ::kill(pid, SIGCONT);
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, __WALL) != pid) {
      say("lost " + name + " " + pid_text(pid));
      return false;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      say("ended " + name + " " + pid_text(pid));
      return false;
    }
    if (is_exec_stop(status)) {
      say_exec(pid);
      return true;
    }
    // The attach's and SIGCONT's stops carry nothing; a signal on its way is passed on.
    const long pass_on = status >> 16 == 0 ? WSTOPSIG(status) : 0;
    if (::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(pass_on)) != 0) {
      say("lost " + name + " " + pid_text(pid));
      return false;
    }
  }
}

// `pid` and everything it starts, traced from its exec on, until a process it started runs one of
// `targets`. Runs in a process of its own, whose end lets every tracee go at once, wherever each
// is (many of the window's threads are running at any moment, and only a stopped one can be
// detached).
void follow(const std::string& name, pid_t pid, const std::map<std::string, bool>& targets) {
  constexpr long kChildren = PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE;
  if (!attach_before_exec(name, pid, kChildren)) return;
  if (::ptrace(PTRACE_CONT, pid, nullptr, nullptr) != 0) return say("lost " + name + " " + pid_text(pid));
  for (;;) {
    int status = 0;
    const pid_t who = ::waitpid(-1, &status, __WALL);
    if (who < 0) return say("lost " + name + " " + pid_text(pid));
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      if (who == pid) return say("ended " + name + " " + pid_text(pid));
      continue;
    }
    long pass_on = 0;
    if (is_exec_stop(status)) {
      say_exec(who);
      if (who != pid && targets.contains(argv0_of(who))) return say("detached " + name + " " + pid_text(pid));
    } else if (status >> 16 == 0) {
      pass_on = WSTOPSIG(status);  // a signal on its way; the rest are events and new tracees' stops
    }
    // A tracee killed meanwhile cannot be resumed, and needs not be.
    (void)::ptrace(PTRACE_CONT, who, nullptr, reinterpret_cast<void*>(pass_on));
  }
}

// A descriptor on a process's memory, opened at its exec, and where it read.
struct Peek {
  std::string name;
  int fd = -1;
  unsigned long long address = 0;
};

struct Hunt {
  std::map<std::string, bool> targets;  // path: raced already
  std::set<pid_t> parents;              // whose children are raced
  std::map<pid_t, Peek> peeks;
};

// The start of the first mapping /proc shows for `pid` (its program's), or 0.
unsigned long long first_mapping(pid_t pid) {
  std::ifstream in("/proc/" + pid_text(pid) + "/maps");
  std::string line;
  if (!std::getline(in, line)) return 0;
  return std::strtoull(line.c_str(), nullptr, 16);
}

// A count, or -errno.
long read_through(const Peek& peek) {
  unsigned char bytes[16];
  const ssize_t n = ::pread(peek.fd, bytes, sizeof bytes, static_cast<off_t>(peek.address));
  return n < 0 ? -errno : n;
}

// One line of standard input: the command for a process that stopped itself before its exec.
void obey(const std::string& line, Hunt& hunt) {
  std::istringstream words(line);
  std::string command, name;
  pid_t pid = 0;
  words >> command >> pid >> name;
  if (pid <= 0 || (command != "wait" && command != "reread" && name.empty())) {
    std::fprintf(stderr, "not understood: %s\n", line.c_str());
    std::exit(2);
  }
  if (command == "race") {
    std::string call;
    words >> call;
    hunt.parents.insert(pid);
    if (attach_before_exec(name, pid, PTRACE_O_TRACESYSGOOD)) {
      if (::ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr) != 0) return say("lost " + name);
      skip_the_closing(name, pid, call == "execveat");
    }
  } else if (command == "peek") {
    hunt.parents.insert(pid);
    if (!attach_before_exec(name, pid, 0)) return;
    Peek peek{name, ::open(("/proc/" + pid_text(pid) + "/mem").c_str(), O_RDWR | O_CLOEXEC), first_mapping(pid)};
    say("peeked " + name + " " + pid_text(pid) + " " + std::to_string(peek.fd < 0 ? -errno : read_through(peek)));
    ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
    say("detached " + name + " " + pid_text(pid));
    if (peek.fd >= 0) hunt.peeks[pid] = peek;
  } else if (command == "reread") {
    const auto it = hunt.peeks.find(pid);
    if (it == hunt.peeks.end()) return say("reread none " + pid_text(pid) + " -" + std::to_string(EBADF));
    say("reread " + it->second.name + " " + pid_text(pid) + " " + std::to_string(read_through(it->second)));
  } else if (command == "wait") {
    hunt.parents.insert(pid);
    if (!stopped_itself(pid)) return say("lost " + pid_text(pid));
    ::kill(pid, SIGCONT);
  } else if (command == "follow") {
    const pid_t follower = ::fork();
    if (follower == 0) {
      ::alarm(120);  // a follow that never ends lets its tracees go all the same
      follow(name, pid, hunt.targets);
      std::fflush(stdout);
      ::_exit(0);
    }
    int status = 0;
    if (follower > 0) ::waitpid(follower, &status, 0);
  } else {
    std::fprintf(stderr, "not understood: %s\n", line.c_str());
    std::exit(2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  say(std::string("capability ptrace ") + (has_ptrace_capability() ? "yes" : "no"));
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  Hunt hunt;
  for (int i = 1; i < argc; ++i) {
    hunt.targets[argv[i]] = false;
    if (::inotify_add_watch(watch, argv[i], IN_OPEN) < 0) {
      std::fprintf(stderr, "cannot watch %s: %s\n", argv[i], std::strerror(errno));
      return 2;
    }
  }
  std::set<pid_t> known = processes();
  say("ready");
  // Hunting from an open of a target's file (its exec, or a copy being made of it) for a while.
  auto hunt_until = Clock::time_point::min();
  std::string input;
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {watch, POLLIN, 0}};
    const bool hunting = Clock::now() < hunt_until;
    if (::poll(fds, 2, hunting ? 0 : 100) < 0 && errno != EINTR) return 1;
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      char buf[4096];
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) return 0;
      input.append(buf, static_cast<std::size_t>(n));
      for (std::size_t end; (end = input.find('\n')) != std::string::npos; input.erase(0, end + 1)) {
        obey(input.substr(0, end), hunt);
      }
    }
    if (fds[1].revents & POLLIN) {
      char buf[4096];
      while (::read(watch, buf, sizeof buf) > 0) {
      }
      hunt_until = Clock::now() + std::chrono::seconds(10);
    }
    if (!hunting) continue;
    for (pid_t pid : processes()) {
      if (known.contains(pid)) continue;
      const std::string first = argv0_of(pid);
      // A process seen before its exec carries its parent's command line: looked at again later.
      auto it = hunt.targets.find(first);
      // A target raced already: a child it forks carries its command line until its own exec, and
      // may become another target then.
      if (it == hunt.targets.end() || it->second) continue;
      known.insert(pid);
      // Another parent's (another run's): not this race's.
      if (!hunt.parents.contains(parent_of(pid))) continue;
      it->second = true;
      race(it->first, pid);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

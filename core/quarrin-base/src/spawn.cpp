#include "quarrin/base/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "sealed_image.hpp"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

extern char** environ;

namespace quarrin {

namespace {

// Owns what one spawn sets up, whichever way it ends.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  std::vector<int> copies;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    for (int fd : copies) ::close(fd);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

[[noreturn]] void fail(int error, const SpawnRequest& request) {
  throw std::system_error(error, std::generic_category(), request.program.string());
}

// ---- a closed start ----

// A sealed copy of the program to run; -1 where the file cannot be read (an execute-only
// installation, which starts closed as it is, or a missing one: the exec says which).
int closed_copy(const SpawnRequest& request) {
  if (request.search_path) return -1;
  const int source = ::open(request.program.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) return -1;
  const int image = detail::sealed_copy(source, request.program.filename().string());
  ::close(source);
  return image;
}

// What the child of a closed start does between the fork and the exec, prepared beforehand: it
// may only make system calls (another thread may hold the allocator's lock at the fork).
struct ChildPlan {
  struct Give {
    int source;  // above every target number; -1: the null device
    int target;
    int null_flags;
  };
  std::vector<Give> gives;
  int first_free = 3;
  int image = -1;
  int report = -1;  // write end of the pipe that carries errno when the exec fails
  const char* directory = nullptr;
  bool new_session = false;
  char** argv = nullptr;
  char** envp = nullptr;
};

// Tells the parent why the child did not become the program, and ends it.
[[noreturn]] void child_failed(int report) {
  const int error = errno;
  (void)!::write(report, &error, sizeof error);
  ::_exit(127);
}

[[noreturn]] void run_child(const ChildPlan& plan) {
  const auto failed = [&plan] { child_failed(plan.report); };
  for (const auto& g : plan.gives) {
    if (g.source < 0) {
      const int null = ::open("/dev/null", g.null_flags);
      if (null < 0) failed();
      if (null != g.target) {
        if (::dup2(null, g.target) < 0) failed();
        ::close(null);
      }
    } else if (::dup2(g.source, g.target) < 0) {
      failed();
    }
  }
  // Everything above the given numbers goes at the exec: the image and the report pipe stay
  // open until then.
  if (::close_range(static_cast<unsigned>(plan.first_free), ~0U, CLOSE_RANGE_CLOEXEC) != 0) failed();
  if (plan.directory && ::chdir(plan.directory) != 0) failed();
  if (plan.new_session && ::setsid() < 0) failed();
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &standard, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::syscall(SYS_execveat, plan.image, "", plan.argv, plan.envp, AT_EMPTY_PATH);
  child_failed(plan.report);
}

pid_t spawn_closed(const SpawnRequest& request, int image_fd, char** argv, char** envp) {
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } image{image_fd}, report_read{-1}, report_write{-1};
  // Copies of the descriptors the child gets, above every number it is to take; closed here once
  // the child has its own.
  struct Copies {
    std::vector<int> fds;
    ~Copies() {
      for (int fd : fds) ::close(fd);
    }
  } copies;
  ChildPlan plan;
  plan.first_free = 3 + static_cast<int>(request.inherit.size());
  const auto above = [&](int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, plan.first_free);
    if (copy < 0) fail(errno, request);
    copies.fds.push_back(copy);
    return copy;
  };
  const auto give = [&](int source, int target) {
    const int flags = target == STDIN_FILENO ? O_RDONLY : O_WRONLY;
    plan.gives.push_back({source < 0 ? -1 : above(source), target, flags});
  };
  give(request.stdin_fd, STDIN_FILENO);
  give(request.stdout_fd, STDOUT_FILENO);
  give(request.stderr_fd, STDERR_FILENO);
  for (std::size_t i = 0; i < request.inherit.size(); ++i) give(request.inherit[i], 3 + static_cast<int>(i));
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) fail(errno, request);
  report_read.fd = report[0];
  report_write.fd = report[1];
  plan.image = above(image.fd);
  plan.report = above(report_write.fd);
  const std::string directory = request.working_directory.string();
  if (!directory.empty()) plan.directory = directory.c_str();
  plan.new_session = request.new_session;
  plan.argv = argv;
  plan.envp = envp;

  // No handler of this process runs in the child: every signal waits until the child has set
  // them all to their defaults, and the exec then starts it with none blocked.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::_Fork();
  if (pid == 0) run_child(plan);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) fail(fork_error, request);
  ::close(std::exchange(report_write.fd, -1));
  for (int fd : copies.fds) ::close(fd);  // the copy of the report pipe among them: the child's end alone is left
  copies.fds.clear();
  int error = 0;
  ssize_t n;
  while ((n = ::read(report_read.fd, &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof error)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    fail(error, request);
  }
  return pid;
}

// The argument and environment lists an exec takes, pointing into `request` (and a copy of its
// argv, or of its program's name when it gives none). The exec does not write through them; the
// environment's entries stay the caller's, wiped by it when they hold secrets.
struct ExecLists {
  std::vector<std::string> argv_text;
  std::vector<char*> argv;
  std::vector<char*> environment;
  bool own_environment = false;

  explicit ExecLists(const SpawnRequest& request) : argv_text(request.argv) {
    if (argv_text.empty()) argv_text.push_back(request.program.string());
    argv.reserve(argv_text.size() + 1);
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (request.environment) {
      own_environment = true;
      environment.reserve(request.environment->size() + 1);
      for (const std::string& e : *request.environment) environment.push_back(const_cast<char*>(e.c_str()));
      environment.push_back(nullptr);
    }
  }
  ExecLists(const ExecLists&) = delete;  // argv points into argv_text
  ExecLists& operator=(const ExecLists&) = delete;
  char** envp() { return own_environment ? environment.data() : environ; }
};

}  // namespace

pid_t spawn_process(const SpawnRequest& request) {
  if (request.closed_image) {
    if (const int image = closed_copy(request); image >= 0) {
      ExecLists lists(request);
      return spawn_closed(request, image, lists.argv.data(), lists.envp());
    }
  }
  SpawnSetup s;
  // Every descriptor the child gets is first copied above the numbers it is to take (close-on-exec,
  // so the copies themselves go at the exec): a source that happens to carry one of those numbers
  // is then never overwritten before it is moved, and a source already at its number still loses
  // its close-on-exec mark, as a duplication onto another number does.
  const int first_free = 3 + static_cast<int>(request.inherit.size());
  const auto give = [&](int source, int target) {
    if (source < 0) {
      const int flags = target == STDIN_FILENO ? O_RDONLY : O_WRONLY;
      if (int rc = posix_spawn_file_actions_addopen(&s.actions, target, "/dev/null", flags, 0)) fail(rc, request);
      return;
    }
    const int copy = ::fcntl(source, F_DUPFD_CLOEXEC, first_free);
    if (copy < 0) fail(errno, request);
    s.copies.push_back(copy);
    if (int rc = posix_spawn_file_actions_adddup2(&s.actions, copy, target)) fail(rc, request);
  };
  give(request.stdin_fd, STDIN_FILENO);
  give(request.stdout_fd, STDOUT_FILENO);
  give(request.stderr_fd, STDERR_FILENO);
  for (std::size_t i = 0; i < request.inherit.size(); ++i) give(request.inherit[i], 3 + static_cast<int>(i));
  // Everything above: descriptors opened without close-on-exec by a library, another thread's
  // pipe made between its pipe() and its fcntl(), the copies above.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, first_free)) fail(rc, request);
  if (!request.working_directory.empty()) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&s.actions, request.working_directory.c_str())) {
      fail(rc, request);
    }
  }

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (request.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&s.attr, flags);

  ExecLists lists(request);
  pid_t pid = -1;
  const int rc =
      request.search_path
          ? ::posix_spawnp(&pid, request.program.c_str(), &s.actions, &s.attr, lists.argv.data(), lists.envp())
          : ::posix_spawn(&pid, request.program.c_str(), &s.actions, &s.attr, lists.argv.data(), lists.envp());
  if (rc != 0) fail(rc, request);
  return pid;
}

}  // namespace quarrin

#include "quarrin/base/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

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

}  // namespace

pid_t spawn_process(const SpawnRequest& request) {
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

  std::vector<std::string> argv_text = request.argv;
  if (argv_text.empty()) argv_text.push_back(request.program.string());
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  char** envp = environ;
  std::vector<char*> env_pointers;
  if (request.environment) {
    env_pointers.reserve(request.environment->size() + 1);
    // posix_spawn does not write through these; the entries stay the caller's (and are wiped by
    // it when they hold secrets).
    for (const std::string& e : *request.environment) env_pointers.push_back(const_cast<char*>(e.c_str()));
    env_pointers.push_back(nullptr);
    envp = env_pointers.data();
  }

  pid_t pid = -1;
  const int rc = request.search_path
                     ? ::posix_spawnp(&pid, request.program.c_str(), &s.actions, &s.attr, argv.data(), envp)
                     : ::posix_spawn(&pid, request.program.c_str(), &s.actions, &s.attr, argv.data(), envp);
  if (rc != 0) fail(rc, request);
  return pid;
}

}  // namespace quarrin

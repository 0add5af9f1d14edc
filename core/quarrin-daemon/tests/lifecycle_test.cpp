// The private data directory, the instance lock, the socket files and the parent watchdog.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "quarrin/daemon/error.hpp"
#include "quarrin/daemon/lifecycle.hpp"
#include "quarrin/runtime/time.hpp"
#include "quarrin/testing/peers.hpp"
#include "support.hpp"

namespace quarrin::daemon {
namespace {

using namespace test;
namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

template <class F>
std::string daemon_error_of(F&& f) {
  try {
    f();
  } catch (const DaemonError& e) {
    return e.what();
  }
  return "<no error>";
}

// Runs with the given file-creation mask, restoring the old one.
struct Umask {
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

TEST(DataDir, PrivateWhateverTheUmask) {
  TempDir tmp;
  Umask open_mask(0);
  const fs::path dir = tmp / "a/b/data";
  ensure_data_dir_0700(dir);
  EXPECT_EQ(mode_of(dir), 0700);
  fs::permissions(dir, fs::perms::all);
  ensure_data_dir_0700(dir);  // an existing directory is made private too
  EXPECT_EQ(mode_of(dir), 0700);
}

TEST(DataDir, RefusesSymlinkAndForeignOwner) {
  TempDir tmp;
  fs::create_directory(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  EXPECT_EQ(daemon_error_of([&] { ensure_data_dir_0700(tmp / "link"); }),
            "invalid configuration: data directory '" + (tmp / "link").string() + "' is a symbolic link");

  QUARRIN_NEED_PEER(::geteuid() != 0 ? "needs root to give a directory away" : "");
  fs::create_directory(tmp / "theirs");
  ASSERT_EQ(::chown((tmp / "theirs").c_str(), 65534, 65534), 0);
  EXPECT_EQ(daemon_error_of([&] { ensure_data_dir_0700(tmp / "theirs"); }),
            "invalid configuration: data directory '" + (tmp / "theirs").string() +
                "' is owned by uid 65534, not by this user (uid 0)");
}

TEST(InstanceLock, SecondHolderIsRefusedWithThePid) {
  TempDir tmp;
  const fs::path lock_path = tmp / "data/core.lock";
  {
    InstanceLock first = InstanceLock::acquire(lock_path);
    EXPECT_EQ(read_file(lock_path), std::to_string(::getpid()) + "\n");
    EXPECT_EQ(mode_of(lock_path), 0600);
    EXPECT_EQ(mode_of(tmp / "data"), 0700);
    // flock conflicts between open files of one process too: this stands in for a second daemon.
    EXPECT_EQ(daemon_error_of([&] { (void)InstanceLock::acquire(lock_path); }),
              "another quarrin-core instance is already running for this data directory (lock: " + lock_path.string() +
                  ", pid: " + std::to_string(::getpid()) + ")");
  }
  // Released: a stale file with garbage is taken over and rewritten.
  { std::ofstream(lock_path) << "99999999 and more\n"; }
  InstanceLock again = InstanceLock::acquire(lock_path);
  EXPECT_EQ(read_file(lock_path), std::to_string(::getpid()) + "\n");
}

TEST(InstanceLock, UnreadableHolderPidLosesOnlyThePidPart) {
  TempDir tmp;
  const fs::path lock_path = tmp / "core.lock";
  { std::ofstream(lock_path) << "abc\n"; }
  int fd = ::open(lock_path.c_str(), O_RDWR);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_EQ(
      daemon_error_of([&] { (void)InstanceLock::acquire(lock_path); }),
      "another quarrin-core instance is already running for this data directory (lock: " + lock_path.string() + ")");
  EXPECT_EQ(read_file(lock_path), "abc\n");  // the holder's file is not touched
  ::close(fd);
}

TEST(UnixSocket, ReplacesLeftoversWithAnOwnerOnlySocket) {
  TempDir tmp;
  Umask open_mask(0);
  const fs::path sock = tmp / "gui.sock";
  { std::ofstream(sock) << "left over"; }
  {
    UnixListener listener = bind_unix_socket_0600(sock);
    EXPECT_TRUE(listener.valid());
    struct stat st {};
    ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    AppClient client(sock);
    EXPECT_TRUE(client.connected());
  }
  // A bound socket file from a crashed daemon is replaced the same way.
  UnixListener again = bind_unix_socket_0600(sock);
  EXPECT_TRUE(again.valid());

  // Failures name the path they concern, in the system's words.
  fs::create_directory(tmp / "dir.sock");
  const std::string taken = daemon_error_of([&] { (void)bind_unix_socket_0600(tmp / "dir.sock"); });
  EXPECT_TRUE(taken.starts_with("I/O error: ")) << taken;
  EXPECT_TRUE(taken.ends_with(" (" + (tmp / "dir.sock").string() + ")")) << taken;
  const fs::path too_long = tmp / std::string(120, 'x');
  EXPECT_EQ(daemon_error_of([&] { (void)bind_unix_socket_0600(too_long); }),
            "I/O error: File name too long (" + too_long.string() + ")");
}

// A client racing the daemon's start either finds no socket yet or a listening one, never a socket
// file that refuses it: the application takes a refusing socket for a daemon that is broken.
// Every listener stays open to the end: a connect that found the path just before a stopping
// daemon unlinked it is refused by the closing listener, which is the stop's business, not the
// start's.
TEST(UnixSocket, APathThatExistsAlwaysListens) {
  TempDir tmp;
  const fs::path sock = tmp / "gui.sock";
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0}, reached{0};
  std::thread prober([&] {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, sock.c_str(), sock.native().size() + 1);
    while (!stop.load()) {
      // Non-blocking: a listener whose backlog is full answers EAGAIN instead of holding the prober.
      const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        reached.fetch_add(1);
      } else if (errno == ECONNREFUSED) {
        refused.fetch_add(1);
      }
      ::close(s);
    }
  });
  std::vector<UnixListener> listeners;
  for (int i = 0; i < 300; ++i) {
    listeners.push_back(bind_unix_socket_0600(sock));
    ASSERT_TRUE(listeners.back().valid());
    ::unlink(sock.c_str());  // as a stopping daemon does before it closes the listener
  }
  stop = true;
  prober.join();
  listeners.clear();
  EXPECT_EQ(refused.load(), 0) << "connections reached: " << reached.load();
  // Nothing of the staging name is left beside the socket.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 0);
}

class Watchdog : public RuntimeTest {};

TEST_F(Watchdog, RaisesTheFlagWhenTheParentIsGone) {
  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  auto [tx, rx] = rt::watch::channel<bool>(false);
  auto task =
      spawn_parent_watchdog(rt.executor(), static_cast<std::uint32_t>(child), std::chrono::milliseconds(10), tx, rx);
  // Alive: the flag stays down for several periods.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(rx.borrow());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);  // reaped: its pid no longer answers
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return rx.borrow(); }));
  // A 10 ms interval runs at 50 ms: the loss is seen within a few periods, not at once-per-second.
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 5s);
  EXPECT_TRUE(eventually([&] { return task.is_finished(); }));
}

TEST_F(Watchdog, EndsWhenTheFlagIsRaisedElsewhere) {
  auto [tx, rx] = rt::watch::channel<bool>(false);
  auto task =
      spawn_parent_watchdog(rt.executor(), static_cast<std::uint32_t>(::getpid()), std::chrono::seconds(3600), tx, rx);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(task.is_finished());
  tx.send(true);
  EXPECT_TRUE(eventually([&] { return task.is_finished(); }));
}

TEST_F(Watchdog, NonexistentParentTriggersAtOnce) {
  auto [tx, rx] = rt::watch::channel<bool>(false);
  // Above the signed range: no process can have it.
  auto task = spawn_parent_watchdog(rt.executor(), 4000000000u, std::chrono::seconds(3600), tx, rx);
  EXPECT_TRUE(eventually([&] { return rx.borrow(); }, 5s));
}

}  // namespace
}  // namespace quarrin::daemon

/*
 * Listens on a Unix domain socket for launch requests, one JSON line per connection, and answers
 * each with one JSON line. start checks the directory, clears a stale socket, binds, and runs
 * accept_loop on its own thread; that loop hands connections to detached threads running
 * handle_client, which checks the peer, reads and decodes the line and passes the request to the
 * handler. These threads share one State through shared_ptr, so it outlives the server object for
 * as long as a reply is pending. stop wakes and joins the accept thread but does not wait for
 * client threads.
 */
#include "quarrin/app/launch/launch_socket_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "quarrin/app/launch_input/launch_wire.hpp"
#include "quarrin/base/secret.hpp"
#include "quarrin/base/text.hpp"
#include "quarrin/launch/records.hpp"

namespace quarrin::app {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The providers, handler and path are set in the constructor and only read afterwards, so they are
// used without the lock. The lock guards the fields declared below it.
struct LaunchSocketServer::State {
  Provider allow_command_scripts;
  Provider default_use_tovan_proxy;
  Handler handler;
  std::string path;

  mutable std::mutex lock;
  bool running = false;
  int listen_fd = -1;
  int wake[2] = {-1, -1};  // the accept thread's stop signal
  int active_clients = 0;
  // Device and inode of the bound socket file, which stop compares before unlinking the path.
  dev_t bound_dev = 0;
  ino_t bound_ino = 0;
  std::thread acceptor;
};

namespace {

using State = LaunchSocketServer::State;

constexpr auto kWriteWait = std::chrono::milliseconds(1000);
constexpr std::size_t kMaxUnixPath = 103;
constexpr std::size_t kReadChunk = 4096;

std::string errno_text(int err) { return std::to_string(err); }

// ---- binding ---------------------------------------------------------------------------------------

void ensure_private_parent_directory(const fs::path& dir) {
  const std::string p = dir.string();
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link is seen as a link and refused instead of
  // being followed to its target.
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      throw LaunchSocketError::unsafe_socket_path("Failed to stat parent directory '" + p + "' (errno " +
                                                  errno_text(errno) + ")");
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
      throw LaunchSocketError::unsafe_socket_path("Failed creating parent directory '" + p + "': " + ec.message());
    ::chmod(p.c_str(), 0700);
  } else if (S_ISLNK(st.st_mode)) {
    throw LaunchSocketError::unsafe_socket_path("Parent directory '" + p + "' is a symbolic link");
  } else if (!S_ISDIR(st.st_mode)) {
    throw LaunchSocketError::unsafe_socket_path("Parent path '" + p + "' is not a directory");
  }
  // The checks below go through this descriptor, so they concern one fixed directory even if the
  // path is replaced after the lstat above.
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    throw LaunchSocketError::unsafe_socket_path(
        "Parent directory '" + p + "' failed O_DIRECTORY | O_NOFOLLOW verification (errno " + errno_text(errno) + ")");
  }
  struct stat fst {};
  // The fault is kept and thrown only after the close, so the descriptor is released on failures
  // as well.
  std::optional<LaunchSocketError> fault;
  if (::fstat(fd, &fst) != 0) {
    fault = LaunchSocketError::unsafe_socket_path("fstat failed on parent directory '" + p + "' (errno " +
                                                  errno_text(errno) + ")");
  } else if (!S_ISDIR(fst.st_mode)) {
    fault = LaunchSocketError::unsafe_socket_path("Parent path '" + p + "' is not a directory");
  } else if (fst.st_uid != ::geteuid()) {
    fault = LaunchSocketError::unsafe_socket_path("Parent directory '" + p + "' is owned by UID " +
                                                  std::to_string(fst.st_uid) + " (expected " +
                                                  std::to_string(::geteuid()) + ")");
  } else if (::fchmod(fd, 0700) != 0) {
    fault = LaunchSocketError::unsafe_socket_path("fchmod(0700) failed on parent directory '" + p + "' (errno " +
                                                  errno_text(errno) + ")");
  }
  ::close(fd);
  if (fault) throw *fault;
}

sockaddr_un unix_address(const std::string& path) {
  // At most 103 bytes are copied into the zero-filled address, so sun_path stays zero-terminated.
  // An empty or longer path throws before any socket is made.
  if (path.empty() || path.size() > kMaxUnixPath) throw LaunchSocketError::invalid_socket_path(path);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

bool accepts_connections(const std::string& path) {
  const sockaddr_un addr = unix_address(path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A successful connect shows that someone is listening. The probe sends nothing and closes at
  // once, which the listener sees as an empty request.
  const bool accepted = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return accepted;
}

// Only a socket of this user's that nobody listens on is ever removed: one that accepts belongs to
// a running Quarrin, whose launcher socket this start must not take away.
void remove_stale_socket_safely(const std::string& path) {
  struct stat st {};
  // With nothing to examine, nothing is removed; an obstacle that remains shows up in bind.
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISLNK(st.st_mode)) throw LaunchSocketError::unsafe_socket_path("Existing launch.sock path is a symbolic link");
  if (!S_ISSOCK(st.st_mode)) {
    throw LaunchSocketError::unsafe_socket_path("Existing launch.sock path is not a Unix domain socket");
  }
  if (st.st_uid != ::geteuid()) {
    throw LaunchSocketError::unsafe_socket_path("Existing launch.sock is owned by UID " + std::to_string(st.st_uid));
  }
  if (accepts_connections(path)) {
    throw LaunchSocketError::unsafe_socket_path("Existing launch.sock is in use by a running Quarrin");
  }
  // ENOENT means the file vanished since the checks, which is the state wanted here.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw LaunchSocketError::bind_failed(path, errno);
}

// ---- one connection --------------------------------------------------------------------------------

void write_reply_and_close(int fd, const LaunchReply& reply) {
  // Takes over fd and closes it on each normal way out. The text goes into message or error
  // depending on ok, and the closing LF ends the line.
  launch::LaunchSocketWireResponse response;
  response.ok = reply.ok;
  (reply.ok ? response.message : response.error) = reply.text;
  std::string line = launch::to_compact_json(response);
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that could end
    // the process. MSG_DONTWAIT is needed because the overflow reply is sent on a socket that was
    // never made non-blocking.
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    pollfd p{fd, POLLOUT, 0};
    // Each wait for buffer space lasts at most 1000 ms; after that the rest of the reply is
    // dropped, so a client that does not read cannot hold the thread for good.
    if (::poll(&p, 1, static_cast<int>(kWriteWait.count())) <= 0) break;
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// The bytes before the first LF (or all of them when the peer closes first), into wiping storage.
void read_single_json_line(int fd, SecretString& line) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  // One deadline covers the whole request, so a client sending a byte at a time is still cut off
  // at kReadTimeout.
  const auto deadline = Clock::now() + LaunchSocketServer::kReadTimeout;
  char chunk[kReadChunk];
  for (;;) {
    if (Clock::now() >= deadline) throw LaunchSocketError::malformed("Timed out reading launch.sock request");
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // The peer closed first: what has arrived so far counts as the line, even when it is empty.
    if (n == 0) {
      secure_wipe(chunk, sizeof chunk);
      return;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        // The floor of 1 ms matters because the remaining time may already be zero or less, and
        // poll takes a negative timeout as waiting without end.
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 1)));
        if (ready == 0) throw LaunchSocketError::malformed("Timed out reading launch.sock request");
        if (ready < 0 && errno != EINTR) {
          throw LaunchSocketError::malformed("Socket poll failed (errno " + errno_text(errno) + ")");
        }
        continue;
      }
      throw LaunchSocketError::malformed("Socket read failed (errno " + errno_text(errno) + ")");
    }
    const std::string_view got(chunk, static_cast<std::size_t>(n));
    const auto lf = got.find('\n');
    // Only the part before the LF is taken, and what follows it is dropped: the chunk "{}" LF
    // "xyz" adds two bytes and ends the read.
    const std::size_t take = lf == std::string_view::npos ? got.size() : lf;
    // Checked before appending, so the line never grows past the limit; the LF itself does not
    // count. The error reports the size the line would have had.
    if (line.size() + take > LaunchSocketServer::kMaxRequestLineBytes) {
      secure_wipe(chunk, sizeof chunk);
      throw LaunchSocketError::request_too_large(line.size() + take);
    }
    line.append(got.substr(0, take));
    if (lf != std::string_view::npos) {
      secure_wipe(chunk, sizeof chunk);
      return;
    }
  }
}

std::optional<std::string> process_name(pid_t pid) {
  std::error_code ec;
  // The link names the running executable, and only its last component is kept. A process that has
  // exited, or a link that cannot be read, gives no name.
  const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return std::nullopt;
  const std::string name(text::trim(exe.filename().string()));
  if (name.empty()) return std::nullopt;
  return name;
}

void release_client(const std::shared_ptr<State>& state) {
  std::lock_guard guard(state->lock);
  if (state->active_clients > 0) --state->active_clients;
}

// Runs on its own thread and owns fd plus one slot of active_clients. Early exits give both back
// through finish; once the handler has the request, its reply callback does so.
void handle_client(const std::shared_ptr<State>& state, int fd) {
  const auto finish = [&](const LaunchReply& reply) {
    write_reply_and_close(fd, reply);
    release_client(state);
  };
  ucred cred{};
  socklen_t len = sizeof cred;
  const bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
  const uid_t me = ::geteuid();
  // The kernel supplies these credentials, and they are compared before a byte of the request is
  // read. A failed lookup is refused as well.
  if (!known || cred.uid != me) {
    const unsigned long got = known ? static_cast<unsigned long>(cred.uid) : 4294967295UL;
    finish({false, "Unauthorized peer UID (expected " + std::to_string(me) + ", got " + std::to_string(got) + ")"});
    return;
  }
  std::optional<std::int32_t> pid;
  std::optional<std::string> name;
  // A pid below 1 names no process to look up, so both pid and name stay empty.
  if (cred.pid >= 1) {
    pid = cred.pid;
    name = process_name(cred.pid);
  }

  std::optional<ExternalLaunchRequest> request;
  try {
    // Declared inside the try block so that the raw request text is gone before the handler runs.
    SecretString line;
    read_single_json_line(fd, line);
    // Asked anew for each request, so a changed setting takes effect without a restart. It runs on
    // this client thread, and a provider that is not set counts as false.
    const bool scripts = state->allow_command_scripts ? state->allow_command_scripts() : false;
    const bool tovan = state->default_use_tovan_proxy ? state->default_use_tovan_proxy() : false;
    request = decode_and_validate_wire_request(line.view(), scripts, tovan, pid, std::move(name));
  } catch (const std::exception& e) {
    finish({false, e.what()});
    return;
  }
  // Tested after decoding, so a malformed request gets its own error even while no handler is set.
  if (!state->handler) {
    finish({false, "Quarrin workspace store is not ready yet."});
    return;
  }
  // The reply is written once, whoever calls it and from whichever thread.
  auto once = std::make_shared<std::once_flag>();
  // From here the callback owns the connection. Until the handler calls it, fd stays open and the
  // slot stays taken, so each request needs an answer, refusals included. The captured state keeps
  // the count valid even after the server object is gone.
  state->handler(std::move(*request), [state, fd, once](LaunchReply reply) {
    std::call_once(*once, [&] {
      write_reply_and_close(fd, reply);
      release_client(state);
    });
  });
}

void accept_loop(const std::shared_ptr<State>& state, int listen_fd, int wake_fd) {
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any event on the pipe ends the loop; the byte itself is never read.
    if (fds[1].revents != 0) return;
    for (;;) {
      // The listening socket is non-blocking, so an empty queue fails here with EAGAIN and control
      // returns to poll, where the stop signal is seen.
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        break;  // EAGAIN: nothing more pending
      }
      bool overflow = false;
      {
        // The slot is counted here, before the client thread exists, so a burst of connections
        // cannot slip past the limit. The running test shares the lock with stop, so no client is
        // started once stop has cleared the flag.
        std::lock_guard guard(state->lock);
        if (!state->running) {
          ::close(fd);
          return;
        }
        if (state->active_clients >= LaunchSocketServer::kMaxConcurrentClients) {
          overflow = true;
        } else {
          ++state->active_clients;
        }
      }
      if (overflow) {
        // Written outside the lock because it may wait for the peer. This connection was never
        // counted, so there is no slot to release.
        write_reply_and_close(fd, {false, "Too many concurrent launch.sock requests (limit 16)"});
        continue;
      }
      std::thread([state, fd] { handle_client(state, fd); }).detach();
    }
  }
}

}  // namespace

LaunchSocketServer::LaunchSocketServer(fs::path socket_path, Provider allow_command_scripts,
                                       Provider default_use_tovan_proxy, Handler handler)
    : path_(std::move(socket_path)), state_(std::make_shared<State>()) {
  state_->allow_command_scripts = std::move(allow_command_scripts);
  state_->default_use_tovan_proxy = std::move(default_use_tovan_proxy);
  state_->handler = std::move(handler);
  state_->path = path_.string();
}

LaunchSocketServer::~LaunchSocketServer() { stop(); }

bool LaunchSocketServer::is_running() const {
  std::lock_guard guard(state_->lock);
  return state_->running;
}

// Does nothing when already running. A throw leaves running false, so start can be called again.
// The lock is held throughout, so a concurrent start or stop waits.
void LaunchSocketServer::start() {
  std::lock_guard guard(state_->lock);
  if (state_->running) return;
  const std::string& path = state_->path;
  // A bare file name has an empty parent path; the working directory is then checked, and set to
  // 0700, in its place.
  ensure_private_parent_directory(path_.parent_path().empty() ? fs::path(".") : path_.parent_path());
  remove_stale_socket_safely(path);
  const sockaddr_un addr = unix_address(path);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw LaunchSocketError::socket_create_failed(errno);
  (void)::fchmod(fd, 0600);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, because close and unlink may overwrite errno.
    const int err = errno;
    ::close(fd);
    throw LaunchSocketError::bind_failed(path, err);
  }
  // The mode is set before listen, and until listen connections are refused, so nobody gets in
  // under a wider mode.
  if (::chmod(path.c_str(), 0600) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    ::close(fd);
    throw LaunchSocketError::bind_failed(path, err);
  }
  if (::listen(fd, kMaxConcurrentClients) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    ::close(fd);
    throw LaunchSocketError::listen_failed(err);
  }
  struct stat st {};
  ::lstat(path.c_str(), &st);
  if (::pipe2(state_->wake, O_CLOEXEC) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    ::close(fd);
    throw LaunchSocketError::listen_failed(err);
  }
  state_->bound_dev = st.st_dev;
  state_->bound_ino = st.st_ino;
  state_->listen_fd = fd;
  state_->running = true;
  // The thread gets its descriptors by value, so stop can reset the fields in State without
  // disturbing the loop.
  state_->acceptor = std::thread(accept_loop, state_, fd, state_->wake[0]);
}

// A second call returns at once, so the destructor may follow an explicit stop. Everything needed
// is moved out under the lock and used after releasing it: accept_loop takes the same lock, and
// joining while holding it would deadlock.
void LaunchSocketServer::stop() {
  std::thread acceptor;
  int listen_fd = -1;
  int wake[2];
  dev_t dev = 0;
  ino_t ino = 0;
  {
    std::lock_guard guard(state_->lock);
    if (!state_->running) return;
    state_->running = false;
    acceptor = std::move(state_->acceptor);
    listen_fd = std::exchange(state_->listen_fd, -1);
    wake[0] = std::exchange(state_->wake[0], -1);
    wake[1] = std::exchange(state_->wake[1], -1);
    dev = state_->bound_dev;
    ino = state_->bound_ino;
  }
  const char byte = 1;
  (void)!::write(wake[1], &byte, 1);
  // The join comes before the closes, so the loop never polls a descriptor number that has been
  // closed and perhaps reused.
  if (acceptor.joinable()) acceptor.join();
  ::close(wake[0]);
  ::close(wake[1]);
  ::close(listen_fd);
  // Only the socket this server bound: a later Quarrin may have bound its own at the same path.
  struct stat st {};
  if (::lstat(state_->path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid() && st.st_dev == dev &&
      st.st_ino == ino)
    ::unlink(state_->path.c_str());
}

}  // namespace quarrin::app

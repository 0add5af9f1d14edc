/*
 * Sends one launch request to Quarrin over its Unix domain socket and returns the decoded reply,
 * starting Quarrin first when no connection can be made and the caller allows it.
 * send_wire_request drives the rest: it checks the owner of the socket path, connects, checks the
 * peer on the connected descriptor, and only then writes the JSON line and reads one line back.
 * That order matters, since the request may carry a password and the path can change between the
 * first check and the connect. The helpers report failure by return value, which the functions
 * above them turn into a ClientError.
 */
#include "quarrin/cli/socket_client.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "quarrin/base/own_socket.hpp"
#include "quarrin/base/secret.hpp"
#include "quarrin/base/spawn.hpp"
#include "quarrin/base/text.hpp"

namespace quarrin::cli {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string quoted_uid(uid_t uid) { return std::to_string(static_cast<unsigned long>(uid)); }

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// A connected stream socket, or -1.
int try_connect(const std::string& path) {
  sockaddr_un addr{};
  // The path and its closing NUL must both fit, so a path as long as sun_path is refused and not
  // cut short to name another socket. With the 108 bytes Linux gives the field, 107 is the longest
  // path.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (errno != EINTR) break;
  }
  ::close(fd);
  // The reason is not kept: a socket file left behind with no listener looks to send_wire_request
  // the same as no socket at all.
  return -1;
}

bool exists_no_follow(const std::string& path) {
  // lstat looks at the entry itself, so a dangling symbolic link counts as present and goes on to
  // verify_socket_ownership. A failing lstat counts as absent.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void set_timeout(int fd, int option, std::chrono::milliseconds limit) {
  // Splits the limit into whole seconds and microseconds: 1500 ms becomes tv_sec 1 and tv_usec
  // 500000. To the kernel a limit of 0 means no time-out, not an immediate one.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);  // a failure leaves the default
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error, where SIGPIPE would by default
    // end the launcher before it could read an early reply. A short send is normal, and the loop
    // goes on with what is left.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Up to and including the first LF, or to the end, at most kMaxReplyRead bytes. The read failure
// (the time-out included) gives none.
std::optional<std::string> read_reply_line(int fd) {
  std::string line;
  std::vector<char> chunk(8192);
  while (line.size() < kMaxReplyRead) {
    // Capping each read at the room left keeps line within kMaxReplyRead even when the peer never
    // sends an LF.
    const std::size_t want = std::min(chunk.size(), kMaxReplyRead - line.size());
    const ssize_t n = ::recv(fd, chunk.data(), want, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // The peer closed. What came so far is returned, possibly an empty string, which callers can
    // tell from a read failure.
    if (n == 0) break;
    const std::string_view got(chunk.data(), static_cast<std::size_t>(n));
    if (const auto lf = got.find('\n'); lf != std::string_view::npos) {
      // Bytes after the LF are dropped: of "{}\nrest" the caller gets "{}\n".
      line.append(got.substr(0, lf + 1));
      break;
    }
    line.append(got);
  }
  return line;
}

bool regular_file(const fs::path& path) {
  struct stat st {};
  // Follows symbolic links, unlike exists_no_follow, so a link to an installed program is
  // accepted.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Started in a session of its own, the null device on 0 to 2; false when it could not start.
bool spawn_detached(const fs::path& program) {
  SpawnRequest request;
  request.program = program;
  request.argv = {"Quarrin"};
  request.new_session = true;
  try {
    const pid_t pid = spawn_process(request);
    (void)pid;  // never waited for: it outlives this launcher
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

fs::path own_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // The empty path makes spawn_quarrin_app skip the sibling and go straight to the search path.
  return ec ? fs::path() : exe;
}

}  // namespace

void verify_socket_ownership(const std::string& socket_path) {
  using Kind = SocketOwnerProblem::Kind;
  const auto problem = check_own_socket(socket_path);
  if (!problem) return;
  switch (problem->kind) {
    case Kind::ForeignFolder:
      throw ClientError("refusing to connect to launch.sock: parent directory '" + problem->folder +
                        "' is owned by uid " + quoted_uid(problem->owner) + " (expected " +
                        quoted_uid(problem->expected) + ")");
    case Kind::Missing: throw ClientError("launch socket '" + socket_path + "' does not exist");
    case Kind::SymbolicLink:
      throw ClientError("refusing to connect: '" + socket_path +
                        "' is a symbolic link (expected a Unix domain socket)");
    case Kind::NotASocket: throw ClientError("refusing to connect: '" + socket_path + "' is not a Unix domain socket");
    case Kind::ForeignSocket:
      throw ClientError("refusing to connect to '" + socket_path + "': socket owned by uid " +
                        quoted_uid(problem->owner) + " (expected " + quoted_uid(problem->expected) + ")");
  }
}

void verify_connected_peer_uid(int fd, const std::string& socket_path) {
  const auto problem = check_own_peer(fd);
  if (!problem) return;
  // A non-zero os_error means the peer could not be identified, so there is no uid to print. That
  // ends in a refusal too.
  if (problem->os_error != 0) {
    throw ClientError("failed verifying peer UID on '" + socket_path + "': " + std::strerror(problem->os_error));
  }
  throw ClientError("refusing to transmit launch request to '" + socket_path + "': peer uid " +
                    quoted_uid(problem->peer) + " (expected " + quoted_uid(problem->expected) + ")");
}

void spawn_quarrin_app(const ClientOptions& options) {
  const fs::path self = options.self_executable.empty() ? own_executable() : options.self_executable;
  if (!self.empty()) {
    const fs::path sibling = self.parent_path() / "Quarrin";
    if (regular_file(sibling)) {
      // A sibling that exists but fails to start ends the search, so a copy from PATH is never
      // started in its place.
      if (!spawn_detached(sibling)) throw ClientError("failed spawning sibling Quarrin executable");
      return;
    }
  }
  std::string search;
  if (options.search_path) {
    search = *options.search_path;
  } else if (const char* path = std::getenv("PATH")) {
    search = path;
  }
  std::size_t at = 0;
  while (at <= search.size()) {
    const auto colon = search.find(':', at);
    const std::string dir = search.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    // Steps past the colon, or past the end after the last entry. For "/usr/bin:/bin" at goes 0,
    // 9, 14, and 14 is beyond the size of 13, which ends the loop.
    at = colon == std::string::npos ? search.size() + 1 : colon + 1;
    if (dir.empty() || dir.front() != '/') continue;  // never a program from the working folder
    const fs::path candidate = fs::path(dir) / "Quarrin";
    if (regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) {
      if (!spawn_detached(candidate)) throw ClientError("failed spawning Quarrin from PATH");
      return;
    }
  }
  throw ClientError("Quarrin is not installed (no Quarrin beside quarrin-cli or on PATH)");
}

// Takes the bytes as read, so the size limit counts the LF that trim removes later. The checks run
// in order: empty, too long, not UTF-8, not a valid record. Their messages are fixed and quote
// nothing the peer sent; the fuzz target aborts on a ClientError text it does not know.
launch::LaunchSocketWireResponse decode_reply(std::string_view read_bytes) {
  if (read_bytes.empty()) throw ClientError("Quarrin closed launch.sock before replying");
  if (read_bytes.size() > kMaxReplyLine) {
    throw ClientError("LaunchSocketWireResponse from launch.sock exceeds maximum permitted size (65536 bytes)");
  }
  if (!text::is_valid_utf8(read_bytes)) throw ClientError("failed reading LaunchSocketWireResponse from launch.sock");
  try {
    return launch::read_launch_response(text::trim(read_bytes));
  } catch (const launch::WireError&) {
    throw ClientError("invalid LaunchSocketWireResponse JSON from launch.sock");
  }
}

launch::LaunchSocketWireResponse send_wire_request(const std::string& socket_path, bool no_launch,
                                                   const launch::LaunchSocketWireRequest& request,
                                                   const ClientOptions& options) {
  int connected = -1;
  // An entry already at the path is checked before connecting, and one that fails the check ends
  // the call without starting Quarrin. A socket that passes but takes no connection leaves -1 and
  // leads to the start below.
  if (exists_no_follow(socket_path)) {
    verify_socket_ownership(socket_path);
    connected = try_connect(socket_path);
  }
  if (connected < 0) {
    if (no_launch) {
      throw ClientError("Quarrin is not running (socket '" + socket_path + "' unavailable and --no-launch set)");
    }
    spawn_quarrin_app(options);
    // Clock is the steady clock, so a change of the wall clock neither shortens nor stretches the
    // wait.
    const auto deadline = Clock::now() + options.launch_wait;
    for (;;) {
      if (Clock::now() >= deadline) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options.launch_wait).count();
        throw ClientError("timed out after " + std::to_string(seconds) + "s waiting for Quarrin launch socket '" +
                          socket_path + "'");
      }
      std::this_thread::sleep_for(options.poll_pause);
      if (!exists_no_follow(socket_path)) continue;
      verify_socket_ownership(socket_path);  // a foreign socket ends the wait
      connected = try_connect(socket_path);
      if (connected >= 0) break;
    }
  }
  // Owns the descriptor from here on, so a throw below still closes it.
  const Fd fd(connected);
  verify_connected_peer_uid(fd.get(), socket_path);
  // The limits hold for each send or recv call on its own, not for the exchange as a whole.
  set_timeout(fd.get(), SO_SNDTIMEO, options.io_timeout);
  set_timeout(fd.get(), SO_RCVTIMEO, options.io_timeout);

  {
    // The line may hold a session password: wiping storage, wiped on every way out.
    SecretString line;
    try {
      line = launch::to_compact_json(request);
    } catch (const std::exception&) {
      throw ClientError("failed serializing LaunchSocketWireRequest");
    }
    line.push_back('\n');
    if (!write_all(fd.get(), line.view())) {
      // Quarrin answers some requests (another user's, one client too many) without reading them and
      // closes: its answer is already here, and says more than the broken pipe.
      const auto early = read_reply_line(fd.get());
      if (!early || early->empty()) throw ClientError("failed sending request over launch.sock");
      return decode_reply(*early);
    }
  }
  // The block above has ended, so the serialized line is already gone while this waits for
  // Quarrin.
  const auto reply = read_reply_line(fd.get());
  if (!reply) throw ClientError("failed reading LaunchSocketWireResponse from launch.sock");
  return decode_reply(*reply);
}

}  // namespace quarrin::cli

// launch.sock served by the application: the real quarrin-cli and raw clients against it, the size
// and time limits, the sixteen-connection limit, peers of another user, and sockets that are not
// this server's to take.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "quarrin/app/launch/launch_socket_server.hpp"
#include "quarrin/app/launch_input/launch_wire.hpp"
#include "quarrin/testing/files.hpp"
#include "quarrin/launch/records.hpp"
#include "quarrin/testing/outside.hpp"

namespace quarrin::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::TempDir;

// The handler side: every request kept; replies given at once, or held until release().
class Intake {
 public:
  explicit Intake(LaunchReply answer = {true, "Launching SSH: ops@127.0.0.1:22"}) : answer_(std::move(answer)) {}
  LaunchSocketServer::Handler handler() {
    return [this](ExternalLaunchRequest request, LaunchSocketServer::Reply reply) {
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(request));
      if (hold_) {
        held_.push_back(std::move(reply));
      } else {
        reply(answer_);
      }
    };
  }
  void hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void release() {
    std::vector<LaunchSocketServer::Reply> held;
    {
      std::lock_guard lock(mu_);
      held.swap(held_);
      hold_ = false;
    }
    for (auto& reply : held) reply(answer_);
  }
  std::vector<ExternalLaunchRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  LaunchReply answer_;
  std::mutex mu_;
  bool hold_ = false;
  std::vector<ExternalLaunchRequest> requests_;
  std::vector<LaunchSocketServer::Reply> held_;
};

LaunchSocketServer make_server(const fs::path& path, Intake& intake) {
  return LaunchSocketServer(
      path, [] { return false; }, [] { return false; }, intake.handler());
}

int connect_to(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything the server writes until it closes.
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

std::string talk(const fs::path& path, std::string_view line) {
  const int fd = connect_to(path);
  if (fd < 0) return "(no connection)";
  send_all(fd, line);
  return read_to_end(fd);
}

struct Shell {
  int status;
  std::string err;
};

// A command line run by /bin/sh, its standard error kept.
Shell run(const std::string& command, const fs::path& err_file) {
  const int status = std::system((command + " 2>" + err_file.string()).c_str());
  std::ifstream in(err_file);
  std::stringstream err;
  err << in.rdbuf();
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err.str()};
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(none)";
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The reply lines as the server writes them.
std::string failure(std::string_view error) {
  return launch::to_compact_json(launch::LaunchSocketWireResponse{false, std::nullopt, std::string(error)}) + "\n";
}
std::string success(std::string_view message) {
  return launch::to_compact_json(launch::LaunchSocketWireResponse{true, std::string(message), std::nullopt}) + "\n";
}

// A refusal whose error begins with `prefix`.
bool refused_with(const std::string& line, std::string_view prefix) {
  const auto reply = launch::read_launch_response(line);
  return !reply.ok && reply.error && reply.error->starts_with(prefix);
}

constexpr std::string_view kRequest = R"({"version":1,"kind":"ssh","ssh":{"hostname":"127.0.0.1","username":"ops"}})";

TEST(LaunchSocketServer, ServesTheLauncherWithinItsLimits) {
  TempDir dir;
  const fs::path sock = dir / "data" / "launch.sock";
  Intake intake;
  auto server = make_server(sock, intake);
  server.start();
  server.start();  // a second start does nothing
  EXPECT_EQ(mode_of(dir / "data"), 0700u);
  EXPECT_EQ(mode_of(sock), 0600u);

  // The real launcher: its request arrives with its own process as the caller.
  const std::string cli = QUARRIN_CLI_BINARY;
  auto ok = run(cli + " --socket " + sock.string() + " ssh ops@127.0.0.1", dir / "err");
  EXPECT_EQ(ok.status, 0) << ok.err;
  ASSERT_EQ(intake.requests().size(), 1u);
  EXPECT_EQ(intake.requests()[0].caller_name, "quarrin-cli");
  EXPECT_GT(intake.requests()[0].caller_pid.value_or(0), 1);
  EXPECT_EQ(intake.requests()[0].origin, ExternalLaunchOrigin::CliSocket);

  // A line of 65,536 bytes is taken; one more byte is refused with the count.
  std::string line(kRequest);
  line.resize(LaunchSocketServer::kMaxRequestLineBytes, ' ');
  EXPECT_EQ(talk(sock, line + "\n"), success("Launching SSH: ops@127.0.0.1:22"));
  EXPECT_EQ(talk(sock, line + " \n"), failure("launch.sock request exceeded 64 KiB limit (65537 bytes)"));
  // An object without a line feed, ended by the client's half-close, is a request too.
  {
    const int fd = connect_to(sock);
    send_all(fd, kRequest);
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(read_to_end(fd), success("Launching SSH: ops@127.0.0.1:22"));
  }
  EXPECT_TRUE(refused_with(talk(sock, "not json\n"), "Malformed launch.sock wire request: "));

  // A client that sends nothing is answered when the five seconds are up.
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(talk(sock, ""), failure("Malformed launch.sock wire request: Timed out reading launch.sock request"));
  EXPECT_GE(std::chrono::steady_clock::now() - began, LaunchSocketServer::kReadTimeout);
  EXPECT_EQ(intake.requests().size(), 3u);

  server.stop();
  EXPECT_FALSE(fs::exists(sock));
  auto gone = run(cli + " --no-launch --socket " + sock.string() + " ssh ops@127.0.0.1", dir / "err");
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err,
            "quarrin: Quarrin is not running (socket '" + sock.string() + "' unavailable and --no-launch set)\n");
}

TEST(LaunchSocketServer, RefusalsReachTheLauncher) {
  TempDir dir;
  const fs::path sock = dir / "launch.sock";
  Intake intake({false, "Blocked by security policy (L3): Recursive deletion of the root file system"});
  auto server = make_server(sock, intake);
  server.start();
  auto refused = run(std::string(QUARRIN_CLI_BINARY) + " --socket " + sock.string() + " exec -- rm -rf /", dir / "err");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "quarrin: Blocked by security policy (L3): Recursive deletion of the root file system\n");
  ASSERT_EQ(intake.requests().size(), 1u);
  EXPECT_EQ(target_display_string(intake.requests()[0]), "rm -rf /");
  // A line the decoder refuses never reaches the handler.
  EXPECT_TRUE(refused_with(talk(sock, R"({"ssh":{"hostname":"-oProxyCommand=x"}})"
                                      "\n"),
                           "Blocked unsafe parameter 'hostname': Leading '-'"));
  EXPECT_EQ(intake.requests().size(), 1u);
}

TEST(LaunchSocketServer, SeventeenthClientIsAnsweredAtOnce) {
  TempDir dir;
  const fs::path sock = dir / "launch.sock";
  Intake intake;
  intake.hold();
  auto server = make_server(sock, intake);
  server.start();
  std::vector<int> clients;
  for (int i = 0; i < LaunchSocketServer::kMaxConcurrentClients; ++i) {
    clients.push_back(connect_to(sock));
    send_all(clients.back(), std::string(kRequest) + "\n");
  }
  ASSERT_TRUE(eventually([&] { return intake.requests().size() == 16; }));
  // Answered before it has sent anything, without waiting for the others.
  EXPECT_EQ(talk(sock, ""), failure("Too many concurrent launch.sock requests (limit 16)"));
  intake.release();
  for (int fd : clients) EXPECT_EQ(read_to_end(fd), success("Launching SSH: ops@127.0.0.1:22"));
  // Their places are free again.
  EXPECT_EQ(talk(sock, std::string(kRequest) + "\n"), success("Launching SSH: ops@127.0.0.1:22"));
}

TEST(LaunchSocketServer, PeerOfAnotherUserIsRefusedUnread) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
  QUARRIN_NEED(std::system("command -v runuser >/dev/null && command -v python3 >/dev/null") == 0,
               "runuser and python3");
  TempDir dir;
  const fs::path sock = dir / "launch.sock";
  Intake intake;
  auto server = make_server(sock, intake);
  server.start();
  // Loosened by the test so that nobody can reach the socket at all.
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(sock.c_str(), 0666);
  const fs::path out = dir / "reply";
  // The server may answer and close before the request is written: the client shrugs off the broken pipe
  // and reads the answer to its LF, as the launcher does (what follows it may be a reset).
  const std::string client =
      "import socket, sys\n"
      "s = socket.socket(socket.AF_UNIX)\n"
      "s.settimeout(10)\n"
      "s.connect(sys.argv[1])\n"
      "try:\n"
      "    s.sendall(sys.argv[2].encode() + bytes([10]))\n"
      "except OSError:\n"
      "    pass\n"
      "got = b''\n"
      "while not got.endswith(bytes([10])):\n"
      "    chunk = s.recv(4096)\n"
      "    if not chunk:\n"
      "        break\n"
      "    got += chunk\n"
      "sys.stdout.buffer.write(got)\n";
  const fs::path script = dir / "client.py";
  std::ofstream(script) << client;
  ::chmod(script.c_str(), 0644);
  const std::string command = "runuser -u nobody -- python3 " + script.string() + " " + sock.string() + " '" +
                              std::string(kRequest) + "' >" + out.string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(out);
  std::string reply((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(reply, failure("Unauthorized peer UID (expected 0, got 65534)"));
  EXPECT_TRUE(intake.requests().empty());
}

TEST(LaunchSocketServer, NeverTakesASocketThatIsNotItsOwn) {
  TempDir dir;
  const fs::path sock = dir / "launch.sock";
  Intake first_intake, second_intake;
  auto first = make_server(sock, first_intake);
  first.start();

  // A running Quarrin's socket stays, and it keeps serving.
  auto second = make_server(sock, second_intake);
  EXPECT_EQ(error_of([&] { second.start(); }),
            "Refusing to bind launch.sock: Existing launch.sock is in use by a running Quarrin");
  EXPECT_FALSE(second.is_running());
  EXPECT_NE(talk(sock, std::string(kRequest) + "\n").find(R"("ok":true)"), std::string::npos);
  EXPECT_EQ(first_intake.requests().size(), 1u);

  // The first one's file gone, a second binds its own there; the first, stopping, leaves it.
  fs::remove(sock);
  second.start();
  first.stop();
  EXPECT_TRUE(fs::exists(sock));
  EXPECT_NE(talk(sock, std::string(kRequest) + "\n").find(R"("ok":true)"), std::string::npos);
  EXPECT_EQ(second_intake.requests().size(), 1u);
  second.stop();

  // A socket nobody listens on (left by a program that ended) is replaced.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, sock.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  first.start();
  EXPECT_NE(talk(sock, std::string(kRequest) + "\n").find(R"("ok":true)"), std::string::npos);
  first.stop();

  std::ofstream(sock) << "not a socket";
  EXPECT_EQ(error_of([&] { first.start(); }),
            "Refusing to bind launch.sock: Existing launch.sock path is not a Unix domain socket");
  EXPECT_TRUE(fs::is_regular_file(sock));
  fs::remove(sock);
  fs::create_symlink("/tmp", sock);
  EXPECT_EQ(error_of([&] { first.start(); }),
            "Refusing to bind launch.sock: Existing launch.sock path is a symbolic link");
  fs::remove(sock);

  Intake intake;
  const std::string long_path = (dir / std::string(104 - dir.path().string().size(), 'x')).string();
  auto too_long = make_server(long_path, intake);
  EXPECT_EQ(error_of([&] { too_long.start(); }), "AF_UNIX launch socket path is invalid or too long: " + long_path);

  // A folder with a wider mode is narrowed; one of another user is refused.
  ::chmod(dir.path().c_str(), 0755);
  first.start();
  EXPECT_EQ(mode_of(dir.path()), 0700u);
  first.stop();
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
    EXPECT_EQ(error_of([&] { first.start(); }), "Refusing to bind launch.sock: Parent directory '" +
                                                    dir.path().string() + "' is owned by UID 65534 (expected 0)");
    ASSERT_EQ(::chown(dir.path().c_str(), 0, 0), 0);
  }
}

}  // namespace
}  // namespace quarrin::app

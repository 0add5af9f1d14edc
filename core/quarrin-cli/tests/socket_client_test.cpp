// The launcher's end of launch.sock against a fake application: replies good and bad, a reply that
// never comes, sockets and folders that are not the user's, the environment password gone from
// the launcher's process, and a Quarrin that creates its socket seconds after it was started.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "quarrin/cli/socket_client.hpp"
#include "quarrin/launch/parse.hpp"
#include "quarrin/testing/files.hpp"
#include "run_program.hpp"

namespace quarrin::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// A stand-in for Quarrin's end: accepts connections, reads each request line and answers with
// the bytes it was given (or holds the connection open, answering nothing, while `silent`; or
// answers at once, reads nothing and closes, while `unread`).
class FakeApp {
 public:
  FakeApp(const fs::path& path, std::string reply, bool silent = false, bool unread = false)
      : path_(path), reply_(std::move(reply)), silent_(silent), unread_(unread) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0)
      throw std::runtime_error("fake app cannot listen");
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeApp() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string request() {
    std::lock_guard lock(mu_);
    return request_;
  }
  std::string peer_environment() {
    std::lock_guard lock(mu_);
    return environ_;
  }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ucred cred{};
      socklen_t len = sizeof cred;
      ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len);
      std::string env;
      {
        std::ifstream in("/proc/" + std::to_string(cred.pid) + "/environ", std::ios::binary);
        env.assign(std::istreambuf_iterator<char>(in), {});
      }
      if (unread_) {
        ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        ::close(c);
        continue;
      }
      std::string line;
      char ch = 0;
      while (::recv(c, &ch, 1, 0) == 1 && ch != '\n') line += ch;
      {
        std::lock_guard lock(mu_);
        request_ = line;
        environ_ = env;
      }
      if (silent_) {
        while (!stop_) std::this_thread::sleep_for(10ms);
      } else {
        ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }

  fs::path path_;
  std::string reply_;
  bool silent_;
  bool unread_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::string request_, environ_;
};

launch::LaunchSocketWireRequest ssh_request() {
  std::vector<std::string> args{"ssh", "ops@127.0.0.1"};
  return launch::parse_cli_invocation_with_dialect("quarrin", args, std::nullopt, std::nullopt, std::nullopt);
}

// Options under which a start of Quarrin would be noticed: there is none to start.
ClientOptions nothing_to_start(const TempDir& dir) {
  ClientOptions options;
  options.self_executable = dir / "no-such-dir" / "quarrin-cli";
  options.search_path = "";
  return options;
}

std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const ClientError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(LaunchSocketClient, RepliesAsRead) {
  TempDir dir;
  const std::string sock = (dir / "launch.sock").string();
  const std::string big(kMaxReplyLine - 1 - std::string(R"({"ok":true,"message":""})").size(), 'x');
  struct Case {
    std::string label, reply;
    std::optional<bool> ok;  // none: the error below
    std::string error;
  };
  const Case cases[] = {
      {"only ok, closed without LF", R"({"ok":true})", true, ""},
      {"refusal with both texts",
       R"({"ok":false,"message":"m","error":"e","extra":[1]})"
       "\n",
       false, ""},
      {"65,536 bytes with the LF", R"({"ok":true,"message":")" + big + "\"}\n", true, ""},
      {"65,536 bytes of JSON, then LF", R"({"ok":true,"message":"x)" + big + "\"}\n", std::nullopt,
       "LaunchSocketWireResponse from launch.sock exceeds maximum permitted size (65536 bytes)"},
      {"ok twice",
       R"({"ok":true,"ok":false})"
       "\n",
       std::nullopt, "invalid LaunchSocketWireResponse JSON from launch.sock"},
      {"no ok",
       R"({"message":"hi"})"
       "\n",
       std::nullopt, "invalid LaunchSocketWireResponse JSON from launch.sock"},
      {"not UTF-8", "{\"ok\":true,\"message\":\"\xff\"}\n", std::nullopt,
       "failed reading LaunchSocketWireResponse from launch.sock"},
      {"closed at once", "", std::nullopt, "Quarrin closed launch.sock before replying"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(sock);
    FakeApp app(sock, c.reply);
    std::optional<launch::LaunchSocketWireResponse> reply;
    const std::string error = error_of([&] { reply = send_wire_request(sock, true, ssh_request()); });
    if (c.ok) {
      ASSERT_TRUE(reply) << error;
      EXPECT_EQ(reply->ok, *c.ok);
    } else {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_NE(app.request().find(R"("hostname":"127.0.0.1")"), std::string::npos) << app.request();
  }
}

TEST(LaunchSocketClient, NoReplyIsAReadFailureAfterTheTimeOut) {
  TempDir dir;
  const std::string sock = (dir / "launch.sock").string();
  FakeApp app(sock, "", /*silent=*/true);
  ClientOptions options;
  options.io_timeout = 300ms;
  EXPECT_EQ(error_of([&] { send_wire_request(sock, true, ssh_request(), options); }),
            "failed reading LaunchSocketWireResponse from launch.sock");
}

TEST(LaunchSocketClient, AnAnswerGivenUnreadIsTheReplyNotABrokenPipe) {
  TempDir dir;
  const std::string sock = (dir / "launch.sock").string();
  // Larger than the socket's buffers, so the request is still being written when the answer comes.
  auto request = ssh_request();
  request.url = SecretString(std::string(1 << 20, 'u'));
  {
    FakeApp app(sock,
                R"j({"ok":false,"error":"Unauthorized peer UID (expected 0, got 65534)"})j"
                "\n",
                /*silent=*/false, /*unread=*/true);
    launch::LaunchSocketWireResponse reply;
    ASSERT_EQ(error_of([&] { reply = send_wire_request(sock, true, request); }), "(no error)");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "Unauthorized peer UID (expected 0, got 65534)");
  }
  // With nothing said before the close, the write's failure is the error.
  fs::remove(sock);
  FakeApp app(sock, "", /*silent=*/false, /*unread=*/true);
  EXPECT_EQ(error_of([&] { send_wire_request(sock, true, request); }), "failed sending request over launch.sock");
}

TEST(LaunchSocketClient, RefusesWhatIsNotTheUsersOwnSocket) {
  TempDir dir;
  const std::string sock = (dir / "launch.sock").string();
  FakeApp app(sock, R"({"ok":true})"
                    "\n");

  // A link to the real socket: refused, and Quarrin is not started for it.
  const std::string link = (dir / "link.sock").string();
  fs::create_symlink(sock, link);
  EXPECT_EQ(error_of([&] { send_wire_request(link, false, ssh_request(), nothing_to_start(dir)); }),
            "refusing to connect: '" + link + "' is a symbolic link (expected a Unix domain socket)");

  const std::string file = (dir / "file.sock").string();
  std::ofstream(file) << "x";
  EXPECT_EQ(error_of([&] { send_wire_request(file, false, ssh_request(), nothing_to_start(dir)); }),
            "refusing to connect: '" + file + "' is not a Unix domain socket");

  // A folder reached through a link is judged by the folder itself.
  const std::string via_link = (dir / "dirlink").string();
  fs::create_directory_symlink(dir.path(), via_link);
  EXPECT_TRUE(send_wire_request(via_link + "/launch.sock", true, ssh_request()).ok);

  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  // Root may use a socket in a root folder without the sticky bit; never one of another user.
  ASSERT_EQ(::chown(sock.c_str(), 65534, 65534), 0);
  EXPECT_EQ(error_of([&] { send_wire_request(sock, false, ssh_request(), nothing_to_start(dir)); }),
            "refusing to connect to '" + sock + "': socket owned by uid 65534 (expected 0)");
  ASSERT_EQ(::chown(sock.c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
  EXPECT_EQ(error_of([&] { send_wire_request(sock, false, ssh_request(), nothing_to_start(dir)); }),
            "refusing to connect to launch.sock: parent directory '" + dir.path().string() +
                "' is owned by uid 65534 (expected 0)");
  ASSERT_EQ(::chown(dir.path().c_str(), 0, 0), 0);
}

TEST(LaunchSocketClient, RepliesDecideTheExitAndTheEnvironmentPasswordIsGone) {
  TempDir dir;
  const std::string sock = (dir / "launch.sock").string();
  const std::string canary = "canary-pw-6a1f";
  struct Case {
    std::string reply;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {R"({"ok":true,"message":"Launching SSH: ops@127.0.0.1:22"})"
       "\n",
       0, ""},
      {R"({"ok":false,"message":"m","error":"Blocked by security policy (L3): x"})"
       "\n",
       1, "quarrin: Blocked by security policy (L3): x\n"},
      {R"({"ok":false,"message":"only a message"})"
       "\n",
       1, "quarrin: only a message\n"},
      {R"({"ok":false})"
       "\n",
       1, "quarrin: launch rejected by Quarrin\n"},
  };
  for (const auto& c : cases) {
    fs::remove(sock);
    FakeApp app(sock, c.reply);
    auto run = test::run_program(QUARRIN_CLI_BINARY, "quarrin", {"--socket", sock, "ssh", "ops@127.0.0.1"}, "",
                                 test::Env().set("QUARRIN_LAUNCH_PASSWORD", canary + "\r\n"));
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.err, c.err);
    // The password went into the request, and out of the launcher's environment block before.
    EXPECT_NE(app.request().find("\"password\":\"" + canary + "\""), std::string::npos) << app.request();
    const std::string env = app.peer_environment();
    EXPECT_FALSE(env.empty());
    EXPECT_EQ(env.find(canary), std::string::npos);
    EXPECT_EQ(env.find("QUARRIN_LAUNCH_PASSWORD"), std::string::npos);
  }
}

TEST(LaunchSocketClient, StartsQuarrinAndWaitsForItsSocket) {
  TempDir dir;
  const std::string sock = (dir / "launch.sock").string();
  // A Quarrin beside the launcher that listens only three seconds after it started.
  const fs::path bin = dir / "bin";
  fs::create_directory(bin);
  fs::copy_file(fs::path(QUARRIN_CLI_TEST_DIR) / "fake_quarrin.py", bin / "Quarrin");
  fs::permissions(bin / "Quarrin", fs::perms::owner_all);
  ::setenv("QUARRIN_FAKE_SOCKET", sock.c_str(), 1);
  ::setenv("QUARRIN_FAKE_PIDFILE", (dir / "fake.pid").c_str(), 1);
  ClientOptions options;
  options.self_executable = bin / "quarrin-cli";
  options.search_path = "";
  const auto reply = send_wire_request(sock, false, ssh_request(), options);
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.message, "fake Quarrin took it");

  // Not beside the launcher: found on the search path; nowhere: not installed.
  ::setenv("QUARRIN_FAKE_DELAY", "0", 1);
  options.self_executable = dir / "elsewhere" / "quarrin-cli";
  options.search_path = "relative:" + bin.string();
  fs::remove(sock);
  EXPECT_TRUE(send_wire_request(sock, false, ssh_request(), options).ok);
  options.search_path = "relative";
  fs::remove(sock);
  EXPECT_EQ(error_of([&] { send_wire_request(sock, false, ssh_request(), options); }),
            "Quarrin is not installed (no Quarrin beside quarrin-cli or on PATH)");

  // Started, but no socket ever comes.
  fs::remove(bin / "Quarrin");
  {
    std::ofstream script(bin / "Quarrin");
    script << "#!/bin/sh\nexit 0\n";
  }
  fs::permissions(bin / "Quarrin", fs::perms::owner_all);
  options.self_executable = bin / "quarrin-cli";
  options.launch_wait = 500ms;
  EXPECT_EQ(error_of([&] { send_wire_request(sock, false, ssh_request(), options); }),
            "timed out after 0s waiting for Quarrin launch socket '" + sock + "'");
  for (const char* name : {"QUARRIN_FAKE_SOCKET", "QUARRIN_FAKE_PIDFILE", "QUARRIN_FAKE_DELAY"}) ::unsetenv(name);
}

}  // namespace
}  // namespace quarrin::cli

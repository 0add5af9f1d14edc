// quarrin-mcp: its command line, the answers of fallback mode, and the program itself between a
// client's standard streams and a real daemon.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "process.hpp"
#include "quarrin/mcp_cli/bridge.hpp"

namespace quarrin::mcp_cli {
namespace {

using namespace test;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string kBridge = QUARRIN_MCP_BINARY;
const json kNotRunning = json::parse(R"({"code":-32050,
    "message":"Quarrin is not running. Please open Quarrin first (or start quarrin-core), then retry.",
    "data":{"error_code":"daemon_not_running"}})");

std::variant<Args, std::string> parse(std::vector<std::string_view> args) { return parse_args(args); }
std::string error_of(std::vector<std::string_view> args) {
  auto r = parse(std::move(args));
  return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "";
}

TEST(BridgeArgs, OptionsAndErrors) {
  const Args plain = std::get<Args>(parse({}));
  EXPECT_EQ(plain.socket, default_socket_path());
  EXPECT_FALSE(plain.auto_launch || plain.help || plain.version);
  EXPECT_EQ(std::get<Args>(parse({"--socket", " /a/b.sock ", "--socket=--socket=/c.sock"})).socket, "/c.sock");
  EXPECT_TRUE(std::get<Args>(parse({"--auto-launch", "-V"})).auto_launch);
  EXPECT_EQ(error_of({"--socket"}), "missing value for --socket <path>");
  EXPECT_EQ(error_of({"--socket", "  "}), "--socket path cannot be empty");
  EXPECT_EQ(error_of({"--socket="}), "--socket path cannot be empty");
  EXPECT_EQ(error_of({"--socket=--socket= "}), "--socket path cannot be empty");
  EXPECT_EQ(error_of({"-h", "--bogus"}), "unknown argument '--bogus'. Use --help for usage.");
  EXPECT_EQ(error_of({"--socketx"}), "unknown argument '--socketx'. Use --help for usage.");
}

TEST(BridgeArgs, DefaultSocketFollowsTheDaemonsDataDirectory) {
  const auto run_with = [](const Env& env) { return run_program(kBridge, {"--help"}, "", env).out; };
  EXPECT_NE(run_with({{"XDG_DATA_HOME", "/x/data"}}).find("(default: /x/data/Quarrin/mcp.sock)"), std::string::npos);
  EXPECT_NE(
      run_with({{"-XDG_DATA_HOME", ""}, {"HOME", "/home/q"}}).find("(default: /home/q/.local/share/Quarrin/mcp.sock)"),
      std::string::npos);
  EXPECT_NE(run_with({{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/q"}})
                .find("(default: /home/q/.local/share/Quarrin/mcp.sock)"),
            std::string::npos);
}

TEST(BridgeFallback, AnswersEveryRequestItself) {
  struct Case {
    std::string line;
    std::optional<json> reply;  // none: no output
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})",
       json{{"jsonrpc", "2.0"}, {"id", 7}, {"error", kNotRunning}}},
      {R"({"jsonrpc":"2.0","id":"a","method":"x"})", json{{"jsonrpc", "2.0"}, {"id", "a"}, {"error", kNotRunning}}},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"x"})", json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", kNotRunning}}},
      {R"({"jsonrpc":"2.0","id":null,"method":"x"})",
       json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", kNotRunning}}},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt},
      {R"({"jsonrpc":"2.0"})", json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", kNotRunning}}},
      {"not json", json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", kNotRunning}}},
      {"42", json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", kNotRunning}}},
      {"[]", std::nullopt},
      {R"([{"method":"n"},{"method":"m"}])", std::nullopt},
      {R"([{"jsonrpc":"2.0","id":1,"method":"a"},{"jsonrpc":"2.0","method":"n"},3])",
       json::array({json{{"jsonrpc", "2.0"}, {"id", 1}, {"error", kNotRunning}},
                    json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", kNotRunning}}})},
  };
  for (const auto& c : cases) {
    const auto reply = daemon_not_running_reply(c.line);
    ASSERT_EQ(reply.has_value(), c.reply.has_value()) << c.line;
    if (reply) {
      EXPECT_EQ(json::parse(*reply), *c.reply) << c.line;
    }
  }
  // Key order as the envelope writes it.
  EXPECT_EQ(*daemon_not_running_reply(R"({"id":7,"method":"m"})"),
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32050,"message":"Quarrin is not running. Please open Quarrin )"
            R"(first (or start quarrin-core), then retry.","data":{"error_code":"daemon_not_running"}}})");
}

TEST(BridgeProgram, UsageVersionAndFallbackStreams) {
  EXPECT_EQ(run_program(kBridge, {"-V"}, "").out, "quarrin-mcp 0.8.2\n");
  const ProgramRun help = run_program(kBridge, {"--help", "-V"}, "");
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("quarrin-mcp 0.8.2 \xE2\x80\x94 Stdio-to-UDS MCP bridge for Quarrin\n\nUSAGE:\n"));
  EXPECT_TRUE(help.out.ends_with("\t-h, --help        Print this help message\n"));
  const ProgramRun bad = run_program(kBridge, {"-h", "--x"}, "");
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "quarrin-mcp: unknown argument '--x'. Use --help for usage.\n");
  EXPECT_EQ(bad.out, "");

  TempDir dir;
  const std::string missing = (dir / "none.sock").string();
  const ProgramRun fallback = run_program(
      kBridge, {"--socket", missing},
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}\n\n  \n{\"jsonrpc\":\"2.0\",\"method\":\"n\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}");
  EXPECT_EQ(fallback.status, 0) << fallback.err;
  EXPECT_EQ(fallback.err, "");
  const auto nl = fallback.out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(json::parse(fallback.out.substr(0, nl))["id"], 1);
  EXPECT_EQ(json::parse(fallback.out.substr(nl + 1))["id"], 2);
  EXPECT_TRUE(fallback.out.ends_with("}\n"));

  const ProgramRun broken =
      run_program(kBridge, {"--socket", missing},
                  "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"a\"}\n{\"x\":\"\xff\"}\n{\"id\":3}\n");
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(json::parse(broken.out)["id"], 1);
  EXPECT_EQ(broken.err, "quarrin-mcp: fallback stdio error: stream did not contain valid UTF-8\n");
}

TEST(BridgeProgram, ProxiesLinesToTheDaemonAndRelaysItsAnswers) {
  TempDir dir;
  const auto data = dir / "data";
  Daemon daemon(data, {"--mcp-disabled"});
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  // The last line has no line feed; the end of input half-closes and the answers still come.
  const ProgramRun run = run_program(
      kBridge, {"--socket", (data / "mcp.sock").string()},
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"clientInfo\":{\"name\":\"cli\"}}}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
      "[{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"},{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/list\"}]");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const auto nl = run.out.find('\n');
  ASSERT_NE(nl, std::string::npos) << run.out;
  EXPECT_EQ(json::parse(run.out.substr(0, nl))["result"]["serverInfo"]["name"], "Quarrin");
  const json batch = json::parse(run.out.substr(nl + 1));
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[1]["result"]["tools"].size(), 11u);
  EXPECT_LT(run.took, 5s);  // the daemon closed the connection; no waiting out the grace period
}

TEST(BridgeProgram, DaemonGoingAwayEndsTheSessionCleanly) {
  TempDir dir;
  const auto data = dir / "data";
  auto daemon = std::make_unique<Daemon>(data, std::vector<std::string>{"--mcp-disabled"});
  ASSERT_TRUE(daemon->ready()) << daemon->log();
  // Standard input stays open (a pipe nobody closes); the daemon's exit ends the bridge.
  int keep[2];
  ASSERT_EQ(::pipe(keep), 0);
  std::thread stop([&] {
    std::this_thread::sleep_for(300ms);
    daemon->stop();
  });
  const ProgramRun run = run_program(
      "/bin/sh",
      {"-c", "exec " + kBridge + " --socket " + (data / "mcp.sock").string() + " < /dev/fd/" + std::to_string(keep[0])},
      "");
  stop.join();
  ::close(keep[0]);
  ::close(keep[1]);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
}

// A daemon stopping with the bridge still in its accept queue resets the connection rather than
// closing it; for the client that is the same end.
TEST(BridgeProgram, ADaemonStoppingBeforeItAcceptsEndsTheSessionCleanly) {
  TempDir dir;
  const std::string path = (dir / "mcp.sock").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  int keep[2];
  ASSERT_EQ(::pipe(keep), 0);
  std::thread stop([&] {
    // Readable once a connection waits to be accepted: then the listener goes without accepting.
    pollfd p{listener, POLLIN, 0};
    (void)::poll(&p, 1, 60'000);
    ::close(listener);
  });
  const ProgramRun run = run_program(
      "/bin/sh", {"-c", "exec " + kBridge + " --socket " + path + " < /dev/fd/" + std::to_string(keep[0])}, "");
  stop.join();
  ::close(keep[0]);
  ::close(keep[1]);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
}

// A listening socket at `path` in a child process that runs as `uid` from its listen on (the
// credentials a client sees), bound while the child was still root so that the file is root's.
// It counts the bytes it is sent over one connection and writes the figure to `counted`.
class Listener {
 public:
  Listener(const std::string& path, uid_t uid) {
    int ready[2], count[2];
    if (::pipe(ready) != 0 || ::pipe(count) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
      if (uid != ::geteuid() && ::setresuid(uid, uid, uid) != 0) ::_exit(4);
      if (::listen(fd, 4) != 0) ::_exit(5);
      (void)!::write(ready[1], "r", 1);
      const int c = ::accept(fd, nullptr, nullptr);
      long n = 0;
      char buf[256];
      for (ssize_t got; c >= 0 && (got = ::read(c, buf, sizeof buf)) > 0;) n += got;
      (void)!::write(count[1], &n, sizeof n);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(count[1]);
    char r = 0;
    ok_ = ::read(ready[0], &r, 1) == 1;
    ::close(ready[0]);
    counted_ = count[0];
  }
  ~Listener() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(counted_);
  }
  bool ok() const { return ok_; }
  // The bytes that reached it, once its one connection has ended.
  long bytes_received() const {
    long n = -1;
    return ::read(counted_, &n, sizeof n) == sizeof n ? n : -1;
  }

 private:
  pid_t pid_ = -1;
  int counted_ = -1;
  bool ok_ = false;
};

// With no home at all the default socket is /tmp/quarrin-mcp.sock, a name any local user can
// take first; so can a link or a socket in a folder of another user. The bridge refuses each
// before it writes a byte, and says so, instead of answering as though Quarrin were not running.
TEST(BridgeProgram, RefusesASocketAnotherUserCouldHaveMade) {
  const std::string request = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}\n";
  const auto refused = [&](const std::string& program, const std::vector<std::string>& args, const Env& env = {}) {
    const ProgramRun run = run_program(program, args, request, env);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, "");  // no fallback answer either
    return run.err;
  };
  TempDir dir;
  const std::string sock = (dir / "mcp.sock").string();
  const std::string link = (dir / "link.sock").string();
  const std::string file = (dir / "file.sock").string();
  std::filesystem::create_symlink(sock, link);
  std::ofstream(file) << "x";
  EXPECT_EQ(refused(kBridge, {"--socket", link}),
            "quarrin-mcp: refusing to connect: '" + link + "' is a symbolic link (expected a Unix domain socket)\n");
  EXPECT_EQ(refused(kBridge, {"--socket", file}),
            "quarrin-mcp: refusing to connect: '" + file + "' is not a Unix domain socket\n");

  if (::geteuid() != 0) GTEST_SKIP() << "sockets of another user need root to make";
  {
    // Another user listening on a socket file of this user's: only its credentials tell.
    Listener other(sock, 65534);
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(refused(kBridge, {"--socket", sock}),
              "quarrin-mcp: refusing to relay MCP traffic to '" + sock + "': peer uid 65534 (expected 0)\n");
    EXPECT_EQ(other.bytes_received(), 0);
  }
  std::filesystem::remove(sock);
  {
    Listener own(sock, 0);
    ASSERT_TRUE(own.ok());
    ASSERT_EQ(::chown(sock.c_str(), 65534, 65534), 0);
    EXPECT_EQ(refused(kBridge, {"--socket", sock, "--auto-launch"}),
              "quarrin-mcp: refusing to connect to '" + sock + "': socket owned by uid 65534 (expected 0)\n");
    ASSERT_EQ(::chown(sock.c_str(), 0, 0), 0);
    ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
    EXPECT_EQ(refused(kBridge, {"--socket", sock}), "quarrin-mcp: refusing to connect to mcp.sock: parent directory '" +
                                                        dir.path().string() + "' is owned by uid 65534 (expected 0)\n");
    ASSERT_EQ(::chown(dir.path().c_str(), 0, 0), 0);
  }

  // The shared fallback itself, for a user with neither HOME nor an account record, against a
  // socket another user left there. Skipped when the name is taken already.
  const std::string fallback = "/tmp/quarrin-mcp.sock";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is needed to run as another uid";
  {
    Listener planted(fallback, 0);
    if (!planted.ok()) GTEST_SKIP() << fallback << " exists already";
    ASSERT_EQ(::chown(fallback.c_str(), 65534, 65534), 0);
    const std::string no_account = "54321";  // no passwd entry on a test machine
    EXPECT_EQ(refused("/usr/bin/setpriv", {"--reuid=" + no_account, "--regid=" + no_account, "--clear-groups", kBridge},
                      {{"-HOME", ""}, {"-XDG_DATA_HOME", ""}}),
              "quarrin-mcp: refusing to connect to '" + fallback + "': socket owned by uid 65534 (expected " +
                  no_account + ")\n");
  }
  std::filesystem::remove(fallback);
}

TEST(BridgeProgram, AutoLaunchStartsTheApplicationAndWaitsForIt) {
  TempDir dir;
  const auto data = dir / "data";
  const auto bin = dir / "bin";
  std::filesystem::create_directories(bin);
  // The application stands in: it starts the daemon, as the real one does, and leaves its pid.
  {
    std::ofstream app(bin / "Quarrin");
    app << "#!/bin/sh\necho $$ > " << (dir / "app.pid").string() << "\nexec " << QUARRIN_CORE_BINARY << " --data-dir "
        << data.string() << " --no-watchdog --mcp-disabled\n";
  }
  std::filesystem::permissions(bin / "Quarrin", std::filesystem::perms::owner_all);
  const Env env{{"PATH", bin.string() + ":/usr/bin:/bin"}};
  const ProgramRun run = run_program(kBridge, {"--auto-launch", "--socket", (data / "mcp.sock").string()},
                                     "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n", env);
  std::ifstream pid_file(dir / "app.pid");
  pid_t app = 0;
  pid_file >> app;
  if (app > 0) {
    // Not our child (the bridge started it in a session of its own): stopped by its pid, and
    // waited for before its directory goes.
    ::kill(app, SIGTERM);
    for (int i = 0; i < 1000 && ::kill(app, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(json::parse(run.out), json::parse(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
  EXPECT_GT(app, 0);

  // With nothing to start, the bridge gives up after its 5 s and answers by itself.
  const ProgramRun alone =
      run_program(kBridge, {"--auto-launch", "--socket", (dir / "none.sock").string()},
                  "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"ping\"}\n", {{"PATH", "/nonexistent"}});
  EXPECT_EQ(alone.status, 0);
  EXPECT_EQ(json::parse(alone.out)["error"]["code"], -32050);
  EXPECT_GE(alone.took, 4900ms);
}

}  // namespace
}  // namespace quarrin::mcp_cli

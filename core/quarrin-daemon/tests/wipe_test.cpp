// Secrets leave nothing in freed memory: a canary (a password, a token, a key's private lines)
// is searched for in every buffer the program frees while the daemon's code handles it, from the
// socket read through parsing and dispatch to the last use. This program replaces operator new
// and delete for that (canary_allocator.hpp), so it has these tests alone.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "canary_allocator.hpp"
#include "quarrin/base/secret.hpp"
#include "quarrin/base/uuid.hpp"
#include "quarrin/daemon/config.hpp"
#include "quarrin/daemon/gui_hub.hpp"
#include "quarrin/daemon/lifecycle.hpp"
#include "quarrin/daemon/server.hpp"
#include "quarrin/ssh/host_key.hpp"
#include "quarrin/ssh/manager.hpp"
#include "quarrin/ssh/private_key.hpp"
#include "quarrin/ssh/text.hpp"
#include "support.hpp"
#include "support/sshd_fixture.hpp"

namespace quarrin::daemon {
namespace {

using namespace test;
using ssh::testing::Sshd;
namespace fs = std::filesystem;

class AcceptAll : public ssh::HostKeyApprover {
 public:
  rt::awaitable<bool> approve_host_key(ssh::HostKeyQuestion) override { co_return true; }
};

// A canary long enough to live on the heap, different in every run.
std::string fresh_canary() { return "canary-" + random_hex(16); }

// One frame's payload read straight into `out`, without the heap; 0 when none came.
std::size_t read_frame_on_stack(int fd, char* out, std::size_t capacity) {
  const auto read_exact = [&](char* p, std::size_t n) {
    while (n > 0) {
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 10'000) <= 0) return false;
      const ssize_t got = ::read(fd, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  };
  unsigned char h[12];
  if (!read_exact(reinterpret_cast<char*>(h), sizeof h)) return 0;
  const std::size_t len = (std::size_t(h[8]) << 24) | (std::size_t(h[9]) << 16) | (std::size_t(h[10]) << 8) | h[11];
  if (len == 0 || len > capacity || !read_exact(out, len)) return 0;
  return len;
}

// Runs `make` with the search paused: for the test's own copies of the canary.
template <class F>
auto paused(F make) {
  canary::Paused pause;
  return make();
}

// The daemon's gui.sock with the real router, in process.
class Wiping : public RuntimeTest {
 protected:
  void SetUp() override {
    state->data_dir = dir.path();
    state->storage = storage::Storage::open((dir / "quarrin.db").string());
    state->hub = std::make_shared<GuiHub>();
  }
  void TearDown() override {
    if (accept_started) {
      shutdown_tx.send(true);
      (void)run(accept.join_for(10s));
    }
    if (state->session_manager) run(state->session_manager->close_all());
  }

  void serve() {
    auto [tx, rx] = rt::watch::channel<bool>(false);
    shutdown_tx = tx;
    state->shutdown_tx = tx;
    accept = spawn_gui_accept_loop(rt.executor(), bind_unix_socket_0600(sock), state, rx);
    accept_started = true;
  }
  AppClient attach() {
    AppClient app(sock);
    EXPECT_TRUE(app.connected());
    EXPECT_TRUE(eventually([&] { return state->hub->client_count() == 1; }));
    return app;
  }
  // Ends the connection and waits until the daemon let go of it, its read buffer included.
  void detach(AppClient& app) {
    app.close();
    EXPECT_TRUE(eventually([&] { return state->hub->client_count() == 0; }));
  }
  // A request frame built and sent without searching the test's own copies of the canary.
  static void send_paused(AppClient& app, std::string text) {
    canary::Paused paused;
    app.send_frame(0x01, 0, text);
    secure_wipe(text);
  }

  TempDir dir;
  fs::path sock = dir / "gui.sock";
  std::shared_ptr<DaemonState> state = std::make_shared<DaemonState>();
  ShutdownSender shutdown_tx;
  rt::JoinHandle<void> accept;
  bool accept_started = false;
};

// An unsaved host's password, from the request frame to the login and the session's end.
TEST_F(Wiping, AnInlinePasswordFromTheSocketToTheLogin) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  auto verifier =
      std::make_shared<ssh::KnownHostsVerifier>(ssh::KnownHostsStore::in_memory(), std::make_shared<AcceptAll>());
  state->session_manager =
      std::make_shared<ssh::SessionManager>(rt.executor(), state->hub, verifier, ssh::SessionManagerConfig{});
  serve();
  const std::string& password = Sshd::password();
  canary::Armed armed(password);
  std::string request = paused([&] {
    return R"({"jsonrpc":"2.0","id":1,"method":"sessions.open_ephemeral","params":{"target":{"hostname":")" +
           sshd.address() + R"(","port":)" + std::to_string(sshd.port()) + R"(,"username":")" +
           std::string(Sshd::kUser) + R"(","auth_type":"password"},"secret":{"password":")" + password + R"("}}})";
  });
  AppClient app = attach();
  send_paused(app, std::move(request));
  auto opened = app.await_response(1);
  ASSERT_TRUE(opened && opened->contains("result")) << (opened ? opened->dump() : "no answer");
  app.send_request(2, "sessions.close", nlohmann::json{{"session_id", (*opened)["result"]["session_id"]}});
  EXPECT_TRUE(app.await_response(2));
  detach(app);
  EXPECT_EQ(armed.found(), 0u) << armed.report();
}

// Requests that carry a secret and fail somewhere on the way: unreadable JSON, a field given
// twice, params of the wrong shape, params by position, methods this build lacks, and a frame
// cut short.
TEST_F(Wiping, RequestsThatFailOnTheWay) {
  serve();
  const std::string secret = fresh_canary();
  canary::Armed armed(secret);
  const std::string target = R"({"hostname":"db.example","username":"ops","auth_type":"password"})";
  struct Case {
    std::string request;
    nlohmann::json id;
  };
  std::vector<Case> cases = paused([&] {
    return std::vector<Case>{
        {R"({"jsonrpc":"2.0","id":1,"method":"sessions.open_ephemeral","params":{"secret":{"password":")" + secret +
             R"("}},})",
         nullptr},
        {R"({"jsonrpc":"2.0","id":2,"method":"sessions.open_ephemeral","params":{"secret":{"password":")" + secret +
             R"("},"secret":{"password":")" + secret + R"("}}})",
         nullptr},
        {R"({"jsonrpc":"2.0","id":3,"method":"sessions.open_ephemeral","params":{"secret":{"password":")" + secret +
             R"("},"target":5}})",
         3},
        {R"({"jsonrpc":"2.0","id":4,"method":"sessions.open_ephemeral","params":[)" + target +
             R"(,null,null,{"password":")" + secret + R"("}]})",
         4},
        {R"({"jsonrpc":"2.0","id":5,"method":"core.configure_mcp","params":{"token":")" + secret + R"("}})", 5},
        {R"({"jsonrpc":"2.0","id":6,"method":"mcp.rotate_token","params":{"token":")" + secret + R"("}})", 6},
        {R"({"jsonrpc":"2.0","id":7,"method":"no.such.method","params":{"token":")" + secret + R"("}})", 7},
    };
  });
  AppClient app = attach();
  for (const auto& c : cases) {
    send_paused(app, c.request);
    auto answer = app.await_response(c.id);
    ASSERT_TRUE(answer && answer->contains("error")) << c.id << ": " << (answer ? answer->dump() : "no answer");
  }
  // A request frame whose payload stops halfway, the secret in the half that came.
  {
    canary::Paused pause;
    std::string frame = frame_bytes(0x01, 0, 0,
                                    R"({"jsonrpc":"2.0","id":8,"method":"sessions.open_ephemeral","params":)"
                                    R"({"secret":{"password":")" +
                                        secret + std::string(200, ' '));
    frame.resize(frame.size() - 200);
    app.send_raw(frame);
    cases.clear();
  }
  detach(app);
  EXPECT_EQ(armed.found(), 0u) << armed.report();
}

// A password in a link handed to launch.parse: parsed and answered (the answer carries it back
// to the application), or refused; nothing of it stays in the daemon once answered.
TEST_F(Wiping, ALaunchLinkPasswordAfterTheAnswer) {
  serve();
  const std::string secret = fresh_canary();
  canary::Armed armed(secret);
  std::vector<std::string> requests = paused([&] {
    return std::vector<std::string>{
        R"({"jsonrpc":"2.0","id":1,"method":"launch.parse","params":{"url":"ssh://ops:)" + secret +
            R"(@db.example:2222/var/log?badge=Lab"}})",
        R"({"jsonrpc":"2.0","id":2,"method":"launch.parse","params":{"url":"rdp://ops:)" + secret + R"(@bad host"}})",
        R"({"jsonrpc":"2.0","id":3,"method":"launch.parse","params":{"program":"plink","args":["-pw",")" + secret +
            R"(","ops@db.example"]}})",
    };
  });
  AppClient app = attach();
  // The answers are read onto the stack: a heap copy of the test's would be found when freed.
  char answer[16384];
  for (std::size_t i = 0; i < requests.size(); ++i) {
    send_paused(app, std::move(requests[i]));
    const std::size_t n = read_frame_on_stack(app.fd(), answer, sizeof answer);
    ASSERT_GT(n, 0u) << i;
    const std::string_view text(answer, n);
    EXPECT_NE(text.find("\"id\":" + std::to_string(i + 1)), std::string_view::npos) << i;
    EXPECT_NE(text.find(i == 1 ? "\"error\"" : "\"result\""), std::string_view::npos) << i;
  }
  secure_wipe(answer, sizeof answer);
  {
    canary::Paused pause;
    requests.clear();
  }
  detach(app);
  EXPECT_EQ(armed.found(), 0u) << armed.report();
}

// A link's password percent-encoded, in every form of link that carries one: the decoded
// password leaves no copy behind, whether the link is read or refused.
TEST_F(Wiping, APercentEncodedLinkPasswordInEveryForm) {
  serve();
  const std::string secret = fresh_canary();
  canary::Armed armed(secret);
  std::vector<std::string> requests = paused([&] {
    // The canary's '-' encoded: the request itself never holds the canary as it is.
    std::string encoded = secret;
    encoded.replace(encoded.find('-'), 1, "%2D");
    const std::string p = encoded + "%21";
    const std::vector<std::string> links{
        "ssh://ops:" + p + "@db.example:2222/var/log",
        "sftp://ops:" + p + "@db.example/srv",
        "ssh://db.example?user=ops&password=" + p,
        "ssh://ops@db.example?pwd=" + p,
        "ssh://ops:" + p + "@db.example?password=" + p,
        "rdp://ops:" + p + "@win.example",
        "rdp://full%20address=s:win.example&username=s:ops&password=s:" + p,
        "rdp://full%20address=s:win.example;password=s:" + p + ";username=s:ops",
        "rdp://:3390?host=192.0.2.20&password=" + p,
        "quarrin://ssh/ops:" + p + "@db.example:2222",
        "quarrin://ssh?host=db.example&user=ops&password=" + p,
        "quarrin://rdp?full%20address=s:win.example;password=s:" + p,
        "mobaxterm://rdp/ops:" + p + "@win.example?x=1",
        "putty://ops:" + p + "@db.example",
        "winscp-sftp://ops:" + p + "@db.example",
        "brisle://connect/123456789?passcode=" + p,
        "brisle://connect/" + p,
        "brisle://assist/" + p,
        "brisle://forward/" + p + "?port=22",
        "quarrin://brisle/" + p,
        "quarrin://brisle/ssh/" + p,
        "quarrin://brisle/connect/" + p,
        "jms://%7B%22host%22:%22db.example%22,%22username%22:%22ops%22,%22password%22:%22" + p + "%22%7D",
    };
    std::vector<std::string> out;
    for (std::size_t i = 0; i < links.size(); ++i) {
      out.push_back(R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 1) +
                    R"(,"method":"launch.parse","params":{"url":")" + links[i] + R"("}})");
    }
    return out;
  });
  AppClient app = attach();
  char answer[16384];
  for (std::size_t i = 0; i < requests.size(); ++i) {
    send_paused(app, std::move(requests[i]));
    const std::size_t n = read_frame_on_stack(app.fd(), answer, sizeof answer);
    ASSERT_GT(n, 0u) << i;
    EXPECT_NE(std::string_view(answer, n).find("\"id\":" + std::to_string(i + 1)), std::string_view::npos) << i;
  }
  secure_wipe(answer, sizeof answer);
  {
    canary::Paused pause;
    requests.clear();
  }
  detach(app);
  EXPECT_EQ(armed.found(), 0u) << armed.report();
}

// The MCP token from the command line or the environment, into the daemon's configuration.
TEST(WipingConfig, TheMcpTokenOfTheCommandLine) {
  const std::string token = fresh_canary();
  canary::Armed armed(token);
  {
    std::optional<std::string> arg = paused([&] { return "--mcp-token=" + token; });
    std::vector<std::string_view> args{"--no-watchdog", *arg};
    auto parsed = parse_cli_args(args);
    ASSERT_TRUE(std::holds_alternative<CliArgs>(parsed));
    DaemonConfig config = DaemonConfig::from_cli_args(std::get<CliArgs>(parsed), SecretString(token));
    EXPECT_EQ(config.mcp_token.view(), token);
    canary::Paused pause;
    arg.reset();
  }
  EXPECT_EQ(armed.found(), 0u) << armed.report();
}

// A proxy password with escapes, decoded as the proxy address reader takes it.
TEST(WipingConfig, AProxyPasswordThroughPercentDecoding) {
  const std::string password = fresh_canary() + "+/:";
  canary::Armed armed(password);
  {
    std::string escaped = paused([&] { return password.substr(0, password.size() - 3) + "%2B%2F%3A"; });
    const SecretString decoded = SecretString::take(ssh::percent_decode(escaped));
    EXPECT_EQ(decoded.view(), password);
  }
  EXPECT_EQ(armed.found(), 0u) << armed.report();
}

// A PuTTY key's private lines, collected line by line while the key is decoded.
TEST(WipingConfig, ThePrivateLinesOfAPuttyKey) {
  QUARRIN_NEED_PEER(::access("/usr/bin/puttygen", X_OK) != 0 ? "putty-tools is not installed" : "");
  TempDir tmp;
  const fs::path ppk = tmp / "key.ppk";
  ASSERT_EQ(ssh::testing::run_program({"/usr/bin/puttygen", "-q", "-t", "rsa", "-b", "2048", "-O", "private", "-o",
                                       ppk.string(), "--new-passphrase", "/dev/null"}),
            0);
  // Read without the heap: a copy freed before arming would stay there for whatever reuses it.
  char raw[16384];
  const int fd = ::open(ppk.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const ssize_t n = ::read(fd, raw, sizeof raw);
  ::close(fd);
  ASSERT_GT(n, 0);
  const std::string_view file(raw, static_cast<std::size_t>(n));
  const auto at = file.find("Private-Lines: ");
  ASSERT_NE(at, std::string_view::npos);
  const auto line = file.find('\n', at) + 1;
  const std::string_view first_private_line = file.substr(line, file.find_first_of("\r\n", line) - line);
  ASSERT_GE(first_private_line.size(), 64u);
  {
    canary::Armed armed(first_private_line);
    const SecretString text = paused([&] { return SecretString(file); });
    { ssh::PrivateKey key = ssh::decode_private_key(text, std::nullopt); }
    EXPECT_EQ(armed.found(), 0u) << armed.report();
  }
  secure_wipe(raw, sizeof raw);
}

}  // namespace
}  // namespace quarrin::daemon

// The JumpServer token exchange against a real bastion stand-in on loopback: HTTPS with the test's
// own CA (loopback admitted only through allow_loopback_for_testing) and plain HTTP. The client
// configuration and the RDP file resolve; a redirect, an announced 300000 bytes, an endless body
// and a second pending token are refused; names and numbers that lead to the local machine are
// refused before anything is sent, and a pinned request never connects elsewhere. Through the
// intake, the resolved target waits in the Launch Guard a second time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "quarrin/app/async/async.hpp"
#include "quarrin/app/launch/jump_server_exchange.hpp"
#include "quarrin/app/launch_input/launch_url_parser.hpp"
#include "quarrin/app/net/http_client.hpp"
#include "quarrin/app/settings_file/settings_store.hpp"
#include "quarrin/app/launch/launch_coordinator.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/testing/peers.hpp"
#include "store_support.hpp"
#include "launch_reads.hpp"

namespace quarrin::app {
namespace {

namespace fs = std::filesystem;
namespace J = JumpServerClient;

// The macro has to expand to a string literal, because the path is joined to it by literal
// concatenation at compile time.
const char* kServer = QUARRIN_SOURCE_DIR "/app/QuarrinCore/tests/support/jumpserver_server.py";

// A missing file reads as an empty string, so a log that nobody has written yet simply has size 0.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One Python server process. The port stays 0 until the child has published it, and the fixture
// takes a port above 0 as the sign that the server is up.
struct Bastion {
  pid_t pid = -1;
  int port = 0;
  fs::path log;

  void start(const fs::path& dir, const std::string& name, bool tls) {
    const fs::path port_file = dir / (name + ".port");
    log = dir / (name + ".log");
    // Built before the fork so that the child inherits the strings: argv holds only pointers into
    // them, and they must live until execvp.
    std::vector<std::string> args = {"python3", kServer, "--port-file", port_file.string(), "--log", log.string()};
    if (tls) args.insert(args.end(), {"--cert", (dir / "server.pem").string(), "--key", (dir / "server.key").string()});
    pid = ::fork();
    // The child must never return into the test program. If execvp fails it leaves through _exit,
    // which skips the parent's exit handlers and buffered output; 127 is the shell's code for a
    // command not found.
    if (pid == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("python3", argv.data());
      ::_exit(127);
    }
    // Waits at most 2000 × 10 ms, about 20 seconds, for the child to write its port file. If the
    // file never appears, the port stays 0.
    for (int i = 0; i < 2000 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (fs::exists(port_file)) port = std::stoi(read_file(port_file));
  }
  void stop() {
    // The guard matters because kill with -1 would signal every process this user may signal.
    // Setting pid back to -1 after the child is reaped turns a second stop into a no-op.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  // Uses the numeric address rather than a host name, which matches the IP entry in the server
  // certificate.
  std::string url(const std::string& scheme, const std::string& path = "/") const {
    return scheme + "://127.0.0.1:" + std::to_string(port) + path;
  }
};

using launch_reads::error_text;

// The two servers are static, so the tests of a suite share them. JumpServerIntake inherits the
// suite functions, so its own run starts the servers again after the first suite has stopped them.
class JumpServerExchange : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps two test programs running at once out of each other's folder.
    dir_ = fs::temp_directory_path() / ("quarrin-jms-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // Makes a CA, then a server certificate signed by it. The subjectAltName entry is needed
    // because clients check a numeric host against an IP entry, not the common name. The steps are
    // chained with &&, so one failure fails the whole script.
    const std::string script =
        "cd '" + dir_.string() +
        "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj /CN=quarrin-test-ca >/dev/null 2>&1 && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 >/dev/null 2>&1 && "
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf >/dev/null 2>&1";
    ready_ = std::system(script.c_str()) == 0;
    if (!ready_) return;
    https_.start(dir_, "https", true);
    http_.start(dir_, "http", false);
    ready_ = https_.port > 0 && http_.port > 0;
  }
  static void TearDownTestSuite() {
    // The servers go first, since their logs and key files lie in the folder that is removed last.
    https_.stop();
    http_.stop();
    fs::remove_all(dir_);
  }
  // Runs before each test, so when the set-up failed each one gets the reason; an empty text
  // stands for a bastion that is ready.
  void SetUp() override { QUARRIN_NEED_PEER(ready_ ? "" : "openssl or python3 could not start the test bastion"); }

  // Reads dir_ when called, so it is only useful after SetUpTestSuite has run. The extra CA is
  // what makes the self-made server certificate verifiable.
  static J::ExchangeOptions loopback() {
    J::ExchangeOptions o;
    o.allow_loopback_for_testing = true;
    o.extra_ca_file = dir_ / "ca.pem";
    return o;
  }
  // The default for o is evaluated at each call, not once at start-up, so it sees the folder made
  // by the suite. The fixed token T0K is the text the tests look for in the server log.
  static ExternalLaunchRequest exchange(const std::string& endpoint, std::optional<std::string> hint = std::nullopt,
                                        J::ExchangeOptions o = loopback()) {
    return J::resolve(endpoint, SecretString("T0K"), hint, false, o);
  }

  static inline fs::path dir_;
  static inline bool ready_ = false;
  static inline Bastion https_, http_;
};

TEST_F(JumpServerExchange, ClientConfigurationAndRdpFileResolve) {
  auto r = exchange(https_.url("https"));
  // This refers into r, so it must not be used after r is assigned the RDP result further down.
  const auto& ssh = std::get<EphemeralSshLaunchSpec>(r.payload);
  EXPECT_EQ(ssh.hostname, "10.20.30.40");
  EXPECT_EQ(ssh.port, 2222);
  EXPECT_EQ(ssh.username, "ops");
  EXPECT_EQ(ssh.password, SecretString("pw"));
  EXPECT_EQ(ssh.badge_label, "JumpServer");
  EXPECT_EQ(r.raw_summary, "JumpServer (127.0.0.1)");
  EXPECT_EQ(r.target_host_for_trust, "10.20.30.40");
  // The default path, and the token in both headers (the server refuses anything else).
  EXPECT_NE(read_file(https_.log).find("/api/v1/authentication/connection-token/client-config/\tT0K"),
            std::string::npos);

  // The hint is given here in capitals and below in small letters; both lead to the RDP file.
  r = exchange(https_.url("https"), "RDP");
  EXPECT_EQ(std::get<EphemeralRdpLaunchSpec>(r.payload).hostname, "win.example");
  EXPECT_EQ(std::get<EphemeralRdpLaunchSpec>(r.payload).badge_label, "JumpServer");
  EXPECT_NE(r.risk, ExternalLaunchRisk::High);
  // Over plain HTTP the same file is taken and rated high.
  r = exchange(http_.url("http"), "rdp");
  EXPECT_EQ(std::get<EphemeralRdpLaunchSpec>(r.payload).port, 3390);
  EXPECT_EQ(r.risk, ExternalLaunchRisk::High);
  // The reason for plain HTTP comes after whatever reasons the file itself gave, hence back().
  EXPECT_EQ(r.risk_reasons.back(), "Resolved over unencrypted HTTP JumpServer endpoint");

  // Without the test's permission the loopback bastion is never asked.
  const auto before = read_file(https_.log).size();
  // The CA is still supplied and only the loopback permission is left out, so the refusal comes
  // from the address check and not from the certificate.
  EXPECT_EQ(error_text([] {
              J::ExchangeOptions o;
              o.extra_ca_file = dir_ / "ca.pem";
              exchange(https_.url("https"), std::nullopt, o);
            }),
            "External launch blocked: Loopback IPv4 endpoint '127.0.0.1' is blocked (SSRF defense)");
  EXPECT_EQ(read_file(https_.log).size(), before);
  // A token made only of spaces counts as empty.
  EXPECT_EQ(error_text([] { J::resolve(https_.url("https"), SecretString("  "), std::nullopt, false, loopback()); }),
            ExternalLaunchError::jump_server_resolve_failed("JumpServer connection token is empty").what());
}

TEST_F(JumpServerExchange, RedirectsSizesAndNestedTokensAreRefused) {
  // The path selects how the server misbehaves. The 302 is reported as an error that names the
  // host without its port, and the redirect is not followed.
  EXPECT_EQ(error_text([] { exchange(https_.url("https", "/redirect")); }),
            ExternalLaunchError::jump_server_resolve_failed(
                "HTTP redirect (302) from JumpServer endpoint 127.0.0.1 is blocked")
                .what());
  // The announced length decides before the body is read; an unannounced one stops one byte over.
  EXPECT_EQ(error_text([] { exchange(https_.url("https", "/big")); }),
            ExternalLaunchError::response_too_large(300000).what());
  // The limit is 256 × 1024 = 262144 bytes, so an endless body is reported as 262145, while /big
  // is reported with its announced 300000.
  EXPECT_EQ(error_text([] { exchange(https_.url("https", "/endless")); }),
            ExternalLaunchError::response_too_large(262145).what());
  EXPECT_EQ(error_text([] { exchange(https_.url("https", "/nested")); }),
            ExternalLaunchError::jump_server_resolve_failed(
                "JumpServer endpoint returned nested pending token instead of connection target")
                .what());
  EXPECT_EQ(error_text([] { exchange(https_.url("https", "/missing")); }),
            ExternalLaunchError::jump_server_resolve_failed("JumpServer endpoint 127.0.0.1 returned HTTP 404").what());
}

TEST_F(JumpServerExchange, ResolveThenConnect) {
  // A name that resolves to the local machine, and numbers a resolver reads as 127.0.0.1.
  J::ExchangeOptions named;
  named.resolve = [](const std::string&, std::uint16_t) { return std::vector<std::string>{"10.1.1.1", "127.0.0.1"}; };
  EXPECT_EQ(error_text([&] { exchange("https://jms.example/", std::nullopt, named); }),
            "External launch blocked: Loopback IPv4 address 127.0.0.1 of JumpServer endpoint 'jms.example' is blocked "
            "(SSRF defense)");
  named.resolve = [](const std::string&, std::uint16_t) { return std::vector<std::string>{"fe80::7"}; };
  EXPECT_NE(error_text([&] { exchange("https://jms.example/", std::nullopt, named); }).find("Link-local IPv6 address"),
            std::string::npos);
  for (const char* host : {"127.1", "2130706433", "0x7f.0.0.1"}) {
    const std::string url = "http://" + std::string(host) + ":" + std::to_string(http_.port) + "/";
    EXPECT_EQ(error_text([&] { exchange(url); }), "External launch blocked: Non-canonical numeric endpoint '" +
                                                      std::string(host) + "' is blocked (SSRF defense)")
        << host;
  }
  // An empty answer must end as a failed request, not pass the address check for want of a bad
  // address.
  named.resolve = [](const std::string&, std::uint16_t) { return std::vector<std::string>{}; };
  EXPECT_EQ(error_text([&] { exchange("https://nowhere.example/", std::nullopt, named); }),
            ExternalLaunchError::jump_server_resolve_failed("Network request to nowhere.example failed").what());

  // The name is answered with the checked address only: no lookup of "jms.example" happens.
  J::ExchangeOptions pinned = loopback();
  pinned.resolve = [](const std::string& host, std::uint16_t) {
    EXPECT_EQ(host, "jms.example");
    return std::vector<std::string>{"127.0.0.1"};
  };
  const auto r = exchange("http://jms.example:" + std::to_string(http_.port) + "/", std::nullopt, pinned);
  EXPECT_EQ(std::get<EphemeralSshLaunchSpec>(r.payload).hostname, "10.20.30.40");
  EXPECT_EQ(r.raw_summary, "JumpServer (jms.example)");

  // A socket to an address outside the pinned ones is never opened.
  const auto before = read_file(http_.log).size();
  net::HttpRequest request;
  request.url = http_.url("http");
  request.timeout = std::chrono::seconds(8);
  request.pinned = net::HttpRequest::Pinned{"127.0.0.1", static_cast<std::uint16_t>(http_.port), {"192.0.2.1"}};
  net::HttpHandlers handlers;
  const auto outcome = net::http_get(request, handlers);
  EXPECT_EQ(outcome.end, net::HttpOutcome::End::Failed);
  EXPECT_EQ(outcome.refused_address, "127.0.0.1");
  EXPECT_EQ(read_file(http_.log).size(), before);
}

// The intake: a pending link over http waits in the Launch Guard; once approved its token is
// exchanged and the real target waits there again, at the token request's risk or higher.
class JumpServerIntake : public JumpServerExchange {
 protected:
  // Declared first and so destroyed last: the coordinator below holds executors taken from this
  // runtime.
  AppRuntime app{rt::Runtime::Options{.worker_threads = 2, .thread_name = "jms-intake"}};
  std::shared_ptr<testing::ScriptedTransport> transport = std::make_shared<testing::ScriptedTransport>();
  std::unique_ptr<AppStore> store = testing::make_scripted_store(app, transport);
  std::shared_ptr<ManualDeliveryQueue> clock = std::make_shared<ManualDeliveryQueue>();
  WorkspaceUIState ui{clock};
  std::shared_ptr<ExternalLaunchPolicyStore> policy =
      std::make_shared<ExternalLaunchPolicyStore>(std::make_shared<InMemorySettings>());
  // The socket path lies under a folder that should not exist, which keeps the test away from a
  // user's real launch.sock.
  ExternalLaunchCoordinator coordinator{app.main_executor(), app.background(), policy, "/nonexistent/launch.sock"};
};

TEST_F(JumpServerIntake, TheResolvedTargetComesBackToTheLaunchGuard) {
  store->connection_status.set(CoreConnectionStatus::connected());
  coordinator.set_store(store.get());
  coordinator.set_ui_state(&ui);
  // Replaces the resolver so that the exchange runs with loopback allowed; with ordinary options
  // the test bastion would be refused.
  coordinator.set_jump_server_resolver([this](std::string endpoint, SecretString token, std::optional<std::string> hint,
                                              bool tovan) -> boost::asio::awaitable<ExternalLaunchRequest> {
    // A named function object: GCC 12 destroys a temporary of a co_await expression twice.
    auto work = [=] { return J::resolve(endpoint, token, hint, tovan, loopback()); };
    // The exchange blocks on the network, so it runs on the background executor. The closure holds
    // copies of its arguments and does not depend on this coroutine's parameters.
    co_return co_await on_background(app.background(), std::move(work));
  });
  coordinator.mark_bootstrapped();
  const std::string link = R"(jms://{"endpoint":")" + http_.url("http") + R"(","token":"T0K"})";
  ExternalLaunchRequest pending = ExternalLaunchParser::parse_url(link, ExternalLaunchOrigin::UrlScheme, false);
  ASSERT_EQ(pending.risk, ExternalLaunchRisk::High);
  (void)testing::run_main(app, coordinator.process_parsed_request(pending, true));
  ASSERT_EQ(coordinator.pending_approval_queue->size(), 1u);
  // The server logs the token it receives, so its absence shows that no exchange has taken place
  // yet.
  EXPECT_EQ(read_file(http_.log).find("T0K"), std::string::npos) << "no token is sent before the approval";

  coordinator.approve_request(pending.id, false);
  // The queue holds one entry both before the approval and after the exchange, so size alone
  // proves nothing. The SSH payload tells the resolved target from the token request.
  ASSERT_TRUE(testing::pump_until(app, [&] {
    const auto& q = *coordinator.pending_approval_queue;
    return q.size() == 1 && std::holds_alternative<EphemeralSshLaunchSpec>(q.front().payload);
  }));
  // Copied out of the queue, so the checks do not depend on the entry staying there.
  const ExternalLaunchRequest again = coordinator.pending_approval_queue->front();
  EXPECT_EQ(target_display_string(again), "ops@10.20.30.40:2222");
  EXPECT_EQ(again.risk, ExternalLaunchRisk::High);
  // This reason belongs to the token request; finding it here shows that the first request's
  // reasons travel on to the resolved target.
  EXPECT_NE(
      std::find(again.risk_reasons.begin(), again.risk_reasons.end(), "JumpServer endpoint uses unencrypted HTTP"),
      again.risk_reasons.end());
  EXPECT_TRUE(transport->calls_of("sessions.open_ephemeral").empty()) << "nothing opens before the second approval";
}

}  // namespace
}  // namespace quarrin::app

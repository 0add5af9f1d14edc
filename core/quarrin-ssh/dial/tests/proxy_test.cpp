// The first hop through real proxies (microsocks, `ssh -D`, tinyproxy) and through a peer stream,
// each carrying a real SSH login to the sshd fixture; scripted fake proxies for what real ones
// cannot be made to do (a reply and the banner in one segment, oversized headers); the local
// product proxy's refusal and fallback; masking of proxy credentials.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "quarrin/protocol/models/hosts.hpp"
#include "quarrin/runtime/time.hpp"
#include "quarrin/ssh/first_hop.hpp"
#include "quarrin/ssh/hop_call.hpp"
#include "quarrin/ssh/libssh_setup.hpp"
#include "quarrin/ssh/proxy.hpp"
#include "support/sshd_fixture.hpp"

extern char** environ;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace quarrin;
using namespace quarrin::ssh;
using namespace std::chrono_literals;
using protocol::ProxyType;
using quarrin::ssh::testing::Sshd;
using rt::Clock;

namespace {

// --- Processes and ports ------------------------------------------------------------------------

std::uint16_t free_port() { return ssh::testing::free_tcp_port(); }
bool port_accepts(std::uint16_t port) { return ssh::testing::tcp_port_accepts(port); }
using Child = ssh::testing::ChildProcess;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/quarrin-proxy-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// --- An SSH login over a dialled fd -------------------------------------------------------------

struct HopSession {
  ssh_session s = nullptr;
  int fd = -1;
};

// Key exchange (checking the fixture's host key) and password login over `fd`, then a clean
// disconnect; every libssh call on the hop thread. Returns "" or what failed.
rt::awaitable<std::string> ssh_login_steps(HopThread& hop, int fd, std::string host, std::uint16_t port,
                                           std::string host_key_pub) {
  auto st = std::make_shared<HopSession>();
  st->fd = fd;
  auto create = [&hop, st, host, port] {
    st->s = new_hop_session({st->fd, host, port, std::string(Sshd::kUser)});
    hop.at_exit([st] { close_hop_session(st->s, st->fd); });
    if (!st->s) throw std::runtime_error("new_hop_session failed");
  };
  co_await hop_call(hop, std::move(create));

  auto connect = [&hop, st]() -> std::optional<int> {
    int r = ssh_connect(st->s);
    if (r != SSH_AGAIN) return r;
    hop.attach_session(st->s);
    return std::nullopt;
  };
  auto abandon = [st] { ::shutdown(st->fd, SHUT_RDWR); };
  const int rc = co_await hop_drive(hop, std::move(connect), std::move(abandon));
  auto error_text = [st] { return std::string(ssh_get_error(st->s)); };
  if (rc != SSH_OK) co_return "ssh_connect: " + co_await hop_call(hop, std::move(error_text));

  auto check_key = [st, host_key_pub] {
    restore_nonblocking(st->s);
    ssh_key theirs = nullptr, ours = nullptr;
    ssh_get_server_publickey(st->s, &theirs);
    ssh_pki_import_pubkey_file(host_key_pub.c_str(), &ours);
    bool same = theirs && ours && ssh_key_cmp(theirs, ours, SSH_KEY_CMP_PUBLIC) == 0;
    ssh_key_free(theirs);
    ssh_key_free(ours);
    return same;
  };
  const bool same_key = co_await hop_call(hop, std::move(check_key));
  if (!same_key) co_return "the server's host key is not the fixture's";

  auto auth = [st]() -> std::optional<int> {
    int r = ssh_userauth_password(st->s, nullptr, Sshd::password().c_str());
    if (r == SSH_AUTH_AGAIN) return std::nullopt;
    return r;
  };
  const int auth_rc = co_await hop_drive(hop, std::move(auth));
  if (auth_rc != SSH_AUTH_SUCCESS) co_return "password login refused";

  auto close = [&hop, st] {
    hop.detach_session();
    close_hop_session(st->s, st->fd);
    st->s = nullptr;
    st->fd = -1;
  };
  co_await hop_call(hop, std::move(close));
  co_return "";
}

rt::awaitable<std::string> ssh_login(HopThread& hop, OwnedFd fd, const Sshd& sshd) {
  auto r = co_await rt::timeout(
      60s, ssh_login_steps(hop, fd.release(), sshd.address(), sshd.port(), sshd.host_key_path().string() + ".pub"));
  co_return r.value_or("the SSH login took too long");
}

// --- Dialling ---------------------------------------------------------------------------------

struct Dialled {
  OwnedFd fd;
  std::optional<SshError> error;
  std::vector<std::pair<std::string, std::string>> stages;
};

rt::awaitable<Dialled> dial_first_hop(std::string host, std::uint16_t port, ProxyType type,
                                      std::optional<std::string> proxy_addr, Clock::duration budget,
                                      rt::CancellationToken cancel) {
  Dialled out;
  auto stages = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
  StageSink sink = [stages](std::string_view stage, std::optional<std::string_view> detail) {
    stages->emplace_back(stage, detail.value_or("-"));
  };
  try {
    out.fd = co_await dial_tcp_with_options(std::move(host), port, type, std::move(proxy_addr), Clock::now() + budget,
                                            std::move(cancel), std::move(sink), false);
  } catch (const SshException& e) {
    out.error = e.error();
  }
  out.stages = *stages;
  co_return out;
}

// Dials through the proxy and logs in to `sshd` over the result.
rt::awaitable<std::string> dial_and_login(HopThread& hop, const Sshd& sshd, std::string target, ProxyType type,
                                          std::string proxy_addr) {
  Dialled d = co_await dial_first_hop(std::move(target), sshd.port(), type, std::move(proxy_addr), 30s, {});
  if (d.error) co_return "dial: " + d.error->to_string();
  co_return co_await ssh_login(hop, std::move(d.fd), sshd);
}

struct Env {
  rt::Runtime runtime{rt::Runtime::Options{.worker_threads = 2}};
};

std::string login_through(const Sshd& sshd, std::string target, ProxyType type, std::string proxy_addr) {
  Env env;
  HopThread hop("proxy-test");  // ends before the runtime: its last completions still post there
  return env.runtime.block_on(dial_and_login(hop, sshd, std::move(target), type, std::move(proxy_addr)));
}

Dialled dial_only(std::string host, std::uint16_t port, ProxyType type, std::optional<std::string> proxy_addr,
                  Clock::duration budget = 30s, rt::CancellationToken cancel = {}) {
  Env env;
  return env.runtime.block_on(
      dial_first_hop(std::move(host), port, type, std::move(proxy_addr), budget, std::move(cancel)));
}

// --- Real proxies -----------------------------------------------------------------------------

TEST(RealProxies, MicrosocksCarriesAnSshLogin) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  TempDir tmp;
  for (bool with_auth : {false, true}) {
    SCOPED_TRACE(with_auth ? "with username and password" : "without authentication");
    const std::uint16_t port = free_port();
    std::vector<std::string> argv{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
    if (with_auth) argv.insert(argv.end(), {"-u", "alice", "-P", "s3cret:x"});
    Child proxy(argv, tmp.path / "microsocks.log");
    ASSERT_TRUE(proxy.wait_listening(port)) << proxy.log();
    const std::string address =
        with_auth ? fmt::format("socks5://alice:s3cret%3Ax@127.0.0.1:{}", port) : fmt::format("127.0.0.1:{}", port);
    EXPECT_EQ(login_through(sshd, sshd.address(), ProxyType::Socks5, address), "");
  }
}

TEST(RealProxies, MicrosocksRefusalsNameTheProxyButNeverThePassword) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  TempDir tmp;
  const std::uint16_t port = free_port();
  Child proxy({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "alice", "-P", "right"},
              tmp.path / "microsocks.log");
  ASSERT_TRUE(proxy.wait_listening(port));
  const std::pair<std::string, std::string> cases[] = {
      {"alice:wrong-secret@127.0.0.1:{}", "username/password authentication failed"},
      // A user name alone offers no authentication, which this proxy does not accept.
      {"alice@127.0.0.1:{}", "no acceptable authentication method"},
  };
  for (const auto& [address, why] : cases) {
    auto d = dial_only(sshd.address(), sshd.port(), ProxyType::Socks5, fmt::format(fmt::runtime(address), port));
    ASSERT_TRUE(d.error);
    EXPECT_EQ(
        d.error->to_string(),
        fmt::format("proxy connection failed: SOCKS5 proxy 127.0.0.1:{} -> 127.0.0.1:{}: {}", port, sshd.port(), why));
    EXPECT_EQ(d.stages, (decltype(d.stages){{"dialing_proxy", fmt::format("SOCKS5 127.0.0.1:{}", port)}}));
  }
}

TEST(RealProxies, OpenSshDynamicForwardCarriesAnSshLogin) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  TempDir tmp;
  const std::uint16_t port = free_port();
  Child forwarder({"/usr/bin/ssh", "-F", "/dev/null", "-N", "-D", fmt::format("127.0.0.1:{}", port), "-p",
                   std::to_string(sshd.port()), "-i", sshd.client_key_path().string(), "-o", "BatchMode=yes", "-o",
                   "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "ExitOnForwardFailure=yes",
                   fmt::format("{}@{}", Sshd::kUser, sshd.address())},
                  tmp.path / "ssh.log");
  ASSERT_TRUE(forwarder.wait_listening(port)) << forwarder.log();
  // A name as the target: the proxy resolves it.
  EXPECT_EQ(login_through(sshd, "localhost", ProxyType::Socks5, fmt::format("127.0.0.1:{}", port)), "");
}

TEST(RealProxies, TinyproxyWithBasicAuthCarriesAnSshLogin) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  TempDir tmp;
  const std::uint16_t port = free_port();
  {
    std::ofstream conf(tmp.path / "tinyproxy.conf");
    conf << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nBasicAuth bob p4ss\nLogLevel Info\n";
  }
  Child proxy({"/usr/bin/tinyproxy", "-d", "-c", (tmp.path / "tinyproxy.conf").string()}, tmp.path / "tinyproxy.log");
  ASSERT_TRUE(proxy.wait_listening(port)) << proxy.log();

  EXPECT_EQ(login_through(sshd, sshd.address(), ProxyType::Http, fmt::format("http://bob:p4ss@127.0.0.1:{}/", port)),
            "");

  auto refused = dial_only(sshd.address(), sshd.port(), ProxyType::Http, fmt::format("127.0.0.1:{}", port));
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(
      refused.error->to_string(),
      fmt::format("proxy connection failed: HTTP proxy 127.0.0.1:{} rejected CONNECT 127.0.0.1:{} with status 407 "
                  "(HTTP/1.0 407 Proxy Authentication Required)",
                  port, sshd.port()));
}

// --- Scripted fake proxies --------------------------------------------------------------------

// Serves connections in order, each by its script: stay silent, or read the request header and
// answer with `reply` in one write (then close, or hold the connection until the test ends).
class FakeProxy {
 public:
  struct Script {
    bool silent = false;
    std::string reply;
    bool close_after_reply = false;
  };
  static Script silent() { return {true, {}, false}; }
  static Script answer(std::string reply, bool close_after_reply = false) {
    return {false, std::move(reply), close_after_reply};
  }

  explicit FakeProxy(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 8);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::pipe2(stop_, O_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeProxy() {
    [[maybe_unused]] auto n = ::write(stop_[1], "x", 1);
    thread_.join();
    for (int fd : {listen_, stop_[0], stop_[1]}) ::close(fd);
  }

  std::uint16_t port() const { return port_; }
  std::string address() const { return fmt::format("127.0.0.1:{}", port_); }
  // The request headers received, one per answered connection.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // When each connection was accepted.
  std::vector<Clock::time_point> accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }

 private:
  // Waits for `fd` to be readable or the test to end; false when it ended.
  bool wait_readable(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (::poll(p, 2, -1) < 0) {
    }
    return !(p[1].revents & POLLIN);
  }

  void serve() {
    std::vector<int> open;
    for (const Script& script : scripts_) {
      if (!wait_readable(listen_)) break;
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      {
        std::lock_guard lock(mu_);
        accepted_.push_back(Clock::now());
      }
      open.push_back(fd);
      if (script.silent) continue;
      std::string request;
      char c;
      while (request.find("\r\n\r\n") == std::string::npos && wait_readable(fd) && ::read(fd, &c, 1) == 1) request += c;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      if (!script.reply.empty()) [[maybe_unused]]
        auto n = ::send(fd, script.reply.data(), script.reply.size(), MSG_NOSIGNAL);
      if (script.close_after_reply) ::shutdown(fd, SHUT_RDWR);
    }
    wait_readable(stop_[0]);
    for (int fd : open) ::close(fd);
  }

  std::vector<Script> scripts_;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<Clock::time_point> accepted_;
};

// What is waiting on `fd` within a short while (until the peer closes or goes quiet).
std::string read_available(int fd) {
  std::string out;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, out.empty() ? 10000 : 200) > 0) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

constexpr std::string_view kBanner = "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n";

TEST(HttpConnect, TheServerBannerAfterTheReplyStaysOnTheSocket) {
  FakeProxy proxy(
      {FakeProxy::answer("HTTP/1.1 200 Connection established\r\nProxy-agent: fake\r\n\r\n" + std::string(kBanner))});
  auto d = dial_only("example.test", 22, ProxyType::Http, "user:p%40ss@" + proxy.address());
  ASSERT_FALSE(d.error) << d.error->to_string();
  EXPECT_EQ(read_available(d.fd.get()), kBanner);
  EXPECT_EQ(proxy.requests(),
            std::vector<std::string>{"CONNECT example.test:22 HTTP/1.1\r\nHost: example.test:22\r\nProxy-Connection: "
                                     "Keep-Alive\r\nProxy-Authorization: Basic dXNlcjpwQHNz\r\n\r\n"});
  EXPECT_EQ(d.stages, (decltype(d.stages){{"dialing_proxy", "HTTP " + proxy.address()}}));
}

TEST(HttpConnect, AResponseHeaderOf16KiBIsTheLimit) {
  for (std::size_t size : {kHttpHeaderLimit, kHttpHeaderLimit + 1}) {
    SCOPED_TRACE(size);
    std::string header = "HTTP/1.1 200 OK\r\nX-Pad: ";
    header += std::string(size - header.size() - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(header.size(), size);
    FakeProxy proxy({FakeProxy::answer(header + std::string(kBanner))});
    auto d = dial_only("::1", 22, ProxyType::Http, proxy.address());
    if (size == kHttpHeaderLimit) {
      ASSERT_FALSE(d.error) << d.error->to_string();
      EXPECT_EQ(read_available(d.fd.get()), kBanner);
      EXPECT_TRUE(proxy.requests().at(0).starts_with("CONNECT [::1]:22 HTTP/1.1\r\nHost: [::1]:22\r\n"));
    } else {
      ASSERT_TRUE(d.error);
      EXPECT_EQ(d.error->to_string(), "proxy connection failed: HTTP CONNECT response header exceeded 16 KiB limit");
    }
  }
}

TEST(HttpConnect, RefusalsAndBrokenReplies) {
  struct Case {
    FakeProxy::Script script;
    std::string credentials;
    std::string error;  // "{}" stands for the proxy's authority
  };
  const Case cases[] = {
      {FakeProxy::answer("HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n"), "",
       "proxy connection failed: HTTP proxy {} rejected CONNECT example.test:22 with status 407 (HTTP/1.0 407 Proxy "
       "Authentication Required)"},
      {FakeProxy::answer("SSH-2.0-not-a-proxy\r\n\r\n"), "",
       "proxy connection failed: malformed HTTP CONNECT status line from {}: \"SSH-2.0-not-a-proxy\""},
      {FakeProxy::answer("HTTP/1.1 200 OK\r\n", true), "",
       "proxy connection failed: HTTP proxy {} closed connection during CONNECT handshake"},
      // A user name without a password sends no Proxy-Authorization.
      {FakeProxy::answer("HTTP/1.1 403 Forbidden\n\n"), "carol@",
       "proxy connection failed: HTTP proxy {} rejected CONNECT example.test:22 with status 403 (HTTP/1.1 403 Forbidden)"},
  };
  for (const auto& c : cases) {
    FakeProxy proxy({c.script});
    auto d = dial_only("example.test", 22, ProxyType::Http, c.credentials + proxy.address());
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.error->to_string(), fmt::format(fmt::runtime(c.error), proxy.address()));
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].find("Proxy-Authorization"), std::string::npos);
  }
}

TEST(HttpConnect, TheHandshakeGetsOnlyTheTimeLeft) {
  FakeProxy proxy({FakeProxy::silent()});
  auto d = dial_only("example.test", 22, ProxyType::Http, proxy.address(), 500ms);
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->to_string(), "operation timed out: HTTP CONNECT via " + proxy.address() + " timed out");
}

// --- The local product proxy ------------------------------------------------------------------

TEST(TovanProxy, NothingListeningIsReportedAsARefusalWithoutFallback) {
  const std::uint16_t port = free_port();
  const std::string at = fmt::format("127.0.0.1:{}", port);
  auto d = dial_only("example.test", 22, ProxyType::Tovan, "user:pw@" + at);
  ASSERT_TRUE(d.error);
  EXPECT_EQ(
      d.error->to_string(),
      fmt::format("proxy connection failed: Tovan proxy {0} refused connection: proxy connection failed: SOCKS5 "
                  "proxy {0} refused connection: SSH connection failed: TCP connect to {0} ({0}): Connection refused",
                  at));
  EXPECT_EQ(d.stages, (decltype(d.stages){{"dialing_proxy", "Tovan " + at}}));

  if (port_accepts(18080)) GTEST_SKIP() << "something listens on the local proxy's default port here";
  auto defaulted = dial_only("example.test", 22, ProxyType::Tovan, std::nullopt);
  ASSERT_TRUE(defaulted.error);
  EXPECT_EQ(defaulted.error->kind(), SshError::Kind::ProxyFailed);
  EXPECT_TRUE(defaulted.error->text().english().starts_with("Tovan proxy 127.0.0.1:18080 refused connection: "))
      << defaulted.error->text().english();
}

TEST(TovanProxy, ASilentSocksAttemptGivesUpAfterThreeSecondsForHttpConnect) {
  FakeProxy proxy(
      {FakeProxy::silent(), FakeProxy::answer("HTTP/1.1 200 Connection established\r\n\r\n" + std::string(kBanner))});
  auto d = dial_only("example.test", 22, ProxyType::Tovan, proxy.address(), 10s);
  ASSERT_FALSE(d.error) << d.error->to_string();
  EXPECT_EQ(read_available(d.fd.get()), kBanner);
  const auto accepted = proxy.accepted();
  ASSERT_EQ(accepted.size(), 2u);
  // The proxy stamps a connection when its thread gets to it, which a loaded machine delays.
  EXPECT_GE(accepted[1] - accepted[0], kTovanSocksBudget - 500ms);
  EXPECT_LT(accepted[1] - accepted[0], kTovanSocksBudget + 3s);
}

// --- Choosing the path; masking -------------------------------------------------------------

TEST(FirstHopDial, RefusesBadSettingsAndNeverShowsProxyPasswords) {
  const std::uint16_t closed = free_port();
  const std::string at = fmt::format("127.0.0.1:{}", closed);
  const std::string refused = fmt::format("SSH connection failed: TCP connect to {0} ({0}): Connection refused", at);
  rt::CancellationToken cancelled;
  cancelled.cancel();
  struct Case {
    std::string host;
    ProxyType type;
    std::optional<std::string> proxy;
    rt::CancellationToken cancel;
    std::string error;
    std::string stage_detail;  // of "dialing_proxy"; empty for none
  };
  const Case cases[] = {
      {"bad host",
       ProxyType::None,
       std::nullopt,
       {},
       "invalid SSH configuration: invalid target hostname: \"bad host\"",
       ""},
      {"", ProxyType::None, std::nullopt, {}, "invalid SSH configuration: invalid target hostname: \"\"", ""},
      {"tab\there",
       ProxyType::Socks5,
       at,
       {},
       "invalid SSH configuration: invalid target hostname: \"tab\\there\"",
       ""},
      {"example.test", ProxyType::None, std::nullopt, cancelled, "operation cancelled: connection cancelled", ""},
      {"example.test", ProxyType::Socks5, " ", {}, "invalid SSH configuration: SOCKS5 proxy requires proxy_addr", ""},
      {"example.test",
       ProxyType::Http,
       std::nullopt,
       {},
       "invalid SSH configuration: HTTP proxy requires proxy_addr",
       ""},
      {"example.test",
       ProxyType::Brisle,
       std::nullopt,
       {},
       "proxy connection failed: ProxyType::Brisle requires a CustomStreamConnector stream rather than a raw TcpStream",
       ""},
      {"example.test",
       ProxyType::Socks5,
       "socks5://alice:s3cret@" + at,
       {},
       "proxy connection failed: SOCKS5 proxy " + at + " refused connection: " + refused,
       "SOCKS5 " + at},
      {"example.test",
       ProxyType::Http,
       "alice:s3cret@" + at,
       {},
       "proxy connection failed: failed to connect to HTTP proxy " + at + ": " + refused,
       "HTTP " + at},
      {"example.test",
       ProxyType::Http,
       "alice:s3cret@" + at + ":",
       {},
       "invalid SSH configuration: invalid host in proxy address (expected host:port or [ipv6]:port)",
       "HTTP <redacted-proxy>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto d = dial_only(c.host, 22, c.type, c.proxy, 30s, c.cancel);
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.error->to_string(), c.error);
    if (c.stage_detail.empty()) {
      EXPECT_TRUE(d.stages.empty());
    } else {
      EXPECT_EQ(d.stages, (decltype(d.stages){{"dialing_proxy", c.stage_detail}}));
    }
  }
}

// --- Peer streams -----------------------------------------------------------------------------

// An AsyncStream over a TCP socket of the test's own.
class TcpStream final : public AsyncStream {
 public:
  explicit TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  rt::awaitable<std::size_t> read_some(std::span<std::byte> buffer) override {
    auto r = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                              asio::as_tuple(asio::use_awaitable));
    const auto ec = std::get<0>(r);
    if (ec == asio::error::eof) co_return 0;
    if (ec) throw boost::system::system_error(ec);
    co_return std::get<1>(r);
  }
  rt::awaitable<std::size_t> write_some(std::span<const std::byte> data) override {
    co_return co_await socket_.async_write_some(asio::buffer(data.data(), data.size()), asio::use_awaitable);
  }
  rt::awaitable<void> flush() override { co_return; }
  rt::awaitable<void> shutdown() override {
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send);
    co_return;
  }

 private:
  asio::ip::tcp::socket socket_;
};

// Opens TCP connections to the requested host and port, as a peer machine would; or fails or
// hangs as told.
class TestConnector final : public CustomStreamConnector {
 public:
  enum class Mode { Connect, Hang, Deny };
  Mode mode = Mode::Connect;
  std::vector<std::string> calls;  // "<proxy_ref>|<host>:<port>|<host id>"

  rt::awaitable<std::unique_ptr<AsyncStream>> open_stream(std::optional<std::string> proxy_ref, std::string host,
                                                          std::uint16_t port, const protocol::Host& host_record,
                                                          rt::CancellationToken, StageSink on_stage) override {
    calls.push_back(fmt::format("{}|{}:{}|{}", proxy_ref.value_or("-"), host, port, host_record.id));
    if (on_stage) on_stage("peer_stream", "opening");
    if (mode == Mode::Hang) co_await rt::sleep(1h);
    if (mode == Mode::Deny) throw SshException(SshError::brisle_tunnel_denied("port 22 is not allowed"));
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address(host), port);
    co_await socket.async_connect(endpoint, asio::use_awaitable);
    co_return std::make_unique<TcpStream>(std::move(socket));
  }
  rt::awaitable<void> warm_host_session(const protocol::Host&, rt::CancellationToken) override { co_return; }
};

protocol::Host peer_host(std::string hostname, std::uint16_t port) {
  protocol::Host h;
  h.id = "h1";
  h.name = "peer box";
  h.hostname = std::move(hostname);
  h.port = port;
  h.proxy_type = ProxyType::Brisle;
  h.proxy_addr = "code:ABCD1234";
  return h;
}

rt::awaitable<std::string> peer_login(HopThread& hop, const Sshd& sshd, std::shared_ptr<TestConnector> connector) {
  const protocol::Host host = peer_host(sshd.address(), sshd.port());
  FirstHopOptions options;
  options.deadline = Clock::now() + 30s;
  options.stream_connector = connector;
  DialedStream stream = co_await open_first_hop(host, std::move(options));
  if (!stream.pump.running()) co_return "no pump";
  std::string login = co_await ssh_login(hop, std::move(stream.fd), sshd);
  if (!login.empty()) co_return login;
  // The SSH side closed its end: the pump passes that on and ends by itself.
  auto waiting = stream.pump.wait();
  const bool ended = co_await rt::timeout(20s, std::move(waiting));
  co_return ended ? "" : "the pump did not end";
}

TEST(PeerStream, ACustomConnectorCarriesAnSshLogin) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  auto connector = std::make_shared<TestConnector>();
  Env env;
  HopThread hop("peer-test");
  EXPECT_EQ(env.runtime.block_on(peer_login(hop, sshd, connector)), "");
  EXPECT_EQ(connector->calls, std::vector<std::string>{fmt::format("code:ABCD1234|127.0.0.1:{}|h1", sshd.port())});
}

// A TCP server that sends `greeting`, ends its sending side, and collects what it receives until
// the other side ends too.
struct HalfCloseServer {
  int listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  std::string received;
  std::thread thread;

  explicit HalfCloseServer(std::string greeting) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread = std::thread([this, greeting] {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      [[maybe_unused]] auto n = ::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      char buf[256];
      ssize_t got;
      while ((got = ::recv(fd, buf, sizeof buf, 0)) > 0) received.append(buf, static_cast<std::size_t>(got));
      ::close(fd);
    });
  }
  ~HalfCloseServer() {
    ::shutdown(listen_fd, SHUT_RDWR);
    if (thread.joinable()) thread.join();
    ::close(listen_fd);
  }
};

rt::awaitable<DialedStream> open_peer(protocol::Host host, std::shared_ptr<CustomStreamConnector> connector,
                                      Clock::duration budget, rt::CancellationToken cancel) {
  FirstHopOptions options;
  options.deadline = Clock::now() + budget;
  options.cancel = std::move(cancel);
  options.stream_connector = std::move(connector);
  co_return co_await open_first_hop(host, std::move(options));
}

rt::awaitable<bool> wait_pump(const StreamPump& pump) { co_return co_await rt::timeout(20s, pump.wait()); }

TEST(PeerStream, HalfClosesPassThroughThePumpInBothDirections) {
  HalfCloseServer server("hello");
  auto connector = std::make_shared<TestConnector>();
  Env env;
  DialedStream stream = env.runtime.block_on(open_peer(peer_host("127.0.0.1", server.port), connector, 30s, {}));
  const int fd = stream.fd.get();
  // The server's end of its stream arrives as the end of ours, while we can still send.
  EXPECT_EQ(read_available(fd), "hello");
  char c;
  EXPECT_EQ(::recv(fd, &c, 1, MSG_DONTWAIT), 0);
  EXPECT_EQ(::send(fd, "ping", 4, MSG_NOSIGNAL), 4);
  ::shutdown(fd, SHUT_WR);
  server.thread.join();
  EXPECT_EQ(server.received, "ping");
  EXPECT_TRUE(env.runtime.block_on(wait_pump(stream.pump)));
  EXPECT_FALSE(stream.pump.running());
}

TEST(PeerStream, ConnectorFailuresTimeOutsAndCancellation) {
  auto connector = std::make_shared<TestConnector>();
  rt::CancellationToken cancelled;
  cancelled.cancel();
  struct Case {
    TestConnector::Mode mode;
    bool with_connector;
    Clock::duration budget;
    rt::CancellationToken cancel;
    std::string error;
  };
  const Case cases[] = {
      {TestConnector::Mode::Connect,
       false,
       30s,
       {},
       "proxy connection failed: Brisle P2P stream connector is not configured on ConnectOptions"},
      {TestConnector::Mode::Deny, true, 30s, {}, "Brisle tunnel denied by remote policy: port 22 is not allowed"},
      {TestConnector::Mode::Hang,
       true,
       300ms,
       {},
       "operation timed out: Brisle P2P tunnel to peer.example:22 timed out"},
      {TestConnector::Mode::Hang, true, -1s, {}, "operation timed out: Brisle P2P tunnel to peer.example:22 timed out"},
      {TestConnector::Mode::Hang, true, 30s, cancelled,
       "operation cancelled: Brisle P2P tunnel to peer.example:22 cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    connector->mode = c.mode;
    Env env;
    try {
      auto stream = env.runtime.block_on(
          open_peer(peer_host("peer.example", 22), c.with_connector ? connector : nullptr, c.budget, c.cancel));
      ADD_FAILURE() << "opened";
    } catch (const SshException& e) {
      EXPECT_EQ(e.error().to_string(), c.error);
    }
  }
}

}  // namespace

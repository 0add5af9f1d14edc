// The outbound proxy dialer against microsocks and tinyproxy on loopback, and against fake proxies
// that misbehave.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "quarrin/lanthe/error.hpp"
#include "quarrin/lanthe/relay/proxy.hpp"
#include "relay_support.hpp"

namespace quarrin::lanthe {
namespace {

using namespace testing;
using Bytes = std::vector<std::uint8_t>;

// Dials `target` through `dialer`, sends "ping" and reads the echo target's answer; the error
// text otherwise.
std::string through(const TovanProxyDialer& dialer, TcpListener& target) {
  std::thread echo([&] {
    const int fd = target.accept(std::chrono::seconds(15));
    if (fd < 0) return;
    char buf[4];
    if (::read(fd, buf, 4) == 4) (void)!::write(fd, "pong", 4);
    ::close(fd);
  });
  rt::Runtime runtime(rt::Runtime::Options{.worker_threads = 2});
  std::string result;
  try {
    result = runtime.block_on([&]() -> rt::awaitable<std::string> {
      auto s = co_await dialer.dial_tcp(runtime.executor(), "127.0.0.1", target.port());
      const std::string ping = "ping";
      co_await write_flush(*s, std::span(reinterpret_cast<const std::uint8_t*>(ping.data()), 4));
      std::array<std::uint8_t, 4> answer{};
      const bool whole = co_await read_exact(*s, answer);
      co_return whole ? std::string(answer.begin(), answer.end()) : std::string("short");
    }());
  } catch (const TransportError& e) {
    result = e.what();
  }
  // Unblock the echo thread when the dial never reached it.
  if (result != "pong") {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(target.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
  }
  echo.join();
  return result;
}

TEST(ProxyDialer, Socks5ThroughMicrosocksWithAndWithoutCredentials) {
  QUARRIN_REQUIRE_PROGRAM(microsocks, "microsocks");
  TempDir dir;
  const auto open_port = free_tcp_port();
  const auto auth_port = free_tcp_port();
  Child open(microsocks, {"-i", "127.0.0.1", "-p", std::to_string(open_port)}, dir.path() / "open.log");
  Child auth(microsocks, {"-i", "127.0.0.1", "-p", std::to_string(auth_port), "-u", "u", "-P", "p"},
             dir.path() / "auth.log");
  ASSERT_TRUE(port_open(open_port) && port_open(auth_port));
  TcpListener target;
  TovanProxyDialer d{"127.0.0.1:" + std::to_string(open_port), std::nullopt, std::chrono::seconds(10),
                     TovanProxyDialer::Kind::Socks5};
  EXPECT_EQ(through(d, target), "pong");
  d.proxy_addr = "127.0.0.1:" + std::to_string(auth_port);
  d.credentials = std::make_pair(std::string("u"), std::string("p"));
  EXPECT_EQ(through(d, target), "pong");
  d.credentials = std::make_pair(std::string("u"), std::string("wrong"));
  const std::string refused = through(d, target);
  EXPECT_TRUE(refused.starts_with("proxy error: SOCKS5 connect: ")) << refused;
}

TEST(ProxyDialer, HttpConnectThroughTinyproxyWithBasicAuth) {
  QUARRIN_REQUIRE_PROGRAM(tinyproxy, "tinyproxy");
  TempDir dir;
  const auto port = free_tcp_port();
  std::ofstream(dir.path() / "tinyproxy.conf")
      << "Listen 127.0.0.1\nPort " << port << "\nBasicAuth user pass\nAllow 127.0.0.1\n"
      << "MaxClients 10\nTimeout 30\n";
  Child proxy(tinyproxy, {"-d", "-c", (dir.path() / "tinyproxy.conf").string()}, dir.path() / "tinyproxy.log");
  ASSERT_TRUE(port_open(port)) << proxy.log();
  TcpListener target;
  TovanProxyDialer d{"127.0.0.1:" + std::to_string(port), std::make_pair(std::string("user"), std::string("pass")),
                     std::chrono::seconds(10), TovanProxyDialer::Kind::HttpConnect};
  EXPECT_EQ(through(d, target), "pong") << proxy.log();
  d.credentials = std::make_pair(std::string("user"), std::string("nope"));
  const std::string refused = through(d, target);
  EXPECT_TRUE(refused.starts_with("proxy error: HTTP CONNECT rejected: HTTP/1.")) << refused;
  // tinyproxy answers wrong credentials with 401 (some builds 407): the whole status line is shown.
  EXPECT_TRUE(refused.find(" 407 ") != std::string::npos || refused.find(" 401 ") != std::string::npos) << refused;
}

// A fake HTTP or SOCKS5 proxy that reads the request and then answers `reply` (or nothing). The
// dial's deadline is short only where the proxy stays silent: an answer is read to its end however
// slowly a loaded machine (or a sanitizer) runs.
std::string fake_proxy(TovanProxyDialer::Kind kind, std::optional<std::string> reply) {
  const auto deadline = reply ? std::chrono::milliseconds(20000) : std::chrono::milliseconds(700);
  TcpListener proxy;
  std::atomic<bool> done{false};
  std::thread fake([&] {
    const int fd = proxy.accept();
    if (fd < 0) return;
    char c;
    std::string got;
    while (!done && got.size() < 3 && ::read(fd, &c, 1) == 1) got += c;
    if (reply) {
      (void)!::write(fd, reply->data(), reply->size());
      ::shutdown(fd, SHUT_WR);
    }
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::close(fd);
  });
  TcpListener target;
  TovanProxyDialer d{"127.0.0.1:" + std::to_string(proxy.port()), std::nullopt, deadline, kind};
  rt::Runtime runtime(rt::Runtime::Options{.worker_threads = 2});
  std::string result = "ok";
  try {
    runtime.block_on([&]() -> rt::awaitable<void> {
      auto s = co_await d.dial_tcp(runtime.executor(), "127.0.0.1", target.port());
    }());
  } catch (const TransportError& e) {
    result = e.what();
  }
  done = true;
  fake.join();
  return result;
}

TEST(ProxyDialer, MisbehavingProxiesAndTheOneDeadline) {
  using K = TovanProxyDialer::Kind;
  EXPECT_EQ(fake_proxy(K::HttpConnect, "HTTP/1.0 200 Connection established\r\nVia: x\r\n\r\n"), "ok");
  EXPECT_EQ(fake_proxy(K::HttpConnect, "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"),
            "proxy error: HTTP CONNECT rejected: HTTP/1.1 407 Proxy Authentication Required");
  EXPECT_EQ(fake_proxy(K::HttpConnect, "HTTP/1.1 200 OK\r\n"),
            "proxy error: HTTP CONNECT proxy closed early: unexpected end of file");
  EXPECT_EQ(fake_proxy(K::HttpConnect, "HTTP/1.1 200 OK\r\n" + std::string(9000, 'h')),
            "proxy error: HTTP CONNECT response header exceeded 8 KiB");
  EXPECT_EQ(fake_proxy(K::HttpConnect, std::nullopt), "operation timed out: HTTP CONNECT proxy dial timed out");
  EXPECT_EQ(fake_proxy(K::Socks5, std::nullopt), "operation timed out: SOCKS5 proxy connect timed out");
}

TEST(ProxyDialer, ConnectRequestForm) {
  EXPECT_EQ(http_connect_request("2001:db8::1", 443, std::nullopt),
            "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\nProxy-Connection: Keep-Alive\r\n\r\n");
  EXPECT_EQ(http_connect_request("[::1]", 80, std::make_pair(std::string("Aladdin"), std::string("open sesame"))),
            "CONNECT [::1]:80 HTTP/1.1\r\nHost: [::1]:80\r\nProxy-Connection: Keep-Alive\r\n"
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
}

}  // namespace
}  // namespace quarrin::lanthe

// Relays over TCP: the URL and token rules, the WebSocket upgrade's answers, the inner TLS against
// openssl s_server, two processes of ours paired by the relay double behind stunnel4 with a test
// CA moving 100 MB, the WSS relay through SOCKS5 and HTTP CONNECT proxies, and the TCP relay's
// binary pairing.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

#include "quarrin/lanthe/error.hpp"
#include "quarrin/lanthe/relay/relay_server.hpp"
#include "quarrin/lanthe/relay/tcp_mux.hpp"
#include "quarrin/lanthe/relay/proxy.hpp"
#include "quarrin/lanthe/relay/wss.hpp"
#include "relay_support.hpp"

namespace quarrin::lanthe {
namespace {

using namespace testing;
using Bytes = std::vector<std::uint8_t>;

std::string parse_error(const std::string& url) {
  try {
    parse_wss_relay_endpoint(url);
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::UnexpectedMessage);
    return e.text();
  }
  return "ok";
}

TEST(WssRelay, UrlsTokensAndTheAcceptKey) {
  auto a = parse_wss_relay_endpoint("  wss://relay.example.com:443  ");
  EXPECT_EQ(a.host, "relay.example.com");
  EXPECT_EQ(a.port, 443);
  EXPECT_EQ(a.path, "/ws/relay");
  EXPECT_TRUE(a.tls);
  EXPECT_EQ(a.host_header(), "relay.example.com");
  auto b = parse_wss_relay_endpoint("WS://relay.example.com:8080/r/");
  EXPECT_EQ(b.path, "/r");
  EXPECT_FALSE(b.tls);
  EXPECT_EQ(b.host_header(), "relay.example.com:8080");
  auto c = parse_wss_relay_endpoint("wss://[2001:db8::1]:8443/");
  EXPECT_EQ(c.host, "2001:db8::1");
  EXPECT_EQ(c.path, "/ws/relay");
  EXPECT_EQ(c.host_header(), "[2001:db8::1]:8443");
  EXPECT_EQ(c.upgrade_path("  tok_en-1 "), "/ws/relay/tok_en-1");

  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "invalid WSS relay URL: empty or contains whitespace/control characters"},
      {"wss://a b", "invalid WSS relay URL: empty or contains whitespace/control characters"},
      {"https://a", "invalid WSS relay URL: scheme must be wss:// or ws://"},
      {"wss://", "invalid WSS relay URL: missing host"},
      {"wss://[::1", "invalid WSS relay URL: unclosed IPv6 bracket"},
      {"wss://[::1]x", "invalid WSS relay URL: unexpected characters after IPv6 literal"},
      {"wss://[zz]", "invalid WSS relay URL: invalid IPv6 host 'zz'"},
      {"wss://a:0", "invalid WSS relay URL: port must be 1..=65535"},
      {"wss://a:", "invalid WSS relay URL: invalid port ''"},
      {"wss://a:70000", "invalid WSS relay URL: port out of range '70000'"},
      {"wss://u@a", "invalid WSS relay URL: invalid authority component"},
      {"wss://a?x", "invalid WSS relay URL: invalid authority component"},
      {"wss://a/p?x", "invalid WSS relay URL: query strings and fragments are not permitted"},
      {"wss://a/p//q", "invalid WSS relay URL: malformed base path"},
      {"wss://a/p/../q", "invalid WSS relay URL: malformed base path"},
      {"wss://a..b", "invalid WSS relay URL: malformed hostname 'a..b'"},
      {"wss://-a.b", "invalid WSS relay URL: invalid hostname label '-a'"},
  };
  for (const auto& [url, text] : bad) EXPECT_EQ(parse_error(url), text) << url;

  EXPECT_EQ(validate_relay_session_token(std::string(64, 'a')), std::string(64, 'a'));
  EXPECT_THROW(validate_relay_session_token(std::string(65, 'a')), TransportError);
  EXPECT_THROW(validate_relay_session_token("   "), TransportError);
  try {
    validate_relay_session_token("a.b");
    ADD_FAILURE();
  } catch (const TransportError& e) {
    EXPECT_EQ(e.text(), "blind relay session token contains invalid characters");
  }

  EXPECT_EQ(compute_websocket_accept(" dGhlIHNhbXBsZSBub25jZQ== "), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  const std::string man = "Man";
  EXPECT_EQ(encode_base64(std::span(reinterpret_cast<const std::uint8_t*>(man.data()), 2)), "TWE=");

  EXPECT_EQ(resolve_tls_server_name("203.0.113.9"), "link.brisle.internal");
  EXPECT_EQ(resolve_tls_server_name("relay.example.com:443"), "relay.example.com");
  EXPECT_EQ(resolve_tls_server_name("[::1]:443"), "link.brisle.internal");
  EXPECT_EQ(resolve_tls_server_name(""), "link.brisle.internal");
}

// A fake relay answering the upgrade request with `answer(accept)`, given the accept value it
// should send.
std::string upgrade_with(std::function<std::string(const std::string&)> answer) {
  TcpListener listener;
  std::thread fake([&] {
    const int fd = listener.accept();
    std::string request;
    char c;
    while (!request.ends_with("\r\n\r\n") && ::read(fd, &c, 1) == 1) request += c;
    const auto k = request.find("Sec-WebSocket-Key: ") + 19;
    const std::string key = request.substr(k, request.find("\r\n", k) - k);
    const std::string reply = answer(compute_websocket_accept(key));
    (void)!::write(fd, reply.data(), reply.size());
    ::shutdown(fd, SHUT_WR);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::close(fd);
  });
  rt::Runtime runtime(rt::Runtime::Options{.worker_threads = 2});
  std::string result = "ok";
  try {
    runtime.block_on([&]() -> rt::awaitable<void> {
      auto s = co_await connect_tcp_socket_buffered(runtime.executor(), listener.address());
      co_await websocket_upgrade(*s, "/ws/relay/t", "relay");
    }());
  } catch (const TransportError& e) {
    result = e.text();
  }
  fake.join();
  return result;
}

TEST(WssRelay, UpgradeAnswers) {
  EXPECT_EQ(upgrade_with([](const std::string& a) {
              return "HTTP/1.1 101 Switching Protocols\r\nsec-websocket-accept:   " + a + "  \r\n\r\n";
            }),
            "ok");
  EXPECT_EQ(upgrade_with([](const std::string&) { return std::string("HTTP/1.1 200 OK\r\n\r\n"); }),
            "WebSocket blind relay upgrade rejected: HTTP/1.1 200 OK");
  EXPECT_EQ(
      upgrade_with([](const std::string&) { return std::string("HTTP/1.1 101 Up\r\nUpgrade: websocket\r\n\r\n"); }),
      "WebSocket blind relay response missing Sec-WebSocket-Accept header");
  EXPECT_EQ(upgrade_with([](const std::string&) {
              return std::string("HTTP/1.1 101 Up\r\nSec-WebSocket-Accept: nope\r\n\r\n");
            }),
            "WebSocket blind relay Sec-WebSocket-Accept mismatch: got 'nope'");
  EXPECT_EQ(upgrade_with([](const std::string&) { return "HTTP/1.1 101 Up\r\n" + std::string(9000, 'x'); }),
            "WebSocket relay handshake header exceeded 8 KiB");
  EXPECT_EQ(upgrade_with([](const std::string&) { return std::string("HTTP/1.1 101 Up\r\n"); }),
            "WebSocket relay handshake closed before header end: unexpected end of file");
}

// The inner TLS against openssl's own TLS 1.3 server with an Ed25519 certificate.
TEST(InnerTls, PinnedAgainstOpensslServer) {
  QUARRIN_REQUIRE_PROGRAM(openssl, "openssl");
  TempDir dir;
  const auto key = dir.path() / "k.pem";
  const auto cert = dir.path() / "c.pem";
  ASSERT_TRUE(run(openssl + " req -x509 -newkey ed25519 -nodes -subj /CN=peer -days 2 -keyout " + key.string() +
                  " -out " + cert.string() + " >/dev/null 2>&1"));
  // The certificate's key, as its fingerprint.
  ASSERT_TRUE(run(openssl + " pkey -in " + key.string() + " -pubout -outform DER | tail -c 32 > " +
                  (dir.path() / "pub").string()));
  std::ifstream in(dir.path() / "pub", std::ios::binary);
  peer::crypto::PublicKey pub{};
  in.read(reinterpret_cast<char*>(pub.data()), 32);
  const std::string fp = peer::crypto::pubkey_fingerprint(pub);

  const std::uint16_t server_port = free_tcp_port();
  Child server(openssl,
               {"s_server", "-tls1_3", "-alpn", "http/1.1", "-accept", "127.0.0.1:" + std::to_string(server_port),
                "-cert", cert.string(), "-key", key.string(), "-quiet"},
               dir.path() / "s_server.log");
  ASSERT_TRUE(port_open(server_port)) << server.log();
  rt::Runtime runtime(rt::Runtime::Options{.worker_threads = 2});
  auto identity = new_identity();
  auto dial = [&](std::string pin) -> rt::awaitable<TlsTcpConnection> {
    auto s = co_await connect_tcp_socket_buffered(runtime.executor(), loopback(server_port));
    const auto remote = s->remote_address();
    co_return co_await connect_over_relay_stream_with_sni(std::move(s), pin, remote, "127.0.0.1", identity,
                                                          peer::ConnectionPath::RelayTcp443);
  };
  auto accepted = runtime.block_on(dial(fp.substr(0, 12)));
  EXPECT_EQ(accepted.peer_fingerprint, fp);
  try {
    runtime.block_on(dial("000000"));
    ADD_FAILURE() << "a different key was accepted";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::Io);
    EXPECT_NE(std::string(e.what()).find("I/O error: TLS handshake failed: TOFU fingerprint mismatch"),
              std::string::npos)
        << e.what();
  }
}

std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// "name=<number>" in a line of `text`; -1 when absent.
long field(const std::string& text, const std::string& name) {
  const auto at = text.find(name + "=");
  return at == std::string::npos ? -1 : std::stol(text.substr(at + name.size() + 1));
}

// 100 MB of random bytes from one process of ours to another through stunnel4 and the relay
// double: the file that arrives has the sent file's BLAKE3 hash (b3sum), and neither process
// holds more than a bounded amount while the bytes pass.
TEST(WssRelay, OneHundredMegabytesCrossBetweenTwoProcessesIntactInBoundedMemory) {
  QUARRIN_REQUIRE_PROGRAM(openssl, "openssl");
  QUARRIN_REQUIRE_PROGRAM(stunnel, "stunnel4");
  QUARRIN_REQUIRE_PROGRAM(b3sum, "b3sum");
  StunnelRelay r;
  ASSERT_TRUE(r.start(openssl, stunnel)) << r.log();
  const auto in = r.dir.path() / "sent";
  const auto out = r.dir.path() / "arrived";
  ASSERT_TRUE(run(openssl + " rand -out " + in.string() + " 100000000"));
  // A sanitizer's quarantine of freed memory (256 MB by default) would hide what the link holds.
  ::setenv("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1:quarantine_size_mb=8:thread_local_quarantine_size_kb=64",
           1);
  Child host(QUARRIN_RELAY_ENDPOINT, {"host", r.url(), "big-1", r.ca.string(), out.string()},
             r.dir.path() / "host.log");
  std::string fp;
  ASSERT_TRUE(wait_until([&] {
    const std::string log = host.log();
    const auto at = log.find("fingerprint ");
    if (at == std::string::npos || log.find('\n', at) == std::string::npos) return false;
    fp = log.substr(at + 12, log.find('\n', at) - at - 12);
    return true;
  })) << host.log();
  Child dialler(QUARRIN_RELAY_ENDPOINT, {"dial", r.url(), "big-1", r.ca.string(), fp.substr(0, 12), in.string()},
                r.dir.path() / "dial.log");
  const bool done = wait_until([&] { return !dialler.running(); }, std::chrono::seconds(240));
  ::unsetenv("ASAN_OPTIONS");
  ASSERT_TRUE(done) << dialler.log();
  const std::string dial_log = dialler.log();
  const std::string host_log = host.log();
  ASSERT_NE(dial_log.find("host counted 100000000\n"), std::string::npos) << dial_log << host_log;
  ASSERT_TRUE(wait_until([&] { return !host.running(); })) << host_log;

  const std::string sent = command_output(b3sum + " --no-names " + in.string());
  const std::string arrived = command_output(b3sum + " --no-names " + out.string());
  EXPECT_EQ(sent.size(), 65u) << sent;  // 64 hex digits and a line end
  EXPECT_EQ(arrived, sent);

  // Each process's peak while the bytes passed, over what it held when they began: the sender's
  // queue stops at 4 MiB and it waits at the receiver's 4 MiB window, so the growth stays far
  // below the 100 MB that went through, however slowly the receiver writes its file (the bound
  // leaves room for a sanitizer's shadow memory, redzones and its small quarantine).
  constexpr long kGrowthLimitKb = 48 * 1024;
  for (const std::string* log : {&dial_log, &host_log}) {
    const long start = field(*log, "rss_kb");
    const long peak = field(*log, "peak_kb");
    EXPECT_EQ(field(*log, "transfer bytes"), 100'000'000) << *log;
    EXPECT_GT(start, 0) << *log;
    EXPECT_LT(peak - start, kGrowthLimitKb) << *log;
    std::cout << *log;
  }
  const auto events = r.relay->events();
  EXPECT_NE(std::ranges::find(events, "paired big-1"), events.end());
}

TEST(WssRelay, AWrongPinThroughTheRelayIsRefusedAndBadTokensNeverConnect) {
  QUARRIN_REQUIRE_PROGRAM(openssl, "openssl");
  QUARRIN_REQUIRE_PROGRAM(stunnel, "stunnel4");
  StunnelRelay r;
  ASSERT_TRUE(r.start(openssl, stunnel)) << r.log();
  auto roots = root_cert_store_from_path(r.ca);
  auto ex = r.runtime.executor();
  auto host_id = new_identity();
  auto hosting = rt::spawn(ex, accept_via_wss_relay_with_root_store(ex, r.url(), "pair-2", host_id, roots));
  try {
    r.runtime.block_on(connect_via_wss_relay_with_root_store(ex, std::string("ffffff"), r.url(), "pair-2",
                                                             new_identity(), roots, std::nullopt));
    ADD_FAILURE() << "a wrong pin was accepted";
  } catch (const TransportError& e) {
    EXPECT_NE(std::string(e.what()).find("TOFU fingerprint mismatch"), std::string::npos) << e.what();
  }
  hosting.abort();

  // Refused before anything is sent: the relay never sees the connection.
  const auto before = r.relay->events().size();
  for (const std::string& token : {std::string(65, 'a'), std::string("a/b"), std::string()}) {
    EXPECT_THROW(r.runtime.block_on(connect_via_wss_relay_with_root_store(ex, std::nullopt, r.url(), token,
                                                                          new_identity(), roots, std::nullopt)),
                 TransportError);
  }
  EXPECT_EQ(r.relay->events().size(), before);

  // The system's roots do not know the test CA: the outer TLS fails, and says why.
  try {
    r.runtime.block_on(connect_via_wss_relay(ex, std::nullopt, r.url(), "pair-3", new_identity(), std::nullopt));
    ADD_FAILURE() << "a certificate of an unknown CA was accepted";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::Io);
    EXPECT_NE(e.text().find("the WSS relay's TLS certificate for 'localhost' is not trusted by the relay root store: "),
              std::string::npos)
        << e.text();
    EXPECT_NE(e.text().find("issuer is unknown"), std::string::npos) << e.text();
  }
}

// A root store from a folder of PEM files trusts the relay like the file itself; every unusable
// path says which and why.
TEST(WssRelay, RootStoresFromAFileOrAFolder) {
  QUARRIN_REQUIRE_PROGRAM(openssl, "openssl");
  QUARRIN_REQUIRE_PROGRAM(stunnel, "stunnel4");
  StunnelRelay r;
  ASSERT_TRUE(r.start(openssl, stunnel)) << r.log();
  TempDir dir;
  const auto folder = dir.path() / "cas";
  std::filesystem::create_directory(folder);
  std::filesystem::copy_file(r.ca, folder / "test-ca.pem");
  auto ex = r.runtime.executor();
  auto host_id = new_identity();
  auto roots = root_cert_store_from_path(folder);
  auto hosting = rt::spawn(ex, accept_via_wss_relay_with_root_store(ex, r.url(), "folder-1", host_id, roots));
  auto dialled = r.runtime.block_on(connect_via_wss_relay_with_root_store(ex, std::nullopt, r.url(), "folder-1",
                                                                          new_identity(), roots, std::nullopt));
  EXPECT_EQ(dialled.peer_public_key, host_id->public_key_bytes());
  hosting.abort();

  const auto empty = dir.path() / "empty";
  std::filesystem::create_directory(empty);
  { std::ofstream(dir.path() / "notes.txt") << "not a certificate\n"; }
  { std::ofstream(dir.path() / "broken.pem") << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"; }
  struct Case {
    std::filesystem::path path;
    std::string text;
  };
  std::vector<Case> cases{
      {dir.path() / "missing.pem", "the relay CA file '" + (dir.path() / "missing.pem").string() + "' does not exist"},
      {empty, "no certificates in the relay CA folder '" + empty.string() + "' (it is read for PEM files)"},
      {dir.path() / "notes.txt", "no certificates in the relay CA file '" + (dir.path() / "notes.txt").string() + "'"},
      {dir.path() / "broken.pem",
       "the relay CA file '" + (dir.path() / "broken.pem").string() + "' holds no valid PEM certificate: "},
  };
  if (::geteuid() != 0) {  // the superuser reads every file
    const auto locked = dir.path() / "locked.pem";
    std::filesystem::copy_file(r.ca, locked);
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    cases.push_back({locked, "the relay CA file '" + locked.string() + "' cannot be read: Permission denied"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    try {
      (void)root_cert_store_from_path(c.path);
      ADD_FAILURE() << "accepted";
    } catch (const TransportError& e) {
      EXPECT_EQ(e.kind(), TransportError::Kind::Io);
      EXPECT_EQ(e.text().substr(0, c.text.size()), c.text);
    }
  }
}

// A ping each way over a TCP-mux link made of the two ends; the first error text otherwise.
std::string ping_over(rt::Runtime& runtime, TlsTcpConnection dialled, TlsTcpConnection hosted) {
  auto ex = runtime.executor();
  auto near = lanthe_connection_from_tls_tcp(ex, std::move(dialled), true, {});
  auto far = lanthe_connection_from_tls_tcp(ex, std::move(hosted), false, {});
  std::string result = "ok";
  try {
    runtime.block_on([&]() -> rt::awaitable<void> {
      co_await near->send_control(peer::ControlMsg{peer::ControlMsg::Ping{1, 2}});
      const auto ping = co_await far->recv_control();
      if (ping != peer::ControlMsg{peer::ControlMsg::Ping{1, 2}}) result = "wrong ping";
      co_await far->send_control(peer::ControlMsg{peer::ControlMsg::Ping{3, 4}});
      const auto answer = co_await near->recv_control();
      if (answer != peer::ControlMsg{peer::ControlMsg::Ping{3, 4}}) result = "wrong answer";
    }());
  } catch (const TransportError& e) {
    result = e.what();
  }
  near->close("done");
  return result;
}

// The dialler reaches the WSS relay through an outbound proxy (the host directly): microsocks
// with credentials, and tinyproxy with BasicAuth. The proxy resolves the relay's name; the link's
// remote address is the proxy's.
TEST(WssRelay, ThroughSocks5AndHttpConnectProxies) {
  QUARRIN_REQUIRE_PROGRAM(openssl, "openssl");
  QUARRIN_REQUIRE_PROGRAM(stunnel, "stunnel4");
  QUARRIN_REQUIRE_PROGRAM(microsocks, "microsocks");
  QUARRIN_REQUIRE_PROGRAM(tinyproxy, "tinyproxy");
  StunnelRelay r;
  ASSERT_TRUE(r.start(openssl, stunnel)) << r.log();
  const auto socks_port = free_tcp_port();
  Child socks(microsocks, {"-i", "127.0.0.1", "-p", std::to_string(socks_port), "-u", "u", "-P", "p"},
              r.dir.path() / "microsocks.log");
  const auto http_port = free_tcp_port();
  std::ofstream(r.dir.path() / "tinyproxy.conf")
      << "Listen 127.0.0.1\nPort " << http_port << "\nBasicAuth user pass\nAllow 127.0.0.1\nMaxClients 10\n";
  Child http(tinyproxy, {"-d", "-c", (r.dir.path() / "tinyproxy.conf").string()}, r.dir.path() / "tinyproxy.log");
  ASSERT_TRUE(port_open(socks_port) && port_open(http_port)) << http.log();

  const std::vector<std::pair<std::string, TovanProxyDialer>> proxies = {
      {"socks5",
       {"127.0.0.1:" + std::to_string(socks_port), std::make_pair(std::string("u"), std::string("p")),
        std::chrono::seconds(10), TovanProxyDialer::Kind::Socks5}},
      {"http-connect",
       {"127.0.0.1:" + std::to_string(http_port), std::make_pair(std::string("user"), std::string("pass")),
        std::chrono::seconds(10), TovanProxyDialer::Kind::HttpConnect}},
  };
  rt::Runtime runtime(rt::Runtime::Options{.worker_threads = 2});
  auto ex = runtime.executor();
  auto roots = root_cert_store_from_path(r.ca);
  // The proxies resolve "localhost" themselves; stunnel listens on 127.0.0.1 only, so the URL
  // names the address (the relay's certificate carries it).
  const std::string url = r.url("127.0.0.1");
  for (const auto& [name, proxy] : proxies) {
    SCOPED_TRACE(name);
    auto host_id = new_identity();
    const std::string token = "via-" + name;
    auto hosting = rt::spawn(ex, accept_via_wss_relay_with_root_store(ex, url, token, host_id, roots));
    auto dialled = runtime.block_on(connect_via_wss_relay_with_root_store(
        ex, peer::crypto::pubkey_fingerprint(host_id->public_key_bytes()), url, token, new_identity(), roots, proxy));
    auto hosted = runtime.block_on(hosting.join()).value();
    EXPECT_EQ(dialled.remote_addr.to_string(), proxy.proxy_addr);
    EXPECT_EQ(ping_over(runtime, std::move(dialled), std::move(hosted)), "ok");
  }
  const auto events = r.relay->events();
  EXPECT_NE(std::ranges::find(events, "paired via-socks5"), events.end());
  EXPECT_NE(std::ranges::find(events, "paired via-http-connect"), events.end());
}

// The TCP relay without TLS in front: the dialler pairs by the binary request or by the WebSocket
// upgrade on the plain connection, the host by the upgrade of a ws:// URL, and the relay pairs
// either with the other.
TEST(TcpRelay, BinaryPairingAndThePlainUpgradeBothPairWithAnUpgradedHost) {
  rt::Runtime runtime(rt::Runtime::Options{.worker_threads = 2});
  auto ex = runtime.executor();
  auto relay = RelayServer::start(ex);
  const std::string url = "ws://" + relay->tcp_address().to_string() + "/ws/relay";
  for (const bool upgrade : {false, true}) {
    const std::string token = upgrade ? "plain-ws" : "binary";
    SCOPED_TRACE(token);
    auto host_id = new_identity();
    auto hosting =
        rt::spawn(ex, accept_via_wss_relay_with_root_store(ex, url, token, host_id, public_root_cert_store()));
    EXPECT_TRUE(wait_until([&] {
      const auto events = relay->events();
      return std::ranges::find(events, "ws " + token) != events.end();
    }));
    auto dialled = runtime.block_on(
        connect_via_tcp_relay(ex, peer::crypto::pubkey_fingerprint(host_id->public_key_bytes()), relay->tcp_address(),
                              " " + token + " ", "relay.example.com", new_identity(), std::nullopt, upgrade));
    auto hosted = runtime.block_on(hosting.join()).value();
    EXPECT_EQ(dialled.path, peer::ConnectionPath::RelayTcp443);
    EXPECT_EQ(dialled.remote_addr, relay->tcp_address());
    EXPECT_EQ(ping_over(runtime, std::move(dialled), std::move(hosted)), "ok");
    const auto events = relay->events();
    EXPECT_NE(std::ranges::find(events, (upgrade ? "ws " : "binary ") + token), events.end());
    EXPECT_NE(std::ranges::find(events, "paired " + token), events.end());
  }
  relay->stop();
}

// A fake TCP relay that reads the binary pairing request, then answers `reply` and closes.
std::pair<std::string, std::string> binary_pairing_with(std::string reply) {
  TcpListener listener;
  std::string request;
  std::thread fake([&] {
    const int fd = listener.accept();
    if (fd < 0) return;
    char buf[64];
    while (request.size() < 10) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    (void)!::write(fd, reply.data(), reply.size());
    ::shutdown(fd, SHUT_WR);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::close(fd);
  });
  rt::Runtime runtime(rt::Runtime::Options{.worker_threads = 2});
  std::string result = "ok";
  try {
    runtime.block_on(connect_via_tcp_relay(runtime.executor(), std::nullopt, listener.address(), "token", "",
                                           new_identity(), std::nullopt, false));
  } catch (const TransportError& e) {
    result = e.what();
  }
  fake.join();
  return {request, result};
}

TEST(TcpRelay, BinaryPairingRequestAndRefusals) {
  const std::string request = std::string("\x31\xE7\x59\x82\x05", 5) + "token";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"NO", "unexpected message: binary TCP blind relay pairing rejected"},
      {"ok", "unexpected message: binary TCP blind relay pairing rejected"},
      {"O", "I/O error: the relay closed the connection during pairing"},
      {"", "I/O error: the relay closed the connection during pairing"},
  };
  for (const auto& [reply, text] : cases) {
    const auto [sent, result] = binary_pairing_with(reply);
    EXPECT_EQ(sent, request) << "reply '" << reply << "'";
    EXPECT_EQ(result, text) << "reply '" << reply << "'";
  }
  // A token the relay would refuse ends the connect before the relay is reached.
  TcpListener relay;
  rt::Runtime runtime(rt::Runtime::Options{.worker_threads = 2});
  try {
    runtime.block_on(connect_via_tcp_relay(runtime.executor(), std::nullopt, relay.address(), "a b", "", new_identity(),
                                           std::nullopt, false));
    ADD_FAILURE() << "a bad token was sent";
  } catch (const TransportError& e) {
    EXPECT_EQ(std::string(e.what()), "unexpected message: blind relay session token contains invalid characters");
  }
  EXPECT_EQ(relay.accept(std::chrono::milliseconds(200)), -1);
}

}  // namespace
}  // namespace quarrin::lanthe

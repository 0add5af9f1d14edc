// Relays over TCP: the URL and token rules, the WebSocket upgrade's answers, the inner TLS against
// openssl s_server, and two endpoints of ours paired by the relay double behind stunnel4 with a
// test CA, running a TCP-mux link.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "quarrin/lanthe/error.hpp"
#include "quarrin/lanthe/relay/relay_server.hpp"
#include "quarrin/lanthe/relay/tcp_mux.hpp"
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

// The relay double behind stunnel4, its certificate from a test CA.
struct StunnelRelay {
  TempDir dir;
  rt::Runtime runtime{rt::Runtime::Options{.worker_threads = 3}};
  std::shared_ptr<RelayServer> relay;
  std::unique_ptr<Child> stunnel;
  std::uint16_t port = 0;
  std::filesystem::path ca;

  bool start(const std::string& openssl, const std::string& stunnel_path) {
    relay = RelayServer::start(runtime.executor());
    const auto d = dir.path().string();
    ca = dir.path() / "ca.pem";
    const std::string ext = d + "/ext.cnf";
    std::ofstream(ext) << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    if (!run(openssl +
             " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=TestCA -days 2 -keyout " + d +
             "/ca.key -out " + ca.string() + " >/dev/null 2>&1") ||
        !run(openssl + " req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost -keyout " + d +
             "/relay.key -out " + d + "/relay.csr >/dev/null 2>&1") ||
        !run(openssl + " x509 -req -in " + d + "/relay.csr -CA " + ca.string() + " -CAkey " + d +
             "/ca.key -CAcreateserial -days 2 -extfile " + ext + " -out " + d + "/relay.pem >/dev/null 2>&1"))
      return false;
    port = free_tcp_port();
    std::ofstream(d + "/stunnel.conf") << "foreground = yes\npid =\n[relay]\naccept = 127.0.0.1:" << port
                                       << "\nconnect = " << relay->tcp_address().to_string() << "\ncert = " << d
                                       << "/relay.pem\nkey = " << d << "/relay.key\n";
    stunnel = std::make_unique<Child>(stunnel_path, std::vector<std::string>{d + "/stunnel.conf"},
                                      dir.path() / "stunnel.log");
    return port_open(port);
  }
  std::string url() const { return "wss://localhost:" + std::to_string(port) + "/ws/relay"; }
};

TEST(WssRelay, TwoEndpointsPairThroughStunnelAndRunAMuxLink) {
  QUARRIN_REQUIRE_PROGRAM(openssl, "openssl");
  QUARRIN_REQUIRE_PROGRAM(stunnel, "stunnel4");
  StunnelRelay r;
  ASSERT_TRUE(r.start(openssl, stunnel)) << r.stunnel->log();
  auto roots = root_cert_store_from_pem(r.ca);
  auto host_id = new_identity();
  auto dialler_id = new_identity();
  const std::string host_fp = peer::crypto::pubkey_fingerprint(host_id->public_key_bytes());
  auto ex = r.runtime.executor();

  auto hosting = rt::spawn(ex, accept_via_wss_relay_with_root_store(ex, r.url(), "pair-1", host_id, roots));
  auto dialled = r.runtime.block_on(connect_via_wss_relay_with_root_store(ex, host_fp.substr(0, 10), r.url(),
                                                                          " pair-1 ", dialler_id, roots, std::nullopt));
  auto hosted = r.runtime.block_on(hosting.join()).value();
  EXPECT_EQ(dialled.peer_fingerprint, host_fp);
  EXPECT_EQ(dialled.path, peer::ConnectionPath::RelayTcp443);
  EXPECT_EQ(dialled.remote_addr, loopback(r.port));
  auto near = lanthe_connection_from_tls_tcp(ex, std::move(dialled), true, {});
  auto far = lanthe_connection_from_tls_tcp(ex, std::move(hosted), false, {});

  // 100 MB on one stream, every byte checked as it arrives, then FIN and close.
  constexpr std::size_t kTotal = 100'000'000;
  const auto byte_at = [](std::size_t i) { return static_cast<std::uint8_t>((i * 2654435761u) >> 13); };
  auto transfer = [&]() -> rt::awaitable<std::size_t> {
    auto s = co_await near->open_service_stream(peer::ChannelId::BulkData);
    auto sending = rt::spawn(ex, [&, s]() -> rt::awaitable<void> {
      Bytes chunk(256 * 1024);
      for (std::size_t off = 0; off < kTotal; off += chunk.size()) {
        const std::size_t n = std::min(chunk.size(), kTotal - off);
        chunk.resize(n);
        for (std::size_t i = 0; i < n; ++i) chunk[i] = byte_at(off + i);
        co_await s.send.write(chunk);
      }
      s.send.finish();
    });
    auto f = co_await far->accept_service_stream();
    Bytes buf(64 * 1024);
    std::size_t got = 0;
    std::size_t wrong = 0;
    for (;;) {
      const std::size_t n = co_await f.recv.read_some(buf);
      if (n == 0) break;
      for (std::size_t i = 0; i < n; ++i) wrong += buf[i] != byte_at(got + i);
      got += n;
    }
    (void)co_await sending.join();
    EXPECT_EQ(wrong, 0u);
    co_return got;
  };
  EXPECT_EQ(r.runtime.block_on(transfer()), kTotal);

  const auto events = r.relay->events();
  EXPECT_NE(std::find(events.begin(), events.end(), "paired pair-1"), events.end());
  near->close("done");
  EXPECT_TRUE(wait_until([&] { return far->is_closed(); }));
}

TEST(WssRelay, AWrongPinThroughTheRelayIsRefusedAndBadTokensNeverConnect) {
  QUARRIN_REQUIRE_PROGRAM(openssl, "openssl");
  QUARRIN_REQUIRE_PROGRAM(stunnel, "stunnel4");
  StunnelRelay r;
  ASSERT_TRUE(r.start(openssl, stunnel)) << r.stunnel->log();
  auto roots = root_cert_store_from_pem(r.ca);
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

  // The system's roots do not know the test CA: the outer TLS fails.
  EXPECT_THROW(
      r.runtime.block_on(connect_via_wss_relay(ex, std::nullopt, r.url(), "pair-3", new_identity(), std::nullopt)),
      TransportError);
}

}  // namespace
}  // namespace quarrin::lanthe

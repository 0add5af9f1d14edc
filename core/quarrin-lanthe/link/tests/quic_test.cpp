// The QUIC layer under the link, driven directly: two endpoints of ours on loopback, and Debian's
// ngtcp2 example server as an outside peer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include "quarrin/lanthe/der.hpp"
#include "quarrin/lanthe/error.hpp"
#include "quarrin/lanthe/tls.hpp"
#include "quarrin/peer/crypto/error.hpp"
#include "quarrin/peer/ids.hpp"
#include "quarrin/runtime/task.hpp"
#include "quarrin/runtime/time.hpp"
#include "quarrin/testing/peers.hpp"
#include "quic/quic.hpp"
#include "support.hpp"

namespace quarrin::lanthe {
namespace {

using namespace std::chrono_literals;
using quic::Bytes;
using testing::loopback;
using testing::new_identity;
using testing::udp_socket;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Collects stream bytes until at least `want` have arrived or read_some returns 0. A chunk is
// appended whole, so the result can be longer than `want`: asked for 10 bytes, it still returns
// everything the first read delivered. With SIZE_MAX it reads until that 0.
rt::awaitable<Bytes> read_all(std::shared_ptr<quic::Stream> s, std::size_t want) {
  Bytes out;
  std::uint8_t buf[65536];
  while (out.size() < want) {
    const std::size_t n = co_await s->read_some(buf);
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  co_return out;
}

// Two endpoints on loopback sharing one runtime. Members are destroyed in reverse order, so the
// runtime, declared first, outlives both endpoint pointers; keep it at the top.
struct Pair {
  rt::Runtime runtime{rt::Runtime::Options{.worker_threads = 2}};
  std::shared_ptr<const peer::crypto::IdentityKeypair> server_id = new_identity();
  std::shared_ptr<const peer::crypto::IdentityKeypair> client_id = new_identity();
  std::shared_ptr<const quic::TransportSettings> settings = quic::make_transport_settings(LantheConfig{});
  std::shared_ptr<quic::Endpoint> server;
  std::shared_ptr<quic::Endpoint> client;

  Pair() {
    server = quic::Endpoint::create(runtime.executor(), udp_socket(loopback()), settings,
                                    build_server_tls_config(*server_id, "h3"), std::nullopt);
    server->start();
    server->listen();
    // The dialing endpoint is also created with a server TLS config, but listen() is not called on
    // it. Its client config is supplied per connection in dial().
    client = quic::Endpoint::create(runtime.executor(), udp_socket(loopback()), settings,
                                    build_server_tls_config(*client_id, "h3"), std::nullopt);
    client->start();
  }
  // The null checks matter because a test may reset an endpoint pointer itself. A test may also
  // have stopped an endpoint already, so stop() is called a second time here.
  ~Pair() {
    if (client) client->stop("test over");
    if (server) server->stop("test over");
  }
  std::string server_fp() const { return peer::crypto::pubkey_fingerprint(server_id->public_key_bytes()); }
  // `pin` is a leading part of the server's hex fingerprint. With nullopt the tests connect
  // without naming a key. The connection is returned before its handshake has finished, so callers
  // await handshake() themselves.
  std::shared_ptr<quic::Conn> dial(std::optional<std::string> pin) {
    return client->connect(server->local_address(), build_client_tls_config(*client_id, std::move(pin), "h3"),
                           std::string(kLinkServerName));
  }
};

struct Linked {
  std::shared_ptr<quic::Conn> client;
  std::shared_ptr<quic::Conn> server;
};

// Awaits the client's handshake before accepting: a refused dial throws there, and the coroutine
// never waits in accept() for a connection that will not come. `p` is a plain pointer and must
// outlive the coroutine, which holds because callers run it under block_on.
rt::awaitable<Linked> link_up(Pair* p, std::optional<std::string> pin) {
  auto c = p->dial(std::move(pin));
  co_await c->handshake();
  auto s = co_await p->server->accept();
  co_return Linked{c, s};
}

// Returns the error text of a dial that should fail. If it succeeds instead, the returned sentence
// contains no expected error, so the caller's search fails and prints it. Exceptions other than
// TransportError pass through to the test.
std::string handshake_failure(Pair& p, std::optional<std::string> pin) {
  try {
    auto c = p.dial(std::move(pin));
    p.runtime.block_on([](std::shared_ptr<quic::Conn> c) -> rt::awaitable<void> { co_await c->handshake(); }(c));
    return "handshake completed";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::QuicConnection);
    return e.what();
  }
}

TEST(QuicLayer, PinnedHandshakeBothWaysAndTheKeysEachSideSaw) {
  Pair p;
  // Ten characters of the fingerprint are enough to pin the server, since the pin is compared as a
  // prefix.
  auto linked = p.runtime.block_on(link_up(&p, p.server_fp().substr(0, 10)));
  EXPECT_EQ(linked.client->peer_key(), p.server_id->public_key_bytes());
  EXPECT_EQ(linked.server->peer_key(), p.client_id->public_key_bytes());

  // The refusal must quote both the pin and the server's full fingerprint, so someone reading the
  // error can see which key answered.
  const std::string wrong = handshake_failure(p, "ffffffff");
  EXPECT_NE(
      wrong.find("QUIC connection error: TLS handshake failed: TOFU fingerprint mismatch: expected ffffffff, got " +
                 p.server_fp()),
      std::string::npos)
      << wrong;
  // The server endpoint stays usable after the refused dial.
  auto again = p.runtime.block_on(link_up(&p, std::nullopt));
  EXPECT_FALSE(again.client->is_closed());
}

TEST(QuicLayer, ServerRefusesAClientHelloWithoutItsProtocol) {
  Pair p;
  for (const std::string offered : {"", "h2"}) {
    // Connects directly rather than through Pair::dial, which offers "h3" every time.
    auto c = p.client->connect(p.server->local_address(), build_client_tls_config(*p.client_id, std::nullopt, offered),
                               std::string(kLinkServerName));
    try {
      p.runtime.block_on([](std::shared_ptr<quic::Conn> c) -> rt::awaitable<void> { co_await c->handshake(); }(c));
      ADD_FAILURE() << "handshake completed offering \"" << offered << "\"";
    } catch (const TransportError& e) {
      EXPECT_EQ(e.kind(), TransportError::Kind::QuicConnection) << e.what();
      EXPECT_NE(std::string(e.what()).find("No supported application protocol"), std::string::npos) << e.what();
    }
  }
  // The same server endpoint must still complete an ordinary "h3" handshake after refusing both
  // dials, and both sides must report the protocol agreed on.
  auto linked = p.runtime.block_on(link_up(&p, std::nullopt));
  EXPECT_EQ(linked.client->alpn(), "h3");
  EXPECT_EQ(linked.server->alpn(), "h3");
}

TEST(QuicLayer, AnEndpointStoppedWhileDialsArriveLetsItsConnectionsAndItselfGo) {
  // A server connection made on the strand while another thread stops the endpoint must not be
  // kept after stop() let the others go: it and the endpoint would hold each other for good.
  for (unsigned round = 0; round < 20; ++round) {
    Pair p;
    // A weak pointer watches the endpoint without keeping it alive, so it expires only when the
    // last shared owner is gone.
    std::weak_ptr<quic::Endpoint> server = p.server;
    std::atomic<bool> done{false};
    // Dials without pause and drops each returned connection without awaiting its handshake, so
    // new ones keep reaching the server while it is being stopped.
    std::thread dialer([&] {
      while (!done.load()) (void)p.dial(std::nullopt);
    });
    // The threshold runs from 3 to 7 packets, so stop() lands at different points of the
    // handshakes: round 7 waits for 3 + 7 % 5 = 5. This is EXPECT and not ASSERT because an early
    // return would destroy a joinable std::thread, which terminates the process.
    EXPECT_TRUE(testing::wait_until([&] { return p.server->quic_packets_received() >= 3u + round % 5u; }));
    p.server->stop("test over");
    // Set only after stop(), so that dials are still arriving while the server stops.
    done = true;
    // The dialer reads p.server and p.client on its own thread, so it must be joined before
    // p.server is reset below.
    dialer.join();
    p.client->stop("test over");
    p.server.reset();
    // Once the test's own pointer is gone, the endpoint can expire only if no connection still
    // holds it.
    ASSERT_TRUE(testing::wait_until([&] { return server.expired(); })) << "round " << round;
  }
}

// Answers one stream. The read runs to the end of the peer's data, so the peer has to finish its
// side before any byte comes back, and the whole payload is held in memory meanwhile.
rt::awaitable<void> echo_once(std::shared_ptr<quic::Conn> server) {
  auto s = co_await server->accept_bidi();
  Bytes got = co_await read_all(s, SIZE_MAX);
  co_await s->write(got, false);
  s->finish();
}

TEST(QuicLayer, StreamsCarryBytesBothWaysWithFlowControlRaisedAsTheyAreRead) {
  Pair p;
  auto linked = p.runtime.block_on(link_up(&p, std::nullopt));
  // More than the 4 MiB stream window and the 2 MiB send buffer: moves only if windows reopen.
  Bytes payload(9 * 1024 * 1024 + 17);
  // The multiplier alone repeats every 256 bytes; the shifted term adds one more every 4096.
  // Offset 0 holds 0 and offset 4096 holds 1, so exchanging two neighbouring 4096-byte blocks
  // would show in the comparison.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31 + (i >> 12));
  auto echo = rt::spawn(p.runtime.executor(), echo_once(linked.server));
  auto got = p.runtime.block_on([](std::shared_ptr<quic::Conn> c, Bytes payload) -> rt::awaitable<Bytes> {
    auto s = co_await c->open_bidi();
    // Writing runs as its own task while this one reads. The stream and payload are passed as
    // parameters, which live in the coroutine's frame; captures would live in the lambda object,
    // which is gone once this statement ends while the task runs on.
    auto writer = rt::spawn(co_await boost::asio::this_coro::executor,
                            [](std::shared_ptr<quic::Stream> s, Bytes payload) -> rt::awaitable<void> {
                              co_await s->write(payload, false);
                              s->finish();
                            }(s, payload));
    Bytes back = co_await read_all(s, SIZE_MAX);
    (co_await writer.join()).value();
    co_return back;
  }(linked.client, payload));
  EXPECT_TRUE(got == payload) << got.size() << " bytes back";
  (void)p.runtime.block_on([](rt::JoinHandle<void> h) -> rt::awaitable<int> {
    (co_await h.join()).value();
    co_return 0;
  }(std::move(echo)));
}

// Small writes send their packets from the writing task itself; a full socket there hands the
// rest to the endpoint's wait for room, and every byte still arrives in order.
TEST(QuicLayer, SmallWritesFromATaskGoOnWhenTheSocketIsFull) {
  Pair p;
  auto linked = p.runtime.block_on(link_up(&p, std::nullopt));
  // A loopback socket is never full: the endpoint plays it.
  p.client->set_tx_would_block(200);
  Bytes payload(3 * 1024 * 1024);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + (i >> 10));
  // The receiver starts before the writing does and stops at the exact byte count, so it does not
  // depend on seeing the end of the stream.
  auto received =
      rt::spawn(p.runtime.executor(), [](std::shared_ptr<quic::Conn> c, std::size_t want) -> rt::awaitable<Bytes> {
        auto s = co_await c->accept_bidi();
        co_return co_await read_all(s, want);
      }(linked.server, payload.size()));
  std::size_t in_place = 0;
  // The payload and counter are passed as raw pointers, which works because block_on returns only
  // after the coroutine is done with them.
  p.runtime.block_on(
      [](std::shared_ptr<quic::Conn> c, const Bytes* payload, std::size_t* in_place) -> rt::awaitable<void> {
        auto s = co_await c->open_bidi();
        constexpr std::size_t kPiece = 1000;
        // 3145728 bytes in pieces of 1000 make 3146 writes; std::min cuts the last one to 728
        // bytes.
        for (std::size_t at = 0; at < payload->size(); at += kPiece) {
          const std::span<const std::uint8_t> piece(payload->data() + at, std::min(kPiece, payload->size() - at));
          // A false result is followed by writing the same piece again in full, so a refused
          // try_write must have taken none of it. A partly taken piece would duplicate bytes and
          // break the final comparison.
          if (s->try_write(piece, nullptr)) {
            ++*in_place;
          } else {
            co_await s->write(piece, true);
          }
        }
        s->finish();
      }(linked.client, &payload, &in_place));
  // Without this check the test could pass with every piece going through the awaited write,
  // leaving the direct path untried.
  EXPECT_GT(in_place, 0u);
  auto got = p.runtime.block_on([](rt::JoinHandle<Bytes> h) -> rt::awaitable<Bytes> {
    co_return (co_await h.join()).value();
  }(std::move(received)));
  EXPECT_TRUE(got == payload) << got.size() << " bytes arrived";
}

TEST(QuicLayer, DatagramsTooBigForThePathAreDroppedWithoutStallingWhatFollows) {
  Pair p;
  auto linked = p.runtime.block_on(link_up(&p, std::nullopt));
  std::mutex mu;
  std::vector<Bytes> received;
  // The sink can run on a runtime thread while the test thread looks at `received`, so both sides
  // take the mutex.
  linked.server->set_datagram_sink([&](std::span<const std::uint8_t> d) {
    std::lock_guard lock(mu);
    received.emplace_back(d.begin(), d.end());
  });
  const std::size_t room = linked.client->max_datagram_size();
  EXPECT_GE(room, 1100u);
  // The upper bound guarantees that the 1400-byte datagram below really exceeds what the path
  // carries.
  EXPECT_LT(room, 1200u);
  linked.client->send_datagram(Bytes(1400, 1));  // within the peer's limit, not the path's
  linked.client->send_datagram(Bytes(room, 2));  // the largest that fits
  auto got = p.runtime.block_on([](Linked l) -> rt::awaitable<Bytes> {
    auto s = co_await l.client->open_bidi();
    // Sent after both datagrams, so its arrival shows that the oversized one did not block the
    // queue.
    co_await s->write(bytes_of("behind the datagrams"), true);
    s->finish();
    auto peer = co_await l.server->accept_bidi();
    co_return co_await read_all(peer, SIZE_MAX);
  }(linked));
  EXPECT_EQ(got, bytes_of("behind the datagrams"));
  // The stream data can be read before the datagram reaches the sink, so its arrival is awaited
  // separately.
  ASSERT_TRUE(testing::wait_until([&] {
    std::lock_guard lock(mu);
    return !received.empty();
  }));
  std::lock_guard lock(mu);
  // Exactly one datagram arrives: the 1400-byte one is dropped and counted, with no error to the
  // sender.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], Bytes(room, 2));
  EXPECT_EQ(linked.client->datagrams_dropped(), 1u);
  // A size far beyond the limits is refused differently, by an exception from the call itself.
  EXPECT_THROW(linked.client->send_datagram(Bytes(70000, 3)), TransportError);
}

TEST(QuicLayer, EveryPacketCarriesTheFixedBit) {
  // Half of the connections would clear it on every packet without the forced draw: a few
  // dozen handshakes make that visible.
  Pair p;
  // If each connection had an even chance of clearing the bit, all 24 would hide it about once in
  // 2^24 runs, or one in 16.7 million.
  for (int i = 0; i < 24; ++i) {
    auto linked = p.runtime.block_on(link_up(&p, std::nullopt));
    linked.client->close(0, "next");
  }
  // Shows that the packet counter moved, so the zero counts below are not zero for lack of
  // traffic.
  EXPECT_GT(p.server->quic_packets_received(), 24u);
  EXPECT_EQ(p.server->packets_without_fixed_bit(), 0u);
  EXPECT_EQ(p.client->packets_without_fixed_bit(), 0u);
}

TEST(QuicLayer, CloseReachesThePeerWithCodeAndReason) {
  Pair p;
  auto linked = p.runtime.block_on(link_up(&p, std::nullopt));
  linked.client->close(0, "bye");
  EXPECT_TRUE(linked.client->is_closed());
  // The closing side reports closed at once; the other learns of it from a packet, hence the
  // polling.
  ASSERT_TRUE(testing::wait_until([&] { return linked.server->is_closed(); }));
  EXPECT_EQ(linked.server->close_reason(), "closed by peer with code 0: bye");
}

// --- Debian's ngtcp2 example server as the peer ---------------------------------------------

struct OutsideServer {
  // Declared before `child`, so the process is stopped before its directory with key, certificate
  // and log is removed.
  testing::TempDir dir;
  std::unique_ptr<testing::Child> child;
  std::uint16_t port = 0;
  peer::crypto::PublicKey key{};
  std::string missing;

  explicit OutsideServer(const std::string& keygen) {
    const std::string server = testing::find_program("gtlsserver");
    if (server.empty() || testing::find_program("openssl").empty()) {
      missing = "ngtcp2-server (gtlsserver) or openssl is not installed";
      return;
    }
    const auto d = dir.path().string();
    // `keygen` is a shell command that must accept an appended "-out". The steps build on one
    // another, and || stops at the first failure: key, PEM certificate, then a DER copy for
    // reading the key back.
    if (!testing::run(keygen + " -out " + d + "/key.pem 2>/dev/null") ||
        !testing::run("openssl req -x509 -key " + d + "/key.pem -out " + d +
                      "/cert.pem -subj /CN=outside -days 2 2>/dev/null") ||
        !testing::run("openssl x509 -in " + d + "/cert.pem -outform der -out " + d + "/cert.der")) {
      missing = "openssl could not make the test certificate";
      return;
    }
    std::ifstream in(d + "/cert.der", std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const Bytes der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An RSA certificate yields no Ed25519 key, so `key` keeps its initial value; the RSA test
    // does not read it.
    if (auto k = extract_ed25519_pubkey_from_cert(der)) key = *k;
    port = testing::free_udp_port();
    child = std::make_unique<testing::Child>(
        server, std::vector<std::string>{"-q", "127.0.0.1", std::to_string(port), d + "/key.pem", d + "/cert.pem"},
        dir.path() / "server.log");
  }
};

// Returns "ok" or the error text. `alpn` may be null, and is written only after a completed
// handshake.
std::string dial_outside(Pair& p, const OutsideServer& server, std::optional<std::string> pin, std::string* alpn) {
  auto c = p.client->connect(loopback(server.port), build_client_tls_config(*p.client_id, std::move(pin), "h3"),
                             std::string(kLinkServerName));
  try {
    // The server may still be starting: a lost Initial is sent again.
    p.runtime.block_on([](std::shared_ptr<quic::Conn> c) -> rt::awaitable<void> { co_await c->handshake(); }(c));
  } catch (const TransportError& e) {
    return e.what();
  }
  if (alpn) *alpn = c->alpn();
  c->close(0, "done");
  return "ok";
}

TEST(QuicLayer, OutsideServerWithAnEd25519Certificate) {
  OutsideServer server("openssl genpkey -algorithm ed25519");
  // Must stay ahead of any use of server.child, which is null when `missing` is set.
  QUARRIN_NEED_PEER(server.missing);
  Pair p;
  const std::string fp = peer::crypto::pubkey_fingerprint(server.key);
  std::string alpn;
  EXPECT_EQ(dial_outside(p, server, fp.substr(0, 12), &alpn), "ok") << server.child->log();
  EXPECT_EQ(alpn, "h3");
  const std::string wrong = dial_outside(p, server, "000000", nullptr);
  // rfind with position 0 matches only at the start, so the message has to begin with this text
  // and not merely contain it.
  EXPECT_EQ(
      wrong.rfind("QUIC connection error: TLS handshake failed: TOFU fingerprint mismatch: expected 000000, got " + fp,
                  0),
      0u)
      << wrong;
}

TEST(QuicLayer, OutsideServerWithAnRsaCertificateIsRefusedByTheKeyWalk) {
  OutsideServer server("openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:2048");
  QUARRIN_NEED_PEER(server.missing);
  Pair p;
  // No pin is given, so the refusal comes from the certificate's key type and not from a
  // fingerprint mismatch.
  const std::string refused = dial_outside(p, server, std::nullopt, nullptr);
  EXPECT_NE(refused.find("QUIC connection error: TLS handshake failed: TLS configuration error: subjectPublicKeyInfo "
                         "algorithm is not parameterless Ed25519 OID 1.3.101.112"),
            std::string::npos)
      << refused;
}

}  // namespace
}  // namespace quarrin::lanthe

namespace quarrin::lanthe {
namespace {

TEST(LinkCertificate, OpensslReadsOursWithTheDeviceNameDatesAndNames) {
  QUARRIN_NEED_PEER(testing::find_program("openssl").empty() ? "openssl is not installed" : "");
  const auto id = testing::new_identity();
  const LinkCertificate cert = generate_ed25519_tls_cert(*id);
  ASSERT_EQ(cert.chain.size(), 1u);
  EXPECT_EQ(extract_ed25519_pubkey_from_cert_der(cert.chain[0]), id->public_key_bytes());
  testing::TempDir dir;
  {
    std::ofstream out(dir.path() / "cert.der", std::ios::binary);
    out.write(reinterpret_cast<const char*>(cert.chain[0].data()), static_cast<std::streamsize>(cert.chain[0].size()));
  }
  const auto text = dir.path() / "cert.txt";
  // run() reports only success or failure, so the dump goes through a file.
  ASSERT_TRUE(testing::run("openssl x509 -inform der -in " + (dir.path() / "cert.der").string() + " -noout -text > " +
                           text.string()));
  std::ifstream in(text);
  std::stringstream s;
  s << in.rdbuf();
  const std::string dump = s.str();
  // Subject and issuer must carry the same name, derived from the identity's public key. These
  // searches match openssl's text layout exactly, including the two spaces in "Jan  1".
  const std::string cn = "CN = brisle-" + peer::DeviceId::from_pubkey(id->public_key_bytes()).str();
  EXPECT_NE(dump.find("Subject: " + cn), std::string::npos) << dump;
  EXPECT_NE(dump.find("Issuer: " + cn), std::string::npos) << dump;
  EXPECT_NE(dump.find("Not Before: Jan  1 00:00:00 1975 GMT"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Not After : Jan  1 00:00:00 4096 GMT"), std::string::npos) << dump;
  EXPECT_NE(dump.find("DNS:" + std::string(kLinkServerName) + ", DNS:localhost"), std::string::npos) << dump;
  EXPECT_NE(dump.find("ED25519"), std::string::npos) << dump;
  // Signed with the key it carries.
  EXPECT_TRUE(testing::run("openssl x509 -inform der -in " + (dir.path() / "cert.der").string() + " -out " +
                           (dir.path() / "cert.pem").string() + " && openssl verify -CAfile " +
                           (dir.path() / "cert.pem").string() + " -no_check_time " +
                           (dir.path() / "cert.pem").string() + " > /dev/null"));
}

// Compares the whole strings: an absent prefix prints as None and a given one as Some with quotes,
// so any change of wording or spacing fails here.
TEST(LinkCertificate, VerifiersDescribeThemselves) {
  EXPECT_EQ(Ed25519PeerVerifier(std::nullopt).debug(),
            "Ed25519PeerVerifier { expected_fp_prefix: None, provider: GnuTLS }");
  EXPECT_EQ(Ed25519PeerVerifier("ab12").debug(),
            "Ed25519PeerVerifier { expected_fp_prefix: Some(\"ab12\"), provider: GnuTLS }");
  EXPECT_EQ(OptionalEd25519ClientVerifier().debug(), "OptionalEd25519ClientVerifier { provider: GnuTLS }");
}

}  // namespace
}  // namespace quarrin::lanthe

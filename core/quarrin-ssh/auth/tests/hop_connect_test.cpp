// One hop against a real sshd: host-key decisions before anything is sent, the crypto profiles,
// keep-alive, and password and keyboard-interactive logins (PAM included).
#include <gtest/gtest.h>

#include "quarrin/base/person_text.hpp"

#include <algorithm>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "quarrin/runtime/runtime.hpp"
#include "quarrin/runtime/task.hpp"
#include "quarrin/runtime/time.hpp"
#include "quarrin/ssh/auth.hpp"
#include "quarrin/ssh/chain.hpp"
#include "quarrin/ssh/connection.hpp"
#include "quarrin/ssh/hop_call.hpp"
#include "support/hop_support.hpp"
#include "support/sshd_fixture.hpp"
#include "login_support.hpp"

using namespace quarrin;
using namespace quarrin::ssh;
using namespace quarrin::ssh::testing;
using protocol::AuthType;
using protocol::Host;
using namespace std::chrono_literals;

namespace {

struct Env {
  rt::Runtime runtime{two_workers()};
  std::shared_ptr<KnownHostsStore> store = KnownHostsStore::in_memory();
  std::shared_ptr<TestApprover> approver = std::make_shared<TestApprover>();
  std::shared_ptr<KnownHostsVerifier> verifier = std::make_shared<KnownHostsVerifier>(store, approver);
  std::shared_ptr<TestCredentials> credentials = TestCredentials::with_password(Sshd::password());

  template <class T>
  T run(rt::awaitable<T> body) {
    return runtime.block_on(std::move(body));
  }
  void run(rt::awaitable<void> body) { runtime.block_on(std::move(body)); }
};

HopConnectOptions budget(std::chrono::seconds s = 30s) {
  HopConnectOptions o;
  o.deadline = rt::Clock::now() + s;
  return o;
}

rt::awaitable<std::shared_ptr<HopConnection>> connect(const Sshd& sshd, Host host,
                                                      std::shared_ptr<CredentialProvider> credentials,
                                                      std::shared_ptr<HostKeyVerifier> verifier,
                                                      HopConnectOptions options = budget()) {
  int fd = co_await tcp_connect(sshd.address(), sshd.port());
  co_return co_await connect_hop(fd, host, std::move(credentials), std::move(verifier), std::move(options));
}

// The error a connect fails with; nullopt when it succeeds.
rt::awaitable<std::optional<SshError>> connect_error(const Sshd& sshd, Host host,
                                                     std::shared_ptr<CredentialProvider> credentials,
                                                     std::shared_ptr<HostKeyVerifier> verifier) {
  try {
    auto conn = co_await connect(sshd, std::move(host), std::move(credentials), std::move(verifier));
    co_await conn->disconnect();
  } catch (const SshException& e) {
    co_return e.error();
  }
  co_return std::nullopt;
}

std::string error_text(const std::optional<SshError>& e) { return e ? e->to_string() : "connected"; }

// --- Host keys ---------------------------------------------------------------------------------

TEST(HopHostKey, FirstContactIsRecordedThenAcceptedSilentlyAndAChangedKeyIsRefusedBeforeAnyLogin) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  Env env;
  const Host host = fixture_host(sshd);
  const std::string first_key = keygen_fingerprint(sshd.host_key_path().string() + ".pub");

  EXPECT_EQ(error_text(env.run(connect_error(sshd, host, env.credentials, env.verifier))), "connected");
  ASSERT_EQ(env.approver->asked(), 1u);
  EXPECT_FALSE(env.approver->questions[0].changed());
  EXPECT_EQ(env.approver->questions[0].host, sshd.address());
  EXPECT_EQ(env.approver->questions[0].algorithm, "ssh-ed25519");
  EXPECT_EQ(env.approver->questions[0].fingerprint, first_key);
  EXPECT_EQ(env.store->lookup(sshd.address(), sshd.port()), (KnownHostEntry{"ssh-ed25519", first_key}));
  EXPECT_TRUE(sshd.wait_for_log("userauth-request for user qtest", 5s)) << sshd.log();

  EXPECT_EQ(error_text(env.run(connect_error(sshd, host, env.credentials, env.verifier))), "connected");
  EXPECT_EQ(env.approver->asked(), 1u) << "a recorded key is accepted without a question";

  // The server's key changes; the operator refuses it.
  sshd.restart(/*new_host_key=*/true);
  const std::string second_key = keygen_fingerprint(sshd.host_key_path().string() + ".pub");
  ASSERT_NE(second_key, first_key);
  env.approver->answer = TestApprover::Answer::Refuse;
  const int fetches = env.credentials->fetches;
  auto refused = env.run(connect_error(sshd, host, env.credentials, env.verifier));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind(), SshError::Kind::HostKeyRejected);
  EXPECT_EQ(refused->to_string(), "SSH host key verification failed: host key verification failed for " +
                                      sshd.address() + ":" + std::to_string(sshd.port()));
  ASSERT_EQ(env.approver->asked(), 2u);
  const HostKeyQuestion& q = env.approver->questions[1];
  ASSERT_TRUE(q.changed());
  EXPECT_EQ(q.recorded->fingerprint, first_key);
  EXPECT_EQ(q.fingerprint, second_key);
  EXPECT_NE(q.message().find("different host key"), std::string::npos);
  EXPECT_EQ(env.store->lookup(sshd.address(), sshd.port()), (KnownHostEntry{"ssh-ed25519", first_key}))
      << "the old entry stays";
  EXPECT_EQ(env.credentials->fetches, fetches) << "no secret was asked for";
  ASSERT_TRUE(sshd.wait_for_log("Disconnected from", 5s)) << sshd.log();
  EXPECT_EQ(sshd.log().find("userauth-request"), std::string::npos) << sshd.log();

  // Accepting the change replaces the entry.
  env.approver->answer = TestApprover::Answer::Accept;
  EXPECT_EQ(error_text(env.run(connect_error(sshd, host, env.credentials, env.verifier))), "connected");
  EXPECT_EQ(env.store->lookup(sshd.address(), sshd.port()), (KnownHostEntry{"ssh-ed25519", second_key}));
}

TEST(HopHostKey, WithNoApplicationToAskFirstContactIsRefusedAndNothingRecorded) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  Env env;
  env.approver->answer = TestApprover::Answer::NoApplication;
  auto e = env.run(connect_error(sshd, fixture_host(sshd), env.credentials, env.verifier));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), SshError::Kind::HostKeyRejected);
  EXPECT_EQ(env.store->size(), 0u);
  EXPECT_EQ(env.credentials->fetches, 0);
}

// --- Crypto profiles ---------------------------------------------------------------------------

// The lists sshd logs for the client's proposal.
std::map<std::string, std::string> client_proposal(const std::string& log) {
  std::map<std::string, std::string> out;
  auto at = log.find("peer client KEXINIT proposal");
  if (at == std::string::npos) return out;
  std::istringstream in(log.substr(at));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line) && line.starts_with("debug2: ")) {
    if (line.ends_with('\r')) line.pop_back();
    if (line.ends_with(" [preauth]")) line.resize(line.size() - 10);
    auto colon = line.find(": ", 8);
    if (colon == std::string::npos) break;
    out[line.substr(8, colon - 8)] = line.substr(colon + 2);
  }
  return out;
}

TEST(HopCryptoProfile, TheClientOffersTheProfilesListsAndLibsshsMarkers) {
  SKIP_WITHOUT_SSHD();
  SshdOptions o;
  o.extra_config = {"LogLevel DEBUG2"};
  Sshd sshd(o);
  Env env;
  for (auto profile : {protocol::CryptoProfile::Modern, protocol::CryptoProfile::Legacy}) {
    sshd.restart();
    Host host = fixture_host(sshd);
    host.crypto_profile = profile;
    EXPECT_EQ(error_text(env.run(connect_error(sshd, host, env.credentials, env.verifier))), "connected");
    ASSERT_TRUE(sshd.wait_for_log("peer client KEXINIT proposal", 5s));
    ASSERT_TRUE(sshd.wait_for_log("Accepted password", 5s));
    auto offered = client_proposal(sshd.log());
    auto want = libssh_profile(profile);
    EXPECT_EQ(offered["KEX algorithms"], join_algorithms(want.kex) + ",ext-info-c,kex-strict-c-v00@openssh.com");
    EXPECT_EQ(offered["host key algorithms"], join_algorithms(want.host_keys));
    EXPECT_EQ(offered["ciphers ctos"], join_algorithms(want.ciphers));
    EXPECT_EQ(offered["ciphers stoc"], join_algorithms(want.ciphers));
    EXPECT_EQ(offered["MACs ctos"], join_algorithms(want.macs));
    EXPECT_EQ(offered["compression ctos"], "none,zlib,zlib@openssh.com");
  }
}

TEST(HopCryptoProfile, ALegacyOnlyServerConnectsOnlyWithTheLegacyProfile) {
  SKIP_WITHOUT_SSHD();
  SshdOptions o;
  o.rsa_host_key = true;
  o.extra_config = {"KexAlgorithms diffie-hellman-group1-sha1", "HostKeyAlgorithms ssh-rsa", "Ciphers aes128-cbc",
                    "MACs hmac-sha1"};
  Sshd sshd(o);
  Env env;
  Host host = fixture_host(sshd);

  auto modern = env.run(connect_error(sshd, host, env.credentials, env.verifier));
  ASSERT_TRUE(modern);
  // A negotiation that found no common algorithm is a key-exchange failure by its kind and code,
  // not a host-key verification failure (libssh's text names the "server host key algo").
  EXPECT_EQ(modern->kind(), SshError::Kind::Protocol) << modern->to_string();
  EXPECT_EQ(modern->protocol_error().kind, ProtocolErrorKind::KeyExchange);
  EXPECT_EQ(modern->session_error_code(), "key_exchange_failed");
  EXPECT_TRUE(modern->protocol_error().message.english().starts_with("SSH handshake with " + sshd.address() + ":" +
                                                                     std::to_string(sshd.port()) + " failed: "))
      << modern->to_string();
  EXPECT_EQ(env.approver->asked(), 0u);

  host.crypto_profile = protocol::CryptoProfile::Legacy;
  env.run([&]() -> rt::awaitable<void> {
    auto conn = co_await connect(sshd, host, env.credentials, env.verifier);
    EXPECT_EQ(conn->algorithms().kex, "diffie-hellman-group1-sha1");
    EXPECT_EQ(conn->algorithms().cipher_out, "aes128-cbc");
    EXPECT_EQ(conn->algorithms().hmac_in, "hmac-sha1");
    EXPECT_EQ(conn->server_key().algorithm, "ssh-rsa");
    EXPECT_EQ(conn->server_key().fingerprint, keygen_fingerprint(sshd.rsa_host_key_path().string() + ".pub"));
    co_await conn->disconnect();
  }());
}

// A server that offers only algorithms the client refuses and closes at once, so that its end
// arrives with its offer: the failure is still the key exchange's, with libssh's first word
// ("kex error ..."), not the socket's end that follows it ("Socket error: Success").
TEST(HopCryptoProfile, ANoMatchFollowedAtOnceByTheServersCloseIsStillAKeyExchangeFailure) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::uint16_t port = ntohs(addr.sin_port);

  // The banner and a KEXINIT (RFC 4253 section 7.1) in one write, then the close.
  std::string payload(1, '\x14');
  payload += std::string(16, '\x5a');
  auto name_list = [&](std::string_view names) {
    const auto n = static_cast<std::uint32_t>(names.size());
    for (int shift : {24, 16, 8, 0}) payload += static_cast<char>((n >> shift) & 0xff);
    payload += names;
  };
  for (std::string_view names : {"diffie-hellman-group1-sha1", "ssh-rsa", "aes128-cbc", "aes128-cbc", "hmac-sha1",
                                 "hmac-sha1", "none", "none", "", ""})
    name_list(names);
  payload += std::string(5, '\0');  // first_kex_packet_follows, reserved
  std::size_t padding = 8 - (5 + payload.size()) % 8;
  if (padding < 4) padding += 8;
  const auto packet_length = static_cast<std::uint32_t>(1 + payload.size() + padding);
  std::string offer = "SSH-2.0-NoMatch\r\n";
  for (int shift : {24, 16, 8, 0}) offer += static_cast<char>((packet_length >> shift) & 0xff);
  offer += static_cast<char>(padding);
  offer += payload + std::string(padding, '\0');

  std::thread server([&] {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    (void)!::write(fd, offer.data(), offer.size());
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    while (::read(fd, sink, sizeof sink) > 0) {
    }
    ::close(fd);
  });
  Env env;
  Host host;
  host.id = "h1";
  host.name = "stub";
  host.hostname = "127.0.0.1";
  host.port = port;
  host.username = "someone";
  host.keychain_ref = "ref";
  const auto error = env.run([&]() -> rt::awaitable<std::optional<SshError>> {
    try {
      int fd = co_await tcp_connect("127.0.0.1", port);
      auto conn = co_await connect_hop(fd, host, env.credentials, env.verifier, budget());
      co_await conn->disconnect();
    } catch (const SshException& e) {
      co_return e.error();
    }
    co_return std::nullopt;
  }());
  server.join();
  ::close(listener);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), SshError::Kind::Protocol) << error->to_string();
  EXPECT_EQ(error->session_error_code(), "key_exchange_failed") << error->to_string();
  EXPECT_NE(error->to_string().find("kex error"), std::string::npos) << error->to_string();
}

// --- Keep-alive and the end of the transport ---------------------------------------------------

struct Waited {
  std::optional<std::string> reason;
  std::chrono::milliseconds after{};
};

// Waits (at most `limit`) for the connection's disconnect notice.
rt::awaitable<Waited> wait_for_end(rt::oneshot::Receiver<std::optional<text::PersonText>>& notice,
                                   std::chrono::seconds limit) {
  auto start = rt::Clock::now();
  auto got = co_await rt::timeout(limit, notice.recv());
  Waited w;
  if (got && *got && **got) w.reason = (***got).english();
  w.after = std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::now() - start);
  co_return w;
}

TEST(HopKeepAlive, AnsweredProbesKeepAnIdleConnectionAndAStoppedServerIsDeclaredGone) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  Env env;
  std::vector<pid_t> stopped;
  env.run([&]() -> rt::awaitable<void> {
    auto conn = co_await connect(sshd, fixture_host(sshd), env.credentials, env.verifier);
    auto notice = conn->take_disconnect_notice();
    // The host's own settings (15 s) are running; these shorter ones replace them only in a
    // fresh connection, so start a second one for the short interval.
    co_await conn->disconnect();

    int fd = co_await tcp_connect(sshd.address(), sshd.port());
    Host host = fixture_host(sshd);
    auto c = co_await handshake_hop(fd, host, build_client_config(host), env.verifier, budget());
    co_await authenticate_handle_with_options(*c, host, env.credentials, rt::Clock::now() + 20s, {});
    c->start_keepalive({1000ms, 2});
    auto end = c->take_disconnect_notice();

    // Idle for several intervals: every probe is answered.
    auto idle = co_await wait_for_end(end, 4s);
    EXPECT_FALSE(idle.reason) << *idle.reason;
    EXPECT_FALSE(c->transport_closed());

    stopped = sshd.stop_connections();
    auto gone = co_await wait_for_end(end, 15s);
    if (!gone.reason) {
      ADD_FAILURE() << "a stopped server was never declared gone";
      co_return;
    }
    EXPECT_NE(gone.reason->find("keepalive timeout"), std::string::npos) << *gone.reason;
    EXPECT_TRUE(c->keepalive_timed_out());
    // Two unanswered intervals after the stop, give or take the interval the stop fell into.
    EXPECT_GE(gone.after, 1000ms);
    EXPECT_LE(gone.after, 3000ms + 2000ms);
    co_await c->disconnect();
  }());
  for (pid_t p : stopped) ::kill(p, SIGCONT);
}

TEST(HopKeepAlive, TheHostsIntervalAndMissCountBoundTheDetection) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  Env env;
  Host host = fixture_host(sshd);
  host.keepalive_sec = 1;               // clamped to 5 s
  host.extra = {{"keepalive_max", 0}};  // at least 1 miss
  std::vector<pid_t> stopped;
  env.run([&]() -> rt::awaitable<void> {
    auto conn = co_await connect(sshd, host, env.credentials, env.verifier);
    auto end = conn->take_disconnect_notice();
    stopped = sshd.stop_connections();
    auto gone = co_await wait_for_end(end, 20s);
    if (!gone.reason) {
      ADD_FAILURE() << "a stopped server was never declared gone";
      co_return;
    }
    EXPECT_TRUE(conn->keepalive_timed_out()) << *gone.reason;
    // One unanswered interval of 5 s, and at most one more for the interval the stop fell into.
    EXPECT_GE(gone.after, 4000ms);
    EXPECT_LE(gone.after, 10000ms + 3000ms);
  }());
  for (pid_t p : stopped) ::kill(p, SIGCONT);
}

TEST(HopTransport, AKilledServerEndsTheTransportWithAReason) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  Env env;
  env.run([&]() -> rt::awaitable<void> {
    auto conn = co_await connect(sshd, fixture_host(sshd), env.credentials, env.verifier);
    auto end = conn->take_disconnect_notice();
    sshd.kill_connections(SIGTERM);
    auto gone = co_await wait_for_end(end, 10s);
    if (!gone.reason) {
      ADD_FAILURE() << "the end of the transport went unnoticed";
      co_return;
    }
    EXPECT_FALSE(gone.reason->empty());
    EXPECT_TRUE(conn->transport_closed());
    EXPECT_FALSE(conn->keepalive_timed_out());
    // The hop still answers, and closes cleanly.
    co_await conn->disconnect();
  }());
}

TEST(HopTransport, ADisconnectMessageIsTheReasonAndTheSocketIsClosedOnce) {
  SKIP_WITHOUT_SSHD();
  SshdOptions o;
  o.extra_config = {"MaxAuthTries 1", "KbdInteractiveAuthentication no"};
  Sshd sshd(o);
  Env env;
  env.credentials = TestCredentials::with_password("wrong");
  auto open_fds = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  env.run([&]() -> rt::awaitable<void> {
    // libssh and OpenSSL keep what they open on first use; count after a first connect.
    auto warm = co_await connect_error(sshd, fixture_host(sshd), env.credentials, env.verifier);
    EXPECT_TRUE(warm);
  }());
  const std::size_t before = open_fds();
  env.run([&]() -> rt::awaitable<void> {
    Host host = fixture_host(sshd);
    int fd = co_await tcp_connect(sshd.address(), sshd.port());
    auto conn = co_await handshake_hop(fd, host, build_client_config(host), env.verifier, budget());
    auto end = conn->take_disconnect_notice();
    std::string failed;
    try {
      co_await authenticate_handle_with_options(*conn, host, env.credentials, rt::Clock::now() + 20s, {});
    } catch (const SshException& e) {
      failed = e.error().to_string();
    }
    // sshd answers the failed password with a disconnect message instead of a failure.
    EXPECT_NE(failed.find("Too many authentication failures"), std::string::npos) << failed;
    auto gone = co_await wait_for_end(end, 5s);
    EXPECT_EQ(gone.reason.value_or("(none)"), "Too many authentication failures");
  }());
  EXPECT_EQ(open_fds(), before);
}

// Keep-alive probes and forward requests share libssh's one global-request slot through the
// gate: each forward still gets its own answer.
TEST(HopKeepAlive, ForwardRequestsGetTheirOwnRepliesWhileProbesRun) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  Env env;
  env.run([&]() -> rt::awaitable<void> {
    int fd = co_await tcp_connect(sshd.address(), sshd.port());
    Host host = fixture_host(sshd);
    auto conn = co_await handshake_hop(fd, host, build_client_config(host), env.verifier, budget());
    co_await authenticate_handle_with_options(*conn, host, env.credentials, rt::Clock::now() + 20s, {});
    conn->start_keepalive({20ms, 1000});
    HopConnection* c = conn.get();
    for (int round = 0; round < 5; ++round) {
      co_await rt::sleep(30ms);
      const int port = free_tcp_port();
      // A probe's "failure" reply taken by a forward would turn these into errors.
      int listen = co_await hop_global_request(c->hop(), c->gate(), [c, port]() -> std::optional<int> {
        int r = ssh_channel_listen_forward(c->session(), "127.0.0.1", port, nullptr);
        if (r == SSH_AGAIN) return std::nullopt;
        return r;
      });
      EXPECT_EQ(listen, SSH_OK) << "round " << round;
      int cancel = co_await hop_global_request(c->hop(), c->gate(), [c, port]() -> std::optional<int> {
        int r = ssh_channel_cancel_forward(c->session(), "127.0.0.1", port);
        if (r == SSH_AGAIN) return std::nullopt;
        return r;
      });
      EXPECT_EQ(cancel, SSH_OK) << "round " << round;
    }
    EXPECT_FALSE(conn->transport_closed());
    co_await conn->disconnect();
  }());
}

// The hop threads of this process and their voluntary context switches (each a wake-up).
std::map<pid_t, long> hop_thread_wakes() {
  std::map<pid_t, long> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (!comm.starts_with("hop ")) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("voluntary_ctxt_switches:"))
        out[std::stoi(task.path().filename())] = std::stol(line.substr(24));
  }
  return out;
}

// An idle connection's probes are answered, and each reply waits for the hop's next wake-up
// instead of waking it by itself: about one wake-up a probe, not two. A forward request made
// between probes still gets its answer at once.
TEST(HopKeepAlive, AProbesReplyWaitsForTheNextWakeUpAndOtherAnswersDoNot) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  Env env;
  env.run([&]() -> rt::awaitable<void> {
    const auto before = hop_thread_wakes();
    int fd = co_await tcp_connect(sshd.address(), sshd.port());
    Host host = fixture_host(sshd);
    auto conn = co_await handshake_hop(fd, host, build_client_config(host), env.verifier, budget());
    co_await authenticate_handle_with_options(*conn, host, env.credentials, rt::Clock::now() + 20s, {});
    pid_t hop = 0;
    for (const auto& [tid, wakes] : hop_thread_wakes())
      if (!before.contains(tid)) hop = tid;
    if (!hop) {
      ADD_FAILURE() << "no hop thread found";
      co_return;
    }
    constexpr auto kInterval = 250ms;
    constexpr int kProbes = 16;
    // Two misses end the connection: every reply must still be counted.
    conn->start_keepalive({kInterval, 2});
    co_await rt::sleep(kInterval + 50ms);
    const long start = hop_thread_wakes()[hop];
    const std::uint64_t received = conn->received_packets();
    co_await rt::sleep(kInterval * kProbes);
    const long wakes = hop_thread_wakes()[hop] - start;
    EXPECT_FALSE(conn->transport_closed()) << conn->close_reason().english();
    EXPECT_GE(conn->received_packets() - received, static_cast<std::uint64_t>(kProbes - 2));
    // Two a probe when each reply wakes the thread; one when it waits for the next timer.
    EXPECT_LE(wakes, kProbes + kProbes / 2) << wakes << " wake-ups for " << kProbes << " probes";

    HopConnection* c = conn.get();
    for (int round = 0; round < 6; ++round) {
      co_await rt::sleep(kInterval / 3 * (round % 3) + 10ms);
      const int port = free_tcp_port();
      const auto asked = rt::Clock::now();
      int listen = co_await hop_global_request(c->hop(), c->gate(), [c, port]() -> std::optional<int> {
        int r = ssh_channel_listen_forward(c->session(), "127.0.0.1", port, nullptr);
        if (r == SSH_AGAIN) return std::nullopt;
        return r;
      });
      const auto took = rt::Clock::now() - asked;
      EXPECT_EQ(listen, SSH_OK) << "round " << round;
      // Its answer is as small as a probe's: one left lying until a timer would take most of an
      // interval.
      EXPECT_LT(took, kInterval / 2) << "round " << round;
      int cancel = co_await hop_global_request(c->hop(), c->gate(), [c, port]() -> std::optional<int> {
        int r = ssh_channel_cancel_forward(c->session(), "127.0.0.1", port);
        if (r == SSH_AGAIN) return std::nullopt;
        return r;
      });
      EXPECT_EQ(cancel, SSH_OK) << "round " << round;
    }
    EXPECT_FALSE(conn->transport_closed());
    co_await conn->disconnect();
  }());
}

// Connections with the same interval probe at the same instants, whenever each started: their
// hop threads wake together. Each reply is read at a probe's wake-up, so the moments each
// connection's count of received packets moves are its probe instants.
TEST(HopKeepAlive, ConnectionsWithTheSameIntervalProbeTogether) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  Env env;
  env.run([&]() -> rt::awaitable<void> {
    Host host = fixture_host(sshd);
    std::vector<std::shared_ptr<HopConnection>> conns;
    for (int i = 0; i < 2; ++i) {
      int fd = co_await tcp_connect(sshd.address(), sshd.port());
      conns.push_back(co_await handshake_hop(fd, host, build_client_config(host), env.verifier, budget()));
      co_await authenticate_handle_with_options(*conns.back(), host, env.credentials, rt::Clock::now() + 20s, {});
    }
    constexpr auto kInterval = 400ms;
    // Half an interval apart: probes timed from each start would fall 200 ms apart.
    conns[0]->start_keepalive({kInterval, 1000});
    co_await rt::sleep(kInterval / 2);
    conns[1]->start_keepalive({kInterval, 1000});
    co_await rt::sleep(kInterval * 2);

    std::vector<std::vector<rt::Clock::time_point>> moved(2);
    std::uint64_t seen[2] = {conns[0]->received_packets(), conns[1]->received_packets()};
    const auto until = rt::Clock::now() + kInterval * 8;
    while (rt::Clock::now() < until) {
      co_await rt::sleep(2ms);
      for (int i = 0; i < 2; ++i) {
        const std::uint64_t now = conns[i]->received_packets();
        if (now != seen[i]) moved[i].push_back(rt::Clock::now());
        seen[i] = now;
      }
    }
    EXPECT_GE(moved[0].size(), 4u);
    EXPECT_GE(moved[1].size(), 4u);
    if (moved[0].empty() || moved[1].empty()) co_return;
    // For each probe instant of the first, how far off the second's nearest one is; the median,
    // so that one wake-up a loaded machine delays does not decide.
    std::vector<rt::Clock::duration> gaps;
    for (auto t : moved[0]) {
      auto best = rt::Clock::duration::max();
      for (auto u : moved[1]) best = std::min<rt::Clock::duration>(best, t > u ? t - u : u - t);
      gaps.push_back(best);
    }
    std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
    EXPECT_LT(gaps[gaps.size() / 2], kInterval / 4)
        << std::chrono::duration_cast<std::chrono::milliseconds>(gaps[gaps.size() / 2]).count() << " ms apart";
    for (auto& c : conns) {
      EXPECT_FALSE(c->transport_closed()) << c->close_reason().english();
      co_await c->disconnect();
    }
  }());
}

// A keep-alive probe takes the gate on its own thread and reaches the hop later; a close may
// come in between. The gate outlives the session and refuses what arrives after it.
TEST(HopKeepAlive, AGlobalRequestThatReachesTheHopAfterTheCloseFailsAsClosed) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  Env env;
  env.run([&]() -> rt::awaitable<void> {
    auto conn = co_await connect(sshd, fixture_host(sshd), env.credentials, env.verifier);
    HopConnection* c = conn.get();
    GlobalRequestGate& gate = c->gate();
    co_await c->disconnect();
    bool stepped = false;
    std::optional<SshError> failed;
    try {
      (void)co_await hop_global_request(c->hop(), gate, [&stepped]() -> std::optional<int> {
        stepped = true;
        return 0;
      });
    } catch (const SshException& e) {
      failed = e.error();
    }
    EXPECT_FALSE(stepped);
    EXPECT_EQ(error_text(failed), "session disconnected: SSH hop closed");
  }());
}

// --- Password and keyboard-interactive ---------------------------------------------------------

// A PAM service of the test's own, /etc/pam.d/<name>, removed again at the end. A fixture sshd
// started with SshdOptions::pam_service = name authenticates through it.
struct PamService {
  std::string name;
  std::filesystem::path path;
  explicit PamService(std::string_view purpose)
      : name("quarrin-" + std::string(purpose) + "-" + std::to_string(::getpid())), path("/etc/pam.d/" + name) {}
  ~PamService() { std::filesystem::remove(path); }
  void write(const std::vector<std::string>& auth_lines) const {
    std::ofstream out(path);
    for (const auto& l : auth_lines) out << l << "\n";
    out << "account required pam_unix.so\nsession required pam_unix.so\n";
  }
};

TEST(HopPasswordAuth, AcceptedAtOnceWithoutKeyboardInteractive) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  Env env;
  EXPECT_EQ(error_text(env.run(connect_error(sshd, fixture_host(sshd), env.credentials, env.verifier))), "connected");
  EXPECT_TRUE(sshd.wait_for_log("Accepted password for qtest", 5s)) << sshd.log();
  EXPECT_EQ(sshd.log().find("method keyboard-interactive"), std::string::npos);
  EXPECT_EQ(env.credentials->fetches, 1);
}

struct AuthCase {
  const char* name;
  std::vector<std::string> sshd_config;
  AuthType auth;
  std::optional<std::string> password;  // what the keychain holds; nullopt: no keychain_ref
  std::string want;                     // "connected" or the error's display text
  std::string log_has, log_lacks;
};

TEST(HopPasswordAuth, OutcomesAgainstARealServer) {
  SKIP_WITHOUT_SSHD();
  const std::string who = "qtest@127.0.0.1";
  const AuthCase cases[] = {
      {"wrong password, no keyboard-interactive offered",
       {"KbdInteractiveAuthentication no"},
       AuthType::Password,
       "wrong",
       "SSH authentication failed: password rejected for " + who,
       "Failed password",
       "method keyboard-interactive"},
      {"password method refused: one keyboard-interactive round through PAM",
       {"PasswordAuthentication no"},
       AuthType::Password,
       Sshd::password(),
       "connected",
       "Accepted keyboard-interactive/pam",
       ""},
      {"correct password, second factor required",
       {"AuthenticationMethods password,keyboard-interactive"},
       AuthType::Password,
       Sshd::password(),
       "SSH authentication failed: password accepted for " + who + " but the server requires a second factor",
       "Partial password for qtest",
       ""},
      {"keyboard-interactive through PAM",
       {},
       AuthType::KeyboardInteractive,
       Sshd::password(),
       "connected",
       "Accepted keyboard-interactive/pam",
       ""},
      {"keyboard-interactive with a wrong password",
       {},
       AuthType::KeyboardInteractive,
       "wrong",
       "SSH authentication failed: keyboard-interactive auth rejected for " + who,
       "",
       ""},
      {"keyboard-interactive without a keychain entry",
       {},
       AuthType::KeyboardInteractive,
       std::nullopt,
       "SSH authentication failed: keyboard-interactive prompt for 'fixture' requires a keychain credential",
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SshdOptions o;
    o.extra_config = c.sshd_config;
    Sshd sshd(o);
    Env env;
    Host host = fixture_host(sshd, c.auth);
    if (c.password)
      env.credentials = TestCredentials::with_password(*c.password);
    else
      host.keychain_ref.reset();
    EXPECT_EQ(error_text(env.run(connect_error(sshd, host, env.credentials, env.verifier))), c.want);
    EXPECT_EQ(env.credentials->fetches, c.password ? 1 : 0);
    if (!c.log_has.empty()) {
      EXPECT_TRUE(sshd.wait_for_log(c.log_has, 5s)) << sshd.log();
    }
    if (!c.log_lacks.empty()) {
      EXPECT_EQ(sshd.log().find(c.log_lacks), std::string::npos) << sshd.log();
    }
  }
}

// The application named Chinese: a refused password reads so, the login named as it is.
TEST(HopPasswordAuth, ARefusalReadsInTheLanguageTheApplicationNamed) {
  SKIP_WITHOUT_SSHD();
  quarrin::text::PersonLanguageScope chinese(quarrin::text::PersonLanguage::SimplifiedChinese);
  SshdOptions o;
  o.extra_config = {"KbdInteractiveAuthentication no"};
  Sshd sshd(o);
  Env env;
  env.credentials = TestCredentials::with_password("wrong");
  EXPECT_EQ(
      error_text(env.run(connect_error(sshd, fixture_host(sshd, AuthType::Password), env.credentials, env.verifier))),
      "SSH 认证失败：qtest@127.0.0.1 的密码被拒绝");
}

// sshd through a PAM service of the test's own: the password, then a one-time code from
// pam_oath. The engine has no source of codes, and must not send the password to the code prompt.
TEST(HopPasswordAuth, APasswordThenCodeLoginStopsAtTheCodeWithoutResendingThePassword) {
  SKIP_WITHOUT_SSHD();
  PamService pam("otp");
  SshdOptions o;
  o.pam_service = pam.name;
  o.extra_config = {"LogLevel DEBUG3"};
  Sshd sshd(o);
  const std::filesystem::path users = sshd.dir() / "users.oath";
  { std::ofstream(users) << "HOTP/T30 qtest - 3132333435363738393031323334353637383930\n"; }
  pam.write(
      {"auth required pam_unix.so nodelay", "auth required pam_oath.so usersfile=" + users.string() + " window=5"});

  const std::string want =
      "SSH authentication failed: multi-round keyboard-interactive challenge (e.g. 2FA OTP) "
      "aborted without resending password for qtest@127.0.0.1";
  for (AuthType auth : {AuthType::Password, AuthType::KeyboardInteractive}) {
    SCOPED_TRACE(static_cast<int>(auth));
    Env env;
    EXPECT_EQ(error_text(env.run(connect_error(sshd, fixture_host(sshd, auth), env.credentials, env.verifier))), want);
  }
  // Per login PAM asked twice (the password, then pam_oath's code) and got one answer: the
  // password. Nothing ever reached the code prompt.
  ASSERT_TRUE(sshd.wait_for_log("Disconnected from", 5s)) << sshd.log();
  const std::string log = sshd.log();
  auto count = [&log](std::string_view needle) {
    std::size_t n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("sshpam_thread_conv entering, 1 messages"), 4u) << log;
  EXPECT_EQ(count("sshpam_respond entering, 1 responses"), 2u) << log;
  EXPECT_EQ(log.find("Accepted"), std::string::npos);
}

// Challenge shapes from a PAM module of the tests' own: prompts in other words and languages,
// further rounds after the password, and visible prompts.
TEST(HopKeyboardInteractive, WhichPromptsGetThePassword) {
  SKIP_WITHOUT_SSHD();
  const std::string module = QUARRIN_TEST_PAM_PROMPTS;
  const std::string who = "qtest@127.0.0.1";
  struct Case {
    const char* name;
    std::string module_args;
    AuthType auth;
    std::vector<std::string> sshd_config;
    std::string want;
    std::size_t answers;  // answers that reached the PAM module
  };
  const std::string answer = "answer=" + Sshd::password();
  const std::string multi_round =
      "SSH authentication failed: multi-round keyboard-interactive challenge (e.g. 2FA "
      "OTP) aborted without resending password for " +
      who;
  // PAM takes an argument with spaces in square brackets.
  const Case cases[] = {
      {"a prompt in another language",
       "rounds=1 [prompt=Mot de passe : ] " + answer,
       AuthType::KeyboardInteractive,
       {},
       "connected",
       1},
      {"a prompt in another language, password method's fallback",
       "rounds=1 [prompt=Пароль: ] " + answer,
       AuthType::Password,
       {"PasswordAuthentication no"},
       "connected",
       1},
      {"a user name holding a word of a code prompt",
       "rounds=1 [prompt=Password for decoder@db: ] " + answer,
       AuthType::KeyboardInteractive,
       {},
       "connected",
       1},
      {"a code prompt first",
       "rounds=1 [prompt=Verification code: ]",
       AuthType::KeyboardInteractive,
       {},
       "SSH authentication failed: keyboard-interactive prompt for 'fixture' asks for something other than the "
       "password (e.g. a one-time code)",
       0},
      {"a second password prompt after the password",
       "rounds=2 " + answer,
       AuthType::KeyboardInteractive,
       {},
       multi_round,
       1},
      {"visible prompt, keyboard-interactive method",
       "rounds=1 echo=on",
       AuthType::KeyboardInteractive,
       {},
       "SSH authentication failed: keyboard-interactive prompt for 'fixture' asks for something other than the "
       "password (e.g. a one-time code)",
       0},
      {"visible prompt, password method's fallback",
       "rounds=1 echo=on",
       AuthType::Password,
       {"PasswordAuthentication no"},
       "SSH authentication failed: keyboard-interactive fallback aborted due to echo-enabled or multi-prompt "
       "challenge for " +
           who,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PamService pam("prompts");
    pam.write({"auth required " + module + " " + c.module_args});
    SshdOptions o;
    o.pam_service = pam.name;
    o.extra_config = c.sshd_config;
    o.extra_config.push_back("LogLevel DEBUG3");
    Sshd sshd(o);
    Env env;
    EXPECT_EQ(error_text(env.run(connect_error(sshd, fixture_host(sshd, c.auth), env.credentials, env.verifier))),
              c.want);
    ASSERT_TRUE(sshd.wait_for_log("Disconnected from", 5s)) << sshd.log();
    const std::string log = sshd.log();
    std::size_t answers = 0;
    for (auto at = log.find("sshpam_respond entering, 1 responses"); at != std::string::npos;
         at = log.find("sshpam_respond entering, 1 responses", at + 1))
      ++answers;
    EXPECT_EQ(answers, c.answers) << log;
  }
}

// --- A target that came with nothing but user, host and port -----------------------------------

Host unsaved_target(const Sshd& sshd) {
  Host host = fixture_host(sshd, AuthType::Agent);
  host.keychain_ref.reset();
  host.extra[std::string(kLoginLikeOpensshKey)] = true;
  return host;
}

// As OpenSSH's client: the agent when there is one, the user's keys, then the password the
// person gives, asked again when it was wrong; never the agent alone. So logs in an unsaved target
// given nothing but user, host and port, and a saved host that logs in with the agent (an imported
// one without IdentityFile) where no agent can offer a key, whose question names the host and the
// missing agent.
TEST(HopLikeOpenssh, AgentKeysThenThePasswordAskedOfThePerson) {
  SKIP_WITHOUT_SSHD();
  const std::string who = "qtest@127.0.0.1";
  const std::string none_taken =
      "SSH authentication failed: no ssh-agent identity or key in ~/.ssh was accepted for " + who + "{why}";
  struct Case {
    const char* name;
    std::vector<std::string> sshd_config;
    std::function<void(const Sshd&, const LoginEnvironment&)> set_up;
    std::vector<std::optional<std::string>> answers;
    std::string want;
    std::size_t questions;
    std::string log_has;
  };
  const auto no_setup = [](const Sshd&, const LoginEnvironment&) {};
  const Case cases[] = {
      {"the password, once", {}, no_setup, {Sshd::password()}, "connected", 1, "Accepted password for qtest"},
      {"a wrong password, then the right one",
       {},
       no_setup,
       {"wrong", Sshd::password()},
       "connected",
       2,
       "Accepted password for qtest"},
      {"an agent that is not there and a key the server does not know, then the password",
       {},
       [](const Sshd&, const LoginEnvironment& env) {
         ::setenv("SSH_AUTH_SOCK", "/nonexistent/agent.sock", 1);
         const std::string key = (env.ssh_dir() / "id_ed25519").string();
         ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + key).c_str()), 0);
       },
       {Sshd::password()},
       "connected",
       1,
       "Accepted password for qtest"},
      {"the user's own key: nobody is asked",
       {},
       [](const Sshd& sshd, const LoginEnvironment& env) {
         std::filesystem::copy_file(sshd.client_key_path(), env.ssh_dir() / "id_ed25519");
       },
       {},
       "connected",
       0,
       "Accepted publickey for qtest"},
      {"only keyboard-interactive: the password goes there",
       {"PasswordAuthentication no"},
       no_setup,
       {Sshd::password()},
       "connected",
       1,
       "Accepted keyboard-interactive/pam"},
      {"nobody to ask", {}, no_setup, {}, none_taken + ", and no password was given: nobody to ask", 1, ""},
      {"the person refuses",
       {},
       no_setup,
       {std::nullopt},
       none_taken + ", and no password was given: the person refused",
       1,
       ""},
      {"three wrong passwords",
       {},
       no_setup,
       {"a", "b", "c", Sshd::password()},
       "SSH authentication failed: password rejected for " + who + " (3 tries)",
       3,
       ""},
      {"a server that takes no password",
       {"PasswordAuthentication no", "KbdInteractiveAuthentication no"},
       no_setup,
       {Sshd::password()},
       none_taken + ", and the server takes no password",
       0,
       ""},
  };
  for (const bool saved : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(saved ? "saved agent host: " : "unsaved target: ") + c.name);
      LoginEnvironment login;
      SshdOptions o;
      o.extra_config = c.sshd_config;
      Sshd sshd(o);
      c.set_up(sshd, login);
      Env env;
      auto credentials = std::make_shared<TestCredentials>();
      credentials->answers = c.answers;
      const Host host = saved ? fixture_host(sshd, AuthType::Agent) : unsaved_target(sshd);
      std::string want = c.want;
      if (const auto at = want.find("{why}"); at != std::string::npos) {
        want.replace(at, 5,
                     saved ? " (failed connecting to ssh-agent (SSH_AUTH_SOCK): Environment variable `SSH_AUTH_SOCK` "
                             "not found)"
                           : "");
      }
      EXPECT_EQ(error_text(env.run(connect_error(sshd, host, credentials, env.verifier))), want);
      const auto asked = credentials->asked();
      ASSERT_EQ(asked.size(), c.questions);
      for (std::size_t i = 0; i < asked.size(); ++i) {
        EXPECT_EQ(asked[i].host, "127.0.0.1");
        EXPECT_EQ(asked[i].port, sshd.port());
        EXPECT_EQ(asked[i].username, "qtest");
        EXPECT_EQ(asked[i].attempt, i + 1);
        EXPECT_EQ(asked[i].retry, i > 0);
        EXPECT_EQ(asked[i].saved_host, saved ? "fixture" : "");
        EXPECT_EQ(asked[i].no_agent, saved);
      }
      EXPECT_EQ(credentials->fetches, 0);
      if (!c.log_has.empty()) {
        EXPECT_TRUE(sshd.wait_for_log(c.log_has, 5s)) << sshd.log();
      }
    }
  }
}

// The person may take longer than the whole connect is given: that time is not the connect's.
TEST(HopLikeOpenssh, ThePersonsTimeIsNotTheConnects) {
  SKIP_WITHOUT_SSHD();
  LoginEnvironment login;
  Sshd sshd;
  Env env;
  auto credentials = std::make_shared<TestCredentials>();
  credentials->answers = {Sshd::password()};
  credentials->think = 3s;
  std::chrono::nanoseconds waited{};
  const std::string got = env.run([&]() -> rt::awaitable<std::string> {
    try {
      auto conn = co_await connect(sshd, unsaved_target(sshd), credentials, env.verifier, budget(2s));
      waited = conn->time_waiting_for_person();
      co_await conn->disconnect();
    } catch (const SshException& e) {
      co_return e.error().to_string();
    }
    co_return "connected";
  }());
  EXPECT_EQ(got, "connected");
  EXPECT_GE(waited, 3s);
}

// A person reading a new host key's fingerprint longer than the connect's budget still logs in:
// the question's time is given back to the login, as a password's is.
TEST(HopLikeOpenssh, TheTimeSpentOnANewHostKeyIsNotTheConnects) {
  SKIP_WITHOUT_SSHD();
  struct SlowApprover final : HostKeyApprover {
    rt::awaitable<bool> approve_host_key(HostKeyQuestion) override {
      co_await rt::sleep(3s);
      co_return true;
    }
  };
  Sshd sshd;
  Env env;
  auto verifier = std::make_shared<KnownHostsVerifier>(env.store, std::make_shared<SlowApprover>());
  std::chrono::nanoseconds waited{};
  const std::string got = env.run([&]() -> rt::awaitable<std::string> {
    try {
      auto conn = co_await connect(sshd, fixture_host(sshd), env.credentials, verifier, budget(2s));
      waited = conn->time_waiting_for_person();
      co_await conn->disconnect();
    } catch (const SshException& e) {
      co_return e.error().to_string();
    }
    co_return "connected";
  }());
  EXPECT_EQ(got, "connected");
  EXPECT_GE(waited, 3s);
}

// A saved password host whose password the keyring cannot give, or that has none saved at all:
// the person is asked (by the keyring's prompt or the window's sheet, through the provider, or
// here with a question naming the saved host), and the person's time is not the connect's.
TEST(HopSavedPassword, ThePersonIsAskedAndTheirTimeIsNotTheConnects) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  const std::string who = "qtest@127.0.0.1";
  const std::string none_given =
      "SSH authentication failed: no password is saved for 'fixture', and no password was given";
  struct Case {
    const char* name;
    bool saved_ref;
    std::vector<std::optional<std::string>> answers;  // for a host with no reference
    std::chrono::milliseconds think;                  // the keyring's or the person's while
    std::chrono::seconds budget;                      // the connect's
    std::string want;
    std::size_t questions;
  };
  // sshd's delay after a wrong password is the connect's time, so those cases get a longer one.
  const Case cases[] = {
      {"the keyring's secret, given after the connect's budget", true, {}, 4500ms, 4s, "connected", 0},
      {"none saved: the password, given after the connect's budget",
       false,
       {Sshd::password()},
       4500ms,
       4s,
       "connected",
       1},
      {"none saved: a wrong password, then the right one",
       false,
       {"wrong", Sshd::password()},
       0ms,
       30s,
       "connected",
       2},
      {"none saved, the person refuses", false, {std::nullopt}, 0ms, 30s, none_given + ": the person refused", 1},
      {"none saved, three wrong passwords",
       false,
       {"a", "b", "c"},
       0ms,
       30s,
       "SSH authentication failed: password rejected for " + who + " (3 tries)",
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    Host host = fixture_host(sshd);
    auto credentials = TestCredentials::with_password(Sshd::password());
    if (!c.saved_ref) host.keychain_ref.reset();
    credentials->answers = c.answers;
    credentials->think = c.think;
    std::chrono::nanoseconds waited{};
    const std::string got = env.run([&]() -> rt::awaitable<std::string> {
      try {
        auto conn = co_await connect(sshd, host, credentials, env.verifier, budget(c.budget));
        waited = conn->time_waiting_for_person();
        co_await conn->disconnect();
      } catch (const SshException& e) {
        co_return e.error().to_string();
      }
      co_return "connected";
    }());
    EXPECT_EQ(got, c.want);
    const auto asked = credentials->asked();
    ASSERT_EQ(asked.size(), c.questions);
    for (std::size_t i = 0; i < asked.size(); ++i) {
      EXPECT_EQ(asked[i].saved_host, "fixture");
      EXPECT_EQ(asked[i].username, "qtest");
      EXPECT_EQ(asked[i].attempt, i + 1);
      EXPECT_EQ(asked[i].retry, i > 0);
    }
    EXPECT_EQ(credentials->fetches, c.saved_ref ? 1 : 0);
    EXPECT_GE(waited, c.think);
  }
}

// --- The entry point's own rules ---------------------------------------------------------------

TEST(HopAuthEntry, DeadlineCancellationAndProviderFailures) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  Env env;
  const std::string who = "qtest@127.0.0.1";
  static constexpr rt::Clock::time_point kHalfASecondAfterTheHandshake = rt::Clock::time_point::max();
  struct Case {
    const char* name;
    std::function<void(Host&, TestCredentials&, rt::CancellationToken&, rt::Clock::time_point&)> set_up;
    std::string want;
    int fetches;
  };
  const Case cases[] = {
      {"deadline already passed",
       [](Host&, TestCredentials&, rt::CancellationToken&, rt::Clock::time_point& d) { d = rt::Clock::now() - 1ms; },
       "operation timed out: SSH authentication for " + who + " timed out", 0},
      {"cancelled before the call",
       [](Host&, TestCredentials&, rt::CancellationToken& t, rt::Clock::time_point&) { t.cancel(); },
       "operation cancelled: SSH authentication cancelled", 0},
      {"the secret comes after the deadline: its wait is not the connect's",
       [](Host&, TestCredentials& c, rt::CancellationToken&, rt::Clock::time_point& d) {
         c.think = 1500ms;
         d = kHalfASecondAfterTheHandshake;
       },
       "connected", 1},
      {"provider fails",
       [](Host&, TestCredentials& c, rt::CancellationToken&, rt::Clock::time_point&) {
         c.error = SshError::keychain_unavailable("keychain.fetch timed out for 'ref'");
       },
       "keyring credential unavailable: keychain.fetch timed out for 'ref'", 1},
      {"password host without a keychain reference, nobody to ask",
       [](Host& h, TestCredentials&, rt::CancellationToken&, rt::Clock::time_point&) { h.keychain_ref.reset(); },
       "SSH authentication failed: no password is saved for 'fixture', and no password was given: nobody to ask", 0},
      {"keychain entry without a password",
       [](Host&, TestCredentials& c, rt::CancellationToken&, rt::Clock::time_point&) {
         c.records["ref"] = protocol::CredentialSecret{};
       },
       "SSH authentication failed: keychain entry 'ref' for host 'fixture' has no password", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host host = fixture_host(sshd);
    auto credentials = TestCredentials::with_password(Sshd::password());
    rt::CancellationToken token;
    auto deadline = rt::Clock::now() + 20s;
    c.set_up(host, *credentials, token, deadline);
    std::string got = env.run([&]() -> rt::awaitable<std::string> {
      int fd = co_await tcp_connect(sshd.address(), sshd.port());
      auto conn = co_await handshake_hop(fd, host, build_client_config(host), env.verifier, budget());
      // Counted from here: on a loaded machine the connect and the handshake alone can take longer.
      if (deadline == kHalfASecondAfterTheHandshake) deadline = rt::Clock::now() + 500ms;
      try {
        co_await authenticate_handle_with_options(*conn, host, credentials, deadline, token);
      } catch (const SshException& e) {
        co_return e.error().to_string();
      }
      co_return "connected";
    }());
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(credentials->fetches, c.fetches);
  }

  // Raised while the method waits: the text names the login.
  auto credentials = TestCredentials::with_password(Sshd::password());
  credentials->hang = true;
  rt::CancellationToken token;
  Host host = fixture_host(sshd);
  std::string got = env.run([&]() -> rt::awaitable<std::string> {
    int fd = co_await tcp_connect(sshd.address(), sshd.port());
    auto conn = co_await handshake_hop(fd, host, build_client_config(host), env.verifier, budget());
    auto cancel_soon = [token]() -> rt::awaitable<void> {
      co_await rt::sleep(200ms);
      token.cancel();
    };
    rt::spawn(co_await boost::asio::this_coro::executor, cancel_soon).detach();
    try {
      co_await authenticate_handle_with_options(*conn, host, credentials, rt::Clock::now() + 20s, token);
    } catch (const SshException& e) {
      co_return e.error().to_string();
    }
    co_return "connected";
  }());
  EXPECT_EQ(got, "operation cancelled: SSH authentication cancelled for " + who);
}

}  // namespace

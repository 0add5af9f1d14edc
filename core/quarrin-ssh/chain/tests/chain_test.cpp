// Jump chains through real sshds on three loopback addresses: stage order, bytes end to end both
// ways, a host key refused at the second hop, cancelling mid-chain, and a dead hop noticed by the
// hops above it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "quarrin/runtime/runtime.hpp"
#include "quarrin/runtime/task.hpp"
#include "quarrin/runtime/time.hpp"
#include "quarrin/ssh/chain.hpp"
#include "quarrin/ssh/hop_call.hpp"
#include "support/hop_support.hpp"
#include "support/sshd_fixture.hpp"

using namespace quarrin;
using namespace quarrin::ssh;
using namespace quarrin::ssh::testing;
using protocol::Host;
using namespace std::chrono_literals;

namespace {

rt::Runtime::Options two_workers() {
  rt::Runtime::Options o;
  o.worker_threads = 2;
  return o;
}

// Accepts every key except those of one host; remembers whom it was asked about.
class PickyVerifier final : public HostKeyVerifier {
 public:
  explicit PickyVerifier(std::string refused = {}) : refused_(std::move(refused)) {}
  rt::awaitable<bool> verify(std::string host, std::uint16_t, ServerHostKey) override {
    {
      // Held for the push alone; the scope ends before the coroutine returns its answer.
      std::lock_guard lock(mu);
      asked.push_back(host);
    }
    co_return host != refused_;
  }
  std::mutex mu;
  // The tests read this without the lock, but only after run() has returned and the connect is
  // over.
  std::vector<std::string> asked;

 private:
  std::string refused_;
};

// Records the stages of a connect as pairs of name and detail, in the order they are reported. A
// stage without a detail is stored with an empty string, so the tests can compare plain pairs.
struct Stages {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;
  std::function<void(std::string_view)> on_stage;  // called with each stage name, outside the lock

  // The returned sink holds a bare pointer to this object, so a Stages must outlive the connect it
  // is given to.
  StageSink sink() {
    return [this](std::string_view stage, std::optional<std::string_view> detail) {
      {
        std::lock_guard lock(mu);
        seen.emplace_back(stage, detail ? std::string(*detail) : std::string());
      }
      // Runs inside the stage report, so whoever reports goes on only when the hook has returned.
      // One test relies on this to stop a server before the next request leaves.
      if (on_stage) on_stage(stage);
    };
  }
};

Host named(const Sshd& sshd, std::string name) {
  Host h = fixture_host(sshd);
  // Built before `name` is moved away on the next line: "A" gives the id "id-A".
  h.id = "id-" + name;
  h.name = std::move(name);
  return h;
}

std::string target_of(const Host& h) { return h.hostname + ":" + std::to_string(h.port); }

// Runs `command` on the connection's server, feeding it `input` and collecting its output, with
// every libssh call on the hop thread.
rt::awaitable<std::string> run_command(HopConnection& conn, std::string command, std::string input = {}) {
  // What has to survive between calls of the step, which starts from its top each time. `phase` is
  // 0 while the channel opens, 1 while the command is requested and 2 while data moves.
  struct Exec {
    ssh_channel ch = nullptr;
    int phase = 0;
    std::string input;
    std::size_t sent = 0;
    bool eof_sent = false;
    std::string output;
  };
  // Shared by the step and the abandon handler, so each sees whether the other has already freed
  // the channel.
  auto st = std::make_shared<Exec>();
  st->input = std::move(input);
  // A bare pointer: the caller keeps the connection alive until this coroutine has finished.
  HopConnection* c = &conn;
  // One turn of work that does not wait: nullopt means "not done yet", a string is the finished
  // output, and a throw reports libssh's error.
  auto step = [c, st, command]() -> std::optional<std::string> {
    ssh_session s = c->session();
    if (!st->ch) st->ch = c->new_channel();
    if (st->phase == 0) {
      int rc = ssh_channel_open_session(st->ch);
      // The server's answer is not here yet. libssh wants the same call repeated, so `phase` stays
      // as it is and the next turn asks again.
      if (rc == SSH_AGAIN) return std::nullopt;
      if (rc != SSH_OK) throw std::runtime_error(ssh_get_error(s));
      // No return here: if the server has already answered, the same turn goes on to request the
      // command.
      st->phase = 1;
    }
    if (st->phase == 1) {
      int rc = ssh_channel_request_exec(st->ch, command.c_str());
      if (rc == SSH_AGAIN) return std::nullopt;
      if (rc != SSH_OK) throw std::runtime_error(ssh_get_error(s));
      st->phase = 2;
    }
    // Sends from where the last turn stopped, at most 1 MiB a write. An input of 5241880 bytes
    // therefore needs at least five writes, and more when the window takes less.
    while (st->sent < st->input.size()) {
      int w =
          ssh_channel_write(st->ch, st->input.data() + st->sent,
                            static_cast<std::uint32_t>(std::min<std::size_t>(st->input.size() - st->sent, 1 << 20)));
      if (w < 0) throw std::runtime_error(ssh_get_error(s));
      // The window is shut. Leaving the loop lets the turn read the output below, so a command
      // that writes while it reads cannot block on us; `sent` keeps the place.
      if (w == 0) break;
      st->sent += static_cast<std::size_t>(w);
    }
    // Sent once, after the last input byte. A command such as sha256sum prints nothing before its
    // input ends; with no input at all 0 equals 0, and the EOF goes out on the first turn that
    // gets here.
    if (st->sent == st->input.size() && !st->eof_sent) {
      ssh_channel_send_eof(st->ch);
      st->eof_sent = true;
    }
    char buf[65536];
    while (true) {
      // The last argument selects standard output, so what the command writes to standard error is
      // not part of the result.
      int n = ssh_channel_read_nonblocking(st->ch, buf, sizeof buf, 0);
      if (n > 0) {
        st->output.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      // The output's end counts only once our own EOF is out. If the server ends first, the turn
      // falls through to nullopt and the next one goes on with the input.
      if (n == SSH_EOF && st->eof_sent) {
        ssh_channel_close(st->ch);
        // The exchange leaves null behind, so that the abandon handler cannot free the channel a
        // second time.
        ssh_channel_free(std::exchange(st->ch, nullptr));
        return std::move(st->output);
      }
      // SSH_EOF is negative too and has to be left out here, or an early end of the output would
      // be thrown as an error.
      if (n < 0 && n != SSH_EOF) throw std::runtime_error(ssh_get_error(s));
      return std::nullopt;
    }
  };
  // Frees the channel only if the step has not done so; running it again does nothing.
  auto abandon = [st] {
    if (st->ch) ssh_channel_free(std::exchange(st->ch, nullptr));
  };
  co_return co_await hop_drive(conn.hop(), std::move(step), std::move(abandon));
}

// Two lower-case digits per byte, so 10 becomes "0a" and the result is 64 characters long, the
// same form sha256sum prints.
std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

std::string random_bytes(std::size_t n) {
  // A fixed seed gives the same bytes in every run, and a shorter result is a prefix of a longer
  // one.
  std::mt19937_64 rng(42);
  std::string out(n, '\0');
  for (auto& ch : out) ch = static_cast<char>(rng());
  return out;
}

// Waits (bounded) until `sshd` serves no connection any more.
bool no_connections_within(const Sshd& sshd, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  // The time is checked before each look, so a limit of zero returns false without looking at all.
  while (std::chrono::steady_clock::now() < until) {
    auto pids = sshd.connection_pids();
    // A listed pid whose process is gone does not count; only a live one keeps the wait going.
    std::erase_if(pids, [](pid_t p) { return !process_exists(p); });
    if (pids.empty()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A TCP listener on `address` that accepts connections and never says anything.
class SilentServer {
 public:
  explicit SilentServer(const std::string& address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one at bind, and getsockname reads it back
    // below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0)
      throw std::runtime_error("cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      // Takes a single connection. When accept fails, as it does once the destructor shuts the
      // listener down, -1 is handed on and the thread ends.
      int c = ::accept(fd_, nullptr, nullptr);
      accepted_.set_value(c);
    });
  }
  ~SilentServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // Must come after the shutdown, which wakes a pending accept on Linux: with no client the join
    // would wait for ever. It must also come before the close, so the thread does not use a closed
    // descriptor.
    thread_.join();
    ::close(fd_);
    if (peer_ >= 0) ::close(peer_);
  }
  std::uint16_t port() const { return port_; }
  // The accepted connection, once there is one.
  int wait_accepted() {
    // A promise gives out its future only once, so the descriptor is kept and later calls return
    // it. The first call blocks without a limit until a client connects.
    if (peer_ < 0) peer_ = accepted_.get_future().get();
    return peer_;
  }

 private:
  int fd_ = -1;
  int peer_ = -1;
  std::uint16_t port_ = 0;
  std::promise<int> accepted_;
  std::thread thread_;
};

// Both run() overloads block the test's thread until the body has ended, which is what lets the
// bodies use the test's locals by reference.
struct ChainEnv {
  rt::Runtime runtime{two_workers()};
  std::shared_ptr<TestCredentials> credentials = TestCredentials::with_password(Sshd::password());

  template <class T>
  T run(rt::awaitable<T> body) {
    return runtime.block_on(std::move(body));
  }
  void run(rt::awaitable<void> body) { runtime.block_on(std::move(body)); }
};

// Gives the error a connect failed with, or nullopt when the chain came up, which is then closed
// again. Only SshException is caught; other exceptions reach the caller. The arguments are taken
// by value because a spawned coroutine outlives the expression that started it.
rt::awaitable<std::optional<SshError>> chain_error(std::vector<Host> chain, ConnectOptions options,
                                                   std::shared_ptr<CredentialProvider> credentials,
                                                   std::shared_ptr<HostKeyVerifier> verifier) {
  try {
    EstablishedConnection c =
        co_await connect_jump_chain_with_options(std::move(chain), std::move(options), credentials, verifier, 7);
    co_await c.disconnect();
  } catch (const SshException& e) {
    co_return e.error();
  }
  co_return std::nullopt;
}

// Servers within a test listen on different loopback addresses, so a hostname alone tells which
// hop a key, a stage or a log line belongs to.
SshdOptions on(std::string address) {
  SshdOptions o;
  o.listen_address = std::move(address);
  return o;
}

TEST(JumpChain, ThreeHostsConnectInStageOrderAndCarryBytesBothWays) {
  SKIP_WITHOUT_SSHD();
  Sshd a(on("127.0.0.1")), b(on("127.0.0.2")), c(on("127.0.0.3"));
  ChainEnv env;
  auto verifier = std::make_shared<PickyVerifier>();
  const Host ha = named(a, "A"), hb = named(b, "B"), hc = named(c, "C");

  // Bytes the target serves, and bytes sent to it: each way through both jump hosts.
  const std::string served = random_bytes(6 << 20);
  const std::string file = (c.dir() / "served.bin").string();
  {
    // The scope closes the stream, so everything is written out before `cat` opens the file.
    std::ofstream out(file, std::ios::binary);
    out << served;
  }
  // random_bytes repeats its sequence, so without the cut the upload would be a prefix of
  // `served`. Dropping 1000 bytes leaves 5241880 that start elsewhere in it.
  const std::string uploaded = random_bytes(5 << 20).substr(1000);

  Stages stages;
  // The coroutine reaches its captures through the lambda object, a temporary that lives to the
  // end of this statement. That is long enough because run() returns only when the body is done;
  // spawning the body this way would leave it with dangling captures.
  env.run([&]() -> rt::awaitable<void> {
    ConnectOptions options = ConnectOptions::from_timeout(60s);
    options.on_stage = stages.sink();
    std::vector<Host> chain{ha, hb, hc};
    EstablishedConnection conn =
        co_await connect_jump_chain_with_options(std::move(chain), std::move(options), env.credentials, verifier, 7);
    EXPECT_EQ(conn.target->hostname(), "127.0.0.3");
    // The jump lists hold the hosts before the target in chain order, so three hosts give two
    // entries.
    EXPECT_EQ(conn.jump_connections.size(), 2u);
    EXPECT_EQ(conn.jump_connections[0]->hostname(), "127.0.0.1");
    EXPECT_EQ(conn.jump_connections[1]->hostname(), "127.0.0.2");
    EXPECT_TRUE(conn.target_disconnect.valid());
    EXPECT_EQ(conn.jump_hops.size(), 2u);
    EXPECT_EQ(conn.jump_hops[0].label, "'A' (" + target_of(ha) + ")");
    EXPECT_EQ(conn.jump_hops[1].label, "'B' (" + target_of(hb) + ")");

    std::string got = co_await run_command(*conn.target, "cat " + file);
    EXPECT_EQ(got.size(), served.size());
    // Comparing digests keeps a failure readable: it prints 64 characters a side, not 6 MiB.
    EXPECT_EQ(sha256_hex(got), sha256_hex(served));
    std::string sum = co_await run_command(*conn.target, "sha256sum", uploaded);
    // The file name follows the digest on sha256sum's line, hence the cut at 64. That there is a
    // line at all shows that the EOF, too, came through both jump hosts.
    EXPECT_EQ(sum.substr(0, 64), sha256_hex(uploaded));

    co_await conn.disconnect();
  }());

  using P = std::pair<std::string, std::string>;
  // Only the first host is dialled; each later one has a "jump_hop" stage instead, counted over
  // the two hops after the first. The addresses are numeric, so there is no "resolving" stage. The
  // login is named by user and hostname, without the port.
  const std::vector<P> want{
      {"dialing_tcp", target_of(ha)},
      {"ssh_handshake", target_of(ha)},
      {"authenticating", "qtest@127.0.0.1"},
      {"jump_hop", "hop 1/2: " + target_of(hb)},
      {"ssh_handshake", target_of(hb)},
      {"authenticating", "qtest@127.0.0.2"},
      {"jump_hop", "hop 2/2: " + target_of(hc)},
      {"ssh_handshake", target_of(hc)},
      {"authenticating", "qtest@127.0.0.3"},
  };
  EXPECT_EQ(stages.seen, want);
  EXPECT_EQ(verifier->asked, (std::vector<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.3"}));
  // Each jump host forwarded to the next; only the first was dialled directly.
  EXPECT_TRUE(a.wait_for_log("server_request_direct_tcpip", 5s)) << a.log();
  // The sshd log writes a forwarding target as "address port number", so this ties A's forwarding
  // to B's own port and not just to some channel.
  EXPECT_NE(a.log().find("127.0.0.2 port " + std::to_string(hb.port)), std::string::npos) << a.log();
  EXPECT_TRUE(b.wait_for_log("server_request_direct_tcpip", 5s)) << b.log();
  EXPECT_EQ(c.log().find("server_request_direct_tcpip"), std::string::npos);
  EXPECT_TRUE(no_connections_within(a, 10s));
}

TEST(JumpChain, AChainOfOneHostIsItsTargetAlone) {
  SKIP_WITHOUT_SSHD();
  Sshd a(on("127.0.0.1"));
  ChainEnv env;
  auto verifier = std::make_shared<PickyVerifier>();
  Host h = named(a, "A");
  h.hostname = "localhost";  // a name: resolved first
  Stages stages;
  env.run([&]() -> rt::awaitable<void> {
    std::vector<Host> chain{h};
    ConnectOptions options = ConnectOptions::from_timeout(60s);
    options.on_stage = stages.sink();
    EstablishedConnection conn =
        co_await connect_jump_chain_with_options(std::move(chain), std::move(options), env.credentials, verifier, 7);
    EXPECT_TRUE(conn.jump_connections.empty());
    EXPECT_TRUE(conn.jump_hops.empty());
    EXPECT_TRUE(conn.target_disconnect.valid());
    std::string out = co_await run_command(*conn.target, "echo hi");
    EXPECT_EQ(out, "hi\n");
  }());
  using P = std::pair<std::string, std::string>;
  const std::string target = "localhost:" + std::to_string(h.port);
  // A hostname that is not an address adds the "resolving" stage, whose detail is the bare name
  // without a port. With a single host there is no "jump_hop".
  EXPECT_EQ(stages.seen, (std::vector<P>{{"resolving", "localhost"},
                                         {"dialing_tcp", target},
                                         {"ssh_handshake", target},
                                         {"authenticating", "qtest@localhost"}}));
}

TEST(JumpChain, AHostKeyRefusedAtTheSecondHopNamesItAndReleasesTheFirst) {
  SKIP_WITHOUT_SSHD();
  Sshd a(on("127.0.0.1")), b(on("127.0.0.2"));
  ChainEnv env;
  const Host ha = named(a, "A"), hb = named(b, "B");
  auto verifier = std::make_shared<PickyVerifier>("127.0.0.2");
  auto e = env.run(chain_error({ha, hb}, ConnectOptions::from_timeout(60s), env.credentials, verifier));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), SshError::Kind::HostKeyRejected);
  EXPECT_EQ(e->text().english(), "ProxyJump host key verification failed for " + target_of(hb));
  // The host key is checked before the login, so a refusal at B must come before B's password is
  // asked for.
  EXPECT_EQ(env.credentials->fetches, 1) << "only the first hop's password was fetched";
  EXPECT_TRUE(no_connections_within(a, 10s)) << "the first hop's connection is still open";
  // The same rule seen from the server: B's log shows no login request.
  EXPECT_EQ(b.log().find("userauth-request"), std::string::npos) << b.log();
}

TEST(JumpChain, CancellingDuringTheSecondHopsHandshakeLeavesNoConnectionToTheFirst) {
  SKIP_WITHOUT_SSHD();
  Sshd a(on("127.0.0.1"));
  SilentServer silent("127.0.0.2");  // accepts the forwarded connection and never speaks
  ChainEnv env;
  const Host ha = named(a, "A");
  // A's fixture supplies the login fields only. The address and port are replaced below, so A is
  // asked to forward to the silent server.
  Host hb = named(a, "B");
  hb.hostname = "127.0.0.2";
  hb.port = silent.port();
  auto verifier = std::make_shared<PickyVerifier>();
  ConnectOptions options = ConnectOptions::from_timeout(60s);
  // Copied out before `options` is moved into the coroutine. Copies share their state, so
  // cancelling this one reaches the connect in progress.
  rt::CancellationToken cancel = options.cancel;

  auto connecting =
      rt::spawn(env.runtime.executor(), chain_error({ha, hb}, std::move(options), env.credentials, verifier));
  // A has opened the forwarded connection and our banner came through it: the second handshake
  // now waits for the server's.
  const int forwarded = silent.wait_accepted();
  ASSERT_GE(forwarded, 0);
  // A banner that never comes fails the checks after 20 seconds instead of hanging the test.
  timeval limit{20, 0};
  ::setsockopt(forwarded, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string banner;
  char buf[256];
  ssize_t n = 0;
  // The line may arrive in pieces. The loop ends at a newline, at the end of the stream or when
  // the receive limit runs out.
  while (banner.find('\n') == std::string::npos && (n = ::recv(forwarded, buf, sizeof buf, 0)) > 0)
    banner.append(buf, static_cast<std::size_t>(n));
  EXPECT_TRUE(banner.starts_with("SSH-2.0-")) << banner;
  // Must wait for the banner: a cancel during an earlier stage would give another error text than
  // the one expected below.
  cancel.cancel();
  auto e = env.run(connecting.join());
  // The outer optional tells whether the task gave a result at all, the inner one whether the
  // connect failed.
  ASSERT_TRUE(e.has_value());
  ASSERT_TRUE(*e);
  EXPECT_EQ((*e)->kind(), SshError::Kind::Cancelled);
  EXPECT_EQ((*e)->text().english(), "ProxyJump SSH handshake with " + target_of(hb) + " cancelled");
  EXPECT_TRUE(no_connections_within(a, 10s)) << "A still serves the chain";
  // A closed its side of the forwarded connection too.
  while ((n = ::recv(forwarded, buf, sizeof buf, 0)) > 0) {
  }
  // Zero is an orderly end of stream; a connection still open would run into the receive limit and
  // give -1.
  EXPECT_EQ(n, 0) << "no end of stream";
}

TEST(JumpChain, CancellingWhileTheDirectTcpipChannelOpensReleasesTheFirstHop) {
  SKIP_WITHOUT_SSHD();
  Sshd a(on("127.0.0.1")), b(on("127.0.0.2"));
  ChainEnv env;
  const Host ha = named(a, "A"), hb = named(b, "B");
  auto verifier = std::make_shared<PickyVerifier>();
  ConnectOptions options = ConnectOptions::from_timeout(60s);
  rt::CancellationToken cancel = options.cancel;
  Stages stages;
  // Filled on the connect's side and read here after the promise was set, which orders the two
  // accesses.
  std::vector<pid_t> stopped;
  std::promise<void> jump_started;
  // A stops answering just as the channel is asked for, so its open stays pending.
  stages.on_stage = [&](std::string_view stage) {
    // The hook sees every stage, but a promise can be set only once. A chain of two hosts has a
    // single "jump_hop" stage.
    if (stage != "jump_hop") return;
    stopped = a.stop_connections();
    jump_started.set_value();
  };
  options.on_stage = stages.sink();
  auto connecting =
      rt::spawn(env.runtime.executor(), chain_error({ha, hb}, std::move(options), env.credentials, verifier));
  jump_started.get_future().wait();
  // Leaves the connect time to get from the stage report to the channel open, which then hangs on
  // the stopped server.
  std::this_thread::sleep_for(100ms);
  cancel.cancel();
  auto e = env.run(connecting.join());
  // Resumed before any assertion can leave the test. A stopped sshd could not notice the closed
  // connection and exit either, so the last check would fail.
  for (pid_t p : stopped) ::kill(p, SIGCONT);
  ASSERT_TRUE(e.has_value() && *e);
  EXPECT_EQ((*e)->kind(), SshError::Kind::Cancelled);
  EXPECT_EQ((*e)->text().english(), "ProxyJump direct-tcpip to " + target_of(hb) + " cancelled");
  EXPECT_TRUE(no_connections_within(a, 10s));
}

TEST(JumpChain, AKilledFirstHopIsNoticedByEveryHopAboveIt) {
  SKIP_WITHOUT_SSHD();
  Sshd a(on("127.0.0.1")), b(on("127.0.0.2")), c(on("127.0.0.3"));
  ChainEnv env;
  auto verifier = std::make_shared<PickyVerifier>();
  env.run([&]() -> rt::awaitable<void> {
    std::vector<Host> chain{named(a, "A"), named(b, "B"), named(c, "C")};
    ConnectOptions options = ConnectOptions::from_timeout(60s);
    EstablishedConnection conn =
        co_await connect_jump_chain_with_options(std::move(chain), std::move(options), env.credentials, verifier, 7);
    // A process killed this way cannot send an SSH disconnect, so the hops have only the loss of
    // their transport to go by: B's ran through A, and C's through B.
    for (pid_t p : a.descendant_pids()) ::kill(p, SIGKILL);
    // Each yields within the limit, with a reason (not merely closed).
    auto first = co_await rt::timeout(10s, conn.jump_hops[0].disconnect.recv());
    // Each wait has its own 10 seconds, counted from its start, so the three together may take up
    // to 30.
    auto second = co_await rt::timeout(10s, conn.jump_hops[1].disconnect.recv());
    auto target = co_await rt::timeout(10s, conn.target_disconnect.recv());
    // The outermost layer is empty when the time ran out; a reason is there only if the inner two
    // hold as well.
    EXPECT_TRUE(first && *first && **first) << "A's own notice";
    EXPECT_TRUE(second && *second && **second) << "B did not notice";
    EXPECT_TRUE(target && *target && **target) << "C did not notice";
    EXPECT_TRUE(conn.target->transport_closed());
  }());
}

TEST(JumpChain, AKilledMiddleHopEndsTheTargetAndLeavesTheFirstHopConnected) {
  SKIP_WITHOUT_SSHD();
  Sshd a(on("127.0.0.1")), b(on("127.0.0.2")), c(on("127.0.0.3"));
  ChainEnv env;
  auto verifier = std::make_shared<PickyVerifier>();
  env.run([&]() -> rt::awaitable<void> {
    std::vector<Host> chain{named(a, "A"), named(b, "B"), named(c, "C")};
    ConnectOptions options = ConnectOptions::from_timeout(60s);
    EstablishedConnection conn =
        co_await connect_jump_chain_with_options(std::move(chain), std::move(options), env.credentials, verifier, 7);
    for (pid_t p : b.descendant_pids()) ::kill(p, SIGKILL);
    auto middle = co_await rt::timeout(10s, conn.jump_hops[1].disconnect.recv());
    auto target = co_await rt::timeout(10s, conn.target_disconnect.recv());
    EXPECT_TRUE(middle && *middle && **middle) << "B's own notice";
    EXPECT_TRUE(target && *target && **target) << "C did not notice";
    // A only lost a channel: it still runs commands.
    EXPECT_FALSE(conn.jump_connections[0]->transport_closed());
    // The flag above only says that no loss was noticed; a command that runs shows that the hop
    // still carries traffic.
    std::string echoed = co_await run_command(*conn.jump_connections[0], "echo still here");
    EXPECT_EQ(echoed, "still here\n");
  }());
}

// Needs no sshd and so has no skip: both attempts have to fail before they touch the network.
TEST(JumpChain, AnEmptyChainOrACancelledTokenFailsBeforeAnyStage) {
  ChainEnv env;
  auto verifier = std::make_shared<PickyVerifier>();
  Stages stages;
  ConnectOptions options = ConnectOptions::from_timeout(5s);
  options.on_stage = stages.sink();
  // `options` is copied, not moved, because the second attempt uses it again.
  auto e = env.run(chain_error({}, options, env.credentials, verifier));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), SshError::Kind::InvalidConfig);
  EXPECT_EQ(e->text().english(), "jump chain must contain at least one target host");

  Host h;
  h.hostname = "127.0.0.1";
  h.port = 9;
  // Cancelled only now, so that the first attempt failed for its empty chain alone. This one has a
  // host, which leaves the token as the only cause.
  options.cancel.cancel();
  e = env.run(chain_error({h}, options, env.credentials, verifier));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), SshError::Kind::Cancelled);
  EXPECT_EQ(e->text().english(), "SSH connection cancelled");
  // Both attempts reported to the same sink, so this covers the two of them.
  EXPECT_TRUE(stages.seen.empty());

  // No time left at the start of a stage names that stage.
  ConnectOptions late = ConnectOptions::from_timeout(-1s);
  // A timeout of -1 s puts the deadline in the past, so asking for the time left must throw. The
  // text passed in comes back with " timed out" behind it.
  try {
    late.remaining("ProxyJump direct-tcpip open to h:22");
    // Reached only when nothing was thrown.
    ADD_FAILURE();
  } catch (const SshException& ex) {
    EXPECT_EQ(ex.error().kind(), SshError::Kind::Timeout);
    EXPECT_EQ(ex.error().text().english(), "ProxyJump direct-tcpip open to h:22 timed out");
  }
}

}  // namespace

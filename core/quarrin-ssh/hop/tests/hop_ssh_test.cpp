// The hop-thread design against a real sshd: handshake, password login and a command, every
// libssh call on the hop thread; what libssh 0.10 fixes on the wire; cancelling a connect;
// global requests one at a time.
#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <regex>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <libssh/callbacks.h>

#include "quarrin/protocol/bytes.hpp"
#include "quarrin/ssh/hop_call.hpp"
#include "quarrin/ssh/libssh_setup.hpp"
#include "support/sshd_fixture.hpp"
#include "io_run.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace quarrin::ssh;
using quarrin::protocol::Bytes;
using quarrin::ssh::testing::Sshd;
using quarrin::ssh::testing::SshdOptions;
using namespace std::chrono_literals;

namespace {

using quarrin::ssh::testing::run;
using quarrin::ssh::testing::sleep_for;

// A plain blocking connect: the test's stand-in for the engine's dialer.
int tcp_connect(const std::string& address, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::size_t open_fd_count() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d)) ++n;
  ::closedir(d);
  return n;
}

// The smallest client that shows the design: one hop, its session created, used and freed on
// its own thread. The engine's real connect, auth and channels are built on the same pieces.
struct MiniHop {
  HopThread hop{"test-hop"};
  ssh_session s = nullptr;  // hop thread only
  int fd = -1;
};

asio::awaitable<void> connect_and_login(MiniHop& m, const Sshd& sshd, const char* kex = nullptr, int send_buffer = 0) {
  m.fd = tcp_connect(sshd.address(), sshd.port());
  if (m.fd < 0) throw std::runtime_error("tcp connect failed");
  if (send_buffer) ::setsockopt(m.fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  co_await hop_call(m.hop, [&m, &sshd, kex] {
    m.s = new_hop_session({m.fd, sshd.address(), sshd.port(), std::string(Sshd::kUser)});
    if (!m.s) throw std::runtime_error("new_hop_session failed");
    if (kex) ssh_options_set(m.s, SSH_OPTIONS_KEY_EXCHANGE, kex);
    // Whatever happens to the test, the session is freed on the hop thread.
    m.hop.at_exit([&m] {
      close_hop_session(m.s, m.fd);
      m.s = nullptr;
      m.fd = -1;
    });
  });
  int rc = co_await hop_drive(
      m.hop,
      [&m]() -> std::optional<int> {
        int r = ssh_connect(m.s);
        if (r != SSH_AGAIN) return r;
        m.hop.attach_session(m.s);
        return std::nullopt;
      },
      [&m] { ::shutdown(m.fd, SHUT_RDWR); });
  if (rc != SSH_OK) throw std::runtime_error("ssh_connect failed");

  // The server must hold the fixture's host key.
  std::string pub = sshd.host_key_path().string() + ".pub";
  auto check_key = [&m, pub] {
    restore_nonblocking(m.s);
    ssh_key theirs = nullptr, ours = nullptr;
    ssh_get_server_publickey(m.s, &theirs);
    ssh_pki_import_pubkey_file(pub.c_str(), &ours);
    bool same = theirs && ours && ssh_key_cmp(theirs, ours, SSH_KEY_CMP_PUBLIC) == 0;
    ssh_key_free(theirs);
    ssh_key_free(ours);
    if (!same) throw std::runtime_error("unexpected host key");
  };
  co_await hop_call(m.hop, std::move(check_key));

  int auth = co_await hop_drive(m.hop, [&m]() -> std::optional<int> {
    int r = ssh_userauth_password(m.s, nullptr, Sshd::password().c_str());
    if (r == SSH_AUTH_AGAIN) return std::nullopt;
    return r;
  });
  if (auth != SSH_AUTH_SUCCESS) throw std::runtime_error("password login failed");
}

// Output of one exec channel, gathered as shared chunks on the caller's executor.
struct ExecResult {
  std::vector<Bytes> chunks;
  int exit_status = -1;
  std::string text() const {
    std::string s;
    for (const auto& c : chunks) s += c.view();
    return s;
  }
};

struct ChannelState {
  ssh_channel_callbacks_struct cb{};
  asio::any_io_executor caller;
  ExecResult* out = nullptr;
  bool eof = false, closed = false;
  int exit_status = -1;
};

int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int, void* user) {
  auto* st = static_cast<ChannelState*>(user);
  EXPECT_NE(HopThread::current(), nullptr);
  Bytes chunk = Bytes::copy_from(std::string_view(static_cast<const char*>(data), len));
  asio::post(st->caller, [out = st->out, chunk] { out->chunks.push_back(chunk); });
  return static_cast<int>(len);
}
void on_eof(ssh_session, ssh_channel, void* user) { static_cast<ChannelState*>(user)->eof = true; }
void on_close(ssh_session, ssh_channel, void* user) { static_cast<ChannelState*>(user)->closed = true; }
void on_exit_status(ssh_session, ssh_channel, int status, void* user) {
  static_cast<ChannelState*>(user)->exit_status = status;
}

// A session channel running `command`, its callbacks feeding `st` (which outlives it).
asio::awaitable<ssh_channel> start_command(MiniHop& m, ChannelState& st, ExecResult& out, const char* command) {
  st.caller = co_await asio::this_coro::executor;
  st.out = &out;
  ssh_channel ch = co_await hop_call(m.hop, [&m, &st] {
    ssh_channel c = ssh_channel_new(m.s);
    ssh_callbacks_init(&st.cb);
    st.cb.userdata = &st;
    st.cb.channel_data_function = on_data;
    st.cb.channel_eof_function = on_eof;
    st.cb.channel_close_function = on_close;
    st.cb.channel_exit_status_function = on_exit_status;
    ssh_set_channel_callbacks(c, &st.cb);
    return c;
  });
  auto again = [](int r) -> std::optional<int> {
    if (r == SSH_AGAIN) return std::nullopt;
    return r;
  };
  EXPECT_EQ(co_await hop_drive(m.hop, [&] { return again(ssh_channel_open_session(ch)); }), SSH_OK);
  EXPECT_EQ(co_await hop_drive(m.hop, [&] { return again(ssh_channel_request_exec(ch, command)); }), SSH_OK);
  co_return ch;
}

asio::awaitable<ExecResult> exec(MiniHop& m, const char* command) {
  ExecResult result;
  ChannelState st;
  ssh_channel ch = co_await start_command(m, st, result, command);
  result.exit_status = co_await hop_drive(m.hop, [&]() -> std::optional<int> {
    if (!st.eof || st.exit_status < 0) return std::nullopt;
    return st.exit_status;
  });
  co_await hop_call(m.hop, [&] {
    ssh_channel_close(ch);
    ssh_channel_free(ch);
  });
  co_return result;
}

TEST(HopSsh, PasswordLoginAndACommandWithEveryLibsshCallOnTheHop) {
  SKIP_WITHOUT_SSHD();
  SshdOptions o;
  o.extra_config = {"LogLevel DEBUG2"};  // shows channel windows
  Sshd sshd(o);
  MiniHop m;
  run([&](asio::io_context&) -> asio::awaitable<void> {
    co_await connect_and_login(m, sshd);
    ExecResult r = co_await exec(m, "echo hi");
    EXPECT_EQ(r.text(), "hi\n");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_FALSE(r.chunks.empty());

    // A second command on the same connection.
    r = co_await exec(m, "printf 'a%.0s' $(seq 100000); exit 3");
    EXPECT_EQ(r.text(), std::string(100000, 'a'));
    EXPECT_EQ(r.exit_status, 3);
    // libssh's reads of the session's socket came through the hop's read-ahead buffer.
    const auto reads = co_await hop_call(m.hop, [&m] { return m.hop.session_socket_reads(); });
    EXPECT_GT(reads, 0u);
  });
  EXPECT_TRUE(sshd.wait_for_log("Accepted password for qtest", 5s)) << sshd.log();

  // What libssh 0.10 puts on the wire, as recorded in libssh_fixed.
  std::string log = sshd.log();
  EXPECT_NE(log.find("remote software version " + libssh_fixed::identification().substr(8)), std::string::npos) << log;
  EXPECT_EQ(libssh_fixed::identification(), "SSH-2.0-libssh_0.10.6");
  std::string opened =
      "win " + std::to_string(libssh_fixed::kInitialWindow) + " max " + std::to_string(libssh_fixed::kMaxPacket);
  EXPECT_NE(log.find(opened), std::string::npos) << log;
  // After the first data the window is topped up to the target.
  std::smatch adjust;
  ASSERT_TRUE(std::regex_search(log, adjust, std::regex("rcvd adjust ([0-9]+)"))) << log;
  EXPECT_GE(std::stoul(adjust[1]), libssh_fixed::kWindowTarget - libssh_fixed::kInitialWindow);
  EXPECT_LT(std::stoul(adjust[1]), libssh_fixed::kWindowTarget);

  // The disconnect message: reason 11 and libssh's own description.
  run([&](asio::io_context&) -> asio::awaitable<void> {
    co_await hop_call(m.hop, [&m] {
      close_hop_session(m.s, m.fd);
      m.s = nullptr;
      m.fd = -1;
    });
  });
  std::string want =
      ":" + std::to_string(libssh_fixed::kDisconnectReason) + ": " + std::string(libssh_fixed::kDisconnectDescription);
  EXPECT_TRUE(sshd.wait_for_log(want, 5s)) << sshd.log();
}

TEST(HopSsh, ThePacketsOfOneTaskLeaveInOneWriteAndInOrder) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  MiniHop m;
  run([&](asio::io_context&) -> asio::awaitable<void> {
    co_await connect_and_login(m, sshd);
    ExecResult echoed;
    ChannelState st;
    ssh_channel ch = co_await start_command(m, st, echoed, "cat");

    // Three packets written by one task: one write to the socket. The server's own packets may
    // have the hop answer one of them between the two looks (on a loaded machine, when they come
    // late), which a burst of its own would not share: a burst that leaves in one write shows it,
    // and one that never does fails all three.
    std::string sent;
    std::size_t fewest = SIZE_MAX;
    for (int attempt = 0; attempt < 3 && fewest != 1; ++attempt) {
      const auto before = co_await hop_call(m.hop, [&] {
        const auto writes = m.hop.session_socket_writes();
        for (const char* piece : {"one ", "two ", "three "}) ssh_channel_write(ch, piece, std::strlen(piece));
        return writes;
      });
      const auto after = co_await hop_call(m.hop, [&] { return m.hop.session_socket_writes(); });
      fewest = std::min<std::size_t>(fewest, after - before);
      sent += "one two three ";
    }
    EXPECT_EQ(fewest, 1u);
    co_await hop_call(m.hop, [&] { ssh_channel_send_eof(ch); });

    // The server had them all, in order: cat gives them back and ends with the input.
    EXPECT_EQ(co_await hop_drive(m.hop,
                                 [&]() -> std::optional<int> {
                                   if (!st.eof || st.exit_status < 0) return std::nullopt;
                                   return st.exit_status;
                                 }),
              0);
    co_await hop_call(m.hop, [&] { ssh_channel_free(ch); });
    EXPECT_EQ(echoed.text(), sent);
  });
}

TEST(HopSsh, AStoppedPeerDoesNotFreezeTheHop) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  MiniHop m;
  std::vector<pid_t> stopped;
  run([&](asio::io_context&) -> asio::awaitable<void> {
    // A small send buffer, so the kernel cannot swallow what the stopped peer will not read.
    co_await connect_and_login(m, sshd, nullptr, 16384);
    auto again = [](int r) -> std::optional<int> {
      if (r == SSH_AGAIN) return std::nullopt;
      return r;
    };
    ssh_channel ch = co_await hop_call(m.hop, [&m] { return ssh_channel_new(m.s); });
    EXPECT_EQ(co_await hop_drive(m.hop, [&] { return again(ssh_channel_open_session(ch)); }), SSH_OK);
    EXPECT_EQ(co_await hop_drive(m.hop, [&] { return again(ssh_channel_request_exec(ch, "cat >/dev/null")); }), SSH_OK);

    stopped = sshd.stop_connections();
    // Write the whole remote window; with the socket blocking, send() would hang right here.
    auto fill = [&m, ch] {
      std::string block(32768, 'x');
      std::size_t total = 0;
      for (int i = 0; i < 128; ++i) {
        int n = ssh_channel_write(ch, block.data(), static_cast<uint32_t>(block.size()));
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
      }
      return std::make_pair(total, (ssh_get_status(m.s) & SSH_WRITE_PENDING) != 0);
    };
    auto filled = co_await (hop_call(m.hop, std::move(fill)) || sleep_for(5s));
    EXPECT_EQ(filled.index(), 0u) << "the hop thread froze writing to a stopped peer";
    if (filled.index() != 0) co_return;
    auto [written, pending] = std::get<0>(filled);
    EXPECT_GT(written, 1u << 20);
    EXPECT_TRUE(pending) << "the peer took everything: the test did not stall it";
    // Still answering.
    auto ping = co_await (hop_call(m.hop, [] { return 1; }) || sleep_for(5s));
    EXPECT_EQ(ping.index(), 0u);

    for (pid_t p : stopped) ::kill(p, SIGCONT);
    // A write that found the socket full kept its bytes: once the peer reads again they all go,
    // and the session goes on.
    const bool flushed = co_await hop_drive(m.hop, [&m]() -> std::optional<bool> {
      if (ssh_get_status(m.s) & SSH_CLOSED_ERROR) return false;
      if (ssh_get_status(m.s) & SSH_WRITE_PENDING) return std::nullopt;
      return true;
    });
    EXPECT_TRUE(flushed);
    co_await hop_call(m.hop, [ch] {
      ssh_channel_close(ch);
      ssh_channel_free(ch);
    });
    ExecResult r = co_await exec(m, "echo alive");
    EXPECT_EQ(r.text(), "alive\n");
  });
  for (pid_t p : stopped) ::kill(p, SIGCONT);
}

TEST(HopSsh, OnceASessionIsSetUpOpenSslsRandomBytesComeFromTheKernel) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  ssh_session s = new_hop_session(HopEndpoint{ends[0], "127.0.0.1", 22, "user"});
  ASSERT_NE(s, nullptr);
  // Which generator RAND_bytes uses can only be asked through the deprecated method interface.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  EXPECT_NE(RAND_get_rand_method(), RAND_OpenSSL());
#pragma GCC diagnostic pop
  unsigned char a[32] = {}, b[32] = {}, c[70000] = {};
  ASSERT_EQ(RAND_bytes(a, sizeof a), 1);
  ASSERT_EQ(RAND_priv_bytes(b, sizeof b), 1);
  ASSERT_EQ(RAND_bytes(c, sizeof c), 1);  // beyond what one getrandom call may give
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  EXPECT_NE(std::memcmp(c + sizeof c - 32, a, 32), 0);
  EXPECT_NE(std::count(c + sizeof c - 1024, c + sizeof c, 0), 1024);
  ssh_free(s);
  ::close(ends[0]);
  ::close(ends[1]);
}

TEST(HopSsh, GroupExchangeRequestIsLibsshsFixedOne) {
  SKIP_WITHOUT_SSHD();
  SshdOptions o;
  o.extra_config = {"LogLevel DEBUG3"};  // the monitor logs the requested sizes
  Sshd sshd(o);
  MiniHop m;
  run([&](asio::io_context&) -> asio::awaitable<void> {
    co_await connect_and_login(m, sshd, "diffie-hellman-group-exchange-sha256");
  });
  auto g = libssh_fixed::kGexRequest;
  std::string want =
      "got parameters: " + std::to_string(g.min) + " " + std::to_string(g.preferred) + " " + std::to_string(g.max);
  EXPECT_TRUE(sshd.wait_for_log(want, 5s)) << sshd.log();
}

TEST(HopSsh, CancellingAConnectThatHearsNothingLeaksNoFd) {
  SKIP_WITHOUT_SSHD();
  // A listener that accepts and never speaks: the banner wait never ends by itself.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::uint16_t port = ntohs(a.sin_port);

  {
    // libssh and its crypto library keep what they open on first use; count after that.
    HopThread warm("warm-up");
    std::promise<void> done;
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    warm.post([&] {
      close_hop_session(new_hop_session({pair[0], "127.0.0.1", 22, "nobody"}), pair[0]);
      ::close(pair[1]);
      done.set_value();
    });
    done.get_future().wait();
  }
  std::size_t fds_before = open_fd_count();
  {
    MiniHop m;
    run([&](asio::io_context&) -> asio::awaitable<void> {
      m.fd = tcp_connect("127.0.0.1", port);
      co_await hop_call(m.hop, [&m, port] {
        m.s = new_hop_session({m.fd, "127.0.0.1", port, "nobody"});
        m.hop.at_exit([&m] { close_hop_session(m.s, m.fd); });
      });
      bool abandoned_on_hop = false;
      auto r = co_await (hop_drive(
                             m.hop,
                             [&m]() -> std::optional<int> {
                               int rc = ssh_connect(m.s);
                               if (rc != SSH_AGAIN) return rc;
                               m.hop.attach_session(m.s);
                               return std::nullopt;
                             },
                             [&] {
                               abandoned_on_hop = m.hop.on_thread();
                               ::shutdown(m.fd, SHUT_RDWR);
                             }) ||
                         sleep_for(200ms));
      EXPECT_EQ(r.index(), 1u);
      co_await hop_call(m.hop, [] {});
      EXPECT_TRUE(abandoned_on_hop);
    });
  }
  int peer = ::accept(listener, nullptr, nullptr);
  ::close(peer);
  ::close(listener);
  EXPECT_EQ(open_fd_count(), fds_before - 1);  // the listener was open before and is closed now
}

TEST(HopSsh, GlobalRequestsTakeTurnsAndGetTheirOwnReplies) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  MiniHop m;
  std::uint16_t port = quarrin::ssh::testing::free_tcp_port();
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    co_await connect_and_login(m, sshd);
    auto gate = co_await hop_call(m.hop, [&m] { return std::make_shared<GlobalRequestGate>(m.hop); });
    auto forward = [&m, &gate](int p) {
      return hop_global_request(m.hop, *gate, [&m, p]() -> std::optional<int> {
        int r = ssh_channel_listen_forward(m.s, "127.0.0.1", p, nullptr);
        if (r == SSH_AGAIN) return std::nullopt;
        return r;
      });
    };
    // Sent together: a privileged port this user may not forward, and a free one. Each gets its
    // own answer; sharing libssh's reply slot would hand one answer to both.
    std::tuple<int, int> replies = co_await (forward(80) && forward(port));
    EXPECT_EQ(std::get<0>(replies), SSH_ERROR);
    EXPECT_EQ(std::get<1>(replies), SSH_OK);
    int c = tcp_connect("127.0.0.1", port);
    EXPECT_GE(c, 0) << "the granted forward does not listen";
    if (c >= 0) ::close(c);
    auto drop_gate = [gate = std::move(gate)]() mutable { gate.reset(); };
    co_await hop_call(m.hop, std::move(drop_gate));
  });
}

}  // namespace

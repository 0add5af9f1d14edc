// The peer session pool and its streams against the host double on loopback. The dial here is a
// plain QUIC connect to the double with its fingerprint pinned; the pool does not know the
// difference.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "quarrin/lanthe/error.hpp"
#include "quarrin/lanthe/pool.hpp"
#include "quarrin/runtime/race.hpp"
#include "quarrin/runtime/task.hpp"
#include "quarrin/runtime/time.hpp"
#include "quarrin/testing/peers.hpp"
#include "peer_double.hpp"
#include "support.hpp"

namespace quarrin::lanthe {
namespace {

using testing::DialLog;
using testing::direct_dialer;
using testing::HostDouble;

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Every request carries the same passcode, so two requests for one device have the same secret
// digest and can share a link unless a test changes it.
LantheDialRequest device_request(const std::string& device, std::optional<std::string> pin = std::nullopt,
                                 rt::CancellationToken cancel = {}) {
  UnattendedDeviceTarget target;
  target.device_id = device;
  target.passcode = SecretString("pass1234");
  target.pinned_fingerprint = std::move(pin);
  LantheDialRequest r;
  r.target = std::move(target);
  r.cancel = std::move(cancel);
  return r;
}

// Lets a test change a few limits in the middle of an expression and keep the defaults for the
// rest.
template <class F>
PoolSettings settings_with(F change) {
  PoolSettings s;
  change(s);
  return s;
}

struct PoolFixture {
  // Declared first and therefore destroyed last: the pool's tasks run on this runtime's executor.
  rt::Runtime runtime{rt::Runtime::Options{.worker_threads = 2}};
  std::shared_ptr<LantheSessionPool> pool;
  std::shared_ptr<DialLog> log = std::make_shared<DialLog>();

  PoolFixture(const HostDouble& host, PoolSettings settings = {}, peer::SessionMode mode = peer::SessionMode::Terminal,
              rt::Clock::duration delay = {}) {
    pool = LantheSessionPool::create(runtime.executor(), testing::new_identity(), direct_dialer(host, log, mode, delay),
                                     settings);
  }
  // Closes the sessions while the runtime can still run the goodbye. Members are destroyed only
  // after this body.
  ~PoolFixture() { runtime.block_on(pool->close_all()); }

  std::shared_ptr<PooledLantheSession> connect(const std::string& key, LantheDialRequest request) {
    return runtime.block_on(pool->get_or_connect(key, std::move(request)));
  }
  template <class F>
  LantheError error_of(F&& body) {
    try {
      body();
    } catch (const LantheError& e) {
      return e;
    }
    // Reached only when the body threw nothing. The failure is recorded, and the error returned
    // merely gives the caller something to compare.
    ADD_FAILURE() << "no LantheError";
    return LantheError::cancelled();
  }
};

// --- Keys and texts ---------------------------------------------------------------------------

TEST(PoolKeys, NameTargetsWithoutTheirSecrets) {
  auto code = [](std::string c, std::string p) {
    return LantheSessionPool::canonical_pool_key(EphemeralCodeTarget{SecretString(c), SecretString(p)});
  };
  const std::string key = code("AB12CD34", "secret-pw");
  // "code:" is 5 characters and the shortened digest 16.
  EXPECT_EQ(key.size(), 21u);
  EXPECT_EQ(key.rfind("code:", 0), 0u);
  EXPECT_EQ(key.find("AB12CD34"), std::string::npos);
  EXPECT_EQ(code(" ab12cd34 ", " secret-pw "), key);  // one code, two writings
  // The password is part of the digest, so the same code with another password is another key.
  EXPECT_NE(code("AB12CD34", "other-pw"), key);

  const LantheDialTarget device = UnattendedDeviceTarget{" 123456789", SecretString("p"), {}, {}, false};
  // The device id goes into the key as it stands, leading space included, whereas addresses and
  // hub ids are trimmed and put in lower case.
  EXPECT_EQ(LantheSessionPool::canonical_pool_key(device), "device: 123456789");
  const LantheDialTarget direct = DirectAddrTarget{"  Peer.LAN:28418 ", SecretString("p"), {}, {}, true, false};
  EXPECT_EQ(LantheSessionPool::canonical_pool_key(direct), "direct:peer.lan:28418");
  // A hub id of spaces falls back to "default".
  EXPECT_EQ(LantheSessionPool::canonical_pool_key_for_hub("  ", direct), "default::direct:peer.lan:28418");
  EXPECT_EQ(LantheSessionPool::canonical_pool_key_for_hub(
                " Ostrel-Builtin ", UnattendedDeviceTarget{"123456789", SecretString("p"), {}, {}, false}),
            "ostrel-builtin::device:123456789");
}

TEST(PoolTexts, ErrorsAndBadges) {
  // The peer's code is optional and is printed as Some(...) or None. Both forms are pinned down
  // here because the whole text is compared.
  EXPECT_STREQ(
      LantheError::tunnel_rejected("127.0.0.1", 22, peer::TunnelErrorCode::ConnectionRefused, "refused").what(),
      "Brisle remote tunnel to 127.0.0.1:22 rejected (Some(ConnectionRefused)): refused");
  EXPECT_STREQ(LantheError::tunnel_rejected("h", 1, std::nullopt, "m").what(),
               "Brisle remote tunnel to h:1 rejected (None): m");
  EXPECT_STREQ(LantheError::tofu_mismatch("aa", "bb").what(),
               "TOFU fingerprint mismatch: pinned 'aa', peer presented 'bb'");
  EXPECT_STREQ(LantheError::cancelled().what(), "Brisle connection cancelled");
  EXPECT_STREQ(LantheError::not_configured().what(), "Brisle P2P signaling server is not configured");
  EXPECT_STREQ(path_badge_label(peer::ConnectionPath::RelayTcp443), "Brisle \u00b7 TCP-443 Relay");
  EXPECT_STREQ(connection_path_name(peer::ConnectionPath::ViaTovanProxy), "via_tovan_proxy");
}

// --- The pool ---------------------------------------------------------------------------------

TEST(Pool, ConcurrentCallersShareOneDialAndAPinIsCheckedOnAHit) {
  HostDouble host;
  // The 300 ms before each dial keep the first caller busy long enough for the second to arrive
  // and wait on the key's lock.
  PoolFixture f(host, {}, peer::SessionMode::Terminal, 300ms);
  const std::string key = "default::device:" + host.device_id;
  // The lambda captures nothing and takes its data as parameters, which are copied into the
  // coroutine's frame. Captures would belong to a temporary lambda object.
  auto both = f.runtime.block_on(
      [](std::shared_ptr<LantheSessionPool> pool, std::string key, std::string device)
          -> rt::awaitable<std::pair<std::shared_ptr<PooledLantheSession>, std::shared_ptr<PooledLantheSession>>> {
        const auto ex = co_await boost::asio::this_coro::executor;
        // Both calls are spawned before either is joined, so they overlap.
        auto a = rt::spawn(ex, pool->get_or_connect(key, device_request(device)));
        auto b = rt::spawn(ex, pool->get_or_connect(key, device_request(device)));
        auto ra = co_await a.join();
        auto rb = co_await b.join();
        co_return std::pair{ra.value(), rb.value()};
      }(f.pool, key, host.device_id));
  EXPECT_EQ(f.log->dials.load(), 1);
  // The same session object for both, and not merely two links to one peer.
  EXPECT_EQ(both.first, both.second);
  // The lock's entry is pruned when the callers leave, so the map does not grow with every key
  // ever dialled.
  EXPECT_EQ(f.pool->inflight_count(), 0u);

  const auto entries = f.pool->list_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].pool_key, key);
  EXPECT_EQ(entries[0].peer_fingerprint, host.fingerprint);
  EXPECT_EQ(entries[0].peer_os, "linux");
  EXPECT_EQ(entries[0].connection_path, "lan_direct");
  EXPECT_EQ(entries[0].path_badge.rfind("Brisle P2P \u00b7 LAN", 0), 0u);
  // The dialer sets no peer name, so the pool shows the device id in groups: nine digits and two
  // spaces are 11 characters.
  EXPECT_EQ(entries[0].peer_name.size(), 11u);  // "123 456 789"

  // A link dialled without a pin is lent only to callers whose pin it satisfies.
  const auto wrong = f.error_of([&] { f.connect(key, device_request(host.device_id, "00000000")); });
  EXPECT_EQ(wrong.kind(), LantheError::Kind::TofuMismatch);
  // Ten characters of the fingerprint are enough, as a pin may be a prefix. The refusal before did
  // not harm the pooled link, and the dial count below stays at 1.
  EXPECT_EQ(f.connect(key, device_request(host.device_id, host.fingerprint.substr(0, 10))), both.first);
  EXPECT_EQ(f.log->dials.load(), 1);
}

TEST(Pool, AHitLendsTheLinkOnlyForItsSecretAndRestartsTheIdleClock) {
  HostDouble host;
  // A short keep-warm time with a much shorter watchdog round lets the expiry be timed to within
  // about 50 ms.
  PoolFixture f(host, settings_with([](PoolSettings& s) {
                  s.keep_warm = 800ms;
                  s.watchdog_interval = 50ms;
                }));
  const std::string key = "default::device:" + host.device_id;
  auto first = f.connect(key, device_request(host.device_id));
  // Another passcode does not borrow the link: it dials, and its link replaces the pooled one.
  auto other = device_request(host.device_id);
  // The device and the key stay the same; only the secret digest differs.
  std::get<UnattendedDeviceTarget>(other.target).passcode = SecretString("other-pass");
  auto second = f.connect(key, std::move(other));
  EXPECT_EQ(f.log->dials.load(), 2);
  EXPECT_NE(second, first);
  // The pooled link now belongs to the other passcode, so one of these two calls dials and the
  // other borrows its result. That makes three dials in all and not four.
  EXPECT_EQ(f.connect(key, device_request(host.device_id)), f.connect(key, device_request(host.device_id)));
  EXPECT_EQ(f.log->dials.load(), 3);

  // A hit that opens nothing restarts the idle clock rather than stopping it: the link still
  // goes, a keep-warm after the last hit.
  auto link = f.connect(key, device_request(host.device_id));
  // Still inside the 800 ms. Without a restart by the next hit, the link would expire about 300 ms
  // after it.
  std::this_thread::sleep_for(500ms);
  // Read before the hit, so the time measured below cannot come out shorter than the time since
  // the clock restarted.
  const auto hit = std::chrono::steady_clock::now();
  EXPECT_EQ(f.connect(key, device_request(host.device_id)), link);
  ASSERT_TRUE(testing::wait_until([&] { return !link->is_alive(); }));
  // 700 ms is well above the 300 ms left on the old clock and a little below the full 800, which
  // leaves room for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - hit, 700ms);
  EXPECT_TRUE(testing::wait_until([&] { return f.pool->list_entries().empty(); }));
}

TEST(Pool, ACancelledWaiterLeavesTheFirstCallersDial) {
  HostDouble host;
  // The first dial takes at least 800 ms. The second caller starts at about 100 ms and is
  // cancelled at about 200 ms, while it is still waiting for the lock.
  PoolFixture f(host, {}, peer::SessionMode::Terminal, 800ms);
  const std::string key = "default::device:" + host.device_id;
  auto outcome = f.runtime.block_on([](std::shared_ptr<LantheSessionPool> pool, std::string key,
                                       std::string device) -> rt::awaitable<std::pair<bool, std::string>> {
    const auto ex = co_await boost::asio::this_coro::executor;
    auto first = rt::spawn(ex, pool->get_or_connect(key, device_request(device)));
    co_await rt::sleep(100ms);
    rt::CancellationToken token;
    // Only this request carries the token; the first has one of its own that nobody cancels.
    auto second = rt::spawn(ex, pool->get_or_connect(key, device_request(device, std::nullopt, token)));
    co_await rt::sleep(100ms);
    token.cancel();
    std::string error;
    try {
      (void)(co_await second.join()).value();
    } catch (const LantheError& e) {
      error = e.what();
    }
    // Joined after the cancellation, to show that the first dial went on to its end.
    auto link = (co_await first.join()).value();
    co_return std::pair{link != nullptr, error};
  }(f.pool, key, host.device_id));
  EXPECT_TRUE(outcome.first);
  EXPECT_EQ(outcome.second, "Brisle connection cancelled");
  // The cancelled caller left before it reached the dialer.
  EXPECT_EQ(f.log->dials.load(), 1);
  EXPECT_EQ(f.pool->inflight_count(), 0u);
}

TEST(Pool, IdleLinksCloseAfterKeepWarmAndLinksInUseArePinged) {
  HostDouble host({"--grant", "terminal"});
  PoolFixture f(host, settings_with([](PoolSettings& s) {
                  s.keep_warm = 1500ms;  // long enough that the busy link is in use before it could expire
                  s.watchdog_interval = 50ms;
                }));
  // Two keys for one device: the pool goes by the key alone, so each gets a link and a watchdog of
  // its own.
  auto idle = f.connect("default::device:idle", device_request(host.device_id));
  auto busy = f.connect("default::device:busy", device_request(host.device_id));
  EXPECT_EQ(f.log->dials.load(), 2);
  auto channel = f.runtime.block_on(busy->open_pty_channel(80, 24, "sh"));
  // The open terminal holds a stream guard, which stops the idle clock of this link only.
  EXPECT_EQ(busy->active_streams(), 1u);

  // By now the busy link is also older than the keep-warm time and lives on only because of its
  // stream.
  EXPECT_TRUE(testing::wait_until([&] { return !idle->is_alive(); }));
  const auto entries = f.pool->list_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].pool_key, "default::device:busy");
  // The pings of a link in use are answered, and the round trip shows in the badge.
  EXPECT_TRUE(testing::wait_until([&] { return busy->path_badge().find("ms") != std::string::npos; }));
  EXPECT_TRUE(busy->is_alive());

  // The last stream gone, the link goes idle and, after its time, away.
  channel = LanthePtyChannel();
  // Dropping the channel ends its stream some time later on the runtime's threads, so the count is
  // polled and not read once.
  EXPECT_TRUE(testing::wait_until([&] { return busy->active_streams() == 0; }));
  EXPECT_TRUE(testing::wait_until([&] { return f.pool->list_entries().empty(); }));
}

TEST(Pool, DisconnectByKeyOrAll) {
  HostDouble host;
  PoolFixture f(host);
  auto a = f.connect("default::device:a", device_request(host.device_id));
  f.connect("default::device:b", device_request(host.device_id));
  f.connect("default::device:c", device_request(host.device_id));
  // An unknown key closes nothing and is not an error.
  EXPECT_EQ(f.runtime.block_on(f.pool->disconnect(std::string("nope"))), 0u);
  // The key is trimmed before the lookup.
  EXPECT_EQ(f.runtime.block_on(f.pool->disconnect(std::string(" default::device:a "))), 1u);
  EXPECT_FALSE(a->is_alive());
  EXPECT_EQ(f.pool->list_entries().size(), 2u);
  // A blank key closes everything left: of three links one is gone already, so two are counted.
  EXPECT_EQ(f.runtime.block_on(f.pool->disconnect(std::string("  "))), 2u);
  EXPECT_TRUE(f.pool->list_entries().empty());
  // A closed link is dialled again.
  f.connect("default::device:a", device_request(host.device_id));
  // Three first dials and one more for the key that was closed.
  EXPECT_EQ(f.log->dials.load(), 4);
}

// --- Terminals --------------------------------------------------------------------------------

std::string read_until(rt::Runtime& runtime, LanthePtyChannel& channel, const std::string& want) {
  // The inner coroutine works through pointers to the channel and to the text. Both stay valid
  // because block_on does not return before the outer coroutine has ended.
  return runtime.block_on([](LanthePtyChannel* ch, std::string want) -> rt::awaitable<std::string> {
    std::string seen;
    // The result of the timeout is dropped on purpose: whatever arrived within 20 s is returned,
    // and the caller's check can print it.
    co_await rt::timeout(20s, [](LanthePtyChannel* ch, std::string* seen, std::string want) -> rt::awaitable<void> {
      // Searches everything received so far, because the wanted text may be split between two
      // chunks.
      while (seen->find(want) == std::string::npos) {
        auto chunk = co_await ch->output.recv();
        // The output channel has closed and no more text will come.
        if (!chunk) break;
        seen->append(chunk->begin(), chunk->end());
      }
    }(ch, &seen, want));
    co_return seen;
  }(&channel, want));
}

// Sends the text as keyboard input through a copy of the channel's sender. A line needs its
// newline, or the shell will not run it.
void type(rt::Runtime& runtime, LanthePtyChannel& channel, const std::string& text) {
  runtime.block_on([](rt::mpsc::Sender<PtyOutboundCmd> tx, std::string text) -> rt::awaitable<void> {
    PtyOutboundCmd cmd{PtyOutboundCmd::Input{Bytes(text.begin(), text.end())}};
    co_await tx.send(std::move(cmd));
  }(channel.commands, text));
}

TEST(PoolTerminal, AShellRunsInTheDoublesDirectoryAndReportsItsExit) {
  HostDouble host({"--grant", "terminal"});
  PoolFixture f(host);
  auto link = f.connect("default::device:t", device_request(host.device_id));
  auto channel = f.runtime.block_on(link->open_pty_channel(0, 0, "sh"));
  EXPECT_EQ(channel.shell_name, "sh");
  EXPECT_EQ(channel.os, peer::OsKind::Linux);
  EXPECT_EQ(channel.terminal_number, 1u);
  // Columns and rows below the least are raised to 10 and 4.
  type(f.runtime, channel, "stty size; echo sum-$((6*7)); pwd\n");
  // pwd runs last, so once the directory shows up the output of the two commands before it is
  // there as well.
  const std::string out = read_until(f.runtime, channel, host.dir.path().string());
  // stty prints rows before columns, so the least size of 10 by 4 reads "4 10".
  EXPECT_NE(out.find("4 10"), std::string::npos) << out;
  // The terminal echoes what is typed, and that holds "sum-$((6*7))". Only a shell that ran the
  // line can print "sum-42".
  EXPECT_NE(out.find("sum-42"), std::string::npos) << out;

  type(f.runtime, channel, "exit 3\n");
  // Two levels of optional: the outer one is empty if the channel closed without a report, and the
  // inner one holds the exit code if there is one.
  auto code = f.runtime.block_on(channel.exit.recv());
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, std::optional<std::int32_t>(3));
  EXPECT_TRUE(testing::wait_until([&] { return link->active_streams() == 0; }));
  EXPECT_TRUE(channel.closed->load());
}

TEST(PoolTerminal, DroppingAChannelEndsTheShell) {
  HostDouble host({"--grant", "terminal"});
  PoolFixture f(host);
  auto link = f.connect("default::device:t", device_request(host.device_id));
  {
    auto channel = f.runtime.block_on(link->open_pty_channel(80, 24, "sh"));
    type(f.runtime, channel, "echo ready\n");
    // Waits until the shell has answered, so the channel is dropped on a running shell and not on
    // one still starting.
    read_until(f.runtime, channel, "ready");
    EXPECT_EQ(link->active_streams(), 1u);
  }
  // Nobody typed exit: the end of the scope above destroyed the channel, and that alone has to
  // give the stream back.
  EXPECT_TRUE(testing::wait_until([&] { return link->active_streams() == 0; }));
}

// Three ways to get no terminal: the granted mode does not include it, the peer says no, or the
// peer says nothing. Each has its own text, and none may leave a stream counted, or the link would
// not go idle.
TEST(PoolTerminal, RefusalsByModeByPeerAndSilence) {
  struct Case {
    std::vector<std::string> args;
    peer::SessionMode mode;
    LantheError::Kind kind;
    std::string text;
  };
  // The mode is what the dialer reports, so the first two cases fail on View and Forward. The
  // third is given Control and meets the peer's refusal; the last runs into the 500 ms limit,
  // which its text gives as 0.5 s.
  const std::vector<Case> cases = {
      {{},
       peer::SessionMode::View,
       LantheError::Kind::Pty,
       "Brisle remote PTY error: the peer allows this connection only View, not a terminal"},
      {{},
       peer::SessionMode::Forward,
       LantheError::Kind::Pty,
       "Brisle remote PTY error: the peer allows this connection only Forward, not a terminal"},
      {{"--grant", "terminal", "--fault", "pty-refuse"},
       peer::SessionMode::Control,
       LantheError::Kind::Pty,
       "Brisle remote PTY error: the peer refused to open a terminal"},
      {{"--grant", "terminal", "--fault", "pty-silent"},
       peer::SessionMode::Terminal,
       LantheError::Kind::Timeout,
       "Brisle connection timed out: the peer did not open a terminal within 0.5 s"},
  };
  for (const auto& c : cases) {
    HostDouble host(c.args);
    PoolFixture f(host, settings_with([](PoolSettings& s) { s.pty_open_timeout = 500ms; }), c.mode);
    auto link = f.connect("default::device:t", device_request(host.device_id));
    // No shell is named here, which leaves the choice to the other side.
    const auto e = f.error_of([&] { f.runtime.block_on(link->open_pty_channel(80, 24, std::nullopt)); });
    EXPECT_EQ(e.kind(), c.kind) << c.text;
    EXPECT_EQ(e.to_string(), c.text);
    EXPECT_TRUE(testing::wait_until([&] { return link->active_streams() == 0; }));
  }
}

// --- Tunnels ----------------------------------------------------------------------------------

// A TCP echo service on loopback that serves one connection at a time.
struct EchoServer {
  int fd = -1;
  std::uint16_t port = 0;
  std::thread thread;
  EchoServer() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port is left at zero, so the kernel picks a free one and getsockname reads it back
    // below.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd, nullptr, nullptr);
        // Accept fails once the destructor has shut the listening socket down, and that is how the
        // thread ends.
        if (c < 0) return;
        char buf[4096];
        // Echoes until the client closes its sending side, which makes read return 0, or until an
        // error or a short write.
        for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;)
          if (::write(c, buf, static_cast<std::size_t>(n)) != n) break;
        ::close(c);
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    // Joined only after the socket has been shut down; the other way round the thread would still
    // be blocked in accept. The thread also uses this object's fd, so it has to end first.
    thread.join();
  }
};

// Finds a port on which nothing listens: the kernel hands out a free one, and the socket is closed
// again without ever listening. A connection to it is then refused.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(PoolTunnel, CarriesBytesBothWays) {
  HostDouble host({"--grant", "forward"});
  EchoServer echo;
  PoolFixture f(host, {}, peer::SessionMode::Forward);
  auto link = f.connect("default::device:f", device_request(host.device_id));
  auto reply = f.runtime.block_on([](std::shared_ptr<PooledLantheSession> link,
                                     std::uint16_t port) -> rt::awaitable<std::pair<std::string, std::string>> {
    LantheTcpStream tunnel = co_await link->open_tcp_tunnel("127.0.0.1", port);
    // Far more than the 8192 bytes read here and the 4096 the echo server reads at a time, so the
    // text crosses in many pieces and their order counts.
    const std::string text(200000, 'x');
    co_await tunnel.write(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // Ends the sending side only. The echo server then reads the end and closes its socket, which
    // in turn ends the read loop below.
    tunnel.shutdown();
    std::string got;
    std::uint8_t buf[8192];
    for (std::size_t n; (n = co_await tunnel.read_some(buf)) > 0;) got.append(buf, buf + n);
    // Returns "same" or the length received, so a failure does not print 200000 characters.
    co_return std::pair{got == text ? std::string("same") : std::to_string(got.size()), tunnel.route_label()};
  }(link, echo.port));
  EXPECT_EQ(reply.first, "same");
  // The label starts with the peer's name and the path. Only the beginning is compared because a
  // round trip may follow.
  EXPECT_EQ(reply.second.rfind(link->peer_name() + " \u00b7 Brisle P2P \u00b7 LAN", 0), 0u) << reply.second;
  EXPECT_TRUE(testing::wait_until([&] { return link->active_streams() == 0; }));
}

TEST(PoolTunnel, RefusalsCarryThePeersCode) {
  HostDouble host({"--grant", "forward"});
  // A second double that does not answer a tunnel request; the other one has to answer the
  // refusals.
  HostDouble silent({"--grant", "forward", "--fault", "tunnel-silent"});
  const std::uint16_t closed = closed_port();
  struct Case {
    const HostDouble* host;
    peer::SessionMode mode;
    std::string target;
    std::uint16_t port;
    LantheError::Kind kind;
    std::string text;
  };
  // In turn: nothing listens on the port, the target is not loopback, the mode is File, and the
  // peer stays silent. The first three bring back the code of the refusal, the last a timeout of
  // our own.
  const std::vector<Case> cases = {
      {&host, peer::SessionMode::Forward, "127.0.0.1", closed, LantheError::Kind::TunnelRejected,
       "Brisle remote tunnel to 127.0.0.1:" + std::to_string(closed) + " rejected (Some(ConnectionRefused)): "},
      {&host, peer::SessionMode::Forward, "10.9.8.7", 22, LantheError::Kind::TunnelRejected,
       "Brisle remote tunnel to 10.9.8.7:22 rejected (Some(LoopbackOnlyRestricted)): only loopback targets are "
       "allowed"},
      {&host, peer::SessionMode::File, "127.0.0.1", 22, LantheError::Kind::TunnelRejected,
       "Brisle remote tunnel to 127.0.0.1:22 rejected (Some(SessionModeForbidden)): negotiated session mode File "
       "forbids TCP port forwarding"},
      {&silent, peer::SessionMode::Forward, "127.0.0.1", 3389, LantheError::Kind::Timeout,
       "Brisle connection timed out: timed out awaiting TunnelOpened for 127.0.0.1:3389"},
  };
  for (const auto& c : cases) {
    // A new pool for each case, since the mode is fixed when the dialer is made.
    PoolFixture f(*c.host, settings_with([](PoolSettings& s) { s.tunnel_open_timeout = 500ms; }), c.mode);
    auto link = f.connect("default::device:f", device_request(c.host->device_id));
    const auto e = f.error_of([&] { f.runtime.block_on(link->open_tcp_tunnel(c.target, c.port)); });
    EXPECT_EQ(e.kind(), c.kind) << c.text;
    // Compares only the beginning, because the first case ends in a reason whose wording the table
    // leaves open.
    EXPECT_EQ(e.to_string().rfind(c.text, 0), 0u) << e.to_string();
    EXPECT_TRUE(testing::wait_until([&] { return link->active_streams() == 0; }));
  }
}

}  // namespace
}  // namespace quarrin::lanthe

// --- Remote files -----------------------------------------------------------------------------

namespace quarrin::lanthe {
namespace {

TEST(PoolFilePaths, NormalisingDriveRootsAndTheTemporaryName) {
  // A lone slash depends on the peer's system: empty for Windows, where it names no single drive,
  // and the root on Linux.
  EXPECT_EQ(normalize_brisle_remote_path(" / ", peer::OsKind::Windows), "");
  EXPECT_EQ(normalize_brisle_remote_path(" / ", peer::OsKind::Linux), "/");
  EXPECT_EQ(normalize_brisle_remote_path(" ~\\ ", peer::OsKind::Windows), "~\\");
  // A letter and a colon, with or without one slash of either kind, is a drive root, and the
  // letter comes back as a capital. Anything longer, or a digit for the letter, is not.
  for (const char* root : {"c:", "C:/", "c:\\"}) EXPECT_EQ(parse_windows_drive_root(root), std::optional<char>('C'));
  for (const char* not_root : {"c", "1:", "C:\\x", "cc:"}) EXPECT_EQ(parse_windows_drive_root(not_root), std::nullopt);
  const std::string hex(32, 'a');
  // The temporary name takes the place of the extension and stays in the target's directory. A
  // name without an extension just gets it added.
  EXPECT_EQ(download_part_path("/d/report.txt", hex), "/d/report.lanthe-" + hex + ".part");
  EXPECT_EQ(download_part_path("/d/README", hex), "/d/README.lanthe-" + hex + ".part");
}

TEST(PoolFilePaths, ChunksUpToFourMebibytes) {
  rt::Runtime runtime(rt::Runtime::Options{.worker_threads = 1});
  auto roundtrip = [&](std::size_t n) {
    return runtime.block_on([](std::size_t n) -> rt::awaitable<std::size_t> {
      // Equal bytes pack into very little, so a bound that looked only at the packed size would
      // let the oversized chunk through.
      auto packed = co_await compress_zstd_chunk_async(Bytes(n, 0x5a), 3);
      co_return (co_await decompress_zstd_chunk_async(std::move(packed))).size();
    }(n));
  };
  // The bound itself is still allowed; one byte more is refused.
  EXPECT_EQ(roundtrip(kMaxChunkBytes), kMaxChunkBytes);
  try {
    roundtrip(kMaxChunkBytes + 1);
    ADD_FAILURE() << "an oversized chunk was taken";
  } catch (const LantheError& e) {
    EXPECT_STREQ(e.what(),
                 "Brisle remote file transfer error: decompressed FileTransfer chunk exceeds 4 MiB safety bound");
  }
}

Bytes pattern(std::size_t n) {
  Bytes b(n);
  // The shifted term changes every 512 bytes, so neighbouring blocks differ: byte 0 is 0, while
  // byte 512 is 1, since 512 * 131 ends in a zero byte.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 9));
  return b;
}

void write_file(const std::filesystem::path& p, const Bytes& bytes) {
  std::filesystem::create_directories(p.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file is complete when the function returns.
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted before they are compared.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PoolFiles, ListingStatusAndAVerifiedDownload) {
  HostDouble host({"--grant", "terminal"});
  // The 17 odd bytes make the last chunk a short one.
  const Bytes content = pattern(3 * 1024 * 1024 + 17);
  write_file(host.dir.path() / "docs" / "report.bin", content);
  PoolFixture f(host);
  auto link = f.connect("default::device:files", device_request(host.device_id));

  const RemoteListing home = f.runtime.block_on(link->list_dir("~"));
  // "~" comes back as the full path of the double's directory, which is also its home.
  EXPECT_EQ(home.path, host.dir.path().string());
  ASSERT_TRUE(std::any_of(home.entries.begin(), home.entries.end(),
                          [](const peer::FileEntry& e) { return e.name == "docs" && e.is_dir; }));
  // The trailing slash is accepted, and the entry is still reported as a file.
  const peer::FileEntry entry = f.runtime.block_on(link->stat_entry("docs/report.bin/"));
  EXPECT_EQ(entry.size, content.size());
  EXPECT_FALSE(entry.is_dir);
  EXPECT_EQ(f.runtime.block_on(link->stat_entry(" / ")).path, "/");  // answered without the peer
  EXPECT_EQ(f.runtime.block_on(link->stat_entry("~\\")).name, "~");
  EXPECT_EQ(f.error_of([&] { f.runtime.block_on(link->stat_entry("docs/none")); }).to_string(),
            "Brisle remote file transfer error: remote path not found: docs/none");

  testing::TempDir local;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  auto progress =
      std::make_shared<const FileProgress>([&](std::uint64_t n, std::uint64_t total) { calls.emplace_back(n, total); });
  // The directory "in" does not exist yet, so the download has to create it.
  const auto target = local.path() / "in" / "report.bin";
  const auto written = f.runtime.block_on(link->download_remote_file("docs/report.bin", target.string(), progress));
  EXPECT_EQ(written, content.size());
  EXPECT_EQ(read_file(target) == content, true);
  // The temporary file has been renamed or removed: nothing else is left beside the result.
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"report.bin"});
  ASSERT_GE(calls.size(), 2u);
  // Progress starts at zero with the total already known and ends with both numbers equal, so a
  // display can show 0 and 100 per cent.
  EXPECT_EQ(calls.front(), (std::pair<std::uint64_t, std::uint64_t>{0, content.size()}));
  EXPECT_EQ(calls.back(), (std::pair<std::uint64_t, std::uint64_t>{content.size(), content.size()}));
  EXPECT_TRUE(testing::wait_until([&] { return link->active_streams() == 0; }));
}

TEST(PoolFiles, FailedDownloadsLeaveNoTemporaryFileAndKeepTheOldOne) {
  struct Case {
    std::string fault;
    std::string text;
  };
  // Each fault breaks one check, and the text shows which one spoke. In the gap case the second
  // chunk claims offset 262145 where 262144 bytes have arrived, so a single missing byte is
  // enough.
  const std::vector<Case> cases = {
      {"file-wrong-digest", "BLAKE3 mismatch on downloaded file 'big.bin'"},
      {"file-no-digest", "peer sent no BLAKE3 digest for 'big.bin'"},
      {"file-oversize", "decompressed FileTransfer chunk exceeds 4 MiB safety bound"},
      {"file-gap", "chunk at offset 262145 does not follow the 262144 bytes received"},
      {"file-stall", "download timed out"},
      // No byte of a file the peer lists with 614,400, and a digest of none.
      {"file-short", "remote file 'big.bin' ended after 0 of the 614400 bytes the peer gave as its size"},
      {"", "cannot open"},  // a file the peer does not have
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"--grant", "terminal"};
    if (!c.fault.empty()) args.insert(args.end(), {"--fault", c.fault});
    HostDouble host(args);
    // 600 * 1024 is the 614400 quoted in the table. The case without a fault writes no file, and
    // that absence is what it tests.
    if (!c.fault.empty()) write_file(host.dir.path() / "big.bin", pattern(600 * 1024));
    // Only the stall waits for the short limit: the others must fail for their own reason.
    const bool stall = c.fault == "file-stall";
    PoolFixture f(host, settings_with([stall](PoolSettings& s) {
                    if (stall) s.download_message_timeout = 500ms;
                  }));
    auto link = f.connect("default::device:files", device_request(host.device_id));
    testing::TempDir local;
    // Three bytes already stand at the target, and a failed download must leave them untouched.
    write_file(local.path() / "big.bin", Bytes{1, 2, 3});
    const auto e = f.error_of([&] {
      f.runtime.block_on(link->download_remote_file("big.bin", (local.path() / "big.bin").string(), nullptr));
    });
    EXPECT_NE(e.to_string().find(c.text), std::string::npos) << c.fault << ": " << e.to_string();
    // A short file is said in the person's language too.
    if (c.fault == "file-short") {
      EXPECT_EQ(e.detail_chinese(), "远端文件「big.bin」在 0 字节后就结束了，而对端给出的大小是 614400 字节");
    }
    // One name left means the temporary file is gone; the next check shows that the old content
    // survived.
    EXPECT_EQ(names_in(local.path()), std::vector<std::string>{"big.bin"}) << c.fault;
    EXPECT_EQ(read_file(local.path() / "big.bin"), (Bytes{1, 2, 3})) << c.fault;
  }
}

// A download onto a small disk of its own (a tmpfs of 16 MiB, whose reserve is a twentieth of it):
// a file that would not fit beside the reserve is refused before the peer is asked for a byte,
// with the sizes, as an SFTP download is; one that fits but meets another program filling the
// disk stops at the reserve, leaving no temporary file, and the disk is never full.
TEST(PoolFiles, ADownloadKeepsTheReserveOfTheLocalDisk) {
  QUARRIN_NEED_PEER(::geteuid() == 0 ? "" : "a small file system of its own needs root to mount");
  HostDouble host({"--grant", "terminal"});
  write_file(host.dir.path() / "big.bin", pattern(20 * 1000 * 1000));
  write_file(host.dir.path() / "fits.bin", pattern(8 * 1024 * 1024));
  testing::TempDir local;
  const std::filesystem::path disk = local.path() / "small";
  std::filesystem::create_directory(disk);
  ASSERT_EQ(::mount("quarrin-download", disk.c_str(), "tmpfs", 0, "size=16m,mode=0700"), 0) << std::strerror(errno);
  struct Unmount {
    std::filesystem::path at;
    // Detaches the disk even if a file on it is still open. This object is declared after the
    // temporary directory and so destroyed before it, which unmounts the disk before the directory
    // is removed.
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(disk.c_str(), &vfs), 0);
  // Read from the file system instead of assumed, because the error text quotes the exact size.
  const std::uint64_t size = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  // A twentieth: for 16777216 bytes that is 838860.
  const std::uint64_t reserve = size / 20;
  PoolFixture f(host);
  auto link = f.connect("default::device:files", device_request(host.device_id));

  // 20000000 bytes exceed the whole disk, so the listed size alone is enough to refuse, and the
  // directory stays empty.
  const auto refused = f.error_of(
      [&] { f.runtime.block_on(link->download_remote_file("big.bin", (disk / "big.bin").string(), nullptr)); });
  EXPECT_EQ(refused.to_string(), "Brisle remote file transfer error: not enough free space to download 'big.bin' to '" +
                                     (disk / "big.bin").string() + "': it needs 20000000 bytes and " +
                                     std::to_string(size) + " are free, of which " + std::to_string(reserve) +
                                     " stay free");
  EXPECT_TRUE(names_in(disk).empty());

  // Another program writes 7.5 MiB to the same disk once the download has begun.
  auto filler = std::make_shared<const FileProgress>([&, done = false](std::uint64_t, std::uint64_t) mutable {
    // Progress is reported more than once, so the flag makes the other file appear only at the
    // first report. 8388608 and 7864320 bytes together leave 524288 of 16777216, which would fit
    // on the disk but falls below the reserve of 838860.
    if (!std::exchange(done, true)) write_file(disk / "other.bin", pattern(15 * 512 * 1024));
  });
  const auto stopped = f.error_of(
      [&] { f.runtime.block_on(link->download_remote_file("fits.bin", (disk / "fits.bin").string(), filler)); });
  EXPECT_EQ(stopped.to_string(), "Brisle remote file transfer error: download of 'fits.bin' to '" +
                                     (disk / "fits.bin").string() +
                                     "' stopped: the disk is down to the free space it keeps");
  // The other program's file stays, and the temporary file of the download does not.
  EXPECT_EQ(names_in(disk), std::vector<std::string>{"other.bin"});
  ASSERT_EQ(::statvfs(disk.c_str(), &vfs), 0);
  // Some space is still free, so the download did not run the disk full before it stopped.
  EXPECT_GT(static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize, 0u);
  EXPECT_TRUE(testing::wait_until([&] { return link->active_streams() == 0; }));
}

TEST(PoolFiles, ACancelledDownloadLeavesNoTemporaryFile) {
  // The double stalls in the middle of the file, so the download cannot finish before it is
  // cancelled.
  HostDouble host({"--grant", "terminal", "--fault", "file-stall"});
  write_file(host.dir.path() / "big.bin", pattern(600 * 1024));
  PoolFixture f(host);
  auto link = f.connect("default::device:files", device_request(host.device_id));
  testing::TempDir local;
  const auto target = (local.path() / "big.bin").string();
  const bool finished = f.runtime.block_on([](std::shared_ptr<PooledLantheSession> link, std::string target,
                                              std::filesystem::path dir) -> rt::awaitable<bool> {
    auto download = link->download_remote_file("big.bin", target, nullptr);
    auto waiting = [](std::filesystem::path dir) -> rt::awaitable<void> {
      // Cancelled once the first chunk is in the temporary file.
      while (std::filesystem::is_empty(dir)) co_await rt::sleep(10ms);
      co_await rt::sleep(50ms);
    };
    std::optional<std::uint64_t> got;
    // Writes its result to a variable outside, because the race reports only which side ended
    // first.
    auto run = [&]() -> rt::awaitable<void> { got = co_await std::move(download); };
    // When the waiting side wins, the unfinished download is abandoned, and its clean-up has to
    // remove the temporary file.
    const std::size_t first = co_await rt::first_of(run(), waiting(std::move(dir)));
    co_return first == 0 && got.has_value();
  }(link, target, local.path()));
  EXPECT_FALSE(finished);
  // Checked right after the coroutine has returned, without polling, so the removal must be done
  // by then.
  EXPECT_TRUE(names_in(local.path()).empty());
}

TEST(PoolFiles, ModesWithoutFiles) {
  HostDouble host({"--grant", "terminal"});
  // The double would grant a terminal, but the session's own mode decides, so both modes end in
  // the same refusal.
  for (auto mode : {peer::SessionMode::View, peer::SessionMode::Forward}) {
    PoolFixture f(host, {}, mode);
    auto link = f.connect("default::device:files", device_request(host.device_id));
    EXPECT_EQ(f.error_of([&] { f.runtime.block_on(link->list_dir("/")); }).to_string(),
              "Brisle remote file transfer error: session mode forbids file transfer");
  }
}

}  // namespace
}  // namespace quarrin::lanthe

namespace quarrin::lanthe {
namespace {

TEST(PoolFiles, ReadsWritesAndUploads) {
  HostDouble host({"--grant", "terminal"});
  const Bytes hundred = pattern(100);
  write_file(host.dir.path() / "hundred.bin", hundred);
  PoolFixture f(host);
  auto link = f.connect("default::device:files", device_request(host.device_id));

  // A read stops at its limit; the total counts what arrived.
  auto cut = f.runtime.block_on(link->read_file_bytes("hundred.bin", 0, 10));
  // Ten bytes from the start, with 90 more in the file, so the result is marked as cut.
  EXPECT_EQ(cut.content, Bytes(hundred.begin(), hundred.begin() + 10));
  EXPECT_TRUE(cut.truncated);
  // Only a lower bound, since more than the limit may have arrived before the read stopped.
  EXPECT_GE(cut.total, 10u);
  auto whole = f.runtime.block_on(link->read_file_bytes("hundred.bin", 0, 100));
  EXPECT_EQ(whole.content, hundred);
  // A limit equal to the file's size is not a cut.
  EXPECT_FALSE(whole.truncated);
  auto tail = f.runtime.block_on(link->read_file_bytes("hundred.bin", 90, 100));
  EXPECT_EQ(tail.content, Bytes(hundred.begin() + 90, hundred.end()));
  // From offset 90 only 10 bytes remain, yet the total covers the whole file and not just the part
  // returned.
  EXPECT_EQ(tail.total, 100u);

  // Writes of nothing and of several chunks.
  f.runtime.block_on(link->write_file_bytes("empty.txt", {}));
  EXPECT_TRUE(read_file(host.dir.path() / "empty.txt").empty());
  const Bytes big = pattern(300000);
  f.runtime.block_on(link->write_file_bytes("big.bin", big));
  EXPECT_EQ(read_file(host.dir.path() / "big.bin"), big);
  // The peer does not create missing directories for a write, and the error names the path as it
  // was given.
  EXPECT_EQ(f.error_of([&] { f.runtime.block_on(link->write_file_bytes("no/such/dir/x", Bytes{1})); }).to_string(),
            "Brisle remote file transfer error: cannot write no/such/dir/x");

  testing::TempDir local;
  const Bytes upload = pattern(1024 * 1024 + 3);
  write_file(local.path() / "up.bin", upload);
  EXPECT_EQ(f.runtime.block_on(link->upload_local_file((local.path() / "up.bin").string(), "up.bin", nullptr)),
            upload.size());
  EXPECT_EQ(read_file(host.dir.path() / "up.bin"), upload);
  // The file is missing on this side, so the error carries the local path and the system's own
  // reason.
  const auto missing = (local.path() / "gone.bin").string();
  EXPECT_EQ(
      f.error_of([&] { f.runtime.block_on(link->upload_local_file(missing, "x", nullptr)); }).to_string(),
      "Brisle remote file transfer error: failed opening local file '" + missing + "': No such file or directory");
  // Failed operations count too: after all of these calls no stream may remain open on the link.
  EXPECT_TRUE(testing::wait_until([&] { return link->active_streams() == 0; }));
}

}  // namespace
}  // namespace quarrin::lanthe

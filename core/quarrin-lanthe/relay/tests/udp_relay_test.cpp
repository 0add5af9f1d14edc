// QUIC through the UDP relay double: the bind with its challenge round, the link, the unbind; and
// the bind against a scripted relay: challenges, bound replies and the attempts' deadlines.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "quarrin/lanthe/error.hpp"
#include "quarrin/lanthe/relay/relay_server.hpp"
#include "quarrin/lanthe/relay/udp_relay.hpp"
#include "relay_support.hpp"

namespace quarrin::lanthe {
namespace {

using namespace testing;

std::size_t count_prefix(const std::vector<std::string>& events, const std::string& prefix) {
  return static_cast<std::size_t>(
      std::count_if(events.begin(), events.end(), [&](const std::string& e) { return e.starts_with(prefix); }));
}

TEST(UdpRelay, QuicThroughTheRelayAfterAChallengeRoundThenUnbind) {
  rt::Runtime runtime(rt::Runtime::Options{.worker_threads = 2});
  auto ex = runtime.executor();
  auto relay = RelayServer::start(ex);
  auto host_id = new_identity();
  const std::string host_fp = peer::crypto::pubkey_fingerprint(host_id->public_key_bytes());

  auto host = runtime.block_on(listen_via_udp_relay(ex, relay->udp_address(), "sess-9", host_id, {}));
  auto accepting = rt::spawn(ex, host.accept());
  auto link = runtime.block_on(
      connect_via_udp_relay(ex, relay->udp_address(), "sess-9", new_identity(), host_fp.substr(0, 8), {}));
  auto far = runtime.block_on(accepting.join()).value();
  EXPECT_EQ(link->path(), peer::ConnectionPath::RelayQuic);
  EXPECT_EQ(link->remote_address(), relay->udp_address());
  EXPECT_EQ(link->peer_fingerprint(), host_fp);

  auto ping = [&]() -> rt::awaitable<peer::ControlMsg> {
    co_await link->send_control(peer::ControlMsg{peer::ControlMsg::Ping{5, 6}});
    co_return co_await far->recv_control();
  };
  EXPECT_EQ(runtime.block_on(ping()), (peer::ControlMsg{peer::ControlMsg::Ping{5, 6}}));

  // Both sides went through a challenge round (a side whose reply came late binds again and is
  // challenged anew) and were bound once each.
  auto events = relay->events();
  EXPECT_GE(count_prefix(events, "challenge "), 2u);
  EXPECT_EQ(count_prefix(events, "bound sess-9 "), 2u);

  link->close("done");
  send_udp_relay_unbind(relay->udp_address(), "sess-9");
  EXPECT_TRUE(wait_until([&] { return count_prefix(relay->events(), "unbind sess-9 ") == 1; }));
  far.reset();
  link.reset();
  host.close("test over");
}

TEST(UdpRelay, TokenBoundsAndASilentRelay) {
  EXPECT_EQ(udp_relay_bind_datagram(std::string(255, 't')).size(), 261u);
  const auto unbind = udp_relay_unbind_datagram("ab");
  EXPECT_EQ(unbind, (std::vector<std::uint8_t>{0x2E, 0xD4, 0x7A, 0x1A, 2, 'a', 'b', 1}));

  rt::Runtime runtime(rt::Runtime::Options{.worker_threads = 2});
  auto ex = runtime.executor();
  const int silent = udp_socket(loopback());
  const SocketAddress silent_addr = udp_socket_address(silent);
  try {
    runtime.block_on(bind_udp_relay_session(ex, silent_addr, std::string(256, 't')));
    ADD_FAILURE();
  } catch (const TransportError& e) {
    EXPECT_EQ(std::string(e.what()), "unexpected message: UDP relay session token length 256 out of bounds (1..=255)");
  }
  const auto start = std::chrono::steady_clock::now();
  try {
    runtime.block_on(bind_udp_relay_session(ex, silent_addr, "t"));
    ADD_FAILURE();
  } catch (const TransportError& e) {
    EXPECT_EQ(std::string(e.what()), "operation timed out: UDP blind relay session bind to " + silent_addr.to_string() +
                                         " timed out after 5 attempts");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1600));
  ::close(silent);
}

using Bytes = std::vector<std::uint8_t>;

// A UDP relay that answers each datagram it receives with what its script says (each reply after
// its delay) and keeps what it received.
class ScriptedRelay {
 public:
  struct Reply {
    std::chrono::milliseconds after{0};
    Bytes bytes;
  };
  // The datagram and how many came before it.
  using Script = std::function<std::vector<Reply>(const Bytes&, std::size_t)>;

  explicit ScriptedRelay(Script script) : script_(std::move(script)) {
    fd_ = udp_socket(loopback());
    address_ = udp_socket_address(fd_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedRelay() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  SocketAddress address() const { return address_; }
  std::vector<Bytes> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      std::uint8_t buf[512];
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      const Bytes got(buf, buf + n);
      std::size_t index = 0;
      {
        std::lock_guard lock(mu_);
        index = received_.size();
        received_.push_back(got);
      }
      for (const auto& reply : script_(got, index)) {
        std::this_thread::sleep_for(reply.after);
        ::sendto(fd_, reply.bytes.data(), reply.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  Script script_;
  int fd_ = -1;
  SocketAddress address_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Bytes> received_;
  std::thread thread_;
};

Bytes challenge(std::uint8_t side, std::uint8_t cookie = 0xC0) {
  Bytes d{0x2E, 0xD4, 0x7A, 0x1B};
  for (std::uint8_t i = 0; i < 8; ++i) d.push_back(static_cast<std::uint8_t>(cookie + i));
  d.push_back(side);
  return d;
}
Bytes bound(std::uint8_t last, Bytes more = {}) {
  Bytes d{0x2E, 0xD4, 0x7A, 0x91, 0x00, last};
  d.insert(d.end(), more.begin(), more.end());
  return d;
}
bool is_bind(const Bytes& d) { return d.size() >= 4 && d[3] == 0x19; }
bool is_answer(const Bytes& d) { return d.size() >= 4 && d[3] == 0x1C; }

TEST(UdpRelay, ChallengesAndBoundRepliesFromAScriptedRelay) {
  using namespace std::chrono_literals;
  using Reply = ScriptedRelay::Reply;
  const Bytes bind = udp_relay_bind_datagram("tok");
  // The answer: its magic, the token as in the bind, our side, then the cookie as received.
  Bytes answer{0x2E, 0xD4, 0x7A, 0x1C, 3, 't', 'o', 'k', 1};
  for (std::uint8_t i = 0; i < 8; ++i) answer.push_back(static_cast<std::uint8_t>(0xC0 + i));
  struct Case {
    std::string name;
    ScriptedRelay::Script script;
    bool binds;
    std::function<void(const std::vector<Bytes>&)> check;
  };
  // An attempt whose reply came late (a loaded machine) is followed by another bind, so the checks
  // count what the behaviour fixes (what is answered, and how) rather than how many binds there were.
  const auto answers = [](const std::vector<Bytes>& got) { return std::ranges::count_if(got, is_answer); };
  // How many answers the relay has received so far, for a script that replies to the n-th.
  const auto answered = std::make_shared<std::atomic<int>>(0);
  const std::vector<Case> cases = {
      {"a challenge answered with its cookie, then bound",
       [&](const Bytes& d, std::size_t) -> std::vector<Reply> {
         if (is_bind(d)) return {{0ms, challenge(1)}};
         if (is_answer(d)) return {{0ms, bound(1)}};
         return {};
       },
       true,
       [&](const std::vector<Bytes>& got) {
         ASSERT_GE(got.size(), 2u);
         EXPECT_EQ(got[0], bind);
         EXPECT_GE(answers(got), 1);
         for (const Bytes& d : got) {
           if (!is_bind(d)) {
             EXPECT_EQ(d, answer);
           }
         }
       }},
      {"bound with later bytes, no challenge",
       [&](const Bytes& d, std::size_t) -> std::vector<Reply> {
         if (is_bind(d)) return {{0ms, bound(1, {0xFF, 0xFF})}};
         return {};
       },
       true, [](const std::vector<Bytes>& got) { EXPECT_TRUE(!got.empty() && std::ranges::all_of(got, is_bind)); }},
      {"a challenge for side 0 is not answered",
       [&](const Bytes& d, std::size_t index) -> std::vector<Reply> {
         if (index == 0) return {{0ms, challenge(0)}};
         if (is_bind(d)) return {{0ms, bound(1)}};
         return {};
       },
       true,
       [&](const std::vector<Bytes>& got) {
         EXPECT_GE(got.size(), 2u);  // the first attempt ran out, a later one was bound
         EXPECT_TRUE(std::ranges::all_of(got, is_bind));
       }},
      {"bound 00 02 is not bound",
       [&](const Bytes& d, std::size_t) -> std::vector<Reply> {
         if (is_bind(d)) return {{0ms, bound(2)}};
         return {};
       },
       false,
       [&](const std::vector<Bytes>& got) {
         EXPECT_EQ(got.size(), 5u);
         EXPECT_TRUE(std::ranges::all_of(got, is_bind));
       }},
      // 20 challenges 100 ms apart outlast the 1.65 s of five silent attempts: only when each one
      // moves the attempt's deadline to 300 ms after its answer does the bind succeed at all.
      {"a relay that keeps challenging keeps the attempt alive",
       [&](const Bytes& d, std::size_t index) -> std::vector<Reply> {
         if (is_bind(d) && index == 0) return {{0ms, challenge(1)}};
         if (is_answer(d)) return {{100ms, ++*answered < 20 ? challenge(1) : bound(1)}};
         return {};
       },
       true,
       [&](const std::vector<Bytes>& got) {
         EXPECT_EQ(answers(got), 20);
         EXPECT_GE(std::ranges::count_if(got, is_bind), 1);
       }},
  };

  rt::Runtime runtime(rt::Runtime::Options{.worker_threads = 2});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRelay relay(c.script);
    const auto start = std::chrono::steady_clock::now();
    std::string result = "bound";
    try {
      UdpSocket socket = runtime.block_on(bind_udp_relay_session(runtime.executor(), relay.address(), "tok"));
    } catch (const TransportError& e) {
      result = e.what();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.binds) {
      EXPECT_EQ(result, "bound");
    } else {
      EXPECT_EQ(result, "operation timed out: UDP blind relay session bind to " + relay.address().to_string() +
                            " timed out after 5 attempts");
    }
    if (c.name.starts_with("a relay that keeps")) {
      EXPECT_GT(took, 1650ms);
    }
    c.check(relay.received());
  }
}

}  // namespace
}  // namespace quarrin::lanthe

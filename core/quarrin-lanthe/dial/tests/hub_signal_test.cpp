// Hub exchanges over TCP against a scripted hub (frame bounds, the version-2 attempt cut short and
// the fallback to version 1, which only a node with an access key may take), and the hub probe
// against the hub double over UDP and over TCP.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "quarrin/base/person_text.hpp"
#include "peer_double.hpp"
#include "quarrin/lanthe/hub_signal.hpp"
#include "quarrin/lanthe/peer_error.hpp"
#include "quarrin/peer/codec.hpp"
#include "quarrin/peer/crypto/envelope.hpp"

namespace quarrin::lanthe {
namespace {

using namespace std::chrono_literals;
using Msg = peer::SignalingMsg;

// A stream read may return fewer bytes than asked for, so the loop goes on from where the last one
// stopped. End of stream and a read error both give false, with whatever had arrived already
// written to p. With n at 0 it returns true without reading.
bool read_all(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// A hub on loopback TCP that reads one frame per connection and hands it to `answer`.
class ScriptedHub {
 public:
  using Answer = std::function<void(int fd, const std::vector<std::uint8_t>& envelope)>;
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back, so that
  // call has to follow bind. The socket listens before the constructor returns, so an early
  // connect waits in the backlog. The thread is started in the body, not in the initialiser list,
  // because stop_, mu_ and seen_ are declared after thread_ and must exist before run() touches
  // them.
  explicit ScriptedHub(Answer answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // The order matters: the flag ends the loop in run(), the join waits for that loop and for its
  // connection threads, and only then is the listening socket closed, so accept4 never sees a
  // closed descriptor. An answer that is still blocking holds the destructor up until it returns.
  ~ScriptedHub() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  SocketAddress address() const { return *SocketAddress::parse_ip("127.0.0.1", port_); }
  // Returns a copy made under the lock, because connection threads may append while the test looks
  // at the result.
  std::vector<std::vector<std::uint8_t>> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Counts accepted connections, including those that never delivered a whole frame, so 0 means
  // that nobody even connected.
  int connections() const { return connections_; }

 private:
  void run() {
    std::vector<std::thread> served;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit is what lets the loop look at stop_ again when no one connects. A time-out
      // (0) and an error (-1) both just go round once more.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      // Each connection gets its own thread, so an answer that stays silent for seconds does not
      // keep the next connection waiting. The descriptor is captured by value because c is gone
      // after this pass of the loop.
      served.emplace_back([this, c] {
        std::uint8_t head[4];
        if (read_all(c, head, 4)) {
          // The length is four bytes, most significant first: 00 01 00 00 is 65536.
          const std::uint32_t n =
              std::uint32_t(head[0]) << 24 | std::uint32_t(head[1]) << 16 | std::uint32_t(head[2]) << 8 | head[3];
          std::vector<std::uint8_t> envelope(n);
          if (n <= 70000 && read_all(c, envelope.data(), n)) {
            {
              // The lock covers the append alone, since the answer that follows may block for
              // seconds and would hold up seen(). Appending before answering also means that a
              // caller who has its reply will find its envelope in seen().
              std::lock_guard lock(mu_);
              seen_.push_back(envelope);
            }
            answer_(c, envelope);
          }
        }
        ::close(c);
      });
    }
    // Connection threads use members of this object, so run() may not return while one of them is
    // alive.
    for (auto& t : served) t.join();
  }

  Answer answer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> seen_;
};

// The announced length is separate from the body's real size, so a test can send a header that
// lies: an empty body with 65537 announced goes out as the four bytes 00 01 00 01. Header and body
// leave in one write, whose result is deliberately ignored.
void write_frame(int fd, const std::vector<std::uint8_t>& body, std::uint32_t announced) {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(announced >> 24), static_cast<std::uint8_t>(announced >> 16),
                                static_cast<std::uint8_t>(announced >> 8), static_cast<std::uint8_t>(announced)};
  out.insert(out.end(), body.begin(), body.end());
  (void)!::write(fd, out.data(), out.size());
}

// Runs the exchange to its end and reduces it to one comparable string, "ok" or the error's
// English text. An exception of another type is not caught and fails the test.
std::string error_of(rt::Runtime& runtime, rt::awaitable<SignalExchangeResult> work) {
  try {
    runtime.block_on(std::move(work));
  } catch (const LantheError& e) {
    return e.to_string();
  }
  return "ok";
}

// The public key of a peer the exchanges are addressed to.
const std::string kPeerPublicKey = peer::crypto::IdentityKeypair::generate().public_key_hex();

TEST(SignalExchange, FramesAreBoundedBothWays) {
  rt::Runtime runtime(rt::Runtime::Options{.worker_threads = 2});
  // Atomic because the test sets it while the hub's threads read it; -1 means close without
  // replying. It is declared before the hub so that it outlives the threads that use it.
  std::atomic<std::int64_t> reply_len{-1};
  ScriptedHub hub([&](int fd, const std::vector<std::uint8_t>&) {
    if (reply_len >= 0) write_frame(fd, {}, static_cast<std::uint32_t>(reply_len.load()));
  });
  // A version-1 envelope is its JSON and 29 bytes.
  const std::size_t base = peer::to_json(Msg{Msg::HubProbe{""}}).size() + 29;
  // Builds a probe whose envelope has exactly the size asked for: 'n' needs no escaping in JSON,
  // so each character adds one byte. The size must be at least base, or the unsigned subtraction
  // wraps.
  auto probe_of = [&](std::size_t envelope) { return Msg{Msg::HubProbe{std::string(envelope - base, 'n')}}; };
  EXPECT_EQ(
      error_of(runtime, tcp_single_signaling_exchange(2s, hub.address(), probe_of(65537), kPeerPublicKey, {}, false)),
      "Brisle signaling error: TCP signaling envelope length out of bounds: 65537");
  // One byte over the limit is refused before any connection is made.
  EXPECT_EQ(hub.connections(), 0);
  // At exactly 65536 bytes the frame is sent. The exchange still fails, because the hub closes
  // without a reply, so the size the hub recorded is the real check.
  EXPECT_NE(
      error_of(runtime, tcp_single_signaling_exchange(2s, hub.address(), probe_of(65536), kPeerPublicKey, {}, false)),
      "ok");
  // Stops here if nothing was recorded, as the next line indexes the first envelope. Exactly one
  // also shows that the refused probe left no trace.
  ASSERT_EQ(hub.seen().size(), 1u);
  EXPECT_EQ(hub.seen()[0].size(), 65536u);

  // The replies carry a header and no body, so the refusal has to come from the announced length
  // alone, at both ends of the range: 0 is too short and 65537 one too long.
  for (std::uint32_t bad : {0u, 65537u}) {
    reply_len = bad;
    EXPECT_EQ(
        error_of(runtime, tcp_single_signaling_exchange(2s, hub.address(), probe_of(100), kPeerPublicKey, {}, false)),
        "Brisle signaling error: TCP signaling recv failed: invalid TCP signaling reply frame length: " +
            std::to_string(bad));
  }
  // Nobody there: a port held bound without listening refuses every connect, and no other run
  // can start listening on it meanwhile (a port found free and let go once answered).
  const int held = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(held, 0);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
  socklen_t bound_len = sizeof bound;
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&bound), &bound_len), 0);
  const SocketAddress closed = *SocketAddress::parse_ip("127.0.0.1", ntohs(bound.sin_port));
  // rfind with start position 0 can match only at the beginning, so this is a prefix test. What
  // follows the prefix is the reason for the failed connect and is left open.
  EXPECT_EQ(error_of(runtime, tcp_single_signaling_exchange(2s, closed, probe_of(100), kPeerPublicKey, {}, false))
                .rfind("Brisle signaling error: TCP signaling connect failed: ", 0),
            0u);
  ::close(held);
}

TEST(SignalExchange, VersionTwoIsCutShortThenVersionOneOnlyWithAnAccessKey) {
  rt::Runtime runtime(rt::Runtime::Options{.worker_threads = 2});
  HubSignalState state;
  const Msg probe{Msg::HubProbe{"n1"}};
  // A hub that never answers version 2 and answers version 1 keyed with the access key "k1".
  ScriptedHub hub([](int fd, const std::vector<std::uint8_t>& envelope) {
    // The first byte of an envelope is its version. The empty case is tested first, because
    // envelope[0] may not be read then.
    if (envelope.empty() || envelope[0] != 1) {
      // The connection is kept open without a word, since closing it would end the attempt early
      // and no time-out would be seen. POLLRDHUP wakes the poll when the caller closes its end,
      // and 6 s is longer than the 4 s the longest exchange here is given.
      pollfd p{fd, POLLIN | POLLRDHUP, 0};
      (void)::poll(&p, 1, 6000);  // silent until the caller gives up
      return;
    }
    auto plain = peer::crypto::open_signaling_envelope(envelope, kPeerPublicKey, peer::crypto::as_bytes("k1"));
    auto msg = peer::from_json<Msg>(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
    Msg::HubProbeAck ack;
    // The acknowledgement carries back the nonce of the probe it answers.
    ack.client_nonce = std::get<Msg::HubProbe>(msg.value().value).client_nonce;
    const std::string json = peer::to_json(Msg{ack});
    const auto body = peer::crypto::seal_signaling_envelope(peer::crypto::as_bytes(json), kPeerPublicKey,
                                                            peer::crypto::as_bytes("k1"));
    write_frame(fd, body, static_cast<std::uint32_t>(body.size()));
  });

  // Works in both directions: the caller says whether to try version 2, and the exchange sets it
  // to false once it has fallen back.
  bool try_v2 = true;
  const auto start = std::chrono::steady_clock::now();
  auto got = runtime.block_on(tcp_signaling_exchange_v2_with_fallback(4s, hub.address(), probe, kPeerPublicKey,
                                                                      SecretString("k1"), false, try_v2, state));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(got.v2);
  EXPECT_FALSE(try_v2);
  // The lower bound shows that version 2 had its share of the 4 s before it was given up, the
  // upper one that version 1 then answered well within what was left.
  EXPECT_GE(took, 2100ms);
  EXPECT_LT(took, 3500ms);
  EXPECT_TRUE(state.prefer_v1.is_cached(hub.address(), kPeerPublicKey));

  // Remembered: the next caller that consults the memory starts with version 1.
  try_v2 = !state.prefer_v1.is_cached(hub.address(), kPeerPublicKey);
  const auto again = std::chrono::steady_clock::now();
  (void)runtime.block_on(tcp_signaling_exchange_v2_with_fallback(4s, hub.address(), probe, kPeerPublicKey,
                                                                 SecretString("k1"), false, try_v2, state));
  // Under 1500 ms is less than the 2100 ms the first call needed at least, so no time can have
  // gone into a version-2 attempt.
  EXPECT_LT(std::chrono::steady_clock::now() - again, 1500ms);

  // Without an access key the hub is spoken to in version 2 alone: its silence is the error and
  // nothing is remembered.
  HubSignalState fresh;
  // Has to be set again, because the remembered hub left it false above.
  try_v2 = true;
  EXPECT_EQ(error_of(runtime, tcp_signaling_exchange_v2_with_fallback(1500ms, hub.address(), probe, kPeerPublicKey,
                                                                      std::nullopt, false, try_v2, fresh)),
            "Brisle connection timed out: TCP signaling read from " + hub.address().to_string() + " timed out");
  EXPECT_FALSE(fresh.prefer_v1.is_cached(hub.address(), kPeerPublicKey));
  // The last envelope the hub received is still a version-2 one, so no version-1 frame followed
  // the silence.
  EXPECT_EQ(hub.seen().back()[0], 2);

  // The built-in hub, and a self-hosted one without an access key, need a valid key; nothing is sent.
  const int before = hub.connections();
  // "abc" is no 32-byte key in hex. This call and the next differ only in the flag before try_v2:
  // true gives the text for the built-in hub, false the one for a self-hosted hub.
  EXPECT_EQ(error_of(runtime, tcp_signaling_exchange_v2_with_fallback(1s, hub.address(), probe, "abc", std::nullopt,
                                                                      true, try_v2, fresh)),
            "invalid Brisle configuration or parameter: Built-in Sorvane requires a valid 32-byte Ed25519 server "
            "public key for 0x02 signaling");
  EXPECT_EQ(error_of(runtime, tcp_signaling_exchange_v2_with_fallback(1s, hub.address(), probe, "abc", std::nullopt,
                                                                      false, try_v2, fresh)),
            "invalid Brisle configuration or parameter: self-hosted Sorvane without an access key requires a valid "
            "32-byte Ed25519 server public key for 0x02 signaling");
  // Compares connections and not recorded frames, so even a connect without data would be noticed.
  EXPECT_EQ(hub.connections(), before);
}

TEST(HubProbe, AnswersOverUdpOrTcpAndTimesOutWithTheClampedLimit) {
  const text::PersonLanguageScope zh(text::PersonLanguage::SimplifiedChinese);  // the texts below are the Chinese forms
  using Timing = std::pair<rt::Clock::duration, rt::Clock::duration>;
  // The two times do not simply scale with the limit. From 3 s to 10 s the first moves only from
  // 1500 to 1600 ms and the second stays at 650 ms, while a limit of 200 ms is used whole for
  // both.
  EXPECT_EQ(probe_udp_timing(3s), Timing(1500ms, 650ms));
  EXPECT_EQ(probe_udp_timing(200ms), Timing(200ms, 200ms));
  EXPECT_EQ(probe_udp_timing(10s), Timing(1600ms, 650ms));

  rt::Runtime runtime(rt::Runtime::Options{.worker_threads = 2});
  HubSignalState state;
  testing::HubDouble hub;
  auto result = runtime.block_on(probe_sorvane(hub.node(), 3s, state));
  EXPECT_TRUE(result.reachable);
  EXPECT_EQ(result.node_id, "hub-double");
  EXPECT_EQ(result.node_name, "Lab hub");
  EXPECT_EQ(result.hub_kind, protocol::SorvaneKind::SelfHosted);
  EXPECT_EQ(result.hub_version, std::optional<std::string>("quarrin-hub-double/1"));
  EXPECT_EQ(result.region, std::optional<std::string>("loopback"));
  EXPECT_FALSE(result.requires_access_key);
  // An assertion, since the next line dereferences the optional.
  ASSERT_TRUE(result.rtt_ms);
  EXPECT_GE(*result.rtt_ms, 0.0);
  // The result alone does not say which transport carried it; the double's log shows that UDP in
  // version 2 did.
  EXPECT_NE(hub.log().find("hub_probe udp v2 -> hub_probe_ack"), std::string::npos) << hub.log();

  // This double receives the UDP probe and drops it, so a reachable result can only have come over
  // TCP. Both log lines are checked to show that UDP was tried as well.
  testing::HubDouble blocked({"--drop-udp", "--require-access-key", "k"});
  auto over_tcp = runtime.block_on(probe_sorvane(blocked.node("k"), 2s, state));
  EXPECT_TRUE(over_tcp.reachable);
  EXPECT_TRUE(over_tcp.requires_access_key);
  EXPECT_NE(blocked.log().find("hub_probe udp dropped"), std::string::npos) << blocked.log();
  EXPECT_NE(blocked.log().find("hub_probe tcp v2 -> hub_probe_ack"), std::string::npos) << blocked.log();

  // Nothing answers: the time-out names the clamped limit, not the TCP error.
  LantheServerNode silent = hub.node();
  // The socket stays open and unread until the checks are done, so what is sent to its port gets
  // no answer.
  const int udp = testing::udp_socket(testing::loopback());
  silent.signal_addr = testing::udp_socket_address(udp).to_string();
  const auto start = std::chrono::steady_clock::now();
  try {
    // 50 ms is below the smallest limit, and the messages below therefore name 200 ms.
    runtime.block_on(probe_sorvane(silent, 50ms, state));
    ADD_FAILURE();
  } catch (const LantheError& e) {
    EXPECT_EQ(e.shown(),
              "Brisle connection timed out: Sorvane「Lab hub」(" + silent.signal_addr + ") 探测超时 (200ms)");
    // An agent's English, whatever the window's language.
    EXPECT_EQ(e.to_string(),
              "Brisle connection timed out: Sorvane \"Lab hub\" (" + silent.signal_addr + ") probe timed out (200ms)");
    // The failure is turned into an ordinary result that still names the node and carries the text
    // in the person's language.
    const auto answer = failed_probe_result(silent, e);
    EXPECT_FALSE(answer.reachable);
    EXPECT_EQ(answer.node_id, "hub-double");
    EXPECT_EQ(answer.error, std::optional<std::string>(e.shown()));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ::close(udp);

  // The built-in hub of a build that has no key for it: not configured, and how to add a node,
  // in the person's language.
  LantheServerNode builtin = hub.node();
  // A node that is not custom and has an empty key stands for the built-in hub here; the other
  // fields still come from the double.
  builtin.is_custom = false;
  builtin.server_pubkey_hex.clear();
  for (const auto language : {text::PersonLanguage::SimplifiedChinese, text::PersonLanguage::English}) {
    // Set inside the loop, so that the error and the result made from it are both read under this
    // pass's language and not the Chinese of the outer scope.
    const text::PersonLanguageScope scope(language);
    try {
      runtime.block_on(probe_sorvane(builtin, 1s, state));
      ADD_FAILURE();
    } catch (const LantheError& e) {
      EXPECT_EQ(e.kind(), LantheError::Kind::NotConfigured);
      const auto answer = failed_probe_result(builtin, e);
      EXPECT_FALSE(answer.reachable);
      EXPECT_EQ(answer.hub_kind, protocol::SorvaneKind::BuiltIn);
      EXPECT_EQ(answer.error,
                std::optional<std::string>(
                    language == text::PersonLanguage::English
                        ? "the built-in Sorvane hub is not configured in this build (it has no server key): import a "
                          "self-hosted Sorvane node in Settings > Sorvane (a sorvane://node/import link), or connect "
                          "by a direct address"
                        : "此版本未配置内置 Sorvane 中枢（没有服务器公钥）：请在「设置 > Sorvane」中导入自建 Sorvane "
                          "节点（sorvane://node/import 链接），或通过直连地址连接"));
    }
  }
}

// The doubles answer --help as the project's programs do: what they are and their options, on
// standard output, exit 0.
TEST(PeerDoubles, AnswerHelp) {
  for (const std::string program : {QUARRIN_HUB_DOUBLE, QUARRIN_HOST_DOUBLE}) {
    SCOPED_TRACE(program);
    // Standard error is thrown away, so help printed there would leave the output empty and fail
    // the checks below.
    std::FILE* p = ::popen((program + " --help 2>/dev/null").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    // fread does not end the buffer with a zero, so exactly n bytes are appended. The loop ends at
    // the first read that yields nothing.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // pclose returns the wait status and not the bare exit code; 0 means a normal exit with code
    // 0.
    EXPECT_EQ(::pclose(p), 0);
    // Takes what follows the last slash. Without a slash, npos + 1 wraps to 0 and the whole string
    // is the name.
    const std::string name = program.substr(program.rfind('/') + 1);
    EXPECT_TRUE(out.starts_with(name + ": a stand-in for ")) << out;
    EXPECT_NE(out.find("usage: " + name + " --listen ADDR:PORT"), std::string::npos) << out;
    EXPECT_NE(out.find("-h, --help"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace quarrin::lanthe

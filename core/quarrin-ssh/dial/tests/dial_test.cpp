// Proxy addresses and their masking, the HTTP response helpers, and the staggered TCP dial: its
// order and timing with an injected resolver and dialer, and the sockets it hands over.
#include <gtest/gtest.h>

#include "quarrin/base/person_text.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "quarrin/runtime/time.hpp"
#include "quarrin/ssh/dial.hpp"
#include "quarrin/ssh/proxy.hpp"
#include "support/tcp_options.hpp"

using namespace quarrin;
using namespace quarrin::ssh;
using namespace std::chrono_literals;
using protocol::ProxyType;
using rt::Clock;

namespace {

// --- Proxy addresses ------------------------------------------------------------------------

std::string parse_error(std::string_view text) {
  // Returns the message on a refusal and "(parsed)" when nothing was thrown, so a table row that
  // is wrongly accepted fails with a readable difference. The kind is checked here once for all
  // rows.
  try {
    parse_proxy_endpoint(text);
  } catch (const SshException& e) {
    EXPECT_EQ(e.error().kind(), SshError::Kind::InvalidConfig);
    return e.error().text().shown();
  }
  return "(parsed)";
}

TEST(ProxyAddress, ParsesSchemeCredentialsAndPath) {
  // The outer spaces and the path after the port are dropped. Splitting before decoding matters:
  // "p%40ss:w" keeps its own ':' and its encoded '@' does not end the credentials.
  auto p = parse_proxy_endpoint("  socks5://alice:p%40ss:w@proxyhost:1080/ignored/path  ");
  EXPECT_EQ(p.host, "proxyhost");
  EXPECT_EQ(p.port, 1080);
  EXPECT_EQ(p.authority, "proxyhost:1080");
  EXPECT_EQ(p.username, "alice");
  ASSERT_TRUE(p.password);
  EXPECT_EQ(p.password->view(), "p@ss:w");  // split at the first ':', then decoded
  EXPECT_EQ(redact_proxy_addr("socks5://alice:p%40ss:w@proxyhost:1080/ignored/path"), "proxyhost:1080");

  // The host loses its brackets because it is used as an address, while the authority keeps them
  // so that the port can still be told apart.
  auto v6 = parse_proxy_endpoint("[::1]:8080");
  EXPECT_EQ(v6.host, "::1");
  EXPECT_EQ(v6.authority, "[::1]:8080");
  EXPECT_FALSE(v6.username);

  // A user name without ':' leaves the password unset, which differs from an empty one. A leading
  // '+' on the port is accepted.
  auto user_only = parse_proxy_endpoint("bob@10.0.0.1:+3128");
  EXPECT_EQ(user_only.username, "bob");
  EXPECT_FALSE(user_only.password);
  EXPECT_EQ(user_only.port, 3128);
}

TEST(ProxyAddress, RefusesUnusableAddresses) {
  // The text picks the message: port 0 is a number and gets named, while 70000, an empty port and
  // -1 share the general range error. "::1:8080" is refused for its host, since without brackets
  // nothing shows where the address ends and the port begins.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"   ", "proxy address is empty"},
      {"http://", "invalid proxy address"},
      {"user@", "missing host:port in proxy address"},
      {"proxyhost", "missing port in proxy address (expected host:port)"},
      {"::1:8080", "invalid host in proxy address (expected host:port or [ipv6]:port)"},
      {":8080", "invalid host in proxy address (expected host:port or [ipv6]:port)"},
      {"host:0", "invalid proxy port 0 (expected 1-65535)"},
      {"host:70000", "invalid proxy port (expected 1-65535)"},
      {"host:", "invalid proxy port (expected 1-65535)"},
      {"host:-1", "invalid proxy port (expected 1-65535)"},
      {"[::1]8080", "invalid IPv6 proxy address (expected [host]:port)"},
      {"[::1]:x", "invalid proxy port (expected 1-65535)"},
      {"[::1]:0", "invalid IPv6 proxy host or port (expected [host]:1-65535)"},
      {"[]:80", "invalid IPv6 proxy host or port (expected [host]:1-65535)"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(parse_error(text), error) << text;
}

TEST(ProxyAddress, RedactsForLogs) {
  // Redaction has to work on text that does not parse, too. What follows the last '@' is shown if
  // it has no ':', as with "hostonly"; with a ':' that does not parse, the whole text is hidden.
  // The "code:" prefix is matched in any case and written in lower case, with its value masked.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"user:secret@proxy:1080", "proxy:1080"},
      {"http://user:secret@[::1]:3128/", "[::1]:3128"},
      {"user:secret@bad:port:x", "<redacted-proxy>"},  // unparseable, ':' after the last '@'
      {"user:secret@", "<redacted-proxy>"},
      {"user:secret@hostonly", "hostonly"},
      {"secret:stuff", "<redacted-proxy>"},
      {"garbage", "garbage"},
      {"Code:ABCD1234", "code:***"},
      {"host:workstation?ak=secret", "host:workstation"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(redact_proxy_addr(text), shown) << text;
}

TEST(ProxyAddress, RedactsPeerReferences) {
  // Spaces and dashes do not count: "ab12-cd34" and "a b c d 1 2 3 4" both come to eight letters
  // or digits and are masked as codes, while nine digits or five are shown. A query after '?' is
  // dropped from host: and Device: references, and a bare name with a query falls back to the
  // general label.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "brisle-p2p"},
      {"   ", "brisle-p2p"},
      {"CODE:abc", "code:***"},
      {"cOdE:", "code:***"},
      {"host:my-mac?passcode=1234", "host:my-mac"},
      {"Device:123456789?x=1", "Device:123456789"},
      {"direct:10.0.0.2", "direct:10.0.0.2"},
      {" 123 456-789 ", "123456789"},
      {"12345678", "code:***"},
      {"ab12-cd34", "code:***"},
      {"a b c d 1 2 3 4", "code:***"},
      {"peer?passcode=1", "brisle-p2p"},
      {"peer?ak=1", "brisle-p2p"},
      {"my-workstation", "my-workstation"},
      {"  12345  ", "12345"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(redact_brisle_proxy_ref(text), shown) << text;
}

TEST(ProxyAddress, ValidatesHostProxySettings) {
  // The return value is the redacted address, fit for display. Tovan has a default for a missing
  // or blank address and Brisle a general label, whereas SOCKS5 and HTTP need an address, as the
  // errors below show.
  EXPECT_EQ(validate_proxy_config(ProxyType::Socks5, "u:p@proxy:1080"), "proxy:1080");
  EXPECT_EQ(validate_proxy_config(ProxyType::Http, "http://[::1]:3128"), "[::1]:3128");
  EXPECT_EQ(validate_proxy_config(ProxyType::Tovan, std::nullopt), "127.0.0.1:18080");
  EXPECT_EQ(validate_proxy_config(ProxyType::Tovan, "  "), "127.0.0.1:18080");
  EXPECT_EQ(validate_proxy_config(ProxyType::Brisle, std::nullopt), "brisle-p2p");
  EXPECT_EQ(validate_proxy_config(ProxyType::Brisle, " code:XYZ "), "code:***");

  // Uses to_string(), so the expected texts carry the "invalid SSH configuration" prefix that
  // parse_error leaves out.
  auto error = [](ProxyType t, std::optional<std::string_view> a) {
    try {
      validate_proxy_config(t, a);
    } catch (const SshException& e) {
      return e.error().to_string();
    }
    return std::string("(valid)");
  };
  EXPECT_EQ(error(ProxyType::None, "x:1"),
            "invalid SSH configuration: validate_proxy_config called with ProxyType::None");
  EXPECT_EQ(error(ProxyType::Socks5, std::nullopt), "invalid SSH configuration: SOCKS5 proxy requires proxy_addr");
  EXPECT_EQ(error(ProxyType::Http, " "), "invalid SSH configuration: HTTP proxy requires proxy_addr");
  EXPECT_EQ(error(ProxyType::Tovan, "host:0"), "invalid SSH configuration: invalid proxy port 0 (expected 1-65535)");
}

TEST(HttpResponse, FindsTheHeaderEndAndStatus) {
  // The result is the offset just past the blank line, where the tunnelled bytes begin: 15
  // characters of status line plus 4 for CRLF CRLF make 19, and plus 2 for a pair of bare LFs make
  // 17.
  EXPECT_EQ(find_http_header_end("HTTP/1.1 200 OK\r\n\r\nSSH-2.0"), 19u);
  EXPECT_EQ(find_http_header_end("HTTP/1.1 200 OK\n\nSSH"), 17u);
  EXPECT_EQ(find_http_header_end("a\n\nb\r\n\r\n"), 3u);  // whichever ends first
  EXPECT_EQ(find_http_header_end("a\r\n\r\nb\n\n"), 5u);
  // The last LF has not arrived yet, so there is no end; a reader has to go on reading.
  EXPECT_EQ(find_http_header_end("HTTP/1.1 200 OK\r\n\r"), std::nullopt);

  // Leading blanks, a tab as separator and a '+' are tolerated, but the slash after HTTP is
  // required. 70000 does not fit the 16-bit result and counts as no status.
  const std::pair<std::string_view, std::optional<std::uint16_t>> cases[] = {
      {"HTTP/1.1 200 Connection established", 200},
      {"HTTP/1.0 407 Proxy Authentication Required", 407},
      {"  HTTP/2\t+204", 204},
      {"HTTP/ 200", 200},
      {"HTTP 200", std::nullopt},
      {"HTTP/1.1", std::nullopt},
      {"HTTP/1.1 70000 Huge", std::nullopt},
      {"SSH-2.0-OpenSSH_9.2", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, code] : cases) EXPECT_EQ(parse_http_status_code(line), code) << line;
}

// --- Addresses --------------------------------------------------------------------------------

SocketAddress addr(std::string_view ip, std::uint16_t port = 22) { return *SocketAddress::parse_ip(ip, port); }

TEST(TcpDial, FormatsAuthoritiesAndAddresses) {
  // Brackets are added to a bare IPv6 address and not doubled when already there, so the result
  // can be split at its last ':' again.
  EXPECT_EQ(format_authority("example.com", 22), "example.com:22");
  EXPECT_EQ(format_authority("::1", 22), "[::1]:22");
  EXPECT_EQ(format_authority("[::1]", 2222), "[::1]:2222");
  EXPECT_EQ(format_authority("10.0.0.1", 65535), "10.0.0.1:65535");
  EXPECT_EQ(addr("2001:db8::1", 443).to_string(), "[2001:db8::1]:443");
  EXPECT_EQ(addr("192.0.2.7", 80).to_string(), "192.0.2.7:80");
  EXPECT_FALSE(SocketAddress::parse_ip("example.com", 1));
  // The short IPv4 form is not taken as a literal, so the dial would hand such a host to the
  // resolver.
  EXPECT_FALSE(SocketAddress::parse_ip("127.1", 1));

  // IPv6 first, alternating; the longer list's rest in order; repeats dropped.
  std::vector<SocketAddress> in = {addr("10.0.0.1"), addr("10.0.0.2"), addr("10.0.0.1"), addr("::1"),
                                   addr("10.0.0.3"), addr("fe80::1"),  addr("::1")};
  std::vector<std::string> out;
  // Without the repeats, IPv6 holds ::1 and fe80::1 and IPv4 holds .1, .2 and .3. Taking turns
  // gives ::1, .1, fe80::1, .2, and then .3 is left over.
  for (const auto& a : interleave_addrs(in)) out.push_back(a.to_string());
  EXPECT_EQ(out, (std::vector<std::string>{"[::1]:22", "10.0.0.1:22", "[fe80::1]:22", "10.0.0.2:22", "10.0.0.3:22"}));
}

// --- The race, with an injected network --------------------------------------------------------

// A network whose resolver answers from a table and whose attempts behave as planned per address.
class FakeNetwork final : public TcpNetwork {
 public:
  // Hang sleeps for an hour, far beyond the deadlines used here, so it ends by being aborted.
  // Refuse and Unreachable fail at once, and AcceptAfter hands over a descriptor after its delay.
  enum class Behaviour { Refuse, Unreachable, Hang, AcceptAfter };
  struct Plan {
    Behaviour behaviour = Behaviour::Refuse;
    std::chrono::milliseconds delay{0};
  };

  // Left as it is, this has neither an error nor addresses, which the dial reports as "returned no
  // addresses".
  Resolved answer;
  std::chrono::milliseconds resolve_delay{0};
  std::function<void()> on_resolve, on_connect;  // called as each begins
  std::map<std::string, Plan> plans;             // by SocketAddress::to_string(); default: refuse

  struct Start {
    std::string address;
    Clock::time_point at;
  };
  // Returns a copy, so the caller can walk through it without holding the lock.
  std::vector<Start> starts() const {
    std::lock_guard lock(mu_);
    return starts_;
  }
  std::vector<std::string> aborted() const {
    std::lock_guard lock(mu_);
    return aborted_;
  }
  int resolve_calls() const {
    std::lock_guard lock(mu_);
    return resolve_calls_;
  }

  rt::awaitable<Resolved> resolve(std::string, std::uint16_t) override {
    {
      std::lock_guard lock(mu_);
      ++resolve_calls_;
    }
    // Called after the lock is released, so a hook may cancel the dial or use the accessors
    // without a deadlock.
    if (on_resolve) on_resolve();
    if (resolve_delay.count()) co_await rt::sleep(resolve_delay);
    co_return answer;
  }

  rt::awaitable<Connected> connect(SocketAddress address) override {
    const std::string name = address.to_string();
    // The plan is copied out under the lock; an address without an entry keeps the default and
    // refuses.
    Plan plan;
    {
      std::lock_guard lock(mu_);
      // The time is taken as the attempt begins, before any delay, so differences between entries
      // measure the stagger itself.
      starts_.push_back({name, Clock::now()});
      if (auto it = plans.find(name); it != plans.end()) plan = it->second;
    }
    if (on_connect) on_connect();
    Connected out;
    try {
      switch (plan.behaviour) {
        case Behaviour::Refuse: out.error = std::make_error_code(std::errc::connection_refused); break;
        case Behaviour::Unreachable: out.error = std::make_error_code(std::errc::network_unreachable); break;
        case Behaviour::Hang: co_await rt::sleep(1h); break;
        case Behaviour::AcceptAfter: {
          co_await rt::sleep(plan.delay);
          // The dial needs a real descriptor to own and close, so one end of a socket pair plays
          // the connection. The other end is closed at once, as no data is exchanged.
          int ends[2];
          ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
          ::close(ends[1]);
          out.fd.reset(ends[0]);
          break;
        }
      }
    } catch (const boost::system::system_error&) {
      // An abort surfaces as an exception from the sleep. It is logged and thrown on, because
      // run_attempt must see the abort itself to end without posting a message.
      std::lock_guard lock(mu_);
      aborted_.push_back(name);
      throw;
    }
    co_return out;
  }

 private:
  // Mutable so that the const accessors can lock it.
  mutable std::mutex mu_;
  std::vector<Start> starts_;
  std::vector<std::string> aborted_;
  int resolve_calls_ = 0;
};

// One dial flattened into values, so tests can check failures without catching. Either fd is valid
// or error is set; all_refused means something only together with an error.
struct DialOutcome {
  OwnedFd fd;
  std::optional<SshError> error;
  bool all_refused = false;
  std::vector<std::pair<std::string, std::string>> stages;
  Clock::duration took{};
};

rt::awaitable<DialOutcome> dial(std::string host, std::uint16_t port, Clock::time_point deadline,
                                rt::CancellationToken cancel, std::shared_ptr<TcpNetwork> network, bool bulk) {
  DialOutcome out;
  // Shared with the sink, which is moved into the dial, so the list outlives whichever of the two
  // goes first.
  auto stages = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
  StageSink sink = [stages](std::string_view stage, std::optional<std::string_view> detail) {
    // A stage without detail is recorded as "-", which keeps it distinct from an empty detail.
    stages->emplace_back(stage, detail.value_or("-"));
  };
  const auto start = Clock::now();
  try {
    out.fd = co_await happy_eyeballs_connect(std::move(host), port, deadline, std::move(cancel), std::move(sink), bulk,
                                             std::move(network));
  } catch (const DialException& e) {
    // Other exception types are not turned into an outcome; they leave through block_on and fail
    // the test.
    out.error = e.error();
    out.all_refused = e.all_refused();
  }
  // Includes the time spent aborting the losers, since the dial returns after that.
  out.took = Clock::now() - start;
  out.stages = *stages;
  co_return out;
}

DialOutcome run_dial(std::string host, std::uint16_t port, Clock::time_point deadline,
                     std::shared_ptr<TcpNetwork> network = nullptr, bool bulk = false,
                     rt::CancellationToken cancel = {}) {
  // A new runtime for each dial, gone when this returns, so the fake's logs are settled by the
  // time a test reads them. With no network given, the dial uses the system's.
  rt::Runtime runtime(rt::Runtime::Options{.worker_threads = 2});
  return runtime.block_on(dial(std::move(host), port, deadline, std::move(cancel), std::move(network), bulk));
}

using Stages = std::vector<std::pair<std::string, std::string>>;

std::vector<std::string> addresses_of(const std::vector<FakeNetwork::Start>& starts) {
  std::vector<std::string> out;
  for (const auto& s : starts) out.push_back(s.address);
  return out;
}

TEST(TcpDial, AttemptsFollowTheInterleavedOrderAndAFailureStartsTheNextAtOnce) {
  auto net = std::make_shared<FakeNetwork>();
  // Five answers with one repeat make four attempts: the IPv6 address goes first, then the IPv4
  // ones in the resolver's order. Each refusal comes before the next start, so the error names the
  // last address, 10.0.0.4.
  net->answer.addresses = {addr("10.0.0.1"), addr("2001:db8::1"), addr("10.0.0.3"), addr("10.0.0.4"), addr("10.0.0.1")};
  auto r = run_dial("example.test", 22, Clock::now() + 30s, net);

  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->to_string(),
            "SSH connection failed: TCP connect to example.test:22 (10.0.0.4:22): Connection refused");
  EXPECT_TRUE(r.all_refused);
  EXPECT_EQ(r.stages, (Stages{{"resolving", "example.test"}, {"dialing_tcp", "example.test:22"}}));
  const auto starts = net->starts();
  EXPECT_EQ(addresses_of(starts),
            (std::vector<std::string>{"[2001:db8::1]:22", "10.0.0.1:22", "10.0.0.3:22", "10.0.0.4:22"}));
  // Gaps shorter than the stagger prove that the refusal started the next attempt, not the timer.
  for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_LT(starts[i].at - starts[i - 1].at, kAttemptStagger) << i;
}

TEST(TcpDial, ASlowFirstAddressIsOvertakenAfterTheStaggerAndAborted) {
  auto net = std::make_shared<FakeNetwork>();
  net->answer.addresses = {addr("10.0.0.1"), addr("2001:db8::1")};
  // IPv6 is tried first although the resolver listed it second, so the hanging address is the one
  // to be overtaken.
  net->plans["[2001:db8::1]:22"] = {FakeNetwork::Behaviour::Hang};
  net->plans["10.0.0.1:22"] = {FakeNetwork::Behaviour::AcceptAfter, 50ms};
  auto r = run_dial("example.test", 22, Clock::now() + 30s, net);

  ASSERT_FALSE(r.error) << r.error->to_string();
  EXPECT_TRUE(r.fd.valid());
  const auto starts = net->starts();
  ASSERT_EQ(addresses_of(starts), (std::vector<std::string>{"[2001:db8::1]:22", "10.0.0.1:22"}));
  EXPECT_GE(starts[1].at - starts[0].at, kAttemptStagger);
  // The extra 2 s is slack for a busy machine; the lower bound above is the exact rule.
  EXPECT_LT(starts[1].at - starts[0].at, kAttemptStagger + 2s);
  // The second attempt starts one stagger after the first and needs 50 ms to connect, so the dial
  // cannot be faster than the sum.
  EXPECT_GE(r.took, kAttemptStagger + 50ms);
  // The loser is gone before the dial returns.
  EXPECT_EQ(net->aborted(), std::vector<std::string>{"[2001:db8::1]:22"});
}

TEST(TcpDial, AFailureReadsInTheLanguageTheApplicationNamed) {
  // The language holds for the life of this object, so both dials below are read in Chinese.
  quarrin::text::PersonLanguageScope chinese(quarrin::text::PersonLanguage::SimplifiedChinese);
  auto net = std::make_shared<FakeNetwork>();
  net->answer.addresses = {addr("10.0.0.1")};
  auto r = run_dial("example.test", 22, Clock::now() + 30s, net);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->to_string(), "SSH 连接失败：TCP 连接 example.test:22（10.0.0.1:22）：连接被拒绝");
  // A fresh fake, so the addresses of the first dial are gone. The resolver's own text passes
  // through untranslated, unlike the connection error above.
  net = std::make_shared<FakeNetwork>();
  net->answer.error = "Name or service not known";
  r = run_dial("example.test", 22, Clock::now() + 30s, net);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->to_string(), "SSH 连接失败：解析 example.test:22 的 DNS 失败：Name or service not known");
}

TEST(TcpDial, AFailureOtherThanRefusalClearsAllRefused) {
  auto net = std::make_shared<FakeNetwork>();
  net->answer.addresses = {addr("10.0.0.1"), addr("10.0.0.2")};
  net->plans["10.0.0.2:22"] = {FakeNetwork::Behaviour::Unreachable};
  auto r = run_dial("example.test", 22, Clock::now() + 30s, net);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->to_string(),
            "SSH connection failed: TCP connect to example.test:22 (10.0.0.2:22): Network is unreachable");
  EXPECT_FALSE(r.all_refused);
}

TEST(TcpDial, AddressLiteralsAreDialledWithoutResolution) {
  // The columns are the host as given, the stage detail and the address dialled. "[[::1]]" shows
  // the difference: the stage repeats the brackets it was given, while the address is parsed after
  // they are stripped.
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"[::1]", "[::1]:22", "[::1]:22"},
      {"::1", "[::1]:22", "[::1]:22"},
      {"[[::1]]", "[[::1]]:22", "[::1]:22"},
      {"127.0.0.1", "127.0.0.1:22", "127.0.0.1:22"},
  };
  for (const auto& [host, detail, dialled] : cases) {
    SCOPED_TRACE(host);
    auto net = std::make_shared<FakeNetwork>();
    auto r = run_dial(std::string(host), 22, Clock::now() + 30s, net);
    // Counted directly, because a lookup in the fake would otherwise show up merely as a
    // missing-address error.
    EXPECT_EQ(net->resolve_calls(), 0);
    EXPECT_EQ(r.stages, (Stages{{"dialing_tcp", std::string(detail)}}));
    EXPECT_EQ(addresses_of(net->starts()), std::vector<std::string>{std::string(dialled)});
  }
  auto r = run_dial("::1", 22, Clock::now() + 30s, std::make_shared<FakeNetwork>());
  // The authority in the message is a plain join, hence "::1:22", while the attempted address is
  // formatted with brackets.
  EXPECT_EQ(r.error->to_string(), "SSH connection failed: TCP connect to ::1:22 ([::1]:22): Connection refused");
}

TEST(TcpDial, ResolutionFailuresDeadlinesAndCancellation) {
  // setup changes the fake and the token before the dial. The budget is added to the clock just
  // before each run, so -1s is a deadline already past and slow earlier rows do not eat into later
  // ones.
  struct Case {
    std::string name;
    std::string host;
    std::function<void(FakeNetwork&, rt::CancellationToken&)> setup;
    Clock::duration budget;
    std::string error;
  };
  // A past deadline is noticed at different points: a name fails before the resolver is asked,
  // while a literal goes straight to the race, which starts an attempt and then reports the
  // timeout before waiting.
  const Case cases[] = {
      {"deadline already past, name", "example.test", [](FakeNetwork&, rt::CancellationToken&) {}, -1s,
       "operation timed out: DNS lookup for example.test:22 timed out"},
      {"deadline already past, literal", "10.0.0.1", [](FakeNetwork&, rt::CancellationToken&) {}, -1s,
       "operation timed out: TCP connect to 10.0.0.1:22 timed out"},
      {"slow resolver", "example.test", [](FakeNetwork& n, rt::CancellationToken&) { n.resolve_delay = 1h; }, 300ms,
       "operation timed out: DNS lookup for example.test:22 timed out"},
      {"deadline during the race", "example.test",
       [](FakeNetwork& n, rt::CancellationToken&) {
         n.answer.addresses = {addr("10.0.0.1"), addr("10.0.0.2")};
         // Neither address fails or connects, so the deadline is what ends the race.
         n.plans["10.0.0.1:22"] = n.plans["10.0.0.2:22"] = {FakeNetwork::Behaviour::Hang};
       },
       500ms, "operation timed out: TCP connect to example.test:22 timed out"},
      {"cancelled before the start", "example.test", [](FakeNetwork&, rt::CancellationToken& c) { c.cancel(); }, 30s,
       "operation cancelled: TCP connection cancelled"},
      {"cancelled while resolving", "example.test",
       [](FakeNetwork& n, rt::CancellationToken& c) {
         n.resolve_delay = 1h;
         // Cancels from inside the lookup, so the dial is certain to be past its first check. The
         // hook's copy of the token and the one given to the dial share their state.
         n.on_resolve = [c] { c.cancel(); };
       },
       30s, "operation cancelled: DNS lookup cancelled"},
      {"cancelled during the race", "example.test",
       [](FakeNetwork& n, rt::CancellationToken& c) {
         n.answer.addresses = {addr("10.0.0.1")};
         n.plans["10.0.0.1:22"] = {FakeNetwork::Behaviour::Hang};
         // Cancels once the attempt has begun. It then hangs, and the shutdown has to abort it.
         n.on_connect = [c] { c.cancel(); };
       },
       30s, "operation cancelled: TCP connection cancelled"},
      {"resolver error", "example.test",
       [](FakeNetwork& n, rt::CancellationToken&) { n.answer.error = "Name or service not known"; }, 30s,
       "SSH connection failed: DNS lookup for example.test:22 failed: Name or service not known"},
      {"no addresses", "example.test", [](FakeNetwork&, rt::CancellationToken&) {}, 30s,
       "SSH connection failed: DNS lookup for example.test:22 returned no addresses"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto net = std::make_shared<FakeNetwork>();
    rt::CancellationToken cancel;
    c.setup(*net, cancel);
    auto r = run_dial(c.host, 22, Clock::now() + c.budget, net, false, cancel);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->to_string(), c.error);
    // A dial ended by its deadline, a cancellation or DNS says nothing about refusals, so the flag
    // stays false.
    EXPECT_FALSE(r.all_refused);
    // Attempts still running when the dial gave up were aborted before it returned.
    std::size_t hanging = 0;
    // Counts from the log of starts and not from the plans, because an address whose turn never
    // came has nothing to abort.
    for (const auto& start : net->starts())
      if (auto it = net->plans.find(start.address);
          it != net->plans.end() && it->second.behaviour == FakeNetwork::Behaviour::Hang)
        ++hanging;
    EXPECT_EQ(net->aborted().size(), hanging);
  }
}

// --- Real sockets ---------------------------------------------------------------------------

struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  Listener() {
    // Zeroed, so the port is 0, which asks bind for a free one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    // The chosen port is known only after bind, so it is read back from the socket, in network
    // byte order.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

TEST(TcpDial, ConnectsOverLoopbackAndTunesTheSocket) {
  Listener listener;
  // The same dial with both kinds of tuning: low delay is expected for interactive use and no type
  // of service for bulk.
  for (bool bulk : {false, true}) {
    SCOPED_TRACE(bulk ? "bulk" : "interactive");
    auto r = run_dial("127.0.0.1", listener.port, Clock::now() + 30s, nullptr, bulk);
    ASSERT_TRUE(r.fd.valid()) << r.error->to_string();
    const int fd = r.fd.get();
    // Checks the flag on the descriptor handed over, after it has passed through Asio and back
    // out.
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    quarrin::ssh::testing::expect_tuned_tcp_socket(fd, bulk ? 0 : IPTOS_LOWDELAY);
  }
  // A name: whatever localhost resolves to, the IPv4 listener is reached (a refused ::1 first
  // starts the next attempt at once).
  auto named = run_dial("localhost", listener.port, Clock::now() + 30s);
  EXPECT_TRUE(named.fd.valid()) << named.error->to_string();
  // Shows that the name went through the resolver and was not taken for a literal.
  EXPECT_EQ(named.stages.front(), (std::pair<std::string, std::string>{"resolving", "localhost"}));

  // Also from an io_context that is not the runtime's (no blocking pool there).
  boost::asio::io_context io;
  // Stays empty if the coroutine ends with an exception, which the assertion after run() then
  // catches.
  std::optional<DialOutcome> outside;
  // Runtime::current() is null on this thread, so the lookup takes the Asio resolver branch. The
  // dial makes progress while io.run() is running, and run() returns once the coroutine has
  // finished.
  boost::asio::co_spawn(io, dial("localhost", listener.port, Clock::now() + 30s, {}, nullptr, false),
                        [&](std::exception_ptr e, DialOutcome r) {
                          if (!e) outside = std::move(r);
                        });
  io.run();
  ASSERT_TRUE(outside);
  EXPECT_TRUE(outside->fd.valid()) << outside->error->to_string();
}

TEST(TcpDial, NothingListeningIsARefusalOfEveryAttempt) {
  // The port is taken from a listener that is closed at the end of the block. It was free a moment
  // ago and nothing listens on it now, so the kernel refuses the connection.
  std::uint16_t port;
  {
    Listener gone;
    port = gone.port;
  }
  auto r = run_dial("127.0.0.1", port, Clock::now() + 30s);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind(), SshError::Kind::ConnectFailed);
  // english() does not depend on the language in force. The address appears twice, once as the
  // authority that was asked for and once as the address that was tried.
  EXPECT_EQ(r.error->text().english(),
            fmt::format("TCP connect to 127.0.0.1:{0} (127.0.0.1:{0}): Connection refused", port));
  // A single refused attempt is enough for the flag, as long as nothing failed in another way.
  EXPECT_TRUE(r.all_refused);
}

}  // namespace

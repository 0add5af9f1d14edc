// Staggered TCP connection attempts (happy eyeballs) and the system network behind them.
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "quarrin/base/person_text.hpp"
#include "dial/dial_text.hpp"
#include "quarrin/runtime/blocking.hpp"
#include "quarrin/runtime/mpsc.hpp"
#include "quarrin/runtime/race.hpp"
#include "quarrin/runtime/task.hpp"
#include "quarrin/ssh/dial.hpp"
#include "dial/aborted.hpp"

namespace quarrin::ssh {
namespace {

namespace asio = boost::asio;
using rt::Clock;

TcpNetwork::Resolved blocking_resolve(const std::string& host, std::uint16_t port) {
  TcpNetwork::Resolved out;
  // getaddrinfo reads a C string and would stop at an embedded NUL, so "good.example\0x" would
  // quietly look up "good.example". Such a name is turned down here instead.
  if (host.find('\0') != std::string::npos) {
    out.error = "invalid host name";
    return out;
  }
  // AF_UNSPEC asks for IPv4 and IPv6 together; naming the stream type and TCP keeps the same
  // address from coming back once per socket type.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM means the real reason is in errno, so it has to be read before another call can
    // overwrite it. The other codes have their own text from gai_strerror.
    out.error = rc == EAI_SYSTEM ? std::error_code(errno, std::system_category()).message() : ::gai_strerror(rc);
    return out;
  }
  // An entry that from_sockaddr cannot convert is skipped, so the list can end up empty with no
  // error set; happy_eyeballs_connect reports that case by itself.
  for (const addrinfo* p = found; p; p = p->ai_next)
    if (auto a = SocketAddress::from_sockaddr(p->ai_addr, p->ai_addrlen)) out.addresses.push_back(*a);
  ::freeaddrinfo(found);
  return out;
}

using detail::throw_if_aborted;

// Holds no state, so a single instance can serve any number of dials at once. Ordinary failures
// come back in the result's error, while an abort leaves as an exception through throw_if_aborted,
// which keeps it from being taken for a network failure.
class SystemNetwork final : public TcpNetwork {
 public:
  rt::awaitable<Resolved> resolve(std::string host, std::uint16_t port) override {
    if (rt::Runtime::current()) {
      // The job owns its copy of the host, because the blocking call can outlast this coroutine
      // when the dial gives up on a slow lookup.
      auto job = [host = std::move(host), port] { return blocking_resolve(host, port); };
      co_return co_await rt::spawn_blocking(std::move(job));
    }
    // Off the runtime (a caller on an io_context of its own): Asio's resolver thread.
    Resolved out;
    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    const std::string service = std::to_string(port);
    // as_tuple returns the error code as a value instead of throwing, so that an abort can be told
    // apart from a lookup failure below.
    auto r = co_await resolver.async_resolve(host, service, asio::as_tuple(asio::use_awaitable));
    const boost::system::error_code ec = std::get<0>(r);
    throw_if_aborted(ec);
    if (ec) {
      out.error = ec.message();
      co_return out;
    }
    for (const auto& entry : std::get<1>(r)) {
      const auto endpoint = entry.endpoint();
      if (auto a = SocketAddress::from_sockaddr(endpoint.data(), static_cast<socklen_t>(endpoint.size())))
        out.addresses.push_back(*a);
    }
    co_return out;
  }

  rt::awaitable<Connected> connect(SocketAddress address) override {
    Connected out;
    // Asio would open the socket without close-on-exec; a forked helper must not inherit it.
    OwnedFd fd(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
    if (!fd) {
      out.error = std::error_code(errno, std::system_category());
      co_return out;
    }
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    // assign takes over the descriptor only if it succeeds. On an error fd still owns it and
    // closes it on return, which is why fd.release() comes after the check.
    socket.assign(address.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd.get(), ec);
    if (ec) {
      out.error = ec;
      co_return out;
    }
    fd.release();  // the socket owns it now
    asio::ip::tcp::endpoint endpoint;
    // The raw sockaddr is copied whole, so family, port and address need no conversion; resize
    // then tells the endpoint how many bytes count.
    std::memcpy(endpoint.data(), address.data(), address.size());
    endpoint.resize(address.size());
    auto connected = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    ec = std::get<0>(connected);
    throw_if_aborted(ec);
    if (ec) {
      out.error = ec;
      co_return out;
    }
    // release() detaches the descriptor from Asio without closing it, leaving the caller's OwnedFd
    // as the sole owner. If the coroutine ends before this line, the socket's destructor closes
    // it.
    out.fd.reset(socket.release());
    co_return out;
  }
};

struct AttemptDone {
  SocketAddress address;
  TcpNetwork::Connected result;
  bool abnormal = false;  // the attempt failed in a way of its own (an exception)
};

// Runs one connect and posts exactly one AttemptDone, unless it was aborted. The race counts
// running attempts by these messages, so an attempt that ended silently for another reason would
// leave it waiting until the deadline. The network is held by value to keep it alive for the
// length of the coroutine.
rt::awaitable<void> run_attempt(std::shared_ptr<TcpNetwork> network, SocketAddress address,
                                rt::mpsc::Sender<AttemptDone> done) {
  AttemptDone out{address, {}, false};
  try {
    out.result = co_await network->connect(address);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;  // aborted by the dial: nobody listens
    out.abnormal = true;
  } catch (...) {
    out.abnormal = true;
  }
  (void)done.try_send(std::move(out));
}

// Turns recv() into an awaitable without a result, for use in first_of. If another branch wins,
// out stays empty, and that is how the race tells a wake-up without a message.
rt::awaitable<void> receive_into(rt::mpsc::Receiver<AttemptDone>& rx, std::optional<AttemptDone>& out) {
  out = co_await rx.recv();
}

DialException dial_error(SshError error, bool all_refused = false) {
  return DialException(std::move(error), all_refused);
}

// The race itself: `addresses` in order, one start every kAttemptStagger or at once after a
// failure, the first connected socket wins. Every attempt has ended when this returns.
rt::awaitable<OwnedFd> race_attempts(std::shared_ptr<TcpNetwork> network, std::vector<SocketAddress> addresses,
                                     std::string authority, Clock::time_point deadline, rt::CancellationToken cancel) {
  auto ex = co_await asio::this_coro::executor;
  rt::TaskSet attempts(ex);
  auto channel = rt::mpsc::unbounded<AttemptDone>();
  // This sender lives as long as the race, and attempts get copies of it. The channel therefore
  // stays open even when no attempt is running, and recv() waits instead of reporting a close.
  rt::mpsc::Sender<AttemptDone> tx = std::move(channel.first);
  rt::mpsc::Receiver<AttemptDone> rx = std::move(channel.second);

  // next is the index of the first address not yet started; running counts the attempts started
  // whose message has not been taken from the channel.
  std::size_t next = 0, running = 0;
  Clock::time_point next_start;
  auto start_next = [&] {
    attempts.spawn(run_attempt(network, addresses[next++], tx));
    ++running;
    next_start = Clock::now() + kAttemptStagger;
  };

  // Last in order of completion, not of address: a slow failure of the first address replaces a
  // quick one of the second.
  std::optional<std::pair<SocketAddress, std::error_code>> last_error;
  bool any_refused = false, any_other_failure = false;
  // The loop stores its error here and breaks instead of throwing, so that the shutdown below it
  // runs on every way out of the loop.
  std::optional<DialException> failure;
  OwnedFd winner;

  // Uses addresses[0] unchecked, so the list must not be empty; the caller makes sure of that.
  start_next();
  while (true) {
    // Tested before cancellation and the deadline: once every address has failed, the connect
    // error is reported even if time has run out as well.
    if (next == addresses.size() && running == 0) {
      if (!last_error) {
        failure = dial_error(SshError::connect_failed(
            text::both("TCP connect to " + authority + " failed", "TCP 连接 " + authority + " 失败")));
      } else {
        failure = dial_error(SshError::connect_failed(text::format_both(
                                 text::both("TCP connect to {} ({}): {}", "TCP 连接 {}（{}）：{}"), authority,
                                 last_error->first.to_string(), person_io_reason(last_error->second))),
                             any_refused && !any_other_failure);
      }
      break;
    }
    if (cancel.is_cancelled()) {
      failure = dial_error(SshError::cancelled(text::both("TCP connection cancelled", "TCP 连接已取消")));
      break;
    }
    if (Clock::now() >= deadline) {
      failure = dial_error(SshError::timeout(
          text::both("TCP connect to " + authority + " timed out", "TCP 连接 " + authority + " 超时")));
      break;
    }

    // With addresses left, wake for the next start or the deadline, whichever is sooner; after the
    // last start, only the deadline matters.
    const Clock::time_point wake_at = next < addresses.size() ? std::min(deadline, next_start) : deadline;
    std::optional<AttemptDone> done;
    const std::size_t woke = co_await rt::first_of(rt::detail::sleep_until_stopper(wake_at), receive_into(rx, done),
                                                   cancel.cancelled_stopper());
    if (!done) {  // a cancellation is reported at the top of the loop
      // The clock is read again because the timer may have fired for the deadline. In that case
      // nothing is started and the top of the loop reports the timeout.
      if (woke == 0 && next < addresses.size() && Clock::now() >= next_start) start_next();
      continue;
    }
    --running;
    if (done->abnormal) {
      any_other_failure = true;
      continue;
    }
    if (done->result.fd) {
      winner = std::move(done->result.fd);
      break;
    }
    if (done->result.error == std::errc::connection_refused)
      any_refused = true;
    else
      any_other_failure = true;
    last_error.emplace(done->address, done->result.error);
    if (next < addresses.size()) start_next();
  }

  // The losers are aborted and gone before the dial returns: no socket but the winner survives.
  co_await attempts.shutdown();
  // Attempts that connected too late to win may still have a message in the channel; its OwnedFd
  // closes the socket when the channel goes away.
  if (failure) throw std::move(*failure);
  co_return winner;
}

}  // namespace

std::shared_ptr<TcpNetwork> system_network() {
  // Built on first use; C++ makes the initialisation of a local static thread-safe.
  static const std::shared_ptr<TcpNetwork> network = std::make_shared<SystemNetwork>();
  return network;
}

rt::awaitable<OwnedFd> happy_eyeballs_connect(std::string host, std::uint16_t port, Clock::time_point deadline,
                                              rt::CancellationToken cancel, StageSink on_stage, bool bulk,
                                              std::shared_ptr<TcpNetwork> network) {
  if (cancel.is_cancelled())
    throw dial_error(SshError::cancelled(text::both("TCP connection cancelled", "TCP 连接已取消")));
  if (!network) network = system_network();
  // A plain join for messages, so host "::1" reads "::1:22" there, while the dialing_tcp stage
  // gets "[::1]:22" from format_authority.
  const std::string authority = fmt::format("{}:{}", host, port);
  const std::string bare(detail::strip_brackets(host));

  std::vector<SocketAddress> addresses;
  // An address literal skips the resolver along with its "resolving" stage and the DNS errors.
  if (auto literal = SocketAddress::parse_ip(bare, port)) {
    addresses.push_back(*literal);
  } else {
    detail::emit_stage(on_stage, "resolving", host);
    const text::PersonText lookup = text::both("DNS lookup for " + authority, "解析 " + authority + " 的 DNS");
    const text::PersonText timed_out = text::both(" timed out", " 超时");
    if (Clock::now() >= deadline) throw dial_error(SshError::timeout(lookup + timed_out));
    auto resolving = network->resolve(bare, port);
    // The deadline is a point in time, not a duration, so the lookup and the connection attempts
    // share one budget: a lookup that takes 4 of 10 seconds leaves 6 for the race.
    auto resolved = co_await rt::race(std::move(resolving), deadline, cancel);
    if (resolved.end == rt::RaceEnd::Cancelled)
      throw dial_error(SshError::cancelled(text::both("DNS lookup cancelled", "DNS 解析已取消")));
    if (resolved.end == rt::RaceEnd::TimedOut) throw dial_error(SshError::timeout(lookup + timed_out));
    if (resolved.value->error)
      throw dial_error(SshError::connect_failed(lookup + text::both(" failed: ", " 失败：") + *resolved.value->error));
    addresses = interleave_addrs(resolved.value->addresses);
    if (addresses.empty())
      throw dial_error(SshError::connect_failed(lookup + text::both(" returned no addresses", " 未得到任何地址")));
  }

  detail::emit_stage(on_stage, "dialing_tcp", format_authority(host, port));
  // race_attempts starts the first address without looking at the size, so an empty list has to
  // stop here.
  if (addresses.empty())
    throw dial_error(
        SshError::connect_failed(text::both("no addresses available for " + authority, authority + " 没有可用的地址")));
  OwnedFd fd = co_await race_attempts(std::move(network), std::move(addresses), authority, deadline, std::move(cancel));
  configure_tcp_socket(fd.get(), bulk);
  co_return fd;
}

}  // namespace quarrin::ssh

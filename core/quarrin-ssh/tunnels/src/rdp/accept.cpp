// An RDP tunnel's accept loop with its limits and idle timers, the connection handlers of the
// three routes, the RD Gateway CONNECT front, and the bastion disconnect monitor.
#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "common/stream_relay.hpp"
#include "forward/core.hpp"
#include "quarrin/runtime/time.hpp"
#include "quarrin/ssh/error.hpp"
#include "quarrin/ssh/proxy.hpp"
#include "quarrin/ssh/stream_connector.hpp"
#include "quarrin/ssh/tunnel_wire.hpp"
#include "rdp/core.hpp"

namespace quarrin::ssh::tunnels {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr auto kFrontLimit = std::chrono::seconds(10);
constexpr auto kResponseLimit = std::chrono::seconds(2);

struct TunnelTexts {
  std::string_view idle, post_idle, accept_error, max_concurrent, total_reached, total_exhausted;
};
constexpr TunnelTexts kBastionTunnelTexts{
    "closing idle SSH-bastion RDP tunnel with 0 connections",
    "closing post-disconnect idle SSH-bastion RDP tunnel",
    "RDP SSH tunnel accept error",
    "RDP SSH tunnel max concurrent connections reached; dropping connection",
    "RDP SSH tunnel reached max total connections; closing listener and draining relays",
    "RDP SSH tunnel max total connections exhausted; closing listener"};
constexpr TunnelTexts kProxyTunnelTexts{
    "closing idle proxy RDP tunnel with 0 connections",
    "closing post-disconnect idle proxy RDP tunnel",
    "RDP proxy tunnel accept error",
    "RDP proxy tunnel max concurrent connections reached; dropping connection",
    "RDP proxy tunnel reached max total connections; closing listener and draining relays",
    "RDP proxy tunnel max total connections exhausted; closing listener"};
constexpr TunnelTexts kPeerTunnelTexts{"closing idle Brisle RDP tunnel with 0 connections",
                                       "closing post-disconnect idle Brisle RDP tunnel",
                                       "Brisle RDP tunnel accept error",
                                       "Brisle RDP tunnel max concurrent connections reached; dropping connection",
                                       {},
                                       {}};

const TunnelTexts& texts_of(RdpRoute r) {
  return r == RdpRoute::SshBastion ? kBastionTunnelTexts : r == RdpRoute::Proxy ? kProxyTunnelTexts : kPeerTunnelTexts;
}

// Lowers the tunnel's active count when a connection's handler ends, however it ends; the last
// one wakes the loop.
class RdpConnGuard {
 public:
  explicit RdpConnGuard(std::shared_ptr<RdpTunnelEntry> e) : entry_(std::move(e)) {}
  RdpConnGuard(RdpConnGuard&& o) noexcept : entry_(std::move(o.entry_)) {}
  RdpConnGuard& operator=(RdpConnGuard&&) = delete;
  ~RdpConnGuard() {
    if (!entry_) return;
    auto& active = entry_->active_connections;
    std::uint32_t n = active.load();
    while (n > 0 && !active.compare_exchange_weak(n, n - 1)) {
    }
    if (n <= 1) entry_->conn_notify.notify_one();
  }

 private:
  std::shared_ptr<RdpTunnelEntry> entry_;
};

// --- The RD Gateway front ---------------------------------------------------------------------------

struct FrontOutcome {
  enum class Kind { Accepted, Malformed, Mismatch, Closed } kind = Kind::Closed;
  std::string detail;
};

rt::awaitable<FrontOutcome> read_and_validate_gateway_connect(tcp::socket& client, const std::string& host,
                                                              std::uint16_t port) {
  wire::ConnectHeaderScanner scanner;
  std::vector<std::uint8_t> peek(wire::kConnectPeekWindow);
  std::vector<std::uint8_t> sink;
  for (;;) {
    auto [ec, n] = co_await client.async_receive(asio::buffer(peek), tcp::socket::message_peek,
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) co_return FrontOutcome{};
    auto step = scanner.scan({peek.data(), n});
    if (step.kind == wire::ConnectHeaderScanner::Step::Kind::Malformed)
      co_return FrontOutcome{FrontOutcome::Kind::Malformed, step.reason};
    sink.resize(step.consume);
    auto [rec, got] = co_await asio::async_read(client, asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (rec) co_return FrontOutcome{};
    if (step.kind == wire::ConnectHeaderScanner::Step::Kind::ConsumeHeader) break;
  }
  auto verdict = wire::parse_and_verify_gateway_connect_header(scanner.header(), host, port);
  switch (verdict.kind) {
    case wire::ConnectVerdict::Kind::Accepted: co_return FrontOutcome{FrontOutcome::Kind::Accepted, {}};
    case wire::ConnectVerdict::Kind::Mismatch: co_return FrontOutcome{FrontOutcome::Kind::Mismatch, verdict.detail};
    case wire::ConnectVerdict::Kind::Malformed: break;
  }
  co_return FrontOutcome{FrontOutcome::Kind::Malformed, verdict.detail};
}

rt::awaitable<void> write_http_error_and_close(tcp::socket& client, std::string_view response,
                                               rt::CancellationToken cancel) {
  auto send = [](tcp::socket& c, std::string_view r) -> rt::awaitable<void> {
    (void)co_await asio::async_write(c, asio::buffer(r.data(), r.size()), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    c.shutdown(tcp::socket::shutdown_send, ignored);
  };
  (void)co_await rt::run_until_cancelled(cancel, rt::timeout(kResponseLimit, send(client, response)));
}

// True when the connection was refused or lost and must be dropped.
rt::awaitable<bool> handshake_gateway_http_connect(tcp::socket& client, const RdpTunnelEntry& entry,
                                                   rt::CancellationToken cancel) {
  std::optional<std::optional<FrontOutcome>> outcome;
  try {
    outcome = co_await rt::run_until_cancelled(
        cancel,
        rt::timeout(kFrontLimit, read_and_validate_gateway_connect(client, entry.target_host, entry.target_port)));
  } catch (const std::exception&) {
  }
  const FrontOutcome got = outcome && *outcome ? **outcome : FrontOutcome{};
  switch (got.kind) {
    case FrontOutcome::Kind::Accepted: co_return false;
    case FrontOutcome::Kind::Malformed:
      rdp_log()->warn("rejected malformed HTTP CONNECT request on RD Gateway loopback tunnel tunnel_id={} reason={}",
                      entry.tunnel_id, got.detail);
      co_await write_http_error_and_close(client, wire::kHttpBadRequest, cancel);
      co_return true;
    case FrontOutcome::Kind::Mismatch:
      rdp_log()->warn(
          "blocked SSRF HTTP CONNECT target mismatch on RD Gateway loopback tunnel tunnel_id={} requested={} expected={}",
          entry.tunnel_id, got.detail, wire::format_target_addr(entry.target_host, entry.target_port));
      co_await write_http_error_and_close(client, wire::kHttpForbidden, cancel);
      co_return true;
    case FrontOutcome::Kind::Closed: break;
  }
  rdp_log()->debug("RD Gateway loopback HTTP CONNECT handshake closed or timed out tunnel_id={}", entry.tunnel_id);
  co_return true;
}

// True when it failed (write error, 2 s, or cancelled).
rt::awaitable<bool> write_http_established(AsyncStream& client, rt::CancellationToken cancel) {
  auto send = [](AsyncStream& c) -> rt::awaitable<void> {
    std::span<const std::byte> rest(reinterpret_cast<const std::byte*>(wire::kHttpEstablished.data()),
                                    wire::kHttpEstablished.size());
    while (!rest.empty()) rest = rest.subspan(co_await c.write_some(rest));
  };
  try {
    std::optional<bool> done = co_await rt::run_until_cancelled(cancel, rt::timeout(kResponseLimit, send(client)));
    co_return !done || !*done;
  } catch (const std::exception&) {
    co_return true;
  }
}

// --- Connection handlers ----------------------------------------------------------------------------------

struct Connection {
  tcp::socket client;
  Permit permit;
  RdpConnGuard guard;
  std::shared_ptr<RdpTunnelEntry> entry;
  rt::CancellationToken cancel;
};

rt::awaitable<void> handle_ssh(Connection c, std::shared_ptr<HopConnection> bastion, RdpTunnelConfig config) {
  const auto& e = *c.entry;
  const bool gateway = e.gateway();
  if (gateway) {
    const bool refused = co_await handshake_gateway_http_connect(c.client, e, c.cancel);
    if (refused) co_return;
  }
  const std::string target = wire::format_target_addr(e.target_host, e.target_port);
  boost::system::error_code ignored;
  const std::uint16_t client_port = c.client.remote_endpoint(ignored).port();
  ChannelPumpOptions options;
  if (gateway) options.preamble = std::string(wire::kHttpEstablished);
  options.drain_grace = config.relay_drain_grace;
  OwnedFd pump_fd(::fcntl(c.client.native_handle(), F_DUPFD_CLOEXEC, 0));
  auto opening = open_direct_channel(bastion, e.target_host, e.target_port, std::string(kConnectHostLoopback),
                                     client_port, std::move(pump_fd), std::move(options), e.bytes);
  std::optional<std::optional<ChannelOpened>> result;
  try {
    result = co_await rt::run_until_cancelled(c.cancel, rt::timeout(config.channel_open_timeout, std::move(opening)));
  } catch (const SshException& ex) {
    result.emplace(ChannelOpened{{}, ex.error().to_string(), true});
  }
  if (!result) co_return;
  if (!*result || !(*result)->relay) {
    if (!*result) {
      rdp_log()->warn("RDP SSH direct-tcpip channel open timed out tunnel_id={} target={}", e.tunnel_id, target);
    } else {
      rdp_log()->warn("RDP SSH direct-tcpip channel open failed tunnel_id={} target={} error={}", e.tunnel_id, target,
                      (*result)->error);
    }
    if (gateway) co_await write_http_error_and_close(c.client, wire::kHttpBadGateway, c.cancel);
    co_return;
  }
  HopRelay relay = std::move((*result)->relay);
  c.client.close(ignored);  // the pump holds its own descriptor
  co_await relay.run(c.cancel);
}

rt::awaitable<void> relay_upstream(Connection& c, std::shared_ptr<AsyncStream> upstream,
                                   const RdpTunnelConfig& config) {
  std::shared_ptr<AsyncStream> client = tcp_stream(std::move(c.client));
  if (c.entry->gateway()) {
    const bool failed = co_await write_http_established(*client, c.cancel);
    if (failed) co_return;
  }
  co_await relay_streams(std::move(client), std::move(upstream), c.entry->bytes, c.cancel, config.relay_drain_grace);
}

rt::awaitable<void> handle_proxy(Connection c, protocol::ProxyType type, std::optional<std::string> proxy_addr,
                                 std::optional<SecretString> proxy_password, RdpTunnelConfig config) {
  const auto& e = *c.entry;
  if (e.gateway()) {
    const bool refused = co_await handshake_gateway_http_connect(c.client, e, c.cancel);
    if (refused) co_return;
  }
  OwnedFd upstream;
  std::optional<std::string> failure;
  try {
    upstream = co_await dial_tcp_with_options(e.target_host, e.target_port, type, proxy_addr,
                                              rt::Clock::now() + config.connect_timeout, c.cancel, {}, false,
                                              std::move(proxy_password));
  } catch (const SshException& ex) {
    failure = ex.error().to_string();
  }
  if (failure) {
    rdp_log()->warn("RDP proxy upstream dial failed tunnel_id={} error={}", e.tunnel_id, *failure);
    if (e.gateway()) co_await write_http_error_and_close(c.client, wire::kHttpBadGateway, c.cancel);
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  boost::system::error_code ec;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(upstream.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  socket.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), upstream.get(), ec);
  if (ec) co_return;
  upstream.release();
  co_await relay_upstream(c, tcp_stream(std::move(socket)), config);
}

rt::awaitable<void> handle_peer(Connection c, std::shared_ptr<CustomStreamConnector> connector, protocol::Host host,
                                RdpTunnelConfig config) {
  const auto& e = *c.entry;
  if (e.gateway()) {
    const bool refused = co_await handshake_gateway_http_connect(c.client, e, c.cancel);
    if (refused) co_return;
  }
  std::optional<std::optional<std::unique_ptr<AsyncStream>>> opened;
  std::optional<std::string> failure;
  try {
    auto opening = connector->open_stream(host.proxy_addr, e.target_host, e.target_port, host, c.cancel, {});
    opened = co_await rt::run_until_cancelled(c.cancel, rt::timeout(config.connect_timeout, std::move(opening)));
  } catch (const SshException& ex) {
    failure = ex.error().to_string();
  }
  if (failure) {
    rdp_log()->warn("Brisle RDP upstream stream open failed tunnel_id={} error={}", e.tunnel_id, *failure);
    if (e.gateway()) co_await write_http_error_and_close(c.client, wire::kHttpBadGateway, c.cancel);
    co_return;
  }
  if (!opened) co_return;
  if (!*opened || !**opened) {
    rdp_log()->warn("Brisle RDP upstream stream open timed out tunnel_id={}", e.tunnel_id);
    if (e.gateway()) co_await write_http_error_and_close(c.client, wire::kHttpBadGateway, c.cancel);
    co_return;
  }
  co_await relay_upstream(c, std::move(**opened), config);
}

// --- The accept loop ---------------------------------------------------------------------------------------

rt::awaitable<void> either(rt::awaitable<void> a, rt::awaitable<void> b) {
  (void)co_await rt::detail::run_unless(std::move(a), std::move(b));
}

rt::awaitable<void> never() { co_await rt::sleep(std::chrono::hours(24 * 365)); }

using Accepted = std::tuple<boost::system::error_code, tcp::socket>;

rt::awaitable<void> accept_into(tcp::acceptor& acceptor, std::optional<Accepted>& out) {
  out.emplace(co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable)));
}

rt::awaitable<void> run_accept_loop(tcp::acceptor acceptor, std::shared_ptr<RdpTunnelEntry> entry,
                                    std::weak_ptr<RdpCore> core, RouteData route, RdpTunnelConfig config) {
  const TunnelTexts& texts = texts_of(route.route);
  const bool totals_logged = route.route != RdpRoute::Peer;
  const auto concurrent =
      static_cast<std::uint32_t>(std::clamp<std::uint64_t>(config.max_concurrent_connections, 1, 1u << 20));
  auto permits = std::make_shared<ConnectionPermits>(concurrent);
  const std::uint64_t max_total = std::max<std::uint64_t>(config.max_total_connections, 1);
  std::vector<rt::JoinHandle<void>> relays;
  bool had_connection = false, post_idle_armed = false, drain_on_exit = false;
  const auto idle_deadline = rt::Clock::now() + config.idle_timeout;
  auto post_deadline = idle_deadline;
  const auto& cancel = entry->cancel;

  for (;;) {
    std::erase_if(relays, [](const auto& r) { return r.is_finished(); });
    if (had_connection) {
      if (entry->active_connections.load(std::memory_order_acquire) != 0) {
        post_idle_armed = false;
      } else if (!post_idle_armed) {
        post_deadline = rt::Clock::now() + config.post_disconnect_idle_timeout;
        post_idle_armed = true;
      }
    }
    std::optional<rt::Clock::time_point> deadline;
    if (!had_connection)
      deadline = idle_deadline;
    else if (post_idle_armed)
      deadline = post_deadline;
    auto timer = deadline ? rt::sleep_until(*deadline) : never();
    auto ended = had_connection && !post_idle_armed ? entry->conn_notify.notified() : never();
    std::optional<Accepted> accepted;
    (void)co_await rt::detail::run_unless(accept_into(acceptor, accepted),
                                          either(cancel.cancelled(), either(std::move(timer), std::move(ended))));

    if (cancel.is_cancelled()) break;
    const auto now = rt::Clock::now();
    if (!had_connection && now >= idle_deadline) {
      rdp_log()->info("{} tunnel_id={} host_id={} idle_secs={}", texts.idle, entry->tunnel_id, entry->host_id,
                      std::chrono::duration_cast<std::chrono::seconds>(config.idle_timeout).count());
      break;
    }
    if (had_connection && post_idle_armed && now >= post_deadline) {
      if (entry->active_connections.load(std::memory_order_acquire) != 0) {
        post_idle_armed = false;
        continue;
      }
      rdp_log()->info("{} tunnel_id={} host_id={} idle_secs={}", texts.post_idle, entry->tunnel_id, entry->host_id,
                      std::chrono::duration_cast<std::chrono::seconds>(config.post_disconnect_idle_timeout).count());
      break;
    }
    if (!accepted) continue;
    auto& [ec, client] = *accepted;
    if (ec) {
      rdp_log()->debug("{} tunnel_id={} error={}", texts.accept_error, entry->tunnel_id, ec.message());
      co_await rt::sleep(kAcceptPause);
      continue;
    }
    if (route.route == RdpRoute::SshBastion && route.bastion->transport_closed()) {
      rdp_log()->warn("SSH bastion handle closed; terminating RDP tunnel tunnel_id={}", entry->tunnel_id);
      break;
    }
    if (!permits->try_take()) {
      rdp_log()->warn("{} tunnel_id={} limit={}", texts.max_concurrent, entry->tunnel_id, concurrent);
      continue;
    }
    Permit permit(permits);
    const std::uint64_t before = entry->total_connections.load();
    if (before >= max_total) {
      if (totals_logged)
        rdp_log()->info("{} tunnel_id={} limit={}", texts.total_exhausted, entry->tunnel_id, max_total);
      drain_on_exit = true;
      break;
    }
    entry->total_connections.fetch_add(1);
    had_connection = true;
    post_idle_armed = false;
    entry->active_connections.fetch_add(1);
    configure_tcp_socket(client.native_handle(), false);
    Connection c{std::move(client), std::move(permit), RdpConnGuard(entry), entry, cancel.child_token()};
    switch (route.route) {
      case RdpRoute::SshBastion:
        relays.push_back(entry->tasks.spawn(handle_ssh(std::move(c), route.bastion, config)));
        break;
      case RdpRoute::Proxy:
        relays.push_back(entry->tasks.spawn(
            handle_proxy(std::move(c), route.proxy_type, route.proxy_addr, route.proxy_password, config)));
        break;
      case RdpRoute::Peer:
        relays.push_back(entry->tasks.spawn(handle_peer(std::move(c), route.connector, *route.host, config)));
        break;
    }
    if (before + 1 >= max_total) {
      if (totals_logged) rdp_log()->info("{} tunnel_id={} limit={}", texts.total_reached, entry->tunnel_id, max_total);
      drain_on_exit = true;
      break;
    }
  }

  // New connections are refused from now on.
  boost::system::error_code ignored;
  acceptor.close(ignored);
  if (drain_on_exit) {
    auto all_done = [](std::vector<rt::JoinHandle<void>>& rs) -> rt::awaitable<void> {
      for (auto& r : rs) (void)co_await r.join();
    };
    const bool drained = co_await rt::run_until_cancelled(cancel, all_done(relays));
    if (!drained) drain_on_exit = false;
  }
  if (!drain_on_exit) {
    cancel.cancel();
    for (auto& r : relays) r.abort();
    for (auto& r : relays) (void)co_await r.join();
  }
  co_await finalize_self_exit(std::move(core), std::move(entry));
}

rt::awaitable<void> run_monitor(std::shared_ptr<RdpTunnelEntry> entry, DisconnectNotice bastion,
                                std::vector<JumpHop> hops) {
  auto ex = co_await asio::this_coro::executor;
  struct First {
    std::mutex mu;
    std::optional<std::string> hop;
    std::string reason;
    rt::Notify woke;
  };
  auto first = std::make_shared<First>();
  auto watch = [](std::string label, DisconnectNotice notice, std::shared_ptr<First> out) -> rt::awaitable<void> {
    auto got = co_await notice.recv();
    {
      std::lock_guard lock(out->mu);
      if (!out->hop) {
        out->hop = std::move(label);
        if (got && *got) out->reason = (**got).shown();
      }
    }
    out->woke.notify_one();
  };
  std::vector<rt::ScopedTask<void>> watchers;
  watchers.push_back(rt::spawn_scoped(ex, watch("bastion", std::move(bastion), first)));
  for (auto& h : hops) watchers.push_back(rt::spawn_scoped(ex, watch(h.label, std::move(h.disconnect), first)));
  const bool ended = co_await rt::run_until_cancelled(entry->cancel, first->woke.notified());
  if (!ended) co_return;
  {
    std::lock_guard lock(first->mu);
    rdp_log()->warn("SSH bastion disconnected; closing RDP tunnel tunnel_id={} host_id={} hop={} reason={}",
                    entry->tunnel_id, entry->host_id, first->hop.value_or(""), first->reason);
  }
  entry->cancel.cancel();
}

}  // namespace

rt::JoinHandle<void> spawn_accept_loop(tcp::acceptor listener, std::shared_ptr<RdpTunnelEntry> entry,
                                       std::weak_ptr<RdpCore> core, RouteData route, RdpTunnelConfig config) {
  auto& tasks = entry->tasks;
  return tasks.spawn(run_accept_loop(std::move(listener), std::move(entry), std::move(core), std::move(route), config));
}

rt::JoinHandle<void> spawn_bastion_disconnect_monitor(std::shared_ptr<RdpTunnelEntry> entry, DisconnectNotice bastion,
                                                      std::vector<JumpHop> hops) {
  auto& tasks = entry->tasks;
  return tasks.spawn(run_monitor(std::move(entry), std::move(bastion), std::move(hops)));
}

}  // namespace quarrin::ssh::tunnels

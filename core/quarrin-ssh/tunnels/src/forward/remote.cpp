// Remote forwards: the channels the server opens for them, matched to their rules by the
// address and port they name, each joined to a new connection to the rule's target.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>

#include "forward/core.hpp"
#include "quarrin/ssh/error.hpp"
#include "quarrin/ssh/tunnel_wire.hpp"

namespace quarrin::ssh::tunnels {
namespace {

constexpr auto kTargetConnectLimit = std::chrono::seconds(10);

std::optional<RemoteRouteEntry> find_route(const RemoteRoutes& table, const std::string& connected_address,
                                           std::uint32_t connected_port) {
  if (connected_port > 65535) return std::nullopt;
  std::shared_lock lock(table.mu);
  const std::string address = wire::normalize_remote_bind_addr(connected_address);
  if (!address.empty()) {
    for (const auto& [id, route] : table.routes) {
      if (route.bind_port == connected_port &&
          (route.bind_address == address || wire::is_wildcard_remote_bind(route.bind_address)))
        return route;
    }
  }
  // The server named an address no rule asked for: the port alone decides.
  for (const auto& [id, route] : table.routes) {
    if (route.bind_port == connected_port) return route;
  }
  return std::nullopt;
}

// Refuses the waiting request unless it was answered.
class Answer {
 public:
  Answer(std::weak_ptr<HopConnection> conn, std::uint64_t id) : conn_(std::move(conn)), id_(id) {}
  ~Answer() {
    if (!answered_) refuse_forwarded_channel(conn_.lock(), id_);
  }
  void answered() { answered_ = true; }

 private:
  std::weak_ptr<HopConnection> conn_;
  std::uint64_t id_;
  bool answered_ = false;
};

// Counts the connection and holds its permit until its relay ends or the rule stops.
rt::awaitable<void> relay_opened_channel(ChannelOpened opened, std::shared_ptr<ForwardEntry> entry, Permit permit,
                                         StatusSender status) {
  ConnectionCounterGuard counted(entry, std::move(status));
  co_await opened.relay.run(entry->cancel.child_token());
}

rt::awaitable<void> serve_forwarded_channel(std::weak_ptr<HopConnection> weak_conn, std::uint64_t request,
                                            RemoteRouteEntry route, Permit permit, StatusSender status) {
  Answer answer(weak_conn, request);
  const auto& entry = route.entry;
  const std::string target_host = wire::strip_ipv6_brackets(route.target_host);
  OwnedFd target;
  try {
    target = co_await happy_eyeballs_connect(target_host, route.target_port, rt::Clock::now() + kTargetConnectLimit,
                                             entry->cancel, {}, false);
  } catch (const SshException& e) {
    const auto kind = e.error().kind();
    if (kind != SshError::Kind::Cancelled && kind != SshError::Kind::Timeout) {
      forward_log()->debug(
          "remote forward local target connect failed rule_id={} target_host={} target_port={} error={}", route.rule_id,
          target_host, route.target_port, e.error().to_string());
    }
    co_return;
  }
  auto conn = weak_conn.lock();
  if (!conn || entry->cancel.is_cancelled()) co_return;
  answer.answered();
  ChannelOpened opened =
      co_await accept_forwarded_channel(std::move(conn), request, std::move(target), entry->counters);
  if (!opened.relay) co_return;
  co_await relay_opened_channel(std::move(opened), entry, std::move(permit), std::move(status));
}

// The target of most remote rules is a service on this machine named by a loopback address. A
// connect to it is done (or refused) within the call, so the hop thread makes it there and then
// and pumps the channel at once: the runtime only waits for the relay's end. A name, another
// address, or a connect still under way (a target whose backlog is full) goes the runtime's way.
struct LoopbackConnect {
  enum class Outcome { Connected, Refused, Elsewhere };
  Outcome outcome = Outcome::Elsewhere;
  OwnedFd fd;
  int error = 0;
};

bool is_loopback(const SocketAddress& a) {
  if (a.is_v6()) return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(a.data())->sin6_addr);
  return (ntohl(reinterpret_cast<const sockaddr_in*>(a.data())->sin_addr.s_addr) >> 24) == 127;
}

LoopbackConnect connect_loopback_now(const std::string& host, std::uint16_t port) {
  LoopbackConnect out;
  std::optional<SocketAddress> address = SocketAddress::parse_ip(host, port);
  if (!address || !is_loopback(*address)) return out;
  OwnedFd fd(::socket(address->family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  if (!fd) return out;
  int error = ::connect(fd.get(), address->data(), address->size()) == 0 ? 0 : errno;
  if (error == EINPROGRESS) {
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, 0) != 1) return out;  // still under way: closed here, dialled again on the runtime
    socklen_t length = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return out;
  }
  if (error == ECONNREFUSED) {
    out.outcome = LoopbackConnect::Outcome::Refused;
    out.error = error;
    return out;
  }
  if (error != 0) return out;
  configure_tcp_socket(fd.get(), false);
  out.outcome = LoopbackConnect::Outcome::Connected;
  out.fd = std::move(fd);
  return out;
}

}  // namespace

void install_remote_forward_handler(const std::shared_ptr<ForwardCore>& core,
                                    const std::shared_ptr<HopConnection>& conn, std::shared_ptr<RemoteRoutes> routes) {
  HopConnection* c = conn.get();
  std::weak_ptr<HopConnection> weak_conn = conn;
  // Runs on the connection's hop thread: a short look into the routes, then a task per channel.
  auto handler = [c, weak_conn, background = core->background, status = core->status_tx,
                  routes = std::move(routes)](HopConnection::ForwardedChannelRequest request) {
    std::optional<RemoteRouteEntry> route = find_route(*routes, request.connected_address, request.connected_port);
    if (!route || route->entry->cancel.is_cancelled()) {
      c->refuse_forwarded_channel(request.id);
      return;
    }
    if (!route->entry->permits->try_take()) {
      warn_connection_limit(*route->entry, "remote port forward concurrency limit reached; rejecting channel");
      c->refuse_forwarded_channel(request.id);
      return;
    }
    Permit permit(route->entry->permits);
    const std::string target_host = wire::strip_ipv6_brackets(route->target_host);
    LoopbackConnect target = connect_loopback_now(target_host, route->target_port);
    if (target.outcome == LoopbackConnect::Outcome::Refused) {
      forward_log()->debug(
          "remote forward local target connect failed rule_id={} target_host={} target_port={} error={}",
          route->rule_id, target_host, route->target_port, std::strerror(target.error));
      c->refuse_forwarded_channel(request.id);
      return;
    }
    if (target.outcome == LoopbackConnect::Outcome::Connected) {
      // The whole relay stays on this thread: no task on the runtime per connection.
      ssh_channel channel = c->accept_forwarded_channel(request.id);
      if (!channel) return;
      relay_channel_on_hop(*c, weak_conn, background, route->entry, status, std::move(permit), channel,
                           std::move(target.fd));
      return;
    }
    background->spawn(serve_forwarded_channel(weak_conn, request.id, std::move(*route), std::move(permit), status))
        .detach();
  };
  c->hop().post([c, handler = std::move(handler)]() mutable { c->set_forwarded_channel_handler(std::move(handler)); });
}

}  // namespace quarrin::ssh::tunnels

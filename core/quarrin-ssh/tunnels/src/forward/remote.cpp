// Remote forwards: the channels the server opens for them, matched to their rules by the
// address and port they name, each joined to a new connection to the rule's target.
#include <boost/asio/this_coro.hpp>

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
  ConnectionCounterGuard counted(entry, std::move(status));
  co_await opened.relay.run(entry->cancel.child_token());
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
      forward_log()->warn("remote port forward concurrency limit reached; rejecting channel rule_id={} limit={}",
                          route->rule_id, route->entry->permits->limit());
      c->refuse_forwarded_channel(request.id);
      return;
    }
    Permit permit(route->entry->permits);
    background->spawn(serve_forwarded_channel(weak_conn, request.id, std::move(*route), std::move(permit), status))
        .detach();
  };
  c->hop().post([c, handler = std::move(handler)]() mutable { c->set_forwarded_channel_handler(std::move(handler)); });
}

}  // namespace quarrin::ssh::tunnels

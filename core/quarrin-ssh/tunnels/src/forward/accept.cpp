// The accept loops of local, dynamic and peer-host forwards and their connection handlers.
#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "common/stream_relay.hpp"
#include "forward/core.hpp"
#include "quarrin/runtime/time.hpp"
#include "quarrin/ssh/error.hpp"
#include "quarrin/ssh/stream_connector.hpp"
#include "quarrin/ssh/tunnel_wire.hpp"

namespace quarrin::ssh::tunnels {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr auto kSocksHandshakeLimit = std::chrono::seconds(10);

struct LoopTexts {
  std::string_view accept_error;
  std::string_view limit;
};
constexpr LoopTexts kLocalTexts{"local port forward accept error",
                                "local port forward concurrency limit reached; dropping connection"};
constexpr LoopTexts kDynamicTexts{"dynamic SOCKS5 accept error",
                                  "dynamic SOCKS5 concurrency limit reached; dropping connection"};
constexpr LoopTexts kPeerTexts{"Brisle local port forward accept error",
                               "Brisle local port forward concurrency limit reached; dropping connection"};

// What a loop does with an admitted client: its handler, run in the core's background set under
// `cancel`.
using ClientHandler =
    std::function<rt::awaitable<void>(tcp::socket client, Permit permit, rt::CancellationToken cancel)>;

// The listener is owned from the start: a task aborted before its body ran still closes it.
rt::awaitable<void> serve_listener(OwnedFd fd, std::shared_ptr<ForwardEntry> entry, LoopTexts texts,
                                   ClientHandler handler, std::shared_ptr<rt::TaskSet> background) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  acceptor.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd.release());
  for (;;) {
    auto accepting = acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    auto accepted = co_await rt::run_until_cancelled(entry->cancel, std::move(accepting));
    if (!accepted || entry->cancel.is_cancelled()) co_return;
    auto [ec, client] = std::move(*accepted);
    if (ec) {
      forward_log()->debug("{} rule_id={} error={}", texts.accept_error, entry->rule.id, ec.message());
      co_await rt::sleep(kAcceptPause);
      continue;
    }
    if (!entry->permits->try_take()) {
      forward_log()->warn("{} rule_id={} limit={}", texts.limit, entry->rule.id, entry->permits->limit());
      continue;  // the client is closed as it goes out of scope, with nothing written
    }
    Permit permit(entry->permits);
    configure_tcp_socket(client.native_handle(), false);
    background->spawn(handler(std::move(client), std::move(permit), entry->cancel.child_token())).detach();
  }
}

// One task per rule: a child per listener (IPv4 and IPv6 of "localhost" share the rule's
// permits), all ended when the rule is cancelled, which closes the listeners. The set stays with
// the task until each listener is handed to its child, so no abort leaves a port bound.
rt::JoinHandle<void> spawn_rule_loop(const std::shared_ptr<ForwardCore>& core, ListenerSet listeners,
                                     std::shared_ptr<ForwardEntry> entry, LoopTexts texts, ClientHandler handler) {
  auto run = [listeners = std::make_shared<ListenerSet>(std::move(listeners)), entry, texts,
              handler = std::move(handler), background = core->background]() -> rt::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<rt::ScopedTask<void>> children;
    for (int fd : listeners->release())
      children.push_back(rt::spawn_scoped(ex, serve_listener(OwnedFd(fd), entry, texts, handler, background)));
    co_await entry->cancel.cancelled();
    for (auto& c : children) c.abort();
    for (auto& c : children) (void)co_await c.join();
  };
  return rt::spawn(core->ex, std::move(run));
}

struct ClientEnd {
  std::string address;
  std::uint16_t port = 0;
};
ClientEnd client_end(const tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return {"127.0.0.1", 0};
  return {ep.address().to_string(), ep.port()};
}

// The pump gets its own descriptor of the client, so the handler can still answer the client
// (a SOCKS5 failure reply) when the channel does not open.
OwnedFd pump_end(tcp::socket& client) { return OwnedFd(::fcntl(client.native_handle(), F_DUPFD_CLOEXEC, 0)); }

rt::awaitable<void> write_quietly(tcp::socket& client, std::string bytes) {
  (void)co_await asio::async_write(client, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
}

// Opens the target's channel on the host's live transport and relays; the transport's failures
// go to the loss handling. `reply(code)` answers a SOCKS5 client (empty for local forwards).
struct ChannelTarget {
  std::string host;
  std::uint16_t port = 0;
  bool socks = false;
};

rt::awaitable<void> serve_through_transport(std::weak_ptr<ForwardCore> weak, std::shared_ptr<HostTransportSlot> slot,
                                            std::shared_ptr<ForwardEntry> entry, tcp::socket client, Permit permit,
                                            ChannelTarget target, rt::CancellationToken cancel) {
  auto live = co_await wait_for_live_transport(slot, cancel, kTransportWait);
  if (!live) {
    if (target.socks && !cancel.is_cancelled())
      co_await write_quietly(client, wire::Socks5Handshake::reply(wire::kSocksNetworkUnreachable));
    co_return;
  }
  auto core = weak.lock();
  if (!core) co_return;
  const auto open_limit = core->config.channel_open_timeout;
  StatusSender status = core->status_tx;
  core.reset();

  const std::string where = fmt::format("{}:{}", target.host, target.port);
  const ClientEnd from = client_end(client);
  ChannelPumpOptions options;
  if (target.socks) options.preamble = wire::Socks5Handshake::reply(wire::kSocksSucceeded);
  auto opening = open_direct_channel(live->handle(), target.host, target.port, from.address, from.port,
                                     pump_end(client), std::move(options), entry->counters);
  std::optional<std::optional<ChannelOpened>> result =
      co_await rt::run_until_cancelled(cancel, rt::timeout(open_limit, std::move(opening)));
  if (!result) co_return;
  if (!*result) {
    if (!target.socks)
      forward_log()->debug("direct-tcpip channel open timed out rule_id={} target={}", entry->rule.id, where);
    if (target.socks) co_await write_quietly(client, wire::Socks5Handshake::reply(wire::kSocksHostUnreachable));
    client.close();
    co_await probe_or_disconnect_live(weak, slot->host_id, live);
    co_return;
  }
  ChannelOpened opened = std::move(**result);
  if (!opened.relay) {
    forward_log()->debug("{} rule_id={} target={} error={}",
                         target.socks ? "SOCKS5 direct-tcpip open failed" : "direct-tcpip channel open failed",
                         entry->rule.id, where, opened.error);
    if (target.socks) co_await write_quietly(client, wire::Socks5Handshake::reply(wire::kSocksConnectionRefused));
    if (opened.transport_failure || !live->usable()) {
      if (auto c = weak.lock())
        c->handle_host_transport_disconnected(slot->host_id, live->generation,
                                              "SSH tunnel transport error: " + opened.error);
    }
    co_return;
  }
  ConnectionCounterGuard counted(entry, std::move(status));
  client.close();  // the pump holds its own descriptor
  co_await opened.relay.run(cancel);
}

// Reads the SOCKS5 request with exact reads; throws SshException.
rt::awaitable<std::pair<std::string, std::uint16_t>> socks5_handshake(tcp::socket& client) {
  wire::Socks5Handshake hs;
  std::vector<std::uint8_t> buffer;
  bool answered_method = false;
  while (hs.reading()) {
    buffer.resize(hs.wanted());
    auto [rec, n] = co_await asio::async_read(client, asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (rec) throw SshException(SshError::io(std::error_code(rec.value(), std::system_category())));
    std::string answer = hs.feed(buffer);
    if (answer.empty()) continue;
    const bool method_answer = !answered_method && answer.size() == 2;
    answered_method = answered_method || method_answer;
    auto [wec, written] = co_await asio::async_write(client, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    if (wec && method_answer && hs.reading())
      throw SshException(SshError::io(std::error_code(wec.value(), std::system_category())));
  }
  if (hs.state() == wire::Socks5Handshake::State::Failed) throw SshException(SshError::proxy_failed(hs.error()));
  co_return std::pair{hs.host(), hs.port()};
}

rt::awaitable<void> serve_socks_client(std::weak_ptr<ForwardCore> weak, std::shared_ptr<HostTransportSlot> slot,
                                       std::shared_ptr<ForwardEntry> entry, tcp::socket client, Permit permit,
                                       rt::CancellationToken cancel) {
  std::optional<std::optional<std::pair<std::string, std::uint16_t>>> requested;
  try {
    requested = co_await rt::run_until_cancelled(cancel, rt::timeout(kSocksHandshakeLimit, socks5_handshake(client)));
  } catch (const SshException& e) {
    forward_log()->debug("SOCKS5 handshake failed rule_id={} error={}", entry->rule.id, e.error().to_string());
    co_return;
  }
  if (!requested || !*requested || cancel.is_cancelled()) co_return;
  ChannelTarget target{(**requested).first, (**requested).second, true};
  co_await serve_through_transport(std::move(weak), std::move(slot), std::move(entry), std::move(client),
                                   std::move(permit), std::move(target), std::move(cancel));
}

rt::awaitable<void> serve_peer_client(std::shared_ptr<CustomStreamConnector> connector, protocol::Host host,
                                      std::shared_ptr<ForwardEntry> entry, StatusSender status,
                                      std::chrono::milliseconds open_limit, tcp::socket client, Permit permit,
                                      ChannelTarget target, rt::CancellationToken cancel) {
  const std::string where = fmt::format("{}:{}", target.host, target.port);
  std::optional<std::optional<std::unique_ptr<AsyncStream>>> opened;
  try {
    auto opening = connector->open_stream("host:" + host.id, target.host, target.port, host, cancel, {});
    opened = co_await rt::run_until_cancelled(cancel, rt::timeout(open_limit, std::move(opening)));
  } catch (const SshException& e) {
    if (e.error().kind() == SshError::Kind::BrisleTunnelDenied && !entry->cancel.is_cancelled() &&
        entry->state() != PortForwardState::Stopped) {
      entry->set_error("[brisle_tunnel_denied] " + e.error().to_string());
      status.send(entry->snapshot());
    }
    forward_log()->debug("Brisle CH-5 OpenTunnel failed rule_id={} target={} error={}", entry->rule.id, where,
                         e.error().to_string());
    co_return;
  }
  if (!opened) co_return;
  if (!*opened || !**opened) {
    forward_log()->debug("Brisle CH-5 OpenTunnel timed out rule_id={} target={}", entry->rule.id, where);
    co_return;
  }
  // A refusal by policy put the rule in error; a tunnel that opens again clears it.
  if (!entry->cancel.is_cancelled()) {
    const auto s = entry->snapshot();
    if (s.state == PortForwardState::Error || s.error_message) {
      entry->set_active(s.bound_port.value_or(entry->rule.bind_port));
      status.send(entry->snapshot());
    }
  }
  ConnectionCounterGuard counted(entry, std::move(status));
  std::shared_ptr<AsyncStream> stream = tcp_stream(std::move(client));
  co_await relay_streams(std::move(stream), std::move(**opened), entry->counters, cancel, std::nullopt);
}

}  // namespace

rt::JoinHandle<void> spawn_local_accept_loop(std::shared_ptr<ForwardCore> core, ListenerSet listeners,
                                             std::shared_ptr<HostTransportSlot> slot,
                                             std::shared_ptr<ForwardEntry> entry, std::string target_host,
                                             std::uint16_t target_port) {
  std::weak_ptr<ForwardCore> weak = core;
  // Not a coroutine itself: each connection's coroutine gets its own copies and may outlive the loop.
  ClientHandler handler = [weak, slot, entry, target_host, target_port](tcp::socket client, Permit permit,
                                                                        rt::CancellationToken cancel) {
    return serve_through_transport(weak, slot, entry, std::move(client), std::move(permit),
                                   ChannelTarget{target_host, target_port, false}, std::move(cancel));
  };
  return spawn_rule_loop(core, std::move(listeners), std::move(entry), kLocalTexts, std::move(handler));
}

rt::JoinHandle<void> spawn_dynamic_socks5_loop(std::shared_ptr<ForwardCore> core, ListenerSet listeners,
                                               std::shared_ptr<HostTransportSlot> slot,
                                               std::shared_ptr<ForwardEntry> entry) {
  std::weak_ptr<ForwardCore> weak = core;
  ClientHandler handler = [weak, slot, entry](tcp::socket client, Permit permit, rt::CancellationToken cancel) {
    return serve_socks_client(weak, slot, entry, std::move(client), std::move(permit), std::move(cancel));
  };
  return spawn_rule_loop(core, std::move(listeners), std::move(entry), kDynamicTexts, std::move(handler));
}

rt::JoinHandle<void> spawn_brisle_local_accept_loop(std::shared_ptr<ForwardCore> core, ListenerSet listeners,
                                                    protocol::Host host, std::shared_ptr<ForwardEntry> entry,
                                                    std::string target_host, std::uint16_t target_port) {
  ClientHandler handler = [connector = core->connector, host = std::move(host), entry, status = core->status_tx,
                           limit = core->config.channel_open_timeout, target_host,
                           target_port](tcp::socket client, Permit permit, rt::CancellationToken cancel) {
    return serve_peer_client(connector, host, entry, status, limit, std::move(client), std::move(permit),
                             ChannelTarget{target_host, target_port, false}, std::move(cancel));
  };
  return spawn_rule_loop(core, std::move(listeners), std::move(entry), kPeerTexts, std::move(handler));
}

}  // namespace quarrin::ssh::tunnels

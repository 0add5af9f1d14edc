// The accept loops of local, dynamic and peer-host forwards and their connection handlers.
#include <sys/socket.h>

#include <functional>
#include <optional>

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
#include "quarrin/runtime/oneshot.hpp"
#include "quarrin/runtime/time.hpp"
#include "quarrin/ssh/error.hpp"
#include "quarrin/ssh/stream_connector.hpp"
#include "quarrin/ssh/tunnel_wire.hpp"

namespace quarrin::ssh::tunnels {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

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

// Where an admitted client came from: the originator a direct-tcpip channel names.
struct ClientEnd {
  std::string address;
  std::uint16_t port = 0;
  bool v6 = false;
};

// What a loop does with an admitted client (configured): on the loop's own strand,
// without waiting; what needs to wait goes to a task of the core's background set.
using ClientHandler =
    std::function<void(const asio::any_io_executor& ex, OwnedFd client, ClientEnd from, Permit permit)>;

// Where a local or dynamic rule's loop lends its listener while the host's transport is up: to
// the transport's hop, which accepts and relays the clients itself (lend_listener_to_hop).
struct ListenerLending {
  std::weak_ptr<ForwardCore> core;
  std::shared_ptr<HostTransportSlot> slot;
  DirectTarget target;  // each client's is made from it
};

// A stopping rule's lent listener is back within this (and closed), or closed on its hop later.
constexpr auto kListenerReturnLimit = std::chrono::milliseconds(200);

// Asks the hop for a lent listener back, unless the loop has it again: also when the loop is
// aborted meanwhile (the listener is then closed on the hop).
struct Recall {
  explicit Recall(std::function<void()> f) : ask(std::move(f)) {}
  std::function<void()> ask;
  Recall(const Recall&) = delete;
  Recall& operator=(const Recall&) = delete;
  ~Recall() {
    if (ask) ask();
  }
  void now() { std::exchange(ask, nullptr)(); }
};

// The listener is owned from the start: a task aborted before its body ran still closes it.
rt::awaitable<void> serve_listener(OwnedFd fd, std::shared_ptr<ForwardEntry> entry, LoopTexts texts,
                                   ClientHandler handler, std::optional<ListenerLending> lending) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  const tcp protocol = ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
  acceptor.assign(protocol, fd.release());
  // Lent at once while the transport is up; once it came back from the hop, only after a client
  // came through this loop (whose transport may be up again by then).
  bool may_lend = lending.has_value();
  for (;;) {
    if (may_lend) {
      auto core = lending->core.lock();
      auto live = lending->slot->current_live();
      boost::system::error_code released;
      OwnedFd lent;
      if (core && live && live->usable()) lent = OwnedFd(acceptor.release(released));
      if (lent.valid() && !released) {
        auto [back_tx, back_rx] = rt::oneshot::channel<OwnedFd>();
        Recall recall(lend_listener_to_hop(core, lending->slot->host_id, live, entry, std::move(lent), lending->target,
                                           std::string(texts.limit), std::move(back_tx)));
        core.reset();
        live.reset();
        auto back = co_await rt::run_until_cancelled(entry->cancel, back_rx.recv());
        if (!back || entry->cancel.is_cancelled()) {
          if (!back) {
            recall.now();
            (void)co_await rt::timeout(kListenerReturnLimit, back_rx.recv());
          } else {
            recall.ask = nullptr;
          }
          co_return;  // a listener that came back closes here
        }
        recall.ask = nullptr;
        if (!*back) co_return;  // lost with its hop, which closed it
        acceptor.assign(protocol, (*back)->release());
      }
      may_lend = false;
      if (entry->cancel.is_cancelled()) co_return;
    }
    // An accept, not a wait for readiness and then accept4: the reactor watches the listener
    // edge-triggered and its waits never look first, so a client that came between the last
    // accept4 and the wait would sit in the backlog until the next one. The accept looks first.
    tcp::endpoint peer;
    auto accepting = acceptor.async_accept(peer, asio::as_tuple(asio::use_awaitable));
    auto accepted = co_await rt::run_until_cancelled(entry->cancel, std::move(accepting));
    if (!accepted || entry->cancel.is_cancelled()) co_return;
    auto [ec, socket] = std::move(*accepted);
    if (ec) {
      forward_log()->debug("{} rule_id={} error={}", texts.accept_error, entry->rule.id, ec.message());
      co_await rt::sleep(kAcceptPause);
      continue;
    }
    if (!entry->permits->try_take()) {
      warn_connection_limit(*entry, texts.limit);
      continue;  // the client is closed as it goes out of scope, with nothing written
    }
    Permit permit(entry->permits);
    // Most clients go straight to a hop thread: the descriptor leaves the reactor.
    boost::system::error_code released;
    OwnedFd client(socket.release(released));
    if (released) continue;
    // Tuned for interactive traffic already: it has its listener's options.
    ClientEnd from{peer.address().to_string(), peer.port(), peer.address().is_v6()};
    handler(ex, std::move(client), std::move(from), std::move(permit));
    may_lend = lending.has_value();
  }
}

// One task per rule: a child per listener (IPv4 and IPv6 of "localhost" share the rule's
// permits), all ended when the rule is cancelled, which closes the listeners. The set stays with
// the task until each listener is handed to its child, so no abort leaves a port bound.
rt::JoinHandle<void> spawn_rule_loop(const std::shared_ptr<ForwardCore>& core, ListenerSet listeners,
                                     std::shared_ptr<ForwardEntry> entry, LoopTexts texts, ClientHandler handler,
                                     std::optional<ListenerLending> lending = std::nullopt) {
  auto run = [listeners = std::make_shared<ListenerSet>(std::move(listeners)), entry, texts,
              handler = std::move(handler), lending = std::move(lending)]() -> rt::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<rt::ScopedTask<void>> children;
    for (int fd : listeners->release())
      children.push_back(rt::spawn_scoped(ex, serve_listener(OwnedFd(fd), entry, texts, handler, lending)));
    co_await entry->cancel.cancelled();
    // Each ends by itself on the cancel, a lent listener once its hop gave it back (and closed).
    for (auto& c : children) (void)co_await c.join_for(kListenerReturnLimit + std::chrono::milliseconds(20));
    for (auto& c : children) c.abort();
    for (auto& c : children) (void)co_await c.join();
  };
  return rt::spawn(core->ex, std::move(run));
}

rt::awaitable<void> write_quietly(tcp::socket& client, std::string bytes) {
  (void)co_await asio::async_write(client, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
}

// An admitted client as an Asio socket, for a task that talks to it before a hop takes it over.
tcp::socket adopt_client(const asio::any_io_executor& ex, OwnedFd fd, const ClientEnd& from) {
  tcp::socket socket(ex);
  boost::system::error_code ec;
  socket.assign(from.v6 ? tcp::v6() : tcp::v4(), fd.get(), ec);
  if (!ec) fd.release();
  return socket;
}

// Waits for the host's transport (it may be reconnecting) and hands the client to its hop.
rt::awaitable<void> serve_through_transport(std::weak_ptr<ForwardCore> weak, std::shared_ptr<HostTransportSlot> slot,
                                            std::shared_ptr<ForwardEntry> entry, tcp::socket client, Permit permit,
                                            DirectTarget target, rt::CancellationToken cancel) {
  auto live = co_await wait_for_live_transport(slot, cancel, kTransportWait);
  if (!live) {
    if (target.socks && !cancel.is_cancelled())
      co_await write_quietly(client, wire::Socks5Handshake::reply(wire::kSocksNetworkUnreachable));
    co_return;
  }
  auto core = weak.lock();
  if (!core || cancel.is_cancelled()) co_return;
  boost::system::error_code ec;
  OwnedFd fd(client.release(ec));
  if (ec) co_return;
  relay_direct_on_hop(core, slot->host_id, live, std::move(entry), std::move(fd), std::move(target), std::move(permit));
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
                                       std::shared_ptr<ForwardEntry> entry, tcp::socket client, ClientEnd from,
                                       Permit permit, rt::CancellationToken cancel) {
  std::optional<std::optional<std::pair<std::string, std::uint16_t>>> requested;
  try {
    requested = co_await rt::run_until_cancelled(cancel, rt::timeout(kSocksRequestLimit, socks5_handshake(client)));
  } catch (const SshException& e) {
    forward_log()->debug("SOCKS5 handshake failed rule_id={} error={}", entry->rule.id, e.error().to_string());
    co_return;
  }
  if (!requested || !*requested || cancel.is_cancelled()) co_return;
  DirectTarget target{(**requested).first, (**requested).second, std::move(from.address), from.port, true, false};
  co_await serve_through_transport(std::move(weak), std::move(slot), std::move(entry), std::move(client),
                                   std::move(permit), std::move(target), std::move(cancel));
}

rt::awaitable<void> serve_peer_client(std::shared_ptr<CustomStreamConnector> connector, protocol::Host host,
                                      std::shared_ptr<ForwardEntry> entry, StatusSender status,
                                      std::chrono::milliseconds open_limit, tcp::socket client, Permit permit,
                                      DirectTarget target, rt::CancellationToken cancel) {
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
  // With the host's transport up, a client goes straight to its hop thread: no task per
  // connection. Otherwise a task waits for the transport first; it gets its own copies and may
  // outlive the loop.
  ClientHandler handler = [weak, slot, entry, target_host, target_port](const asio::any_io_executor& ex, OwnedFd client,
                                                                        ClientEnd from, Permit permit) {
    auto core = weak.lock();
    if (!core) return;
    DirectTarget target{target_host, target_port, std::move(from.address), from.port, false, false};
    if (auto live = slot->current_live()) {
      relay_direct_on_hop(core, slot->host_id, live, entry, std::move(client), std::move(target), std::move(permit));
      return;
    }
    core->background
        ->spawn(serve_through_transport(weak, slot, entry, adopt_client(ex, std::move(client), from), std::move(permit),
                                        std::move(target), entry->cancel.child_token()))
        .detach();
  };
  ListenerLending lending{weak, slot, DirectTarget{target_host, target_port, {}, 0, false, false}};
  return spawn_rule_loop(core, std::move(listeners), std::move(entry), kLocalTexts, std::move(handler),
                         std::move(lending));
}

rt::JoinHandle<void> spawn_dynamic_socks5_loop(std::shared_ptr<ForwardCore> core, ListenerSet listeners,
                                               std::shared_ptr<HostTransportSlot> slot,
                                               std::shared_ptr<ForwardEntry> entry) {
  std::weak_ptr<ForwardCore> weak = core;
  // As for local rules: with the host's transport up, the hop thread reads the SOCKS5 request too.
  ClientHandler handler = [weak, slot, entry](const asio::any_io_executor& ex, OwnedFd client, ClientEnd from,
                                              Permit permit) {
    auto core = weak.lock();
    if (!core) return;
    if (auto live = slot->current_live()) {
      DirectTarget target{{}, 0, std::move(from.address), from.port, true, true};
      relay_direct_on_hop(core, slot->host_id, live, entry, std::move(client), std::move(target), std::move(permit));
      return;
    }
    tcp::socket socket = adopt_client(ex, std::move(client), from);
    core->background
        ->spawn(serve_socks_client(weak, slot, entry, std::move(socket), std::move(from), std::move(permit),
                                   entry->cancel.child_token()))
        .detach();
  };
  ListenerLending lending{weak, slot, DirectTarget{{}, 0, {}, 0, true, true}};
  return spawn_rule_loop(core, std::move(listeners), std::move(entry), kDynamicTexts, std::move(handler),
                         std::move(lending));
}

rt::JoinHandle<void> spawn_brisle_local_accept_loop(std::shared_ptr<ForwardCore> core, ListenerSet listeners,
                                                    protocol::Host host, std::shared_ptr<ForwardEntry> entry,
                                                    std::string target_host, std::uint16_t target_port) {
  ClientHandler handler = [connector = core->connector, host = std::move(host), entry, status = core->status_tx,
                           limit = core->config.channel_open_timeout, background = core->background, target_host,
                           target_port](const asio::any_io_executor& ex, OwnedFd client, ClientEnd from,
                                        Permit permit) {
    tcp::socket socket = adopt_client(ex, std::move(client), from);
    background
        ->spawn(serve_peer_client(connector, host, entry, status, limit, std::move(socket), std::move(permit),
                                  DirectTarget{target_host, target_port, {}, 0, false, false},
                                  entry->cancel.child_token()))
        .detach();
  };
  return spawn_rule_loop(core, std::move(listeners), std::move(entry), kPeerTexts, std::move(handler));
}

}  // namespace quarrin::ssh::tunnels

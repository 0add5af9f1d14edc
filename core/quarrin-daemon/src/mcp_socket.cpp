// The mcp.sock accept loop: one task per MCP client, each served by the gateway's line
// transport; the clients are cancelled together at shutdown.
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quarrin/base/log.hpp"
#include "quarrin/daemon/server.hpp"
#include "quarrin/mcp/uds.hpp"
#include "quarrin/runtime/time.hpp"
#include "quarrin/runtime/race.hpp"
#include "shutdown_flag.hpp"
#include "loggers.hpp"

namespace quarrin::daemon {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;

namespace {

// Runs until the acceptor is cancelled or closed, which ends the pending accept with
// operation_aborted; no other error leaves the loop. Both references belong to the caller's frame,
// so that frame has to stay alive for as long as this coroutine runs.
rt::awaitable<void> accept_mcp_connections(Acceptor& acceptor, std::shared_ptr<mcp::McpGateway> gateway,
                                           rt::TaskSet& connections) {
  for (;;) {
    boost::system::error_code ec;
    Socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    // An accept error that persists, such as running out of descriptors, would return at once each
    // time; the pause holds the loop to about 20 attempts a second.
    if (ec) {
      detail::server_log()->error("mcp.sock accept failed error={}", ec.message());
      co_await rt::sleep(std::chrono::milliseconds(50));
      continue;
    }
    // The socket file's mode already keeps other users out; the peer check says so in the log
    // should the file ever be reachable.
    const auto uid = peer_uid(socket.native_handle());
    // A peer whose uid can't be read is refused like a foreign one. The continue destroys the
    // socket, which closes the connection before the gateway sees it.
    if (!uid || *uid != ::geteuid()) {
      detail::server_log()->warn("refusing mcp.sock client running as another user peer_uid={} daemon_uid={}",
                                 uid ? std::to_string(*uid) : std::string("unknown"), ::geteuid());
      continue;
    }
    connections.spawn(mcp::handle_uds_client(std::move(socket), gateway));
  }
}

// Owns everything the socket needs while it is served: the acceptor, the guard for the socket file
// and the set of client tasks all live in this frame.
rt::awaitable<void> mcp_accept_loop(UnixListener listener, std::shared_ptr<mcp::McpGateway> gateway,
                                    ShutdownReceiver shutdown) {
  auto ex = co_await asio::this_coro::executor;
  Acceptor acceptor(ex);
  // Set up before the first early return, so the guard also covers the path where assign fails.
  const SocketFileRemoval removal(listener.file());
  boost::system::error_code ec;
  acceptor.assign(asio::local::stream_protocol(), listener.native_handle(), ec);
  if (ec) {
    detail::server_log()->error("mcp.sock accept failed error={}", ec.message());
    co_return;
  }
  // The acceptor owns the descriptor only once assign has succeeded. Until then the listener has
  // to keep it, and from here on it must not, or two owners would close the same descriptor.
  listener.release();
  rt::TaskSet connections(ex);
  auto accepting = accept_mcp_connections(acceptor, std::move(gateway), connections);
  auto stop = detail::until_shutdown(std::move(shutdown));
  // Whichever finishes first, the accept loop or the shutdown signal, ends the wait; the clients
  // are aborted in both cases.
  co_await rt::first_of(std::move(accepting), std::move(stop));
  connections.abort_all();
}

}  // namespace

// Everything is moved into the coroutine as a value, so the caller need not keep the listener or
// the shutdown receiver.
rt::JoinHandle<void> spawn_mcp_uds_accept_loop(const rt::any_executor& ex, UnixListener listener,
                                               std::shared_ptr<mcp::McpGateway> gateway, ShutdownReceiver shutdown) {
  return rt::spawn(ex, mcp_accept_loop(std::move(listener), std::move(gateway), std::move(shutdown)));
}

}  // namespace quarrin::daemon

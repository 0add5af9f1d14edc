// mcp.sock until the MCP gateway joins the daemon: the socket exists with its owner-only mode
// and peer check, and every request line is answered with an error that names what is missing,
// so an AI client learns at once why its tools do not work instead of waiting on a silent socket.
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "quarrin/base/json.hpp"
#include "quarrin/base/log.hpp"
#include "quarrin/daemon/server.hpp"
#include "quarrin/runtime/time.hpp"
#include "race.hpp"

namespace quarrin::daemon {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;

namespace {

constexpr std::size_t kMaxLine = 8388608;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("quarrin_daemon::server");
  return l;
}

// The answer to one line, or nothing for a notification or a blank line.
std::optional<std::string> answer_line(std::string_view line) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = line.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::nullopt;
  line = line.substr(first, line.find_last_not_of(kSpace) - first + 1);
  std::optional<protocol::RpcId> id;
  try {
    json::Value v = json::parse_strict(line);
    if (v.is_object()) {
      auto it = v.find("id");
      if (it == v.end() || it->is_null()) {
        if (v.contains("method")) return std::nullopt;  // a notification
      } else {
        id = protocol::RpcId::from_json(*it);
      }
    }
  } catch (const std::exception&) {
    // Not a request we can name: answered under a null id.
  }
  std::string out;
  protocol::write_response(
      protocol::RpcResponse::err(std::move(id), protocol::RpcError::from_code(
                                                    protocol::TovanErrorCode::MethodNotFound,
                                                    "the MCP gateway is not part of this quarrin-core build")),
      out);
  out += '\n';
  return out;
}

rt::awaitable<void> serve_mcp_client(Socket socket) {
  std::string buffer;
  for (;;) {
    boost::system::error_code ec;
    auto dyn = asio::dynamic_buffer(buffer, kMaxLine + 1);
    std::size_t n = co_await asio::async_read_until(socket, dyn, '\n', asio::redirect_error(asio::use_awaitable, ec));
    if (ec && (ec != asio::error::eof || buffer.empty())) co_return;
    if (ec) n = buffer.size();  // a last line without line feed
    std::optional<std::string> answer = answer_line(std::string_view(buffer).substr(0, n));
    buffer.erase(0, n);
    if (answer) {
      co_await asio::async_write(socket, asio::buffer(*answer), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }
}

rt::awaitable<void> accept_mcp_connections(Acceptor& acceptor, rt::TaskSet& connections) {
  for (;;) {
    boost::system::error_code ec;
    Socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      logger()->error("mcp.sock accept failed error={}", ec.message());
      co_await rt::sleep(std::chrono::milliseconds(50));
      continue;
    }
    const auto uid = peer_uid(socket.native_handle());
    if (!uid || *uid != ::geteuid()) {
      logger()->warn("refusing mcp.sock client running as another user peer_uid={} daemon_uid={}",
                     uid ? std::to_string(*uid) : std::string("unknown"), ::geteuid());
      continue;
    }
    connections.spawn(serve_mcp_client(std::move(socket)));
  }
}

rt::awaitable<void> mcp_accept_loop(UnixListener listener, ShutdownReceiver shutdown) {
  auto ex = co_await asio::this_coro::executor;
  Acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.assign(asio::local::stream_protocol(), listener.native_handle(), ec);
  if (ec) {
    logger()->error("mcp.sock accept failed error={}", ec.message());
    co_return;
  }
  listener.release();
  rt::TaskSet connections(ex);
  auto accepting = accept_mcp_connections(acceptor, connections);
  auto stop = detail::until_shutdown(std::move(shutdown));
  co_await detail::first_of(std::move(accepting), std::move(stop));
  connections.abort_all();
}

}  // namespace

rt::JoinHandle<void> spawn_mcp_uds_accept_loop(const rt::any_executor& ex, UnixListener listener,
                                               ShutdownReceiver shutdown) {
  return rt::spawn(ex, mcp_accept_loop(std::move(listener), std::move(shutdown)));
}

}  // namespace quarrin::daemon

// The loopback HTTP server on Beast: accepting, framing requests with header and body limits,
// the route, keep-alive, and the graceful stop.
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "http_state.hpp"
#include "quarrin/base/log.hpp"
#include "quarrin/base/text.hpp"
#include "quarrin/mcp/error.hpp"
#include "quarrin/mcp/http.hpp"
#include "quarrin/runtime/task.hpp"
#include "quarrin/runtime/time.hpp"
#include "quarrin/runtime/watch.hpp"

namespace quarrin::mcp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("quarrin_mcp::http");
  return l;
}

// A client that reads an answer this slowly is dropped.
constexpr auto kTransferLimit = std::chrono::seconds(60);

// The connections served at once, in the order they came. When every place is taken, a new
// connection takes the place of the oldest one that waits for a request's headers without having
// proven the token (all a local program without the token can hold), else of the oldest
// kept-alive one waiting for its next request; only when every place holds a request in
// progress is the newcomer refused. The connection that makes room is shut down, which its task
// sees at once; a task leaves the table before its socket is closed, so a descriptor number
// reused since is never touched.
class ConnectionTable {
 public:
  explicit ConnectionTable(std::size_t limit) : limit_(limit) {}

  struct Admission {
    std::optional<std::uint64_t> id;  // none: refused
    bool made_room = false;           // another connection was closed for this one
  };
  Admission admit(int fd) {
    std::lock_guard lock(mu_);
    Admission out;
    if (places_.size() - closing_ >= limit_) {
      // Those shut down already go first: their tasks leave in a moment. Until then each holds
      // its descriptor; the limit is half of what the daemon leaves to these connections, so as
      // many again may wait to close.
      if (closing_ >= limit_) return out;
      auto victim = oldest([](const Place& p) { return p.waiting && !p.proven; });
      if (victim == places_.end()) victim = oldest([](const Place& p) { return p.waiting; });
      if (victim == places_.end()) return out;
      victim->second.closing = true;
      ++closing_;
      ::shutdown(victim->second.fd, SHUT_RDWR);
      out.made_room = true;
    }
    out.id = next_id_++;
    places_.emplace(*out.id, Place{fd});
    return out;
  }
  void set_waiting(std::uint64_t id, bool waiting) {
    std::lock_guard lock(mu_);
    if (auto it = places_.find(id); it != places_.end()) it->second.waiting = waiting;
  }
  void set_proven(std::uint64_t id) {
    std::lock_guard lock(mu_);
    if (auto it = places_.find(id); it != places_.end()) it->second.proven = true;
  }
  void leave(std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = places_.find(id);
    if (it == places_.end()) return;
    if (it->second.closing) --closing_;
    places_.erase(it);
  }

 private:
  struct Place {
    int fd = -1;
    bool waiting = true;  // for a request's headers
    bool proven = false;  // a request of this connection passed the checks
    bool closing = false;
  };
  template <class Pred>
  std::map<std::uint64_t, Place>::iterator oldest(Pred pred) {
    for (auto it = places_.begin(); it != places_.end(); ++it) {
      if (!it->second.closing && pred(it->second)) return it;
    }
    return places_.end();
  }

  std::mutex mu_;
  std::map<std::uint64_t, Place> places_;  // by arrival
  std::uint64_t next_id_ = 0;
  std::size_t closing_ = 0;
  const std::size_t limit_;
};

// One connection's place in the table and its socket until the connection's task takes it.
// Leaving comes first, then the socket closes (the member goes after the destructor's body).
class ConnectionSlot {
 public:
  ConnectionSlot(std::shared_ptr<ConnectionTable> table, std::uint64_t id, tcp::socket socket)
      : table_(std::move(table)), id_(id), socket_(std::move(socket)) {}
  ConnectionSlot(ConnectionSlot&& other) noexcept
      : table_(std::move(other.table_)), id_(other.id_), socket_(std::move(other.socket_)) {}
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() { leave(); }

  tcp::socket take_socket() { return std::move(socket_); }
  void set_waiting(bool waiting) {
    if (table_) table_->set_waiting(id_, waiting);
  }
  void set_proven() {
    if (table_) table_->set_proven(id_);
  }
  void leave() {
    if (table_) std::exchange(table_, nullptr)->leave(id_);
  }

 private:
  std::shared_ptr<ConnectionTable> table_;
  std::uint64_t id_ = 0;
  tcp::socket socket_;
};

}  // namespace

struct ServerCore {
  rt::watch::Sender<bool> stop_tx;
  rt::watch::Receiver<bool> stop_rx;
  rt::JoinHandle<void> task;
  bool stopped = false;  // only the handle's owner touches it
};

namespace {

rt::awaitable<void> until_stopped(rt::watch::Receiver<bool> stop) {
  (void)co_await stop.wait_for([](const bool& v) { return v; });
}

std::string endpoint_text(const tcp::endpoint& ep) {
  const auto address = ep.address();
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(ep.port());
  return address.to_string() + ":" + std::to_string(ep.port());
}

bool header_safe(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

http::response<http::string_body> to_response(HttpReply reply, unsigned version, bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
  res.set(http::field::server, "Quarrin");
  if (!reply.body.empty()) res.set(http::field::content_type, "application/json");
  if (reply.session_id && header_safe(*reply.session_id)) res.set(kSessionHeader, *reply.session_id);
  if (reply.www_authenticate) res.set(http::field::www_authenticate, *reply.www_authenticate);
  res.body() = std::move(reply.body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  return res;
}

HeaderList header_list(const http::request<http::string_body>& req) {
  HeaderList out;
  for (const auto& field : req) {
    out.emplace_back(std::string_view(field.name_string().data(), field.name_string().size()),
                     std::string_view(field.value().data(), field.value().size()));
  }
  return out;
}

bool expects_continue(const http::request<http::string_body>& req) {
  auto it = req.find(http::field::expect);
  return it != req.end() &&
         text::iequals_ascii(std::string_view(it->value().data(), it->value().size()), "100-continue");
}

// One connection: requests in turn until the client closes, an error, or the server stops
// (a connection waiting for its next request is closed at once; one in the middle of a
// request finishes it first).
rt::awaitable<void> serve_connection(std::shared_ptr<HttpServerState> state, rt::watch::Receiver<bool> stop,
                                     ConnectionSlot slot) {
  beast::tcp_stream stream(slot.take_socket());
  // Declared after the stream, so gone before it: the table forgets the socket before it closes.
  struct LeaveFirst {
    ConnectionSlot& slot;
    ~LeaveFirst() { slot.leave(); }
  } leave_first{slot};
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    if (stop.borrow()) break;
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kHttpHeaderLimit));
    // The Content-Length check belongs after the Host and token checks; the body limit is set
    // once they passed.
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    auto read_header = [&]() -> rt::awaitable<void> {
      stream.expires_after(first ? kHeaderArrivalLimit : kKeepAliveIdleLimit);
      co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    };
    slot.set_waiting(true);
    const bool read = co_await rt::detail::run_unless(read_header(), until_stopped(stop));
    slot.set_waiting(false);
    if (!read || ec) {
      if (ec && ec != http::error::end_of_stream && ec != asio::error::operation_aborted &&
          ec != beast::error::timeout && ec != asio::error::connection_reset && ec != asio::error::eof) {
        // A request the parser refused (bad framing, headers too large): say so, then close.
        auto res = to_response(json_status_error(ec == http::error::header_limit ? 431 : 400, ec.message()), 11, false);
        stream.expires_after(kTransferLimit);
        co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      }
      break;
    }

    auto& req = parser.get();
    const HeaderList headers = header_list(req);
    const unsigned version = req.version();
    std::optional<HttpReply> reply = check_request(*state, headers);
    std::string_view target(req.target().data(), req.target().size());
    target = target.substr(0, target.find('?'));
    const bool is_post = req.method() == http::verb::post;
    const bool is_delete = req.method() == http::verb::delete_;
    if (!reply && target != kMcpPath) reply = json_status_error(404, "not found");
    if (!reply && !is_post && !is_delete) reply = json_status_error(405, "method not allowed");

    if (!reply) slot.set_proven();
    if (reply) {
      // The body, if any, is left unread: the connection ends with this answer.
      auto res = to_response(std::move(*reply), version, false);
      if (res.result() == http::status::method_not_allowed) res.set(http::field::allow, "POST, DELETE");
      stream.expires_after(kTransferLimit);
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      break;
    }

    const std::optional<std::string> session_id = read_session_id(headers);
    if (expects_continue(req) && !parser.is_done()) {
      http::response<http::empty_body> go_on{http::status::continue_, version};
      stream.expires_after(kTransferLimit);
      co_await http::async_write(stream, go_on, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    parser.body_limit(kHttpBodyLimit);
    stream.expires_after(kBodyArrivalLimit);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::body_limit) {
      auto res = to_response(json_status_error(413, "payload too large: HTTP body exceeds " +
                                                        std::to_string(kHttpBodyLimit) + " byte limit"),
                             version, false);
      stream.expires_after(kTransferLimit);
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      break;
    }
    if (ec) break;
    const bool keep_alive = req.keep_alive();

    HttpReply answer;
    if (is_post) {
      // The request may wait long (an operator's approval): no stream deadline meanwhile.
      stream.expires_never();
      answer = co_await handle_post_mcp(state, session_id, std::move(req.body()));
    } else {
      answer = handle_delete_mcp(*state, session_id);
    }
    const bool again = keep_alive && !stop.borrow();
    auto res = to_response(std::move(answer), version, again);
    stream.expires_after(kTransferLimit);
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !again) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

// Said to a connection beyond the limit, without waiting for the client: it goes at once.
void refuse_busy(tcp::socket& socket) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nServer: Quarrin\r\nContent-Type: application/json\r\n"
      "Content-Length: 41\r\nConnection: close\r\n\r\n{\"error\":\"too many MCP HTTP connections\"}";
  (void)::send(socket.native_handle(), kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  boost::system::error_code ignored;
  socket.close(ignored);
}

// A condition at the connection limit that may come and go with every connection: one warning
// when a spell begins, and one line with its count when it ends after a quiet while.
class ConnectionSpell {
 public:
  ConnectionSpell(std::string_view starts, std::string_view ended, std::size_t limit)
      : starts_(starts), ended_(ended), limit_(limit) {}
  void count(std::chrono::steady_clock::time_point now) {
    if (count_++ == 0) logger()->warn("{} limit={}", starts_, limit_);
    last_ = now;
  }
  void end_if_quiet(std::chrono::steady_clock::time_point now) {
    if (count_ == 0 || now - last_ < kQuiet) return;
    logger()->info("{} count={}", ended_, count_);
    count_ = 0;
  }

 private:
  static constexpr auto kQuiet = std::chrono::seconds(10);
  std::string_view starts_, ended_;
  std::size_t limit_;
  std::uint64_t count_ = 0;
  std::chrono::steady_clock::time_point last_;
};

rt::awaitable<void> accept_connections(tcp::acceptor& acceptor, std::shared_ptr<HttpServerState> state,
                                       rt::watch::Receiver<bool> stop, rt::TaskSet& connections,
                                       std::size_t max_connections) {
  auto table = std::make_shared<ConnectionTable>(max_connections);
  ConnectionSpell refusing(
      "MCP HTTP connections at their limit, all with requests in progress; refusing more until some end",
      "MCP HTTP connections refused while every place held a request in progress", max_connections);
  ConnectionSpell making_room(
      "MCP HTTP connections at their limit; each new one takes the place of the oldest still waiting for a request",
      "MCP HTTP connections closed to make room for newer ones", max_connections);
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      logger()->warn("MCP HTTP accept failed error={}", ec.message());
      co_await rt::sleep(std::chrono::milliseconds(50));
      continue;
    }
    const ConnectionTable::Admission admission = table->admit(socket.native_handle());
    const auto now = std::chrono::steady_clock::now();
    refusing.end_if_quiet(now);
    making_room.end_if_quiet(now);
    if (!admission.id) {
      refusing.count(now);
      refuse_busy(socket);
      continue;
    }
    if (admission.made_room) making_room.count(now);
    connections.spawn(serve_connection(state, stop, ConnectionSlot(table, *admission.id, std::move(socket))));
  }
}

rt::awaitable<void> run_server(tcp::acceptor acceptor, std::shared_ptr<HttpServerState> state,
                               rt::watch::Receiver<bool> stop, std::size_t max_connections) {
  auto ex = co_await asio::this_coro::executor;
  rt::TaskSet connections(ex);
  try {
    co_await rt::detail::run_unless(accept_connections(acceptor, state, stop, connections, max_connections),
                                    until_stopped(stop));
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    logger()->error("MCP Streamable HTTP server terminated with error error={}", e.what());
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);
  // Requests in flight finish; idle connections saw the stop and close.
  co_await connections.join_all();
}

}  // namespace

std::size_t default_max_http_connections() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 512;
  const auto cur = static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t left = cur > kReservedDescriptors ? cur - kReservedDescriptors : 0;
  return std::clamp<std::size_t>(left / 2, 16, 512);
}

McpHttpHandle::McpHttpHandle() = default;
McpHttpHandle::McpHttpHandle(McpHttpHandle&&) noexcept = default;
McpHttpHandle& McpHttpHandle::operator=(McpHttpHandle&& other) noexcept {
  if (this != &other) {
    stop_now();
    state_ = std::move(other.state_);
  }
  return *this;
}
McpHttpHandle::~McpHttpHandle() { stop_now(); }

std::string McpHttpHandle::local_address() const { return state_ ? state_->local_address : std::string(); }
std::uint16_t McpHttpHandle::local_port() const { return state_ ? state_->local_port : 0; }

void McpHttpHandle::rotate_token(SecretString token) {
  if (!state_) return;
  std::unique_lock lock(state_->token_mu);
  state_->token = std::move(token);
}

void McpHttpHandle::drain_http_sessions() {
  if (state_) state_->drain_sessions();
}

void McpHttpHandle::stop_now() noexcept {
  if (!state_) return;
  auto state = std::move(state_);
  auto& core = *state->core;
  if (!core.stopped) {
    core.stopped = true;
    core.stop_tx.send(true);
    core.task.abort();
  }
  state->drain_sessions();
}

rt::awaitable<void> McpHttpHandle::shutdown_and_wait() {
  if (!state_) co_return;
  auto state = std::move(state_);
  auto& core = *state->core;
  core.stopped = true;
  core.stop_tx.send(true);
  auto finished = co_await core.task.join_for(kHttpGracefulStop);
  if (finished.is_cancelled()) {
    logger()->warn("MCP HTTP server graceful shutdown exceeded 2s; aborting remaining connections addr={}:{}",
                   state->local_address, state->local_port);
  }
  state->drain_sessions();
}

McpHttpHandle start_http_server(const rt::any_executor& executor, std::shared_ptr<McpGateway> gateway,
                                McpHttpConfig config) {
  const std::string ip = parse_strict_loopback_ip(config.bind_addr);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(ip, ec);
  if (ec) throw McpError::io("could not resolve to any address");
  const tcp::endpoint endpoint(address, config.port);
  tcp::acceptor acceptor(executor);
  auto fail = [&](const boost::system::error_code& e) {
    return McpError::io(e.message() + " (" + endpoint_text(endpoint) + ")");
  };
  if (acceptor.open(endpoint.protocol(), ec); ec) throw fail(ec);
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) throw fail(ec);
  if (acceptor.bind(endpoint, ec); ec) throw fail(ec);
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) throw fail(ec);
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) throw fail(ec);

  std::vector<std::string> origins;
  for (const auto& origin : config.allowed_origins) {
    std::string normalized = normalize_origin(origin);
    if (!normalized.empty() && normalized != "null") origins.push_back(std::move(normalized));
  }
  auto state = std::make_shared<HttpServerState>(std::move(gateway), std::move(config.token), std::move(origins));
  state->local_address = bound.address().to_string();
  state->local_port = bound.port();
  state->core = std::make_shared<ServerCore>();
  auto [stop_tx, stop_rx] = rt::watch::channel<bool>(false);
  state->core->stop_tx = stop_tx;
  state->core->stop_rx = stop_rx;
  const std::size_t max_connections = config.max_connections ? config.max_connections : default_max_http_connections();
  state->core->task = rt::spawn(executor, run_server(std::move(acceptor), state, stop_rx, max_connections));
  logger()->info("MCP Streamable HTTP server listening on loopback addr={}", endpoint_text(bound));
  return McpHttpHandle(std::move(state));
}

}  // namespace quarrin::mcp

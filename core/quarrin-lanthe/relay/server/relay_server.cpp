#include "quarrin/lanthe/relay/relay_server.hpp"

#include <gnutls/crypto.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "quarrin/lanthe/relay/wss.hpp"
#include "quarrin/runtime/task.hpp"

namespace quarrin::lanthe {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint8_t kBind[4] = {0x2E, 0xD4, 0x7A, 0x19};
constexpr std::uint8_t kUnbind[4] = {0x2E, 0xD4, 0x7A, 0x1A};
constexpr std::uint8_t kChallenge[4] = {0x2E, 0xD4, 0x7A, 0x1B};
constexpr std::uint8_t kAnswer[4] = {0x2E, 0xD4, 0x7A, 0x1C};
constexpr std::uint8_t kBound[6] = {0x2E, 0xD4, 0x7A, 0x91, 0x00, 0x01};
constexpr std::uint8_t kPairMagic[4] = {0x31, 0xE7, 0x59, 0x82};

SocketAddress to_address(const tcp::endpoint& ep) {
  return *SocketAddress::from_sockaddr(ep.data(), static_cast<socklen_t>(ep.size()));
}
SocketAddress to_address(const udp::endpoint& ep) {
  return *SocketAddress::from_sockaddr(ep.data(), static_cast<socklen_t>(ep.size()));
}
template <class Endpoint>
Endpoint to_endpoint(const SocketAddress& a) {
  Endpoint ep;
  std::memcpy(ep.data(), a.data(), a.size());
  ep.resize(a.size());
  return ep;
}
}  // namespace

struct RelayServer::Impl : std::enable_shared_from_this<RelayServer::Impl> {
  rt::any_executor ex;
  RelayServerOptions options;
  tcp::acceptor acceptor;
  udp::socket udp_socket;
  SocketAddress tcp_addr;
  SocketAddress udp_addr;
  mutable std::mutex mu;
  std::vector<std::string> log;
  struct Waiting {
    std::shared_ptr<tcp::socket> socket;
    bool binary = false;  // asked with the binary pairing: told "OK" once paired
  };
  std::map<std::string, Waiting> waiting;                      // by token
  std::map<std::string, std::array<std::uint8_t, 8>> cookies;  // by member address
  std::map<std::string, std::set<std::string>> members;        // token -> member addresses
  std::map<std::string, std::string> member_token;             // address -> token
  std::map<std::string, SocketAddress> addresses;
  rt::TaskSet tasks;
  bool stopped = false;

  Impl(rt::any_executor e, RelayServerOptions o)
      : ex(std::move(e)), options(o), acceptor(ex), udp_socket(ex), tasks(ex) {}

  void note(std::string line) {
    std::lock_guard lock(mu);
    log.push_back(std::move(line));
  }

  // --- TCP relay ---------------------------------------------------------------------------

  // A socket is closed by the loop that waits on it, on that loop's strand, however the loop ends:
  // closed from another thread while the abort cancels its wait, it would race Asio's reactor.
  template <class Socket>
  struct CloseOnExit {
    Socket& socket;
    ~CloseOnExit() {
      boost::system::error_code ignored;
      socket.close(ignored);
    }
  };

  rt::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    CloseOnExit<tcp::acceptor> closing{acceptor};
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      auto shared = std::make_shared<tcp::socket>(std::move(socket));
      tasks.spawn(serve(shared));
    }
  }

  rt::awaitable<std::optional<std::string>> read_line_header(tcp::socket& s) {
    std::string header;
    while (header.size() < 8192 && !header.ends_with("\r\n\r\n")) {
      char c = 0;
      auto [ec, n] = co_await asio::async_read(s, asio::buffer(&c, 1), kTuple);
      if (ec || n != 1) co_return std::nullopt;
      header += c;
    }
    if (!header.ends_with("\r\n\r\n")) co_return std::nullopt;
    co_return header;
  }

  rt::awaitable<void> refuse(tcp::socket& s, std::string why) {
    note("refused " + why);
    const std::string answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(answer), kTuple);
  }

  rt::awaitable<void> serve(std::shared_ptr<tcp::socket> s) {
    auto self = shared_from_this();
    std::array<std::uint8_t, 4> first{};
    auto [ec, n] = co_await asio::async_read(*s, asio::buffer(first), kTuple);
    if (ec) co_return;
    std::string token;
    if (std::memcmp(first.data(), kPairMagic, 4) == 0) {
      std::uint8_t len = 0;
      auto [e1, n1] = co_await asio::async_read(*s, asio::buffer(&len, 1), kTuple);
      if (e1) co_return;
      token.resize(len);
      auto [e2, n2] = co_await asio::async_read(*s, asio::buffer(token.data(), token.size()), kTuple);
      if (e2) co_return;
      note("binary " + token);
    } else {
      auto rest = co_await read_line_header(*s);
      if (!rest) co_return;
      const std::string header = std::string(first.begin(), first.end()) + *rest;
      const std::string line = header.substr(0, header.find("\r\n"));
      // "GET <base>/<token> HTTP/1.1"
      const auto sp1 = line.find(' ');
      const auto sp2 = line.rfind(' ');
      if (!line.starts_with("GET ") || sp2 == sp1) {
        co_await refuse(*s, "request line");
        co_return;
      }
      const std::string path = line.substr(sp1 + 1, sp2 - sp1 - 1);
      token = path.substr(path.rfind('/') + 1);
      std::string key;
      std::size_t pos = header.find("\r\n") + 2;
      while (pos < header.size()) {
        const auto end = header.find("\r\n", pos);
        const std::string l = header.substr(pos, end - pos);
        pos = end + 2;
        const auto colon = l.find(':');
        if (colon == std::string::npos) continue;
        std::string name = l.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == "sec-websocket-key") {
          key = l.substr(colon + 1);
          while (!key.empty() && key.front() == ' ') key.erase(0, 1);
        }
      }
      bool token_ok = true;
      try {
        token = validate_relay_session_token(token);
      } catch (const std::exception&) {
        token_ok = false;
      }
      if (!token_ok) {
        co_await refuse(*s, "token");
        co_return;
      }
      if (key.empty()) {
        co_await refuse(*s, "key");
        co_return;
      }
      note("ws " + token);
      const std::string answer =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " +
          compute_websocket_accept(key) + "\r\n\r\n";
      auto [we, wn] = co_await asio::async_write(*s, asio::buffer(answer), kTuple);
      if (we) co_return;
    }
    const bool binary = std::memcmp(first.data(), kPairMagic, 4) == 0;
    std::optional<Waiting> partner;
    {
      std::lock_guard lock(mu);
      auto it = waiting.find(token);
      if (it == waiting.end()) {
        waiting[token] = Waiting{s, binary};
      } else {
        partner = it->second;
        waiting.erase(it);
      }
    }
    if (!partner) co_return;  // the socket waits in the map for its partner
    note("paired " + token);
    // Each side is answered in its own handshake: "OK" only to a binary pairing (an upgraded side
    // had its 101 already), so the two modes pair with each other too.
    const char ok[2] = {'O', 'K'};
    if (partner->binary) co_await asio::async_write(*partner->socket, asio::buffer(ok, 2), kTuple);
    if (binary) co_await asio::async_write(*s, asio::buffer(ok, 2), kTuple);
    tasks.spawn(copy(partner->socket, s));
    tasks.spawn(copy(s, partner->socket));
  }

  static rt::awaitable<void> copy(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), kTuple);
      if (ec || n == 0) break;
      auto [we, wn] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), kTuple);
      if (we) break;
    }
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  // --- UDP relay ---------------------------------------------------------------------------

  void send_to(std::span<const std::uint8_t> bytes, const udp::endpoint& to) {
    boost::system::error_code ignored;
    udp_socket.send_to(asio::buffer(bytes.data(), bytes.size()), to, 0, ignored);
  }

  rt::awaitable<void> udp_loop() {
    auto self = shared_from_this();
    CloseOnExit<udp::socket> closing{udp_socket};
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await udp_socket.async_receive_from(asio::buffer(buf), from, kTuple);
      if (ec == asio::error::operation_aborted || (ec && stopped)) co_return;
      if (ec) continue;
      handle_datagram(std::span<const std::uint8_t>(buf.data(), n), from);
    }
  }

  void handle_datagram(std::span<const std::uint8_t> d, const udp::endpoint& from) {
    const SocketAddress src = to_address(from);
    const std::string key = src.to_string();
    const auto is = [&](const std::uint8_t(&magic)[4]) {
      return d.size() >= 6 && std::memcmp(d.data(), magic, 4) == 0;
    };
    const auto token_of = [&]() -> std::optional<std::string> {
      const std::size_t len = d[4];
      if (len == 0 || d.size() < 5 + len + 1) return std::nullopt;
      return std::string(d.begin() + 5, d.begin() + 5 + static_cast<std::ptrdiff_t>(len));
    };
    if (is(kBind)) {
      auto token = token_of();
      if (!token) return;
      bool member = false;
      {
        std::lock_guard lock(mu);
        member = member_token.contains(key);
      }
      if (member || !options.udp_challenge) {
        if (!member) add_member(*token, src);
        send_to(kBound, from);
        return;
      }
      std::array<std::uint8_t, 8> cookie{};
      gnutls_rnd(GNUTLS_RND_NONCE, cookie.data(), cookie.size());
      {
        std::lock_guard lock(mu);
        cookies[key] = cookie;
      }
      std::vector<std::uint8_t> challenge(kChallenge, kChallenge + 4);
      challenge.insert(challenge.end(), cookie.begin(), cookie.end());
      challenge.push_back(1);
      note("challenge " + key);
      send_to(challenge, from);
      return;
    }
    if (is(kAnswer)) {
      auto token = token_of();
      if (!token) return;
      const std::size_t at = 5 + token->size() + 1;
      if (d.size() < at + 8) return;
      bool ok = false;
      {
        std::lock_guard lock(mu);
        auto it = cookies.find(key);
        ok = it != cookies.end() && std::memcmp(it->second.data(), d.data() + at, 8) == 0;
        if (ok) cookies.erase(it);
      }
      if (!ok) return;
      add_member(*token, src);
      send_to(kBound, from);
      return;
    }
    if (is(kUnbind)) {
      auto token = token_of();
      if (!token) return;
      {
        std::lock_guard lock(mu);
        members[*token].erase(key);
        member_token.erase(key);
      }
      note("unbind " + *token + " " + key);
      return;
    }
    // Anything else from a member goes to the other member of its token.
    std::optional<SocketAddress> to;
    {
      std::lock_guard lock(mu);
      auto it = member_token.find(key);
      if (it == member_token.end()) return;
      for (const auto& other : members[it->second])
        if (other != key) to = addresses.at(other);
    }
    if (to) send_to(d, to_endpoint<udp::endpoint>(*to));
  }

  void add_member(const std::string& token, const SocketAddress& src) {
    const std::string key = src.to_string();
    {
      std::lock_guard lock(mu);
      members[token].insert(key);
      member_token[key] = token;
      addresses.insert_or_assign(key, src);
    }
    note("bound " + token + " " + key);
  }
};

std::shared_ptr<RelayServer> RelayServer::start(const rt::any_executor& ex, RelayServerOptions options) {
  auto impl = std::make_shared<Impl>(ex, options);
  const auto tcp_ep = to_endpoint<tcp::endpoint>(options.tcp_bind);
  impl->acceptor.open(tcp_ep.protocol());
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl->acceptor.bind(tcp_ep);
  impl->acceptor.listen();
  impl->tcp_addr = to_address(impl->acceptor.local_endpoint());
  const auto udp_ep = to_endpoint<udp::endpoint>(options.udp_bind);
  impl->udp_socket.open(udp_ep.protocol());
  impl->udp_socket.bind(udp_ep);
  impl->udp_addr = to_address(impl->udp_socket.local_endpoint());
  impl->tasks.spawn(impl->accept_loop());
  impl->tasks.spawn(impl->udp_loop());
  return std::make_shared<RelayServer>(impl);
}

RelayServer::~RelayServer() { stop(); }

SocketAddress RelayServer::tcp_address() const { return impl_->tcp_addr; }
SocketAddress RelayServer::udp_address() const { return impl_->udp_addr; }

std::vector<std::string> RelayServer::events() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

void RelayServer::stop() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->waiting.clear();
  }
  // The loops close their sockets as they end.
  impl_->tasks.abort_all();
}

}  // namespace quarrin::lanthe

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cstring>
#include <mutex>

#include "quarrin/lanthe/error.hpp"
#include "quarrin/lanthe/relay/stream.hpp"

namespace quarrin::lanthe {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

void throw_if_aborted(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

class TcpRelayStream final : public RelayStream {
 public:
  TcpRelayStream(const rt::any_executor& ex, int fd) : socket_(ex) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
    if (auto a = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&peer), len)) remote_ = *a;
    socket_.assign(peer.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd);
  }

  rt::awaitable<std::size_t> read_some(std::span<std::uint8_t> out) override {
    if (out.empty()) co_return 0;
    auto [ec, n] =
        co_await socket_.async_read_some(asio::buffer(out.data(), out.size()), asio::as_tuple(asio::use_awaitable));
    throw_if_aborted(ec);
    if (ec == asio::error::eof) co_return 0;
    if (ec) throw TransportError::io(std::error_code(ec.value(), std::system_category()));
    co_return n;
  }

  rt::awaitable<void> write(std::span<const std::uint8_t> bytes) override {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                                              asio::as_tuple(asio::use_awaitable));
    throw_if_aborted(ec);
    if (ec) throw TransportError::io(std::error_code(ec.value(), std::system_category()));
  }

  rt::awaitable<void> flush() override { co_return; }

  rt::awaitable<void> shutdown() override {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    co_return;
  }

  void close() override {
    std::lock_guard lock(close_mu_);
    boost::system::error_code ec;
    // Shutting both directions wakes a waiting read or write without racing them for the fd.
    ::shutdown(socket_.native_handle(), SHUT_RDWR);
    (void)ec;
  }

  SocketAddress remote_address() const override { return remote_; }

 private:
  tcp::socket socket_;
  SocketAddress remote_;
  std::mutex close_mu_;
};

}  // namespace

rt::awaitable<bool> read_exact(RelayStream& stream, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const std::size_t n = co_await stream.read_some(out.subspan(got));
    if (n == 0) co_return false;
    got += n;
  }
  co_return true;
}

rt::awaitable<void> write_flush(RelayStream& stream, std::span<const std::uint8_t> bytes) {
  co_await stream.write(bytes);
  co_await stream.flush();
}

std::unique_ptr<RelayStream> tcp_relay_stream(const rt::any_executor& ex, int fd) {
  return std::make_unique<TcpRelayStream>(ex, fd);
}

void configure_tcp_relay_stream(int fd) {
  const int one = 1;
  const int buffer = 2 * 1024 * 1024;
  const int idle = 30;
  const int interval = 10;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

rt::awaitable<std::unique_ptr<RelayStream>> connect_tcp_socket_buffered(const rt::any_executor& ex,
                                                                        SocketAddress address) {
  tcp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(address.is_v6() ? tcp::v6() : tcp::v4(), ec);
  if (ec) throw TransportError::io(std::error_code(ec.value(), std::system_category()));
  const int buffer = 2 * 1024 * 1024;
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  tcp::endpoint ep;
  std::memcpy(ep.data(), address.data(), address.size());
  ep.resize(address.size());
  auto [cec] = co_await socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  throw_if_aborted(cec);
  if (cec) throw TransportError::io(std::error_code(cec.value(), std::system_category()));
  configure_tcp_relay_stream(socket.native_handle());
  const int fd = socket.release();
  co_return tcp_relay_stream(ex, fd);
}

}  // namespace quarrin::lanthe

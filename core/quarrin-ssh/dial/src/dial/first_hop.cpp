// The first hop's stream, and the pump that bridges a peer stream to a socketpair for libssh.
#include <sys/socket.h>

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "quarrin/runtime/race.hpp"
#include "quarrin/base/log.hpp"
#include "quarrin/base/person_text.hpp"
#include "quarrin/protocol/models/hosts.hpp"
#include "quarrin/runtime/task.hpp"
#include "quarrin/ssh/first_hop.hpp"
#include "quarrin/ssh/proxy.hpp"
#include "ssh_fail.hpp"

namespace quarrin::ssh {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using LocalSocket = asio::local::stream_protocol::socket;

// Opens the stream for the first hop and hands it out as a plain descriptor. Ordinary proxy types
// go through dial_tcp_with_options and need no pump. For Brisle, a connector yields an
// AsyncStream, and bridge_stream joins it to one end of a socketpair while the other end goes to
// the caller. Two copy loops run in one background task, each reusing a single buffer of this
// size, and the StreamPump returned beside the descriptor observes or stops that task.
constexpr std::size_t kPumpChunk = 64 * 1024;

using detail::fail;

rt::awaitable<void> stream_to_socket(AsyncStream& stream, LocalSocket& socket) {
  std::vector<std::byte> buffer(kPumpChunk);
  while (true) {
    const std::size_t n = co_await stream.read_some(buffer);
    // A read of zero bytes is the end of the peer stream. Just the sending side of the socket is
    // shut down, so the reader of the other end sees end of file while data in the opposite
    // direction can still drain.
    if (n == 0) {
      boost::system::error_code ignored;
      socket.shutdown(LocalSocket::shutdown_send, ignored);
      co_return;
    }
    // The whole chunk is written before the next read, so a slow reader holds back the peer stream
    // instead of letting data pile up in memory.
    co_await asio::async_write(socket, asio::buffer(buffer.data(), n), asio::use_awaitable);
  }
}

rt::awaitable<void> socket_to_stream(AsyncStream& stream, LocalSocket& socket) {
  std::vector<std::byte> buffer(kPumpChunk);
  while (true) {
    // as_tuple returns the error as a value, which lets end of file be handled as a normal finish
    // here while other errors are thrown below.
    auto r = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    const boost::system::error_code ec = std::get<0>(r);
    if (ec == asio::error::eof) {
      co_await stream.shutdown();
      co_return;
    }
    if (ec) throw boost::system::system_error(ec);
    std::span<const std::byte> rest(buffer.data(), std::get<1>(r));
    while (!rest.empty()) {
      const std::size_t written = co_await stream.write_some(rest);
      // A stream may accept part of the data, so the loop moves on by what was written. Zero
      // progress is turned into an error, since the loop would otherwise spin forever.
      if (written == 0) throw boost::system::system_error(asio::error::broken_pipe);
      rest = rest.subspan(written);
    }
    // Flushes after each chunk so that a stream which buffers does not hold back a few typed bytes
    // while this loop waits for more input.
    co_await stream.flush();
  }
}

rt::awaitable<void> run_pump(std::unique_ptr<AsyncStream> stream, LocalSocket socket) {
  try {
    // The && operator waits for both directions, so one side finishing early does not cut off the
    // other. If either loop throws, its sibling is cancelled and the error arrives in the handler
    // below. Stream and socket are owned by this coroutine's frame and so outlive both loops.
    co_await (stream_to_socket(*stream, socket) && socket_to_stream(*stream, socket));
  } catch (const std::exception& e) {
    static const auto logger = log::get("quarrin_ssh::proxy");
    logger->debug("peer stream pump ended error={}", e.what());
  }
  // Reached after success and failure alike. Closing this end is how the holder of the other
  // descriptor learns that the pump has ended.
  boost::system::error_code ignored;
  socket.shutdown(LocalSocket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace

struct StreamPump::Impl {
  rt::ScopedTask<void> task;
};

// The special members are defaulted here, below Impl, where the type they may have to destroy is
// complete.
StreamPump::StreamPump() noexcept = default;
StreamPump::StreamPump(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
StreamPump::StreamPump(StreamPump&&) noexcept = default;
StreamPump& StreamPump::operator=(StreamPump&&) noexcept = default;
StreamPump::~StreamPump() = default;

// False for a pump without a task, which is what a directly dialled TCP connection carries.
bool StreamPump::running() const noexcept { return impl_ && !impl_->task.is_finished(); }

// Asks the task to end but does not await it; use wait() afterwards when the task must be
// finished.
void StreamPump::stop() noexcept {
  if (impl_) impl_->task.abort();
}

rt::awaitable<void> StreamPump::wait() const {
  if (!impl_) co_return;
  // The result of the join is dropped, because run_pump has already logged its own failure.
  auto joined = co_await impl_->task.join();
  (void)joined;
}

std::pair<OwnedFd, StreamPump> bridge_stream(const rt::any_executor& executor, std::unique_ptr<AsyncStream> stream) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    throw SshException(SshError::io(std::error_code(errno, std::system_category())));
  // Both ends get an owner at once, so a throw in any later step closes them.
  OwnedFd ssh_end(ends[0]), pump_end(ends[1]);
  LocalSocket socket(executor);
  // If assign throws, pump_end still owns the descriptor and closes it. Releasing before the
  // assign would leak it in that case.
  socket.assign(asio::local::stream_protocol(), pump_end.get());
  pump_end.release();  // the socket owns it now
  auto impl = std::make_unique<StreamPump::Impl>();
  impl->task = rt::spawn_scoped(executor, run_pump(std::move(stream), std::move(socket)));
  return {std::move(ssh_end), StreamPump(std::move(impl))};
}

rt::awaitable<DialedStream> open_first_hop(const protocol::Host& host, FirstHopOptions options) {
  DialedStream out;
  if (host.proxy_type != protocol::ProxyType::Brisle) {
    out.fd = co_await dial_tcp_with_options(host.hostname, host.port, host.proxy_type, host.proxy_addr,
                                            options.deadline, options.cancel, options.on_stage, options.bulk,
                                            std::move(options.proxy_password));
    co_return out;
  }

  if (!options.stream_connector)
    fail(SshError::proxy_failed(text::both("Brisle P2P stream connector is not configured on ConnectOptions",
                                           "ConnectOptions 中没有设置 Brisle P2P 流连接器")));
  const std::string where = fmt::format("{}:{}", host.hostname, host.port);
  const text::PersonText label = text::both("Brisle P2P tunnel to " + where, "到 " + where + " 的 Brisle P2P 隧道");
  const text::PersonText cancelled = text::both(" cancelled", "已取消");
  const text::PersonText timed_out = text::both(" timed out", "超时");
  // Checked before the connector is asked, so a dial that is already cancelled or late starts no
  // tunnel. Cancellation is tested first and wins when both apply.
  if (options.cancel.is_cancelled()) fail(SshError::cancelled(label + cancelled));
  if (rt::Clock::now() >= options.deadline) fail(SshError::timeout(label + timed_out));

  auto opening = options.stream_connector->open_stream(host.proxy_addr, host.hostname, host.port, host, options.cancel,
                                                       options.on_stage);
  // The connector receives the token itself, but the race also enforces the deadline and the
  // cancellation if the connector is slow to react.
  auto opened = co_await rt::race(std::move(opening), options.deadline, options.cancel);
  if (opened.end == rt::RaceEnd::Cancelled) fail(SshError::cancelled(label + cancelled));
  if (opened.end == rt::RaceEnd::TimedOut) fail(SshError::timeout(label + timed_out));
  // The race can complete with a null stream; it is rejected here because run_pump dereferences
  // the stream unconditionally.
  if (!*opened.value)
    fail(SshError::proxy_failed(label +
                                text::both(" failed: the connector returned no stream", "失败：连接器没有返回数据流")));

  // The pump runs on the executor of the coroutine that dials, so that executor must keep running
  // for as long as the descriptor is used.
  const rt::any_executor executor = co_await asio::this_coro::executor;
  auto bridged = bridge_stream(executor, std::move(*opened.value));
  out.fd = std::move(bridged.first);
  out.pump = std::move(bridged.second);
  co_return out;
}

}  // namespace quarrin::ssh

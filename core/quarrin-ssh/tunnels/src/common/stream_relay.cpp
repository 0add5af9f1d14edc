#include "common/stream_relay.hpp"

#include <atomic>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "quarrin/runtime/sync.hpp"
#include "quarrin/runtime/task.hpp"
#include "quarrin/runtime/time.hpp"

namespace quarrin::ssh::tunnels {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::size_t kBuffer = 64 * 1024;
constexpr auto kShutdownLimit = std::chrono::milliseconds(500);

class TcpStream final : public AsyncStream {
 public:
  explicit TcpStream(tcp::socket socket) : socket_(std::move(socket)) {}
  rt::awaitable<std::size_t> read_some(std::span<std::byte> buffer) override {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return 0;
    if (ec) throw boost::system::system_error(ec);
    co_return n;
  }
  rt::awaitable<std::size_t> write_some(std::span<const std::byte> data) override {
    co_return co_await socket_.async_write_some(asio::buffer(data.data(), data.size()), asio::use_awaitable);
  }
  rt::awaitable<void> flush() override { co_return; }
  rt::awaitable<void> shutdown() override {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
  }

 private:
  tcp::socket socket_;
};

struct Pair {
  rt::CancellationToken cancel;
  rt::Notify ended;
  std::atomic<int> done{0};
};

rt::awaitable<void> write_all(AsyncStream& to, std::span<const std::byte> data) {
  while (!data.empty()) {
    const std::size_t n = co_await to.write_some(data);
    if (n == 0) throw boost::system::system_error(asio::error::broken_pipe);
    data = data.subspan(n);
  }
  co_await to.flush();
}

rt::awaitable<void> shutdown_writer(AsyncStream& to, rt::CancellationToken cancel) {
  try {
    (void)co_await rt::run_until_cancelled(cancel, rt::timeout(kShutdownLimit, to.shutdown()));
  } catch (const std::exception&) {
  }
}

// Owns its two streams together with the other direction: the task that started the pair may be
// aborted and gone while this one still unwinds through them (a read cut short ends in a shutdown
// of the writer). The pair's cancellation ends a read or write in progress through the abort that
// always follows it (relay_streams): a race against the token for every chunk cost two child
// coroutines and a cancellation hook each.
rt::awaitable<void> copy_direction(std::shared_ptr<AsyncStream> from_owned, std::shared_ptr<AsyncStream> to_owned,
                                   bool outbound, std::shared_ptr<RelayCounters> counters, std::shared_ptr<Pair> pair) {
  AsyncStream& from = *from_owned;
  AsyncStream& to = *to_owned;
  std::vector<std::byte> buffer(kBuffer);
  while (!pair->cancel.is_cancelled()) {
    std::size_t n = 0;
    bool failed = false;
    try {
      n = co_await from.read_some(buffer);
    } catch (const std::exception&) {
      failed = true;
    }
    if (pair->cancel.is_cancelled()) break;
    if (failed || n == 0) {
      co_await shutdown_writer(to, pair->cancel);
      if (failed) pair->cancel.cancel();
      break;
    }
    try {
      co_await write_all(to, {buffer.data(), n});
    } catch (const std::exception&) {
      pair->cancel.cancel();
      break;
    }
    if (counters) outbound ? counters->sent(n) : counters->received(n);
  }
  pair->done.fetch_add(1);
  pair->ended.notify_one();
}

}  // namespace

std::unique_ptr<AsyncStream> tcp_stream(tcp::socket socket) { return std::make_unique<TcpStream>(std::move(socket)); }

rt::awaitable<void> relay_streams(std::shared_ptr<AsyncStream> client, std::shared_ptr<AsyncStream> upstream,
                                  std::shared_ptr<RelayCounters> counters, rt::CancellationToken cancel,
                                  std::optional<std::chrono::milliseconds> drain_grace) {
  // One direction reads a socket the other writes to, and a socket is not safe to use from two
  // threads at once: on a runtime of several threads both directions run on one strand.
  const asio::any_io_executor ex = asio::make_strand(co_await asio::this_coro::executor);
  auto pair = std::make_shared<Pair>();
  pair->cancel = cancel.child_token();
  auto tx = rt::spawn_scoped(ex, copy_direction(client, upstream, true, counters, pair));
  auto rx = rt::spawn_scoped(ex, copy_direction(upstream, client, false, counters, pair));
  // The first direction to end (or the pair's cancellation)...
  (void)co_await rt::run_until_cancelled(pair->cancel, pair->ended.notified());
  // ... and the other, within the grace when there is one.
  if (pair->done.load() < 2 && !pair->cancel.is_cancelled()) {
    auto second = [pair]() -> rt::awaitable<void> {
      while (pair->done.load() < 2) co_await pair->ended.notified();
    };
    if (drain_grace) {
      (void)co_await rt::run_until_cancelled(pair->cancel, rt::timeout(*drain_grace, second()));
    } else {
      (void)co_await rt::run_until_cancelled(pair->cancel, second());
    }
  }
  // Aborted anywhere in here, this task gives up waiting: `tx` and `rx` are aborted as they go out
  // of scope and end after it, still holding the streams.
  pair->cancel.cancel();
  tx.abort();
  rx.abort();
  (void)co_await tx.join();
  (void)co_await rx.join();
}

}  // namespace quarrin::ssh::tunnels

// Decoding a stream of 64 KiB terminal-output frames from a socket, against reading the same
// bytes with plain read() calls and against memcpy of the same bytes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "quarrin/protocol/frame_io.hpp"
#include "ratio_main.hpp"

namespace asio = boost::asio;
using namespace quarrin::protocol;

namespace {

constexpr std::size_t kPayload = 64 * 1024;
constexpr int kFrames = 512;  // 32 MiB per iteration

// The result is 512 copies of one encoded header plus 65,536 'x' bytes, so it is 512 headers
// longer than the 32 MiB of payload.
std::vector<std::uint8_t> make_stream() {
  std::vector<std::uint8_t> s;
  std::vector<std::uint8_t> payload(kPayload, 'x');
  for (int i = 0; i < kFrames; ++i) {
    auto h = FrameHeader{FrameType::PtyOutput, 0, 1, kPayload}.encode();
    s.insert(s.end(), h.begin(), h.end());
    s.insert(s.end(), payload.begin(), payload.end());
  }
  return s;
}

// The static is built on the first call and only read afterwards, so the feeder threads can share
// it. Each benchmark calls this before its timed loop, which keeps the building out of the
// figures.
const std::vector<std::uint8_t>& stream_bytes() {
  static auto s = make_stream();
  return s;
}

// Writes the stream into fd from another thread.
std::thread feeder(int fd) {
  // The thread owns fd: closing it at the end is what gives the reading side its end of stream.
  return std::thread([fd] {
    const auto& s = stream_bytes();
    std::size_t off = 0;
    while (off < s.size()) {
      // A socket write may accept only part of the data, so off marks where the next one resumes.
      ssize_t n = ::write(fd, s.data() + off, s.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
}

void BM_memcpy(benchmark::State& state) {
  const auto& s = stream_bytes();
  std::vector<std::uint8_t> dst(s.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), s.data(), s.size());
    // These two calls keep the compiler from dropping a copy whose result is never read.
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

void BM_socket_raw_read(benchmark::State& state) {
  const auto& s = stream_bytes();
  // The buffer has room for one whole frame, but a read may return any part of the stream and pays
  // no heed to frame borders.
  std::vector<std::uint8_t> buf(kPayload + FRAME_HEADER_LEN);
  for (auto _ : state) {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    auto t = feeder(fds[0]);
    std::size_t total = 0;
    for (;;) {
      ssize_t n = ::read(fds[1], buf.data(), buf.size());
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
    t.join();
    ::close(fds[1]);
    if (total != s.size()) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

void BM_socket_frame_reader(benchmark::State& state) {
  const auto& s = stream_bytes();
  for (auto _ : state) {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    auto t = feeder(fds[0]);
    asio::io_context io;
    // The socket takes over fds[1] and closes it when destroyed, so this benchmark has no close of
    // its own.
    asio::local::stream_protocol::socket sock(io, asio::local::stream_protocol(), fds[1]);
    int frames = 0;
    // The lambda captures nothing and gets sock and frames by reference; both outlive io.run(), so
    // the coroutine never refers to a destroyed closure.
    asio::co_spawn(
        io,
        [](asio::local::stream_protocol::socket& so, int& n) -> asio::awaitable<void> {
          FrameReader<asio::local::stream_protocol::socket> r(so);
          while (auto f = co_await r.read_frame()) {
            benchmark::DoNotOptimize(f->payload.data());
            ++n;
          }
        }(sock, frames),
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    // This returns once the coroutine has finished, so frames is final when it is compared below.
    io.run();
    t.join();
    if (frames != kFrames) state.SkipWithError("frame count");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

// Wall-clock time also covers waiting for the feeder thread, which the main thread's CPU time
// would miss. It adds the "/real_time" suffix to the names used in main.
BENCHMARK(BM_memcpy)->UseRealTime();
BENCHMARK(BM_socket_raw_read)->UseRealTime();
BENCHMARK(BM_socket_frame_reader)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return quarrin::bench::run(argc, argv,
                             {{"BM_socket_frame_reader/real_time", "BM_socket_raw_read/real_time"},
                              {"BM_socket_frame_reader/real_time", "BM_memcpy/real_time"}});
}

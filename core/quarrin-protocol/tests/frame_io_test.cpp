#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "quarrin/protocol/frame_io.hpp"

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using namespace quarrin::protocol;

namespace {

// Runs `body` to completion on a fresh io_context; rethrows what it throws.
template <class F>
void run(F&& body) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, std::forward<F>(body)(io), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

struct Pair {
  Socket a, b;
  explicit Pair(asio::io_context& io) : a(io), b(io) { asio::local::connect_pair(a, b); }
};

std::vector<std::uint8_t> raw_header(std::uint8_t type, std::uint32_t len) {
  auto h = FrameHeader{FrameType::RpcReq, 0, 0, len}.encode();
  h[2] = type;
  return {h.begin(), h.end()};
}

TEST(FrameIo, RoundTripsEveryTypeOverASocketPair) {
  run([](asio::io_context& io) -> asio::awaitable<void> {
    Pair p(io);
    std::vector<Frame> sent;
    for (auto t : {FrameType::RpcReq, FrameType::RpcResp, FrameType::RpcEvent, FrameType::PtyInput,
                   FrameType::PtyOutput, FrameType::PtyResize}) {
      sent.push_back(Frame{t, 3, 0xDEADBEEF, Bytes::copy_from(std::string(static_cast<std::size_t>(t) * 1000, 'p'))});
      sent.push_back(Frame{t, 0, 1, {}});
    }
    sent.push_back(Frame{FrameType::PtyOutput, 0, 2, Bytes::copy_from(std::string(MAX_FRAME_PAYLOAD, 'm'))});
    // The writer runs concurrently: a 4 MiB frame does not fit in the socket buffer.
    asio::co_spawn(
        io,
        [](Socket& s, std::vector<Frame> frames) -> asio::awaitable<void> {
          for (const auto& f : frames) co_await write_frame(s, f);
          s.shutdown(Socket::shutdown_send);
        }(p.a, sent),
        asio::detached);
    FrameReader<Socket> reader(p.b);
    for (const auto& want : sent) {
      auto got = co_await reader.read_frame();
      EXPECT_TRUE(got);
      if (!got) co_return;
      EXPECT_EQ(got->frame_type, want.frame_type);
      EXPECT_EQ(got->flags, want.flags);
      EXPECT_EQ(got->session_id, want.session_id);
      EXPECT_TRUE(got->payload == want.payload);
    }
    EXPECT_FALSE(co_await reader.read_frame()) << "clean end of stream";
  });
}

TEST(FrameIo, OversizedHeaderFailsWithoutWaitingForPayload) {
  run([](asio::io_context& io) -> asio::awaitable<void> {
    Pair p(io);
    // No payload follows: a reader that tried to read it would wait forever.
    co_await asio::async_write(p.a, asio::buffer(raw_header(0x01, MAX_FRAME_PAYLOAD + 1)), asio::use_awaitable);
    FrameReader<Socket> reader(p.b);
    try {
      co_await reader.read_frame();
      ADD_FAILURE() << "expected an error";
    } catch (const FrameError& e) {
      EXPECT_EQ(e.kind(), FrameError::Kind::PayloadTooLarge);
      EXPECT_STREQ(e.what(), "frame payload too large: 4194305 bytes (max 4194304)");
    }
  });
}

TEST(FrameIo, TruncationInHeaderIsEndOfStreamInPayloadIsAnError) {
  run([](asio::io_context& io) -> asio::awaitable<void> {
    {
      Pair p(io);
      auto h = raw_header(0x01, 10);
      co_await asio::async_write(p.a, asio::buffer(h.data(), 5), asio::use_awaitable);
      p.a.close();
      FrameReader<Socket> reader(p.b);
      EXPECT_FALSE(co_await reader.read_frame());
    }
    {
      Pair p(io);
      auto h = raw_header(0x11, 10);
      h.insert(h.end(), 5, 'x');
      co_await asio::async_write(p.a, asio::buffer(h), asio::use_awaitable);
      p.a.close();
      FrameReader<Socket> reader(p.b);
      try {
        co_await reader.read_frame();
        ADD_FAILURE() << "expected an error";
      } catch (const FrameError& e) {
        EXPECT_EQ(e.kind(), FrameError::Kind::Io);
        EXPECT_STREQ(e.what(), "I/O error: failed to fill whole buffer");
      }
    }
  });
}

// The idle limit's watch sleeps until a frame arrives part-way: frames that come whole never
// call it, a frame that waits for its rest calls it once, in its header or in its payload.
TEST(FrameIo, OnlyAFrameThatWaitsForItsRestIsReportedPartWay) {
  run([](asio::io_context& io) -> asio::awaitable<void> {
    Pair p(io);
    FrameReader<Socket> reader(p.b);
    int reported = 0;
    reader.on_part_way([&] {
      ++reported;
      EXPECT_TRUE(reader.in_frame());
    });
    auto whole = [&](std::uint32_t len) {
      auto bytes = raw_header(0x11, len);
      bytes.insert(bytes.end(), len, 'k');
      return bytes;
    };
    // Two keystroke frames in one write, then each alone.
    auto two = whole(1);
    const auto second = whole(3);
    two.insert(two.end(), second.begin(), second.end());
    co_await asio::async_write(p.a, asio::buffer(two), asio::use_awaitable);
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(co_await reader.read_frame());
    co_await asio::async_write(p.a, asio::buffer(whole(5)), asio::use_awaitable);
    EXPECT_TRUE(co_await reader.read_frame());
    EXPECT_EQ(reported, 0);

    // A header in two writes, then a payload in three: one report for the one frame.
    const auto split = whole(3000);
    auto feed = [](Socket& s, std::vector<std::uint8_t> bytes) -> asio::awaitable<void> {
      asio::steady_timer t(s.get_executor());
      const std::size_t cuts[] = {0, 7, 16, 1016, 2016, bytes.size()};
      for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
        co_await asio::async_write(s, asio::buffer(bytes.data() + cuts[i], cuts[i + 1] - cuts[i]), asio::use_awaitable);
        t.expires_after(std::chrono::milliseconds(20));
        co_await t.async_wait(asio::use_awaitable);
      }
    };
    asio::co_spawn(io, feed(p.a, split), asio::detached);
    auto got = co_await reader.read_frame();
    EXPECT_TRUE(got && got->payload.size() == 3000);
    EXPECT_EQ(reported, 1);
    EXPECT_FALSE(reader.in_frame());

    // The next frame that waits is reported again.
    asio::co_spawn(io, feed(p.a, whole(3000)), asio::detached);
    EXPECT_TRUE(co_await reader.read_frame());
    EXPECT_EQ(reported, 2);
  });
}

// A keystroke's way: frames that lie whole in the buffer are seen where they lie, without a copy,
// and wiped there once taken; a frame cut in its header waits (reported part-way once) and is
// then seen whole; read_frame() takes what peeking leaves, in order.
TEST(FrameIo, FramesWholeInTheBufferAreSeenInPlaceAndWipedOnceTaken) {
  run([](asio::io_context& io) -> asio::awaitable<void> {
    Pair p(io);
    FrameReader<Socket> reader(p.b);
    int reported = 0;
    reader.on_part_way([&] { ++reported; });
    auto whole = [&](std::uint8_t type, std::string_view payload) {
      auto bytes = raw_header(type, static_cast<std::uint32_t>(payload.size()));
      bytes.insert(bytes.end(), payload.begin(), payload.end());
      return bytes;
    };
    auto more = [&]() -> asio::awaitable<bool> {
      boost::system::error_code ec;
      const std::size_t n = co_await reader.wait_for_more(ec);
      co_return reader.more(n, ec);
    };

    auto two = whole(0x10, "a");
    const auto second = whole(0x10, "bcd");
    two.insert(two.end(), second.begin(), second.end());
    co_await asio::async_write(p.a, asio::buffer(two), asio::use_awaitable);
    EXPECT_FALSE(reader.peek_buffered());
    EXPECT_TRUE(co_await more());
    for (std::string_view want : {"a", "bcd"}) {
      auto seen = reader.peek_buffered();
      EXPECT_TRUE(seen);
      if (!seen) co_return;
      EXPECT_EQ(seen->header.frame_type, FrameType::PtyInput);
      const std::string_view got(reinterpret_cast<const char*>(seen->payload.data()), seen->payload.size());
      EXPECT_EQ(got, want);
      reader.drop_peeked();
      EXPECT_EQ(std::count(seen->payload.begin(), seen->payload.end(), 0), static_cast<long>(want.size()))
          << "a taken keystroke is wiped from the buffer";
    }
    EXPECT_FALSE(reader.holds_frame_start());

    // A header cut in two: waited for, reported once, then whole.
    const auto cut = whole(0x10, "ef");
    co_await asio::async_write(p.a, asio::buffer(cut.data(), 5), asio::use_awaitable);
    EXPECT_TRUE(co_await more());
    EXPECT_FALSE(reader.peek_buffered());
    EXPECT_FALSE(reader.holds_frame_start());
    co_await asio::async_write(p.a, asio::buffer(cut.data() + 5, cut.size() - 5), asio::use_awaitable);
    EXPECT_TRUE(co_await more());
    EXPECT_EQ(reported, 1);
    EXPECT_TRUE(reader.in_frame());
    EXPECT_TRUE(reader.peek_buffered());
    reader.drop_peeked();
    EXPECT_FALSE(reader.in_frame());

    // A request peeked and left is read_frame()'s, whole and once.
    co_await asio::async_write(p.a, asio::buffer(whole(0x01, "{}")), asio::use_awaitable);
    EXPECT_TRUE(co_await more());
    EXPECT_TRUE(reader.peek_buffered());
    auto request = co_await reader.read_frame();
    EXPECT_TRUE(request && request->frame_type == FrameType::RpcReq && request->payload.view() == "{}");
    EXPECT_FALSE(reader.holds_frame_start());
    p.a.close();
    EXPECT_FALSE(co_await more()) << "clean end of stream";
  });
}

TEST(FrameIo, OversizedWriteLeavesTheStreamUsable) {
  run([](asio::io_context& io) -> asio::awaitable<void> {
    Pair p(io);
    Frame big{FrameType::RpcResp, 0, 0, Bytes::copy_from(std::string(MAX_FRAME_PAYLOAD + 1, 'x'))};
    try {
      co_await write_frame(p.a, big);
      ADD_FAILURE() << "expected an error";
    } catch (const FrameError& e) {
      EXPECT_EQ(e.kind(), FrameError::Kind::PayloadTooLarge);
    }
    // A named frame: GCC 12 destroys brace-initialised temporaries inside co_await twice.
    Frame small{FrameType::RpcResp, 0, 0, Bytes::copy_from(std::string_view("ok"))};
    co_await write_frame(p.a, small);
    FrameReader<Socket> reader(p.b);
    auto f = co_await reader.read_frame();
    EXPECT_TRUE(f && f->payload.view() == "ok");
  });
}

}  // namespace

namespace {

// Fan-out: one frame written to several sockets goes out from the one shared payload buffer.
TEST(FrameIo, OneFrameToManyClientsSharesItsPayload) {
  run([](asio::io_context& io) -> asio::awaitable<void> {
    std::vector<std::unique_ptr<Pair>> clients;
    for (int i = 0; i < 4; ++i) clients.push_back(std::make_unique<Pair>(io));
    Frame frame{FrameType::PtyOutput, 0, 9, Bytes::copy_from(std::string(4096, 'o'))};
    const std::uint8_t* bytes = frame.payload.data();
    std::vector<Frame> queued(clients.size(), frame);  // what a hub's per-client queues hold
    EXPECT_EQ(frame.payload.use_count(), static_cast<long>(clients.size()) + 1);
    for (std::size_t i = 0; i < clients.size(); ++i) {
      EXPECT_EQ(queued[i].payload.data(), bytes) << "no per-client copy";
      co_await write_frame(clients[i]->a, queued[i]);
    }
    for (auto& c : clients) {
      FrameReader<Socket> reader(c->b);
      auto got = co_await reader.read_frame();
      EXPECT_TRUE(got && got->payload == frame.payload);
    }
  });
}

}  // namespace

// Frames through real descriptors: where payloads land, how input ends, how the writer numbers
// frames and when it breaks, and what the reader wipes.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quarrin/rdp/frame_io.hpp"

using namespace quarrin::rdp;

namespace {

// Builds only the header, so a test can announce a length that the payload does not match. The
// sequence number is fixed at 7 and the length is big-endian: 257 becomes 0, 0, 1, 1.
std::string header(std::uint8_t type, std::uint32_t length, std::uint8_t magic1 = 0x44) {
  std::uint8_t h[12] = {0x51, magic1, type, 0, 0, 0, 0, 7};
  h[8] = static_cast<std::uint8_t>(length >> 24);
  h[9] = static_cast<std::uint8_t>(length >> 16);
  h[10] = static_cast<std::uint8_t>(length >> 8);
  h[11] = static_cast<std::uint8_t>(length);
  return std::string(reinterpret_cast<char*>(h), 12);
}

std::string frame(std::uint8_t type, const std::string& payload) {
  return header(type, static_cast<std::uint32_t>(payload.size())) + payload;
}

// A descriptor that yields `bytes` and then end of input.
int input_fd(const std::string& bytes) {
  const int fd = memfd_create("frames", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // Writing left the offset at the end; without the rewind the reader would see no input.
  lseek(fd, 0, SEEK_SET);
  return fd;
}

struct Reader {
  explicit Reader(const std::string& bytes) : fd(input_fd(bytes)), r(std::make_unique<FrameReader>(fd)) {}
  ~Reader() {
    // The frame and the reader go before the descriptor is closed, so the reader never outlives
    // the descriptor it was given.
    f.clear();
    r.reset();
    close(fd);
  }
  // 1 for a frame, 0 for the end, -1 for a failure.
  int next() {
    const ReadResult result = r->read(f);
    return result.has_frame() ? 1 : result.kind == ReadResult::Kind::End ? 0 : -1;
  }
  // Must stay declared before r: members are initialised in declaration order, and r is built from
  // fd.
  int fd;
  std::unique_ptr<FrameReader> r;
  Frame f;
};

// Input may end cleanly only between frames; ending inside a header or payload is a failure. A
// frame with no payload still counts as a frame and must not be mistaken for the end.
TEST(RdpFrameIo, HowInputEnds) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<int> results;
  } cases[] = {
      {"nothing at all is a clean end", "", {0}},
      {"a frame then a clean end", frame(8, "12345678"), {1, 0}},
      {"five header bytes", header(8, 8).substr(0, 5), {-1}},
      {"a header without its payload", header(8, 8), {-1}},
      {"half a payload", header(1, 10) + "{\"ho", {-1}},
      {"wrong magic", header(8, 0, 0x45), {-1}},
      {"a length one above the limit", header(6, kMaxFramePayload + 1), {-1}},
      {"an empty payload", header(2, 0) + frame(8, "abcdefgh"), {1, 1, 0}},
  };
  // Each case gets a fresh reader, and the results are compared call by call, so the frames before
  // the ending are checked too.
  for (const auto& c : cases) {
    Reader reader(c.bytes);
    for (std::size_t i = 0; i < c.results.size(); ++i) EXPECT_EQ(reader.next(), c.results[i]) << c.what << " #" << i;
  }
}

// One Frame object is reused for all reads, so it also has to switch between inline and heap
// storage. The boundary is tested from both sides: 256 bytes stay inline, 257 go to the heap.
TEST(RdpFrameIo, PayloadsLandInlineOrOnTheHeapAndEndInAZeroByte) {
  const std::string big(kMaxFramePayload, 'x');
  Reader reader(frame(3, std::string(256, 'm')) + frame(3, std::string(257, 'm')) + frame(1, "{\"host\":1}") +
                frame(6, "ab") + frame(9, "abcd") + frame(6, big));
  ASSERT_EQ(reader.next(), 1);
  EXPECT_FALSE(reader.f.on_heap());
  EXPECT_EQ(reader.f.length(), 256u);
  ASSERT_EQ(reader.next(), 1);
  EXPECT_TRUE(reader.f.on_heap());
  // Connect requests and clipboard text never sit in the inline buffer, however small.
  ASSERT_EQ(reader.next(), 1);
  EXPECT_TRUE(reader.f.on_heap());
  ASSERT_EQ(reader.next(), 1);
  EXPECT_TRUE(reader.f.on_heap());
  ASSERT_EQ(reader.next(), 1);
  EXPECT_EQ(reader.f.length(), 4u);
  // Five bytes are compared because the literal carries its own zero byte after the four letters.
  EXPECT_EQ(std::memcmp(reader.f.data(), "abcd", 5), 0);  // with its terminator
  ASSERT_EQ(reader.next(), 1);                            // exactly the limit
  EXPECT_EQ(reader.f.length(), kMaxFramePayload);
  EXPECT_EQ(reader.f.data()[kMaxFramePayload], 0);
  EXPECT_EQ(std::memcmp(reader.f.data(), big.data(), big.size()), 0);
  EXPECT_EQ(reader.f.seq(), 7u);
  EXPECT_EQ(reader.next(), 0);
}

// The input is small and available at once, so the later frames can sit in the read-ahead while
// the first is being handed out. Both secrets must be gone from there once their frames were read.
TEST(RdpFrameIo, SecretPayloadsAreWipedFromTheReadAhead) {
  const std::string secret = "{\"password\":\"hunter2-canary\"}";
  Reader reader(frame(1, secret) + frame(6, "clipboard-canary") + frame(8, "12345678"));
  ASSERT_EQ(reader.next(), 1);
  ASSERT_EQ(reader.next(), 1);
  const auto ahead_bytes = reader.r->read_ahead_for_testing();
  const std::string ahead(reinterpret_cast<const char*>(ahead_bytes.data()), ahead_bytes.size());
  EXPECT_EQ(ahead.find("hunter2-canary"), std::string::npos);
  EXPECT_EQ(ahead.find("clipboard-canary"), std::string::npos);
  // Finding the unread ping also proves that the search looks at real buffered data; against an
  // empty buffer the two checks above would pass without meaning anything.
  EXPECT_NE(ahead.find("12345678"), std::string::npos);  // a ping is not wiped until the end
  ASSERT_EQ(reader.next(), 1);
  // Clearing wipes what ordinary reading leaves behind, here the ping.
  reader.r->clear();
  const auto after_bytes = reader.r->read_ahead_for_testing();
  const std::string after(reinterpret_cast<const char*>(after_bytes.data()), after_bytes.size());
  EXPECT_EQ(after.find("12345678"), std::string::npos);
}

// Two calls share nothing but the descriptor, so the first must consume exactly its own frame for
// the second to start at a header. That second frame announces three bytes and has two, hence the
// failure.
TEST(RdpFrameIo, TheUnbufferedReaderAgrees) {
  const int fd = input_fd(frame(8, "abcdefgh") + header(1, 3) + "{}");
  Frame f;
  EXPECT_TRUE(read_frame_unbuffered(fd, f).has_frame());
  EXPECT_EQ(f.type(), 8);
  EXPECT_EQ(read_frame_unbuffered(fd, f).kind, ReadResult::Kind::Failed);
  close(fd);
}

// Counts how often the reader asks, and answers stop from call number stop_at onwards. The
// callback captures this, so the object must outlive the read that uses it.
struct Calls {
  int count = 0;
  int stop_at = 0;
  StopCheck check() {
    return [this] { return ++count >= stop_at; };
  }
};

int outcome(const ReadResult& r) { return r.has_frame() ? 1 : r.kind == ReadResult::Kind::End ? 0 : -1; }

TEST(RdpFrameIo, TheAbortCallbackIsAskedWhileWaitingAndWhileBytesFlow) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  auto reader = std::make_unique<FrameReader>(p[0]);
  Frame f;
  // Nothing arrives: asked again after each wait, until it says stop (a clean end).
  Calls idle{0, 3};
  // The pipe is empty but its write end is open, so there is no end of input to see. Two answers
  // let the wait go on and the third stops it.
  EXPECT_EQ(outcome(reader->read(f, idle.check())), 0);
  EXPECT_EQ(idle.count, 3);

  // Bytes waiting in the read-ahead: not asked again within the interval, asked once it passed.
  const std::string two = frame(8, "abcdefgh") + frame(8, "ABCDEFGH");
  // Both frames are written together, so the first read can take the second into the read-ahead as
  // well.
  ASSERT_EQ(write(p[1], two.data(), two.size()), static_cast<ssize_t>(two.size()));
  Calls busy{0, 100};
  ASSERT_EQ(outcome(reader->read(f, busy.check())), 1);
  const int after_first = busy.count;
  // Moves the last check to one millisecond beyond the interval, which makes the next one due
  // without sleeping in the test.
  reader->set_last_stop_check_for_testing(monotonic_now_ns() - kAbortCheckIntervalNs - 1'000'000);
  ASSERT_EQ(outcome(reader->read(f, busy.check())), 1);
  EXPECT_EQ(busy.count, after_first + 1);
  // Stopped in the middle of a payload: a stop, not an error.
  const std::string half = header(8, 8) + "abc";
  ASSERT_EQ(write(p[1], half.data(), half.size()), static_cast<ssize_t>(half.size()));
  // Three of eight payload bytes arrive and the write end stays open, so only the callback can end
  // this read; its second call does.
  Calls later{0, 2};
  EXPECT_EQ(outcome(reader->read(f, later.check())), 0);
  reader.reset();
  close(p[0]);
  close(p[1]);
}

// Sending and reading happen on one thread, which works because the frames that are really written
// are small enough for the pipe to hold. An error code converts to false on success, hence
// ASSERT_FALSE around the good sends.
TEST(RdpFrameIo, TheWriterNumbersFramesAndRefusesWhatItCannotSend) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  FrameWriter w(p[1]);
  ASSERT_FALSE(w.send(135, "12345678", 8));
  const std::string too_big(kMaxFramePayload + 1, 'x');
  // The size is refused before any byte goes out, so the stream is still in step and the writer
  // remains usable.
  EXPECT_EQ(w.send(132, too_big.data(), too_big.size()), std::errc::message_size);
  EXPECT_FALSE(w.broken());
  ASSERT_FALSE(w.send(2, nullptr, 0));
  // A null pointer is accepted only together with length zero, as in the send before.
  EXPECT_EQ(w.send(6, nullptr, 3), std::errc::invalid_argument);

  Frame f;
  ASSERT_TRUE(read_frame_unbuffered(p[0], f).has_frame());
  EXPECT_EQ(f.type(), 135);
  EXPECT_EQ(f.seq(), 1u);
  EXPECT_EQ(f.flags(), 0);
  ASSERT_TRUE(read_frame_unbuffered(p[0], f).has_frame());
  EXPECT_EQ(f.seq(), 2u);  // the refused frame took no number

  // No reader left: EPIPE, the writer stays broken and writes nothing more.
  std::signal(SIGPIPE, SIG_IGN);
  close(p[0]);
  EXPECT_EQ(w.send(135, "12345678", 8), std::errc::broken_pipe);
  EXPECT_TRUE(w.broken());
  EXPECT_EQ(w.send(135, "12345678", 8), std::errc::broken_pipe);
  // Closing does not reset the broken state.
  w.close();
  EXPECT_TRUE(w.broken());
  close(p[1]);
}

}  // namespace

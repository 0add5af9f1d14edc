#include <gtest/gtest.h>

#include "quarrin/ssh/scrollback.hpp"

using namespace quarrin::ssh;

namespace {

std::vector<std::string> lines_of(const ScrollbackBuffer& b) {
  std::vector<std::string> out;
  std::string all = b.read_raw_lines(1'000'000);
  if (all.empty()) return out;
  std::size_t start = 0;
  while (true) {
    auto lf = all.find('\n', start);
    out.push_back(all.substr(start, lf - start));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return out;
}

TEST(Scrollback, CarriageReturnsReplaceTheLine) {
  using Pushes = std::vector<std::string>;
  const std::pair<Pushes, std::vector<std::string>> cases[] = {
      {{"abc\r\n"}, {"abc"}},
      {{"abc\rxy\n"}, {"xy"}},
      {{"abc\r", "\n"}, {"abc"}},
      {{"abc\r", "\r\n"}, {"abc"}},
      {{"10%\r20%\r100%\r\n"}, {"100%"}},
      {{"a\n\nb\n"}, {"a", "", "b"}},
      {{"one\ntwo"}, {"one", "two"}},
      // CR LF within one chunk, after every state a line can be in.
      {{"old\rnew\r\n"}, {"new"}},
      {{"part", "ial\r\n"}, {"partial"}},
      {{"x\r\r\n\r\n"}, {"x", ""}},
      {{std::string(20000, 'a') + "\r\nb\r\n"}, {std::string(16 * 1024, 'a'), "b"}},
      {{std::string(20000, 'a'), "more\r\nb\r\n"}, {std::string(16 * 1024, 'a'), "b"}},
  };
  for (const auto& [pushes, want] : cases) {
    auto b = ScrollbackBuffer::for_session();
    for (const auto& p : pushes) b.push_bytes(p);
    EXPECT_EQ(lines_of(b), want) << testing::PrintToString(pushes);
  }
}

// Line breaks are searched many bytes at a time: each must be found wherever it falls.
TEST(Scrollback, FindsLineBreaksAtEveryOffset) {
  for (std::size_t k = 0; k <= 40; ++k) {
    auto b = ScrollbackBuffer::for_session();
    const std::string x(k, 'x'), z(k, 'z'), w(k, 'w');
    b.push_bytes(x + "\rY" + z + "\n" + w + "\r\n" + z + "\r" + x);
    std::vector<std::string> want{"Y" + z, w};
    if (k > 0) want.push_back(x);  // the unfinished line, after its CR
    EXPECT_EQ(lines_of(b), want) << k;
  }
}

TEST(Scrollback, DecodesUtf8AcrossChunks) {
  auto b = ScrollbackBuffer::for_session();
  b.push_bytes(std::string_view("x\xE2\x9C"));  // first two bytes of ✓
  b.push_bytes(std::string_view("\x93y\n"));
  EXPECT_EQ(b.read_raw_lines(1), "x\xE2\x9C\x93y");

  auto c = ScrollbackBuffer::for_session();
  c.push_bytes(
      std::string_view("ab\xFF"
                       "cd\n"));
  EXPECT_EQ(c.read_raw_lines(1),
            "ab\xEF\xBF\xBD"
            "cd");

  // A truncated three-byte sequence followed by ASCII is one invalid sequence.
  auto d = ScrollbackBuffer::for_session();
  d.push_bytes(
      std::string_view("\xE2\x9C"
                       "z\n"));
  EXPECT_EQ(d.read_raw_lines(1), "\xEF\xBF\xBDz");

  // An empty chunk keeps a held partial character.
  auto e = ScrollbackBuffer::for_session();
  e.push_bytes(std::string_view("\xC3"));
  e.push_bytes(std::string_view());
  e.push_bytes(std::string_view("\xA9\n"));
  EXPECT_EQ(e.read_raw_lines(1), "\xC3\xA9");
}

TEST(Scrollback, LongLinesKeepTheirStart) {
  auto b = ScrollbackBuffer::for_session();
  b.push_bytes(std::string(20000, 'a') + "\nnext\n");
  auto lines = lines_of(b);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(16384, 'a'));
  EXPECT_EQ(lines[1], "next");

  // A character that would straddle the limit is left out whole, and so is the rest.
  auto c = ScrollbackBuffer::with_limits(10, 5, 1000);
  c.push_str(
      "abcd\xC3\xA9"
      "ef\n");
  EXPECT_EQ(c.read_raw_lines(1), "abcd");
  // The limit holds across pushes of one line; a CR starts a fresh line.
  c.push_str("abc");
  c.push_str("def");
  c.push_str("\rxy\n");
  EXPECT_EQ(c.read_raw_lines(1), "xy");
}

TEST(Scrollback, EvictsByLineCountAndTotalBytes) {
  auto b = ScrollbackBuffer::for_session();
  std::string chunk;
  for (int i = 1; i <= 10001; ++i) chunk += "l" + std::to_string(i) + "\n";
  b.push_bytes(chunk);
  EXPECT_EQ(b.line_count(), 10000u);
  EXPECT_EQ(b.read_raw_lines(2), "l10000\nl10001");
  EXPECT_EQ(lines_of(b).front(), "l2");

  auto c = ScrollbackBuffer::for_session();
  std::string line(16000, 'x');
  for (int i = 0; i < 600; ++i) c.push_str(line + "\n");  // 9.6 MB in all
  EXPECT_LE(c.total_bytes(), ScrollbackBuffer::kSessionMaxTotalBytes);
  EXPECT_EQ(c.line_count(), ScrollbackBuffer::kSessionMaxTotalBytes / 16000);
  EXPECT_EQ(c.total_bytes(), c.line_count() * 16000);

  // A single line over the byte limit leaves the queue empty.
  auto d = ScrollbackBuffer::with_limits(10, 100, 5);
  d.push_str("abcdefgh\n");
  EXPECT_EQ(d.line_count(), 0u);
  EXPECT_EQ(d.total_bytes(), 0u);
}

// Many lines of every length, split at random points and evicted by both limits: what is kept
// is always exactly the newest lines that fit (the store packs them into shared blocks, reuses
// and frees those blocks as lines leave).
TEST(Scrollback, KeepsExactlyTheNewestLinesThatFitThroughManyBlocks) {
  constexpr std::uint64_t kLines = 300, kBytes = 40000;
  auto b = ScrollbackBuffer::with_limits(kLines, 5000, kBytes);
  std::vector<std::string> all;
  std::string stream;
  std::uint32_t x = 7;
  auto next = [&] { return x = x * 1103515245u + 12345u, (x >> 16) & 0x7fff; };
  for (int i = 0; i < 6000; ++i) {
    // Mostly short lines, some long (a block of their own), some empty.
    const std::size_t len = i % 97 == 0 ? 4000 + next() % 1000 : i % 13 == 0 ? 0 : next() % 200;
    std::string line(len, static_cast<char>('a' + i % 26));
    if (len > 8) line.replace(0, 8, std::to_string(10000000 + i));
    all.push_back(line);
    stream += line + (i % 5 == 0 ? "\r\n" : "\n");
  }
  for (std::size_t pos = 0; pos < stream.size();) {
    const std::size_t n = std::min<std::size_t>(1 + next() % 9000, stream.size() - pos);
    b.push_bytes(std::string_view(stream).substr(pos, n));
    pos += n;
  }
  std::vector<std::string> want;
  std::uint64_t bytes = 0;
  for (auto it = all.rbegin(); it != all.rend() && want.size() < kLines && bytes + it->size() <= kBytes; ++it) {
    bytes += it->size();
    want.insert(want.begin(), *it);
  }
  EXPECT_EQ(b.line_count(), want.size());
  EXPECT_EQ(b.total_bytes(), bytes);
  EXPECT_EQ(lines_of(b), want);
}

TEST(Scrollback, ReadRawLines) {
  auto b = ScrollbackBuffer::for_session();
  b.push_str("a\nb\nc\nd");
  EXPECT_EQ(b.read_raw_lines(3), "b\nc\nd");
  EXPECT_EQ(b.read_raw_lines(0), "");
  EXPECT_EQ(b.read_raw_lines(1), "d");

  auto c = ScrollbackBuffer::for_session();
  c.push_str("a\nb\nc\n");
  EXPECT_EQ(c.read_raw_lines(3), "a\nb\nc");

  auto d = ScrollbackBuffer::for_session();
  d.push_str("a\nb\n");
  EXPECT_EQ(d.read_raw_lines(100), "a\nb");
}

TEST(Scrollback, ZeroLimitsActAsOne) {
  auto b = ScrollbackBuffer::with_limits(0, 0, 0);
  b.push_str("xyz\n");
  EXPECT_EQ(b.line_count(), 1u);
  EXPECT_EQ(b.read_raw_lines(5), "x");
  b.push_str("q\n");
  EXPECT_EQ(b.read_raw_lines(5), "q");
  b.push_str("\xC3\xA9\n");  // a two-byte character does not fit in one byte
  EXPECT_EQ(b.read_raw_lines(5), "");
  EXPECT_EQ(b.line_count(), 1u);
}

}  // namespace

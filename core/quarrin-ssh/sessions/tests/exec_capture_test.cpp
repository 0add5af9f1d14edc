// Bounded capture against a model that keeps everything, the sentinel capture over terminal
// streams cut at awkward places, and the joint truncation of both output streams.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "quarrin/ssh/exec.hpp"
#include "quarrin/ssh/text.hpp"

using namespace quarrin::ssh;

namespace {

// Letters and line feeds: valid UTF-8 without CR or ESC, so text helpers leave it alone.
std::string pattern(std::size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) {
    const unsigned v = rng() % 27;
    c = v == 26 ? '\n' : static_cast<char>('a' + v);
  }
  return s;
}

// The whole stream through the capture in chunks of the given sizes, cycling.
std::optional<SentinelCompletion> feed(StreamingPtySentinelCapture& cap, std::string_view stream,
                                       std::initializer_list<std::size_t> sizes) {
  std::optional<SentinelCompletion> done;
  auto it = sizes.begin();
  while (!stream.empty()) {
    const std::size_t n = std::min(*it, stream.size());
    EXPECT_FALSE(done) << "fed after completion";
    done = cap.push_chunk(stream.substr(0, n));
    stream.remove_prefix(n);
    if (++it == sizes.end()) it = sizes.begin();
    if (done) break;
  }
  return done;
}

// What a terminal shows for a wrapped command: the echo of the typed line (which never holds a
// whole marker), the start line, the output, the end line, the next prompt.
std::string terminal_stream(std::string_view id, std::string_view output, int status) {
  std::string s = make_pty_sentinel_command("the command", id);
  s += "\r\n__QN_S_" + std::string(id) + "__\r\n";
  s += output;
  s += "\r\n__QN_E_" + std::string(id) + "_" + std::to_string(status) + "__\r\n$ ";
  return s;
}

TEST(BoundedCapture, KeepsTheFirstAndLatestBytesAndCountsTheRest) {
  struct Limits {
    std::size_t head, tail;
  };
  for (Limits l : {Limits{5, 7}, Limits{0, 7}, Limits{5, 0}, Limits{0, 0}, Limits{1, 1}, Limits{64, 4096}}) {
    std::mt19937 rng(l.head * 31 + l.tail);
    for (int round = 0; round < 50; ++round) {
      BoundedCapture cap(l.head, l.tail);
      std::string all;
      const int pushes = static_cast<int>(rng() % 12);
      for (int i = 0; i < pushes; ++i) {
        std::string chunk = pattern(rng() % (l.tail * 2 + 10), static_cast<unsigned>(rng()));
        cap.push(chunk);
        all += chunk;
        ASSERT_LE(cap.head_size(), l.head);
        ASSERT_LE(cap.tail_size(), l.tail);
        ASSERT_EQ(cap.size() + cap.dropped(), all.size());
      }
      std::string expected = all;
      if (all.size() > l.head + l.tail) expected = all.substr(0, l.head) + all.substr(all.size() - l.tail);
      ASSERT_EQ(cap.dropped(), all.size() - expected.size());
      ASSERT_EQ(cap.into_vec(), expected) << "head " << l.head << " tail " << l.tail << " round " << round;
    }
  }
}

TEST(BoundedCapture, RemoveBackTakesFromTheTailThenTheHead) {
  BoundedCapture cap(4, 4);
  cap.push("abcdefghij");  // head abcd, tail ghij, 2 dropped
  cap.remove_back(6);
  EXPECT_EQ(cap.dropped(), 2u);
  EXPECT_EQ(cap.into_vec(), "ab");

  BoundedCapture small(2, 2);
  small.push("xy");
  small.remove_back(10);
  EXPECT_EQ(small.into_vec(), "");
}

TEST(SentinelCapture, CutsTheOutputBetweenTheMarkersWhereverTheStreamIsSplit) {
  const std::string stream = terminal_stream("0a1b2c3d4e5f", "hello\r\n", 0);
  for (std::size_t size : {1, 2, 3, 7, 16, 4096}) {
    StreamingPtySentinelCapture cap("0a1b2c3d4e5f", kPtyCaptureLimit);
    auto done = feed(cap, stream, {size});
    ASSERT_TRUE(done) << "chunk size " << size;
    // The break after the start line and the one before the end line go; the command's own stays.
    EXPECT_EQ(done->output, "hello\r\n");
    EXPECT_EQ(strip_ansi(done->output), "hello\n");
    EXPECT_EQ(done->exit_code, 0);
    EXPECT_EQ(done->dropped_bytes, 0u);
  }
}

TEST(SentinelCapture, EndMarkerSplitAfterItsStartWasCapturedLeavesNoTrace) {
  StreamingPtySentinelCapture cap("id1", 1024);
  EXPECT_FALSE(cap.push_chunk("\r\n__QN_S_id"));
  EXPECT_FALSE(cap.push_chunk("1__\r\nline one\r\nlast line\r\n\r\n__QN"));  // start split inside the id
  EXPECT_TRUE(cap.started());
  EXPECT_FALSE(cap.push_chunk("_E_id1_"));
  auto done = cap.push_chunk("42__\r\n");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->output, "line one\r\nlast line\r\n");
  EXPECT_EQ(done->exit_code, 42);
}

TEST(SentinelCapture, OnlyAWellFormedStatusEndsTheCapture) {
  StreamingPtySentinelCapture cap("id", 1024);
  ASSERT_FALSE(cap.push_chunk("\n__QN_S_id__\n"));
  // None of these is an end marker: letters, a sign alone, a double sign, an overflowing number.
  for (std::string_view fake :
       {"__QN_E_id_abc__\n", "__QN_E_id_-__\n", "__QN_E_id_+-1__\n", "__QN_E_id_99999999999__\n"})
    ASSERT_FALSE(cap.push_chunk(fake)) << fake;
  auto done = cap.push_chunk("tail\n__QN_E_id_-7__\n");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->exit_code, -7);
  EXPECT_EQ(done->output, "__QN_E_id_abc__\n__QN_E_id_-__\n__QN_E_id_+-1__\n__QN_E_id_99999999999__\ntail");

  StreamingPtySentinelCapture plus("id", 1024);
  auto p = plus.push_chunk("\n__QN_S_id__\nx\n__QN_E_id_+5__\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->exit_code, 5);
  EXPECT_EQ(p->output, "x");
}

TEST(SentinelCapture, ShellIntegrationMarksCompleteOnlyWithoutAnySignOfTheMarkers) {
  const std::string osc = "prompt\x1b]133;C\x07x\x1b]133;D;2\x07$ ";
  {
    StreamingPtySentinelCapture cap("id", 1024);
    auto done = feed(cap, osc, {5});
    ASSERT_TRUE(done);
    EXPECT_EQ(done->output, "x");
    EXPECT_EQ(done->exit_code, 2);
  }
  {
    StreamingPtySentinelCapture cap("id", 1024);
    ASSERT_FALSE(cap.push_chunk("printf '\\n__QN_S_%s__\\n' 'id'\r\n"));
    EXPECT_FALSE(feed(cap, osc, {5}));
  }
}

TEST(SentinelCapture, LongOutputKeepsAQuarterAsHeadAndTheRestAsTail) {
  const std::size_t limit = 1 << 20;
  const std::string body = pattern(3 * limit);
  const std::string stream = terminal_stream("feedc0ffee00", body, 1);
  StreamingPtySentinelCapture cap("feedc0ffee00", limit);
  auto done = feed(cap, stream, {65536, 4093, 1});
  ASSERT_TRUE(done);
  const std::string framed = "\r\n" + body + "\r\n";
  const std::size_t head = limit / 4, tail = limit - limit / 4;
  std::string kept = framed.substr(0, head) + framed.substr(framed.size() - tail);
  kept = kept.substr(2, kept.size() - 4);
  EXPECT_EQ(done->output, kept);
  EXPECT_EQ(done->dropped_bytes, framed.size() - head - tail);
  EXPECT_EQ(done->exit_code, 1);
}

TEST(SentinelCapture, OutputBeforeTheStartMarkerStaysWithinTheLimit) {
  StreamingPtySentinelCapture cap("id", 4096);
  const std::string noise = pattern(100000);
  for (std::size_t at = 0; at < noise.size(); at += 1000) {
    ASSERT_FALSE(cap.push_chunk(std::string_view(noise).substr(at, 1000)));
    ASSERT_LE(cap.pending_size(), 4096u);
  }
  auto done = cap.push_chunk("\n__QN_S_id__\nok\n__QN_E_id_0__\n");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->output, "ok");
}

// What the terminal shows of a stream fed in chunks of the given sizes (cycling), with what the
// filter still holds at the end when `finish` is set.
std::string shown_of(CommandEchoFilter& filter, std::string_view stream, std::initializer_list<std::size_t> sizes,
                     bool finish = false) {
  std::string shown;
  auto it = sizes.begin();
  while (!stream.empty()) {
    const std::size_t n = std::min(*it, stream.size());
    shown += filter.feed(stream.substr(0, n));
    stream.remove_prefix(n);
    if (++it == sizes.end()) it = sizes.begin();
  }
  if (finish) shown += filter.finish();
  return shown;
}

TEST(CommandEchoFilter, ShowsOnlyTheCommandsOutputWhereverTheStreamIsSplit) {
  const std::string id = "0123456789ab";
  const std::string fake_end = "__QN_E_" + id + "_xy__";
  struct Case {
    std::string output, shown;
  };
  const Case cases[] = {
      {"hello\r\nthere\r\n", "hello\r\nthere\r\n$ "},
      {"no line end", "no line end$ "},  // the prompt follows on the same line, as without markers
      {"", "$ "},
      {"\r\n\r\n", "\r\n\r\n$ "},
      {"say " + fake_end + "\r\n", "say " + fake_end + "\r\n$ "},  // not a marker: shown as it is
      {"__QN_E_ffffffffffff_0__", "__QN_E_ffffffffffff_0__$ "},    // another command's marker
  };
  for (const Case& c : cases) {
    const std::string stream = terminal_stream(id, c.output, 3);
    for (auto sizes : {std::initializer_list<std::size_t>{stream.size()}, {1}, {2, 5}, {13, 1, 7}}) {
      CommandEchoFilter filter(id);
      EXPECT_EQ(shown_of(filter, stream, sizes), c.shown) << c.output << " in chunks of " << *sizes.begin();
      EXPECT_TRUE(filter.done());
      EXPECT_EQ(filter.feed("next\r\n"), "next\r\n");  // the filter lets everything pass afterwards
    }
  }
}

TEST(CommandEchoFilter, WhatItHeldIsShownWhenTheCommandEndsWithoutItsMarkers) {
  const std::string id = "0123456789ab";
  // Interrupted mid-output: the held line break comes out at the end, the echo never does.
  {
    CommandEchoFilter filter(id);
    const std::string stream = make_pty_sentinel_command("sleep 30", id) + "\r\n__QN_S_" + id + "__\r\nworking\r\n";
    EXPECT_EQ(shown_of(filter, stream, {4}), "working");
    EXPECT_EQ(filter.finish(), "\r\n");
    EXPECT_EQ(filter.feed("^C\r\n$ "), "^C\r\n$ ");
  }
  // A shell that never printed the start marker: nothing is lost.
  {
    CommandEchoFilter filter(id);
    const std::string stream = "\x1b]133;C\x07x\x1b]133;D;2\x07$ ";
    EXPECT_EQ(shown_of(filter, stream, {3}, true), stream);
  }
  // Past the hold limit without a start marker the stream passes unchanged.
  {
    CommandEchoFilter filter(id, 64);
    const std::string stream(100, 'y');
    EXPECT_EQ(shown_of(filter, stream, {10}), stream);
    EXPECT_TRUE(filter.done());
  }
}

TEST(TruncateStdoutStderr, StandardErrorGetsAtMostAQuarterWhenBothHaveText) {
  const std::string out = pattern(30000, 1), err = pattern(10000, 2);
  auto both = truncate_stdout_stderr(out, err, 32768);
  EXPECT_TRUE(both.truncated);
  EXPECT_EQ(both.stderr_text, truncate_output(err, 8192).text);
  EXPECT_EQ(both.stdout_text, truncate_output(out, 24576).text);
  EXPECT_EQ(both.omitted_bytes, truncate_output(err, 8192).omitted_bytes + truncate_output(out, 24576).omitted_bytes);

  auto only_err = truncate_stdout_stderr("", pattern(40000, 3), 32768);
  EXPECT_EQ(only_err.stdout_text, "");
  EXPECT_EQ(only_err.stderr_text.size(), truncate_output(pattern(40000, 3), 32768).text.size());
  EXPECT_LE(only_err.stderr_text.size(), 32768u);

  auto fits = truncate_stdout_stderr("o", "e", 2);
  EXPECT_EQ(fits.stdout_text, "o");
  EXPECT_EQ(fits.stderr_text, "e");
  EXPECT_FALSE(fits.truncated);
  EXPECT_EQ(fits.omitted_bytes, 0u);
}

TEST(CommandId, TwelveLowercaseHexDigitsFreshEachTime) {
  const std::string a = make_command_id(), b = make_command_id();
  EXPECT_EQ(a.size(), 12u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace

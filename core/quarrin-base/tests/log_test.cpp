// The standard-error sink under a reader that does not keep up and under a flood of one warning, and
// the summaries of repeated events and lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "quarrin/base/log.hpp"

namespace {

using namespace std::chrono_literals;

TEST(LogSink, APipeNobodyReadsNeverStallsALoggingThreadAndTheDropsAreReported) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_EQ(::dup2(fds[1], STDERR_FILENO), STDERR_FILENO);

  // Debug lines, which no gate holds back: every one of them is offered to the pipe.
  auto logger = quarrin::log::get("quarrin_daemon::log_test");
  logger->set_level(spdlog::level::debug);
  const auto dropped_before = quarrin::log::dropped_lines();
  std::promise<void> done;
  auto finished = done.get_future();
  // Four mebibytes: far beyond the pipe's buffer and the sink's queue together.
  std::thread([&logger, &done] {
    const std::string filler(200, 'x');
    for (int i = 0; i < 20000; ++i) logger->debug("line {} {}", i, filler);
    done.set_value();
  }).detach();
  const bool returned = finished.wait_for(60s) == std::future_status::ready;

  // Now read the pipe (this also frees a logger stuck in a write, so a failure ends).
  std::string text;
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) return;
      text.append(buf, static_cast<std::size_t>(n));
    }
  });
  finished.wait();
  EXPECT_TRUE(returned) << "a logging thread waited on standard error";
  EXPECT_GT(quarrin::log::dropped_lines(), dropped_before);
  EXPECT_TRUE(quarrin::log::flush(30s));
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_NE(text.find("log lines dropped because standard error did not keep up"), std::string::npos);
  EXPECT_NE(text.find("quarrin_daemon::log_test: line 0 "), std::string::npos) << "lines before the gap are kept";
  EXPECT_LT(text.size(), 3u << 20);
}

// What standard error received while `write` ran.
template <class Write>
std::string stderr_of(Write write) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  write();
  EXPECT_TRUE(quarrin::log::flush(30s));
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fds[1]);
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  return text;
}

// What a server sends as fast as it can, and libssh or the engine warns of each time, and a local
// client that reconnects in a loop, each connection a note: the first few are written, the rest
// held back for their summary.
TEST(LogSink, ALineRepeatedTenThousandTimesIsWrittenAFewTimes) {
  struct Case {
    spdlog::level::level_enum level;
    const char* target;
    const char* line;
  };
  for (const Case& c :
       {Case{spdlog::level::warn, "quarrin_ssh::log_test", "Server specified invalid channel {} x"},
        Case{spdlog::level::info, "quarrin_daemon::log_test_hub", "GUI client connected client_id={}"}}) {
    auto logger = quarrin::log::get(c.target);
    const std::string text = stderr_of([&] {
      for (int i = 0; i < 10000; ++i) logger->log(c.level, fmt::runtime(c.line), i);
      logger->log(c.level, "another line");
    });
    const std::string line(c.line);
    const std::string start = line.substr(0, line.find('{'));
    EXPECT_NE(text.find(start + "0"), std::string::npos) << text;
    EXPECT_NE(text.find(start + "2"), std::string::npos) << text;
    EXPECT_EQ(text.find(start + "3"), std::string::npos) << text;
    EXPECT_NE(text.find("another line"), std::string::npos) << "a line of another text still goes out";
    EXPECT_LT(text.size(), 1024u) << text;
  }
}

// Who asks for a target's debug lines reads every line of it, repeats too.
TEST(LogSink, ATargetAskedForInDetailIsNotHeldBack) {
  quarrin::log::set_filter(*quarrin::log::Filter::parse("info,quarrin_app::log_test_sync=debug"));
  auto asked = quarrin::log::get("quarrin_app::log_test_sync");
  const std::string text = stderr_of([&] {
    for (int i = 0; i < 10; ++i) asked->info("sync pass finished: {} assets", i);
  });
  quarrin::log::set_filter(quarrin::log::Filter::defaults());
  EXPECT_NE(text.find("sync pass finished: 9 assets"), std::string::npos) << text;
}

// A server's reason, a file's name: written as escapes, one line, that act on no terminal.
TEST(LogSink, ControlsAndDirectionMarksAreWrittenAsEscapes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain line", "plain line"},
      {"title \x1b]0;owned\x07 clear \x1b[2J", "title \\x1B]0;owned\\x07 clear \\x1B[2J"},
      {"two\r\nlines\tand tab", "two\\r\\nlines\\tand tab"},
      {"c1 \xc2\x9b"
       "31m del \x7f",
       "c1 \\u009B31m del \\x7F"},
      {"name \u202Egpj.exe \u2066x\u2069 \u200F \u061C", "name \\u202Egpj.exe \\u2066x\\u2069 \\u200F \\u061C"},
      {"bad \xff\xfe bytes", "bad \\xFF\\xFE bytes"},
      {"日本語 é", "日本語 é"},
  };
  for (const Case& c : cases) EXPECT_EQ(quarrin::log::escape_line(c.in), c.out) << c.in;
  auto logger = quarrin::log::get("quarrin_daemon::log_test_escape");
  const std::string text = stderr_of([&] { logger->info("server said reason={}", "\x1b]0;owned\x07\r\nforged line"); });
  EXPECT_NE(text.find("reason=\\x1B]0;owned\\x07\\r\\nforged line\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
}

TEST(RepeatGate, LinesThatDifferOnlyInTheirNumbersAreCountedAndSummarised) {
  quarrin::log::RepeatGate g(60s);
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  const int warn = 3, err = 4;
  EXPECT_TRUE(g.admit(warn, "libssh", "invalid channel 7", t0));
  EXPECT_TRUE(g.admit(warn, "libssh", "something else", t0));
  EXPECT_TRUE(g.admit(warn, "quarrin_ssh", "invalid channel 7", t0)) << "the target is part of the text";
  EXPECT_TRUE(g.admit(warn, "libssh", "invalid channel 8", t0));
  EXPECT_TRUE(g.admit(warn, "libssh", "invalid channel 9", t0)) << "a few are written as they come";
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(g.admit(warn, "libssh", "invalid channel " + std::to_string(i), t0 + 1s));
  EXPECT_FALSE(g.admit(err, "libssh", "invalid channel 12345678", t0 + 2s));
  EXPECT_TRUE(g.due(t0 + 59s).empty());
  EXPECT_EQ(g.next_due(), t0 + 60s);
  const auto due = g.due(t0 + 61s);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].target, "libssh");
  EXPECT_EQ(due[0].count, 1001u);
  EXPECT_EQ(due[0].level, err) << "the summary has the gravest level it holds";
  EXPECT_EQ(due[0].last, "invalid channel 12345678");
  EXPECT_EQ(g.next_due(), std::nullopt);
  EXPECT_TRUE(g.admit(warn, "libssh", "invalid channel 9", t0 + 62s)) << "a new interval writes the first again";
}

TEST(RepeatGate, NewTextsBeyondTheLimitAreCountedTogether) {
  quarrin::log::RepeatGate g(60s);
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  std::size_t written = 0;
  for (int i = 0; i < 1000; ++i) {
    // Texts a server could make differ in more than their numbers.
    std::string text = "kex error from ";
    for (int b = i; b; b /= 26) text += static_cast<char>('a' + b % 26);
    written += g.admit(3, "libssh", text, t0);
  }
  EXPECT_EQ(written, quarrin::log::RepeatGate::kNewPerInterval);
  const auto due = g.due(t0 + 60s);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_TRUE(due[0].target.empty());
  EXPECT_EQ(due[0].count, 1000u - quarrin::log::RepeatGate::kNewPerInterval);
  EXPECT_TRUE(g.admit(3, "libssh", "kex error from zzz", t0 + 61s)) << "the limit is per interval";
}

TEST(RepeatSummary, FirstAtOnceThenOnePerIntervalWithTheCount) {
  quarrin::log::RepeatSummary s(10s);
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  EXPECT_EQ(s.add(t0), 1u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(s.add(t0 + 1s), std::nullopt);
  EXPECT_EQ(s.add(t0 + 10s), 501u);
  EXPECT_EQ(s.add(t0 + 12s), std::nullopt);
  EXPECT_EQ(s.take(), 1u) << "the last summary when the source goes away";
  EXPECT_EQ(s.take(), 0u);
  EXPECT_EQ(s.add(t0 + 13s), 1u) << "a new run reports at once";
}

}  // namespace

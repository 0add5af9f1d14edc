// The standard-error sink under a reader that does not keep up, and the summary of repeated events.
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

  auto logger = quarrin::log::get("quarrin_daemon::log_test");
  const auto dropped_before = quarrin::log::dropped_lines();
  std::promise<void> done;
  auto finished = done.get_future();
  // Four mebibytes: far beyond the pipe's buffer and the sink's queue together.
  std::thread([&logger, &done] {
    const std::string filler(200, 'x');
    for (int i = 0; i < 20000; ++i) logger->warn("line {} {}", i, filler);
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

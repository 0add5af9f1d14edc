#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "quarrin/base/log.hpp"
#include "quarrin/ssh/session_log.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace quarrin::ssh;
using quarrin::protocol::Bytes;
using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

template <class F>
void run(F&& body) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, std::forward<F>(body)(io), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

void close_logger(SessionLogger& logger) {
  run([&](asio::io_context&) -> asio::awaitable<void> { co_await logger.flush_and_close(); });
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits for the file to hold `needle`, woken by inotify on its directory once that exists
// (the writer creates it).
bool wait_for_content(const fs::path& file, std::string_view needle, milliseconds timeout) {
  int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  bool watching = false;
  auto deadline = steady_clock::now() + timeout;
  bool found = false;
  while (true) {
    if (!watching && fs::exists(file.parent_path()))
      watching = ::inotify_add_watch(in, file.parent_path().c_str(), IN_MODIFY | IN_CREATE) >= 0;
    if ((found = read_file(file).find(needle) != std::string::npos)) break;
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{in, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(watching ? left : std::min<long long>(left, 10))) > 0) {
      char buf[4096];
      while (::read(in, buf, sizeof buf) > 0) {
      }
    }
  }
  ::close(in);
  return found;
}

// Writer threads end on their own after close; a test waits for that before it ends.
void wait_for_writers(std::size_t n = 0) {
  auto deadline = steady_clock::now() + 5s;
  while (SessionLogger::live_writers() > n && steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(SessionLogger::live_writers(), n);
}

year_month_day today_local() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  return year_month_day{year(tm.tm_year + 1900), month(static_cast<unsigned>(tm.tm_mon + 1)),
                        day(static_cast<unsigned>(tm.tm_mday))};
}

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/quarrin-logs-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(SessionLogName, LabelAndLocalDate) {
  const year_month_day march7{year(2025), month(3), day(7)};
  const std::pair<std::string, std::string> cases[] = {
      {"web-01", "web-01-2025-03-07.log"},
      {"prod db/\xC3\xA9", "prod_db__-2025-03-07.log"},
      {"", "session-2025-03-07.log"},
      {"a.b_C-9", "a.b_C-9-2025-03-07.log"},
      {"../etc/passwd", ".._etc_passwd-2025-03-07.log"},
      {"\xE2\x9C\x93\xF0\x9F\x98\x80", "__-2025-03-07.log"},
  };
  for (const auto& [label, want] : cases) EXPECT_EQ(session_log_file_name(label, march7), want) << label;
  EXPECT_EQ(session_log_file_name("x", year_month_day{year(987), month(12), day(31)}), "x-0987-12-31.log");
}

TEST(SessionLogName, OpenUsesTodaysLocalDate) {
  TempDir dir;
  auto logger = SessionLogger::open(dir.path, "host a");
  EXPECT_EQ(logger.path(), dir.path / session_log_file_name("host a", today_local()));
  EXPECT_EQ(logger.path().filename().string().substr(0, 7), "host_a-");
  close_logger(logger);
  wait_for_writers();
}

TEST(SessionLogHeader, Rfc3339WithOffsetAndShortestExactFraction) {
  const sys_days day0 = sys_days{year(2025) / 3 / 7};
  const std::tuple<system_clock::duration, seconds, std::string> cases[] = {
      {2h, 8h, "2025-03-07T10:00:00+08:00"},
      {2h, 0s, "2025-03-07T02:00:00+00:00"},
      {2h + 250ms, 0s, "2025-03-07T02:00:00.250+00:00"},
      {2h + 123456us, -(3h + 30min), "2025-03-06T22:30:00.123456-03:30"},
      {2h + 1ns, 5h + 45min, "2025-03-07T07:45:00.000000001+05:45"},
      {2h + 1500us, 0s, "2025-03-07T02:00:00.001500+00:00"},
  };
  for (const auto& [since, offset, want] : cases)
    EXPECT_EQ(format_rfc3339(system_clock::time_point(day0) + since, offset), want);
}

TEST(SessionLog, WritesOnceOutputGoesQuietIntoAPrivateFile) {
  TempDir tmp;
  fs::path logs = tmp.path / "data" / "logs";  // created by the writer
  auto logger = SessionLogger::open(logs, "web-01");
  ASSERT_TRUE(wait_for_content(logger.path(), " ---\n", 5s)) << "no header";

  auto t0 = steady_clock::now();
  logger.log_shared(Bytes::copy_from(std::string_view("\x1b[1mhello\x1b[0m\r\n")));
  ASSERT_TRUE(wait_for_content(logger.path(), "hello", 5s));
  auto took = steady_clock::now() - t0;
  // Held, then written once nothing more came for the quiet delay: not at once, and no later
  // than it says (with room for a loaded machine).
  EXPECT_GE(took, SessionLogger::kQuietDelay - 50ms);
  EXPECT_LT(took, SessionLogger::kQuietDelay + 2s);

  std::string text = read_file(logger.path());
  EXPECT_TRUE(std::regex_match(text, std::regex("\n--- Quarrin session started at "
                                                "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                                                "(\\.[0-9]{3}|\\.[0-9]{6}|\\.[0-9]{9})?[+-][0-9]{2}:[0-9]{2}"
                                                " ---\n\x1b\\[1mhello\x1b\\[0m\r\n")))
      << text;
  struct stat st {};
  ASSERT_EQ(::stat(logger.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  close_logger(logger);
  wait_for_writers();
}

// Each write of a file and each wake-up of the log's clock, counted from outside: inotify's
// IN_MODIFY per file of the folder, and the clock thread's voluntary context switches.
class WriteCounter {
 public:
  explicit WriteCounter(const fs::path& dir) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    ::inotify_add_watch(fd_, dir.c_str(), IN_MODIFY);
  }
  ~WriteCounter() { ::close(fd_); }
  // Writes seen since the last call, by file name.
  std::map<std::string, int> take() {
    alignas(inotify_event) char buf[8192];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (ssize_t off = 0; off < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
        if (e->len > 0) ++seen_[e->name];
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return std::exchange(seen_, {});
  }

 private:
  int fd_;
  std::map<std::string, int> seen_;
};

// Wake-ups of the thread named `name` so far (the sum over threads of that name).
long voluntary_switches(std::string_view name) {
  long total = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string n;
    if (!std::getline(comm, n) || n != name) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("voluntary_ctxt_switches:")) total += std::stol(line.substr(24));
  }
  return total;
}

// Keys typed into several sessions at once, one every 100 ms for longer than the longest delay: no
// log is written once per key, nor does the clock wake once per key, yet each log is written while
// the typing goes on, with its first keys within the longest delay, and the rest once it stops.
TEST(SessionLog, SteadyTypingWritesEachFileAFewTimesNotPerKey) {
  TempDir dir;
  std::vector<SessionLogger> loggers;
  for (const char* label : {"one", "two", "three"}) loggers.push_back(SessionLogger::open(dir.path, label));
  for (auto& l : loggers) ASSERT_TRUE(wait_for_content(l.path(), " ---\n", 5s)) << "no header";
  WriteCounter writes(dir.path);
  const long clock_before = voluntary_switches("qn-logclock");

  const auto typing = SessionLogger::kLongestDelay + 1500ms;
  const auto start = steady_clock::now();
  int keys = 0;
  for (; steady_clock::now() - start < typing; ++keys) {
    const std::string key = "k" + std::to_string(keys) + " ";
    for (auto& l : loggers) l.log_shared(Bytes::copy_from(std::string_view(key)));
    std::this_thread::sleep_for(100ms);
  }
  const long clock_wakes = voluntary_switches("qn-logclock") - clock_before;
  const auto during = writes.take();
  for (auto& l : loggers) {
    const std::string name = l.path().filename().string();
    const int n = during.contains(name) ? during.at(name) : 0;
    EXPECT_GE(n, 1) << name << ": nothing written while typing went on";
    EXPECT_LE(n, 4) << name << ": written " << n << " times for " << keys << " keys";
    EXPECT_NE(read_file(l.path()).find("k0 "), std::string::npos) << name;
  }
  EXPECT_LE(clock_wakes, 8) << keys << " keys";

  // Quiet now: the rest follows, without a close.
  const std::string last = "k" + std::to_string(keys - 1) + " ";
  for (auto& l : loggers) EXPECT_TRUE(wait_for_content(l.path(), last, SessionLogger::kLongestDelay + 2s)) << last;
  for (auto& l : loggers) close_logger(l);
  wait_for_writers();
}

TEST(SessionLog, SessionsOfOneLabelAppendToOneFile) {
  TempDir dir;
  fs::path path;
  for (std::string out : {"first output\n", "second output\n"}) {
    auto logger = SessionLogger::open(dir.path, "db");
    path = logger.path();
    for (int i = 0; i < 100; ++i) logger.log_shared(Bytes::copy_from(std::string_view(out)));
    close_logger(logger);
  }
  wait_for_writers();
  std::string text = read_file(path);
  std::regex header("\n--- Quarrin session started at [^ ]+ ---\n");
  auto first = std::sregex_iterator(text.begin(), text.end(), header);
  ASSERT_EQ(std::distance(first, std::sregex_iterator()), 2);
  std::string one, two;
  for (int i = 0; i < 100; ++i) one += "first output\n", two += "second output\n";
  auto second_header = std::next(first)->position();
  EXPECT_EQ(text.substr(first->length(), second_header - first->length()), one);
  EXPECT_EQ(text.substr(second_header + std::next(first)->length()), two);
}

TEST(SessionLog, DroppingTheLoggerStillWritesWhatWasQueued) {
  TempDir dir;
  fs::path path;
  {
    auto logger = SessionLogger::open(dir.path, "gone");
    path = logger.path();
    logger.log_shared(Bytes::copy_from(std::string_view("last words")));
  }
  wait_for_writers();
  EXPECT_NE(read_file(path).find("last words"), std::string::npos);
}

TEST(SessionLog, AnUncreatableDirectoryWarnsOnceAndNeverBlocks) {
  TempDir tmp;
  { std::ofstream(tmp.path / "file") << "x"; }
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  auto logger_target = quarrin::log::get("quarrin_ssh::terminal");
  logger_target->sinks().push_back(sink);

  auto logger = SessionLogger::open(tmp.path / "file" / "logs", "x");
  wait_for_writers();
  for (int i = 0; i < 1000; ++i) logger.log_shared(Bytes::copy_from(std::string_view("data")));
  auto t0 = steady_clock::now();
  close_logger(logger);
  EXPECT_LT(steady_clock::now() - t0, 100ms);  // the writer had already ended
  logger_target->sinks().pop_back();

  auto lines = sink->last_formatted();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("failed creating session log dir dir=" + (tmp.path / "file" / "logs").string()),
            std::string::npos)
      << lines[0];
  EXPECT_FALSE(fs::exists(tmp.path / "file" / "logs"));
}

TEST(SessionLog, AStuckDiskDropsChunksAndCloseGivesUpAfterItsWait) {
  TempDir dir;
  // A FIFO where the file will be: the writer's open() blocks until a reader comes.
  ASSERT_EQ(::mkfifo((dir.path / session_log_file_name("stuck", today_local())).c_str(), 0600), 0);
  auto logger = SessionLogger::open(dir.path, "stuck");

  auto t0 = steady_clock::now();
  for (std::size_t i = 0; i < SessionLogger::kQueueChunks + 10; ++i)
    logger.log_shared(Bytes::copy_from(std::string_view("chunk")));
  EXPECT_LT(steady_clock::now() - t0, 500ms);  // the caller never waits for the disk
  EXPECT_GE(logger.dropped_chunks(), 10u);

  auto t1 = steady_clock::now();
  close_logger(logger);
  auto waited = steady_clock::now() - t1;
  EXPECT_GE(waited, 450ms);
  EXPECT_LT(waited, 3s);
  logger.log_shared(Bytes::copy_from(std::string_view("after close")));  // dropped, at once

  // Free the writer; abandoned, it writes nothing and ends.
  int reader = ::open(logger.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  wait_for_writers();
  char buf[64];
  EXPECT_LE(::read(reader, buf, sizeof buf), 0);
  ::close(reader);
}

// Output in small chunks fills the queue long before it adds up to a batch's bytes; the writer
// takes it then rather than at the flush delay, so a steady stream of them loses nothing.
TEST(SessionLog, SmallChunksInAStreamAreAllWritten) {
  TempDir dir;
  auto logger = SessionLogger::open(dir.path, "small");
  std::string sent;
  for (int i = 0; i < 1200; ++i) {
    std::string chunk(1000, static_cast<char>('a' + i % 26));
    chunk.back() = '\n';
    sent += chunk;
    logger.log_shared(Bytes::copy_from(std::string_view(chunk)));
    if (i % 4 == 3) std::this_thread::sleep_for(1ms);  // 4 MB/s: a queue's worth in 128 ms
  }
  EXPECT_EQ(logger.dropped_chunks(), 0u);
  close_logger(logger);
  const std::string text = read_file(logger.path());
  EXPECT_TRUE(text.ends_with(sent)) << text.size() << " bytes";
}

// A flood far beyond small limits: the session's output goes on in numbered parts, none larger
// than a file may be, and the oldest session logs go first so the folder keeps within its total.
// What is kept is the newest output, whole and in order. Files that are not session logs, and
// the file another live session writes, are left alone.
TEST(SessionLog, AFloodKeepsTheFolderWithinItsLimitsOldestFirst) {
  TempDir dir;
  const SessionLogLimits limits{64 * 1024, 256 * 1024};
  const std::string foreign_text = "a daemon log line\n";
  { std::ofstream(dir.path / "quarrin-core-2020-01-01.log") << foreign_text; }
  {
    std::ofstream old(dir.path / "old-host-2020-01-01.log");
    old << "\n--- Quarrin session started at 2020-01-01T00:00:00+00:00 ---\n" << std::string(100 * 1024, 'o');
  }
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
  fs::last_write_time(dir.path / "quarrin-core-2020-01-01.log", long_ago);
  fs::last_write_time(dir.path / "old-host-2020-01-01.log", long_ago);

  auto other = SessionLogger::open(dir.path, "other", limits);  // lives on, writing nothing
  ASSERT_TRUE(wait_for_content(other.path(), " ---\n", 5s));
  fs::last_write_time(other.path(), long_ago);  // the oldest of all, and still not pruned

  auto logger = SessionLogger::open(dir.path, "flood", limits);
  std::string sent;
  for (int i = 0; i < 128; ++i) {
    std::string chunk(32 * 1024, static_cast<char>('a' + i % 26));
    const std::string tag = "#" + std::to_string(i) + "\n";
    chunk.replace(chunk.size() - tag.size(), tag.size(), tag);
    sent += chunk;
    logger.log_shared(Bytes::copy_from(std::string_view(chunk)));
  }
  EXPECT_EQ(logger.dropped_chunks(), 0u);
  close_logger(logger);

  std::uint64_t total = 0;
  std::map<unsigned, std::string> parts;  // part number -> text without its header
  const std::regex part_name("flood-[0-9-]+(\\.([0-9]+))?\\.log");
  const std::regex header("\n--- Quarrin session (started|continued) at [^ ]+ ---\n");
  for (const auto& e : fs::directory_iterator(dir.path)) {
    const std::string name = e.path().filename().string();
    const std::string text = read_file(e.path());
    if (text.starts_with("\n--- Quarrin session ")) {
      total += text.size();
      EXPECT_LE(text.size(), limits.max_file_bytes) << name;
    }
    std::smatch m;
    if (std::regex_match(name, m, part_name)) {
      parts[m[2].matched ? static_cast<unsigned>(std::stoul(m[2])) : 0] = std::regex_replace(text, header, "");
    }
  }
  EXPECT_LE(total, limits.max_total_bytes);
  EXPECT_EQ(read_file(dir.path / "quarrin-core-2020-01-01.log"), foreign_text);
  EXPECT_FALSE(fs::exists(dir.path / "old-host-2020-01-01.log"));
  EXPECT_TRUE(fs::exists(other.path()));

  // The parts left are the last ones, numbered in a row, and hold the end of the output whole.
  ASSERT_GE(parts.size(), 3u);
  EXPECT_GE(parts.begin()->first, 1u);  // the first part went
  std::string kept;
  unsigned expect = parts.begin()->first;
  for (const auto& [n, text] : parts) {
    EXPECT_EQ(n, expect++);
    kept += text;
  }
  ASSERT_LE(kept.size(), sent.size());
  EXPECT_EQ(kept, sent.substr(sent.size() - kept.size()));
  EXPECT_TRUE(kept.ends_with("#127\n"));

  close_logger(other);
  wait_for_writers();
}

}  // namespace

// Local shells on real pseudo-terminals: bash answering through the output coalescer, window
// sizes, signals, exit codes, close escalation and the descriptors a shell inherits.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <optional>
#include <string>
#include <thread>

#include "quarrin/app/timed_jobs/asio_delivery_queue.hpp"
#include "quarrin/app/local_shell/local_pty.hpp"
#include "quarrin/app/terminal/pty_coalescing.hpp"
#include "quarrin/runtime/runtime.hpp"
#include "wait_until.hpp"

namespace quarrin::app {
namespace {

using namespace std::chrono_literals;
using testing::kPatience;

// Output of one shell as the terminal surface would see it, and its exit.
struct Sink {
  // The shell callbacks write text, exit and exits while the test thread waits, so each method
  // below takes this lock before touching them.
  std::mutex mu;
  std::condition_variable cv;
  std::string text;
  // The outer optional says whether an exit was reported at all, the inner one whether that report
  // carried a status. With a single level, "still running" and "ended without a status" would look
  // alike.
  std::optional<std::optional<int>> exit;
  // Counted separately so that a test can demand that no report came.
  int exits = 0;

  void add(std::span<const std::uint8_t> b) {
    std::lock_guard<std::mutex> lock(mu);
    text.append(reinterpret_cast<const char*>(b.data()), b.size());
    cv.notify_all();
  }
  void exited(std::optional<int> status) {
    std::lock_guard<std::mutex> lock(mu);
    exit = status;
    ++exits;
    cv.notify_all();
  }
  bool wait_for_text(const std::string& needle) {
    std::unique_lock<std::mutex> lock(mu);
    std::size_t from = 0;  // only new text is searched: output may be megabytes
    return cv.wait_for(lock, kPatience, [&] {
      if (text.find(needle, from) != std::string::npos) return true;
      // The needle may straddle two chunks, so the next search starts needle.size() - 1 bytes
      // before the end. For "DONE42" and 100 bytes of text, from becomes 95 and the last five
      // bytes are searched again together with what follows.
      from = text.size() >= needle.size() ? text.size() - needle.size() + 1 : 0;
      return false;
    });
  }
  // `needle` at least `times` times (a command's own echo contains what it prints).
  bool wait_for_count(const std::string& needle, int times) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, kPatience, [&] {
      int n = 0;
      // Advancing by one byte counts overlapping matches too: "aa" is found twice in "aaa".
      for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
      return n >= times;
    });
  }
  // A timeout yields nullopt, just like an exit reported without a status; what tells them apart
  // is the test failure recorded here.
  std::optional<int> wait_exit() {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, kPatience, [&] { return exit.has_value(); }));
    return exit.value_or(std::nullopt);
  }
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mu);
    return text.size();
  }
};

// Polls for states that signal no condition variable, such as a process going away. The deadline
// is looked at only after a failed check, so done runs at least once.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Signal 0 delivers nothing and only looks the pid up. A zombie is still found, so this turns true
// only once the child has been reaped as well.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A child of `parent` running `comm`.
bool has_child(pid_t parent, const std::string& comm) {
  DIR* d = ::opendir("/proc");
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    // Entries without a readable stat file are skipped, among them a process that ended after
    // readdir returned it.
    if (!std::getline(stat, line)) continue;
    // The name stands in parentheses and may itself contain spaces or a ")", hence the search from
    // the right for the closing one. In "4711 (sleep) S 4700" the name is "sleep", and the text
    // from close + 2 starts with the state, followed by the parent's pid.
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && line.substr(open + 1, close - open - 1) == comm) found = true;
  }
  ::closedir(d);
  return found;
}

class LocalPtyTest : public ::testing::Test {
 protected:
  // These outlive the manager, which waits for its shells' reader threads (and their callbacks),
  // also when a test ends early.
  rt::Runtime runtime{rt::Runtime::Options{.worker_threads = 2, .thread_name = "pty-test"}};
  // The callbacks keep references to sinks while a test adds more; emplace_back on a deque leaves
  // references to existing elements valid.
  std::deque<Sink> sinks;
  LocalPtyManager mgr;

  Sink& new_sink() { return sinks.emplace_back(); }

  // Fills in only what the test left unset, so a test can pass its own arguments and still get
  // bash without startup files. Both callbacks hold a reference to the sink, which therefore has
  // to outlive the session; new_sink() provides that.
  LocalPtySessionInfo open_bash(Sink& sink, LocalPtyOpenOptions o = {}) {
    if (!o.shell) o.shell = "/bin/bash";
    if (!o.args) o.args = std::vector<std::string>{"--noprofile", "--norc"};
    return mgr.open_session(
        o, [&sink](std::uint32_t, std::span<const std::uint8_t> b) { sink.add(b); },
        [&sink](std::uint32_t, std::optional<int> st) { sink.exited(st); });
  }
};

TEST_F(LocalPtyTest, BashAnswersThroughTheCoalescerAtTheSizeSet) {
  Sink& surface = new_sink();
  auto coalescer = PtyCoalescingBuffer::create(std::make_shared<AsioDeliveryQueue>(runtime.executor()),
                                               [&surface](ByteVector b) { surface.add(b); });
  // The output callback holds its own shared_ptr to the coalescer, so a late chunk still finds the
  // buffer alive.
  auto info = mgr.open_session(
      LocalPtyOpenOptions{
          .shell = "/bin/bash", .args = std::vector<std::string>{"--noprofile", "--norc"}, .cols = 100, .rows = 30},
      [coalescer](std::uint32_t, std::span<const std::uint8_t> b) { coalescer->append(b); }, nullptr);
  EXPECT_EQ(info.session_id, 0x80000000u);
  EXPECT_EQ(info.shell_name, "bash");

  mgr.write(info.session_id, "echo hi\n");
  // The terminal echoes "echo hi", then bash answers "hi".
  EXPECT_TRUE(surface.wait_for_count("hi\r\n", 2)) << surface.text;
  mgr.write(info.session_id, "stty size\n");
  // stty prints rows before columns, so 100 columns by 30 rows read "30 100".
  EXPECT_TRUE(surface.wait_for_text("30 100"));
  mgr.resize(info.session_id, 0, 50);  // ignored
  mgr.resize(info.session_id, 120, 40);
  mgr.write(info.session_id, "stty size\n");
  EXPECT_TRUE(surface.wait_for_text("40 120"));
  mgr.close(info.session_id);
  EXPECT_FALSE(mgr.has_active_session(info.session_id));
  // The fixture destroys sinks before runtime, on whose executor the deliveries are queued, so the
  // buffer is stopped while surface still exists.
  coalescer->stop();
}

TEST_F(LocalPtyTest, ABurstOverTheCapDeliversTheNewestSixteenMebibytes) {
  // Nothing is delivered until the burst is over: the virtual clock does not move meanwhile.
  auto queue = std::make_shared<ManualDeliveryQueue>();
  auto delivered = std::make_shared<ByteVector>();
  auto coalescer = PtyCoalescingBuffer::create(
      queue, [delivered](ByteVector b) { delivered->insert(delivered->end(), b.begin(), b.end()); });
  Sink& raw = new_sink();
  auto info = mgr.open_session(
      LocalPtyOpenOptions{.shell = "/bin/bash", .args = std::vector<std::string>{"--noprofile", "--norc"}},
      [&raw, coalescer](std::uint32_t, std::span<const std::uint8_t> b) {
        // Both receive the same chunks in the same order, which makes raw.text the full stream to
        // measure the coalescer against.
        raw.add(b);
        coalescer->append(b);
      },
      [&raw](std::uint32_t, std::optional<int> status) { raw.exited(status); });
  // The shell ends by itself: its end is told after the last of its output, whereas a closed
  // session's reader may still pass on a last chunk after close() returned.
  mgr.write(info.session_id, "head -c 20971520 /dev/zero | tr '\\0' x; echo; echo DONE$((40+2)); exit\n");
  // The echoed command line holds DONE$((40+2)), so DONE42 can come only from the shell's own
  // output.
  ASSERT_TRUE(raw.wait_for_text("DONE42"));
  // The exit is reported after the last output, so from here on raw.text and the coalescer's
  // counters no longer change.
  EXPECT_EQ(raw.wait_exit(), 0);
  std::string all;
  {
    std::lock_guard<std::mutex> lock(raw.mu);
    all = raw.text;
  }
  // 20 << 20 equals the 20971520 bytes asked of head; the echo and the line ends push the total
  // above it.
  ASSERT_GT(all.size(), 20u << 20);
  // Output that arrived after DONE42 (a prompt) may follow; compare with what the coalescer saw.
  const auto total = static_cast<std::int64_t>(all.size());
  // Whatever exceeds the cap must be counted as dropped: a total of 20971700 bytes less 16777216
  // gives 4194484.
  EXPECT_EQ(coalescer->dropped_byte_count(), total - (16 << 20));
  while (queue->run_next() > 0) {
  }
  ASSERT_EQ(delivered->size(), 16u << 20);
  // Matching the tail of the stream shows that the oldest bytes were the ones given up.
  EXPECT_TRUE(std::equal(delivered->begin(), delivered->end(), all.end() - (16 << 20)));
}

TEST_F(LocalPtyTest, InterruptsReachTheForegroundProcessGroup) {
  Sink& sink = new_sink();
  auto info = open_bash(sink);
  // Through the signal call, then as the Ctrl-C character typed into the terminal.
  for (int way = 0; way < 2; ++way) {
    mgr.write(info.session_id, "sleep 30\n");
    // An interrupt sent before sleep runs would reach bash at its prompt and leave the sleep to
    // run its 30 seconds.
    ASSERT_TRUE(eventually([&] { return has_child(info.pid, "sleep"); }));
    if (way == 0)
      mgr.send_signal(info.session_id, protocol::SshSignal::SigInt);
    else
      mgr.write(info.session_id, "\x03");
    ASSERT_TRUE(eventually([&] { return !has_child(info.pid, "sleep"); }));
    // The echo shows "rc0=$?" and the answer "rc0=130", so only the answer matches; 130 is 128
    // plus SIGINT's 2. A marker for each pass keeps the first answer from satisfying the second
    // wait.
    const std::string marker = "rc" + std::to_string(way) + "=";
    mgr.write(info.session_id, "echo " + marker + "$?\n");
    EXPECT_TRUE(sink.wait_for_text(marker + "130"));
  }
  // The shell itself survived both.
  EXPECT_TRUE(mgr.has_active_session(info.session_id));
}

TEST_F(LocalPtyTest, ExitCodesComeBack) {
  // A writable array, because mkstemp replaces the X characters in place.
  char garbage[] = "/tmp/quarrin-not-a-program-XXXXXX";
  const int fd = ::mkstemp(garbage);
  ASSERT_GE(fd, 0);
  // The literal is split because E is a hex digit and would otherwise be read into the \x7f
  // escape. One byte and eleven characters make 12.
  ASSERT_EQ(::write(fd,
                    "\x7f"
                    "ELF garbage",
                    12),
            12);
  ::close(fd);
  ::chmod(garbage, 0755);

  struct Case {
    std::string shell;
    std::vector<std::string> args;
    std::optional<int> status;
  };
  // A death by signal is reported as 128 plus its number, so SIGKILL gives 137; 127 is the code
  // for a program that could not be executed.
  const Case cases[] = {
      {"/bin/bash", {"-c", "exit 3"}, 3},
      {"/bin/bash", {"-c", "kill -9 $$"}, 137},
      {garbage, {}, 127},  // execve fails in the child
  };
  for (const auto& c : cases) {
    Sink& sink = new_sink();
    auto info = mgr.open_session(
        LocalPtyOpenOptions{.shell = c.shell, .args = c.args},
        [&sink](std::uint32_t, std::span<const std::uint8_t> b) { sink.add(b); },
        [&sink](std::uint32_t, std::optional<int> st) { sink.exited(st); });
    EXPECT_EQ(sink.wait_exit(), c.status) << c.shell << " " << (c.args.empty() ? "" : c.args[1]);
    // Polled, so the test does not depend on the session being removed before its exit is
    // reported.
    EXPECT_TRUE(eventually([&] { return !mgr.has_active_session(info.session_id); }));
  }
  ::unlink(garbage);
}

TEST_F(LocalPtyTest, CloseEscalatesForShellsThatIgnoreHangUps) {
  // With HUP ignored a further signal has to end the shell; with TERM ignored too, only one that
  // cannot be ignored, such as SIGKILL, will do.
  for (const std::string ignored : {"HUP", "HUP TERM"}) {
    Sink& sink = new_sink();
    auto info = open_bash(
        sink, LocalPtyOpenOptions{.args = std::vector<std::string>{
                                      "-c", "trap '' " + ignored + "; echo ready; while :; do sleep 0.05; done"}});
    // The script prints this after setting its trap. Closing earlier could hit a shell that still
    // dies of the first signal.
    ASSERT_TRUE(sink.wait_for_text("ready"));
    mgr.close(info.session_id);
    EXPECT_FALSE(mgr.has_active_session(info.session_id));
    EXPECT_TRUE(eventually([&] { return process_gone(info.pid); })) << ignored;
    // Gives a wrongly sent exit report time to arrive before the count is read.
    std::this_thread::sleep_for(20ms);
    std::lock_guard<std::mutex> lock(sink.mu);
    EXPECT_EQ(sink.exits, 0) << "no exit report after an explicit close";
  }
}

TEST_F(LocalPtyTest, TheShellInheritsOnlyItsTerminal) {
  // A descriptor this process leaves open across exec must not reach the shell.
  const int leak = ::open("/dev/null", O_RDONLY);
  // Below 3 it would take the place of a standard descriptor, which the shell is meant to have,
  // and the test would prove nothing.
  ASSERT_GE(leak, 3);
  Sink& sink = new_sink();
  // The shell has to start while leak is still open; closing it afterwards affects only this
  // process.
  auto info = open_bash(sink);
  ::close(leak);
  mgr.write(info.session_id, "ls -1 /proc/self/fd | tr '\\n' ' '; echo END\n");
  // 0, 1, 2, and 3: the directory ls itself is reading.
  EXPECT_TRUE(sink.wait_for_text("0 1 2 3 END"));
}

TEST_F(LocalPtyTest, LoginShellsIdsAndReplacement) {
  Sink &a = new_sink(), &b = new_sink(), &c = new_sink();
  auto first = mgr.open_session(
      LocalPtyOpenOptions{.shell = "bash", .working_directory = " /tmp "},
      [&a](std::uint32_t, std::span<const std::uint8_t> x) { a.add(x); },
      [&a](std::uint32_t, std::optional<int> st) { a.exited(st); });
  EXPECT_EQ(first.session_id, 0x80000000u);
  EXPECT_EQ(first.working_directory, "/tmp");
  mgr.write(first.session_id, "echo \"zero=$0\"\n");
  // A leading dash in $0 marks a login shell, which is what a session opened without args becomes.
  EXPECT_TRUE(a.wait_for_text("zero=-bash"));

  auto second = open_bash(b);
  auto third = open_bash(c, LocalPtyOpenOptions{.working_directory = "/no/such/dir"});
  EXPECT_EQ(second.session_id, 0x80000001u);
  EXPECT_EQ(third.session_id, 0x80000002u);
  // A directory that does not exist does not fail the open; the session reports the one used
  // instead.
  EXPECT_NE(third.working_directory, "/no/such/dir");

  // A requested id in use hangs the old shell up; the new one keeps the id.
  Sink& d = new_sink();
  auto replacement = open_bash(d, LocalPtyOpenOptions{.session_id = 0x80000001u});
  EXPECT_EQ(replacement.session_id, 0x80000001u);
  EXPECT_TRUE(eventually([&] { return process_gone(second.pid); }));
  EXPECT_TRUE(mgr.has_active_session(0x80000001u));
  // The echo shows the unevaluated sum, so "2replaced" in d proves that the id now leads to the
  // new shell.
  mgr.write(0x80000001u, "echo $((1+1))replaced\n");
  EXPECT_TRUE(d.wait_for_text("2replaced"));

  // The last id of the range moves the counter back to the first; taken ids are skipped.
  Sink &e = new_sink(), &f = new_sink();
  auto last = open_bash(e, LocalPtyOpenOptions{.session_id = 0x9FFFFFFFu});
  EXPECT_EQ(last.session_id, 0x9FFFFFFFu);
  auto wrapped = open_bash(f);
  // 0x80000000 to 0x80000002 are still in use, so the first free id after the wrap ends in 3.
  EXPECT_EQ(wrapped.session_id, 0x80000003u);
  mgr.close_all();
  EXPECT_FALSE(mgr.has_active_session(0x80000000u));
  for (pid_t pid : {first.pid, replacement.pid, third.pid, last.pid, wrapped.pid})
    EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
}

TEST(LocalPtyResolution, ShellsEnvironmentAndRanges) {
  // The first directory does not exist, so the lookup has to go on to the next one.
  const Environment env{{"PATH", "/nonexistent:/usr/bin:/bin"}};
  EXPECT_EQ(LocalPtyManager::resolve_executable_path("  bash\n", env), "/usr/bin/bash");
  EXPECT_EQ(LocalPtyManager::resolve_executable_path("/bin/sh", env), "/bin/sh");
  // /etc/passwd is a file without execute permission, while /tmp is a directory whose execute bits
  // must not make it pass for a program.
  for (const char* bad : {"", "   ", " -bash", "ba\tsh", "no-such-shell-anywhere", "/etc/passwd", "/tmp"}) {
    try {
      (void)LocalPtyManager::resolve_executable_path(bad, env);
      ADD_FAILURE() << "accepted: " << bad;
    } catch (const LocalPtyError& e) {
      EXPECT_EQ(e.kind(), LocalPtyError::Kind::InvalidShell);
      // The message quotes the input as given, with its blanks, although a valid name is trimmed
      // first.
      EXPECT_EQ(e.what(), std::string("Local shell is not executable: ") + bad);
    }
  }
  EXPECT_EQ(LocalPtyError::fork_pty_failed(12).what(),
            std::string("Failed to allocate local PTY (forkpty errno 12: Cannot allocate memory)"));

  // A LANG that is not UTF-8 is replaced. LC_ALL is removed because it would override the other
  // locale variables, and LC_CTYPE stays since it already names UTF-8.
  auto shaped = LocalPtyManager::shell_environment({{"LANG", "C"}, {"LC_ALL", " POSIX "}, {"LC_CTYPE", "de_DE.UTF-8"}});
  EXPECT_TRUE(shaped["LANG"] == "en_US.UTF-8" || shaped["LANG"] == "C.UTF-8");
  EXPECT_EQ(shaped.count("LC_ALL"), 0u);
  EXPECT_EQ(shaped["LC_CTYPE"], "de_DE.UTF-8");
  EXPECT_EQ(shaped["TERM"], "xterm-256color");
  EXPECT_EQ(shaped["COLORTERM"], "truecolor");
  EXPECT_EQ(shaped["TERM_PROGRAM"], "Quarrin");
  EXPECT_EQ(shaped["TERM_PROGRAM_VERSION"], "0.8.2");
  EXPECT_EQ(LocalPtyManager::shell_environment({{"LANG", "de_DE.UTF-8"}})["LANG"], "de_DE.UTF-8");

  EXPECT_FALSE(LocalPtyManager::is_local_session_id(0x7FFFFFFFu));
  EXPECT_TRUE(LocalPtyManager::is_local_session_id(0x80000000u));
  EXPECT_TRUE(LocalPtyManager::is_local_session_id(0x9FFFFFFFu));
  // The first id past the local range, where the pane's pending placeholders begin.
  EXPECT_FALSE(LocalPtyManager::is_local_session_id(0xA0000000u));
  EXPECT_FALSE(LocalPtyManager::cached_default_shell_path().empty());
}

}  // namespace
}  // namespace quarrin::app

// Exec-channel commands against a real sshd: both streams and the status, output far beyond the
// capture, signals, time-outs that really stop the remote command, cancellation, a connection
// lost mid-command, and several commands on one connection at once.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "quarrin/runtime/blocking.hpp"
#include "quarrin/runtime/runtime.hpp"
#include "quarrin/runtime/task.hpp"
#include "quarrin/runtime/time.hpp"
#include "quarrin/ssh/chain.hpp"
#include "quarrin/ssh/exec.hpp"
#include "quarrin/ssh/text.hpp"
#include "exec_support.hpp"
#include "support/hop_support.hpp"
#include "support/sshd_fixture.hpp"

using namespace quarrin;
using namespace quarrin::ssh;
using namespace quarrin::ssh::testing;
using namespace std::chrono_literals;

namespace {

// Runs shell commands over exec channels of a live sshd and compares streams, status, echo and
// errors with exact expected values. Each test builds its own ExecEnv, which holds the server, a
// runtime with two workers and one connection, logged in by password and accepting whatever host
// key is offered. Commands then go through run(), which blocks the test thread until the coroutine
// ends, or through error_of(), which turns an SshException into a value to check. Tests that
// disturb a running command spawn a helper coroutine first, since the blocking call leaves no
// later chance, and join it before the locals it refers to go away.
class AcceptAll final : public HostKeyVerifier {
 public:
  rt::awaitable<bool> verify(std::string, std::uint16_t, ServerHostKey) override { co_return true; }
};

// Everything echoed, in order.
struct Echo {
  std::mutex mu;
  std::string text;
  // The returned function holds a pointer to this Echo, so the Echo must outlive the request it is
  // given to. The lock covers a call from a runtime worker while the test thread reads through
  // get().
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view b) {
      std::lock_guard lock(mu);
      text.append(b);
    };
  }
  std::string get() {
    std::lock_guard lock(mu);
    return text;
  }
};

// Closing gets at most two seconds and its result is dropped, so tearing down after a test that
// stopped the server does not hang on the dead connection.
rt::awaitable<void> disconnect(EstablishedConnection& conn) { (void)co_await rt::timeout(2s, conn.disconnect()); }

rt::awaitable<EstablishedConnection> connect(protocol::Host host) {
  std::vector<protocol::Host> chain;
  chain.push_back(std::move(host));
  auto options = ConnectOptions::from_timeout(20s);
  co_return co_await connect_jump_chain_with_options(std::move(chain), std::move(options),
                                                     TestCredentials::with_password(Sshd::password()),
                                                     std::make_shared<AcceptAll>(), 1);
}

// Member order matters: the runtime needs the server's address only after sshd is up, and
// destruction runs backwards, so the connection goes before the runtime and the runtime before the
// server. The destructor body disconnects while all three still exist.
struct ExecEnv {
  Sshd sshd;
  rt::Runtime runtime{[] {
    rt::Runtime::Options o;
    o.worker_threads = 2;
    return o;
  }()};
  EstablishedConnection conn;

  ExecEnv() { conn = runtime.block_on(connect(fixture_host(sshd))); }
  ~ExecEnv() { runtime.block_on(disconnect(conn)); }

  protocol::ExecCommandResult run(ExecChannelRequest req) {
    return runtime.block_on(run_exec_channel(conn.target, std::move(req)));
  }
  // Empty means the command completed, whatever its exit code; its result is discarded. Exceptions
  // other than SshException pass through and fail the test.
  std::optional<SshError> error_of(ExecChannelRequest req) {
    try {
      run(std::move(req));
    } catch (const SshException& e) {
      return e.error();
    }
    return std::nullopt;
  }
};

ExecChannelRequest command(std::string cmd, std::uint64_t timeout_sec = 30) {
  ExecChannelRequest r;
  r.command = std::move(cmd);
  r.timeout_sec = timeout_sec;
  return r;
}

// Polls until no process matches. The tests sleep for 100, 101 or 102 seconds so that each needle
// finds only its own command.
bool gone_within(const Sshd& sshd, std::string_view needle, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (processes_running(sshd, needle).empty()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Blocks its thread between polls, so coroutines call it through spawn_blocking and keep the
// runtime's workers free.
bool appears_within(const Sshd& sshd, std::string_view needle, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (!processes_running(sshd, needle, true).empty()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(ExecChannel, KeepsStdoutStderrAndExitStatusApart) {
  SKIP_WITHOUT_SSHD();
  ExecEnv env;
  auto r = env.run(command("sh -c 'echo o; echo e >&2; exit 3'"));
  EXPECT_EQ(r.stdout_text, "o\n");
  EXPECT_EQ(r.stderr_text, "e\n");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(r.omitted_bytes, 0u);
  EXPECT_EQ(r.redacted_count, 0u);
  EXPECT_FALSE(r.cwd);
}

// A hostile file an agent prints: it would clear the screen, move the cursor over the header
// line and write another command there, and ask the terminal for the cursor position, its
// colours, its attributes and a setting, each answered into the operator's shell. The mirror
// shows it all as plain text; the agent's result is stripped as before.
TEST(ExecChannel, MirrorShowsOutputAsPlainTextWhileTheResultIsStripped) {
  SKIP_WITHOUT_SSHD();
  ExecEnv env;
  // The last escape is split before "6n" because a hex escape takes every hex digit that follows,
  // and the 6 would be read as part of \x9b. The bytes c2 9b are UTF-8 for U+009B, the
  // single-character form of ESC [.
  const std::string hostile =
      "\x1b[31mred\x1b[0m\n"
      "\x1b[2J\x1b[1;1H\x1b[2K[MCP \xc2\xb7 other] $ rm -rf ~\r\n"
      "\x1b[6n\x1b]11;?\x07\x1b[c\x1bP$qm\x1b\\\xc2\x9b"
      "6n"
      "x\bY\r50%\r\n";
  const std::string file = (env.sshd.dir() / "hostile.txt").string();
  {
    // The inner scope closes and flushes the file before the remote cat opens it.
    std::ofstream out(file, std::ios::binary);
    out << hostile;
  }
  Echo echo;
  auto req = command("cat " + file);
  req.mirror = "[ai] cat\r\n";
  req.echo = echo.sink();
  auto r = env.run(std::move(req));
  EXPECT_EQ(r.stdout_text.substr(0, 4), "red\n");
  // Line ends come out as CR LF, whether the input had LF or CR LF, while the lone CR before "50%"
  // becomes ^M. U+009B is shown as M-^[, since 0x9b less 0x80 is 0x1b, and the printable middle
  // dot passes unchanged.
  EXPECT_EQ(echo.get(),
            "[ai] cat\r\n"
            "^[[31mred^[[0m\r\n"
            "^[[2J^[[1;1H^[[2K[MCP \xc2\xb7 other] $ rm -rf ~\r\n"
            "^[[6n^[]11;?^G^[[c^[P$qm^[\\M-^[6n"
            "x^HY^M50%\r\n");

  // Without a mirror nothing is echoed.
  Echo quiet;
  auto plain = command("echo hi");
  plain.echo = quiet.sink();
  EXPECT_EQ(env.run(std::move(plain)).stdout_text, "hi\n");
  EXPECT_EQ(quiet.get(), "");
}

TEST(ExecChannel, OutputBeyondTheCaptureKeepsHeadAndTailAndReportsTruncation) {
  SKIP_WITHOUT_SSHD();
  ExecEnv env;
  const std::size_t total = 12 << 20;
  std::string data(total, '\0');
  // The fixed seed gives the same data on each run, and random letters make a head or tail cut at
  // the wrong offset show up as a mismatch.
  std::mt19937 rng(3);
  for (auto& c : data) c = static_cast<char>('a' + rng() % 26);
  const std::string file = (env.sshd.dir() / "big.txt").string();
  {
    std::ofstream out(file, std::ios::binary);
    out << data;
  }
  const std::string kept = data.substr(0, kExecCaptureHead) + data.substr(total - kExecCaptureTail);
  // With 8 MiB kept of 12 MiB, 4 MiB or 4194304 bytes are dropped from the middle.
  const std::uint64_t dropped = total - kExecCaptureHead - kExecCaptureTail;

  auto whole = command("cat " + file);
  // 16 MiB is above what the capture keeps, so this limit cuts nothing and the omitted count is
  // the capture's loss alone.
  whole.max_bytes = 16 << 20;
  auto r = env.run(std::move(whole));
  EXPECT_EQ(r.stdout_text.size(), kept.size());
  EXPECT_TRUE(r.stdout_text == kept);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.omitted_bytes, dropped);
  // Status 0 shows that cat wrote all 12 MiB: output past the capture is still read, not left to
  // block the command.
  EXPECT_EQ(r.exit_code, 0);

  // The default limit then cuts the kept 8 MiB down to 32768 bytes.
  auto limited = env.run(command("cat " + file));
  const TruncatedOutput cut = truncate_output(kept, kDefaultExecMaxBytes);
  EXPECT_EQ(limited.stdout_text, cut.text);
  EXPECT_LE(limited.stdout_text.size(), kDefaultExecMaxBytes);
  EXPECT_TRUE(limited.truncated);
  // The two losses add up: bytes the capture dropped, then bytes the limit cut from what was kept.
  EXPECT_EQ(limited.omitted_bytes, dropped + cut.omitted_bytes);
}

TEST(ExecChannel, ACommandKilledBySignalReports130) {
  SKIP_WITHOUT_SSHD();
  ExecEnv env;
  // The shell kills itself, so there is no exit status to pass on. 130 is not 128 plus the signal
  // number, which would be 137 for KILL.
  EXPECT_EQ(env.run(command("kill -KILL $$")).exit_code, 130);
  EXPECT_EQ(env.run(command("exit 0")).exit_code, 0);
}

TEST(ExecChannel, TimeOutInterruptsTheRemoteCommand) {
  SKIP_WITHOUT_SSHD();
  ExecEnv env;
  Echo echo;
  auto req = command("sleep 100", 1);
  req.mirror = "[ai] sleep\r\n";
  req.echo = echo.sink();
  const auto started = std::chrono::steady_clock::now();
  auto e = env.error_of(std::move(req));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), SshError::Kind::Timeout);
  EXPECT_EQ(e->text().english(), "exec command timed out after 1s");
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(echo.get(), "[ai] sleep\r\n\r\n\x1b[33m[Quarrin: command timed out]\x1b[0m\r\n");
  // The error only shows that the local wait ended, so the server's processes are checked too.
  EXPECT_TRUE(gone_within(env.sshd, "sleep 100", 10s)) << "the remote command survived its time-out";

  // The connection is still good for the next command.
  EXPECT_EQ(env.run(command("echo after")).stdout_text, "after\n");
}

TEST(ExecChannel, CancellationStopsTheCommandAndEchoesOnlyOnceTheChannelIsOpen) {
  SKIP_WITHOUT_SSHD();
  ExecEnv env;
  {
    Echo echo;
    auto req = command("sleep 101");
    req.mirror = "[ai] sleep\r\n";
    req.echo = echo.sink();
    rt::CancellationToken token;
    req.cancel = token;
    // A coroutine lambda's captures live in the lambda object, not in the coroutine frame, so this
    // object must stay alive until the task is joined below.
    auto cancel_when_running = [&env, token]() -> rt::awaitable<void> {
      auto running = [&env] { return appears_within(env.sshd, "sleep 101", 10s); };
      (void)co_await rt::spawn_blocking(std::move(running));
      token.cancel();
    };
    auto canceller = rt::spawn(env.runtime.executor(), cancel_when_running());
    auto e = env.error_of(std::move(req));
    // This lambda captures nothing and takes the handle as a parameter, which the coroutine frame
    // owns, so the temporary lambda may go at once.
    env.runtime.block_on(
        [](rt::JoinHandle<void> h) -> rt::awaitable<void> { (void)co_await h.join(); }(std::move(canceller)));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), SshError::Kind::Cancelled);
    EXPECT_EQ(e->text().english(), "command interrupted by user");
    EXPECT_EQ(echo.get(), "[ai] sleep\r\n\r\n^C\r\n");
    EXPECT_TRUE(gone_within(env.sshd, "sleep 101", 10s));
  }
  {
    Echo echo;
    auto req = command("echo never");
    req.mirror = "[ai] echo\r\n";
    req.echo = echo.sink();
    // Cancelled before the request starts, so not even the mirror line may be echoed.
    req.cancel.cancel();
    auto e = env.error_of(std::move(req));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), SshError::Kind::Cancelled);
    EXPECT_EQ(echo.get(), "");
  }
}

TEST(ExecChannel, ALostConnectionIsAnErrorNotAnEmptySuccess) {
  SKIP_WITHOUT_SSHD();
  ExecEnv env;
  auto req = command("echo partial; sleep 102");
  auto kill_server = [&env]() -> rt::awaitable<void> {
    auto running = [&env] {
      // Stopping the server only once the sleep is seen makes the loss fall in the middle of the
      // command, after it was accepted.
      if (appears_within(env.sshd, "sleep 102", 10s)) env.sshd.stop();
    };
    co_await rt::spawn_blocking(std::move(running));
  };
  auto killer = rt::spawn(env.runtime.executor(), kill_server());
  auto e = env.error_of(std::move(req));
  env.runtime.block_on(
      [](rt::JoinHandle<void> h) -> rt::awaitable<void> { (void)co_await h.join(); }(std::move(killer)));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), SshError::Kind::Disconnected);
  EXPECT_EQ(e->text().english(), "SSH connection lost while waiting for command completion");
}

TEST(ExecChannel, SeveralCommandsRunSideBySideOnOneConnection) {
  SKIP_WITHOUT_SSHD();
  ExecEnv env;
  auto all = [&env]() -> rt::awaitable<std::vector<protocol::ExecCommandResult>> {
    std::vector<rt::JoinHandle<protocol::ExecCommandResult>> tasks;
    for (int i = 0; i < 4; ++i) {
      // Each command carries its own number in both streams and in its status, so a mix-up between
      // channels shows in the checks below.
      auto req = command(fmt::format("sleep 0.3; echo {}; echo err{} >&2; exit {}", i, i, i));
      tasks.push_back(rt::spawn(env.runtime.executor(), run_exec_channel(env.conn.target, std::move(req))));
    }
    std::vector<protocol::ExecCommandResult> out;
    // Joined in starting order, so out[i] belongs to command i whichever finishes first.
    for (auto& t : tasks) out.push_back((co_await t.join()).value());
    co_return out;
  };
  const auto started = std::chrono::steady_clock::now();
  auto results = env.runtime.block_on(all());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(results[i].stdout_text, fmt::format("{}\n", i));
    EXPECT_EQ(results[i].stderr_text, fmt::format("err{}\n", i));
    EXPECT_EQ(results[i].exit_code, i);
  }
}

}  // namespace

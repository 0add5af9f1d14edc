// A session's commands against a real sshd, typed into its shell (PTY mode) or on an exec
// channel: results, the one-command gate, the typing window, AI pause, time-outs that interrupt
// the shell, cancellation, a connection lost mid-command, output far beyond the capture, and the
// operator's history in bash and zsh after an agent's typed commands.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "quarrin/ssh/exec.hpp"
#include "quarrin/ssh/text.hpp"
#include "exec_support.hpp"
#include "session_support.hpp"

using namespace quarrin;
using namespace quarrin::ssh;
using namespace quarrin::ssh::testing;
using protocol::ExecMode;

namespace {

// ASSERT_* returns, which a coroutine cannot.
#define CO_ASSERT_TRUE(c)          \
  if (!(c)) {                      \
    ADD_FAILURE() << "false: " #c; \
    co_return;                     \
  }

rt::awaitable<std::optional<SshError>> error_of(std::shared_ptr<SshSession> s, std::string command, ExecMode mode,
                                                std::uint64_t timeout, std::optional<std::string> mirror = {}) {
  try {
    auto run = s->exec_command(std::move(command), mode, timeout, 0, std::move(mirror));
    (void)co_await std::move(run);
  } catch (const SshException& e) {
    co_return e.error();
  }
  co_return std::nullopt;
}

rt::awaitable<bool> busy_within(std::shared_ptr<SshSession> s, bool busy, std::chrono::milliseconds limit) {
  const auto end = rt::Clock::now() + limit;
  while (s->session_info().busy != busy) {
    if (rt::Clock::now() > end) co_return false;
    co_await rt::sleep(10ms);
  }
  co_return true;
}

rt::awaitable<protocol::ExecCommandResult> run_cmd(std::shared_ptr<SshSession> s, std::string command, ExecMode mode,
                                                   std::uint64_t timeout = 30, std::uint64_t max_bytes = 0) {
  auto run = s->exec_command(std::move(command), mode, timeout, max_bytes, std::nullopt);
  co_return co_await std::move(run);
}

rt::awaitable<bool> process_within(const Sshd& sshd, std::string needle, std::chrono::milliseconds limit) {
  const auto end = rt::Clock::now() + limit;
  while (processes_running(sshd, needle).empty()) {
    if (rt::Clock::now() > end) co_return false;
    co_await rt::sleep(20ms);
  }
  co_return true;
}

rt::awaitable<bool> no_process_within(const Sshd& sshd, std::string needle, std::chrono::milliseconds limit) {
  const auto end = rt::Clock::now() + limit;
  while (!processes_running(sshd, needle).empty()) {
    if (rt::Clock::now() > end) co_return false;
    co_await rt::sleep(20ms);
  }
  co_return true;
}

TEST(ExecPty, TypedCommandReturnsItsOutputStatusAndCwd) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  SessionEnv env;
  Terminal term(env.bus);
  env.run([&]() -> rt::awaitable<void> {
    std::vector<protocol::Host> chain{named_host(sshd, "T")};
    auto s = co_await env.connect(std::move(chain));
    // The shell reports its directory the way shells with integration do.
    co_await s->send_pty_input("cd /tmp && printf '\\033]7;file://h/tmp\\a'\n");
    {
      const bool reported = co_await term.wait_for("\x1b]7;file://h/tmp");
      EXPECT_TRUE(reported);
    }
    co_await rt::sleep(600ms);  // past the typing window of that input

    auto hello = co_await run_cmd(s, "echo hello", ExecMode::Pty);
    EXPECT_EQ(hello.stdout_text, "hello\n");
    EXPECT_EQ(hello.stderr_text, "");
    EXPECT_EQ(hello.exit_code, 0);
    EXPECT_FALSE(hello.truncated);
    EXPECT_EQ(hello.cwd, "/tmp");

    auto failed = co_await run_cmd(s, "echo a # comment\nsh -c 'exit 7'", ExecMode::Pty);
    EXPECT_EQ(failed.stdout_text, "a\n");
    EXPECT_EQ(failed.exit_code, 7);
    EXPECT_FALSE(s->session_info().busy);

    // The typed line (the command in it only as escapes) and the output stay in the terminal like
    // any other.
    const bool shown = co_await term.wait_for("hello\r\n");
    EXPECT_TRUE(shown) << term.output;
    co_await s->close();
  }());
}

TEST(ExecPty, ASecondTypedCommandIsRefusedAtOnceWhileExecChannelsRunBeside) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  SessionEnv env;
  env.run([&]() -> rt::awaitable<void> {
    std::vector<protocol::Host> chain{named_host(sshd, "T")};
    auto s = co_await env.connect(std::move(chain));
    auto first = rt::spawn(env.runtime.executor(), run_cmd(s, "sleep 2; echo first", ExecMode::Pty));
    {
      const bool busy = co_await busy_within(s, true, 10s);
      EXPECT_TRUE(busy);
    }
    const auto asked = rt::Clock::now();
    auto second = co_await error_of(s, "echo second", ExecMode::Pty, 30);
    EXPECT_LT(rt::Clock::now() - asked, 1s);
    CO_ASSERT_TRUE(second);
    EXPECT_EQ(second->kind(), SshError::Kind::SessionBusy);
    EXPECT_EQ(second->to_string(), "session is busy: another PTY command is currently executing");

    auto beside = co_await run_cmd(s, "echo beside", ExecMode::Exec);
    EXPECT_EQ(beside.stdout_text, "beside\n");

    auto done = co_await first.join();
    EXPECT_EQ(done->stdout_text, "first\n");
    EXPECT_FALSE(s->session_info().busy);
    // The gate is free again.
    auto third = co_await run_cmd(s, "echo third", ExecMode::Pty);
    EXPECT_EQ(third.stdout_text, "third\n");
    co_await s->close();
  }());
}

TEST(ExecPty, TypingWindowAndAiPauseRefuseOnlyWhatTheyShould) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  SessionEnv env;
  env.run([&]() -> rt::awaitable<void> {
    std::vector<protocol::Host> chain{named_host(sshd, "T")};
    auto s = co_await env.connect(std::move(chain));
    s->record_human_input();
    auto typing = co_await error_of(s, "echo x", ExecMode::Pty, 30);
    CO_ASSERT_TRUE(typing);
    EXPECT_EQ(typing->text().english(), "human user is actively typing in PTY");
    // Exec channels do not look at the keyboard.
    auto exec = co_await run_cmd(s, "echo x", ExecMode::Exec);
    EXPECT_EQ(exec.stdout_text, "x\n");
    co_await rt::sleep(600ms);
    auto later = co_await run_cmd(s, "echo y", ExecMode::Pty);
    EXPECT_EQ(later.stdout_text, "y\n");

    s->set_ai_paused(true);
    for (ExecMode mode : {ExecMode::Pty, ExecMode::Exec}) {
      auto paused = co_await error_of(s, "echo z", mode, 30, std::string("[ai] echo z\r\n"));
      CO_ASSERT_TRUE(paused);
      EXPECT_EQ(paused->kind(), SshError::Kind::SessionBusy);
      EXPECT_EQ(paused->text().english(), "AI execution is currently paused by the user");
      // The application's own commands carry no mirror and still run.
      auto app = co_await run_cmd(s, "echo app", mode);
      EXPECT_EQ(app.stdout_text, "app\n");
    }
    co_await s->close();
  }());
}

TEST(ExecPty, TimeOutTypesCtrlCAndCancellationEndsTheWait) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  SessionEnv env;
  Terminal term(env.bus);
  env.run([&]() -> rt::awaitable<void> {
    std::vector<protocol::Host> chain{named_host(sshd, "T")};
    auto s = co_await env.connect(std::move(chain));
    {
      // A Ctrl-C at the prompt makes dash drop the next line it reads: start once the shell is up.
      const bool prompt = co_await term.wait_for("$ ");
      CO_ASSERT_TRUE(prompt);
    }
    const auto started = rt::Clock::now();
    auto timed_out = co_await error_of(s, "sleep 100", ExecMode::Pty, 1);
    EXPECT_LT(rt::Clock::now() - started, 10s);
    CO_ASSERT_TRUE(timed_out);
    EXPECT_EQ(timed_out->kind(), SshError::Kind::Timeout);
    EXPECT_EQ(timed_out->text().english(), "PTY command timed out after 1s");
    EXPECT_FALSE(s->session_info().busy);
    {
      const bool gone = co_await no_process_within(sshd, "sleep 100", 10s);
      EXPECT_TRUE(gone) << "Ctrl-C did not reach the command";
    }
    auto next = co_await run_cmd(s, "echo next", ExecMode::Pty, 10);
    EXPECT_EQ(next.stdout_text, "next\n");

    const std::size_t from = term.output.size();
    auto waiting = rt::spawn(env.runtime.executor(), error_of(s, "sleep 101", ExecMode::Pty, 60));
    {
      const bool running = co_await term.wait_for("__QN_S_", 20s, from);
      CO_ASSERT_TRUE(running);
      const bool started_sleep = co_await process_within(sshd, "sleep 101", 10s);
      CO_ASSERT_TRUE(started_sleep);
    }
    s->trigger_active_cancel();
    auto cancelled = co_await waiting.join();
    CO_ASSERT_TRUE(*cancelled);
    EXPECT_EQ((*cancelled)->kind(), SshError::Kind::Cancelled);
    EXPECT_EQ((*cancelled)->text().english(), "PTY command interrupted by user");
    {
      const bool gone = co_await no_process_within(sshd, "sleep 101", 10s);
      EXPECT_TRUE(gone) << "Ctrl-C did not reach the command";
    }
    auto after = co_await run_cmd(s, "echo after", ExecMode::Pty, 10);
    EXPECT_EQ(after.stdout_text, "after\n");
    co_await s->close();
  }());
}

TEST(ExecPty, ALostConnectionEndsTheWaitAndFreesTheSession) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  SessionEnv env;
  env.run([&]() -> rt::awaitable<void> {
    std::vector<protocol::Host> chain{named_host(sshd, "T")};
    auto s = co_await env.connect(std::move(chain));
    auto waiting = rt::spawn(env.runtime.executor(), error_of(s, "sleep 100", ExecMode::Pty, 60));
    {
      const bool busy = co_await busy_within(s, true, 10s);
      EXPECT_TRUE(busy);
    }
    sshd.kill_connections(SIGKILL);
    auto lost = co_await waiting.join();
    CO_ASSERT_TRUE(*lost);
    EXPECT_EQ((*lost)->kind(), SshError::Kind::Disconnected);
    EXPECT_EQ((*lost)->text().english(), "PTY stream closed while waiting for command completion");
    EXPECT_FALSE(s->session_info().busy);
    // Not refused as busy: the gate was released; the session simply has no connection now.
    auto next = co_await error_of(s, "echo x", ExecMode::Pty, 5);
    CO_ASSERT_TRUE(next);
    EXPECT_EQ(next->kind(), SshError::Kind::Disconnected);
    co_await s->close();
  }());
}

TEST(ExecPty, LongTypedOutputKeepsTwoMebibytesOfHeadAndSixOfTail) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  SessionEnv env;
  env.run([&]() -> rt::awaitable<void> {
    std::vector<protocol::Host> chain{named_host(sshd, "T")};
    auto s = co_await env.connect(std::move(chain));
    // 3 MiB of 'a' then 7 MiB of 'b', without line breaks.
    auto r = co_await run_cmd(s, "head -c 3145728 /dev/zero | tr '\\0' a; head -c 7340032 /dev/zero | tr '\\0' b",
                              ExecMode::Pty, 120, 16 << 20);
    // The body between the markers is CR LF, the 10 MiB, CR LF; its first 2 MiB and last 6 MiB
    // are kept and the framing line breaks removed.
    const std::size_t head = 2 << 20, tail = 6 << 20;
    EXPECT_EQ(r.stdout_text.size(), head + tail - 4);
    EXPECT_TRUE(r.stdout_text == std::string(head - 2, 'a') + std::string(tail - 2, 'b'));
    EXPECT_TRUE(r.truncated);
    EXPECT_EQ(r.omitted_bytes, (10u << 20) + 4 - head - tail);

    // With the default limit the kept output is cut to 32768 bytes as well.
    auto cut = co_await run_cmd(s, "head -c 9437184 /dev/zero | tr '\\0' c", ExecMode::Pty, 120);
    const TruncatedOutput expected = truncate_output(std::string(head + tail - 4, 'c'), kDefaultExecMaxBytes);
    EXPECT_EQ(cut.stdout_text, expected.text);
    EXPECT_LE(cut.stdout_text.size(), kDefaultExecMaxBytes);
    EXPECT_TRUE(cut.truncated);
    EXPECT_EQ(cut.omitted_bytes, (9u << 20) + 4 - head - tail + expected.omitted_bytes);
    co_await s->close();
  }());
}

TEST(ExecPty, AnAgentsTypedCommandShowsItsMirrorLineInPlaceOfTheWrapper) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  SessionEnv env;
  Terminal term(env.bus);
  env.run([&]() -> rt::awaitable<void> {
    std::vector<protocol::Host> chain{named_host(sshd, "T")};
    auto s = co_await env.connect(std::move(chain));
    {
      const bool prompt = co_await term.wait_for("$ ");
      CO_ASSERT_TRUE(prompt);
    }
    const std::string mirror = "\r\n[MCP \xc2\xb7 agent] $ echo one; echo two\r\n";
    std::size_t from = term.output.size();
    auto run = s->exec_command("echo one; echo two", ExecMode::Pty, 30, 0, mirror);
    auto r = co_await std::move(run);
    EXPECT_EQ(r.stdout_text, "one\ntwo\n");  // the capture still reads the marked stream
    {
      const bool prompt = co_await term.wait_for("two\r\n$ ", 20s, from);
      EXPECT_TRUE(prompt) << term.output.substr(from);
    }
    // The operator sees the clean line, the output and the next prompt: no wrapper, no markers.
    EXPECT_EQ(term.output.substr(from), mirror + "one\r\ntwo\r\n$ ");
    EXPECT_EQ(s->read_scrollback(3).find("__QN_"), std::string::npos) << s->read_scrollback(3);

    // A command that times out keeps the clean line; what the operator types next shows as ever.
    from = term.output.size();
    auto timed_out = co_await error_of(s, "sleep 100", ExecMode::Pty, 1, "\r\n[MCP \xc2\xb7 agent] $ sleep 100\r\n");
    CO_ASSERT_TRUE(timed_out);
    EXPECT_EQ(timed_out->kind(), SshError::Kind::Timeout);
    {
      const bool gone = co_await no_process_within(sshd, "sleep 100", 10s);
      EXPECT_TRUE(gone);
    }
    co_await rt::sleep(600ms);
    co_await s->send_pty_input("echo typed-by-hand\n");
    {
      const bool echoed = co_await term.wait_for("typed-by-hand\r\n", 20s, from);
      EXPECT_TRUE(echoed) << term.output.substr(from);
    }
    EXPECT_EQ(term.output.find("printf", from), std::string::npos) << term.output.substr(from);
    EXPECT_NE(term.output.find("[MCP \xc2\xb7 agent] $ sleep 100", from), std::string::npos);
    co_await s->close();
  }());
}

// Types a line as the operator does and waits for `wanted` in what follows, then past the
// typing window.
rt::awaitable<bool> type_line(Terminal& term, std::shared_ptr<SshSession> s, std::string line, std::string wanted) {
  const std::size_t from = term.output.size();
  co_await s->send_pty_input(line + "\n");
  const bool seen = co_await term.wait_for(wanted, 20s, from);
  co_await rt::sleep(600ms);
  co_return seen;
}

// A command typed for an agent, with the mirror line the MCP gateway gives.
rt::awaitable<protocol::ExecCommandResult> agent_types(std::shared_ptr<SshSession> s, std::string command) {
  auto run = s->exec_command(command, ExecMode::Pty, 30, 0, "\r\n[MCP] $ " + command + "\r\n");
  co_return co_await std::move(run);
}

// Lines of `text` that hold `needle`.
std::size_t lines_holding(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    if (text.substr(start, end - start).find(needle) != std::string_view::npos) ++n;
    start = end + 1;
  }
  return n;
}

TEST(ExecPty, TheOperatorsHistoryAndUpShowNoneOfAnAgentsTypedCommands) {
  SKIP_WITHOUT_SSHD();
  struct Case {
    std::string_view user;
    // What the operator set up, typed as their first line.
    std::string setup;
    // Prints "wrappers=N,b=M": typed lines in the history that carry the wrapper, and that hold
    // the agent's second command.
    std::string count;
    // Forgets what the account's history held before.
    std::string clear;
    // zsh stores the line it runs before running it and can delete none: the first typed command
    // of a session stays (once) unless hist_ignore_space let it go; later ones never land.
    std::size_t first_may_stay;
  };
  const std::string bash_count =
      R"-(history | grep 'QN_[S]_' | cut -c1-100; printf 'qn-%s wrappers=%s,b=%s\n' $((6 * 7)) "$(history | grep -c 'QN_[S]_')" )-"
      R"-("$(history | grep -c 'qn-[x]')")-";
  const std::string zsh_count =
      R"-(fc -ln 1 | grep 'QN_[S]_' | cut -c1-100; printf 'qn-%s wrappers=%s,b=%s\n' $((6 * 7)) "$(fc -ln 1 | grep -c 'QN_[S]_')" )-"
      R"-("$(fc -ln 1 | grep -c 'qn-[x]')")-";
  const std::vector<Case> cases{
      {Sshd::kBashUser, "HISTCONTROL=; HISTIGNORE=; shopt -s histappend; PROMPT_COMMAND='history -a'", bash_count,
       "; history -c", 0},
      {Sshd::kBashUser,
       "HISTCONTROL=ignoreboth:erasedups; HISTIGNORE='ls*'; HISTTIMEFORMAT='%F %T '; shopt -s histappend; "
       "PROMPT_COMMAND='history -a; history -c; history -r'",
       bash_count, "; history -c", 0},
      {Sshd::kZshUser, "HISTSIZE=200; SAVEHIST=200; setopt incappendhistory", zsh_count, "", 1},
      {Sshd::kZshUser, "HISTSIZE=200; SAVEHIST=200; setopt histignorespace sharehistory extendedhistory", zsh_count, "",
       0},
  };
  Sshd sshd;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + ": " + c.setup);
    if (!Sshd::has_user(c.user)) {
      ADD_FAILURE() << "no account " << c.user << " (scripts/test-user acquire makes it)";
      continue;
    }
    const passwd* pw = ::getpwnam(std::string(c.user).c_str());
    ASSERT_TRUE(pw);
    // A file of this process's own: another run of the suite on this machine may run this test in
    // the same account at the same time.
    const std::string histfile = std::string(pw->pw_dir) + "/.qn-history-test-" + std::to_string(::getpid());
    struct Removed {
      std::string path;
      ~Removed() { std::remove(path.c_str()); }
    } removed{histfile};
    SessionEnv env;
    env.credentials = TestCredentials::with_password(Sshd::shell_user_password());
    Terminal term(env.bus);
    std::string counted_text, saved;
    env.run([&]() -> rt::awaitable<void> {
      std::vector<protocol::Host> chain{named_host(sshd, "T")};
      chain[0].username = std::string(c.user);
      auto s = co_await env.connect(std::move(chain));
      {
        const bool ready = co_await type_line(
            term, s, "HISTFILE=" + histfile + "; " + c.setup + c.clear + "; echo qn-ready-$((6 * 7))", "qn-ready-42");
        CO_ASSERT_TRUE(ready);
      }
      auto first = co_await agent_types(s, "echo qn-first");
      EXPECT_EQ(first.stdout_text, "qn-first\n");
      {
        const bool marked = co_await type_line(term, s, "echo qn-operator-$((1 + 1))", "qn-operator-2");
        CO_ASSERT_TRUE(marked);
      }
      // The agent's history designators are its own text: nothing is expanded from the history.
      auto words = co_await agent_types(s, "echo rm -f qn-x");
      EXPECT_EQ(words.stdout_text, "rm -f qn-x\n");
      auto designators = co_await agent_types(s, "echo !!:1-3 !-2 !$");
      EXPECT_EQ(designators.stdout_text, "!!:1-3 !-2 !$\n");
      // An interrupted command has already taken its line out.
      auto timed_out = co_await error_of(s, "sleep 30", ExecMode::Pty, 1, std::string("[MCP] $ sleep 30\r\n"));
      CO_ASSERT_TRUE(timed_out);
      EXPECT_EQ(timed_out->kind(), SshError::Kind::Timeout);
      {
        const bool gone = co_await no_process_within(sshd, "sleep 30", 10s);
        EXPECT_TRUE(gone);
      }
      co_await rt::sleep(600ms);

      // Up brings back the operator's own last line.
      std::size_t from = term.output.size();
      co_await s->send_pty_input("\x1b[A");
      {
        const bool recalled = co_await term.wait_for("echo qn-operator-$((1 + 1))", 20s, from);
        EXPECT_TRUE(recalled) << term.output.substr(from);
      }
      co_await term.drain(300ms);
      EXPECT_EQ(term.output.find("QN_", from), std::string::npos) << term.output.substr(from);
      co_await s->send_pty_input("\x15");  // Ctrl-U: the recalled line goes unrun
      // Nor did the operator's terminal ever show a wrapped line: only the agents' clean lines.
      EXPECT_EQ(term.output.find("__qn"), std::string::npos) << term.output;
      EXPECT_NE(term.output.find("[MCP] $ echo rm -f qn-x"), std::string::npos) << term.output;

      from = term.output.size();
      co_await rt::sleep(600ms);
      co_await s->send_pty_input(c.count + "\n");
      {
        const bool printed = co_await term.wait_for("qn-42 wrappers=", 20s, from);
        counted_text = term.output.substr(from);
        CO_ASSERT_TRUE(printed);
        const bool ended = co_await term.wait_for("\r\n", 5s, term.output.find("qn-42 wrappers=", from));
        EXPECT_TRUE(ended);
      }
      counted_text = term.output.substr(from);
      // The history file as the shell keeps it while it runs (it may rewrite it when it ends). The
      // shell appends to it from its next prompt, which on a loaded machine comes a while after the
      // count's line: read it until the operator's own line is there, or for at most 10 s.
      for (const auto until = std::chrono::steady_clock::now() + 10s;;) {
        std::ifstream in(histfile);
        saved.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (saved.find("echo qn-operator-$((1 + 1))") != std::string::npos ||
            std::chrono::steady_clock::now() > until) {
          break;
        }
        co_await rt::sleep(20ms);
      }
      {
        const bool unset = co_await type_line(term, s, "unset HISTFILE; echo qn-unset-$((1 + 2))", "qn-unset-3");
        EXPECT_TRUE(unset);
      }
      co_await s->close();
    }());
    std::smatch counted;
    ASSERT_TRUE(std::regex_search(counted_text, counted, std::regex(R"(qn-42 wrappers=(\d+),b=(\d+))")))
        << counted_text;
    EXPECT_LE(std::stoul(counted[1]), c.first_may_stay) << counted_text;
    EXPECT_EQ(counted[2], "0") << counted_text;
    EXPECT_NE(saved.find("echo qn-operator-$((1 + 1))"), std::string::npos) << saved;
    EXPECT_LE(lines_holding(saved, "QN_S_"), c.first_may_stay) << saved;
    EXPECT_EQ(saved.find("qn-x"), std::string::npos) << saved;
  }
}

TEST(ExecPty, ExecModeOnTheSessionEchoesTheMirrorIntoItsTerminal) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  SessionEnv env;
  Terminal term(env.bus);
  env.run([&]() -> rt::awaitable<void> {
    std::vector<protocol::Host> chain{named_host(sshd, "T")};
    auto s = co_await env.connect(std::move(chain));
    std::optional<std::string> mirror = "[ai-client] sh -c ...\r\n";
    auto run = s->exec_command("sh -c 'echo o; echo e >&2; exit 3'", ExecMode::Exec, 30, 0, std::move(mirror));
    auto r = co_await std::move(run);
    EXPECT_EQ(r.stdout_text, "o\n");
    EXPECT_EQ(r.stderr_text, "e\n");
    EXPECT_EQ(r.exit_code, 3);
    const bool echoed = co_await term.wait_for("[ai-client] sh -c ...\r\n");
    EXPECT_TRUE(echoed) << term.output;
    // The command's output follows the header, with the terminal's line ends.
    const bool output = co_await term.wait_for("o\r\n", 20s, term.output.find("[ai-client]"));
    EXPECT_TRUE(output) << term.output;
    co_await s->close();
  }());
}

// The shell ran nothing while an agent's command was echoed below its prompt, so it draws no new
// one: the prompt and what the operator had typed are drawn again under the echo, and typing goes
// on from there as if nothing came between.
TEST(ExecPty, TheOperatorsPromptIsDrawnAgainAfterAnEchoedCommand) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  SessionEnv env;
  Terminal term(env.bus);
  env.run([&]() -> rt::awaitable<void> {
    std::vector<protocol::Host> chain{named_host(sshd, "T")};
    auto s = co_await env.connect(std::move(chain));
    co_await s->send_pty_input("PS1='qn-''prompt$ '\n");
    const bool prompted = co_await term.wait_for("qn-prompt$ ");
    CO_ASSERT_TRUE(prompted);
    co_await s->send_pty_input("echo half");
    const bool typed = co_await term.wait_for("qn-prompt$ echo half");
    CO_ASSERT_TRUE(typed);
    co_await rt::sleep(600ms);  // past the typing window of that input
    const std::size_t before = term.output.size();
    auto run = s->exec_command("printf 'no-line-end'", ExecMode::Exec, 30, 0, std::string("[ai-client] printf\r\n"));
    (void)co_await std::move(run);
    // The line as the terminal showed it (the shell's first prompt may be on it too), on a line of
    // its own after the output, which ended without one.
    const bool output = co_await term.wait_for("no-line-end\r\n", 20s, before);
    CO_ASSERT_TRUE(output);
    const std::size_t after = term.output.find("no-line-end\r\n", before) + 13;
    const bool redrawn = co_await term.wait_for("qn-prompt$ echo half", 20s, after);
    EXPECT_TRUE(redrawn) << ::testing::PrintToString(term.output.substr(before));
    EXPECT_EQ(term.output.find('\n', after), std::string::npos) << ::testing::PrintToString(term.output.substr(before));
    co_await s->send_pty_input(" done\n");
    const bool ran = co_await term.wait_for("half done\r\n", 20s, before);
    EXPECT_TRUE(ran) << term.output.substr(before);
    co_await s->close();
  }());
}

}  // namespace

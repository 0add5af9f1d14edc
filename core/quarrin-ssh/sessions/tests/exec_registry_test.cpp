// Commands through the registry against a real sshd: both modes, an unknown session, a second
// typed command refused while one runs, a time-out, output beyond the capture, and the
// application's commands running while AI execution is paused.
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <unistd.h>

#include "manager_support.hpp"
#include "quarrin/runtime/task.hpp"
#include "quarrin/base/text.hpp"
#include "quarrin/ssh/exec.hpp"
#include "quarrin/ssh/text.hpp"
#include "support/hop_support.hpp"

using namespace quarrin;
using namespace quarrin::ssh;
using namespace quarrin::ssh::testing;
using namespace std::chrono_literals;
using protocol::ExecMode;

namespace {

rt::awaitable<std::optional<SshError>> exec_error(SessionManager& r, std::uint32_t id, std::string command,
                                                  ExecMode mode, std::uint64_t timeout) {
  try {
    auto run = r.exec_command(id, std::move(command), mode, timeout, 0);
    (void)co_await std::move(run);
  } catch (const SshException& e) {
    co_return e.error();
  }
  co_return std::nullopt;
}

// What holds the session's terminal once the program whose file is named `program` does (or what
// held it last, after about 10 s).
// `name`, when given, is waited for too: a process that has just started its program may show
// the new program's file and still the old name (the kernel sets them one after the other, and
// the two are read one after the other).
std::optional<TerminalHolder> holder_once(RegistryEnv& env, SessionManager& r, std::uint32_t id,
                                          std::string_view program, std::string_view name = {}) {
  std::optional<TerminalHolder> seen;
  for (int i = 0; i < 100; ++i) {
    seen = env.run(r.terminal_holder(id));
    if (seen && std::filesystem::path(seen->program).filename() == program && (name.empty() || seen->name == name))
      break;
    std::this_thread::sleep_for(100ms);
  }
  return seen;
}

// The fixture's host logged into as `user`: one of the shell accounts, with their password.
protocol::Host shell_user_host(RegistryEnv& env, Sshd& sshd, std::string_view user) {
  protocol::Host h = fixture_host(sshd);
  if (user == Sshd::kUser) return h;
  protocol::CredentialSecret shell_password;
  shell_password.password = SecretString(Sshd::shell_user_password());
  env.credentials->records["shell-users"] = shell_password;
  h.username = std::string(user);
  h.keychain_ref = "shell-users";
  return h;
}

TEST(RegistryExec, RunsCommandsInBothModesAndNamesAnUnknownSession) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  RegistryEnv env;
  auto& r = *env.registry;
  const auto info = env.open({fixture_host(sshd)});

  auto exec = env.run(r.exec_command(info.session_id, "sh -c 'echo o; echo e >&2; exit 3'", ExecMode::Exec, 30, 0));
  EXPECT_EQ(exec.stdout_text, "o\n");
  EXPECT_EQ(exec.stderr_text, "e\n");
  EXPECT_EQ(exec.exit_code, 3);

  auto pty = env.run(r.exec_command(info.session_id, "echo hello", ExecMode::Pty, 30, 0));
  EXPECT_EQ(pty.stdout_text, "hello\n");
  EXPECT_EQ(pty.stderr_text, "");
  EXPECT_EQ(pty.exit_code, 0);

  // Commands of the application are not AI commands: a pause does not hold them back.
  r.pause_ai(info.session_id, true);
  auto paused = env.run(r.exec_command(info.session_id, "echo still", ExecMode::Pty, 30, 0));
  EXPECT_EQ(paused.stdout_text, "still\n");

  auto missing = env.run(exec_error(r, 99, "true", ExecMode::Exec, 5));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kind(), SshError::Kind::SessionNotFound);
  EXPECT_EQ(missing->to_string(), "session 99 not found");
}

TEST(RegistryExec, ASecondTypedCommandIsBusyAndATimeOutInterrupts) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  RegistryEnv env;
  auto& r = *env.registry;
  const std::uint32_t id = env.open({fixture_host(sshd)}).session_id;

  env.run([&]() -> rt::awaitable<void> {
    auto first = rt::spawn(env.runtime.executor(), exec_error(r, id, "sleep 100", ExecMode::Pty, 1));
    const auto end = rt::Clock::now() + 10s;
    while (!r.get_session_info(id)->busy && rt::Clock::now() < end) co_await rt::sleep(10ms);
    EXPECT_TRUE(r.get_session_info(id)->busy);

    const auto asked = rt::Clock::now();
    auto second = co_await exec_error(r, id, "echo second", ExecMode::Pty, 30);
    EXPECT_LT(rt::Clock::now() - asked, 1s);
    EXPECT_TRUE(second && second->kind() == SshError::Kind::SessionBusy &&
                second->text().english() == "another PTY command is currently executing");

    auto timed_out = co_await first.join();
    EXPECT_TRUE(*timed_out && (*timed_out)->kind() == SshError::Kind::Timeout &&
                (*timed_out)->text().english() == "PTY command timed out after 1s");
    EXPECT_FALSE(r.get_session_info(id)->busy);
  }());
}

TEST(RegistryExec, OutputBeyondTheCaptureIsReportedAsTruncated) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  RegistryEnv env;
  auto& r = *env.registry;
  const std::uint32_t id = env.open({fixture_host(sshd)}).session_id;

  const std::size_t total = 12 << 20;
  std::string data(total, '\0');
  std::mt19937 rng(5);
  for (auto& c : data) c = static_cast<char>('a' + rng() % 26);
  const std::string file = (sshd.dir() / "big.txt").string();
  std::ofstream(file, std::ios::binary) << data;

  auto result = env.run(r.exec_command(id, "cat " + file, ExecMode::Exec, 60, 0));
  const std::string kept = data.substr(0, kExecCaptureHead) + data.substr(total - kExecCaptureTail);
  const TruncatedOutput cut = truncate_output(kept, kDefaultExecMaxBytes);
  EXPECT_EQ(result.stdout_text, cut.text);
  EXPECT_TRUE(result.truncated);
  EXPECT_EQ(result.omitted_bytes, total - kExecCaptureHead - kExecCaptureTail + cut.omitted_bytes);
}

// The login shell comes from the remote side, once, as what runs there says it is: bash and sh
// are POSIX (with what they said of themselves), zsh is zsh, fish is not POSIX, and the answer
// is kept (the second call runs nothing).
TEST(RegistryExec, LearnsEachSessionsLoginShellFromTheRemoteSide) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  RegistryEnv env;
  auto& r = *env.registry;
  auto host_for = [&](std::string_view user) { return shell_user_host(env, sshd, user); };
  struct Case {
    std::string_view user;
    RemoteShell shell;
  };
  // The account whose login shell is /bin/sh runs dash: the shell is named by its program.
  std::vector<Case> cases{{Sshd::kUser, {RemoteShellKind::Posix, "dash"}},
                          {Sshd::kBashUser, {RemoteShellKind::Posix, "bash"}},
                          {Sshd::kZshUser, {RemoteShellKind::Zsh, "zsh"}},
                          {Sshd::kFishUser, {RemoteShellKind::NonPosix, "fish"}}};
  for (Case& c : cases) {
    if (!Sshd::has_user(c.user)) {
      ADD_FAILURE_AT(__FILE__, __LINE__) << "no account " << c.user << " (scripts/test-user acquire makes it)";
      continue;
    }
    const std::uint32_t id = env.open({host_for(c.user)}).session_id;
    EXPECT_EQ(r.remote_shell(id), RemoteShell{}) << c.user;
    const RemoteShell learned = env.run(r.learn_remote_shell(id));
    EXPECT_EQ(learned.kind, c.shell.kind) << c.user;
    EXPECT_EQ(learned.name, c.shell.name) << c.user;
    // A POSIX shell said who and where it is, and its parent: the server's process of this
    // connection, which the session's terminal shell is a child of too.
    EXPECT_EQ(learned.identity.has_value(), c.shell.kind != RemoteShellKind::NonPosix) << c.user;
    if (learned.identity) {
      EXPECT_EQ(learned.identity->user, c.user);
      EXPECT_FALSE(learned.identity->ssh_connection.empty());
    }
    EXPECT_EQ(r.remote_shell(id), learned) << c.user;
    c.shell = learned;
    EXPECT_EQ(r.is_windows_non_posix_shell(id), c.shell.kind == RemoteShellKind::NonPosix) << c.user;
    // Counted by the commands sshd started: the log's lines of the last one's end may still come.
    auto commands = [&sshd] {
      const std::string log = sshd.log();
      std::size_t n = 0;
      for (auto at = log.find("Starting session: command"); at != std::string::npos;
           at = log.find("Starting session: command", at + 1))
        ++n;
      return n;
    };
    const std::size_t commands_before = commands();
    EXPECT_EQ(env.run(r.learn_remote_shell(id)), c.shell);
    EXPECT_EQ(commands(), commands_before) << "asked again";
  }
  EXPECT_EQ(r.remote_shell(99), RemoteShell{});
  EXPECT_EQ(env.run(r.learn_remote_shell(99)), RemoteShell{});
}

// A guarded command runs only in the shell it was rated for: the terminal's shell says what it is
// in the same typed line (the session's own login shell is a child of the same server process as
// the exec channels' shell), and a shell typed into the terminal is another one; on an exec
// channel the shell the server starts says so too.
TEST(RegistryExec, AGuardedCommandRunsOnlyInTheShellItWasRatedFor) {
  SKIP_WITHOUT_SSHD();
  if (!Sshd::has_user(Sshd::kBashUser)) GTEST_SKIP() << "no account " << Sshd::kBashUser;
  Sshd sshd;
  RegistryEnv env;
  auto& r = *env.registry;
  const std::uint32_t id = env.open({shell_user_host(env, sshd, Sshd::kBashUser)}).session_id;
  const RemoteShell exec = env.run(r.learn_remote_shell(id));
  ASSERT_TRUE(exec.identity);

  // The terminal, asked first with nothing rated: nothing runs, and its shell says what it is.
  GuardedRun first = env.run(r.exec_guarded(id, "echo ran", ExecMode::Pty, "", 30, 0, ""));
  EXPECT_FALSE(first.result);
  ASSERT_TRUE(first.shell);
  EXPECT_EQ(first.shell->kind, ShellIdentity::Kind::Bash);
  EXPECT_EQ(first.shell->parent, exec.identity->parent);
  EXPECT_EQ(first.shell->ssh_connection, exec.identity->ssh_connection);
  EXPECT_EQ(first.shell->user, Sshd::kBashUser);
  EXPECT_EQ(r.terminal_shell(id), first.shell);
  GuardedRun ran = env.run(r.exec_guarded(id, "echo ran", ExecMode::Pty, first.shell->text, 30, 0, ""));
  ASSERT_TRUE(ran.result);
  EXPECT_EQ(ran.result->stdout_text, "ran\n");
  // The user and host it named are kept while it stays the same shell.
  EXPECT_EQ(r.terminal_shell(id)->user, Sshd::kBashUser);

  // The operator starts another shell in the terminal: the line rated for the first runs nothing.
  if (::access("/usr/bin/zsh", X_OK) == 0) {
    env.run(r.send_pty_input(id, "exec 3>&1; /usr/bin/zsh -f\r"));
    std::this_thread::sleep_for(700ms);  // the typing window
    GuardedRun other;
    for (int i = 0; i < 50; ++i) {
      other = env.run(r.exec_guarded(id, "echo ran", ExecMode::Pty, first.shell->text, 30, 0, ""));
      if (other.shell && other.shell->kind == ShellIdentity::Kind::Zsh) break;
      std::this_thread::sleep_for(100ms);  // zsh still starting: bash answered
    }
    EXPECT_FALSE(other.result);
    ASSERT_TRUE(other.shell);
    EXPECT_EQ(other.shell->kind, ShellIdentity::Kind::Zsh);
    EXPECT_EQ(other.shell->parent, first.shell->pid);
  }

  // On an exec channel: the shell the server starts is asked each time.
  GuardedRun refused = env.run(r.exec_guarded(id, "echo ran", ExecMode::Exec, "Q3,other", 30, 0, "mirror"));
  EXPECT_FALSE(refused.result);
  ASSERT_TRUE(refused.shell);
  EXPECT_EQ(refused.shell->text, exec.identity->text);
  GuardedRun exec_ran = env.run(r.exec_guarded(id, "echo ran; exit 4", ExecMode::Exec, exec.identity->text, 30, 0, ""));
  ASSERT_TRUE(exec_ran.result);
  EXPECT_EQ(exec_ran.result->stdout_text, "ran\n");
  EXPECT_EQ(exec_ran.result->exit_code, 4);
  // What the operator's terminal showed of the refused one: the mirror, not the refusal.
  EXPECT_EQ(r.read_terminal(id, 200).find("__QN_I_"), std::string::npos) << r.read_terminal(id, 200);
}

// What holds the terminal is read on an exec channel, without typing into it: its login shell at
// its prompt, a program started in it (what is typed would go to that program), and the program
// the login shell became when it ran `exec sh`, which the guard then names too.
TEST(RegistryExec, WhatHoldsTheTerminalIsReadWithoutTypingIntoIt) {
  SKIP_WITHOUT_SSHD();
  if (!Sshd::has_user(Sshd::kBashUser)) GTEST_SKIP() << "no account " << Sshd::kBashUser;
  Sshd sshd;
  RegistryEnv env;
  auto& r = *env.registry;
  const std::uint32_t id = env.open({shell_user_host(env, sshd, Sshd::kBashUser)}).session_id;
  const auto holder_is = [&](std::string_view program) { return holder_once(env, r, id, program); };
  const auto at_prompt = holder_is("bash");
  ASSERT_TRUE(at_prompt);
  EXPECT_TRUE(at_prompt->login_in_foreground());
  EXPECT_EQ(std::filesystem::path(at_prompt->login_program).filename(), "bash");

  env.run(r.send_pty_input(id, "cat > /dev/null\r"));
  const auto held = holder_once(env, r, id, "cat", "cat");
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->login_in_foreground());
  EXPECT_EQ(held->login_pid, at_prompt->login_pid);
  EXPECT_EQ(held->name, "cat");
  env.run(r.send_pty_input(id, "\x04"));  // Ctrl-D: cat ends

  // The login shell replaces itself with sh: the same process, another program.
  env.run(r.send_pty_input(id, "exec /bin/sh\r"));
  const auto replaced = holder_is("dash");
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(replaced->login_in_foreground());
  EXPECT_EQ(replaced->login_pid, at_prompt->login_pid);
  std::this_thread::sleep_for(700ms);  // the typing window
  GuardedRun asked = env.run(r.exec_guarded(id, "echo ran", ExecMode::Pty, "", 30, 0, ""));
  ASSERT_TRUE(asked.shell);
  EXPECT_EQ(asked.shell->kind, ShellIdentity::Kind::Dash);
  EXPECT_EQ(asked.shell->pid, at_prompt->login_pid);
  // Nothing of the reading reached the terminal.
  const std::string screen = r.read_terminal(id, 200);
  EXPECT_EQ(screen.find("__QN_T__"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("/proc"), std::string::npos) << screen;
}

// A command typed into fish, once its shell is learned, goes in fish's own form and runs there:
// its output and status come back.
TEST(RegistryExec, ACommandTypedIntoFishRuns) {
  SKIP_WITHOUT_SSHD();
  if (!Sshd::has_user(Sshd::kFishUser)) GTEST_SKIP() << "no account " << Sshd::kFishUser;
  Sshd sshd;
  RegistryEnv env;
  auto& r = *env.registry;
  const std::uint32_t id = env.open({shell_user_host(env, sshd, Sshd::kFishUser)}).session_id;
  ASSERT_EQ(env.run(r.learn_remote_shell(id)).name, "fish");
  const protocol::ExecCommandResult typed =
      env.run(r.exec_command(id, "echo typed into (echo fish); false", ExecMode::Pty, 30, 0));
  EXPECT_EQ(typed.stdout_text, "typed into fish\n");
  EXPECT_EQ(typed.exit_code, 1);
}

// A typed line that never started (a program that is not the shell holds the terminal, and takes
// it as its input) times out without a Ctrl-C: the interrupt would end or break what the person
// runs there.
TEST(RegistryExec, ALineThatNeverStartedIsNotInterrupted) {
  SKIP_WITHOUT_SSHD();
  if (!Sshd::has_user(Sshd::kBashUser)) GTEST_SKIP() << "no account " << Sshd::kBashUser;
  Sshd sshd;
  RegistryEnv env;
  auto& r = *env.registry;
  const std::uint32_t id = env.open({shell_user_host(env, sshd, Sshd::kBashUser)}).session_id;
  const auto held_by_cat = [&] {
    const std::optional<TerminalHolder> seen = holder_once(env, r, id, "cat", "cat");
    return seen && seen->name == "cat";
  };
  env.run(r.send_pty_input(id, "cat > /dev/null\r"));
  ASSERT_TRUE(held_by_cat());
  std::this_thread::sleep_for(700ms);  // the typing window
  const auto timed_out = env.run(exec_error(r, id, "echo never", ExecMode::Pty, 1));
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(timed_out->kind(), SshError::Kind::Timeout);
  EXPECT_TRUE(held_by_cat());  // cat runs on
  env.run(r.send_pty_input(id, "\x04"));
}

// A line the person began in the terminal is told from the shell at rest, as dash, bash and zsh
// draw them: a continuation prompt and a half-typed line are begun, and the line is at rest again
// once the quote is closed and its output shown, or the half-typed line erased with Ctrl-U.
TEST(RegistryExec, ALineThePersonBeganIsToldFromTheShellAtRest) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  RegistryEnv env;
  auto& r = *env.registry;
  using State = OperatorLine::State;
  for (std::string_view user : {Sshd::kUser, Sshd::kBashUser, Sshd::kZshUser}) {
    SCOPED_TRACE(user);
    if (!Sshd::has_user(user)) {
      ADD_FAILURE() << "no account " << user << " (scripts/test-user acquire makes it)";
      continue;
    }
    const std::uint32_t id = env.open({shell_user_host(env, sshd, user)}).session_id;
    // The line once the shell drew `ends` at its end, and `state` holds.
    const auto line_when = [&](State state, std::string_view ends) {
      OperatorLine line;
      for (int i = 0; i < 200; ++i) {
        line = r.operator_line(id);
        if (line.state == state && std::string_view(line.shows).ends_with(ends)) break;
        std::this_thread::sleep_for(50ms);
      }
      return line;
    };
    // A command typed to its end leaves the shell at rest at its prompt, drawn once it is there.
    ASSERT_EQ(env.run(r.exec_command(id, "echo ready", ExecMode::Pty, 30, 0)).stdout_text, "ready\n");
    const auto at_prompt = [&] {
      const std::string screen = r.read_terminal(id, 1);
      const std::string_view last = quarrin::text::trim(screen);
      return last.ends_with("$") || last.ends_with("%");
    };
    for (int i = 0; i < 200 && !at_prompt(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(r.operator_line(id).state, State::AtRest);

    env.run(r.send_pty_input(id, "echo 'open\r"));
    const OperatorLine open = line_when(State::Started, ">");
    EXPECT_EQ(open.state, State::Started) << open.shows;
    EXPECT_TRUE(open.shows.ends_with(">")) << open.shows;
    EXPECT_FALSE(open.at_rest.empty());
    env.run(r.send_pty_input(id, "'\r"));
    EXPECT_EQ(line_when(State::AtRest, "").state, State::AtRest) << r.operator_line(id).shows;

    env.run(r.send_pty_input(id, "ls -l"));
    const OperatorLine half = line_when(State::Started, "ls -l");
    EXPECT_EQ(half.state, State::Started) << half.shows;
    EXPECT_EQ(half.at_rest, open.at_rest);
    env.run(r.send_pty_input(id, "\x15"));  // Ctrl-U
    EXPECT_EQ(line_when(State::AtRest, "").state, State::AtRest) << r.operator_line(id).shows;
    env.run(r.close_session(id, false));
  }
}

}  // namespace

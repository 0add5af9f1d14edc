// Commands through the registry against a real sshd: both modes, an unknown session, a second
// typed command refused while one runs, a time-out, output beyond the capture, and the
// application's commands running while AI execution is paused.
#include <fstream>
#include <random>

#include "manager_support.hpp"
#include "quarrin/runtime/task.hpp"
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

// The login shell comes from the remote side, once: bash and sh are POSIX, fish is not, and
// the answer is kept (the second call runs nothing).
TEST(RegistryExec, LearnsEachSessionsLoginShellFromTheRemoteSide) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  RegistryEnv env;
  auto& r = *env.registry;
  protocol::CredentialSecret shell_password;
  shell_password.password = SecretString(Sshd::shell_user_password());
  env.credentials->records["shell-users"] = shell_password;
  auto host_for = [&](std::string_view user) {
    protocol::Host h = fixture_host(sshd);
    if (user != Sshd::kUser) {
      h.username = std::string(user);
      h.keychain_ref = "shell-users";
    }
    return h;
  };
  struct Case {
    std::string_view user;
    RemoteShell shell;
  };
  std::vector<Case> cases{{Sshd::kUser, {RemoteShellKind::Posix, "sh"}},
                          {Sshd::kBashUser, {RemoteShellKind::Posix, "bash"}},
                          {Sshd::kFishUser, {RemoteShellKind::NonPosix, "fish"}}};
  for (const Case& c : cases) {
    if (!Sshd::has_user(c.user)) {
      ADD_FAILURE_AT(__FILE__, __LINE__) << "no account " << c.user << " (scripts/test-user acquire makes it)";
      continue;
    }
    const std::uint32_t id = env.open({host_for(c.user)}).session_id;
    EXPECT_EQ(r.remote_shell(id), RemoteShell{}) << c.user;
    EXPECT_EQ(env.run(r.learn_remote_shell(id)), c.shell) << c.user;
    EXPECT_EQ(r.remote_shell(id), c.shell) << c.user;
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

}  // namespace

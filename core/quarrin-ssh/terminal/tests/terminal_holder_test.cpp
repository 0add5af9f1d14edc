// What holds a terminal, read from outside it as an exec channel of the same connection reads it:
// this test is the server's process of the connection, with a shell on a terminal of its own as
// the login shell and the holder's command as another child.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "quarrin/ssh/terminal_holder.hpp"

using namespace quarrin::ssh;

namespace {

// A shell on a terminal, as the server starts a session's login shell.
class TerminalShellProcess {
 public:
  explicit TerminalShellProcess(const char* shell) {
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      ::execl(shell, shell, "-i", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~TerminalShellProcess() {
    if (master_ >= 0) ::close(master_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  TerminalShellProcess(const TerminalShellProcess&) = delete;
  TerminalShellProcess& operator=(const TerminalShellProcess&) = delete;

  pid_t pid() const { return pid_; }
  void type(const std::string& text) { (void)!::write(master_, text.data(), text.size()); }
  // Reads what the terminal shows until nothing more comes for a while.
  void drain() {
    for (int quiet = 0; quiet < 3;) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) {
        ++quiet;
        continue;
      }
      char buf[4096];
      if (::read(master_, buf, sizeof buf) <= 0) return;
      quiet = 0;
    }
  }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
};

// The holder's command run by /bin/sh as a child of this process, as an exec channel's shell is
// a child of the server's process.
std::string holder_output(const std::string& known = {}) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();  // no terminal, as an exec channel has none
    ::dup2(out[1], 1);
    const std::string command = terminal_holder_command(known);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string got;
  char buf[1024];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return got;
}

// Asks until the terminal's foreground is `program`'s (a process started by a keystroke takes
// a moment to take the terminal).
std::optional<TerminalHolder> holder_once(const std::string& program, const std::string& known = {}) {
  std::optional<TerminalHolder> seen;
  for (int i = 0; i < 50; ++i) {
    seen = parse_terminal_holder(holder_output(known));
    if (seen && std::filesystem::path(seen->program).filename() == program) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return seen;
}

TEST(TerminalHolder, TheExecChannelSeesWhatHoldsTheTerminalWithoutTypingIntoIt) {
  if (::access("/bin/dash", X_OK) != 0 || ::access("/proc/self/exe", R_OK) != 0) {
    if (std::getenv("CI")) ADD_FAILURE() << "dash or /proc is missing";
    return;
  }
  TerminalShellProcess login("/bin/dash");
  login.drain();
  auto at_prompt = holder_once("dash");
  ASSERT_TRUE(at_prompt);
  EXPECT_EQ(at_prompt->login_pid, std::to_string(login.pid()));
  EXPECT_EQ(at_prompt->login_program, std::filesystem::canonical("/bin/dash").string());
  EXPECT_TRUE(at_prompt->login_in_foreground());
  EXPECT_EQ(at_prompt->program, at_prompt->login_program);

  // A program started in it takes the terminal: what is typed now goes to cat.
  login.type("cat > /dev/null\n");
  auto held = holder_once("cat");
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->login_in_foreground());
  EXPECT_EQ(held->login_pid, std::to_string(login.pid()));
  EXPECT_EQ(std::filesystem::path(held->program).filename(), "cat");
  EXPECT_EQ(held->name, "cat");
  login.type("\x04");  // Ctrl-D ends cat: the shell has the terminal again
  login.drain();
  at_prompt = holder_once("dash");
  ASSERT_TRUE(at_prompt);
  EXPECT_TRUE(at_prompt->login_in_foreground());
}

// With job control off every program the shell runs stays in the shell's group, the terminal's
// foreground group: the child there reading the terminal holds it (cat > FILE, a REPL), while one
// run in the background (its input /dev/null) does not. The login shell's program, once known, is
// compared rather than read.
TEST(TerminalHolder, WithJobControlOffTheChildReadingTheTerminalHoldsIt) {
  if (::access("/bin/dash", X_OK) != 0 || ::access("/proc/self/exe", R_OK) != 0) {
    if (std::getenv("CI")) ADD_FAILURE() << "dash or /proc is missing";
    return;
  }
  const std::string dash = std::filesystem::canonical("/bin/dash").string();
  for (const std::string& known : {std::string(), dash}) {
    SCOPED_TRACE(known);
    TerminalShellProcess login("/bin/dash");
    login.type("set +m; sleep 30 &\n");
    login.drain();
    auto at_prompt = holder_once("dash", known);
    ASSERT_TRUE(at_prompt);
    EXPECT_TRUE(at_prompt->login_in_foreground());
    EXPECT_EQ(at_prompt->login_program, dash);
    login.type("cat > /dev/null\n");
    auto held = holder_once("cat", known);
    ASSERT_TRUE(held);
    EXPECT_FALSE(held->login_in_foreground());
    EXPECT_TRUE(held->in_shell_group);
    EXPECT_EQ(held->name, "cat");
    EXPECT_EQ(held->login_pid, std::to_string(login.pid()));
    login.type("\x04");
    login.drain();
    at_prompt = holder_once("dash", known);
    ASSERT_TRUE(at_prompt);
    EXPECT_TRUE(at_prompt->login_in_foreground());
  }
}

TEST(TerminalHolder, OnlyThePlainAnswerOfOneTerminalIsRead) {
  const auto holder =
      parse_terminal_holder("motd from a start-up file\n__QN_T__,1,41,/usr/bin/bash,52,/usr/bin/vim.basic,vim\r\n");
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->login_pid, "41");
  EXPECT_EQ(holder->login_program, "/usr/bin/bash");
  EXPECT_EQ(holder->pid, "52");
  EXPECT_EQ(holder->program, "/usr/bin/vim.basic");
  EXPECT_EQ(holder->name, "vim");
  EXPECT_FALSE(holder->login_in_foreground());
  // A process of another user: its program is not readable, its name is; any byte of a name is
  // shown as a plain character.
  const auto other = parse_terminal_holder("__QN_T__,1,41,/usr/bin/bash,52,,a,b\x1b[2J");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->program, "");
  EXPECT_EQ(other->name, "a,b?[2J");
  const auto child = parse_terminal_holder(
      "__QN_T__,1,41,/usr/bin/bash,41,/usr/bin/bash,bash\n"
      "__QN_C__,60,/usr/bin/python3.11,python3\n");
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->login_in_foreground());
  EXPECT_EQ(child->pid, "60");
  EXPECT_EQ(child->name, "python3");
  for (const std::string bad :
       {"", "__QN_T__,0,,,,,", "__QN_T__,1,41,/usr/bin/bash,52,/usr/bin/vim,vim\n__QN_C__,60,,x",
        "__QN_T__,2,41,/usr/bin/bash,41,/usr/bin/bash,bash", "__QN_T__,1,41,bash,41,/usr/bin/bash,bash",
        "__QN_T__,1,4x,/usr/bin/bash,41,,", "__QN_T__,1,41,/usr/bin/bash,-1,,", "__QN_T__,1,41,/usr/bin/bash"}) {
    EXPECT_FALSE(parse_terminal_holder(bad)) << bad;
  }
}

}  // namespace

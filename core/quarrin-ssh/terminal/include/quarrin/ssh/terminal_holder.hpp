#pragma once
// What holds an SSH session's terminal, learned without typing into it: a command on an exec
// channel of the same connection is a child of the server's process of that connection, as the
// terminal's login shell is, so it finds that shell (the one child with a terminal), the
// terminal's foreground process group (what the typed input goes to: the shell at its prompt, or
// an editor, a pager, a REPL, `cat > FILE`, another shell started inside it) and the programs the
// kernel runs for both. With job control off (`set +m`) a program the shell runs stays in the
// shell's group: then the shell's child in that group reading the terminal is what holds it.
// Linux hosts only (/proc); elsewhere, and where the answer is not plain, nothing is known.
//
//   exec_command(session, terminal_holder_command(), Exec, ...);
//   std::optional<TerminalHolder> holder = parse_terminal_holder(result.stdout_text);
#include <optional>
#include <string>
#include <string_view>

namespace quarrin::ssh {

struct TerminalHolder {
  std::string login_pid;      // the terminal's login shell (the process the server started for it)
  std::string login_program;  // the file the kernel runs for it; empty when it cannot be read
  // What the terminal's input reaches: the leader of its foreground process group, or where that
  // is the login shell, a child of it in that group that reads the terminal.
  std::string pid;
  std::string program;          // the file the kernel runs for it; empty when it cannot be read
  std::string name;             // its name as the kernel keeps it (comm), control characters as '?'
  bool in_shell_group = false;  // a child in the login shell's own group (job control off)

  // The login shell itself reads what is typed (it is at its prompt, or runs a builtin).
  bool login_in_foreground() const { return !pid.empty() && pid == login_pid; }
  friend bool operator==(const TerminalHolder&, const TerminalHolder&) = default;
};

// The command for an exec channel: run by /bin/sh whatever the account's login shell (it is
// written for sh, csh and fish alike to hand on), it prints one line "__QN_T__,<fields>" and one
// "__QN_C__,<fields>" for a child holding the terminal in the shell's group. `login_program`:
// the program the login shell was last seen to run, compared rather than read (no process).
std::string terminal_holder_command(std::string_view login_program = {});

// The holder in the command's output (its last such line); none when the server is not Linux,
// the connection has no terminal or more than one, or a field is not what the kernel writes.
std::optional<TerminalHolder> parse_terminal_holder(std::string_view output);

}  // namespace quarrin::ssh

#pragma once
// What a POSIX shell says of itself, asked just before it runs an AI agent's command: which
// program it is, the process it was started by and the SSH connection it belongs to (which tell
// the session's own login shell from one started inside it or reached from it), its user id and
// the options that change what a line does. The program is the one the host's kernel runs
// (/proc/$$/exe on Linux), which no variable a profile may export can change, so a dash with an
// exported BASHOPTS is dash and a login shell that ran `exec sh` is sh from then on; where the
// kernel does not say (no /proc), the shell is not known. The options are read from the shell's
// own variables (bash's BASHOPTS and SHELLOPTS, which bash keeps read-only; a $- in every shell)
// and for zsh from its emulation and `setopt`. The command then runs only if the shell still says
// what the command was rated for (the guarded forms in text.hpp and below).
//
//   std::string line = shell_identity_script(true) + "; \\printf '%s\\n' \"$__qn_i\"";
//   std::optional<ShellIdentity> who = parse_shell_identity(printed_line);
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarrin::ssh {

struct ShellIdentity {
  // The program, by the name of the file the kernel runs.
  enum class Kind : std::uint8_t {
    Unknown,  // the kernel did not say (no /proc): nothing is proven of it
    Bash,
    Zsh,
    Dash,
    Posh,
    Yash,
    Ash,    // BusyBox (its sh is ash)
    Other,  // a program of another name: ksh, mksh, a copy named sh, ...
  };
  Kind kind = Kind::Unknown;
  std::string program;         // the file the kernel runs ("/usr/bin/dash"), empty when unread
  std::string version;         // ZSH_VERSION or BASH_VERSION, only for those programs
  std::string pid;             // the shell's own process id (a terminal's shell only)
  std::string parent;          // $PPID
  std::string ssh_connection;  // $SSH_CONNECTION, empty when unset
  std::string uid;             // $EUID, where the shell has it
  std::string flags;           // $-
  // bash: its shopt and set -o options that are on (BASHOPTS, SHELLOPTS); zsh: its emulation
  // ("zsh", "sh", "ksh") and then each option setopt lists (those not in their default state,
  // "no" before one turned off). Other shells have only their $- letters.
  std::vector<std::string> options;
  std::string home;  // $HOME, where git and other tools find their configuration
  // "1" when the shell exports a variable of git's own (GIT_*) or XDG_CONFIG_HOME, "0" when it
  // exports none; empty when it could not list what it exports.
  std::string git_variables;
  // The directory the shell is in ($PWD where it names that directory and an identity field can
  // carry it; "-" otherwise): names without a leading '/' are read from there.
  std::string cwd;
  std::string user;  // who and where, when the shell was asked for them (a mismatch)
  std::string host;
  // The fields compared (without user and host), exactly as the shell printed them.
  std::string text;

  // bash in posix mode (started as sh, --posix, set -o posix, POSIXLY_CORRECT).
  bool posix_mode() const;
  std::string_view kind_name() const noexcept;
  friend bool operator==(const ShellIdentity&, const ShellIdentity&) = default;
  // "zsh 5.9", "bash 5.2.15(1)-release", "bash 5.2.15(1)-release (posix mode)", "dash",
  // "BusyBox ash", "mksh", "a shell whose program is not known".
  std::string shell_name() const;
};

// The kind of the program at `path` as the kernel names it (a trailing " (deleted)" of a file
// replaced since it started ignored): its last segment.
ShellIdentity::Kind shell_kind_of_program(std::string_view path);

// Shell text that sets the variable __qn_i to the shell's identity: one line of fields parted by
// ',' (parse_shell_identity). Runs in every POSIX shell (bash, zsh, dash, posh, yash, ash, ksh);
// one command substitution reads the program, and zsh forks one more for its options. `with_pid`: a terminal's shell, whose process id is one of the
// fields (an exec channel's shell is a new process for every command, so it has none).
std::string shell_identity_script(bool with_pid);

// The identity as the shell printed it: the compared fields, optionally followed by ",<user>,
// <host>". None when it is not one (a field holds a byte the typed line could not carry back in
// single quotes, or the shape is wrong): such a shell is not known.
std::optional<ShellIdentity> parse_shell_identity(std::string_view printed);

// A command for an exec channel that runs only while the shell there prints `expected` as its
// identity (ShellIdentity::text); otherwise it prints "__QN_I_<id>_n__" and the identity with the
// user and host, and runs nothing. When it runs, the shell first prints what it exports where
// that may name a secret (shell_exports.hpp, the same id). The check sits in front of the
// command's first line, so the command's line numbers, its $0 and its positional parameters stay
// its own.
std::string make_guarded_exec_command(std::string_view command, std::string_view marker_id, std::string_view expected);

// The identity a guarded exec command printed instead of running, if it did (the first line of
// `stdout_text` is its marker).
std::optional<std::string> exec_guard_refusal(std::string_view stdout_text, std::string_view marker_id);

}  // namespace quarrin::ssh

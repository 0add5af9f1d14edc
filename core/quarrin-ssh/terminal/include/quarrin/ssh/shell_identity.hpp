#pragma once
// What a POSIX shell says of itself, asked just before it runs an AI agent's command: which
// shell it is, the process it was started by and the SSH connection it belongs to (which tell the
// session's own login shell from one started inside it or reached from it), its user id and the
// options that change what a line does. Read from the shell's own variables, which start-up files
// cannot fake the way they set $SHELL (zsh's ZSH_EVAL_CONTEXT and bash's BASHOPTS are read-only),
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
  enum class Kind : std::uint8_t {
    Sh,    // a POSIX shell that is neither bash nor zsh (dash, ash, BusyBox, ksh)
    Bash,  // BASHOPTS is set
    Zsh,   // ZSH_EVAL_CONTEXT is set
  };
  Kind kind = Kind::Sh;
  std::string version;         // ZSH_VERSION or BASH_VERSION, empty for other shells
  std::string pid;             // the shell's own process id (a terminal's shell only)
  std::string parent;          // $PPID
  std::string ssh_connection;  // $SSH_CONNECTION, empty when unset
  std::string uid;             // $EUID, where the shell has it
  std::string flags;           // $-
  // bash: its shopt and set -o options that are on (BASHOPTS, SHELLOPTS); zsh: its emulation
  // ("zsh", "sh", "ksh") and then each option setopt lists (those not in their default state,
  // "no" before one turned off).
  std::vector<std::string> options;
  std::string user;  // who and where, when the shell was asked for them (a mismatch)
  std::string host;
  // The fields compared (without user and host), exactly as the shell printed them.
  std::string text;

  std::string_view kind_name() const noexcept;
  friend bool operator==(const ShellIdentity&, const ShellIdentity&) = default;
  // "zsh 5.9", "bash 5.2.15(1)-release", "sh".
  std::string shell_name() const;
};

// Shell text that sets the variable __qn_i to the shell's identity: one line of fields parted by
// ',' (parse_shell_identity). Runs in every POSIX shell (bash, zsh, dash, ash, ksh); zsh forks one
// subshell for its options. `with_pid`: a terminal's shell, whose process id is one of the
// fields (an exec channel's shell is a new process for every command, so it has none).
std::string shell_identity_script(bool with_pid);

// The identity as the shell printed it: the compared fields, optionally followed by ",<user>,
// <host>". None when it is not one (a field holds a byte the typed line could not carry back in
// single quotes, or the shape is wrong): such a shell is not known.
std::optional<ShellIdentity> parse_shell_identity(std::string_view printed);

// A command for an exec channel that runs only while the shell there prints `expected` as its
// identity (ShellIdentity::text); otherwise it prints "__QN_I_<id>_n__" and the identity with the
// user and host, and runs nothing. The check sits in front of the command's first line, so the
// command's line numbers, its $0 and its positional parameters stay its own.
std::string make_guarded_exec_command(std::string_view command, std::string_view marker_id, std::string_view expected);

// The identity a guarded exec command printed instead of running, if it did (the first line of
// `stdout_text` is its marker).
std::optional<std::string> exec_guard_refusal(std::string_view stdout_text, std::string_view marker_id);

}  // namespace quarrin::ssh

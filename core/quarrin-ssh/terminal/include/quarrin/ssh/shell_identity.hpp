#pragma once
// What a POSIX shell says and shows of itself, asked just before it runs an AI agent's command:
// which program it is, the process it was started by and the SSH connection it belongs to (which
// tell the session's own login shell from one started inside it or reached from it), its user id
// and the options that change what a line does.
//
// Two kinds of evidence must agree. The program is the one the host's kernel runs (/proc/$$/exe on
// Linux), which no variable a profile may export can change: a login shell that ran `exec sh` is
// sh from then on. What the shell says of itself is read from what only that shell does: bash
// proves itself by reading its own arrays and name lists (`${BASH_VERSINFO[0]}`, `${!GIT_*}`, which
// every other shell refuses), zsh by its parameter flags and `setopt`, and every shell shows
// whether it reads `$'\x41'` as a dollar-quoted text; KSH_VERSION (read-only in mksh) and
// YASH_VERSION name the rest. A program named bash that proves nothing (a copy of dash so named)
// is not bash: a shell that says nothing of itself is read as the plainest grammar it could be
// (dash's), never a richer one, and one whose program and words disagree otherwise is not known.
// Where the kernel does not say (no /proc), the shell's own proofs decide alone, and a line is
// rated in each grammar the shell may have (`readings`).
//
// The answer is one line "Q4,p=<program>,<key>=<value>,..." (parse_shell_identity): fields are
// named, so that a field can be added without moving the others; a reader keeps every field in the
// compared text and ignores those it does not know. Asking is free of forks on the guarded path
// in bash and dash's most used forms: the program is compared with `test -ef`, which needs no
// readlink, and read again (one command substitution) only when the shell is not what was expected.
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
  // The shells whose grammar a line may be read in.
  enum class Kind : std::uint8_t {
    Unknown,  // not proven: no grammar is read
    Bash,
    Zsh,
    Dash,
    Posh,
    Yash,
    Ash,    // BusyBox (its sh is ash)
    Mksh,   // MirBSD's Korn shell (OpenBSD's and Android's sh family)
    Ksh93,  // AT&T's Korn shell (AIX's and the like)
    Other,  // a program of another name whose words prove no shell above
  };
  // What the shell is, where its program and its words agree (or its words alone, where the host
  // does not say which program runs); Unknown otherwise.
  Kind kind = Kind::Unknown;
  // The grammars a line is rated in: {kind} where it is proven; where it is not, every grammar the
  // shell may have by what it showed (dash's and posh's for a shell that says nothing of itself);
  // none where nothing proves any.
  std::vector<Kind> readings;
  std::string program;         // the file the kernel runs ("/usr/bin/dash"), empty when unread
  std::string version;         // zsh's or bash's own version, where the shell proved it is that one
  std::string said;            // what it said it is: "bash", "zsh", "mksh", "ksh93", "ksh", "yash", ""
  bool dollar_quote = false;   // it reads $'\x41' as "A"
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
  // "1" when the shell exports a variable of git's own (GIT_*) or has XDG_CONFIG_HOME, "0" when it
  // has none; empty when it could not list what it exports.
  std::string git_variables;
  std::string user;  // who and where, when the shell was asked for them (a mismatch)
  std::string host;
  // The fields compared (without user and host), exactly as the shell printed them.
  std::string text;

  // bash in posix mode (started as sh, --posix, set -o posix, POSIXLY_CORRECT).
  bool posix_mode() const;
  // The shell by its grammar's name ("bash", "dash", "mksh"), or "sh" where none is proven.
  std::string_view kind_name() const noexcept;
  friend bool operator==(const ShellIdentity&, const ShellIdentity&) = default;
  // "zsh 5.9", "bash 5.2.15(1)-release", "bash 5.2.15(1)-release (posix mode)", "dash",
  // "BusyBox ash", "mksh", "a program named bash that says nothing of itself (read as dash)",
  // "a shell whose program is not known".
  std::string shell_name() const;
  // Why the program and the shell's words do not agree, in words for the operator's card; empty
  // where they agree.
  std::string disagreement() const;
};

// The kind of the program at `path` by its name as the kernel gives it (a trailing " (deleted)" of
// a file replaced since it started ignored): its last segment. Only the name: what the program
// really is is proven by what it says (parse_shell_identity).
ShellIdentity::Kind shell_kind_of_program(std::string_view path);

// Shell text that sets the variable __qn_i to the shell's identity (parse_shell_identity). Runs in
// every POSIX shell (bash, zsh, dash, posh, yash, ash, mksh, ksh93); the program is read by one
// command substitution, zsh forks one more for its options, and the shells other than bash and
// zsh one to list what they export. `with_pid`: a terminal's shell, whose process id is one of
// the fields (an exec channel's shell is a new process for every command, so it has none).
std::string shell_identity_script(bool with_pid);

// Shell text that sets __qn_g to "y" when the shell is still `expected` (an identity's text) and
// to "n" otherwise; on "n" it also sets __qn_i to the shell's identity as shell_identity_script
// does. The program is compared without reading it (test -ef), so a shell that is what was
// expected runs no other program to say so.
std::string shell_identity_check_script(std::string_view expected, bool with_pid);

// The identity as the shell printed it: the compared fields, optionally followed by ",un=<user>,
// hn=<host>". None when it is not one (a field holds a byte the typed line could not carry back in
// single quotes, or the shape is wrong): such a shell is not known.
std::optional<ShellIdentity> parse_shell_identity(std::string_view printed);

// A command for an exec channel that runs only while the shell there is `expected`
// (ShellIdentity::text); otherwise it prints "__QN_I_<id>_n__" and the identity with the user and
// host, and runs nothing. The check sits in front of the command's first line, so the command's
// line numbers, its $0 and its positional parameters stay its own.
std::string make_guarded_exec_command(std::string_view command, std::string_view marker_id, std::string_view expected);

// The identity a guarded exec command printed instead of running, if it did (the first line of
// `stdout_text` is its marker).
std::optional<std::string> exec_guard_refusal(std::string_view stdout_text, std::string_view marker_id);

}  // namespace quarrin::ssh

#pragma once
// The command safety policy: rates one shell command line, before it is sent to a host, as L1
// (read-only, may run unasked), L2 (runs after an operator approved it) or L3 (refused), with
// the reason, the rule ids that matched and the commands found. Pure logic: no I/O, no clock,
// no threads; one engine is shared read-only by every caller.
//
//   policy::PolicyEngine engine(policy::PolicyConfig{});
//   protocol::PolicyEvaluationResult r = engine.evaluate_command("ls -la | grep x", context);
//
// The command is parsed as bash and every command in it is rated; anything that cannot be
// proven read-only is at least L2. Commands longer than kMaxCommandBytes are L2 unexamined.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/policy/config.hpp"
#include "quarrin/protocol/models/host_enums.hpp"
#include "quarrin/protocol/models/oversight.hpp"

namespace quarrin::policy {

inline constexpr std::size_t kMaxCommandBytes = 64 * 1024;

// The POSIX shell a session's commands are run by, as far as it is known: the line is read in
// that shell's own grammar. The shells differ in what a line is made of: `$'...'`, `&>`, `[[ ]]`,
// `((`, `<<<`, brace expansion, `function`, `;&` and arrays are bash's (some also zsh's, yash's or
// BusyBox ash's) and mean other things to dash and posh (`&>` there is `&` and then a redirection
// that starts a command of its own). In fish (not POSIX, see non_posix_shell) and zsh a '(' inside
// a word runs code (command substitution, glob qualifiers such as *(e:'cmd':)) where bash sees a
// pattern.
enum class ShellDialect : std::uint8_t {
  Bash,       // bash in its own mode
  BashPosix,  // bash in posix mode: started as sh, --posix, set -o posix or POSIXLY_CORRECT
  Dash,       // dash (Debian's /bin/sh)
  Posh,       // the Policy-compliant Ordinary SHell
  Yash,       // yash
  Ash,        // BusyBox ash
  Zsh,        // zsh in its own emulation
  Unknown,    // not learned (yet), or a grammar the policy does not read: nothing is L1
};

// What the caller knows of the target host and session.
struct PolicyContext {
  bool mcp_enabled = false;                    // the host is open to automated execution
  bool require_confirmation_for_prod = false;  // L2 approvals on production hosts need the person's password
  bool non_posix_shell = false;                // the session runs PowerShell, cmd or fish
  ShellDialect shell = ShellDialect::Bash;     // which POSIX shell, when non_posix_shell is false
  // The other grammars the shell may have, where what it showed of itself does not tell them
  // apart (a shell that says nothing of itself may be dash or posh): a command is L1 only where it
  // is L1 in each and each reads the same commands in it, and its reads are checked only where
  // each reads the same files.
  std::vector<ShellDialect> also_read_as;
  // The command is typed into the session's own interactive shell (PTY mode), whose line
  // editor acts on control characters (CR, LF, Ctrl-U, ESC sequences) the parser reads as letters.
  // Any control character but tab makes such a command L2; elsewhere a line feed is a separator.
  // That shell also expands history designators (!!, !$, ^a^b) and keeps every variable a
  // command sets for the operator's next commands and prompts: both are L2 there. A pager
  // starts there too, where git's may be one a repository names.
  bool typed_into_shell = false;
  protocol::HostEnv env = protocol::HostEnv::Dev;
  std::optional<protocol::McpPolicyOverride> policy_override;  // `standard` changes nothing
  // Set when the shell that will run the command is not proven to read it as the policy does: a
  // shell other than the session's own login shell on its own host (typed into its terminal or
  // reached from it), one with options the policy does not read, or one that did not say what it
  // is. The text is the reason the operator reads; nothing is L1 then.
  std::optional<std::string> shell_unproven;
};

// Of the options a shell says are on (bash: the shopt and set -o names in BASHOPTS and
// SHELLOPTS; zsh: its emulation, then setopt's list of options not in their default state; other
// POSIX shells: the letters of $- in `flags`), those that change what a command line does in
// ways the policy does not read (zsh's globsubst or shwordsplit, bash's set -k, an emulation
// other than zsh's own): a command is L1 only where this is empty. `interactive`: the shell reads
// typed lines (a terminal's), where bash must keep interactive_comments.
std::vector<std::string> unread_shell_options(ShellDialect shell, std::span<const std::string> options,
                                              std::string_view flags, bool interactive);

// Whether `path` names a file shells or tools read when they start (start-up files, git's, ssh's,
// less's, kubectl's and docker's configuration, ~/.local/bin and the like): a change to it changes
// what later commands run. A pattern counts when a name it matches may be one.
bool is_startup_file(std::string_view path);
// The start-up file a rating found the command may change (its "l2:startup_file:<path>" rule).
std::optional<std::string> startup_file_of(const protocol::PolicyEvaluationResult& result);

// The only refusal: the host is not open to automated execution.
class PolicyError : public std::runtime_error {
 public:
  PolicyError() : std::runtime_error("host is not authorized for MCP execution (mcp_enabled=false)") {}
};

// A read rated by what it reads. A read-only command that prints what it reads changed, cut or
// re-laid (a dump at a width the secret redactor does not read back, a slice, a sed, awk, cut, tr
// or jq rewrite) may show a secret in it where the redactor no longer knows it: it asks, unless
// none of the files it reads holds a secret. The policy reads no file; the caller reads them
// (bounded, as the command would) through the redactor and takes `if_no_secret` only when none
// holds one.
// A git command that only reads a repository (status, log, show or diff in a form that prints no
// file's lines) runs a program only where git's configuration names one for it (core.fsmonitor,
// filter and diff drivers, an external diff, gpg for signatures, a pager) or where the working
// tree holds a submodule, whose own configuration then counts. The caller reads what git will
// read (the repository's configuration, the global and system ones and what they include) and
// takes the read-only verdict only when none names a program.
struct GitRepositoryRead {
  // The -C options in order, as written: each from the one before, the first from where the
  // command runs.
  std::vector<std::string> directories;
  // status and diff look at the working tree: its submodules and the index's post-index-change
  // hook count too.
  bool worktree = false;
  // log and show read commits, whose signatures git verifies (through gpg) where asked to.
  bool history = false;
};

struct ReadCondition {
  // As the shell opens them: from the root ("/var/log/app.log"), from the home directory ("~",
  // "~/.pgpass") or from the directory the command runs in ("data.csv", "./~x"); each once, in the
  // order the command reads them.
  std::vector<std::string> files;
  // Repositories whose configuration must name no program for the git commands that read them.
  std::vector<GitRepositoryRead> repositories;
  // The verdict when none of them holds a secret: L1, or L2 by the host's strict-approve rule alone.
  protocol::PolicyEvaluationResult if_no_secret;
};
struct ReadDependentRating {
  protocol::PolicyEvaluationResult result;  // what evaluate_command answers: what holds otherwise
  std::optional<ReadCondition> condition;   // none when what the command reads does not decide
};

class PolicyEngine {
 public:
  // Compiles the operator patterns; an invalid one becomes a literal (logged). Cannot fail.
  explicit PolicyEngine(PolicyConfig config);
  ~PolicyEngine();
  PolicyEngine(PolicyEngine&&) noexcept;
  PolicyEngine& operator=(PolicyEngine&&) noexcept;

  // Throws PolicyError when the context's mcp_enabled is false, before looking at the command.
  protocol::PolicyEvaluationResult evaluate_command(std::string_view command, const PolicyContext& context) const;
  // The same verdict, and where it holds only because of how a read shows what it reads, the
  // files whose content decides and the verdict where they hold no secret. Throws as above.
  ReadDependentRating evaluate_command_reads(std::string_view command, const PolicyContext& context) const;

  // A command handed to Quarrin from outside: rated as for a production host under strict
  // approval, so it is never L1. Never throws.
  protocol::PolicyEvaluationResult evaluate_external_launch_command(std::string_view command) const;

  const PolicyConfig& config() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  // evaluate_command_reads in the context's own grammar alone.
  ReadDependentRating evaluate_reads_in(std::string_view command, const PolicyContext& context) const;
  // One rating; `by_reads` rates reads as if what they read held no secret (Evaluator).
  protocol::PolicyEvaluationResult evaluate(std::string_view command, const PolicyContext& context, bool by_reads,
                                            bool* shows_input, ReadCondition* reads) const;
};

}  // namespace quarrin::policy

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

class PolicyEngine {
 public:
  // Compiles the operator patterns; an invalid one becomes a literal (logged). Cannot fail.
  explicit PolicyEngine(PolicyConfig config);
  ~PolicyEngine();
  PolicyEngine(PolicyEngine&&) noexcept;
  PolicyEngine& operator=(PolicyEngine&&) noexcept;

  // Throws PolicyError when the context's mcp_enabled is false, before looking at the command.
  protocol::PolicyEvaluationResult evaluate_command(std::string_view command, const PolicyContext& context) const;

  // A command handed to Quarrin from outside: rated as for a production host under strict
  // approval, so it is never L1. Never throws.
  protocol::PolicyEvaluationResult evaluate_external_launch_command(std::string_view command) const;

  const PolicyConfig& config() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarrin::policy

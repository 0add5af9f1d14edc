#pragma once
// What the gateway's source files share.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

#include "quarrin/mcp/engines.hpp"
#include "quarrin/policy/engine.hpp"
#include "running_commands.hpp"
#include "quarrin/protocol/models/hosts.hpp"
#include "quarrin/protocol/models/session.hpp"
#include "quarrin/ssh/error.hpp"
#include "quarrin/ssh/guarded_run.hpp"

namespace quarrin::mcp {

// Masks one session's text: the redactor's passes and the secrets the session logged in with.
class SessionMasker {
 public:
  SessionMasker(const Redactor& redactor, std::vector<SecretString> known)
      : redactor_(redactor), known_(std::move(known)) {}
  Redaction redact(std::string_view text) const { return redactor_.redact_knowing(text, known_); }
  // What a file's bytes hold (Redactor::inspect_file): the count and kinds.
  Redaction inspect(std::string_view bytes) const { return redactor_.inspect_file(bytes, known_); }
  // The same of bytes that arrive in parts (Redactor::scan_file).
  std::unique_ptr<FileScan> scan() const { return redactor_.scan_file(known_); }

 private:
  const Redactor& redactor_;
  std::vector<SecretString> known_;
};

}  // namespace quarrin::mcp

namespace quarrin::mcp::detail {

const std::shared_ptr<spdlog::logger>& logger();

// One run of an agent's command (McpGateway::run_as_agent): what it gave, or how it failed, and
// who interrupted it.
struct AgentRun {
  ssh::GuardedRun run;
  std::optional<ssh::SshError> failure;
  std::optional<Interruption> interrupted_by;
};

// What the gateway knows of the shell that will run a command (McpGateway::shell_view).
struct ShellView {
  policy::ShellDialect dialect = policy::ShellDialect::Bash;
  // The other grammars the shell may have (policy::PolicyContext::also_read_as).
  std::vector<policy::ShellDialect> also_read_as;
  bool non_posix = false;
  // Why the policy's reading of the command may not be the shell's (nothing is then L1).
  std::optional<std::string> unproven;
  // A command for the terminal: what holds it, for the operator's card.
  std::optional<protocol::TerminalShell> terminal;
  // The command runs guarded (exec_guarded), rated for the shell that said `expected`; an empty
  // `expected` means nothing is known of it yet: the terminal is asked first.
  bool guarded = false;
  std::string expected;
  // A typed command: the process it would be typed into and the program the kernel runs for it,
  // as far as they are known (both empty when nothing is).
  std::string target_pid;
  std::string target_program;
  // What the shell said of where git finds its configuration (ssh::ShellIdentity's home and
  // git_variables); empty when it has not said.
  std::string home;
  std::string git_variables;
};

// "zsh 5.9 as qtest@box (pid 4242)": the shell as it named itself.
std::string described(const ssh::ShellIdentity& shell);

inline constexpr std::string_view kNoAnswer =
    "the shell that runs the command did not say what it is; requires approval";

// What the operator approved a typed command for: the process and program that held the
// terminal as the card showed them (both empty: the card said nothing was known yet).
struct ApprovedTerminal {
  std::string pid;
  std::string program;
};
// Whether the approval covers typing the command where `view` says it would go now: into the
// process the card named, or, when the card named none, into the session's own login shell.
bool approval_covers(const ApprovedTerminal& approved, const ShellView& view);

// What a read rated by what it reads found: each file as the command opens it, what it was when it
// was read (none: no such file), and, for a command typed into a terminal, the directory the shell
// was in.
struct ReadCheck {
  std::vector<std::pair<std::string, std::optional<std::string>>> stamps;
  std::string cwd_of;  // the path that names the shell's directory ("/proc/<pid>/cwd"), or empty
  std::string cwd;
};

// The files `condition` names, read through the redactor as the command would read them: none
// when one holds a secret, could not be read whole or is not known to be the file the command
// opens (`why` then says which and why). Nothing is typed into the terminal for it.
rt::awaitable<std::optional<ReadCheck>> check_reads(SessionRegistry& sessions, std::uint32_t id,
                                                    const policy::ReadCondition& condition, bool typed,
                                                    const ShellView& view, const SessionMasker& masker,
                                                    std::string& why);

// What typing an agent's command into a session's terminal came to (McpGateway::
// type_into_terminal): the rating and view it last had, the decision, and the run's outcome;
// neither a result nor a failure when it was refused (L3) or the shell there kept changing.
struct TypedOutcome {
  ShellView view;
  protocol::PolicyEvaluationResult rating;
  // Set when the command runs as L1 because what it reads holds no secret: the caller checks after
  // the run that those files and the shell's directory are still what they were.
  std::optional<ReadCheck> read_check;
  protocol::PolicyDecision decision = protocol::PolicyDecision::AutoAllow;
  std::optional<protocol::ExecCommandResult> result;
  std::optional<ssh::SshError> failure;
  // The failure came from asking the shell what it is, before the command: it never started.
  bool asking_failed = false;
  std::optional<Interruption> interrupted_by;
  std::optional<std::string> changing;  // what the shell last said when it kept changing
};

// Would have been L1 but for the host's strict-approve rule: a read-only grant covers it.
inline bool read_only_eligible(const protocol::PolicyEvaluationResult& r) {
  if (r.parse_failed || r.matched_rules.empty()) return false;
  for (const std::string& rule : r.matched_rules)
    if (rule != "policy_override:strict_approve" && !rule.starts_with("l1:")) return false;
  return true;
}

// Not an RDP host and opened to MCP by the operator.
inline bool is_mcp_eligible(const protocol::Host& host) {
  return host.protocol != protocol::HostProtocol::Rdp && host.mcp_enabled;
}

// An unsaved one-off session: never within an AI client's reach.
inline bool is_ephemeral_session(const protocol::SessionInfo& info) {
  return info.is_ephemeral || protocol::is_ephemeral_host_id(info.host_id);
}

}  // namespace quarrin::mcp::detail

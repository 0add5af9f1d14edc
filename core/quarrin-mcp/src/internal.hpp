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
  bool non_posix = false;
  // Why the policy's reading of the command may not be the shell's (nothing is then L1).
  std::optional<std::string> unproven;
  // A command for the terminal: what holds it, for the operator's card.
  std::optional<protocol::TerminalShell> terminal;
  // The command runs guarded (exec_guarded), rated for the shell that said `expected`; an empty
  // `expected` means nothing is known of it yet: the terminal is asked first.
  bool guarded = false;
  std::string expected;
};

// Not an RDP host and opened to MCP by the operator.
inline bool is_mcp_eligible(const protocol::Host& host) {
  return host.protocol != protocol::HostProtocol::Rdp && host.mcp_enabled;
}

// An unsaved one-off session: never within an AI client's reach.
inline bool is_ephemeral_session(const protocol::SessionInfo& info) {
  return info.is_ephemeral || protocol::is_ephemeral_host_id(info.host_id);
}

}  // namespace quarrin::mcp::detail

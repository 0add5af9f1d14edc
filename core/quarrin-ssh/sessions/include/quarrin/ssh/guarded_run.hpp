#pragma once
// A command run only where the shell that runs it says it is what the command was rated for
// (SessionManager::exec_guarded): what that shell said, and the command's result when it ran.
#include <cstdint>
#include <optional>
#include <string>

#include "quarrin/protocol/models/oversight.hpp"
#include "quarrin/ssh/shell_exports.hpp"
#include "quarrin/ssh/shell_identity.hpp"

namespace quarrin::ssh {

struct GuardedRun {
  std::optional<ShellIdentity> shell;  // none: no readable answer (not a POSIX shell, or not asked)
  std::optional<protocol::ExecCommandResult> result;
  // What the shell said it exports, in the same run, before the command (with a result only).
  std::optional<ShellExports> exports;
};

// What the terminal's line holds of what was typed into it (by the person, the application or an
// agent's keys) since the shell was last known to be at rest there (SessionManager::operator_line):
// nothing, or a line begun (a half-typed line, a continuation prompt) that a command typed now
// would join, or what it holds cannot be told (the line cannot be drawn, or what it showed at rest
// is not known).
struct OperatorLine {
  enum class State : std::uint8_t { AtRest, Started, NotKnown };
  State state = State::AtRest;
  std::string shows;        // what the line shows now (as the terminal draws it), when not at rest
  std::string at_rest;      // what it showed at rest, when that is known
  std::uint64_t typed = 0;  // inputs so far: the line stands as described until the next one
  friend bool operator==(const OperatorLine&, const OperatorLine&) = default;
};

}  // namespace quarrin::ssh

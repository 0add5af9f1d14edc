#pragma once
// A command run only where the shell that runs it says it is what the command was rated for
// (SessionManager::exec_guarded): what that shell said, and the command's result when it ran.
#include <optional>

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

}  // namespace quarrin::ssh

// Placeholders until command execution lands; they keep the library linking.
#include "quarrin/ssh/session.hpp"

namespace quarrin::ssh {

rt::awaitable<protocol::ExecCommandResult> SshSession::run_pty_command(ExecArgs) {
  throw SshException(SshError::internal("not available"));
  co_return protocol::ExecCommandResult{};
}

rt::awaitable<protocol::ExecCommandResult> SshSession::run_exec_channel_command(ExecArgs) {
  throw SshException(SshError::internal("not available"));
  co_return protocol::ExecCommandResult{};
}

}  // namespace quarrin::ssh

#include "quarrin/ssh/session.hpp"

namespace quarrin::ssh {

rt::awaitable<protocol::ExecCommandResult> SshSession::exec_command(std::string command, protocol::ExecMode mode,
                                                                    std::uint64_t timeout_secs, std::uint64_t max_bytes,
                                                                    std::optional<std::string> mirror) {
  ExecArgs args{std::move(command), timeout_secs, max_bytes, std::move(mirror)};
  if (mode == protocol::ExecMode::Pty) co_return co_await run_pty_command(std::move(args));
  co_return co_await run_exec_channel_command(std::move(args));
}

}  // namespace quarrin::ssh

// Commands run in registered sessions, for the application (no mirror: its own commands are not
// echoed as an AI tool's) and for the MCP gateway (with the mirror line the operator sees).
#include <optional>
#include <string>

#include "quarrin/ssh/brisle_session.hpp"
#include "quarrin/ssh/manager.hpp"
#include "quarrin/ssh/session.hpp"

namespace quarrin::ssh {

rt::awaitable<protocol::ExecCommandResult> SessionManager::exec_command(std::uint32_t session_id, std::string command,
                                                                        protocol::ExecMode mode,
                                                                        std::uint64_t timeout_sec,
                                                                        std::size_t max_bytes,
                                                                        std::optional<std::string> mirror) {
  const ManagedSession entry = get_session(session_id);
  // Peer sessions have no exec channels: every command runs in their terminal.
  if (auto peer = entry.brisle()) {
    auto typed = peer->exec_command(std::move(command), timeout_sec, max_bytes, std::move(mirror));
    co_return co_await std::move(typed);
  }
  const std::shared_ptr<SshSession> session = entry.ssh();
  const bool into_fish = mode == protocol::ExecMode::Pty && remote_shell(session_id).name == "fish";
  auto running = session->exec_command(std::move(command), mode, timeout_sec, max_bytes, std::move(mirror), into_fish);
  co_return co_await std::move(running);
}

}  // namespace quarrin::ssh

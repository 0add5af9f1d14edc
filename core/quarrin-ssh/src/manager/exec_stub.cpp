// Placeholder until command execution through the registry is built.
#include "quarrin/ssh/manager.hpp"

namespace quarrin::ssh {

rt::awaitable<protocol::ExecCommandResult> SessionManager::exec_command(std::uint32_t, std::string, protocol::ExecMode,
                                                                        std::uint64_t, std::size_t) {
  throw SshException(SshError::internal("not available"));
  co_return protocol::ExecCommandResult{};
}

}  // namespace quarrin::ssh

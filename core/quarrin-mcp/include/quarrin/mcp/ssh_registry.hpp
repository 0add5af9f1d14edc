#pragma once
// The SSH engine's session registry as the gateway's SessionRegistry.
#include <memory>

#include "quarrin/mcp/engines.hpp"

namespace quarrin::ssh {
class SessionManager;
}

namespace quarrin::mcp {

std::shared_ptr<SessionRegistry> session_registry(std::shared_ptr<ssh::SessionManager> manager);

}  // namespace quarrin::mcp

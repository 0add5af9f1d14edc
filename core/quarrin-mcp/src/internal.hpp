#pragma once
// What the gateway's source files share.
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

#include "quarrin/protocol/models/hosts.hpp"

namespace quarrin::mcp::detail {

const std::shared_ptr<spdlog::logger>& logger();

// Not an RDP host and opened to MCP by the operator.
inline bool is_mcp_eligible(const protocol::Host& host) {
  return host.protocol != protocol::HostProtocol::Rdp && host.mcp_enabled;
}

}  // namespace quarrin::mcp::detail

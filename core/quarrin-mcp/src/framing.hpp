#pragma once
// What both transports do with a message they cannot hand to the gateway.
#include <optional>
#include <string>
#include <string_view>

#include "quarrin/base/json.hpp"
#include "quarrin/protocol/rpc.hpp"

namespace quarrin::mcp::detail {

// The MCP lifecycle: a client initializes first; before that only pings and notifications are
// taken, and any other request is refused with this text.
inline constexpr std::string_view kNotInitialized = "MCP session not initialized; send initialize first";
inline bool allowed_before_initialize(std::string_view method) {
  return method == "initialize" || method == "ping" || method.starts_with("notifications/");
}

// A fault of the transport's framing, answered under a null id.
protocol::RpcResponse framing_error(protocol::TovanErrorCode kind, std::string message);

// The request `message` holds; otherwise the invalid_request answer whose message is `context`
// (": " and the reader's description follow it) goes into `fault`.
std::optional<protocol::RpcRequest> read_message(const json::Value& message, const char* context,
                                                 std::optional<protocol::RpcResponse>& fault);

}  // namespace quarrin::mcp::detail

/*
 * Turns a message that cannot be read as a JSON-RPC request into a ready error response, so a
 * caller either gets a request or has an answer to send.
 */
#include "framing.hpp"

namespace quarrin::mcp::detail {

protocol::RpcResponse framing_error(protocol::TovanErrorCode kind, std::string message) {
  return protocol::RpcResponse::err(std::nullopt, protocol::RpcError::from_code(kind, std::move(message)));
}

std::optional<protocol::RpcRequest> read_message(const json::Value& message, const char* context,
                                                 std::optional<protocol::RpcResponse>& fault) {
  try {
    // Only json::Error becomes a fault; any other exception passes through to the caller, with
    // `fault` left as it was.
    return protocol::read_request(message);
  } catch (const json::Error& e) {
    fault = framing_error(protocol::TovanErrorCode::InvalidRequest, std::string(context) + ": " + e.what());
    return std::nullopt;
  }
}

}  // namespace quarrin::mcp::detail

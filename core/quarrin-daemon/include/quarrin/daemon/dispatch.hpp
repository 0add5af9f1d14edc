#pragma once
// The seam between the application connection and the RPC router: one JSON-RPC method carried
// out against the daemon state. It may take as long as the method needs; the request task
// waits for it without a limit.
#include <memory>
#include <optional>
#include <string>

#include "quarrin/daemon/state.hpp"

namespace quarrin::daemon {

// A result, or an RpcError built with RpcError::from_code. Unknown names give method_not_found
// "unknown RPC method '<method>'".
rt::awaitable<MethodOutcome> dispatch_method(std::shared_ptr<DaemonState> state, std::string method,
                                             std::optional<json::Value> params);

// dispatch_method, or the state's own dispatcher when it has one.
rt::awaitable<MethodOutcome> route_method(std::shared_ptr<DaemonState> state, std::string method,
                                          std::optional<json::Value> params);

}  // namespace quarrin::daemon

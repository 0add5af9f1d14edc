#pragma once
// The seam between the application connection and the RPC router: one JSON-RPC method carried
// out against the daemon state. It may take as long as the method needs; the request task
// waits for it without a limit.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quarrin/daemon/state.hpp"

namespace quarrin::daemon {

// A result, or an RpcError built with RpcError::from_code. Unknown names give method_not_found
// "unknown RPC method '<method>'".
rt::awaitable<MethodOutcome> dispatch_method(std::shared_ptr<DaemonState> state, std::string method,
                                             std::optional<json::Value> params);

// Whether a client that may not act (GuiHub::may_act) may call `method`: only ping, the attach
// itself and reads of the daemon's own records and status. Everything that acts on a session, a
// remote file, a forward or a saved asset, or changes what agents may reach or how they are
// overseen, is for a client that may act. An unknown name is open (it is answered as unknown).
bool open_to_every_client(std::string_view method);

// dispatch_method, or the state's own dispatcher when it has one.
rt::awaitable<MethodOutcome> route_method(std::shared_ptr<DaemonState> state, std::string method,
                                          std::optional<json::Value> params);

}  // namespace quarrin::daemon

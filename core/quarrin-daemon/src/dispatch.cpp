// The daemon's own methods until the RPC router takes over this file: core.ping and
// core.shutdown, and an honest refusal for every method whose engine is not part of this build.
#include "quarrin/daemon/dispatch.hpp"

#include <unistd.h>

#include <chrono>

#include "quarrin/daemon/config.hpp"
#include "quarrin/protocol/methods.hpp"
#include "quarrin/runtime/task.hpp"
#include "quarrin/runtime/time.hpp"

#include <boost/asio/this_coro.hpp>

namespace quarrin::daemon {

namespace {

using protocol::RpcError;
using protocol::TovanErrorCode;

// Counted from when the detached task first runs, not from when the answer is written; every
// requested shutdown starts later by this much.
constexpr auto kShutdownDelay = std::chrono::milliseconds(25);

// Milliseconds since the Unix epoch, cut down to a whole number. It follows the system clock and
// can jump when that is set, so it suits a timestamp but not measuring a duration.
std::int64_t wall_clock_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Raises the flag after the answer has had time to leave; a copy of the sender keeps the flag
// alive until then.
rt::awaitable<void> raise_shutdown_later(ShutdownSender sender) {
  co_await rt::sleep(kShutdownDelay);
  // Sending true is what ends DaemonServer::wait_for_shutdown, after which run_daemon goes on to
  // shutdown(). With no receiver left nobody waits for the flag, so the send is skipped.
  if (sender.receiver_count() > 0) sender.send(true);
}

// Which part of the daemon a known method needs.
std::string_view missing_engine(std::string_view method) {
  // The prefixes passed in end with the dot, so a name that merely begins with the same word does
  // not match.
  auto starts = [&](std::string_view prefix) { return method.starts_with(prefix); };
  if (starts("sessions.") || starts("sftp.")) return "the SSH session engine";
  if (method == protocol::methods::kPortForwardsStatus || method == protocol::methods::kPortForwardsStart ||
      method == protocol::methods::kPortForwardsStop || method == protocol::methods::kPortForwardsStopAll) {
    return "the port-forward engine";
  }
  if (starts("rdp.")) return "the RDP tunnel engine";
  if (starts("mcp.") || method == protocol::methods::kCoreConfigureMcp) return "the MCP gateway";
  if (starts("policy.")) return "the command safety policy engine";
  if (starts("launch.")) return "the launch request parser";
  if (starts("brisle.") || starts("sorvane.")) return "the peer session pool";
  // Reached by a known method that none of the tests above claims.
  return "the RPC router";
}

}  // namespace

rt::awaitable<MethodOutcome> dispatch_method(std::shared_ptr<DaemonState> state, std::string method,
                                             std::optional<json::Value> params) {
  if (method == protocol::methods::kCorePing) {
    json::Value result = json::Value::object();
    result["pong"] = true;
    result["version"] = std::string(kVersion);
    result["pid"] = static_cast<std::uint64_t>(::getpid());
    result["timestamp_ms"] = wall_clock_ms();
    co_return result;
  }
  if (method == protocol::methods::kCoreShutdown) {
    if (state->shutdown_tx.valid()) {
      auto ex = co_await boost::asio::this_coro::executor;
      // Detached, so the answer is returned at once; awaiting the task here would hold the answer
      // back until the flag was already up.
      rt::spawn(ex, raise_shutdown_later(state->shutdown_tx)).detach();
    }
    json::Value result = json::Value::object();
    result["ok"] = true;
    co_return result;
  }
  // Both refusals carry MethodNotFound and differ only in their text: a known name such as one
  // under "rdp." is told which engine it lacks, any other name is called unknown.
  if (protocol::is_daemon_method(method)) {
    co_return RpcError::from_code(TovanErrorCode::MethodNotFound,
                                  "RPC method '" + method + "' is not available: " + std::string(missing_engine(method)) +
                                      " is not part of this quarrin-core build");
  }
  co_return RpcError::from_code(TovanErrorCode::MethodNotFound, "unknown RPC method '" + method + "'");
}

// A dispatcher set in the state takes every method, core.ping and core.shutdown included;
// dispatch_method runs only while none is set.
rt::awaitable<MethodOutcome> route_method(std::shared_ptr<DaemonState> state, std::string method,
                                          std::optional<json::Value> params) {
  if (state->dispatcher) {
    // Copied out because state is moved into the call: the copy lives in this coroutine until the
    // awaited call ends, whatever becomes of the state or its dispatcher field meanwhile.
    MethodDispatcher dispatcher = state->dispatcher;
    co_return co_await dispatcher(std::move(state), std::move(method), std::move(params));
  }
  co_return co_await dispatch_method(std::move(state), std::move(method), std::move(params));
}

}  // namespace quarrin::daemon

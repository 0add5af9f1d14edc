#pragma once
// The owner of the loopback HTTP server: its settings and its running instance. It starts,
// stops and restarts the server when the operator changes the settings, swaps the bearer token
// in place and reports the server's state. mcp.sock runs apart from it; only its path is
// reported here.
//
// Every operation holds one asynchronous lock for its whole length (a restart waits up to 2 s
// for the old server), so operations take effect one at a time, in arrival order.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarrin/base/secret.hpp"
#include "quarrin/mcp/http.hpp"
#include "quarrin/protocol/models/oversight.hpp"
#include "quarrin/runtime/runtime.hpp"
#include "quarrin/runtime/sync.hpp"

namespace quarrin::mcp {

class McpGateway;

// What a configure call changes; each absent field keeps its current value.
struct McpSettingsChange {
  std::optional<bool> enabled;
  std::optional<std::uint16_t> port;
  std::optional<std::string> bind_addr;
  std::optional<SecretString> token;  // a blank one keeps the current token
  std::optional<std::vector<std::string>> allowed_origins;
};

class McpRuntime {
 public:
  // Stopped and disabled until configured.
  McpRuntime(rt::any_executor executor, std::shared_ptr<McpGateway> gateway, std::string bind_addr, std::uint16_t port,
             SecretString token, std::vector<std::string> allowed_origins, std::filesystem::path uds_path);
  McpRuntime(const McpRuntime&) = delete;
  McpRuntime& operator=(const McpRuntime&) = delete;

  // A refused bind address or a failed start is thrown as McpError and changes nothing stored;
  // a restart whose new server fails to start leaves the old one stopped. A failed start's
  // reason stays in the status (http_error) until a start succeeds or HTTP is turned off.
  rt::awaitable<protocol::McpServerStatus> configure(McpSettingsChange change);
  rt::awaitable<protocol::McpServerStatus> set_enabled(bool enabled, std::optional<std::uint16_t> port);
  // The given token trimmed, or a fresh one when none or a blank one is given; the running
  // server refuses the old token from the next request on. Sessions stay.
  rt::awaitable<SecretString> rotate_token(std::optional<SecretString> token);
  rt::awaitable<protocol::McpServerStatus> status();
  // Stops the server (2 s of grace) and clears the enabled flag.
  rt::awaitable<protocol::McpServerStatus> stop();

 private:
  protocol::McpServerStatus build_status() const;
  McpHttpHandle start(const std::string& bind_addr, std::uint16_t port, const SecretString& token,
                      const std::vector<std::string>& origins);

  rt::any_executor executor_;
  std::shared_ptr<McpGateway> gateway_;
  rt::AsyncMutex mu_;
  // Below: only under mu_.
  std::optional<McpHttpHandle> server_;
  std::string bind_addr_;
  std::uint16_t port_;
  SecretString token_;
  std::vector<std::string> allowed_origins_;
  std::filesystem::path uds_path_;
  bool enabled_ = false;
  std::string http_error_;  // why the last start failed; empty once one succeeds
};

}  // namespace quarrin::mcp

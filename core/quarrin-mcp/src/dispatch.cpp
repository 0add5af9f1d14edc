// tools/call: the call's params are checked, the tool is found by its exact name, and its
// result is wrapped in the tool-result envelope.
#include <array>
#include <string_view>

#include "quarrin/mcp/gateway.hpp"
#include "quarrin/mcp/tools.hpp"

namespace quarrin::mcp {

rt::awaitable<json::Value> McpGateway::handle_tools_call(std::optional<json::Value> params, std::string transport,
                                                         std::string client_name) {
  // Each tool's body joins the gateway with the engine it drives; until then a call to it names
  // what is missing rather than pretending to work. Names are compared byte for byte.
  struct Route {
    std::string_view name;
    ToolHandler handler;
  };
  static constexpr std::array<Route, 11> kRoutes{{
      {"list_hosts", nullptr},
      {"list_sessions", nullptr},
      {"open_session", nullptr},
      {"close_session", nullptr},
      {"exec_command", nullptr},
      {"send_input", nullptr},
      {"send_signal", nullptr},
      {"read_terminal", nullptr},
      {"sftp_list", nullptr},
      {"sftp_read_file", nullptr},
      {"sftp_write_file", nullptr},
  }};

  if (!params) throw McpError::invalid_params("missing params");
  std::string name = required_str(*params, "name");
  json::Value arguments = json::Value::object();
  if (params->is_object()) {
    if (auto it = params->find("arguments"); it != params->end()) {
      if (!it->is_object()) throw McpError::invalid_params("tool arguments must be a JSON object");
      arguments = *it;
    }
  }
  const Route* route = nullptr;
  for (const auto& r : kRoutes) {
    if (r.name == name) route = &r;
  }
  if (!route) throw McpError::method_not_found("unknown MCP tool '" + name + "'");
  if (!route->handler) throw McpError::method_not_found("MCP tool '" + name + "' is not part of this build");
  json::Value value = co_await (this->*(route->handler))(std::move(arguments), std::move(transport), std::move(client_name));
  co_return format_tool_result(std::move(value));
}

}  // namespace quarrin::mcp

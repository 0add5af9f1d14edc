// tools/call: the call's params are checked, the tool is found by its exact name, and its
// result is wrapped in the tool-result envelope.
#include <array>
#include <string_view>

#include "quarrin/mcp/gateway.hpp"
#include "quarrin/mcp/tools.hpp"

namespace quarrin::mcp {

rt::awaitable<json::Value> McpGateway::handle_tools_call(std::optional<json::Value> params, std::string transport,
                                                         std::string client_name) {
  // Names are compared byte for byte.
  struct Route {
    std::string_view name;
    ToolHandler handler;
  };
  static constexpr std::array<Route, 11> kRoutes{{
      {"list_hosts", &McpGateway::tool_list_hosts},
      {"list_sessions", &McpGateway::tool_list_sessions},
      {"open_session", &McpGateway::tool_open_session},
      {"close_session", &McpGateway::tool_close_session},
      {"exec_command", &McpGateway::tool_exec_command},
      {"send_input", &McpGateway::tool_send_input},
      {"send_signal", &McpGateway::tool_send_signal},
      {"read_terminal", &McpGateway::tool_read_terminal},
      {"sftp_list", &McpGateway::tool_sftp_list},
      {"sftp_read_file", &McpGateway::tool_sftp_read_file},
      {"sftp_write_file", &McpGateway::tool_sftp_write_file},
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
  json::Value value =
      co_await (this->*(route->handler))(std::move(arguments), std::move(transport), std::move(client_name));
  co_return format_tool_result(std::move(value));
}

}  // namespace quarrin::mcp

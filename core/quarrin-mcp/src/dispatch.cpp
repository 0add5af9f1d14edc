// tools/call: the call's params are checked, the tool is found by its exact name, and its
// result is wrapped in the tool-result envelope.
#include <array>
#include <cstdint>
#include <string_view>

#include "internal.hpp"
#include "open_calls.hpp"
#include "quarrin/mcp/gateway.hpp"
#include "quarrin/mcp/tools.hpp"
#include "tool_call.hpp"

namespace quarrin::mcp {

rt::awaitable<json::Value> McpGateway::handle_tools_call(std::optional<json::Value> params, McpCaller caller) {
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
  const detail::ToolCall call = detail::ToolCall::of(caller, name);
  const detail::OpenToolCalls::Key key{caller.client_name, caller.transport, name};
  const auto open = open_calls_->open(key);
  std::exception_ptr failure;
  bool already_audited = false;
  std::string message;
  auto decision = protocol::PolicyDecision::AutoAllow;
  json::Value value;
  try {
    const Route* route = nullptr;
    for (const auto& r : kRoutes) {
      if (r.name == name) route = &r;
    }
    if (!route) throw McpError::method_not_found("unknown MCP tool '" + name + "'");
    value = co_await (this->*(route->handler))(arguments, std::move(caller));
  } catch (const McpError& e) {
    failure = std::current_exception();
    message = e.what();
    already_audited = e.audited();
    // Refused by a rule (policy, a host not open to agents, a session an agent may not act on) or
    // for what it asked (bad or missing parameters, an unknown tool): the row says refused, never
    // allowed.
    if (e.kind() == McpError::Kind::PolicyHardDenied || e.kind() == McpError::Kind::Policy ||
        e.kind() == McpError::Kind::HostNotAuthorized || e.kind() == McpError::Kind::SessionForbidden ||
        e.kind() == McpError::Kind::InvalidParams || e.kind() == McpError::Kind::MethodNotFound)
      decision = protocol::PolicyDecision::HardDenied;
  } catch (const ssh::SshException& e) {
    // One a tool did not word itself: the agent and the audit log read it in English, as they
    // read a tool's own.
    McpError converted = McpError::ssh(e.error());
    message = converted.what();
    failure = std::make_exception_ptr(std::move(converted));
  } catch (const std::exception& e) {
    failure = std::current_exception();
    message = e.what();
  } catch (...) {
    failure = std::current_exception();
    message = "unknown failure";
  }
  const bool audited = open_calls_->close(key, open);
  if (failure) {
    if (!audited && !already_audited) co_await audit_failed_call(call, arguments, message, decision);
    std::rethrow_exception(failure);
  }
  co_return format_tool_result(std::move(value));
}

// The row of a tool call that failed before it wrote one: the arguments and the error, masked.
// Written directly when the task is being torn down (shutdown) and cannot wait for the pool.
rt::awaitable<void> McpGateway::audit_failed_call(const detail::ToolCall& call, const json::Value& arguments,
                                                  const std::string& message, protocol::PolicyDecision decision) {
  auto mask = [this](std::string text) -> std::pair<std::string, std::uint64_t> {
    if (!services_.redactor) return {"[withheld: no secret redactor]", 0};
    Redaction r = services_.redactor->redact(text);
    return {std::move(r.text), r.count};
  };
  auto [input, input_masked] = mask(call.tool + " " + arguments.dump());
  auto [error, error_masked] = mask(message);
  protocol::NewAuditLogEntry row = call.row(std::move(input), protocol::RiskLevel::L1, decision);
  if (auto id = arguments.find("session_id");
      id != arguments.end() && id->is_number_integer() && id->get<std::int64_t>() >= 0) {
    row.session_id = std::to_string(id->get<std::uint64_t>());
    // The row names the host the session runs on, as the tool's own rows do.
    const std::uint64_t wanted = id->get<std::uint64_t>();
    if (services_.sessions && wanted <= UINT32_MAX) {
      try {
        if (auto info = services_.sessions->get_session_info(static_cast<std::uint32_t>(wanted))) {
          row.host_id = info->host_id;
          if (!info->host_name.empty()) row.host_name = info->host_name;
          row.host_env = std::string(protocol::wire_name(info->host_env));
        }
      } catch (const std::exception&) {
        // The row goes without a host rather than not at all.
      }
    }
  }
  if (auto host = arguments.find("host_id"); host != arguments.end() && host->is_string())
    row.host_id = host->get<std::string>();
  row.output_preview = detail::preview("[error] " + error);
  row.redacted_count = static_cast<std::int64_t>(input_masked + error_masked);
  bool written = false;
  try {
    co_await record_audit(row);
    written = true;
  } catch (...) {
  }
  if (!written) {
    try {
      name_writer(row);
      (void)services_.storage.append_audit_log(std::move(row));
    } catch (const std::exception& e) {
      detail::logger()->error("failed to append MCP audit log to SQLite error={}", e.what());
    }
  }
}

}  // namespace quarrin::mcp

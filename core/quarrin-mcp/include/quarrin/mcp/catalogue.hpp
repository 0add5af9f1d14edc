#pragma once
// What the gateway offers MCP clients: eleven tools with their input schemas, two prompts, one
// resource and one resource template, and the texts the prompts fill in. The descriptions are
// read by the client's language model and are part of the contract. Built afresh on every call.
#include <optional>
#include <string>
#include <string_view>

#include "quarrin/base/json.hpp"

namespace quarrin::mcp {

json::Value tool_definitions();
json::Value prompt_definitions();
json::Value resource_definitions();
json::Value resource_template_definitions();

inline constexpr std::string_view kDiagnoseHostDescription =
    "Safe read-only host health triage and incident diagnosis workflow.";

// The texts of "prompts/get"; values are inserted exactly as received.
std::string diagnose_host_text(std::string_view label, std::string_view host_id,
                               const std::optional<std::string>& symptom);
std::string inspect_service_logs_text(std::string_view label, std::string_view host_id, std::string_view service);
std::string inspect_service_logs_description(std::string_view service);

}  // namespace quarrin::mcp

// libFuzzer over the bridge's answers when no daemon is there: whatever a client writes on a
// line, the answer is one JSON object or array of error responses, or nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quarrin/base/json.hpp"
#include "quarrin/mcp_cli/bridge.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto reply = quarrin::mcp_cli::daemon_not_running_reply(line);
  if (!reply) return 0;
  if (reply->find('\n') != std::string::npos) std::abort();
  const auto v = quarrin::json::parse_strict(*reply);
  const auto& first = v.is_array() ? v.at(0) : v;
  if (first.at("error").at("code") != -32050 || first.contains("result")) std::abort();
  return 0;
}

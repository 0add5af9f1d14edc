// libFuzzer over the header rules of the MCP HTTP transport: the input is one header value (and,
// split at its first NUL, a second value for the token comparison).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quarrin/mcp/http_rules.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarrin::mcp;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto token = extract_bearer_token(in)) {
    check(!token->empty() && token->front() != ' ' && token->front() != '\t');
    check(token->data() + token->size() == in.data() + in.size());  // the whole rest
  }

  const std::string origin = normalize_origin(in);
  for (char c : origin) check(c < 'A' || c > 'Z');

  if (is_valid_loopback_host(in)) {
    std::string lower(in);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    check(lower.find("localhost") != std::string::npos || lower.find("127.0.0.1") != std::string::npos ||
          lower.find("[::1]") != std::string::npos);
    check(lower.find_first_of("/?#@") == std::string::npos);
  }

  if (auto length = parse_content_length(in)) {
    std::string_view digits = in;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    check(digits == std::to_string(*length));
  }

  const auto nul = in.find('\0');
  const std::string_view a = in.substr(0, nul);
  const std::string_view b = nul == std::string_view::npos ? in : in.substr(nul + 1);
  check(constant_time_eq(a, b) == (a == b));
  check(constant_time_eq(a, a));
  return 0;
}

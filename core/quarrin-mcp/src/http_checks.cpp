// The loopback bind address and the bearer token of the HTTP transport.
#include <boost/asio/ip/address.hpp>

#include "quarrin/base/text.hpp"
#include "quarrin/base/uuid.hpp"
#include "quarrin/mcp/error.hpp"
#include "quarrin/mcp/http.hpp"

namespace quarrin::mcp {

std::string parse_strict_loopback_ip(std::string_view text) {
  const std::string trimmed(text::trim(text));
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(trimmed, ec);
  if (!ec) {
    if (address.is_v4() && address.to_v4() == boost::asio::ip::address_v4::loopback()) return "127.0.0.1";
    if (address.is_v6() && address.to_v6() == boost::asio::ip::address_v6::loopback()) return "::1";
  }
  throw McpError::invalid_bind_address(std::string(text));
}

SecretString generate_bearer_token() {
  std::string hex = random_hex(32);
  return SecretString::take(std::move(hex));
}

}  // namespace quarrin::mcp

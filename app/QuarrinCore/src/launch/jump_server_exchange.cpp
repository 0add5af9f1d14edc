#include "quarrin/app/launch/jump_server_exchange.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>

#include "quarrin/app/launch_input/jump_server.hpp"
#include "quarrin/app/launch_input/launch_checks.hpp"
#include "quarrin/app/net/http_client.hpp"
#include "quarrin/base/log.hpp"
#include "quarrin/base/text.hpp"

namespace quarrin::app::JumpServerClient {

namespace {

using Error = ExternalLaunchError;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("quarrin_app::jump_server");
  return l;
}

bool is_address_literal(const std::string& host) {
  std::array<unsigned char, 16> bytes{};
  return ::inet_pton(AF_INET, host.c_str(), bytes.data()) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), bytes.data()) == 1;
}

// The answer's bytes, wiped when the exchange ends however it ends.
struct Body {
  std::vector<std::uint8_t> bytes;
  ~Body() { secure_wipe(bytes.data(), bytes.size()); }
};

}  // namespace

std::vector<std::string> system_addresses(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<std::string> out;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (a->ai_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    if (a->ai_family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    if (!raw || !::inet_ntop(a->ai_family, raw, text, sizeof text)) continue;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  ::freeaddrinfo(found);
  return out;
}

ExternalLaunchRequest resolve(std::string_view endpoint_text, const SecretString& token_in,
                              const std::optional<std::string>& protocol_hint, bool tovan,
                              const ExchangeOptions& options) {
  namespace P = ExternalLaunchParser;
  const std::string endpoint_trimmed(text::trim(endpoint_text));
  const SecretString token(text::trim(token_in.view()));
  P::ensure_no_control_characters(endpoint_trimmed, "endpoint");
  P::ensure_no_control_characters(token.view(), "token");
  if (token.empty()) throw Error::jump_server_resolve_failed("JumpServer connection token is empty");
  const auto parsed = parse_http_endpoint(endpoint_trimmed);
  if (!parsed) throw Error::jump_server_resolve_failed("Invalid JumpServer endpoint URL");
  const std::string& host = parsed->host;
  validate_endpoint_host_not_restricted(host, options.allow_loopback_for_testing);

  // Resolve once, check every address, and connect only to those.
  std::vector<std::string> addresses;
  if (is_address_literal(host)) {
    addresses.push_back(host);
  } else {
    addresses = options.resolve ? options.resolve(host, parsed->port) : system_addresses(host, parsed->port);
  }
  if (addresses.empty()) throw Error::jump_server_resolve_failed("Network request to " + host + " failed");
  for (const auto& address : addresses) validate_resolved_address(host, address, options.allow_loopback_for_testing);

  const HttpEndpoint target = build_token_exchange_endpoint(*parsed, protocol_hint);
  net::HttpRequest request;
  request.url = target.url();
  request.timeout = options.timeout;
  request.extra_ca_file = options.extra_ca_file;
  request.pinned = net::HttpRequest::Pinned{host, parsed->port, addresses};
  request.headers = {{"Authorization", "Bearer " + std::string(token.view())},
                     {"X-JMS-Token", std::string(token.view())},
                     {"Accept", "application/json, application/x-rdp, text/plain"}};
  struct WipeHeaders {
    net::HttpRequest& r;
    ~WipeHeaders() {
      for (auto& [name, value] : r.headers) secure_wipe(value);
    }
  } wipe_headers{request};

  Body body;
  std::optional<Error> failure;
  net::HttpHandlers handlers;
  handlers.cancel = options.cancel;
  handlers.on_head = [&](const net::HttpResponseHead& head) {
    if (head.status >= 300 && head.status <= 399) {
      failure = Error::jump_server_resolve_failed("HTTP redirect (" + std::to_string(head.status) +
                                                  ") from JumpServer endpoint " + host + " is blocked");
      return false;
    }
    if (head.content_length && *head.content_length > static_cast<std::int64_t>(kMaxResponseBytes)) {
      failure = Error::response_too_large(static_cast<std::size_t>(*head.content_length));
      return false;
    }
    if (head.status < 200 || head.status > 299) {
      failure = Error::jump_server_resolve_failed("JumpServer endpoint " + host + " returned HTTP " +
                                                  std::to_string(head.status));
      return false;
    }
    body.bytes.reserve(head.content_length ? static_cast<std::size_t>(*head.content_length) : 4096);
    return true;
  };
  handlers.on_body = [&](std::string_view chunk) {
    if (body.bytes.size() + chunk.size() > kMaxResponseBytes) {
      failure = Error::response_too_large(kMaxResponseBytes + 1);
      return false;
    }
    body.bytes.insert(body.bytes.end(), chunk.begin(), chunk.end());
    return true;
  };
  const net::HttpOutcome outcome = net::http_get(request, handlers);
  if (outcome.refused_address) {
    // Only reachable when libcurl would connect elsewhere than the checked addresses.
    throw Error::blocked("Connection to unchecked address " + *outcome.refused_address + " of JumpServer endpoint '" +
                         host + "' is blocked (SSRF defense)");
  }
  if (failure) throw *failure;
  switch (outcome.end) {
    case net::HttpOutcome::End::Completed: break;
    case net::HttpOutcome::End::Cancelled:
      throw Error::jump_server_resolve_failed("Network request to " + host + " was cancelled");
    case net::HttpOutcome::End::StoppedByHandler:
    case net::HttpOutcome::End::Failed:
      // The message a person reads stays short; the reason libcurl gave goes to the log.
      if (outcome.failure) logger()->warn("JumpServer request to {} failed: {}", host, outcome.failure->text);
      if (outcome.head) throw Error::jump_server_resolve_failed("Network stream from " + host + " failed");
      throw Error::jump_server_resolve_failed("Network request to " + host + " failed");
  }
  return request_from_exchange_response(body.bytes, host, protocol_hint, tovan, parsed->scheme == "http");
}

}  // namespace quarrin::app::JumpServerClient

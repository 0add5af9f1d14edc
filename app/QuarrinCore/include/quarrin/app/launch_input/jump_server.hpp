#pragma once
// JumpServer, a bastion product whose portal hands out connections as jms:// links. A link's
// payload is a JSON object (plain, or standard or URL-safe Base64) describing a ready target
// (host, port, user, secret), an embedded ssh/sftp/rdp URL or RDP file text, or a bastion endpoint
// with a one-time token. The last becomes a pending request; only after the user approved it is
// the token exchanged with the bastion (jump_server_exchange.hpp) for the real target, which goes
// to the Launch Guard once more.
//
// This header holds the pure parts (no I/O): the link reader, the translation of a JumpServer
// object, the loose JSON readers, the endpoint host check and the exchange URL. JSON keys are
// matched without regard to letter case; where a field names several keys, the first key present
// decides. Tokens never appear in error texts or summaries. No Asio or Qt (the fuzz preset builds
// it).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/app/launch_input/launch_request.hpp"
#include "quarrin/base/json.hpp"

namespace quarrin::app::JumpServerClient {

inline constexpr std::size_t kMaxResponseBytes = 262144;
inline constexpr std::string_view kBadge = "JumpServer";
inline constexpr std::string_view kClientConfigPath = "/api/v1/authentication/connection-token/client-config/";
inline constexpr std::string_view kRdpFilePath = "/api/v1/authentication/connection-token/rdp/file/";

// ssh, sftp, rdp, ms-rd.
bool is_allowed_embedded_scheme(std::string_view lower_cased_scheme) noexcept;

// ---- loose JSON readers (a null pointer is an absent value) -------------------------------------

// A string that is not blank, trimmed; nothing else (numbers give none).
std::optional<std::string> string_value(const json::Value* value);
// An integer, a number (cut toward zero; a Boolean is 1 or 0) or a decimal text with an optional
// sign; none otherwise or on overflow.
std::optional<std::int64_t> int_value(const json::Value* value);
// A token given as text, as JSON object text, or as an object whose first present key of "value",
// "secret", "password", "token", "id" (any case) holds it.
std::optional<SecretString> extract_token_string(const json::Value* value);
// The "id" member (any case) of a token given as an object or as JSON object text.
std::optional<std::string> extract_token_id(const json::Value* value);
// Standard or URL-safe Base64, white space ignored, padding optional; none for a length of 1
// modulo 4 or a character outside the alphabet.
std::optional<std::vector<std::uint8_t>> decode_base64_flexible(std::string_view text);

// ---- the endpoint ------------------------------------------------------------------------------

// Throws ExternalLaunchError::blocked for "localhost" and names below ".localhost", for IPv4,
// IPv6 and IPv4-mapped literals that are loopback, link-local or unspecified (loopback passes when
// allowed, for tests), and for a numeric host written in a form other than dotted decimal that a
// resolver would still read as an address ("127.1", "0x7f.1", "2130706433"). Names are not
// resolved here; the exchange checks every address a name resolves to (jump_server_exchange.hpp).
void validate_endpoint_host_not_restricted(std::string_view host, bool allow_loopback_for_testing);
// The same rules for one resolved address (numeric text); `host` is the name shown in the error.
void validate_resolved_address(std::string_view host, std::string_view address, bool allow_loopback_for_testing);

// An http or https URL, read by our own splitter: user information is dropped, the host checked
// with the launch host check (brackets removed), the port defaulted by scheme.
struct HttpEndpoint {
  std::string scheme;  // "http" or "https"
  std::string host;
  std::uint16_t port = 0;
  std::string path;   // from its '/', empty when none
  std::string query;  // after '?', empty when none
  bool has_query = false;

  // scheme://host[:port]path[?query], the host bracketed when it holds ':'.
  std::string url() const;
};
// none when it is not such a URL (or its host fails the check).
std::optional<HttpEndpoint> parse_http_endpoint(std::string_view text);
// The endpoint as given when its path is neither empty nor "/"; otherwise the client-config path
// (the RDP-file path for the hint "rdp", any case), the query kept.
HttpEndpoint build_token_exchange_endpoint(HttpEndpoint endpoint, const std::optional<std::string>& protocol_hint);

// ---- links and objects ------------------------------------------------------------------------

// A jms:// link (at most 393216 bytes; its payload at most 262144 after decoding). The request's
// origin is the URL scheme's; the URL entry sets the origin it was given and marks it as a
// JumpServer request.
ExternalLaunchRequest decode_jms_url(std::string_view url, bool default_use_tovan_proxy);

// One JumpServer object to a request: an inline RDP file, an embedded URL of an allowed scheme, a
// pending token (when allowed: an endpoint and a token without a host), or a direct target.
ExternalLaunchRequest build_request_from_object(const json::Value& object, ExternalLaunchOrigin origin,
                                                std::string_view raw_summary, bool allow_pending_token,
                                                const std::optional<std::string>& fallback_protocol_hint,
                                                bool default_use_tovan_proxy);

// The bastion's answer to a token exchange: a JSON object (client configuration) or an RDP file;
// summary "JumpServer (<host>)". An unencrypted exchange is rated high with its reason.
ExternalLaunchRequest request_from_exchange_response(std::span<const std::uint8_t> body, std::string_view host,
                                                     const std::optional<std::string>& protocol_hint,
                                                     bool default_use_tovan_proxy, bool unencrypted);

}  // namespace quarrin::app::JumpServerClient

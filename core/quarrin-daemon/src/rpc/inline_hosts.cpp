#include "inline_hosts.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <arpa/inet.h>
#include <pcre2.h>

#include <array>
#include <chrono>
#include <memory>

#include "quarrin/base/text.hpp"
#include "quarrin/base/uuid.hpp"
#include "quarrin/daemon/rpc/errors.hpp"

namespace quarrin::daemon::rpc {

namespace {

using protocol::AuthType;
using protocol::TovanErrorCode;

[[noreturn]] void refuse(std::string message) { throw RpcFailure(TovanErrorCode::InvalidParams, std::move(message)); }

[[noreturn]] void unsafe_host(std::string_view text) {
  refuse("unsafe or malformed host '" + std::string(text) + "'");
}
[[noreturn]] void unsafe_username(std::string_view text) {
  refuse("unsafe or malformed username '" + std::string(text) + "'");
}
[[noreturn]] void malformed(std::string_view message) { refuse("malformed launch payload: " + std::string(message)); }

// Walks the UTF-8 text (already valid: it came out of a JSON string) by code point.
template <class F>
bool any_code_point(std::string_view text, F&& pred) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    const char32_t c = text::decode_utf8_at(text, i, len);
    if (pred(c)) return true;
    i += len == 0 ? 1 : len;
  }
  return false;
}

bool has_control(std::string_view text) { return any_code_point(text, text::is_unicode_control); }
bool has_white_space(std::string_view text) { return any_code_point(text, text::is_unicode_white_space); }

// Letters and digits in the Unicode sense, '-', '.' and '_'. The Unicode tables come from PCRE2.
bool is_host_name_text(std::string_view text) {
  struct Deleter {
    void operator()(pcre2_code* c) const { pcre2_code_free(c); }
  };
  static const std::unique_ptr<pcre2_code, Deleter> pattern = [] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    return std::unique_ptr<pcre2_code, Deleter>(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(R"(\A[\p{Alphabetic}\p{N}._\-]+\z)"), PCRE2_ZERO_TERMINATED,
                      PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr));
  }();
  if (!pattern) return false;
  pcre2_match_data* match = pcre2_match_data_create_from_pattern(pattern.get(), nullptr);
  if (!match) return false;
  const int rc = pcre2_match(pattern.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, match,
                             nullptr);
  pcre2_match_data_free(match);
  return rc > 0;
}

bool parse_ipv6(std::string_view address, std::array<unsigned char, 16>* out = nullptr) {
  std::array<unsigned char, 16> buf{};
  const std::string text(address);
  if (::inet_pton(AF_INET6, text.c_str(), buf.data()) != 1) return false;
  if (out) *out = buf;
  return true;
}

void validate_ipv6_with_optional_zone(std::string_view address, std::string_view quoted) {
  const auto percent = address.find('%');
  if (percent == std::string_view::npos) {
    if (!parse_ipv6(address)) unsafe_host(quoted);
    return;
  }
  const std::string_view zone = address.substr(percent + 1);
  if (zone.empty() || !parse_ipv6(address.substr(0, percent))) unsafe_host(quoted);
  for (char c : zone) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) unsafe_host(quoted);
  }
}

bool present_and_not_empty(const std::optional<SecretString>& s) { return s && !s->view().empty(); }

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string validate_safe_host(std::string_view text) {
  if (text.empty() || text.size() > 255) unsafe_host(text);
  if (text.front() == '-') unsafe_host(text);
  if (has_control(text) || has_white_space(text)) unsafe_host(text);
  if (text.front() == '[') {
    if (text.back() != ']' || text.size() <= 3) unsafe_host(text);
    const std::string_view inner = text.substr(1, text.size() - 2);
    if (inner.front() == '-' || inner.find_first_of("[]") != std::string_view::npos) unsafe_host(text);
    validate_ipv6_with_optional_zone(inner, text);
    return std::string(inner);
  }
  if (text.back() == ']' || text.find_first_of("[]") != std::string_view::npos) unsafe_host(text);
  if (text.find(':') != std::string_view::npos) {
    validate_ipv6_with_optional_zone(text, text);
    return std::string(text);
  }
  if (text.front() == '.' || !is_host_name_text(text)) unsafe_host(text);
  return std::string(text);
}

std::string validate_safe_username(std::string_view text) {
  if (text.empty() || text.size() > 255 || text.front() == '-') unsafe_username(text);
  if (has_control(text) || has_white_space(text)) unsafe_username(text);
  if (text.find_first_of("\"$&';<>`|") != std::string_view::npos) unsafe_username(text);
  return std::string(text);
}

std::string validate_safe_rdp_username(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > 255 || text.front() == '-' || has_control(text)) unsafe_username(text);
  return std::string(text);
}

std::string validate_safe_path_arg(std::string_view text) {
  if (text.empty() || text.size() > 4096 || text.front() == '-' || has_control(text)) {
    refuse("unsafe or malformed path argument '" + std::string(text) + "'");
  }
  return std::string(text);
}

std::string validate_brisle_device_id(std::string_view text) {
  constexpr std::string_view kInvalid = "invalid Brisle 9-digit device_id";
  const std::string_view t = text::trim(text);
  if (t.empty() || t.front() == '-' || has_control(t)) malformed(kInvalid);
  std::string digits;
  for (char c : t) {
    if (c == ' ' || c == '-') continue;
    if (c < '0' || c > '9') malformed(kInvalid);
    digits.push_back(c);
  }
  if (digits.size() != 9) malformed(kInvalid);
  return digits;
}

std::string validate_brisle_ephemeral_code(std::string_view text) {
  const std::string_view t = text::trim(text);
  bool ok = t.size() == 8;
  for (char c : t) ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
  if (!ok) malformed("invalid Brisle 8-character blind code");
  return std::string(t);
}

std::string validate_brisle_ephemeral_hostname(std::string_view text) {
  const std::string_view t = text::trim(text);
  if (t.empty()) refuse("Brisle target cannot be empty");
  try {
    return validate_brisle_device_id(t);
  } catch (const RpcFailure&) {
  }
  try {
    return validate_brisle_ephemeral_code(t);
  } catch (const RpcFailure&) {
  }
  const auto colon = t.find(':');
  if (colon != std::string_view::npos && t.find(':', colon + 1) == std::string_view::npos) {
    std::string_view port_text = t.substr(colon + 1);
    if (!port_text.empty() && port_text.front() == '+') port_text.remove_prefix(1);
    std::uint32_t port = 0;
    bool is_port = !port_text.empty() && port_text.size() <= 5;
    for (char c : port_text) {
      if (c < '0' || c > '9') is_port = false;
      if (is_port) port = port * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (is_port && port >= 1 && port <= 65535) {
      return validate_safe_host(t.substr(0, colon)) + ":" + std::to_string(port);
    }
  }
  return validate_safe_host(t);
}

std::optional<std::string> infer_network_badge(std::string_view host, std::string_view proxy_type) {
  std::string_view h = host;
  if (h.size() > 1 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  const std::string_view candidate = h.substr(0, h.find('%'));
  std::array<unsigned char, 4> v4{};
  std::array<unsigned char, 16> v6{};
  if (::inet_pton(AF_INET, std::string(candidate).c_str(), v4.data()) == 1) {
    if (v4[0] == 100 && v4[1] >= 64 && v4[1] <= 127) return "Tailscale";
    if (v4[0] == 127) return "Loopback Bastion";
  } else if (parse_ipv6(candidate, &v6)) {
    constexpr std::array<unsigned char, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    constexpr std::array<unsigned char, 6> kTailnet{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
    if (v6 == kLoopback) return "Loopback Bastion";
    if (std::equal(kTailnet.begin(), kTailnet.end(), v6.begin())) return "Tailscale";
  } else {
    const std::string name = text::ascii_lower(h);
    if (name == "localhost") return "Loopback Bastion";
    if (name.ends_with(".ts.net")) return "Tailscale";
  }
  if (text::iequals_ascii(proxy_type, "tovan")) return "Tovan";
  if (text::iequals_ascii(proxy_type, "brisle")) return "Brisle P2P";
  return std::nullopt;
}

bool secret_has_material(const protocol::CredentialSecret& s) {
  return present_and_not_empty(s.password) || present_and_not_empty(s.private_key_pem) ||
         present_and_not_empty(s.passphrase) || present_and_not_empty(s.gateway_password) ||
         present_and_not_empty(s.brisle_passcode);
}

AuthType resolve_ephemeral_ssh_auth(AuthType spec_auth, bool has_key_path,
                                    const std::optional<protocol::CredentialSecret>& secret) {
  if (!secret) return has_key_path ? AuthType::KeyFile : spec_auth;
  if (present_and_not_empty(secret->private_key_pem)) return AuthType::KeyManaged;
  if (has_key_path) return AuthType::KeyFile;
  if (present_and_not_empty(secret->password)) {
    return spec_auth == AuthType::KeyboardInteractive ? AuthType::KeyboardInteractive : AuthType::Password;
  }
  return spec_auth;
}

protocol::Host build_ephemeral_host(std::string_view prefix, const protocol::EphemeralHostSpec& spec,
                                    std::string hostname, std::string username, protocol::HostProtocol protocol,
                                    AuthType auth_type, std::optional<std::string> key_path,
                                    std::optional<std::string> keychain_ref) {
  protocol::Host host;
  host.extra = spec.extra.is_object() ? spec.extra : nlohmann::json::object();
  std::optional<std::string> badge;
  if (spec.external_badge && !text::trim(*spec.external_badge).empty()) {
    badge = std::string(text::trim(*spec.external_badge));
  } else {
    badge = infer_network_badge(hostname, protocol::wire_name(spec.proxy_type));
  }
  if (badge && !host.extra.contains("external_badge")) host.extra["external_badge"] = *badge;

  if (spec.name && !text::trim(*spec.name).empty()) {
    host.name = std::string(text::trim(*spec.name));
  } else if (!username.empty()) {
    host.name = username + "@" + hostname;
  } else {
    host.name = hostname;
  }
  host.id = std::string(prefix) + uuid_v4();
  host.created_at = host.updated_at = now_ms();
  host.hostname = std::move(hostname);
  host.username = std::move(username);
  host.protocol = protocol;
  host.auth_type = auth_type;
  host.key_path = std::move(key_path);
  host.keychain_ref = std::move(keychain_ref);
  host.port = spec.port;
  host.proxy_type = spec.proxy_type;
  host.proxy_addr = spec.proxy_addr;
  host.crypto_profile = spec.crypto_profile;
  host.env = spec.env;
  host.keepalive_sec = spec.keepalive_sec;
  return host;
}

std::optional<std::string> validated_key_path(const std::optional<std::string>& key_path) {
  if (!key_path || key_path->empty()) return std::nullopt;
  return validate_safe_path_arg(*key_path);
}

protocol::Host build_validated_inline_ssh_hop(const protocol::EphemeralHostSpec& spec) {
  if (spec.protocol != protocol::HostProtocol::Ssh) refuse("intermediate ephemeral jump hosts must use SSH protocol");
  if (spec.port == 0) refuse("ephemeral jump host port must be between 1 and 65535");
  std::string hostname = validate_safe_host(spec.hostname);
  std::string username = validate_safe_username(spec.username);
  std::optional<std::string> key_path = validated_key_path(spec.key_path);
  AuthType auth = key_path ? AuthType::KeyFile : spec.auth_type;
  if (auth == AuthType::Password) auth = AuthType::Agent;
  return build_ephemeral_host(kEphemeralJumpPrefix, spec, std::move(hostname), std::move(username),
                              protocol::HostProtocol::Ssh, auth, std::move(key_path), std::nullopt);
}

}  // namespace quarrin::daemon::rpc

// Saved rules, bind addresses, RDP targets and RD Gateway settings: the checks made before a
// forward or tunnel binds or dials anything.
#include <arpa/inet.h>

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "quarrin/base/text.hpp"
#include "quarrin/protocol/models/hosts.hpp"
#include "quarrin/protocol/models/port_forward.hpp"
#include "quarrin/ssh/tunnel_wire.hpp"
#include "scan.hpp"

namespace quarrin::ssh::wire {
namespace {

using scan::any_code_point;
using scan::strip_brackets;

// Turns saved settings into values ready to bind, dial or display, or into the message of the
// first check that fails. Bind addresses are trimmed and lose one bracket pair before they are
// classified, and parse_ip decides what counts as an address literal, for the CONNECT checks as
// well. Gateway settings are read from JSON first and then pass through validate_target_endpoint,
// so they meet the same host rules as RDP targets. The functions share no state and do no network
// I/O, so they can be called in any order.
std::string_view protocol_name(protocol::HostProtocol p) {
  switch (p) {
    case protocol::HostProtocol::Ssh: return "ssh";
    case protocol::HostProtocol::Rdp: return "rdp";
    case protocol::HostProtocol::Brisle: return "brisle";
  }
  return "ssh";
}

bool parses_as_ip(std::string_view s) {
  unsigned char bytes[16];
  return scan::parse_ip(s, bytes) != scan::Family::None;
}

// Text that is no literal gives false. One loop serves both families because the 12 bytes an IPv4
// address leaves unused are zero.
bool is_unspecified(std::string_view s) {
  unsigned char bytes[16];
  if (scan::parse_ip(s, bytes) == scan::Family::None) return false;
  for (unsigned char b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace

scan::Family scan::parse_ip(std::string_view s, unsigned char (&out)[16]) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string z(s);
  // Callers read all 16 bytes whatever the family, so the part IPv4 does not fill must be zero.
  std::fill(std::begin(out), std::end(out), 0);
  if (::inet_pton(AF_INET, z.c_str(), out) == 1) return Family::V4;
  if (::inet_pton(AF_INET6, z.c_str(), out) == 1) return Family::V6;
  return Family::None;
}

std::optional<std::string> validate_port_forward(const protocol::PortForward& rule,
                                                 const std::vector<protocol::Host>& chain) {
  using protocol::HostProtocol;
  if (text::trim(rule.id).empty()) return std::string("port forward id cannot be empty");
  if (chain.empty()) return std::string("jump chain cannot be empty");
  // Holds for a chain of exactly one host. A Brisle host in a longer chain goes to the loop below
  // and is refused there as not being SSH.
  const bool native_peer = chain.size() == 1 && chain.front().protocol == HostProtocol::Brisle;
  if (native_peer) {
    if (rule.kind != protocol::PortForwardKind::Local)
      return std::string("Brisle native hosts only support local (-L) port forwards");
  } else {
    for (const auto& host : chain) {
      if (host.protocol == HostProtocol::Ssh) continue;
      return fmt::format("SSH port forwards require SSH hosts; '{}' ({}) uses protocol '{}'", host.name, host.id,
                         protocol_name(host.protocol));
    }
  }
  if (rule.bind_port == 0) return std::string("bind_port must be between 1 and 65535");
  // A dynamic rule has no fixed target, since each SOCKS5 client names its own, so it leaves
  // before the target checks but after the bind_port check.
  if (rule.kind == protocol::PortForwardKind::Dynamic) return std::nullopt;
  // A target_host of nothing but blanks counts as missing.
  if (!rule.target_host || text::trim(*rule.target_host).empty())
    return std::string("target_host is required for local and remote port forwards");
  if (!rule.target_port || *rule.target_port == 0) return std::string("target_port must be between 1 and 65535");
  return std::nullopt;
}

std::string strip_ipv6_brackets(std::string_view text) { return std::string(strip_brackets(text::trim(text))); }

std::variant<LocalBindPlan, std::string> parse_local_bind_addr(std::string_view raw) {
  // "[::1]" becomes "::1", and "[]" becomes empty and so means 127.0.0.1.
  const std::string_view addr = strip_brackets(text::trim(raw));
  LocalBindPlan plan;
  if (addr.empty()) {
    plan.address = "127.0.0.1";
  } else if (addr == "*") {
    plan.address = "0.0.0.0";
    plan.wildcard = true;
  } else if (text::iequals_ascii(addr, "localhost")) {
    // The address stays empty for this kind, so callers must look at kind before using it.
    plan.kind = LocalBindPlan::Kind::Localhost;
  } else if (parses_as_ip(addr)) {
    plan.address = std::string(addr);
    // Decided from the parsed bytes, so a longer spelling such as "0:0:0:0:0:0:0:0" is marked as a
    // wildcard like "::".
    plan.wildcard = is_unspecified(addr);
  } else {
    return fmt::format("invalid local bind_addr '{}'; expected an IPv4/IPv6 address or 'localhost'", addr);
  }
  return plan;
}

// Unlike the local variant this has no failure result: a name or any other text passes through
// after trimming.
std::string normalize_remote_bind_addr(std::string_view raw) {
  const std::string_view addr = strip_brackets(text::trim(raw));
  if (addr.empty() || text::iequals_ascii(addr, "localhost")) return "127.0.0.1";
  if (addr == "*") return "0.0.0.0";
  return std::string(addr);
}

bool is_wildcard_remote_bind(std::string_view normalized) {
  return normalized.empty() || normalized == "0.0.0.0" || normalized == "::";
}

// --- RDP targets -----------------------------------------------------------------------------------

std::string quote_debug(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    // Sets len to the bytes this code point takes, which moves the loop on and lets the default
    // case copy the original bytes.
    const char32_t c = text::decode_utf8_at(s, i, len);
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (text::is_unicode_control(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::variant<std::string, std::string> validate_target_endpoint(std::string_view host, std::uint16_t port) {
  // Both alternatives are strings, so the index alone tells a host (0) from a message (1) and has
  // to be given explicitly. The message quotes the host as it was passed in, before trimming.
  auto bad_host = [&] {
    return std::variant<std::string, std::string>(std::in_place_index<1>,
                                                  "invalid RDP target hostname: " + quote_debug(host));
  };
  // Runs before trimming, so a line break at either end is refused instead of being cut off
  // unnoticed.
  if (any_code_point(host, [](char32_t c) { return text::is_unicode_control(c); })) return bad_host();
  std::string_view h = text::trim(host);
  if (h.empty()) return bad_host();
  if (h.size() > 1 && h.front() == '[' && h.back() == ']') {
    if (h == "[]") return bad_host();
    h = h.substr(1, h.size() - 2);
  }
  // Brackets were removed once above, so "[[a]]" still holds a pair and fails. A colon is let
  // through because IPv6 literals need it.
  const bool refused = any_code_point(h, [](char32_t c) {
    return text::is_unicode_white_space(c) || text::is_unicode_control(c) || c == U'#' || c == U'/' || c == U'?' ||
           c == U'@' || c == U'[' || c == U']';
  });
  if (refused) return bad_host();
  if (port == 0)
    return std::variant<std::string, std::string>(std::in_place_index<1>,
                                                  "RDP target port must be between 1 and 65535");
  return std::variant<std::string, std::string>(std::in_place_index<0>, std::string(h));
}

// A missing, null or empty hostname means no gateway, and gateway_port is then not looked at; a
// hostname of another JSON type is a failure.
std::variant<std::optional<GatewayTarget>, std::string> extract_rd_gateway(const nlohmann::json& extra) {
  using Result = std::variant<std::optional<GatewayTarget>, std::string>;
  const Result none{std::in_place_index<0>, std::nullopt};
  if (!extra.is_object()) return none;
  auto rdp = extra.find("rdp");
  if (rdp == extra.end() || !rdp->is_object()) return none;
  auto name = rdp->find("gateway_hostname");
  if (name == rdp->end() || name->is_null()) return none;
  if (!name->is_string())
    return Result(std::in_place_index<1>, "invalid RD Gateway hostname in extra.rdp.gateway_hostname");
  const std::string& hostname = name->get_ref<const std::string&>();
  if (hostname.empty()) return none;
  // Stricter than validate_target_endpoint, which trims: a blank at either end of the gateway name
  // is refused here.
  if (any_code_point(hostname,
                     [](char32_t c) { return text::is_unicode_white_space(c) || text::is_unicode_control(c); })) {
    return Result(std::in_place_index<1>,
                  "invalid RD Gateway hostname in extra.rdp.gateway_hostname: " + quote_debug(hostname));
  }
  std::uint16_t port = 443;
  auto p = rdp->find("gateway_port");
  if (p != rdp->end() && !p->is_null()) {
    // The JSON library may hold a non-negative integer as signed or unsigned, so both are taken. 0
    // and 70000 get the range message below, while -1, 443.5 and "443" in quotes get the
    // invalid-port one.
    if (p->is_number_unsigned() || (p->is_number_integer() && p->get<std::int64_t>() >= 0)) {
      const std::uint64_t v =
          p->is_number_unsigned() ? p->get<std::uint64_t>() : static_cast<std::uint64_t>(p->get<std::int64_t>());
      // Checked at 64 bits before narrowing; 65979 cut to 16 bits would otherwise pass as 443.
      if (v == 0 || v > 65535) return Result(std::in_place_index<1>, "RD Gateway port must be between 1 and 65535");
      port = static_cast<std::uint16_t>(v);
    } else {
      return Result(std::in_place_index<1>, "invalid RD Gateway port in extra.rdp.gateway_port");
    }
  }
  auto checked = validate_target_endpoint(hostname, port);
  if (!target_ok(checked)) return Result(std::in_place_index<1>, std::get<1>(checked));
  return Result(std::in_place_index<0>, GatewayTarget{std::get<0>(checked), port});
}

// "::1" with port 3389 gives "[::1]:3389". Existing brackets are stripped first, so "[::1]" gives
// the same text and not a doubled pair.
std::string format_target_addr(std::string_view host, std::uint16_t port) {
  const std::string_view h = strip_brackets(text::trim(host));
  if (h.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", h, port);
  return fmt::format("{}:{}", h, port);
}

std::string format_proxy_hop(protocol::ProxyType type, std::string_view address) {
  using protocol::ProxyType;
  switch (type) {
    case ProxyType::None: return "Direct";
    case ProxyType::Socks5: return fmt::format("SOCKS5 ({})", address);
    case ProxyType::Http: return fmt::format("HTTP ({})", address);
    case ProxyType::Tovan:
      // The address is left out of the label when it is exactly this one; any other is shown.
      return address == "127.0.0.1:18080" ? std::string("Tovan Proxy") : fmt::format("Tovan Proxy ({})", address);
    case ProxyType::Brisle:
      return address.empty() || address == "brisle-p2p" ? std::string("Brisle P2P")
                                                        : fmt::format("Brisle P2P ({})", address);
  }
  // Reached when type holds a value outside the cases above.
  return "Direct";
}

}  // namespace quarrin::ssh::wire

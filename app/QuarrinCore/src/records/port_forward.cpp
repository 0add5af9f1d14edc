#include "quarrin/app/records/port_forward.hpp"

#include <algorithm>

#include "quarrin/protocol/models/record_io.hpp"

namespace quarrin::app {
namespace {

std::string_view trim(std::string_view text) { return protocol::detail::trim_unicode(text); }

// Only a full pair of surrounding brackets is removed.
std::string_view strip_brackets(std::string_view host) {
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

constexpr std::string_view kLoopback = "127.0.0.1";

// RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
bool is_url_scheme(std::string_view s) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (s.empty() || !alpha(s.front())) return false;
  return std::all_of(s.begin(), s.end(),
                     [&](char c) { return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; });
}

// The characters an authority (host and port) may hold without escaping.
bool is_url_authority(std::string_view s) {
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:[]%";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kAllowed.find(c) != std::string_view::npos;
  });
}

}  // namespace

std::string format_host_port(std::string_view host, std::uint16_t port) {
  std::string_view h = strip_brackets(trim(host));
  std::string out;
  if (h.find(':') != std::string_view::npos) {
    out.append("[").append(h).append("]");
  } else {
    out.append(h);
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

std::string_view short_flag(PortForwardKind kind) noexcept {
  switch (kind) {
    case PortForwardKind::Remote: return "-R";
    case PortForwardKind::Dynamic: return "-D";
    case PortForwardKind::Local: break;
  }
  return "-L";
}

std::string_view display_name(PortForwardKind kind) noexcept {
  switch (kind) {
    case PortForwardKind::Remote: return "Remote (-R)";
    case PortForwardKind::Dynamic: return "SOCKS5 (-D)";
    case PortForwardKind::Local: break;
  }
  return "Local (-L)";
}

bool is_running(PortForwardState state) noexcept { return state == PortForwardState::Starting || is_live(state); }

bool is_live(PortForwardState state) noexcept {
  return state == PortForwardState::Active || state == PortForwardState::Reconnecting;
}

std::string display_title(const PortForwardItem& rule) {
  if (std::string_view name = trim(rule.name); !name.empty()) return std::string(name);
  if (rule.kind == PortForwardKind::Dynamic) return "SOCKS5 Proxy :" + std::to_string(rule.bind_port);
  std::string title(rule.target_host ? trim(*rule.target_host) : kLoopback);
  title += ':';
  title += std::to_string(rule.target_port.value_or(rule.bind_port));
  return title;
}

std::string connectable_local_host(const PortForwardItem& rule) {
  std::string_view host = strip_brackets(trim(rule.bind_addr));
  if (host.empty() || host == "0.0.0.0" || host == "*") return std::string(kLoopback);
  if (host == "::") return "::1";
  return std::string(host);
}

std::string local_endpoint(const PortForwardItem& rule, std::optional<std::uint16_t> bound_port) {
  return format_host_port(connectable_local_host(rule), bound_port.value_or(rule.bind_port));
}

std::string display_bind_endpoint(const PortForwardItem& rule, std::optional<std::uint16_t> bound_port) {
  std::string_view host = trim(rule.bind_addr);
  return format_host_port(host.empty() ? kLoopback : host, bound_port.value_or(rule.bind_port));
}

std::optional<std::string> display_target_endpoint(const PortForwardItem& rule) {
  if (!rule.target_host || !rule.target_port) return std::nullopt;
  return format_host_port(*rule.target_host, *rule.target_port);
}

std::string_view default_web_scheme(const PortForwardItem& rule) {
  auto port = rule.target_port;
  return port && (*port == 443 || *port == 8443 || *port == 9443) ? "https" : "http";
}

std::optional<std::string> browser_url(const PortForwardItem& rule, std::optional<std::string_view> scheme,
                                       std::optional<std::uint16_t> bound_port) {
  if (rule.kind != PortForwardKind::Local) return std::nullopt;
  std::string_view s = scheme ? *scheme : default_web_scheme(rule);
  std::string authority = local_endpoint(rule, bound_port);
  if (!is_url_scheme(s) || !is_url_authority(authority)) return std::nullopt;
  return std::string(s) + "://" + authority;
}

}  // namespace quarrin::app

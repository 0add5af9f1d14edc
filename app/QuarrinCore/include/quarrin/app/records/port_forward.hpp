#pragma once
// What the views show, copy and open of a port-forward rule, and the one formatter of a host
// and a port: every place that joins the two uses `format_host_port`, so IPv6 literals are
// bracketed everywhere alike.
//
// Functions that take a bound port use the port the live status reports; without one they
// use the rule's `bind_port`. To trim is to remove white space and line breaks at both ends.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quarrin/app/records/records.hpp"

namespace quarrin::app {

// The trimmed host (one surrounding pair of square brackets removed) and the port in decimal;
// a host containing ':' is put in square brackets: "10.0.0.5:22", "[::1]:22".
std::string format_host_port(std::string_view host, std::uint16_t port);

// "-L", "-R", "-D".
std::string_view short_flag(PortForwardKind kind) noexcept;
// "Local (-L)", "Remote (-R)", "SOCKS5 (-D)".
std::string_view display_name(PortForwardKind kind) noexcept;

// Starting, active or reconnecting.
bool is_running(PortForwardState state) noexcept;
// Active or reconnecting.
bool is_live(PortForwardState state) noexcept;

// The trimmed name; else "SOCKS5 Proxy :<bind port>" for a dynamic forward; else the target
// ("127.0.0.1" without one) and the target port (the bind port without one) joined by a
// plain colon.
std::string display_title(const PortForwardItem& rule);
// Where a client on this machine connects to reach the listening side: wildcard and empty
// addresses become loopback ("0.0.0.0", "*", "" give "127.0.0.1"; "::" gives "::1").
std::string connectable_local_host(const PortForwardItem& rule);
std::string local_endpoint(const PortForwardItem& rule, std::optional<std::uint16_t> bound_port = std::nullopt);
// The listening side as configured (wildcards kept; an empty address shows "127.0.0.1").
std::string display_bind_endpoint(const PortForwardItem& rule, std::optional<std::uint16_t> bound_port = std::nullopt);
// None unless both target host and port are set.
std::optional<std::string> display_target_endpoint(const PortForwardItem& rule);
// "https" for a target port of 443, 8443 or 9443; "http" otherwise.
std::string_view default_web_scheme(const PortForwardItem& rule);
// "<scheme>://<local endpoint>" for a local forward, with `default_web_scheme` when no scheme
// is given; none for remote and dynamic forwards, or when the text is no valid URL.
std::optional<std::string> browser_url(const PortForwardItem& rule,
                                       std::optional<std::string_view> scheme = std::nullopt,
                                       std::optional<std::uint16_t> bound_port = std::nullopt);

}  // namespace quarrin::app

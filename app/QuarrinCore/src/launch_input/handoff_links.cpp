// Hand-off and screen-sharing links, peer proxy addresses and free loopback ports.
#include "quarrin/app/launch_input/handoff_links.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "quarrin/app/launch_input/target_classifier.hpp"
#include "quarrin/app/records/launch_specs.hpp"
#include "quarrin/base/text.hpp"
#include "link_prefix.hpp"

namespace quarrin::app::peer {

namespace {

using link_text::starts_with_nocase;

// Gives text only for Terminal mode with a specific shell. It starts with '&', so the caller must
// already have written a "?mode=" query.
std::string shell_item(BrisleHandoffMode mode, std::optional<BrisleShellKind> shell) {
  if (mode != BrisleHandoffMode::Terminal || !shell || *shell == BrisleShellKind::Auto) return {};
  return "&shell=" + std::string(wire_name(*shell));
}

bool is_ipv4_loopback(std::string_view s) {
  std::size_t parts = 0;
  std::size_t start = 0;
  for (;;) {
    const auto dot = s.find('.', start);
    const std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The limit of three digits also keeps std::stoi below within range, so it cannot throw.
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    if (part.size() > 1 && part.front() == '0') return false;
    const int value = std::stoi(std::string(part));
    if (value > 255 || (parts == 0 && value != 127)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

// Binds 127.0.0.1:port (0: the system's choice) and gives the bound port; none on any failure.
std::optional<std::uint16_t> bind_loopback(std::uint16_t port) {
  // The socket is closed again before returning, so the result says only that the port was free at
  // that moment; another process may take it before the caller binds.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<std::uint16_t> bound;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    socklen_t len = sizeof addr;
    // getsockname overwrites addr with the real address, which is the only way to learn the port
    // the system chose for 0.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && ntohs(addr.sin_port) != 0)
      bound = ntohs(addr.sin_port);
  }
  ::close(fd);
  return bound;
}

}  // namespace

std::string_view handoff_mode_word(BrisleHandoffMode mode) noexcept {
  switch (mode) {
    case BrisleHandoffMode::Control: return "control";
    case BrisleHandoffMode::View: return "view";
    case BrisleHandoffMode::File: return "file";
    case BrisleHandoffMode::Terminal: return "terminal";
    case BrisleHandoffMode::Forward: return "forward";
  }
  return "control";
}

std::optional<std::string> make_device_handoff_url(std::string_view device_id, BrisleHandoffMode mode,
                                                   std::optional<BrisleShellKind> shell) {
  const auto digits = normalize_brisle_device_id(device_id);
  if (!digits) return std::nullopt;
  // The mode is written even for Control, whereas the direct form leaves it out: a View link ends
  // in "?mode=view", and a Terminal link may add "&shell=" and the shell's wire name.
  return "brisle://connect/" + *digits + "?mode=" + std::string(handoff_mode_word(mode)) + shell_item(mode, shell);
}

std::optional<std::string> make_direct_handoff_url(std::string_view direct_addr, BrisleHandoffMode mode,
                                                   std::optional<BrisleShellKind> shell) {
  if (text::is_blank(direct_addr)) return std::nullopt;
  try {
    // An address without a port gets kDirectPeerPort, and the port is then written out in the
    // link. A BrisleConfigError becomes no link; other exceptions pass through.
    const ValidatedEndpoint e = parse_validated_host_and_port(direct_addr, kDirectPeerPort);
    std::string url = "brisle://direct/" + format_host_port(e.host, e.port);
    if (mode != BrisleHandoffMode::Control)
      url += "?mode=" + std::string(handoff_mode_word(mode)) + shell_item(mode, shell);
    return url;
  } catch (const BrisleConfigError&) {
    return std::nullopt;
  }
}

std::optional<std::string> make_handoff_url(BrisleTargetKind kind, const std::optional<std::string>& device_id,
                                            const std::optional<std::string>& direct_addr, BrisleHandoffMode mode,
                                            std::optional<BrisleShellKind> shell) {
  switch (kind) {
    case BrisleTargetKind::DeviceId: return device_id ? make_device_handoff_url(*device_id, mode, shell) : std::nullopt;
    case BrisleTargetKind::DirectAddr:
      return direct_addr ? make_direct_handoff_url(*direct_addr, mode, shell) : std::nullopt;
    // An ephemeral code never goes into a link, so this kind gives none.
    case BrisleTargetKind::EphemeralCode: break;
  }
  return std::nullopt;
}

bool is_loopback_bind_address(std::string_view address) {
  const std::string a = text::ascii_lower(text::trim(address));
  if (a.empty() || a == "127.0.0.1" || a == "localhost" || a == "::1" || a == "[::1]") return true;
  return is_ipv4_loopback(a);
}

std::optional<std::string> make_loopback_vnc_url(std::string_view bind_addr, std::int64_t local_port) {
  if (local_port < 1 || local_port > 65535 || !is_loopback_bind_address(bind_addr)) return std::nullopt;
  const std::string a = text::ascii_lower(text::trim(bind_addr));
  const std::string port = std::to_string(local_port);
  if (a.empty() || a == "localhost") return "vnc://127.0.0.1:" + port;
  // Both spellings end up in brackets, without which the port would run into the IPv6 address.
  if (a == "::1" || a == "[::1]") return "vnc://[::1]:" + port;
  return "vnc://" + a + ":" + port;
}

ProxyTarget split_brisle_proxy_prefix(std::string_view address) {
  const std::string_view t = text::trim(address);
  struct Prefix {
    std::string_view text;
    std::optional<BrisleTargetKind> kind;
    bool slashes;
  };
  static constexpr Prefix kPrefixes[] = {
      {"device:", BrisleTargetKind::DeviceId, false},
      {"code:", BrisleTargetKind::EphemeralCode, false},
      {"direct:", BrisleTargetKind::DirectAddr, false},
      {"brisle://direct/", BrisleTargetKind::DirectAddr, true},
      {"brisle:", std::nullopt, false},
      {"br:", std::nullopt, false},
  };
  for (const auto& p : kPrefixes) {
    if (!starts_with_nocase(t, p.text)) continue;
    std::string_view rest = t.substr(p.text.size());
    if (p.slashes) {
      while (!rest.empty() && (rest.front() == '/' || rest.front() == ' ')) rest.remove_prefix(1);
      while (!rest.empty() && (rest.back() == '/' || rest.back() == ' ')) rest.remove_suffix(1);
    } else {
      rest = text::trim(rest);
    }
    return {p.kind, std::string(rest)};
  }
  // Without a known prefix the kind stays empty and the trimmed address is passed on for the
  // caller to interpret.
  return {std::nullopt, std::string(t)};
}

std::optional<std::uint16_t> probe_ephemeral_loopback_port() { return bind_loopback(0); }

// Port 0 has to be excluded first, because binding it asks for any port and would say nothing
// about this one.
bool loopback_port_free(std::uint16_t port) { return port != 0 && bind_loopback(port).has_value(); }

// Tries three ways in turn: ports from the base upwards, a port the system picks, and finally the
// first port not in avoiding. That last way does not test by binding, so a caller must still
// expect its own bind to fail.
std::uint16_t allocate_available_loopback_port(const std::set<std::uint16_t>& avoiding, std::uint16_t preferred_base) {
  const std::uint32_t base = preferred_base == 0 ? 15900 : preferred_base;
  // The 32-bit counter can pass 65535 without wrapping to 0. Base 15900 covers 15900 to 15963;
  // base 64990 stops after 65000 because of the check at the end of the loop.
  for (std::uint32_t i = 0, port = base; i < 64 && port <= 65535; ++i, ++port) {
    if (!avoiding.contains(static_cast<std::uint16_t>(port)) && bind_loopback(static_cast<std::uint16_t>(port)))
      return static_cast<std::uint16_t>(port);
    if (port > 64999) break;
  }
  if (auto chosen = probe_ephemeral_loopback_port(); chosen && !avoiding.contains(*chosen)) return *chosen;
  // The scan reaches at least 65000, and a base above that yields just the base itself.
  const std::uint32_t last = std::max<std::uint32_t>(base, 65000);
  for (std::uint32_t port = base; port <= last && port <= 65535; ++port) {
    if (!avoiding.contains(static_cast<std::uint16_t>(port))) return static_cast<std::uint16_t>(port);
  }
  // Reached only when avoiding holds every port scanned; the last one is returned although it is
  // in that set.
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(last, 65535));
}

}  // namespace quarrin::app::peer

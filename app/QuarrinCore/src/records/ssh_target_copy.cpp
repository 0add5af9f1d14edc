// Copy texts of a tab's SSH target.
#include "quarrin/app/records/ssh_target_copy.hpp"

#include <algorithm>

#include "quarrin/app/records/launch_specs.hpp"
#include "quarrin/app/records/session_ids.hpp"
#include "quarrin/launch/textkit.hpp"

namespace quarrin::app {

namespace {

using textkit::shell_quote_token;

std::optional<std::uint16_t> port_of(std::string_view text) {
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const int v = std::stoi(std::string(text));
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::string user_prefix(const std::string& user) { return user.empty() ? "" : shell_quote_token(user) + "@"; }

// "--" before the destination: a user or host that begins with '-' stays a destination and is
// never read as an option (-oProxyCommand=... would run a program).
std::string command(const std::string& user, const std::string& host, std::uint16_t port) {
  std::string line = port == 22 ? "ssh -- " : "ssh -p " + std::to_string(port) + " -- ";
  return line + user_prefix(user) + shell_quote_token(host);
}

// A text that a program reading it as an argument could take for an option: not offered.
bool reads_as_option(const std::string& user, const std::string& host) {
  return user.starts_with('-') || host.starts_with('-');
}

}  // namespace

std::optional<SshTargetCopyInfo> SshTargetCopyInfo::resolve(const std::optional<HostItem>& host,
                                                            const std::optional<SessionInfo>& session) {
  if (host) {
    const std::string name = trimmed(host->hostname);
    if (name.empty()) return std::nullopt;
    const std::string user = trimmed(host->username);
    SshTargetCopyInfo info;
    info.hostname = name.starts_with('-') ? std::string() : shell_quote_token(name);
    if (reads_as_option(user, name)) {
      // Only the command, whose "--" keeps them destinations, is offered.
    } else if (host->port == 22) {
      info.ssh_address = user_prefix(user) + shell_quote_token(name);
    } else {
      // An IPv6 literal takes brackets before its port; a host typed with them keeps its own.
      const bool bracket = name.find(':') != std::string::npos && !name.starts_with('[');
      const std::string quoted = shell_quote_token(name);
      info.ssh_address = user_prefix(user) + (bracket ? "[" + quoted + "]" : quoted) + ":" + std::to_string(host->port);
    }
    info.ssh_command = command(user, name, host->port);
    return info;
  }
  if (!session || is_local(*session) || !session->host_addr) return std::nullopt;
  const std::string address = trimmed(*session->host_addr);
  if (address.empty()) return std::nullopt;
  std::string user, rest = address;
  if (const auto at = address.rfind('@'); at != std::string::npos) {
    user = trimmed(std::string_view(address).substr(0, at));
    rest = trimmed(std::string_view(address).substr(at + 1));
  }
  if (rest.empty()) return std::nullopt;
  std::string name = rest;
  std::uint16_t port = 22;
  if (rest.starts_with('[')) {
    if (const auto close = rest.find(']'); close != std::string::npos) {
      name = rest.substr(1, close - 1);
      const std::string_view after = std::string_view(rest).substr(close + 1);
      if (after.starts_with(':')) port = port_of(after.substr(1)).value_or(22);
    }
  } else if (std::count(rest.begin(), rest.end(), ':') == 1) {
    const auto colon = rest.find(':');
    if (auto p = port_of(std::string_view(rest).substr(colon + 1))) {
      name = rest.substr(0, colon);
      port = *p;
    }
  }
  if (name.empty()) return std::nullopt;
  SshTargetCopyInfo info;
  info.hostname = name.starts_with('-') ? std::string() : shell_quote_token(name);
  // As the daemon reported it, unless that would not read back as one word.
  if (!reads_as_option(user, name)) {
    info.ssh_address = shell_quote_token(address) == address ? address : user_prefix(user) + shell_quote_token(rest);
  }
  info.ssh_command = command(user, name, port);
  return info;
}

}  // namespace quarrin::app

#pragma once
// The three texts a terminal tab offers to copy about its SSH target: the host name, an address
// ("user@host", with ":port" unless it is 22, an IPv6 host bracketed then) and an `ssh` command
// line. From the tab's saved host when it has one, else from the address the daemon reports for
// its session (a local shell has none).
//
// User and host may come from an outside launch, and these texts are pasted into shells: each is
// shell-quoted where it would not read back as itself (plain names stay as they are), so pasting
// never runs anything. The command puts "--" before its destination, so a name beginning with '-'
// is never read as an option; the host name and address of such a name are not offered (empty).
#include <cstdint>
#include <optional>
#include <string>

#include "quarrin/app/records/records.hpp"

namespace quarrin::app {

struct SshTargetCopyInfo {
  std::string hostname;
  std::string ssh_address;
  std::string ssh_command;

  // None when there is no SSH target to copy. With a host, the session is not consulted.
  static std::optional<SshTargetCopyInfo> resolve(const std::optional<HostItem>& host,
                                                  const std::optional<SessionInfo>& session);

  friend bool operator==(const SshTargetCopyInfo&, const SshTargetCopyInfo&) = default;
};

}  // namespace quarrin::app

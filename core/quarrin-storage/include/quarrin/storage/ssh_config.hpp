#pragma once
// OpenSSH client configuration, read for the host import. Only HostName, Port, User,
// IdentityFile, ProxyJump and ServerAliveInterval are understood; Match sections, Include,
// tokens other than "%h" and every other option are skipped. Parsing never fails.
//
// Settings of one alias are gathered with this precedence, earlier sources winning slot by
// slot: the sections naming the alias exactly, then wildcard sections that match it, then
// catch-all sections ("Host *"), then directives before the first Host line. (OpenSSH itself
// takes the first value in file order; the two agree when explicit sections come first.)
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quarrin/protocol/models/hosts.hpp"

namespace quarrin::storage {

struct ParsedSshHost {
  protocol::Host host;                      // a new SSH host (fresh id, no folder, no jump host)
  std::optional<std::string> proxy_jump{};  // the ProxyJump text, also kept in extra["proxy_jump"]
};

// The parser itself: `home` expands a leading "~" of IdentityFile, `default_user` fills User.
std::vector<ParsedSshHost> parse_ssh_config_internal(std::string_view text, const std::optional<std::string>& home,
                                                     std::string_view default_user);
// As above with the home directory and user name of the environment.
std::vector<ParsedSshHost> parse_ssh_config_for_storage(std::string_view text);
// HOME, else USERPROFILE (each only when not empty), else none.
std::optional<std::string> current_home_dir();
// USER when set and not empty, else "root".
std::string default_ssh_username();

// The host part of the hop nearest the destination ("u@jump2:2222" gives "jump2"), or none.
std::optional<std::string> extract_immediate_jump_host(std::string_view proxy_jump);
// The host part of every non-empty hop, first hop first (none for a hop without one).
std::vector<std::optional<std::string>> jump_hop_hosts(std::string_view proxy_jump);

// Finds a host by alias: exact name, then name ignoring ASCII case, then a hostname that
// only one host has. The first entry given for a name wins.
class HostLookup {
 public:
  struct Entry {
    std::string id;
    std::string name;
    std::string hostname;
  };
  explicit HostLookup(const std::vector<Entry>& entries);
  std::optional<std::string> resolve(std::string_view alias) const;

 private:
  std::unordered_map<std::string, std::string> by_name_, by_lower_name_;
  std::unordered_map<std::string, std::optional<std::string>> by_hostname_;  // none: ambiguous
};

}  // namespace quarrin::storage

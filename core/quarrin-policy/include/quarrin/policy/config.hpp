#pragma once
// The command safety policy's configuration: operator lists on top of the built-in rules.
#include <cstddef>
#include <string>
#include <vector>

namespace quarrin::policy {

struct PolicyConfig {
  std::vector<std::string> custom_l1_allowlist;    // extra command names accepted as read-only
  std::vector<std::string> blocked_l1_commands;    // names never accepted as read-only
  std::vector<std::string> extra_l3_commands;      // names always refused
  std::vector<std::string> extra_l3_patterns;      // regular expressions refused anywhere in a command
  std::vector<std::string> extra_protected_paths;  // paths protected like "/etc"
  std::size_t max_recursion_depth = 16;            // nested scripts examined before giving up (L2)
};

}  // namespace quarrin::policy

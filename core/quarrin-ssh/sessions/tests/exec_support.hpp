#pragma once
// What the command-execution tests share: finding a remote command among the fixture's processes.
#include <sys/types.h>

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "support/sshd_fixture.hpp"

namespace quarrin::ssh::testing {

// Live processes under `sshd` whose command line holds `needle`; with `exact`, whose command line
// is `needle`: the command itself, not the shell that is still about to exec it (a signal that
// reaches that shell first may leave the command it then starts running).
inline std::vector<pid_t> processes_running(const Sshd& sshd, std::string_view needle, bool exact = false) {
  std::vector<pid_t> found;
  for (pid_t pid : sshd.descendant_pids()) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (auto& c : cmdline)
      if (c == '\0') c = ' ';
    if (!cmdline.empty() && cmdline.back() == ' ') cmdline.pop_back();
    const bool match = exact ? cmdline == needle : cmdline.find(needle) != std::string::npos;
    if (match && process_exists(pid)) found.push_back(pid);
  }
  return found;
}

}  // namespace quarrin::ssh::testing

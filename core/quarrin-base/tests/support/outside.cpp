#include "quarrin/testing/outside.hpp"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quarrin::testing {

bool in_ci() {
  const char* ci = ::getenv("CI");
  return ci && std::string(ci) == "true";
}

std::string install_mcp_sdk(const std::filesystem::path& dir) {
  // Its own cache: a shared one may belong to another user or hold a broken download.
  const std::string cmd =
      "node --version >/dev/null 2>&1 || { echo 'node is missing (Debian: nodejs)'; exit 2; }; "
      "timeout 300 env npm_config_cache='" +
      (dir / "npm-cache").string() + "' npm install --no-audit --no-fund --loglevel=error --prefix '" + dir.string() +
      "' @modelcontextprotocol/sdk@1 2>&1";
  // The registry is outside and may fail a fetch for a moment (seen: an index that answered
  // without a version it listed again a minute later, with four installs at once), so npm is
  // tried again; a missing node (exit 2) is not.
  std::string out;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (attempt > 1) ::sleep(5 * (attempt - 1));
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return "cannot run npm";
    out.clear();
    char buf[4096];
    for (size_t n; (n = ::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = ::pclose(p);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) return out;
  }
  return "npm could not install @modelcontextprotocol/sdk (Debian: nodejs, npm), three tries: " + out;
}

}  // namespace quarrin::testing

/*
 * Decodes hex, loads the known answers and runs shell commands for the tests. A bad hex string is
 * recorded as a test failure and yields an empty vector, so the calling test carries on. The
 * answers are parsed on first use and then shared by const reference.
 */
#include "support.hpp"

#include <stdio.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

namespace quarrin::peer::crypto::testing {

std::vector<std::uint8_t> unhex(std::string_view hex) {
  auto v = from_hex(hex);
  EXPECT_TRUE(v.has_value()) << hex;
  return v ? *v : std::vector<std::uint8_t>{};
}

const nlohmann::json& golden() {
  static const nlohmann::json g = [] {
    std::ifstream in(QUARRIN_TEST_DATA_DIR "/golden.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return nlohmann::json::parse(ss.str());
  }();
  return g;
}

CommandResult run_command(const std::string& command, std::string_view input) {
  // The input goes through a file: a pipe both ways could fill up and stall.
  char path[] = "/tmp/quarrin-peer-crypto-XXXXXX";
  const int fd = ::mkstemp(path);
  CommandResult r;
  if (fd < 0) return r;
  FILE* f = ::fdopen(fd, "w");
  if (!input.empty()) ::fwrite(input.data(), 1, input.size(), f);
  ::fclose(f);
  FILE* p = ::popen((command + " < '" + path + "'").c_str(), "r");
  if (p) {
    char buf[4096];
    for (std::size_t n; (n = ::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    const int status = ::pclose(p);
    // A command killed by a signal has no exit code and is reported as -1, like one that could not
    // be started.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::unlink(path);
  return r;
}

}  // namespace quarrin::peer::crypto::testing

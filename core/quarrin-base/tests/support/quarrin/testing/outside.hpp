#pragma once
// Outside programs a test drives (node and npm, the official MCP SDK): under CI=true one that is
// missing fails the test, elsewhere the test is skipped. Include after gtest.
#include <filesystem>
#include <string>

namespace quarrin::testing {

// CI=true: nothing a test needs may be missing.
bool in_ci();

// Installs the official MCP TypeScript SDK (@modelcontextprotocol/sdk, major version 1) from the
// npm registry into `dir` with the machine's npm. "" when it is there, else why not.
std::string install_mcp_sdk(const std::filesystem::path& dir);

}  // namespace quarrin::testing

// Skips the test when `condition` does not hold, or fails it under CI=true; `what` says why.
#define QUARRIN_NEED(condition, what)                    \
  do {                                                   \
    if (!(condition)) {                                  \
      if (::quarrin::testing::in_ci()) FAIL() << (what); \
      GTEST_SKIP() << (what);                            \
    }                                                    \
  } while (0)

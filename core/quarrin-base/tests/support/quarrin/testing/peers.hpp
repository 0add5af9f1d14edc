#pragma once
// For tests that need something real the machine may lack: a peer (sshd, a proxy, a client
// program), or root to run it. On a developer's machine such a test skips, saying what is
// missing; under CI=true it fails, so a missing install step shows instead of passing quietly.
//
//   QUARRIN_NEED_PEER(Sshd::unavailable_reason());   // empty: available
//
// The macro expands to GoogleTest's: only tests use it, and this header stays free of it.
#include <cstdlib>
#include <string>
#include <string_view>

namespace quarrin::peers {

inline bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && (std::string_view(ci) == "true" || std::string_view(ci) == "1");
}

}  // namespace quarrin::peers

#define QUARRIN_NEED_PEER(missing_reason)                                                \
  if (const std::string quarrin_missing_ = (missing_reason); quarrin_missing_.empty()) { \
  } else if (::quarrin::peers::in_ci()) {                                                \
    GTEST_FAIL() << quarrin_missing_ << " (CI=true: a missing peer fails the run)";      \
  } else                                                                                 \
    GTEST_SKIP() << quarrin_missing_

#pragma once
// Helpers shared by the session's translation units.
#include <optional>

#include "quarrin/runtime/runtime.hpp"
#include "quarrin/ssh/session.hpp"

namespace quarrin::ssh::detail {

// The executor of the runtime the calling thread belongs to; none on a foreign thread.
inline std::optional<rt::any_executor> runtime_executor() {
  if (auto* r = rt::Runtime::current()) return r->executor();
  return std::nullopt;
}

inline constexpr auto kDetachedBound = std::chrono::milliseconds(250);
inline constexpr auto kTeardownBound = std::chrono::milliseconds(500);
// How long a teardown waits for cancelled SFTP work to clean up on the server.
inline constexpr auto kSftpCleanupBound = std::chrono::seconds(2);

}  // namespace quarrin::ssh::detail

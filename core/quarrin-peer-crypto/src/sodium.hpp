#pragma once
// libsodium, initialised once before first use (its random source and its choice of
// implementations need it; later calls are a flag check).
#include <sodium.h>

namespace quarrin::peer::crypto::detail {

inline void sodium_ready() noexcept {
  static const bool ready = ::sodium_init() >= 0;
  (void)ready;
}

}  // namespace quarrin::peer::crypto::detail

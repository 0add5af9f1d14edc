#pragma once
// The fixed texts of the hub exchanges that more than one source file raises.
#include <string_view>

namespace quarrin::lanthe::hub_texts {

inline constexpr std::string_view kBuiltinNeedsKey =
    "Built-in Sorvane requires a valid 32-byte Ed25519 server public key for 0x02 signaling";
// A self-hosted hub without an access key is spoken to in version 2 only, so it needs its key.
inline constexpr std::string_view kSelfHostedNeedsKey =
    "self-hosted Sorvane without an access key requires a valid 32-byte Ed25519 server public key for 0x02 signaling";

// The built-in hub chosen, but this build knows no key for it: no dial can go through it.
inline constexpr std::string_view kBuiltinNotConfigured =
    "the built-in Sorvane hub is not configured in this build (it has no server key): import a self-hosted "
    "Sorvane node in Settings > Sorvane (a sorvane://node/import link), or connect by a direct address";

}  // namespace quarrin::lanthe::hub_texts

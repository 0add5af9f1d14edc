#pragma once
// Files only this user may read: written whole through a 0600 temporary renamed into place, in a
// 0700 directory, so a crash never leaves a half-written or briefly readable file. The daemon's
// peer client identity lives in one of them.
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include "quarrin/lanthe/endpoint.hpp"

namespace quarrin::lanthe {

// Creates `dir` (0700, parents too) when missing, writes `bytes` to "<name>.tmp.<pid>.<32 hex>"
// (exclusive, 0600), flushes, renames it over `dir / name` and sets 0600 on the result. Any
// failure removes the temporary file and is returned.
std::error_code atomic_write_private_file(const std::filesystem::path& dir, std::string_view name,
                                          std::span<const std::uint8_t> bytes);

inline constexpr std::string_view kClientIdentityFile = "lanthe_client_id.key";

// The daemon's peer client identity ("lanthe_client_id.key", PKCS#8, in `data_dir`): loaded when
// it parses; a new one written when the file is absent or does not parse. A file that exists but
// cannot be read (permissions, I/O) is never replaced: the daemon then runs with an unsaved
// identity and says so once. A readable file with a wider mode than 0600 is set to 0600. Without
// a data directory the identity is fresh and unsaved.
Identity load_or_create_client_identity(const std::optional<std::filesystem::path>& data_dir);

}  // namespace quarrin::lanthe

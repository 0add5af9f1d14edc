#pragma once
// The one version of Quarrin: every program's -V, the About page, the daemon's status, the MCP
// server's serverInfo, the terminal's XTVERSION answer and the update check read it, and the
// top-level CMakeLists.txt takes the project's version from this line.
#include <string_view>

namespace quarrin {

inline constexpr std::string_view kProjectVersion = "0.8.2";

}  // namespace quarrin

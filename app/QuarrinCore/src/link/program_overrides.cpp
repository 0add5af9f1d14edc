// Whether this build lets the environment name the programs the window starts: a build for the
// tests (QUARRIN_PROGRAM_OVERRIDES), never one that is installed.
#include <sys/stat.h>

#include "quarrin/app/link/core_daemon.hpp"
#include "quarrin/base/closed_start.hpp"

namespace quarrin::app {

bool CoreDaemonManager::program_overrides_honoured() {
#ifdef QUARRIN_PROGRAM_OVERRIDES
  // A build tree's bin/ folder has the tree's CMakeCache.txt beside it; an installation or a copy
  // of the programs elsewhere has none.
  static const bool in_build_tree = [] {
    const std::filesystem::path dir = own_executable().parent_path();
    struct stat st {};
    return !dir.empty() && ::stat((dir.parent_path() / "CMakeCache.txt").c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }();
  return in_build_tree;
#else
  return false;
#endif
}

}  // namespace quarrin::app

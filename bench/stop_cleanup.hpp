#pragma once
// Directories a benchmark made that a stopped run removes too: a run ended by its deadline or a
// signal ends without its destructors, and would leave its files (up to 512 MiB) behind.
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

namespace quarrin::bench {

class StopCleanup {
 public:
  static void add(const std::filesystem::path& dir) {
    std::lock_guard lock(mu());
    dirs().push_back(dir);
  }
  // Removed by its owner: a stop no longer needs to.
  static void forget(const std::filesystem::path& dir) {
    std::lock_guard lock(mu());
    auto& d = dirs();
    d.erase(std::remove(d.begin(), d.end(), dir), d.end());
  }
  // What the run made and still has; called once its processes are gone.
  static void remove_all() {
    std::lock_guard lock(mu());
    for (const auto& dir : dirs()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
    dirs().clear();
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::filesystem::path>& dirs() {
    static std::vector<std::filesystem::path> d;
    return d;
  }
};

}  // namespace quarrin::bench

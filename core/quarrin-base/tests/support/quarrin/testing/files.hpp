#pragma once
// What tests of every component share: a private temporary directory and waiting for a
// condition (never for a fixed time: tests run on busy machines).
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace quarrin::testing {

// Generous: it bounds a hang on a loaded machine, it times nothing.
inline constexpr auto kPatience = std::chrono::seconds(30);

// A short directory under /tmp (socket paths must fit 107 bytes), removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Polls `done` until it holds or `limit` passes; its last answer.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience);

}  // namespace quarrin::testing

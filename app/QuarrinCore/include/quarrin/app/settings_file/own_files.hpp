#pragma once
// The window's own files (the settings file and its lock, the terminal theme archive) where
// something else stands: a FIFO, a device, a directory or a socket. Such a file is never opened,
// so the window neither waits on a FIFO for a writer nor reads a device without end; it starts
// without it and names it once (`refusals()`, worded by support/local_files.hpp). A link is
// followed, as dotfile managers expect: what matters is what it points to. Main thread only.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <vector>

namespace quarrin::app::own_files {

// What stands at `path` (links followed) when it is there and is no regular file; none for a
// regular file, and for nothing at all.
std::optional<mode_t> foreign_kind(const std::filesystem::path& path);

enum class Role { Settings, Themes };
struct Refusal {
  Role role = Role::Settings;
  std::filesystem::path path;
  mode_t mode = 0;  // what stands there (its S_IFMT bits)

  friend bool operator==(const Refusal&, const Refusal&) = default;
};
// Notes a refusal, once a path.
void refuse(Refusal refusal);
std::vector<Refusal> refusals();
// Forgets them (tests).
void forget_refusals();

}  // namespace quarrin::app::own_files

#include "quarrin/base/free_space.hpp"

#include <sys/statvfs.h>

#include <algorithm>

#include <fmt/format.h>

namespace quarrin::disk {

LocalSpace local_space(const struct statvfs& vfs) noexcept {
  const std::uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  LocalSpace s;
  s.free = static_cast<std::uint64_t>(vfs.f_bavail) * unit;
  s.reserve = std::min(kFreeSpaceReserve, static_cast<std::uint64_t>(vfs.f_blocks) * unit / 20);
  return s;
}

std::optional<LocalSpace> local_space_of(const std::filesystem::path& folder) noexcept {
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) return std::nullopt;
  return local_space(vfs);
}

std::optional<LocalSpace> local_space_of_file(int fd) noexcept {
  struct statvfs vfs {};
  if (::fstatvfs(fd, &vfs) != 0) return std::nullopt;
  return local_space(vfs);
}

std::string not_enough_space_text(std::string_view source, std::string_view destination, std::uint64_t size,
                                  const LocalSpace& space) {
  return fmt::format(
      "not enough free space to download '{}' to '{}': it needs {} bytes and {} are free, of which {} stay free",
      source, destination, size, space.free, space.reserve);
}

std::string download_stopped_text(std::string_view source, std::string_view destination) {
  return fmt::format("download of '{}' to '{}' stopped: the disk is down to the free space it keeps", source,
                     destination);
}

}  // namespace quarrin::disk

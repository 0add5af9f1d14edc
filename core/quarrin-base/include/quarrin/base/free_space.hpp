#pragma once
// The free space a download leaves on the local disk: every download, over SFTP or from a peer,
// refuses a file that would not fit beside the reserve before a byte is written, and stops a copy
// that eats into it (its size unknown, or others writing to the same disk), so that a download
// never fills the disk the person's other programs live on.
//
//   auto space = local_space_of(folder);          // nullopt when the system cannot say
//   if (space && size > space->usable()) ...      // not_enough_space_text(...)
//   if (local_space_of_file(fd)->below_reserve()) // download_stopped_text(...)
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

struct statvfs;

namespace quarrin::disk {

// 256 MiB, or a twentieth of a smaller file system.
inline constexpr std::uint64_t kFreeSpaceReserve = 256ull << 20;

struct LocalSpace {
  std::uint64_t free = 0;     // bytes an unprivileged writer may still take
  std::uint64_t reserve = 0;  // bytes a download leaves of them
  std::uint64_t usable() const noexcept { return free > reserve ? free - reserve : 0; }
  bool below_reserve() const noexcept { return free < reserve; }
};

LocalSpace local_space(const struct statvfs& vfs) noexcept;
// Of the file system holding `folder`, or of an open file; nullopt (errno set) when the system
// cannot say.
std::optional<LocalSpace> local_space_of(const std::filesystem::path& folder) noexcept;
std::optional<LocalSpace> local_space_of_file(int fd) noexcept;

// "not enough free space to download '<source>' to '<destination>': it needs <n> bytes and <f>
// are free, of which <r> stay free"
std::string not_enough_space_text(std::string_view source, std::string_view destination, std::uint64_t size,
                                  const LocalSpace& space);
// "download of '<source>' to '<destination>' stopped: the disk is down to the free space it keeps"
std::string download_stopped_text(std::string_view source, std::string_view destination);

}  // namespace quarrin::disk

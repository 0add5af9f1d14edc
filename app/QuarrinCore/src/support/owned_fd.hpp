#pragma once
// A file descriptor closed when its holder goes: the sockets, folders and files the rooms open
// with the system's calls rather than a stream.
#include <unistd.h>

namespace quarrin::app::detail {

struct OwnedFd {
  int fd = -1;
  explicit OwnedFd(int f = -1) : fd(f) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace quarrin::app::detail

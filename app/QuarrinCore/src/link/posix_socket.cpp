#include "link/posix_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace quarrin::app::detail {

std::string errno_text(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);  // GNU form: returns the text
}

std::optional<UnixAddress> make_unix_address(std::string_view path) {
  if (path.size() > UnixSocketClient::kMaxPathBytes) return std::nullopt;
  UnixAddress a;
  a.addr.sun_family = AF_UNIX;
  std::memcpy(a.addr.sun_path, path.data(), path.size());
  a.addr.sun_path[path.size()] = '\0';
  a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return a;
}

std::optional<UnixSocketError> write_all(int fd, std::span<const std::uint8_t> data, int poll_timeout_ms) {
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL: a daemon that went away is an error here, never a signal to the application.
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return UnixSocketError::disconnected();
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return UnixSocketError::write_failed(err);
    for (;;) {
      pollfd p{fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, poll_timeout_ms);
      if (r > 0) break;
      if (r == 0) return UnixSocketError::write_failed(ETIMEDOUT);
      if (errno != EINTR) return UnixSocketError::write_failed(errno);
    }
  }
  return std::nullopt;
}

bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace quarrin::app::detail

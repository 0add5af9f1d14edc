#pragma once
// Socket helpers shared by the daemon link, its loopback server and the daemon manager.
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quarrin/app/link/daemon_link.hpp"

namespace quarrin::app::detail {

struct UnixAddress {
  sockaddr_un addr{};
  socklen_t length = 0;
};

// At most 103 path bytes (the limit the application keeps on every platform); none beyond.
std::optional<UnixAddress> make_unix_address(std::string_view path);

// The whole buffer, waiting for writability up to `poll_timeout_ms` each time the socket is full
// (a reader that keeps taking bytes never trips it). Never raises SIGPIPE. Returns the failure:
// write_failed (ETIMEDOUT after a stall) or disconnected (a write of 0 bytes); none on success.
std::optional<UnixSocketError> write_all(int fd, std::span<const std::uint8_t> data, int poll_timeout_ms);

// Sets O_NONBLOCK; false when the flags could not be read or written.
bool set_nonblocking(int fd);

std::string errno_text(int err);

// Closes, retrying nothing (EINTR still releases the descriptor on Linux).
void close_fd(int fd);

}  // namespace quarrin::app::detail

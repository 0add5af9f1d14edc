#pragma once
// Shared by the link's tests: a runtime, UDP sockets on loopback, outside programs started and
// stopped by pid, and waiting for conditions rather than for fixed times.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarrin/lanthe/address.hpp"
#include "quarrin/peer/crypto/identity.hpp"
#include "quarrin/runtime/runtime.hpp"

namespace quarrin::lanthe::testing {

// A bound non-blocking UDP socket on `address` (port 0: the kernel picks); -1 on failure.
int udp_socket(const SocketAddress& address);
SocketAddress loopback(std::uint16_t port = 0);
// The address a socket is bound to.
SocketAddress udp_socket_address(int fd);
// A UDP port that was free a moment ago.
std::uint16_t free_udp_port();

std::shared_ptr<const peer::crypto::IdentityKeypair> new_identity();

// True once `condition` holds, polling every few milliseconds; false after `limit`.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20));

// A program started with arguments, stdout and stderr to a file; killed (by its pid) and reaped
// when the object goes. `home`, when given, is its HOME (the shells it starts read their start-up
// files from there, not from the account running the tests).
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& log,
        const std::filesystem::path& home = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const noexcept { return pid_; }
  bool running();
  std::string log() const;

 private:
  pid_t pid_ = -1;
  std::filesystem::path log_;
};

// The full path of a program on PATH or in the sbin directories; empty when absent.
std::string find_program(const std::string& name);

// A fresh directory under the temporary directory, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs a shell command line; true when it exited 0.
bool run(const std::string& command);

}  // namespace quarrin::lanthe::testing

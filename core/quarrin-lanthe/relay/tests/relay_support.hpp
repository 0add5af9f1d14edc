#pragma once
// Shared by the relay tests: TCP listeners on loopback, two TLS ends of ours joined over a TCP
// connection, and the outside programs the tests run against.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quarrin/lanthe/endpoint.hpp"
#include "quarrin/lanthe/relay/tls_tcp.hpp"
#include "quarrin/runtime/task.hpp"
#include "support.hpp"

namespace quarrin::lanthe::testing {

// A listening TCP socket on 127.0.0.1 (port from the kernel); closed with the object.
class TcpListener {
 public:
  TcpListener();
  ~TcpListener();
  std::uint16_t port() const noexcept { return port_; }
  SocketAddress address() const { return loopback(port_); }
  // One connection, waiting at most `limit` (blocking; call off the runtime); -1 on time-out.
  int accept(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The program's path; under CI=true a missing program fails the test, otherwise it is skipped.
#define QUARRIN_REQUIRE_PROGRAM(var, name)                                                \
  const std::string var = ::quarrin::lanthe::testing::find_program(name);                 \
  if (var.empty()) {                                                                      \
    if (::quarrin::lanthe::testing::in_ci()) FAIL() << name " is required under CI=true"; \
    GTEST_SKIP() << name " is not installed";                                             \
  }
bool in_ci();
// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_tcp_port();
// True once something accepts TCP connections on 127.0.0.1:port (within 20 s).
bool port_open(std::uint16_t port);

// Two TLS ends of ours over one loopback TCP connection: `dialler` pinned to the host's key.
struct TlsPair {
  rt::Runtime runtime{rt::Runtime::Options{.worker_threads = 2}};
  Identity host_id = new_identity();
  Identity dialler_id = new_identity();
  TlsTcpConnection dialler;
  TlsTcpConnection host;

  explicit TlsPair(std::optional<std::string> pin = std::nullopt);
  std::string host_fp() const { return peer::crypto::pubkey_fingerprint(host_id->public_key_bytes()); }
};

}  // namespace quarrin::lanthe::testing

#pragma once
// Shared by the relay tests: TCP listeners on loopback, the relay double behind stunnel4, two TLS
// ends of ours joined directly or through that relay, and the outside programs the tests run
// against.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quarrin/lanthe/endpoint.hpp"
#include "quarrin/lanthe/relay/relay_server.hpp"
#include "quarrin/lanthe/relay/tls_tcp.hpp"
#include "quarrin/runtime/task.hpp"
#include "quarrin/testing/ports.hpp"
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
// A TCP port nothing listens on at 127.0.0.1 now, below the kernel's own range (ports.hpp).
using quarrin::testing::free_tcp_port;
// True once something accepts TCP connections on 127.0.0.1:port (within 20 s).
bool port_open(std::uint16_t port);

// The relay double behind stunnel4 on its own runtime, the relay's certificate (localhost and
// 127.0.0.1) from a test CA.
struct StunnelRelay {
  TempDir dir;
  rt::Runtime runtime{rt::Runtime::Options{.worker_threads = 3}};
  std::shared_ptr<RelayServer> relay;
  std::unique_ptr<Child> stunnel;
  std::uint16_t port = 0;
  std::filesystem::path ca;

  // False when a certificate cannot be made or stunnel does not listen.
  bool start(const std::string& openssl, const std::string& stunnel_path);
  std::string url(const std::string& host = "localhost") const {
    return "wss://" + host + ":" + std::to_string(port) + "/ws/relay";
  }
  std::string log() const { return stunnel ? stunnel->log() : std::string(); }
};

// How the two TLS ends of a pair reach each other: one loopback TCP connection, or paired by
// token through the relay double behind stunnel4 (outer TLS on the test CA, WebSocket upgrade).
enum class Road { DirectTcp, WssThroughStunnel };
std::string road_name(Road road);
// The programs a road needs: the test is skipped, or failed under CI=true, without them.
#define QUARRIN_REQUIRE_ROAD(road)                                     \
  if ((road) == ::quarrin::lanthe::testing::Road::WssThroughStunnel) { \
    QUARRIN_REQUIRE_PROGRAM(openssl_for_road, "openssl");              \
    QUARRIN_REQUIRE_PROGRAM(stunnel_for_road, "stunnel4");             \
  }

// Two TLS ends of ours over a road: `dialler` pinned to the host's key when `pin` is given.
struct TlsPair {
  std::optional<StunnelRelay> relay;
  rt::Runtime runtime{rt::Runtime::Options{.worker_threads = 2}};
  Identity host_id = new_identity();
  Identity dialler_id = new_identity();
  TlsTcpConnection dialler;
  TlsTcpConnection host;

  explicit TlsPair(std::optional<std::string> pin = std::nullopt, Road road = Road::DirectTcp);
  std::string host_fp() const { return peer::crypto::pubkey_fingerprint(host_id->public_key_bytes()); }
};

}  // namespace quarrin::lanthe::testing

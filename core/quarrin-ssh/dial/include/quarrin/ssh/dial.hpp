#pragma once
#include "quarrin/ssh/stage.hpp"
// The engine's own TCP connector: a host name or address literal and a port become one connected
// TCP socket under an absolute deadline and a cancellation token. Names are resolved on the
// runtime's blocking pool; the addresses are ordered IPv6 first, alternating with IPv4, and tried
// in staggered attempts 200 ms apart ("happy eyeballs", RFC 8305 with fixed constants). A failed
// attempt starts the next one at once; the first socket that connects wins and the others are
// aborted before the dial returns.
//
// Everything here runs on Asio (the runtime's workers), never on a hop thread; the connected
// socket is handed over as an owned fd, ready for new_hop_session (libssh_setup.hpp).
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "quarrin/runtime/cancel.hpp"
#include "quarrin/runtime/runtime.hpp"
#include "quarrin/ssh/error.hpp"

namespace quarrin::ssh {

// A file descriptor with one owner; closed when the owner goes away.
class OwnedFd {
 public:
  OwnedFd() noexcept = default;
  explicit OwnedFd(int fd) noexcept : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  // Gives the fd up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// An IPv4 or IPv6 socket address (address and port; IPv6 also flow info and scope id).
class SocketAddress {
 public:
  // An address literal ("192.0.2.1", "2001:db8::1"; no brackets, no scope) with `port`;
  // IPv6 flow info and scope id are 0.
  static std::optional<SocketAddress> parse_ip(std::string_view literal, std::uint16_t port);
  // From a sockaddr_in or sockaddr_in6; nullopt for any other family.
  static std::optional<SocketAddress> from_sockaddr(const sockaddr* address, socklen_t length);

  bool is_v6() const noexcept { return storage_.ss_family == AF_INET6; }
  int family() const noexcept { return storage_.ss_family; }
  std::uint16_t port() const noexcept;
  const sockaddr* data() const noexcept { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t size() const noexcept { return is_v6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }

  // The address alone ("::1", "127.0.0.1").
  std::string ip_string() const;
  // "127.0.0.1:22", "[::1]:22" ("[fe80::1%2]:22" with a scope id).
  std::string to_string() const;

  friend bool operator==(const SocketAddress& a, const SocketAddress& b) noexcept;

 private:
  SocketAddress() noexcept : storage_{} {}
  sockaddr_storage storage_;
};

// Where a connect reports its progress: a stage name ("resolving", "dialing_tcp",
// "dialing_proxy", ...) and an optional detail. Called on the connecting task; must not block.
// An empty function reports nowhere. Proxy credentials never reach it.

// A failed dial. `all_refused` is true exactly when a race of attempts failed and every attempt
// that finished was refused (nothing listens there); false for every other failure (DNS,
// time-outs, cancellation). The local product proxy uses it to tell "not running" from "broken".
class DialException : public SshException {
 public:
  explicit DialException(SshError error, bool all_refused = false)
      : SshException(std::move(error)), all_refused_(all_refused) {}
  bool all_refused() const noexcept { return all_refused_; }

 private:
  bool all_refused_;
};

// What a dial needs of the network: name resolution and single connection attempts. The system
// implementation resolves with getaddrinfo on the runtime's blocking pool (on Asio's resolver
// thread when called off the runtime) and connects close-on-exec sockets with Asio; tests inject
// their own to drive the race deterministically.
class TcpNetwork {
 public:
  struct Resolved {
    std::vector<SocketAddress> addresses;  // in the resolver's order
    std::optional<std::string> error;      // the resolver's own description of a failure
  };
  struct Connected {
    OwnedFd fd;  // a connected stream socket, or invalid with `error` set
    std::error_code error;
  };

  virtual ~TcpNetwork() = default;
  // Resolves a host name (never an address literal) for TCP.
  virtual rt::awaitable<Resolved> resolve(std::string host, std::uint16_t port) = 0;
  // One connection attempt. Must end promptly when the awaiting task is cancelled (the losers of
  // a race are aborted that way), closing whatever it opened.
  virtual rt::awaitable<Connected> connect(SocketAddress address) = 0;
};

// The process's real network.
std::shared_ptr<TcpNetwork> system_network();

// Stagger between the starts of two attempts.
inline constexpr std::chrono::milliseconds kAttemptStagger{200};

// "[<host>]:<port>" when `host` holds a ':' and does not begin with '['; else "<host>:<port>".
std::string format_authority(std::string_view host, std::uint16_t port);

// Drops repeated addresses (the first stays), then alternates IPv6 and IPv4 in resolver order,
// IPv6 first; the rest of the longer list follows in order.
std::vector<SocketAddress> interleave_addrs(std::span<const SocketAddress> addresses);

// Tunes a connected TCP socket, every failure ignored: no-delay; keep-alive probes after 15 s
// idle, every 5 s, 3 unanswered drop the connection; unacknowledged data drops it after 15 s
// (TCP_USER_TIMEOUT); and, unless `bulk`, the low-delay type-of-service byte (0x10) for an IPv4
// peer. Bulk connections keep the default service class.
void configure_tcp_socket(int fd, bool bulk);
// The same for every connection a listening socket accepts, set once on the listener: Linux
// gives an accepted connection its listener's options (no-delay, keep-alive and its timings, the
// drop time, the service class), so a short connection costs no system calls for them. The
// low-delay byte is set on an IPv4 listener only, as configure_tcp_socket sets it for IPv4 peers.
void configure_tcp_listener(int fd);

// Connects to `host` (a name, or an address literal with or without brackets) and `port` before
// `deadline`, racing `cancel`; emits "resolving" (names only) and "dialing_tcp" on `on_stage`.
// The winner is tuned with configure_tcp_socket(bulk). Throws DialException with the engine's
// error texts; `host` appears in them as given. `network` defaults to system_network().
rt::awaitable<OwnedFd> happy_eyeballs_connect(std::string host, std::uint16_t port, rt::Clock::time_point deadline,
                                              rt::CancellationToken cancel, StageSink on_stage, bool bulk,
                                              std::shared_ptr<TcpNetwork> network = nullptr);

}  // namespace quarrin::ssh

#pragma once
// The server halves of the hub's relays, for the test doubles and the hub double (never installed
// as a hub): the TCP relay (RFC 6455 upgrade on "<base>/<token>" or the binary pairing; two
// connections with one token are paired and their bytes copied blindly; TLS in front comes from
// elsewhere, e.g. stunnel) and the UDP relay (bind, challenge with a cookie, answer, bound, then
// datagrams forwarded between the two members of a token; unbind). Free of Asio.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quarrin/lanthe/address.hpp"
#include "quarrin/runtime/runtime.hpp"

namespace quarrin::lanthe {

struct RelayServerOptions {
  SocketAddress tcp_bind = *SocketAddress::parse_ip("127.0.0.1", 0);
  SocketAddress udp_bind = *SocketAddress::parse_ip("127.0.0.1", 0);
  // Answer a first bind with a challenge; bind only after the cookie comes back.
  bool udp_challenge = true;
};

class RelayServer {
 public:
  // Binds both sockets and starts serving on `ex`. Throws std::system_error when a bind fails.
  static std::shared_ptr<RelayServer> start(const rt::any_executor& ex, RelayServerOptions options = {});
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  SocketAddress tcp_address() const;
  SocketAddress udp_address() const;
  // What happened, one line each: "ws <token>", "binary <token>", "paired <token>",
  // "challenge <addr>", "bound <token> <addr>", "unbind <token> <addr>", "refused <why>".
  std::vector<std::string> events() const;
  // Stops accepting and closes every socket.
  void stop();

  struct Impl;
  explicit RelayServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quarrin::lanthe

/*
 * Turns an already connected socket into a logged-in hop: the handshake, the login and the
 * keepalive run strictly in that order, and an exception from an earlier step skips the later
 * ones.
 */
#include <utility>

#include <fmt/format.h>

#include "quarrin/protocol/models/hosts.hpp"
#include "quarrin/ssh/auth.hpp"
#include "quarrin/ssh/chain.hpp"

namespace quarrin::ssh {

rt::awaitable<std::shared_ptr<HopConnection>> connect_hop(int fd, const protocol::Host& host,
                                                          std::shared_ptr<CredentialProvider> credentials,
                                                          std::shared_ptr<HostKeyVerifier> verifier,
                                                          HopConnectOptions options) {
  const ClientConfig config = build_client_config(host);
  std::shared_ptr<HopConnection> conn = co_await handshake_hop(fd, host, config, std::move(verifier), options);
  // The time the person took over a new host key is given back to the login.
  options.deadline += std::chrono::duration_cast<rt::Clock::duration>(conn->time_waiting_for_person());
  if (options.on_stage) options.on_stage("authenticating", fmt::format("{}@{}", host.username, host.hostname));
  // Has to come after the deadline was moved: time spent over a host key prompt would otherwise be
  // missing here.
  co_await authenticate_handle_with_options(*conn, host, std::move(credentials), options.deadline, options.cancel);
  // Reached only by a login that succeeded.
  conn->start_keepalive(config.keepalive);
  co_return conn;
}

}  // namespace quarrin::ssh

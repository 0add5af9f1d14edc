// The authentication entry point: one method per auth_type, under the connect's deadline and
// cancellation.
#include <fmt/format.h>

#include "quarrin/protocol/models/hosts.hpp"
#include "quarrin/runtime/time.hpp"
#include "quarrin/ssh/auth.hpp"
#include "quarrin/ssh/connection.hpp"
#include "quarrin/ssh/credential_provider.hpp"
#include "quarrin/ssh/error.hpp"

namespace quarrin::ssh {
namespace {

rt::awaitable<void> run_method(HopConnection& conn, const protocol::Host& host,
                               std::shared_ptr<CredentialProvider> credentials, rt::Clock::time_point deadline,
                               rt::CancellationToken cancel) {
  using protocol::AuthType;
  switch (host.auth_type) {
    case AuthType::Password: co_await auth_password(conn, host, *credentials); co_return;
    case AuthType::KeyboardInteractive: co_await auth_keyboard_interactive(conn, host, *credentials); co_return;
    case AuthType::KeyFile: co_await auth_key_file(conn, host, *credentials); co_return;
    case AuthType::KeyManaged: co_await auth_key_managed(conn, host, *credentials); co_return;
    case AuthType::Agent: co_await auth_agent(conn, host, deadline, std::move(cancel)); co_return;
  }
  // Only a value outside the enumeration gets here.
  throw SshException(SshError::auth_failed(fmt::format("host '{}' has an unknown auth type", host.name)));
}

}  // namespace

rt::awaitable<void> authenticate_handle_with_options(HopConnection& conn, const protocol::Host& host,
                                                     std::shared_ptr<CredentialProvider> credentials,
                                                     rt::Clock::time_point deadline, rt::CancellationToken cancel) {
  if (cancel.is_cancelled()) throw SshException(SshError::cancelled("SSH authentication cancelled"));
  const std::string who = fmt::format("{}@{}", host.username, host.hostname);
  auto left = deadline - rt::Clock::now();
  if (left <= rt::Clock::duration::zero())
    throw SshException(SshError::timeout(fmt::format("SSH authentication for {} timed out", who)));

  // However authentication ends, the hop stops looking for the server's announcement in libssh's
  // log, which it reads at a level too costly to keep for the whole connection.
  struct StopWatching {
    HopConnection* conn;
    ~StopWatching() {
      conn->hop().post([conn = conn] { conn->stop_watching_extensions(); });
    }
  } stop_watching{&conn};
  if (logs_in_like_openssh(host)) {
    // Bounds of its own: the time the person takes to answer is not the connect's.
    auto method = [](HopConnection& c, const protocol::Host& h, std::shared_ptr<CredentialProvider> p,
                     rt::Clock::time_point d, rt::CancellationToken t) -> rt::awaitable<bool> {
      co_await auth_like_openssh(c, h, *p, d, std::move(t));
      co_return true;
    }(conn, host, std::move(credentials), deadline, cancel);
    std::optional<bool> done = co_await rt::run_until_cancelled(cancel, std::move(method));
    if (cancel.is_cancelled() || !done)
      throw SshException(SshError::cancelled(fmt::format("SSH authentication cancelled for {}", who)));
    co_return;
  }
  // Dropping the method on the deadline or a cancellation abandons its exchange and wipes its
  // secrets with its frame.
  auto method = run_method(conn, host, std::move(credentials), deadline, cancel);
  auto bounded = rt::timeout(left, std::move(method));
  std::optional<bool> finished = co_await rt::run_until_cancelled(cancel, std::move(bounded));
  if (cancel.is_cancelled() || !finished)
    throw SshException(SshError::cancelled(fmt::format("SSH authentication cancelled for {}", who)));
  if (!*finished) throw SshException(SshError::timeout(fmt::format("SSH authentication for {} timed out", who)));
}

}  // namespace quarrin::ssh

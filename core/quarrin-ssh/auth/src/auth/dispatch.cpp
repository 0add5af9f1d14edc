// The authentication entry point: one method per auth_type, under the connect's deadline and
// cancellation.
#include <algorithm>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "auth/login_failure.hpp"
#include "quarrin/base/person_text.hpp"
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
  throw SshException(SshError::auth_failed(text::both(fmt::format("host '{}' has an unknown auth type", host.name),
                                                      fmt::format("主机“{}”的认证方式未知", host.name))));
}

// The methods that read the host's saved secret.
bool reads_saved_secret(const protocol::Host& host) {
  using protocol::AuthType;
  if (!host.keychain_ref) return false;
  switch (host.auth_type) {
    case AuthType::Password:
    case AuthType::KeyboardInteractive:
    case AuthType::KeyFile:
    case AuthType::KeyManaged: return true;
    case AuthType::Agent: return false;
  }
  return false;
}

// The host's saved secret as it was fetched before the login began (or how the fetch failed),
// handed to the method as if it fetched it then; anything else goes to the provider.
class FetchedBefore final : public CredentialProvider {
 public:
  FetchedBefore(std::shared_ptr<CredentialProvider> inner, std::string reference,
                std::optional<protocol::CredentialSecret> record, std::exception_ptr failure)
      : inner_(std::move(inner)),
        reference_(std::move(reference)),
        record_(std::move(record)),
        failure_(std::move(failure)) {}
  rt::awaitable<protocol::CredentialSecret> fetch_credential(std::string reference) override {
    if (reference != reference_) co_return co_await inner_->fetch_credential(std::move(reference));
    if (failure_) std::rethrow_exception(failure_);
    co_return *record_;
  }
  rt::awaitable<protocol::CredentialSecret> ask_credential(protocol::CredentialQuestion question) override {
    co_return co_await inner_->ask_credential(std::move(question));
  }

 private:
  std::shared_ptr<CredentialProvider> inner_;
  std::string reference_;
  std::optional<protocol::CredentialSecret> record_;
  std::exception_ptr failure_;
};

}  // namespace

rt::awaitable<void> authenticate_handle_with_options(HopConnection& conn, const protocol::Host& host,
                                                     std::shared_ptr<CredentialProvider> credentials,
                                                     rt::Clock::time_point deadline, rt::CancellationToken cancel) {
  if (cancel.is_cancelled())
    throw SshException(SshError::cancelled(text::both("SSH authentication cancelled", "SSH 认证已取消")));
  const std::string who = fmt::format("{}@{}", host.username, host.hostname);
  const auto cancelled = [&who] {
    return SshException(SshError::cancelled(
        text::both(fmt::format("SSH authentication cancelled for {}", who), fmt::format("{} 的 SSH 认证已取消", who))));
  };
  auto left = deadline - rt::Clock::now();
  if (left <= rt::Clock::duration::zero()) throw SshException(SshError::timeout(detail::login_timed_out(who)));

  // However authentication ends, the hop stops looking for the server's announcement in libssh's
  // log, which it reads at a level too costly to keep for the whole connection.
  struct StopWatching {
    HopConnection* conn;
    ~StopWatching() {
      conn->hop().post([conn = conn] { conn->stop_watching_extensions(); });
    }
  } stop_watching{&conn};
  if (logs_in_like_openssh(host) || asks_for_password(host) || falls_back_without_agent(host)) {
    // Bounds of its own: the time the person takes to answer is not the connect's (the agent's
    // steps keep to the connect's deadline).
    auto method = [](HopConnection& c, const protocol::Host& h, std::shared_ptr<CredentialProvider> p,
                     rt::Clock::time_point d, rt::CancellationToken t) -> rt::awaitable<bool> {
      if (logs_in_like_openssh(h)) {
        co_await auth_like_openssh(c, h, *p, d, std::move(t));
      } else if (falls_back_without_agent(h)) {
        co_await auth_agent_or_like_openssh(c, h, *p, d, std::move(t));
      } else {
        co_await auth_password_asked(c, h, *p, d);
      }
      co_return true;
    }(conn, host, std::move(credentials), deadline, cancel);
    std::optional<bool> done = co_await rt::run_until_cancelled(cancel, std::move(method));
    if (cancel.is_cancelled() || !done) throw cancelled();
    co_return;
  }
  if (reads_saved_secret(host)) {
    // The saved secret comes first, in the provider's time and not the connect's: the keyring may
    // put its unlock prompt before the person, or the window its password sheet, and the person
    // may take longer than the connect is given. The provider bounds its own wait (the keyring's,
    // then a person's); the time it took is given back to the login and the steps after it.
    const std::string& reference = *host.keychain_ref;
    std::optional<protocol::CredentialSecret> record;
    std::exception_ptr failure;
    // The provider's failures go to the method, which reads them as it always has; a
    // cancellation or a fault of the runtime goes on as it is.
    auto fetch = [&]() -> rt::awaitable<bool> {
      try {
        record = co_await credentials->fetch_credential(reference);
      } catch (const protocol::CredentialError&) {
        failure = std::current_exception();
      } catch (const SshException&) {
        failure = std::current_exception();
      }
      co_return true;
    };
    const auto asked_at = rt::Clock::now();
    auto fetching = rt::timeout(std::max<rt::Clock::duration>(left, kSavedSecretWait), fetch());
    std::optional<std::optional<bool>> fetched = co_await rt::run_until_cancelled(cancel, std::move(fetching));
    if (cancel.is_cancelled() || !fetched) throw cancelled();
    if (!*fetched) throw SshException(SshError::timeout(detail::login_timed_out(who)));
    const auto waited = rt::Clock::now() - asked_at;
    conn.add_time_waiting_for_person(waited);
    deadline += waited;
    left = deadline - rt::Clock::now();
    credentials =
        std::make_shared<FetchedBefore>(std::move(credentials), reference, std::move(record), std::move(failure));
  }
  // Dropping the method on the deadline or a cancellation abandons its exchange and wipes its
  // secrets with its frame.
  auto method = run_method(conn, host, std::move(credentials), deadline, cancel);
  auto bounded = rt::timeout(left, std::move(method));
  std::optional<bool> finished = co_await rt::run_until_cancelled(cancel, std::move(bounded));
  if (cancel.is_cancelled() || !finished) throw cancelled();
  if (!*finished) throw SshException(SshError::timeout(detail::login_timed_out(who)));
}

}  // namespace quarrin::ssh

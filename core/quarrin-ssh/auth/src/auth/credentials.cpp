/*
 * Fetches a stored secret and turns a provider's CredentialError into an SshException: an
 * unavailable keychain keeps its own kind, so a caller can choose to go on without the secret, and
 * other kinds become internal errors.
 */
#include "quarrin/ssh/credential_provider.hpp"

#include "quarrin/ssh/error.hpp"

namespace quarrin::ssh {

rt::awaitable<protocol::CredentialSecret> fetch_secret(CredentialProvider& provider, std::string reference) {
  std::optional<protocol::CredentialError> failure;
  try {
    co_return co_await provider.fetch_credential(std::move(reference));
  } catch (const protocol::CredentialError& e) {
    failure = e;
  }
  throw SshException(credential_error(*failure));
}

SshError credential_error(const protocol::CredentialError& error) {
  if (error.kind() == protocol::CredentialError::Kind::KeychainUnavailable) {
    return SshError::keychain_unavailable(error.text());
  }
  return SshError::internal(error.text());
}

}  // namespace quarrin::ssh

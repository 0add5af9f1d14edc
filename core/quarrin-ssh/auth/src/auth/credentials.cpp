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
  if (failure->kind() == protocol::CredentialError::Kind::KeychainUnavailable) {
    throw SshException(SshError::keychain_unavailable(failure->text()));
  }
  throw SshException(SshError::internal(failure->text()));
}

}  // namespace quarrin::ssh

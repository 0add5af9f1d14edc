#pragma once
// The engine's one way to obtain secrets. The daemon's GUI hub implements it: references
// beginning with "ephemeral:" from its in-memory store of unsaved connections' secrets, every
// other one through the application's Keychain ("keychain.fetch").
#include <string>

#include "quarrin/protocol/models/credential.hpp"
#include "quarrin/runtime/runtime.hpp"

namespace quarrin::ssh {

class CredentialProvider {
 public:
  virtual ~CredentialProvider() = default;

  // The whole record stored under `reference`. Fails by throwing SshException:
  // KeychainUnavailable when no record could be obtained (nobody to ask, no answer, no such
  // entry, an unreadable answer), Internal for the provider's own faults. Ends its wait by
  // itself; the engine bounds it as well. Called from many connect tasks at once.
  virtual rt::awaitable<protocol::CredentialSecret> fetch_credential(std::string reference) = 0;
};

}  // namespace quarrin::ssh

#pragma once
// The engine's one way to obtain secrets is the shared role of quarrin-protocol, implemented by
// the daemon's GUI hub ("ephemeral:" references from memory, every other one through the
// application's keyring). The engine reads secrets through `fetch_secret`, which turns the
// provider's failures into the engine's own errors.
#include <string>

#include "quarrin/protocol/credential_provider.hpp"
#include "quarrin/runtime/runtime.hpp"
#include "quarrin/ssh/error.hpp"

namespace quarrin::ssh {

using CredentialProvider = protocol::CredentialProvider;

// The engine's error for a provider's failure: KeychainUnavailable ("keychain credential
// unavailable: <text>") or Internal ("internal SSH engine error: <text>").
SshError credential_error(const protocol::CredentialError& error);

// The whole record stored under `reference`. Throws SshException: KeychainUnavailable when no
// record could be obtained (nobody to ask, no answer, no such entry, an unreadable answer),
// Internal for the provider's own faults; an SshException thrown by the provider passes through.
rt::awaitable<protocol::CredentialSecret> fetch_secret(CredentialProvider& provider, std::string reference);

}  // namespace quarrin::ssh

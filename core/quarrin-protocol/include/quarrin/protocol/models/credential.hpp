#pragma once
// The secret material of one credential, as the application hands it to the daemon (the
// answer to a keyring fetch, or inline with an unsaved connection).
//
// Read only: there is no writer, no printable form and no comparison, so a secret cannot
// end up in a response, an event, a log line or an error text. A type error on any field
// names only the kind of value found, never the value. Every field wipes its text when the
// record is destroyed, copies included.
#include <optional>

#include "quarrin/base/secret.hpp"
#include "quarrin/protocol/models/codec.hpp"

namespace quarrin::protocol {

struct CredentialSecret {
  std::optional<SecretString> password{};
  std::optional<SecretString> private_key_pem{};
  std::optional<SecretString> passphrase{};
  std::optional<SecretString> gateway_password{};
  std::optional<SecretString> brisle_passcode{};
  std::optional<SecretString> brisle_ephemeral_code{};

  CredentialSecret() = default;
  CredentialSecret(const CredentialSecret&) = default;
  CredentialSecret(CredentialSecret&&) noexcept = default;
  CredentialSecret& operator=(const CredentialSecret&) = default;
  CredentialSecret& operator=(CredentialSecret&&) noexcept = default;
  // Wipes and releases each text in declaration order, then clears each field's own slot.
  ~CredentialSecret();
};

template <>
CredentialSecret decode<CredentialSecret>(const nlohmann::json& value, const Profile& profile);

}  // namespace quarrin::protocol

#pragma once
// The secret of one Keychain reference: what the daemon asks for with "keychain.fetch" when it
// connects a saved host, and what unsaved connections carry inline. Every field is optional
// and absent unless set. The record has no display or log form.
#include <optional>
#include <string_view>

#include "quarrin/base/secret.hpp"

namespace quarrin::app {

struct CredentialSecret {
  std::optional<SecretString> password;           // "password"
  std::optional<SecretString> private_key_pem;    // "private_key_pem"
  std::optional<SecretString> passphrase;         // "passphrase"
  std::optional<SecretString> gateway_password;   // "gateway_password"
  std::optional<SecretString> brisle_passcode;    // "brisle_passcode"
  std::optional<SecretString> access_key_hex;     // "access_key_hex"

  friend bool operator==(const CredentialSecret&, const CredentialSecret&) = default;
};

// Compact JSON object of the present fields, in field order; absent fields are left out.
// Throws quarrin::json::Error when a field is not valid UTF-8 (it could not be read back).
SecretString encode_credential_json(const CredentialSecret& secret);

// Reads the JSON object: a missing key or null is absent, unknown keys (the daemon's
// "brisle_ephemeral_code") are ignored. Throws quarrin::json::Error for anything else than an
// object whose known members are strings or null; error texts never quote a value.
CredentialSecret decode_credential_json(std::string_view text);

}  // namespace quarrin::app

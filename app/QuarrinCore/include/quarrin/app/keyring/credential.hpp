#pragma once
// The secret of one keyring reference: what the daemon asks for with "keychain.fetch" when it
// connects a saved host, and what unsaved connections carry inline. Every field is optional
// and absent unless set. The record has no display or log form.
//
// The daemon's record of the same name (quarrin/protocol/models/credential.hpp) is not used
// here: it knows "brisle_ephemeral_code" where this one knows "access_key_hex" (hub-node
// access keys), and it has no writer, so that the daemon can never pass a secret on. The
// application writes this record (into the keyring, and as the answer to "keychain.fetch");
// each side ignores the key that only the other knows.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "quarrin/base/secret.hpp"
#include "quarrin/protocol/models/codec.hpp"

namespace quarrin::app {

struct CredentialSecret {
  std::optional<SecretString> password;          // "password"
  std::optional<SecretString> private_key_pem;   // "private_key_pem"
  std::optional<SecretString> passphrase;        // "passphrase"
  std::optional<SecretString> gateway_password;  // "gateway_password"
  std::optional<SecretString> brisle_passcode;   // "brisle_passcode"
  std::optional<SecretString> access_key_hex;    // "access_key_hex"

  friend bool operator==(const CredentialSecret&, const CredentialSecret&) = default;
};

// The fields with their JSON keys, in field order.
struct CredentialField {
  std::string_view key;
  std::optional<SecretString> CredentialSecret::*member;
};
std::span<const CredentialField> credential_fields() noexcept;

// Compact JSON object of the present fields, in field order; absent fields are left out.
// Throws quarrin::json::Error when a field is not valid UTF-8 (it could not be read back).
SecretString encode_credential_json(const CredentialSecret& secret);

// Reads the JSON object: a missing key or null is absent, unknown keys (the daemon's
// "brisle_ephemeral_code") are ignored. Throws quarrin::json::Error for anything else than an
// object whose known members are strings or null; error texts never quote a value.
CredentialSecret decode_credential_json(std::string_view text);

// The params of the daemon's "keychain.fetch": the reference whose secret it needs (a saved
// host's `keychain_ref`, or "brisle-p2p:" and a hub node's id). "ref_id" is required: missing
// or null fails; other keys are ignored.
struct SecretFetchRequest {
  std::string ref_id{};

  friend bool operator==(const SecretFetchRequest&, const SecretFetchRequest&) = default;
};

nlohmann::json encode(const SecretFetchRequest& request, const protocol::Profile& profile);

}  // namespace quarrin::app

namespace quarrin::protocol {
template <>
app::SecretFetchRequest decode<app::SecretFetchRequest>(const nlohmann::json& value, const Profile& profile);
}  // namespace quarrin::protocol

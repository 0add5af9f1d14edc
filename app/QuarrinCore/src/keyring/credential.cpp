/*
 * Turns a CredentialSecret into a JSON object and back, with one table of keys and member pointers
 * driving both directions, so the two cannot drift apart. Encoding skips absent fields and builds
 * the text directly in a SecretString. Decoding goes through a parsed tree that is wiped on
 * success and on failure.
 */
#include "quarrin/app/keyring/credential.hpp"

#include <array>
#include <utility>

#include "quarrin/base/json.hpp"
#include "quarrin/base/text.hpp"

namespace quarrin::app {
namespace {

// Table order is also the order of the keys in the output.
constexpr std::array<CredentialField, 6> kFields{{
    {"password", &CredentialSecret::password},
    {"private_key_pem", &CredentialSecret::private_key_pem},
    {"passphrase", &CredentialSecret::passphrase},
    {"gateway_password", &CredentialSecret::gateway_password},
    {"brisle_passcode", &CredentialSecret::brisle_passcode},
    {"access_key_hex", &CredentialSecret::access_key_hex},
}};

}  // namespace

std::span<const CredentialField> credential_fields() noexcept { return kFields; }

SecretString encode_credential_json(const CredentialSecret& secret) {
  SecretString out;
  out.push_back('{');
  bool first = true;
  for (const auto& [key, field] : kFields) {
    const auto& value = secret.*field;
    // Only absent fields are skipped; a present but empty one is written as "".
    if (!value) continue;
    // The error names the field, never its value.
    if (!text::is_valid_utf8(value->view())) {
      throw json::Error("field `" + std::string(key) + "` is not valid UTF-8");
    }
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out.append(key);
    out.append("\":");
    // Straight into wiping storage: no intermediate buffer holding the secret is freed unwiped.
    json::write_string(out, value->view());
  }
  out.push_back('}');
  return out;
}

CredentialSecret decode_credential_json(std::string_view text) {
  // Outside the try block: if parsing throws, there is no tree to wipe yet.
  json::Value value = json::parse_strict(text);
  CredentialSecret secret;
  try {
    // Checked here rather than by the reader, whose message would quote a bare string.
    if (!value.is_object()) {
      throw json::Error("invalid type: " + json::describe_kind(value) + ", expected struct CredentialSecret");
    }
    json::ObjectReader reader(value, "struct CredentialSecret");
    for (const auto& [key, field] : kFields) secret.*field = reader.opt_secret(key);
  } catch (...) {
    json::wipe(value);
    throw;
  }
  json::wipe(value);
  return secret;
}

}  // namespace quarrin::app

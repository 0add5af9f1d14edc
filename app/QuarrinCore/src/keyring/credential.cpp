#include "quarrin/app/keyring/credential.hpp"

#include <array>
#include <utility>

#include "quarrin/base/json.hpp"
#include "utf8.hpp"

namespace quarrin::app {
namespace {

constexpr std::array<CredentialField, 6> kFields{{
    {"password", &CredentialSecret::password},
    {"private_key_pem", &CredentialSecret::private_key_pem},
    {"passphrase", &CredentialSecret::passphrase},
    {"gateway_password", &CredentialSecret::gateway_password},
    {"brisle_passcode", &CredentialSecret::brisle_passcode},
    {"access_key_hex", &CredentialSecret::access_key_hex},
}};

// Escapes the way the JSON writer of quarrin-base does, but appends to a SecretString so that
// no intermediate buffer holding the secret is freed without being wiped.
void append_json_string(SecretString& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the pending stretch that needs no escape
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    char unicode[7];
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      default:
        if (c < 0x20) {
          unicode[0] = '\\', unicode[1] = 'u', unicode[2] = '0', unicode[3] = '0';
          unicode[4] = kHex[c >> 4], unicode[5] = kHex[c & 0xF], unicode[6] = '\0';
          esc = unicode;
        }
    }
    if (!esc) continue;
    out.append(s.substr(run, i - run));
    out.append(esc);
    run = i + 1;
  }
  out.append(s.substr(run));
  out.push_back('"');
}

}  // namespace

std::span<const CredentialField> credential_fields() noexcept { return kFields; }

SecretString encode_credential_json(const CredentialSecret& secret) {
  SecretString out;
  out.push_back('{');
  bool first = true;
  for (const auto& [key, field] : kFields) {
    const auto& value = secret.*field;
    if (!value) continue;
    if (!detail::is_valid_utf8(value->view())) {
      throw json::Error("field `" + std::string(key) + "` is not valid UTF-8");
    }
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out.append(key);
    out.append("\":");
    append_json_string(out, value->view());
  }
  out.push_back('}');
  return out;
}

CredentialSecret decode_credential_json(std::string_view text) {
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

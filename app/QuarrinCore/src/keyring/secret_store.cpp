// What every store shares: errors, token generation, get-or-create and rotation; and the
// in-memory store.
#include <cerrno>
#include <system_error>
#include <vector>

#include "quarrin/app/keyring/secret_store.hpp"
#include "quarrin/base/uuid.hpp"

namespace quarrin::app {

KeyringError KeyringError::random_generation_failed(std::int32_t status) {
  return {Kind::RandomGenerationFailed, status,
          "Failed to generate cryptographically secure random bytes (error " + std::to_string(status) + ")"};
}

KeyringError KeyringError::service_error(std::int32_t status, std::string_view system_message) {
  // The service's own message is D-Bus or libsecret text; the caller logged it.
  (void)system_message;
  return {Kind::ServiceError, status,
          "The keyring refused the request (error " + std::to_string(status) +
              "). Try again; if it keeps failing, open your desktop's Passwords and Keys and check the "
              "login keyring"};
}

KeyringError KeyringError::encoding_failed() {
  return {Kind::EncodingFailed, 0, "Quarrin could not write this secret for the keyring (it is not valid text)"};
}

KeyringError KeyringError::decoding_failed() {
  return {Kind::DecodingFailed, 0,
          "The keyring holds this secret in a form Quarrin cannot read. Save it again (Edit Host) to replace it"};
}

KeyringError KeyringError::service_unavailable() {
  return {Kind::ServiceUnavailable, 0,
          "No keyring is running, so Quarrin cannot read or keep secrets there. Start your desktop's keyring "
          "(GNOME Keyring or KWallet) and try again"};
}

KeyringError KeyringError::locked() {
  return {Kind::Locked, 0, "The keyring is locked. Unlock it when your desktop asks for its password and try again"};
}

SecretString SecretTokenGenerator::generate_hex_token(std::size_t byte_count) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<unsigned char> bytes(byte_count, 0);
  try {
    random_bytes(bytes.data(), bytes.size());
  } catch (const std::system_error& e) {
    secure_wipe(bytes.data(), bytes.size());
    throw KeyringError::random_generation_failed(e.code().value());
  }
  SecretString token;
  for (unsigned char b : bytes) {
    const char pair[2] = {kHex[b >> 4], kHex[b & 0xF]};
    token.append(std::string_view(pair, 2));
  }
  secure_wipe(bytes.data(), bytes.size());
  return token;
}

SecretString SecretStore::get_or_create_mcp_token() {
  if (auto stored = fetch_mcp_token(); stored && !stored->empty()) return std::move(*stored);
  SecretString token = SecretTokenGenerator::generate_hex_token(kMcpTokenBytes);
  save_mcp_token(token);
  return token;
}

SecretString SecretStore::rotate_mcp_token() {
  SecretString token = SecretTokenGenerator::generate_hex_token(kMcpTokenBytes);
  save_mcp_token(token);
  return token;
}

InMemorySecretStore::InMemorySecretStore(std::map<std::string, CredentialSecret, std::less<>> credentials,
                                         std::optional<SecretString> mcp_token)
    : credentials_(std::move(credentials)), mcp_token_(std::move(mcp_token)) {}

void InMemorySecretStore::save_credential(const CredentialSecret& secret, std::string_view ref_id) {
  std::lock_guard lock(mutex_);
  credentials_.insert_or_assign(std::string(ref_id), secret);
}

std::optional<CredentialSecret> InMemorySecretStore::fetch_credential(std::string_view ref_id) {
  std::lock_guard lock(mutex_);
  auto it = credentials_.find(ref_id);
  if (it == credentials_.end()) return std::nullopt;
  return it->second;
}

void InMemorySecretStore::delete_credential(std::string_view ref_id) {
  std::lock_guard lock(mutex_);
  if (auto it = credentials_.find(ref_id); it != credentials_.end()) credentials_.erase(it);
}

std::optional<SecretString> InMemorySecretStore::fetch_mcp_token() {
  std::lock_guard lock(mutex_);
  return mcp_token_;
}

void InMemorySecretStore::save_mcp_token(const SecretString& token) {
  std::lock_guard lock(mutex_);
  mcp_token_ = token;
}

void InMemorySecretStore::delete_mcp_token() {
  std::lock_guard lock(mutex_);
  mcp_token_.reset();
}

}  // namespace quarrin::app

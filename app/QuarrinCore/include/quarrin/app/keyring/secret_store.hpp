#pragma once
// Where the application keeps its secrets, and nowhere else: one `CredentialSecret` per
// keyring reference (saved hosts, hub-node access keys) and the MCP bearer token.
//
// `KeyringStore` keeps them in the desktop's secret service (the freedesktop Secret Service
// over D-Bus: GNOME Keyring, KWallet) as generic-password items found by two attributes,
// "service" and "account". It never falls back to a file or to memory: when no secret service
// answers, every operation fails with `KeyringError::Kind::ServiceUnavailable`.
// `InMemorySecretStore` keeps the same data in memory, for tests and previews.
//
// Every operation is synchronous and may block (D-Bus round trips, an unlock prompt of the
// keyring): call them away from the main thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "quarrin/app/support/constants.hpp"
#include "quarrin/app/keyring/credential.hpp"
#include "quarrin/base/secret.hpp"

namespace quarrin::app {

// The store's failure; `what()` is the description shown to the operator and answered to the
// daemon (as keychain_unavailable): what happened and what to do, never the secret service's own
// D-Bus text (that goes to the log).
class KeyringError : public std::runtime_error {
 public:
  enum class Kind {
    RandomGenerationFailed,  // status: the OS error number
    ServiceError,            // status: the secret service's error code
    EncodingFailed,
    DecodingFailed,
    ServiceUnavailable,  // no secret service reachable (no session bus, nothing provides it)
    Locked,              // the keyring is locked (its unlock cancelled, or not asked for), or not created yet
  };

  static KeyringError random_generation_failed(std::int32_t status);
  // `system_message` empty when the service gave none.
  static KeyringError service_error(std::int32_t status, std::string_view system_message);
  static KeyringError encoding_failed();
  static KeyringError decoding_failed();
  static KeyringError service_unavailable();
  static KeyringError locked();

  Kind kind() const noexcept { return kind_; }
  std::int32_t status() const noexcept { return status_; }

 private:
  KeyringError(Kind kind, std::int32_t status, std::string text)
      : std::runtime_error(std::move(text)), kind_(kind), status_(status) {}
  Kind kind_;
  std::int32_t status_ = 0;
};

struct SecretTokenGenerator {
  // `byte_count` bytes from the kernel's CSPRNG as twice as many lower-case hex digits.
  // Throws KeyringError (RandomGenerationFailed).
  static SecretString generate_hex_token(std::size_t byte_count);
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // Stores the record under the reference, replacing what was there.
  virtual void save_credential(const CredentialSecret& secret, std::string_view ref_id) = 0;
  // The record under the reference; nullopt when there is none (not a failure).
  virtual std::optional<CredentialSecret> fetch_credential(std::string_view ref_id) = 0;
  // As fetch_credential, but the keyring never asks the person: a record it could give only after
  // its unlock prompt throws KeyringError (Locked). Tells the caller a person is about to be asked.
  virtual std::optional<CredentialSecret> fetch_credential_quietly(std::string_view ref_id) {
    return fetch_credential(ref_id);
  }
  // Removing a reference that holds nothing succeeds.
  virtual void delete_credential(std::string_view ref_id) = 0;

  virtual std::optional<SecretString> fetch_mcp_token() = 0;
  virtual void save_mcp_token(const SecretString& token) = 0;
  virtual void delete_mcp_token() = 0;

  // The stored token when there is one and it is not empty; otherwise a new 32-byte token,
  // saved and then returned. A fetch then a save, not one atomic step.
  SecretString get_or_create_mcp_token();
  // A new 32-byte token, saved and then returned.
  SecretString rotate_mcp_token();
  // As get_or_create_mcp_token, but the keyring never asks the person: where it would have to
  // (a locked keyring, or none created yet) this throws KeyringError (Locked) instead. For the
  // start, which must not put a keyring prompt before someone who only wants a terminal.
  virtual SecretString get_or_create_mcp_token_quietly() { return get_or_create_mcp_token(); }

  // Removes the item older versions kept the application key in: the key never rests in the
  // keyring, where any program of this user may read it (it lives only in this program's and its
  // daemon's memory). Nothing where no such item is.
  virtual void forget_app_key() {}

  static constexpr std::size_t kMcpTokenBytes = 32;
};

class InMemorySecretStore final : public SecretStore {
 public:
  explicit InMemorySecretStore(std::map<std::string, CredentialSecret, std::less<>> credentials = {},
                               std::optional<SecretString> mcp_token = std::nullopt);

  void save_credential(const CredentialSecret& secret, std::string_view ref_id) override;
  std::optional<CredentialSecret> fetch_credential(std::string_view ref_id) override;
  void delete_credential(std::string_view ref_id) override;
  std::optional<SecretString> fetch_mcp_token() override;
  void save_mcp_token(const SecretString& token) override;
  void delete_mcp_token() override;

 private:
  std::mutex mutex_;
  std::map<std::string, CredentialSecret, std::less<>> credentials_;
  std::optional<SecretString> mcp_token_;
};

class KeyringStore final : public SecretStore {
 public:
  KeyringStore(std::string credential_service, std::string mcp_service, std::string mcp_token_account);
  // The application's names: services `<bundle id>.credential` and `<bundle id>.mcp`, the token
  // under account "bearer_token". They find existing items, so they never change.
  static KeyringStore for_bundle_id(std::string_view bundle_id = QuarrinConstants::kBundleId);

  const std::string& credential_service() const noexcept { return credential_service_; }
  const std::string& mcp_service() const noexcept { return mcp_service_; }
  const std::string& mcp_token_account() const noexcept { return mcp_token_account_; }

  void save_credential(const CredentialSecret& secret, std::string_view ref_id) override;
  std::optional<CredentialSecret> fetch_credential(std::string_view ref_id) override;
  std::optional<CredentialSecret> fetch_credential_quietly(std::string_view ref_id) override;
  void delete_credential(std::string_view ref_id) override;
  std::optional<SecretString> fetch_mcp_token() override;
  void save_mcp_token(const SecretString& token) override;
  void delete_mcp_token() override;
  // Under the MCP service, account "application_key".
  void forget_app_key() override;
  SecretString get_or_create_mcp_token_quietly() override;

 private:
  const std::string credential_service_;
  const std::string mcp_service_;
  const std::string mcp_token_account_;
};

// One generic-password item of the secret service, found by its service and account (the sync
// passphrase). Same rules as KeyringStore: blocking, no fallback, errors as KeyringError.
class KeyringItem {
 public:
  KeyringItem(std::string service, std::string account);

  // None when no item exists; an item with empty data gives the empty text.
  std::optional<SecretString> fetch() const;
  // Adds the item or replaces its data.
  void save(const SecretString& value) const;
  // Removing an item that does not exist succeeds.
  void remove() const;

  const std::string& service() const noexcept { return service_; }
  const std::string& account() const noexcept { return account_; }

 private:
  std::string service_;
  std::string account_;
};

}  // namespace quarrin::app

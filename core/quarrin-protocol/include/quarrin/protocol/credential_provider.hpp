#pragma once
// The role through which engines that authenticate (SSH sessions, tunnels, the peer bridge)
// obtain secrets without knowing who holds them. The daemon's GUI hub implements it: keyring
// references are asked of the application, "ephemeral:" references are resolved in memory.
//
// Include where Asio is linked anyway (the result is an Asio awaitable).
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "quarrin/base/person_text.hpp"
#include "quarrin/protocol/error_code.hpp"
#include "quarrin/protocol/models/credential.hpp"

namespace quarrin::protocol {

// Why a secret could not be had: the provider's own text, and whether no secret could be obtained
// or the provider failed. Each engine reports it in its own words (the SSH engine: fetch_secret
// in quarrin/ssh/credential_provider.hpp). The text is kept in both forms: the window reads it in
// its language, an agent and the audit log in English.
class CredentialError : public std::runtime_error {
 public:
  enum class Kind { KeychainUnavailable, Internal };

  static CredentialError keychain_unavailable(text::PersonText text) {
    return {Kind::KeychainUnavailable, std::move(text)};
  }
  static CredentialError internal(text::PersonText text) { return {Kind::Internal, std::move(text)}; }

  Kind kind() const noexcept { return kind_; }
  const text::PersonText& text() const noexcept { return text_; }
  TovanErrorCode wire_code() const noexcept {
    return kind_ == Kind::KeychainUnavailable ? TovanErrorCode::KeychainUnavailable : TovanErrorCode::InternalError;
  }

 private:
  CredentialError(Kind kind, text::PersonText text)
      : std::runtime_error(text.english()), kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  text::PersonText text_;
};

// A question for the person at the application, when a login has no secret of its own: an
// unsaved target that came with neither password nor key, once the agent and the user's keys
// were not accepted, or a saved password host that has no saved password. `attempt` counts from 1; `retry` says the server refused the last answer.
// With `key_path` set the question is for the passphrase of that private key (one of the user's
// default keys, which the server would take), `retry` then saying the last one did not open it.
struct CredentialQuestion {
  std::string host;
  std::uint16_t port = 22;
  std::string username;
  std::uint32_t attempt = 1;
  bool retry = false;
  std::string saved_host{};    // the saved host's name, when the login is a saved host's
  bool no_agent = false;       // a saved host that logs in with the agent: no agent offered a key
  std::string key_path{};      // the passphrase of this key file is asked, not a password
  bool agent_refused = false;  // a saved host that logs in with the agent: the server took none of its keys
};

class CredentialProvider {
 public:
  virtual ~CredentialProvider() = default;
  // The secret behind a host's credential reference (a keyring reference or an "ephemeral:"
  // one). Throws CredentialError; never succeeds without a secret (fail closed).
  virtual boost::asio::awaitable<CredentialSecret> fetch_credential(std::string reference) = 0;
  // The password the person gives for the question. Throws CredentialError when nobody can be
  // asked, no answer comes or the person refuses; the default has nobody to ask.
  virtual boost::asio::awaitable<CredentialSecret> ask_credential(CredentialQuestion question) {
    throw CredentialError::keychain_unavailable("nobody can be asked for the password of " + question.username + "@" +
                                                question.host);
    co_return CredentialSecret{};
  }
};

}  // namespace quarrin::protocol

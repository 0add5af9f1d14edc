#pragma once
// Private keys the engine signs with: decoding every accepted text form into a libssh key, and
// the paths a key file and its certificate are read from.
//
// Accepted: the OpenSSH private-key format (plain or passphrase-encrypted), PKCS#8 (plain or
// encrypted), PKCS#1 RSA (plain, or encrypted as its "DEK-Info" header says), SEC1 EC keys, and
// PuTTY private-key files, versions 2 and 3 (plain or encrypted; version 3 derives its keys with
// Argon2). libssh reads the first four; PuTTY files are translated here into the OpenSSH format
// first. Key text, passphrases and every intermediate form of the key stay in wiping storage.
//
// Decoding is blocking work (a PuTTY v3 key costs an Argon2 run): run it on the blocking pool.
#include <libssh/libssh.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quarrin/base/person_text.hpp"
#include "quarrin/base/secret.hpp"

namespace quarrin::ssh {

// Why a key could not be decoded, in words for the user; names no secret.
class KeyDecodeError : public std::runtime_error {
 public:
  explicit KeyDecodeError(text::PersonText why) : std::runtime_error(why.english()), why_(std::move(why)) {}
  // In both forms, for the login failure it becomes.
  const text::PersonText& why() const noexcept { return why_; }

 private:
  text::PersonText why_;
};

// A decoded private key (with its certificate, when one was attached). Freeing an ssh_key touches
// no session, so the last holder may drop it on any thread.
using PrivateKey = std::shared_ptr<ssh_key_struct>;

// Any accepted key text, with the passphrase when there is one. An encrypted key without a
// passphrase fails; nothing ever prompts. Throws KeyDecodeError.
PrivateKey decode_private_key(const SecretString& text, const std::optional<SecretString>& passphrase);

// The key with the OpenSSH certificate in `cert_text` (its one-line public-key form) attached, or
// null when the text is no certificate or certifies another key. `key` itself is left as it is.
PrivateKey attach_certificate(const PrivateKey& key, std::string_view cert_text);

// --- PuTTY private-key files -------------------------------------------------------------------

bool is_ppk(std::string_view text);
// The key of a PuTTY file (version 2 or 3) as an unencrypted OpenSSH private key text. The MAC is
// checked before anything of the private part is used. Throws KeyDecodeError.
SecretString ppk_to_openssh(std::string_view ppk_text, const std::optional<SecretString>& passphrase);

// Whether the key text says it is encrypted (OpenSSH cipher, PEM "ENCRYPTED", PuTTY encryption).
bool key_text_is_encrypted(std::string_view text);

// --- Paths -------------------------------------------------------------------------------------

// "~" alone is $HOME and "~/rest" is $HOME/rest, when HOME is set and valid UTF-8; anything else
// (including "~user/...") is returned unchanged.
std::string expand_tilde(std::string_view path);
// The key's certificate: the path with "-cert.pub" appended.
std::string companion_cert_path(std::string_view key_path);

}  // namespace quarrin::ssh

#pragma once
// The hash of an RSA signature in a public-key login, chosen by us rather than by libssh.
//
// libssh 0.10 signs with SHA-512 when the server announced "rsa-sha2-512" in server-sig-algs,
// else with SHA-256 when it announced "rsa-sha2-256", else with SHA-1 ("ssh-rsa"), and has no
// way to ask for another. Our choice: the hash the server announced, and when it announced none,
// SHA-512 and SHA-256 (the agent: SHA-256), SHA-1 only in the legacy profile. The announcement
// is read from the connection (HopConnection::server_sig_algs), and libssh is steered by setting
// the bits in which it keeps the announced hashes; PUBLICKEY_ACCEPTED_TYPES names only the chosen
// algorithm, so a libssh that cannot be steered refuses the attempt locally instead of signing
// with a hash we did not choose.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <libssh/libssh.h>

namespace quarrin::ssh::detail {

enum class RsaHash : std::uint8_t { Sha512, Sha256, Sha1 };

// "rsa-sha2-512", "rsa-sha2-256" or "ssh-rsa".
std::string_view rsa_algorithm(RsaHash hash) noexcept;

// The best RSA hash of a server-sig-algs list (SHA-512, then SHA-256, then SHA-1); nullopt when
// the list names none of them, or there is no list.
std::optional<RsaHash> announced_rsa_hash(const std::optional<std::string>& server_sig_algs);

// PUBLICKEY_ACCEPTED_TYPES for an attempt with `hash`: the algorithm and its certificate form;
// without a hash, every algorithm other than RSA (a key of those signs with its own).
std::string accepted_types(std::optional<RsaHash> hash);

// Hop thread. While it lives, libssh signs RSA requests of `session` with `hash`; it puts back
// what the server announced when it goes. `steered()` is false when this libssh's session
// cannot be steered (its own choice stands).
class RsaHashSteer {
 public:
  RsaHashSteer(ssh_session session, std::optional<RsaHash> hash) noexcept;
  ~RsaHashSteer();
  RsaHashSteer(const RsaHashSteer&) = delete;
  RsaHashSteer& operator=(const RsaHashSteer&) = delete;
  bool steered() const noexcept { return bits_ != nullptr; }

 private:
  unsigned char* bits_ = nullptr;  // within the session
  std::uint32_t saved_ = 0;
};

}  // namespace quarrin::ssh::detail

#include "auth/rsa_hash.hpp"

#include <cstddef>
#include <cstring>

#include <fmt/format.h>

namespace quarrin::ssh::detail {
namespace {

// The start of libssh 0.10's session structure, as far as `extensions`, the bits in which it
// keeps the RSA hashes the server announced. libssh offers no call to set them; the layout is
// checked against three fields that libssh does report (both banners and the OpenSSH version of
// the server) before the bits are touched, and a session that does not match is left alone.
struct SessionHead {
  int error_code;
  char error_buffer[1024];
  void* callbacks;
  int log_verbosity;
  void* socket;
  const char* serverbanner;
  const char* clientbanner;
  int protoversion;
  int server;
  int client;
  int openssh;
  std::uint32_t send_seq;
  std::uint32_t recv_seq;
  long rekey_seconds;
  long rekey_microseconds;
  int connected;
  int alive;
  int flags;
  std::uint32_t extensions;
};

constexpr std::uint32_t kSha256Bit = 0x02;
constexpr std::uint32_t kSha512Bit = 0x04;
constexpr std::uint32_t kKnownBits = 0x1f;

template <class T>
T field_at(const unsigned char* base, std::size_t offset) {
  T value;
  std::memcpy(&value, base + offset, sizeof value);
  return value;
}

unsigned char* extension_bits(ssh_session session) {
  static const bool version_matches =
      ssh_version(SSH_VERSION_INT(0, 10, 0)) != nullptr && ssh_version(SSH_VERSION_INT(0, 11, 0)) == nullptr;
  if (!version_matches || session == nullptr) return nullptr;
  const char* server = ssh_get_serverbanner(session);
  const char* client = ssh_get_clientbanner(session);
  if (server == nullptr || client == nullptr) return nullptr;
  auto* base = reinterpret_cast<unsigned char*>(session);
  if (field_at<const char*>(base, offsetof(SessionHead, serverbanner)) != server ||
      field_at<const char*>(base, offsetof(SessionHead, clientbanner)) != client ||
      field_at<int>(base, offsetof(SessionHead, openssh)) != ssh_get_openssh_version(session) ||
      (field_at<std::uint32_t>(base, offsetof(SessionHead, extensions)) & ~kKnownBits) != 0) {
    return nullptr;
  }
  return base + offsetof(SessionHead, extensions);
}

bool lists(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (list.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::string_view rsa_algorithm(RsaHash hash) noexcept {
  switch (hash) {
    case RsaHash::Sha512: return "rsa-sha2-512";
    case RsaHash::Sha256: return "rsa-sha2-256";
    case RsaHash::Sha1: break;
  }
  return "ssh-rsa";
}

std::optional<RsaHash> announced_rsa_hash(const std::optional<std::string>& server_sig_algs) {
  if (!server_sig_algs) return std::nullopt;
  for (RsaHash hash : {RsaHash::Sha512, RsaHash::Sha256, RsaHash::Sha1})
    if (lists(*server_sig_algs, rsa_algorithm(hash))) return hash;
  return std::nullopt;
}

std::string accepted_types(std::optional<RsaHash> hash) {
  if (!hash) {
    return "ssh-ed25519-cert-v01@openssh.com,ecdsa-sha2-nistp521-cert-v01@openssh.com,"
           "ecdsa-sha2-nistp384-cert-v01@openssh.com,ecdsa-sha2-nistp256-cert-v01@openssh.com,"
           "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256";
  }
  // libssh checks the plain name when it picks the hash and the certificate name before it sends.
  const std::string_view algorithm = rsa_algorithm(*hash);
  const std::string_view certificate = *hash == RsaHash::Sha512   ? "rsa-sha2-512-cert-v01@openssh.com"
                                       : *hash == RsaHash::Sha256 ? "rsa-sha2-256-cert-v01@openssh.com"
                                                                  : "ssh-rsa-cert-v01@openssh.com";
  return fmt::format("{},{}", certificate, algorithm);
}

RsaHashSteer::RsaHashSteer(ssh_session session, std::optional<RsaHash> hash) noexcept {
  if (!hash) return;
  unsigned char* field = extension_bits(session);
  if (field == nullptr) return;
  std::memcpy(&saved_, field, sizeof saved_);
  std::uint32_t bits = saved_ & ~(kSha256Bit | kSha512Bit);
  if (*hash == RsaHash::Sha512) bits |= kSha512Bit;
  if (*hash == RsaHash::Sha256) bits |= kSha256Bit;
  std::memcpy(field, &bits, sizeof bits);
  bits_ = field;
}

RsaHashSteer::~RsaHashSteer() {
  if (bits_ != nullptr) std::memcpy(bits_, &saved_, sizeof saved_);
}

}  // namespace quarrin::ssh::detail

// Decoding private keys through libssh (PuTTY files translated first), certificates, key paths.
#include "quarrin/ssh/private_key.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>

#include "auth/ppk.hpp"
#include "quarrin/base/person_text.hpp"
#include "auth/secret_bytes.hpp"
#include "utf8.hpp"

#include <openssl/evp.h>

namespace quarrin::ssh {
namespace {

// Refuses every passphrase question: without this libssh leaves an encrypted PEM key to
// OpenSSL's default, which prompts on the terminal.
int no_passphrase(const char*, char*, std::size_t, int, int, void*) { return -1; }

constexpr std::string_view kOpensshBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpensshEnd = "-----END OPENSSH PRIVATE KEY-----";

// The cipher named in an OpenSSH private key ("none" for a plain one); empty if unreadable.
std::string openssh_cipher(std::string_view text) {
  auto begin = text.find(kOpensshBegin);
  auto end = text.find(kOpensshEnd);
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) return {};
  std::string_view body = text.substr(begin + kOpensshBegin.size(), end - begin - kOpensshBegin.size());
  // Only the first blocks are needed: magic (15), then the cipher name's length and name.
  std::string b64;
  for (char c : body) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    b64 += c;
    if (b64.size() >= 96) break;
  }
  b64.resize(b64.size() / 4 * 4);
  detail::SecretBytes raw(b64.size() / 4 * 3 + 1);
  int n = EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 19 ||
      std::string_view(reinterpret_cast<const char*>(raw.data()), 15) != std::string_view("openssh-key-v1\0", 15))
    return {};
  std::uint32_t len = (std::uint32_t(raw[15]) << 24) | (std::uint32_t(raw[16]) << 16) | (std::uint32_t(raw[17]) << 8) |
                      std::uint32_t(raw[18]);
  if (len > static_cast<std::uint32_t>(n) - 19) return {};
  return std::string(reinterpret_cast<const char*>(raw.data()) + 19, len);
}

}  // namespace

bool key_text_is_encrypted(std::string_view text) {
  if (is_ppk(text)) return detail::ppk_is_encrypted(text);
  if (text.find(kOpensshBegin) != std::string_view::npos) {
    std::string cipher = openssh_cipher(text);
    return !cipher.empty() && cipher != "none";
  }
  return text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos ||
         text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos;
}

PrivateKey decode_private_key(const SecretString& text, const std::optional<SecretString>& passphrase) {
  std::optional<SecretString> converted;
  const SecretString* input = &text;
  const SecretString* pass = passphrase ? &*passphrase : nullptr;
  if (is_ppk(text.view())) {
    converted = ppk_to_openssh(text.view(), passphrase);
    input = &*converted;
    pass = nullptr;  // the translation is not encrypted
  }
  ssh_key key = nullptr;
  const int rc = input->empty() ? SSH_ERROR
                                : ssh_pki_import_privkey_base64(input->c_str(), pass ? pass->c_str() : nullptr,
                                                                &no_passphrase, nullptr, &key);
  if (rc != SSH_OK || !key) {
    if (key_text_is_encrypted(text.view())) {
      if (!pass)
        throw KeyDecodeError(
            text::both("the key is encrypted and no passphrase was provided", "密钥已加密，但没有提供口令"));
      throw KeyDecodeError(text::both("wrong passphrase, or the key is damaged", "口令错误，或密钥已损坏"));
    }
    throw KeyDecodeError(text::both("not a private key in a supported format (OpenSSH, PKCS#8, PKCS#1, SEC1 or PuTTY)",
                                    "不是受支持格式（OpenSSH、PKCS#8、PKCS#1、SEC1 或 PuTTY）的私钥"));
  }
  return PrivateKey(key, &ssh_key_free);
}

PrivateKey attach_certificate(const PrivateKey& key, std::string_view cert_text) {
  if (!key) return nullptr;
  // "<type> <base64> [comment]" on the first line.
  cert_text = cert_text.substr(0, cert_text.find('\n'));
  auto space = cert_text.find(' ');
  if (space == std::string_view::npos) return nullptr;
  const std::string type(cert_text.substr(0, space));
  std::string_view rest = cert_text.substr(space + 1);
  const std::string b64(rest.substr(0, rest.find_first_of(" \r\t")));
  const ssh_keytypes_e cert_type = ssh_key_type_from_name(type.c_str());
  if (cert_type == SSH_KEYTYPE_UNKNOWN || b64.empty()) return nullptr;
  ssh_key cert = nullptr;
  if (ssh_pki_import_cert_base64(b64.c_str(), cert_type, &cert) != SSH_OK || !cert) return nullptr;
  ssh_key with_cert = ssh_key_dup(key.get());
  const bool ok = with_cert && ssh_pki_copy_cert_to_privkey(cert, with_cert) == SSH_OK;
  ssh_key_free(cert);
  if (!ok) {
    ssh_key_free(with_cert);
    return nullptr;
  }
  return PrivateKey(with_cert, &ssh_key_free);
}

std::string expand_tilde(std::string_view path) {
  if (path != "~" && !path.starts_with("~/")) return std::string(path);
  const char* home = std::getenv("HOME");
  if (!home) return std::string(path);
  std::string_view h(home);
  auto check = detail::utf8_check(reinterpret_cast<const std::uint8_t*>(h.data()), h.size());
  if (check.valid_up_to != h.size()) return std::string(path);
  if (path == "~") return std::string(h);
  return (std::filesystem::path(h) / std::filesystem::path(path.substr(2))).string();
}

std::string companion_cert_path(std::string_view key_path) { return std::string(key_path) + "-cert.pub"; }

}  // namespace quarrin::ssh

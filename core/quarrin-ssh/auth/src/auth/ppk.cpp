// PuTTY private-key files (versions 2 and 3), read into the OpenSSH private-key format that libssh
// decodes. PuTTY's own layout:
//
//   PuTTY-User-Key-File-<2|3>: <algorithm>
//   Encryption: none | aes256-cbc
//   Comment: <text>
//   Public-Lines: <n>            followed by n lines of Base64: the SSH public key blob
//   Key-Derivation: Argon2id     (version 3, encrypted only; also Argon2-Memory, -Passes,
//   ...                           -Parallelism and -Salt)
//   Private-Lines: <m>           followed by m lines of Base64: the private fields, encrypted
//   Private-MAC: <hex>           over algorithm, encryption, comment, public and private blobs
//
// Version 2 derives the AES key from SHA-1 of the passphrase (zero IV) and MACs with HMAC-SHA-1;
// version 3 derives key, IV and MAC key with Argon2 and MACs with HMAC-SHA-256.
#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "auth/ppk.hpp"
#include "quarrin/base/person_text.hpp"
#include "auth/secret_bytes.hpp"
#include "quarrin/ssh/private_key.hpp"

namespace quarrin::ssh {
namespace {

using detail::SecretBytes;

[[noreturn]] void malformed(std::string_view what) {
  throw KeyDecodeError(text::both("malformed PuTTY key file: ", "PuTTY 密钥文件格式有误：") + std::string(what));
}

// --- Text of the file ----------------------------------------------------------------------------

struct PpkFile {
  int version = 0;
  std::string algorithm;
  std::string encryption;
  std::string comment;
  std::string public_b64;
  // Encrypted or not, the private fields. It grows line by line: every buffer it outgrows is
  // wiped, as is the last one.
  SecretString private_b64;
  std::string key_derivation;
  std::string argon2_memory, argon2_passes, argon2_parallelism, argon2_salt;
  std::string mac_hex;
};

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::optional<unsigned> parse_count(std::string_view s) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

PpkFile parse_file(std::string_view text) {
  constexpr std::string_view kMagic = "PuTTY-User-Key-File-";
  auto lines = split_lines(text);
  if (lines.empty() || !lines[0].starts_with(kMagic)) malformed("no PuTTY header");
  PpkFile f;
  std::string_view head = lines[0].substr(kMagic.size());
  auto colon = head.find(": ");
  if (colon == std::string_view::npos) malformed("bad header line");
  std::string_view version = head.substr(0, colon);
  if (version == "2")
    f.version = 2;
  else if (version == "3")
    f.version = 3;
  else
    throw KeyDecodeError(text::both(fmt::format("unsupported PuTTY key file version {}", version),
                                    fmt::format("不支持的 PuTTY 密钥文件版本 {}", version)));
  f.algorithm = std::string(head.substr(colon + 2));

  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.empty()) continue;
    auto c = line.find(": ");
    if (c == std::string_view::npos) malformed("a line without a field name");
    std::string_view name = line.substr(0, c);
    std::string_view value = line.substr(c + 2);
    if (name == "Public-Lines" || name == "Private-Lines") {
      auto n = parse_count(value);
      if (!n || *n > lines.size() - i - 1) malformed("line count beyond the end of the file");
      for (unsigned k = 0; k < *n; ++k) {
        if (name == "Public-Lines")
          f.public_b64 += lines[++i];
        else
          f.private_b64.append(lines[++i]);
      }
    } else if (name == "Encryption") {
      f.encryption = std::string(value);
    } else if (name == "Comment") {
      f.comment = std::string(value);
    } else if (name == "Private-MAC") {
      f.mac_hex = std::string(value);
    } else if (name == "Key-Derivation") {
      f.key_derivation = std::string(value);
    } else if (name == "Argon2-Memory") {
      f.argon2_memory = std::string(value);
    } else if (name == "Argon2-Passes") {
      f.argon2_passes = std::string(value);
    } else if (name == "Argon2-Parallelism") {
      f.argon2_parallelism = std::string(value);
    } else if (name == "Argon2-Salt") {
      f.argon2_salt = std::string(value);
    }
  }
  if (f.public_b64.empty() || f.private_b64.empty()) malformed("public or private lines missing");
  if (f.mac_hex.empty()) malformed("Private-MAC missing");
  if (f.encryption != "none" && f.encryption != "aes256-cbc")
    throw KeyDecodeError(text::both(fmt::format("unsupported PuTTY key encryption '{}'", f.encryption),
                                    fmt::format("不支持的 PuTTY 密钥加密方式“{}”", f.encryption)));
  return f;
}

// --- Encodings -----------------------------------------------------------------------------------

SecretBytes base64_decode(std::string_view b64) {
  if (b64.size() % 4 != 0) malformed("bad Base64");
  SecretBytes out(b64.size() / 4 * 3);
  if (b64.empty()) return out;
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) malformed("bad Base64");
  std::size_t len = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (b64.ends_with("=="))
    len -= 2;
  else if (b64.ends_with("="))
    len -= 1;
  out.resize(len);
  return out;
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, v, 16);
    if (ec != std::errc() || end != hex.data() + 2 * i + 2) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(v);
  }
  return out;
}

// Reads SSH wire strings (uint32 length, bytes) from a blob.
class WireReader {
 public:
  WireReader(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  std::string_view string() {
    if (n_ - at_ < 4) malformed("truncated key blob");
    std::uint32_t len = (std::uint32_t(p_[at_]) << 24) | (std::uint32_t(p_[at_ + 1]) << 16) |
                        (std::uint32_t(p_[at_ + 2]) << 8) | std::uint32_t(p_[at_ + 3]);
    at_ += 4;
    if (len > n_ - at_) malformed("truncated key blob");
    std::string_view s(reinterpret_cast<const char*>(p_ + at_), len);
    at_ += len;
    return s;
  }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t at_ = 0;
};

void put_u32(SecretBytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_string(SecretBytes& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// --- Keys of the two versions --------------------------------------------------------------------

struct Keys {
  std::array<std::uint8_t, 32> cipher_key{};
  std::array<std::uint8_t, 16> iv{};
  SecretBytes mac_key;
  ~Keys() {
    secure_wipe(cipher_key.data(), cipher_key.size());
    secure_wipe(iv.data(), iv.size());
  }
};

void sha1_of(std::initializer_list<std::string_view> parts, std::uint8_t* out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  for (auto p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, out, &len);
  EVP_MD_CTX_free(ctx);
}

void v2_keys(const PpkFile& f, std::string_view passphrase, Keys& k) {
  using namespace std::string_view_literals;
  if (f.encryption != "none") {
    std::array<std::uint8_t, 40> both{};
    sha1_of({"\0\0\0\0"sv, passphrase}, both.data());
    sha1_of({"\0\0\0\1"sv, passphrase}, both.data() + 20);
    std::memcpy(k.cipher_key.data(), both.data(), 32);
    secure_wipe(both.data(), both.size());
  }
  k.mac_key.resize(20);
  sha1_of({"putty-private-key-file-mac-key"sv, f.encryption != "none" ? passphrase : ""sv}, k.mac_key.data());
}

std::uint32_t argon2_param(const std::string& text, std::uint32_t max, std::string_view name) {
  auto v = parse_count(text);
  if (!v || *v == 0 || *v > max) malformed(fmt::format("bad {}", name));
  return *v;
}

void v3_keys(const PpkFile& f, std::string_view passphrase, Keys& k) {
  if (f.encryption == "none") return;  // the MAC key is empty
  argon2_type type;
  if (f.key_derivation == "Argon2id")
    type = Argon2_id;
  else if (f.key_derivation == "Argon2i")
    type = Argon2_i;
  else if (f.key_derivation == "Argon2d")
    type = Argon2_d;
  else
    throw KeyDecodeError(text::both(fmt::format("unsupported PuTTY key derivation '{}'", f.key_derivation),
                                    fmt::format("不支持的 PuTTY 密钥派生方式“{}”", f.key_derivation)));
  // Bounds keep a hostile file from tying up the daemon; PuTTY's defaults are far below them.
  const std::uint32_t memory = argon2_param(f.argon2_memory, 1u << 20, "Argon2-Memory");  // KiB: 1 GiB
  const std::uint32_t passes = argon2_param(f.argon2_passes, 1000, "Argon2-Passes");
  const std::uint32_t lanes = argon2_param(f.argon2_parallelism, 64, "Argon2-Parallelism");
  auto salt = hex_decode(f.argon2_salt);
  if (!salt) malformed("bad Argon2-Salt");
  SecretBytes out(80);
  int rc = argon2_hash(passes, memory, lanes, passphrase.data(), passphrase.size(), salt->data(), salt->size(),
                       out.data(), out.size(), nullptr, 0, type, ARGON2_VERSION_13);
  if (rc != ARGON2_OK) throw KeyDecodeError(text::both("Argon2 failed: ", "Argon2 失败：") + argon2_error_message(rc));
  std::memcpy(k.cipher_key.data(), out.data(), 32);
  std::memcpy(k.iv.data(), out.data() + 32, 16);
  k.mac_key.assign(out.begin() + 48, out.end());
}

void aes256_cbc_decrypt(const Keys& k, SecretBytes& data) {
  if (data.size() % 16 != 0) malformed("encrypted part not a whole number of blocks");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  SecretBytes plain(data.size() + 16);
  int n1 = 0, n2 = 0;
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, k.cipher_key.data(), k.iv.data()) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_DecryptUpdate(ctx, plain.data(), &n1, data.data(), static_cast<int>(data.size())) == 1 &&
            EVP_DecryptFinal_ex(ctx, plain.data() + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw KeyDecodeError(text::both("cannot decrypt the PuTTY key", "无法解密 PuTTY 密钥"));
  plain.resize(static_cast<std::size_t>(n1 + n2));
  data.swap(plain);
}

void check_mac(const PpkFile& f, const Keys& k, const SecretBytes& public_blob, const SecretBytes& private_blob) {
  SecretBytes data;
  data.reserve(64 + f.algorithm.size() + f.comment.size() + public_blob.size() + private_blob.size());
  put_string(data, f.algorithm);
  put_string(data, f.encryption);
  put_string(data, f.comment);
  put_string(data, detail::as_text(public_blob));
  put_string(data, detail::as_text(private_blob));
  const EVP_MD* md = f.version == 2 ? EVP_sha1() : EVP_sha256();
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned mac_len = 0;
  static const std::uint8_t kNoKey = 0;
  const void* key = k.mac_key.empty() ? &kNoKey : static_cast<const void*>(k.mac_key.data());
  if (!HMAC(md, key, static_cast<int>(k.mac_key.size()), data.data(), data.size(), mac.data(), &mac_len))
    throw KeyDecodeError(text::both("cannot compute the PuTTY key MAC", "无法计算 PuTTY 密钥的 MAC"));
  auto want = hex_decode(f.mac_hex);
  if (!want || want->size() != mac_len || CRYPTO_memcmp(want->data(), mac.data(), mac_len) != 0) {
    if (f.encryption != "none")
      throw KeyDecodeError(
          text::both("wrong passphrase, or the PuTTY key file is damaged", "口令错误，或 PuTTY 密钥文件已损坏"));
    throw KeyDecodeError(
        text::both("the PuTTY key file is damaged (its MAC does not match)", "PuTTY 密钥文件已损坏（其 MAC 不符）"));
  }
}

// --- The OpenSSH private-key format --------------------------------------------------------------

// The private fields of the OpenSSH format for this key, from PuTTY's public and private blobs.
void openssh_private_fields(const PpkFile& f, const SecretBytes& pub, const SecretBytes& priv, SecretBytes& out) {
  WireReader p(pub.data(), pub.size());
  WireReader s(priv.data(), priv.size());
  if (p.string() != f.algorithm) malformed("the public key is not of the named algorithm");
  if (f.algorithm == "ssh-rsa") {
    auto e = p.string();
    auto n = p.string();
    auto d = s.string();
    auto prime_p = s.string();
    auto prime_q = s.string();
    auto iqmp = s.string();
    put_string(out, f.algorithm);
    for (auto v : {n, e, d, iqmp, prime_p, prime_q}) put_string(out, v);
  } else if (f.algorithm == "ssh-ed25519") {
    auto pk = p.string();
    auto sk = s.string();
    if (pk.size() != 32 || sk.size() != 32) malformed("bad Ed25519 key");
    put_string(out, f.algorithm);
    put_string(out, pk);
    put_u32(out, 64);  // OpenSSH keeps the secret seed followed by the public key
    out.insert(out.end(), sk.begin(), sk.end());
    out.insert(out.end(), pk.begin(), pk.end());
  } else if (f.algorithm.starts_with("ecdsa-sha2-")) {
    auto curve = p.string();
    auto point = p.string();
    auto d = s.string();
    put_string(out, f.algorithm);
    put_string(out, curve);
    put_string(out, point);
    put_string(out, d);
  } else {
    throw KeyDecodeError(text::both(fmt::format("unsupported PuTTY key algorithm '{}'", f.algorithm),
                                    fmt::format("不支持的 PuTTY 密钥算法“{}”", f.algorithm)));
  }
}

SecretString armour(const SecretBytes& blob) {
  SecretBytes b64(4 * ((blob.size() + 2) / 3) + 1);
  int n = EVP_EncodeBlock(b64.data(), blob.data(), static_cast<int>(blob.size()));
  SecretString out;
  out.append("-----BEGIN OPENSSH PRIVATE KEY-----\n");
  for (int at = 0; at < n; at += 70) {
    out.append(std::string_view(reinterpret_cast<const char*>(b64.data()) + at, std::min(70, n - at)));
    out.push_back('\n');
  }
  out.append("-----END OPENSSH PRIVATE KEY-----\n");
  return out;
}

}  // namespace

bool is_ppk(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\r' || text.front() == '\t'))
    text.remove_prefix(1);
  return text.starts_with("PuTTY-User-Key-File-");
}

SecretString ppk_to_openssh(std::string_view ppk_text, const std::optional<SecretString>& passphrase) {
  while (!ppk_text.empty() && !ppk_text.starts_with("PuTTY-")) ppk_text.remove_prefix(1);
  PpkFile f = parse_file(ppk_text);
  const bool encrypted = f.encryption != "none";
  if (encrypted && !passphrase)
    throw KeyDecodeError(
        text::both("the key is encrypted and no passphrase was provided", "密钥已加密，但没有提供口令"));
  const std::string_view pass = encrypted ? passphrase->view() : std::string_view();

  SecretBytes public_blob = base64_decode(f.public_b64);
  SecretBytes private_blob = base64_decode(f.private_b64.view());
  Keys keys;
  if (f.version == 2)
    v2_keys(f, pass, keys);
  else
    v3_keys(f, pass, keys);
  if (encrypted) aes256_cbc_decrypt(keys, private_blob);
  check_mac(f, keys, public_blob, private_blob);

  // openssh-key-v1, unencrypted, one key.
  SecretBytes section;
  std::uint32_t check = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check);
  put_u32(section, check);
  put_u32(section, check);
  openssh_private_fields(f, public_blob, private_blob, section);
  put_string(section, f.comment);
  for (std::uint8_t pad = 1; section.size() % 8 != 0; ++pad) section.push_back(pad);

  SecretBytes blob;
  constexpr std::string_view kMagic("openssh-key-v1\0", 15);
  blob.insert(blob.end(), kMagic.begin(), kMagic.end());
  put_string(blob, "none");
  put_string(blob, "none");
  put_string(blob, "");
  put_u32(blob, 1);
  put_string(blob, detail::as_text(public_blob));
  put_string(blob, detail::as_text(section));
  return armour(blob);
}

namespace detail {

bool ppk_is_encrypted(std::string_view text) {
  for (auto line : split_lines(text)) {
    if (line.starts_with("Encryption: ")) return line.substr(12) != "none";
  }
  return false;
}

}  // namespace detail
}  // namespace quarrin::ssh

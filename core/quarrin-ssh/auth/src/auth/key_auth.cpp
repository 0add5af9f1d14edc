// The key-file and managed-key methods: read and decode the key off the runtime's workers, offer
// its certificate first (key file only), then the key itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "auth/key_offer.hpp"
#include "auth/publickey.hpp"
#include "quarrin/base/log.hpp"
#include "quarrin/base/person_text.hpp"
#include "quarrin/protocol/models/hosts.hpp"
#include "quarrin/runtime/blocking.hpp"
#include "quarrin/ssh/auth.hpp"
#include "quarrin/ssh/connection.hpp"
#include "quarrin/ssh/credential_provider.hpp"
#include "quarrin/ssh/error.hpp"
#include "quarrin/ssh/hop_call.hpp"
#include "utf8.hpp"
#include "auth/login_failure.hpp"
#include "auth/auth_log.hpp"

namespace quarrin::ssh {
namespace {


using detail::login;
using detail::fail_login;
using detail::login_rejected;

// A private key file is a few kilobytes; anything this large is not one.
constexpr std::size_t kMaxKeyFile = 1 << 20;

// Blocking. Throws AuthFailed "failed reading private key '<path>': <error>".
SecretString read_key_file(const std::string& path) {
  // The checks below rely on this not returning: fail_login leaves by throwing, so nothing after a
  // failed open goes on to use the descriptor.
  auto failed = [&path](const text::PersonText& why) {
    fail_login(text::format_both(text::both("failed reading private key '{}': {}", "无法读取私钥“{}”：{}"), path, why));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) failed(person_io_reason(std::error_code(errno, std::system_category())));
  SecretString text;
  char buf[4096];
  int error = 0;
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved at once, because secure_wipe and close run before the error is reported and may
      // overwrite errno.
      error = errno;
      break;
    }
    if (n == 0) break;
    text.append(std::string_view(buf, static_cast<std::size_t>(n)));
    // The limit is tested after each append, so text can pass it by at most one buffer: it holds
    // no more than 1,048,576 + 4,096 bytes when the loop stops. A file of exactly 1 MiB is still
    // accepted.
    if (text.size() > kMaxKeyFile) break;
  }
  // The buffer still holds the last piece of the key. Wiping and closing come before the checks
  // below because those throw, which would skip both.
  secure_wipe(buf, sizeof buf);
  ::close(fd);
  if (error) failed(person_io_reason(std::error_code(error, std::system_category())));
  if (text.size() > kMaxKeyFile)
    failed(text::both("the file is too large to be a private key", "文件太大，不可能是私钥"));
  // valid_up_to is the length of the valid prefix, so any value short of the full size means that
  // a bad sequence starts there.
  auto check = detail::utf8_check(reinterpret_cast<const std::uint8_t*>(text.view().data()), text.size());
  if (check.valid_up_to != text.size())
    failed(text::both("the file is not valid UTF-8 text", "文件不是有效的 UTF-8 文本"));
  return text;
}

// The key with the certificate at `cert_path` attached; null when there is none that can be used.
// Blocking.
PrivateKey load_certificate(const std::string& cert_path, const PrivateKey& key) {
  struct stat st {};
  // A missing file is the usual case and gives null quietly, as do a directory and a file above 64
  // KiB. Testing for a regular file before opening also keeps the open from blocking on a named
  // pipe. stat follows symbolic links, so a link to a regular file counts.
  if (::stat(cert_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 64 * 1024) return nullptr;
  const int fd = ::open(cert_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::string text;
  char buf[4096];
  ssize_t n;
  // The size is tested again here because the file may have grown since stat. Once 64 KiB have
  // been gathered, the next piece read is dropped and the loop ends.
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 64 * 1024)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // n still holds the last read's result: 0 at the end of the file, negative on an error, in which
  // case the partial text is not used.
  if (n < 0) return nullptr;
  return attach_certificate(key, text);
}


// The type is read through hop_call, not directly in the calling coroutine. The closure holds its
// own reference, which keeps the key alive until it has run.
rt::awaitable<bool> is_rsa(HopConnection& conn, PrivateKey key) {
  auto ask = [key = std::move(key)] { return ssh_key_type(key.get()) == SSH_KEYTYPE_RSA; };
  co_return co_await hop_call(conn.hop(), std::move(ask));
}

// One signed request with `key`, an RSA one with the hash `rsa_hash`.
rt::awaitable<detail::PublickeyReply> offer(HopConnection& conn, PrivateKey key,
                                            std::optional<detail::RsaHash> rsa_hash) {
  std::string types = detail::accepted_types(rsa_hash);
  // The closure shares ownership of the key, so the key lives as long as the exchange may call it.
  // The null username makes libssh use the one already set on the session.
  auto call = [key = std::move(key)](ssh_session s) { return ssh_userauth_publickey(s, nullptr, key.get()); };
  co_return co_await detail::publickey_exchange(conn, std::move(types), std::move(call), rsa_hash);
}

// The hashes an RSA key is offered with, in order: the one the server announced, else by profile.
rt::awaitable<std::vector<detail::RsaHash>> rsa_hash_choices(HopConnection& conn, const protocol::Host& host) {
  using detail::RsaHash;
  // An announced hash is the only choice. Without one, the Legacy profile gives three, with SHA-1
  // last, and the others give SHA-512 then SHA-256, never SHA-1. The list is not empty in any
  // case, and callers rely on that when they take front().
  if (auto announced = co_await detail::server_rsa_hash(conn)) co_return std::vector<RsaHash>{*announced};
  if (host.crypto_profile == protocol::CryptoProfile::Legacy)
    co_return std::vector<RsaHash>{RsaHash::Sha256, RsaHash::Sha512, RsaHash::Sha1};
  co_return std::vector<RsaHash>{RsaHash::Sha512, RsaHash::Sha256};
}

}  // namespace

// Decoding runs on the blocking pool. A KeyDecodeError becomes a login failure reading "<context>:
// <reason>"; another unexpected exception becomes an internal error, so that it is not mistaken
// for a bad key or passphrase.
rt::awaitable<PrivateKey> decode_secret_key_blocking(SecretString text, std::optional<SecretString> passphrase,
                                                     text::PersonText context) {
  // The text and passphrase are wiped on the pool thread, with the job.
  auto job = [text = std::move(text), passphrase = std::move(passphrase), context]() -> PrivateKey {
    try {
      return decode_private_key(text, passphrase);
    } catch (const KeyDecodeError& e) {
      fail_login(context + ": " + e.why());
    }
  };
  std::optional<std::string> panicked;
  try {
    co_return co_await rt::spawn_blocking(std::move(job));
  } catch (const SshException&) {
    throw;
  } catch (const boost::system::system_error&) {
    // This handler must stay ahead of the std::exception one, which would also match system_error
    // and report a cancelled wait as an internal error.
    throw;  // the wait itself was cancelled
  } catch (const std::exception& e) {
    panicked = e.what();
  }
  throw SshException(
      SshError::internal(text::both("private key decode task panicked: ", "私钥解码任务异常终止：") + *panicked));
}

// Makes one signed request per hash until the server accepts one, and throws if none is accepted.
// An RSA key under the Legacy profile with no announced hash can take three requests: SHA-256,
// SHA-512, SHA-1.
rt::awaitable<void> authenticate_private_key(HopConnection& conn, PrivateKey key, const protocol::Host& host) {
  std::vector<std::optional<detail::RsaHash>> attempts;
  const bool rsa = co_await is_rsa(conn, key);
  if (!rsa) {
    // A key that is not RSA has no hash to choose; the single empty entry makes the loop below run
    // exactly once.
    attempts.emplace_back(std::nullopt);
  } else {
    const std::vector<detail::RsaHash> choices = co_await rsa_hash_choices(conn, host);
    attempts.assign(choices.begin(), choices.end());
  }
  for (const auto& hash : attempts) {
    detail::PublickeyReply reply = co_await offer(conn, key, hash);
    if (reply.rc == SSH_AUTH_SUCCESS) co_return;
    // An error ends the login at once, leaving the remaining hashes untried. Any other result
    // short of success moves on to the next hash.
    if (reply.rc == SSH_AUTH_ERROR) fail_login(text::both("publickey auth error: ", "公钥认证出错：") + reply.error);
  }
  fail_login(login_rejected("public key", "公钥", login(host)));
}

namespace detail {

rt::awaitable<SecretString> read_private_key(std::string path) {
  auto reading = [path = std::move(path)] { return read_key_file(path); };
  co_return co_await rt::spawn_blocking(std::move(reading));
}

// Asks without signing, so the private key need not be decoded. Gives nullopt when no public key
// could be loaded, otherwise whether the server would take it; an error in the exchange throws.
rt::awaitable<std::optional<bool>> server_takes_public_key(HopConnection& conn, const protocol::Host& host,
                                                           std::string path) {
  auto loading = [path = std::move(path)]() -> PrivateKey {
    // For "/k/id" this tries "/k/id.pub" and then "/k/id" itself. A candidate that is missing, too
    // large or cannot be imported is passed over, not reported.
    for (const std::string& from : {path + ".pub", path}) {
      struct stat st {};
      if (::stat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 64 * 1024) continue;
      ssh_key k = nullptr;
      if (ssh_pki_import_pubkey_file(from.c_str(), &k) == SSH_OK && k) return PrivateKey(k, &ssh_key_free);
    }
    return nullptr;
  };
  PrivateKey public_key = co_await rt::spawn_blocking(std::move(loading));
  if (!public_key) co_return std::nullopt;
  // Only the first choice is asked about, so a false answer for an RSA key speaks for that hash
  // alone: with none announced, SHA-256 under Legacy and SHA-512 otherwise.
  std::optional<RsaHash> hash;
  if (co_await is_rsa(conn, public_key)) hash = (co_await rsa_hash_choices(conn, host)).front();
  auto call = [key = std::move(public_key)](ssh_session s) {
    return ssh_userauth_try_publickey(s, nullptr, key.get());
  };
  const PublickeyReply reply = co_await publickey_exchange(conn, accepted_types(hash), std::move(call), hash);
  if (reply.rc == SSH_AUTH_ERROR) fail_login(text::both("publickey auth error: ", "公钥认证出错：") + reply.error);
  co_return reply.rc == SSH_AUTH_SUCCESS;
}

// Tries the certificate once if a usable one lies beside the key, then falls back to the plain
// key. A rejected or failed certificate request is only logged, so the outcome then rests on
// authenticate_private_key.
rt::awaitable<void> offer_key_with_certificate(HopConnection& conn, PrivateKey key, const std::string& path,
                                               const protocol::Host& host) {
  const std::string cert_path = companion_cert_path(path);
  // The key is copied into the closure, not moved, because the plain key is needed again below.
  auto loading = [cert_path, key] { return load_certificate(cert_path, key); };
  PrivateKey certified = co_await rt::spawn_blocking(std::move(loading));
  if (certified) {
    // The certificate goes with the first hash the plain key would be offered with.
    std::optional<RsaHash> hash;
    const bool rsa = co_await is_rsa(conn, key);
    if (rsa) {
      const std::vector<RsaHash> choices = co_await rsa_hash_choices(conn, host);
      hash = choices.front();
    }
    PublickeyReply reply = co_await offer(conn, std::move(certified), hash);
    if (reply.rc == SSH_AUTH_SUCCESS) co_return;
    if (reply.rc == SSH_AUTH_ERROR) {
      auth_log()->debug("OpenSSH certificate auth error, falling back to plain public key cert={} error={}", cert_path,
                        reply.error.english());
    } else {
      auth_log()->debug("OpenSSH certificate auth rejected, falling back to plain public key cert={}", cert_path);
    }
  }
  co_await authenticate_private_key(conn, std::move(key), host);
}

}  // namespace detail

rt::awaitable<void> auth_key_file(HopConnection& conn, const protocol::Host& host, CredentialProvider& credentials) {
  if (!host.key_path) {
    fail_login(text::both(fmt::format("host '{}' uses key_file auth but key_path is not set", host.name),
                          fmt::format("主机“{}”使用密钥文件认证，但未设置 key_path", host.name)));
  }
  const std::string path = expand_tilde(*host.key_path);
  // The file is read before fetch_secret is called, so an unreadable key is reported ahead of any
  // credential failure.
  SecretString text = co_await detail::read_private_key(path);

  std::optional<SecretString> passphrase;
  if (host.keychain_ref) {
    std::optional<SshError> failure;
    try {
      protocol::CredentialSecret record = co_await fetch_secret(credentials, *host.keychain_ref);
      // The passphrase field wins when both are set; a record with only a password has that used
      // as the passphrase. With neither, the key is decoded without one.
      if (record.passphrase)
        passphrase = std::move(*record.passphrase);
      else if (record.password)
        passphrase = std::move(*record.password);
    } catch (const SshException& e) {
      failure = e.error();
    }
    // An unavailable keyring means no passphrase: an unencrypted key still works.
    if (failure && failure->kind() != SshError::Kind::KeychainUnavailable) throw SshException(*failure);
  }

  PrivateKey key = co_await decode_secret_key_blocking(
      std::move(text), std::move(passphrase),
      text::both(fmt::format("failed decoding private key '{}'", path), fmt::format("无法解码私钥“{}”", path)));
  co_await detail::offer_key_with_certificate(conn, std::move(key), path, host);
}

// The key itself comes from the credential record, so a failed fetch, an unavailable keychain
// included, ends the login here, unlike in auth_key_file. No certificate is looked for, and a
// password in the record is not used as a passphrase.
rt::awaitable<void> auth_key_managed(HopConnection& conn, const protocol::Host& host, CredentialProvider& credentials) {
  if (!host.keychain_ref) {
    fail_login(text::both(fmt::format("host '{}' uses key_managed auth but has no keychain_ref", host.name),
                          fmt::format("主机“{}”使用托管密钥认证，但没有 keychain_ref", host.name)));
  }
  // Declared outside the block so that the key text and passphrase outlive the record they are
  // moved from.
  SecretString text;
  std::optional<SecretString> passphrase;
  {
    protocol::CredentialSecret record = co_await fetch_secret(credentials, *host.keychain_ref);
    if (!record.private_key_pem) {
      fail_login(text::both(
          fmt::format("keychain entry '{}' for host '{}' has no private_key_pem", *host.keychain_ref, host.name),
          fmt::format("主机“{}”的密钥环条目“{}”中没有 private_key_pem", host.name, *host.keychain_ref)));
    }
    text = std::move(*record.private_key_pem);
    if (record.passphrase) passphrase = std::move(*record.passphrase);
  }  // the record is wiped here
  PrivateKey key = co_await decode_secret_key_blocking(
      std::move(text), std::move(passphrase), text::both("failed decoding managed private key", "无法解码托管私钥"));
  co_await authenticate_private_key(conn, std::move(key), host);
}

}  // namespace quarrin::ssh

#pragma once
// Server host keys: what a hop learned of the server's key, the verifier every handshake asks
// before any credential is sent, the daemon's record of accepted keys, and the question put to
// the operator on first contact or when a recorded key changed.
//
//   auto store = KnownHostsStore::open(data_dir / "known_hosts.json");
//   auto verifier = std::make_shared<KnownHostsVerifier>(store, approver);
//   bool ok = co_await verifier->verify("db.example", 22, key);
//
// An `SshException` thrown by a verifier counts as a rejection.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "quarrin/runtime/runtime.hpp"

namespace quarrin::ssh {

// "SHA256:" and the unpadded Base64 of the SHA-256 digest of a public key blob: OpenSSH's form.
std::string sha256_fingerprint(std::span<const std::uint8_t> key_blob);
// The same form for a digest computed elsewhere.
std::string fingerprint_of_sha256(std::span<const std::uint8_t> digest);

// The server's host key as the handshake saw it.
struct ServerHostKey {
  std::string algorithm;    // the key's type name, e.g. "ssh-ed25519", "ssh-rsa"
  std::string fingerprint;  // sha256_fingerprint of its public key blob
};

class HostKeyVerifier {
 public:
  virtual ~HostKeyVerifier() = default;
  // True accepts the key, false rejects it; an SshException rejects it as well. `host` is the
  // hop's host name exactly as its record holds it. Called from any connect task at once.
  virtual rt::awaitable<bool> verify(std::string host, std::uint16_t port, ServerHostKey key) = 0;
};

// One accepted key of the record.
struct KnownHostEntry {
  std::string algorithm;
  std::string fingerprint;
  friend bool operator==(const KnownHostEntry&, const KnownHostEntry&) = default;
};

// What the operator is asked. `recorded` is set when the server's key differs from the one on
// record (the key changed), and absent on first contact.
struct HostKeyQuestion {
  std::string host;
  std::uint16_t port = 22;
  std::string algorithm;
  std::string fingerprint;
  std::optional<KnownHostEntry> recorded;

  bool changed() const noexcept { return recorded.has_value(); }
  // The sentence shown to the operator.
  std::string message() const;
};

// The application's side of host-key decisions. The daemon core implements it with a reverse
// request to the attached application (see host_key_rpc.hpp for the request and its answer).
// Only an explicit acceptance counts: false, an exception, no application, no answer in time
// are all refusals.
class HostKeyApprover {
 public:
  virtual ~HostKeyApprover() = default;
  virtual rt::awaitable<bool> approve_host_key(HostKeyQuestion question) = 0;
};

// The daemon's persistent record of accepted server keys: one entry per (host, port), host
// compared exactly as given. Kept as a JSON file (mode 0600, written whole through a temporary
// file and a rename) in the daemon's data directory. Thread-safe.
class KnownHostsStore {
 public:
  // The store's file name in the data directory.
  static constexpr std::string_view kFileName = "known_hosts.json";

  // Loads `path`; a missing file is an empty store. Throws std::runtime_error when the file
  // cannot be read or is not a store this daemon wrote (it is never overwritten then).
  static std::shared_ptr<KnownHostsStore> open(std::filesystem::path path);
  // A store that lives in memory only (tests, and a daemon without a data directory).
  static std::shared_ptr<KnownHostsStore> in_memory();

  std::optional<KnownHostEntry> lookup(std::string_view host, std::uint16_t port) const;
  // Adds or replaces the entry and writes the file. Blocking (file I/O): call it from a
  // blocking thread. Throws std::runtime_error when the file cannot be written; the entry is
  // then not kept.
  void record(std::string_view host, std::uint16_t port, KnownHostEntry entry);
  std::size_t size() const;
  const std::filesystem::path& path() const noexcept { return path_; }

  explicit KnownHostsStore(std::filesystem::path path) : path_(std::move(path)) {}

 private:
  void save_locked(const std::map<std::pair<std::string, std::uint16_t>, KnownHostEntry>& entries) const;

  std::filesystem::path path_;  // empty: in memory only
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::uint16_t>, KnownHostEntry> entries_;
};

// Accepts a key that matches the record for (host, port); otherwise asks the approver, and on
// acceptance records the key (first contact) or replaces the entry (changed key). Questions for
// the same (host, port) are asked one at a time, and a later one finds what the earlier answer
// recorded.
class KnownHostsVerifier final : public HostKeyVerifier {
 public:
  KnownHostsVerifier(std::shared_ptr<KnownHostsStore> store, std::shared_ptr<HostKeyApprover> approver);
  ~KnownHostsVerifier() override;
  rt::awaitable<bool> verify(std::string host, std::uint16_t port, ServerHostKey key) override;

 private:
  struct Questions;
  std::shared_ptr<KnownHostsStore> store_;
  std::shared_ptr<HostKeyApprover> approver_;
  std::shared_ptr<Questions> questions_;
};

}  // namespace quarrin::ssh

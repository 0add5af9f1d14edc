// Which secrets leave this device sealed, with which time, how sealed records are kept so that an
// unchanged secret gives an unchanged record, and which peer records are opened into the keyring.
#include <openssl/sha.h>

#include <algorithm>

#include "quarrin/app/async/async.hpp"
#include "quarrin/app/support/constants.hpp"
#include "quarrin/app/sync/sync_manager.hpp"
#include "quarrin/app/records/launch_specs.hpp"

namespace quarrin::app {


namespace {

// References that never travel: none, the MCP token's account, the passphrase's own account.
bool never_travels(std::string_view ref) {
  // Trimming comes first, so a reference of blanks counts as none and a padded account name still
  // matches its constant.
  const std::string t = app::trimmed(ref);
  return t.empty() || t == QuarrinConstants::kKeyringMcpTokenAccount ||
         t == QuarrinConstants::kKeyringSyncPassphraseAccount;
}

// The digest covers both passphrase and secret, so a change to either misses the cached record.
// The NUL between them keeps "ab" + "c" apart from "a" + "bc". The result is raw digest bytes, not
// hex text, and the joined plaintext is wiped before returning.
std::string fingerprint_of(const SecretString& passphrase, const SecretString& secret_json) {
  std::string input(passphrase.view());
  input.push_back('\0');
  input.append(secret_json.view());
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(),
         reinterpret_cast<unsigned char*>(digest.data()));
  SyncCredentialCrypto::secure_wipe(input);
  return digest;
}

}  // namespace

// Gathers one time per reference, seals on the background executor, then takes the resulting cache
// and times back into the members. A secret that cannot be read or sealed is left out without
// failing the export.
awaitable<std::vector<SyncEncryptedCredentialRecord>> FolderSyncManager::export_local_encrypted_credentials(
    std::vector<HostItem> hosts, std::vector<protocol::BrisleP2pNodeConfig> nodes, SecretString passphrase) {
  std::map<std::string, std::int64_t> times;
  auto bump = [&](const std::string& key, std::int64_t t) {
    // Several hosts and nodes may share a reference, so the newest time wins, the recorded one
    // included: a host at 100, a node at 250 and a recorded 180 give 250.
    auto known = local_credential_updated_at_.find(key);
    std::int64_t& slot = times.try_emplace(key, 0).first->second;
    slot = std::max({slot, t, known == local_credential_updated_at_.end() ? std::int64_t{0} : known->second});
  };
  for (const auto& host : hosts) {
    if (!host.keychain_ref || never_travels(*host.keychain_ref)) continue;
    bump(*host.keychain_ref, host.updated_at);
  }
  for (const auto& node : nodes) {
    if (!node.has_access_key && !node.keychain_ref) continue;
    std::string ref = node.keychain_ref ? app::trimmed(*node.keychain_ref) : std::string();
    // A node with an access key but a blank reference falls back to a name derived from its id.
    if (ref.empty()) ref = std::string(QuarrinConstants::kBrisleP2pSecretPrefix) + node.id;
    if (never_travels(ref)) continue;
    bump(ref, node.updated_at);
  }
  if (times.empty()) co_return std::vector<SyncEncryptedCredentialRecord>{};

  struct Result {
    std::vector<SyncEncryptedCredentialRecord> records;
    std::map<std::string, CachedCredential> cache;
  };
  // The job works on its own copies of the cache and times, so the members are not touched from
  // the background.
  auto work = [cache = encrypted_credential_cache_, times, keyring = services_.keyring, passphrase,
               now = now_ms()]() mutable {
    Result out;
    for (const auto& [ref, t] : times) {
      std::optional<CredentialSecret> secret;
      try {
        secret = keyring->fetch_credential(ref);
      } catch (const std::exception&) {
      }
      if (!secret) {
        // A failed fetch counts as a missing secret: its sealed record is forgotten, and the
        // secret is encrypted anew once it can be read again.
        cache.erase(ref);
        continue;
      }
      SecretString secret_json;
      try {
        secret_json = encode_credential_json(*secret);
      } catch (const std::exception&) {
        continue;
      }
      const std::string fingerprint = fingerprint_of(passphrase, secret_json);
      auto cached = cache.find(ref);
      if (cached != cache.end() && cached->second.fingerprint == fingerprint) {
        const std::int64_t wanted = std::max<std::int64_t>(t, 1);
        // With a cached time of 200, a wanted 300 reseals, while a wanted 150 sends the cached
        // record unchanged. Without a kept key the record goes out with its older time.
        if (cached->second.record.updated_at < wanted && cached->second.key) {
          // The time is sealed with the secret: a newer one needs a new seal, under the kept key.
          try {
            cached->second.record = SyncCredentialCrypto::reseal(*secret, ref, *cached->second.key, wanted);
          } catch (const std::exception&) {
            continue;
          }
        }
        out.records.push_back(cached->second.record);
        continue;
      }
      try {
        SyncSealingKey key;
        // A time of 0 or 1 means no real time is known, so the current one is sealed in. The loop
        // after the job records it, and the next export starts from that value.
        auto record = SyncCredentialCrypto::encrypt(*secret, ref, passphrase.view(), t > 1 ? t : now,
                                                    SyncCredentialCrypto::kDefaultIterations, &key);
        cache[ref] = CachedCredential{fingerprint, record, std::make_shared<const SyncSealingKey>(std::move(key))};
        out.records.push_back(std::move(record));
      } catch (const std::exception&) {
        // Left out of this envelope; the cache entry stays as it was.
      }
    }
    out.cache = std::move(cache);
    return out;
  };
  auto* exporting = &work;  // a pointer: see exchange_envelopes
  Result result = co_await on_background(*services_.background, [exporting] { return (*exporting)(); });
  encrypted_credential_cache_ = std::move(result.cache);
  bool changed = false;
  for (const auto& record : result.records) {
    auto& known = local_credential_updated_at_.try_emplace(record.ref_id, 0).first->second;
    // Recorded times only move forward here, and they are persisted only if at least one did.
    if (record.updated_at > known) {
      known = record.updated_at;
      changed = true;
    }
  }
  if (changed) persist_credential_timestamps();
  co_return std::move(result.records);
}

// Returns the counts of opened and skipped records. Records filtered out by reference, or no newer
// than the local secret, appear in neither.
awaitable<std::pair<std::int64_t, std::int64_t>> FolderSyncManager::import_peer_encrypted_credentials(
    std::vector<SyncEncryptedCredentialRecord> records, std::set<std::string> allowed_refs) {
  std::vector<SyncEncryptedCredentialRecord> kept;
  for (auto& record : records)
    if (!never_travels(record.ref_id) && allowed_refs.contains(record.ref_id)) kept.push_back(std::move(record));
  if (kept.empty()) co_return std::pair<std::int64_t, std::int64_t>{0, 0};
  // Without a passphrase nothing can be opened, so three eligible records return {0, 3}.
  if (!active_passphrase_ || active_passphrase_->empty())
    co_return std::pair<std::int64_t, std::int64_t>{0, static_cast<std::int64_t>(kept.size())};

  struct Result {
    std::int64_t decrypted = 0, skipped = 0;
    std::map<std::string, std::int64_t> times;
  };
  auto work = [kept = std::move(kept), keyring = services_.keyring, passphrase = *active_passphrase_,
               times = local_credential_updated_at_]() mutable {
    Result out;
    for (const auto& record : kept) {
      const auto known = times.find(record.ref_id);
      const std::int64_t local = known == times.end() ? 0 : known->second;
      std::optional<CredentialSecret> existing;
      try {
        existing = keyring->fetch_credential(record.ref_id);
      } catch (const std::exception&) {
      }
      // A tie keeps the local secret. If the keyring has none, the record is opened even when its
      // time is older than the recorded one.
      if (existing && local >= record.updated_at) continue;
      CredentialSecret secret;
      try {
        secret = SyncCredentialCrypto::decrypt(record, passphrase.view());
        // Saving shares the try with decrypting, so a failure in either leaves the recorded time
        // alone and a later import can try again.
        keyring->save_credential(secret, record.ref_id);
      } catch (const std::exception&) {
        ++out.skipped;
        continue;
      }
      // Updating inside the loop also settles duplicates: after a record at 300 is saved, one at
      // 250 for the same reference is passed over.
      times[record.ref_id] = std::max(record.updated_at, local);
      ++out.decrypted;
    }
    out.times = std::move(times);
    return out;
  };
  auto* importing = &work;
  Result result = co_await on_background(*services_.background, [importing] { return (*importing)(); });
  if (result.times != local_credential_updated_at_) {
    local_credential_updated_at_ = std::move(result.times);
    persist_credential_timestamps();
  }
  // The keyring has changed, so the next export finds no cached records and seals each secret
  // afresh.
  if (result.decrypted > 0) encrypted_credential_cache_.clear();
  co_return std::pair<std::int64_t, std::int64_t>{result.decrypted, result.skipped};
}

}  // namespace quarrin::app

/*
 * Verifies a signed hub manifest against trusted root keys and returns its parsed content. The
 * signature is checked over the raw payload text first, and check_payload parses and validates
 * that text only once a root has verified it. Failures leave as CryptoError, either an invalid
 * signature or a key error with a reason.
 */
#include "quarrin/peer/crypto/manifest.hpp"

#include <algorithm>
#include <set>

#include "manifest_payload.hpp"
#include "quarrin/base/text.hpp"
#include "quarrin/peer/crypto/identity.hpp"
#include "quarrin/peer/crypto/labels.hpp"
#include "quarrin/peer/crypto/primitives.hpp"

namespace quarrin::peer::crypto {
namespace {

std::int64_t manifest_time(const std::string& text, const char* field) {
  std::string reason;
  auto t = detail::parse_rfc3339_unix_seconds(text, reason);
  // The field name goes into the text, since both dates are read through this function.
  if (!t) throw CryptoError::key(std::string("invalid manifest ") + field + ": " + reason);
  return *t;
}

HubBootstrapManifest check_payload(const std::string& payload, std::uint64_t min_seq, std::int64_t now) {
  HubBootstrapManifest m;
  // The reader checks structure; the meaning of the values is checked below, and the first failing
  // rule sets the error.
  try {
    m = detail::read_manifest_payload(payload);
  } catch (const detail::PayloadError& e) {
    throw CryptoError::key(std::string("invalid manifest payload JSON: ") + e.what());
  }
  if (m.schema_version != 1) {
    throw CryptoError::key("unsupported manifest schema_version " + std::to_string(m.schema_version));
  }
  // An equal seq passes, so the manifest already in use can be read again: with min_seq 7, 7 is
  // accepted and 6 refused.
  if (m.seq < min_seq) {
    throw CryptoError::key("manifest rollback rejected: seq " + std::to_string(m.seq) + " < min_seq " +
                           std::to_string(min_seq));
  }
  const std::int64_t issued = manifest_time(m.issued_at, "issued_at");
  const std::int64_t expires = manifest_time(m.expires_at, "expires_at");
  if (issued >= expires) throw CryptoError::key("manifest expires_at must be strictly after issued_at");
  // The expiry second itself is already too late: with expires at 1000, 999 passes and 1000 does
  // not.
  if (now >= expires) throw CryptoError::key("manifest expired");
  if (!is_valid_ed25519_pubkey_hex(m.cluster_pubkey_hex)) {
    throw CryptoError::key("invalid cluster_pubkey_hex in manifest");
  }
  if (m.previous_cluster_pubkey_hex && !is_valid_ed25519_pubkey_hex(*m.previous_cluster_pubkey_hex)) {
    throw CryptoError::key("invalid previous_cluster_pubkey_hex in manifest");
  }
  using quarrin::text::is_blank;
  if (m.nodes.empty()) throw CryptoError::key("manifest must contain at least one valid node");
  // One node with a blank id or address refuses the whole manifest, with the same text as an empty
  // list; blank nodes are not skipped.
  for (const auto& n : m.nodes) {
    if (is_blank(n.id) || is_blank(n.signal_addr) || is_blank(n.relay_addr)) {
      throw CryptoError::key("manifest must contain at least one valid node");
    }
  }
  std::set<std::string_view> ids;
  for (const auto& n : m.nodes) {
    // Ids are compared trimmed, so "a" and " a" clash, while "a" and "A" remain distinct.
    if (!ids.insert(quarrin::text::trim(n.id)).second) {
      throw CryptoError::key("duplicate node id '" + n.id + "' in manifest");
    }
  }
  return m;
}

}  // namespace

std::vector<std::uint8_t> canonical_manifest_signing_bytes(std::string_view payload_json) {
  // Sized once and copied into: growing a vector by insert makes GCC 12 warn (-Warray-bounds) about
  // its own inlined copy.
  const std::string_view prefix = labels::kManifestSigningPrefix;
  // The payload follows the prefix byte for byte. Re-serializing the JSON, even with other
  // whitespace, would give different bytes and break the signature.
  std::vector<std::uint8_t> out(prefix.size() + payload_json.size());
  std::copy(prefix.begin(), prefix.end(), out.begin());
  std::copy(payload_json.begin(), payload_json.end(), out.begin() + static_cast<std::ptrdiff_t>(prefix.size()));
  return out;
}

HubBootstrapManifest verify_signed_hub_manifest_with_roots(const SignedHubManifest& manifest,
                                                           std::span<const std::string> trusted_root_keys_hex,
                                                           std::uint64_t min_seq, std::int64_t now_unix) {
  if (trusted_root_keys_hex.empty()) throw CryptoError::key("no trusted manifest root public keys");
  const auto signature = from_hex(quarrin::text::trim(manifest.signature_hex));
  // Trimmed text of 128 hex digits is needed; bad hex and a wrong length give the same error as a
  // failed check.
  if (!signature || signature->size() != 64) throw CryptoError::invalid_signature();
  const auto signed_bytes = canonical_manifest_signing_bytes(manifest.payload_json);
  std::optional<CryptoError> root_error;
  for (const auto& root_hex : trusted_root_keys_hex) {
    const auto root = parse_ed25519_pubkey_hex(root_hex);
    if (!root) {
      // A malformed root does not stop the search. The first such error is kept and thrown only if
      // no other root verifies, and then it takes precedence over the plain invalid-signature
      // error.
      if (!root_error) root_error = CryptoError::key(std::string(kInvalidPubkeyHexText));
      continue;
    }
    // The first root that verifies decides, whatever the payload then holds.
    if (ed25519_verify(*root, signed_bytes, *signature)) return check_payload(manifest.payload_json, min_seq, now_unix);
  }
  if (root_error) throw *root_error;
  throw CryptoError::invalid_signature();
}

HubBootstrapManifest verify_signed_hub_manifest(const SignedHubManifest& manifest, std::string_view root_key_hex,
                                                std::uint64_t min_seq, std::int64_t now_unix) {
  // The span needs std::string elements, so the view is copied into a one-element array that
  // outlives the call.
  const std::string roots[1] = {std::string(root_key_hex)};
  return verify_signed_hub_manifest_with_roots(manifest, roots, min_seq, now_unix);
}

}  // namespace quarrin::peer::crypto

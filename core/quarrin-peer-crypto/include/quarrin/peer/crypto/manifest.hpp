#pragma once
// Signed hub manifests: a cached list of hubs replaces the built-in one only after this check:
// an Ed25519 signature by a trusted root over the exact payload text, schema 1, a sequence number
// not below the last accepted one, a validity window around now, well-formed cluster keys and a
// usable node list without repeated ids. A pure function: storing the new minimum sequence after
// success is the caller's business.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/peer/crypto/error.hpp"

namespace quarrin::peer::crypto {

struct SignedHubManifest {
  std::string payload_json;   // exactly as signed
  std::string signature_hex;  // 64-byte Ed25519 signature
  std::string root_key_id;    // not consulted by the check
};

struct HubBootstrapNode {
  std::string id;
  std::string region;
  std::string label_zh;
  std::string label_en;
  std::string signal_addr;
  std::string relay_addr;
  std::optional<std::string> wss_url;
  std::uint32_t priority = 0;
};

struct HubBootstrapManifest {
  std::uint16_t schema_version = 0;
  std::uint64_t seq = 0;
  std::string issued_at;   // RFC 3339
  std::string expires_at;  // RFC 3339
  std::string cluster_pubkey_hex;
  std::optional<std::string> previous_cluster_pubkey_hex;
  std::vector<std::string> revoked_jti_hashes;  // passed through unchecked
  std::optional<std::string> realm_id;          // passed through unchecked
  std::vector<HubBootstrapNode> nodes;
};

// The bytes a manifest signature covers: the 20-byte signing prefix, then the payload unchanged.
std::vector<std::uint8_t> canonical_manifest_signing_bytes(std::string_view payload_json);

// Each refusal is a CryptoError: InvalidSignature, or KeyError with its reason ("manifest
// expired", "manifest rollback rejected: seq 4 < min_seq 5", …). The first root that verifies
// decides; with none, the first unparsable root's error, else InvalidSignature.
HubBootstrapManifest verify_signed_hub_manifest_with_roots(const SignedHubManifest& manifest,
                                                           std::span<const std::string> trusted_root_keys_hex,
                                                           std::uint64_t min_seq, std::int64_t now_unix);
HubBootstrapManifest verify_signed_hub_manifest(const SignedHubManifest& manifest, std::string_view root_key_hex,
                                                std::uint64_t min_seq, std::int64_t now_unix);

}  // namespace quarrin::peer::crypto

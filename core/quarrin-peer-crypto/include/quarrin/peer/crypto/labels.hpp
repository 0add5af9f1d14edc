#pragma once
// Every domain-separation label of the peer stack, in one place: the daemon, the application and
// every test double (hub, host) must use these exact bytes, or keys, envelopes and proofs stop
// matching. Each length is part of the format and is checked below; change a value only together
// with every peer that shares it.
#include <string_view>

namespace quarrin::peer::crypto::labels {

// Password-authenticated key exchange.
inline constexpr std::string_view kSpake2PasswordHash = "quarrin-peer/spake2/pw-hash";
inline constexpr std::string_view kSpake2ElementM = "quarrin-peer/spake2/blinding-M/v1";
inline constexpr std::string_view kSpake2ElementN = "quarrin-peer/spake2/blinding-N/v1";
inline constexpr std::string_view kSpake2HkdfSalt = "quarrin-peer/spake2/kdf";
inline constexpr std::string_view kSpake2HkdfInfo = "quarrin-peer/spake2/keys/v1";

// Signalling envelopes.
inline constexpr std::string_view kEnvelopeV1Aad = "qpeer/sv1";
inline constexpr std::string_view kEnvelopeV1HkdfSalt = "quarrin-peer/sv1/kdf";
inline constexpr std::string_view kEnvelopeV1HkdfInfo = "quarrin-peer/sv1/key/1";
inline constexpr std::string_view kEnvelopeV2RequestAad = "qpeer/sv2/c2s";
inline constexpr std::string_view kEnvelopeV2ReplyAad = "qpeer/sv2/s2c:";
inline constexpr std::string_view kEnvelopeV2SaltPrefix = "qpeer/sv2/salt:";
inline constexpr std::string_view kEnvelopeV2InfoRequest = "sv2/c2s1";
inline constexpr std::string_view kEnvelopeV2InfoReply = "sv2/s2c1";

// Code slots reached by a temporary code and password.
inline constexpr std::string_view kCodeArgon2SaltPrefix = "quarrin-peer/code/salt:";
inline constexpr std::string_view kCodeHkdfSalt = "quarrin-peer/code/hkdf-salt";
inline constexpr std::string_view kCodeInfoLookupTag = "quarrin-peer/code/tag";
inline constexpr std::string_view kCodeInfoSignalKey = "quarrin-peer/code/aeadkey";
inline constexpr std::string_view kCodeInfoSpake2 = "qpeer/code/spake";
inline constexpr std::string_view kCodeInfoSlotSeed = "quarrin-peer/code/sk";

// Code slots reached by a device id and its unattended passcode.
inline constexpr std::string_view kUnattendedArgon2SaltPrefix = "quarrin-peer/unattended/slt:";
inline constexpr std::string_view kUnattendedHkdfSalt = "quarrin-peer/unattended/kdf";
inline constexpr std::string_view kUnattendedInfoLookupTag = "quarrin-peer/unattended/tag/1";
inline constexpr std::string_view kUnattendedInfoSignalKey = "quarrin-peer/unattended/bundle/key";
inline constexpr std::string_view kUnattendedInfoSpake2 = "quarrin-peer/unattended/spake";
inline constexpr std::string_view kUnattendedInfoSlotSeed = "quarrin-peer/unattended/slot-sig";

// Direct dials with a temporary code and password (no hub, no memory-hard step).
inline constexpr std::string_view kDirectHkdfSalt = "quarrin-peer/direct/hkdfsalt";
inline constexpr std::string_view kDirectHkdfInfo = "qpeer/direct/pake";

// Slot proofs: the slot-action signature, the hub's micro proof of work, the claim's access-key MAC.
inline constexpr std::string_view kSlotActionPrefix = "quarrin-peer/slot-act";
inline constexpr std::string_view kMicroPowPrefix = "qpeer/micro-pow";
inline constexpr std::string_view kClaimHmacLabel = "qpeerclaim";

// Signed hub manifests.
inline constexpr std::string_view kManifestSigningPrefix = "quarrin-peer/hubs/v1";

// Ids of imported hub nodes that name none (hub_node_id.hpp); the daemon and the application agree.
inline constexpr std::string_view kHubNodeIdLabel = "quarrin-peer/hub-node-id/v1:";

// Pool keys of one-time-code targets: a digest, so that neither the code nor its password is
// ever part of a key.
inline constexpr std::string_view kPoolKeyCodeLabel = "quarrin-peer/pool-key:";

static_assert(kSpake2PasswordHash.size() == 27);
static_assert(kSpake2ElementM.size() == 33 && kSpake2ElementN.size() == 33 && kSpake2ElementM != kSpake2ElementN);
static_assert(kSpake2HkdfSalt.size() == 23);
static_assert(kSpake2HkdfInfo.size() == 27);
static_assert(kEnvelopeV1Aad.size() == 9);
static_assert(kEnvelopeV1HkdfSalt.size() == 20);
static_assert(kEnvelopeV1HkdfInfo.size() == 22);
static_assert(kEnvelopeV2RequestAad.size() == 13);
static_assert(kEnvelopeV2ReplyAad.size() == 14);
static_assert(kEnvelopeV2SaltPrefix.size() == 15);
static_assert(kEnvelopeV2InfoRequest.size() == 8 && kEnvelopeV2InfoReply.size() == 8 &&
              kEnvelopeV2InfoRequest != kEnvelopeV2InfoReply);
static_assert(kCodeArgon2SaltPrefix.size() == 23 && kCodeArgon2SaltPrefix.back() == ':');
static_assert(kCodeHkdfSalt.size() == 27);
static_assert(kCodeInfoLookupTag.size() == 21);
static_assert(kCodeInfoSignalKey.size() == 25);
static_assert(kCodeInfoSpake2.size() == 16);
static_assert(kCodeInfoSlotSeed.size() == 20);
static_assert(kUnattendedArgon2SaltPrefix.size() == 28 && kUnattendedArgon2SaltPrefix.back() == ':');
static_assert(kUnattendedHkdfSalt.size() == 27 && kUnattendedHkdfSalt != kCodeHkdfSalt);
static_assert(kUnattendedInfoLookupTag.size() == 29);
static_assert(kUnattendedInfoSignalKey.size() == 34);
static_assert(kUnattendedInfoSpake2.size() == 29);
static_assert(kUnattendedInfoSlotSeed.size() == 32);
static_assert(kDirectHkdfSalt.size() == 28);
static_assert(kDirectHkdfInfo.size() == 17);
static_assert(kHubNodeIdLabel.size() == 28 && kHubNodeIdLabel.back() == ':');
static_assert(kPoolKeyCodeLabel.size() == 22 && kPoolKeyCodeLabel.back() == ':');
static_assert(kSlotActionPrefix.size() == 21);
static_assert(kMicroPowPrefix.size() == 15);
static_assert(kClaimHmacLabel.size() == 10);
static_assert(kManifestSigningPrefix.size() == 20);

}  // namespace quarrin::peer::crypto::labels

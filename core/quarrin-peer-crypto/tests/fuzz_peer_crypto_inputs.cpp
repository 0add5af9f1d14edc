// Outside input the peer cryptography reads: PKCS#8 documents, manifest payloads and their dates,
// sealed envelopes and bundles, hex and Base64. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "manifest_payload.hpp"
#include "quarrin/peer/crypto/envelope.hpp"
#include "quarrin/peer/crypto/identity.hpp"
#include "quarrin/peer/crypto/manifest.hpp"
#include "quarrin/peer/crypto/primitives.hpp"
#include "quarrin/peer/crypto/slot_secrets.hpp"

using namespace quarrin::peer::crypto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView input(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  static const std::string kHubKey(64, 'a');
  try {
    switch (data[0] % 7) {
      case 0: (void)IdentityKeypair::from_pkcs8(input); break;
      case 1: (void)detail::read_manifest_payload(text); break;
      case 2: {
        std::string reason;
        (void)detail::parse_rfc3339_unix_seconds(text, reason);
        break;
      }
      case 3: (void)open_signaling_envelope(input, kHubKey); break;
      case 4: {
        SignalingV2ReplyKey key;
        (void)key.open_reply(input);
        break;
      }
      case 5: {
        BlindCodeSecrets secrets;
        (void)secrets.decrypt_signal_bundle(text);
        break;
      }
      case 6: {
        // A manifest whose signature cannot verify stops before the payload; the payload reader
        // has its own case above.
        const SignedHubManifest m{std::string(text), std::string(text.substr(0, 128)), {}};
        (void)verify_signed_hub_manifest(m, kHubKey, 1, 0);
        (void)from_hex(text);
        (void)parse_ed25519_pubkey_hex(text);
        break;
      }
    }
  } catch (const CryptoError&) {
  } catch (const detail::PayloadError&) {
  }
  return 0;
}

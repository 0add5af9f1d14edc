/*
 * Derives a stable hub id by hashing a label, the signal address and the server key, both
 * lower-cased so that letter case does not change the id.
 */
#include "quarrin/peer/crypto/hub_node_id.hpp"

#include "quarrin/base/text.hpp"
#include "quarrin/peer/crypto/labels.hpp"
#include "quarrin/peer/crypto/primitives.hpp"

namespace quarrin::peer::crypto {

std::string hub_node_id(std::string_view signal_addr, std::string_view server_pubkey_hex) {
  std::string material(labels::kHubNodeIdLabel);
  material += text::ascii_lower(signal_addr);
  // Marks where the address ends, so that "ab" + "c" and "a" + "bc" hash differently.
  material += '|';
  material += text::ascii_lower(server_pubkey_hex);
  const Digest32 digest = blake3_256(ByteView(reinterpret_cast<const std::uint8_t*>(material.data()), material.size()));
  // Eight digest bytes give 16 hex digits after the prefix.
  return "brp2p-" + to_hex(ByteView(digest.data(), 8));
}

}  // namespace quarrin::peer::crypto

// Outside bytes the peer link reads before QUIC or TLS: a peer's certificate, STUN answers and
// the datagram classes of the shared UDP socket.
#include <cstddef>
#include <cstdint>
#include <span>

#include "quarrin/lanthe/der.hpp"
#include "quarrin/lanthe/sidechannel.hpp"
#include "quarrin/lanthe/stun.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  (void)quarrin::lanthe::extract_ed25519_pubkey_from_cert(input);
  if (quarrin::lanthe::classify_datagram(input) == quarrin::lanthe::SideChannel::Punch)
    (void)quarrin::lanthe::read_punch_probe(input);
  quarrin::lanthe::StunTransactionId txid{};
  if (size >= 20) std::copy(data + 8, data + 20, txid.begin());
  try {
    (void)quarrin::lanthe::StunProber::parse_binding_response(input, txid);
  } catch (const std::exception&) {
  }
  return 0;
}

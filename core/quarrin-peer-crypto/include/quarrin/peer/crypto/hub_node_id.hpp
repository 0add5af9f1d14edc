#pragma once
// The id of an imported hub node that names none: "brp2p-" and the first 8 bytes, in lower-case
// hex, of BLAKE3 over the node-id label, the lower-cased signalling address, '|' and the
// lower-cased public key hex. One derivation for the daemon and the application: the access key
// the application keeps under "brisle-p2p:<id>" is found by the daemon under the same id.
#include <string>
#include <string_view>

namespace quarrin::peer::crypto {

std::string hub_node_id(std::string_view signal_addr, std::string_view server_pubkey_hex);

}  // namespace quarrin::peer::crypto

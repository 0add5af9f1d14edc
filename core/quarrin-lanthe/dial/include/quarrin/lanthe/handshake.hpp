#pragma once
// The channel-0 handshake every dialled link passes before the pool gets it, whatever its route:
// the client announces itself, checks the host's answer against the key its TLS layer saw and
// any pin, proves the shared secret with SPAKE2 and waits for the host's confirmation and
// verdict. `handshake_with_mode_fallback` wraps one exchange with one retry on a fresh link after
// a refusal and a fall back to a forward-only session when the host's policy refuses the mode.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "quarrin/base/secret.hpp"
#include "quarrin/lanthe/endpoint.hpp"
#include "quarrin/peer/crypto/identity.hpp"
#include "quarrin/peer/enums.hpp"
#include "quarrin/runtime/runtime.hpp"

namespace quarrin::lanthe {

struct HandshakeSettings {
  std::chrono::milliseconds message_wait{8'000};  // per channel-0 message
  std::chrono::milliseconds retry_pause{350};     // before the one retry after a refusal
  std::chrono::milliseconds fresh_link_wait{4'000};
};

struct CompletedSpakeHandshake {
  std::string session_id;  // canonical lower-case UUID; a fresh one when the host sent none
  peer::SessionMode granted_mode = peer::SessionMode::Control;
  std::string peer_device_id;
  peer::crypto::PublicKey peer_pubkey{};
  std::string peer_fingerprint;
  peer::OsKind peer_os = peer::OsKind::Unknown;
};

struct HandshakeInput {
  Identity identity;
  SecretString secret;  // the SPAKE2 password
  std::optional<std::string> expected_pin;
  std::optional<std::string> blind_lookup_tag_hex;
  std::optional<std::string> unattended_lookup_tag_hex;
  bool request_trust_pair = false;
};

// The session mode asked for first: the mode the operation needs. A view-only session refuses
// terminals, tunnels and files, so it is never asked for: View becomes Control.
peer::SessionMode first_requested_mode(peer::SessionMode wanted) noexcept;

// One exchange on `link` asking for `mode`; never closes the link. Fails with LantheError.
rt::awaitable<CompletedSpakeHandshake> run_spake2_client_handshake(LantheConnection& link, const HandshakeInput& input,
                                                                   peer::SessionMode mode,
                                                                   const HandshakeSettings& settings = {});

struct FallbackOptions {
  peer::SessionMode mode = peer::SessionMode::Control;  // asked for first (see first_requested_mode)
  bool allow_forward_fallback = true;
  bool retry_on_auth_refusal = false;
};

struct HandshakeOutcome {
  std::shared_ptr<LantheConnection> link;
  CompletedSpakeHandshake result;
};

// The handshake with the retry and the forward fallback; fresh links are opened through
// `endpoint` to `remote` with `connect_pin` and `path`. Every link but the returned one is closed
// ("retry_handshake", "retry_failed", "forward_fallback_failed").
rt::awaitable<HandshakeOutcome> handshake_with_mode_fallback(std::shared_ptr<LantheConnection> link,
                                                             LantheEndpoint endpoint, SocketAddress remote,
                                                             std::optional<std::string> connect_pin,
                                                             peer::ConnectionPath path, const HandshakeInput& input,
                                                             FallbackOptions options,
                                                             const HandshakeSettings& settings = {});

}  // namespace quarrin::lanthe

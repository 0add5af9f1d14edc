#include "quarrin/lanthe/dial.hpp"

#include "quarrin/peer/crypto/slot_secrets.hpp"

namespace quarrin::lanthe {

namespace {

bool blank(std::string_view s) {
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

[[noreturn]] void hub_route_unavailable(const LantheServerNode& node) {
  throw LantheError::signaling("dialing through the Sorvane hub 「" + effective_display_name(node) +
                               "」 is not part of this quarrin-core build");
}

// The direct leg of an unattended device: the host that answers must prove the device id asked for.
rt::awaitable<EstablishedLantheSession> direct_device_leg(const UnattendedDeviceTarget& target,
                                                          const LantheDialRequest& request, DialSettings settings) {
  DirectDialParams params;
  params.address = *target.direct_addr;
  params.code = target.passcode;
  params.passcode = true;
  params.pin = target.pinned_fingerprint;
  params.identity = request.client_identity;
  params.on_stage = request.on_stage;
  params.request_trust_pair = target.request_trust_pair;
  params.mode = request.session_mode;
  EstablishedLantheSession session = co_await dial_direct_session(std::move(params), settings);
  if (session.peer_device_id != target.device_id) {
    if (session.endpoint) session.endpoint->close("device_id_mismatch");
    const std::string proved = session.peer_device_id;
    throw LantheError::auth_failed("direct peer Ed25519 key belongs to DeviceId " + proved + ", expected " +
                                   target.device_id);
  }
  co_return session;
}

}  // namespace

rt::awaitable<EstablishedLantheSession> dial_lanthe_session(LantheDialRequest request, DialSettings settings) {
  if (const auto* device = std::get_if<UnattendedDeviceTarget>(&request.target)) {
    try {
      (void)peer::crypto::validate_unattended_passcode(device->passcode.view());
    } catch (const peer::crypto::CryptoError& e) {
      throw LantheError::auth_failed(e.what());
    }
    const bool has_direct = device->direct_addr && !blank(*device->direct_addr);
    if (!request.node) {
      if (!has_direct) throw LantheError::not_configured();
      co_return co_await direct_device_leg(*device, request, settings);
    }
    if (has_direct) {
      // Until the hub leg exists, the direct leg alone: its error is the dial's.
      co_return co_await direct_device_leg(*device, request, settings);
    }
    hub_route_unavailable(*request.node);
  }
  if (std::holds_alternative<EphemeralCodeTarget>(request.target)) {
    if (!request.node) throw LantheError::not_configured();
    hub_route_unavailable(*request.node);
  }
  const auto& direct = std::get<DirectAddrTarget>(request.target);
  DirectDialParams params;
  params.address = direct.addr;
  params.code = direct.secret;
  params.password = direct.password;
  // A target marked unattended without a password is a passcode, even one that looks like a code.
  params.passcode = direct.unattended && !direct.password;
  params.pin = direct.pinned_fingerprint;
  params.identity = request.client_identity;
  params.on_stage = request.on_stage;
  params.request_trust_pair = direct.request_trust_pair;
  params.mode = request.session_mode;
  co_return co_await dial_direct_session(std::move(params), settings);
}

LantheDialer make_lanthe_dialer(DialSettings settings) {
  return [settings](LantheDialRequest request) -> rt::awaitable<EstablishedLantheSession> {
    co_return co_await dial_lanthe_session(std::move(request), settings);
  };
}

}  // namespace quarrin::lanthe

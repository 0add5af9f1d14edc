#pragma once
// The host double's side of a Sorvane hub: its device slot (by device id and passcode) and, with
// --code, a one-time code slot, published and kept published; each claim pushed by the hub is
// answered on the paths the double offers (--offer): hole-punch probes toward the claimant, the
// hub's UDP relay, the hub's TCP relay through its ws:// URL. Without "direct" its bundle names no
// address and it signals from a socket of its own, so the claimant cannot dial it directly.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quarrin/lanthe/endpoint.hpp"
#include "quarrin/peer/control.hpp"
#include "quarrin/peer/crypto/slot_secrets.hpp"
#include "services.hpp"

namespace quarrin::host_double {

struct HubSetup {
  Options options;
  lanthe::Identity identity;
  std::optional<lanthe::LantheEndpoint> endpoint;  // the QUIC endpoint (and its shared socket)
  std::optional<lanthe::MuxUdpHandle> mux;
  std::function<void(std::shared_ptr<lanthe::LantheConnection>)> serve_link;
  std::function<void(lanthe::LantheEndpoint)> serve_endpoint;
  std::function<void()> claimed;  // each time a claim is pushed
};

class HubClient {
 public:
  // Derives the slots and publishes them; returns once each was acknowledged (a warning on stderr
  // after 10 s without). Throws std::runtime_error for an unusable --hub.
  static rt::awaitable<std::shared_ptr<HubClient>> start(HubSetup setup);

  // The SPAKE2 password of a hello that names one of our slots.
  std::optional<std::string> password_for(const peer::ControlMsg::Hello& hello) const;

  struct State;
  explicit HubClient(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quarrin::host_double

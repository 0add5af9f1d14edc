#pragma once
// The host double as a test peer: started on loopback with a directory of its own, and a dialer
// that reaches it straight over QUIC with its key pinned (no hub, no password handshake).
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "quarrin/lanthe/dial_types.hpp"
#include "support.hpp"

namespace quarrin::lanthe::testing {

struct HostDouble {
  // `extra`: further options of the double (--grant, --fault, --os).
  explicit HostDouble(std::vector<std::string> extra = {});
  TempDir dir;
  std::unique_ptr<Child> child;
  SocketAddress addr;
  std::string fingerprint, device_id;
};

// The hub double on loopback; its stderr (exchanges, relay events) is in log().
struct HubDouble {
  explicit HubDouble(std::vector<std::string> extra = {});
  TempDir dir;
  std::unique_ptr<Child> child;
  std::string signal_addr, relay_addr, relay_tcp_addr, wss_url, server_pubkey_hex, import_uri;
  std::string log() const { return child->log(); }
  // A self-hosted node for it, named `name`.
  LantheServerNode node(std::optional<std::string> access_key = std::nullopt, std::string name = "Lab hub") const;
  // The host double's options that publish its slots here.
  std::vector<std::string> host_args() const { return {"--hub", signal_addr, "--hub-key", server_pubkey_hex}; }
};

struct DialLog {
  std::atomic<int> dials{0};
};

// Grants `mode` and reports a Linux peer; waits `delay` before it dials.
LantheDialer direct_dialer(const HostDouble& host, std::shared_ptr<DialLog> log,
                           peer::SessionMode mode = peer::SessionMode::Terminal,
                           rt::Clock::duration delay = rt::Clock::duration::zero());

}  // namespace quarrin::lanthe::testing

#pragma once
// What one dial to a peer machine takes and gives: the hub node, the target, the request and the
// established session whose parts the pool moves into a pooled link. The dial itself (hub
// signalling, path race, the channel-0 handshake) is a `LantheDialer`: the pool only calls it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quarrin/base/secret.hpp"
#include "quarrin/lanthe/connection.hpp"
#include "quarrin/lanthe/endpoint.hpp"
#include "quarrin/peer/enums.hpp"
#include "quarrin/runtime/cancel.hpp"
#include "quarrin/runtime/sync.hpp"

namespace quarrin::lanthe {

struct LantheServerNode {
  std::string hub_id;
  std::string display_name;
  std::string signal_addr;
  std::string relay_addr;
  std::string server_pubkey_hex;
  std::optional<std::string> wss_url;
  std::optional<std::string> blind_slot_realm;
  std::optional<SecretString> access_key;
  bool is_custom = false;
};

// A one-time 8-character code of the peer with its temporary password.
struct EphemeralCodeTarget {
  SecretString code;
  SecretString password;
};
// An unattended peer by device id and passcode; `direct_addr` is a hint where it may be reached
// without the hub.
struct UnattendedDeviceTarget {
  std::string device_id;
  SecretString passcode;
  std::optional<std::string> direct_addr;
  std::optional<std::string> pinned_fingerprint;
  bool request_trust_pair = false;
};
// A peer at host:port: `secret` is the unattended passcode, or a one-time code with `password`.
struct DirectAddrTarget {
  std::string addr;
  SecretString secret;
  std::optional<SecretString> password;
  std::optional<std::string> pinned_fingerprint;
  bool unattended = true;
  bool request_trust_pair = false;
};
using LantheDialTarget = std::variant<EphemeralCodeTarget, UnattendedDeviceTarget, DirectAddrTarget>;

// The pinned fingerprint a target carries, when it carries a non-blank one.
std::optional<std::string> pinned_fingerprint_of(const LantheDialTarget& target);

using StageCallback = std::function<void(std::string_view stage, std::string_view text)>;

struct LantheDialRequest {
  std::optional<LantheServerNode> node;
  LantheDialTarget target;
  Identity client_identity;
  rt::CancellationToken cancel;
  std::shared_ptr<const StageCallback> on_stage;
  peer::SessionMode session_mode = peer::SessionMode::Control;
};

// The live link of a pooled session: swapped only by the background upgrade, cloned by everyone.
struct LinkSlot {
  explicit LinkSlot(std::shared_ptr<LantheConnection> link) : current(std::move(link)) {}
  std::shared_ptr<LantheConnection> get() const {
    std::shared_lock lock(mu);
    return current;
  }
  void set(std::shared_ptr<LantheConnection> link) {
    std::unique_lock lock(mu);
    current = std::move(link);
  }
  // Puts `next` in place of the current link when `replaceable(current)` holds, both under the
  // write lock, and gives back the link it replaced; nothing (and no change) otherwise.
  template <class Pred>
  std::shared_ptr<LantheConnection> replace_if(Pred replaceable, std::shared_ptr<LantheConnection> next) {
    std::unique_lock lock(mu);
    if (!current || !replaceable(*current)) return nullptr;
    return std::exchange(current, std::move(next));
  }

 private:
  mutable std::shared_mutex mu;
  std::shared_ptr<LantheConnection> current;
};

struct RetiredLinks {
  std::mutex mu;
  std::vector<std::shared_ptr<LantheConnection>> links;
};

// Cancels its token when the last holder lets go of it.
struct CancelOnDrop {
  rt::CancellationToken token;
  ~CancelOnDrop() { token.cancel(); }
};

struct EstablishedLantheSession {
  std::optional<LantheEndpoint> endpoint;
  std::string session_id;
  std::string peer_device_id;
  std::string peer_name;
  std::string peer_fingerprint;
  std::optional<peer::crypto::PublicKey> peer_pubkey;
  std::shared_ptr<LinkSlot> link;
  std::shared_ptr<std::atomic<std::uint64_t>> active_streams = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<rt::Notify> link_swapped = std::make_shared<rt::Notify>();
  std::shared_ptr<std::atomic<bool>> upgraded = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<RetiredLinks> retired_links = std::make_shared<RetiredLinks>();
  std::shared_ptr<CancelOnDrop> upgrade_cancel = std::make_shared<CancelOnDrop>();
  peer::SessionMode granted_mode = peer::SessionMode::Control;
  peer::OsKind peer_os = peer::OsKind::Unknown;
};

// One dial; fails with LantheError.
using LantheDialer = std::function<rt::awaitable<EstablishedLantheSession>(LantheDialRequest)>;

}  // namespace quarrin::lanthe

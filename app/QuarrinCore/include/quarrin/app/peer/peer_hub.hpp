#pragma once
// The peer transport's hub as the store drives it: the hub mode, the active node, probes, node
// imports from links and local bootstrap files, node removal and pooled links, all through the
// daemon; the answer mirrored in `brisle_p2p_status`. Hub access keys live only in the desktop
// keyring under "brisle-p2p:<node id>" (the daemon asks for them when it dials): stored before the
// daemon learns of a node, copied when the daemon names it otherwise, left while another node
// still uses them, removed after the daemon removed the nodes. A key never travels in a request,
// a record or a log.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quarrin/app/records/peer_models.hpp"
#include "quarrin/base/secret.hpp"

namespace quarrin::app {

class AppStore;

class PeerHub {
 public:
  static constexpr std::chrono::milliseconds kModeTimeout = std::chrono::seconds(10);
  static constexpr std::chrono::milliseconds kChangeTimeout = std::chrono::seconds(30);

  explicit PeerHub(AppStore& store);

  // "sorvane.set_mode"; the answer becomes the status (always assigned) and sync is told.
  boost::asio::awaitable<peer::BrisleP2pStatus> set_sorvane_mode(peer::SorvaneMode mode,
                                                                 std::optional<std::string> active_node_id);
  // "ostrel-builtin" and "direct" (any case) choose those modes; other ids the self-hosted one.
  boost::asio::awaitable<peer::BrisleP2pStatus> select_sorvane_node(std::string id);
  // Limit: timeout_ms / 1000 + 3 s, at least 5 s.
  boost::asio::awaitable<peer::SorvaneProbeResult> probe_sorvane_node(std::optional<std::string> id,
                                                                      std::uint64_t timeout_ms);
  static std::chrono::milliseconds probe_time_limit(std::uint64_t timeout_ms);
  // The link's own access key, or `access_key` when given, goes to the keyring first; the daemon
  // gets the link rebuilt without it.
  boost::asio::awaitable<peer::BrisleP2pNodeConfig> import_brisle_p2p_node(std::string uri,
                                                                           std::optional<std::string> custom_name,
                                                                           std::optional<SecretString> access_key);
  boost::asio::awaitable<peer::BrisleLocalBootstrapDetection> detect_local_brisle_bootstrap(bool import_if_found);
  boost::asio::awaitable<void> delete_brisle_p2p_node(std::string id);
  // No id (or a blank one): every node.
  boost::asio::awaitable<void> clear_brisle_p2p_node(std::optional<std::string> id);
  // No key (or an empty one): every link.
  boost::asio::awaitable<void> disconnect_brisle_pool(std::optional<std::string> pool_key);

 private:
  boost::asio::awaitable<void> store_key(const SecretString& key, std::string ref);

  AppStore& store_;
};

}  // namespace quarrin::app

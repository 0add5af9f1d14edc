#pragma once
// The store's copies of the daemon's saved assets and statuses: the five asset lists loaded in
// one go, the port-forward statuses, the MCP status, the peer-desktop hub status (throttled),
// the one list reader every list method goes through, and hosts' display addresses.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quarrin/app/records/records.hpp"
#include "quarrin/app/records/store_changes.hpp"
#include "quarrin/app/store/lifetime_guard.hpp"

namespace quarrin::app {

class AppStore;

class StoreAssets {
 public:
  static constexpr std::chrono::milliseconds kListTimeout = std::chrono::seconds(30);
  static constexpr std::chrono::milliseconds kMcpStatusTimeout = std::chrono::seconds(30);
  static constexpr std::chrono::milliseconds kBrisleStatusTimeout = std::chrono::seconds(10);
  static constexpr std::chrono::milliseconds kBrisleStatusThrottle{1500};

  explicit StoreAssets(AppStore& store);

  // Folders, hosts (in pages), quick commands, highlight sets and port forwards, assigned in one
  // step: a list that failed keeps what it had and the others are replaced; the first failure of
  // the first four is thrown after that (a failing port-forward list is silent).
  boost::asio::awaitable<void> refresh_assets();
  // With a host: that host's statuses merged in; without: the whole status map replaced.
  boost::asio::awaitable<void> refresh_port_forward_statuses(std::optional<std::string> host_id);
  // Skipped within 1.5 s of the last success unless forced; concurrent callers share a fetch.
  // Never fails.
  boost::asio::awaitable<void> refresh_brisle_p2p_status(bool force);
  void cancel_brisle_p2p_refresh() const { brisle_status_.cancel(); }
  // A failure leaves mcp_status as it was and is thrown.
  boost::asio::awaitable<void> refresh_mcp_status();
  // What quarrin-core found another program changed in its store, from core.status (for a window
  // that attaches after it was found); a failure is thrown and changes nothing.
  boost::asio::awaitable<void> refresh_store_changes();
  // The daemon's latest word on it (its event or core.status): kept, the audit view told where
  // the log was changed, and the hosts read again when the hosts held changed (the sidebar then
  // shows the values they are kept at).
  void take_store_changes(StoreChangedOutside changes);

  // "user@host", ":port" added unless it is the protocol's default; a peer-desktop host's
  // formatted device id, else its direct address, else its host name. None for an unknown id.
  std::optional<std::string> formatted_host_address(std::string_view host_id) const;

  // The saved hosts ranked for a typed query (HostFuzzyMatcher over hosts and folders).
  std::vector<HostItem> fuzzy_search_hosts(std::string_view query) const;

  // A list from the daemon (30 s): null is empty; an object gives the member under the first
  // wrapper key it has; anything else is read as the list. Decoding faults throw json::Error.
  template <class R>
  boost::asio::awaitable<std::vector<R>> decode_list_response(std::string method, std::optional<JsonValue> params,
                                                              std::vector<std::string> wrapper_keys) {
    JsonValue list = co_await fetch_list(std::move(method), std::move(params), std::move(wrapper_keys));
    co_return read_list<R>(list);
  }
  // The list value itself (JSON null for an empty answer), as decode_list_response reads it.
  static JsonValue unwrap_list(JsonValue result, const std::vector<std::string>& wrapper_keys);

 private:
  boost::asio::awaitable<JsonValue> fetch_list(std::string method, std::optional<JsonValue> params,
                                               std::vector<std::string> wrapper_keys);
  boost::asio::awaitable<void> fetch_brisle_p2p_status();

  AppStore& store_;
  GuardedFlight brisle_status_;
};

}  // namespace quarrin::app

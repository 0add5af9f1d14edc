#pragma once
// The daemon's port-forward rules from the store: listing, saving, deleting, starting and
// stopping them, with each rule's runtime state kept in the port-forward status store. A start
// shows the rule as starting before the daemon answers; while a stop of a rule waits for its
// answer, a start's late outcome is not recorded for it. Failures are thrown as received.
#include <chrono>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quarrin/app/records/records.hpp"

namespace quarrin::app {

class AppStore;

class PortForwardOps {
 public:
  static constexpr std::chrono::milliseconds kCallTimeout = std::chrono::seconds(30);
  static constexpr std::chrono::milliseconds kStartTimeout = std::chrono::seconds(45);

  explicit PortForwardOps(AppStore& store);

  // Without a host: the whole list replaced; with one: that host's rules, after the others.
  boost::asio::awaitable<void> refresh_port_forwards(std::optional<std::string> host_id);
  // The daemon's saved rule (with its id and time) in place of, or after, the list's.
  boost::asio::awaitable<PortForwardItem> upsert_port_forward(PortForwardItem item);
  boost::asio::awaitable<void> delete_port_forward(std::string id);
  // A failed start leaves the rule in state error with the failure's text (a cancelled one
  // leaves no entry); the failure is thrown.
  boost::asio::awaitable<PortForwardRuntimeStatus> start_port_forward(std::string id);
  boost::asio::awaitable<PortForwardRuntimeStatus> stop_port_forward(std::string id);
  boost::asio::awaitable<void> stop_all_port_forwards();

 private:
  AppStore& store_;
};

}  // namespace quarrin::app

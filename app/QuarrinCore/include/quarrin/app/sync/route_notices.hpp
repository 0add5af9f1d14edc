#pragma once
// Saved hosts whose route a merge of another device's snapshot changed (a jump host set or moved,
// another address, user or proxy): before the window first connects one of them here, or a host
// whose jump chain passes through one, it names the new way and asks the person. Until then the
// hosts are kept in the settings file, so a restart does not forget them; a confirmed connect,
// or the host's end, forgets one. The merge report lists them (`SyncMergeReport::rerouted`).
//
// Names and addresses come from another device: the window shows them as plain text. Main thread
// only.
#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/app/records/records.hpp"
#include "quarrin/app/store/engines.hpp"

namespace quarrin::app {

class AppStore;
class LanguageStore;
class SettingsStore;

// What the window asks before the first connect of a host that goes another way now.
struct RouteNoticeQuestion {
  std::string title;
  std::string message;
  std::vector<std::string> ways;  // one line for each host on the way whose route changed
  std::string footer;
  std::string connect;
  std::string cancel;

  friend bool operator==(const RouteNoticeQuestion&, const RouteNoticeQuestion&) = default;
};

// Implemented by the window: a sheet with the question; true only when the person chose Connect.
class RouteNoticePrompt {
 public:
  virtual ~RouteNoticePrompt() = default;
  virtual boost::asio::awaitable<bool> confirm_route(RouteNoticeQuestion question) = 0;
};

namespace route_notices {

// The hosts on the way to `host_id` (the host first, then its jump hosts outwards) that are in
// `noted`; a chain that loops or names a host that is gone ends there.
std::vector<std::string> noted_on_the_way(const std::string& host_id, const std::map<std::string, HostItem>& hosts,
                                          const std::set<std::string>& noted);
// The question for connecting `host_id` whose way holds the hosts `changed` (from noted_on_the_way).
RouteNoticeQuestion question(const std::string& host_id, const std::vector<std::string>& changed,
                             const std::map<std::string, HostItem>& hosts, const LanguageStore& language);
// user@host:port of a saved host, an IPv6 address in brackets.
std::string login_address(const HostItem& host);

}  // namespace route_notices

class SyncRouteNotices final : public HostRouteGate {
 public:
  static constexpr std::string_view kSettingsKey = "quarrin.folder_sync.route_notices.v1";
  // As many as a merge report lists: more hosts than anyone keeps saved.
  static constexpr std::size_t kMaxHosts = 1024;

  // Reads the hosts kept in `defaults`.
  SyncRouteNotices(AppStore& store, std::shared_ptr<SettingsStore> defaults);

  void set_prompt(std::shared_ptr<RouteNoticePrompt> prompt) { prompt_ = std::move(prompt); }
  // Keeps the hosts a merge rerouted (the oldest go past kMaxHosts).
  void note(const std::vector<std::string>& host_ids);
  const std::set<std::string>& noted() const noexcept { return noted_; }

  // No host on the way was rerouted: true at once. Otherwise the person is asked (without a
  // window to ask in: not connected); Connect forgets those hosts.
  boost::asio::awaitable<bool> may_connect(std::string host_id) override;

 private:
  void store();

  AppStore& store_;
  std::shared_ptr<SettingsStore> defaults_;
  std::shared_ptr<RouteNoticePrompt> prompt_;
  std::set<std::string> noted_;
  std::vector<std::string> order_;  // first noted first
};

}  // namespace quarrin::app

/*
 * Holds back a connection whose way was changed by sync until the user agrees to it. note takes in
 * the ids of such hosts, and may_connect follows a host's chain of jump hosts, collects the noted
 * ones and asks one question about them together. The noted ids live twice, in noted_ for lookup
 * and in order_ for age, so a change to one must be made to the other as well. Both are filled
 * from the settings at construction and written back when they change, so an unanswered question
 * outlives a restart.
 */
#include "quarrin/app/sync/route_notices.hpp"

#include <algorithm>

#include "quarrin/app/settings_file/settings_store.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/base/json.hpp"

namespace quarrin::app {

namespace route_notices {

// Walks from the host over its jump hosts and returns the noted ones in that order, the host
// itself first. The seen set ends the walk when the jump hosts form a loop: with a going through b
// and b through a, it visits a, then b, and stops at the second a.
std::vector<std::string> noted_on_the_way(const std::string& host_id, const std::map<std::string, HostItem>& hosts,
                                          const std::set<std::string>& noted) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  std::optional<std::string> at = host_id;
  while (at && seen.insert(*at).second) {
    if (noted.contains(*at)) out.push_back(*at);
    auto it = hosts.find(*at);
    if (it == hosts.end()) break;
    at = it->second.jump_host_id;
  }
  return out;
}

std::string login_address(const HostItem& host) {
  // A colon in the host name can only mean an IPv6 address here; the brackets keep its colons
  // apart from the one before the port.
  const bool v6 = host.hostname.find(':') != std::string::npos;
  std::string out = host.username.empty() ? std::string() : host.username + "@";
  out += v6 ? "[" + host.hostname + "]" : host.hostname;
  return out + ":" + std::to_string(host.port);
}

RouteNoticeQuestion question(const std::string& host_id, const std::vector<std::string>& changed,
                             const std::map<std::string, HostItem>& hosts, const LanguageStore& l) {
  const auto quoted = [&](const std::string& id) {
    auto it = hosts.find(id);
    return "\u201c" + (it == hosts.end() ? id : it->second.name) + "\u201d";
  };
  RouteNoticeQuestion q;
  const std::string name = quoted(host_id);
  q.title = l.t(name + " connects another way now", name + "的连接方式已改变");
  q.message =
      l.t("Another device changed how " + name + " connects, and Quarrin has not connected it that way here before:",
          "另一台设备改变了" + name + "的连接方式，Quarrin 尚未在本机以这种方式连接过它：");
  for (const auto& id : changed) {
    auto it = hosts.find(id);
    if (it == hosts.end()) continue;
    const HostItem& h = it->second;
    const auto jump = h.jump_host_id ? hosts.find(*h.jump_host_id) : hosts.end();
    if (jump != hosts.end()) {
      q.ways.push_back(l.t(
          quoted(id) + " goes through the jump host " + quoted(jump->first) + " (" + login_address(jump->second) + ")",
          quoted(id) + "经由跳板机" + quoted(jump->first) + "（" + login_address(jump->second) + "）"));
    } else {
      q.ways.push_back(l.t(quoted(id) + " connects to " + login_address(h), quoted(id) + "连接到 " + login_address(h)));
    }
  }
  q.footer = l.t("Connect only if you expect this way. A password you type goes where it says.",
                 "仅当你认可这种连接方式时再连接。你输入的密码会发往上面所列之处。");
  q.connect = l.t("Connect", "连接");
  q.cancel = l.t("Cancel", "取消");
  return q;
}

}  // namespace route_notices

// Without a settings store the notices work in memory only. Entries that are not strings, repeated
// ids and ids beyond kMaxHosts are passed over one by one, while the rest of the list is still
// used.
SyncRouteNotices::SyncRouteNotices(AppStore& store, std::shared_ptr<SettingsStore> defaults)
    : store_(store), defaults_(std::move(defaults)) {
  if (!defaults_) return;
  const auto bytes = defaults_->data(kSettingsKey);
  if (!bytes) return;
  try {
    const json::Value v = json::parse_strict(*bytes);
    if (!v.is_array()) return;
    for (const auto& id : v) {
      if (!id.is_string() || order_.size() == kMaxHosts) continue;
      if (noted_.insert(id.get<std::string>()).second) order_.push_back(id.get<std::string>());
    }
  } catch (const std::exception&) {
    // An unreadable list is no list; the next merge writes it anew.
  }
}

void SyncRouteNotices::note(const std::vector<std::string>& host_ids) {
  bool changed = false;
  for (const auto& id : host_ids) {
    if (id.empty() || !noted_.insert(id).second) continue;
    order_.push_back(id);
    changed = true;
  }
  // The oldest notes go first once the list is over its limit. With kMaxHosts ids held, two new
  // ones push out the two at the front.
  while (order_.size() > kMaxHosts) {
    noted_.erase(order_.front());
    order_.erase(order_.begin());
  }
  if (changed) store();
}

void SyncRouteNotices::store() {
  if (!defaults_) return;
  json::Value v = json::Value::array();
  for (const auto& id : order_) v.push_back(id);
  defaults_->set_data(kSettingsKey, v.dump());
}

// True lets the connection go on. Notes are cleared only after a yes, so a refusal leaves them in
// place and the next attempt asks again.
boost::asio::awaitable<bool> SyncRouteNotices::may_connect(std::string host_id) {
  // Hosts that are gone need no word any more.
  const auto& hosts = store_.hosts_by_id();
  const auto before = order_.size();
  std::erase_if(order_, [&](const std::string& id) {
    if (hosts.contains(id)) return false;
    noted_.erase(id);
    return true;
  });
  if (order_.size() != before) store();
  const auto changed = route_notices::noted_on_the_way(host_id, hosts, noted_);
  if (changed.empty()) co_return true;
  auto prompt = prompt_;
  // With nobody to ask, a changed way counts as refused.
  if (!prompt) co_return false;
  const bool go_on =
      co_await prompt->confirm_route(route_notices::question(host_id, changed, hosts, LanguageStore::shared()));
  if (!go_on) co_return false;
  for (const auto& id : changed) {
    noted_.erase(id);
    std::erase(order_, id);
  }
  store();
  co_return true;
}

}  // namespace quarrin::app

#include "store_watch.hpp"

#include "loggers.hpp"
#include "quarrin/base/text.hpp"
#include "quarrin/protocol/methods.hpp"
#include "quarrin/runtime/blocking.hpp"
#include "quarrin/runtime/race.hpp"
#include "quarrin/runtime/sync.hpp"
#include "quarrin/runtime/time.hpp"
#include "shutdown_flag.hpp"

namespace quarrin::daemon::detail {

namespace {

using storage::StoreFileNotice;

// A name another program may have written: cut to a length a notice shows, at a character's end.
std::string shown_name(const std::string& name) {
  constexpr std::size_t kMax = 256;
  if (name.size() <= kMax) return name;
  std::size_t end = 0;
  for (std::size_t i = 0, len = 0; i < name.size(); i += len) {
    (void)text::decode_utf8_at(name, i, len);
    if (len == 0 || i + len > kMax) break;
    end = i + len;
  }
  return name.substr(0, end);
}

std::string_view change_word(StoreFileNotice::Change c) {
  switch (c) {
    case StoreFileNotice::Change::Written: return "written";
    case StoreFileNotice::Change::Replaced: return "replaced";
    case StoreFileNotice::Change::Removed: return "removed";
  }
  return "written";
}

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// Sends what the store has found when it differs from what was sent last.
rt::awaitable<void> tell_changes(const storage::Storage& store, GuiHub& hub, storage::OutsideChanges& told) {
  storage::OutsideChanges now = store.outside_changes();
  if (now == told) co_return;
  told = now;
  co_await hub.broadcast_event(std::string(protocol::events::kStoreChangedOutside), 0, outside_changes_json(now));
}

rt::awaitable<void> run_store_watch(storage::Storage store, std::shared_ptr<GuiHub> hub,
                                    rt::watch::Receiver<bool> shutdown_rx, std::shared_ptr<rt::Notify> found) {
  storage::OutsideChanges told;
  // Beside the first answers, which check their own rows: the whole log, once.
  std::optional<std::int64_t> changed_after;
  // Each job is a named lambda handed over by move: a temporary one in a co_await is destroyed
  // twice by this compiler's coroutines.
  try {
    auto check = [store] { return store.check_audit_log(); };
    changed_after = co_await rt::spawn_blocking(std::move(check));
  } catch (const storage::StorageError& e) {
    server_log()->warn("the audit log's seals could not be checked error={}", e.what());
  }
  if (changed_after) server_log()->warn("the audit log was changed outside Quarrin after row {}", *changed_after);
  co_await tell_changes(store, *hub, told);
  for (;;) {
    const std::size_t woke =
        co_await rt::first_of(rt::sleep(kStoreLookInterval), found->notified(), until_shutdown(shutdown_rx));
    if (woke == 2 || shutdown_rx.borrow()) co_return;
    if (woke == 0) {
      try {
        auto look = [store] { store.check_file(); };
        co_await rt::spawn_blocking(std::move(look));
      } catch (const storage::StorageError& e) {
        server_log()->warn("the store's file could not be looked at error={}", e.what());
      }
    }
    co_await tell_changes(store, *hub, told);
  }
}

}  // namespace

json::Value outside_changes_json(const storage::OutsideChanges& changes) {
  json::Value out = json::Value::object();
  json::Value hosts = json::Value::array();
  for (std::size_t i = 0; i < changes.hosts.size() && i < kMaxNamedHosts; ++i) {
    const auto& h = changes.hosts[i];
    json::Value fields = json::Value::array();
    for (const auto& f : h.fields) {
      json::Value field = json::Value::object();
      field["field"] = f.name;
      field["found"] = f.found;
      field["kept"] = f.kept;
      fields.push_back(std::move(field));
    }
    json::Value host = json::Value::object();
    host["id"] = shown_name(h.id);
    host["name"] = shown_name(h.name);
    host["fields"] = std::move(fields);
    host["at_ms"] = h.at_ms;
    hosts.push_back(std::move(host));
  }
  out["hosts"] = std::move(hosts);
  out["more_hosts"] = changes.hosts.size() > kMaxNamedHosts ? changes.hosts.size() - kMaxNamedHosts : 0;
  out["audit_changed_after"] =
      changes.audit_changed_after ? json::Value(*changes.audit_changed_after) : json::Value(nullptr);
  json::Value file = json::Value::array();
  for (const auto& n : changes.file) {
    json::Value notice = json::Value::object();
    notice["change"] = std::string(change_word(n.change));
    notice["at_ms"] = n.at_ms;
    notice["kept_as"] = optional_text(n.kept_as);
    notice["error"] = optional_text(n.error);
    file.push_back(std::move(notice));
  }
  out["file"] = std::move(file);
  return out;
}

rt::JoinHandle<void> spawn_store_watch(const rt::any_executor& ex, storage::Storage store, std::shared_ptr<GuiHub> hub,
                                       rt::watch::Receiver<bool> shutdown_rx) {
  // The store tells of a finding on the thread that made it; the watch wakes and sends it on.
  auto found = std::make_shared<rt::Notify>();
  store.on_outside_change([found] { found->notify_one(); });
  return rt::spawn(ex, run_store_watch(std::move(store), std::move(hub), std::move(shutdown_rx), std::move(found)));
}

}  // namespace quarrin::daemon::detail

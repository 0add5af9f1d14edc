#include "store_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

// The kernel's word that a file of the store was written, made, moved or removed (by another
// program or this one), read from an inotify descriptor on the store's folder: an idle daemon is
// never woken to look. Where the kernel gives no such descriptor the store is looked at on a clock.
class StoreFileEvents {
 public:
  StoreFileEvents(const rt::any_executor& ex, const std::filesystem::path& db)
      : sd_(ex), name_(db.filename().string()) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return;
    constexpr std::uint32_t kMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                    IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
    const std::filesystem::path folder = db.has_parent_path() ? db.parent_path() : std::filesystem::path(".");
    if (name_.empty() || ::inotify_add_watch(fd, folder.c_str(), kMask) < 0) {
      ::close(fd);
      return;
    }
    boost::system::error_code ec;
    sd_.assign(fd, ec);
    if (ec) ::close(fd);
  }

  bool watching() const { return sd_.is_open(); }

  // Returns once an event names the store or its journal (or the folder itself went).
  rt::awaitable<void> next() {
    for (;;) {
      boost::system::error_code ec;
      co_await sd_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                              boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (ec || drain()) co_return;
    }
  }

 private:
  // Reads every event waiting; whether one was of the store's own files.
  bool drain() {
    alignas(inotify_event) std::array<char, 16 * 1024> buf;
    bool ours = false;
    for (;;) {
      const ssize_t n = ::read(sd_.native_handle(), buf.data(), buf.size());
      if (n <= 0) return ours || (n < 0 && errno != EAGAIN && errno != EINTR);
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf.data() + at);
        const std::string_view name = e->len ? std::string_view(e->name) : std::string_view();
        if ((e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_Q_OVERFLOW | IN_IGNORED)) || name == name_ ||
            name == name_ + "-wal")
          ours = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

  boost::asio::posix::stream_descriptor sd_;
  std::string name_;
};

rt::awaitable<void> run_store_watch(storage::Storage store, std::filesystem::path db, std::shared_ptr<GuiHub> hub,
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
  StoreFileEvents events(co_await boost::asio::this_coro::executor, db);
  if (!events.watching()) server_log()->info("no file events for the store: it is looked at every 2 s");
  for (;;) {
    // Made apart from the co_await: this compiler mishandles a conditional's temporaries there.
    rt::awaitable<void> wake = events.watching() ? events.next() : rt::sleep(kStoreLookInterval);
    const std::size_t woke = co_await rt::first_of(std::move(wake), found->notified(), until_shutdown(shutdown_rx));
    if (woke == 2 || shutdown_rx.borrow()) co_return;
    if (woke == 0) {
      // A burst of writes (a copy put over the file, this daemon's own commits) is looked at once.
      if (events.watching()) co_await rt::sleep(kStoreSettle);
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

rt::JoinHandle<void> spawn_store_watch(const rt::any_executor& ex, storage::Storage store, std::filesystem::path db,
                                       std::shared_ptr<GuiHub> hub, rt::watch::Receiver<bool> shutdown_rx) {
  // The store tells of a finding on the thread that made it; the watch wakes and sends it on.
  auto found = std::make_shared<rt::Notify>();
  store.on_outside_change([found] { found->notify_one(); });
  return rt::spawn(
      ex, run_store_watch(std::move(store), std::move(db), std::move(hub), std::move(shutdown_rx), std::move(found)));
}

}  // namespace quarrin::daemon::detail

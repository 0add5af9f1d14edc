#include "store_watch.hpp"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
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
//
// Beside it, where the kernel allows it (fanotify for a user's own files, Linux 5.13 on), marks on
// the store and its log that say which process wrote them: the kernel gives a listener of the
// user's its own pid for its own writes and no pid for any other process's. A write of another
// program is then named whatever this daemon writes next and whatever the file's times say.
class StoreFileEvents {
 public:
  StoreFileEvents(const rt::any_executor& ex, const std::filesystem::path& db)
      : sd_(ex), writers_(ex), db_(db), name_(db.filename().string()) {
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
    if (ec) {
      ::close(fd);
      return;
    }
    const int fan = ::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_FID, O_RDONLY);
    if (fan < 0) return;
    writers_.assign(fan, ec);
    if (ec) {
      ::close(fan);
      return;
    }
    mark();
  }

  bool watching() const { return sd_.is_open(); }
  // Whether the kernel says who writes the store's files.
  bool sees_writers() const { return writers_.is_open() && marked_; }

  // Returns once an event names the store or its journal (or the folder itself went), or the kernel
  // says another process wrote one of them (`by_another` then set).
  rt::awaitable<void> next(bool& by_another) {
    by_another = false;
    if (!writers_.is_open()) {
      co_await wait_named();
      co_return;
    }
    bool foreign = false;
    (void)co_await rt::first_of(wait_named(), wait_foreign(foreign));
    // A write names the file to both: whichever came first, the other's word is read too.
    by_another = foreign || drain_writers();
  }

 private:
  rt::awaitable<void> wait_named() {
    for (;;) {
      boost::system::error_code ec;
      co_await sd_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                              boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (ec || drain()) {
        // The store or its log may be another file now (put back, the log made anew): marked again.
        mark();
        co_return;
      }
    }
  }

  rt::awaitable<void> wait_foreign(bool& foreign) {
    for (;;) {
      boost::system::error_code ec;
      co_await writers_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                   boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (ec) {
        // The descriptor failed: from now on the times and sizes alone tell.
        writers_.close(ec);
        marked_ = false;
        co_await rt::sleep(std::chrono::hours(24 * 365));
      }
      if (drain_writers()) {
        foreign = true;
        co_return;
      }
    }
  }

  void mark() {
    if (!writers_.is_open()) return;
    const int fd = writers_.native_handle();
    // The store itself must be marked; its log is marked whenever it is there.
    marked_ = ::fanotify_mark(fd, FAN_MARK_ADD, FAN_MODIFY, AT_FDCWD, db_.c_str()) == 0;
    (void)::fanotify_mark(fd, FAN_MARK_ADD, FAN_MODIFY, AT_FDCWD, (db_.string() + "-wal").c_str());
  }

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

  // Reads every event waiting; whether one was a write of a process other than this one. (A queue
  // that overflowed says nothing of who wrote: the times and sizes tell then.)
  bool drain_writers() {
    alignas(fanotify_event_metadata) std::array<char, 16 * 1024> buf;
    const pid_t self = ::getpid();
    bool foreign = false;
    for (;;) {
      const ssize_t n = ::read(writers_.native_handle(), buf.data(), buf.size());
      if (n <= 0) return foreign;
      ssize_t left = n;
      for (auto* e = reinterpret_cast<const fanotify_event_metadata*>(buf.data()); FAN_EVENT_OK(e, left);
           e = FAN_EVENT_NEXT(e, left)) {
        if (e->vers != FANOTIFY_METADATA_VERSION) continue;
        if (e->fd >= 0) ::close(e->fd);
        if ((e->mask & FAN_MODIFY) && e->pid != self) foreign = true;
      }
    }
  }

  boost::asio::posix::stream_descriptor sd_;
  boost::asio::posix::stream_descriptor writers_;
  std::filesystem::path db_;
  std::string name_;
  bool marked_ = false;
};

// What the store holds, once the store was compared with what was kept before this start (the store
// keeps its own record beside the data folder from then on): to the application, whole to each new
// application (and after each comparison), then each change with the hosts' part only when it
// changed; at most once every kKeptInterval.
rt::awaitable<void> run_keeper(storage::Storage store, std::shared_ptr<GuiHub> hub,
                               rt::watch::Receiver<bool> shutdown_rx, std::shared_ptr<rt::Notify> compared,
                               std::shared_ptr<rt::Notify> changed) {
  using Version = storage::Storage::KeptVersion;
  std::uint64_t sent_to = 0;
  std::optional<Version> sent;
  // The hosts' part as last read (a digest a host), with the count it was read at.
  auto hosts = std::make_shared<const std::string>();
  std::optional<std::uint64_t> hosts_read;
  for (;;) {
    const std::size_t woke =
        co_await rt::first_of(changed->notified(), compared->notified(), until_shutdown(shutdown_rx));
    if (woke == 2 || shutdown_rx.borrow()) co_return;
    if (store.outside_changes().start.comparison == storage::StartFindings::Comparison::Pending) continue;
    const Version version = store.kept_version();
    const std::uint64_t application = hub->application_client();
    const bool whole = woke == 1 || application != sent_to || !sent;
    if (application == 0 || (!whole && *sent == version)) continue;
    const bool read_hosts = !hosts_read || *hosts_read != version.hosts;
    auto read = [store, read_hosts, hosts] {
      storage::StoreKept kept = store.kept(read_hosts);
      if (!read_hosts) kept.hosts = *hosts;
      return kept;
    };
    storage::StoreKept got;
    try {
      got = co_await rt::spawn_blocking(std::move(read));
    } catch (const storage::StorageError& e) {
      server_log()->warn("what the store holds could not be read error={}", e.what());
      continue;
    }
    if (read_hosts) {
      hosts = std::make_shared<const std::string>(got.hosts);
      hosts_read = version.hosts;
    }
    const bool with_hosts = whole || version.hosts != sent->hosts;
    co_await hub->send_event_reliable(application, std::string(protocol::events::kStoreKeptChanged),
                                      kept_json(got, with_hosts));
    sent_to = application;
    sent = version;
    // Changes meanwhile leave their word with `changed`, taken after the pause.
    (void)co_await rt::first_of(rt::sleep(kKeptInterval), until_shutdown(shutdown_rx));
  }
}

rt::awaitable<void> watch_store(storage::Storage store, std::filesystem::path db, std::shared_ptr<GuiHub> hub,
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
  if (events.watching() && !events.sees_writers())
    server_log()->info(
        "the kernel does not say who writes the store: a write of another program in the same moment as one of "
        "this daemon's own is told by the file's times alone");
  for (;;) {
    bool by_another = false;
    // Made apart from the co_await: this compiler mishandles a conditional's temporaries there.
    rt::awaitable<void> wake = events.watching() ? events.next(by_another) : rt::sleep(kStoreLookInterval);
    const std::size_t woke = co_await rt::first_of(std::move(wake), found->notified(), until_shutdown(shutdown_rx));
    if (woke == 2 || shutdown_rx.borrow()) co_return;
    if (by_another) store.note_written_by_another();
    // A burst of writes (a copy put over the file, this daemon's own commits) is looked at once.
    if (woke == 0 && events.watching()) co_await rt::sleep(kStoreSettle);
    // Also after a finding: one of the store's own writes may have found the file written first.
    try {
      auto look = [store] { store.check_file(); };
      co_await rt::spawn_blocking(std::move(look));
    } catch (const storage::StorageError& e) {
      server_log()->warn("the store's file could not be looked at error={}", e.what());
    }
    co_await tell_changes(store, *hub, told);
  }
}

rt::awaitable<void> run_store_watch(storage::Storage store, std::filesystem::path db, std::shared_ptr<GuiHub> hub,
                                    rt::watch::Receiver<bool> shutdown_rx, std::shared_ptr<rt::Notify> found,
                                    std::shared_ptr<rt::Notify> compared, std::shared_ptr<rt::Notify> changed) {
  (void)co_await rt::first_of(watch_store(store, std::move(db), hub, shutdown_rx, std::move(found)),
                              run_keeper(store, hub, shutdown_rx, std::move(compared), std::move(changed)));
}

}  // namespace

namespace {

json::Value held_hosts_json(const std::vector<storage::HeldHost>& list) {
  json::Value hosts = json::Value::array();
  for (std::size_t i = 0; i < list.size() && i < kMaxNamedHosts; ++i) {
    const auto& h = list[i];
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
  return hosts;
}

std::size_t more_hosts(const std::vector<storage::HeldHost>& list) {
  return list.size() > kMaxNamedHosts ? list.size() - kMaxNamedHosts : 0;
}

json::Value optional_number(const std::optional<std::int64_t>& n) { return n ? json::Value(*n) : json::Value(nullptr); }

std::string_view comparison_word(storage::StartFindings::Comparison c) {
  using C = storage::StartFindings::Comparison;
  switch (c) {
    case C::Pending: return "pending";
    case C::Compared: return "compared";
    case C::NothingKept: return "nothing_kept";
    case C::NotCompared: return "not_compared";
  }
  return "pending";
}

json::Value start_json(const storage::StartFindings& start) {
  json::Value out = json::Value::object();
  out["comparison"] = std::string(comparison_word(start.comparison));
  out["not_compared"] = start.not_compared.empty() ? json::Value(nullptr) : json::Value(start.not_compared);
  if (start.log_cut) {
    json::Value cut = json::Value::object();
    cut["at_ms"] = start.log_cut->at_ms;
    cut["changes_lost"] = start.log_cut->changes_lost;
    cut["changes_in_file"] = start.log_cut->changes_in_file;
    cut["kept_as"] = optional_text(start.log_cut->kept_as);
    out["log_cut"] = std::move(cut);
  } else {
    out["log_cut"] = nullptr;
  }
  out["hosts"] = held_hosts_json(start.hosts);
  out["more_hosts"] = more_hosts(start.hosts);
  out["audit_lost_after"] = optional_number(start.audit_lost_after);
  out["audit_lost_through"] = optional_number(start.audit_lost_through);
  out["audit_changed_at"] = optional_number(start.audit_changed_at);
  using Store = storage::StartFindings::Store;
  out["store"] = start.store == Store::NewStore     ? "new_store"
                 : start.store == Store::OtherStore ? "other_store"
                                                    : "same";
  out["earlier_audit_id"] = start.earlier_audit_id;
  out["earlier_hosts"] = static_cast<std::uint64_t>(start.earlier_hosts);
  out["record_missing"] = start.record_missing;
  return out;
}

}  // namespace

json::Value outside_changes_json(const storage::OutsideChanges& changes) {
  json::Value out = json::Value::object();
  out["hosts"] = held_hosts_json(changes.hosts);
  out["more_hosts"] = more_hosts(changes.hosts);
  out["audit_changed_after"] =
      changes.audit_changed_after ? json::Value(*changes.audit_changed_after) : json::Value(nullptr);
  json::Value file = json::Value::array();
  for (const auto& n : changes.file) {
    json::Value notice = json::Value::object();
    notice["change"] = std::string(change_word(n.change));
    notice["at_ms"] = n.at_ms;
    notice["kept_as"] = optional_text(n.kept_as);
    notice["error"] = optional_text(n.error);
    notice["log_broken"] = n.log_broken;
    file.push_back(std::move(notice));
  }
  out["file"] = std::move(file);
  out["start"] = start_json(changes.start);
  return out;
}

json::Value kept_json(const storage::StoreKept& kept, bool hosts) {
  json::Value out = json::Value::object();
  out["store_id"] = kept.store_id;
  out["audit_id"] = kept.audit_id;
  out["audit_seal"] = kept.audit_seal;
  if (hosts) out["hosts"] = kept.hosts;
  return out;
}

rt::JoinHandle<void> spawn_store_watch(const rt::any_executor& ex, storage::Storage store, std::filesystem::path db,
                                       std::shared_ptr<GuiHub> hub, rt::watch::Receiver<bool> shutdown_rx,
                                       std::shared_ptr<rt::Notify> compared) {
  // The store tells of a finding, and of a change of what it holds, on the thread that made it;
  // the watch wakes and sends it on.
  auto found = std::make_shared<rt::Notify>();
  store.on_outside_change([found] { found->notify_one(); });
  auto changed = std::make_shared<rt::Notify>();
  store.on_kept_change([changed] { changed->notify_one(); });
  return rt::spawn(ex, run_store_watch(std::move(store), std::move(db), std::move(hub), std::move(shutdown_rx),
                                       std::move(found), std::move(compared), std::move(changed)));
}

}  // namespace quarrin::daemon::detail

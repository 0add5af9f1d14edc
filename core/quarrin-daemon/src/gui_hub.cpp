// The hub's client registry and delivery: each client's queues and write-through, the read
// watch, the three ways of delivering frames, and which client is the application.
#include "quarrin/daemon/gui_hub.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <deque>

#include <boost/asio/this_coro.hpp>

#include "quarrin/protocol/methods.hpp"
#include "quarrin/runtime/task.hpp"
#include "gui_hub_internal.hpp"
#include "loggers.hpp"

namespace quarrin::daemon {

using protocol::FrameType;

namespace {

std::int64_t wall_clock_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

namespace detail {
namespace {

enum class Written { Whole, Part, Not };

// PTY output about to be queued some other way: nothing may be written straight out before it.
void hold_direct_writes(ClientSink& sink, const Frame& frame) {
  if (frame.frame_type != FrameType::PtyOutput) return;
  std::lock_guard lock(sink.direct->mu);
  sink.direct->writer_waiting = false;
}

// One frame straight to the socket, without waiting. Part: the unsent rest is in d.unsent.
Written write_through(DirectWrites& d, const Frame& frame) {
  const auto header = frame.header().encode();
  iovec iov[2] = {{const_cast<std::uint8_t*>(header.data()), header.size()},
                  {const_cast<std::uint8_t*>(frame.payload.data()), frame.payload.size()}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = frame.payload.empty() ? 1 : 2;
  const std::size_t total = header.size() + frame.payload.size();
  ssize_t n;
  d.meter.busy.fetch_add(1);
  do {
    n = ::sendmsg(d.fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n > 0) d.meter.bytes.fetch_add(static_cast<std::uint64_t>(n));
  d.meter.busy.fetch_sub(1);
  if (n < 0) {
    // A broken socket is the writer's to find; output stops going this way.
    if (errno != EAGAIN && errno != EWOULDBLOCK) d.fd = -1;
    return Written::Not;
  }
  const auto sent = static_cast<std::size_t>(n);
  if (sent == total) return Written::Whole;
  if (sent == 0) return Written::Not;
  d.unsent.clear();
  if (sent < header.size()) d.unsent.append(reinterpret_cast<const char*>(header.data()) + sent, header.size() - sent);
  const std::size_t payload_sent = sent > header.size() ? sent - header.size() : 0;
  d.unsent.append(frame.payload.view().substr(payload_sent));
  return Written::Part;
}

}  // namespace
}  // namespace detail

// ---- ClientOutboundRx ---------------------------------------------------------------------

ClientOutboundRx::ClientOutboundRx(rt::mpsc::Receiver<Frame> control, rt::mpsc::Receiver<Frame> pty,
                                   std::shared_ptr<rt::Notify> wake, std::shared_ptr<detail::DirectWrites> direct,
                                   std::shared_ptr<ReadWatch> reads)
    : control_(std::move(control)),
      pty_(std::move(pty)),
      wake_(std::move(wake)),
      direct_(std::move(direct)),
      reads_(std::move(reads)) {}
ClientOutboundRx::ClientOutboundRx(ClientOutboundRx&&) noexcept = default;
ClientOutboundRx& ClientOutboundRx::operator=(ClientOutboundRx&&) noexcept = default;
ClientOutboundRx::~ClientOutboundRx() = default;

std::optional<Frame> ClientOutboundRx::try_recv() {
  if (held_) {
    std::optional<Frame> f = std::move(held_);
    held_.reset();
    return f;
  }
  if (!control_closed_) {
    auto r = control_.try_recv();
    if (r.has_value()) {
      direct_->control_queued.fetch_sub(1, std::memory_order_relaxed);
      return std::move(r).value();
    }
    if (r.is_closed()) control_closed_ = true;
  }
  if (!pty_closed_) {
    auto r = pty_.try_recv();
    if (r.has_value()) return std::move(r).value();
    if (r.is_closed()) pty_closed_ = true;
  }
  return std::nullopt;
}

void ClientOutboundRx::start_direct_writes(int fd) {
  std::lock_guard lock(direct_->mu);
  direct_->fd = fd;
}

void ClientOutboundRx::stop_direct_writes() {
  std::lock_guard lock(direct_->mu);
  direct_->fd = -1;
  direct_->writer_waiting = false;
}

rt::awaitable<bool> ClientOutboundRx::wait_for_output() {
  for (;;) {
    {
      std::lock_guard lock(direct_->mu);
      const bool queued = held_ || !direct_->unsent.empty() || (!control_closed_ && control_.size() > 0) ||
                          (!pty_closed_ && pty_.size() > 0);
      if (queued) {
        direct_->writer_waiting = false;
        co_return true;
      }
      // Nothing queued: find out whether anything can still come.
      if (std::optional<Frame> f = try_recv()) {
        held_ = std::move(f);  // queued just now, by a sender that does not take `mu`
        direct_->writer_waiting = false;
        co_return true;
      }
      if (control_closed_ && pty_closed_) {
        direct_->writer_waiting = false;
        co_return false;
      }
      direct_->writer_waiting = true;
    }
    co_await wake_->notified();
  }
}

std::shared_ptr<WriteMeter> ClientOutboundRx::write_meter() const { return {direct_, &direct_->meter}; }

std::string ClientOutboundRx::take_unsent() {
  std::lock_guard lock(direct_->mu);
  return std::exchange(direct_->unsent, std::string());
}

rt::awaitable<std::optional<Frame>> ClientOutboundRx::recv() {
  for (;;) {
    // Every successful push is followed by a wake-up (the Notify keeps one permit), so looking
    // at both queues and then waiting misses nothing.
    if (auto frame = try_recv()) co_return frame;
    if (control_closed_ && pty_closed_) co_return std::nullopt;
    co_await wake_->notified();
  }
}

// ---- ReadWatch ----------------------------------------------------------------------------

ReadWatch::ReadWatch(int fd, std::shared_ptr<WriteMeter> meter) : fd_(fd), meter_(std::move(meter)) {}

std::optional<bool> ReadWatch::sample() {
  const int busy_before = meter_->busy.load();
  const std::uint64_t written = meter_->bytes.load();
  int queued = 0;
  if (::ioctl(fd_, SIOCOUTQ, &queued) != 0) return true;  // cannot tell: never hold a client back on it
  if (busy_before != 0 || meter_->busy.load() != 0 || meter_->bytes.load() != written) return std::nullopt;
  const bool read = queued == 0 || static_cast<std::uint64_t>(queued) <
                                       static_cast<std::uint64_t>(last_queued_) + (written - last_written_);
  last_queued_ = queued;
  last_written_ = written;
  const auto now = Clock::now();
  if (read) {
    read_at_ = now;
    unread_since_.reset();
  } else if (!unread_since_) {
    unread_since_ = now;
  }
  return read;
}

bool ReadWatch::look() {
  std::lock_guard lock(mu_);
  return sample().value_or(false);
}

bool ReadWatch::stalled_for(Clock::duration quiet) {
  std::lock_guard lock(mu_);
  (void)sample();
  return unread_since_ && Clock::now() - std::max(*unread_since_, read_at_) >= quiet;
}

std::size_t ReadWatch::backlog() const {
  int pending = 0;
  if (::ioctl(fd_, FIONREAD, &pending) != 0 || pending < 0) return 0;
  return static_cast<std::size_t>(pending);
}

ReadWatch::Clock::time_point ReadWatch::last_read() {
  std::lock_guard lock(mu_);
  return read_at_;
}

// ---- registry and delivery ----------------------------------------------------------------

GuiHub::GuiHub() : store_(std::make_unique<detail::EphemeralCredentialStore>()) {}
GuiHub::~GuiHub() = default;

std::pair<std::uint64_t, ClientOutboundRx> GuiHub::register_client(int socket_fd) {
  const std::uint64_t id = next_client_id_.fetch_add(1, std::memory_order_relaxed);
  auto [control_tx, control_rx] = rt::mpsc::channel<Frame>(kControlQueue);
  auto [pty_tx, pty_rx] = rt::mpsc::channel<Frame>(kPtyQueue);
  auto wake = std::make_shared<rt::Notify>();
  auto direct = std::make_shared<detail::DirectWrites>();
  auto sink = std::make_shared<detail::ClientSink>(id, std::move(control_tx), std::move(pty_tx), wake, direct);
  if (socket_fd >= 0) {
    sink->reads = std::make_shared<ReadWatch>(socket_fd, std::shared_ptr<WriteMeter>(direct, &direct->meter));
  }
  std::shared_ptr<ReadWatch> reads = sink->reads;
  {
    std::unique_lock lock(registry_mu_);
    clients_.emplace(id, std::move(sink));
  }
  detail::gui_hub_log()->info("GUI client connected to gui.sock client_id={}", id);
  return {id, ClientOutboundRx(std::move(control_rx), std::move(pty_rx), std::move(wake), std::move(direct),
                               std::move(reads))};
}

void GuiHub::unregister_client(std::uint64_t client_id) {
  std::shared_ptr<detail::ClientSink> removed;
  {
    std::unique_lock lock(registry_mu_);
    auto it = clients_.find(client_id);
    if (it != clients_.end()) {
      removed = std::move(it->second);
      clients_.erase(it);
      if (application_client_.load() == client_id) {
        application_client_.store(0, std::memory_order_release);
        if (!tenures_.empty() && tenures_.back().who.client_id == client_id)
          tenures_.back().left_at_ms = wall_clock_ms();
      }
    }
  }
  const bool was_registered = removed != nullptr;
  if (removed) {
    if (const auto count = removed->drops.take())
      detail::gui_hub_log()->warn("dropped non-blocking frames for GUI client before it left client_id={} dropped={}",
                                  client_id, count);
  }
  removed.reset();
  std::vector<PendingReverseRpc> dropped;  // their waiters fail as disconnected
  {
    std::lock_guard lock(pending_mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.client_id == client_id) {
        dropped.push_back(std::move(it->second));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  dropped.clear();
  if (was_registered) detail::gui_hub_log()->info("GUI client disconnected from gui.sock client_id={}", client_id);
}

std::size_t GuiHub::client_count() const {
  std::shared_lock lock(registry_mu_);
  return clients_.size();
}

void GuiHub::close_all() {
  std::map<std::uint64_t, std::shared_ptr<detail::ClientSink>> clients;
  {
    std::unique_lock lock(registry_mu_);
    clients.swap(clients_);
  }
  clients.clear();
  std::unordered_map<std::string, PendingReverseRpc> pending;
  {
    std::lock_guard lock(pending_mu_);
    pending.swap(pending_);
  }
  pending.clear();
  clear_all_ephemeral_credentials();
}

rt::awaitable<bool> GuiHub::send_to_client(std::uint64_t client_id, Frame frame) {
  std::shared_ptr<detail::ClientSink> sink;
  {
    std::shared_lock lock(registry_mu_);
    auto it = clients_.find(client_id);
    if (it != clients_.end()) sink = it->second;
  }
  if (!sink) co_return false;
  detail::hold_direct_writes(*sink, frame);
  const FrameType type = frame.frame_type;
  const bool queued = co_await sink->queue_for(frame).send(std::move(frame));
  if (queued) {
    sink->queued(type);
    sink->wake->notify_one();
  }
  co_return queued;
}

void GuiHub::broadcast_frame_nonblocking(const Frame& frame) {
  const bool pty = frame.frame_type == FrameType::PtyOutput;
  // A terminal's output is read only by those who may act on it (sessions.read_terminal is the
  // application's alone too): with a key, by the application.
  const bool application_only = pty && acting() != Acting::EveryClient;
  std::shared_lock lock(registry_mu_);
  for (const auto& [id, sink] : clients_) {
    if (application_only && !sink->application) continue;
    rt::mpsc::SendResult result;
    if (pty) {
      detail::DirectWrites& d = *sink->direct;
      std::unique_lock direct_lock(d.mu);
      if (d.writer_waiting && d.fd >= 0 && frame.payload.size() <= protocol::MAX_FRAME_PAYLOAD) {
        const detail::Written w = detail::write_through(d, frame);
        if (w == detail::Written::Whole) continue;  // the writer sleeps on
        d.writer_waiting = false;
        if (w == detail::Written::Part) {
          direct_lock.unlock();
          sink->wake->notify_one();
          continue;
        }
      }
      // From here on output waits behind this frame until the writer has sent it.
      d.writer_waiting = false;
      result = sink->pty.try_send(frame);
    } else {
      result = sink->control.try_send(frame);
    }
    if (result == rt::mpsc::SendResult::Ok) {
      sink->queued(frame.frame_type);
      sink->wake->notify_one();
      continue;
    }
    if (const auto count = sink->drops.add())
      detail::gui_hub_log()->warn(
          "dropping non-blocking frames due to slow or closed GUI client client_id={} dropped={} interval_s={} "
          "frame_type={} session_id={} error={}",
          id, *count, std::chrono::seconds(kDropSummaryInterval).count(), protocol::to_string(frame.frame_type),
          frame.session_id, result == rt::mpsc::SendResult::Full ? "full" : "closed");
  }
}

namespace {

constexpr int kReliablePeriodsWhileReading = 5;
// How often a task waiting to tell the application of dropped events looks whether it is still
// there (the queue it waits on stays open while the task holds it).
constexpr auto kDroppedNoticeLook = std::chrono::milliseconds(250);

// The application's events from here on are counted, not queued, until it is told of them.
// Under sink.lane_mu.
void start_dropping(detail::ClientSink& sink, std::uint64_t in_hand) {
  sink.events_dropped += in_hand + sink.lane.size();
  sink.lane.clear();
  sink.dropping = true;
}

// Waits, for as long as the application stays, for room in its queue, and tells it how many
// events it lost (those lost meanwhile in a further notice); then its events flow again.
rt::awaitable<void> tell_dropped(std::weak_ptr<GuiHub> hub, std::shared_ptr<detail::ClientSink> sink) {
  for (;;) {
    std::uint64_t count = 0;
    {
      std::lock_guard lock(sink->lane_mu);
      count = sink->events_dropped;
      if (count == 0) {
        sink->dropping = false;
        sink->lane_busy = false;
        co_return;
      }
    }
    json::Value payload = json::Value::object();
    payload["dropped"] = count;
    std::optional<Frame> notice =
        detail::event_frame(std::string(protocol::events::kCoreEventsDropped), 0, std::move(payload));
    if (!notice) co_return;
    for (;;) {
      Frame attempt = *notice;
      const auto result = co_await sink->control.send_timeout(std::move(attempt), kDroppedNoticeLook);
      if (result == rt::mpsc::SendResult::Ok) break;
      auto h = hub.lock();
      if (result == rt::mpsc::SendResult::Closed || !h || !h->is_registered(sink->id)) co_return;
    }
    sink->queued(FrameType::RpcEvent);
    sink->wake->notify_one();
    {
      std::lock_guard lock(sink->lane_mu);
      sink->events_dropped -= count;  // those dropped meanwhile go in the next notice
    }
    detail::gui_hub_log()->info("the application reads again; told it of the events it lost client_id={} dropped={}",
                                sink->id, count);
  }
}

// Moves one client's waiting reliable frames into its queue, in order; a client whose queue
// stays full past the limit, and that does not read, is dropped rather than waited for, unless
// it is the application, whose events are dropped instead.
rt::awaitable<void> drain_lane(std::weak_ptr<GuiHub> hub, std::shared_ptr<detail::ClientSink> sink) {
  for (;;) {
    Frame frame;
    {
      std::lock_guard lock(sink->lane_mu);
      if (sink->dropping) break;
      if (sink->lane.empty()) {
        sink->lane_busy = false;
        co_return;
      }
      frame = std::move(sink->lane.front());
      sink->lane.pop_front();
    }
    detail::hold_direct_writes(*sink, frame);
    const auto type = frame.frame_type;
    const auto session = frame.session_id;
    // Full for the whole limit, the queue drops its client only when the client has also left
    // bytes unread in its socket that long: one that reads is behind the daemon's own writing (a
    // loaded machine), not asleep, and gets a few more periods.
    auto result = rt::mpsc::SendResult::Timeout;
    for (int period = 0; period < kReliablePeriodsWhileReading; ++period) {
      Frame attempt = frame;
      result = co_await sink->queue_for(frame).send_timeout(std::move(attempt), GuiHub::kReliableSendLimit);
      if (result != rt::mpsc::SendResult::Timeout) break;
      if (!sink->reads || sink->reads->stalled_for(GuiHub::kReliableSendLimit)) break;
    }
    if (result == rt::mpsc::SendResult::Ok) {
      sink->queued(type);
      sink->wake->notify_one();
      continue;
    }
    if (result == rt::mpsc::SendResult::Timeout && sink->application) {
      // A stopped or busy window is still the operator's: dropped, it would leave its place to
      // whoever comes next, and come back to a daemon that went on without it.
      std::uint64_t dropped = 0;
      {
        std::lock_guard lock(sink->lane_mu);
        start_dropping(*sink, 1);
        dropped = sink->events_dropped;
      }
      detail::gui_hub_log()->warn(
          "the application does not read its events; dropping them until it reads again client_id={} dropped={}",
          sink->id, dropped);
      break;
    }
    {
      std::lock_guard lock(sink->lane_mu);
      sink->lane.clear();  // lane_busy stays set: nothing more is queued for this client
    }
    if (result == rt::mpsc::SendResult::Timeout) {
      detail::gui_hub_log()->warn(
          "GUI client does not read its events; disconnecting it client_id={} frame_type={} session_id={}", sink->id,
          protocol::to_string(type), session);
      if (auto h = hub.lock()) h->disconnect_client(sink->id);
    }
    co_return;
  }
  co_await tell_dropped(std::move(hub), std::move(sink));
}

}  // namespace

void GuiHub::disconnect_client(std::uint64_t client_id) {
  std::shared_ptr<detail::ClientSink> sink;
  {
    std::shared_lock lock(registry_mu_);
    auto it = clients_.find(client_id);
    if (it != clients_.end()) sink = it->second;
  }
  if (sink) {
    // Shutting the socket down ends both halves of the connection: its reader sees the end of
    // the stream and cleans up as for any disconnect; a write stuck on the full socket fails.
    std::lock_guard lock(sink->direct->mu);
    if (sink->direct->fd >= 0) (void)::shutdown(sink->direct->fd, SHUT_RDWR);
  }
  unregister_client(client_id);
}

bool GuiHub::is_registered(std::uint64_t client_id) const {
  std::shared_lock lock(registry_mu_);
  return clients_.contains(client_id);
}

std::uint64_t GuiHub::events_dropped(std::uint64_t client_id) const {
  std::shared_ptr<detail::ClientSink> sink;
  {
    std::shared_lock lock(registry_mu_);
    auto it = clients_.find(client_id);
    if (it == clients_.end()) return 0;
    sink = it->second;
  }
  std::lock_guard lock(sink->lane_mu);
  return sink->events_dropped;
}

rt::awaitable<void> GuiHub::broadcast_frame_reliable(Frame frame) {
  co_await broadcast_frame_reliable(std::move(frame), 0);
}

rt::awaitable<void> GuiHub::broadcast_frame_reliable(Frame frame, std::uint64_t except) {
  std::vector<std::shared_ptr<detail::ClientSink>> snapshot;
  {
    std::shared_lock lock(registry_mu_);
    snapshot.reserve(clients_.size());
    for (const auto& entry : clients_) {
      if (entry.first != except) snapshot.push_back(entry.second);
    }
  }
  co_await deliver_reliable(std::move(snapshot), std::move(frame));
}

rt::awaitable<void> GuiHub::send_frame_reliable(std::uint64_t client_id, Frame frame) {
  std::vector<std::shared_ptr<detail::ClientSink>> one;
  {
    std::shared_lock lock(registry_mu_);
    if (auto it = clients_.find(client_id); it != clients_.end()) one.push_back(it->second);
  }
  co_await deliver_reliable(std::move(one), std::move(frame));
}

rt::awaitable<void> GuiHub::deliver_reliable(std::vector<std::shared_ptr<detail::ClientSink>> snapshot, Frame frame) {
  std::optional<rt::any_executor> ex;
  for (auto& sink : snapshot) {
    bool start_lane = false;
    bool overflow = false;
    bool began_dropping = false;
    {
      std::lock_guard lock(sink->lane_mu);
      if (sink->dropping) {
        ++sink->events_dropped;
        continue;
      }
      if (!sink->lane_busy) {
        detail::hold_direct_writes(*sink, frame);
        const auto result = sink->queue_for(frame).try_send(frame);
        if (result == rt::mpsc::SendResult::Ok) {
          sink->queued(frame.frame_type);
          sink->wake->notify_one();
          continue;
        }
        if (result == rt::mpsc::SendResult::Closed) continue;
        sink->lane_busy = start_lane = true;
      }
      if (sink->lane.size() >= kLaneLimit) {
        if (sink->application) {
          // The lane's task, when its send ends, tells the application of these.
          start_dropping(*sink, 1);
          began_dropping = true;
        } else {
          overflow = true;
        }
      } else {
        sink->lane.push_back(frame);
      }
    }
    if (began_dropping) {
      detail::gui_hub_log()->warn(
          "the application does not read its events; dropping them until it reads again client_id={} dropped={}",
          sink->id, kLaneLimit + 1);
      continue;
    }
    if (overflow) {
      detail::gui_hub_log()->warn(
          "GUI client does not read its events; disconnecting it client_id={} frame_type={} session_id={}", sink->id,
          protocol::to_string(frame.frame_type), frame.session_id);
      disconnect_client(sink->id);
      continue;
    }
    if (start_lane) {
      if (!ex) ex = co_await boost::asio::this_coro::executor;
      rt::spawn(*ex, drain_lane(weak_from_this(), sink)).detach();
    }
  }
}

// ---- the application ----------------------------------------------------------------------

void GuiHub::set_application_key(SecretString key) {
  if (key.size() < kMinApplicationKey) {
    detail::gui_hub_log()->warn("application key shorter than {} characters ignored; no client can answer approvals",
                                kMinApplicationKey);
    std::lock_guard lock(key_mu_);
    application_key_.reset();
    reads_only_reason_ = "its application key is shorter than " + std::to_string(kMinApplicationKey) + " characters";
    acting_.store(Acting::Nobody, std::memory_order_release);
    return;
  }
  std::lock_guard lock(key_mu_);
  application_key_ = std::move(key);
  reads_only_reason_.clear();
  acting_.store(Acting::Application, std::memory_order_release);
}

void GuiHub::serve_reads_only(std::string reason) {
  std::lock_guard lock(key_mu_);
  application_key_.reset();
  reads_only_reason_ = std::move(reason);
  acting_.store(Acting::Nobody, std::memory_order_release);
}

bool GuiHub::has_application_key() const {
  std::lock_guard lock(key_mu_);
  return application_key_.has_value();
}

std::string GuiHub::reads_only_reason() const {
  std::lock_guard lock(key_mu_);
  return reads_only_reason_;
}

json::Value GuiHub::ClientProcess::to_json() const {
  json::Value who = json::Value::object();
  who["client_id"] = client_id;
  who["pid"] = pid > 0 ? json::Value(pid) : json::Value(nullptr);
  who["path"] = path ? json::Value(*path) : json::Value(nullptr);
  return who;
}

json::Value GuiHub::Tenure::to_json() const {
  json::Value out = who.to_json();
  out["attached_at_ms"] = attached_at_ms;
  out["left_at_ms"] = left_at_ms ? json::Value(*left_at_ms) : json::Value(nullptr);
  return out;
}

GuiHub::AttachOutcome GuiHub::attach_application(std::uint64_t client_id, std::string_view key) {
  return attach_application(client_id, key, ClientProcess{});
}

GuiHub::AttachOutcome GuiHub::attach_application(std::uint64_t client_id, std::string_view key, ClientProcess who) {
  bool has_key = false;
  bool matches = false;
  Acting acting_now = Acting::EveryClient;
  {
    std::lock_guard lock(key_mu_);
    has_key = application_key_.has_value();
    acting_now = acting_.load(std::memory_order_acquire);
    if (application_key_ && application_key_->size() == key.size()) {
      // Every byte is looked at whatever the first difference.
      unsigned char diff = 0;
      const std::string_view expected = application_key_->view();
      for (std::size_t i = 0; i < key.size(); ++i) {
        diff |= static_cast<unsigned char>(expected[i] ^ key[i]);
      }
      matches = diff == 0;
    }
  }
  // Looked at and marked under one lock: two clients with the key never both become the
  // application.
  std::unique_lock registry(registry_mu_);
  auto it = clients_.find(client_id);
  if (it == clients_.end()) return {AttachOutcome::Kind::Gone, 0, {}};
  // One application at a time, whatever key the newcomer offers: a program that read the key
  // somewhere must not take the window's approvals while the window is there.
  for (const auto& [id, sink] : clients_) {
    if (id == client_id || !sink->application) continue;
    detail::gui_hub_log()->warn(
        "GUI client refused as the application: another client is the application client_id={} "
        "application_client_id={}",
        client_id, id);
    AttachOutcome taken{AttachOutcome::Kind::AnotherApplication, id, {}};
    if (!tenures_.empty() && tenures_.back().who.client_id == id) taken.tenures.push_back(tenures_.back());
    return taken;
  }
  if (!has_key) {
    return {acting_now == Acting::Nobody ? AttachOutcome::Kind::ReadsOnly : AttachOutcome::Kind::NoKey, 0, {}};
  }
  if (!matches) {
    detail::gui_hub_log()->warn("GUI client did not prove to be the application client_id={}", client_id);
    return {AttachOutcome::Kind::WrongKey, 0, {}};
  }
  if (it->second->application) return {AttachOutcome::Kind::Attached, client_id, {}};
  AttachOutcome attached{AttachOutcome::Kind::Attached, client_id, {}};
  // Who held the application's place since this process last did (a window that was away).
  for (auto t = tenures_.rbegin(); t != tenures_.rend(); ++t) {
    if (who.pid > 0 && t->who.pid == who.pid) break;
    attached.tenures.push_back(*t);
  }
  it->second->application = true;
  application_client_.store(client_id, std::memory_order_release);
  who.client_id = client_id;
  tenures_.push_back(Tenure{std::move(who), wall_clock_ms(), std::nullopt});
  while (tenures_.size() > kTenuresKept) tenures_.pop_front();
  detail::gui_hub_log()->info("GUI client is the application client_id={} pid={} earlier_applications={}", client_id,
                              tenures_.back().who.pid, attached.tenures.size());
  return attached;
}

json::Value GuiHub::application_status() const {
  const std::uint64_t id = application_client_.load(std::memory_order_acquire);
  if (id == 0) return nullptr;
  json::Value status;
  {
    std::shared_lock registry(registry_mu_);
    if (tenures_.empty() || tenures_.back().who.client_id != id) return nullptr;
    status = tenures_.back().to_json();
  }
  status["events_dropped"] = events_dropped(id);
  return status;
}

bool GuiHub::is_application(std::uint64_t client_id) const {
  std::shared_lock registry(registry_mu_);
  auto it = clients_.find(client_id);
  return it != clients_.end() && it->second->application;
}

}  // namespace quarrin::daemon

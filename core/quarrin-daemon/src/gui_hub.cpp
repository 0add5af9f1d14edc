#include "quarrin/daemon/gui_hub.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <limits>

#include <boost/asio/this_coro.hpp>

#include "quarrin/base/log.hpp"
#include "quarrin/base/uuid.hpp"
#include "quarrin/protocol/methods.hpp"
#include "quarrin/runtime/task.hpp"
#include "quarrin/runtime/time.hpp"
#include "loggers.hpp"

namespace quarrin::daemon {

using protocol::CredentialError;
using protocol::CredentialSecret;
using protocol::FrameType;
using protocol::RpcResponse;

namespace {

std::string id_text(const protocol::RpcId& id) {
  std::string out;
  id.write(out);
  return out;
}

// Answers carry secrets (a keyring fetch) or at least operator input: their text is wiped
// before the memory goes back to the allocator.
void wipe_response(RpcResponse& response) noexcept {
  if (response.result) json::wipe(*response.result);
  if (response.error) {
    secure_wipe(response.error->message);
    if (response.error->data) json::wipe(*response.error->data);
  }
}

}  // namespace

namespace detail {

// Write-through to one client's socket, shared by its sink and its writer. Under `mu`: a direct
// write, the queueing of PTY output, and the writer's moves between waiting and writing, so that
// bytes of two frames never mix on the socket and PTY output keeps its order.
struct DirectWrites {
  std::mutex mu;
  int fd = -1;                  // the writer's socket while write-through is on
  bool writer_waiting = false;  // nothing queued, nothing in hand: output may go straight out
  std::string unsent;           // the rest of a frame the socket took only in part
  // Frames in the control queue (for telling whether the client keeps up): counted up after a
  // send, down when the writer takes one, so it may read one low for a moment.
  std::atomic<std::int64_t> control_queued{0};
  WriteMeter meter;
};

// The sending side of one client's queues. Deliveries in progress hold a reference, so the
// queues close (and the writer learns of it) when the last of them lets go.
struct ClientSink {
  ClientSink(std::uint64_t i, rt::mpsc::Sender<Frame> c, rt::mpsc::Sender<Frame> p, std::shared_ptr<rt::Notify> w,
             std::shared_ptr<DirectWrites> d)
      : id(i), control(std::move(c)), pty(std::move(p)), wake(std::move(w)), direct(std::move(d)) {}
  ~ClientSink() {
    control.reset();
    pty.reset();
    wake->notify_one();
  }
  ClientSink(const ClientSink&) = delete;
  ClientSink& operator=(const ClientSink&) = delete;

  const rt::mpsc::Sender<Frame>& queue_for(const Frame& frame) const {
    return frame.frame_type == FrameType::PtyOutput ? pty : control;
  }
  // After a frame of this type went into its queue.
  void queued(FrameType type) const {
    if (type != FrameType::PtyOutput) direct->control_queued.fetch_add(1, std::memory_order_relaxed);
  }

  const std::uint64_t id;
  rt::mpsc::Sender<Frame> control;
  rt::mpsc::Sender<Frame> pty;
  std::shared_ptr<rt::Notify> wake;
  std::shared_ptr<DirectWrites> direct;

  // Reliable frames that found the queue full wait here, in order, for this client alone: one
  // task per client moves them on, so a client that does not read holds up nobody else.
  std::mutex lane_mu;
  std::deque<Frame> lane;
  bool lane_busy = false;  // a task is moving the lane on (or the client was dropped)

  // Frames dropped because this client's queue was full or closed, summarised in the log.
  log::RepeatSummary drops{GuiHub::kDropSummaryInterval};

  // How this client has dealt with reverse requests: answered one at some time; let one go
  // unanswered or unread since its last answer.
  std::atomic<bool> answered{false};
  std::atomic<bool> suspect{false};
  std::shared_ptr<ReadWatch> reads;  // null without the socket
  // Proved to be the operator's application (GuiHub::attach_application).
  std::atomic<bool> application{false};
};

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

class EphemeralCredentialStore {
 public:
  // Removes the secret (wiping it) and its place in the registration order; false when absent.
  bool erase_secret(const std::string& reference) {
    auto it = credentials.find(reference);
    if (it == credentials.end()) return false;
    credentials.erase(it);
    auto pos = std::find(order.begin(), order.end(), reference);
    if (pos != order.end()) order.erase(pos);
    return true;
  }

  void detach_ref_from_session(const std::string& reference) {
    auto owner = owners.find(reference);
    if (owner == owners.end()) return;
    std::uint32_t session = owner->second;
    owners.erase(owner);
    auto list = session_bindings.find(session);
    if (list == session_bindings.end()) return;
    std::erase(list->second, reference);
    if (list->second.empty()) session_bindings.erase(list);
  }

  std::deque<std::string> order;
  std::unordered_map<std::string, CredentialSecret> credentials;
  std::map<std::uint32_t, std::vector<std::string>> session_bindings;
  std::unordered_map<std::string, std::uint32_t> owners;
};

void log_event_encoding_failure(std::string_view event, std::string_view error) {
  detail::gui_hub_log()->error("failed serializing RpcEvent payload event={} error={}", event, error);
}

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

// ---- ReverseRpcError ----------------------------------------------------------------------

std::string ReverseRpcError::to_string() const {
  switch (kind) {
    case Kind::NoClient: return "no GUI client is currently attached to gui.sock";
    case Kind::Disconnected: return "GUI client disconnected while waiting for reverse RPC response";
    case Kind::TimedOut: return "reverse RPC '" + method + "' timed out after " + std::to_string(limit_ms) + "ms";
    case Kind::PayloadTooLarge:
      return "reverse RPC '" + method + "' payload (" + std::to_string(payload_bytes) +
             " bytes) exceeds frame limit (" + std::to_string(max_bytes) + " bytes)";
    case Kind::Serialization: return "failed serializing reverse RPC payload: " + detail;
  }
  return {};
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
  std::shared_lock lock(registry_mu_);
  for (const auto& [id, sink] : clients_) {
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

// Moves one client's waiting reliable frames into its queue, in order; a client whose queue
// stays full past the limit, and that does not read, is dropped rather than waited for.
rt::awaitable<void> drain_lane(std::weak_ptr<GuiHub> hub, std::shared_ptr<detail::ClientSink> sink) {
  for (;;) {
    Frame frame;
    {
      std::lock_guard lock(sink->lane_mu);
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

rt::awaitable<void> GuiHub::broadcast_frame_reliable(Frame frame) {
  std::vector<std::shared_ptr<detail::ClientSink>> snapshot;
  {
    std::shared_lock lock(registry_mu_);
    snapshot.reserve(clients_.size());
    for (const auto& entry : clients_) snapshot.push_back(entry.second);
  }
  std::optional<rt::any_executor> ex;
  for (auto& sink : snapshot) {
    bool start_lane = false;
    bool overflow = false;
    {
      std::lock_guard lock(sink->lane_mu);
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
        overflow = true;
      } else {
        sink->lane.push_back(frame);
      }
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

namespace {

// {"event": name, "payload": payload} as an event frame; none (logged) when it cannot be encoded.
std::optional<Frame> event_frame(const std::string& name, std::uint32_t session_id, json::Value payload) {
  std::string text;
  try {
    protocol::RpcEvent event{name, std::move(payload)};
    protocol::write_event(event, text);
  } catch (const std::exception& e) {
    detail::gui_hub_log()->error("failed encoding RpcEvent envelope event={} error={}", name, e.what());
    return std::nullopt;
  }
  return Frame::make(FrameType::RpcEvent, session_id, protocol::Bytes::from_string(std::move(text)));
}

}  // namespace

rt::awaitable<void> GuiHub::broadcast_event(std::string name, std::uint32_t session_id, json::Value payload) {
  if (auto frame = event_frame(name, session_id, std::move(payload)))
    co_await broadcast_frame_reliable(std::move(*frame));
}

rt::awaitable<bool> GuiHub::send_event_to_client(std::uint64_t client_id, std::string name, json::Value payload) {
  auto frame = event_frame(name, 0, std::move(payload));
  if (!frame) co_return false;
  co_return co_await send_to_client(client_id, std::move(*frame));
}

// ---- the application ----------------------------------------------------------------------

void GuiHub::set_application_key(SecretString key) {
  std::lock_guard lock(key_mu_);
  if (key.size() < kMinApplicationKey) {
    detail::gui_hub_log()->warn("application key shorter than {} characters ignored; no client can answer approvals",
                                kMinApplicationKey);
    application_key_.reset();
    return;
  }
  application_key_ = std::move(key);
}

bool GuiHub::has_application_key() const {
  std::lock_guard lock(key_mu_);
  return application_key_.has_value();
}

GuiHub::AttachOutcome GuiHub::attach_application(std::uint64_t client_id, std::string_view key) {
  bool has_key = false;
  bool matches = false;
  {
    std::lock_guard lock(key_mu_);
    has_key = application_key_.has_value();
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
  if (it == clients_.end()) return {AttachOutcome::Kind::Gone};
  // One application at a time, whatever key the newcomer offers: a program that read the key
  // somewhere must not take the window's approvals while the window is there.
  for (const auto& [id, sink] : clients_) {
    if (id == client_id || !sink->application) continue;
    detail::gui_hub_log()->warn(
        "GUI client refused as the application: another client is the application client_id={} "
        "application_client_id={}",
        client_id, id);
    return {AttachOutcome::Kind::AnotherApplication, id};
  }
  if (!has_key) return {AttachOutcome::Kind::NoKey};
  if (!matches) {
    detail::gui_hub_log()->warn("GUI client did not prove to be the application client_id={}", client_id);
    return {AttachOutcome::Kind::WrongKey};
  }
  it->second->application = true;
  detail::gui_hub_log()->info("GUI client is the application client_id={}", client_id);
  return {AttachOutcome::Kind::Attached};
}

bool GuiHub::is_application(std::uint64_t client_id) const {
  std::shared_lock registry(registry_mu_);
  auto it = clients_.find(client_id);
  return it != clients_.end() && it->second->application;
}

// ---- reverse requests ---------------------------------------------------------------------

class GuiHub::PendingGuard {
 public:
  PendingGuard(GuiHub* hub, std::string id) : hub_(hub), id_(std::move(id)) {}
  ~PendingGuard() {
    std::optional<PendingReverseRpc> dropped;
    std::lock_guard lock(hub_->pending_mu_);
    auto it = hub_->pending_.find(id_);
    if (it != hub_->pending_.end()) {
      dropped.emplace(std::move(it->second));
      hub_->pending_.erase(it);
    }
  }
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;

 private:
  GuiHub* hub_;
  std::string id_;
};

std::size_t GuiHub::pending_reverse_count() const {
  std::lock_guard lock(pending_mu_);
  return pending_.size();
}

namespace detail {

// Whether the client has taken everything sent to it so far: nothing waits in its control queue
// and nothing lies unread in its socket.
bool caught_up(ClientSink& sink) {
  if (sink.direct->control_queued.load(std::memory_order_relaxed) > 0) return false;
  std::lock_guard lock(sink.direct->mu);
  if (!sink.direct->unsent.empty()) return false;
  if (sink.direct->fd < 0) return true;
  int unread = 0;
  if (::ioctl(sink.direct->fd, SIOCOUTQ, &unread) != 0) return true;
  return unread == 0;
}

}  // namespace detail

rt::awaitable<std::optional<RpcResponse>> GuiHub::deliver_and_wait(
    std::vector<std::shared_ptr<detail::ClientSink>> candidates, Frame frame, const std::string& id,
    const std::string& method, rt::oneshot::Receiver<RpcResponse>* answer, bool* expired) {
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    std::shared_ptr<detail::ClientSink> sink = std::move(candidates[i]);
    const bool last = i + 1 == candidates.size();
    {
      std::lock_guard pending(pending_mu_);
      auto it = pending_.find(id);
      if (it != pending_.end()) {
        it->second.client_id = sink->id;
        it->second.asked.push_back(sink->id);
      }
    }
    detail::gui_hub_log()->info("sending reverse request method={} id={} client_id={}", method, id, sink->id);
    rt::mpsc::SendResult queued = rt::mpsc::SendResult::Closed;
    if (last) {
      if (co_await sink->control.send(frame)) queued = rt::mpsc::SendResult::Ok;
    } else {
      queued = co_await sink->control.send_timeout(frame, kReverseReadCheck);
    }
    if (queued == rt::mpsc::SendResult::Closed) {
      detail::gui_hub_log()->info("reverse request could not be queued: client gone method={} id={} client_id={}",
                                  method, id, sink->id);
      if (last) co_return std::nullopt;
      continue;
    }
    if (queued == rt::mpsc::SendResult::Timeout) {
      sink->suspect = true;
      detail::gui_hub_log()->warn(
          "GUI client's queue stays full; asking the next most recent client method={} id={} client_id={}", method, id,
          sink->id);
      continue;
    }
    sink->queued(FrameType::RpcReq);
    sink->wake->notify_one();
    if (last) break;
    // A client that reads what it is sent gets the whole time to answer; one that leaves the
    // request unread is passed over for the next most recent.
    const auto check_until = rt::Clock::now() + kReverseReadCheck;
    bool reading = false;
    for (;;) {
      auto got = co_await rt::timeout(std::chrono::milliseconds(20), answer->recv());
      if (got) co_return std::move(*got);
      if (detail::caught_up(*sink)) {
        reading = true;
        break;
      }
      if (rt::Clock::now() >= check_until) break;
    }
    if (reading) break;
    sink->suspect = true;
    detail::gui_hub_log()->warn(
        "GUI client leaves a reverse request unread; asking the next most recent client method={} id={} "
        "client_id={}",
        method, id, sink->id);
  }
  candidates.clear();  // the clients' queues may close while we wait for the answer
  // Until the time in force, which the client's word that it asks the person moves on.
  for (;;) {
    std::optional<rt::Clock::time_point> until;
    {
      std::lock_guard pending(pending_mu_);
      auto it = pending_.find(id);
      if (it != pending_.end()) until = it->second.answer_by;
    }
    if (!until) co_return co_await answer->recv();  // answered or dropped: the channel says which
    const auto now = rt::Clock::now();
    if (now >= *until) {
      *expired = true;
      co_return std::nullopt;
    }
    auto got = co_await rt::timeout(*until - now, answer->recv());
    if (got) co_return std::move(*got);
  }
}

bool GuiHub::person_asked(std::string_view id, std::uint64_t from_client) {
  std::lock_guard lock(pending_mu_);
  auto it = pending_.find(std::string(id));
  if (it == pending_.end()) return false;
  PendingReverseRpc& entry = it->second;
  if (std::find(entry.asked.begin(), entry.asked.end(), from_client) == entry.asked.end()) {
    detail::gui_hub_log()->warn(
        "person-asked notice refused: the request was not sent to this client id={} client_id={}", id, from_client);
    return false;
  }
  if (entry.person_limit.count() <= 0 || entry.person_asks >= kPersonAsks) return false;
  ++entry.person_asks;
  entry.person->store(true);
  entry.answer_by = std::max(entry.answer_by, rt::Clock::now() + entry.person_limit);
  detail::gui_hub_log()->info("reverse request waits for the person id={} client_id={} limit_ms={}", id, from_client,
                              entry.person_limit.count());
  return true;
}

rt::awaitable<ReverseRpcResult> GuiHub::send_reverse_rpc(std::string method, json::Value params,
                                                         std::chrono::milliseconds limit, Audience audience,
                                                         std::chrono::milliseconds person_limit,
                                                         bool* person_was_asked_out) {
  std::string id = "core-" + uuid_v4();
  std::string text;
  try {
    protocol::RpcRequest request{"2.0", protocol::RpcId(id), method, std::move(params)};
    protocol::write_request(request, text);
  } catch (const std::exception& e) {
    co_return ReverseRpcError{ReverseRpcError::Kind::Serialization, method, 0, 0, 0, e.what(), false};
  }
  if (text.size() > protocol::MAX_FRAME_PAYLOAD) {
    co_return ReverseRpcError{
        ReverseRpcError::Kind::PayloadTooLarge, method, 0, text.size(), protocol::MAX_FRAME_PAYLOAD, {}, false};
  }
  Frame frame = Frame::make(FrameType::RpcReq, 0, protocol::Bytes::from_string(std::move(text)));

  auto [answer_tx, answer_rx] = rt::oneshot::channel<RpcResponse>();
  auto person = std::make_shared<std::atomic<bool>>(false);
  // The most recently connected application first; last those that left a request unread, let
  // one expire without ever answering, or have a full queue. Newest first within each. A client
  // merely busy reading what was just sent keeps its place: ranking by the bytes in flight at
  // this instant sent requests to an older client while the newest was healthy.
  std::vector<std::shared_ptr<detail::ClientSink>> candidates;
  {
    std::shared_lock registry(registry_mu_);
    // The application's clients alone when one is attached (or when only it may answer).
    const bool application_attached =
        std::any_of(clients_.begin(), clients_.end(), [](const auto& c) { return c.second->application.load(); });
    const bool only_application = audience == Audience::ApplicationOnly || application_attached;
    if (clients_.empty() || (only_application && !application_attached)) {
      if (!clients_.empty()) {
        detail::gui_hub_log()->info("reverse request not sent: no GUI client is the application method={} id={}",
                                    method, id);
      }
      co_return ReverseRpcError{ReverseRpcError::Kind::NoClient, method, 0, 0, 0, {}, false};
    }
    std::array<std::vector<std::shared_ptr<detail::ClientSink>>, 2> tiers;
    for (auto it = clients_.rbegin(); it != clients_.rend(); ++it) {
      detail::ClientSink& sink = *it->second;
      if (only_application && !sink.application) continue;
      bool stuck =
          sink.suspect ||
          (sink.reads && (sink.reads->stalled_for(kReverseReadQuiet) || sink.reads->backlog() >= kReverseBacklog)) ||
          sink.direct->control_queued.load(std::memory_order_relaxed) >= static_cast<std::int64_t>(kControlQueue);
      if (!stuck) {
        std::lock_guard lane(sink.lane_mu);
        stuck = sink.lane_busy;
      }
      tiers[stuck ? 1 : 0].push_back(it->second);
    }
    // Said once per request, so the log tells why an older client was asked before a newer one.
    if (!tiers[1].empty()) {
      detail::gui_hub_log()->info(
          "GUI clients that leave what they are sent unread are asked last method={} id={} count={} "
          "first_client_id={}",
          method, id, tiers[1].size(), tiers[1].front()->id);
    }
    for (auto& tier : tiers) candidates.insert(candidates.end(), tier.begin(), tier.end());
    std::lock_guard pending(pending_mu_);
    PendingReverseRpc entry{
        candidates.front()->id, std::move(answer_tx), {}, rt::Clock::now() + limit, person_limit, 0, person};
    pending_.emplace(id, std::move(entry));
  }
  PendingGuard guard(this, id);

  // The whole wait, a person's included, has a bound; within it the time in force (answer_by)
  // ends the wait.
  const auto bound = limit + (person_limit.count() > 0 ? kPersonAsks * person_limit : std::chrono::milliseconds(0));
  bool expired = false;
  auto waiting = deliver_and_wait(std::move(candidates), std::move(frame), id, method, &answer_rx, &expired);
  auto waited = co_await rt::timeout(bound, std::move(waiting));
  const bool person_was_asked = person->load();
  if (person_was_asked_out) *person_was_asked_out = person_was_asked;
  if (!waited || expired) {
    std::uint64_t asked = 0;
    {
      std::lock_guard pending(pending_mu_);
      auto it = pending_.find(id);
      if (it != pending_.end()) asked = it->second.client_id;
    }
    // A client that has never answered one is not asked first again until it does.
    {
      std::shared_lock registry(registry_mu_);
      auto it = clients_.find(asked);
      if (it != clients_.end() && !it->second->answered) it->second->suspect = true;
    }
    const auto in_force = person_was_asked ? person_limit : limit;
    detail::gui_hub_log()->warn("reverse request timed out method={} id={} client_id={} limit_ms={} person={}", method,
                                id, asked, in_force.count(), person_was_asked);
    co_return ReverseRpcError{ReverseRpcError::Kind::TimedOut,
                              method,
                              static_cast<std::uint64_t>(in_force.count()),
                              0,
                              0,
                              {},
                              person_was_asked};
  }
  if (!*waited) {
    detail::gui_hub_log()->info("reverse request failed: client disconnected method={} id={}", method, id);
    co_return ReverseRpcError{ReverseRpcError::Kind::Disconnected, method, 0, 0, 0, {}, person_was_asked};
  }
  co_return std::move(**waited);
}

void GuiHub::complete_reverse_rpc(RpcResponse response, std::uint64_t from_client) {
  // An answer counts only from a client the request went to: another client that learned the
  // id (or guessed it) answers nothing.
  if (response.id && !response.id->is_number()) {
    bool asked = false, known = false;
    {
      std::lock_guard lock(pending_mu_);
      auto it = pending_.find(response.id->string());
      if (it != pending_.end()) {
        known = true;
        asked = std::find(it->second.asked.begin(), it->second.asked.end(), from_client) != it->second.asked.end();
      }
    }
    if (known && !asked) {
      detail::gui_hub_log()->warn(
          "reverse answer refused: it comes from a client the request was not sent to id={} client_id={}",
          response.id->string(), from_client);
      wipe_response(response);
      return;
    }
  }
  if (from_client != 0) {
    std::shared_lock registry(registry_mu_);
    auto it = clients_.find(from_client);
    if (it != clients_.end()) {
      it->second->answered = true;
      it->second->suspect = false;
    }
  }
  if (response.id && !response.id->is_number()) {
    detail::gui_hub_log()->info("reverse request answered id={} client_id={}", response.id->string(), from_client);
  }
  complete_reverse_rpc(std::move(response));
}

void GuiHub::complete_reverse_rpc(RpcResponse response) {
  if (!response.id) {
    detail::gui_hub_log()->warn("received reverse RpcResponse without id; ignoring");
    wipe_response(response);
    return;
  }
  std::optional<PendingReverseRpc> entry;
  if (!response.id->is_number()) {
    std::lock_guard lock(pending_mu_);
    auto it = pending_.find(response.id->string());
    if (it != pending_.end()) {
      entry.emplace(std::move(it->second));
      pending_.erase(it);
    }
  }
  if (!entry) {
    detail::gui_hub_log()->debug("received reverse RpcResponse for unknown or expired request id id={}",
                                 id_text(*response.id));
    wipe_response(response);
    return;
  }
  // A waiter that has gone already drops the answer with its slot (the receiver wipes nothing,
  // so keep our copy out of its way).
  if (entry->answer.is_closed()) {
    wipe_response(response);
    return;
  }
  entry->answer.send(std::move(response));
}

// ---- credential provider ------------------------------------------------------------------

rt::awaitable<CredentialSecret> GuiHub::fetch_credential(std::string reference) {
  constexpr std::string_view kEphemeralPrefix = "ephemeral:";
  if (reference.size() > kEphemeralPrefix.size() - 1 && reference.starts_with(kEphemeralPrefix)) {
    auto secret = lookup_ephemeral_credential(reference);
    if (!secret)
      throw CredentialError::keychain_unavailable("ephemeral credential '" + reference + "' expired or removed");
    co_return std::move(*secret);
  }
  json::Value params;
  try {
    params = json::Value::object();
    params["ref_id"] = reference;
  } catch (const std::exception& e) {
    throw CredentialError::internal(std::string("failed serializing keychain.fetch request: ") + e.what());
  }
  // The keyring's time, or a person's once the application says it asks one (its unlock prompt,
  // the password sheet); what the person was asked is told in the person's words.
  bool person = false;
  ReverseRpcResult outcome = co_await send_reverse_rpc(
      std::string(protocol::reverse_methods::kKeychainFetch), std::move(params), kKeychainFetchLimit,
      Audience::PreferApplication, std::chrono::duration_cast<std::chrono::milliseconds>(kCredentialAskLimit), &person);
  if (auto* error = std::get_if<ReverseRpcError>(&outcome); error && person) {
    detail::gui_hub_log()->info("keychain.fetch asked the person and got nothing ref={} outcome={}", reference,
                                error->to_string());
    if (error->kind == ReverseRpcError::Kind::Disconnected)
      throw CredentialError::keychain_unavailable("Quarrin's window closed before the secret was given");
    if (error->kind == ReverseRpcError::Kind::TimedOut)
      throw CredentialError::keychain_unavailable("nobody answered Quarrin's question for the secret within " +
                                                  std::to_string(error->limit_ms / 1000) + " seconds");
  }
  if (auto* error = std::get_if<ReverseRpcError>(&outcome)) {
    switch (error->kind) {
      case ReverseRpcError::Kind::NoClient:
        throw CredentialError::keychain_unavailable("cannot fetch keyring credential '" + reference +
                                                    "': no GUI client connected");
      case ReverseRpcError::Kind::Disconnected:
        throw CredentialError::keychain_unavailable("GUI client disconnected during keychain.fetch for '" + reference +
                                                    "'");
      case ReverseRpcError::Kind::TimedOut:
        throw CredentialError::keychain_unavailable("keychain.fetch timed out for '" + reference + "'");
      case ReverseRpcError::Kind::PayloadTooLarge: throw CredentialError::internal(error->to_string());
      case ReverseRpcError::Kind::Serialization: throw CredentialError::internal(error->detail);
    }
  }
  RpcResponse& response = std::get<RpcResponse>(outcome);
  struct Wipe {
    RpcResponse& r;
    ~Wipe() { wipe_response(r); }
  } wipe{response};
  if (response.error) {
    // The window's own sentence when it asked the person (a cancelled sheet, a refused unlock).
    if (person) throw CredentialError::keychain_unavailable(response.error->message);
    throw CredentialError::keychain_unavailable("keychain.fetch failed for '" + reference +
                                                "': " + response.error->message);
  }
  if (!response.result) {
    throw CredentialError::keychain_unavailable("keychain.fetch returned empty result for '" + reference + "'");
  }
  try {
    co_return protocol::decode<CredentialSecret>(*response.result);
  } catch (const json::Error& e) {
    throw CredentialError::keychain_unavailable("invalid CredentialSecret payload for '" + reference +
                                                "': " + e.what());
  }
}

rt::awaitable<CredentialSecret> GuiHub::ask_credential(protocol::CredentialQuestion question) {
  const std::string who = question.username + "@" + question.host;
  json::Value params;
  try {
    params = json::Value::object();
    params["ref_id"] = "ask:" + uuid_v4();
    json::Value ask = json::Value::object();
    ask["purpose"] = "password";
    ask["host"] = question.host;
    ask["port"] = question.port;
    ask["username"] = question.username;
    ask["attempt"] = question.attempt;
    ask["retry"] = question.retry;
    if (!question.saved_host.empty()) ask["saved_host"] = question.saved_host;
    if (question.no_agent) ask["no_agent"] = true;
    params["ask"] = std::move(ask);
  } catch (const std::exception& e) {
    throw CredentialError::internal(std::string("failed serializing the password question: ") + e.what());
  }
  ReverseRpcResult outcome = co_await send_reverse_rpc(std::string(protocol::reverse_methods::kKeychainFetch),
                                                       std::move(params), kCredentialAskLimit);
  if (auto* error = std::get_if<ReverseRpcError>(&outcome)) {
    switch (error->kind) {
      case ReverseRpcError::Kind::NoClient:
        throw CredentialError::keychain_unavailable("Quarrin's window is not open to ask for the password of " + who);
      case ReverseRpcError::Kind::Disconnected:
        throw CredentialError::keychain_unavailable("Quarrin's window closed while it asked for the password of " +
                                                    who);
      case ReverseRpcError::Kind::TimedOut:
        throw CredentialError::keychain_unavailable("no password for " + who + " was given within 120 seconds");
      case ReverseRpcError::Kind::PayloadTooLarge: throw CredentialError::internal(error->to_string());
      case ReverseRpcError::Kind::Serialization: throw CredentialError::internal(error->detail);
    }
  }
  RpcResponse& response = std::get<RpcResponse>(outcome);
  struct Wipe {
    RpcResponse& r;
    ~Wipe() { wipe_response(r); }
  } wipe{response};
  if (response.error) throw CredentialError::keychain_unavailable(response.error->message);
  CredentialSecret secret;
  try {
    if (response.result) secret = protocol::decode<CredentialSecret>(*response.result);
  } catch (const json::Error&) {
    throw CredentialError::keychain_unavailable("Quarrin's answer to the password question for " + who +
                                                " could not be read");
  }
  if (!secret.password || secret.password->empty())
    throw CredentialError::keychain_unavailable("no password for " + who + " was given");
  co_return secret;
}

// ---- approval broker ----------------------------------------------------------------------

template <class Response>
struct GuiHub::ApprovalTexts {
  const char* no_client;
  const char* no_key;  // no client can ever be the application: started without a key
  const char* disconnected;
  const char* too_large;  // followed by the reverse request's error text
  const char* rpc_error;  // followed by the error's message
  const char* invalid;    // followed by the reading error
  const char* empty;
};

namespace {

template <class Request>
std::uint64_t effective_timeout(const Request& request) {
  return request.timeout_sec == 0 ? 60 : request.timeout_sec;
}

// t + 2 seconds, saturating far beyond any useful wait.
std::chrono::milliseconds approval_limit(std::uint64_t seconds) {
  constexpr std::uint64_t kMaxSeconds = 100ull * 365 * 24 * 3600;
  const std::uint64_t s = seconds > kMaxSeconds ? kMaxSeconds : seconds + 2;
  return std::chrono::milliseconds(static_cast<std::int64_t>(s) * 1000);
}

}  // namespace

template <class Request, class Response>
rt::awaitable<Response> GuiHub::request_approval(std::string_view method, const Request& request,
                                                 const ApprovalTexts<Response>& texts) {
  using protocol::ApprovalError;
  const std::uint64_t t = effective_timeout(request);
  json::Value params;
  try {
    params = encode(request);
  } catch (const std::exception& e) {
    throw ApprovalError::serialization(e.what());
  }
  ReverseRpcResult outcome =
      co_await send_reverse_rpc(std::string(method), std::move(params), approval_limit(t), Audience::ApplicationOnly);
  if (auto* error = std::get_if<ReverseRpcError>(&outcome)) {
    switch (error->kind) {
      case ReverseRpcError::Kind::NoClient:
        throw ApprovalError::denied(has_application_key() ? texts.no_client : texts.no_key);
      case ReverseRpcError::Kind::Disconnected: throw ApprovalError::denied(texts.disconnected);
      case ReverseRpcError::Kind::TimedOut: throw ApprovalError::timed_out(t);
      case ReverseRpcError::Kind::PayloadTooLarge:
        throw ApprovalError::denied(std::string(texts.too_large) + error->to_string());
      case ReverseRpcError::Kind::Serialization: throw ApprovalError::serialization(error->detail);
    }
  }
  RpcResponse& response = std::get<RpcResponse>(outcome);
  struct Wipe {
    RpcResponse& r;
    ~Wipe() { wipe_response(r); }
  } wipe{response};
  if (response.error) throw ApprovalError::denied(std::string(texts.rpc_error) + response.error->message);
  if (!response.result) throw ApprovalError::denied(texts.empty);
  try {
    co_return protocol::decode<Response>(*response.result);
  } catch (const json::Error& e) {
    throw ApprovalError::denied(std::string(texts.invalid) + e.what());
  }
}

rt::awaitable<protocol::CommandApprovalResponse> GuiHub::request_command_approval(
    protocol::CommandApprovalRequest request) {
  static constexpr ApprovalTexts<protocol::CommandApprovalResponse> kTexts{
      "no operator GUI attached; L2 command approval auto-denied (fail-closed)",
      "no operator can approve on this computer: this quarrin-core was started without an application key (not "
      "by Quarrin's window); L2 command approval auto-denied (fail-closed)",
      "operator GUI disconnected before approval decision (fail-closed)",
      "command approval request exceeds IPC frame limit (fail-closed): ",
      "GUI approval RPC error: ",
      "invalid command approval response from GUI (fail-closed): ",
      "GUI returned empty command approval response (fail-closed)",
  };
  co_return co_await request_approval(protocol::reverse_methods::kApprovalRequest, request, kTexts);
}

rt::awaitable<protocol::SftpDiffApprovalResponse> GuiHub::request_sftp_diff_approval(
    protocol::SftpDiffApprovalRequest request) {
  static constexpr ApprovalTexts<protocol::SftpDiffApprovalResponse> kTexts{
      "no operator GUI attached; SFTP diff approval auto-denied (fail-closed)",
      "no operator can approve on this computer: this quarrin-core was started without an application key (not "
      "by Quarrin's window); SFTP diff approval auto-denied (fail-closed)",
      "operator GUI disconnected before SFTP diff approval decision (fail-closed)",
      "SFTP diff approval request exceeds IPC frame limit (fail-closed): ",
      "GUI SFTP diff approval RPC error: ",
      "invalid SFTP diff approval response from GUI (fail-closed): ",
      "GUI returned empty SFTP diff approval response (fail-closed)",
  };
  co_return co_await request_approval(protocol::reverse_methods::kSftpDiffApproval, request, kTexts);
}

rt::awaitable<void> GuiHub::emit_policy_alert(protocol::PolicyAlertEvent event) {
  const std::uint32_t session = event.session_id.value_or(0);
  co_await broadcast_record(std::string(protocol::events::kPolicyAlert), session, event);
}

rt::awaitable<void> GuiHub::emit_audit_logged(protocol::McpAuditLog log) {
  co_await broadcast_record(std::string(protocol::events::kMcpAuditLogged), 0, log);
}

// ---- ephemeral credentials ----------------------------------------------------------------

std::string GuiHub::register_ephemeral_credential(CredentialSecret secret) {
  std::string reference = "ephemeral:" + uuid_v4();
  std::unique_lock lock(store_mu_);
  auto& store = *store_;
  while (store.credentials.size() >= kMaxEphemeralCredentials && !store.order.empty()) {
    std::string oldest = std::move(store.order.front());
    store.order.pop_front();
    store.credentials.erase(oldest);
    store.detach_ref_from_session(oldest);
  }
  store.credentials.emplace(reference, std::move(secret));
  store.order.push_back(reference);
  return reference;
}

void GuiHub::remove_ephemeral_credential(std::string_view reference) {
  const std::string ref(reference);
  {
    std::unique_lock lock(store_mu_);
    store_->erase_secret(ref);
    store_->detach_ref_from_session(ref);
  }
  std::unique_lock lock(tunnels_mu_);
  for (auto it = tunnel_bindings_.begin(); it != tunnel_bindings_.end();) {
    std::erase(it->second, ref);
    it = it->second.empty() ? tunnel_bindings_.erase(it) : std::next(it);
  }
}

void GuiHub::clear_all_ephemeral_credentials() {
  {
    std::unique_lock lock(store_mu_);
    *store_ = detail::EphemeralCredentialStore{};
  }
  std::unique_lock lock(tunnels_mu_);
  tunnel_bindings_.clear();
}

void GuiHub::bind_ephemeral_credentials_to_session(std::uint32_t session_id, std::vector<std::string> references) {
  if (references.empty()) return;
  std::unique_lock lock(store_mu_);
  auto& store = *store_;
  for (auto& ref : references) {
    if (!store.credentials.contains(ref)) continue;
    auto owner = store.owners.find(ref);
    if (owner != store.owners.end() && owner->second != session_id) store.detach_ref_from_session(ref);
    store.owners[ref] = session_id;
    auto& list = store.session_bindings[session_id];
    if (std::find(list.begin(), list.end(), ref) == list.end()) list.push_back(std::move(ref));
  }
}

void GuiHub::cleanup_session_ephemeral_credentials(std::uint32_t session_id) {
  std::unique_lock lock(store_mu_);
  auto& store = *store_;
  auto it = store.session_bindings.find(session_id);
  if (it == store.session_bindings.end()) return;
  std::vector<std::string> refs = std::move(it->second);
  store.session_bindings.erase(it);
  for (const auto& ref : refs) {
    store.owners.erase(ref);
    store.erase_secret(ref);
  }
}

void GuiHub::bind_ephemeral_credentials_to_tunnel(const TunnelKey& tunnel, std::vector<std::string> references) {
  if (references.empty()) return;
  std::vector<std::string> kept;
  {
    std::shared_lock lock(store_mu_);
    for (auto& ref : references) {
      if (store_->credentials.contains(ref)) kept.push_back(std::move(ref));
    }
  }
  if (kept.empty()) return;
  std::unique_lock lock(tunnels_mu_);
  auto& list = tunnel_bindings_[tunnel];
  for (auto& ref : kept) {
    if (std::find(list.begin(), list.end(), ref) == list.end()) list.push_back(std::move(ref));
  }
}

void GuiHub::cleanup_tunnel_ephemeral_credentials(const TunnelKey& tunnel) {
  std::vector<std::string> refs;
  {
    std::unique_lock lock(tunnels_mu_);
    auto it = tunnel_bindings_.find(tunnel);
    if (it == tunnel_bindings_.end()) return;
    refs = std::move(it->second);
    tunnel_bindings_.erase(it);
  }
  if (refs.empty()) return;
  std::unique_lock lock(store_mu_);
  for (const auto& ref : refs) {
    store_->erase_secret(ref);
    store_->detach_ref_from_session(ref);
  }
}

std::optional<CredentialSecret> GuiHub::lookup_ephemeral_credential(std::string_view reference) const {
  std::shared_lock lock(store_mu_);
  auto it = store_->credentials.find(std::string(reference));
  if (it == store_->credentials.end()) return std::nullopt;
  return it->second;
}

std::size_t GuiHub::ephemeral_credential_count() const {
  std::shared_lock lock(store_mu_);
  return store_->credentials.size();
}

std::vector<std::string> GuiHub::session_ephemeral_references(std::uint32_t session_id) const {
  std::shared_lock lock(store_mu_);
  auto it = store_->session_bindings.find(session_id);
  return it == store_->session_bindings.end() ? std::vector<std::string>{} : it->second;
}

std::vector<std::string> GuiHub::tunnel_ephemeral_references(const TunnelKey& tunnel) const {
  std::shared_lock lock(tunnels_mu_);
  auto it = tunnel_bindings_.find(tunnel);
  return it == tunnel_bindings_.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace quarrin::daemon

#include "session/pty_channel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "quarrin/base/log.hpp"
#include "quarrin/ssh/hop_call.hpp"

namespace quarrin::ssh {
namespace detail {
namespace {

constexpr std::size_t kChunk = 32 * 1024;

PtyStepResult failed(text::PersonText error) { return PtyStepResult{false, std::move(error)}; }

}  // namespace

text::PersonText connection_closed() { return text::both("the connection is closed", "连接已关闭"); }
text::PersonText channel_closed() { return text::both("the channel is closed", "通道已关闭"); }

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("quarrin_ssh::session");
  return l;
}

}  // namespace

// Owns the channel's hop-side life: destroyed before the session is freed, and told when the
// transport ends.
class PtyChannel::Attachment final : public HopConnection::Attachment {
 public:
  explicit Attachment(std::shared_ptr<PtyChannel> ch) : ch_(std::move(ch)) {}
  ~Attachment() override { ch_->release(); }
  void transport_ended() override {
    // The channel is not read any more: libssh may already have freed it with the session's end.
    ch_->fail_writes(ch_->raw_conn_->close_reason());
    ch_->push_end(PtyMessage::Kind::TransportLost);
  }

 private:
  std::shared_ptr<PtyChannel> ch_;
};

std::pair<std::shared_ptr<PtyChannel>, rt::mpsc::Receiver<PtyMessage>> PtyChannel::create(ClientHandle conn) {
  auto [tx, rx] = rt::mpsc::unbounded<PtyMessage>();
  std::shared_ptr<PtyChannel> ch(new PtyChannel(std::move(conn), std::move(tx)));
  return {std::move(ch), std::move(rx)};
}

PtyChannel::PtyChannel(ClientHandle conn, rt::mpsc::Sender<PtyMessage> tx)
    : conn_(conn), raw_conn_(conn.get()), tx_(std::move(tx)) {
  pending_.reserve(kBatchBytes);
  ssh_callbacks_init(&callbacks_);
  callbacks_.userdata = this;
  callbacks_.channel_data_function = &PtyChannel::on_data;
  callbacks_.channel_eof_function = &PtyChannel::on_eof;
  callbacks_.channel_close_function = &PtyChannel::on_close;
}

// The channel itself was freed by release() on the hop thread (the attachment keeps this object
// alive until then); nothing of libssh is touched here.
PtyChannel::~PtyChannel() = default;

bool PtyChannel::transport_open() const noexcept {
  auto c = conn_.lock();
  return c && !c->transport_closed();
}

void PtyChannel::set_output_sink(OutputSink sink) {
  ClientHandle conn = connection();
  if (!conn) return;
  conn->hop().post([self = shared_from_this(), sink = std::move(sink)]() mutable {
    if (self->released_) return;
    self->sink_ = std::move(sink);
    self->flush_output();
    if (self->held_back_) self->drain_held();
    if (self->pending_end_) {
      const PtyMessage::Kind kind = *self->pending_end_;
      self->pending_end_.reset();
      self->push_end(kind);
    }
  });
}

void PtyChannel::clear_output_sink() {
  ClientHandle conn = connection();
  if (!conn) return;
  conn->hop().post([self = shared_from_this()] { self->sink_ = nullptr; });
}

rt::awaitable<PtyStepResult> PtyChannel::write(protocol::Bytes data,
                                               std::optional<std::pair<std::uint16_t, std::uint16_t>> window) {
  ClientHandle conn = connection();
  if (!conn) co_return failed(connection_closed());
  QueuedWrite w;
  w.id = next_write_.fetch_add(1);
  w.window = window;
  queued_input_.fetch_add(data.size());
  w.data = std::move(data);
  auto initiate = [self = shared_from_this(), conn, w = std::move(w)](auto handler) mutable {
    using Op = HopOp<PtyStepResult, std::decay_t<decltype(handler)>>;
    auto op = std::make_shared<Op>(std::move(handler));
    op->install_cancellation([self, conn, id = w.id] { conn->hop().post([self, id] { self->abandon(id); }); });
    conn->hop().post([self, w = std::move(w), guard = CompleteOnDrop<Op>(op)]() mutable {
      if (guard->finished()) {
        // Given up before it reached the queue.
        self->queued_input_.fetch_sub(w.data.size());
        return;
      }
      w.done = [guard = std::move(guard)](PtyStepResult r) mutable {
        auto op = std::move(guard.op);
        if (op->claim()) op->complete(HopOutcome<PtyStepResult>{std::move(r)});
      };
      self->arrived_since_report_ += w.data.size();
      self->enqueue(std::move(w));
    });
  };
  HopOutcome<PtyStepResult> out =
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(HopOutcome<PtyStepResult>)>(
          std::move(initiate), boost::asio::use_awaitable);
  co_return std::move(out).get();
}

bool PtyChannel::try_submit(std::string_view data) {
  const std::size_t n = data.size();
  if (n == 0) return true;
  std::size_t queued = queued_input_.load();
  do {
    // An empty queue takes any amount: a paste larger than the budget still goes without waiting.
    if (queued != 0 && queued + n > kSubmitBudget) return false;
  } while (!queued_input_.compare_exchange_weak(queued, queued + n));
  ClientHandle conn = connection();
  if (!conn) {
    queued_input_.fetch_sub(n);
    return false;
  }
  // Typed while the hop waits: written to the channel right here, on the thread that read it,
  // from the buffer it read it into. The caller holds this channel and the connection meanwhile.
  auto write = [this, data] { write_in_round(data, nullptr); };
  static_assert(HopThread::Task::stores_inline<decltype(write)>(), "a keystroke's write allocates no task");
  HopThread::Task here(std::move(write));
  if (conn->hop().run_here(here)) return true;
  // The hop is busy: a copy goes to it, behind what it holds already.
  conn->hop().post([self = shared_from_this(), copy = protocol::Bytes::copy_from(data)] {
    self->write_in_round(copy.view(), &copy);
  });
  return true;
}

void PtyChannel::write_in_round(std::string_view data, const protocol::Bytes* owner) {
  HopConnection& c = *raw_conn_;
  const std::uint64_t received = c.received_packets();
  arrived_since_report_ += data.size();
  write_now(data, owner);
  report_progress();
  // libssh may have read packets while it wrote (a window adjust it waited for, a re-key): their
  // output is handed on at the end of a round, and what the window did not take yet is retried
  // there.
  if (c.received_packets() != received || !writes_.empty() || !pending_.empty()) c.hop().request_round();
}

// --- Hop thread ----------------------------------------------------------------------------------

bool PtyChannel::ensure_channel() {
  if (channel_) return true;
  channel_ = raw_conn_->new_channel();
  if (!channel_) return false;
  ssh_set_channel_callbacks(channel_, &callbacks_);
  attachment_ = raw_conn_->attach(std::make_unique<Attachment>(shared_from_this()));
  round_step_ = raw_conn_->hop().add_step([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->released_) return true;
    self->round_end();
    return false;
  });
  return true;
}

std::optional<PtyStepResult> PtyChannel::step_open_session() {
  raw_conn_->hop().assert_on_thread();
  if (released_ || raw_conn_->transport_closed() || !raw_conn_->session()) return failed(connection_closed());
  if (!ensure_channel()) return failed(library_reason(ssh_get_error(raw_conn_->session())));
  const int rc = ssh_channel_open_session(channel_);
  if (rc == SSH_AGAIN && !raw_conn_->transport_closed()) return std::nullopt;
  if (rc != SSH_OK) return failed(rc == SSH_AGAIN ? raw_conn_->close_reason() : last_error());
  opened_ = true;
  window_capacity_ = ssh_channel_window_size(channel_);
  return PtyStepResult{true, {}};
}

std::optional<PtyStepResult> PtyChannel::step_request_pty(std::uint16_t cols, std::uint16_t rows) {
  if (released_ || !channel_) return failed(channel_closed());
  const int rc = ssh_channel_request_pty_size(channel_, "xterm-256color", cols, rows);
  if (rc == SSH_AGAIN && !raw_conn_->transport_closed()) return std::nullopt;
  if (rc != SSH_OK) return failed(rc == SSH_AGAIN ? raw_conn_->close_reason() : last_error());
  return PtyStepResult{true, {}};
}

std::optional<PtyStepResult> PtyChannel::step_request_shell() {
  if (released_ || !channel_) return failed(channel_closed());
  const int rc = ssh_channel_request_shell(channel_);
  if (rc == SSH_AGAIN && !raw_conn_->transport_closed()) return std::nullopt;
  if (rc != SSH_OK) return failed(rc == SSH_AGAIN ? raw_conn_->close_reason() : last_error());
  return PtyStepResult{true, {}};
}

std::optional<PtyStepResult> PtyChannel::step_write(QueuedWrite& w) {
  if (released_ || !channel_ || raw_conn_->transport_closed()) {
    return failed(raw_conn_->transport_closed() ? raw_conn_->close_reason() : channel_closed());
  }
  ssh_session s = raw_conn_->session();
  if (!s) return failed(connection_closed());
  if (w.window) {
    if (ssh_channel_change_pty_size(channel_, w.window->first, w.window->second) != SSH_OK) return failed(last_error());
    return PtyStepResult{true, {}};
  }
  return write_from(w.data.view(), w.offset);
}

std::optional<PtyStepResult> PtyChannel::write_from(std::string_view data, std::size_t& offset) {
  ssh_session s = raw_conn_->session();
  while (offset < data.size()) {
    // libssh's own output queue must drain first: a peer that does not read must not make it grow.
    if (ssh_get_status(s) & SSH_WRITE_PENDING) return std::nullopt;
    note_credit();
    const std::size_t held = in_flight_.load(std::memory_order_relaxed);
    if (held >= in_flight_cap_) {
      // The server's program has not read what it holds: the window it gives back comes as a
      // packet, and its round writes on.
      arm_widen();
      return std::nullopt;
    }
    const auto len = static_cast<std::uint32_t>(std::min({kChunk, data.size() - offset, in_flight_cap_ - held}));
    const int n = ssh_channel_write(channel_, data.data() + offset, len);
    if (n == SSH_ERROR) return failed(last_error());
    if (n == 0) return std::nullopt;  // the window is full; the peer's adjust comes as a packet
    offset += static_cast<std::size_t>(n);
    queued_input_.fetch_sub(static_cast<std::size_t>(n));
    input_taken_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    in_flight_.fetch_add(static_cast<std::size_t>(n), std::memory_order_relaxed);
  }
  return PtyStepResult{true, {}};
}

void PtyChannel::write_now(std::string_view data, const protocol::Bytes* owner) {
  auto not_sent = [](const PtyStepResult& r) {
    if (!r.ok) logger()->debug("PTY input not sent error={}", r.error.english());
  };
  std::size_t offset = 0;
  if (writes_.empty() && !released_ && !closing_ && channel_ && !raw_conn_->transport_closed() &&
      raw_conn_->session()) {
    // Nothing waits before it: no copy, no queue.
    std::optional<PtyStepResult> r = write_from(data, offset);
    if (r) {
      queued_input_.fetch_sub(data.size() - offset);
      return not_sent(*r);
    }
  }
  QueuedWrite w;
  w.id = next_write_.fetch_add(1);
  // What was written already is off the budget; the rest is counted with the queued write.
  if (owner) {
    w.data = *owner;
    w.offset = offset;
  } else {
    w.data = protocol::Bytes::copy_from(data.substr(offset));
  }
  w.done = not_sent;
  enqueue(std::move(w));
}

void PtyChannel::enqueue(QueuedWrite w) {
  if (released_ || closing_ || !channel_) {
    queued_input_.fetch_sub(w.data.size() - w.offset);
    if (w.done) w.done(failed(channel_closed()));
    return;
  }
  writes_.push_back(std::move(w));
  if (writes_.size() == 1) pump_writes();
}

void PtyChannel::pump_writes() {
  while (!writes_.empty()) {
    std::optional<PtyStepResult> r = step_write(writes_.front());
    if (!r) return;  // the next round tries again
    QueuedWrite w = std::move(writes_.front());
    writes_.pop_front();
    queued_input_.fetch_sub(w.data.size() - w.offset);
    if (w.done) w.done(std::move(*r));
  }
}

void PtyChannel::abandon(std::uint64_t id) {
  auto it = std::find_if(writes_.begin(), writes_.end(), [id](const QueuedWrite& w) { return w.id == id; });
  if (it == writes_.end()) return;
  queued_input_.fetch_sub(it->data.size() - it->offset);
  writes_.erase(it);
}

void PtyChannel::fail_writes(const text::PersonText& error) {
  std::deque<QueuedWrite> writes;
  writes.swap(writes_);
  for (QueuedWrite& w : writes) {
    queued_input_.fetch_sub(w.data.size() - w.offset);
    if (w.done) w.done(failed(error));
  }
}

void PtyChannel::round_end() {
  flush_output();
  if (!channel_ || released_) return;
  note_credit();
  if (!writes_.empty()) pump_writes();
  report_progress();
}

void PtyChannel::note_credit() {
  if (!channel_ || released_ || !opened_) return;
  // The window a server keeps open is the most it ever was (OpenSSH opens a session's channel
  // with none and gives its whole window once the shell is set up); what was written and not
  // given back is what the window now lacks of it (the server gives window back for what its
  // program read).
  const std::uint64_t window = ssh_channel_window_size(channel_);
  window_capacity_ = std::max(window_capacity_, window);
  const std::uint64_t written = input_taken_.load(std::memory_order_relaxed);
  const std::uint64_t held = std::min(window_capacity_ - window, written);
  const std::uint64_t took = std::max(written - held, server_took_.load(std::memory_order_relaxed));
  if (took > server_took_.load(std::memory_order_relaxed)) {
    server_took_.store(took, std::memory_order_relaxed);
    credit_seen_ = true;
    if (widen_timer_) {
      raw_conn_->hop().cancel_timer(*widen_timer_);
      widen_timer_.reset();
    }
  }
  in_flight_.store(static_cast<std::size_t>(written - std::min(took, written)), std::memory_order_relaxed);
}

void PtyChannel::arm_widen() {
  const std::uint64_t widest = std::max<std::uint64_t>(window_capacity_, kInFlight);
  if (credit_seen_ || widen_timer_ || in_flight_cap_ >= widest) return;
  widen_timer_ = raw_conn_->hop().add_timer(HopThread::Clock::now() + kWidenAfter, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->widen();
  });
}

void PtyChannel::widen() {
  widen_timer_.reset();
  if (!channel_ || released_) return;
  note_credit();
  if (!credit_seen_ && in_flight_.load(std::memory_order_relaxed) >= in_flight_cap_) {
    const std::uint64_t widest = std::max<std::uint64_t>(window_capacity_, kInFlight);
    in_flight_cap_ = static_cast<std::size_t>(std::min<std::uint64_t>(2 * std::uint64_t{in_flight_cap_}, widest));
    logger()->debug("the server gave no window back; input in flight widened to {} bytes", in_flight_cap_);
  }
  if (!writes_.empty()) pump_writes();
  report_progress();
}

void PtyChannel::report_progress() {
  if (!progress_hook_) return;
  const std::uint64_t took = server_took_.load(std::memory_order_relaxed);
  const bool took_more = took >= reported_took_ + kReportStep;
  const bool all_written = queued_input_.load() == 0 && arrived_since_report_ >= kReportStep;
  if (!took_more && !all_written) return;
  reported_took_ = took;
  arrived_since_report_ = 0;
  try {
    progress_hook_(input_progress());
  } catch (const std::exception& e) {
    logger()->warn("terminal input progress not reported error={}", e.what());
  }
}

PtyInputProgress PtyChannel::input_progress() const noexcept {
  const std::size_t queued = queued_input_.load();
  const std::size_t held = in_flight_.load(std::memory_order_relaxed);
  return PtyInputProgress{queued + held, queued, server_took_.load(std::memory_order_relaxed),
                          input_taken_.load(std::memory_order_relaxed) + queued};
}

std::size_t PtyChannel::drop_queued() {
  std::deque<QueuedWrite> writes;
  writes.swap(writes_);
  std::size_t dropped = 0;
  for (QueuedWrite& w : writes) {
    if (w.window) {
      writes_.push_back(std::move(w));  // a size change still goes
      continue;
    }
    const std::size_t rest = w.data.size() - w.offset;
    queued_input_.fetch_sub(rest);
    dropped += rest;
    // Dropped at the person's asking: no failure for whoever waits on it.
    if (w.done) w.done(PtyStepResult{true, {}});
  }
  if (!writes_.empty()) pump_writes();
  return dropped;
}

rt::awaitable<std::size_t> PtyChannel::drop_queued_input() {
  ClientHandle conn = connection();
  if (!conn) co_return 0;
  auto call = [self = shared_from_this()] { return self->released_ ? std::size_t{0} : self->drop_queued(); };
  std::size_t dropped = 0;
  try {
    dropped = co_await hop_call(conn->hop(), std::move(call));
  } catch (const SshException&) {
  }
  co_return dropped;
}

int PtyChannel::send_signal(const char* name) {
  if (released_ || !channel_) return SSH_ERROR;
  return ssh_channel_request_send_signal(channel_, name);
}

void PtyChannel::close_channel() {
  if (released_ || !channel_) return;
  // Input still queued will not be sent after the close: its writers learn so now.
  closing_ = true;
  fail_writes(channel_closed());
  if (ssh_channel_is_open(channel_)) ssh_channel_close(channel_);
}

text::PersonText PtyChannel::last_error() const {
  if (released_ || !channel_) return channel_closed();
  ssh_session s = raw_conn_->session();
  return s ? library_reason(ssh_get_error(s)) : connection_closed();
}

void PtyChannel::release() {
  if (released_) return;
  flush_output();
  released_ = true;
  fail_writes(channel_closed());
  if (widen_timer_) raw_conn_->hop().cancel_timer(*std::exchange(widen_timer_, std::nullopt));
  if (round_step_) raw_conn_->hop().remove_step(*round_step_);
  if (channel_) {
    ssh_remove_channel_callbacks(channel_, &callbacks_);
    // Sends the channel close when the channel and the session are still open.
    ssh_channel_free(std::exchange(channel_, nullptr));
  }
  sink_ = nullptr;
  tx_.reset();  // the reader sees the end of its queue
  if (attachment_) {
    const auto id = *attachment_;
    attachment_.reset();
    raw_conn_->detach(id);  // ignored when this runs from the attachment's own destruction
  }
}

void PtyChannel::flush_output() {
  if (pending_.empty() || !sink_) return;
  try {
    if (pending_.size() >= kBatchBytes / 2 && pending_.size() <= kBatchBytes) {
      // A well-filled batch changes hands as it is; a small one (a keystroke's echo) is copied
      // into a buffer of its own size, since queued chunks should not each hold a whole batch.
      std::string batch = std::exchange(pending_, std::string());
      pending_.reserve(kBatchBytes);
      sink_(protocol::Bytes::from_string(std::move(batch)));
    } else {
      std::string_view rest(pending_);
      while (!rest.empty()) {
        const std::string_view piece = rest.substr(0, kBatchBytes);
        sink_(protocol::Bytes::copy_from(piece));
        rest.remove_prefix(piece.size());
      }
    }
  } catch (const std::exception& e) {
    // Called from libssh's callbacks: nothing may escape into it.
    logger()->warn("terminal output lost error={}", e.what());
  }
  pending_.clear();
  if (pending_.capacity() > 4 * kBatchBytes) {
    pending_.shrink_to_fit();  // after a hold
    pending_.reserve(kBatchBytes);
  }
}

void PtyChannel::drain_held() {
  held_back_ = false;
  while (!released_ && !ended_ && channel_) {
    const std::size_t had = pending_.size();
    pending_.resize(had + kChunk);
    int n = ssh_channel_read_nonblocking(channel_, pending_.data() + had, kChunk, 0);
    if (n <= 0) n = ssh_channel_read_nonblocking(channel_, pending_.data() + had, kChunk, 1);
    pending_.resize(had + static_cast<std::size_t>(std::max(n, 0)));
    if (n <= 0) break;
    if (pending_.size() >= kBatchBytes) flush_output();
  }
  flush_output();
}

void PtyChannel::push_end(PtyMessage::Kind kind) {
  if (ended_) return;
  if (!sink_ || held_back_) {
    // Output before the end has not gone out yet; the sink's arrival sends both.
    if (!pending_end_ || kind != PtyMessage::Kind::Eof) pending_end_ = kind;
    return;
  }
  flush_output();
  ended_ = true;
  pending_end_.reset();
  if (tx_) tx_->try_send(PtyMessage{kind, {}});
}

int PtyChannel::on_data(ssh_session, ssh_channel, void* data, std::uint32_t len, int, void* self) {
  auto* p = static_cast<PtyChannel*>(self);
  if (p->released_ || p->ended_) return static_cast<int>(len);
  if (len == 0) return 0;
  if (!p->sink_ && p->pending_.size() >= kHoldBytes) {
    // Held back: libssh keeps the bytes and the server's window stays closed until a sink comes.
    p->held_back_ = true;
    return 0;
  }
  if (p->sink_ && p->pending_.size() + len > kBatchBytes) p->flush_output();
  p->pending_.append(static_cast<const char*>(data), len);
  if (HopThread* hop = HopThread::current()) hop->note_terminal_output();
  return static_cast<int>(len);
}

void PtyChannel::on_eof(ssh_session, ssh_channel, void* self) {
  static_cast<PtyChannel*>(self)->push_end(PtyMessage::Kind::Eof);
}

void PtyChannel::on_close(ssh_session, ssh_channel, void* self) {
  static_cast<PtyChannel*>(self)->push_end(PtyMessage::Kind::Closed);
}

}  // namespace detail

// --- Read half -----------------------------------------------------------------------------------

PtyReadHalf::PtyReadHalf(std::shared_ptr<detail::PtyChannel> channel, rt::mpsc::Receiver<PtyMessage> rx)
    : channel_(std::move(channel)), rx_(std::move(rx)) {}

PtyReadHalf::PtyReadHalf(PtyReadHalf&&) noexcept = default;

PtyReadHalf& PtyReadHalf::operator=(PtyReadHalf&& other) noexcept {
  if (this != &other) {
    release_output();
    channel_ = std::move(other.channel_);
    rx_ = std::move(other.rx_);
    gate_ = std::move(other.gate_);
  }
  return *this;
}

PtyReadHalf::~PtyReadHalf() { release_output(); }

void PtyReadHalf::attach_output(std::shared_ptr<detail::OutputGate> gate,
                                UniqueFunction<void(const protocol::Bytes&)> sink) {
  release_output();
  gate_ = std::move(gate);
  if (channel_) channel_->set_output_sink(std::move(sink));
}

void PtyReadHalf::release_output() noexcept {
  if (!gate_) return;
  std::shared_ptr<SshSession> keep;
  {
    // Waits for a chunk the sink is handling on the hop's thread.
    std::lock_guard lock(gate_->mu);
    gate_->session = nullptr;
    keep = std::move(gate_->keep);
  }
  gate_.reset();
  if (channel_) channel_->clear_output_sink();
  // `keep` goes here, on the reader's thread.
}

rt::awaitable<std::optional<PtyMessage>> PtyReadHalf::recv() {
  if (!rx_) co_return std::nullopt;
  co_return co_await rx_->recv();
}

// --- Writer --------------------------------------------------------------------------------------

PtyWriter::PtyWriter(std::shared_ptr<detail::PtyChannel> channel) : channel_(std::move(channel)) {}
PtyWriter::~PtyWriter() = default;

bool PtyWriter::transport_open() const noexcept { return channel_->transport_open(); }

namespace {

// Runs one write (or window change) through the channel's queue; yields the error text of a
// failure or of a connection that is gone, empty on success.
rt::awaitable<text::PersonText> queued_write(std::shared_ptr<detail::PtyChannel> channel, protocol::Bytes data,
                                             std::optional<std::pair<std::uint16_t, std::uint16_t>> window) {
  detail::PtyStepResult r;
  try {
    r = co_await channel->write(std::move(data), window);
  } catch (const SshException& e) {
    r = detail::PtyStepResult{false, e.error().reason()};
  }
  co_return r.ok ? text::PersonText() : std::move(r.error);
}

}  // namespace

rt::awaitable<void> PtyWriter::write(std::string_view bytes) {
  if (bytes.empty()) co_return;
  // The one copy of the input: the caller's buffer may be gone once this waits.
  const text::PersonText error = co_await queued_write(channel_, protocol::Bytes::copy_from(bytes), std::nullopt);
  if (!error.empty())
    throw SshException(SshError::disconnected(text::both("failed sending PTY input: ", "发送终端输入失败：") + error));
}

bool PtyWriter::try_submit(std::string_view bytes) { return channel_->try_submit(bytes); }

PtyInputProgress PtyWriter::input_progress() const noexcept { return channel_->input_progress(); }

rt::awaitable<std::size_t> PtyWriter::drop_queued_input() { co_return co_await channel_->drop_queued_input(); }

rt::awaitable<void> PtyWriter::window_change(std::uint16_t cols, std::uint16_t rows) {
  const text::PersonText error = co_await queued_write(channel_, protocol::Bytes(), std::make_pair(cols, rows));
  if (!error.empty())
    throw SshException(SshError::disconnected(text::both("failed resizing PTY: ", "调整终端大小失败：") + error));
}

namespace {

// Runs one request on the channel's hop at once, ahead of queued input; yields the error text of
// a refusal or of a connection that is gone, empty on success.
template <class Request>
rt::awaitable<text::PersonText> channel_request(std::shared_ptr<detail::PtyChannel> channel, Request request) {
  ClientHandle conn = channel->connection();
  if (!conn) co_return detail::connection_closed();
  auto call = [ch = channel, request = std::move(request)]() -> text::PersonText {
    if (request(*ch) == SSH_OK) return {};
    return ch->last_error();
  };
  text::PersonText error;
  try {
    error = co_await hop_call(conn->hop(), std::move(call));
  } catch (const SshException& e) {
    error = e.error().reason();
  }
  co_return error;
}

}  // namespace

rt::awaitable<void> PtyWriter::signal(std::string_view name) {
  auto send = [sig = std::string(name)](detail::PtyChannel& ch) { return ch.send_signal(sig.c_str()); };
  const text::PersonText error = co_await channel_request(channel_, std::move(send));
  if (!error.empty()) throw SshException(SshError::disconnected(error));
}

rt::awaitable<void> PtyWriter::close() {
  ClientHandle conn = channel_->connection();
  if (!conn) co_return;
  auto call = [ch = channel_] { ch->close_channel(); };
  try {
    co_await hop_call(conn->hop(), std::move(call));
  } catch (const SshException&) {
  }
}

}  // namespace quarrin::ssh

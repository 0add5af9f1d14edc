#include "session/pty_channel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "quarrin/ssh/hop_call.hpp"

namespace quarrin::ssh {
namespace detail {
namespace {

constexpr std::size_t kResumeBelow = PtyChannel::kReadCredit / 2;
constexpr std::size_t kChunk = 32 * 1024;

PtyStepResult failed(std::string error) { return PtyStepResult{false, std::move(error)}; }

}  // namespace

// Owns the channel's hop-side life: destroyed before the session is freed, and told when the
// transport ends.
class PtyChannel::Attachment final : public HopConnection::Attachment {
 public:
  explicit Attachment(std::shared_ptr<PtyChannel> ch) : ch_(std::move(ch)) {}
  ~Attachment() override { ch_->release(); }
  void transport_ended() override {
    // The channel is not read any more: libssh may already have freed it with the session's end.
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

void PtyChannel::consumed(std::size_t n) {
  const std::size_t left = unread_.fetch_sub(n) - n;
  if (!paused_.load() || left >= kResumeBelow) return;
  if (resume_posted_.exchange(true)) return;
  if (auto c = conn_.lock()) {
    c->hop().post([self = shared_from_this()] { self->resume(); });
  } else {
    resume_posted_.store(false);
  }
}

// --- Hop thread ----------------------------------------------------------------------------------

bool PtyChannel::ensure_channel() {
  if (channel_) return true;
  ssh_session s = raw_conn_->session();
  if (!s) return false;
  channel_ = ssh_channel_new(s);
  if (!channel_) return false;
  ssh_set_channel_callbacks(channel_, &callbacks_);
  attachment_ = raw_conn_->attach(std::make_unique<Attachment>(shared_from_this()));
  return true;
}

std::optional<PtyStepResult> PtyChannel::step_open_session() {
  raw_conn_->hop().assert_on_thread();
  if (released_ || raw_conn_->transport_closed() || !raw_conn_->session()) return failed("the connection is closed");
  if (!ensure_channel()) return failed(ssh_get_error(raw_conn_->session()));
  const int rc = ssh_channel_open_session(channel_);
  if (rc == SSH_AGAIN && !raw_conn_->transport_closed()) return std::nullopt;
  if (rc != SSH_OK) return failed(rc == SSH_AGAIN ? raw_conn_->close_reason() : last_error());
  opened_ = true;
  return PtyStepResult{true, {}};
}

std::optional<PtyStepResult> PtyChannel::step_request_pty(std::uint16_t cols, std::uint16_t rows) {
  if (released_ || !channel_) return failed("the channel is closed");
  const int rc = ssh_channel_request_pty_size(channel_, "xterm-256color", cols, rows);
  if (rc == SSH_AGAIN && !raw_conn_->transport_closed()) return std::nullopt;
  if (rc != SSH_OK) return failed(rc == SSH_AGAIN ? raw_conn_->close_reason() : last_error());
  return PtyStepResult{true, {}};
}

std::optional<PtyStepResult> PtyChannel::step_request_shell() {
  if (released_ || !channel_) return failed("the channel is closed");
  const int rc = ssh_channel_request_shell(channel_);
  if (rc == SSH_AGAIN && !raw_conn_->transport_closed()) return std::nullopt;
  if (rc != SSH_OK) return failed(rc == SSH_AGAIN ? raw_conn_->close_reason() : last_error());
  return PtyStepResult{true, {}};
}

std::optional<PtyStepResult> PtyChannel::step_write(const std::string& data, std::size_t* offset) {
  if (released_ || !channel_ || raw_conn_->transport_closed()) {
    return failed(raw_conn_->transport_closed() ? raw_conn_->close_reason() : "the channel is closed");
  }
  ssh_session s = raw_conn_->session();
  if (!s) return failed("the connection is closed");
  while (*offset < data.size()) {
    // libssh's own output queue must drain first: a peer that does not read must not make it grow.
    if (ssh_get_status(s) & SSH_WRITE_PENDING) return std::nullopt;
    const auto len = static_cast<std::uint32_t>(std::min(kChunk, data.size() - *offset));
    const int w = ssh_channel_write(channel_, data.data() + *offset, len);
    if (w == SSH_ERROR) return failed(last_error());
    if (w == 0) return std::nullopt;  // the window is full; the peer's adjust comes as a packet
    *offset += static_cast<std::size_t>(w);
  }
  return PtyStepResult{true, {}};
}

int PtyChannel::change_size(std::uint16_t cols, std::uint16_t rows) {
  if (released_ || !channel_) return SSH_ERROR;
  return ssh_channel_change_pty_size(channel_, cols, rows);
}

int PtyChannel::send_signal(const char* name) {
  if (released_ || !channel_) return SSH_ERROR;
  return ssh_channel_request_send_signal(channel_, name);
}

void PtyChannel::close_channel() {
  if (released_ || !channel_) return;
  if (ssh_channel_is_open(channel_)) ssh_channel_close(channel_);
}

std::string PtyChannel::last_error() const {
  if (released_ || !channel_) return "the channel is closed";
  ssh_session s = raw_conn_->session();
  return s ? std::string(ssh_get_error(s)) : std::string("the connection is closed");
}

void PtyChannel::release() {
  if (released_) return;
  released_ = true;
  if (channel_) {
    ssh_remove_channel_callbacks(channel_, &callbacks_);
    // Sends the channel close when the channel and the session are still open.
    ssh_channel_free(std::exchange(channel_, nullptr));
  }
  tx_.reset();  // the reader sees the end of its queue
  if (attachment_) {
    const auto id = *attachment_;
    attachment_.reset();
    raw_conn_->detach(id);  // ignored when this runs from the attachment's own destruction
  }
}

void PtyChannel::push_data(const void* data, std::size_t len) {
  auto bytes = protocol::Bytes::copy_from(std::string_view(static_cast<const char*>(data), len));
  unread_.fetch_add(len);
  if (tx_) tx_->try_send(PtyMessage{PtyMessage::Kind::Data, std::move(bytes)});
}

void PtyChannel::push_end(PtyMessage::Kind kind) {
  if (ended_) return;
  ended_ = true;
  pending_end_.reset();
  if (tx_) tx_->try_send(PtyMessage{kind, {}});
}

bool PtyChannel::should_pause() {
  if (unread_.load() < kReadCredit) return false;
  paused_.store(true);
  // The reader may have caught up between the two loads; it then saw no pause to resume.
  if (unread_.load() < kResumeBelow) {
    paused_.store(false);
    return false;
  }
  return true;
}

void PtyChannel::resume() {
  resume_posted_.store(false);
  if (released_ || ended_ || !channel_) return;
  paused_.store(false);
  resume_drain(false);
  if (!paused_.load() && pending_end_) push_end(*pending_end_);
}

void PtyChannel::resume_drain(bool ignore_credit) {
  if (released_ || ended_ || !channel_) return;
  std::vector<char> buf(kChunk);
  for (;;) {
    if (!ignore_credit && should_pause()) return;
    int n = ssh_channel_read_nonblocking(channel_, buf.data(), kChunk, 0);
    if (n <= 0) n = ssh_channel_read_nonblocking(channel_, buf.data(), kChunk, 1);
    if (n <= 0) return;
    push_data(buf.data(), static_cast<std::size_t>(n));
  }
}

int PtyChannel::on_data(ssh_session, ssh_channel, void* data, std::uint32_t len, int, void* self) {
  auto* p = static_cast<PtyChannel*>(self);
  if (p->released_ || p->ended_ || !p->tx_) return static_cast<int>(len);
  if (len == 0) return 0;
  // Held back: libssh keeps the bytes and the server's window stays closed until resume().
  if (p->paused_.load() || p->should_pause()) return 0;
  p->push_data(data, len);
  return static_cast<int>(len);
}

void PtyChannel::on_eof(ssh_session, ssh_channel, void* self) {
  auto* p = static_cast<PtyChannel*>(self);
  if (p->paused_.load()) {
    if (!p->pending_end_) p->pending_end_ = PtyMessage::Kind::Eof;
    return;
  }
  p->push_end(PtyMessage::Kind::Eof);
}

void PtyChannel::on_close(ssh_session, ssh_channel, void* self) {
  auto* p = static_cast<PtyChannel*>(self);
  if (p->paused_.load()) {
    p->pending_end_ = PtyMessage::Kind::Closed;
    return;
  }
  p->push_end(PtyMessage::Kind::Closed);
}

}  // namespace detail

// --- Read half -----------------------------------------------------------------------------------

PtyReadHalf::PtyReadHalf(std::shared_ptr<detail::PtyChannel> channel, rt::mpsc::Receiver<PtyMessage> rx)
    : channel_(std::move(channel)), rx_(std::move(rx)) {}
PtyReadHalf::PtyReadHalf(PtyReadHalf&&) noexcept = default;
PtyReadHalf& PtyReadHalf::operator=(PtyReadHalf&&) noexcept = default;
PtyReadHalf::~PtyReadHalf() = default;

rt::awaitable<std::optional<PtyMessage>> PtyReadHalf::recv() {
  if (!rx_) co_return std::nullopt;
  std::optional<PtyMessage> m = co_await rx_->recv();
  if (m && m->kind == PtyMessage::Kind::Data) channel_->consumed(m->data.size());
  co_return m;
}

// --- Writer --------------------------------------------------------------------------------------

PtyWriter::PtyWriter(std::shared_ptr<detail::PtyChannel> channel) : channel_(std::move(channel)) {}
PtyWriter::~PtyWriter() = default;

bool PtyWriter::transport_open() const noexcept { return channel_->transport_open(); }

rt::awaitable<void> PtyWriter::write(std::string_view bytes) {
  if (bytes.empty()) co_return;
  // The one copy of the input: the caller's buffer may be gone once this waits.
  auto data = std::make_shared<const std::string>(bytes);
  auto turn = co_await order_.lock();
  ClientHandle conn = channel_->connection();
  if (!conn) throw SshException(SshError::disconnected("failed sending PTY input: the connection is closed"));
  auto offset = std::make_shared<std::size_t>(0);
  auto step = [ch = channel_, data, offset] { return ch->step_write(*data, offset.get()); };
  detail::PtyStepResult r;
  try {
    r = co_await hop_drive(conn->hop(), std::move(step));
  } catch (const SshException& e) {
    r = detail::PtyStepResult{false, std::string(e.error().text())};
  }
  if (!r.ok) throw SshException(SshError::disconnected("failed sending PTY input: " + r.error));
}

namespace {

// Runs one request on the channel's hop; yields the error text of a refusal or of a connection
// that is gone, empty on success.
template <class Request>
rt::awaitable<std::string> channel_request(std::shared_ptr<detail::PtyChannel> channel, Request request) {
  ClientHandle conn = channel->connection();
  if (!conn) co_return std::string("the connection is closed");
  auto call = [ch = channel, request = std::move(request)]() -> std::string {
    if (request(*ch) == SSH_OK) return {};
    return ch->last_error();
  };
  std::string error;
  try {
    error = co_await hop_call(conn->hop(), std::move(call));
  } catch (const SshException& e) {
    error = std::string(e.error().text());
  }
  co_return error;
}

}  // namespace

rt::awaitable<void> PtyWriter::window_change(std::uint16_t cols, std::uint16_t rows) {
  auto resize = [cols, rows](detail::PtyChannel& ch) { return ch.change_size(cols, rows); };
  const std::string error = co_await channel_request(channel_, std::move(resize));
  if (!error.empty()) throw SshException(SshError::disconnected("failed resizing PTY: " + error));
}

rt::awaitable<void> PtyWriter::signal(std::string_view name) {
  auto send = [sig = std::string(name)](detail::PtyChannel& ch) { return ch.send_signal(sig.c_str()); };
  const std::string error = co_await channel_request(channel_, std::move(send));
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

#include "channel.hpp"

#include <algorithm>
#include <chrono>

#include "quarrin/base/log.hpp"
#include "quarrin/ssh/hop_thread.hpp"

namespace quarrin::sftp::detail {
namespace {

using namespace std::chrono_literals;

// After end-of-data during the handshake the server still sends the exit status and the close;
// the failure waits this long for them, so that it can say how the subsystem ended.
constexpr auto kEofGrace = 300ms;
// The most handed to libssh at once: one SSH packet's worth of a large write.
constexpr std::size_t kWriteChunk = 64 * 1024;
constexpr std::string_view kSenderDropped = "sender dropped";

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("quarrin_ssh::sftp");
  return l;
}

}  // namespace

// Owns the channel's hop-side life: it goes before the connection's session does, and hears
// when the transport ends.
class SftpChannel::Attachment final : public ssh::HopConnection::Attachment {
 public:
  explicit Attachment(std::shared_ptr<SftpChannel> ch) : ch_(std::move(ch)) {}
  ~Attachment() override { ch_->release(); }
  void transport_ended() override {
    auto conn = ch_->conn_.lock();
    // The file layer's texts are English, as its clients (agents among them) read them.
    ch_->end_stream("I/O: " + (conn ? conn->close_reason().english() : std::string("connection closed")));
  }

 private:
  std::shared_ptr<SftpChannel> ch_;
};

std::shared_ptr<SftpChannel> SftpChannel::create(std::shared_ptr<ssh::HopConnection> conn) {
  return std::shared_ptr<SftpChannel>(new SftpChannel(std::move(conn)));
}

SftpChannel::SftpChannel(std::shared_ptr<ssh::HopConnection> conn) : conn_(conn), raw_conn_(conn.get()) {
  ssh_callbacks_init(&callbacks_);
  callbacks_.userdata = this;
  callbacks_.channel_data_function = &SftpChannel::on_data;
  callbacks_.channel_eof_function = &SftpChannel::on_eof;
  callbacks_.channel_close_function = &SftpChannel::on_close;
  callbacks_.channel_exit_status_function = &SftpChannel::on_exit_status;
  callbacks_.channel_exit_signal_function = &SftpChannel::on_exit_signal;
}

// release() ran on the hop thread before the last reference went (the attachment holds one
// until then); nothing of libssh is touched here.
SftpChannel::~SftpChannel() = default;

// --- Any thread ------------------------------------------------------------------------------

ReplyReceiver SftpChannel::submit(std::uint32_t id, std::string packet) {
  auto [tx, rx] = rt::oneshot::channel<Reply>();
  auto conn = conn_.lock();
  if (!conn) return std::move(rx);  // the sender goes now: the reply fails as dropped
  // A raw pointer suffices: the hop runs its queued tasks before the connection's members go,
  // and this channel stays alive through the task's own reference.
  conn->hop().post([self = shared_from_this(), id, packet = std::move(packet), tx = std::move(tx)]() mutable {
    self->enqueue(id, std::move(packet), std::move(tx));
    self->flush();
  });
  return std::move(rx);
}

std::vector<ReplyReceiver> SftpChannel::submit_batch(std::vector<std::pair<std::uint32_t, std::string>> requests) {
  std::vector<ReplyReceiver> out;
  std::vector<rt::oneshot::Sender<Reply>> senders;
  out.reserve(requests.size());
  senders.reserve(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    auto [tx, rx] = rt::oneshot::channel<Reply>();
    senders.push_back(std::move(tx));
    out.push_back(std::move(rx));
  }
  auto conn = conn_.lock();
  if (!conn) return out;
  conn->hop().post([self = shared_from_this(), requests = std::move(requests), senders = std::move(senders)]() mutable {
    for (std::size_t i = 0; i < requests.size(); ++i) {
      self->enqueue(requests[i].first, std::move(requests[i].second), std::move(senders[i]));
    }
    self->flush();
  });
  return out;
}

ReplyReceiver SftpChannel::submit_init(std::string packet) {
  auto [tx, rx] = rt::oneshot::channel<Reply>();
  auto conn = conn_.lock();
  if (!conn) return std::move(rx);
  conn->hop().post([self = shared_from_this(), packet = std::move(packet), tx = std::move(tx)]() mutable {
    if (self->phase_ == Phase::Ended) {
      tx.send(Reply{0, {}, self->end_reason_});
      return;
    }
    self->version_waiter_ = std::move(tx);
    self->out_.push_back(std::move(packet));
    self->flush();
  });
  return std::move(rx);
}

HandshakeDiagnostics SftpChannel::diagnostics() const {
  std::lock_guard lock(diag_mu_);
  return diag_;
}

void SftpChannel::release_async() {
  auto conn = conn_.lock();
  if (!conn) return;
  conn->hop().post([self = shared_from_this()] { self->release(); });
}

// --- Hop thread: opening -----------------------------------------------------------------------

std::string SftpChannel::last_error() const {
  if (released_ || !channel_) return "the channel is closed";
  ssh_session s = raw_conn_->session();
  return s ? std::string(ssh_get_error(s)) : std::string("the connection is closed");
}

std::optional<std::string> SftpChannel::step_open_session() {
  raw_conn_->hop().assert_on_thread();
  if (released_ || raw_conn_->transport_closed() || !raw_conn_->session()) {
    return raw_conn_->transport_closed() ? raw_conn_->close_reason().english()
                                         : std::string("the connection is closed");
  }
  if (!channel_) {
    channel_ = raw_conn_->new_channel();
    if (!channel_) return std::string(ssh_get_error(raw_conn_->session()));
    ssh_set_channel_callbacks(channel_, &callbacks_);
    attachment_ = raw_conn_->attach(std::make_unique<Attachment>(shared_from_this()));
  }
  const int rc = ssh_channel_open_session(channel_);
  if (rc == SSH_AGAIN && !raw_conn_->transport_closed()) return std::nullopt;
  if (rc != SSH_OK) return rc == SSH_AGAIN ? raw_conn_->close_reason().english() : last_error();
  return std::string();
}

ConfirmStep SftpChannel::step_confirm() {
  if (released_ || !channel_) return {std::nullopt, "the channel is closed"};
  if (raw_conn_->transport_closed()) return {Confirmation::Closed, {}};
  const int rc = ssh_channel_request_subsystem(channel_, "sftp");
  if (rc == SSH_OK) return {Confirmation::Confirmed, {}};
  if (rc == SSH_ERROR) {
    ssh_session s = raw_conn_->session();
    if (s && ssh_get_error_code(s) == SSH_REQUEST_DENIED) {
      std::lock_guard lock(diag_mu_);
      diag_.subsystem_rejected = true;
      return {Confirmation::Rejected, {}};
    }
    // A channel that ended under the request is a close, not a failure to send it.
    if (first_end_) return {first_end_, {}};
    return {std::nullopt, last_error()};
  }
  // Still waiting: what arrived meanwhile decides, the first of it counting.
  if (data_before_confirmation_) return {Confirmation::Confirmed, {}};
  if (first_end_) return {first_end_, {}};
  return {};
}

void SftpChannel::start_stream() {
  if (phase_ != Phase::Confirming) return;
  phase_ = Phase::Handshake;
  std::string early = std::move(early_bytes_);
  if (!early.empty()) feed(early);
}

void SftpChannel::shutdown() {
  if (channel_ && !released_ && ssh_channel_is_open(channel_)) {
    ssh_channel_send_eof(channel_);
    ssh_channel_close(channel_);
  }
  end_stream(std::string(kSenderDropped));
}

void SftpChannel::release() {
  if (released_) return;
  end_stream(std::string(kSenderDropped));
  released_ = true;
  if (eof_grace_) raw_conn_->hop().cancel_timer(*eof_grace_);
  if (channel_) {
    ssh_remove_channel_callbacks(channel_, &callbacks_);
    // Sends the channel close when the channel and the session are still open.
    ssh_channel_free(std::exchange(channel_, nullptr));
  }
  if (attachment_) {
    const auto id = *attachment_;
    attachment_.reset();
    raw_conn_->detach(id);  // ignored when this runs from the attachment's own destruction
  }
}

// --- Hop thread: the stream ----------------------------------------------------------------------

void SftpChannel::enqueue(std::uint32_t id, std::string packet, rt::oneshot::Sender<Reply> tx) {
  if (phase_ == Phase::Ended) {
    tx.send(Reply{0, {}, end_reason_});
    return;
  }
  pending_.insert_or_assign(id, std::move(tx));
  out_.push_back(std::move(packet));
}

void SftpChannel::flush() {
  if (phase_ == Phase::Ended || released_ || !channel_) {
    out_.clear();
    out_offset_ = 0;
    return;
  }
  ssh_session s = raw_conn_->session();
  while (!out_.empty() && s) {
    // libssh's own output must drain first: a server that does not read must not make it grow.
    if (ssh_get_status(s) & SSH_WRITE_PENDING) break;
    // Never more than the window: asked for more, libssh would wait for window space and
    // process packets (and call back into this channel) from inside the write.
    const std::uint32_t window = ssh_channel_window_size(channel_);
    if (window == 0) break;
    const std::string& front = out_.front();
    const std::size_t len = std::min<std::size_t>({front.size() - out_offset_, window, kWriteChunk});
    const int w = ssh_channel_write(channel_, front.data() + out_offset_, static_cast<std::uint32_t>(len));
    if (w == SSH_ERROR) {
      end_stream("I/O: " + last_error());
      return;
    }
    if (w <= 0) break;
    out_offset_ += static_cast<std::size_t>(w);
    if (out_offset_ == front.size()) {
      out_.pop_front();
      out_offset_ = 0;
    }
  }
  // What is left goes once the window opens (a packet from the server) or the socket drains
  // (the loop polls for writing while libssh holds output): both end a loop round.
  if (!out_.empty() && !flush_step_) {
    flush_step_ = true;
    raw_conn_->hop().add_step([self = shared_from_this()] {
      self->flush_step_ = false;
      self->flush();
      return true;  // flush() adds a new step when something is still left
    });
  }
}

void SftpChannel::feed(std::string_view bytes) {
  frames_.push(bytes);
  for (;;) {
    std::optional<RawPacket> p;
    try {
      p = frames_.next();
    } catch (const DecodeError& e) {
      // The stream cannot be cut into packets any more: as broken as a failed channel.
      end_stream(std::string("I/O: ") + e.what());
      return;
    }
    if (!p) return;
    dispatch(std::move(*p));
    if (phase_ == Phase::Ended) return;
  }
}

void SftpChannel::dispatch(RawPacket packet) {
  if (packet.type == static_cast<std::uint8_t>(PacketType::Version)) {
    if (version_waiter_) {
      version_waiter_->send(Reply{packet.type, std::move(packet.body), {}});
      version_waiter_.reset();
      phase_ = Phase::Ready;
    }
    return;
  }
  if (version_waiter_) {
    // Anything before the VERSION reply is not an SFTP server speaking.
    version_waiter_->send(Reply{packet.type, std::move(packet.body), {}});
    version_waiter_.reset();
    return;
  }
  std::uint32_t id = 0;
  try {
    id = reply_id(packet.body);
  } catch (const DecodeError& e) {
    end_stream(std::string("I/O: ") + e.what());
    return;
  }
  auto it = pending_.find(id);
  if (it == pending_.end()) return;  // a reply nobody waits for any more
  auto tx = std::move(it->second);
  pending_.erase(it);
  packet.body.erase(0, 4);
  tx.send(Reply{packet.type, std::move(packet.body), {}});
}

void SftpChannel::end_stream(std::string reason) {
  if (phase_ == Phase::Ended) return;
  phase_ = Phase::Ended;
  end_reason_ = std::move(reason);
  if (eof_grace_) {
    raw_conn_->hop().cancel_timer(*eof_grace_);
    eof_grace_.reset();
  }
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, tx] : pending) tx.send(Reply{0, {}, end_reason_});
  if (version_waiter_) {
    version_waiter_->send(Reply{0, {}, end_reason_});
    version_waiter_.reset();
  }
  out_.clear();
  out_offset_ = 0;
}

// --- Hop thread: libssh's callbacks ------------------------------------------------------------
// Called from inside ssh_event_dopoll: they record and dispatch, and never call libssh.

int SftpChannel::on_data(ssh_session, ssh_channel, void* data, std::uint32_t len, int is_stderr, void* self) {
  auto* p = static_cast<SftpChannel*>(self);
  const std::string_view bytes(static_cast<const char*>(data), len);
  if (p->released_) return static_cast<int>(len);
  // libssh hands over extended data without its type code; OpenSSH servers send only type 1
  // (standard error).
  if (is_stderr) {
    if (p->recording()) {
      std::lock_guard lock(p->diag_mu_);
      p->diag_.record_stderr(bytes);
    } else if (logger()->should_log(spdlog::level::debug)) {
      const std::string preview = sanitize_diagnostic_preview(bytes, 220);
      if (!preview.empty()) logger()->debug("remote SFTP subsystem stderr stderr={}", preview);
    }
    return static_cast<int>(len);
  }
  if (len == 0) return 0;
  if (p->recording()) {
    std::lock_guard lock(p->diag_mu_);
    p->diag_.record_stdout(bytes);
  }
  switch (p->phase_) {
    case Phase::Confirming:
      if (!p->first_end_) p->data_before_confirmation_ = true;
      p->early_bytes_.append(bytes);
      break;
    case Phase::Handshake:
    case Phase::Ready: p->feed(bytes); break;
    case Phase::Ended: break;
  }
  return static_cast<int>(len);
}

void SftpChannel::on_eof(ssh_session, ssh_channel, void* self) {
  auto* p = static_cast<SftpChannel*>(self);
  if (p->recording()) {
    std::lock_guard lock(p->diag_mu_);
    p->diag_.eof_seen = true;
  }
  switch (p->phase_) {
    case Phase::Confirming:
      if (!p->first_end_ && !p->data_before_confirmation_) p->first_end_ = Confirmation::Eof;
      break;
    case Phase::Handshake:
      if (!p->eof_grace_) {
        p->eof_grace_ = p->raw_conn_->hop().add_timer(ssh::HopThread::Clock::now() + kEofGrace, [p] {
          p->eof_grace_.reset();
          p->end_stream(std::string(kSenderDropped));
        });
      }
      break;
    case Phase::Ready: p->end_stream(std::string(kSenderDropped)); break;
    case Phase::Ended: break;
  }
}

void SftpChannel::on_close(ssh_session, ssh_channel, void* self) {
  auto* p = static_cast<SftpChannel*>(self);
  if (p->recording()) {
    std::lock_guard lock(p->diag_mu_);
    p->diag_.closed_seen = true;
  }
  if (p->phase_ == Phase::Confirming) {
    if (!p->first_end_ && !p->data_before_confirmation_) p->first_end_ = Confirmation::Closed;
    return;
  }
  p->end_stream(std::string(kSenderDropped));
}

void SftpChannel::on_exit_status(ssh_session, ssh_channel, int status, void* self) {
  auto* p = static_cast<SftpChannel*>(self);
  if (p->recording()) {
    std::lock_guard lock(p->diag_mu_);
    p->diag_.exit_status = static_cast<std::uint32_t>(status);
  } else {
    logger()->debug("remote SFTP subsystem exited exit_status={}", status);
  }
}

void SftpChannel::on_exit_signal(ssh_session, ssh_channel, const char* signal, int, const char* errmsg, const char*,
                                 void* self) {
  auto* p = static_cast<SftpChannel*>(self);
  if (!p->recording()) return;
  std::lock_guard lock(p->diag_mu_);
  p->diag_.record_exit_signal(signal ? signal : "", errmsg ? errmsg : "");
}

}  // namespace quarrin::sftp::detail

#include "quarrin/ssh/connection.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include <fmt/format.h>
// ssh_send_keepalive is declared with the server API, but a client may send it just the same.
#include <libssh/server.h>

#include "quarrin/base/log.hpp"
#include "quarrin/protocol/models/hosts.hpp"
#include "quarrin/runtime/time.hpp"
#include "quarrin/ssh/error.hpp"
#include "quarrin/ssh/hop_call.hpp"
#include "quarrin/base/person_text.hpp"
#include "quarrin/ssh/host_key_rpc.hpp"
#include "quarrin/ssh/libssh_setup.hpp"
#include "quarrin/ssh/packet_size.hpp"

namespace quarrin::ssh {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("quarrin_ssh::connect");
  return l;
}

std::string hop_target(const protocol::Host& host) { return fmt::format("{}:{}", host.hostname, host.port); }

// Runs `op` within what is left of the connect's budget, raced against its cancellation, which
// wins when both happen together. Failures read "<label> cancelled" / "<label> timed out".
template <class T>
rt::awaitable<T> within_budget(text::PersonText label, rt::awaitable<T> op, rt::Clock::time_point deadline,
                               rt::CancellationToken cancel) {
  if (cancel.is_cancelled()) throw SshException(SshError::cancelled(label + text::both(" cancelled", "已取消")));
  auto left = deadline - rt::Clock::now();
  if (left <= rt::Clock::duration::zero())
    throw SshException(SshError::timeout(label + text::both(" timed out", "超时")));
  auto bounded = rt::timeout(left, std::move(op));
  std::optional<std::optional<T>> r = co_await rt::run_until_cancelled(cancel, std::move(bounded));
  if (cancel.is_cancelled() || !r) throw SshException(SshError::cancelled(label + text::both(" cancelled", "已取消")));
  if (!*r) throw SshException(SshError::timeout(label + text::both(" timed out", "超时")));
  co_return std::move(**r);
}

struct ConnectOutcome {
  int rc = SSH_ERROR;
  std::string error;
};

constexpr std::array<std::string_view, 16> kDisconnectNames{"Unknown",
                                                            "HostNotAllowedToConnect",
                                                            "ProtocolError",
                                                            "KeyExchangeFailed",
                                                            "Reserved",
                                                            "MACError",
                                                            "CompressionError",
                                                            "ServiceNotAvailable",
                                                            "ProtocolVersionNotSupported",
                                                            "HostKeyNotVerifiable",
                                                            "ConnectionLost",
                                                            "ByApplication",
                                                            "TooManyConnections",
                                                            "AuthCancelledByUser",
                                                            "NoMoreAuthMethodsAvailable",
                                                            "IllegalUserName"};

// libssh words a disconnect message it received as "Received SSH_MSG_DISCONNECT: <code>:<text>".
text::PersonText reason_from_libssh(std::string_view error) {
  constexpr std::string_view kPrefix = "Received SSH_MSG_DISCONNECT: ";
  auto at = error.find(kPrefix);
  if (at == std::string_view::npos) return library_reason(error.empty() ? "connection closed" : error);
  std::string_view rest = error.substr(at + kPrefix.size());
  std::uint32_t code = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
  if (ec != std::errc() || end == rest.data() + rest.size() || *end != ':') return std::string(error);
  std::string_view description = rest.substr(static_cast<std::size_t>(end - rest.data()) + 1);
  if (description == "no error") description = {};
  // The server's own words are shown as it wrote them.
  if (!description.empty()) return std::string(description);
  std::string_view name = code < kDisconnectNames.size() ? kDisconnectNames[code] : "Unknown";
  return text::both(disconnect_reason_text(code, description), fmt::format("远端断开了连接（{}）", name));
}

}  // namespace

std::string disconnect_reason_text(std::uint32_t code, std::string_view description) {
  if (!description.empty()) return std::string(description);
  std::string_view name = code < kDisconnectNames.size() ? kDisconnectNames[code] : "Unknown";
  return fmt::format("remote disconnect ({})", name);
}

// --- HopConnection -----------------------------------------------------------------------------

HopConnection::HopConnection(int fd, const protocol::Host& host, std::uint32_t session_id, HopRole role)
    : hostname_(host.hostname),
      port_(host.port),
      username_(host.username),
      session_id_(session_id),
      role_(role),
      fd_(fd),
      hop_("hop " + host.hostname) {
  gate_ = std::make_unique<GlobalRequestGate>(hop_);
  auto [tx, rx] = rt::oneshot::channel<std::optional<text::PersonText>>();
  notice_tx_ = std::move(tx);
  notice_rx_ = std::move(rx);
  // Whatever happens to the handshake, the session and the socket are released on the hop.
  hop_.post([this] { hop_.at_exit([this] { close_session(); }); });
}

HopConnection::~HopConnection() = default;

rt::oneshot::Receiver<std::optional<text::PersonText>> HopConnection::take_disconnect_notice() {
  std::lock_guard lock(mu_);
  return std::move(notice_rx_);
}

text::PersonText HopConnection::close_reason() const {
  std::lock_guard lock(mu_);
  return reason_;
}

void HopConnection::open_session(const ClientConfig& config, const text::PersonText& label) {
  hop_.assert_on_thread();
  session_ = new_hop_session({fd_, hostname_, port_, username_});
  if (!session_)
    throw SshException(
        SshError::connect_failed(label + text::both(" failed: cannot set up the session", "失败：无法建立会话")));
  std::string refused = apply_client_config(session_, config);
  if (!refused.empty())
    throw SshException(SshError::connect_failed(label + text::both(" failed: ", "失败：") + refused));
  ssh_set_counters(session_, &socket_, &rx_);
  hop_.count_answers(&rx_.out_packets);
  // libssh keeps whatever the server asks of this client in a list until someone takes it, and
  // a server may ask without end (80,000 unasked channel opens of 32 KiB each held 2.5 GB):
  // everything is answered the moment it arrives instead.
  ssh_set_message_callback(session_, &HopConnection::refuse_unasked, this);
  // Every key exchange after the first must present the key the handshake was accepted with.
  ssh_callbacks_init(&callbacks_);
  callbacks_.userdata = this;
  callbacks_.connect_status_function = &HopConnection::on_connect_status;
  ssh_set_callbacks(session_, &callbacks_);
  ssh_callbacks_init(&channel_watch_);
  channel_watch_.userdata = this;
  channel_watch_.channel_data_function = &HopConnection::count_channel_data;
  // The server's signature algorithms decide the hash of an RSA login (auth/rsa_hash.hpp).
  hop_.watch_extensions();
}

void HopConnection::on_connect_status(void* user, float status) {
  if (status >= 1.0f) static_cast<HopConnection*>(user)->check_rekeyed_host_key();
}

void HopConnection::check_rekeyed_host_key() {
  if (!key_pinned_ || !session_ || transport_closed()) return;
  ssh_key key = nullptr;
  std::optional<ServerHostKey> now;
  if (ssh_get_server_publickey(session_, &key) == SSH_OK && key) {
    unsigned char* digest = nullptr;
    std::size_t len = 0;
    const char* type = ssh_key_type_to_char(ssh_key_type(key));
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &digest, &len) == SSH_OK && type)
      now = ServerHostKey{type, fingerprint_of_sha256({digest, len})};
    ssh_clean_pubkey_hash(&digest);
    ssh_key_free(key);
  }
  if (now && now->algorithm == server_key_.algorithm && now->fingerprint == server_key_.fingerprint) return;
  // OpenSSH ends the connection here ("Host key verification failed."): the new keys were
  // signed by a key nobody accepted, so nothing more goes over them, nor is anything read.
  const std::string target = fmt::format("{}:{}", hostname_, port_);
  const std::string was = server_key_.algorithm + " " + server_key_.fingerprint;
  const std::string is = now ? now->algorithm + " " + now->fingerprint : std::string("?");
  const bool jump = role_ == HopRole::Jump;
  text::PersonText reason =
      jump ? text::both("ProxyJump host key verification failed for " + target +
                            ": the server changed its host key at a re-key, from " + was + " to " + is,
                        "经 ProxyJump 的 " + target + " 主机密钥未通过验证：服务器在重新协商密钥时更换了主机密钥，由 " +
                            was + " 变为 " + is)
           : text::both(
                 "host key verification failed for " + target + ": the server changed its host key at a re-key, from " +
                     was + " to " + is,
                 target + " 的主机密钥未通过验证：服务器在重新协商密钥时更换了主机密钥，由 " + was + " 变为 " + is);
  logger()->warn("SSH server changed its host key at a re-key session_id={} hostname={} port={} was={} now={}",
                 session_id_, hostname_, port_, server_key_.fingerprint, now ? now->fingerprint : "?");
  host_key_changed_.store(true, std::memory_order_release);
  const int fd = fd_;
  // The channels hear of the end now: what libssh reads after this exchange is dropped by them.
  transport_ended(std::move(reason), true);
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void HopConnection::watch_transport() {
  hop_.assert_on_thread();
  hop_.add_step([this] { return check_transport(); });
}

namespace {

// The most a packet adds to its payload on the wire: length, padding length, padding of up to a
// cipher block and three bytes more, and the longest MAC (HMAC-SHA2-512).
constexpr std::uint64_t kPacketOverhead = 4 + 1 + (16 + 3) + 64;

std::string mib(std::uint64_t bytes) { return fmt::format("{}", bytes / (1024 * 1024)); }

}  // namespace

std::uint64_t HopConnection::unsent_output() const noexcept {
  // libssh counts a packet's payload when it queues it and the socket's bytes when it writes
  // them; since it last had nothing left, the difference is what still waits.
  const std::uint64_t queued =
      rx_.out_bytes - written_base_.payload + (rx_.out_packets - written_base_.packets) * kPacketOverhead;
  const std::uint64_t written = socket_.out_bytes - written_base_.socket;
  return queued > written ? queued - written : 0;
}

bool HopConnection::check_transport() {
  if (!session_ || transport_closed()) return true;
  const int status = ssh_get_status(session_);
  if (!(status & (SSH_CLOSED | SSH_CLOSED_ERROR)) && ssh_is_connected(session_)) {
    if (const std::uint64_t unasked = take_unasked(); unasked != 0) {
      note_unasked(unasked, false);
      if (transport_closed()) return true;
    }
    if (!(status & SSH_WRITE_PENDING)) {
      written_base_ = {rx_.out_bytes, rx_.out_packets, socket_.out_bytes};
      return false;
    }
    const std::uint64_t waiting = unsent_output();
    if (waiting <= kMaxUnsentOutput) return false;
    logger()->warn("SSH server stopped reading session_id={} hostname={} port={} waiting={}", session_id_, hostname_,
                   port_, waiting);
    const int fd = fd_;
    transport_ended(text::both("the server stopped reading: " + mib(waiting) + " MiB waited",
                               "服务器停止读取：已有 " + mib(waiting) + " MiB 等待发送"));
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    return true;
  }
  transport_ended(reason_from_libssh(ssh_get_error(session_)));
  return true;
}

std::uint64_t HopConnection::take_unasked() noexcept {
  // A refusal is counted whatever the server paid: it was asked for by nobody.
  const std::uint64_t refused = refused_reading_ - std::exchange(refused_reading_seen_, refused_reading_);
  const std::uint64_t made = hop_.answers() - std::exchange(answers_seen_, hop_.answers());
  const std::uint64_t answers = made > refused ? made - refused : 0;
  const std::uint64_t paid = std::min(answers, answer_credit_);
  answer_credit_ -= paid;
  const std::uint64_t dropped = hop_.dropped_messages() - std::exchange(dropped_seen_, hop_.dropped_messages());
  const std::uint64_t refused_taken = refused_taken_ - std::exchange(refused_taken_seen_, refused_taken_);
  const std::uint64_t taken = messages_taken_ - std::exchange(messages_taken_seen_, messages_taken_);
  // What this client sent asks for replies: every packet it made itself (not libssh's answers
  // while it read, nor its refusals of what it took from libssh's queue), and its bytes, which
  // the server's window adjusts answer.
  const std::uint64_t sent = rx_.out_packets - std::exchange(out_seen_, rx_.out_packets);
  const std::uint64_t asked = sent > made + refused_taken ? sent - made - refused_taken : 0;
  const std::uint64_t bytes = rx_.out_bytes - out_bytes_seen_;
  out_bytes_seen_ += bytes / kBytesPerReply * kBytesPerReply;  // the rest counts with the next
  reply_credit_ = std::min(kReplyCredit, reply_credit_ + asked + bytes / kBytesPerReply);
  // The server's packets that carried no channel data and were not counted above. A message
  // libssh queued is taken from its queue after the look that saw it arrive (the same round, or
  // the next): what the looks before left over waits one look for that, and only what no message
  // taken since accounts for is counted.
  const std::uint64_t in = rx_.in_packets - std::exchange(in_seen_, rx_.in_packets);
  const std::uint64_t data = data_packets_ - std::exchange(data_seen_, data_packets_);
  const std::uint64_t settled = std::min(bare_waiting_, taken);
  const std::uint64_t bare = bare_waiting_ - settled;
  const std::uint64_t counted = data + refused + dropped + (taken - settled) + (answers - paid);
  bare_waiting_ = in > counted ? in - counted : 0;
  const std::uint64_t replies = std::min(bare, reply_credit_);
  reply_credit_ -= replies;
  return refused + answers - paid + dropped + bare - replies;
}

ssh_channel HopConnection::new_channel() {
  hop_.assert_on_thread();
  if (!session_) return nullptr;
  ssh_channel channel = ssh_channel_new(session_);
  if (channel) watch_channel(channel);
  return channel;
}

void HopConnection::watch_channel(ssh_channel channel) noexcept {
  // The callbacks stay with the channel until libssh frees it, after its owner let go: what the
  // server still sends it meanwhile is data too.
  if (ssh_add_channel_callbacks(channel, &channel_watch_) == SSH_OK)
    reply_credit_ = std::min(kReplyCredit, reply_credit_ + kRepliesPerChannel);
}

int HopConnection::count_channel_data(ssh_session, ssh_channel, void*, std::uint32_t, int, void* user) {
  // libssh calls every data callback of a channel once for each data packet it receives.
  ++static_cast<HopConnection*>(user)->data_packets_;
  return 0;  // takes nothing: the channel's owner reads the data
}

void HopConnection::transport_ended(text::PersonText reason, bool in_libssh) {
  hop_.assert_on_thread();
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  logger()->debug("SSH transport disconnected session_id={} hostname={} reason={}", session_id_, hostname_,
                  reason.english());
  {
    std::lock_guard lock(mu_);
    reason_ = reason;
  }
  keepalive_.running = false;
  // The hops reached through this one hear nothing until their pumps shut their sockets.
  std::vector<AttachmentId> ids;
  for (const auto& [id, a] : attachments_) ids.push_back(id);
  for (AttachmentId id : ids)
    if (auto it = attachments_.find(id); it != attachments_.end()) it->second->transport_ended();
  // Nothing more will come over the socket; polling it would only report the hang-up again. Not
  // from inside libssh's own processing of the socket (a key exchange's end): its poll context
  // must not change under it, so that waits for the next task.
  if (session_ && hop_.session() == session_) {
    if (in_libssh)
      hop_.post([this] {
        if (session_ && hop_.session() == session_) hop_.detach_session();
      });
    else
      hop_.detach_session();
  }
  // Calls still waiting for a reply (an authentication, a channel request) are re-run only after
  // a loop round, and with the socket gone no packet will start one: start it, so they see the
  // session's end and fail now instead of at their deadlines.
  hop_.post([] {});
  notice_tx_.send(std::move(reason));
}

HopConnection::AttachmentId HopConnection::attach(std::unique_ptr<Attachment> attachment) {
  hop_.assert_on_thread();
  const AttachmentId id = next_attachment_++;
  attachments_.emplace(id, std::move(attachment));
  return id;
}

void HopConnection::detach(AttachmentId id) {
  hop_.assert_on_thread();
  auto it = attachments_.find(id);
  if (it == attachments_.end()) return;
  // Out of the map first: its destructor may look at the others.
  auto gone = std::move(it->second);
  attachments_.erase(it);
}

void HopConnection::count_refused(ssh_message msg) {
  const int type = ssh_message_type(msg);
  std::uint64_t& count = type == SSH_REQUEST_CHANNEL_OPEN ? refused_.channel_opens
                         : type == SSH_REQUEST_GLOBAL     ? refused_.global_requests
                         : type == SSH_REQUEST_CHANNEL    ? refused_.channel_requests
                                                          : refused_.other;
  // Counted, and told once a kind: a server may send millions.
  if (count++ == 0)
    logger()->debug("refusing a request the server sent unasked session_id={} hostname={} type={} subtype={}",
                    session_id_, hostname_, type, ssh_message_subtype(msg));
}

void HopConnection::note_unasked(std::uint64_t count, bool in_libssh) {
  const auto now = HopThread::Clock::now();
  const double drained = std::chrono::duration<double>(now - unasked_at_).count() * kUnaskedPerSecond;
  const double level = std::max(0.0, unasked_level_ - drained);
  if (level == 0) {
    // A new run of them begins.
    unasked_since_ = now;
    unasked_run_ = 0;
  }
  unasked_level_ = level + static_cast<double>(count);
  unasked_at_ = now;
  unasked_run_ += count;
  if (unasked_level_ <= kUnaskedBurst || transport_closed()) return;
  // Answering them is all this hop would do: the connection ends, and says why.
  const std::string seconds = fmt::format("{:.1f}", std::chrono::duration<double>(now - unasked_since_).count());
  logger()->warn("SSH server flooded the connection with unasked requests session_id={} hostname={} port={} count={}",
                 session_id_, hostname_, port_, unasked_run_);
  const int fd = fd_;
  transport_ended(text::both(fmt::format("the server sent {} requests nobody asked for in {} s", unasked_run_, seconds),
                             fmt::format("服务器在 {} 秒内发来 {} 个无人请求的请求", seconds, unasked_run_)),
                  in_libssh);
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

int HopConnection::refuse_unasked(ssh_session, ssh_message msg, void* user) {
  auto* self = static_cast<HopConnection*>(user);
  self->count_refused(msg);
  ++self->refused_reading_;
  // libssh answers with its refusal (a channel open as administratively prohibited, a request
  // that wants a reply with a failure) and frees the message.
  return 1;
}

void HopConnection::set_forwarded_channel_handler(UniqueFunction<void(ForwardedChannelRequest)> handler) {
  hop_.assert_on_thread();
  const bool first = !forwarded_handler_;
  forwarded_handler_ = std::move(handler);
  if (!first) return;
  // A forwarded-tcpip open must wait, unanswered, while its target is dialled, which a message
  // callback cannot do (libssh frees the message after it): from now on libssh queues what the
  // server asks, and every round takes the queue, answering all but those opens at once.
  if (session_) ssh_set_message_callback(session_, nullptr, nullptr);
  hop_.add_step([this] {
    if (!session_ || transport_closed() || !forwarded_handler_) return true;
    take_server_requests();
    return false;
  });
}

void HopConnection::take_server_requests() {
  // Non-blocking: with nothing queued, libssh looks at the socket once without waiting.
  while (ssh_message msg = ssh_message_get(session_)) {
    const bool forwarded =
        ssh_message_type(msg) == SSH_REQUEST_CHANNEL_OPEN && ssh_message_subtype(msg) == SSH_CHANNEL_FORWARDED_TCPIP;
    if (!forwarded || forwarded_waiting_.size() >= kMaxWaitingForwarded) {
      count_refused(msg);
      ssh_message_reply_default(msg);
      ssh_message_free(msg);
      // Answered outside libssh's reading: counted here.
      ++refused_taken_;
      ++messages_taken_;
      note_unasked(1, false);
      if (transport_closed()) return;
      continue;
    }
    ForwardedChannelRequest request;
    request.id = next_forwarded_++;
    const char* connected = ssh_message_channel_request_open_destination(msg);
    const char* originator = ssh_message_channel_request_open_originator(msg);
    request.connected_address = connected ? connected : "";
    request.connected_port = static_cast<std::uint32_t>(ssh_message_channel_request_open_destination_port(msg));
    request.originator_address = originator ? originator : "";
    request.originator_port = static_cast<std::uint32_t>(ssh_message_channel_request_open_originator_port(msg));
    forwarded_waiting_.emplace(request.id, msg);
    ++messages_taken_;  // what a remote forward asked for
    forwarded_handler_(std::move(request));
    if (!session_ || transport_closed()) return;
  }
  // Looking at the socket may have met the transport's end; nothing else would look again.
  check_transport();
}

ssh_channel HopConnection::accept_forwarded_channel(std::uint64_t id) {
  hop_.assert_on_thread();
  auto it = forwarded_waiting_.find(id);
  if (it == forwarded_waiting_.end()) return nullptr;
  ssh_message msg = it->second;
  forwarded_waiting_.erase(it);
  ssh_channel channel = session_ && !transport_closed() ? ssh_message_channel_request_open_reply_accept(msg) : nullptr;
  ssh_message_free(msg);
  if (channel) {
    watch_channel(channel);
    expect_channel_answers();
  }
  return channel;
}

void HopConnection::refuse_forwarded_channel(std::uint64_t id) {
  hop_.assert_on_thread();
  auto it = forwarded_waiting_.find(id);
  if (it == forwarded_waiting_.end()) return;
  ssh_message msg = it->second;
  forwarded_waiting_.erase(it);
  if (session_ && !transport_closed()) ssh_message_reply_default(msg);
  ssh_message_free(msg);
}

void HopConnection::close_session() {
  hop_.assert_on_thread();
  keepalive_.running = false;
  hop_.stop_watching_extensions();
  // Channels of the session go before it.
  while (!attachments_.empty()) detach(attachments_.begin()->first);
  while (!forwarded_waiting_.empty()) refuse_forwarded_channel(forwarded_waiting_.begin()->first);
  forwarded_handler_ = nullptr;
  // The gate itself stays: a request posted from another thread may still be on its way to it.
  gate_->close();
  const Refused& r = refused_;
  if (r.channel_opens + r.global_requests + r.channel_requests + r.other != 0)
    logger()->debug(
        "refused what the server sent unasked session_id={} hostname={} channel_opens={} global_requests={} "
        "channel_requests={} other={}",
        session_id_, hostname_, r.channel_opens, r.global_requests, r.channel_requests, r.other);
  if (session_) {
    ssh_set_message_callback(session_, nullptr, nullptr);
    ssh_set_counters(session_, nullptr, nullptr);
    hop_.count_answers(nullptr);
    key_pinned_ = false;
    // libssh closes the socket itself when the server sent a disconnect message; our number
    // may already belong to a descriptor opened since, so it is not closed a second time.
    const bool libssh_closed_it = connect_started_ && ssh_get_fd(session_) != fd_;
    close_hop_session(session_, libssh_closed_it ? -1 : fd_);
    session_ = nullptr;
  } else if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = -1;
  if (!closed_.exchange(true, std::memory_order_acq_rel)) {
    std::lock_guard lock(mu_);
    reason_ = text::both("disconnected by this client", "已由本机断开");
  }
}

rt::awaitable<void> HopConnection::disconnect(std::string description) {
  auto close = [this, description = std::move(description)] {
    if (session_ && !description.empty()) ssh_session_set_disconnect_message(session_, description.c_str());
    close_session();
  };
  co_await hop_call(hop_, std::move(close));
}

rt::awaitable<void> HopConnection::wait_attachments_ended(rt::Clock::duration limit) {
  auto ended = [this]() -> std::optional<Unit> {
    if (attachments_.empty() || !session_ || transport_closed()) return Unit{};
    return std::nullopt;
  };
  try {
    (void)co_await rt::timeout(limit, hop_drive(hop_, std::move(ended)));
  } catch (const SshException&) {
    // The hop is gone already: nothing left to wait for.
  }
}

namespace {

// When a connection's next keep-alive probe is due: one interval on, moved back to a whole
// multiple of the interval on the monotonic clock. Every connection of the process with the same
// interval then probes at the same instants, so their hop threads wake together, while caches
// are warm from each other, instead of one after another through the interval: an idle probe's
// cost is almost all cache misses after sleeping for an interval. A probe is never later than
// one interval after the last (or after the start); the first may come sooner.
HopThread::Clock::time_point next_probe_at(HopThread::Clock::time_point now, std::chrono::milliseconds interval) {
  const auto step = std::chrono::duration_cast<HopThread::Clock::duration>(interval);
  if (step <= HopThread::Clock::duration::zero()) return now;
  const auto due = (now + step).time_since_epoch();
  return HopThread::Clock::time_point(due / step * step);
}

}  // namespace

void HopConnection::start_keepalive(KeepAliveSettings settings) {
  if (settings.max_misses == 0) settings.max_misses = 1;
  hop_.post([this, settings] {
    if (!session_ || transport_closed() || keepalive_.running) return;
    keepalive_ = KeepAlive{settings, true, false, rx_.in_packets, 0};
    hop_.add_timer(next_probe_at(HopThread::Clock::now(), settings.interval), [this] { keepalive_tick(); });
  });
}

void HopConnection::keepalive_tick() {
  if (!keepalive_.running || !session_ || transport_closed()) return;
  auto& k = keepalive_;
  // The last probe's reply may have been left unread until this wake-up (allow_quiet_reply) and
  // was read in this round: it frees the request slot before a new probe is due.
  if (k.probe_in_flight) gate_->drive();
  if (rx_.in_packets != k.last_rx) {
    // Anything from the server, the probe's reply included, shows it is there.
    k.last_rx = rx_.in_packets;
    k.misses = 0;
  } else if (k.probe_in_flight && ++k.misses >= k.settings.max_misses) {
    keepalive_dead_.store(true, std::memory_order_release);
    text::PersonText reason = text::both(
        fmt::format("keepalive timeout: no reply from the server to keep-alive requests for {} intervals of {} ms",
                    k.misses, k.settings.interval.count()),
        fmt::format("保活超时：服务器连续 {} 个 {} 毫秒的间隔没有回应保活请求", k.misses, k.settings.interval.count()));
    logger()->warn("SSH server stopped answering keep-alives session_id={} hostname={} port={}", session_id_, hostname_,
                   port_);
    const int fd = fd_;
    transport_ended(std::move(reason));
    // Every user of the session now sees the transport gone instead of waiting on it.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    return;
  }
  if (!k.probe_in_flight) {
    k.probe_in_flight = true;
    // keepalive@openssh.com with want-reply. libssh hides its reply, but keeps the request in
    // its one global-request slot until the reply arrives; asking the slot through a forward
    // cancel call (which sends nothing while a request is pending) reports when it did. The
    // gate keeps forwards from sharing the slot meanwhile.
    gate_->enqueue([this, sent = false, seen = std::uint64_t{0}]() mutable -> bool {
      if (!session_ || transport_closed()) {
        keepalive_.probe_in_flight = false;
        return true;
      }
      if (!sent) {
        // Counted before the send: a reply libssh reads while it sends counts as news.
        seen = rx_.in_packets;
        ssh_send_keepalive(session_);
        sent = true;
        allow_quiet_probe_reply();
        return false;
      }
      // The reply is a packet: until one more has arrived, asking the slot would only poll the
      // socket again (two system calls a probe, in every round until the reply).
      if (rx_.in_packets == seen) {
        allow_quiet_probe_reply();
        return false;
      }
      seen = rx_.in_packets;
      if (ssh_channel_cancel_forward(session_, nullptr, 0) == SSH_AGAIN) return false;
      keepalive_.probe_in_flight = false;
      return true;
    });
  }
  hop_.add_timer(next_probe_at(HopThread::Clock::now(), k.settings.interval), [this] { keepalive_tick(); });
}

void HopConnection::allow_quiet_probe_reply() {
  // Only while nothing else waits for the server's answers: a request queued behind the probe
  // needs the reply at once. The server's reply is a packet of the smallest size; any other
  // packet ends the wait.
  if (gate_->queued() != 1 || !session_) return;
  const char* cipher = ssh_get_cipher_in(session_);
  const char* mac = ssh_get_hmac_in(session_);
  if (!cipher || !mac) return;
  if (const auto size = smallest_packet_size(cipher, mac)) hop_.allow_quiet_reply(*size);
}

// --- Connecting a hop --------------------------------------------------------------------------

rt::awaitable<std::shared_ptr<HopConnection>> handshake_hop(int fd, const protocol::Host& host,
                                                            const ClientConfig& config,
                                                            std::shared_ptr<HostKeyVerifier> verifier,
                                                            const HopConnectOptions& options) {
  std::shared_ptr<HopConnection> conn(new HopConnection(fd, host, options.session_id, options.role));
  const std::string target = hop_target(host);
  const bool jump = options.role == HopRole::Jump;
  const text::PersonText label =
      jump ? text::both("ProxyJump SSH handshake with " + target, "经 ProxyJump 与 " + target + " 的 SSH 握手")
           : text::both("SSH handshake with " + target, "与 " + target + " 的 SSH 握手");
  if (options.on_stage) options.on_stage("ssh_handshake", target);

  HopConnection* c = conn.get();
  // Checked before the session is even set up.
  if (options.cancel.is_cancelled())
    throw SshException(SshError::cancelled(label + text::both(" cancelled", "已取消")));
  if (rt::Clock::now() >= options.deadline)
    throw SshException(SshError::timeout(label + text::both(" timed out", "超时")));
  ClientConfig cfg = config;
  auto setup = [c, cfg, label] {
    c->open_session(cfg, label);
    (void)c->hop().take_kex_failure();  // only this handshake's
  };
  co_await hop_call(c->hop(), std::move(setup));

  auto step = [c]() -> std::optional<ConnectOutcome> {
    c->connect_started_ = true;
    int r = ssh_connect(c->session_);
    if (r == SSH_AGAIN) {
      c->hop_.attach_session(c->session_);
      return std::nullopt;
    }
    if (r != SSH_OK) {
      std::string kex = c->hop().take_kex_failure();
      return ConnectOutcome{r, kex.empty() ? std::string(ssh_get_error(c->session_)) : std::move(kex)};
    }
    c->hop_.attach_session(c->session_);
    restore_nonblocking(c->session_);
    return ConnectOutcome{r, {}};
  };
  auto abandon = [c] {
    if (c->fd_ >= 0) ::shutdown(c->fd_, SHUT_RDWR);
  };
  auto handshake = hop_drive(c->hop(), std::move(step), std::move(abandon));
  ConnectOutcome done = co_await within_budget(label, std::move(handshake), options.deadline, options.cancel);
  if (done.rc != SSH_OK) {
    // The library tells a failed algorithm negotiation only in its own wording ("kex error : no
    // match for method ..."); it gets a kind of its own so that nothing downstream reads words.
    if (done.error.starts_with("kex error") || done.error.find("no match for method") != std::string::npos) {
      throw SshException(
          SshError::protocol(ProtocolErrorKind::KeyExchange, label + text::both(" failed: ", "失败：") + done.error));
    }
    throw SshException(SshError::connect_failed(label + text::both(" failed: ", "失败：") + done.error));
  }

  auto read_key = [c]() -> std::optional<std::string> {
    ssh_session s = c->session_;
    c->algorithms_ = NegotiatedAlgorithms{
        ssh_get_kex_algo(s) ? ssh_get_kex_algo(s) : "", ssh_get_cipher_in(s) ? ssh_get_cipher_in(s) : "",
        ssh_get_cipher_out(s) ? ssh_get_cipher_out(s) : "", ssh_get_hmac_in(s) ? ssh_get_hmac_in(s) : "",
        ssh_get_hmac_out(s) ? ssh_get_hmac_out(s) : ""};
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(s, &key) != SSH_OK || !key) return ssh_get_error(s);
    unsigned char* digest = nullptr;
    std::size_t len = 0;
    int rc = ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &digest, &len);
    const char* type = ssh_key_type_to_char(ssh_key_type(key));
    if (rc == SSH_OK && type) {
      c->server_key_ = ServerHostKey{type, fingerprint_of_sha256({digest, len})};
    }
    ssh_clean_pubkey_hash(&digest);
    ssh_key_free(key);
    if (rc != SSH_OK || !type) return std::string("the server's host key cannot be read");
    c->key_pinned_ = true;
    c->watch_transport();
    return std::nullopt;
  };
  std::optional<std::string> key_error = co_await hop_call(c->hop(), std::move(read_key));
  if (key_error) throw SshException(SshError::connect_failed(label + text::both(" failed: ", "失败：") + *key_error));

  // Nothing but the key exchange has been sent so far: authentication starts only after this.
  // A verifier's error is a refusal; one that refused with a reason gives it, and one that failed
  // for a cause of its own (an accepted key it could not record on a full disk) is that cause.
  auto refusal = std::make_shared<text::PersonText>();
  auto own_failure = std::make_shared<std::optional<SshError>>();
  auto check = [refusal, own_failure](std::shared_ptr<HostKeyVerifier> v, std::string h, std::uint16_t p,
                                      ServerHostKey k) -> rt::awaitable<bool> {
    try {
      co_return co_await v->verify(h, p, std::move(k));
    } catch (const SshException& e) {
      logger()->debug("host key verifier failed hostname={} port={} error={}", h, p, e.error().to_string());
      if (e.error().kind() == SshError::Kind::HostKeyRejected)
        *refusal = e.error().text();
      else if (e.error().kind() == SshError::Kind::ConnectFailed)
        *own_failure = e.error();
      co_return false;
    }
  };
  auto verdict = check(std::move(verifier), host.hostname, host.port, c->server_key_);
  // A new key is a question for the person, who may read the fingerprint as long as the question
  // lasts: that time is not the connect's, and its later steps get it back.
  const auto asked_at = rt::Clock::now();
  const auto answer_by = std::max(options.deadline, asked_at + kHostKeyConfirmTimeLimit + std::chrono::seconds(5));
  bool accepted = co_await within_budget(label, std::move(verdict), answer_by, options.cancel);
  c->add_time_waiting_for_person(rt::Clock::now() - asked_at);
  if (!accepted && *own_failure)
    throw SshException(
        SshError::connect_failed((*own_failure)->text() + text::both(" (" + target + ")", "（" + target + "）")));
  if (!accepted) {
    const text::PersonText why = refusal->empty() ? text::PersonText() : text::both(": ", "：") + *refusal;
    throw SshException(SshError::host_key_rejected(
        jump ? text::both("ProxyJump host key verification failed for " + target,
                          "经 ProxyJump 的 " + target + " 主机密钥未通过验证") +
                   why
             : text::both("host key verification failed for " + target, target + " 的主机密钥未通过验证") + why));
  }
  co_return conn;
}

}  // namespace quarrin::ssh

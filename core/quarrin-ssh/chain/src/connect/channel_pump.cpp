#include "quarrin/ssh/channel_pump.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

namespace quarrin::ssh {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// A pump's reads (of its socket, of what libssh holds for its channel) land here first, so no
// pump keeps a chunk of its own for them and none is zeroed before each read; what the other side
// does not take at once is copied into the pump's queue. Nothing between a read and that copy
// runs another pump's read.
char* scratch() {
  static thread_local std::unique_ptr<char[]> buffer(new char[kChunk]);
  return buffer.get();
}

}  // namespace

HopConnection::AttachmentId ChannelPump::start(HopConnection& conn, ssh_channel channel, int fd,
                                               ChannelPumpOptions options) {
  conn.hop().assert_on_thread();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::unique_ptr<ChannelPump> pump(new ChannelPump(conn, channel, fd, std::move(options)));
  ChannelPump* p = pump.get();
  p->id_ = conn.attach(std::move(pump));
  p->update_watch();
  return p->id_;
}

int ChannelPump::start_socketpair(HopConnection& conn, ssh_channel channel) {
  conn.hop().assert_on_thread();
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) {
    ssh_channel_free(channel);
    return -1;
  }
  ChannelPumpOptions options;
  options.flush_socket_on_close = true;
  options.socket_closes_first = true;
  start(conn, channel, ends[0], std::move(options));
  return ends[1];
}

ChannelPump::ChannelPump(HopConnection& conn, ssh_channel channel, int fd, ChannelPumpOptions options)
    : conn_(conn), hop_(conn.hop()), channel_(channel), fd_(fd), options_(std::move(options)) {
  ssh_callbacks_init(&callbacks_);
  callbacks_.userdata = this;
  callbacks_.channel_data_function = &ChannelPump::on_data;
  callbacks_.channel_eof_function = &ChannelPump::on_eof;
  callbacks_.channel_close_function = &ChannelPump::on_close;
  ssh_set_channel_callbacks(channel_, &callbacks_);
  if (!options_.preamble.empty()) {
    to_socket_.assign(options_.preamble.begin(), options_.preamble.end());
    uncounted_ = to_socket_.size();
    want_socket_write_ = true;
  }
}

ChannelPump::~ChannelPump() {
  *alive_ = nullptr;
  if (std::exchange(gathering_, false) && !finished_) write_pending_to_socket();
  if (!finished_ && options_.flush_socket_on_close) pass_on_last_words();
  if (watch_) hop_.unwatch_fd(*watch_);
  if (flush_step_) hop_.remove_step(*flush_step_);
  if (grace_timer_) hop_.cancel_timer(*grace_timer_);
  ssh_remove_channel_callbacks(channel_, &callbacks_);
  // Sends the channel close when the channel and the session are still open.
  ssh_channel_free(channel_);
  ::close(fd_);
  tell_ended();
}

void ChannelPump::transport_ended() { finish(); }

void ChannelPump::tell_ended() {
  if (told_) return;
  told_ = true;
  if (options_.observer) options_.observer->ended();
}

void ChannelPump::pass_on_last_words() {
  // A chain is closed from the target down: the next hop has just written its goodbye into the
  // socket and closed it, and this hop closes right after. Whatever the socket still holds goes
  // into the channel (as far as the window reaches) so that the server beyond hears the goodbye.
  if (conn_.transport_closed() || socket_eof_) return;
  std::size_t budget = 4 * kChunk;  // a goodbye is small; never stall a close on a busy stream
  for (;;) {
    if (to_channel_at_ < to_channel_.size()) {
      const int w = ssh_channel_write(channel_, to_channel_.data() + to_channel_at_,
                                      static_cast<std::uint32_t>(to_channel_.size() - to_channel_at_));
      if (w <= 0) return;
      to_channel_at_ += static_cast<std::size_t>(w);
      continue;
    }
    if (budget == 0) return;
    to_channel_.resize(std::min(kChunk, budget));
    to_channel_at_ = 0;
    const ssize_t n = ::recv(fd_, to_channel_.data(), to_channel_.size(), MSG_DONTWAIT);
    if (n <= 0) {
      to_channel_.clear();
      return;
    }
    to_channel_.resize(static_cast<std::size_t>(n));
    budget -= static_cast<std::size_t>(n);
  }
}

// --- Channel to socket -------------------------------------------------------------------------

int ChannelPump::on_data(ssh_session, ssh_channel, void* data, std::uint32_t len, int, void* self) {
  auto* p = static_cast<ChannelPump*>(self);
  if (p->finished_ || p->next_hop_gone_) return static_cast<int>(len);  // nobody left to take it
  const std::size_t queued = p->to_socket_.size() - p->to_socket_at_;
  // Older bytes wait in our buffer for the socket: these stay with libssh behind them.
  if (queued > 0 && !p->gathering_) {
    p->want_socket_write_ = true;
    p->update_watch();
    return 0;
  }
  // A round's packets are gathered and written in one send at its end: a jump host's channel
  // brings a stream in packets of a few KiB, and a send each cost the hop a third of its time.
  if (!p->gathering_) {
    p->gathering_ = true;
    p->to_socket_.clear();
    p->to_socket_at_ = 0;
    p->hop_.at_round_end([alive = p->alive_] {
      if (*alive) (*alive)->send_gathered();
    });
  }
  const std::size_t taken = std::min<std::size_t>(len, kChunk - std::min(kChunk, queued));
  const char* bytes = static_cast<const char*>(data);
  p->to_socket_.insert(p->to_socket_.end(), bytes, bytes + taken);
  // libssh keeps the rest and withholds window from the server until it is taken.
  if (taken < len) p->want_socket_write_ = true;
  return static_cast<int>(taken);
}

void ChannelPump::send_gathered() {
  gathering_ = false;
  if (finished_) return;
  if (!write_pending_to_socket() || !want_socket_write_) {
    update_watch();  // a socket that took only part is written again once it has room
    return;
  }
  drain_to_socket();
}

void ChannelPump::on_eof(ssh_session, ssh_channel, void* self) {
  auto* p = static_cast<ChannelPump*>(self);
  if (p->finished_) return;
  // Passed on once what libssh still holds has been written (drain_to_socket), at the end of
  // this round: the socket is most often writable, and a wait for it to say so would cost the
  // loop another round. This round's gathered data goes first, with the drain after it.
  p->channel_eof_ = true;
  p->want_socket_write_ = true;
  if (!p->gathering_) {
    p->hop_.at_round_end([alive = p->alive_] {
      if (*alive) (*alive)->drain_to_socket();
    });
  }
  p->update_watch();
}

void ChannelPump::on_close(ssh_session session, ssh_channel channel, void* self) {
  // Nothing more comes after a close; what is buffered is delivered first, as for an EOF.
  on_eof(session, channel, self);
}

bool ChannelPump::write_pending_to_socket() {
  while (!next_hop_gone_ && to_socket_at_ < to_socket_.size()) {
    ssize_t n = ::send(fd_, to_socket_.data() + to_socket_at_, to_socket_.size() - to_socket_at_, MSG_NOSIGNAL);
    if (n < 0) {
      if (would_block(errno)) return false;
      next_hop_gone();
      break;
    }
    std::size_t counted = static_cast<std::size_t>(n);
    const std::size_t preamble = std::min(uncounted_, counted);
    uncounted_ -= preamble;
    counted -= preamble;
    if (counted > 0 && options_.observer) options_.observer->written_to_socket(counted);
    to_socket_at_ += static_cast<std::size_t>(n);
  }
  to_socket_.clear();
  to_socket_at_ = 0;
  return true;
}

// The next hop closed its socket (a chain closes from the target down) while the server still
// had something for it, which is dropped from now on. The pump goes on: what the next hop wrote
// last (its goodbye) may still wait in the socket, and is passed on before the end of its stream
// ends the channel's direction; the pump ends once the server has ended its side too. Ending it
// now would close the channel under the server before the goodbye got through.
void ChannelPump::next_hop_gone() {
  if (!options_.socket_closes_first) {
    finish();
    return;
  }
  next_hop_gone_ = true;
  to_socket_.clear();
  to_socket_at_ = 0;
  update_watch();
}

void ChannelPump::drain_to_socket() {
  char* const buffer = scratch();
  while (!finished_) {
    if (!write_pending_to_socket()) break;
    const int n = ssh_channel_read_nonblocking(channel_, buffer, kChunk, 0);
    if (n > 0) {
      // Behind whatever on_data gathered during the read (older bytes than these); the loop's
      // next turn writes them all.
      to_socket_.insert(to_socket_.end(), buffer, buffer + n);
      continue;
    }
    // The read may have handled the last data packets and the end of the channel together: the
    // data went to on_data's gathering, not into `buffer`. It goes out before the socket's
    // write side is shut, or it would meet a shut socket and be lost.
    if (to_socket_at_ < to_socket_.size()) continue;
    want_socket_write_ = false;
    if (n == SSH_EOF || (n == 0 && channel_eof_) || ssh_channel_is_closed(channel_)) {
      if (!socket_write_shut_) {
        ::shutdown(fd_, SHUT_WR);
        socket_write_shut_ = true;
        direction_ended();
      }
      if (ssh_channel_is_closed(channel_)) {
        finish();
        return;
      }
    } else if (n < 0) {
      finish();
      return;
    }
    break;
  }
  update_watch();
}

// --- Socket to channel -------------------------------------------------------------------------

void ChannelPump::read_from_socket() {
  if (finished_ || socket_eof_ || flush_step_) return;
  char* const buffer = scratch();
  const ssize_t n = ::recv(fd_, buffer, kChunk, 0);
  // The next hop closing its end while bytes from the server were still on their way to it
  // shows here as a reset, not an end of stream; it is an end all the same. Ended with an EOF on
  // the channel, not a bare close, the server passes on what it already has (the next hop's
  // goodbye among it) before it lets go of the connection beyond.
  const bool reset = n < 0 && errno == ECONNRESET && options_.socket_closes_first;
  if (n < 0 && !reset) {
    if (!would_block(errno)) finish();
    return;
  }
  if (n == 0 || reset) {
    socket_eof_ = true;
    // With the server's end passed on already, the connection is over: its end and the close
    // leave together (libssh's close sends the end first) instead of a round apart.
    if (socket_write_shut_ && !options_.socket_closes_first)
      ssh_channel_close(channel_);
    else
      ssh_channel_send_eof(channel_);
    channel_eof_sent_ = true;
    direction_ended();
    update_watch();
    return;
  }
  const std::size_t got = static_cast<std::size_t>(n);
  std::size_t written = 0;
  if (!write_to_channel(buffer, got, written)) return;
  // Whatever the window does not take now is sent from a step, which runs after every loop
  // round, so after the window adjust or the socket drain it waits for. The socket is not read
  // meanwhile, nor while libssh still holds output for the server.
  to_channel_.assign(buffer + written, buffer + got);
  to_channel_at_ = 0;
  if (flush_to_channel()) return;
  flush_step_ = hop_.add_step([this] { return flush_to_channel(); });
  update_watch();
}

bool ChannelPump::write_to_channel(const char* data, std::size_t n, std::size_t& written) {
  while (written < n) {
    const int w = ssh_channel_write(channel_, data + written, static_cast<std::uint32_t>(n - written));
    if (w == SSH_ERROR) {
      finish();
      return false;
    }
    if (w == 0) break;  // the window is shut
    written += static_cast<std::size_t>(w);
    if (options_.observer) options_.observer->written_to_channel(static_cast<std::size_t>(w));
  }
  return true;
}

bool ChannelPump::flush_to_channel() {
  if (finished_) {
    flush_step_.reset();
    return true;
  }
  if (!write_to_channel(to_channel_.data(), to_channel_.size(), to_channel_at_)) {
    flush_step_.reset();
    return true;
  }
  // libssh's own output queue counts too: a server that does not read must not make it grow.
  ssh_session s = conn_.session();
  const bool libssh_busy = s && (ssh_get_status(s) & SSH_WRITE_PENDING);
  if (to_channel_at_ < to_channel_.size() || libssh_busy) return false;
  to_channel_.clear();
  to_channel_at_ = 0;
  flush_step_.reset();
  update_watch();
  return true;
}

void ChannelPump::direction_ended() {
  if (socket_write_shut_ && channel_eof_sent_) {
    finish();
    return;
  }
  if (options_.drain_grace && !grace_timer_) {
    grace_timer_ = hop_.add_timer(HopThread::Clock::now() + *options_.drain_grace, [this] {
      grace_timer_.reset();
      finish();
    });
  }
}

// --- Both ----------------------------------------------------------------------------------------

void ChannelPump::on_socket(short revents) {
  if (finished_) return;
  if (revents & (POLLOUT | POLLERR | POLLHUP)) {
    if (want_socket_write_ || to_socket_at_ < to_socket_.size()) drain_to_socket();
  }
  if (finished_) return;
  if (revents & (POLLIN | POLLERR | POLLHUP)) read_from_socket();
}

void ChannelPump::update_watch() {
  if (finished_) return;
  short events = 0;
  if (!socket_eof_ && !flush_step_) events |= POLLIN;
  if (want_socket_write_ || to_socket_at_ < to_socket_.size()) events |= POLLOUT;
  // poll() reports a hang-up even for no events, which would wake the loop in every round while
  // the pump waits for the channel: an idle direction has no watch at all.
  if (events == 0) {
    if (watch_) hop_.unwatch_fd(*watch_);
    watch_.reset();
    return;
  }
  if (!watch_) {
    watch_ = hop_.watch_fd(fd_, events, [this](short revents) { on_socket(revents); });
  } else if (events != watch_events_) {
    hop_.set_watch_events(*watch_, events);
  }
  watch_events_ = events;
}

void ChannelPump::finish() {
  if (finished_) return;
  // What this round gathered from the channel goes out first, as far as the socket takes it
  // (a socket that fails there finishes the pump itself).
  if (std::exchange(gathering_, false)) {
    write_pending_to_socket();
    if (finished_) return;
  }
  finished_ = true;
  // The socket's side reads the end of its stream (or fails writing) at once; one whose write
  // side was shut already has read it, and the close comes soon enough.
  if (!socket_write_shut_) ::shutdown(fd_, SHUT_RDWR);
  if (watch_) hop_.unwatch_fd(*watch_);
  watch_.reset();
  if (flush_step_) hop_.remove_step(*flush_step_);
  flush_step_.reset();
  if (grace_timer_) hop_.cancel_timer(*grace_timer_);
  grace_timer_.reset();
  tell_ended();
  HopConnection* conn = &conn_;
  const HopConnection::AttachmentId id = id_;
  // Not from here: this may be a libssh callback of the channel the destructor frees.
  hop_.post([conn, id] { conn->detach(id); });
}

}  // namespace quarrin::ssh

#pragma once
// The bytes between a socket and an SSH channel, moved on the thread of the hop that owns the
// channel: no Asio thread touches either while they flow.
//
//   next hop's session  <->  socketpair  <->  ChannelPump (hop N's thread)  <->  channel of hop N
//   forwarded client    <->  TCP socket  <->  ChannelPump (target hop)      <->  direct-tcpip channel
//
// Flow control both ways: channel data the socket cannot take stays in libssh's channel buffer
// (the data callback takes only what was written), which holds back libssh's window adjusts and
// so the server; socket data the channel window cannot take is queued, and the socket is not read
// again until the queue is gone and libssh's own output to the server has drained.
//
// An end of stream in either direction is passed on (EOF on the channel, a write shutdown on the
// socket) and the other direction goes on, for at most `drain_grace` when one is set. The pump
// ends, shutting the socket both ways, when both directions have ended, the channel closes, the
// socket fails or is closed, the grace runs out, or the transport of its own hop ends; its owner
// ends it earlier by detaching it from the connection.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include "quarrin/ssh/connection.hpp"

namespace quarrin::ssh {

// Hears of a pump's progress, on the hop thread: bytes once they were written to their side, and
// the pump's end (exactly once, also when the pump is detached or its session goes).
class PumpObserver {
 public:
  virtual ~PumpObserver() = default;
  virtual void written_to_channel(std::size_t n) = 0;
  virtual void written_to_socket(std::size_t n) = 0;
  virtual void ended() = 0;
};

struct ChannelPumpOptions {
  // Written to the socket before anything the channel delivers (a proxy's success reply).
  std::string preamble;
  // Once one direction has ended, how long the other may still run.
  std::optional<std::chrono::milliseconds> drain_grace;
  // When the pump is destroyed before it ended: pass what the socket still holds into the
  // channel first (a jump hop's session wrote its goodbye there just before it closed).
  bool flush_socket_on_close = false;
  // The socket's side closes its end before the channel goes (a jump hop's session, as a chain
  // closes from the target down): a reset or a refused write there is the end of that side's
  // stream, and the pump waits for the server to end its own. Otherwise (a forwarded client)
  // either ends the pump at once, so a client that resets never waits on a silent target.
  bool socket_closes_first = false;
  std::shared_ptr<PumpObserver> observer;  // may be null
};

class ChannelPump final : public HopConnection::Attachment {
 public:
  // Attaches a pump between an open `channel` of `conn` and the stream socket `fd` (both taken
  // over; the fd is made non-blocking). Hop thread of `conn` only.
  static HopConnection::AttachmentId start(HopConnection& conn, ssh_channel channel, int fd,
                                           ChannelPumpOptions options = {});
  // For the next hop of a chain: a socketpair, one end pumped to `channel`; returns the other
  // end, or -1 (with the channel freed) when no socketpair can be had.
  static int start_socketpair(HopConnection& conn, ssh_channel channel);

  ~ChannelPump() override;
  void transport_ended() override;

 private:
  ChannelPump(HopConnection& conn, ssh_channel channel, int fd, ChannelPumpOptions options);

  static int on_data(ssh_session, ssh_channel, void* data, std::uint32_t len, int is_stderr, void* self);
  static void on_eof(ssh_session, ssh_channel, void* self);
  static void on_close(ssh_session, ssh_channel, void* self);

  void on_socket(short revents);
  // Socket side.
  void drain_to_socket();
  bool write_pending_to_socket();
  // At the end of a round: writes what the round's channel data brought.
  void send_gathered();
  void next_hop_gone();
  // Channel side.
  void read_from_socket();
  bool flush_to_channel();
  // Writes data[written, n) as far as the window takes it, advancing `written`; false when the
  // channel failed (the pump has finished then).
  bool write_to_channel(const char* data, std::size_t n, std::size_t& written);
  void direction_ended();

  void update_watch();
  void finish();
  void pass_on_last_words();
  void tell_ended();

  HopConnection& conn_;
  HopThread& hop_;
  ssh_channel channel_;
  int fd_;
  ChannelPumpOptions options_;
  HopConnection::AttachmentId id_ = 0;
  ssh_channel_callbacks_struct callbacks_{};

  std::optional<HopThread::WatchId> watch_;
  short watch_events_ = 0;
  std::optional<HopThread::StepId> flush_step_;
  std::optional<HopThread::TimerId> grace_timer_;

  std::vector<char> to_socket_;  // read from the channel (or the preamble), not yet written to the socket
  std::size_t to_socket_at_ = 0;
  std::size_t uncounted_ = 0;     // leading bytes of to_socket_ that are the preamble
  std::vector<char> to_channel_;  // read from the socket, beyond the channel's window
  std::size_t to_channel_at_ = 0;

  bool want_socket_write_ = false;  // libssh holds channel data the socket could not take
  bool channel_eof_ = false;        // the server ended its direction
  bool socket_write_shut_ = false;  // ... and that was passed on to the socket
  bool socket_eof_ = false;         // the socket's side ended its direction
  bool next_hop_gone_ = false;      // the socket refuses writes: what the server sends is dropped
  bool channel_eof_sent_ = false;   // ... and that was passed on to the channel
  bool gathering_ = false;          // to_socket_ holds this round's channel data, sent at its end
  bool finished_ = false;
  bool told_ = false;
  // Cleared when the pump goes: the end-of-round send asked for may come after it.
  std::shared_ptr<ChannelPump*> alive_ = std::make_shared<ChannelPump*>(this);
};

}  // namespace quarrin::ssh

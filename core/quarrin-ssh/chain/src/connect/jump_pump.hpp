#pragma once
// The bytes of a jump hop. The next hop's SSH session runs over one end of a socketpair; the
// other end is pumped, on the thread of the hop before it, to a direct-tcpip channel of that hop:
//
//   next hop's session  <->  socketpair  <->  JumpPump (hop N's thread)  <->  channel of hop N
//
// Flow control both ways: channel data the socket cannot take stays in libssh's channel buffer
// (the data callback takes only what was written), which holds back libssh's window adjusts and
// so the server; socket data the channel window cannot take is queued, and the socket is not read
// again until the queue is gone and libssh's own output to the server has drained.
//
// An end of stream in either direction is passed on (EOF on the channel, a write shutdown on the
// socket) and the other direction goes on. The pump ends, shutting the socket both ways so the
// next hop's session hears of it, when the channel closes, the socket fails or is closed, or the
// transport of its own hop ends.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include "quarrin/ssh/connection.hpp"

namespace quarrin::ssh::detail {

class JumpPump final : public HopConnection::Attachment {
 public:
  // Creates the socketpair for an open `channel` of `conn` (taken over) and attaches the pump to
  // `conn`. Returns the socketpair end for the next hop's session, or -1 (with the channel freed)
  // when no socketpair can be had. Hop thread of `conn` only.
  static int start(HopConnection& conn, ssh_channel channel);

  ~JumpPump() override;
  void transport_ended() override;

 private:
  JumpPump(HopConnection& conn, ssh_channel channel, int fd);

  static int on_data(ssh_session, ssh_channel, void* data, std::uint32_t len, int is_stderr, void* self);
  static void on_eof(ssh_session, ssh_channel, void* self);
  static void on_close(ssh_session, ssh_channel, void* self);

  void on_socket(short revents);
  // Socket side, towards the next hop.
  void drain_to_socket();
  bool write_pending_to_socket();
  void next_hop_gone();
  // Channel side, towards the server.
  void read_from_socket();
  bool flush_to_channel();
  void maybe_finish_after_eofs();

  void update_watch();
  void finish();
  // On close: what the next hop wrote last goes into the channel before it closes.
  void pass_on_last_words();

  HopConnection& conn_;
  HopThread& hop_;
  ssh_channel channel_;
  int fd_;
  HopConnection::AttachmentId id_ = 0;
  ssh_channel_callbacks_struct callbacks_{};

  std::optional<HopThread::WatchId> watch_;
  short watch_events_ = 0;
  std::optional<HopThread::StepId> flush_step_;

  std::vector<char> to_socket_;  // read from the channel, not yet written to the socket
  std::size_t to_socket_at_ = 0;
  std::vector<char> to_channel_;  // read from the socket, beyond the channel's window
  std::size_t to_channel_at_ = 0;

  bool want_socket_write_ = false;  // libssh holds channel data the socket could not take
  bool channel_eof_ = false;        // the server ended its direction
  bool socket_write_shut_ = false;  // ... and that was passed on to the socket
  bool socket_eof_ = false;         // the next hop ended its direction
  bool channel_eof_sent_ = false;   // ... and that was passed on to the channel
  bool next_hop_gone_ = false;      // its socket refuses writes: what the server sends is dropped
  bool finished_ = false;
};

}  // namespace quarrin::ssh::detail

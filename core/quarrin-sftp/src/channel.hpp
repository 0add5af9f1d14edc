#pragma once
// The SFTP subsystem's channel on its connection's hop thread: the libssh channel, the packets
// waiting for window space, the requests waiting for their replies and the handshake
// diagnostics. libssh is touched only on the hop thread; coroutines hand packets over with
// submit() and await each reply on a oneshot channel, so that any number of requests of any
// number of tasks can be in flight at once without a round trip per request.
//
// Phases: confirming (the subsystem request is out; what arrives is only recorded) ->
// handshake (bytes are packets now, still recorded for the diagnostics) -> ready -> ended
// (every waiting request failed; later ones fail at once).
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "quarrin/runtime/oneshot.hpp"
#include "quarrin/sftp/diagnostics.hpp"
#include "quarrin/sftp/wire.hpp"
#include "quarrin/ssh/connection.hpp"

namespace quarrin::sftp::detail {

// A reply (its type and the body after the request id), or why none will come. The failure
// texts are the SFTP layer's: "sender dropped" for a stream that ended before the reply, "I/O:
// <error>" for a channel that failed or a server whose bytes cannot be cut into packets.
struct Reply {
  std::uint8_t type = 0;
  std::string body;
  std::string failure;  // set when there is no reply
  bool ok() const noexcept { return failure.empty(); }
};
using ReplyReceiver = rt::oneshot::Receiver<Reply>;

// How the wait for the subsystem's confirmation ended.
enum class Confirmation { Confirmed, Rejected, Eof, Closed };
struct ConfirmStep {
  std::optional<Confirmation> outcome;
  std::string error;  // the request could not be sent (libssh's text)
};

class SftpChannel : public std::enable_shared_from_this<SftpChannel> {
 public:
  static std::shared_ptr<SftpChannel> create(std::shared_ptr<ssh::HopConnection> conn);
  ~SftpChannel();

  // --- Any thread ---
  std::shared_ptr<ssh::HopConnection> connection() const noexcept { return conn_.lock(); }
  // Hands `packet` (which carries request `id`) to the hop and returns where its reply will
  // arrive. Never waits; on a connection that is gone the reply fails at once.
  ReplyReceiver submit(std::uint32_t id, std::string packet);
  // Several requests in one hand-over, in order.
  std::vector<ReplyReceiver> submit_batch(std::vector<std::pair<std::uint32_t, std::string>> requests);
  // INIT; the VERSION packet arrives as its reply.
  ReplyReceiver submit_init(std::string packet);
  // A copy of the diagnostics as they stand.
  HandshakeDiagnostics diagnostics() const;
  // From now on standard error and exit reports are only logged.
  void mark_handshake_complete() noexcept { handshake_complete_.store(true, std::memory_order_release); }
  // Ends the stream and frees the channel (which sends its close) on the hop; idempotent.
  void release_async();

  // --- Hop thread only ---
  std::optional<std::string> step_open_session();  // "" when open, else libssh's text
  ConfirmStep step_confirm();                      // no outcome and no error: call again
  // Confirmed: from now on bytes are packets; the bytes received before come first.
  void start_stream();
  // Sends end-of-data and close on a channel still open; the stream ends. Never fails.
  void shutdown();
  void release();

 private:
  class Attachment;
  explicit SftpChannel(std::shared_ptr<ssh::HopConnection> conn);

  enum class Phase : std::uint8_t { Confirming, Handshake, Ready, Ended };

  static int on_data(ssh_session, ssh_channel, void* data, std::uint32_t len, int is_stderr, void* self);
  static void on_eof(ssh_session, ssh_channel, void* self);
  static void on_close(ssh_session, ssh_channel, void* self);
  static void on_exit_status(ssh_session, ssh_channel, int status, void* self);
  static void on_exit_signal(ssh_session, ssh_channel, const char* signal, int core, const char* errmsg,
                             const char* lang, void* self);

  bool recording() const noexcept { return !handshake_complete_.load(std::memory_order_relaxed); }
  void enqueue(std::uint32_t id, std::string packet, rt::oneshot::Sender<Reply> tx);
  void feed(std::string_view bytes);
  void dispatch(RawPacket packet);
  void flush();
  // Fails every waiting request with `reason` and refuses later ones.
  void end_stream(std::string reason);
  std::string last_error() const;

  const std::weak_ptr<ssh::HopConnection> conn_;
  ssh::HopConnection* const raw_conn_;
  std::atomic<bool> handshake_complete_{false};
  mutable std::mutex diag_mu_;
  HandshakeDiagnostics diag_;

  // Hop-thread state.
  ssh_channel channel_ = nullptr;
  ssh_channel_callbacks_struct callbacks_{};
  std::optional<ssh::HopConnection::AttachmentId> attachment_;
  bool released_ = false;
  Phase phase_ = Phase::Confirming;
  // Confirming: what ended the wait first, besides the request's own answer.
  std::optional<Confirmation> first_end_;
  bool data_before_confirmation_ = false;
  std::string early_bytes_;
  FrameSplitter frames_;
  std::deque<std::string> out_;
  std::size_t out_offset_ = 0;  // bytes of out_.front() already written
  bool flush_step_ = false;
  std::unordered_map<std::uint32_t, rt::oneshot::Sender<Reply>> pending_;
  std::optional<rt::oneshot::Sender<Reply>> version_waiter_;
  std::string end_reason_;
  std::optional<ssh::HopThread::TimerId> eof_grace_;
};

}  // namespace quarrin::sftp::detail

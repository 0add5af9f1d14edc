#pragma once
// The interactive session channel of a terminal session. The libssh channel lives on the target
// hop's thread and is owned there by an attachment of the connection, so it goes before the
// session is freed; coroutines reach it only through hop_call/hop_drive.
//
// Output: libssh's data callback hands each payload, copied once, to an unbounded queue that the
// PTY reader drains. The queue is bounded by read credit instead: once kReadCredit bytes wait
// unread the callback takes nothing more, libssh keeps the data and withholds the window from the
// server, and the reader asks the hop to drain the channel again when it has caught up.
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "quarrin/ssh/session.hpp"

namespace quarrin::ssh::detail {

// Outcome of one hop-side step of opening the channel: done (ok) or failed with libssh's text.
struct PtyStepResult {
  bool ok = false;
  std::string error;
};

class PtyChannel : public std::enable_shared_from_this<PtyChannel> {
 public:
  static constexpr std::size_t kReadCredit = 1024 * 1024;

  // Creates the channel's shared state and the read queue; nothing happens on the hop yet.
  static std::pair<std::shared_ptr<PtyChannel>, rt::mpsc::Receiver<PtyMessage>> create(ClientHandle conn);
  ~PtyChannel();

  // --- Any thread ---
  // The connection, while it lives.
  ClientHandle connection() const noexcept { return conn_.lock(); }
  bool transport_open() const noexcept;
  // The reader took `n` bytes: return the credit, resuming a paused channel.
  void consumed(std::size_t n);

  // --- Hop thread only: the steps of opening (call again until a value comes) ---
  std::optional<PtyStepResult> step_open_session();
  std::optional<PtyStepResult> step_request_pty(std::uint16_t cols, std::uint16_t rows);
  std::optional<PtyStepResult> step_request_shell();
  // Writes from `data` at `*offset`; a value once all was taken (ok) or on failure.
  std::optional<PtyStepResult> step_write(const std::string& data, std::size_t* offset);
  int change_size(std::uint16_t cols, std::uint16_t rows);
  int send_signal(const char* name);
  void close_channel();
  // Frees the channel (and ends the read queue); idempotent.
  void release();
  std::string last_error() const;

 private:
  class Attachment;
  explicit PtyChannel(ClientHandle conn, rt::mpsc::Sender<PtyMessage> tx);

  static int on_data(ssh_session, ssh_channel, void* data, std::uint32_t len, int is_stderr, void* self);
  static void on_eof(ssh_session, ssh_channel, void* self);
  static void on_close(ssh_session, ssh_channel, void* self);

  bool ensure_channel();
  void resume();
  void resume_drain(bool ignore_credit);
  bool should_pause();
  void push_data(const void* data, std::size_t len);
  void push_end(PtyMessage::Kind kind);

  const std::weak_ptr<HopConnection> conn_;
  HopConnection* const raw_conn_;

  std::atomic<std::size_t> unread_{0};
  std::atomic<bool> paused_{false};
  std::atomic<bool> resume_posted_{false};

  // Hop-thread state.
  std::optional<rt::mpsc::Sender<PtyMessage>> tx_;
  ssh_channel channel_ = nullptr;
  ssh_channel_callbacks_struct callbacks_{};
  std::optional<HopConnection::AttachmentId> attachment_;
  bool released_ = false;
  bool opened_ = false;
  std::optional<PtyMessage::Kind> pending_end_;  // an end held back until paused data is drained
  bool ended_ = false;
};

}  // namespace quarrin::ssh::detail

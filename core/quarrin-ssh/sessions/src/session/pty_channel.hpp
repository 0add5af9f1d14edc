#pragma once
// The interactive session channel of a terminal session. The libssh channel lives on the target
// hop's thread and is owned there by an attachment of the connection, so it goes before the
// session is freed; coroutines reach it only through hop_call/hop_drive and the write queue.
//
// Output is handled where it arrives, on the hop's thread: what one round of the hop's loop reads
// (everything the socket holds, several packets) is gathered and handed to the output sink as one
// chunk of at most kBatchBytes, copied once. The sink (the session's scrollback, log, capture tap
// and event bus) never waits, so no queue sits between the channel and the session and no other
// thread is woken for it. Until a sink is installed, output is held; once kHoldBytes are held
// libssh keeps the rest and withholds the window from the server. The end of the channel goes to
// the reader's queue after every byte of output before it has gone to the sink.
//
// Input, window changes included, goes through one queue on the hop's thread in the order it was
// handed over; what the window cannot take yet waits there and is retried at the end of every
// round of the loop. Input is written to the channel only while less than kInFlight of what was
// written waits in the server (the server gives window back as its program reads), so that what
// is typed after a paste, a Ctrl+C after cancelling it say, waits behind little more than that;
// what waits here is dropped when the paste is cancelled. A server that gives nothing back while
// kInFlight waits in it (one that adjusts its window only once half of a large window is used)
// has the bound doubled each kWidenAfter without a byte given back, up to its window, until it
// gives some back the first time.
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <atomic>
#include <cstddef>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quarrin/ssh/pty_input.hpp"
#include "quarrin/ssh/session.hpp"
#include "quarrin/ssh/unique_function.hpp"

namespace quarrin::ssh::detail {

// "the connection is closed", "the channel is closed", in both forms.
text::PersonText connection_closed();
text::PersonText channel_closed();

// Outcome of one hop-side step of opening the channel, or of one queued write: done (ok) or
// failed with libssh's text.
struct PtyStepResult {
  bool ok = false;
  text::PersonText error;
};

// Where the reader's output sink finds its session: cleared by the reader's end (under `mu`, so
// never during a chunk), after which the sink drops what still arrives. The reader's strong
// reference lives here too and is let go by the reader, never on the hop's thread (releasing a
// session there could release the hop itself).
struct OutputGate {
  std::mutex mu;
  SshSession* session = nullptr;
  std::shared_ptr<SshSession> keep;
};

class PtyChannel : public std::enable_shared_from_this<PtyChannel> {
 public:
  static constexpr std::size_t kBatchBytes = 32 * 1024;
  static constexpr std::size_t kHoldBytes = 1024 * 1024;
  // Input handed over without waiting may keep this much queued behind a shut window.
  static constexpr std::size_t kSubmitBudget = 1024 * 1024;
  // What of the input may wait in the server at once (more than OpenSSH's 96 KiB, past which it
  // gives window back for what its program read), and when a server that gave nothing back has
  // that doubled.
  static constexpr std::size_t kInFlight = 128 * 1024;
  static constexpr std::chrono::milliseconds kWidenAfter{1000};
  // The server took this much more, or what was handed over is all written: a report.
  static constexpr std::uint64_t kReportStep = 32 * 1024;
  using ProgressHook = std::function<void(const PtyInputProgress&)>;

  using OutputSink = UniqueFunction<void(const protocol::Bytes&)>;

  // Creates the channel's shared state and the reader's queue; nothing happens on the hop yet.
  static std::pair<std::shared_ptr<PtyChannel>, rt::mpsc::Receiver<PtyMessage>> create(ClientHandle conn);
  ~PtyChannel();

  // --- Any thread ---
  // The connection, while it lives.
  ClientHandle connection() const noexcept { return conn_.lock(); }
  bool transport_open() const noexcept;
  // From now on output goes to `sink`, on the hop's thread (output held so far first).
  void set_output_sink(OutputSink sink);
  void clear_output_sink();
  // Queues `data` (a window change when `window` is set) behind every earlier write and waits
  // until libssh has taken it. Cancelled before it started, it is dropped from the queue;
  // cancelled while partly sent, the rest is dropped. Throws SshException when the hop is gone.
  rt::awaitable<PtyStepResult> write(protocol::Bytes data,
                                     std::optional<std::pair<std::uint16_t, std::uint16_t>> window);
  // Hands `data` over without waiting, unless more than kSubmitBudget bytes already wait (then
  // false and nothing was taken). While the hop waits, it is written to the channel from the
  // caller's buffer on the caller's thread; only what must wait (the hop busy, the window shut) is
  // copied. A failure to send it is only logged.
  bool try_submit(std::string_view data);
  // Where the input is (pty_input.hpp).
  PtyInputProgress input_progress() const noexcept;
  // Called on the hop's thread when the server took kReportStep more of the input, or when what
  // was handed over since the last report (kReportStep or more) is all written. Set once, before
  // the channel is opened.
  void set_progress_hook(ProgressHook hook) { progress_hook_ = std::move(hook); }
  // Drops the input not yet written to the channel (window changes stay); how many bytes went.
  rt::awaitable<std::size_t> drop_queued_input();

  // --- Hop thread only: the steps of opening (call again until a value comes) ---
  std::optional<PtyStepResult> step_open_session();
  std::optional<PtyStepResult> step_request_pty(std::uint16_t cols, std::uint16_t rows);
  std::optional<PtyStepResult> step_request_shell();
  int send_signal(const char* name);
  void close_channel();
  // Frees the channel (and ends the read queue); idempotent.
  void release();
  text::PersonText last_error() const;

 private:
  class Attachment;
  struct QueuedWrite {
    std::uint64_t id = 0;
    protocol::Bytes data;
    std::size_t offset = 0;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> window;
    // Called only once the write has left the queue (moved out first), so it may live inline.
    InlineFunction<void(PtyStepResult), 4 * sizeof(void*)> done;
  };
  explicit PtyChannel(ClientHandle conn, rt::mpsc::Sender<PtyMessage> tx);

  static int on_data(ssh_session, ssh_channel, void* data, std::uint32_t len, int is_stderr, void* self);
  static void on_eof(ssh_session, ssh_channel, void* self);
  static void on_close(ssh_session, ssh_channel, void* self);

  bool ensure_channel();
  // End of a loop round: the round's output to the sink, queued input to libssh.
  void round_end();
  void flush_output();
  void drain_held();
  void push_end(PtyMessage::Kind kind);
  void enqueue(QueuedWrite w);
  // A keystroke handed over without waiting, on the hop (or in its place): straight to libssh when
  // nothing waits before it; what the window does not take waits in the queue, as `owner` (the
  // buffer `data` lies in) or a copy.
  void write_now(std::string_view data, const protocol::Bytes* owner);
  // write_now, then another round when the write left work for one.
  void write_in_round(std::string_view data, const protocol::Bytes* owner);
  void pump_writes();
  // The window the server gave back so far, read from libssh: what it took and what it holds.
  void note_credit();
  void arm_widen();
  void widen();
  void report_progress();
  std::size_t drop_queued();
  void abandon(std::uint64_t id);
  void fail_writes(const text::PersonText& error);
  // Writes from the front of the queue; a value once it was all taken (ok) or on failure.
  std::optional<PtyStepResult> step_write(QueuedWrite& w);
  // Writes `data` from `offset` on as far as libssh takes it; as step_write.
  std::optional<PtyStepResult> write_from(std::string_view data, std::size_t& offset);

  const std::weak_ptr<HopConnection> conn_;
  HopConnection* const raw_conn_;

  std::atomic<std::size_t> queued_input_{0};   // bytes handed over and not yet taken by libssh
  std::atomic<std::uint64_t> input_taken_{0};  // bytes libssh took, ever
  std::atomic<std::uint64_t> server_took_{0};  // of those, what the server gave window back for
  std::atomic<std::size_t> in_flight_{0};      // the rest: in the server, its program not done with it
  std::atomic<std::uint64_t> next_write_{1};

  // Hop-thread state.
  std::optional<rt::mpsc::Sender<PtyMessage>> tx_;
  ssh_channel channel_ = nullptr;
  ssh_channel_callbacks_struct callbacks_{};
  std::optional<HopConnection::AttachmentId> attachment_;
  std::optional<HopThread::StepId> round_step_;
  bool released_ = false;
  bool closing_ = false;  // a close was sent: no more input
  bool opened_ = false;
  std::string pending_;  // output of this round, not yet given to the sink
  OutputSink sink_;
  bool held_back_ = false;                       // libssh keeps output until a sink comes
  std::optional<PtyMessage::Kind> pending_end_;  // an end held back until the output before it is out
  bool ended_ = false;
  std::deque<QueuedWrite> writes_;
  // The most window the server ever gave: what it gave back is measured against it.
  std::uint64_t window_capacity_ = 0;
  std::size_t in_flight_cap_ = kInFlight;
  bool credit_seen_ = false;  // the server gave window back at least once
  std::optional<HopThread::TimerId> widen_timer_;
  ProgressHook progress_hook_;
  std::uint64_t reported_took_ = 0;
  std::uint64_t arrived_since_report_ = 0;
};

}  // namespace quarrin::ssh::detail

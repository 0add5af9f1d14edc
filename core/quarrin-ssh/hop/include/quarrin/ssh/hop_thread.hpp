#pragma once
// One SSH hop, one thread. libssh is not thread-safe per session (a channel written from a
// second thread corrupts the heap), so each hop's `ssh_session` and everything hanging off it
// (channels, the event, pump sockets) is created, used and freed on that hop's own thread and
// nowhere else. Asio threads never call libssh on their own; they hand work over with `post`, or
// await it with `hop_call` / `hop_drive` (hop_call.hpp), which deliver results back on the
// caller's executor and let the caller give up waiting (deadline, cancellation) without touching
// libssh. The one exception is `run_here_or_post`: while the hop thread waits in its poll with
// nothing queued, a short task may run on the calling thread in its place, holding the loop so
// that the hop thread cannot run meanwhile (libssh needs one user at a time, not one thread).
//
// The thread runs one poll() loop over
//   - an eventfd that `post` signals when the loop sleeps in its poll (a busy loop looks at its
//     queue before it waits again),
//   - the attached session's socket (POLLOUT only while libssh has output queued),
//   - any fds registered with `watch_fd` (pump sockets of jump hops and forwards),
// with timers for its own deadlines. Each round runs posted tasks, lets libssh process the
// socket with ssh_event_dopoll(event, 0) (which calls the session's and channels' callbacks;
// again while more bytes wait, a bounded number of times, since libssh reads 4 KiB per call;
// while the server streams, the socket is read at most every 300 us, a few packets at a time),
// calls the ready watches and due timers, and then re-runs every pending progress step: the
// non-blocking libssh calls (connect, auth, channel opens and requests) that returned
// SSH_AGAIN and must be called again once more packets have arrived. A step that never returns
// true runs at the end of every round (a channel hands on what the round brought).
//
// libssh reads the attached session's socket through a read-ahead buffer of the hop's: this
// library answers libssh's recv(), poll() and send() on it (see `libssh_recv`, `libssh_send`).
//
// Everything below marked "hop thread only" asserts the calling thread in debug builds.
#include <poll.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <libssh/libssh.h>

#include "quarrin/ssh/unique_function.hpp"

namespace quarrin::ssh {

class SocketReadAhead;
class StreamPace;

class HopThread {
 public:
  // Inline up to a keystroke's write (a channel's reference and the queued bytes): posting one
  // costs no allocation. Tasks never move while they run (see InlineFunction).
  using Task = InlineFunction<void(), 16 * sizeof(void*)>;
  using Clock = std::chrono::steady_clock;
  using WatchId = std::uint64_t;
  using TimerId = std::uint64_t;
  using StepId = std::uint64_t;

  // Starts the thread. `name` appears in its thread name and log lines (at most 15 bytes are
  // shown by the system).
  explicit HopThread(std::string name);
  // Ends the loop and joins the thread. On the hop thread, in this order: the tasks already
  // queued run, pending steps, watches and timers are dropped (their waiters fail as closed),
  // the exit tasks run.
  ~HopThread();
  HopThread(const HopThread&) = delete;
  HopThread& operator=(const HopThread&) = delete;

  // --- Any thread ---

  // Runs `task` on the hop thread, after the tasks posted before it. Once the hop is being
  // destroyed the task is destroyed at once, on the calling thread, without running: put nothing
  // that must be destroyed on the hop thread into a task posted from elsewhere.
  void post(Task task);
  // Runs `task` at once on the calling thread when the loop is waiting in its poll with nothing
  // queued, holding the loop for the time (the hop thread waits for it to finish before it goes
  // on); otherwise posts it, as `post` does. True when it ran here. Inside the task this thread
  // counts as the hop's own (`on_thread`, `current`), so it may use the session like a posted
  // task; a task that changes what the loop waits for (watches, a timer due before the loop's
  // wait would end, libssh output left queued) or calls `request_round` makes the loop go round
  // once after it. A step it adds runs from the round that the next packets bring. A keystroke
  // then costs no wake-up of the hop thread: the thread that read it writes it to the channel.
  // The task must not wait for the hop thread.
  bool run_here_or_post(Task task);
  // The same without the post: runs `task` here and returns true, or leaves it untouched and
  // returns false when the loop is not free to lend. A caller whose task only refers to data
  // (a keystroke in a read buffer) copies it for the post only when it must.
  bool run_here(Task& task);
  bool on_thread() const noexcept {
    const auto self = std::this_thread::get_id();
    return self == thread_id_ || self == borrower_.load(std::memory_order_relaxed);
  }
  const std::string& name() const noexcept { return name_; }
  // The hop whose loop runs on this thread, or null.
  static HopThread* current() noexcept;

  // recv() and poll() as libssh (and everything else in the process) calls them: this library
  // defines both. On a thread holding a hop's loop, the attached session's socket is read 64 KiB
  // at a time into the hop's buffer, and libssh's 4 KiB reads and its polls before them are
  // answered from there (and its looks for more that do not wait, after a read that drained the
  // socket, a few times with "nothing": the loop's own poll sees what comes later); every other
  // call goes to the kernel unchanged.
  static ssize_t libssh_recv(int fd, void* buf, std::size_t len, int flags) noexcept;
  static int libssh_poll(pollfd* fds, nfds_t nfds, int timeout) noexcept;
  // send() likewise. libssh writes only after a poll said the socket is writable, and asks anew
  // before every write: on the attached session's socket, a check that does not wait, after the
  // kernel last said writable and no write has found the socket full since, is answered
  // "writable" here without asking the kernel (and "not readable" when the last read drained
  // the socket: the loop's own poll notices what arrives later). A write that finds the socket
  // full returns 0 bytes instead of failing, which libssh takes as "try again once writable";
  // until the kernel says so again, its polls go to the kernel.
  static ssize_t libssh_send(int fd, const void* buf, std::size_t len, int flags) noexcept;
  // Reads of the attached session's socket from the kernel since it was attached (hop thread).
  std::uint64_t session_socket_reads() const noexcept;
  // Writes to a session's socket, for tests and benchmarks (hop thread): libssh writes every
  // packet at once, and the hop gathers a round's packets (and a task's run in its place) into
  // one write at its end, or before a wait inside libssh, since a wait is for an answer to them.
  std::uint64_t session_socket_writes() const noexcept { return session_writes_; }

  // --- Hop thread only ---

  // Aborts with a message when called from any other thread (debug builds; no-op otherwise).
  void assert_on_thread() const noexcept {
#ifndef NDEBUG
    if (!on_thread()) wrong_thread();
#endif
  }

  // The session whose socket this loop serves. Attach after the first ssh_connect() call (libssh
  // creates the socket's poll handle there); detach before ssh_free(). One session per hop.
  void attach_session(ssh_session session);
  void detach_session();
  ssh_session session() const noexcept { return session_; }

  // Calls `on_ready(revents)` whenever `fd` is ready for `events`. Watches may be added and
  // removed from inside any callback; a removed watch is never called again.
  WatchId watch_fd(int fd, short events, UniqueFunction<void(short)> on_ready);
  void set_watch_events(WatchId id, short events);
  void unwatch_fd(WatchId id);

  TimerId add_timer(Clock::time_point when, Task fn);
  void cancel_timer(TimerId id);

  // Calls `step()` at the end of every round until it returns true. For non-blocking calls
  // that must be repeated until libssh has the packets it waits for.
  StepId add_step(UniqueFunction<bool()> step);
  // Calls `fn` once when the current round's steps have run: what a round's packets deliver can
  // go on in one piece. Called outside a round, at the end of the next one, which it brings about.
  void at_round_end(Task fn);
  void remove_step(StepId id);

  // Runs `fn` on the hop thread when the loop ends, after queued tasks were dropped, in the
  // order added: where the owner of a session disconnects and frees it if nobody did before.
  void at_exit(Task fn);
  // Packets libssh made while it read the socket, counted through `packets_out` (the session's
  // raw counter, as ssh_set_counters fills it; null to stop): the answers libssh gives on its own
  // to what the server sends (refusals of its requests, "unimplemented" for what SSH does not
  // have), which nobody here asked for, and the window adjusts that the channels' data brings
  // (one on a channel's first data, then one per 640 KB read).
  void count_answers(const std::uint64_t* packets_out) noexcept {
    assert_on_thread();
    packets_out_ = packets_out;
  }
  std::uint64_t answers() const noexcept { return answers_; }
  // What the server sent that libssh could only log and drop: a message for a channel that does
  // not exist, one it has no use for, a global request it cannot parse, an answer to nothing this
  // client asked (an open confirmed for a channel it never opened or closed already, a success or
  // failure while no request waits for one). Each is one warning of libssh's, never an answer.
  std::uint64_t dropped_messages() const noexcept { return dropped_messages_; }
  // A channel's callback took a terminal's output (a session's PTY). A server sends that as its
  // pseudo-terminal gives it, a few KiB per packet: rounds that take one such packet each, close
  // together, are a stream the loop then reads a few packets per wake-up. Other channels' data
  // (an SFTP reply, a forward's bytes) never counts so: a request's answer is read at once.
  void note_terminal_output() noexcept { terminal_output_ = true; }
  // The loop goes round once more after this task (see `run_here_or_post`); nothing on the hop
  // thread itself, whose round goes on anyway.
  void request_round() {
    assert_on_thread();
    changed();
  }

  // The loop's next wait (that one only) goes on through the arrival of a lone packet of at most
  // `size` bytes, the smallest a packet of the session's cipher can be: the reply to a keep-alive
  // probe, then read when the loop next wakes for anything else (the next probe's timer at the
  // latest), so that a probe costs the thread one wake-up instead of two. Anything more (another
  // packet besides, each being at least as large), the socket's end or error, a posted task, a
  // watch or a timer end the wait as before, and the reply is read in the round that follows.
  // Asked again before each wait; nothing is kept when the wait would not block, when output waits
  // to be written, or while the server streams. No task runs in the hop's place meanwhile.
  void allow_quiet_reply(std::size_t size) {
    assert_on_thread();
    quiet_reply_size_ = size;
  }
  void cancel_quiet_reply() {
    assert_on_thread();
    quiet_reply_size_ = 0;
  }

  // The attached session's socket acknowledges what it receives before the loop waits again: by
  // a packet the round (or the task run in the hop's place) wrote, which carries it, or else by
  // itself then. For connections that carry forwarded channels: a server without a terminal
  // session leaves Nagle's algorithm on, so a small packet it sends behind another unacknowledged
  // one (a channel's end behind its data) waits for our acknowledgement, which the kernel delays
  // by up to 40 ms when we send nothing. An interactive session's server sends at once and needs
  // none of it.
  void acknowledge_at_once();

  // The signature algorithms the server announced ("server-sig-algs", RFC 8308). libssh 0.10
  // shows them nowhere but in its log, at its packet level: watching raises this thread's libssh
  // log level that far until the announcement was seen or stop_watching_extensions() is called.
  void watch_extensions();
  void stop_watching_extensions();
  // Nullopt until the announcement arrived (or when the server made none).
  const std::optional<std::string>& server_sig_algs() const noexcept { return server_sig_algs_; }

  // The first failed algorithm negotiation ("kex error : ...") libssh logged on this thread since
  // the last call, or empty. libssh's own error is replaced by the socket's end when the server
  // closes first (it closes as soon as it sees no common algorithm: "Socket error: Success"), so
  // a failed handshake asks this first.
  std::string take_kex_failure();

 private:
  struct Watch {
    WatchId id;
    int fd;
    short events;
    UniqueFunction<void(short)> on_ready;
    bool removed = false;
  };
  struct Step {
    StepId id;
    UniqueFunction<bool()> fn;
    bool removed = false;
  };

  void run();
  void round(std::unique_lock<std::mutex>& loop, int timeout_ms);
  void changed() noexcept {
    if (borrowed_) borrowed_changes_ = true;
  }
  void wake_loop() noexcept;  // signals the eventfd the loop polls
  int next_timeout_ms() const;
  [[noreturn]] void wrong_thread() const noexcept;

  const std::string name_;
  int wake_fd_ = -1;
  std::thread thread_;
  std::thread::id thread_id_;

  std::mutex mu_;  // guards queue_, sleeping_ and stopping_
  std::deque<Task> queue_;
  std::deque<Task> running_;  // hop thread: the round's tasks, taken from queue_ (kept, not freed)
  bool sleeping_ = false;     // the loop waits in its poll and nothing has signalled it since
  bool stopping_ = false;
  bool stopped_ = false;

  // Held by the hop thread except while it waits in its poll, and by a thread running a task in
  // its place (run_here_or_post): whoever holds it owns the hop-thread state below.
  std::mutex loop_mu_;
  std::atomic<std::thread::id> borrower_{};
  bool parked_ = false;               // the hop thread waits in its poll (under loop_mu_)
  Clock::time_point parked_until_{};  // ... until then at the latest
  bool borrowed_ = false;             // a task runs in the hop thread's place
  bool borrowed_changes_ = false;     // ... and changed what the loop waits for

  // Hop-thread state.
  ssh_event event_ = nullptr;
  ssh_session session_ = nullptr;
  std::unique_ptr<SocketReadAhead> read_ahead_;  // of session_'s socket
  std::vector<Watch> watches_;
  std::vector<Step> steps_;
  std::vector<Task> round_end_, round_end_running_;
  std::multimap<Clock::time_point, std::pair<TimerId, Task>> timers_;
  std::vector<Task> exit_tasks_;
  std::vector<pollfd> pollfds_;
  std::uint64_t next_id_ = 1;
  bool watching_extensions_ = false;
  std::optional<std::string> server_sig_algs_;
  std::string kex_failure_;

  // libssh's log callback of every hop thread.
  static void on_libssh_log(int priority, const char* function, const char* message, void*);
  const std::uint64_t* packets_out_ = nullptr;
  std::uint64_t answers_ = 0;
  std::uint64_t dropped_messages_ = 0;
  std::unique_ptr<StreamPace> stream_;  // when the socket is read while the server streams
  bool terminal_output_ = false;        // since the round's reads began (note_terminal_output)
  // What the kernel last said of writing to the session socket `write_fd_` (libssh_send).
  int write_fd_ = -1;
  bool writable_seen_ = false;  // a poll found it writable
  bool send_blocked_ = false;   // ... and a write found it full since
  bool may_skip_write_poll(const pollfd* fds, nfds_t nfds, int timeout, int session_fd) noexcept;
  bool may_skip_read_poll(const pollfd* fds, nfds_t nfds, int timeout, int session_fd) noexcept;
  std::uint64_t read_poll_read_ = 0;  // the kernel read behind the read polls answered here
  int read_polls_answered_ = 0;       // ... and how many were
  void note_kernel_poll(const pollfd* fds, nfds_t nfds, int ready, int session_fd) noexcept;
  void forget_write_state() noexcept {
    write_fd_ = -1;
    writable_seen_ = send_blocked_ = false;
  }
  // What libssh wrote to the session socket `held_fd_` during this round, not yet sent.
  std::string held_out_;
  int held_fd_ = -1;
  int held_errno_ = 0;  // a send of held bytes failed: libssh's next write hears it
  std::uint64_t session_writes_ = 0;
  void send_held() noexcept;
  std::size_t quiet_reply_size_ = 0;  // asked for the next wait (allow_quiet_reply)
  int quiet_fd_ = -1;                 // the session socket whose low-water mark is raised
  int quiet_mark_ = 1;                // ... to this
};

}  // namespace quarrin::ssh

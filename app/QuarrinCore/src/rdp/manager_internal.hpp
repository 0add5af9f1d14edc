#pragma once
// The RDP session manager's parts below its public face: one helper's record (`Handle`) with its
// write queue, what the reader threads share with the main thread (`Shared`), and the helpers
// whose teardown has begun (`InFlightCloseSet`).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "quarrin/app/rdp/frame_codec.hpp"
#include "quarrin/app/rdp/helper_process.hpp"
#include "quarrin/app/rdp/key_gate.hpp"
#include "quarrin/app/rdp/payloads.hpp"
#include "quarrin/app/rdp/render_router.hpp"
#include "quarrin/app/rdp/session_manager.hpp"
#include "quarrin/app/records/rdp_config.hpp"
#include "quarrin/app/store/lifetime_guard.hpp"

namespace quarrin::app::rdp_client {

// Nanoseconds of the monotonic clock.
std::uint64_t uptime_ns();

// The write end of a helper's standard input; every write and its closing happen on the write
// queue, under `mu`.
struct StdinPipe {
  explicit StdinPipe(int f);
  ~StdinPipe();
  // Writes a small frame at once when the pipe has room for all of it (a write of at most
  // PIPE_BUF bytes is then whole and never waits); false when it would have to wait.
  bool try_write_small(std::span<const std::uint8_t> frame, bool* failed);
  std::mutex mu;
  int fd;
  int capacity = 0;  // the pipe's buffer size, 0 when unknown
  bool closed = false;
};

// Jobs run one after another on a thread of the queue's own. finish() lets the thread end once the
// jobs queued so far have run; the thread holds only the queue's state, so it may outlive the
// handle (its last jobs, the DISCONNECT and the end of input, still run).
class WriteQueue {
 public:
  explicit WriteQueue(std::string name);
  ~WriteQueue() { finish(); }
  void post(std::function<void()> job);
  // Runs `job` on the calling thread when nothing is queued or running, so that it keeps its
  // place in the order; its answer says whether it was done. Nothing can be posted meanwhile.
  bool run_here_if_idle(const std::function<bool()>& job);
  void finish();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    bool running = false;
    bool finishing = false;
  };
  std::shared_ptr<State> state_;
};

// One running helper.
struct Handle {
  Handle(Uuid token, std::uint32_t session, RdpKeyboardMapping mapping, RdpTunnelInfo route,
         std::shared_ptr<HelperProcess> proc, std::string host);

  const Uuid handle_id;
  const Uuid connect_token;
  const std::uint32_t session_id;
  const RdpKeyboardMapping keyboard_mapping;
  const RdpTunnelInfo tunnel;
  const std::shared_ptr<HelperProcess> process;
  const std::shared_ptr<StdinPipe> stdin_pipe;
  WriteQueue write_queue;
  // Shared with the helper, which reads the window's keys itself; null when none could be made.
  // Set before the first frame, then only read.
  std::shared_ptr<RdpKeyGateMapping> key_gate;

  mutable std::mutex mu;  // guards everything below
  std::string host_id;
  std::uint32_t next_seq = 0;
  bool is_closing = false;
  bool stderr_cleared = false;
  bool terminal_state_emitted = false;
  bool is_connected = false;
  bool is_degraded = false;
  std::uint64_t last_pong_ns;
  std::optional<std::string> last_stderr_line;
  // The remote side's last clipboard text (its hash) and when it came, so that the same text
  // read back from the local clipboard is not sent back.
  std::optional<std::size_t> last_remote_clipboard_hash;
  std::uint64_t last_remote_clipboard_ns = 0;
  TaskHandle heartbeat;

  std::uint32_t take_seq();
  bool closing() const;
  // Writes one frame and waits for it; wipes the frame and `payload` when asked, in every
  // outcome. Throws RdpFrameError (too large, nothing written, no number taken) or
  // RdpSessionError::protocol_encoding_failed.
  void send_frame_sync(RdpFrameType type, std::uint8_t flags, std::vector<std::uint8_t>& payload, bool wipe);
  // Queues a whole frame (taken over); a write that cannot be made calls `on_failure`.
  void enqueue_write(std::vector<std::uint8_t> frame, bool wipe, std::function<void()> on_failure = {});
  // Queues DISCONNECT and then the end of the helper's input.
  void send_disconnect_and_close_stdin();
  void clear_stderr_handler();
  void mark_state_observed(SessionState state);
};

// The helpers whose teardown has begun and not ended, for the blocking close-all at quit.
class InFlightCloseSet {
 public:
  void insert(const std::shared_ptr<HelperProcess>& p);
  void remove(const std::shared_ptr<HelperProcess>& p);
  std::vector<std::shared_ptr<HelperProcess>> take_all();

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<HelperProcess>> processes_;
};

// Blocking clipboard file fetches waiting for their helper's report, by (session, offer, entry).
// Each waiter completes once, with the helper's report or an error of the caller's; the manager
// waits on the main thread, the reader resolves on its own thread.
class FileFetchWaiters {
 public:
  struct Waiter {
    Waiter(Uuid handle, std::uint64_t offer, std::uint32_t top) : handle_id(handle), offer_id(offer), top_index(top) {}
    const Uuid handle_id;
    const std::uint64_t offer_id;
    const std::uint32_t top_index;
    std::mutex mu;
    std::condition_variable cv;
    std::optional<RdpClipboardFileReadyPayload> result;
    void complete(RdpClipboardFileReadyPayload payload);
  };
  void add(std::uint32_t session_id, const std::shared_ptr<Waiter>& waiter);
  void remove(std::uint32_t session_id, const std::shared_ptr<Waiter>& waiter);
  // Completes the session's waiters of that helper for the report's offer and entry.
  void resolve(std::uint32_t session_id, const Uuid& handle_id, const RdpClipboardFileReadyPayload& payload);
  // Completes the session's waiters (of one helper, when given) with `error`.
  void fail(std::uint32_t session_id, std::optional<Uuid> handle_id, const std::string& error);
  void fail_all(const std::string& error);

 private:
  using Key = std::tuple<std::uint32_t, std::uint64_t, std::uint32_t>;
  std::mutex mu_;
  std::map<Key, std::vector<std::shared_ptr<Waiter>>> waiters_;
};

// What the reader threads share with the manager. The callbacks are read under `mu` and called
// after it is released; `manager` is used only by work posted through `guard`, which runs only
// while the manager lives.
struct Shared {
  Shared(GuardHandle g, std::shared_ptr<RdpRenderRouter> r, std::filesystem::path dir, RdpSessionManager* m)
      : guard(std::move(g)), router(std::move(r)), shm_dir(std::move(dir)), manager(m) {}

  const GuardHandle guard;
  const std::shared_ptr<RdpRenderRouter> router;
  const std::filesystem::path shm_dir;
  RdpSessionManager* const manager;

  std::mutex mu;
  RdpSessionEngine::OnStderrLine on_stderr_line;
  bool has_cursor_callback = false;
  FileFetchWaiters file_fetches;

  RdpSessionEngine::OnStderrLine stderr_callback() {
    std::lock_guard lock(mu);
    return on_stderr_line;
  }
  bool cursor_wanted() {
    std::lock_guard lock(mu);
    return has_cursor_callback;
  }
};

// The reader threads' way into the manager's main-thread ends (only from work posted through
// Shared::guard, which runs only while the manager lives).
struct ManagerAccess {
  using HandlePtr = std::shared_ptr<Handle>;
  static bool is_current(RdpSessionManager& m, std::uint32_t sid, const HandlePtr& h) { return m.is_current(sid, h); }
  static void state_report(RdpSessionManager& m, std::uint32_t sid, const HandlePtr& h,
                           const RdpSessionStateUpdate& u) {
    m.on_state_report(sid, h, u);
  }
  static void surface_failed(RdpSessionManager& m, std::uint32_t sid, const HandlePtr& h, const std::string& message) {
    m.on_surface_failed(sid, h, message);
  }
  static void stream_ended(RdpSessionManager& m, std::uint32_t sid, const HandlePtr& h, std::optional<HelperExit> exit,
                           std::optional<std::string> error, std::optional<std::string> hint) {
    m.on_stream_ended(sid, h, exit, std::move(error), std::move(hint));
  }
  static void cert_prompt(RdpSessionManager& m, RdpCertPrompt prompt) { m.enter_cert_prompt(std::move(prompt)); }
};

// The reader of one helper: its standard output decoded and dispatched, its standard error cut
// into lines, and the end of both handed to the main thread. Runs on a thread of its own.
void run_reader(std::shared_ptr<Shared> shared, std::weak_ptr<Handle> weak, std::uint32_t session_id, int out_fd,
                int err_fd);

// Standard-error bytes into whole lines: breaks at LF, VT, FF, CR (CR LF as one), NEL, LS and PS;
// empty lines dropped; a partial line kept across reads up to `limit` bytes (then passed on).
class StderrLines {
 public:
  explicit StderrLines(std::size_t limit) : limit_(limit) {}
  std::vector<std::string> feed(std::string_view bytes);
  std::vector<std::string> finish();

 private:
  std::size_t limit_;
  std::string partial_;
  bool after_cr_ = false;
};

}  // namespace quarrin::app::rdp_client

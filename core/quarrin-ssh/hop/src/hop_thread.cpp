// This file defines recv() and poll() for the process (at its end); glibc's fortified inline
// versions of them would clash with those definitions.
#undef _FORTIFY_SOURCE
#include "quarrin/ssh/hop_thread.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <libssh/callbacks.h>

#include "quarrin/base/log.hpp"
#include "poll_wait.hpp"
#include "socket_read_ahead.hpp"
#include "stream_pace.hpp"

namespace quarrin::ssh {
namespace {

thread_local HopThread* t_current = nullptr;

// libssh reads at most 4 KiB of the socket per poll. While more waits, a round reads on (up to
// this many times) before it moves on, so that what one round hands on (a terminal's output, say)
// is everything the socket held rather than 4 KiB at a time.
constexpr int kReadsPerRound = 32;

// libssh 0.10 logs these at its warning level on every ordinary connect: the socket it was
// handed being connected, the known_hosts files we point at /dev/null on purpose, and OpenSSH's
// "hostkeys-00@openssh.com" announcement, which it cannot parse and ignores; on every end of a
// transport, which the connection reports itself with its reason; and on every refused
// authentication step, whose outcome the method reports. They are news to nobody, so they go to
// debug.
constexpr std::string_view kRoutineWarnings[] = {
    "Socket connection callback:",
    "Socket exception callback:",
    "Socket error: disconnected",
    "Answer type: 12, expected answer: 12",  // the agent's identity list, as it should be
    "Access denied for '",
    "Agent reports failure in signing the key",
    "The file /dev/null is not a regular file",
    "Failed to open the known_hosts file '/dev/null'",
    "Invalid SSH_MSG_GLOBAL_REQUEST packet",
    // A forward's target refused or unreachable (the forward reports it), and the slot check
    // behind every keep-alive probe, whose request the server may refuse.
    "Channel opening failure:",
    "Global request cancel-tcpip-forward failed",
    "Global request keepalive@openssh.com failed",
    // Every re-key of a long transfer.
    "This direction isn't used anymore",
};

constexpr std::string_view kServerSigAlgs = "Extension: server-sig-algs=<";

// libssh's warnings for what the server sent and it dropped (a message on a channel that does not
// exist, one it has no callback for, a global request it cannot parse, an answer to nothing this
// client asked): a server may send them as fast as it can, so each counts against the
// connection's bound of what nobody asked for. Each such message logs exactly one of them.
constexpr std::string_view kDroppedMessageWarnings[] = {
    "Server specified invalid channel",
    "Couldn't do anything with packet type",
    "Invalid SSH_MSG_GLOBAL_REQUEST packet",
    // An open confirmed for a channel this client never opened, or one it has freed since.
    "Unknown channel id",
    // An open confirmed or refused for a channel that is not opening (open already, or closed but
    // still known), or one cut short.
    "Invalid packet",
    // A channel's or the connection's success or failure while no request of this client waits
    // for one ("SSH_CHANNEL_SUCCESS received in incorrect state 0", SSH_REQUEST_DENIED's alike).
    "received in incorrect state",
};

// What a round writes to its session's socket is held up to this much and sent in one write.
constexpr std::size_t kHoldLimit = 64 * 1024;

}  // namespace

// libssh keeps its log level and callback per thread; every hop thread routes them to the
// "libssh" log target, and picks the server's signature algorithms out of them while it watches.
void HopThread::on_libssh_log(int priority, const char* function, const char* message, void*) {
  static const auto logger = log::get("libssh");
  std::string_view text = message ? message : "";
  if (HopThread* hop = t_current; hop && priority <= SSH_LOG_WARNING && hop->kex_failure_.empty()) {
    if (auto at = text.find("kex error"); at != std::string_view::npos)
      hop->kex_failure_ = std::string(text.substr(at));
  }
  if (HopThread* hop = t_current; hop && priority <= SSH_LOG_WARNING) {
    for (auto dropped : kDroppedMessageWarnings)
      if (text.find(dropped) != std::string_view::npos) ++hop->dropped_messages_;
  }
  if (HopThread* hop = t_current; hop && hop->watching_extensions_) {
    if (auto at = text.find(kServerSigAlgs); at != std::string_view::npos && text.ends_with('>')) {
      const std::string_view list = text.substr(at + kServerSigAlgs.size());
      hop->server_sig_algs_ = std::string(list.substr(0, list.size() - 1));
      hop->stop_watching_extensions();
    }
  }
  auto level = priority <= SSH_LOG_WARNING    ? spdlog::level::warn
               : priority == SSH_LOG_PROTOCOL ? spdlog::level::debug
                                              : spdlog::level::trace;
  if (level == spdlog::level::warn) {
    for (auto routine : kRoutineWarnings)
      if (text.find(routine) != std::string_view::npos) level = spdlog::level::debug;
  }
  logger->log(level, "{} function={}", text, function ? function : "");
}

namespace {

int libssh_level_for(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace: return SSH_LOG_FUNCTIONS;
    case spdlog::level::debug: return SSH_LOG_PROTOCOL;
    case spdlog::level::info:
    case spdlog::level::warn:
    // Warnings reach the callback even with the log off: a failed key exchange is read there.
    default: return SSH_LOG_WARNING;
  }
}

}  // namespace

HopThread* HopThread::current() noexcept { return t_current; }

std::uint64_t HopThread::session_socket_reads() const noexcept { return read_ahead_->kernel_reads(); }

HopThread::HopThread(std::string name)
    : name_(std::move(name)),
      read_ahead_(std::make_unique<SocketReadAhead>()),
      stream_(std::make_unique<StreamPace>()) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  // The new thread starts by taking mu_, so it sees thread_id_ assigned.
  std::lock_guard lock(mu_);
  thread_ = std::thread([this] { run(); });
  thread_id_ = thread_.get_id();
}

HopThread::~HopThread() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_loop();
  thread_.join();
  ::close(wake_fd_);
}

void HopThread::wake_loop() noexcept {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

void HopThread::post(Task task) {
  bool wake = false;
  bool accepted = false;
  {
    std::lock_guard lock(mu_);
    if (!stopped_) {
      // Only a loop asleep in its poll needs the signal (once): a busy one looks at the queue
      // before it waits again, so a task posted by its own thread or while it works costs none.
      wake = std::exchange(sleeping_, false);
      queue_.push_back(std::move(task));
      accepted = true;
    }
  }
  // A task refused after the loop ended is destroyed here, outside the lock: its destructor
  // may post again.
  if (!accepted) return;
  if (wake) wake_loop();
}

bool HopThread::run_here_or_post(Task task) {
  if (run_here(task)) return true;
  post(std::move(task));
  return false;
}

bool HopThread::run_here(Task& task) {
  // The hop's own thread (or a task already in its place) holds the loop: nothing runs here.
  if (on_thread()) return false;
  std::unique_lock loop(loop_mu_, std::try_to_lock);
  bool idle = false;
  // A wait that lets a quiet reply lie unread is left to the hop thread, which reads it first.
  if (loop.owns_lock() && parked_ && quiet_fd_ < 0) {
    std::lock_guard lock(mu_);
    // Something queued runs first, on the hop thread: input must not overtake it.
    idle = !stopping_ && !stopped_ && queue_.empty();
  }
  if (!idle) return false;
  // libssh keeps its log callback and level per thread.
  thread_local bool libssh_logs_here = false;
  if (!libssh_logs_here) {
    ssh_set_log_callback(&HopThread::on_libssh_log);
    libssh_logs_here = true;
  }
  static const auto libssh_logger = log::get("libssh");
  ssh_set_log_level(watching_extensions_ ? SSH_LOG_PACKET : libssh_level_for(libssh_logger->level()));
  HopThread* const outer = std::exchange(t_current, this);
  borrowed_ = true;
  borrowed_changes_ = false;
  borrower_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  try {
    task();
    task = nullptr;
  } catch (...) {
    // Posted tasks do not throw either: the hop thread would end.
    log::get("quarrin_ssh::hop")->error("a task run in place of hop {} threw", name_);
  }
  borrower_.store(std::thread::id(), std::memory_order_relaxed);
  borrowed_ = false;
  t_current = outer;
  // What the poll now waits on no longer covers what the task left: output libssh could not
  // write at once, packets it read (their callbacks' results are handed on at a round's end), a
  // new watch, timer or step, a session that ended.
  send_held();
  read_ahead_->settle_ack();  // the hop thread waits on: nothing it does would acknowledge
  const int status = session_ ? ssh_get_status(session_) : 0;
  const bool wake = borrowed_changes_ || (status & (SSH_WRITE_PENDING | SSH_CLOSED | SSH_CLOSED_ERROR)) != 0 ||
                    read_ahead_->holds() || !held_out_.empty();
  borrowed_changes_ = false;
  loop.unlock();
  if (wake) wake_loop();
  return true;
}

void HopThread::wrong_thread() const noexcept {
  std::fprintf(stderr, "libssh state of hop thread '%s' used from another thread\n", name_.c_str());
  std::abort();
}

void HopThread::attach_session(ssh_session session) {
  assert_on_thread();
  if (session_ == session) return;
  if (session_) detach_session();
  if (ssh_event_add_session(event_, session) != SSH_OK)
    throw std::runtime_error("ssh_event_add_session failed: the session has no socket yet");
  session_ = session;
  forget_write_state();
  changed();
}

void HopThread::detach_session() {
  assert_on_thread();
  if (!session_) return;
  send_held();  // the last packets (a disconnect) go before the socket does
  held_out_.clear();
  ssh_event_remove_session(event_, session_);
  session_ = nullptr;
  read_ahead_->reset();
  forget_write_state();
  quiet_fd_ = -1;  // the socket goes with its session
  changed();
}

HopThread::WatchId HopThread::watch_fd(int fd, short events, UniqueFunction<void(short)> on_ready) {
  assert_on_thread();
  WatchId id = next_id_++;
  watches_.push_back(Watch{id, fd, events, std::move(on_ready)});
  changed();
  return id;
}

void HopThread::set_watch_events(WatchId id, short events) {
  assert_on_thread();
  for (auto& w : watches_)
    if (w.id == id) w.events = events;
  changed();
}

void HopThread::unwatch_fd(WatchId id) {
  assert_on_thread();
  for (auto& w : watches_)
    if (w.id == id) w.removed = true;
  changed();
}

HopThread::TimerId HopThread::add_timer(Clock::time_point when, Task fn) {
  assert_on_thread();
  TimerId id = next_id_++;
  timers_.emplace(when, std::make_pair(id, std::move(fn)));
  // A task run in the parked loop's place need not wake it for a timer due after its wait ends
  // (a channel open's deadline, seconds away, behind the next keep-alive).
  if (!borrowed_ || when < parked_until_) changed();
  return id;
}

void HopThread::cancel_timer(TimerId id) {
  assert_on_thread();
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.first == id) {
      timers_.erase(it);
      return;
    }
  }
}

HopThread::StepId HopThread::add_step(UniqueFunction<bool()> step) {
  assert_on_thread();
  StepId id = next_id_++;
  steps_.push_back(Step{id, std::move(step)});
  // No wake for it: a step waits for packets, or for output libssh could not write yet, and
  // either ends the parked loop's wait by itself (the socket's readiness, the check after a task
  // run in its place).
  return id;
}

void HopThread::acknowledge_at_once() {
  assert_on_thread();
  read_ahead_->set_quick_ack(true);
}

void HopThread::at_round_end(Task fn) {
  assert_on_thread();
  round_end_.push_back(std::move(fn));
  changed();
}

void HopThread::remove_step(StepId id) {
  assert_on_thread();
  for (auto& s : steps_)
    if (s.id == id) s.removed = true;
}

void HopThread::at_exit(Task fn) {
  assert_on_thread();
  exit_tasks_.push_back(std::move(fn));
}

void HopThread::watch_extensions() {
  assert_on_thread();
  watching_extensions_ = true;
  server_sig_algs_.reset();
  if (ssh_get_log_level() < SSH_LOG_PACKET) ssh_set_log_level(SSH_LOG_PACKET);
}

std::string HopThread::take_kex_failure() {
  assert_on_thread();
  return std::exchange(kex_failure_, {});
}

void HopThread::stop_watching_extensions() {
  assert_on_thread();
  if (!watching_extensions_) return;
  watching_extensions_ = false;
  ssh_set_log_level(libssh_level_for(log::get("libssh")->level()));
}

int HopThread::next_timeout_ms() const {
  if (timers_.empty()) return -1;
  return poll_wait_ms(timers_.begin()->first - Clock::now());
}

void HopThread::run() {
  { std::lock_guard lock(mu_); }
  std::unique_lock loop(loop_mu_);
  t_current = this;
  std::string thread_name = name_.substr(0, 15);
  ::pthread_setname_np(::pthread_self(), thread_name.c_str());
  // libssh writes to sockets whose peer may be gone (a jump hop's socketpair, the agent socket)
  // with plain send(): the write must fail with EPIPE, not end the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  ssh_set_log_callback(&HopThread::on_libssh_log);
  ssh_set_log_level(libssh_level_for(log::get("libssh")->level()));
  event_ = ssh_event_new();

  while (true) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
    }
    round(loop, next_timeout_ms());
  }

  // Tasks posted before the end still run (an owner's last clean-up among them); later ones
  // are refused by post().
  std::deque<Task> last;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    last.swap(queue_);
  }
  for (auto& t : last) {
    t();
    t = nullptr;
  }
  steps_.clear();
  round_end_.clear();
  timers_.clear();
  watches_.clear();
  for (auto& fn : exit_tasks_) fn();
  exit_tasks_.clear();
  if (session_) detach_session();
  ssh_event_free(event_);
  event_ = nullptr;
  t_current = nullptr;
}

void HopThread::round(std::unique_lock<std::mutex>& loop, int timeout_ms) {
  std::vector<pollfd>& fds = pollfds_;  // reused: no allocation per round
  fds.clear();
  fds.push_back({wake_fd_, POLLIN, 0});
  int session_fd = session_ ? ssh_get_fd(session_) : -1;
  // A socket libssh closed (and whose number may come back) keeps nothing read ahead of it.
  if (session_fd < 0)
    read_ahead_->reset();
  else
    read_ahead_->serve(session_fd);
  std::optional<Clock::duration> hold;
  short session_events = 0;
  if (session_fd >= 0) {
    short ev = POLLIN;
    if (stream_->streaming()) {
      const auto left = stream_->read_again_at() - Clock::now();
      if (left > Clock::duration::zero()) {
        hold = left;
        ev = 0;
      } else {
        stream_->end();
      }
    }
    if ((ssh_get_status(session_) & SSH_WRITE_PENDING) || !held_out_.empty()) ev |= POLLOUT;
    fds.push_back({session_fd, ev, 0});
    session_events = ev;
  }
  const std::size_t first_watch = fds.size();
  const std::size_t watch_count = watches_.size();
  for (const auto& w : watches_) fds.push_back({w.removed ? -1 : w.fd, w.events, 0});

  timespec until{};
  const timespec* wait = nullptr;
  // Bytes read ahead wait for libssh like bytes in the socket: no sleeping on them (but while the
  // server streams, for the gap, as those would).
  if (!hold && read_ahead_->holds()) timeout_ms = 0;
  if (timeout_ms >= 0 || hold) {
    Clock::duration limit = timeout_ms >= 0 ? Clock::duration(std::chrono::milliseconds(timeout_ms)) : *hold;
    if (hold && *hold < limit) limit = *hold;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
    until.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    until.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    wait = &until;
  }
  const auto started = Clock::now();
  // A lone reply no larger than the smallest packet stays below the socket's low-water mark, so
  // the kernel does not end the wait for it; every larger arrival, the stream's end and errors
  // still do. The mark stays up from one wait to the next while each asks for it (an idle
  // session's, from probe to probe), and comes down before any wait that does not (which then
  // ends at once if the reply is already there).
  const std::size_t quiet = std::exchange(quiet_reply_size_, 0);
  const bool keep_quiet = quiet > 0 && session_events == POLLIN && !hold && timeout_ms != 0 && !read_ahead_->holds();
  const int mark = keep_quiet ? static_cast<int>(quiet) + 1 : 1;
  if (quiet_fd_ >= 0 && (quiet_fd_ != session_fd || quiet_mark_ != mark)) {
    const int one = 1;
    ::setsockopt(quiet_fd_, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
    quiet_fd_ = -1;
  }
  if (keep_quiet && quiet_fd_ < 0 && ::setsockopt(session_fd, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark) == 0) {
    quiet_fd_ = session_fd;
    quiet_mark_ = mark;
  }
  {
    // Tasks posted since the round began did not signal the eventfd (post): no sleeping on them.
    std::lock_guard lock(mu_);
    if (queue_.empty()) {
      sleeping_ = true;
    } else {
      until = timespec{};
      wait = &until;
    }
  }
  // While it waits, another thread may run a task in its place (run_here_or_post); one that
  // changes what this poll waits for wakes it.
  parked_ = true;
  parked_until_ = wait ? started + std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(until.tv_sec) +
                                                                               std::chrono::nanoseconds(until.tv_nsec))
                       : Clock::time_point::max();
  loop.unlock();
  int n = ::ppoll(fds.data(), fds.size(), wait, nullptr);
  const int poll_errno = errno;
  loop.lock();
  parked_ = false;
  // The wait let a quiet reply lie: whatever woke the loop, the socket is read in this round
  // (reads do not heed the mark).
  const bool quiet_wait = quiet_fd_ >= 0;
  if (n < 0 && poll_errno != EINTR) {
    log::get("quarrin_ssh::hop")->error("poll failed hop={} error={}", name_, std::strerror(poll_errno));
  }

  if (fds[0].revents & POLLIN) {
    std::uint64_t count;
    [[maybe_unused]] auto r = ::read(wake_fd_, &count, sizeof count);
  }
  std::deque<Task>& tasks = running_;
  {
    std::lock_guard lock(mu_);
    sleeping_ = false;
    tasks.swap(queue_);
  }
  for (auto& t : tasks) {
    t();
    t = nullptr;  // destroy on this thread, now, not after the whole batch
  }
  const bool ran_tasks = !tasks.empty();
  // Emptied, its storage kept for the next round's swap (a new deque allocates).
  tasks.clear();

  // Let libssh read what arrived (and write what it queued), calling channel callbacks. Also
  // after tasks: they may have queued output that wants POLLOUT registered.
  const short session_revents = session_fd >= 0 ? fds[1].revents : 0;
  if ((session_revents & (POLLOUT | POLLERR | POLLHUP)) && !held_out_.empty()) send_held();
  const bool session_ready = session_revents != 0 || read_ahead_->holds() || quiet_wait;
  // A stream's gap is over: what arrived meanwhile (the poll did not watch for it) is read now.
  const bool gap_over = hold && Clock::now() >= stream_->read_again_at();
  if (session_ && (session_ready || ran_tasks || gap_over)) {
    // What the poll found readable is read now, so that libssh's poll before its read (after a
    // keystroke's echo, a keep-alive reply) is answered without another system call; the socket
    // is read too when the poll was not asked about it (a quiet reply's wait, a stream's gap),
    // since libssh's own poll may be answered without the kernel (libssh_poll).
    // (A task may have ended the session's socket meanwhile: its number is then someone else's.)
    const bool unasked = session_revents == 0 && (quiet_wait || gap_over);
    const std::uint64_t bytes_before = read_ahead_->kernel_bytes();
    terminal_output_ = false;
    if ((session_revents == POLLIN || unasked) && session_ && ssh_get_fd(session_) == read_ahead_->fd())
      read_ahead_->fill();
    int reads = 0;
    const std::uint64_t made_before = packets_out_ ? *packets_out_ : 0;
    while (reads < kReadsPerRound && ssh_event_dopoll(event_, 0) == SSH_OK && session_) {
      ++reads;
      // Nothing read ahead, the socket held no more at the last read and libssh has nothing left
      // to write: another poll would only say so. A stream still arriving reads on.
      if (!read_ahead_->holds() && read_ahead_->drained() && !(ssh_get_status(session_) & SSH_WRITE_PENDING)) break;
    }
    if (packets_out_ && *packets_out_ > made_before) answers_ += *packets_out_ - made_before;
    // Only a terminal's output counts towards a stream of one packet per round.
    const std::uint64_t bytes_after = read_ahead_->kernel_bytes();
    const std::uint64_t took = terminal_output_ && bytes_after >= bytes_before ? bytes_after - bytes_before : 0;
    stream_->after_round(started, reads, kReadsPerRound, took);
  }

  for (std::size_t i = 0; i < watch_count; ++i) {
    short rev = fds[first_watch + i].revents;
    if (rev && !watches_[i].removed) watches_[i].on_ready(rev);
  }
  std::erase_if(watches_, [](const Watch& w) { return w.removed; });

  auto now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    auto node = timers_.extract(timers_.begin());
    node.mapped().second();
  }

  // Steps added during this loop run from the next round on.
  const std::size_t step_count = steps_.size();
  for (std::size_t i = 0; i < step_count; ++i) {
    if (steps_[i].removed) continue;
    if (steps_[i].fn()) steps_[i].removed = true;
  }
  std::erase_if(steps_, [](const Step& s) { return s.removed; });

  // Whenever in the round they were asked for, and those they ask for in turn.
  while (!round_end_.empty()) {
    round_end_running_.swap(round_end_);
    for (auto& fn : round_end_running_) fn();
    round_end_running_.clear();
  }
  // What the round wrote goes out in one piece; what it read and nothing it wrote acknowledged is
  // acknowledged before the next wait.
  send_held();
  read_ahead_->settle_ack();
}

void HopThread::send_held() noexcept {
  if (held_out_.empty()) return;
  const int fd = session_ ? ssh_get_fd(session_) : -1;
  if (fd < 0 || fd != held_fd_) {
    held_out_.clear();  // its socket is gone
    return;
  }
  std::size_t at = 0;
  while (at < held_out_.size()) {
    const ssize_t n =
        ::sendto(fd, held_out_.data() + at, held_out_.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL, nullptr, 0);
    ++session_writes_;
    if (n > 0) {
      at += static_cast<std::size_t>(n);
      read_ahead_->note_sent();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The rest waits for the socket to be writable (the loop polls for it); libssh's next
      // writes queue behind it.
      write_fd_ = fd;
      send_blocked_ = true;
      break;
    }
    // libssh took these as written: the failure is its next write's, and the socket's end its
    // next read's.
    held_errno_ = n < 0 ? errno : EPIPE;
    at = held_out_.size();
  }
  held_out_.erase(0, at);
}

}  // namespace quarrin::ssh

// --- libssh's socket calls -----------------------------------------------------------------------

extern "C" int __poll(struct pollfd* fds, nfds_t nfds, int timeout);  // glibc's own poll()

namespace quarrin::ssh {

ssize_t HopThread::libssh_recv(int fd, void* buf, std::size_t len, int flags) noexcept {
  // Only the socket of the session attached now: one libssh closed may have come back as another.
  if (HopThread* hop = t_current; hop && hop->session_ && fd >= 0 && ssh_get_fd(hop->session_) == fd) {
    hop->read_ahead_->serve(fd);
    return hop->read_ahead_->recv(buf, len, flags);
  }
  return ::recvfrom(fd, buf, len, flags, nullptr, nullptr);
}

bool HopThread::may_skip_write_poll(const pollfd* fds, nfds_t nfds, int timeout, int session_fd) noexcept {
  if (timeout != 0 || nfds != 1 || session_fd < 0 || fds[0].fd != session_fd || !(fds[0].events & POLLOUT))
    return false;
  if (write_fd_ != session_fd || !writable_seen_ || send_blocked_) return false;
  // Nothing is said of bytes the socket may hold unread, nor of its end.
  return read_ahead_->fd() == session_fd && read_ahead_->drained() && !read_ahead_->ended();
}

bool HopThread::may_skip_read_poll(const pollfd* fds, nfds_t nfds, int timeout, int session_fd) noexcept {
  // libssh's look for more packets after a non-blocking call (a channel open or read in a task
  // or a step) behind a read that drained the socket: nothing more had come then, and whatever
  // comes now the loop's own poll sees. A few times per read: after that the looks go to the
  // kernel, so that a caller asking until something comes is never answered from the past.
  constexpr int kLooksPerRead = 8;
  if (timeout != 0 || nfds != 1 || session_fd < 0 || fds[0].fd != session_fd || fds[0].events != POLLIN) return false;
  if (read_ahead_->fd() != session_fd || !read_ahead_->drained() || read_ahead_->ended()) return false;
  const std::uint64_t reads = read_ahead_->kernel_reads();
  if (reads == 0) return false;
  if (reads != read_poll_read_) {
    read_poll_read_ = reads;
    read_polls_answered_ = 0;
  }
  return read_polls_answered_++ < kLooksPerRead;
}

void HopThread::note_kernel_poll(const pollfd* fds, nfds_t nfds, int ready, int session_fd) noexcept {
  if (ready <= 0 || session_fd < 0) return;
  for (nfds_t i = 0; i < nfds; ++i) {
    if (fds[i].fd != session_fd || !(fds[i].revents & POLLOUT)) continue;
    write_fd_ = session_fd;
    writable_seen_ = true;
    send_blocked_ = false;
  }
}

int HopThread::libssh_poll(pollfd* fds, nfds_t nfds, int timeout) noexcept {
  HopThread* hop = t_current;
  if (!hop || !hop->session_ || fds == nullptr) return ::__poll(fds, nfds, timeout);
  // A poll that may wait waits for an answer to what was written: that goes out first.
  if (timeout != 0) hop->send_held();
  const int session_fd = ssh_get_fd(hop->session_);
  if (!hop->read_ahead_->holds() || hop->read_ahead_->fd() != session_fd) {
    // libssh's check before a write, with the socket drained and last seen writable.
    if (hop->may_skip_write_poll(fds, nfds, timeout, session_fd)) {
      fds[0].revents = POLLOUT;
      return 1;
    }
    if (hop->may_skip_read_poll(fds, nfds, timeout, session_fd)) {
      fds[0].revents = 0;
      return 0;
    }
    const int ready = ::__poll(fds, nfds, timeout);
    hop->note_kernel_poll(fds, nfds, ready, session_fd);
    return ready;
  }
  const int fd = session_fd;
  // libssh keeps asking for POLLOUT too while a stream arrives (its socket callback returns after
  // a read before it looks at POLLOUT, so the interest is never cleared): the held socket is
  // answered readable only, which is all that callback would act on, and its writability is
  // asked of the kernel once the buffer is empty.
  nfds_t held = nfds;
  bool others = false;  // another fd, which only the kernel can answer for
  for (nfds_t i = 0; i < nfds; ++i) {
    if (fds[i].fd == fd && held == nfds && (fds[i].events & POLLIN))
      held = i;
    else if (fds[i].fd >= 0)
      others = true;
  }
  if (held == nfds) return ::__poll(fds, nfds, timeout);
  // The held bytes make the call return at once, as readable bytes in the socket would.
  int ready = 0;
  if (others) {
    const short events = fds[held].events;
    fds[held].events = 0;  // the kernel is asked about the others only
    ready = ::__poll(fds, nfds, 0);
    fds[held].events = events;
    hop->note_kernel_poll(fds, nfds, ready, session_fd);
    if (ready < 0) return ready;
    if (fds[held].revents != 0) --ready;
  } else {
    for (nfds_t i = 0; i < nfds; ++i) fds[i].revents = 0;
  }
  fds[held].revents = POLLIN;
  return ready + 1;
}

ssize_t HopThread::libssh_send(int fd, const void* buf, std::size_t len, int flags) noexcept {
  HopThread* hop = t_current;
  if (!hop || !hop->session_ || fd < 0 || ssh_get_fd(hop->session_) != fd)
    return ::sendto(fd, buf, len, flags, nullptr, 0);
  // Held until the round (or the task run in the hop's place) ends, or a wait within libssh
  // begins: the packets of one round leave in one write. What is held already goes first.
  if (hop->held_fd_ != fd) {
    hop->held_out_.clear();
    hop->held_errno_ = 0;
    hop->held_fd_ = fd;
  }
  if (hop->held_errno_ != 0) {
    errno = std::exchange(hop->held_errno_, 0);
    return -1;
  }
  if (hop->held_out_.size() + len > kHoldLimit) {
    hop->send_held();
    if (!hop->held_out_.empty()) {
      hop->write_fd_ = fd;
      hop->send_blocked_ = true;
      return 0;  // full: libssh keeps these and tries again once writable
    }
  }
  if (len < kHoldLimit) {
    hop->held_out_.append(static_cast<const char*>(buf), len);
    return static_cast<ssize_t>(len);
  }
  // Never waits, even on a socket libssh left blocking: a full socket is answered below.
  const ssize_t n = ::sendto(fd, buf, len, flags | MSG_DONTWAIT, nullptr, 0);
  ++hop->session_writes_;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    // libssh keeps the bytes and waits for the socket to be writable; a failure would end the
    // session. The polls before the next writes ask the kernel until it says writable.
    hop->write_fd_ = fd;
    hop->send_blocked_ = true;
    return 0;
  }
  if (n > 0) hop->read_ahead_->note_sent();
  return n;
}

}  // namespace quarrin::ssh

extern "C" ssize_t recv(int fd, void* buf, size_t len, int flags) {
  return quarrin::ssh::HopThread::libssh_recv(fd, buf, len, flags);
}

extern "C" ssize_t send(int fd, const void* buf, size_t len, int flags) {
  return quarrin::ssh::HopThread::libssh_send(fd, buf, len, flags);
}

extern "C" int poll(struct pollfd* fds, nfds_t nfds, int timeout) {
  return quarrin::ssh::HopThread::libssh_poll(fds, nfds, timeout);
}

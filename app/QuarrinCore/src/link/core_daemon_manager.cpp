#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "posix_socket.hpp"
#include "quarrin/app/link/core_daemon.hpp"
#include "quarrin/app/link/daemon_link.hpp"
#include "quarrin/app/link/diagnostic_log.hpp"
#include "quarrin/app/async/once_wait.hpp"
#include "quarrin/app/support/local_files.hpp"
#include "quarrin/base/closed_start.hpp"
#include "quarrin/base/process_guard.hpp"
#include "quarrin/base/spawn.hpp"
#include "quarrin/base/utf8.hpp"
#include "quarrin/runtime/blocking.hpp"
#include "quarrin/runtime/task.hpp"
#include "quarrin/base/text.hpp"
#include "support/serial_queue.hpp"

namespace quarrin::app {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---- errors ----

CoreDaemonError CoreDaemonError::binary_not_found(std::vector<std::string> searched) {
  std::string list;
  for (const auto& p : searched) {
    if (!list.empty()) list += ", ";
    list += p;
  }
  CoreDaemonError e(Kind::BinaryNotFound, "quarrin-core binary not found. Searched: " + list);
  e.searched_ = std::move(searched);
  return e;
}
CoreDaemonError CoreDaemonError::launch_failed(std::string message) {
  CoreDaemonError e(Kind::LaunchFailed, "Failed to launch quarrin-core: " + message);
  e.detail_ = std::move(message);
  return e;
}
CoreDaemonError CoreDaemonError::socket_wait_timeout(std::string path, std::chrono::milliseconds limit) {
  CoreDaemonError e(Kind::SocketWaitTimeout,
                    "Timed out after " + format_seconds(limit) + "s waiting for core socket at " + path);
  e.path_ = std::move(path);
  e.limit_ = limit;
  return e;
}
CoreDaemonError CoreDaemonError::terminated_prematurely(int status, std::optional<DaemonStartReason> reason) {
  std::string text = "quarrin-core exited prematurely with status " + std::to_string(status);
  if (reason) text += ": " + reason->english;
  CoreDaemonError e(Kind::TerminatedPrematurely, std::move(text));
  e.status_ = status;
  e.start_reason_ = std::move(reason);
  return e;
}

// ---- why a daemon could not start ----
//
// The daemon writes its reason on a pipe of its own as two lines; whatever it is (another build,
// a text it met on its way), the window shows it only as plain text of bounded length.

namespace {

constexpr std::size_t kStartReasonBytes = 4096;
// The daemon's name for its start-reason pipe (its config.hpp's kStartReasonFdEnv).
constexpr std::string_view kStartReasonVariable = "QUARRIN_START_REASON_FD";

std::string plain_reason_text(std::string_view line) {
  const std::string text = text::utf8_lossy(line);
  std::string out;
  std::size_t chars = 0;
  bool gap = false;  // white space or a control since the last character kept
  for (std::size_t i = 0; i < text.size();) {
    const text::Utf8Sequence seq = text::utf8_sequence(text, i);
    const std::size_t len = seq.len ? seq.len : 1;  // valid throughout after the lossy decode
    const char32_t cp = seq.code;
    const std::string_view piece(text.data() + i, len);
    i += len;
    // Controls (C0, DEL, C1) and white space fold into one space between words; the format
    // characters that reorder or hide text (bidirectional marks and isolates, zero-width ones)
    // go.
    const bool blank = cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == ' ' || cp == 0x3000 || cp == 0x2028 ||
                       cp == 0x2029 || cp == 0x85;
    const bool format = (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
                        (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
    if (blank) {
      gap = !out.empty();
      continue;
    }
    if (format) continue;
    if (chars + (gap ? 1 : 0) >= DaemonStartReason::kMaxChars) {
      out += "\u2026";
      return out;
    }
    if (gap) {
      out += ' ';
      ++chars;
      gap = false;
    }
    out += piece;
    ++chars;
  }
  return out;
}

}  // namespace

std::optional<DaemonStartReason> parse_daemon_start_reason(std::string_view written) {
  written = written.substr(0, kStartReasonBytes);
  const auto first_end = written.find('\n');
  const std::string english = plain_reason_text(written.substr(0, first_end));
  if (english.empty()) return std::nullopt;
  std::string chinese;
  if (first_end != std::string_view::npos) {
    const std::string_view rest = written.substr(first_end + 1);
    chinese = plain_reason_text(rest.substr(0, rest.find('\n')));
  }
  return DaemonStartReason{english, chinese.empty() ? english : chinese};
}
CoreDaemonError CoreDaemonError::unsafe_data_directory(std::string path, std::string reason) {
  CoreDaemonError e(Kind::UnsafeDataDirectory, "Refusing the data directory " + path + ": " + reason);
  e.path_ = std::move(path);
  e.detail_ = std::move(reason);
  return e;
}
CoreDaemonError CoreDaemonError::untrusted_daemon(std::string path, std::string reason) {
  CoreDaemonError e(Kind::UntrustedDaemon, "Refusing the daemon on " + path + ": " + reason);
  e.path_ = std::move(path);
  e.detail_ = std::move(reason);
  return e;
}

namespace {

constexpr auto kPollStep = std::chrono::milliseconds(20);
// How long a daemon just started has to ask for its key: it does so first thing, but a loaded
// machine may take its time loading it.
constexpr auto kKeyAskBound = std::chrono::seconds(20);
constexpr int kMaxSearchRoots = 8;
// Between two looks at a daemon that is not there yet or not gone yet.
constexpr std::chrono::milliseconds kPauses[] = {std::chrono::milliseconds(5), std::chrono::milliseconds(10),
                                                 std::chrono::milliseconds(20), std::chrono::milliseconds(50)};

// Negative counts as none; nobody waits longer than a day.
std::chrono::nanoseconds bounded(std::chrono::milliseconds limit) {
  return std::clamp<std::chrono::nanoseconds>(limit, std::chrono::nanoseconds(0), std::chrono::hours(24));
}

bool is_socket_file(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// ---- a process that is going away ----
//
// A killed daemon's listening socket keeps taking connections until the kernel has released the
// daemon's descriptors, and it releases them newest first: the daemon's clients see their
// connections end while its socket (and then its instance lock) are still there. A probe in that
// window reaches a daemon that will never answer, and a daemon launched in it finds the lock
// taken. Such a daemon is recognised from /proc and waited for instead.

struct ProcessMark {
  char state = '?';
  unsigned long flags = 0;
  unsigned long long start = 0;  // distinguishes a reused process id
};

constexpr unsigned long kTaskExiting = 0x4;  // the kernel's mark of a task in its exit path

std::optional<ProcessMark> read_process_mark(const std::string& stat_path) {
  std::ifstream in(stat_path);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(line).substr(close + 1);
  while (!rest.empty()) {
    const auto b = rest.find_first_not_of(' ');
    if (b == std::string_view::npos) break;
    rest.remove_prefix(b);
    const auto e = std::min(rest.find(' '), rest.size());
    fields.push_back(rest.substr(0, e));
    rest.remove_prefix(e);
  }
  // state is field 3 of the file, flags field 9, the start time field 22.
  if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
  ProcessMark mark;
  mark.state = fields[0][0];
  auto number = [](std::string_view text, auto& out) {
    return std::from_chars(text.data(), text.data() + text.size(), out).ec == std::errc();
  };
  if (!number(fields[6], mark.flags) || !number(fields[19], mark.start)) return std::nullopt;
  return mark;
}

bool is_ending(const ProcessMark& mark) {
  return (mark.flags & kTaskExiting) != 0 || mark.state == 'Z' || mark.state == 'X';
}

std::string proc_dir(pid_t pid) { return "/proc/" + std::to_string(pid); }

// The start time of `pid` when every one of its threads is on its way out; nothing when it runs
// on (or /proc does not tell), so that a daemon is never refused on a guess.
std::optional<unsigned long long> ending_process(pid_t pid) {
  const std::string dir = proc_dir(pid);
  const auto leader = read_process_mark(dir + "/stat");
  if (!leader || !is_ending(*leader)) return std::nullopt;
  // A main thread that ended alone leaves the others serving.
  std::error_code ec;
  for (fs::directory_iterator it(dir + "/task", ec), end; !ec && it != end; it.increment(ec)) {
    const auto thread = read_process_mark((it->path() / "stat").string());
    if (thread && !is_ending(*thread)) return std::nullopt;
  }
  return leader->start;
}

// Ended once /proc has no such process (or the id belongs to a newer one), or once it is a zombie
// without threads: by then every descriptor it held, its instance lock among them, is released.
bool process_has_ended(pid_t pid, unsigned long long start) {
  const std::string dir = proc_dir(pid);
  const auto mark = read_process_mark(dir + "/stat");
  if (!mark || mark->start != start) return true;
  if (mark->state != 'Z' && mark->state != 'X') return false;
  std::error_code ec;
  std::size_t threads = 0;
  for (fs::directory_iterator it(dir + "/task", ec), end; !ec && it != end; it.increment(ec)) ++threads;
  return ec || threads <= 1;
}

// The start time of a daemon whose watched parent (its --parent-pid) is gone: its watchdog ends
// it within a second. Nothing for a daemon without one, or whose parent is still there.
std::optional<unsigned long long> orphaned_daemon(pid_t pid) {
  std::ifstream in(proc_dir(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(std::move(arg));
  const auto flag = std::find(args.begin(), args.end(), "--parent-pid");
  if (flag == args.end() || flag + 1 == args.end()) return std::nullopt;
  pid_t parent = 0;
  const std::string& text = *(flag + 1);
  if (std::from_chars(text.data(), text.data() + text.size(), parent).ec != std::errc() || parent <= 0) {
    return std::nullopt;
  }
  const auto daemon = read_process_mark(proc_dir(pid) + "/stat");
  // Only a parent gone altogether surely ends the daemon: one that has ended but is not reaped
  // yet still counts for the watchdog.
  if (!daemon || ::kill(parent, 0) == 0 || errno != ESRCH) return std::nullopt;
  return daemon->start;
}

int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return WTERMSIG(st);
  return st;
}

// With `strict_override`, the variable counts only as an absolute path to a file no group or other
// user may write (the RDP helper receives passwords in its first frame). Without `overrides` (an
// installed build) the variable and the build trees are not looked at: only the directory of the
// program's own file.
fs::path locate_binary(std::string_view name, std::string_view env_key, const Environment& env,
                       const fs::path& executable_dir, std::initializer_list<std::string_view> extra_dev_paths,
                       bool overrides, bool strict_override = false,
                       const std::function<bool(const std::string&)>& also_require = {}) {
  std::vector<std::string> searched;
  std::set<std::string> tried;
  auto accept = [&](const fs::path& candidate) {
    const std::string path = candidate.lexically_normal().string();
    if (!tried.insert(path).second) return false;
    searched.push_back(path);
    return local_files::is_executable_file(path) && (!also_require || also_require(path));
  };
  if (auto it = env.find(std::string(env_key)); overrides && it != env.end()) {
    const std::string_view value = text::trim_ascii(it->second);
    // Made absolute now: the daemon starts in its data directory.
    if (!value.empty() && strict_override) {
      const fs::path given = fs::path(std::string(value)).lexically_normal();
      struct stat st {};
      const bool safe = given.is_absolute() && ::stat(given.c_str(), &st) == 0 && (st.st_mode & 022) == 0;
      if (accept(given) && safe) return given;
    } else if (!value.empty()) {
      const fs::path given = fs::absolute(fs::path(std::string(value))).lexically_normal();
      if (accept(given)) return given;
    }
  }
  if (!executable_dir.empty()) {
    const fs::path beside = (executable_dir / std::string(name)).lexically_normal();
    if (accept(beside)) return beside;
  }
  // Build trees above the executable's directory (never above the current directory).
  std::vector<fs::path> roots;
  if (overrides && !executable_dir.empty()) {
    fs::path dir = executable_dir.lexically_normal();
    if (dir.has_filename() == false && dir.has_parent_path() && dir != dir.root_path()) dir = dir.parent_path();
    for (int i = 0; i < kMaxSearchRoots; ++i) {
      if (std::find(roots.begin(), roots.end(), dir) == roots.end()) roots.push_back(dir);
      const fs::path parent = dir.parent_path();
      if (parent == dir || parent.empty()) break;
      dir = parent;
    }
  }
  std::vector<std::string> relative(extra_dev_paths.begin(), extra_dev_paths.end());
  for (std::string_view tree : {"bin/", "build/release/bin/", "build/test/bin/"})
    relative.push_back(std::string(tree) + std::string(name));
  for (const auto& rel : relative) {
    for (const auto& root : roots) {
      const fs::path candidate = (root / rel).lexically_normal();
      if (accept(candidate)) return candidate;
    }
  }
  throw CoreDaemonError::binary_not_found(std::move(searched));
}

// What the daemon reads from its environment, and what it needs for the libraries it links to
// behave as the user set them up (the locale, the time zone, the temporary folder). Nothing else
// passes: the loader's variables (LD_PRELOAD, LD_AUDIT, LD_LIBRARY_PATH) and those that make a
// library load code (GCONV_PATH, OPENSSL_CONF, QT_PLUGIN_PATH, PYTHON*) or write secrets
// (SSLKEYLOGFILE) would run a program of the user inside the daemon before its first instruction.
constexpr std::string_view kDaemonVariables[] = {"HOME",
                                                 "USER",
                                                 "LOGNAME",
                                                 "PATH",
                                                 "TMPDIR",
                                                 "TZ",
                                                 "LANG",
                                                 "LANGUAGE",
                                                 "HOSTNAME",
                                                 "SSH_AUTH_SOCK",
                                                 "XDG_DATA_HOME",
                                                 "XDG_CONFIG_HOME",
                                                 "XDG_CACHE_HOME",
                                                 "XDG_STATE_HOME",
                                                 "XDG_RUNTIME_DIR",
                                                 "NO_COLOR",
                                                 "QUARRIN_LOG",
                                                 "QUARRIN_RELAY_CA",
                                                 "QUARRIN_BUILTIN_HUB_HOST"};
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer build's daemon reads its sanitizer's settings (the tests turn leak reports off).
constexpr std::string_view kSanitizerVariables[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"};
#else
constexpr std::string_view kSanitizerVariables[] = {""};
#endif

// A process this manager launched. Reaping happens under `mu`, so a signal sent under `mu` can
// never reach another process that reused the id.
struct DaemonProcess {
  explicit DaemonProcess(pid_t p) : pid(p) {}
  ~DaemonProcess() {
    if (reason_fd >= 0) ::close(reason_fd);
  }
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;
  const pid_t pid;
  int reason_fd = -1;  // the reading end of its start-reason pipe
  mutable std::mutex mu;
  std::condition_variable cv;
  bool exited = false;
  int status = 0;
  KeyHandOver key;

  bool running() const {
    std::lock_guard<std::mutex> lock(mu);
    return !exited;
  }
  int termination_status() const {
    std::lock_guard<std::mutex> lock(mu);
    return status;
  }
  KeyHandOver key_hand_over() const {
    std::lock_guard<std::mutex> lock(mu);
    return key;
  }
  void key_went(KeyHandOver outcome) {
    std::lock_guard<std::mutex> lock(mu);
    key = outcome;
  }
  void signal(int sig) {
    std::lock_guard<std::mutex> lock(mu);
    if (!exited && pid > 0) ::kill(pid, sig);
  }
  // True once it ended.
  bool wait_for_exit(std::chrono::nanoseconds limit) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, limit, [this] { return exited; });
  }
  // Called by the process's watcher once the process is a zombie.
  void reap() {
    std::lock_guard<std::mutex> lock(mu);
    int st = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
    }
    status = r == pid ? decode_status(st) : -1;
    exited = true;
    cv.notify_all();
  }
};

// The reader of a process's standard error stops delivering once uninstalled; it still drains
// the pipe to its end, so the daemon never blocks on a full pipe.
struct StderrRelay {
  std::atomic<bool> installed{true};
  void uninstall() { installed = false; }
};

void uninstall(const std::shared_ptr<StderrRelay>& relay) {
  if (relay) relay->uninstall();
}

// One start: its waiters, its cancellation and its outcome.
struct StartFlight {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  bool done = false;
  std::vector<OnceWait<void>::Resumer> waiters;
  std::optional<fs::path> value;
  std::exception_ptr error;

  void cancel() {
    std::lock_guard<std::mutex> lock(mu);
    cancelled = true;
    cv.notify_all();
  }
  bool is_cancelled() {
    std::lock_guard<std::mutex> lock(mu);
    return cancelled;
  }
  // Sleeps; returns early when cancelled.
  void sleep_for(std::chrono::nanoseconds d) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, d, [this] { return cancelled; });
  }
  void finish(std::optional<fs::path> v, std::exception_ptr e) {
    std::vector<OnceWait<void>::Resumer> wake;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (done) return;
      done = true;
      value = std::move(v);
      error = std::move(e);
      wake.swap(waiters);
    }
    for (auto& w : wake) w.resume();
  }
  boost::asio::awaitable<void> wait() {
    OnceWait<void> w;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (done) co_return;
      waiters.push_back(w.resumer());
    }
    co_await w.wait();
  }
};

// What a daemon that has ended wrote on its start-reason pipe: at most kStartReasonBytes, waited
// for no longer than a moment (the pipe's writer is gone with the daemon, unless a process it
// left behind holds it).
std::optional<DaemonStartReason> read_start_reason(const DaemonProcess& proc) {
  if (proc.reason_fd < 0) return std::nullopt;
  std::string written;
  char buf[1024];
  const auto deadline = Clock::now() + std::chrono::milliseconds(200);
  while (written.size() < kStartReasonBytes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{proc.reason_fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left, 0)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    const ssize_t n = ::read(proc.reason_fd, buf, std::min(sizeof buf, kStartReasonBytes - written.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written.append(buf, static_cast<std::size_t>(n));
  }
  return parse_daemon_start_reason(written);
}

rt::TaskCancelled start_cancelled() { return rt::TaskCancelled("quarrin-core start was cancelled"); }

}  // namespace

struct CoreDaemonManager::Core : std::enable_shared_from_this<CoreDaemonManager::Core> {
  Core(rt::Runtime& rt, fs::path dir)
      : runtime(rt),
        data_dir(std::move(dir)),
        gui_socket(data_dir / std::string(QuarrinConstants::kGuiSocketName)),
        mcp_socket(data_dir / std::string(QuarrinConstants::kMcpSocketName)),
        database(data_dir / std::string(QuarrinConstants::kDbFileName)),
        lock_file(data_dir / std::string(QuarrinConstants::kLockFileName)) {}

  rt::Runtime& runtime;
  const fs::path data_dir;
  const fs::path gui_socket;
  const fs::path mcp_socket;
  const fs::path database;
  const fs::path lock_file;

  mutable std::mutex mu;
  std::shared_ptr<DaemonProcess> process;
  std::shared_ptr<StderrRelay> relay;
  std::map<DaemonProcess*, std::shared_ptr<DaemonProcess>> closing;
  std::shared_ptr<StartFlight> in_flight;
  std::uint64_t generation = 0;
  // The daemon the last start handed out, and whether it was one this manager did not launch.
  pid_t reused_pid = 0;
  bool reused_foreign = false;
  OnStderrLine on_stderr_line;
  OnTermination on_termination;

  std::uint64_t current_generation() const {
    std::lock_guard<std::mutex> lock(mu);
    return generation;
  }

  void check(StartFlight& flight, std::uint64_t gen) const {
    if (flight.is_cancelled() || current_generation() != gen) throw start_cancelled();
  }

  // SIGTERM, up to `grace` for it to end (skipped when `hurry`), then SIGKILL.
  void terminate(const std::shared_ptr<DaemonProcess>& proc, std::chrono::milliseconds grace, bool hurry) {
    if (!proc || !proc->running()) return;
    {
      std::lock_guard<std::mutex> lock(mu);
      closing[proc.get()] = proc;
    }
    proc->signal(SIGTERM);
    if (!hurry) proc->wait_for_exit(bounded(grace));
    if (proc->running()) proc->signal(SIGKILL);
    std::lock_guard<std::mutex> lock(mu);
    closing.erase(proc.get());
  }

  // Stops `proc` only while it is still the current process.
  void stop_if_current(const std::shared_ptr<DaemonProcess>& proc, std::chrono::milliseconds grace, bool hurry) {
    std::shared_ptr<StderrRelay> taken_relay;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (process != proc) return;
      process.reset();
      taken_relay = std::move(relay);
    }
    uninstall(taken_relay);
    terminate(proc, grace, hurry);
  }

  void process_ended(const std::shared_ptr<DaemonProcess>& proc) {
    OnTermination callback;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (process == proc) {
        process.reset();
        relay.reset();
      }
      callback = on_termination;
    }
    if (callback) callback(proc->termination_status());
  }

  void deliver(const std::vector<std::string>& lines) {
    if (lines.empty()) return;
    OnStderrLine callback;
    {
      std::lock_guard<std::mutex> lock(mu);
      callback = on_stderr_line;
    }
    if (!callback) return;
    for (const auto& line : lines) callback(line);
  }

  void ensure_data_directory() const {
    const std::string path = data_dir.string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      throw CoreDaemonError::unsafe_data_directory(path, "it is a symbolic link");
    fs::create_directories(data_dir);
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == ELOOP) throw CoreDaemonError::unsafe_data_directory(path, "it is a symbolic link");
      throw fs::filesystem_error("cannot open the data directory", data_dir,
                                 std::error_code(err, std::system_category()));
    }
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    if (::fstat(fd, &st) != 0)
      throw fs::filesystem_error("cannot read the data directory", data_dir,
                                 std::error_code(errno, std::system_category()));
    if (st.st_uid != ::geteuid()) {
      throw CoreDaemonError::unsafe_data_directory(path, "it belongs to uid " + std::to_string(st.st_uid) +
                                                             ", not to this user (uid " + std::to_string(::geteuid()) +
                                                             ")");
    }
    if (::fchmod(fd, 0700) != 0) {
      throw fs::filesystem_error("cannot set the permissions of the data directory", data_dir,
                                 std::error_code(errno, std::system_category()));
    }
  }

  struct Launched {
    std::shared_ptr<DaemonProcess> process;
    std::shared_ptr<StderrRelay> relay;
  };

  // Sends the key once the daemon asks for it on `fd` ('?'), within kKeyAskBound, when it is
  // closed to this user's other programs then: untraced, its memory not openable. A daemon that
  // is not, that says it is not ('!' and its tracer's pid), that ends or does not ask, gets none;
  // `proc` records which, for the window to say.
  static void hand_over_key(int fd, const SecretString& app_key, DaemonProcess& proc) {
    pollfd p{fd, POLLIN, 0};
    const auto deadline = Clock::now() + kKeyAskBound;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return proc.key_went({KeyHandOver::Kind::NotAsked});
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r > 0) break;
      if (r < 0 && errno != EINTR) return proc.key_went({KeyHandOver::Kind::NotAsked});
    }
    char asked[24] = {};
    const ssize_t got = ::recv(fd, asked, sizeof asked - 1, 0);
    if (got <= 0) return proc.key_went({KeyHandOver::Kind::NotAsked});
    if (asked[0] == '!') {
      pid_t tracer = 0;
      std::from_chars(asked + 1, asked + got, tracer);
      return proc.key_went({KeyHandOver::Kind::DaemonOpen, tracer});
    }
    if (asked[0] != '?') return proc.key_went({KeyHandOver::Kind::NotAsked});
    // The daemon says it is closed; the kernel is asked as well, since a daemon that was reached
    // may say anything.
    if (const Exposure open = exposure_of(proc.pid); !open.closed()) {
      return proc.key_went({KeyHandOver::Kind::DaemonOpen, open.tracer});
    }
    if (app_key.empty()) {
      // Nothing to give: the channel closes unanswered, and the daemon serves only reads.
      return proc.key_went({KeyHandOver::Kind::Withheld});
    }
    proc.key_went({KeyHandOver::Kind::Sent});
    std::string_view key = app_key.view();
    while (!key.empty()) {
      const ssize_t n = ::send(fd, key.data(), key.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      key.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Standard input and output on the null device, standard error on a pipe, the data directory as
  // working directory and nothing else of ours but the application key's socket (spawn.hpp:
  // default signals, no other descriptor).
  Launched launch(const fs::path& exe, std::vector<std::string> args, const std::vector<std::string>& env,
                  const SecretString& app_key, bool key_channel) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw CoreDaemonError::launch_failed(detail::errno_text(errno));
    struct Closer {
      int fd;
      ~Closer() {
        if (fd >= 0) ::close(fd);
      }
    } err_write{pipe_fds[1]}, key_child{-1};
    SpawnRequest request;
    request.program = exe;
    request.argv = std::move(args);
    request.environment = std::span<const std::string>(env);
    request.stderr_fd = pipe_fds[1];
    request.working_directory = data_dir;
    // Closed from its first instruction: no program of this user can attach to it or open its
    // memory in the moment before it closes itself, when it would still be open.
    request.closed_image = true;
    // Why it could not start, should it not: a pipe of its own (its next descriptor after the key
    // channel's), read once it has ended.
    int reason_fds[2] = {-1, -1};
    if (::pipe2(reason_fds, O_CLOEXEC) != 0) {
      const int err = errno;
      ::close(pipe_fds[0]);
      throw CoreDaemonError::launch_failed(detail::errno_text(err));
    }
    Closer reason_child{reason_fds[1]}, reason_read{reason_fds[0]};
    int key_end = -1;
    if (key_channel) {
      // The key goes through a socket pair only the daemon holds (its descriptor 3, named in its
      // environment by number alone): no other program of this user can read it there, as it
      // could in the daemon's environment or command line, and unlike a pipe a socket cannot be
      // opened again through /proc/<pid>/fd. It is sent only once the daemon asks, which it does
      // when it has shut its memory and descriptors to its user's other programs: until then they
      // may reach into it.
      int key_fds[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, key_fds) != 0) {
        const int err = errno;
        ::close(pipe_fds[0]);
        throw CoreDaemonError::launch_failed(detail::errno_text(err));
      }
      key_child.fd = key_fds[1];
      key_end = key_fds[0];
      request.inherit = {key_fds[1]};
    }
    request.inherit.push_back(reason_fds[1]);
    pid_t pid = -1;
    try {
      pid = spawn_process(request);
    } catch (const std::system_error& e) {
      ::close(pipe_fds[0]);
      if (key_end >= 0) ::close(key_end);
      throw CoreDaemonError::launch_failed(detail::errno_text(e.code().value()));
    }
    auto proc = std::make_shared<DaemonProcess>(pid);
    proc->reason_fd = std::exchange(reason_read.fd, -1);
    if (key_end >= 0) {
      // The daemon's end is the daemon's alone now: its end of file, should it end unasked,
      // reaches the thread that waits for its question.
      ::close(key_child.fd);
      key_child.fd = -1;
      std::thread([key_end, key = app_key, proc] {
        detail::set_thread_name("quarrin.core.key");
        hand_over_key(key_end, key, *proc);
        ::close(key_end);
      }).detach();
    }

    auto relay = std::make_shared<StderrRelay>();
    std::weak_ptr<Core> weak = weak_from_this();
    std::thread([proc, weak] {
      detail::set_thread_name("quarrin.core.wait");
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(proc->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
      }
      proc->reap();
      if (auto core = weak.lock()) core->process_ended(proc);
    }).detach();
    std::thread([fd = pipe_fds[0], relay, weak] {
      detail::set_thread_name("quarrin.core.err");
      DiagnosticLineReader reader;
      std::vector<std::uint8_t> buf(16384);
      for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        const auto lines = n > 0 ? reader.feed(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)))
                                 : reader.finish();
        if (relay->installed) {
          if (auto core = weak.lock()) core->deliver(lines);
        }
        if (n <= 0) break;
      }
      ::close(fd);
    }).detach();
    return {std::move(proc), std::move(relay)};
  }

  fs::path start_steps(StartFlight& flight, std::uint64_t gen, const CoreDaemonStartOptions& options) {
    check(flight, gen);
    // Even the daemon started here is reused only when its socket answers: one that just died
    // (not reaped yet) leaves its socket file behind, and handing that out fails the connect.
    ensure_data_directory();
    const fs::path exe = options.binary_override
                             ? *options.binary_override
                             : CoreDaemonManager::locate_core_binary(process_environment(), own_executable_directory());

    const auto reuse_deadline = Clock::now() + bounded(options.socket_wait_timeout);
    while (is_socket_file(gui_socket)) {
      auto peer = probe_unix_socket(gui_socket.string(), kProbeTimeout);
      check(flight, gen);
      if (!peer) {
        ::unlink(gui_socket.c_str());  // nobody answers: a stale file
        break;
      }
      // Reused only when it runs as this user: the socket is how secrets reach it.
      if (peer->uid != ::geteuid()) {
        throw CoreDaemonError::untrusted_daemon(gui_socket.string(),
                                                "its socket is served by uid " + std::to_string(peer->uid) +
                                                    ", not by this user (uid " + std::to_string(::geteuid()) + ")");
      }
      // A daemon on its way out still answers: its end is awaited, then the socket is judged anew.
      // So is one whose window has gone (an earlier run of this program, ended without stopping
      // it): its watchdog ends it within a second, and approvals could never reach this run there.
      auto ending = ending_process(peer->pid);
      if (!ending) ending = orphaned_daemon(peer->pid);
      if (!ending) {
        std::lock_guard<std::mutex> lock(mu);
        reused_foreign = !(process && process->running() && process->pid == peer->pid);
        reused_pid = peer->pid;
        return gui_socket;
      }
      for (std::size_t looks = 0;; ++looks) {
        check(flight, gen);
        if (Clock::now() >= reuse_deadline) {
          throw CoreDaemonError::socket_wait_timeout(gui_socket.string(), options.socket_wait_timeout);
        }
        if (process_has_ended(peer->pid, *ending)) break;
        flight.sleep_for(kPauses[std::min<std::size_t>(looks, 3)]);
      }
    }

    // A process of an earlier start that runs without its socket.
    if (flight.is_cancelled()) throw start_cancelled();
    std::shared_ptr<DaemonProcess> stale;
    std::shared_ptr<StderrRelay> stale_relay;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (generation != gen) throw start_cancelled();
      stale = std::move(process);
      stale_relay = std::move(relay);
    }
    uninstall(stale_relay);
    terminate(stale, kStopGrace, false);

    std::vector<std::string> args = {exe.string(), "--data-dir", data_dir.string()};
    if (options.no_watchdog) {
      args.emplace_back("--no-watchdog");
    } else {
      args.emplace_back("--parent-pid");
      args.push_back(std::to_string(options.parent_pid > 0 ? options.parent_pid : ::getpid()));
    }
    if (options.mcp_port) {
      args.emplace_back("--mcp-port");
      args.push_back(std::to_string(*options.mcp_port));
    }
    // The token only in the environment (which the daemon wipes once read): the process list
    // shows command lines to everyone. Of this program's environment only what the daemon needs.
    std::vector<std::string> env;
    for (auto& [key, value] : daemon_environment(options.environment ? *options.environment : process_environment())) {
      env.push_back(key + "=" + value);
    }
    // Built at its final size in one buffer: no partial copy of a secret is freed unwiped.
    const auto add_secret = [&env](std::string_view name, const SecretString& value) {
      std::string entry;
      entry.reserve(name.size() + value.size());
      entry.append(name).append(value.view());
      env.reserve(env.size() + 1);  // the vector grows before the entry moves in, not after
      env.push_back(std::move(entry));
    };
    add_secret("QUARRIN_MCP_TOKEN=", options.mcp_token);
    // Named whether or not there is a key to give: a daemon the window starts never acts for every
    // program of its user (given none, it serves only reads).
    const bool key_channel = !options.serve_every_client;
    if (key_channel) env.emplace_back("QUARRIN_APP_KEY_FD=3");
    env.push_back(std::string(kStartReasonVariable) + "=" + (key_channel ? "4" : "3"));
    struct Wipe {
      std::vector<std::string>& env;
      ~Wipe() {
        for (auto& e : env) secure_wipe(e);
      }
    } wipe{env};

    check(flight, gen);
    Launched launched = launch(exe, std::move(args), env, options.app_key, key_channel);
    const auto proc = launched.process;
    {
      std::unique_lock<std::mutex> lock(mu);
      reused_foreign = false;
      reused_pid = proc->pid;
      if (generation != gen || flight.is_cancelled()) {
        lock.unlock();
        uninstall(launched.relay);
        terminate(proc, kStopGrace, flight.is_cancelled());
        throw start_cancelled();
      }
      process = proc;
      relay = launched.relay;
    }

    const auto deadline = Clock::now() + bounded(options.socket_wait_timeout);
    for (std::size_t looks = 0; Clock::now() < deadline; ++looks) {
      if (flight.is_cancelled() || current_generation() != gen) {
        stop_if_current(proc, kStopGrace, flight.is_cancelled());
        throw start_cancelled();
      }
      if (!proc->running()) {
        const int status = proc->termination_status();
        stop_if_current(proc, std::chrono::milliseconds(0), false);
        throw CoreDaemonError::terminated_prematurely(status, read_start_reason(*proc));
      }
      if (is_socket_file(gui_socket)) {
        // Bound, and listening once a connection is taken; it must be the process launched here.
        if (auto peer = probe_unix_socket(gui_socket.string(), kProbeTimeout)) {
          if (peer->pid != proc->pid || peer->uid != ::geteuid()) {
            stop_if_current(proc, kStopGrace, false);
            throw CoreDaemonError::untrusted_daemon(
                gui_socket.string(), "its socket is served by process " + std::to_string(peer->pid) + " (uid " +
                                         std::to_string(peer->uid) + "), not by the quarrin-core started here (pid " +
                                         std::to_string(proc->pid) + ")");
          }
          // One that answers on its way out is reported once it has ended.
          if (!ending_process(peer->pid)) return gui_socket;
        }
      }
      flight.sleep_for(kPauses[std::min<std::size_t>(looks, 3)]);
    }
    stop_if_current(proc, kStopGrace, false);
    throw CoreDaemonError::socket_wait_timeout(gui_socket.string(), options.socket_wait_timeout);
  }
};

namespace {

// The start steps, on the runtime's blocking pool. A job dropped unrun (the pool shut down)
// still ends its flight.
class StartJob final : public rt::detail::BlockingJob {
 public:
  StartJob(std::shared_ptr<CoreDaemonManager::Core> core, std::shared_ptr<StartFlight> flight, std::uint64_t gen,
           CoreDaemonStartOptions options)
      : core_(std::move(core)), flight_(std::move(flight)), gen_(gen), options_(std::move(options)) {}
  ~StartJob() override {
    if (!flight_) return;
    release_flight();
    flight_->finish(std::nullopt, std::make_exception_ptr(start_cancelled()));
  }

  void run() noexcept override {
    std::optional<fs::path> value;
    std::exception_ptr error;
    try {
      value = core_->start_steps(*flight_, gen_, options_);
    } catch (...) {
      error = std::current_exception();
    }
    release_flight();
    flight_->finish(std::move(value), std::move(error));
    flight_.reset();
  }

 private:
  // The next start begins afresh, unless a newer start or a stop took over already.
  void release_flight() {
    std::lock_guard<std::mutex> lock(core_->mu);
    if (core_->generation == gen_ && core_->in_flight == flight_) core_->in_flight.reset();
  }

  std::shared_ptr<CoreDaemonManager::Core> core_;
  std::shared_ptr<StartFlight> flight_;
  std::uint64_t gen_;
  CoreDaemonStartOptions options_;
};

}  // namespace

// ---- a daemon of another program ----

ForeignDaemonProcess::ForeignDaemonProcess(pid_t pid)
    : pidfd_(pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1), gone_(pidfd_ < 0 && errno == ESRCH) {}

ForeignDaemonProcess::~ForeignDaemonProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool ForeignDaemonProcess::end_within(std::chrono::milliseconds grace) {
  if (pidfd_ < 0) return gone_;
  // The descriptor becomes readable once the process has ended.
  const auto ended_within = [this](std::chrono::milliseconds limit) {
    pollfd p{pidfd_, POLLIN, 0};
    const auto deadline = Clock::now() + bounded(limit);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (r > 0) return true;
      if (r == 0) return false;
      if (errno != EINTR) return false;
    }
  };
  if (ended_within(grace)) return true;
  (void)::syscall(SYS_pidfd_send_signal, pidfd_, SIGTERM, nullptr, 0);
  if (ended_within(grace)) return true;
  (void)::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
  return ended_within(std::chrono::seconds(2));
}

// ---- the manager ----

CoreDaemonManager::CoreDaemonManager(rt::Runtime& background, std::optional<fs::path> data_directory)
    : core_(std::make_shared<Core>(
          background, data_directory ? std::move(*data_directory) : QuarrinPaths::default_data_directory())) {}

CoreDaemonManager::~CoreDaemonManager() { stop(kStopGrace); }

const fs::path& CoreDaemonManager::data_directory() const noexcept { return core_->data_dir; }
const fs::path& CoreDaemonManager::gui_socket_path() const noexcept { return core_->gui_socket; }
const fs::path& CoreDaemonManager::mcp_socket_path() const noexcept { return core_->mcp_socket; }
const fs::path& CoreDaemonManager::database_path() const noexcept { return core_->database; }
const fs::path& CoreDaemonManager::lock_file_path() const noexcept { return core_->lock_file; }

void CoreDaemonManager::ensure_data_directory() const { core_->ensure_data_directory(); }

fs::path CoreDaemonManager::locate_core_binary(const Environment& env, const fs::path& executable_dir, bool overrides) {
  return locate_binary("quarrin-core", "QUARRIN_CORE_BIN", env, executable_dir, {}, overrides);
}
fs::path CoreDaemonManager::locate_rdp_binary(const Environment& env, const fs::path& executable_dir, bool overrides) {
  return locate_binary("quarrin-rdp", "QUARRIN_RDP_BIN", env, executable_dir,
                       {"build/core/quarrin-rdp", "rdp/build/quarrin-rdp"}, overrides, true);
}
fs::path CoreDaemonManager::locate_mcp_cli_binary(const Environment& env, const fs::path& executable_dir,
                                                  bool overrides) {
  return locate_binary("quarrin-mcp", "QUARRIN_MCP_BIN", env, executable_dir, {}, overrides);
}

Environment CoreDaemonManager::daemon_environment(const Environment& from) {
  Environment out;
  const auto listed = [](std::string_view name) {
    if (name.starts_with("LC_")) return true;
    for (std::string_view allowed : kDaemonVariables)
      if (name == allowed) return true;
    for (std::string_view allowed : kSanitizerVariables)
      if (!allowed.empty() && name == allowed) return true;
    return false;
  };
  for (const auto& [key, value] : from) {
    if (listed(key)) out.emplace(key, value);
  }
  return out;
}

bool CoreDaemonManager::is_trustworthy_launcher(const fs::path& path) {
  const uid_t me = ::geteuid();
  const auto safe = [me](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && (st.st_uid == me || st.st_uid == 0) && (st.st_mode & 022) == 0;
  };
  const fs::path normal = path.lexically_normal();
  return normal.is_absolute() && safe(normal) && safe(normal.parent_path());
}

std::optional<fs::path> CoreDaemonManager::locate_cli_binary(const Environment& env, const fs::path& executable_dir,
                                                             bool overrides) {
  try {
    return locate_binary("quarrin-cli", "QUARRIN_CLI_BIN", env, executable_dir, {}, overrides, true,
                         [](const std::string& p) { return is_trustworthy_launcher(p); });
  } catch (const CoreDaemonError&) {
    return std::nullopt;
  }
}

fs::path CoreDaemonManager::own_executable_directory() { return own_executable().parent_path(); }

std::optional<CoreDaemonManager::SocketPeer> CoreDaemonManager::probe_unix_socket(const std::string& path,
                                                                                  std::chrono::milliseconds limit) {
  auto address = detail::make_unix_address(path);
  if (!address) return std::nullopt;
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return std::nullopt;
  bool connected = ::connect(s, reinterpret_cast<const sockaddr*>(&address->addr), address->length) == 0;
  if (!connected && (errno == EINPROGRESS || errno == EAGAIN || errno == EWOULDBLOCK)) {
    pollfd p{s, POLLOUT, 0};
    int r;
    while ((r = ::poll(&p, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
    }
    if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0) {
      int err = 0;
      socklen_t len = sizeof err;
      sockaddr_un peer_addr{};
      socklen_t peer_len = sizeof peer_addr;
      connected = ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 &&
                  ::getpeername(s, reinterpret_cast<sockaddr*>(&peer_addr), &peer_len) == 0;
    }
  }
  std::optional<SocketPeer> peer;
  if (connected) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) peer = SocketPeer{cred.pid, cred.uid};
  }
  ::close(s);
  return peer;
}

CoreDaemonManager::SocketLook CoreDaemonManager::look_after_cut(const fs::path& gui_socket, pid_t pid,
                                                                std::chrono::milliseconds settle) {
  SocketLook look;
  look.pid = pid;
  const int pidfd = pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int ended;
    while ((ended = ::poll(&p, 1, static_cast<int>(settle.count()))) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
    look.ended = ended != 0;  // it ended meanwhile (or cannot be told)
  }
  // Gone or not, something else may serve the socket now: the window says what.
  look.server = probe_unix_socket(gui_socket.string(), kProbeTimeout);
  if (look.server && look.server->pid != pid) return look;
  if (look.ended) look.server.reset();  // a process that took its id: not it
  return look;
}

boost::asio::awaitable<fs::path> CoreDaemonManager::start(CoreDaemonStartOptions options) {
  std::shared_ptr<Core> core = core_;
  std::shared_ptr<StartFlight> flight;
  std::unique_ptr<StartJob> job;
  {
    std::lock_guard<std::mutex> lock(core->mu);
    flight = core->in_flight;
    if (!flight) {
      flight = std::make_shared<StartFlight>();
      core->in_flight = flight;
      job = std::make_unique<StartJob>(core, flight, ++core->generation, std::move(options));
    }
  }
  if (job) {
    try {
      core->runtime.blocking_pool().execute(std::move(job));
    } catch (const std::exception&) {
      // The pool is shut down: the job was destroyed unrun and ended the flight.
    }
  }
  co_await flight->wait();
  if (flight->value) co_return *flight->value;
  std::rethrow_exception(flight->error ? flight->error : std::make_exception_ptr(start_cancelled()));
}

void CoreDaemonManager::stop(std::chrono::milliseconds grace) {
  std::shared_ptr<StartFlight> flight;
  std::shared_ptr<DaemonProcess> proc;
  std::shared_ptr<StderrRelay> relay;
  std::map<DaemonProcess*, std::shared_ptr<DaemonProcess>> closing;
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    ++core_->generation;
    flight = std::move(core_->in_flight);
    proc = std::move(core_->process);
    relay = std::move(core_->relay);
    closing.swap(core_->closing);
  }
  if (flight) flight->cancel();
  uninstall(relay);
  std::vector<std::shared_ptr<DaemonProcess>> all;
  if (proc) all.push_back(proc);
  for (auto& [key, p] : closing) {
    if (p != proc) all.push_back(p);
  }
  if (all.empty()) return;
  for (auto& p : all) p->signal(SIGTERM);
  const auto deadline = Clock::now() + bounded(grace);
  for (;;) {
    auto still = std::find_if(all.begin(), all.end(), [](const auto& p) { return p->running(); });
    if (still == all.end() || Clock::now() >= deadline) break;
    (*still)->wait_for_exit(kPollStep);
  }
  for (auto& p : all) p->signal(SIGKILL);
}

boost::asio::awaitable<void> CoreDaemonManager::stop_async(std::chrono::milliseconds grace) {
  std::shared_ptr<Core> core = core_;
  std::shared_ptr<StartFlight> flight;
  std::shared_ptr<DaemonProcess> proc;
  std::shared_ptr<StderrRelay> relay;
  {
    std::lock_guard<std::mutex> lock(core->mu);
    ++core->generation;
    flight = std::move(core->in_flight);
    proc = std::move(core->process);
    relay = std::move(core->relay);
  }
  if (flight) flight->cancel();
  uninstall(relay);
  if (!proc) co_return;
  auto end_it = [core, proc, grace] { core->terminate(proc, grace, false); };
  co_await rt::spawn_blocking(core->runtime, std::move(end_it));
}

bool CoreDaemonManager::is_running() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->process && core_->process->running();
}

std::optional<pid_t> CoreDaemonManager::foreign_daemon() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  if (!core_->reused_foreign) return std::nullopt;
  return core_->reused_pid;
}

KeyHandOver CoreDaemonManager::key_hand_over() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->process ? core_->process->key_hand_over() : KeyHandOver{};
}

std::optional<pid_t> CoreDaemonManager::process_identifier() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  if (core_->process && core_->process->running()) return core_->process->pid;
  return std::nullopt;
}

void CoreDaemonManager::set_on_stderr_line(OnStderrLine callback) {
  std::lock_guard<std::mutex> lock(core_->mu);
  core_->on_stderr_line = std::move(callback);
}
CoreDaemonManager::OnStderrLine CoreDaemonManager::on_stderr_line() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->on_stderr_line;
}
void CoreDaemonManager::wrap_on_stderr_line(const std::function<OnStderrLine(OnStderrLine previous)>& wrap) {
  std::lock_guard<std::mutex> lock(core_->mu);
  core_->on_stderr_line = wrap(std::move(core_->on_stderr_line));
}
void CoreDaemonManager::set_on_termination(OnTermination callback) {
  std::lock_guard<std::mutex> lock(core_->mu);
  core_->on_termination = std::move(callback);
}
CoreDaemonManager::OnTermination CoreDaemonManager::on_termination() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->on_termination;
}

}  // namespace quarrin::app

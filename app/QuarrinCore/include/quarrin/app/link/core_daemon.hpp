#pragma once
// The application's one owner of the quarrin-core process: it prepares the data directory,
// finds the executable, reuses a daemon that already answers on gui.sock or starts one and waits
// for its socket, relays the daemon's standard error (split into lines and redacted), reports when
// a daemon it started ends, and stops it: SIGTERM, a grace period, then SIGKILL.
//
//   CoreDaemonManager daemon(app.background());
//   std::filesystem::path sock = co_await daemon.start({.mcp_token = token});
//   co_await client.connect(sock.string());
//
// Starting. One start runs at a time, in a task of its own: a start() made while one is in flight
// waits for that one and gets its result (its own options are not used). Cancelling a caller
// does not cancel the start; stop() and stop_async() do (the start then fails with
// rt::TaskCancelled). A start generation decides which start still counts.
//
// Trust. Only a data directory that is this user's own (not a symbolic link, owned by this user,
// mode 0700) is used. A daemon found answering on gui.sock is reused only when the peer of the
// socket runs as this user; a daemon this manager launched must be the very process it launched.
// Anything else fails the start with CoreDaemonError (UnsafeDataDirectory, UntrustedDaemon) saying
// why. A reused daemon that this manager did not launch is named by foreign_daemon(): it cannot
// know this program's application key. One whose watched parent is gone (left by an earlier run
// that ended without stopping it) is waited for to end instead, as its watchdog ends it.
//
// Secrets. The MCP token reaches the daemon only in its environment (QUARRIN_MCP_TOKEN, which the
// daemon wipes once read), never on its command line. The application key, with which this
// program proves to the daemon that it is the application approvals go to, goes through a socket
// pair that only the daemon inherits (its descriptor 3, named by QUARRIN_APP_KEY_FD=3), sent when
// the daemon asks for it (once nothing of its user can reach into it): no other program of this
// user can read it from the daemon's environment, command line, descriptors or the keyring. The
// channel is there also when there is no key to give: a daemon that gets none serves only reads.
// The daemon starts closed to this user's other programs from its first instruction (a closed
// start, quarrin/base/spawn.hpp), so none can attach to it or open its memory before it closes
// itself; and the key goes only once this manager has found it closed then too: traced by
// nobody, its memory not openable by this user (key_hand_over() tells).
//
// Threads: every launched process has a thread that waits for its end and one that reads its
// standard error; `on_stderr_line` and `on_termination` run on them. Callbacks are read under the
// manager's lock and called after it is released.
#include <chrono>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quarrin/app/support/constants.hpp"
#include "quarrin/base/secret.hpp"

namespace quarrin::rt {
class Runtime;
}

namespace quarrin::app {

// Why a daemon that ended at its start could not start, in its own words and both forms: what it
// writes on its start-reason channel (QUARRIN_START_REASON_FD). The daemon may be another build,
// or may have written texts it met: each form is plain text of at most kMaxChars characters.
struct DaemonStartReason {
  static constexpr std::size_t kMaxChars = 400;
  std::string english;
  std::string chinese;  // as the English when the daemon gave no other
  friend bool operator==(const DaemonStartReason&, const DaemonStartReason&) = default;
};
// The reason in what the daemon wrote (its first 4 KiB): the first line the English form, the
// second the Chinese; each made plain (invalid UTF-8 replaced, control and format characters
// dropped, white space folded) and cut with "…" past kMaxChars. Nothing when the first is empty.
std::optional<DaemonStartReason> parse_daemon_start_reason(std::string_view written);

class CoreDaemonError : public std::runtime_error {
 public:
  enum class Kind : std::uint8_t {
    BinaryNotFound,         // searched: every path tried, in order
    LaunchFailed,           // detail: the system's description
    SocketWaitTimeout,      // path, limit
    TerminatedPrematurely,  // status
    UnsafeDataDirectory,    // path, detail: why it is refused
    UntrustedDaemon,        // path, detail: why it is refused
  };

  static CoreDaemonError binary_not_found(std::vector<std::string> searched);
  static CoreDaemonError launch_failed(std::string message);
  static CoreDaemonError socket_wait_timeout(std::string path, std::chrono::milliseconds limit);
  // With the reason the daemon gave, when it gave one: "... with status 1: <reason>".
  static CoreDaemonError terminated_prematurely(int status, std::optional<DaemonStartReason> reason = std::nullopt);
  static CoreDaemonError unsafe_data_directory(std::string path, std::string reason);
  static CoreDaemonError untrusted_daemon(std::string path, std::string reason);

  Kind kind() const noexcept { return kind_; }
  const std::vector<std::string>& searched() const noexcept { return searched_; }
  const std::string& path() const noexcept { return path_; }
  const std::string& detail() const noexcept { return detail_; }
  std::chrono::milliseconds limit() const noexcept { return limit_; }
  int status() const noexcept { return status_; }
  const std::optional<DaemonStartReason>& start_reason() const noexcept { return start_reason_; }

 private:
  CoreDaemonError(Kind kind, std::string text) : std::runtime_error(std::move(text)), kind_(kind) {}
  Kind kind_;
  std::vector<std::string> searched_;
  std::string path_;
  std::string detail_;
  std::chrono::milliseconds limit_{0};
  int status_ = 0;
  std::optional<DaemonStartReason> start_reason_;
};

// How the application key went to the daemon a manager launched.
struct KeyHandOver {
  enum class Kind : std::uint8_t {
    Waiting,     // not asked for yet, or launched without a key channel
    Sent,        // asked for by a daemon closed to this user's other programs, and sent
    DaemonOpen,  // the daemon could be reached by another program (traced by `tracer`, when one
                 // does): it was given none
    NotAsked,    // the daemon ended or closed its channel without asking
    Withheld,    // launched without a key to give: asked, its channel was closed, so it serves only reads
  };
  Kind kind = Kind::Waiting;
  pid_t tracer = 0;
  friend bool operator==(const KeyHandOver&, const KeyHandOver&) = default;
};

struct CoreDaemonStartOptions {
  SecretString mcp_token{};
  // Handed over on a socket pair; none: the daemon serves only reads (nobody may act through it).
  SecretString app_key{};
  // No key channel at all, as for a daemon started by hand: every client of this user may act
  // through it. For tests of a daemon another program started; the window never asks for it.
  bool serve_every_client = false;
  pid_t parent_pid = 0;  // watched by the daemon unless no_watchdog
  std::chrono::milliseconds socket_wait_timeout = std::chrono::seconds(5);
  std::optional<std::filesystem::path> binary_override{};
  // The environment the daemon's is taken from (daemon_environment()); none: this process's.
  std::optional<Environment> environment{};
  std::optional<std::uint16_t> mcp_port{};
  bool no_watchdog = false;
};

// A daemon this program did not launch (its pid from the peer credentials of gui.sock), held by a
// pidfd from the moment this is made, so that no signal reaches a process that took its id later.
// Blocking; for the background runtime's pool.
class ForeignDaemonProcess {
 public:
  explicit ForeignDaemonProcess(pid_t pid);
  ~ForeignDaemonProcess();
  ForeignDaemonProcess(const ForeignDaemonProcess&) = delete;
  ForeignDaemonProcess& operator=(const ForeignDaemonProcess&) = delete;
  // Waits up to `grace` for it to end (after core.shutdown), then sends SIGTERM and waits as long
  // again, then SIGKILL. True once it has ended (also when it had already gone); false when it
  // runs on, or could not be held.
  bool end_within(std::chrono::milliseconds grace);

 private:
  int pidfd_ = -1;
  bool gone_ = false;
};

class CoreDaemonManager {
 public:
  using OnStderrLine = std::function<void(const std::string& line)>;
  // The exit status, or the number of the signal that ended the process.
  using OnTermination = std::function<void(int status)>;

  static constexpr std::chrono::milliseconds kProbeTimeout = std::chrono::milliseconds(200);
  static constexpr std::chrono::milliseconds kStopGrace = std::chrono::milliseconds(500);

  // Without a data directory, the default one (QuarrinPaths::default_data_directory). Nothing is
  // created here. `background` runs the start task and must outlive the manager.
  explicit CoreDaemonManager(rt::Runtime& background,
                             std::optional<std::filesystem::path> data_directory = std::nullopt);
  // stop(kStopGrace)
  ~CoreDaemonManager();
  CoreDaemonManager(const CoreDaemonManager&) = delete;
  CoreDaemonManager& operator=(const CoreDaemonManager&) = delete;

  const std::filesystem::path& data_directory() const noexcept;
  const std::filesystem::path& gui_socket_path() const noexcept;
  const std::filesystem::path& mcp_socket_path() const noexcept;
  const std::filesystem::path& database_path() const noexcept;
  const std::filesystem::path& lock_file_path() const noexcept;

  // Creates the data directory (with its parents) and sets it to 0700, also when it existed.
  // Throws std::filesystem::filesystem_error as the file system reports it, and
  // CoreDaemonError::unsafe_data_directory for a symbolic link or a directory of another user.
  void ensure_data_directory() const;

  // The executables: beside the application's own executable. In a build for the tests, while
  // it runs from its build tree (program_overrides_honoured()), first the path in the environment
  // variable (QUARRIN_CORE_BIN, QUARRIN_RDP_BIN, QUARRIN_MCP_BIN) when it is set to something
  // other than blanks, and after it the build trees found by walking up from that directory (at
  // most 8 levels); an installed build never looks at either, so nothing in the user's
  // environment or home chooses the program that is given the application key. The current
  // directory is never searched. The first existing executable regular file wins; otherwise
  // binary_not_found with every path tried. QUARRIN_RDP_BIN counts only as an absolute path to a
  // file that no group or other user may write: the helper receives the RDP password in its first
  // frame.
  static std::filesystem::path locate_core_binary(const Environment& env, const std::filesystem::path& executable_dir,
                                                  bool overrides = program_overrides_honoured());
  static std::filesystem::path locate_rdp_binary(const Environment& env, const std::filesystem::path& executable_dir,
                                                 bool overrides = program_overrides_honoured());
  static std::filesystem::path locate_mcp_cli_binary(const Environment& env,
                                                     const std::filesystem::path& executable_dir,
                                                     bool overrides = program_overrides_honoured());
  // The launcher quarrin-cli (beside the executable; in a test build run from its tree also
  // QUARRIN_CLI_BIN and the build trees above it; never the current directory), for the bridges
  // and the shell link that run it: only a file owned by this user or root that neither it nor
  // its directory lets group or others write. None when no such file is found.
  static std::optional<std::filesystem::path> locate_cli_binary(const Environment& env,
                                                                const std::filesystem::path& executable_dir,
                                                                bool overrides = program_overrides_honoured());
  // Whether the environment and the build trees are looked at above: only in a build made for the
  // tests (QUARRIN_PROGRAM_OVERRIDES) while this program runs from its build tree.
  static bool program_overrides_honoured();
  // The ownership and write-permission rule above, for a launcher path given by hand.
  static bool is_trustworthy_launcher(const std::filesystem::path& path);
  // The environment the daemon starts with: only the variables it needs (home, user, locale,
  // the XDG folders, the SSH agent, its log filter and hub settings), taken from `from`; nothing
  // that makes the loader, a library or an interpreter load code (LD_*, GCONV_PATH,
  // QT_PLUGIN_PATH, PYTHON*, OPENSSL_CONF) or write secrets (SSLKEYLOGFILE).
  static Environment daemon_environment(const Environment& from);
  // The directory of the file the running program was started from (quarrin/base/closed_start.hpp).
  static std::filesystem::path own_executable_directory();

  // A daemon reachable on gui.sock: the one this manager runs, one already answering (reused), or
  // a new one. Throws CoreDaemonError, std::filesystem::filesystem_error, or rt::TaskCancelled.
  boost::asio::awaitable<std::filesystem::path> start(CoreDaemonStartOptions options);

  // Cancels a start in flight and ends every process this manager launched that still runs:
  // SIGTERM, then SIGKILL to those still running after the grace period (negative counts as 0).
  // Blocks for at most the grace period and one polling step.
  void stop(std::chrono::milliseconds grace);
  // The same for the current process, suspending instead of blocking.
  boost::asio::awaitable<void> stop_async(std::chrono::milliseconds grace);

  bool is_running() const;
  std::optional<pid_t> process_identifier() const;
  // The process id of the daemon the last start reused when this manager did not launch it (one
  // started by hand or by another program): nothing once a start launched one, or reused its own.
  std::optional<pid_t> foreign_daemon() const;
  // How the key went to the daemon this manager launched last; Waiting when it launched none.
  KeyHandOver key_hand_over() const;

  void set_on_stderr_line(OnStderrLine callback);
  OnStderrLine on_stderr_line() const;
  // Replaces the callback with `wrap(current)` under the lock: no line is delivered to neither.
  void wrap_on_stderr_line(const std::function<OnStderrLine(OnStderrLine previous)>& wrap);
  void set_on_termination(OnTermination callback);
  OnTermination on_termination() const;

  // A daemon's socket answering: peer credentials of one connection made within `timeout_ms`.
  struct SocketPeer {
    pid_t pid = 0;
    uid_t uid = 0;
  };
  static std::optional<SocketPeer> probe_unix_socket(const std::string& path, std::chrono::milliseconds limit);
  // After a daemon's link was cut: whether process `pid` still runs once `settle` has passed (one
  // on its way out, shut down or killed, has ended or let go of its socket by then), and who serves
  // gui.sock then: that very process, another (a daemon another program started in its place, a
  // relay), or nobody. Blocking; for the background runtime's pool. It asks of a gui.sock named by
  // its path, so that work which may outlive the manager (a store being torn down) holds no
  // pointer to it.
  struct SocketLook {
    pid_t pid = 0;                     // the process whose link was cut
    bool ended = true;                 // `pid` has ended (or cannot be looked at)
    std::optional<SocketPeer> server;  // who answers on gui.sock now
    bool served_by_it() const noexcept { return !ended && server && pid > 0 && server->pid == pid; }
  };
  static SocketLook look_after_cut(const std::filesystem::path& gui_socket, pid_t pid,
                                   std::chrono::milliseconds settle);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace quarrin::app

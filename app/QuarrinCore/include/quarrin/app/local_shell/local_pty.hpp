#pragma once
// Shells on the local machine, each on a pseudo-terminal of its own, with ids from the local
// range of the session-id space (0x80000000 to 0x9FFFFFFF).
//
// Threads: every session has one reader thread (reads, reaping, teardown and both callbacks) and
// one writer thread that runs its writes in order. write, resize, send_signal, close and
// close_all may be called from any thread and never block on the shell. `on_output` gets each
// chunk (at most 64 KiB, valid during the call) on the reader thread, in order; `on_exit` is
// called once on that thread after a shell ended by itself (never after close, close_all or a
// replacement), with the exit code, 128 plus the signal number, or none.
//
// Closing sends SIGHUP to the shell's process group; the reader then waits up to 150 ms, sends
// SIGTERM, waits up to 150 ms more, sends SIGKILL and reaps. Destroying the manager closes every
// session and waits for the reader threads to finish.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/protocol/models/oversight.hpp"

namespace quarrin::app {

class LocalPtyError : public std::runtime_error {
 public:
  enum class Kind : std::uint8_t { InvalidShell, ForkPtyFailed, PipeCreationFailed };

  static LocalPtyError invalid_shell(std::string shell);
  static LocalPtyError fork_pty_failed(int err);
  static LocalPtyError pipe_creation_failed(int err);

  Kind kind() const noexcept { return kind_; }
  // The shell text as given (InvalidShell), or the errno (the other two).
  const std::string& shell() const noexcept { return shell_; }
  int error_number() const noexcept { return errno_; }

 private:
  LocalPtyError(Kind kind, std::string text, std::string shell, int err)
      : std::runtime_error(std::move(text)), kind_(kind), shell_(std::move(shell)), errno_(err) {}
  Kind kind_;
  std::string shell_;
  int errno_ = 0;
};

using Environment = std::map<std::string, std::string>;

struct LocalPtyOpenOptions {
  std::optional<std::uint32_t> session_id{};       // replaces a session running under it
  std::optional<std::string> shell{};              // path, "~/..." or a name looked up in PATH
  std::optional<std::vector<std::string>> args{};  // none: a login shell ("-" + name)
  std::optional<std::string> working_directory{};
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
};

struct LocalPtySessionInfo {
  std::uint32_t session_id = 0;
  pid_t pid = 0;
  std::string shell_name;
  std::string working_directory;
};

class LocalPtyManager {
 public:
  using OnOutput = std::function<void(std::uint32_t session_id, std::span<const std::uint8_t> bytes)>;
  using OnExit = std::function<void(std::uint32_t session_id, std::optional<int> status)>;

  static constexpr std::uint32_t kFirstSessionId = 0x80000000u;
  static constexpr std::uint32_t kLastSessionId = 0x9FFFFFFFu;
  static constexpr std::size_t kReadChunk = 65536;

  LocalPtyManager();
  ~LocalPtyManager();
  LocalPtyManager(const LocalPtyManager&) = delete;
  LocalPtyManager& operator=(const LocalPtyManager&) = delete;

  // Throws LocalPtyError; nothing is left running then.
  LocalPtySessionInfo open_session(const LocalPtyOpenOptions& options, OnOutput on_output, OnExit on_exit);
  void write(std::uint32_t session_id, std::span<const std::uint8_t> data);
  void write(std::uint32_t session_id, std::string_view data) {
    write(session_id, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  }
  void resize(std::uint32_t session_id, std::uint16_t cols, std::uint16_t rows);
  void send_signal(std::uint32_t session_id, protocol::SshSignal signal);
  void close(std::uint32_t session_id);
  void close_all();
  bool has_active_session(std::uint32_t session_id) const;

  static bool is_local_session_id(std::uint32_t id) noexcept { return id >= kFirstSessionId && id <= kLastSessionId; }
  // The executable a user-given shell text names; throws invalid_shell.
  static std::string resolve_executable_path(std::string_view shell, const Environment& env);
  static std::string resolve_default_shell();
  static const std::string& cached_default_shell_path();
  static const std::string& cached_default_shell_name();
  // The environment a shell gets, from the application's own.
  static Environment shell_environment(Environment env);
  static Environment process_environment();
  // The working directory a shell starts in.
  static std::string resolve_working_directory(const std::optional<std::string>& requested);

  struct Core;
  struct Session;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace quarrin::app

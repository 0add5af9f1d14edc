#pragma once
// What the helper's tests run against: the real `quarrin-rdp` over its standard streams, an X
// server of their own (Xvfb), FreeRDP's shadow server on it, and the project's test RDP server.
// Each is started on loopback with a free port and stopped by its pid. A missing program makes
// `unavailable_reason()` non-empty (QUARRIN_NEED_PEER turns that into a skip, or a failure under CI).
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace quarrin::rdp::testing {

inline constexpr auto kWait = std::chrono::seconds(30);

// The absolute path of `program` on PATH, or "".
std::string which(const std::string& program);
// Runs a program to its end; its standard output (standard error goes to the test's).
std::string run_capture(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
// A TCP port nothing listens on at 127.0.0.1 now, below the kernel's own range (ports.hpp).
std::uint16_t free_port();

// A program with its standard input and output on pipes and its standard error in a file.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::filesystem::path& log);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  int in() const { return in_; }
  int out() const { return out_; }
  void close_in();
  void close_out();
  bool write(const std::string& bytes);
  void signal(int sig);
  // The signal to the process group it leads (what it started and kept in its group).
  void signal_group(int sig);
  // The exit code (128 + signal for a signal), once it ended within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  std::string log() const;

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::optional<int> status_;
  std::filesystem::path log_;
};

// Xvfb on the first free display, 1024 x 768 at 24 bits.
class XServer {
 public:
  explicit XServer(const std::filesystem::path& dir);
  ~XServer();
  const std::string& unavailable_reason() const { return missing_; }
  const std::string& display() const { return display_; }
  std::vector<std::string> env() const { return {"DISPLAY=" + display_}; }

 private:
  std::string missing_;
  std::string display_;
  std::optional<Process> xvfb_;
};

// FreeRDP's shadow server sharing an X server, bound to 127.0.0.1.
class ShadowServer {
 public:
  struct Options {
    std::string security = "tls";  // "tls" or "nla"
    std::string sam_file;          // with NLA: the accounts
  };
  ShadowServer(const XServer& x, const std::filesystem::path& dir, Options options);
  ~ShadowServer();
  const std::string& unavailable_reason() const { return missing_; }
  std::uint16_t port() const { return port_; }
  // SHA-256 of its certificate as `openssl x509 -fingerprint -sha256` shows it.
  std::string fingerprint() const;
  std::string log() const { return server_ ? server_->log() : std::string(); }

 private:
  std::string missing_;
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  std::optional<Process> server_;
};

// The project's test RDP server: logs every input event it receives as a line, and takes
// commands (a frame colour, a desktop resize, pointers) on its standard input.
class TestRdpServer {
 public:
  explicit TestRdpServer(const std::filesystem::path& dir);
  ~TestRdpServer();
  const std::string& unavailable_reason() const { return missing_; }
  std::uint16_t port() const { return port_; }
  void command(const std::string& line);
  // Input lines logged so far.
  std::vector<std::string> input() const;
  // The clipboard channel's lines logged so far (clip.log), and the first that starts with
  // `prefix` once there is one within `limit` ("" when none came).
  std::vector<std::string> clip_log() const;
  std::string wait_clip(const std::string& prefix, std::chrono::milliseconds limit = kWait) const;
  // How many clipboard lines start with `prefix`.
  std::size_t clip_count(const std::string& prefix) const;
  // How many times a client's desktop became active (after its connect and after each resize),
  // after which the server takes commands again.
  std::size_t activations() const;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::string missing_;
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  std::optional<Process> server_;
};

// xrdp with Xvnc sessions, on copies of /etc/xrdp's settings: xrdp on a free port (TLS, its own
// certificate), xrdp-sesman on its fixed port 3350 (so only one runs at a time), sessions of the
// test user (scripts/test-user, root only) whose window manager only sleeps. Stopping it ends the
// sessions it started with it.
class XrdpServer {
 public:
  explicit XrdpServer(const std::filesystem::path& dir);
  ~XrdpServer();
  const std::string& unavailable_reason() const { return missing_; }
  std::uint16_t port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // The X display of the session (":10"), once one runs within `limit`; "" otherwise.
  std::string session_display(std::chrono::milliseconds limit = kWait) const;
  // DISPLAY and XAUTHORITY for X clients on the session's display.
  std::vector<std::string> session_env(const std::string& display) const;
  std::string log() const;

 private:
  std::string missing_;
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  std::string user_ = "qtest";
  std::string password_;
  std::optional<Process> sesman_;
  std::optional<Process> xrdp_;
};

// The X clipboard (CLIPBOARD selection) through xclip on a display: `set` keeps serving the
// text until the object goes or another client takes the selection.
class XClipboard {
 public:
  explicit XClipboard(std::vector<std::string> env) : env_(std::move(env)) {}
  ~XClipboard();
  static std::string unavailable_reason();
  void set(const std::string& text, const std::string& target = "UTF8_STRING");
  // The current text of `target`, or nullopt when there is none.
  std::optional<std::string> get(const std::string& target = "UTF8_STRING") const;

 private:
  std::vector<std::string> env_;
  std::optional<Process> owner_;
};

// quarrin-rdp over its standard streams.
class Helper {
 public:
  struct Frame {
    int type = 0;
    std::uint32_t seq = 0;
    std::string payload;
    nlohmann::json json() const { return nlohmann::json::parse(payload); }
  };

  // `launcher`: a command that runs the helper after it, as exec does (a mount namespace of its own).
  explicit Helper(const std::filesystem::path& dir, std::vector<std::string> args = {},
                  std::vector<std::string> env = {}, std::vector<std::string> launcher = {});
  Process& process() { return *process_; }
  void send(int type, const std::string& payload = {});
  void send_json(int type, const nlohmann::json& value) { send(type, value.dump()); }
  // The next frame, within `limit`.
  std::optional<Frame> next(std::chrono::milliseconds limit = kWait);
  // The next frame of `type`; the frames passed over are kept in `skipped`.
  std::optional<Frame> next_of(int type, std::chrono::milliseconds limit = kWait);
  // The next state change with this state (and stage, when given).
  std::optional<nlohmann::json> state(const std::string& state, const std::string& stage = {},
                                      std::chrono::milliseconds limit = kWait);
  std::string stderr_text() const { return process_->log(); }
  std::vector<Frame> skipped;

 private:
  std::optional<Process> process_;
  std::string buffer_;
};

std::string helper_binary();
// A connect request for 127.0.0.1:port with the shared-memory directory and the extra members.
nlohmann::json connect_request(std::uint16_t port, const std::filesystem::path& shm_dir,
                               const nlohmann::json& extra = nlohmann::json::object());

}  // namespace quarrin::rdp::testing

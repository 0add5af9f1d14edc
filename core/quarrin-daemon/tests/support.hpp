#pragma once
// Shared by the daemon's tests: temporary directories, a runtime, a fake application that speaks
// the frame format over a plain blocking socket (its own encoder, not the daemon's), and a fake
// session engine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarrin/base/person_text.hpp"
#include "quarrin/daemon/engines.hpp"
#include "quarrin/daemon/state.hpp"
#include "quarrin/runtime/runtime.hpp"
#include "quarrin/testing/files.hpp"

namespace quarrin::daemon::test {

// The daemon's texts for a person in Chinese while it lives, as after the application said so;
// English again after.
struct InChinese {
  InChinese() { text::set_person_language(text::PersonLanguage::SimplifiedChinese); }
  ~InChinese() { text::set_person_language(text::PersonLanguage::English); }
  InChinese(const InChinese&) = delete;
  InChinese& operator=(const InChinese&) = delete;
};

// Holds a Han character (U+4E00..U+9FFF, three UTF-8 bytes from E4 B8 80 to E9 BF BF).
inline bool has_han(std::string_view s) {
  for (std::size_t i = 0; i + 2 < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0xE4 && b <= 0xE9 && (b != 0xE4 || static_cast<unsigned char>(s[i + 1]) >= 0xB8)) return true;
  }
  return false;
}

using namespace std::chrono_literals;

using testing::eventually;
using testing::kPatience;
using testing::TempDir;

class RuntimeTest : public ::testing::Test {
 protected:
  static rt::Runtime::Options options() {
    rt::Runtime::Options o;
    o.worker_threads = 4;
    return o;
  }
  rt::Runtime rt{options()};

  template <class T>
  T run(rt::awaitable<T> main) {
    return rt.block_on(std::move(main));
  }
};

struct RawFrame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t session_id = 0;
  std::string payload;

  nlohmann::json json() const { return nlohmann::json::parse(payload); }
};

// The application's side of gui.sock, written against the wire format directly.
class AppClient {
 public:
  AppClient() = default;
  explicit AppClient(const std::filesystem::path& socket_path);
  ~AppClient();
  AppClient(AppClient&& other) noexcept;
  AppClient& operator=(AppClient&&) = delete;

  bool connected() const { return fd_ >= 0; }
  void close();
  int fd() const { return fd_; }

  void send_raw(const std::string& bytes);
  void send_frame(std::uint8_t type, std::uint32_t session_id, const std::string& payload);
  void send_request(const nlohmann::json& id, const std::string& method,
                    const std::optional<nlohmann::json>& params = std::nullopt);
  void send_response(const nlohmann::json& response);

  // The next frame; nullopt on end of stream or when `limit` passes first.
  std::optional<RawFrame> read_frame(std::chrono::milliseconds limit = kPatience);
  // Reads until the response with this id, keeping other frames aside (in `skipped`).
  std::optional<nlohmann::json> await_response(const nlohmann::json& id, std::chrono::milliseconds limit = kPatience);
  // Reads until the next request frame from the daemon (a reverse request).
  std::optional<nlohmann::json> await_request(std::chrono::milliseconds limit = kPatience);
  // True when the daemon closed the connection within `limit` (frames before that are skipped).
  bool closed_by_peer(std::chrono::milliseconds limit = kPatience);

  std::vector<RawFrame> skipped;

 private:
  bool read_exact(char* out, std::size_t n, std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
};

std::string frame_bytes(std::uint8_t type, std::uint8_t flags, std::uint32_t session_id, const std::string& payload);

// A session engine whose sessions take keystrokes and resizes into a log, in order.
class FakeSessions : public SessionEngine {
 public:
  struct Action {
    std::uint32_t session_id;
    std::string input;  // empty for a resize
    std::uint16_t cols = 0, rows = 0;
  };

  FakeSessions();

  rt::awaitable<std::optional<SessionActionError>> send_pty_input_bytes(std::uint32_t session_id,
                                                                        protocol::Bytes bytes) override;
  rt::awaitable<std::optional<SessionActionError>> resize_pty(std::uint32_t session_id, std::uint16_t cols,
                                                              std::uint16_t rows) override;
  std::optional<protocol::SessionInfo> get_session_info(std::uint32_t session_id) override;
  std::vector<protocol::SessionInfo> list_sessions() override;
  SessionEventReceiver subscribe_control() override { return control_tx.subscribe(); }
  // Takes input at once only while `take_at_once` is set (noting the thread that handed it over);
  // otherwise every action goes the waiting way, which the tests observe.
  PtyInputHandOff try_send_pty_input_bytes(std::uint32_t session_id, std::string_view bytes) override;
  ssh::PtyHookHandle add_pty_hook(ssh::PtyOutputHook hook) override { return pty_bus.add_pty_hook(std::move(hook)); }
  rt::awaitable<void> close_all() override;

  std::vector<Action> actions() const;
  std::mutex& mu_for_tests() const { return mu_; }
  std::size_t attempts(std::uint32_t session_id) const;

  // Sessions that exist; every other id is "not found".
  std::vector<std::uint32_t> live_sessions{1, 2};
  std::map<std::uint32_t, protocol::SessionInfo> infos;
  std::chrono::milliseconds delay{0};
  std::atomic<bool> hold{false};  // while set, every action waits (a session that takes no input)
  std::atomic<bool> take_at_once{false};
  std::vector<std::thread::id> taken_on;  // under mu_: the threads that handed input over at once
  rt::broadcast::Sender<SessionEvent> control_tx;
  ssh::SessionEventBus pty_bus{64, 64, 64};
  std::atomic<int> in_flight{0};
  std::atomic<int> max_in_flight{0};
  std::atomic<int> close_all_calls{0};

 private:
  rt::awaitable<std::optional<SessionActionError>> take(Action action);
  mutable std::mutex mu_;
  std::vector<Action> actions_;
  std::map<std::uint32_t, std::size_t> attempts_;
};

// A port-forward engine that records what it is asked; `running` holds the rule ids it reports
// as started.
class FakeForwards : public PortForwardEngine {
 public:
  FakeForwards();
  rt::broadcast::Receiver<protocol::PortForwardRuntimeStatus> subscribe() override { return status_tx.subscribe(); }
  rt::awaitable<ForwardStartOutcome> start_if_stopped(protocol::PortForward rule,
                                                      std::vector<protocol::Host> jump_chain) override;
  rt::awaitable<void> stop_all() override { co_return; }
  std::vector<protocol::PortForwardRuntimeStatus> list_statuses(std::optional<std::string> host_id) override;
  bool has_entry(const std::string& rule_id) override;
  rt::awaitable<protocol::PortForwardRuntimeStatus> stop(std::string rule_id,
                                                         std::optional<std::string> host_hint) override;
  rt::awaitable<void> stop_for_host(std::string host_id) override;
  std::vector<std::string> active_host_ids_referencing(const std::string& host_id) override;
  void update_host_jump_chain(const std::string& host_id, std::vector<protocol::Host> chain) override;
  rt::awaitable<protocol::PortForwardRuntimeStatus> start(protocol::PortForward rule,
                                                          std::vector<protocol::Host> jump_chain) override;
  rt::awaitable<std::size_t> probe_all() override { co_return 0; }

  std::vector<std::pair<std::string, std::size_t>> started_rules();

  rt::broadcast::Sender<protocol::PortForwardRuntimeStatus> status_tx;
  std::mutex mu;
  std::vector<std::pair<std::string, std::size_t>> started;               // rule id, chain length
  std::map<std::string, protocol::PortForwardRuntimeStatus> running;      // by rule id
  std::map<std::string, std::vector<std::string>> chains;                 // host with a transport -> ids in its chain
  std::vector<std::pair<std::string, std::optional<std::string>>> stops;  // rule id, host hint
  std::vector<std::string> host_stops;
  std::map<std::string, std::vector<std::string>> chain_updates;  // host -> new chain's ids
};

// An RDP tunnel engine holding the tunnels it is given.
class FakeTunnels : public RdpTunnelEngine {
 public:
  rt::awaitable<void> close_all() override { co_return; }
  std::vector<protocol::RdpTunnelInfo> list_tunnels() override;
  rt::awaitable<void> close_for_host(std::string host_id) override;
  rt::awaitable<protocol::RdpTunnelInfo> open_tunnel(std::vector<protocol::Host> chain) override;
  rt::awaitable<bool> close_tunnel(std::string tunnel_id) override;
  rt::awaitable<std::size_t> probe_all() override { co_return 0; }

  std::mutex mu;
  std::vector<protocol::RdpTunnelInfo> tunnels;
};

// One quarrin-core process with its output in files; killed if still running at the end.
// The application key daemons started by a test receive, and the test's clients (Python ones
// included) prove themselves with: kept in this process's environment as QUARRIN_TEST_APP_KEY,
// which command_output passes on to the clients. CoreProcess hands it to the daemon as the
// window does, on a pipe (the daemon's descriptor 3, QUARRIN_APP_KEY_FD=3).
inline constexpr const char* kTestAppKeyEnv = "QUARRIN_TEST_APP_KEY";
inline void use_test_application_key() {
  ::setenv(kTestAppKeyEnv, "test-application-key-00112233445566778899aabbccddeeff", 1);
}
// Proves `client` is the application of a daemon started with that key: on such a daemon only it
// may act.
bool attach_as_test_application(AppClient& client);

class CoreProcess {
 public:
  // `env`: variables set for the process on top of the test's own environment.
  // `descriptor_limit`: its soft and hard RLIMIT_NOFILE, when given.
  // `stderr_to`: where its standard error goes (a FIFO the test holds open), instead of a file
  // that err() reads. `run_as`: the user (and group) it runs as, when the test is root.
  CoreProcess(const std::filesystem::path& out_dir, std::vector<std::string> args,
              const std::vector<std::pair<std::string, std::string>>& env = {},
              std::optional<unsigned> descriptor_limit = std::nullopt,
              const std::optional<std::filesystem::path>& stderr_to = std::nullopt,
              std::optional<std::pair<uid_t, gid_t>> run_as = std::nullopt);
  ~CoreProcess();
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;

  int pid() const { return pid_; }
  // The exit status once the process ended within `limit`; -signal when a signal ended it.
  std::optional<int> wait(std::chrono::milliseconds limit = kPatience);
  std::string out() const;
  std::string err() const;

 private:
  static inline int count_ = 0;
  std::filesystem::path out_;
  int pid_ = -1;
  std::optional<int> status_;
};

// Waits until the daemon answers core.ping on gui.sock; the answer, or nullopt.
std::optional<nlohmann::json> ping_daemon(const std::filesystem::path& socket_path,
                                          std::chrono::milliseconds limit = kPatience);

std::string slurp(const std::filesystem::path& p);

// Runs a shell command line; its standard output, and its wait status in `status` when given.
std::string command_output(const std::string& cmd, int* status = nullptr);

}  // namespace quarrin::daemon::test

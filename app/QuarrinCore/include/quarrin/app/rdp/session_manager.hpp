#pragma once
// The one owner of the application's RDP helper processes. For each session it asks the daemon
// for a route (a loopback tunnel through jump hosts, a proxy or a peer, or the direct address),
// prepares the private shared-memory directory, starts one `quarrin-rdp --parent-pid <pid>` with
// a reduced environment, writes the connect request with the host's credentials as the helper's
// first frame, reads the helper's frames on a thread of its own, maps the frame files it
// announces and turns its reports into the store's session state. Closing asks politely
// (DISCONNECT, end of input), waits a grace period, then sends SIGTERM and, 0.3 s later, SIGKILL.
//
//   RdpSessionManager rdp(main, background, transport, keyring, {.data_directory = dir});
//   rdp.set_on_state_changed([](std::uint32_t id, const RdpSessionStateUpdate& u) { ... });
//   std::uint32_t id = co_await rdp.open_session({.host = host, .connect_token = Uuid::random()});
//   co_await rdp.close_session(id, std::nullopt, true);
//
// Threads. The manager's state lives on the main thread. Each helper has a reader thread (its
// standard output and error) and a write queue (a thread writing its standard input in order);
// both hold only what they use, never the manager. Work for the main thread is posted through the
// manager's guard and checks, when it runs, that its helper is still the session's current one:
// a late event of a replaced or closing helper is dropped. Open attempts carry a connect token; a
// newer attempt or a close for the same id makes an older attempt end with operation_aborted.
// Helpers are started from the main thread, which lives as long as the process (the helper's
// parent-death signal follows the thread that started it).
//
// Secrets: the connect request is built in wiping storage, written once and wiped; nothing of it
// is logged. Standard-error lines reach `on_stderr_line` as whole lines (a partial line is kept
// across reads, at most 4 KiB).
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quarrin/app/async/async.hpp"
#include "quarrin/app/support/constants.hpp"
#include "quarrin/app/keyring/secret_store.hpp"
#include "quarrin/app/link/daemon_link.hpp"
#include "quarrin/app/rdp/helper_process.hpp"
#include "quarrin/app/rdp/input.hpp"
#include "quarrin/app/rdp/payloads.hpp"
#include "quarrin/app/rdp/render_router.hpp"
#include "quarrin/app/store/engines.hpp"
#include "quarrin/app/store/lifetime_guard.hpp"
#include "quarrin/app/support/published.hpp"

namespace quarrin::app {

namespace rdp_client {
struct Handle;
struct Shared;
struct ManagerAccess;
class InFlightCloseSet;
class TransientPasscodes;
}  // namespace rdp_client

struct RdpManagerOptions {
  using TunnelOpener = std::function<boost::asio::awaitable<RdpTunnelInfo>(std::string host_id)>;
  using EphemeralTunnelOpener = std::function<boost::asio::awaitable<RdpTunnelInfo>(HostItem host)>;
  using TunnelCloser = std::function<boost::asio::awaitable<void>(std::string tunnel_id)>;
  // Throws CoreDaemonError::binary_not_found (its searched paths are reported).
  using HelperLocator = std::function<std::filesystem::path()>;

  // The application's data directory ("rdp-shm" there when no private runtime directory exists).
  std::filesystem::path data_directory{};
  // Where the frame files go; none: rdp_shm_directory(environment, data_directory).
  std::optional<std::filesystem::path> shm_directory{};
  // The environment the helper's is taken from (and QUARRIN_RDP_BIN, XDG_RUNTIME_DIR).
  std::optional<Environment> environment{};
  // None: the daemon's rdp.tunnel_open, rdp.tunnel_open_ephemeral, rdp.tunnel_close and the
  // locator of the helper next to the application.
  TunnelOpener tunnel_opener{};
  EphemeralTunnelOpener ephemeral_tunnel_opener{};
  TunnelCloser tunnel_closer{};
  HelperLocator helper_locator{};
  std::chrono::milliseconds heartbeat_interval = std::chrono::seconds(15);   // at least 200 ms
  std::chrono::milliseconds heartbeat_threshold = std::chrono::seconds(30);  // at least 500 ms
  std::chrono::milliseconds shutdown_grace = std::chrono::milliseconds(1500);
};

class RdpSessionManager final : public RdpSessionEngine, public RdpInputTarget {
 public:
  static constexpr std::uint32_t kSessionIdBase = 0x40000000;
  static constexpr std::uint32_t kSessionIdMaxExclusive = 0x7FFFFFFF;
  static constexpr std::chrono::milliseconds kTunnelOpenTimeout = std::chrono::seconds(45);
  static constexpr std::chrono::milliseconds kTunnelCloseTimeout = std::chrono::seconds(5);
  static constexpr std::chrono::milliseconds kSupersededGrace = std::chrono::milliseconds(300);
  static constexpr std::chrono::milliseconds kStreamEndGrace = std::chrono::milliseconds(500);
  static constexpr std::chrono::milliseconds kQuitGrace = std::chrono::milliseconds(250);
  static constexpr std::size_t kMaxStderrLine = 4 * 1024;

  // Touches no file and starts nothing. Call on the main thread.
  RdpSessionManager(MainContext& main, rt::Runtime& background, std::shared_ptr<CoreRPCTransport> transport,
                    std::shared_ptr<SecretStore> keyring, RdpManagerOptions options,
                    std::shared_ptr<RdpMetricsStore> metrics = nullptr);
  // Nothing posted runs afterwards; helpers still running are killed with their records.
  ~RdpSessionManager() override;
  RdpSessionManager(const RdpSessionManager&) = delete;
  RdpSessionManager& operator=(const RdpSessionManager&) = delete;

  // ---- RdpSessionEngine -------------------------------------------------------------------
  std::shared_ptr<RdpMetricsStore> metrics_store() const override { return metrics_; }
  bool uses_custom_tunnel_opener() const override { return custom_tunnel_opener_; }
  std::uint32_t allocate_session_id(std::optional<std::uint32_t> reusing) override;
  boost::asio::awaitable<std::uint32_t> open_session(RdpOpenRequest request) override;
  boost::asio::awaitable<void> close_session(std::uint32_t session_id, std::optional<Uuid> token,
                                             bool remove_sink) override;
  boost::asio::awaitable<void> close_all_sessions() override;
  void close_all_sessions_now() override;
  bool has_active_session(std::uint32_t session_id) const override { return handles_.contains(session_id); }
  std::vector<std::uint32_t> session_ids_for_host(std::string_view host_id) const override;
  void remap_host_id(std::uint32_t session_id, std::string host_id) override;
  const std::vector<RdpCertPrompt>& pending_cert_prompts() const override { return pending_cert_prompts_.get(); }
  Subscription observe_cert_prompts(std::function<void(const std::vector<RdpCertPrompt>&)> observer) override {
    return pending_cert_prompts_.observe(std::move(observer));
  }
  std::optional<RdpCertPrompt> current_cert_prompt() const override;
  void respond_to_cert_prompt(std::uint32_t session_id, std::uint64_t req_id, bool accept, bool remember) override;
  void purge_cert_prompts(const std::set<std::uint32_t>& session_ids) override;
  void set_on_state_changed(OnStateChanged callback) override { on_state_changed_ = std::move(callback); }
  void set_on_trust_cert(OnTrustCert callback) override { on_trust_cert_ = std::move(callback); }
  void wrap_on_stderr_line(const std::function<OnStderrLine(OnStderrLine previous)>& wrap) override;

  // ---- input (RdpInputTarget) -------------------------------------------------------------------
  void send_key_event(std::uint32_t session_id, const RdpKeyEventPayload& payload) override;
  void send_mouse_event(std::uint32_t session_id, const RdpMouseEventPayload& payload) override;
  void send_unicode_text(std::uint32_t session_id, std::u16string_view text) override;
  void send_resize(std::uint32_t session_id, std::uint32_t width, std::uint32_t height,
                   std::uint32_t scale_percent) override;
  void send_special_key(std::uint32_t session_id, RdpSpecialKeyAction action) override;
  bool send_clipboard_text(std::uint32_t session_id, const std::string& text, bool force,
                           double loop_window_sec) override;
  bool send_clipboard_files(std::uint32_t session_id, const std::vector<std::string>& paths) override;
  std::shared_ptr<RdpKeyGateMapping> key_gate(std::uint32_t session_id) override;
  void send_key_window(std::uint32_t session_id, std::uint32_t window) override;
  static constexpr std::size_t kMaxClipboardBytes = 1024 * 1024;
  // Asks the session's helper for one entry of its remote file offer in `dest_dir` and waits for
  // the answer, at most `timeout` (the helper's report arrives on the session's reader thread, so
  // the waiting thread may be the main one). Errors: "RDP session is not connected", "RDP session
  // reconnected; clipboard offer expired" (another helper than `expected_handle`), "Timed out
  // waiting for remote clipboard file" (the offer's fetches are then cancelled), "Remote clipboard
  // file fetch aborted", or the helper's own. Call on the main thread.
  RdpClipboardFileReadyPayload fetch_remote_clipboard_file_sync(std::uint32_t session_id,
                                                                std::optional<Uuid> expected_handle,
                                                                std::uint64_t offer_id, std::uint32_t top_index,
                                                                const std::string& dest_dir,
                                                                std::chrono::milliseconds timeout);
  // Cancels the helper's fetches of the offer (their reports come back as failures).
  void cancel_remote_clipboard_file_fetch(std::uint32_t session_id, std::optional<Uuid> expected_handle,
                                          std::uint64_t offer_id);
  // The longest UTF-8 prefix of at most `max_bytes` that ends on a character boundary.
  static std::string truncate_utf8_safely(std::string_view text, std::size_t max_bytes);

  // ---- for the views --------------------------------------------------------------------------
  RdpRenderRouter& render_router() noexcept { return *router_; }
  const std::filesystem::path& shm_directory() const noexcept { return shm_dir_; }
  std::function<void(std::uint32_t session_id, const std::string& text)> on_remote_clipboard;
  std::function<void(std::uint32_t session_id, const Uuid& handle_id, const RdpClipboardFileListPayload& offer)>
      on_remote_clipboard_files;
  std::function<void(std::uint32_t session_id, const RdpCursorUpdate& cursor)> on_cursor_update;
  std::function<void(const RdpCertPrompt& prompt)> on_cert_prompt;
  std::function<void(std::uint32_t session_id, bool degraded)> on_degraded_state_changed;

  // The helper's process id, while one runs for the session (tests and diagnostics).
  std::optional<pid_t> helper_pid(std::uint32_t session_id) const;

  // ---- the pieces, for their own tests --------------------------------------------------------
  static bool is_rdp_session_id(std::uint32_t id) noexcept {
    return id >= kSessionIdBase && id < kSessionIdMaxExclusive;
  }
  // "$XDG_RUNTIME_DIR/Quarrin/rdp-shm" when that directory is this user's own and private (a tmpfs:
  // frames published 60 times a second are not written back to a disk), else "rdp-shm" in the
  // data directory.
  static std::filesystem::path rdp_shm_directory(const Environment& env, const std::filesystem::path& data_directory);
  // Creates it (parents too, 0700) or checks the existing one: a real directory of this user,
  // narrowed to 0700. Throws RdpShmError, or std::filesystem::filesystem_error from creating it.
  static void ensure_private_shm_directory(const std::filesystem::path& directory);
  // Removes frame files of helpers that no longer exist (regular files of this user named with
  // a dead pid); never fails. The number removed.
  static std::size_t sweep_stale_shm_files(const std::filesystem::path& directory);
  // The "auth" stage's text: the route's own summary, else "Direct host:port" or
  // "Tunnel local:port -> target:port".
  static std::string route_summary(const RdpTunnelInfo& route);
  // "RDP helper exited (...)", "RDP helper stream error: ..." as the stream's end reports it.
  static RdpSessionStateUpdate stream_end_update(std::optional<HelperExit> exit,
                                                 const std::optional<std::string>& error,
                                                 const std::optional<std::string>& stderr_hint);
  static SessionState map_session_state(std::string_view text);

 private:
  friend struct rdp_client::ManagerAccess;
  using HandlePtr = std::shared_ptr<rdp_client::Handle>;

  bool token_current(std::uint32_t id, const Uuid& token) const;
  void clear_token_if_matching(std::uint32_t id, const Uuid& token);
  void emit_open_error_if_active(std::uint32_t id, const RdpSessionError& error);
  void report(std::uint32_t id, const RdpSessionStateUpdate& update);
  boost::asio::awaitable<void> close_tunnel_if_needed(RdpTunnelInfo route);
  boost::asio::awaitable<std::optional<CredentialSecret>> read_keyring(std::string ref);
  boost::asio::awaitable<RdpTunnelInfo> open_route(const HostItem& host);
  // From both maps, with its prompts and metrics; its waiting file fetches fail with `why`.
  void take_out(const HandlePtr& handle, const char* why = "RDP session closed");
  void drop_prompts(std::uint32_t session_id);
  void start_heartbeat(const HandlePtr& handle);
  boost::asio::awaitable<void> heartbeat(std::weak_ptr<rdp_client::Handle> weak, std::uint32_t session_id,
                                         std::chrono::nanoseconds interval, std::chrono::nanoseconds threshold);
  boost::asio::awaitable<void> teardown_handle(HandlePtr handle, std::optional<std::chrono::milliseconds> grace);
  boost::asio::awaitable<void> teardown_terminal_handle(std::uint32_t session_id, HandlePtr handle, std::string why);
  boost::asio::awaitable<void> close_all_child(HandlePtr handle);
  void start_reader(const HandlePtr& handle);
  // The session's helper when it runs and is not closing.
  HandlePtr input_handle(std::uint32_t session_id) const;
  void enqueue(const HandlePtr& handle, RdpFrameType type, std::vector<std::uint8_t> payload, bool wipe = false);

  // Main-thread ends of what a reader thread saw.
  void on_state_report(std::uint32_t session_id, const HandlePtr& handle, const RdpSessionStateUpdate& update);
  void on_surface_failed(std::uint32_t session_id, const HandlePtr& handle, const std::string& message);
  void on_stream_ended(std::uint32_t session_id, const HandlePtr& handle, std::optional<HelperExit> exit,
                       std::optional<std::string> protocol_error, std::optional<std::string> stderr_hint);
  void enter_cert_prompt(RdpCertPrompt prompt);
  bool is_current(std::uint32_t session_id, const HandlePtr& handle) const;

  MainContext& main_;
  rt::Runtime& background_;
  std::shared_ptr<SecretStore> keyring_;
  std::shared_ptr<RdpMetricsStore> metrics_;
  std::shared_ptr<RdpRenderRouter> router_;
  std::shared_ptr<rdp_client::Shared> shared_;
  RdpManagerOptions options_;
  std::filesystem::path shm_dir_;
  Environment environment_;
  bool custom_tunnel_opener_ = false;
  pid_t own_pid_;

  Published<std::vector<RdpCertPrompt>> pending_cert_prompts_;
  OnStateChanged on_state_changed_;
  OnTrustCert on_trust_cert_;

  std::uint32_t next_session_id_ = kSessionIdBase;
  bool did_run_initial_sweep_ = false;
  std::map<std::uint32_t, HandlePtr> handles_;
  std::map<std::uint32_t, Uuid> active_connect_tokens_;
  std::shared_ptr<rdp_client::InFlightCloseSet> in_flight_;
  std::shared_ptr<rdp_client::TransientPasscodes> passcodes_;

  // Last: closed first, so nothing posted or spawned resumes into a manager being taken apart.
  LifetimeGuard guard_;
};

}  // namespace quarrin::app

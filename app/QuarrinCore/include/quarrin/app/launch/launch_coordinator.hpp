#pragma once
// The one place where launches from outside enter the application: requests on launch.sock (the
// launcher and the bridges), opened URLs and files, and scripted commands. The coordinator holds
// everything back until the store's start-up has ended (32 of each kind; the URLs beyond that are
// counted and reported once), keeps URL and file events in their order of arrival, and passes each
// request through the gates:
//
//   the policy switches -> the daemon's rating of a local command (L3 refused, fail-closed)
//   -> the trust test -> run now, or wait in the Launch Guard queue (at most 64) for the user
//
// Every gate fails closed: no store, a daemon still offline after one bootstrap, an RPC failure or
// time-out, or an L3 answer refuses the request and nothing runs. A local command is never trusted:
// it always waits for confirmation and is rated again after approval. A launch-socket caller gets
// one line at once (queued, launching, awaiting confirmation, or refused); everything later is
// shown as a toast. One coordinator per run, owned by the application object; main thread only.
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quarrin/app/launch/launch_policy.hpp"
#include "quarrin/app/launch_input/launch_request.hpp"
#include "quarrin/app/launch/launch_socket_server.hpp"
#include "quarrin/app/records/records.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/store/lifetime_guard.hpp"
#include "quarrin/app/support/published.hpp"

namespace quarrin::rt {
class Runtime;
}

namespace quarrin::app {

class AppStore;
class WorkspaceUIState;
enum class ToastKind : std::uint8_t;

// The errors of the intake and its gates.
class ExternalLaunchCoordinatorError : public std::exception {
 public:
  enum class Kind : std::uint8_t {
    BlockedByPolicy,
    ExternalUrlDisabled,
    JumpServerDirectDisabled,
    QueueFull,
    StoreUnavailable
  };

  static ExternalLaunchCoordinatorError blocked_by_policy(std::string message) {
    return {Kind::BlockedByPolicy, std::move(message)};
  }
  static ExternalLaunchCoordinatorError external_url_disabled() { return {Kind::ExternalUrlDisabled, {}}; }
  static ExternalLaunchCoordinatorError jump_server_direct_disabled() { return {Kind::JumpServerDirectDisabled, {}}; }
  static ExternalLaunchCoordinatorError queue_full() { return {Kind::QueueFull, {}}; }
  static ExternalLaunchCoordinatorError store_unavailable() { return {Kind::StoreUnavailable, {}}; }

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  // A blocked-by-policy message that already says "Blocked" (in either language) stands alone;
  // any other gets "Blocked unsafe external launch: " before it.
  std::string description(UiLanguage language) const;
  const char* what() const noexcept override { return english_.c_str(); }

  friend bool operator==(const ExternalLaunchCoordinatorError& a, const ExternalLaunchCoordinatorError& b) noexcept {
    return a.kind_ == b.kind_ && a.message_ == b.message_;
  }

 private:
  ExternalLaunchCoordinatorError(Kind kind, std::string message)
      : kind_(kind), message_(std::move(message)), english_(description(UiLanguage::English)) {}

  Kind kind_;
  std::string message_;
  std::string english_;
};

class ExternalLaunchCoordinator {
 public:
  static constexpr std::size_t kMaxPendingApprovals = 64;
  static constexpr std::size_t kMaxStartupItems = 32;
  static constexpr std::chrono::milliseconds kRefusalToast{4500};
  static constexpr std::chrono::milliseconds kNoticeToast{3000};
  static constexpr std::chrono::milliseconds kPolicyTimeout = std::chrono::seconds(5);
  static constexpr std::chrono::milliseconds kBootstrapSocketWait = std::chrono::seconds(5);

  // An opened URL, or a file (a path) handed over by the desktop.
  struct IncomingUrl {
    std::string text;
    bool is_file = false;
  };
  // The application's parsers of URLs and connection files (off the main thread for files and
  // chained batches, so they must be pure). Until they are set, every URL and file is refused.
  using UrlParser = std::function<ExternalLaunchRequest(const std::string& url, bool default_use_tovan_proxy)>;
  using FileParser = std::function<ExternalLaunchRequest(const std::string& path, bool allow_command_scripts,
                                                         bool default_use_tovan_proxy)>;
  // The JumpServer link client; unset: every token is refused.
  using JumpServerResolver = std::function<boost::asio::awaitable<ExternalLaunchRequest>(
      std::string endpoint, SecretString token, std::optional<std::string> protocol_hint,
      bool default_use_tovan_proxy)>;

  ExternalLaunchCoordinator(boost::asio::any_io_executor main, rt::Runtime& background,
                            std::shared_ptr<ExternalLaunchPolicyStore> policy, std::filesystem::path socket_path);
  ~ExternalLaunchCoordinator();
  ExternalLaunchCoordinator(const ExternalLaunchCoordinator&) = delete;
  ExternalLaunchCoordinator& operator=(const ExternalLaunchCoordinator&) = delete;

  ExternalLaunchPolicyStore& policy_store() noexcept { return *policy_; }

  // The Launch Guard queue, oldest first; its head is what the sheet shows.
  Published<std::vector<ExternalLaunchRequest>> pending_approval_queue;
  std::optional<ExternalLaunchRequest> current_request() const;

  // Set by the application object; none: the gates that need them refuse, toasts are skipped.
  void set_store(AppStore* store) noexcept { store_ = store; }
  void set_ui_state(WorkspaceUIState* ui);
  // Brings the application to the front (the window layer's part of "activate").
  std::function<void()> activate_application;
  void set_parsers(UrlParser url, FileParser file);
  void set_jump_server_resolver(JumpServerResolver resolver) { jump_server_resolver_ = std::move(resolver); }

  // launch.sock: started once the window is up (again: nothing while one runs; after a failed start
  // a later call tries again), stopped first in the bounded end.
  void start_socket_server();
  void stop_socket_server();
  bool socket_server_running() const;

  void handle_incoming_urls(std::vector<IncomingUrl> urls);
  // The store's bootstrap returned (either way): the buffers are flushed, in order; once only.
  void mark_bootstrapped();
  bool is_bootstrapped() const noexcept { return bootstrapped_; }
  void activate_workspace_window();

  // The scripting intake ("do script", "connect url"): one answer at once, never waiting for the
  // launch. A local command always goes on to the daemon's rating and the Launch Guard.
  LaunchReply receive_script_request(ExternalLaunchRequest request);
  // "connect url": refused while external URL launch is off (no toast, nothing brought forward).
  LaunchReply receive_script_url(std::string_view url);

  // The launch-socket intake: the caller's one reply.
  boost::asio::awaitable<LaunchReply> receive_socket_request(ExternalLaunchRequest request);

  // ---- the gates ---------------------------------------------------------------------------------
  boost::asio::awaitable<LaunchReply> process_parsed_request(ExternalLaunchRequest request,
                                                             bool check_external_url_toggle);
  std::optional<ExternalLaunchCoordinatorError> validate_policy_gate(const ExternalLaunchRequest& request,
                                                                     bool check_external_url_toggle) const;
  struct Evaluated {
    std::optional<ExternalLaunchRequest> request;  // to go on with
    std::optional<ExternalLaunchCoordinatorError> error;
  };
  boost::asio::awaitable<Evaluated> evaluate_local_command_policy_if_needed(ExternalLaunchRequest request);
  bool can_auto_execute_trusted(const ExternalLaunchRequest& request) const;
  // can_auto_execute_trusted, and with auto-matching on no saved host open to AI agents that only
  // a confirmed launch may reuse (the request then gets that reason for the Launch Guard).
  bool may_run_unconfirmed(ExternalLaunchRequest& request);
  // True when the request is queued (now or already); false when the queue was full (reported).
  bool enqueue_for_approval(ExternalLaunchRequest request);

  // ---- the Launch Guard's answers ----------------------------------------------------------------
  void approve_request(const Uuid& id, bool always_trust_domain);
  void deny_request(const Uuid& id);
  void deny_all_pending_requests();

  boost::asio::awaitable<LaunchReply> execute_final_request_now(ExternalLaunchRequest request, bool approved_by_user);
  // The launch an external-launch credential target waits for (its sheet's prefill and subtitle).
  std::optional<ExternalLaunchRequest> prompted_rdp_launch(const Uuid& request_id) const;
  // Takes the waiting launch out (the sheet does before it goes: a dismissed sheet drops it).
  std::optional<ExternalLaunchRequest> take_prompted_rdp_launch(const Uuid& request_id);
  // The RDP credential sheet's answer for a launch that came without a password: the user name
  // (trimmed), the domain (trimmed, none when empty) and the password go into its spec and it
  // runs in a new tab; it reports its outcome as a toast and never fails.
  boost::asio::awaitable<void> complete_password_prompted_rdp_launch(const Uuid& request_id, bool approved_by_user,
                                                                     std::string username, std::string domain,
                                                                     SecretString password);
  boost::asio::awaitable<void> complete_password_prompted_rdp_launch(ExternalLaunchRequest request,
                                                                     bool approved_by_user, std::string username,
                                                                     std::string domain, SecretString password);
  boost::asio::awaitable<LaunchReply> resolve_and_validate_jump_server_target(ExternalLaunchRequest original,
                                                                              JumpServerPendingPayload payload);

  LifetimeGuard& guard() noexcept { return guard_; }

 private:
  struct Batch;
  struct PolicySnapshot {
    bool allow_command_scripts = false;
    bool default_use_tovan_proxy = false;
    bool hold_local_command_on_exit = true;
  };

  void schedule_ordered_url_processing(std::vector<IncomingUrl> urls);
  boost::asio::awaitable<void> run_batch(std::shared_ptr<Batch> predecessor, std::shared_ptr<Batch> batch,
                                         std::vector<IncomingUrl> urls, ExternalLaunchSettings settings);
  boost::asio::awaitable<LaunchReply> dispatch(ExternalLaunchRequest request, bool approved_by_user);
  LaunchReply refuse(const ExternalLaunchCoordinatorError& error, bool toast);
  ExternalLaunchCoordinatorError blocked(std::string message);
  void toast(std::string text, std::chrono::milliseconds duration, ToastKind kind);
  // The toast for a launch's opened session, by its state: opened, connecting, or its failure
  // (false).
  bool report_opened(const SessionInfo& opened, const std::string& label, const std::string& target);
  // A local command's start claims nothing of its outcome: its end with a status other than 0 is
  // told as a failure (the session's id and uuid, what it ran).
  void watch_local_command(const SessionInfo& opened, std::string target);
  void on_local_command_exited(std::uint32_t id, const std::string& uuid, std::optional<int> status);
  std::string describe(const ExternalLaunchCoordinatorError& error) const;
  PolicySnapshot snapshot() const;

  rt::Runtime& background_;
  std::shared_ptr<ExternalLaunchPolicyStore> policy_;
  std::filesystem::path socket_path_;
  AppStore* store_ = nullptr;
  WorkspaceUIState* ui_ = nullptr;
  UrlParser url_parser_;
  FileParser file_parser_;
  JumpServerResolver jump_server_resolver_;

  // The three switches the socket's threads read, kept in step with the policy store.
  mutable std::mutex snapshot_lock_;
  PolicySnapshot snapshot_;
  Subscription policy_subscription_;
  Subscription prompt_subscription_;

  std::vector<IncomingUrl> pre_bootstrap_urls_;
  std::vector<ExternalLaunchRequest> pre_bootstrap_requests_;
  std::int64_t dropped_cold_start_items_ = 0;
  bool bootstrapped_ = false;
  std::shared_ptr<Batch> last_url_ingestion_;
  std::vector<ExternalLaunchRequest> prompted_rdp_launches_;  // waiting for the credential sheet
  struct WatchedCommand {
    std::uint32_t session_id = 0;
    std::string session_uuid;
    std::string target;
  };
  std::vector<WatchedCommand> running_local_commands_;
  Subscription local_exit_subscription_;
  std::unique_ptr<LaunchSocketServer> socket_server_;

  // Last: closed first, so no task of the coordinator resumes into it while it goes.
  LifetimeGuard guard_;
};

}  // namespace quarrin::app

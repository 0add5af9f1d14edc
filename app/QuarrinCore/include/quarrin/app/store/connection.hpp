#pragma once
// The store's link to the daemon: bootstrap (the MCP token, the daemon started or reused, the
// socket connected and everything loaded), the transport's callbacks, the loss of the link, and
// the bounded shutdown at termination. The store never reconnects by itself: the next
// bootstrap() does, and concurrent callers share one bootstrap.
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quarrin/app/keyring/keyring_problem.hpp"
#include "quarrin/app/store/lifetime_guard.hpp"
#include "quarrin/app/support/published.hpp"
#include "quarrin/app/store/pty_output_router.hpp"
#include "quarrin/base/secret.hpp"

namespace quarrin::app {

class AppStore;

class StoreConnection {
 public:
  // Time-outs of the calls made here, in seconds.
  static constexpr std::chrono::milliseconds kPingTimeout = std::chrono::seconds(30);
  static constexpr std::chrono::milliseconds kEmbeddedPingTimeout = std::chrono::seconds(5);
  static constexpr std::chrono::milliseconds kShutdownCallTimeout = std::chrono::seconds(2);
  static constexpr std::chrono::milliseconds kDaemonStopGrace = std::chrono::seconds(2);
  // shutdown() returns within this, whatever the daemon does.
  static constexpr std::chrono::milliseconds kShutdownLimit{2500};

  static constexpr std::string_view kConnectionLost = "Core connection lost";
  static constexpr std::string_view kShuttingDown = "Application shutting down";
  static constexpr std::string_view kOfflineCode = "CORE_OFFLINE";
  static constexpr std::string_view kOfflineMessage = "Core engine disconnected";
  // How long a start waits for the keyring's MCP token before it starts the daemon without it.
  // The start reads the keyring quietly: a locked keyring, or one not created yet, is not asked
  // to unlock (nobody who only opens a terminal should meet its prompt). The daemon then runs
  // with a token of its own and is given the stored one once the keyring is unlocked (the
  // header's button, or switching the MCP server on).
  static constexpr std::chrono::milliseconds kKeyringStartWait{1000};

  explicit StoreConnection(AppStore& store);
  ~StoreConnection();
  StoreConnection(const StoreConnection&) = delete;
  StoreConnection& operator=(const StoreConnection&) = delete;

  // Token, daemon, socket, loads; the failure of the failing step is thrown (and shown in
  // connection_status and last_error). One at a time: a second caller waits for the first.
  boost::asio::awaitable<void> bootstrap(std::chrono::milliseconds socket_wait = std::chrono::seconds(5));
  bool bootstrap_in_flight() const noexcept { return bootstrap_.in_flight(); }
  // Connects the socket client and, with `hydrate`, loads assets, sessions and statuses and
  // opens tabs for the daemon's live sessions.
  boost::asio::awaitable<void> connect_to_socket(std::string path, bool hydrate);
  // For a store over another transport: loads what it can; problems end up in the state.
  boost::asio::awaitable<void> start_embedded();
  // The connected daemon took this program's application key: approvals come to it.
  bool is_application() const noexcept { return !attached_key_.empty(); }

  // Denies pending approvals, closes RDP sessions and local shells, asks the daemon to shut
  // down, disconnects and stops the daemon this application started; within kShutdownLimit.
  boost::asio::awaitable<void> shutdown();

  // The MCP port the daemon is started with (none: its default). Tests give 0, a free port, so
  // that daemons of parallel runs do not compete for one.
  void set_daemon_mcp_port(std::optional<std::uint16_t> port) { daemon_mcp_port_ = port; }
  // The least time any bootstrap waits for the daemon's socket. Tests on loaded machines raise it
  // above the window's few seconds of patience, which they are not about.
  void set_min_socket_wait(std::chrono::milliseconds wait) { min_socket_wait_ = wait; }

  void register_pty_sink(std::uint32_t session_id, PtyOutputRouter::Sink sink);
  void unregister_pty_sink(std::uint32_t session_id);

  // Installs the transport's PTY output, event, disconnect and reverse-request callbacks.
  void wire_client_callbacks();

  // Asks the keyring for the MCP token again, unlocking it through the desktop's prompt (after
  // keyring_problem, or when the MCP server is switched on without the stored token), unless a
  // request is still waiting for it; the token it gives goes to the daemon.
  void retry_keyring();
  // As retry_keyring, but the keyring never asks the person: after something else unlocked it (a
  // saved host's secret read through its prompt), the header and the daemon's token catch up.
  void recheck_keyring_quietly();
  // A request for the token is waiting for the keyring (for its prompt, perhaps).
  bool keyring_request_in_flight() const noexcept;
  // Whether the daemon has the keyring's token (not one of its own).
  bool daemon_has_keyring_token() const noexcept;
  // Why the keyring did not give the MCP token (no secret service, locked, its prompt dismissed,
  // an error of its own), until a later try succeeds.
  Published<std::optional<KeyringProblem>> keyring_problem;

 private:
  struct TokenFetch;
  boost::asio::awaitable<void> run_bootstrap(std::chrono::milliseconds socket_wait);
  std::shared_ptr<TokenFetch> start_token_fetch(bool quiet);
  boost::asio::awaitable<void> fetch_token(std::shared_ptr<TokenFetch> fetch);
  boost::asio::awaitable<void> hand_token_to_daemon(std::shared_ptr<TokenFetch> fetch);
  // Proves to the daemon that this is the application (approvals come to it alone), with the key
  // the daemon was started with: the keyring's, or the one this run started it with.
  boost::asio::awaitable<void> attach_application();
  // The keyring keeps the key the running daemon took, so that the next start of the application,
  // reusing this daemon, proves itself with it.
  boost::asio::awaitable<void> keep_attached_key();
  boost::asio::awaitable<void> hydrate();
  // Names the interface language to the daemon, whose texts for a person then follow it.
  boost::asio::awaitable<void> tell_language();
  void fill_display_addresses();
  void show_failure(const std::exception_ptr& error);
  void handle_daemon_disconnected();

 public:
  // The transport's disconnect notice, on the main thread.
  void on_disconnect_notice();

 private:
  AppStore& store_;
  GuardedFlight bootstrap_;
  std::optional<std::uint16_t> daemon_mcp_port_;
  std::chrono::milliseconds min_socket_wait_{0};
  std::shared_ptr<TokenFetch> token_fetch_;  // the keyring's last (or current) answer
  // The application key a daemon started by this run was given (when the keyring had not
  // answered by then, a fresh one, which the keyring then keeps).
  SecretString started_with_key_;
  SecretString attached_key_;  // the key the connected daemon took; empty: none
  Subscription language_subscription_;
};

}  // namespace quarrin::app

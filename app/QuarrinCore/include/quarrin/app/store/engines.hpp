#pragma once
// What the store needs of engines that live beside it, as interfaces: the RDP session manager
// (quarrin/app/rdp/session_manager.hpp), the peer-desktop target classifier and the operator's
// host-key prompt. Tests hand the store the small stand-ins below, or fakes.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quarrin/app/launch_input/target_classifier.hpp"
#include "quarrin/app/records/rdp_session.hpp"
#include "quarrin/app/records/split_tree.hpp"
#include "quarrin/base/secret.hpp"
#include "quarrin/app/support/published.hpp"

namespace quarrin::app {

// ---- RDP ---------------------------------------------------------------------------------------

// The RDP views' numbers per session: the helper's last metrics, the route in use and whether the
// helper stopped answering. Main thread only; unchanged values are not written (no notification).
class RdpMetricsStore {
 public:
  Published<std::map<std::uint32_t, RdpSessionMetrics>> metrics;
  Published<std::map<std::uint32_t, RdpTunnelInfo>> tunnels;
  Published<std::set<std::uint32_t>> degraded_sessions;

  void update(std::uint32_t session_id, const RdpSessionMetrics& value);
  // None removes the session's route.
  void set_tunnel(std::uint32_t session_id, const std::optional<RdpTunnelInfo>& tunnel);
  void set_degraded(std::uint32_t session_id, bool degraded);
  // Writes all three (announcing each) even when the session was absent.
  void remove(std::uint32_t session_id);
  // Empties each that is not empty already.
  void clear();

  std::optional<RdpSessionMetrics> metrics_for(std::uint32_t session_id) const;
  std::optional<RdpTunnelInfo> tunnel_for(std::uint32_t session_id) const;
  bool is_degraded(std::uint32_t session_id) const { return degraded_sessions->contains(session_id); }
};

// What an RDP session reports to the store.
struct RdpSessionStateUpdate {
  SessionState state = SessionState::Connecting;
  std::optional<std::string> stage{};
  std::optional<std::string> stage_detail{};
  std::optional<std::string> error_code{};
  std::optional<std::string> error_message{};

  friend bool operator==(const RdpSessionStateUpdate&, const RdpSessionStateUpdate&) = default;
};

// Why an RDP open failed; code() is what the session record shows.
class RdpSessionError : public std::runtime_error {
 public:
  enum class Kind : std::uint8_t {
    HelperBinaryNotFound,        // "rdp_helper_missing"
    ShmDirectoryCreationFailed,  // "rdp_shm_failed"
    TunnelOpenFailed,            // "rdp_tunnel_failed"
    RdpPortRefused,              // "rdp_port_refused"
    BrisleTunnelDenied,          // "brisle_tunnel_denied"
    KeyringFetchFailed,          // "keychain_unavailable"
    HelperLaunchFailed,          // "rdp_launch_failed"
    ProtocolEncodingFailed,      // "rdp_protocol_error"
    SessionNotFound,             // "session_not_found"
  };

  static RdpSessionError helper_binary_not_found(const std::vector<std::string>& searched);
  static RdpSessionError shm_directory_creation_failed(std::string_view path, std::string_view reason);
  static RdpSessionError tunnel_open_failed(std::string_view reason);
  static RdpSessionError rdp_port_refused(std::string message);
  static RdpSessionError brisle_tunnel_denied(std::string message);
  static RdpSessionError keyring_fetch_failed(std::string_view reason);
  static RdpSessionError helper_launch_failed(std::string_view reason);
  static RdpSessionError protocol_encoding_failed(std::string_view reason);
  static RdpSessionError session_not_found(std::uint32_t session_id);

  Kind kind() const noexcept { return kind_; }
  std::string_view code() const noexcept;
  // The part after the fixed opening ("RDP helper stdin is closed" for a refused write).
  const std::string& detail() const noexcept { return detail_; }

 private:
  RdpSessionError(Kind kind, std::string text, std::string detail)
      : std::runtime_error(std::move(text)), kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// One open of an RDP session: the host, the first desktop size, the overrides of the stored
// credentials and settings, and the connect attempt it belongs to.
struct RdpOpenRequest {
  std::optional<std::uint32_t> session_id{};  // kept when it lies in the RDP range
  HostItem host{};
  std::optional<std::uint32_t> initial_width{};
  std::optional<std::uint32_t> initial_height{};
  std::optional<std::uint32_t> scale_percent{};
  std::optional<SecretString> password_override{};
  std::optional<std::string> username_override{};
  std::optional<std::string> domain_override{};
  std::optional<SecretString> gateway_password_override{};
  std::optional<SecretString> gateway_access_token_override{};
  // The RD Gateway an unsaved host's RDP password may go to (the person agreed on the sheet).
  std::optional<std::string> agreed_gateway{};
  std::optional<SecretString> brisle_passcode_override{};
  Uuid connect_token{};
};

// The application's RDP sessions (ids 0x40000000 to 0x7FFFFFFE), as the store sees them. Main
// thread only, apart from what a member says.
class RdpSessionEngine {
 public:
  using OnStateChanged = std::function<void(std::uint32_t session_id, const RdpSessionStateUpdate& update)>;
  // A certificate the operator accepted and asked to remember (host id, SHA-256, gateway or not).
  using OnTrustCert =
      std::function<boost::asio::awaitable<void>(std::string host_id, std::string sha256, bool is_gateway)>;
  // A helper's standard-error line; called on a reader thread.
  using OnStderrLine = std::function<void(std::uint32_t session_id, const std::string& line)>;

  virtual ~RdpSessionEngine() = default;

  virtual std::shared_ptr<RdpMetricsStore> metrics_store() const = 0;
  // True when routes do not come from the daemon (a tunnel opener was given instead).
  virtual bool uses_custom_tunnel_opener() const = 0;
  // A requested id of the RDP range is kept; otherwise the next free one.
  virtual std::uint32_t allocate_session_id(std::optional<std::uint32_t> reusing) = 0;
  // A route, a helper and its connect request; the id whose helper now runs. Throws
  // RdpSessionError, or operation_aborted when a newer attempt or a close overtook this one.
  virtual boost::asio::awaitable<std::uint32_t> open_session(RdpOpenRequest request) = 0;
  // Ends one session (with a token: only what that connect attempt started); without
  // `remove_sink` the pane keeps its frame sink. Never fails.
  virtual boost::asio::awaitable<void> close_session(std::uint32_t session_id, std::optional<Uuid> token,
                                                     bool remove_sink) = 0;
  // Ends every session and waits until each has closed.
  virtual boost::asio::awaitable<void> close_all_sessions() = 0;
  // The application's last moment: every helper ended within a quarter of a second (blocks).
  virtual void close_all_sessions_now() = 0;
  virtual bool has_active_session(std::uint32_t session_id) const = 0;
  virtual std::vector<std::uint32_t> session_ids_for_host(std::string_view host_id) const = 0;
  virtual void remap_host_id(std::uint32_t session_id, std::string host_id) = 0;

  // Certificate questions waiting for the operator, oldest first.
  virtual const std::vector<RdpCertPrompt>& pending_cert_prompts() const = 0;
  virtual Subscription observe_cert_prompts(std::function<void(const std::vector<RdpCertPrompt>&)> observer) = 0;
  virtual std::optional<RdpCertPrompt> current_cert_prompt() const = 0;
  virtual void respond_to_cert_prompt(std::uint32_t session_id, std::uint64_t req_id, bool accept, bool remember) = 0;
  virtual void purge_cert_prompts(const std::set<std::uint32_t>& session_ids) = 0;

  virtual void set_on_state_changed(OnStateChanged callback) = 0;
  virtual void set_on_trust_cert(OnTrustCert callback) = 0;
  // Replaces the line callback with `wrap(current)` at once: no line goes to neither.
  virtual void wrap_on_stderr_line(const std::function<OnStderrLine(OnStderrLine previous)>& wrap) = 0;
};

// A store without RDP sessions (tests): nothing to close, opens refused.
class NoRdpSessionManager final : public RdpSessionEngine {
 public:
  explicit NoRdpSessionManager(std::shared_ptr<RdpMetricsStore> metrics = nullptr);
  std::shared_ptr<RdpMetricsStore> metrics_store() const override { return metrics_; }
  bool uses_custom_tunnel_opener() const override { return true; }
  std::uint32_t allocate_session_id(std::optional<std::uint32_t> reusing) override;
  boost::asio::awaitable<std::uint32_t> open_session(RdpOpenRequest request) override;
  boost::asio::awaitable<void> close_session(std::uint32_t, std::optional<Uuid>, bool) override;
  boost::asio::awaitable<void> close_all_sessions() override;
  void close_all_sessions_now() override {}
  bool has_active_session(std::uint32_t) const override { return false; }
  std::vector<std::uint32_t> session_ids_for_host(std::string_view) const override { return {}; }
  void remap_host_id(std::uint32_t, std::string) override {}
  const std::vector<RdpCertPrompt>& pending_cert_prompts() const override { return prompts_.get(); }
  Subscription observe_cert_prompts(std::function<void(const std::vector<RdpCertPrompt>&)> observer) override {
    return prompts_.observe(std::move(observer));
  }
  std::optional<RdpCertPrompt> current_cert_prompt() const override { return std::nullopt; }
  void respond_to_cert_prompt(std::uint32_t, std::uint64_t, bool, bool) override {}
  void purge_cert_prompts(const std::set<std::uint32_t>&) override {}
  void set_on_state_changed(OnStateChanged) override {}
  void set_on_trust_cert(OnTrustCert) override {}
  void wrap_on_stderr_line(const std::function<OnStderrLine(OnStderrLine)>&) override {}

 private:
  std::shared_ptr<RdpMetricsStore> metrics_;
  Published<std::vector<RdpCertPrompt>> prompts_;
  std::uint32_t next_id_ = 0x40000000;
};

// ---- peer-desktop targets ----------------------------------------------------------------------

// `PeerTargetClassifier` and the application's `peer::BrisleTargetClassifier` live in
// quarrin/app/launch_input/target_classifier.hpp (below Asio and Qt; fuzzed).

// ---- the operator's host-key decision ----------------------------------------------------------

// The daemon's "host_key.confirm" question: an unknown server key, or one that changed.
struct HostKeyQuestion {
  std::string host{};
  std::uint16_t port = 22;
  std::string key_type{};
  std::string fingerprint{};  // "SHA256:..."
  bool changed = false;
  std::optional<std::string> previous_key_type{};
  std::optional<std::string> previous_fingerprint{};
  std::string message{};  // the daemon's sentence for the operator

  friend bool operator==(const HostKeyQuestion&, const HostKeyQuestion&) = default;
};

// Implemented by the window: a sheet with host, port, key type and fingerprint, a changed key as
// a warning. Runs on the main thread; true only when the operator accepted.
class HostKeyPrompt {
 public:
  virtual ~HostKeyPrompt() = default;
  virtual boost::asio::awaitable<bool> confirm_host_key(HostKeyQuestion question) = 0;
};

// ---- a password asked of the person ------------------------------------------------------------

// The daemon's question when a login has no secret of its own ("keychain.fetch" with an "ask"
// object): an unsaved target that came with nothing but user, host and port (a `quarrin ssh` or a
// link), once the ssh-agent and the user's keys were not accepted. Also the store's own question
// when the keyring cannot give a saved password host its password (no keyring, a locked one whose
// unlock was refused, no item): then `saved_host` names the host and, where a keyring exists, the
// person may have the password remembered in it. Nothing else of it is stored.
struct PasswordQuestion {
  std::string host{};
  std::uint16_t port = 22;
  std::string username{};
  std::uint32_t attempt = 1;  // from 1; the daemon asks at most three times
  bool retry = false;         // the server refused the last answer
  std::string saved_host{};   // the saved host's name; empty for an unsaved target
  bool offer_remember = false;
  bool no_agent = false;       // the saved host logs in with the agent, and no agent offered a key
  bool agent_refused = false;  // the saved host logs in with the agent, and the server took none of its keys
  // Set: the passphrase of this private key (one of the user's default keys) is asked, not a
  // password; `retry` then says the last one typed did not open it.
  std::string key_path{};

  friend bool operator==(const PasswordQuestion&, const PasswordQuestion&) = default;
};

struct PasswordAnswer {
  SecretString password;
  bool remember = false;  // only when offered: save it in the keyring for the next logins
};

// Implemented by the window: a sheet naming user@host:port with a hidden password field, saying
// "Permission denied, please try again" on a retry. Runs on the main thread; the answer, or none
// when the person cancelled. The password is held for that one login only (unless remembered).
class LoginPasswordPrompt {
 public:
  virtual ~LoginPasswordPrompt() = default;
  virtual boost::asio::awaitable<std::optional<PasswordAnswer>> ask_password(PasswordQuestion question) = 0;
};

// ---- a saved host's route, before the window connects it ---------------------------------------

// Asked before the window opens a saved host: whether to go on. Implemented by device sync for a
// host whose route (its own, or a jump host's on its way) another device changed, which it names
// to the person once. Runs on the main thread.
class HostRouteGate {
 public:
  virtual ~HostRouteGate() = default;
  virtual boost::asio::awaitable<bool> may_connect(std::string host_id) = 0;
};

}  // namespace quarrin::app

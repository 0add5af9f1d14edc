#pragma once
// The store's side of RDP sessions, which the application runs itself through its RDP session
// manager: opening a host into a tab or pane, reconnecting under the same id, answering
// certificate questions, disconnecting while the pane stays, and the manager's reports mapped onto
// the session records.
//
// Opens never throw and never ask: every outcome is in the returned record and in `sessions`. A
// connect attempt (a fresh UUID, also the manager's connect token) owns the id while it waits; a
// late result of a superseded attempt closes only the helper it started itself.
//
//   SessionInfo s = co_await store.rdp_sessions().open_rdp_session({.host = host});
//   SessionInfo u = co_await store.rdp_sessions().open_ephemeral_rdp_session(spec, true);
//   co_await store.rdp_sessions().disconnect_rdp_session(s.session_id);
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quarrin/app/records/launch_specs.hpp"
#include "quarrin/app/records/records.hpp"
#include "quarrin/app/records/split_tree.hpp"
#include "quarrin/app/store/engines.hpp"
#include "quarrin/app/store/feature_modules.hpp"
#include "quarrin/app/support/published.hpp"
#include "quarrin/base/secret.hpp"

namespace quarrin::app {

class AppStore;
class CoreDaemonManager;
class RdpKnownCertificates;

struct RdpOpenArgs {
  HostItem host{};
  bool in_new_tab = true;
  std::optional<Uuid> target_tab_id{};
  std::optional<Uuid> target_pane_id{};
  std::optional<Uuid> insert_after_tab_id{};
  std::optional<SecretString> password_override{};
  std::optional<std::string> username_override{};
  std::optional<std::string> domain_override{};
  std::optional<SecretString> gateway_password_override{};
  std::optional<SecretString> gateway_access_token_override{};
  std::optional<SecretString> brisle_passcode_override{};
  std::optional<std::string> external_badge{};
};

class RdpSessions final : public RdpSessionKind {
 public:
  explicit RdpSessions(AppStore& store);
  ~RdpSessions() override;

  // Installs the store's handlers on the RDP manager (state, remembered certificates, helper
  // standard-error lines, the prompt mirror) and on the daemon manager (its standard-error lines).
  // Once per store; `daemon` may be none (a store over another transport).
  void wire_rdp_manager_callbacks(CoreDaemonManager* daemon);
  // The manager may outlive the store: its handlers that use the store are removed.
  void unwire_rdp_manager_callbacks();

  // A placeholder (state connecting, stage "tunnel") shown at once in its tab or pane, then the
  // manager's open. Never throws.
  boost::asio::awaitable<SessionInfo> open_rdp_session(RdpOpenArgs args);
  // An RDP target that is no saved host (a link, a connection file, another program's command
  // line, a peer tunnel, a duplicated tab). The spec is validated first (its fault is thrown
  // before anything changes; a target from outside never brings certificate trust or a shared
  // folder), then opened as open_rdp_session does through an in-memory host
  // "__ephemeral_rdp_<UUID>" that resolved_host() finds. Its password, gateway password and
  // passcode and its gateway access token travel as overrides and are kept apart by session id,
  // in wiping storage and process memory only, with the spec without them, for reconnect, split
  // and duplicate; nothing of the target reaches the daemon's database or the keyring. An open
  // that fails stays in its pane with all of it kept for a retry; a session gone when the open
  // returns (its tab closed) leaves nothing behind. Never throws after validation.
  boost::asio::awaitable<SessionInfo> open_ephemeral_rdp_session(
      EphemeralRdpLaunchSpec spec, bool in_new_tab, std::optional<Uuid> insert_after_tab_id = std::nullopt) override;

  // The saved or in-memory RDP host `host_id` with the credentials kept for its sessions (the
  // open-session route of RDP hosts).
  boost::asio::awaitable<SessionInfo> open_rdp_host(
      const HostItem& host, bool in_new_tab, std::optional<Uuid> target_tab_id, std::optional<Uuid> target_pane_id,
      std::optional<Uuid> insert_after_tab_id, std::optional<SecretString> password_override,
      std::optional<std::string> username_override, std::optional<std::string> domain_override) override;
  // The RDP route of a split: a new RDP session in a new pane beside `pane_id` (an unsaved host's
  // in-memory credential copied from a session of the same host). The new pane, or none when it
  // was given up while its session was opened.
  boost::asio::awaitable<std::optional<Uuid>> split_rdp_session(Uuid tab_id, Uuid pane_id, SplitAxis axis,
                                                                const HostItem& host,
                                                                std::optional<std::uint32_t> source) override;
  // A new helper under the same id. Throws host_not_found (-32001) for a session or host that is
  // gone, and the open's failure after marking the session failed.
  boost::asio::awaitable<SessionInfo> reconnect_rdp_session(std::uint32_t session_id,
                                                            std::optional<SecretString> password_override,
                                                            std::optional<std::string> username_override,
                                                            std::optional<std::string> domain_override) override;
  void respond_to_rdp_cert_prompt(std::uint32_t session_id, std::uint64_t req_id, bool accept, bool remember);
  // A certificate the person trusted and remembered for the host `host_id`: a saved host keeps it
  // as its pin (hosts.update); an unsaved one keeps it by the target's name and port
  // (known_certificates.hpp), so the next unsaved open of that target is not asked again. A
  // failure is dropped: the person is asked again next time.
  boost::asio::awaitable<void> remember_rdp_certificate(std::string host_id, std::string sha256, bool is_gateway);
  // The remembered certificates of unsaved targets, in the data directory.
  RdpKnownCertificates& known_certificates();
  // Ends the helper; the session stays, disconnected, in its pane. Never fails.
  boost::asio::awaitable<void> disconnect_rdp_session(std::uint32_t session_id);

  // Whether a view must ask for a password before it reopens, splits or duplicates an RDP session.
  bool requires_interactive_rdp_password_prompt(std::optional<std::uint32_t> session_id, const HostItem& host) const;

  // The manager's state report merged into the session's record (public for tests).
  void apply_state_update(std::uint32_t session_id, const RdpSessionStateUpdate& update);

 private:
  struct Settled {
    bool wanted = false;
    bool connected = false;  // the open succeeded for a wanted, current attempt
  };
  boost::asio::awaitable<void> ensure_daemon_link_for_rdp();
  SessionInfo make_placeholder(std::uint32_t id, const HostItem& host, std::optional<std::string> badge) const;
  boost::asio::awaitable<Settled> run_open(RdpOpenRequest request, std::function<bool()> wanted,
                                           std::function<void()> dropped);
  AppStore& store_;
  Subscription prompts_subscription_;
  std::unique_ptr<RdpKnownCertificates> known_;
};

}  // namespace quarrin::app

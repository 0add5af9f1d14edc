#pragma once
// The hub (Sorvane) settings section behind its widgets: its drafts, busy flags, probe result and
// feedback line, every action in its two halves (the guard and start on the click, the store call
// and its texts in a task), the texts of the probe banner, the access-key badge, the pool rows,
// the discovery rule, the active row and the redacted preview of the import link. The access key
// lives in wiping storage from its field to the store's import, is emptied when an import starts,
// and never reaches a feedback line, a toast, the preview or a log. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quarrin/app/records/peer_models.hpp"
#include "quarrin/app/support/published.hpp"
#include "quarrin/base/secret.hpp"

namespace quarrin::app {

class AppStore;
class LanguageStore;
class ToastPresenter;

// What the section asks of the store (the application's is over PeerHub and AppStore; tests use
// a fake). Each call may throw; the message of what it throws is shown as the reason.
class HubOperations {
 public:
  virtual ~HubOperations() = default;
  virtual const peer::BrisleP2pStatus& status() const = 0;
  virtual boost::asio::awaitable<void> refresh_status() = 0;
  virtual boost::asio::awaitable<void> set_mode(peer::SorvaneMode mode) = 0;
  virtual boost::asio::awaitable<void> select_node(std::string id) = 0;
  virtual boost::asio::awaitable<peer::SorvaneProbeResult> probe(std::string id, std::uint64_t timeout_ms) = 0;
  virtual boost::asio::awaitable<peer::BrisleP2pNodeConfig> import_node(std::string uri,
                                                                        std::optional<std::string> name,
                                                                        std::optional<SecretString> access_key) = 0;
  virtual boost::asio::awaitable<peer::BrisleLocalBootstrapDetection> detect_local(bool import_if_found) = 0;
  virtual boost::asio::awaitable<void> clear_node(std::optional<std::string> id) = 0;
  virtual boost::asio::awaitable<void> disconnect_pool(std::optional<std::string> pool_key) = 0;
  // Whether the keyring holds a non-blank password, passcode or access key under `ref`; read off
  // the main thread, a failure counting as absent.
  virtual boost::asio::awaitable<bool> keyring_holds_secret(std::string ref) = 0;
};

// Over the store's hub operations and its keyring; failures carry the store's description.
std::unique_ptr<HubOperations> make_store_hub_operations(AppStore& store);

enum class AccessKeyBadge : std::uint8_t { None, KeyringProtected, MissingInKeyring };

class HubSettingsModel {
 public:
  static constexpr std::uint64_t kProbeTimeoutMs = 3000;
  static constexpr std::string_view kAllPoolsKey = "__all__";

  // `spawn` starts a main-thread task (the widget ties it to itself).
  HubSettingsModel(HubOperations& ops, ToastPresenter& toasts, std::function<void(boost::asio::awaitable<void>)> spawn);

  // ---- state (read by the widgets; `changed` fires after every change) ----
  std::string import_uri_draft;
  std::string custom_node_name_draft;
  SecretString access_key_draft;
  std::optional<peer::BrisleLocalBootstrapDetection> local_bootstrap_detection;
  bool is_switching_mode = false;
  bool is_importing_uri = false;
  bool is_importing_local = false;
  bool is_clearing_node = false;
  bool is_clear_all_confirm_presented = false;
  std::optional<std::string> probing_node_id;
  std::optional<peer::SorvaneProbeResult> last_probe_result;
  std::optional<std::string> disconnecting_pool_key;
  std::optional<std::string> feedback_message;
  bool feedback_is_error = false;
  bool active_node_keyring_present = false;
  Signal<> changed;

  // ---- actions ----
  void switch_hub_mode(peer::SorvaneMode mode);
  void select_custom_node(std::string id);
  void probe_hub(std::string node_id);
  void import_node_from_uri();
  // Every change of the link field and a paste: an access key in the link moves to its own field.
  // Returns whether the link text was changed (the field then takes `import_uri_draft`).
  bool apply_sanitized_import_uri_draft(std::string_view raw);
  void import_from_local_bootstrap();
  void clear_node(std::optional<std::string> id);
  void disconnect_pool(std::optional<std::string> pool_key);
  // When the section comes on screen: the status, the key state, then a detection without import.
  void refresh_on_show();
  // The answer of the check started last wins: an earlier check's late answer is dropped.
  boost::asio::awaitable<void> refresh_active_node_keyring_status();
  void start_keyring_refresh();

  // ---- derived values ----
  const peer::BrisleP2pStatus& status() const { return ops_.status(); }
  std::optional<peer::BrisleP2pNodeConfig> active_node() const;
  bool is_active_row(const peer::BrisleP2pNodeConfig& node) const;
  bool should_show_local_discovery_banner() const;
  std::optional<std::string> redacted_preview() const;
  AccessKeyBadge access_key_badge(const peer::BrisleP2pNodeConfig& node) const;

 private:
  void notify() { changed.notify(); }
  std::string probe_display_name(std::string_view id) const;

  HubOperations& ops_;
  ToastPresenter& toasts_;
  std::function<void(boost::asio::awaitable<void>)> spawn_;
  std::uint64_t keyring_generation_ = 0;
};

// ---- the effective hub card and the sheet's header badge ----

// The built-in hub's host, used for its default addresses when the daemon names no node.
inline constexpr std::string_view kBuiltinHubHost = "hub.quarrin.dev";

struct EffectiveHubCard {
  enum class Form : std::uint8_t { BuiltIn, SelfHosted, MissingNode, DirectOnly };
  Form form = Form::BuiltIn;
  std::string probe_id;  // the built-in hub's id or the node's
  std::string title;
  std::string signal;  // "—" when blank
  std::string relay;
  std::string pubkey;  // shortened; "—" when blank
  std::optional<std::string> wss;
  std::optional<peer::BrisleP2pNodeConfig> node;  // self-hosted: for its access-key badge
  bool manifest_verified = false;
  bool configured = true;  // built-in: false when this build has no key for it
};
EffectiveHubCard effective_hub_card(const peer::BrisleP2pStatus& status, const LanguageStore& l);

enum class HubBadgeTone : std::uint8_t { Bright, Amber, Muted };
struct HubHeaderBadge {
  std::string text;
  HubBadgeTone tone = HubBadgeTone::Bright;
};
// "BUILT-IN READY", "BUILT-IN · NOT CONFIGURED", "SELF-HOSTED", "SELF-HOSTED · NOT CONFIGURED",
// "DIRECT ONLY".
HubHeaderBadge hub_header_badge(const peer::BrisleP2pStatus& status, const LanguageStore& l);

// ---- texts ----

// "Node "<name>" reachable: 12.3 ms · v1.2 · Managed · eu · Relay cap 100 Mbps · WS443", or
// "Node "<name>" unreachable: <reason>" ("Timed out" without one).
std::string probe_banner_text(const peer::SorvaneProbeResult& result, const LanguageStore& l);
std::string access_key_badge_text(AccessKeyBadge badge, const LanguageStore& l);
// The keyring reference of a node: its own when not blank, else "brisle-p2p:<id>".
std::string node_keychain_ref(const peer::BrisleP2pNodeConfig& node);
// A pooled link's row: the peer's name ("Brisle Peer" when blank) and "1 stream" / "<n> streams".
std::string pool_peer_name(const peer::BrislePoolEntry& entry, const LanguageStore& l);
std::string pool_streams_text(std::uint64_t streams, const LanguageStore& l);

}  // namespace quarrin::app

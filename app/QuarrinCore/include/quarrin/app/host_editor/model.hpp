#pragma once
// The host editor without its widgets: the fields of one sheet (a new host, a new host behind a
// saved peer desktop, or a saved host), how they are filled from a saved host and its `extra`,
// whether Save is allowed, the protocol guard and the protocol switch, the lists of jump hosts
// and peer bastions, and the whole save: the record, the `extra` merge and the secret merged
// with what the keyring holds.
//
// Nothing typed is checked or stored while editing; the save does that. Secrets typed into the
// sheet are drafts held in wiping storage, never loaded from the keyring; an empty draft never
// clears a stored secret. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarrin/app/keyring/credential.hpp"
#include "quarrin/app/records/rdp_config.hpp"
#include "quarrin/app/records/records.hpp"
#include "quarrin/app/records/terminal_theme.hpp"
#include "quarrin/app/workspace/sheet_targets.hpp"
#include "quarrin/base/secret.hpp"

class QObject;

namespace quarrin::app {

class AppStore;
class LanguageStore;
class ToastPresenter;
class WorkspaceUIState;

// Opens the host editor: on the saved host with this id (nothing happens when the store has no
// such host), or on a new host in the folder (none: the top level) when no id is given. The one
// entry point of every "New Host" and "Edit Host..." action.
void open_host_editor(WorkspaceUIState& ui, const AppStore& store, std::optional<std::string> host_id,
                      std::optional<std::string> folder_id = std::nullopt);

namespace host_editor {

inline constexpr std::string_view kThemeExtraKey = "terminal_theme_id";
inline constexpr std::string_view kBrisleExtraKey = "brisle";
inline constexpr std::string_view kDefaultKeyPath = "~/.ssh/id_ed25519";
inline constexpr std::uint16_t kBrisleDefaultPort = 28418;
// The SSH engine's keep-alive: 0 runs its default, anything else is held to 5...120 s.
inline constexpr int kKeepaliveEngineDefault = 15;
inline constexpr int kKeepaliveMax = 120;
inline constexpr int kKeepaliveStep = 10;

enum class BrisleProxySubMode : std::uint8_t { SavedHost, DeviceId };

// The terminal themes the editor may offer. Without one the sheet offers only the global
// default and never touches a host's stored theme id (an id it cannot resolve would be lost).
class ThemeSource {
 public:
  virtual ~ThemeSource() = default;
  // A built-in or custom theme with exactly this id.
  virtual std::optional<TerminalTheme> theme(std::string_view id) const = 0;
  virtual TerminalTheme global_theme() const = 0;
  virtual std::vector<TerminalTheme> custom_themes() const = 0;
  virtual std::vector<TerminalTheme> built_in_themes() const = 0;
  // The session follows its host's theme (or the global one) again.
  virtual void clear_session_override(std::uint32_t session_id) = 0;
};

// The sheet's state. Field names follow what the sections bind.
struct Fields {
  // general
  HostProtocol host_protocol = HostProtocol::Ssh;
  std::string name;
  std::string hostname;
  std::string port_text = "22";
  std::string username = "root";
  std::optional<std::string> folder_id;
  HostEnv env = HostEnv::Dev;
  std::string tags_text;
  std::optional<std::string> selected_theme_id;
  std::optional<std::string> initial_saved_theme_id;
  JsonValue existing_extra = JsonValue::object();

  // SSH authentication (the password draft also serves RDP)
  AuthType auth_type = AuthType::Agent;
  SecretString password_draft;
  std::string key_path = std::string(kDefaultKeyPath);
  SecretString managed_private_key_pem;
  SecretString passphrase_draft;
  std::optional<std::string> existing_keychain_ref;

  // peer-desktop target
  BrisleTargetKind brisle_target_kind = BrisleTargetKind::DeviceId;
  std::string brisle_device_id_text;
  std::string brisle_direct_addr_text;
  SecretString brisle_passcode_draft;
  BrisleShellKind brisle_preferred_shell = BrisleShellKind::Auto;
  std::string brisle_pinned_fingerprint;
  bool brisle_request_trust_pair = true;
  std::string brisle_hub_node_id;
  BrisleHostConfig base_brisle_config{};

  // peer-desktop bastion of an SSH or RDP host
  BrisleProxySubMode brisle_proxy_sub_mode = BrisleProxySubMode::SavedHost;
  std::string brisle_proxy_host_id;
  std::string brisle_proxy_device_id_text;
  SecretString brisle_proxy_passcode_draft;

  // RDP; `rdp_base` is the stored configuration, whose settings the sheet does not show are kept
  RdpConfig rdp_base{};
  std::string rdp_domain;
  RdpResolutionMode rdp_resolution_mode = RdpResolutionMode::DynamicFit;
  std::int64_t rdp_fixed_width = 1440, rdp_fixed_height = 900;
  std::int64_t rdp_custom_width = 1440, rdp_custom_height = 900;
  std::int64_t rdp_scale_percent = 100;
  RdpSecurityMode rdp_security_mode = RdpSecurityMode::Auto;
  bool rdp_ignore_cert = false;
  std::optional<std::string> rdp_trusted_cert_sha256;
  bool rdp_enable_gfx = true;
  bool rdp_enable_clipboard = true;
  bool rdp_enable_audio = false;
  RdpKeyboardMapping rdp_keyboard_mapping = RdpKeyboardMapping::SuperAsControl;
  std::string rdp_shared_folder_path;
  std::string rdp_gateway_hostname;
  std::string rdp_gateway_port_text = "443";
  std::string rdp_gateway_username;
  std::string rdp_gateway_domain;
  SecretString rdp_gateway_password_draft;
  std::optional<std::string> rdp_trusted_gateway_cert_sha256;
  bool is_gateway_expanded = false;

  // network and crypto
  std::optional<std::string> jump_host_id;
  ProxyType proxy_type = ProxyType::None;
  std::string proxy_addr;
  CryptoProfile crypto_profile = CryptoProfile::Modern;
  int keepalive_sec = 30;

  // MCP
  bool mcp_enabled = false;
  McpPolicyOverride mcp_policy_override = McpPolicyOverride::Standard;
  bool use_policy_override = false;

  // sheet control
  bool is_saving = false;
  std::optional<std::string> error_message;
};

// What a save sends to the keyring's fields, before the stored secret is merged in.
struct SecretInputs {
  SecretString password;
  SecretString gateway_password;
  SecretString passphrase;
  SecretString private_key_pem;  // trimmed
  SecretString passcode;
};

// The synchronous half of a save: the record and the secret inputs, or the message of the first
// failed check.
struct SavePlan {
  UpsertHostInput input;
  SecretInputs secrets;
  AuthType auth_type = AuthType::Agent;  // of the record
  bool theme_changed = false;
};

// Whether any draft that counts for this host's method was typed.
bool secret_counts(const SavePlan& plan);
// The secret written: each field the typed draft where it counts and was typed, else the stored
// field; `access_key_hex` never.
CredentialSecret merge_secret(const SavePlan& plan, const std::optional<CredentialSecret>& stored);

// Tags from their typed text: split at commas, trimmed, empty entries dropped, order and repeats kept.
std::vector<std::string> parse_tags(std::string_view text);
// A port typed as 1...65535 (blanks around it ignored).
std::optional<std::uint16_t> parse_port(std::string_view text);

// The keep-alive stepper shows what the SSH engine runs: 0 is its default, 120 its maximum.
std::string keepalive_label(int seconds, const LanguageStore& language);
int step_keepalive(int seconds, int steps);

// What the managed-key area shows of the text it holds: never the key itself.
struct KeySummary {
  bool is_private_key = false;
  std::string type;         // "ssh-ed25519", "RSA (PEM)", ...
  std::string fingerprint;  // "SHA256:..." when the public half can be read without a passphrase
  bool encrypted = false;
};
KeySummary describe_private_key(std::string_view text);

class HostEditorModel {
 public:
  HostEditorModel(AppStore& store, HostEditorMode mode, ToastPresenter* toasts, LanguageStore& language,
                  ThemeSource* themes = nullptr);
  ~HostEditorModel();
  HostEditorModel(const HostEditorModel&) = delete;
  HostEditorModel& operator=(const HostEditorModel&) = delete;

  Fields f;

  // Told after the model itself changed fields (a switch, a reaction, a save's progress).
  std::function<void()> on_changed;
  // Told once a save succeeded: the sheet closes.
  std::function<void()> on_dismiss;

  const HostEditorMode& mode() const noexcept { return mode_; }
  bool is_editing() const noexcept;
  // The host of the edit mode.
  const HostItem* edited_host() const noexcept;
  ThemeSource* themes() const noexcept { return themes_; }

  // Fills the fields from the mode (every appearance of the sheet); `did_populate` turns true on
  // the next turn of the main loop.
  void populate();
  bool did_populate() const noexcept { return did_populate_; }
  // The appear action: population, and a refresh of the peer-desktop status not waited for.
  void appear();

  // The protocol picker and the proxy picker: the change, with the switch or reaction after
  // population.
  void set_protocol(HostProtocol protocol);
  void set_proxy_type(ProxyType type);
  void handle_protocol_switch(HostProtocol to);
  // The two device-id fields as typed: a text that reads as a nine-digit id is shown grouped.
  void set_device_id_text(std::string text);
  void set_proxy_device_id_text(std::string text);
  // The preset menu of the fixed resolution; once populated, the chosen size is also the one saved
  // for the other resolution modes.
  void set_fixed_preset(std::int64_t width, std::int64_t height);

  bool is_valid() const;
  std::optional<std::string> protocol_switch_block_reason() const;
  int dependent_jump_host_count() const;
  int dependent_port_forward_count() const;
  int dependent_brisle_proxy_count() const;
  std::vector<HostItem> available_jump_hosts() const;
  std::vector<HostItem> available_brisle_bastions() const;

  std::string header_title() const;
  std::string save_title() const;
  // The secret-in-keyring badge and the keep-existing placeholders.
  bool has_stored_secret() const;

  // The checks and the record of a save, without side effects.
  std::variant<SavePlan, std::string> plan_save() const;
  // Save pressed: the checks, then (when they pass) the save task. Does nothing while a save runs
  // or while the fields are not valid.
  void save();
  // Clears every secret draft (the sheet closes).
  void clear_drafts();

 private:
  void apply_brisle_config(const BrisleHostConfig& config, const HostItem* host);
  void apply_rdp_config(const RdpConfig& config);
  void populate_brisle_proxy_fields(std::string_view address, bool is_brisle_proxy);
  void changed() const;

  AppStore& store_;
  HostEditorMode mode_;
  ToastPresenter* toasts_;
  LanguageStore& language_;
  ThemeSource* themes_;
  bool did_populate_ = false;
  std::unique_ptr<QObject> context_;
  std::shared_ptr<HostEditorModel*> self_;  // cleared on destruction; a save task outlives the sheet
};

}  // namespace host_editor
}  // namespace quarrin::app

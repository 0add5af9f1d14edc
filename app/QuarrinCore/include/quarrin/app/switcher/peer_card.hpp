#pragma once
// The quick switcher's peer card as data: the hub chosen for one connection (its readiness, chip
// label, menu and warning banner), the card body of each kind of typed target (what it shows, its
// fields and buttons), the four action-mode pills with the controls of the selected mode, and the
// shell picker. The widgets lay these out; every text is in the interface language of the given
// language store. Host names and addresses are carried as plain text.
#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/app/records/peer_models.hpp"
#include "quarrin/app/switcher/model.hpp"

namespace quarrin::app {
class LanguageStore;
}

namespace quarrin::app::switcher {

// The change key of the text's target (the switcher passes false for eight letters without a
// digit: more likely a word); none when the text names no peer.
std::optional<std::string> peer_target_signature(std::string_view text);

// ---- the hub of this connection -------------------------------------------------------------

// Whether a connection across networks can work with the hub that would be used: never while the
// global mode is direct only; the built-in hub always; "direct" never; a custom node while the
// status still lists it; without an override (or an empty one) the status's own readiness.
bool effective_quick_hub_ready(const peer::BrisleP2pStatus& status, const std::optional<std::string>& hub_override);
// "Built-in Sorvane", "Direct Only", "Self-Hosted: <name>", a stale node's raw id, or (no override)
// the status's hub name.
std::string effective_quick_hub_label(const LanguageStore& l, const peer::BrisleP2pStatus& status,
                                      const std::optional<std::string>& hub_override);
bool is_direct_only_quick_hub_state(const peer::BrisleP2pStatus& status,
                                    const std::optional<std::string>& hub_override);

struct HubMenuEntry {
  enum class Action { Divider, FollowGlobal, Choose, Manage };
  Action action = Action::Divider;
  std::string text{};
  std::string symbol{};  // "checkmark" on the current choice; none for "Manage Sorvane…"
  bool checked = false;
  std::string hub_id{};  // Choose: the override it sets
  friend bool operator==(const HubMenuEntry&, const HubMenuEntry&) = default;
};
// Follow global, the built-in hub, the custom nodes (when any), direct only, manage.
std::vector<HubMenuEntry> hub_menu(const LanguageStore& l, const peer::BrisleP2pStatus& status,
                                   const std::optional<std::string>& hub_override);

struct HubBanner {
  std::string symbol;  // "network-off" (direct only) or "alert-filled"
  std::string message;
  friend bool operator==(const HubBanner&, const HubBanner&) = default;
};
// None while the hub is ready.
std::optional<HubBanner> hub_banner(const LanguageStore& l, const peer::BrisleP2pStatus& status,
                                    const std::optional<std::string>& hub_override);

struct HubTexts {
  std::string override_caption;  // "Override hub for this connection"
  std::string switch_to_builtin;
  std::string configure;
};
HubTexts hub_texts(const LanguageStore& l);

// ---- card bodies ----------------------------------------------------------------------------

enum class CardKind { Code, Device, SshOverDevice, Direct };

struct CardField {
  FocusField focus = FocusField::QuickPasscode;
  std::string label{};  // the field's placeholder
  bool secure = false;
  int width = 0;  // 0: the room the row leaves
  friend bool operator==(const CardField&, const CardField&) = default;
};

// The header of a device id that belongs to a saved host.
struct SavedDeviceHeader {
  std::string name{};
  HostEnv env = HostEnv::Dev;
  std::string formatted_id{};  // "(123 456 789)"
  bool connected = false;      // the dot lit
  std::string button{};        // "One-Click Connect ↵" or "Connect Saved Asset"
  bool button_primary = true;
  friend bool operator==(const SavedDeviceHeader&, const SavedDeviceHeader&) = default;
};

struct CardBody {
  CardKind kind = CardKind::Code;
  bool hub_header = true;                    // the hub chip and its caption (all but direct addresses)
  std::string title{};                       // "8-Char Quick Code", "9-Digit Fixed Device ID", or the header line
  std::string chip{};                        // the target in its display form (code and device cards)
  std::string hint{};                        // the code card's "2FA Code + Temp Password · ↵ Launch"
  std::optional<std::string> save_toggle{};  // "Save to Assets": a device without a saved host
  std::optional<SavedDeviceHeader> saved{};
  std::vector<CardField> fields{};           // in row order
  std::optional<std::string> reuse_label{};  // the SSH card's stored passcode in use
  std::optional<std::string> button{};       // "Connect Now ↵", "Direct Terminal ↵"
  bool pills = false;
  bool mode_controls = false;
  bool shell_picker = false;  // the direct card's
  friend bool operator==(const CardBody&, const CardBody&) = default;
};
CardBody card_body(const LanguageStore& l, const peer::ClassifiedTarget& target, const PeerInputs& inputs,
                   const std::optional<HostItem>& saved_host, const std::set<std::string>& connected_host_ids);

// ---- action modes and the shell picker ------------------------------------------------------

struct ModePill {
  P2pActionMode mode = P2pActionMode::Pty;
  std::string icon{};
  std::string title{};
  std::string tooltip{};
  bool lit = false;
  friend bool operator==(const ModePill&, const ModePill&) = default;
};
// The four pills in mode order. On a saved device's card none is lit until one is chosen.
std::vector<ModePill> mode_pills(const LanguageStore& l, const PeerInputs& inputs, bool for_saved_host_override);

struct ModeField {
  FocusField focus = FocusField::SshUser;
  std::string caption{};      // shown above the field
  std::string placeholder{};  // the default it stands for
  bool secure = false;
  int width = 0;  // 0: flexible
  friend bool operator==(const ModeField&, const ModeField&) = default;
};

struct ModeControls {
  P2pActionMode mode = P2pActionMode::Pty;
  int spacing = 8;
  bool shell_picker = false;
  std::vector<ModeField> fields{};
  std::optional<std::string> button{};  // "Open Terminal ↵", "Tunnel Connect", "Screen Share ↵", "Connect Desktop"
  std::string button_icon{};
  std::optional<std::string> hint{};           // Screen Sharing on a device
  std::optional<std::string> notice{};         // Screen Sharing on a one-time code
  std::optional<std::string> notice_button{};  // "Use Terminal"
  friend bool operator==(const ModeControls&, const ModeControls&) = default;
};
ModeControls mode_controls(const LanguageStore& l, P2pActionMode mode, bool is_device_id, bool has_saved_host);

// The seven shells offered, whatever the peer's system ("sh" and "powershell" are not).
inline constexpr std::array<BrisleShellKind, 7> kShellPicker{
    BrisleShellKind::Auto, BrisleShellKind::Zsh, BrisleShellKind::Bash, BrisleShellKind::Fish,
    BrisleShellKind::Pwsh, BrisleShellKind::Cmd, BrisleShellKind::Wsl};
// "Auto", else the kind's wire name ("zsh", "pwsh", ...).
std::string shell_chip_text(BrisleShellKind kind);
inline constexpr std::string_view kShellCaption = "Shell:";

}  // namespace quarrin::app::switcher

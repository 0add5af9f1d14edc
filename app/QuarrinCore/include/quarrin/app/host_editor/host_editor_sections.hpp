#pragma once
// What the host editor's RDP and peer-desktop sections decide without widgets: the device-id
// grouping as typed, the advice lines of the peer-desktop target, the hub notice, the hub node
// picker's entries and warnings, the resolution presets and scale lists of the RDP display, the
// RD Gateway group's label, and the texts of the RDP and peer-desktop menus.
//
// The advice lines are advice only: they never block typing or saving (the save has its own
// checks and messages). Texts come in the language the store holds at the call.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/app/host_editor/model.hpp"
#include "quarrin/app/records/peer_models.hpp"
#include "quarrin/app/records/records.hpp"

namespace quarrin::app {

class LanguageStore;

namespace host_editor {

using peer::BrisleP2pNodeConfig;
using peer::BrisleP2pStatus;

// ---- peer-desktop target ------------------------------------------------------------------------

// The text a device-id field shows after this edit: the grouped form ("123 456 789") when the
// text reads as a nine-digit id in any accepted form, else none (the text stays as typed).
std::optional<std::string> regrouped_device_id(std::string_view typed);

// The three advice lines under the peer-desktop target's fields; none: no line. A blank device
// id or direct address shows none (the save names what is missing).
std::optional<std::string> device_id_warning(std::string_view text, const LanguageStore& language);
std::optional<std::string> direct_address_warning(std::string_view text, const LanguageStore& language);
std::optional<std::string> fingerprint_warning(std::string_view text, const LanguageStore& language);

// The hub notice beside the device-id field: a device-id target following the global hub
// setting while that setting cannot cross networks.
bool shows_hub_notice(const Fields& f, const BrisleP2pStatus& status);
// Between closing the sheet and presenting the hub settings.
inline constexpr std::chrono::milliseconds kHubSettingsDelay{120};

// The default-shell picker: auto, the Unix shells, the Windows shells; none marks a divider.
std::vector<std::optional<BrisleShellKind>> shell_menu();
std::string shell_title(BrisleShellKind shell, const LanguageStore& language);

// The bastion card's hint, naming the port of the host's protocol.
std::string bastion_hint(HostProtocol protocol, const LanguageStore& language);

// ---- hub node picker ----------------------------------------------------------------------------

// The host names a self-hosted node the status does not list (with no nodes listed, every
// self-hosted id counts as deleted).
bool is_orphaned_sorvane_node_id(const Fields& f, const BrisleP2pStatus& status);
// Direct only chosen while the peer is reached by device id (the target's, or the bastion's).
bool is_direct_only_on_device_id_target(const Fields& f);

struct HubNodeEntry {
  std::string text;
  std::string value;  // what choosing it stores in `brisle_hub_node_id`
  bool divider_before = false;
  friend bool operator==(const HubNodeEntry&, const HubNodeEntry&) = default;
};
// Follow Global, the built-in hub, the deleted node (while orphaned), the custom nodes in the
// status's order, Direct Only.
std::vector<HubNodeEntry> hub_node_entries(const Fields& f, const BrisleP2pStatus& status,
                                           const LanguageStore& language);
// At most one line: the orphan warning first, else the direct-only one.
std::optional<std::string> hub_node_warning(const Fields& f, const BrisleP2pStatus& status,
                                            const LanguageStore& language);

// ---- RDP display and session --------------------------------------------------------------------

struct ResolutionPreset {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::string id() const;  // "1920x1080"
  friend bool operator==(const ResolutionPreset&, const ResolutionPreset&) = default;
};
inline constexpr std::array<ResolutionPreset, 5> kStandardPresets{
    {{1280, 800}, {1440, 900}, {1920, 1080}, {2560, 1440}, {3840, 2160}}};
inline constexpr std::array<std::int64_t, 4> kStandardScalePercents{100, 125, 150, 200};

// The standard presets, then the current one when it is none of them.
std::vector<ResolutionPreset> available_resolution_presets(const ResolutionPreset& current);
// "1920 × 1080", a non-standard size with " (Custom)".
std::string preset_label(const ResolutionPreset& preset, const LanguageStore& language);
// The standard percents, with the current one sorted in when it is none of them.
std::vector<std::int64_t> available_scale_percents(std::int64_t current);
std::string scale_label(std::int64_t percent);  // "125%"

std::string resolution_mode_label(RdpResolutionMode mode, const LanguageStore& language);
std::string security_mode_label(RdpSecurityMode mode, const LanguageStore& language);
std::string keyboard_mapping_label(RdpKeyboardMapping mapping, const LanguageStore& language);
std::string keyboard_mapping_note(RdpKeyboardMapping mapping, const LanguageStore& language);

// The collapsed RD Gateway group's label: the gateway host as typed (when it is not blank) and
// whether a gateway certificate is pinned.
struct GatewayLabel {
  std::optional<std::string> host;
  bool sealed = false;
  friend bool operator==(const GatewayLabel&, const GatewayLabel&) = default;
};
GatewayLabel gateway_label(const Fields& f);

// Where the shared-folder panel starts: the typed path trimmed, a leading "~" expanded; none for
// a blank path (the panel's own default).
std::optional<std::string> shared_folder_start(std::string_view typed);

}  // namespace host_editor
}  // namespace quarrin::app

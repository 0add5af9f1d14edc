#pragma once
// What the workspace derives from the store at each redraw: which sessions count as RDP or
// remote, which session a tab's SFTP panel works on, the offline banner's message, the notices of
// approvals that cannot come to this window, the security strip's text, the drawers' scope, and
// the sync button's look. Pure functions of store values, so every rule is tested without a window.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/app/records/records.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/store/connection.hpp"
#include "quarrin/app/store/store_records.hpp"

namespace quarrin::app::workspace_rules {

using Sessions = std::map<std::uint32_t, SessionInfo>;
using HostsById = std::map<std::string, HostItem>;

// An id in the RDP range, or a known session whose protocol is RDP.
bool is_rdp_session(const Sessions& sessions, std::optional<std::uint32_t> id);
// Every session of the tab is RDP (an unknown id outside the RDP range makes it false); false for
// no tab or a tab without sessions.
bool tab_is_rdp_only(const Sessions& sessions, const std::optional<TerminalTab>& tab);
// Some session of the tab is neither RDP nor a local shell (peer, pending and failed sessions
// count).
bool tab_has_remote_ssh(const Sessions& sessions, const std::optional<TerminalTab>& tab);
// Some tab shows a session outside the local-shell range.
bool has_remote_tabs(const std::vector<TerminalTab>& tabs);
// The active pane's session when it is remote and not RDP; else the first such session of the
// tab in pane order; else none.
std::optional<std::uint32_t> resolved_sftp_session_id(const Sessions& sessions, const TerminalTab& tab);

// The offline banner's message, or none while the daemon is (being) reached, or when the window
// never saw it anything but disconnected and no tab needs it. A link cut while its daemon may
// still run is told as that (with the daemon's pid and what the window does about it), also while
// the window connects again (until it is attached and loaded), never as an offline engine.
std::optional<std::string> offline_banner_message(const CoreConnectionStatus& status,
                                                  const std::optional<std::string>& last_error,
                                                  const std::optional<StoreConnection::LinkCut>& cut,
                                                  bool did_see_non_disconnected, bool has_remote_tabs,
                                                  const LanguageStore& language);

// The daemon's live sessions (SSH and peer terminals), which a restart of the daemon ends.
std::size_t daemon_session_count(const Sessions& sessions);
// The notice of a daemon that will not send this window its approvals: who it is, why, and what
// its restart ends; then the restart button's label. The button is off while a restart runs.
struct ApprovalsElsewhereNotice {
  std::string message;
  std::string button;
  bool button_enabled = true;
  bool button_shown = true;  // a restart of the background service would not help: not offered
};
// `refused`: a program Quarrin refused as the application; when it is the one that holds the place
// now, the notice says it was refused before (the refusal's own strip then gives way to it).
ApprovalsElsewhereNotice approvals_elsewhere_notice(
    const StoreConnection::ApprovalsElsewhere& elsewhere, std::size_t sessions, const LanguageStore& language,
    const std::optional<StoreConnection::RefusedClaim>& refused = std::nullopt);
// The refused program holds the place now (named by the notice of approvals elsewhere).
bool refused_program_holds_the_place(const std::optional<StoreConnection::RefusedClaim>& refused,
                                     const std::optional<StoreConnection::ApprovalsElsewhere>& elsewhere);
// The strip of another program and this window's approvals: one that took them while the window
// was away outweighs those that only tried; none for a refused one that holds the place now.
std::optional<std::string> place_strip_text(const std::optional<StoreConnection::Takeover>& takeover,
                                            const std::optional<StoreConnection::RefusedClaim>& refused,
                                            const std::optional<StoreConnection::ApprovalsElsewhere>& elsewhere,
                                            const LanguageStore& language);
// The strip of the quarrin-cores other than this window's own that served its data folder, or wrote
// its audit log, while it ran: who, from when to when, what they recorded and approved. Empty for
// none.
std::string other_services_message(const std::vector<StoreConnection::OtherService>& services,
                                   const LanguageStore& language);
// The notice of a window that was started with the dynamic loader told to load code into it
// (`injections`: "LD_PRELOAD=...", "LD_AUDIT=..."); empty when it was not.
std::string loader_injection_notice(const std::vector<std::string>& injections, const LanguageStore& language);
// "Quarrin refused another program (pid <n>, <executable>) that tried to take this window's approvals",
// with the number of attempts when there were several.
std::string refused_claim_message(const StoreConnection::RefusedClaim& claim, const LanguageStore& language);
// Another program that held this window's place while the window was away: who, from when to when
// (local time), and how many others did.
std::string takeover_message(const StoreConnection::Takeover& takeover, const LanguageStore& language);

// A command for display, its secrets masked by the secret redactor (the one AI clients' text
// goes through).
std::string redact_command_for_display(std::string_view command);
// "Blocked by Policy (<client> on <host>): <command>", the command redacted.
std::string security_alert_text(const PolicyAlertEvent& alert, const LanguageStore& language);

// The drawers' scope. The theme drawer's session: the active pane's, unless it is RDP (by range
// or by record); also when the store does not know it yet.
std::optional<std::uint32_t> theme_drawer_session_id(const Sessions& sessions,
                                                     const std::optional<TerminalTab>& active);
// Its saved host: none for an unknown, local or RDP session or a host that is gone.
std::optional<HostItem> theme_drawer_host(const Sessions& sessions, const HostsById& hosts,
                                          const std::optional<TerminalTab>& active);
// The port-forward drawer's host: as above, and only for SSH and peer-desktop hosts.
std::optional<std::string> port_forward_drawer_host_id(const Sessions& sessions, const HostsById& hosts,
                                                       const std::optional<TerminalTab>& active);

// ---- the sync button ---------------------------------------------------------------------------------

struct SyncRuntimeState {
  enum class Kind : std::uint8_t { Synced, Unavailable, Error, Idle, Syncing };
  Kind kind = Kind::Idle;
  std::string detail{};  // the transport (synced), the reason (unavailable), the message (error)
};

enum class BrandColour : std::uint8_t { LuminousCursor, WarnAmber, MutedText, ProdCrimson, SeaGlassTeal };

struct SyncButtonLook {
  bool highlighted = false;
  std::string icon{};  // an icon id of the window ("sync", "sync-off", "sync-error")
  bool spinner = false;
  BrandColour icon_colour = BrandColour::MutedText;
  std::optional<BrandColour> badge_dot{};
  std::string tooltip{};

  friend bool operator==(const SyncButtonLook&, const SyncButtonLook&) = default;
};

SyncButtonLook sync_button_look(const SyncRuntimeState& state, bool sync_enabled, bool is_presented,
                                const LanguageStore& language);

}  // namespace quarrin::app::workspace_rules

#pragma once
// What each row of the sidebar shows, as plain data the view draws: a host row's status mark,
// protocol icon, address subtitle and title-line badges; the local terminal card's texts and
// trailing mark; the folder row's and host row's indentation; the footer's tunnels button in its
// four looks; and the texts a screen reader hears.
//
// Host names, addresses and tags come from imports, sync and outside launches: the view shows
// every text here as plain text, never as markup.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/app/records/records.hpp"

namespace quarrin::app {
class LanguageStore;
class PeerTargetClassifier;
}  // namespace quarrin::app

namespace quarrin::app::sidebar {

// ---- names ---------------------------------------------------------------------------------------

// A folder's or host's name, or an address, as a row draws it: every character that draws nothing
// or changes how the text around it is drawn (ESC, a line feed, a zero-width or direction mark)
// written out as its code ("\u200B"), so that a name from sync, an import or a link is drawn on
// its row as what it is.
std::string shown_text(std::string_view text);

// ---- host row ----------------------------------------------------------------------------------

// First match wins: connecting (a spinner), connected, failed, idle.
enum class StatusMark : std::uint8_t { Connecting, Connected, Error, Idle };
StatusMark status_mark(bool connected, bool connecting, bool error) noexcept;

// RDP hosts show a desktop, peer-desktop hosts a bolt; SSH hosts none.
enum class ProtocolIcon : std::uint8_t { None, Desktop, Bolt };
ProtocolIcon protocol_icon(const HostItem& host) noexcept;

// "user@host", ":port" added when the port is not the protocol's default (22, RDP 3389); the at
// sign stays for an empty user. A peer-desktop host: its address or device id and its shell. As
// shown_text draws it.
std::string address_subtitle(const HostItem& host, const PeerTargetClassifier& classifier);

// A peer-desktop host's subtitle: its direct address (else host name and port unless 28418), or
// "ID " and its formatted device id; then " · " and its preferred shell's title.
std::string peer_host_subtitle(const HostItem& host, const PeerTargetClassifier& classifier);

// The items after the host's name, in order.
enum class TitleBadge : std::uint8_t {
  Route,           // reached through a peer-desktop device
  Tunnel,          // an active port forward
  Mcp,             // open to AI agents
  Legacy,          // "LEG": the legacy crypto profile
  Rdp,             // "RDP"
  BrisleProtocol,  // a peer-desktop host
};
std::vector<TitleBadge> title_badges(const HostItem& host, bool tunnel_active);

inline int host_row_leading_padding(int indent_level) noexcept { return 8 + 14 * indent_level; }
inline int folder_row_leading_padding(int depth) noexcept { return 6 + 14 * depth; }

// The status as a screen reader hears it: "Connecting", "Connected", "Connection failed", "".
std::string status_description(const LanguageStore& language, StatusMark mark);
// The row's description: the subtitle, then the status when there is one.
std::string host_accessible_description(const LanguageStore& language, const std::string& subtitle, StatusMark mark);

// ---- local terminal card -----------------------------------------------------------------------

// "<shell> · ~".
std::string local_card_subtitle(const std::string& shell_name);
// With local shells open, a pill with their count; otherwise the local environment's badge.
enum class LocalCardMark : std::uint8_t { CountPill, EnvBadge };
LocalCardMark local_card_mark(std::int64_t active_count) noexcept;

// ---- tunnels button of the footer --------------------------------------------------------------

enum class Tone : std::uint8_t { DeepNavyDark, DeepNavy, LuminousCursor, MutedText, FrostText };

struct TunnelsButtonLook {
  bool filled_icon = false;
  Tone icon = Tone::MutedText;
  Tone label = Tone::FrostText;
  bool pill = false;  // the count, shown from one active forward on
  Tone pill_text = Tone::DeepNavyDark;
  Tone pill_fill = Tone::LuminousCursor;
  Tone background = Tone::DeepNavy;
  double background_opacity = 0.85;
  friend bool operator==(const TunnelsButtonLook&, const TunnelsButtonLook&) = default;
};
TunnelsButtonLook tunnels_button_look(bool drawer_open, std::int64_t active_count) noexcept;

}  // namespace quarrin::app::sidebar

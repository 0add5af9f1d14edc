#pragma once
// The brand: a deep sea-blue ground, a teal accent, a bright cyan cursor colour and three signal
// colours (amber, crimson, blue), and the rules that colour and label a host's environment, a
// command's risk, an audit decision and a session's state. Plain data, so that view models and
// their tests use the same rules the badges draw with (the widgets are in
// quarrin/app/widgets/badges.hpp, the window's colour objects in quarrin/app/window/brand/brand.hpp).
#include <string>
#include <string_view>

#include "quarrin/app/brand/colour.hpp"
#include "quarrin/app/records/records.hpp"

namespace quarrin::app {
class LanguageStore;
}

namespace quarrin::app::palette {

inline constexpr std::string_view kDeepNavyHex = "#123747";
inline constexpr std::string_view kDeepNavyDarkHex = "#0E2D3B";
inline constexpr std::string_view kSeaGlassTealHex = "#26B8AB";
inline constexpr std::string_view kLuminousCursorHex = "#2ED3C4";
inline constexpr std::string_view kPorcelainWhiteHex = "#FFFFFF";
inline constexpr std::string_view kPorcelainSurfaceHex = "#EDF5F3";
inline constexpr std::string_view kWarnAmberHex = "#F59E0B";
inline constexpr std::string_view kProdCrimsonHex = "#EF4444";
inline constexpr std::string_view kLocalSlateHex = "#3B82F6";

inline constexpr RgbaComponents kDeepNavy{0x12, 0x37, 0x47};
inline constexpr RgbaComponents kDeepNavyDark{0x0E, 0x2D, 0x3B};
inline constexpr RgbaComponents kDeepNavyElevated{0x16, 0x43, 0x56};  // hovered and selected fills
inline constexpr RgbaComponents kSeaGlassTeal{0x26, 0xB8, 0xAB};
inline constexpr RgbaComponents kLuminousCursor{0x2E, 0xD3, 0xC4};
inline constexpr RgbaComponents kPorcelainWhite{0xFF, 0xFF, 0xFF};
inline constexpr RgbaComponents kPorcelainSurface{0xED, 0xF5, 0xF3};
inline constexpr RgbaComponents kWarnAmber{0xF5, 0x9E, 0x0B};
inline constexpr RgbaComponents kProdCrimson{0xEF, 0x44, 0x44};
inline constexpr RgbaComponents kLocalSlate{0x3B, 0x82, 0xF6};
inline constexpr RgbaComponents kFrostText{0xF2, 0xFA, 0xF9};
inline constexpr RgbaComponents kMutedText{0x93, 0xB4, 0xBE};
inline constexpr RgbaComponents kSubtleBorder{0x23, 0x4F, 0x61};
// Colours of one rule each, without a name of their own.
inline constexpr RgbaComponents kApprovedGreen{0x10, 0xB9, 0x81};
inline constexpr RgbaComponents kTimeoutGrey{0x94, 0xA3, 0xB8};
inline constexpr RgbaComponents kDisconnectedSlate{0x64, 0x74, 0x8B};
inline constexpr RgbaComponents kWhite{0xFF, 0xFF, 0xFF};

// ---- rules ---------------------------------------------------------------------------------------

RgbaComponents env_colour(HostEnv env) noexcept;
// "LOCAL", "DEV", "STG", "PROD": the same in both languages.
std::string_view env_label(HostEnv env) noexcept;
RgbaComponents risk_colour(RiskLevel level) noexcept;
std::string_view risk_label(RiskLevel level) noexcept;  // "L1", "L2", "L3"
RgbaComponents decision_colour(PolicyDecision decision) noexcept;
std::string decision_label(PolicyDecision decision, const LanguageStore& language);
RgbaComponents session_state_colour(SessionState state) noexcept;

// ---- badges --------------------------------------------------------------------------------------

// One single-line capsule or rounded-rectangle badge: its text never wraps or shortens.
struct BadgeLook {
  std::string text{};
  std::string_view symbol{};  // a brand symbol before the text, or none
  RgbaComponents foreground{};
  ToneColour fill{};
  ToneColour border{};
  double border_width = 0.75;
  double font_px = 10;
  double symbol_px = 0;
  double spacing = 3;
  bool rounded_font = false;  // the label's rounded design (stands in as a bold sans)
  bool monospaced = false;
  bool semibold = false;      // else bold
  double corner_radius = -1;  // below 0: a capsule
  double padding_x = 6, padding_y = 2;

  friend bool operator==(const BadgeLook&, const BadgeLook&) = default;
};

// Production alone carries the shield and white text on solid crimson; the others their colour on
// a 16 % tint.
BadgeLook env_badge_look(HostEnv env, bool compact);
// L3 alone is white on solid crimson.
BadgeLook risk_badge_look(RiskLevel level);
BadgeLook decision_badge_look(PolicyDecision decision, const LanguageStore& language);
// The peer-desktop marker "BR" (regular unless asked) and the peer-to-peer route "P2P" (compact
// unless asked).
BadgeLook brisle_protocol_badge_look(bool compact = false);
BadgeLook brisle_p2p_route_badge_look(bool compact = true);

// A session's state dot: always a square of size + 4.
struct SessionDotLook {
  double frame = 11;
  enum class Kind : std::uint8_t { Filled, HaloAndDot, RingAndDot } kind = Kind::Filled;
  ToneColour halo{};  // HaloAndDot: a disc of the frame's size; RingAndDot: the ring (1.5 wide)
  RgbaComponents dot{};
  double dot_diameter = 7;

  friend bool operator==(const SessionDotLook&, const SessionDotLook&) = default;
};
SessionDotLook session_dot_look(SessionState state, double size = 7);

}  // namespace quarrin::app::palette

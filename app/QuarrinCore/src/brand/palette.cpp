/*
 * Maps environments, risk levels, policy decisions and session states to colours and labels, then
 * combines these into look records for badges and status dots. Nothing is drawn here; the records
 * only describe text, symbol, colours, opacities and sizes. The look functions take their base
 * colour from the mapping functions, so a colour changed there reaches the matching badge or dot
 * as well.
 */
#include "quarrin/app/brand/palette.hpp"

#include <algorithm>

#include "quarrin/app/support/language.hpp"

namespace quarrin::app::palette {

// The switch has no default, which lets compilers warn when an enumerator is left out. The return
// after it serves values outside the enum, here with the Dev colour to match env_label.
RgbaComponents env_colour(HostEnv env) noexcept {
  switch (env) {
    case HostEnv::Local: return kLocalSlate;
    case HostEnv::Dev: return kSeaGlassTeal;
    case HostEnv::Stg: return kWarnAmber;
    case HostEnv::Prod: return kProdCrimson;
  }
  return kSeaGlassTeal;
}

// The view refers to a string literal, so it stays valid for the life of the program.
std::string_view env_label(HostEnv env) noexcept {
  switch (env) {
    case HostEnv::Local: return "LOCAL";
    case HostEnv::Dev: return "DEV";
    case HostEnv::Stg: return "STG";
    case HostEnv::Prod: return "PROD";
  }
  return "DEV";
}

// A value outside the enum gets the L3 colour, so an unknown risk is shown as the highest one;
// risk_label falls back the same way.
RgbaComponents risk_colour(RiskLevel level) noexcept {
  switch (level) {
    case RiskLevel::L1: return kSeaGlassTeal;
    case RiskLevel::L2: return kWarnAmber;
    case RiskLevel::L3: return kProdCrimson;
  }
  return kProdCrimson;
}

std::string_view risk_label(RiskLevel level) noexcept {
  switch (level) {
    case RiskLevel::L1: return "L1";
    case RiskLevel::L2: return "L2";
    case RiskLevel::L3: return "L3";
  }
  return "L3";
}

// User and policy refusals differ in colour: amber when the user denied, crimson for a hard
// denial. An unknown value looks like a timeout, in step with decision_label.
RgbaComponents decision_colour(PolicyDecision decision) noexcept {
  switch (decision) {
    case PolicyDecision::AutoAllow: return kSeaGlassTeal;
    case PolicyDecision::UserApproved: return kApprovedGreen;
    case PolicyDecision::UserDenied: return kWarnAmber;
    case PolicyDecision::HardDenied: return kProdCrimson;
    case PolicyDecision::Timeout: return kTimeoutGrey;
  }
  return kTimeoutGrey;
}

// Returns an owned string, unlike the other labels, because the text is chosen from the given
// language store at the time of the call. A label kept by the caller does not follow a later
// language change.
std::string decision_label(PolicyDecision decision, const LanguageStore& language) {
  switch (decision) {
    case PolicyDecision::AutoAllow: return language.t("Auto Allow", "自动放行");
    case PolicyDecision::UserApproved: return language.t("Approved", "已批准");
    case PolicyDecision::UserDenied: return language.t("Denied", "已拒绝");
    case PolicyDecision::HardDenied: return language.t("Hard Denied", "强制拒绝");
    case PolicyDecision::Timeout: return language.t("Timed Out", "已超时");
  }
  return language.t("Timed Out", "已超时");
}

// Connecting and reconnecting share amber, so colour alone does not tell them apart.
RgbaComponents session_state_colour(SessionState state) noexcept {
  switch (state) {
    case SessionState::Connected: return kSeaGlassTeal;
    case SessionState::Connecting:
    case SessionState::Reconnecting: return kWarnAmber;
    case SessionState::Disconnected: return kDisconnectedSlate;
    case SessionState::Error: return kProdCrimson;
  }
  return kDisconnectedSlate;
}

// Production stands out by more than colour: a shield, white text and a solid fill. The others put
// text in their own colour on a 16% tint of it, which is why the foreground has to switch together
// with the fill.
BadgeLook env_badge_look(HostEnv env, bool compact) {
  const bool prod = env == HostEnv::Prod;
  const RgbaComponents c = env_colour(env);
  BadgeLook look;
  look.text = std::string(env_label(env));
  if (prod) {
    look.symbol = "shield-filled";
    look.symbol_px = compact ? 8 : 9;
  }
  look.font_px = compact ? 9 : 10;
  look.rounded_font = true;
  look.foreground = prod ? kWhite : c;
  look.fill = {c, prod ? 1.0 : 0.16};
  look.border = {c, prod ? 0.9 : 0.45};
  look.padding_x = compact ? 5 : 6;
  look.padding_y = compact ? 1.5 : 2.5;
  return look;
}

// L3 follows the same rule as the production badge, white on a solid fill, but its border stays at
// half opacity like the other levels.
BadgeLook risk_badge_look(RiskLevel level) {
  const RgbaComponents c = risk_colour(level);
  const bool l3 = level == RiskLevel::L3;
  BadgeLook look;
  look.text = std::string(risk_label(level));
  look.monospaced = true;
  look.foreground = l3 ? kWhite : c;
  look.fill = {c, l3 ? 1.0 : 0.16};
  look.border = {c, 0.5};
  look.corner_radius = 5;
  return look;
}

// Every decision uses the same tinted style, so only the colour and the label set them apart.
BadgeLook decision_badge_look(PolicyDecision decision, const LanguageStore& language) {
  const RgbaComponents c = decision_colour(decision);
  BadgeLook look;
  look.text = decision_label(decision, language);
  look.semibold = true;
  look.foreground = c;
  look.fill = {c, 0.14};
  look.border = {c, 0.35};
  return look;
}

// Compact mode shrinks symbol, font and padding together; colours and border width stay the same.
BadgeLook brisle_protocol_badge_look(bool compact) {
  BadgeLook look;
  look.text = "BR";
  look.symbol = "peer-filled";
  look.symbol_px = compact ? 8.5 : 9.5;
  look.font_px = compact ? 8 : 9;
  look.rounded_font = true;
  look.foreground = kLuminousCursor;
  look.fill = {kSeaGlassTeal, 0.2};
  look.border = {kSeaGlassTeal, 0.5};
  look.border_width = 0.65;
  look.padding_x = compact ? 4.5 : 5.5;
  look.padding_y = compact ? 1 : 2;
  return look;
}

// Shares its font sizes and padding with the protocol badge, so the two match in height settings
// when given the same compact flag.
BadgeLook brisle_p2p_route_badge_look(bool compact) {
  BadgeLook look;
  look.text = "P2P";
  look.symbol = "route";
  look.symbol_px = compact ? 7.5 : 8.5;
  look.font_px = compact ? 8 : 9;
  look.monospaced = true;
  look.spacing = 2.5;
  look.foreground = kLuminousCursor;
  look.fill = {kSeaGlassTeal, 0.16};
  look.border = {kSeaGlassTeal, 0.45};
  look.border_width = 0.6;
  look.padding_x = compact ? 4.5 : 5.5;
  look.padding_y = compact ? 1 : 2;
  return look;
}

SessionDotLook session_dot_look(SessionState state, double size) {
  using K = SessionDotLook::Kind;
  SessionDotLook look;
  // The frame is 4 larger than the requested size in every state, so a change of state does not
  // shift the layout around the dot.
  look.frame = size + 4;
  look.dot = session_state_colour(state);
  look.dot_diameter = size;
  switch (state) {
    case SessionState::Connected:
      look.kind = K::HaloAndDot;
      look.halo = {kLuminousCursor, 0.22};
      break;
    case SessionState::Error:
      look.kind = K::HaloAndDot;
      look.halo = {kProdCrimson, 0.24};
      break;
    case SessionState::Connecting:
    case SessionState::Reconnecting:
      look.kind = K::RingAndDot;
      look.halo = {kWarnAmber, 0.45};
      // The dot shrinks to leave room for the ring, but not below 4: size 8 gives 6.5, while size
      // 5 would give 3.5 and is held at 4.
      look.dot_diameter = std::max(size - 1.5, 4.0);
      break;
    // No halo is set here, so that field keeps its default; the kind tells the reader which fields
    // matter.
    case SessionState::Disconnected: look.kind = K::Filled; break;
  }
  return look;
}

}  // namespace quarrin::app::palette

#pragma once
// What the Launch Guard sheet shows of the request at the head of the confirmation queue, and how
// it answers the operator, as plain data: the dialog draws these values and forwards its keys and
// buttons. The model decides nothing about the queue; it only turns a press into one of three
// answers (approve with or without trusting the host, deny, deny all).
//
// Everything that comes from the request (summary, target, reasons, caller, badge) is text to be
// shown as plain text, never markup. The model reads no secret field of a request.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quarrin/app/launch_input/launch_request.hpp"
#include "quarrin/app/support/language.hpp"

namespace quarrin::app::launch_guard {

// The palette roles the sheet uses; the dialog maps them to the brand colours.
enum class Tint : std::uint8_t { SeaGlassTeal, WarnAmber, ProdCrimson };

struct RiskPresentation {
  std::string title;                 // "LOW", "MEDIUM", "HIGH", "BLOCKED" (or the Chinese form)
  Tint colour = Tint::SeaGlassTeal;  // header tile, preview border, reasons box and icons
  std::string_view shield_icon;      // header icon (symbol name)
  bool solid_badge = false;          // white dot and text on a solid capsule; else a light capsule
  Tint approve_tint = Tint::SeaGlassTeal;
  std::string_view reason_icon;
  friend bool operator==(const RiskPresentation&, const RiskPresentation&) = default;
};
RiskPresentation risk_presentation(ExternalLaunchRisk risk, UiLanguage language = UiLanguage::English);

struct OriginBadge {
  std::string_view icon;
  std::string label;  // the sheet's own short form, not the origin's display name
  friend bool operator==(const OriginBadge&, const OriginBadge&) = default;
};
OriginBadge origin_badge(ExternalLaunchOrigin origin, UiLanguage language = UiLanguage::English);

// The destination row's icon for every payload but a local command.
std::string_view destination_icon(const ExternalLaunchRequest& request);

// "name (PID n)", "name", "PID n"; none without a caller or with an empty name.
std::optional<std::string> caller_label(const ExternalLaunchRequest& request);

// The host the trust box names (trimmed), when the box is offered: never for high or blocked
// risk, local commands, pending bastion links or peers addressed by a one-time code.
bool can_offer_domain_trust(const ExternalLaunchRequest& request);
std::optional<std::string> trust_host(const ExternalLaunchRequest& request);
std::string trust_tooltip(std::string_view host, UiLanguage language = UiLanguage::English);

// A local command's preview: the command, then a blank line, "# Source Summary" ("# 来源摘要") and
// the summary when the summary says something else.
std::string command_preview_text(const ExternalLaunchRequest& request, UiLanguage language = UiLanguage::English);

// Shown only while two or more requests wait: "(1 of N)" and "Block All (N)".
std::optional<std::string> queue_capsule(std::int64_t queue_count, UiLanguage language = UiLanguage::English);
std::optional<std::string> block_all_title(std::int64_t queue_count, UiLanguage language = UiLanguage::English);

// The fixed texts of the sheet.
struct Texts {
  std::string window_title;  // "Launch Guard Confirmation"
  std::string subtitle;
  std::string risk_badge;  // "RISK: LOW"
  std::string approve;     // "Execute" for a local command, else "Connect"
  std::string_view approve_icon;
  std::string deny;                 // "Cancel / Block"
  std::string_view deny_hint;       // "Esc"
  std::string_view approve_hint;    // "Ctrl+Shift+↵"
  std::string preview_heading;      // "Local Shell Command Preview"
  std::string never_trusted;        // "Never auto-trusted"
  std::string destination_caption;  // "Target Destination"
  std::string reasons_title;        // "Security Inspection Notes"
  std::string ignored_title;        // "Ignored Settings": what the request asked for and is not done
  std::string trust_label;          // "Always trust host "
};
Texts texts(const ExternalLaunchRequest& request, UiLanguage language = UiLanguage::English);

// A risk note of the request (the launch checks', the ssh options', the safety policy's) in the
// interface language; the names, paths and values in it as given. One the sheet does not know is
// shown as written.
std::string risk_reason_text(const std::string& reason, UiLanguage language = UiLanguage::English);

// The summary line of the destination box, when it says more than the target.
std::optional<std::string> summary_line(const ExternalLaunchRequest& request);
// A peer desktop's "Shell: <title>" and "· <badge>"; a pending bastion link's "JumpServer API:
// <endpoint>" and "· <HINT>". Empty parts are none.
struct DetailLine {
  std::string primary;
  std::optional<std::string> secondary;
  friend bool operator==(const DetailLine&, const DetailLine&) = default;
};
std::optional<DetailLine> detail_line(const ExternalLaunchRequest& request);

// The sheet's one piece of state and its answers.
class SheetModel {
 public:
  enum class Key : std::uint8_t { Escape, Return, CtrlShiftReturn, Other };
  struct Answer {
    enum class Kind : std::uint8_t { None, Approve, Deny, DenyAll } kind = Kind::None;
    bool always_trust_domain = false;
    friend bool operator==(const Answer&, const Answer&) = default;
  };

  // A new request (by id) unticks the box; the same request keeps it.
  void show(const ExternalLaunchRequest& request, std::int64_t queue_count);
  const std::optional<ExternalLaunchRequest>& request() const noexcept { return request_; }
  std::int64_t queue_count() const noexcept { return queue_count_; }

  bool always_trust_domain() const noexcept { return always_trust_domain_; }
  void set_always_trust_domain(bool ticked) noexcept { always_trust_domain_ = ticked; }

  // Escape denies, Ctrl+Shift+Return approves, plain Return and other keys do nothing.
  Answer key(Key key) const;
  // The box counts only while it is offered.
  Answer approve() const;
  Answer deny() const;
  // None while fewer than two requests wait (the button does not exist then).
  Answer deny_all() const;

 private:
  std::optional<ExternalLaunchRequest> request_;
  std::int64_t queue_count_ = 0;
  bool always_trust_domain_ = false;
};

}  // namespace quarrin::app::launch_guard

#pragma once
// The RDP certificate sheet's decisions and texts: the four cases (a server's or an RD Gateway's
// certificate, met for the first time or changed against the fingerprint trusted before), the
// header, the warning, the detail rows, the fingerprint boxes, the buttons and the answer with its
// toast. The sheet (window/rdp_cert_sheet.cpp) only draws them. It never closes itself: it goes
// when the store publishes another prompt or none. Texts follow the current language (TL).
#include <optional>
#include <string>
#include <vector>

#include "quarrin/app/records/rdp_session.hpp"

namespace quarrin::app {

class AppStore;
class ToastPresenter;

namespace rdp_cert {

inline constexpr int kWidth = 580;
inline constexpr int kFirstUseHeight = 440;
inline constexpr int kChangedHeight = 530;

struct Row {
  std::string label;
  std::string value;
  bool monospaced = false;
  friend bool operator==(const Row&, const Row&) = default;
};

enum class BoxTone { Previous, FirstUse, Changed };
struct FingerprintBox {
  std::string title;
  std::string fingerprint;  // exactly as the prompt carries it
  BoxTone tone = BoxTone::FirstUse;
  bool previous = false;  // the box of the fingerprint trusted before
  friend bool operator==(const FingerprintBox&, const FingerprintBox&) = default;
};

struct Texts {
  std::string title;
  std::string subtitle;
  bool changed = false;
  bool gateway_badge = false;
  std::optional<std::string> warning;  // changed certificates only
  std::vector<Row> rows;
  std::vector<FingerprintBox> boxes;  // the one trusted before (when known), then the presented one
  std::string reject_label;
  std::string trust_once_label;
  std::string primary_label;
  std::string footer;
  int height = kFirstUseHeight;
};
Texts texts_for(const RdpCertPrompt& prompt);

// "RD Gateway <host>" for a gateway, else the host; no port.
std::string target_name(const RdpCertPrompt& prompt);

// Answers through the store (which sends the decision and pins a remembered fingerprint on the
// host), then the toast: none for "Trust Once", "Trusted and saved certificate for ..." for a
// remembered one, "Rejected certificate for ..." for a refusal.
void respond(AppStore& store, ToastPresenter& toasts, const RdpCertPrompt& prompt, bool accept, bool remember);

// "Copied SHA-256 fingerprint".
std::string copied_toast();

}  // namespace rdp_cert
}  // namespace quarrin::app

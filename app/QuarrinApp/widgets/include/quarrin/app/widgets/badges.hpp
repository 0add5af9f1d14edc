#pragma once
// The brand's small badges, shared by the sidebar, the tab strip, the approval panels, the audit
// log and the tray popover: a host's environment, a command's risk, an audit decision, a session's
// state dot, the peer-desktop marker and the peer-to-peer route. Each is one line sized to its
// content (its text never wraps or shortens) and draws the look the palette decides
// (quarrin/app/brand/palette.hpp); the accessible name is its text.
#include <QWidget>

#include "quarrin/app/brand/palette.hpp"
#include "quarrin/app/support/published.hpp"

namespace quarrin::app {

class LanguageStore;

class BadgeView : public QWidget {
 public:
  explicit BadgeView(palette::BadgeLook look, QWidget* parent = nullptr);
  void set_look(palette::BadgeLook look);
  const palette::BadgeLook& look() const noexcept { return look_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(class QPaintEvent* event) override;

 private:
  QFont label_font() const;
  palette::BadgeLook look_;
};

class EnvBadge : public BadgeView {
 public:
  EnvBadge(HostEnv env, bool compact = false, QWidget* parent = nullptr);
  void set_env(HostEnv env);

 private:
  bool compact_;
};

class RiskBadge : public BadgeView {
 public:
  explicit RiskBadge(RiskLevel level, QWidget* parent = nullptr);
};

// Follows the interface language on its own: a change relabels it without its parent.
class DecisionBadge : public BadgeView {
 public:
  DecisionBadge(PolicyDecision decision, LanguageStore& language, QWidget* parent = nullptr);

 private:
  PolicyDecision decision_;
  LanguageStore& language_;
  Subscription subscription_;
};

class BrisleProtocolBadge : public BadgeView {
 public:
  explicit BrisleProtocolBadge(bool compact = false, QWidget* parent = nullptr);
};

class BrisleP2pRouteBadge : public BadgeView {
 public:
  explicit BrisleP2pRouteBadge(bool compact = true, QWidget* parent = nullptr);
};

// Always a square of size + 4 pixels, its content centred.
class SessionStateDot : public QWidget {
 public:
  explicit SessionStateDot(SessionState state, double size = 7, QWidget* parent = nullptr);
  void set_state(SessionState state);
  QSize sizeHint() const override;

 protected:
  void paintEvent(class QPaintEvent* event) override;

 private:
  SessionState state_;
  double size_;
};

}  // namespace quarrin::app

#pragma once
// The card over a pane while its session connects: host, environment, attempt, address, route
// (jump host, proxy), the stage with its detail and clock, and the cancel and close buttons.
// Its texts and clock come from pane_rules.hpp. Main thread only.
#include <QTimer>

#include "pane_overlay_content.hpp"

class QLabel;
class QPushButton;

namespace quarrin::app {

class TerminalPaneView;

namespace pane_detail {

class ConnectingCard : public OverlayContent {
 public:
  ConnectingCard(TerminalPaneView& pane, const SessionInfo& s);
  void refresh(const SessionInfo& s) override;

  // How much of the terminal the backdrop hides: less while a dropped session comes back.
  double backdrop_opacity = 0.92;

 private:
  void tick();

  TerminalPaneView& pane_;
  QLabel* title_;
  QWidget* env_;
  QLabel* env_badge_ = nullptr;
  std::optional<HostEnv> env_value_;
  QLabel* attempt_;
  QLabel* address_;
  QWidget* route_;
  QLabel* jump_;
  QLabel* proxy_;
  QLabel* stage_;
  QLabel* detail_;
  QLabel* elapsed_;
  QPushButton* cancel_;
  QPushButton* close_;
  QTimer ticker_;
};

}  // namespace pane_detail
}  // namespace quarrin::app

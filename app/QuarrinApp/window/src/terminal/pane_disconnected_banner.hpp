#pragma once
// The banner in the bottom-right corner of a pane whose session dropped: what happened, and the
// close and reconnect (or, for a local shell, restart) buttons. Main thread only.
#include "pane_overlay_content.hpp"

class QLabel;
class QPushButton;

namespace quarrin::app {

class TerminalPaneView;

namespace pane_detail {

class DisconnectedBanner : public OverlayContent {
 public:
  DisconnectedBanner(TerminalPaneView& pane, const SessionInfo& s);
  void refresh(const SessionInfo& s) override;

 private:
  TerminalPaneView& pane_;
  QLabel* title_;
  QLabel* subtitle_;
  QPushButton* close_;
  QPushButton* retry_;
};

}  // namespace pane_detail
}  // namespace quarrin::app

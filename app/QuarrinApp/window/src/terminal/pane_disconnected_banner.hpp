#pragma once
// The banner in the bottom-right corner of a pane whose session dropped: what happened, and the
// close and reconnect (or, for a local shell, restart) buttons, beside the texts or, in a narrow
// pane, under them. Main thread only.
#include "pane_overlay_content.hpp"

class QGridLayout;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace quarrin::app {

class TerminalPaneView;

namespace pane_detail {

class DisconnectedBanner : public OverlayContent {
 public:
  DisconnectedBanner(TerminalPaneView& pane, const SessionInfo& s);
  void refresh(const SessionInfo& s) override;
  // Lays the banner out for a pane `width` wide.
  void fit(int width);

 private:
  void arrange(bool stacked);

  TerminalPaneView& pane_;
  QVBoxLayout* outer_;
  QGridLayout* grid_;
  QLabel* icon_;
  QVBoxLayout* texts_;
  QHBoxLayout* buttons_;
  bool stacked_ = false;
  QLabel* title_;
  QLabel* subtitle_;
  QPushButton* close_;
  QPushButton* retry_;
};

}  // namespace pane_detail
}  // namespace quarrin::app

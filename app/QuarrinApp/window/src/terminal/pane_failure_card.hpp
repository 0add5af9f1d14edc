#pragma once
// The card over a pane whose connect failed: the headline and error code, the host, the
// diagnostic output (copyable), a troubleshooting tip, and retry, hub settings, edit host and
// close. What it says comes from pane_rules.hpp's failure presentation. Main thread only.
#include <QString>
#include <cstdint>

#include "pane_overlay_content.hpp"

class QBoxLayout;
class QVBoxLayout;
class QFrame;
class QPushButton;

namespace quarrin::app {

class TerminalPaneView;

namespace pane_detail {

class FailureCard : public OverlayContent {
 public:
  FailureCard(TerminalPaneView& pane, const SessionInfo& s);
  void refresh(const SessionInfo& s) override;

 protected:
  // A narrow pane gets a tighter card, with the copy button under its caption.
  void resizeEvent(class QResizeEvent* e) override;

 private:
  void copy(std::uint32_t id);

  TerminalPaneView& pane_;
  QString diagnostic_;
  QPushButton* retry_;
  QPushButton* hub_ = nullptr;
  QPushButton* edit_ = nullptr;
  QPushButton* close_;
  QPushButton* copy_;
  QVBoxLayout* column_;
  QWidget* headline_;
  QFrame* diag_;
  QBoxLayout* diag_head_;
};

}  // namespace pane_detail
}  // namespace quarrin::app

#pragma once
// The bar under a pane's terminal while a paste is on its way to the session's server: how much
// of it went, how long the server has read nothing (once that is long), and a button that drops
// what was not sent yet. Hidden while no paste is under way. Main thread only.
#include <QWidget>

class QLabel;
class QPushButton;
class QTimer;

namespace quarrin::app {

class TerminalPaneView;

namespace pane_detail {

class PasteBar : public QWidget {
 public:
  explicit PasteBar(TerminalPaneView& pane);
  // Shows the paste of the pane's session, or hides the bar when there is none.
  void refresh();

 private:
  TerminalPaneView& pane_;
  QLabel* text_;
  QPushButton* cancel_;
  QTimer* clock_;  // the server's silence is counted in seconds while the bar shows
};

}  // namespace pane_detail
}  // namespace quarrin::app

#pragma once
// The pane's header bar, shown when its tab holds more than one pane: the session's state, host,
// environment, working directory and AI mark, and the split and close buttons. A narrow pane's
// header shortens the host's name in the middle rather than cut it or its badge. A click on it
// selects the pane. Main thread only.
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quarrin/app/records/records.hpp"

class QLabel;
class QToolButton;

namespace quarrin::app {

class HeadElidedLabel;
class MiddleElidedLabel;
class TerminalPaneView;

namespace pane_detail {

class StateDot;

class HeaderBar : public QWidget {
 public:
  explicit HeaderBar(TerminalPaneView& pane);
  void refresh();

 protected:
  void mousePressEvent(class QMouseEvent* e) override;
  void resizeEvent(class QResizeEvent* e) override;

 private:
  void fit();
  QToolButton* tool(std::string_view symbol, std::function<void()> action);
  static void set_tip(QToolButton* b, const std::string& text);

  TerminalPaneView& pane_;
  StateDot* dot_;
  QLabel* empty_icon_;
  MiddleElidedLabel* title_;
  QWidget* env_host_;
  QLabel* env_badge_ = nullptr;
  std::optional<HostEnv> env_;
  HeadElidedLabel* cwd_;
  QLabel* ai_;
  QToolButton* split_right_;
  QToolButton* split_down_;
  QToolButton* close_;
};

}  // namespace pane_detail
}  // namespace quarrin::app

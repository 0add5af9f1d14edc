#pragma once
// The quick commands bar under the workspace's tabs: a strip of saved commands that types one into
// the focused pane, thin over quarrin/app/quick_commands/model.hpp; made anew each time it is shown.
#include <QDialog>
#include <QFrame>
#include <QPointer>
#include <memory>
#include <vector>

#include "quarrin/app/records/records.hpp"
#include "quarrin/app/window/workspace/view_context.hpp"
#include "quarrin/app/window/support/view_support.hpp"

class QComboBox;
class QHBoxLayout;
class QToolButton;

namespace quarrin::app {

class QuickCommandsBar;

class QuickCommandsBarView : public QFrame {
 public:
  QuickCommandsBarView(ViewContext& context, QWidget* parent);
  ~QuickCommandsBarView() override;

 private:
  void rebuild();
  // A command of several lines from another device: its lines, then run or not.
  void ask_lines(const QuickCommandItem& command);
  ViewContext& context_;
  std::unique_ptr<QuickCommandsBar> model_;
  QComboBox* picker_;
  QWidget* chips_;
  QHBoxLayout* chip_row_;
  QToolButton* manage_;
  Refresher refresher_;
  std::vector<Subscription> subscriptions_;
  QPointer<QDialog> lines_sheet_;
};

}  // namespace quarrin::app

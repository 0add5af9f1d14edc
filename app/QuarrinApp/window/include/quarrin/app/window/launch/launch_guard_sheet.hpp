#pragma once
// The Launch Guard: the sheet that asks the operator about the outside launch at the head of the
// confirmation queue. It shows where the request came from, who sent it, what it would open or
// run and why it is risky, and answers through the coordinator: approve (optionally trusting the
// host), refuse, or refuse everything waiting. Escape refuses, Ctrl+Shift+Return approves, plain
// Return does nothing. Everything taken from the request is shown as plain text.
//
// The sheet coordinator presents it keyed by the request's id, so each request gets a fresh sheet;
// a close by the window manager refuses the shown request (the slot's dismissal).
#include <QDialog>

#include "quarrin/app/launch/launch_guard_model.hpp"
#include "quarrin/app/support/published.hpp"

class QLabel;
class QPushButton;
class QCheckBox;

namespace quarrin::app {

class ExternalLaunchCoordinator;
class LanguageStore;

class LaunchGuardSheet final : public QDialog {
 public:
  LaunchGuardSheet(ExternalLaunchCoordinator& launches, LanguageStore& language, QWidget* window);

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void build();
  void refresh_queue();
  void answer(const launch_guard::SheetModel::Answer& answer);

  ExternalLaunchCoordinator& launches_;
  LanguageStore& language_;
  launch_guard::SheetModel model_;
  QLabel* capsule_ = nullptr;
  QPushButton* block_all_ = nullptr;
  QCheckBox* trust_ = nullptr;
  Subscription queue_subscription_;
};

}  // namespace quarrin::app

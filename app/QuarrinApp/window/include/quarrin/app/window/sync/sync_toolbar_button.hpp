#pragma once
// The sync button at the end of the workspace's top row.
#include <QToolButton>
#include <QWidget>

#include "quarrin/app/window/workspace/view_context.hpp"
#include "quarrin/app/window/support/view_support.hpp"

namespace quarrin::app {

// Shows the state of device sync and opens its settings. Until device sync is part of the build
// its state is idle and switched off.
class SyncToolbarButton : public QWidget {
 public:
  SyncToolbarButton(ViewContext& context, QWidget* parent);

 private:
  void apply();
  ViewContext& context_;
  QToolButton* button_;
  Refresher refresher_;
};

}  // namespace quarrin::app

#pragma once
// The settings button at the end of the workspace's top row.
#include <QToolButton>
#include <QWidget>

#include "quarrin/app/window/workspace/view_context.hpp"
#include "quarrin/app/window/support/view_support.hpp"

namespace quarrin::app {

// Opens the settings.
class SettingsToolbarButton : public QWidget {
 public:
  SettingsToolbarButton(ViewContext& context, QWidget* parent);

 private:
  void apply();
  ViewContext& context_;
  QToolButton* button_;
  Refresher refresher_;
};

}  // namespace quarrin::app

#include "quarrin/app/window/switcher/quick_switcher_host.hpp"

#include <QResizeEvent>

#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/switcher/switcher_actions.hpp"
#include "quarrin/app/window/switcher/quick_switcher_view.hpp"

namespace quarrin::app {

QuickSwitcherHost::QuickSwitcherHost(ViewContext& context, QWidget* parent)
    : QWidget(parent),
      context_(context),
      opener_(std::make_unique<switcher::SwitcherOpener>(context.store, context.ui)),
      refresher_(this, [this] { apply(); }) {
  setObjectName(QStringLiteral("quickSwitcherHost"));
  refresher_.watch(context_.ui.is_quick_switcher_presented);
  apply();
}

QuickSwitcherHost::~QuickSwitcherHost() {
  delete view_;
  view_ = nullptr;
}

void QuickSwitcherHost::apply() {
  const bool shown = *context_.ui.is_quick_switcher_presented;
  if (!shown) {
    // Removed at once: nothing of the closed presentation lingers.
    delete view_;
    view_ = nullptr;
    hide();
    return;
  }
  if (!view_) {
    view_ = new QuickSwitcherView(context_, *opener_, this);
    view_->setGeometry(rect());
  }
  show();
  raise();
  view_->show();
}

void QuickSwitcherHost::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  if (view_) view_->setGeometry(rect());
}

}  // namespace quarrin::app

#include "pane_terminal_host.hpp"

#include <QApplication>

#include "pane_support.hpp"
#include "quarrin/app/window/brand/brand.hpp"

namespace quarrin::app::pane_detail {

TerminalHost::TerminalHost(QWidget* parent) : QWidget(parent) { setAutoFillBackground(true); }

TerminalHost::~TerminalHost() { release(); }

void TerminalHost::update_background(const std::string& hex) {
  if (hex == background_) return;
  background_ = hex;
  QPalette p = palette();
  p.setColor(QPalette::Window, QColor(q(hex)).isValid() ? QColor(q(hex)) : brand::kDeepNavyDark);
  setPalette(p);
}

void TerminalHost::set_visible(bool visible) {
  if (!visible) {
    if (focus_inside(this)) QApplication::focusWidget()->clearFocus();
    visible_ = false;
    if (bound_ && bound_->parentWidget() == this) take_out(bound_);
    hide();
    return;
  }
  visible_ = true;
  if (isHidden()) show();
  if (bound_) fit_or_add(bound_);
}

void TerminalHost::mount(TovanTerminalView* view) {
  if (bound_ != view) {
    if (bound_ && bound_->parentWidget() == this) take_out(bound_);
    bound_ = view;
  }
  if (!view) return;
  if (visible_)
    fit_or_add(view);
  else if (view->parentWidget() == this)
    take_out(view);
}

void TerminalHost::release() {
  if (bound_ && bound_->parentWidget() == this) take_out(bound_);
  bound_ = nullptr;
}

void TerminalHost::resizeEvent(QResizeEvent*) {
  if (visible_ && bound_ && bound_->parentWidget() == this && bound_->geometry() != rect()) bound_->setGeometry(rect());
}

void TerminalHost::fit_or_add(TovanTerminalView* view) {
  if (view->parentWidget() != this) {
    view->setParent(this);
    view->setGeometry(rect());
    view->show();
  } else if (view->geometry() != rect()) {
    view->setGeometry(rect());
  }
}

void TerminalHost::take_out(TovanTerminalView* view) {
  if (focus_inside(view)) view->clearFocus();
  view->hide();
  view->setParent(nullptr);
}

}  // namespace quarrin::app::pane_detail

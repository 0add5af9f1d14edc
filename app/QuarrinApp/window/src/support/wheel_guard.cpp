#include "quarrin/app/window/support/wheel_guard.hpp"

#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QPointer>
#include <QWheelEvent>

namespace quarrin::app {

namespace {

bool takes_wheel_for_its_value(const QWidget* w) {
  return qobject_cast<const QComboBox*>(w) || qobject_cast<const QAbstractSpinBox*>(w);
}

bool holds_focus(const QWidget* w) {
  if (w->hasFocus()) return true;
  const QWidget* focused = QApplication::focusWidget();
  return focused && w->isAncestorOf(focused);
}

// The nearest scrolling area the control sits in, not counting the ones that are its own parts
// (an editable combo's list).
QAbstractScrollArea* form_of(QWidget* w) {
  for (QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
    if (p->isWindow()) return nullptr;
    if (auto* area = qobject_cast<QAbstractScrollArea*>(p)) return area;
  }
  return nullptr;
}

class FormWheelGuard final : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (e->type() != QEvent::Polish && e->type() != QEvent::Wheel) return false;
    auto* w = qobject_cast<QWidget*>(watched);
    if (!w || !takes_wheel_for_its_value(w)) return false;
    if (e->type() == QEvent::Polish) {
      // The wheel gives such a control the focus before anything sees the wheel: only a click or
      // Tab does now.
      if (w->focusPolicy() == Qt::WheelFocus) w->setFocusPolicy(Qt::StrongFocus);
      return false;
    }
    if (holds_focus(w)) return false;
    QAbstractScrollArea* form = form_of(w);
    if (!form) return false;
    auto* wheel = static_cast<QWheelEvent*>(e);
    QWidget* viewport = form->viewport();
    QWheelEvent forwarded(viewport->mapFromGlobal(wheel->globalPosition()), wheel->globalPosition(),
                          wheel->pixelDelta(), wheel->angleDelta(), wheel->buttons(), wheel->modifiers(),
                          wheel->phase(), wheel->inverted(), wheel->source(), wheel->pointingDevice());
    QCoreApplication::sendEvent(viewport, &forwarded);
    return true;  // the control keeps its value
  }
};

}  // namespace

void install_form_wheel_guard(QApplication& app) {
  static QPointer<FormWheelGuard> guard;
  if (guard) return;
  guard = new FormWheelGuard(&app);
  app.installEventFilter(guard);
}

}  // namespace quarrin::app

/*
 * Provides a button whose look comes from its owner: background paints it and on_hover restyles
 * its children. Pointer and focus events both end in set_hovered, which keeps one flag, calls
 * on_hover and asks for a repaint that passes the same flag to background.
 */
#pragma once
#include "tray_popover_support.hpp"

namespace quarrin::app::tray_view {

// A clickable area that draws its own background and tells its children when the pointer enters
// and leaves.
class HoverButton : public QAbstractButton {
 public:
  explicit HoverButton(QWidget* parent) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
  }
  std::function<void(QPainter&, const QRectF&, bool hovered)> background;
  std::function<void(bool hovered)> on_hover;
  bool hovered() const noexcept { return hovered_; }

  QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(20, 20); }
  QSize minimumSizeHint() const override { return layout() ? layout()->minimumSize() : QSize(0, 0); }

 protected:
  void enterEvent(QEnterEvent*) override { set_hovered(true); }
  void leaveEvent(QEvent*) override { set_hovered(false); }
  void focusInEvent(QFocusEvent* e) override {
    QAbstractButton::focusInEvent(e);
    set_hovered(true);
  }
  void focusOutEvent(QFocusEvent* e) override {
    QAbstractButton::focusOutEvent(e);
    // Losing the keyboard focus leaves the highlight on while the pointer is still over the
    // button.
    if (!underMouse()) set_hovered(false);
  }
  void paintEvent(QPaintEvent*) override {
    if (!background) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    background(p, QRectF(rect()), hovered_);
  }

 private:
  void set_hovered(bool on) {
    // Pointer and focus can report the same state in turn, so on_hover runs on a real change only.
    if (on == hovered_) return;
    hovered_ = on;
    if (on_hover) on_hover(on);
    update();
  }
  bool hovered_ = false;
};

inline HoverButton* capsule_button(const QString& text, const QColor& fg, const QColor& fill, QWidget* parent) {
  auto* b = new HoverButton(parent);
  auto* row = new QHBoxLayout(b);
  row->setContentsMargins(9, 4, 9, 4);
  row->setSpacing(4);
  row->addWidget(label(text, 10.5, QFont::DemiBold, fg, b));
  b->setAccessibleName(text);
  // A radius of half the height makes the ends half circles: 20 pixels high gives 10.
  b->background = [fill](QPainter& p, const QRectF& r, bool) { rounded(p, r, r.height() / 2, fill); };
  return b;
}

}  // namespace quarrin::app::tray_view

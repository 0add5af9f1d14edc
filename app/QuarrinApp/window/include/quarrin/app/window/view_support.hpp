#pragma once
// Small helpers the window's views share: coalesced redraws of a view after store changes, and
// the strip behind the top row that moves the window.
#include <QTimer>
#include <QWidget>
#include <functional>
#include <vector>

#include "quarrin/app/store/published.hpp"

namespace quarrin::app {

// Runs `refresh` once on the next turn of the event loop however many changes asked for it, so a
// burst of store announcements redraws a view once. Owned by the view.
class Refresher {
 public:
  Refresher(QObject* owner, std::function<void()> refresh);
  void request();
  // Subscribes to a field; the subscription ends with this refresher.
  template <class T>
  void watch(Published<T>& field) {
    subscriptions_.push_back(field.observe([this](const T&) { request(); }));
  }
  void watch_signal(Signal<>& signal) {
    subscriptions_.push_back(signal.connect([this] { request(); }));
  }

 private:
  QTimer timer_;
  std::vector<Subscription> subscriptions_;
};

// One line of text cut with "..." to the width it is given, whatever that width becomes.
class ElidedLabel : public QWidget {
 public:
  explicit ElidedLabel(QWidget* parent = nullptr);
  void setText(const QString& text);
  const QString& text() const noexcept { return text_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(class QPaintEvent* e) override;

 private:
  QString text_;
};

// Pressing and dragging moves the window; a double click maximises or restores it.
class WindowDragArea : public QWidget {
 public:
  explicit WindowDragArea(QWidget* parent = nullptr);

 protected:
  void mousePressEvent(class QMouseEvent* e) override;
  void mouseDoubleClickEvent(class QMouseEvent* e) override;
};

}  // namespace quarrin::app

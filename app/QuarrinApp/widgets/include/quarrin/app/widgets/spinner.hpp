#pragma once
// A small turning arc in one colour: work under way (a connect, a load).
#include <QColor>
#include <QTimer>
#include <QWidget>

namespace quarrin::app {

class Spinner : public QWidget {
 public:
  Spinner(const QColor& colour, QWidget* parent);

 protected:
  void paintEvent(class QPaintEvent* e) override;

 private:
  QColor colour_;
  QTimer timer_;
  int angle_ = 0;
};

}  // namespace quarrin::app

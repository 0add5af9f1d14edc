#pragma once
// The small round mark of a session's state: a solid dot in a faint ring of the same colour.
// The view that shows it decides the colour.
#include <QColor>
#include <QWidget>

namespace quarrin::app {

class StateDot : public QWidget {
 public:
  StateDot(const QColor& colour, QWidget* parent);
  void set_colour(const QColor& colour);

 protected:
  void paintEvent(class QPaintEvent* e) override;

 private:
  QColor colour_;
};

}  // namespace quarrin::app

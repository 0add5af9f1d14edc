#pragma once
// The active pane's outline, over everything and never in the way of a click. Main thread only.
#include <QWidget>

namespace quarrin::app::pane_detail {

class Outline : public QWidget {
 public:
  explicit Outline(QWidget* parent);
  bool lit = false;

 protected:
  void paintEvent(class QPaintEvent* e) override;
};

}  // namespace quarrin::app::pane_detail

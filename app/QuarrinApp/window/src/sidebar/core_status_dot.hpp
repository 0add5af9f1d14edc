#pragma once
// The header's round mark of quarrin-core's state, in one colour.
#include <QColor>
#include <QWidget>

namespace quarrin::app::sidebar_detail {

class CoreStatusDot : public QWidget {
 public:
  explicit CoreStatusDot(QWidget* parent);
  void set_colour(const QColor& c);
  const QColor& colour() const noexcept { return colour_; }

 protected:
  void paintEvent(class QPaintEvent* e) override;

 private:
  QColor colour_;
};

}  // namespace quarrin::app::sidebar_detail

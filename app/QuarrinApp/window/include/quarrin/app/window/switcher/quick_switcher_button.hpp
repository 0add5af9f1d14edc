#pragma once
// The sidebar header's quick switcher button: a magnifying glass and the switcher's key from the
// key table, in a rounded box; the glass alone where it is squeezed below the key's width.
#include <QAbstractButton>

namespace quarrin::app {

class QuickSwitcherButton : public QAbstractButton {
 public:
  explicit QuickSwitcherButton(QWidget* parent);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(class QPaintEvent* e) override;
};

}  // namespace quarrin::app

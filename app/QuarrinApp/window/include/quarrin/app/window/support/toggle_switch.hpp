#pragma once
// An on/off switch drawn as a track with a knob that sits at the side of its state, in place of a
// check box styled as a bare coloured pill (which showed no knob, so neither state read as one).
// It stays a QCheckBox: clicks, the checked state and its name reach screen readers as a check box.
#include <QCheckBox>
#include <QColor>

namespace quarrin::app {

class ToggleSwitch : public QCheckBox {
 public:
  // `on` fills the track when checked; `off` when not.
  ToggleSwitch(QSize size, QColor on, QColor off, QWidget* parent);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(class QPaintEvent* e) override;
  bool hitButton(const QPoint& pos) const override;

 private:
  QSize size_;
  QColor on_;
  QColor off_;
};

}  // namespace quarrin::app

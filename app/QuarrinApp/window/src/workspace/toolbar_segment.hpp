#pragma once
// The top row's single-button segments (device sync, settings): one look and one layout for both.
#include <QString>

class QToolButton;
class QWidget;

namespace quarrin::app::toolbar_segment {

// The button's background: teal while what it opens is shown, the strip's navy otherwise.
QString button_style(bool highlighted);

// Makes `self` a segment of the top row (its own strip background with the hairline, draggable
// outside the button) holding one button, `trailing` pixels from its right edge.
QToolButton* make(QWidget* self, int trailing);

}  // namespace quarrin::app::toolbar_segment

#include "pane_state_dot.hpp"

#include <QPainter>

#include "quarrin/app/window/brand/brand.hpp"

namespace quarrin::app::pane_detail {

StateDot::StateDot(QWidget* parent) : QWidget(parent) { setFixedSize(11, 11); }

void StateDot::set_state(std::optional<SessionState> s) {
  state_ = s;
  update();
}

void StateDot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor c = brand::kMutedText;
  if (state_ == SessionState::Connected) c = brand::kSeaGlassTeal;
  if (state_ == SessionState::Connecting || state_ == SessionState::Reconnecting) c = brand::kWarnAmber;
  if (state_ == SessionState::Error) c = brand::kProdCrimson;
  p.setPen(Qt::NoPen);
  p.setBrush(brand::with_alpha(c, 0.25));
  p.drawEllipse(rect());
  p.setBrush(c);
  p.drawEllipse(QRectF(2, 2, 7, 7));
}

}  // namespace quarrin::app::pane_detail

/*
 * Draws the small labelled badges and the session state dot. A badge is described wholly by a look
 * value: the size hint and the painting both read it, and the subclasses only pick a look from the
 * palette and hand it to the base. Changes go through set_look, which refreshes the accessible
 * name, the layout and the pixels together. The dot instead stores its state and size and asks the
 * palette for a look at each paint.
 */
#include "quarrin/app/widgets/badges.hpp"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/widgets/brand_art.hpp"

namespace quarrin::app {

namespace {

// A negative corner radius asks for fully round ends: a rectangle 20 high then gets radius 10.
QPainterPath outline(const QRectF& r, double corner_radius) {
  QPainterPath path;
  const double radius = corner_radius < 0 ? r.height() / 2 : corner_radius;
  path.addRoundedRect(r, radius, radius);
  return path;
}

}  // namespace

BadgeView::BadgeView(palette::BadgeLook look, QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  set_look(std::move(look));
}

void BadgeView::set_look(palette::BadgeLook look) {
  look_ = std::move(look);
  setAccessibleName(QString::fromStdString(look_.text));
  // The size policy is fixed, so the hint is the badge's size; without this call a longer text
  // would be painted into the old width.
  updateGeometry();
  update();
}

QFont BadgeView::label_font() const {
  QFont f = look_.monospaced ? QFont(QStringLiteral("DejaVu Sans Mono")) : font();
  // Qt refuses pixel sizes of zero or less, hence the floor of 1.
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(look_.font_px))));
  f.setWeight(look_.semibold ? QFont::DemiBold : QFont::Bold);
  return f;
}

QSize BadgeView::sizeHint() const {
  const QFontMetricsF m(label_font());
  double width = m.horizontalAdvance(QString::fromStdString(look_.text));
  double height = m.height();
  if (!look_.symbol.empty()) {
    // These additions must match the steps paintEvent takes from left to right. Text 30.2 wide
    // with a symbol of 10, spacing 4 and side padding 6 needs 56.2, rounded up to 57.
    width += look_.symbol_px + look_.spacing;
    height = std::max(height, look_.symbol_px);
  }
  return {static_cast<int>(std::ceil(width + 2 * look_.padding_x)),
          static_cast<int>(std::ceil(height + 2 * look_.padding_y))};
}

void BadgeView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = QRectF(rect());
  const QPainterPath shape = outline(r, look_.corner_radius);
  p.fillPath(shape, to_qcolor(look_.fill));
  // Stroked inside its bounds.
  const double inset = look_.border_width / 2;
  QPen pen(to_qcolor(look_.border), look_.border_width);
  // A pen straddles its path, so the path moves in by half the border. A fixed radius shrinks by
  // the same amount to keep the curves parallel: border 1 and radius 4 give inset 0.5 and radius
  // 3.5. A negative radius stays negative, so outline() takes half the reduced height.
  p.strokePath(
      outline(r.adjusted(inset, inset, -inset, -inset), look_.corner_radius < 0 ? -1 : look_.corner_radius - inset),
      pen);

  const QColor fg = to_qcolor(look_.foreground);
  double x = look_.padding_x;
  if (!look_.symbol.empty()) {
    const QRectF box(x, (r.height() - look_.symbol_px) / 2, look_.symbol_px, look_.symbol_px);
    paint_brand_symbol(p, look_.symbol, box, fg);
    x += look_.symbol_px + look_.spacing;
  }
  p.setFont(label_font());
  p.setPen(fg);
  // drawText clips to its rectangle, so one pixel of slack is added on the right.
  p.drawText(QRectF(x, 0, r.width() - x - look_.padding_x + 1, r.height()), Qt::AlignVCenter | Qt::AlignLeft,
             QString::fromStdString(look_.text));
}

EnvBadge::EnvBadge(HostEnv env, bool compact, QWidget* parent)
    : BadgeView(palette::env_badge_look(env, compact), parent), compact_(compact) {}

void EnvBadge::set_env(HostEnv env) { set_look(palette::env_badge_look(env, compact_)); }

RiskBadge::RiskBadge(RiskLevel level, QWidget* parent) : BadgeView(palette::risk_badge_look(level), parent) {}

DecisionBadge::DecisionBadge(PolicyDecision decision, LanguageStore& language, QWidget* parent)
    : BadgeView(palette::decision_badge_look(decision, language), parent), decision_(decision), language_(language) {
  // The label depends on the language, so the look is built again from the stored decision when
  // the language changes. The callback uses this object and must not outlive it.
  subscription_ = language_.language.observe(
      [this](const UiLanguage&) { set_look(palette::decision_badge_look(decision_, language_)); });
}

BrisleProtocolBadge::BrisleProtocolBadge(bool compact, QWidget* parent)
    : BadgeView(palette::brisle_protocol_badge_look(compact), parent) {}

BrisleP2pRouteBadge::BrisleP2pRouteBadge(bool compact, QWidget* parent)
    : BadgeView(palette::brisle_p2p_route_badge_look(compact), parent) {}

// ---- session dot ---------------------------------------------------------------------------------------

SessionStateDot::SessionStateDot(SessionState state, double size, QWidget* parent)
    : QWidget(parent), state_(state), size_(size) {
  // Leaves four pixels beyond the nominal size, rounded up: size 7.5 gives 12. sizeHint uses the
  // same sum.
  const int side = static_cast<int>(std::ceil(size + 4));
  setFixedSize(side, side);
}

void SessionStateDot::set_state(SessionState state) {
  state_ = state;
  update();
}

QSize SessionStateDot::sizeHint() const {
  const int side = static_cast<int>(std::ceil(size_ + 4));
  return {side, side};
}

void SessionStateDot::paintEvent(QPaintEvent*) {
  using K = palette::SessionDotLook::Kind;
  const auto look = palette::session_dot_look(state_, size_);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The centre is taken in floating point: for a 12 pixel square it is 6.0, where the integer
  // QRect would answer 5.
  const QPointF c = QRectF(rect()).center();
  const double outer = look.frame / 2;
  p.setPen(Qt::NoPen);
  if (look.kind == K::HaloAndDot) {
    p.setBrush(to_qcolor(look.halo));
    p.drawEllipse(c, outer, outer);
  } else if (look.kind == K::RingAndDot) {
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(to_qcolor(look.halo), 1.5));
    p.drawEllipse(c, outer - 0.75, outer - 0.75);  // stroked inside its bounds
    p.setPen(Qt::NoPen);
  }
  // The dot comes last so that it lies over a halo or ring; any other kind shows the dot alone.
  p.setBrush(to_qcolor(look.dot));
  p.drawEllipse(c, look.dot_diameter / 2, look.dot_diameter / 2);
}

}  // namespace quarrin::app

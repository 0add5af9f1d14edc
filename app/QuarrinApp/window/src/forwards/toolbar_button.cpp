/*
 * Draws a toolbar button that shows how many port forwards are active and whether their drawer is
 * open. The refresher callback rereads the count and the language, renews the tooltip and
 * accessible name, and refits the width before asking for a repaint. sizeHint and paintEvent lay
 * out the same icon, label and badge separately, so their paddings and fonts have to change
 * together.
 */
#include "quarrin/app/window/forwards/toolbar_button.hpp"

#include <QPainter>
#include <algorithm>

#include "quarrin/app/workspace/key_table.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/support/text.hpp"

namespace quarrin::app {

PortForwardsToolbarButton::PortForwardsToolbarButton(ViewContext& context, QWidget* parent)
    : QAbstractButton(parent), context_(context), refresher_(this, [this] {
        const auto& l = context_.language;
        setToolTip(q(l.t("SSH Port Forwards", "SSH 端口转发") + key_hint(WindowCommand::PortForwards)));
        const auto n = count();
        setAccessibleName(q(l.t("Tunnels", "隧道") + (n > 0 ? " " + std::to_string(n) : std::string())));
        updateGeometry();
        // The fixed width overrides the size hint in a layout, so it has to be set again when the
        // label's language or the digits change.
        setFixedWidth(sizeHint().width());
        update();
      }) {
  setObjectName(QStringLiteral("portForwardsButton"));
  setFixedHeight(24);
  setFocusPolicy(Qt::NoFocus);  // a click leaves the keys with the terminal
  setCursor(Qt::ArrowCursor);
  refresher_.watch(context_.store.port_forward_status_store.badge_store().active_count);
  refresher_.watch(context_.ui.is_port_forward_drawer_presented);
  refresher_.watch(context_.language.language);
  refresher_.request();
}

std::int64_t PortForwardsToolbarButton::count() const {
  // A negative count is read as 0, which hides the badge and keeps the idle colours.
  return std::max<std::int64_t>(*context_.store.port_forward_status_store.badge_store().active_count, 0);
}

bool PortForwardsToolbarButton::is_open() const { return *context_.ui.is_port_forward_drawer_presented; }

QSize PortForwardsToolbarButton::sizeHint() const { return {width_for(compact_), 24}; }

// Mirrors the steps of paintEvent: 8 before the icon, 11 for it and 8 at the right end, then a gap
// of 4 before the label and before the badge. With a 40 px label and 6 px digits this gives 27 +
// 44 + 19 = 90; paintEvent puts the badge at 67, 15 wide, so 8 remain at the end.
int PortForwardsToolbarButton::width_for(bool compact) const {
  int w = 8 + 11 + 8;
  if (!compact)
    w += 4 + QFontMetrics(font_px(11, QFont::DemiBold)).horizontalAdvance(q(context_.language.t("Tunnels", "隧道")));
  if (count() > 0) w += 4 + QFontMetrics(font_px(9, QFont::Bold, true)).horizontalAdvance(QString::number(count())) + 9;
  return w;
}

void PortForwardsToolbarButton::set_compact(bool compact) {
  if (compact == compact_) return;
  compact_ = compact;
  updateGeometry();
  setFixedWidth(sizeHint().width());
  update();
}

void PortForwardsToolbarButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool open = is_open();
  const auto n = count();
  // The inset is half the 0.75 pen width, so the outline stays inside the widget instead of being
  // clipped at its edge.
  const QRectF box = QRectF(rect()).adjusted(0.375, 0.375, -0.375, -0.375);
  p.setBrush(open ? brand::kLuminousCursor : brand::with_alpha(brand::kDeepNavy, 0.85));
  p.setPen(QPen(open    ? brand::kLuminousCursor
                : n > 0 ? brand::with_alpha(brand::kSeaGlassTeal, 0.65)
                        : brand::kSubtleBorder,
                0.75));
  p.drawRoundedRect(box, 6, 6);
  int x = 8;
  const int cy = height() / 2;
  const QColor icon_colour = open ? brand::kDeepNavyDark : n > 0 ? brand::kLuminousCursor : brand::kFrostText;
  brand::icon(open || n > 0 ? "forwards-filled" : "forwards", icon_colour).paint(&p, QRect(x, cy - 6, 11, 11));
  x += 15;
  if (!compact_) {
    const QString label = q(context_.language.t("Tunnels", "隧道"));
    p.setFont(font_px(11, QFont::DemiBold));
    p.setPen(open ? brand::kDeepNavyDark : brand::kFrostText);
    const int lw = QFontMetrics(p.font()).horizontalAdvance(label);
    p.drawText(QRect(x, 0, lw, height()), Qt::AlignVCenter, label);
    x += lw + 4;
  }
  if (n > 0) {
    const QString digits = QString::number(n);
    p.setFont(font_px(9, QFont::Bold, true));
    const QRectF badge(x, cy - 7, QFontMetrics(p.font()).horizontalAdvance(digits) + 9, 14);
    p.setPen(Qt::NoPen);
    p.setBrush(open ? brand::kDeepNavyDark : brand::kLuminousCursor);
    p.drawRoundedRect(badge, 7, 7);
    p.setPen(open ? brand::kLuminousCursor : brand::kDeepNavyDark);
    p.drawText(badge, Qt::AlignCenter, digits);
  }
}

}  // namespace quarrin::app

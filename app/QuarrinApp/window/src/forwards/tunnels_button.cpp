/*
 * Draws the sidebar button that opens and closes the port-forward drawer and shows the active
 * count in a pill. look() turns the drawer state and the count into tones and flags through
 * sidebar::tunnels_button_look, and tone() maps those tones to brand colours, so paintEvent does
 * not decide the state's look itself. apply() runs at construction and from the refresher, and
 * stores the label as the button's text, which sizeHint and paintEvent both measure.
 */
#include "quarrin/app/window/forwards/tunnels_button.hpp"

#include <QApplication>
#include <QPainter>

#include <algorithm>

#include "quarrin/app/workspace/key_table.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/support/text.hpp"

namespace quarrin::app {

namespace {

QColor tone(sidebar::Tone t) {
  switch (t) {
    case sidebar::Tone::DeepNavyDark: return brand::kDeepNavyDark;
    case sidebar::Tone::DeepNavy: return brand::kDeepNavy;
    case sidebar::Tone::LuminousCursor: return brand::kLuminousCursor;
    case sidebar::Tone::MutedText: return brand::kMutedText;
    case sidebar::Tone::FrostText: return brand::kFrostText;
  }
  // Reached for a value outside the listed cases; without it the function could end without
  // returning a colour.
  return brand::kFrostText;
}

}  // namespace

SidebarTunnelsButton::SidebarTunnelsButton(ViewContext& context, QWidget* parent)
    : QAbstractButton(parent), context_(context), refresher_(this, [this] { apply(); }) {
  setObjectName(QStringLiteral("sidebarTunnels"));
  setFixedHeight(22);
  refresher_.watch(context_.store.port_forward_status_store.badge_store().active_count);
  refresher_.watch(context_.ui.is_port_forward_drawer_presented);
  refresher_.watch(context_.language.language);
  // Each click toggles the drawer, for every host.
  connect(this, &QAbstractButton::clicked, this,
          [this] { context_.ui.set_port_forward_drawer_presented(!drawer_open(), std::nullopt); });
  // Sets the label at once, so the first size hint measures real text rather than an empty string.
  apply();
}

std::int64_t SidebarTunnelsButton::active_count() const {
  return std::max<std::int64_t>(*context_.store.port_forward_status_store.badge_store().active_count, 0);
}

bool SidebarTunnelsButton::drawer_open() const { return *context_.ui.is_port_forward_drawer_presented; }

sidebar::TunnelsButtonLook SidebarTunnelsButton::look() const {
  return sidebar::tunnels_button_look(drawer_open(), active_count());
}

void SidebarTunnelsButton::apply() {
  const QString label = QString::fromStdString(context_.language.t("Tunnels", "隧道"));
  setText(label);
  setAccessibleName(label);
  setToolTip(QString::fromStdString(context_.language.t("SSH Port Forwards", "SSH 端口转发") +
                                    key_hint(WindowCommand::PortForwards)));
  // The hint depends on the text and the count, and no fixed width is set here, so the layout has
  // to be told to ask again.
  updateGeometry();
  update();
}

QSize SidebarTunnelsButton::sizeHint() const {
  // With a 40 px label and 5 px digits this gives 68 + 17 = 85. paintEvent puts the pill at 21 +
  // 40 + 4 = 65, 13 wide, so 7 remain at the right. Room is reserved when the count is above 0
  // while painting asks l.pill, so the two conditions have to agree.
  int w = 7 + 10 + 4 + QFontMetrics(font_px(10.5, QFont::Medium)).horizontalAdvance(text()) + 7;
  if (active_count() > 0)
    w += 4 + QFontMetrics(font_px(8.5, QFont::Bold, true)).horizontalAdvance(QString::number(active_count())) + 8;
  return {w, 22};
}

void SidebarTunnelsButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const auto l = look();
  p.setPen(Qt::NoPen);
  p.setBrush(brand::with_alpha(tone(l.background), l.background_opacity));
  p.drawRoundedRect(QRectF(rect()), 6, 6);
  int x = 7;
  const int cy = height() / 2;
  brand::icon(l.filled_icon ? "forwards-filled" : "forwards", tone(l.icon)).paint(&p, QRect(x, cy - 5, 10, 10));
  x += 14;
  p.setFont(font_px(10.5, QFont::Medium));
  p.setPen(tone(l.label));
  const int lw = QFontMetrics(p.font()).horizontalAdvance(text());
  p.drawText(QRect(x, 0, lw, height()), Qt::AlignVCenter, text());
  x += lw + 4;
  if (l.pill) {
    const QString digits = QString::number(active_count());
    p.setFont(font_px(8.5, QFont::Bold, true));
    const QRectF pill(x, cy - 6, QFontMetrics(p.font()).horizontalAdvance(digits) + 8, 12);
    p.setPen(Qt::NoPen);
    p.setBrush(tone(l.pill_fill));
    p.drawRoundedRect(pill, 6, 6);
    p.setPen(tone(l.pill_text));
    p.drawText(pill, Qt::AlignCenter, digits);
  }
}

}  // namespace quarrin::app

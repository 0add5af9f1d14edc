/*
 * Shows the first of the store's security alerts with a risk badge, an audit button and a close
 * button. The constructor builds the row and calls apply(), which reads the front of the list and
 * hides the strip when the list is empty. Dismissing removes nothing from the widget itself: it
 * passes the front alert's id to the live session, and the watched list then decides what is
 * displayed. Several alerts are thus shown one at a time, in list order.
 */
#include "quarrin/app/window/workspace/banners.hpp"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "quarrin/app/workspace/key_table.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/application/menu_commands.hpp"
#include "quarrin/app/workspace/workspace_rules.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/connection.hpp"
#include "quarrin/app/store/live_session.hpp"
#include "quarrin/app/store/qobject_guard.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/support/view_support.hpp"
#include "quarrin/app/window/support/text.hpp"
#include "quarrin/app/window/workspace/notice_strip.hpp"

namespace quarrin::app {

namespace {

QLabel* strip_icon_label(QWidget* parent, std::string_view symbol, const QColor& colour, int size) {
  auto* l = plain_label(QString(), parent);
  l->setPixmap(brand::icon(symbol, colour).pixmap(size, size));
  return l;
}


}  // namespace

SecurityAlertStrip::SecurityAlertStrip(ViewContext& context, QWidget* parent)
    : QFrame(parent), context_(context), refresher_(this, [this] { apply(); }) {
  setObjectName(QStringLiteral("securityStrip"));
  // The QLabel rule reaches every label inside the strip, so the badge is white without a colour
  // of its own.
  setStyleSheet(QStringLiteral("QFrame#securityStrip { background: %1; } QLabel { color: white; }")
                    .arg(brand::css(brand::kProdCrimson)));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 7, 12, 7);
  row->setSpacing(10);
  row->addWidget(strip_icon_label(this, "guard-filled", Qt::white, 16));
  badge_ = plain_label(QString(), this);
  badge_->setStyleSheet(
      QStringLiteral("background: rgba(0,0,0,0.25); border-radius: 4px; padding: 1px 5px;"
                     " font-size: 10px; font-weight: 700;"));
  row->addWidget(badge_);
  // One elided line, so a long alert cannot make the strip grow or push the buttons out.
  text_ = new ElidedLabel(this);
  text_->setObjectName(QStringLiteral("securityAlertText"));
  // The system's fixed-width font, with size and weight set on top.
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPixelSize(12);
  mono.setWeight(QFont::DemiBold);
  text_->setFont(mono);
  brand::set_text_colour(text_, Qt::white);
  row->addWidget(text_, 1);
  audit_ = notice_strip_button(this);
  connect(audit_, &QPushButton::clicked, this, [this] { context_.ui.is_audit_log_presented.set(true); });
  row->addWidget(audit_);
  close_ = new QPushButton(brand::icon("close", Qt::white), QString(), this);
  close_->setFlat(true);
  name_for_screen_readers(close_, "Dismiss alert", "关闭警报");
  connect(close_, &QPushButton::clicked, this, [this] {
    // The list is read at click time and may have emptied since the strip was last drawn; front()
    // on an empty list is undefined behaviour.
    if (!context_.store.security_alerts->empty())
      context_.store.live().dismiss_security_alert(context_.store.security_alerts->front().id);
  });
  row->addWidget(close_);
  // A click leaves the keys with the terminal.
  close_->setFocusPolicy(Qt::NoFocus);
  refresher_.watch(context_.store.security_alerts);
  refresher_.watch(context_.language.language);
  apply();
}

// Empty while the strip, or a parent of it, is hidden.
QString SecurityAlertStrip::text() const { return isVisible() ? text_->text() : QString(); }

void SecurityAlertStrip::apply() {
  const auto& alerts = *context_.store.security_alerts;
  audit_->setText(q(context_.language.t("Audit", "审计")));
  if (alerts.empty()) return hide();
  // A reference into the store's list, used only within this call and not kept.
  const auto& alert = alerts.front().alert;
  // Going through std::string gives fromLatin1() the zero-terminated pointer it needs. The badge
  // shows the wire name in capitals and is not translated, unlike the text beside it.
  badge_->setText(QString::fromLatin1(std::string(wire_name(alert.risk_level)).c_str()).toUpper());
  const QString text = q(workspace_rules::security_alert_text(alert, context_.language));
  text_->setText(text);
  show();
}

}  // namespace quarrin::app

#include "quarrin/app/window/oversight/store_notice_strip.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "quarrin/app/oversight/store_notice.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/support/text.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"

namespace quarrin::app {

StoreNoticeStrip::StoreNoticeStrip(ViewContext& context, QWidget* parent)
    : QFrame(parent), context_(context), refresher_(this, [this] { apply(); }) {
  setObjectName(QStringLiteral("storeNoticeStrip"));
  setStyleSheet(QStringLiteral("QFrame#storeNoticeStrip { background: %1; }").arg(brand::css(brand::kProdCrimson)));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 7, 12, 7);
  row->setSpacing(10);
  auto* icon = new QLabel(this);
  icon->setPixmap(brand::icon("guard-filled", Qt::white).pixmap(16, 16));
  row->addWidget(icon, 0, Qt::AlignTop);
  // Host names and paths are another program's: plain text, wrapped rather than cut.
  text_ = plain_label(QString(), this);
  text_->setWordWrap(true);
  text_->setObjectName(QStringLiteral("storeNoticeText"));
  QFont font = text_->font();
  font.setPixelSize(12);
  font.setWeight(QFont::DemiBold);
  text_->setFont(font);
  brand::set_text_colour(text_, Qt::white);
  row->addWidget(text_, 1);
  audit_ = new QPushButton(this);
  audit_->setStyleSheet(
      QStringLiteral("QPushButton { color: white; background: transparent; border: 1px solid white;"
                     " border-radius: 4px; padding: 1px 8px; font-size: 11px; }"));
  audit_->setFocusPolicy(Qt::NoFocus);
  connect(audit_, &QPushButton::clicked, this, [this] { context_.ui.is_audit_log_presented.set(true); });
  row->addWidget(audit_, 0, Qt::AlignTop);
  close_ = new QPushButton(brand::icon("close", Qt::white), QString(), this);
  close_->setFlat(true);
  close_->setFocusPolicy(Qt::NoFocus);
  name_for_screen_readers(close_, "Dismiss notice", "关闭提示");
  connect(close_, &QPushButton::clicked, this, [this] { context_.store.store_changes.dismiss(); });
  row->addWidget(close_, 0, Qt::AlignTop);
  refresher_.watch(context_.store.store_changes.found);
  refresher_.watch(context_.store.store_changes.dismissed);
  refresher_.watch(context_.language.language);
  apply();
}

QString StoreNoticeStrip::text() const { return isVisible() ? text_->text() : QString(); }

void StoreNoticeStrip::apply() {
  const auto& changes = context_.store.store_changes;
  const auto text = oversight::store_notice_text(*changes.found, context_.language);
  if (!text || !changes.unseen()) return hide();
  text_->setText(q(*text));
  setAccessibleName(text_->text());
  audit_->setText(q(context_.language.t("Audit Log", "审计日志")));
  audit_->setAccessibleName(audit_->text());
  audit_->setVisible(changes.found->audit_changed_after.has_value());
  show();
}

}  // namespace quarrin::app

#include "quarrin/app/window/workspace/banners.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/workspace_rules.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/connection.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/support/text.hpp"
#include "quarrin/app/window/support/view_support.hpp"

namespace quarrin::app {

RefusedClaimStrip::RefusedClaimStrip(ViewContext& context, QWidget* parent)
    : QFrame(parent), context_(context), refresher_(this, [this] { apply(); }) {
  setObjectName(QStringLiteral("refusedClaimStrip"));
  setStyleSheet(QStringLiteral("QFrame#refusedClaimStrip { background: %1; }").arg(brand::css(brand::kProdCrimson)));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 7, 12, 7);
  row->setSpacing(10);
  auto* icon = new QLabel(this);
  icon->setPixmap(brand::icon("guard-filled", Qt::white).pixmap(16, 16));
  row->addWidget(icon);
  // The other program's name is its own choice: plain text, wrapped rather than cut.
  text_ = plain_label(QString(), this);
  text_->setWordWrap(true);
  text_->setObjectName(QStringLiteral("refusedClaimText"));
  QFont font = text_->font();
  font.setPixelSize(12);
  font.setWeight(QFont::DemiBold);
  text_->setFont(font);
  brand::set_text_colour(text_, Qt::white);
  row->addWidget(text_, 1);
  close_ = new QPushButton(brand::icon("close", Qt::white), QString(), this);
  close_->setFlat(true);
  close_->setFocusPolicy(Qt::NoFocus);
  name_for_screen_readers(close_, "Dismiss notice", "关闭提示");
  connect(close_, &QPushButton::clicked, this, [this] { context_.store.connection().dismiss_refused_claim(); });
  row->addWidget(close_);
  refresher_.watch(context_.store.connection().refused_claim);
  refresher_.watch(context_.store.connection().takeover);
  refresher_.watch(context_.language.language);
  apply();
}

QString RefusedClaimStrip::text() const { return isVisible() ? text_->text() : QString(); }

void RefusedClaimStrip::apply() {
  // A program that took the approvals outweighs those that only tried.
  const auto& takeover = *context_.store.connection().takeover;
  const auto& claim = *context_.store.connection().refused_claim;
  if (!takeover && !claim) return hide();
  const QString text = q(takeover ? workspace_rules::takeover_message(*takeover, context_.language)
                                  : workspace_rules::refused_claim_message(*claim, context_.language));
  text_->setText(text);
  setAccessibleName(text);
  show();
}

}  // namespace quarrin::app

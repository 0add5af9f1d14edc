#include "quarrin/app/window/workspace/banners.hpp"

#include <QLabel>
#include <QPushButton>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/workspace_rules.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/connection.hpp"
#include "quarrin/app/window/support/text.hpp"
#include "quarrin/app/window/support/view_support.hpp"
#include "quarrin/app/window/workspace/notice_strip.hpp"

namespace quarrin::app {

RefusedClaimStrip::RefusedClaimStrip(ViewContext& context, QWidget* parent)
    : QFrame(parent), context_(context), refresher_(this, [this] { apply(); }) {
  // The other program's name is its own choice: plain text, wrapped rather than cut.
  const NoticeStripParts parts =
      build_notice_strip(this, QStringLiteral("refusedClaimStrip"), QStringLiteral("refusedClaimText"));
  text_ = parts.text;
  close_ = parts.close;
  connect(close_, &QPushButton::clicked, this, [this] { context_.store.connection().dismiss_refused_claim(); });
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

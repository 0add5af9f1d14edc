/*
 * Shows a single text about a claim on the connection in the shared notice strip, chosen by
 * workspace_rules from three watched values: takeover, refused_claim and approvals_elsewhere. The
 * constructor wires the parts and calls apply(), which hides the strip when the rule returns
 * nothing.
 */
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
  // The click changes only the connection's state; the strip is not hidden here, since the rule
  // may still have a takeover text to show.
  connect(close_, &QPushButton::clicked, this, [this] { context_.store.connection().dismiss_refused_claim(); });
  refresher_.watch(context_.store.connection().refused_claim);
  refresher_.watch(context_.store.connection().takeover);
  refresher_.watch(context_.store.connection().approvals_elsewhere);
  refresher_.watch(context_.language.language);
  apply();
}

// Reports only what is on display, because a hidden strip still holds its last text.
QString RefusedClaimStrip::text() const { return isVisible() ? text_->text() : QString(); }

void RefusedClaimStrip::apply() {
  const auto& connection = context_.store.connection();
  // The other two values go in with the refused claim so that one rule decides which text, if any,
  // this strip carries. Each is watched in the constructor for that reason.
  const auto shown = workspace_rules::place_strip_text(*connection.takeover, *connection.refused_claim,
                                                       *connection.approvals_elsewhere, context_.language);
  if (!shown) return hide();
  const QString text = q(*shown);
  text_->setText(text);
  setAccessibleName(text);
  show();
}

}  // namespace quarrin::app

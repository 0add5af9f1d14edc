/*
 * Shows a dismissible strip when the store has an unseen notice about its changes, with a button
 * to the audit log where that applies. The strip holds no state of its own: a dismissal goes to
 * the store, and the watched values bring control back to apply(), which decides whether to show
 * or hide.
 */
#include "quarrin/app/window/oversight/store_notice_strip.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "quarrin/app/oversight/store_notice.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/window/support/text.hpp"
#include "quarrin/app/window/workspace/notice_strip.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"

namespace quarrin::app {

StoreNoticeStrip::StoreNoticeStrip(ViewContext& context, QWidget* parent)
    : QFrame(parent), context_(context), refresher_(this, [this] { apply(); }) {
  // Host names and paths are another program's: plain text, wrapped rather than cut.
  const NoticeStripParts parts =
      build_notice_strip(this, QStringLiteral("storeNoticeStrip"), QStringLiteral("storeNoticeText"));
  text_ = parts.text;
  close_ = parts.close;
  audit_ = notice_strip_button(this);
  connect(audit_, &QPushButton::clicked, this, [this] { context_.ui.is_audit_log_presented.set(true); });
  // Inserting at the close button's index puts the audit button just before it: with close at 2,
  // audit takes 2 and close moves to 3.
  parts.row->insertWidget(parts.row->indexOf(close_), audit_, 0, Qt::AlignTop);
  connect(close_, &QPushButton::clicked, this, [this] { context_.store.store_changes.dismiss(); });
  refresher_.watch(context_.store.store_changes.found);
  refresher_.watch(context_.store.store_changes.dismissed);
  refresher_.watch(context_.language.language);
  apply();
}

// Gives the notice as the user sees it. A hidden strip keeps its last text in the label, so
// visibility is checked first.
QString StoreNoticeStrip::text() const { return isVisible() ? text_->text() : QString(); }

void StoreNoticeStrip::apply() {
  const auto& changes = context_.store.store_changes;
  const auto text = oversight::store_notice_text(*changes.found, context_.language);
  // Hides when there is nothing to tell or the notice was already dismissed.
  if (!text || !changes.unseen()) return hide();
  text_->setText(q(*text));
  setAccessibleName(text_->text());
  audit_->setText(q(context_.language.t("Audit Log", "审计日志")));
  audit_->setAccessibleName(audit_->text());
  const auto& start = changes.found->start;
  // One of the three audit findings is enough to offer the log; a notice without them leaves the
  // button out.
  audit_->setVisible(changes.found->audit_changed_after.has_value() || start.audit_lost_through.has_value() ||
                     start.audit_changed_at.has_value());
  show();
}

}  // namespace quarrin::app

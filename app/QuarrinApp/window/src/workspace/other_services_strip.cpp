/*
 * Lists other services the connection reports, in the shared notice strip, with an audit button
 * added. The constructor takes the parts from build_notice_strip, connects the buttons and calls
 * apply(), which shows the strip while other_services has entries. Closing goes through the
 * connection and not through hide(), so the watched list remains the one source for visibility.
 */
#include "quarrin/app/window/workspace/banners.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/workspace_rules.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/connection.hpp"
#include "quarrin/app/window/support/text.hpp"
#include "quarrin/app/window/support/view_support.hpp"
#include "quarrin/app/window/workspace/notice_strip.hpp"

namespace quarrin::app {

OtherServicesStrip::OtherServicesStrip(ViewContext& context, QWidget* parent)
    : QFrame(parent), context_(context), refresher_(this, [this] { apply(); }) {
  // The service's executable is the kernel's word: plain text, wrapped rather than cut.
  const NoticeStripParts parts =
      build_notice_strip(this, QStringLiteral("otherServicesStrip"), QStringLiteral("otherServicesText"));
  text_ = parts.text;
  audit_ = notice_strip_button(this);
  connect(audit_, &QPushButton::clicked, this, [this] { context_.ui.is_audit_log_presented.set(true); });
  // Inserting at the close button's index pushes that button right: icon 0, text 1, close 2
  // becomes audit 2, close 3.
  parts.row->insertWidget(parts.row->indexOf(parts.close), audit_, 0, Qt::AlignTop);
  connect(parts.close, &QPushButton::clicked, this, [this] { context_.store.connection().dismiss_other_services(); });
  refresher_.watch(context_.store.connection().other_services);
  refresher_.watch(context_.language.language);
  apply();
}

// The label keeps its old text when the strip hides, hence the check.
QString OtherServicesStrip::text() const { return isVisible() ? text_->text() : QString(); }

void OtherServicesStrip::apply() {
  const auto& services = *context_.store.connection().other_services;
  audit_->setText(q(context_.language.t("Audit", "审计")));
  // An empty list hides the strip before any message is built.
  if (services.empty()) return hide();
  const QString text = q(workspace_rules::other_services_message(services, context_.language));
  text_->setText(text);
  setAccessibleName(text);
  show();
}

}  // namespace quarrin::app

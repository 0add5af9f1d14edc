/*
 * Shows a warning row with a restart button while the connection holds an approvals_elsewhere
 * value, and hides it otherwise. The constructor builds the widgets once, registers the watched
 * values with refresher_ and calls apply() for the first state. From then on apply() derives the
 * text and the button's state from the store, and a click only starts the restart coroutine. The
 * banner keeps no copy of the state beyond what its widgets display.
 */
#include "quarrin/app/window/workspace/banners.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/workspace_rules.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/connection.hpp"
#include "quarrin/app/store/qobject_guard.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/support/text.hpp"
#include "quarrin/app/window/support/view_support.hpp"
#include "warning_row.hpp"

namespace quarrin::app {

ApprovalsElsewhereBanner::ApprovalsElsewhereBanner(ViewContext& context, QWidget* parent)
    : QFrame(parent), context_(context), refresher_(this, [this] { apply(); }) {
  // Wrapped, never cut: who the service is and what a restart ends must both be read.
  const WarningRow band = lay_out_warning_row(this, QStringLiteral("approvalsElsewhereBanner"),
                                              QStringLiteral("approvalsElsewhereMessage"));
  text_ = band.text;
  restart_ = new QPushButton(this);
  restart_->setObjectName(QStringLiteral("restartDaemonForApprovals"));
  restart_->setStyleSheet(QStringLiteral("QPushButton#restartDaemonForApprovals { background: %1; color: %2;"
                                         " border: none; border-radius: 4px; padding: 2px 8px; font-size: 11px; }"
                                         " QPushButton#restartDaemonForApprovals:disabled { background: %3; }")
                              .arg(brand::css(brand::kSeaGlassTeal), brand::css(brand::kDeepNavyDark),
                                   brand::css(brand::kSeaGlassTeal, 0.4)));
  // A click leaves the keys with the terminal.
  restart_->setFocusPolicy(Qt::NoFocus);
  connect(restart_, &QPushButton::clicked, this, [this] {
    // The lambda captures nothing and takes the store as a parameter. Parameters are copied into
    // the coroutine frame, while captures would live in the lambda object, which is gone once the
    // click handler returns and the coroutine may still be suspended.
    auto restart = [](AppStore* store) -> boost::asio::awaitable<void> {
      co_await store->connection().restart_daemon_for_approvals();
    };
    spawn_for(*this, restart(&context_.store), "restart the background service for approvals");
  });
  band.row->addWidget(restart_);
  // All inputs of apply() are watched, the session list included, because the notice depends on
  // the daemon's session count. An input added to apply() needs its own watch here, or the text
  // goes stale.
  refresher_.watch(context_.store.connection().approvals_elsewhere);
  refresher_.watch(context_.store.connection().refused_claim);
  refresher_.watch(context_.store.sessions);
  refresher_.watch(context_.language.language);
  apply();
}

// Hiding leaves the last text in the label, so visibility decides whether there is a message.
QString ApprovalsElsewhereBanner::message() const { return isVisible() ? text_->text() : QString(); }

void ApprovalsElsewhereBanner::apply() {
  const auto& elsewhere = *context_.store.connection().approvals_elsewhere;
  if (!elsewhere) return hide();
  const auto notice = workspace_rules::approvals_elsewhere_notice(
      *elsewhere, workspace_rules::daemon_session_count(*context_.store.sessions), context_.language,
      *context_.store.connection().refused_claim);
  const QString text = q(notice.message);
  text_->setText(text);
  setAccessibleName(text);
  restart_->setText(q(notice.button));
  restart_->setEnabled(notice.button_enabled);
  restart_->setVisible(notice.button_shown);
  show();
}

}  // namespace quarrin::app

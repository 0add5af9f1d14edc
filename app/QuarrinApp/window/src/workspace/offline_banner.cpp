/*
 * Shows a connection message with a retry button whenever workspace_rules returns one, and hides
 * the banner otherwise. The constructor builds the row, registers the watched values and runs
 * apply() once. apply() remembers whether a status other than Disconnected has been seen and hands
 * that, with the store's state, to the rule that picks the message. A click on retry starts a
 * bootstrap in a coroutine; the banner changes through the watched values, not through the
 * coroutine's result.
 */
#include "quarrin/app/window/workspace/banners.hpp"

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
#include "quarrin/app/window/support/text.hpp"

namespace quarrin::app {

namespace {

QLabel* banner_icon(QWidget* parent, std::string_view symbol, const QColor& colour, int size) {
  auto* l = new QLabel(parent);
  l->setPixmap(brand::icon(symbol, colour).pixmap(size, size));
  return l;
}


}  // namespace

OfflineBanner::OfflineBanner(ViewContext& context, QWidget* parent)
    : QFrame(parent), context_(context), refresher_(this, [this] { apply(); }) {
  setObjectName(QStringLiteral("offlineBanner"));
  setStyleSheet(QStringLiteral("QFrame#offlineBanner { background: %1; }").arg(brand::css(brand::kWarnAmber, 0.18)));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 6, 12, 6);
  row->setSpacing(10);
  row->addWidget(banner_icon(this, "peer-filled", brand::kWarnAmber, 16));
  // Unlike the wrapping banners this one stays on a single line, and text that does not fit is
  // elided. apply() also sets the full text as the accessible name.
  text_ = new ElidedLabel(this);
  text_->setObjectName(QStringLiteral("offlineMessage"));
  QFont font = text_->font();
  font.setPixelSize(12);
  text_->setFont(font);
  brand::set_text_colour(text_, brand::kFrostText);
  row->addWidget(text_, 1);
  retry_ = new QPushButton(this);
  retry_->setObjectName(QStringLiteral("retryBootstrap"));
  retry_->setStyleSheet(QStringLiteral("QPushButton#retryBootstrap { background: %1; color: %2; border: none;"
                                       " border-radius: 4px; padding: 2px 8px; font-size: 11px; }")
                            .arg(brand::css(brand::kSeaGlassTeal), brand::css(brand::kDeepNavyDark)));
  connect(retry_, &QPushButton::clicked, this, [this] {
    // The store comes in as an argument so that it is copied into the coroutine frame; the lambda
    // itself is gone when the handler returns.
    auto retry = [](AppStore* store) -> boost::asio::awaitable<void> {
      try {
        co_await store->connection().bootstrap(AppStore::kSocketWait);
      } catch (...) {
        // The banner goes on following the connection status.
      }
    };
    spawn_for(*this, retry(&context_.store), "retry bootstrap");
  });
  row->addWidget(retry_);
  refresher_.watch(context_.store.connection_status);
  refresher_.watch(context_.store.last_error);
  refresher_.watch(context_.store.connection().link_cut);
  refresher_.watch(context_.store.tabs);
  refresher_.watch(context_.language.language);
  apply();
}

// Empty while hidden, since the label still holds the previous text after hide().
QString OfflineBanner::message() const { return isVisible() ? text_->text() : QString(); }

void OfflineBanner::apply() {
  const auto& store = context_.store;
  // A latch: set before the message is computed and not reset here. With a first status of
  // Disconnected it stays false; after any other kind has been seen, a later Disconnected is
  // judged with true. That lets the rule tell a start without a connection from a lost one.
  if (store.connection_status->kind != CoreConnectionStatus::Kind::Disconnected) did_see_non_disconnected_ = true;
  const auto message = workspace_rules::offline_banner_message(
      *store.connection_status, *store.last_error, *context_.store.connection().link_cut, did_see_non_disconnected_,
      workspace_rules::has_remote_tabs(*store.tabs), context_.language);
  // Set before the early return, so the label follows the language even while the banner is
  // hidden.
  retry_->setText(q(context_.language.t("Retry Bootstrap", "重试启动")));
  if (!message) return hide();
  const QString text = q(*message);
  text_->setText(text);
  setAccessibleName(text);
  show();
}

}  // namespace quarrin::app

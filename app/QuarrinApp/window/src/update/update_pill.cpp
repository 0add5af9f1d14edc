/*
 * Shows a small pill button while the update state has something to announce, and hides itself
 * otherwise. The constructor builds the button and watches the state and the language; each change
 * runs apply(), which takes label, icon and tooltip from the pill model. A click goes to the
 * menu's check command, so the pill holds no update logic of its own.
 */
#include <QHBoxLayout>
#include <QToolButton>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/application/menu_commands.hpp"
#include "quarrin/app/update/update_controller.hpp"
#include "quarrin/app/update/update_views.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/update/software_update.hpp"

namespace quarrin::app {

namespace {

// Icons other than the outline and the restart one fall back to the filled download symbol.
const char* symbol_of(update::UpdateIcon icon) {
  using I = update::UpdateIcon;
  switch (icon) {
    case I::Download: return "download-filled";
    case I::DownloadOutline: return "download";
    case I::Restart: return "reload-circle-filled";
    default: return "download-filled";
  }
}

}  // namespace

UpdateIndicatorPill::UpdateIndicatorPill(ViewContext& context, QWidget* parent)
    : QWidget(parent), context_(context), refresher_(this, [this] { apply(); }) {
  setObjectName(QStringLiteral("updatePill"));
  setFixedHeight(38);
  brand::fill_background(this);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 7, 1);
  row->setSpacing(0);
  button_ = new QToolButton(this);
  button_->setObjectName(QStringLiteral("updatePillButton"));
  button_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  button_->setIconSize(QSize(11, 11));
  button_->setFixedHeight(22);
  button_->setCursor(Qt::PointingHandCursor);
  // The radius of 11 is half the fixed height of 22, which makes the ends round; change both
  // together.
  button_->setStyleSheet(
      QStringLiteral("QToolButton { background: %1; border: 1px solid %2; border-radius: 11px; padding: 0 8px;"
                     " color: %3; font-family: monospace; font-size: 10px; font-weight: 600; }")
          .arg(brand::css(brand::kSeaGlassTeal, 0.20), brand::css(brand::kLuminousCursor, 0.65),
               brand::css(brand::kFrostText)));
  row->addWidget(button_);
  connect(button_, &QToolButton::clicked, this, [this] { context_.menu.check_for_updates(); });
  // The update controller is optional. Without it there is nothing to watch, and apply() keeps the
  // pill hidden.
  if (context_.updates) refresher_.watch(context_.updates->update_state);
  refresher_.watch(context_.language.language);
  apply();
}

void UpdateIndicatorPill::apply() {
  const auto model =
      context_.updates ? update::pill_model(*context_.updates->update_state, context_.language) : std::nullopt;
  // No label: the pill takes no room in the row.
  setVisible(model.has_value());
  // Hidden, the button keeps its old content, which is replaced before the pill is used again.
  if (!model) return;
  button_->setText(QString::fromStdString(model->label));
  button_->setIcon(brand::icon(symbol_of(model->icon), brand::kLuminousCursor));
  button_->setToolTip(QString::fromStdString(model->tooltip));
  button_->setAccessibleName(QString::fromStdString(model->label));
  button_->setAccessibleDescription(QString::fromStdString(model->tooltip));
}

}  // namespace quarrin::app

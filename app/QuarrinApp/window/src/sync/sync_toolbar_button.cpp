/*
 * Puts a sync button with a thin separator on its left into the toolbar; a click asks for the sync
 * settings by setting a flag in the UI state. The refresher watches that flag and the language,
 * and either change runs apply(), which works out icon, highlight and tooltip afresh.
 */
#include "quarrin/app/window/sync/sync_toolbar_button.hpp"

#include <QHBoxLayout>

#include "quarrin/app/workspace/key_table.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/application/menu_commands.hpp"
#include "quarrin/app/workspace/workspace_rules.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/support/view_support.hpp"
#include "workspace/toolbar_segment.hpp"

namespace quarrin::app {

namespace {

QColor colour_of(workspace_rules::BrandColour c) {
  using C = workspace_rules::BrandColour;
  switch (c) {
    case C::LuminousCursor: return brand::kLuminousCursor;
    case C::WarnAmber: return brand::kWarnAmber;
    case C::MutedText: return brand::kMutedText;
    case C::ProdCrimson: return brand::kProdCrimson;
    case C::SeaGlassTeal: return brand::kSeaGlassTeal;
  }
  // Reached only by a value outside the enumerators. With no default case above, the compiler can
  // warn when a new colour is not handled.
  return brand::kMutedText;
}

}  // namespace

SyncToolbarButton::SyncToolbarButton(ViewContext& context, QWidget* parent)
    : QWidget(parent), context_(context), refresher_(this, [this] { apply(); }) {
  auto* separator = new QWidget(this);
  separator->setFixedSize(1, 14);
  separator->setStyleSheet(QStringLiteral("background: %1;").arg(brand::css(brand::kSubtleBorder, 0.45)));
  button_ = toolbar_segment::make(this, 5);
  // Must follow make(): the cast relies on the horizontal layout being installed on this widget by
  // then. The separator goes to index 0 and the gap of 7 to index 1, both ahead of the button.
  static_cast<QHBoxLayout*>(layout())->insertWidget(0, separator);
  static_cast<QHBoxLayout*>(layout())->insertSpacing(1, 7);
  button_->setObjectName(QStringLiteral("syncButton"));
  connect(button_, &QToolButton::clicked, this, [this] { context_.ui.is_sync_settings_presented.set(true); });
  refresher_.watch(context_.ui.is_sync_settings_presented);
  refresher_.watch(context_.language.language);
  // Gives the button its first look, as the watches are there for later changes.
  apply();
}

void SyncToolbarButton::apply() {
  const auto look =
      workspace_rules::sync_button_look({}, false, *context_.ui.is_sync_settings_presented, context_.language);
  button_->setIcon(brand::icon(look.icon, colour_of(look.icon_colour)));
  button_->setStyleSheet(toolbar_segment::button_style(look.highlighted));
  button_->setToolTip(plain_tooltip(look.tooltip));
  button_->setAccessibleName(QString::fromStdString(context_.language.t("Device Sync", "设备同步")));
}

}  // namespace quarrin::app

/*
 * Shows the toolbar button that opens the app settings on their General tab. A click only writes
 * shared UI state; the button's look is not touched there. The presented flag and the language are
 * both watched, and apply() derives icon, style and texts from their current values, so the button
 * also follows settings opened or closed elsewhere.
 */
#include "quarrin/app/window/settings/settings_toolbar_button.hpp"

#include <QHBoxLayout>

#include "quarrin/app/workspace/key_table.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/application/menu_commands.hpp"
#include "quarrin/app/workspace/workspace_rules.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "workspace/toolbar_segment.hpp"

namespace quarrin::app {

SettingsToolbarButton::SettingsToolbarButton(ViewContext& context, QWidget* parent)
    : QWidget(parent), context_(context), refresher_(this, [this] { apply(); }) {
  button_ = toolbar_segment::make(this, 10);
  button_->setObjectName(QStringLiteral("settingsButton"));
  connect(button_, &QToolButton::clicked, this, [this] {
    // The tab is set before the presented flag, so whatever reacts to the flag already finds
    // General selected.
    context_.ui.selected_settings_tab.set(AppSettingsTab::General);
    context_.ui.is_app_settings_presented.set(true);
  });
  refresher_.watch(context_.ui.is_app_settings_presented);
  refresher_.watch(context_.language.language);
  apply();
}

void SettingsToolbarButton::apply() {
  const bool presented = *context_.ui.is_app_settings_presented;
  button_->setIcon(brand::icon("settings", presented ? brand::kLuminousCursor : brand::kMutedText));
  button_->setStyleSheet(toolbar_segment::button_style(presented));
  button_->setToolTip(QString::fromStdString(context_.language.t("Settings & Language", "设置与语言") +
                                             key_hint(WindowCommand::GeneralSettings)));
  button_->setAccessibleName(QString::fromStdString(context_.language.t("Settings", "设置")));
}

}  // namespace quarrin::app

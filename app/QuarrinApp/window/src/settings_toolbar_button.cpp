/*
 * Builds a strip of the window's top row that holds the settings button, with a drag area around
 * it. A click writes the selected tab and the presented flag into the shared UI state and changes
 * nothing on the button itself. The refresher watches that flag and the language, and apply()
 * redraws the button from both.
 */
#include "quarrin/app/window/toolbar.hpp"

#include <QHBoxLayout>

#include "quarrin/app/shell/key_table.hpp"
#include "quarrin/app/shell/language.hpp"
#include "quarrin/app/shell/menu_commands.hpp"
#include "quarrin/app/shell/workspace_rules.hpp"
#include "quarrin/app/shell/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/window/brand.hpp"

namespace quarrin::app {

namespace {

QString button_style(bool highlighted) {
  return QStringLiteral("QToolButton { background: %1; border: none; border-radius: 6px; }")
      .arg(highlighted ? brand::css(brand::kSeaGlassTeal, 0.18) : brand::css(brand::kDeepNavy, 0.75));
}

// A segment of the top row: its own strip background with the hairline, draggable outside the
// button.
QToolButton* segment(QWidget* self, int trailing) {
  self->setFixedHeight(38);
  brand::fill_background(self);
  auto* drag = new WindowDragArea(self);
  // Kept at the bottom of the stacking order, so that the button and not the drag area gets the
  // clicks inside its own rectangle.
  drag->lower();
  auto* row = new QHBoxLayout(self);
  // One pixel stays free at the bottom: of the strip's 38, 37 are left to lay out the 24 pixel
  // high button.
  row->setContentsMargins(0, 0, trailing, 1);
  row->setSpacing(0);
  auto* button = new QToolButton(self);
  button->setFocusPolicy(Qt::NoFocus);  // a click leaves the keys with the terminal
  button->setFixedSize(26, 24);
  button->setIconSize(QSize(14, 14));
  row->addWidget(button);
  return button;
}

}  // namespace

SettingsToolbarButton::SettingsToolbarButton(ShellContext& context, QWidget* parent)
    : QWidget(parent), context_(context), refresher_(this, [this] { apply(); }) {
  button_ = segment(this, 10);
  button_->setObjectName(QStringLiteral("settingsButton"));
  connect(button_, &QToolButton::clicked, this, [this] {
    context_.ui.selected_settings_tab.set(AppSettingsTab::General);
    context_.ui.is_app_settings_presented.set(true);
  });
  refresher_.watch(context_.ui.is_app_settings_presented);
  refresher_.watch(context_.language.language);
  // The button has no icon, style or texts until this first call.
  apply();
}

void SettingsToolbarButton::apply() {
  const bool presented = *context_.ui.is_app_settings_presented;
  button_->setIcon(brand::icon("gearshape", presented ? brand::kLuminousCursor : brand::kMutedText));
  button_->setStyleSheet(button_style(presented));
  button_->setToolTip(QString::fromStdString(context_.language.t("Settings & Language", "设置与语言") +
                                             key_hint(ShellCommand::GeneralSettings)));
  button_->setAccessibleName(QString::fromStdString(context_.language.t("Settings", "设置")));
}

}  // namespace quarrin::app

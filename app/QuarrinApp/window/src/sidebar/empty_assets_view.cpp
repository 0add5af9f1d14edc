/*
 * Fills the sidebar list's row for an empty store with an icon, a title, a hint and two buttons in
 * a centred column. The buttons open nothing themselves: each sets a value in the workspace UI
 * state, a host editor mode or the import flag. The texts are read from the language store once,
 * at construction.
 */
#include "quarrin/app/window/sidebar/empty_assets_view.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/support/text.hpp"

namespace quarrin::app {

EmptyAssetsView::EmptyAssetsView(ViewContext& context, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("emptyAssets"));
  const auto& l = context.language;
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 24, 12, 24);
  column->setSpacing(10);
  column->setAlignment(Qt::AlignHCenter);
  auto* icon = new QLabel(this);
  icon->setPixmap(brand::icon("server", brand::with_alpha(brand::kSeaGlassTeal, 0.75)).pixmap(24, 24));
  icon->setAlignment(Qt::AlignCenter);
  auto* title = new QLabel(q(l.t("No Hosts Yet", "还没有主机")), this);
  title->setFont(font_px(12, QFont::DemiBold));
  title->setAlignment(Qt::AlignCenter);
  title->setAccessibleName(title->text());
  brand::set_text_colour(title, brand::kFrostText);
  auto* text = new QLabel(q(l.t("Add your first SSH, Brisle or RDP host, or import directly from ~/.ssh/config.",
                                "添加第一台 SSH、Brisle 或 RDP 主机，或直接从 ~/.ssh/config 导入。")),
                          this);
  // Without wrapping, the hint would stay on one line and demand a width far beyond a narrow
  // sidebar's.
  text->setWordWrap(true);
  text->setAlignment(Qt::AlignCenter);
  text->setFont(font_px(11));
  text->setAccessibleName(text->text());
  brand::set_text_colour(text, brand::kMutedText);
  // Made without a parent; addLayout() below hands it to the column, which then owns it.
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  add_ = new QPushButton(q(l.t("Add Host", "添加主机")), this);
  add_->setAccessibleName(add_->text());
  add_->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: none; border-radius: 5px;"
                                     " padding: 3px 10px; font-weight: 600; }")
                          .arg(brand::css(brand::kDeepNavyDark), brand::css(brand::kSeaGlassTeal)));
  import_ = new QPushButton(q(l.t("Import SSH", "导入 SSH")), this);
  import_->setAccessibleName(import_->text());
  import_->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: 1px solid %2;"
                                        " border-radius: 5px; padding: 3px 10px; }")
                             .arg(brand::css(brand::kFrostText), brand::css(brand::kSubtleBorder)));
  // Equal stretches on both sides keep the pair of buttons in the middle.
  buttons->addStretch();
  buttons->addWidget(add_);
  buttons->addWidget(import_);
  buttons->addStretch();
  // The order of these calls sets the order from top to bottom, not the order in which the widgets
  // were made.
  column->addWidget(icon);
  column->addWidget(title);
  column->addWidget(text);
  column->addLayout(buttons);
  auto& ui = context.ui;
  // An empty folder id starts a host outside any folder, where the sidebar's folder menu passes
  // the id of its folder. The lambdas keep a reference to the UI state, which therefore has to
  // outlive this view.
  connect(add_, &QPushButton::clicked, this,
          [&ui] { ui.host_editor_target.set(HostEditorMode{HostEditorMode::Create{std::nullopt}}); });
  connect(import_, &QPushButton::clicked, this, [&ui] { ui.is_import_ssh_config_presented.set(true); });
}

}  // namespace quarrin::app

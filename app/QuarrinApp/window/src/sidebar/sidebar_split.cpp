/*
 * Places the sidebar column, a divider and the caller's detail widget side by side, and controls
 * the column's width and visibility. The constructor assembles the column from a top strip, a
 * hairline and the asset list, then watches the visibility flag and the language. Hiding goes
 * through shared state: the button clears the flag, and apply() reads it to show or hide the
 * widgets. Dragging changes width_ through drag_to_width, and apply() sets that width again on
 * each run.
 */
#include "quarrin/app/window/support/view_support.hpp"
#include "quarrin/app/window/sidebar/sidebar_split.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "quarrin/app/workspace/key_table.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/resize_cursor.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/window/sidebar/asset_sidebar.hpp"
#include "quarrin/app/window/brand/brand.hpp"

namespace quarrin::app {

SidebarSplit::SidebarSplit(ViewContext& context, QWidget* detail, QWidget* parent)
    : QWidget(parent), context_(context), refresher_(this, [this] { apply(); }) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);

  column_ = new QWidget(this);
  column_->setObjectName(QStringLiteral("sidebar"));
  column_->setAccessibleName(QString::fromStdString(TL("Sidebar", "侧边栏")));
  // The column's accessible name is renewed by its own callback, not by apply(), which handles the
  // hide button's texts.
  relabel_on_language_change(column_,
                             [w = column_] { w->setAccessibleName(QString::fromStdString(TL("Sidebar", "侧边栏"))); });
  brand::fill_background(column_);
  auto* column_layout = new QVBoxLayout(column_);
  column_layout->setContentsMargins(0, 0, 0, 0);
  column_layout->setSpacing(0);

  // The top strip: a drag area with the hide button at its end and a hairline below.
  top_strip_ = new WindowDragArea(column_);
  top_strip_->setFixedHeight(kTopChromeHeight);
  auto* strip = new QHBoxLayout(top_strip_);
  strip->setContentsMargins(10, 0, 8, 1);
  strip->addStretch();
  hide_button_ = new QPushButton(top_strip_);
  hide_button_->setObjectName(QStringLiteral("hideSidebar"));
  hide_button_->setIcon(brand::icon("sidebar-left", brand::kMutedText));
  hide_button_->setFixedSize(26, 24);
  hide_button_->setFocusPolicy(Qt::NoFocus);  // a click leaves the keys with the terminal
  hide_button_->setStyleSheet(
      QStringLiteral("QPushButton#hideSidebar { background: %1; border: none; border-radius: 6px; }")
          .arg(brand::css(brand::kDeepNavy, 0.75)));
  // Only the flag changes here. The button sits inside the column and vanishes with it, so showing
  // the sidebar again has to come from elsewhere setting the flag.
  connect(hide_button_, &QPushButton::clicked, this, [this] { context_.ui.is_sidebar_visible.set(false); });
  strip->addWidget(hide_button_);
  QWidget* hairline = brand::hairline(column_);

  sidebar_ = new AssetSidebarView(context_, column_);

  column_layout->addWidget(top_strip_);
  column_layout->addWidget(hairline);
  column_layout->addWidget(sidebar_, 1);

  divider_ = new SidebarDivider(this);
  row->addWidget(column_);
  row->addWidget(divider_);
  // The layout makes this widget the parent of detail, which is then destroyed along with it.
  // Stretch 1 gives detail the width the fixed column and the divider leave.
  row->addWidget(detail, 1);

  refresher_.watch(context_.ui.is_sidebar_visible);
  refresher_.watch(context_.language.language);
  apply();
}

// Out-of-range widths are clamped, not refused, so a drag past a limit stops at it. Once there,
// further movement yields the same bounded value and returns early without a new layout pass.
void SidebarSplit::drag_to_width(int width) {
  const int bounded = std::clamp(width, kMinWidth, kMaxWidth);
  if (bounded == width_) return;
  width_ = bounded;
  column_->setFixedWidth(width_);
}

// Column and divider switch together, so no stray divider remains when the sidebar is hidden.
// width_ is untouched by hiding, so the column returns at its last width.
void SidebarSplit::apply() {
  const bool visible = *context_.ui.is_sidebar_visible;
  column_->setFixedWidth(width_);
  column_->setVisible(visible);
  divider_->setVisible(visible);
  hide_button_->setToolTip(QString::fromStdString(context_.language.t("Hide Sidebar", "隐藏侧边栏") +
                                                  key_hint(WindowCommand::ToggleSidebar)));
  hide_button_->setAccessibleName(QString::fromStdString(context_.language.t("Hide Sidebar", "隐藏侧边栏")));
}

}  // namespace quarrin::app

/*
 * Lays out the top of the sidebar, with logo, name, core status line, retry button and quick
 * switcher, and keeps its texts in step with the connection. The constructor builds the grid once
 * and ends with apply(0, 0) so that every widget has a state before the first real counts arrive.
 * apply() asks core_status_line for one combined result and spreads it over the dot, the label and
 * the retry button. No watch is set up here, so the owner has to call apply() again when the
 * counts, the connection or the language change.
 */
#include "quarrin/app/window/sidebar/sidebar_header.hpp"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/sidebar/host_actions.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/connection.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/switcher/quick_switcher_button.hpp"
#include "quarrin/app/window/support/text.hpp"
#include "core_status_dot.hpp"

namespace quarrin::app {

namespace {

// There is no default case, so a compiler can warn when a new dot value is left out. The return
// after the switch covers a value outside the enum.
QColor dot_colour(sidebar::StatusDot dot) {
  switch (dot) {
    case sidebar::StatusDot::Gray: return QColor(0x8E, 0x8E, 0x93);
    case sidebar::StatusDot::Amber: return brand::kWarnAmber;
    case sidebar::StatusDot::Luminous: return brand::kLuminousCursor;
    case sidebar::StatusDot::Crimson: return brand::kProdCrimson;
  }
  return brand::kMutedText;
}

}  // namespace

// The retry handler captures the actions by reference, so they must outlive the header. Grid
// columns are logo, name, retry and switcher, from 0 to 3.
SidebarHeader::SidebarHeader(ViewContext& context, sidebar::SidebarActions& actions, QWidget* parent)
    : QWidget(parent), context_(context) {
  setObjectName(QStringLiteral("sidebarHeader"));
  // The name shares its line with the retry and switcher buttons, and the status line below it
  // runs under them to the header's edge: two-digit counts ("Core Offline · 16 Local") fit down
  // to the sidebar's narrowest width, and the switcher keeps its full key.
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(10, 10, 10, 8);
  grid->setHorizontalSpacing(8);
  grid->setVerticalSpacing(1);
  auto* logo = new QLabel(this);
  logo->setPixmap(brand::logo(26));
  logo->setFixedSize(26, 26);
  grid->addWidget(logo, 0, 0, 2, 1, Qt::AlignVCenter);

  auto* name = new QLabel(QStringLiteral("Quarrin"), this);
  name->setFont(font_px(13, QFont::Bold));
  brand::set_text_colour(name, brand::kFrostText);
  grid->addWidget(name, 0, 1, Qt::AlignVCenter);
  auto* status_row = new QHBoxLayout;
  status_row->setSpacing(4);
  dot_ = new sidebar_detail::CoreStatusDot(this);
  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("coreStatus"));
  // Plain text stops the label from reading markup into a status message.
  status_->setTextFormat(Qt::PlainText);
  status_->setFont(font_px(10, QFont::Medium));
  brand::set_text_colour(status_, brand::kMutedText);
  status_row->addWidget(dot_, 0, Qt::AlignVCenter);
  status_row->addWidget(status_, 1);
  grid->addLayout(status_row, 1, 1, 1, 3);
  // The name column takes the spare width, which pushes the two buttons to the right edge.
  grid->setColumnStretch(1, 1);

  retry_ = new QToolButton(this);
  retry_->setObjectName(QStringLiteral("retryCore"));
  retry_->setAutoRaise(true);
  retry_->setFocusPolicy(Qt::NoFocus);  // a click leaves the keys where they were
  retry_->setIconSize(QSize(12, 12));
  retry_->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
  connect(retry_, &QToolButton::clicked, this, [&actions] { actions.retry_core(); });
  grid->addWidget(retry_, 0, 2, Qt::AlignVCenter);

  switcher_ = new QuickSwitcherButton(this);
  connect(switcher_, &QAbstractButton::clicked, this, [this] { context_.ui.set_quick_switcher_presented(true); });
  grid->addWidget(switcher_, 0, 3, Qt::AlignVCenter);
  apply(0, 0);
}

void SidebarHeader::apply(std::int64_t active_local_sessions, std::int64_t active_connected_sessions) {
  const auto& l = context_.language;
  // This is a reference into the store, and the value may be empty, so it is tested below before
  // reads_only is read.
  const auto& elsewhere = *context_.store.connection().approvals_elsewhere;
  line_ =
      sidebar::core_status_line(l, *context_.store.connection_status, active_local_sessions, active_connected_sessions,
                                *context_.store.connection().keyring_problem, elsewhere && elsewhere->reads_only);
  dot_->set_colour(dot_colour(line_.dot));
  status_->setText(q(line_.text));
  status_->setAccessibleName(q(line_.text));
  retry_->setVisible(line_.retry_shown);
  retry_->setEnabled(line_.retry_enabled);
  // A disabled retry keeps its place but is drawn in the muted colour at half alpha, since the
  // icon is tinted by hand.
  retry_->setIcon(
      brand::icon("reload", line_.retry_enabled ? brand::kLuminousCursor : brand::with_alpha(brand::kMutedText, 0.5)));
  retry_->setToolTip(q(line_.retry_tooltip));
  retry_->setAccessibleName(q(line_.retry_tooltip));
  const QString tip = q(sidebar::quick_switcher_tooltip(l));
  switcher_->setToolTip(tip);
  switcher_->setAccessibleName(tip);
  // Makes the layout ask for the switcher's size again, in case its hint has changed since the
  // last pass.
  switcher_->updateGeometry();
}

}  // namespace quarrin::app

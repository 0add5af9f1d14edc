/*
 * Builds the settings view: a strip of tab buttons above one page at a time. The selected tab
 * lives in the shared workspace state, not here: a click only writes it, and the refresher answers
 * a change of tab, language or update state by relabelling the header and then showing the page.
 * Pages are built when their tab is shown and discarded on a switch, so at most one is current.
 * Where the engine behind a page is absent, a placeholder text takes its place.
 */
#include "quarrin/app/window/app_settings_view.hpp"

#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>

#include "quarrin/app/shell/language.hpp"
#include "quarrin/app/shell/workspace_ui_state.hpp"
#include "quarrin/app/update/update_controller.hpp"
#include "quarrin/app/window/external_launch_settings_view.hpp"
#include "quarrin/app/window/mcp_settings_view.hpp"
#include "quarrin/app/window/shell_context.hpp"
#include "quarrin/app/window/software_update.hpp"
#include "settings_support.hpp"

namespace quarrin::app {

using namespace settings_ui;

// The callback given to the refresher uses the tab buttons and the page layout, so the watches are
// registered only near the end of the body, once those exist. The body must use dismiss_, because
// the parameter has been moved from.
AppSettingsView::AppSettingsView(ShellContext& context, bool is_sheet, std::function<void()> dismiss, QWidget* parent)
    : QWidget(parent), context_(context), is_sheet_(is_sheet), dismiss_(std::move(dismiss)), refresher_(this, [this] {
        relabel();
        show_page();
      }) {
  setObjectName(QStringLiteral("appSettingsView"));
  brand::fill_background(this);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* header = new QWidget(this);
  brand::fill_background(header, brand::kDeepNavy);
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(18, 12, 18, 12);
  row->setSpacing(8);
  auto* logo = new QLabel(header);
  logo->setPixmap(brand::logo(24));
  row->addWidget(logo);

  // The tabs scroll sideways when they do not fit; the logo and the close button stay.
  auto* strip = new QScrollArea(header);
  strip->setFrameShape(QFrame::NoFrame);
  strip->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  strip->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The tab row grows with the strip, and the stretch at its end keeps the buttons to the left.
  strip->setWidgetResizable(true);
  auto* tabs = new QWidget(strip);
  brand::fill_background(tabs, brand::kDeepNavy);
  auto* tab_row = new QHBoxLayout(tabs);
  tab_row->setContentsMargins(0, 0, 0, 0);
  tab_row->setSpacing(6);
  // Buttons are stored in the order of kAllSettingsTabs; relabel() pairs the two by index, so
  // neither may be reordered or filtered alone.
  for (AppSettingsTab tab : kAllSettingsTabs) {
    auto* b = new QToolButton(tabs);
    b->setObjectName(QStringLiteral("settingsTab-") + q(raw_value(tab)));
    b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    b->setIconSize(QSize(12, 12));
    b->setCursor(Qt::PointingHandCursor);
    // The page is not switched here: setting the value wakes the refresher, so a tab chosen
    // elsewhere takes the same path.
    connect(b, &QToolButton::clicked, this, [this, tab] { context_.ui.selected_settings_tab.set(tab); });
    tab_row->addWidget(b);
    tab_buttons_.push_back(b);
  }
  tab_row->addStretch(1);
  strip->setWidget(tabs);
  strip->setFixedHeight(tabs->sizeHint().height() + 6);
  row->addWidget(strip, 1);
  if (is_sheet_) {
    close_ = new QToolButton(header);
    close_->setObjectName(QStringLiteral("settingsClose"));
    close_->setIcon(brand::icon("xmark", brand::kMutedText));
    close_->setAutoRaise(true);
    close_->setFixedSize(24, 24);
    connect(close_, &QToolButton::clicked, this, [this] {
      if (dismiss_) dismiss_();
    });
    row->addWidget(close_);
  }
  outer->addWidget(header);
  outer->addWidget(divider(this));
  page_holder_ = new QVBoxLayout;
  page_holder_->setContentsMargins(0, 0, 0, 0);
  outer->addLayout(page_holder_, 1);

  refresher_.watch(context_.ui.selected_settings_tab);
  refresher_.watch(context_.language.language);
  // The controller is optional and is looked at once, here; it has to be in the context before
  // this view is built for its dot to follow changes.
  if (context_.updates) refresher_.watch(context_.updates->update_state);
  relabel();
  show_page();
}

AppSettingsView::~AppSettingsView() = default;

// Sets all text that depends on language, selection or update state, so it can be repeated at
// will. It never builds or replaces a page.
void AppSettingsView::relabel() {
  const AppSettingsTab selected = *context_.ui.selected_settings_tab;
  for (std::size_t i = 0; i < tab_buttons_.size(); ++i) {
    const AppSettingsTab tab = kAllSettingsTabs[i];
    const bool on = tab == selected;
    const bool dot = context_.updates && settings_tab_shows_update_dot(tab, *context_.updates->update_state);
    const QString title = q(settings_tab_title(tab));
    QToolButton* b = tab_buttons_[i];
    // The dot is drawn as a character after the title; the accessible name stays the title.
    b->setText(literal(dot ? title + QStringLiteral("  \u25CF") : title));
    b->setAccessibleName(title);
    // An empty description clears the earlier one once the dot goes.
    b->setAccessibleDescription(dot ? q(context_.language.t("Update available", "有可用更新")) : QString());
    const QColor text = on ? brand::kDeepNavyDark : brand::kFrostText;
    b->setIcon(brand::icon(settings_tab_symbol(tab), text));
    b->setStyleSheet(QStringLiteral("QToolButton { color: %1; background: %2; border: 0.75px solid %3;"
                                    " border-radius: 7px; padding: 5px 8px; font-size: 12px; font-weight: %4; }")
                         .arg(brand::css(text),
                              on ? brand::css(brand::kLuminousCursor) : brand::css(brand::kDeepNavy, 0.8),
                              on ? brand::css(brand::kLuminousCursor) : brand::css(brand::kSubtleBorder, 0.75),
                              on ? QStringLiteral("700") : QStringLiteral("500")));
  }
  if (placeholder_)
    placeholder_->setText(q(
        context_.language.t("This part of Quarrin comes in a later version.", "Quarrin 的这一部分将在后续版本提供。")));
  // The sheet's own title follows the language too.
  if (is_sheet_ && window() != this) {
    // A view that is its own top-level window is left out above; here window() is the sheet around
    // it.
    const QString title = q(context_.language.t("Settings", "设置"));
    window()->setWindowTitle(title);
    window()->setAccessibleName(title);
  }
  if (close_) {
    const QString tip = q(context_.language.t("Close", "关闭"));
    close_->setToolTip(tip);
    close_->setAccessibleName(tip);
  }
}

void AppSettingsView::show_page() {
  const AppSettingsTab tab = *context_.ui.selected_settings_tab;
  // A change of language or update state also ends up here. With the same tab still shown the page
  // is kept, and with it whatever was typed there; the test of page_ lets the first call through.
  if (static_cast<int>(tab) == shown_tab_ && page_) return;
  shown_tab_ = static_cast<int>(tab);
  // A new page starts from its initial state: drafts and feedback of the old one go with it.
  placeholder_ = nullptr;
  if (page_) {
    // Deletion waits for the event loop, since the switch may have been started from a handler
    // inside this very page. Hiding it at once keeps it from showing beside its successor until
    // then.
    page_->hide();
    page_->deleteLater();
    page_ = nullptr;
  }
  switch (tab) {
    case AppSettingsTab::General: page_ = new GeneralSettingsPage(context_, is_sheet_, dismiss_, this); break;
    case AppSettingsTab::Updates:
      // Without a controller page_ stays null and the placeholder below is used; DeviceSync does
      // the same without a sync manager.
      if (context_.updates)
        page_ =
            new SoftwareUpdatePage(context_, *context_.updates, is_sheet_ ? dismiss_ : std::function<void()>(), this);
      break;
    case AppSettingsTab::Mcp: page_ = new McpSettingsView(context_, true, this); break;
    case AppSettingsTab::DeviceSync:
      if (context_.sync) page_ = new DeviceSyncPage(context_, true, dismiss_, this);
      break;
    case AppSettingsTab::BrisleP2p: page_ = new HubSettingsPage(context_, true, dismiss_, this); break;
    case AppSettingsTab::ExternalLaunch: page_ = new ExternalLaunchSettingsView(context_, true, this); break;
  }
  if (!page_) {
    // Pages that come later in Quarrin's history, or a program without the engine behind one.
    page_ = new QWidget(this);
    brand::fill_background(page_);
    auto* column = new QVBoxLayout(page_);
    column->setContentsMargins(20, 20, 20, 20);
    placeholder_ = label(QString(), page_, 13, brand::kMutedText);
    placeholder_->setAlignment(Qt::AlignCenter);
    column->addWidget(placeholder_, 1);
    // The label was created empty, and the relabel() that ran before this call had no placeholder
    // to fill.
    relabel();
  }
  page_holder_->addWidget(page_);
}

}  // namespace quarrin::app

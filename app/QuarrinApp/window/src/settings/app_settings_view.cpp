#include "quarrin/app/window/settings/app_settings_view.hpp"
#include "quarrin/app/window/sync/device_sync_page.hpp"

#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QWheelEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/update/update_controller.hpp"
#include "quarrin/app/window/settings/external_launch_settings_view.hpp"
#include "quarrin/app/window/oversight/mcp_settings_view.hpp"
#include "quarrin/app/window/workspace/view_context.hpp"
#include "quarrin/app/window/update/software_update.hpp"
#include "support/settings_support.hpp"

namespace quarrin::app {

using namespace settings_ui;

namespace {

// One tab of the header: its icon, its title on one line and, on Updates while a release is in
// hand, a round dot, on a pill. Drawn here so that the row's width is exactly what the parts need;
// the width is that of the bold title, so a tab keeps its place when the selection moves.
class SettingsTabButton final : public QToolButton {
 public:
  static constexpr int kPadX = 8, kPadY = 6, kGap = 5, kIcon = 12, kDot = 6;

  explicit SettingsTabButton(QWidget* parent) : QToolButton(parent) {
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }

  void show_state(const QString& title, std::string_view symbol, bool selected, bool dot) {
    title_ = title;
    selected_ = selected;
    dot_ = dot;
    setText(literal(title));
    const QColor text = selected ? brand::kDeepNavyDark : brand::kFrostText;
    icon_ = brand::icon(symbol, text).pixmap(kIcon, kIcon);
    updateGeometry();
    update();
  }

  QSize sizeHint() const override {
    const QFontMetrics bold(title_font(true));
    const int width = kPadX + kIcon + kGap + bold.horizontalAdvance(title_) + (dot_ ? kGap + kDot : 0) + kPadX;
    return {width, kPadY + std::max(bold.height(), kIcon) + kPadY};
  }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF pill = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor fill = selected_ ? brand::kLuminousCursor : brand::kDeepNavy;
    if (!selected_) fill.setAlphaF(0.8);
    QColor edge = selected_ ? brand::kLuminousCursor : brand::kSubtleBorder;
    if (!selected_) edge.setAlphaF(underMouse() ? 1.0 : 0.75);
    p.setBrush(fill);
    p.setPen(QPen(hasFocus() ? brand::kFrostText : edge, hasFocus() ? 1.5 : 0.75));
    p.drawRoundedRect(pill, 7, 7);
    const QColor text = selected_ ? brand::kDeepNavyDark : brand::kFrostText;
    const QFont font = title_font(selected_);
    const QFontMetrics metrics(font);
    // The parts are centred in the pill: the bold width is kept also when the title is not bold.
    const int parts = kIcon + kGap + metrics.horizontalAdvance(title_) + (dot_ ? kGap + kDot : 0);
    int x = (width() - parts) / 2;
    p.drawPixmap(x, (height() - kIcon) / 2, icon_);
    x += kIcon + kGap;
    p.setFont(font);
    p.setPen(text);
    p.drawText(QRect(x, 0, metrics.horizontalAdvance(title_) + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, title_);
    x += metrics.horizontalAdvance(title_) + kGap;
    if (dot_) {
      p.setPen(Qt::NoPen);
      p.setBrush(selected_ ? brand::kDeepNavyDark : brand::kLuminousCursor);
      p.drawEllipse(QRectF(x, (height() - kDot) / 2.0, kDot, kDot));
    }
  }
  void enterEvent(QEnterEvent* e) override {
    QToolButton::enterEvent(e);
    update();
  }
  void leaveEvent(QEvent* e) override {
    QToolButton::leaveEvent(e);
    update();
  }

 private:
  QFont title_font(bool bold) const {
    QFont f = font();
    f.setPixelSize(12);
    f.setWeight(bold ? QFont::Bold : QFont::Medium);
    return f;
  }

  QString title_;
  QPixmap icon_;
  bool selected_ = false;
  bool dot_ = false;
};

// The tab row's strip: without scroll bars, it scrolls sideways with the wheel when the tabs do
// not fit (a larger desktop font), and keeps the selected tab in view.
class SettingsTabStrip final : public QScrollArea {
 public:
  using QScrollArea::QScrollArea;

 protected:
  void wheelEvent(QWheelEvent* e) override {
    QScrollBar* bar = horizontalScrollBar();
    const QPoint delta = e->angleDelta();
    const int step = delta.x() != 0 ? delta.x() : delta.y();
    if (bar->maximum() <= 0 || step == 0) return QScrollArea::wheelEvent(e);
    bar->setValue(bar->value() - step / 2);
    e->accept();
  }
};

}  // namespace

AppSettingsView::AppSettingsView(ViewContext& context, bool is_sheet, std::function<void()> dismiss, QWidget* parent)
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
  strip_ = new SettingsTabStrip(header);
  strip_->setObjectName(QStringLiteral("settingsTabStrip"));
  strip_->setFrameShape(QFrame::NoFrame);
  strip_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  strip_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  strip_->setWidgetResizable(true);
  auto* tabs = new QWidget(strip_);
  brand::fill_background(tabs, brand::kDeepNavy);
  auto* tab_row = new QHBoxLayout(tabs);
  tab_row->setContentsMargins(0, 0, 0, 0);
  tab_row->setSpacing(6);
  for (AppSettingsTab tab : kAllSettingsTabs) {
    auto* b = new SettingsTabButton(tabs);
    b->setObjectName(QStringLiteral("settingsTab-") + q(raw_value(tab)));
    connect(b, &QToolButton::clicked, this, [this, tab] { context_.ui.selected_settings_tab.set(tab); });
    tab_row->addWidget(b);
    tab_buttons_.push_back(b);
  }
  tab_row->addStretch(1);
  strip_->setWidget(tabs);
  row->addWidget(strip_, 1);
  if (is_sheet_) {
    row->addSpacing(4);
    close_ = new QToolButton(header);
    close_->setObjectName(QStringLiteral("settingsClose"));
    close_->setIcon(brand::icon("close", brand::kMutedText));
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
  if (context_.updates) refresher_.watch(context_.updates->update_state);
  relabel();
  // The strip is as high as a tab; a tab's height does not depend on its title.
  strip_->setFixedHeight(tab_buttons_.front()->sizeHint().height());
  show_page();
}

AppSettingsView::~AppSettingsView() = default;

void AppSettingsView::relabel() {
  const AppSettingsTab selected = *context_.ui.selected_settings_tab;
  QToolButton* selected_button = nullptr;
  for (std::size_t i = 0; i < tab_buttons_.size(); ++i) {
    const AppSettingsTab tab = kAllSettingsTabs[i];
    const bool on = tab == selected;
    const bool dot = context_.updates && settings_tab_shows_update_dot(tab, *context_.updates->update_state);
    const QString title = q(settings_tab_title(tab));
    auto* b = static_cast<SettingsTabButton*>(tab_buttons_[i]);
    b->show_state(title, settings_tab_symbol(tab), on, dot);
    b->setAccessibleName(title);
    b->setAccessibleDescription(dot ? q(context_.language.t("Update available", "有可用更新")) : QString());
    if (on) selected_button = b;
  }
  // Once the row has its new widths, the selected tab is scrolled into view when they overflow.
  if (selected_button)
    QTimer::singleShot(0, strip_, [strip = strip_, b = QPointer<QToolButton>(selected_button)] {
      if (b) strip->ensureWidgetVisible(b, 0, 0);
    });
  strip_->setAccessibleName(q(context_.language.t("Settings Tabs", "设置标签页")));
  if (placeholder_)
    placeholder_->setText(q(
        context_.language.t("This part of Quarrin comes in a later version.", "Quarrin 的这一部分将在后续版本提供。")));
  // The title of the sheet or window that shows the view follows the language too.
  {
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
  if (static_cast<int>(tab) == shown_tab_ && page_) return;
  shown_tab_ = static_cast<int>(tab);
  // A new page starts from its initial state: drafts and feedback of the old one go with it.
  placeholder_ = nullptr;
  if (page_) {
    page_->hide();
    page_->deleteLater();
    page_ = nullptr;
  }
  switch (tab) {
    case AppSettingsTab::General: page_ = new GeneralSettingsPage(context_, is_sheet_, dismiss_, this); break;
    case AppSettingsTab::Updates:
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
    relabel();
  }
  page_holder_->addWidget(page_);
}

SettingsWindow::SettingsWindow(ViewContext& context) : QWidget(nullptr, Qt::Window) {
  // Its name keeps the main-window presenter from ever taking it for the main window.
  setObjectName(QStringLiteral("settingsWindow"));
  setAttribute(Qt::WA_DeleteOnClose);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(new AppSettingsView(
      context, false, [this] { close(); }, this));
  setFixedSize(760, 660);
}

}  // namespace quarrin::app

#include "quarrin/app/window/view_support.hpp"
#include "quarrin/app/window/overlays.hpp"

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QVBoxLayout>

#include "quarrin/app/shell/language.hpp"
#include "quarrin/app/shell/toast_presenter.hpp"
#include "quarrin/app/shell/workspace_rules.hpp"
#include "quarrin/app/shell/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/window/brand.hpp"

namespace quarrin::app {

// ---- toast ---------------------------------------------------------------------------------------

ToastOverlay::ToastOverlay(ToastPresenter& presenter, QWidget* parent)
    : QWidget(parent), presenter_(presenter), refresher_(this, [this] { apply(); }) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  pill_ = new QFrame(this);
  pill_->setObjectName(QStringLiteral("toast"));
  pill_->setAttribute(Qt::WA_TransparentForMouseEvents);
  pill_->setStyleSheet(QStringLiteral("QFrame#toast { background: %1; border: 1px solid %2; border-radius: 16px; }")
                           .arg(brand::css(brand::kDeepNavy), brand::css(brand::kSeaGlassTeal, 0.6)));
  auto* row = new QHBoxLayout(pill_);
  row->setContentsMargins(14, 8, 14, 8);
  row->setSpacing(8);
  auto* mark = new QLabel(pill_);
  mark->setPixmap(brand::icon("checkmark.circle.fill", brand::kLuminousCursor).pixmap(14, 14));
  text_ = plain_label(QString(), pill_);  // a toast may quote a remote title or directory
  text_->setStyleSheet(
      QStringLiteral("color: %1; font-size: 12px; font-weight: 500;").arg(brand::css(brand::kFrostText)));
  row->addWidget(mark);
  row->addWidget(text_);
  fade_ = new QGraphicsOpacityEffect(pill_);
  pill_->setGraphicsEffect(fade_);
  animation_ = new QPropertyAnimation(fade_, "opacity", this);
  animation_->setDuration(160);
  animation_->setEasingCurve(QEasingCurve::InOutQuad);
  connect(animation_, &QPropertyAnimation::finished, this, [this] {
    if (!presenter_.toast_message->has_value()) pill_->hide();
  });
  pill_->hide();
  parent->installEventFilter(this);
  refresher_.watch(presenter_.toast_message);
  apply();
}

QString ToastOverlay::shown_text() const { return pill_->isVisible() ? text_->text() : QString(); }

void ToastOverlay::apply() {
  const auto& message = *presenter_.toast_message;
  animation_->stop();
  if (message) {
    // A new message replaces the text in the same pill; only its first showing fades in.
    text_->setText(QString::fromStdString(*message));
    pill_->setAccessibleName(text_->text());
    const bool was_hidden = !pill_->isVisible();
    place();
    pill_->show();
    raise();
    if (was_hidden) {
      animation_->setStartValue(0.0);
      animation_->setEndValue(1.0);
      animation_->start();
    } else {
      fade_->setOpacity(1.0);
    }
  } else if (pill_->isVisible()) {
    animation_->setStartValue(fade_->opacity());
    animation_->setEndValue(0.0);
    animation_->start();
  }
}

void ToastOverlay::place() {
  pill_->adjustSize();
  const QSize s = pill_->sizeHint();
  pill_->setGeometry((width() - s.width()) / 2, height() - s.height() - 18, s.width(), s.height());
}

void ToastOverlay::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  place();
}

bool ToastOverlay::eventFilter(QObject* watched, QEvent* e) {
  if (watched == parent() && e->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
  return QWidget::eventFilter(watched, e);
}

// ---- quick switcher ----------------------------------------------------------------------------

QuickSwitcherHost::QuickSwitcherHost(ShellContext& context, QWidget* parent)
    : QFrame(parent), context_(context), refresher_(this, [this] { apply(); }) {
  setObjectName(QStringLiteral("quickSwitcher"));
  setAccessibleName(QStringLiteral("Quick Switcher"));
  setStyleSheet(QStringLiteral("QFrame#quickSwitcher { background: %1; border: 1px solid %2; border-radius: 12px; }"
                               "QLabel { color: %3; } QLineEdit { background: %4; color: %5; border: 1px solid %2;"
                               " border-radius: 6px; padding: 6px; }")
                    .arg(brand::css(brand::kDeepNavyDark), brand::css(brand::kSeaGlassTeal, 0.6),
                         brand::css(brand::kMutedText), brand::css(brand::kDeepNavy), brand::css(brand::kFrostText)));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 14, 16, 14);
  search_ = new QLineEdit(this);
  search_->setAccessibleName(QStringLiteral("Quick Switcher search"));
  auto* note = plain_label(QString(), this);
  note->setWordWrap(true);
  note->setText(QString::fromStdString(
      context_.language.t("Hosts and sessions are listed here once the host list is part of this build. Escape closes.",
                          "主机列表加入后，此处将列出主机与会话。按 Esc 关闭。")));
  layout->addWidget(search_);
  layout->addWidget(note);
  auto* shadow = new QGraphicsDropShadowEffect(this);
  shadow->setBlurRadius(24);
  shadow->setColor(QColor(0, 0, 0, 110));
  setGraphicsEffect(shadow);
  refresher_.watch(context_.ui.is_quick_switcher_presented);
  refresher_.watch(context_.ui.quick_switcher_focus_request_id);
  apply();
}

void QuickSwitcherHost::apply() {
  const bool shown = *context_.ui.is_quick_switcher_presented;
  setVisible(shown);
  if (!shown) return;
  raise();
  if (focused_request_ != *context_.ui.quick_switcher_focus_request_id) {
    focused_request_ = *context_.ui.quick_switcher_focus_request_id;
    search_->setFocus();
  }
}

void QuickSwitcherHost::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape) return context_.ui.set_quick_switcher_presented(false);
  QFrame::keyPressEvent(e);
}

// ---- drawers -----------------------------------------------------------------------------------

DrawerHost::DrawerHost(Kind kind, ShellContext& context, QWidget* parent)
    : QFrame(parent), kind_(kind), context_(context), refresher_(this, [this] { apply(); }) {
  setObjectName(QStringLiteral("drawer"));
  setStyleSheet(
      QStringLiteral("QFrame#drawer { background: %1; border-left: 1px solid %2; } QLabel { color: %3; }")
          .arg(brand::css(brand::kDeepNavy), brand::css(brand::kSubtleBorder), brand::css(brand::kFrostText)));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 14, 16, 14);
  auto* head = new QHBoxLayout;
  title_ = plain_label(QString(), this);
  title_->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: 600;"));
  auto* close = new QPushButton(brand::icon("xmark", brand::kMutedText), QString(), this);
  close->setFlat(true);
  close->setAccessibleName(QStringLiteral("Close"));
  connect(close, &QPushButton::clicked, this, [this] { close_drawer(); });
  head->addWidget(title_);
  head->addStretch();
  head->addWidget(close);
  scope_ = plain_label(QString(), this);
  scope_->setWordWrap(true);
  scope_->setStyleSheet(QStringLiteral("color: %1;").arg(brand::css(brand::kMutedText)));
  layout->addLayout(head);
  layout->addWidget(scope_);
  layout->addStretch();
  auto* shadow = new QGraphicsDropShadowEffect(this);
  shadow->setBlurRadius(14);
  shadow->setOffset(-4, 0);
  shadow->setColor(QColor(0, 0, 0, 89));
  setGraphicsEffect(shadow);
  auto& ui = context_.ui;
  refresher_.watch(kind_ == Kind::Themes ? ui.is_theme_drawer_presented : ui.is_port_forward_drawer_presented);
  refresher_.watch(ui.port_forward_host_filter_id);
  refresher_.watch(context_.store.active_tab_id);
  refresher_.watch(context_.store.tabs);
  refresher_.watch(context_.store.sessions);
  refresher_.watch(context_.language.language);
  apply();
}

bool DrawerHost::can_dismiss_on_escape() const {
  return !*context_.ui.is_quick_switcher_presented && !context_.ui.is_any_modal_sheet_presented();
}

void DrawerHost::close_drawer() {
  if (kind_ == Kind::Themes)
    context_.ui.set_theme_drawer_presented(false);
  else
    context_.ui.set_port_forward_drawer_presented(false, std::nullopt);
}

void DrawerHost::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape && can_dismiss_on_escape()) return close_drawer();
  QFrame::keyPressEvent(e);
}

void DrawerHost::apply() {
  auto& ui = context_.ui;
  const bool shown = kind_ == Kind::Themes ? *ui.is_theme_drawer_presented : *ui.is_port_forward_drawer_presented;
  setVisible(shown);
  if (!shown) return;
  raise();
  const auto& l = context_.language;
  const auto& store = context_.store;
  const auto active = store.active_tab();
  std::string scope;
  if (kind_ == Kind::Themes) {
    title_->setText(QString::fromStdString(l.t("Terminal Themes", "终端主题")));
    const auto session = workspace_rules::theme_drawer_session_id(*store.sessions, active);
    const auto host = workspace_rules::theme_drawer_host(*store.sessions, store.hosts_by_id(), active);
    scope = session ? l.t("Session ", "会话 ") + std::to_string(*session) : l.t("All sessions", "全部会话");
    if (host) scope += " · " + host->name;
  } else {
    title_->setText(QString::fromStdString(l.t("Port Forwards", "端口转发")));
    const auto host = workspace_rules::port_forward_drawer_host_id(*store.sessions, store.hosts_by_id(), active);
    const auto& filter = *ui.port_forward_host_filter_id;
    scope = filter ? l.t("Filtered to host ", "仅显示主机 ") + *filter
            : host ? l.t("Current host ", "当前主机 ") + *host
                   : l.t("All hosts", "全部主机");
  }
  scope_->setText(QString::fromStdString(
      scope + "\n\n" + l.t("This drawer's contents come in a later version.", "此抽屉的内容将在后续版本提供。")));
  setAccessibleName(title_->text());
}

}  // namespace quarrin::app

#include "quarrin/app/window/workspace/toast_overlay.hpp"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPropertyAnimation>
#include <algorithm>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/toast_presenter.hpp"
#include "quarrin/app/workspace/workspace_rules.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/support/view_support.hpp"

namespace quarrin::app {

ToastOverlay::ToastOverlay(ToastPresenter& presenter, QWidget* parent, std::function<bool()> shown_when)
    : QWidget(parent),
      presenter_(presenter),
      shown_when_(std::move(shown_when)),
      refresher_(this, [this] { apply(); }) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  // Named so assistive tools find the pill without walking the whole window.
  setAccessibleName(QString::fromStdString(TL("Notifications", "通知")));
  pill_ = new QFrame(this);
  pill_->setObjectName(QStringLiteral("toast"));
  pill_->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* row = new QHBoxLayout(pill_);
  row->setContentsMargins(14, 8, 14, 8);
  row->setSpacing(8);
  mark_ = new QLabel(pill_);
  mark_->setObjectName(QStringLiteral("toastMark"));
  text_ = plain_label(QString(), pill_);  // a toast may quote a remote title or directory
  // A long toast wraps inside the window instead of running past both of its edges.
  text_->setWordWrap(true);
  text_->setStyleSheet(
      QStringLiteral("color: %1; font-size: 12px; font-weight: 500;").arg(brand::css(brand::kFrostText)));
  mark_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  row->addWidget(mark_, 0, Qt::AlignTop);
  row->addWidget(text_, 1);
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

namespace {

// A path or link has no space to wrap at: a point after each of its slashes where a line may break.
QString with_break_points(const QString& text) {
  QString out;
  out.reserve(text.size() + text.size() / 8);
  for (const QChar c : text) {
    out += c;
    if (c == QLatin1Char('/')) out += QChar(0x200B);
  }
  return out;
}

}  // namespace

QString ToastOverlay::shown_text() const { return pill_->isVisible() ? message_ : QString(); }

void ToastOverlay::apply() {
  setAccessibleName(QString::fromStdString(TL("Notifications", "通知")));
  const auto& message = *presenter_.toast_message;
  animation_->stop();
  if (message && (!shown_when_ || shown_when_())) {
    // A new message replaces the text in the same pill; only its first showing fades in.
    message_ = QString::fromStdString(*message);
    pill_->setAccessibleName(message_);
    dress(presenter_.toast_kind());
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

void ToastOverlay::dress(ToastKind kind) {
  // A failure is not drawn like a done action: a red mark and border, and said so to assistive
  // tools, which cannot see the colour.
  struct Look {
    const char* icon;
    QColor mark;
    QColor border;
    const char* role;
  };
  const Look look =
      kind == ToastKind::Failure  ? Look{"error-filled", brand::kProdCrimson, brand::kProdCrimson, "failure"}
      : kind == ToastKind::Notice ? Look{"info-filled", brand::kFrostText, brand::kSubtleBorder, "notice"}
                                  : Look{"done-filled", brand::kLuminousCursor, brand::kSeaGlassTeal, "done"};
  pill_->setStyleSheet(QStringLiteral("QFrame#toast { background: %1; border: 1px solid %2; border-radius: 16px; }")
                           .arg(brand::css(brand::kDeepNavy), brand::css(look.border, 0.8)));
  mark_->setPixmap(brand::icon(look.icon, look.mark).pixmap(14, 14));
  pill_->setAccessibleDescription(QString::fromLatin1(look.role));
}

void ToastOverlay::place() {
  QRect area = rect();
  int bottom = height();
  if (QWidget* host = parentWidget()) {
    for (QWidget* w : host->findChildren<QWidget*>()) {
      if (!w->isVisible() || w == this || isAncestorOf(w)) continue;
      const QPoint at = w->mapTo(host, QPoint(0, 0));
      if (w->property(kAreaProperty).toBool()) area = QRect(at, w->size()).intersected(rect());
      if (w->property(kKeepClearProperty).toBool() && at.y() > 0) bottom = std::min(bottom, at.y());
    }
  }
  // As wide as the text on one line, at most the area less a margin at each side; then as tall as
  // the text wrapped to that width.
  constexpr int kMargin = 16;
  text_->ensurePolished();
  const QMargins m = pill_->layout()->contentsMargins();
  const int spacing = pill_->layout()->spacing();
  const int mark = mark_->sizeHint().width();
  const int chrome = m.left() + mark + spacing + m.right();
  const int one_line = QFontMetrics(text_->font()).horizontalAdvance(message_) + 4;
  const int room = area.width() - 2 * kMargin;
  // Break points only where the text must wrap: a text that fits stays on its one line as written.
  text_->setText(chrome + one_line <= room ? message_ : with_break_points(message_));
  const int width = std::max(chrome + 40, std::min(chrome + one_line, room));
  QLayout* row = pill_->layout();
  const int height = row->hasHeightForWidth() ? row->totalHeightForWidth(width) : pill_->sizeHint().height();
  pill_->setGeometry(area.x() + (area.width() - width) / 2, bottom - height - 18, width, height);
}

void ToastOverlay::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  place();
}

bool ToastOverlay::eventFilter(QObject* watched, QEvent* e) {
  if (watched == parent() && e->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
  return QWidget::eventFilter(watched, e);
}

}  // namespace quarrin::app

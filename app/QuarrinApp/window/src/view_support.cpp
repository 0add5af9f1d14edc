#include "quarrin/app/window/view_support.hpp"

#include <QMouseEvent>
#include <QPainter>
#include <QWindow>

namespace quarrin::app {

Refresher::Refresher(QObject* owner, std::function<void()> refresh) : timer_(owner) {
  timer_.setSingleShot(true);
  timer_.setInterval(0);
  QObject::connect(&timer_, &QTimer::timeout, owner, std::move(refresh));
}

void Refresher::request() {
  if (!timer_.isActive()) timer_.start();
}

ElidedLabel::ElidedLabel(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void ElidedLabel::setText(const QString& text) {
  text_ = text;
  setAccessibleName(text);
  updateGeometry();
  update();
}

QSize ElidedLabel::sizeHint() const { return {fontMetrics().horizontalAdvance(text_), fontMetrics().height()}; }
QSize ElidedLabel::minimumSizeHint() const { return {40, fontMetrics().height()}; }

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(palette().color(QPalette::WindowText));
  p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, fontMetrics().elidedText(text_, Qt::ElideRight, width()));
}

void make_plain(QLabel* label) { label->setTextFormat(Qt::PlainText); }

QLabel* plain_label(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  make_plain(label);
  label->setText(text);
  return label;
}

QString menu_text(const std::string& text) {
  QString s = QString::fromStdString(text);
  s.replace(QLatin1Char('&'), QStringLiteral("&&"));
  return s;
}

QString plain_tooltip(const std::string& text) {
  if (text.empty()) return {};
  // Escaped inside an explicit rich-text envelope: shown exactly as written.
  return QStringLiteral("<qt>%1</qt>").arg(QString::fromStdString(text).toHtmlEscaped());
}

WindowDragArea::WindowDragArea(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_NoSystemBackground); }

void WindowDragArea::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton)
    if (QWindow* w = window()->windowHandle()) {
      w->startSystemMove();
      e->accept();
      return;
    }
  QWidget::mousePressEvent(e);
}

void WindowDragArea::mouseDoubleClickEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QWidget::mouseDoubleClickEvent(e);
  QWidget* w = window();
  w->isMaximized() ? w->showNormal() : w->showMaximized();
}

}  // namespace quarrin::app

#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/support/view_support.hpp"


namespace quarrin::app {

Refresher::Refresher(QObject* owner, std::function<void()> refresh) : timer_(owner) {
  timer_.setSingleShot(true);
  timer_.setInterval(0);
  QObject::connect(&timer_, &QTimer::timeout, owner, std::move(refresh));
}

void Refresher::request() {
  if (!timer_.isActive()) timer_.start();
}

void make_plain(QLabel* label) { label->setTextFormat(Qt::PlainText); }

QLabel* plain_label(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  make_plain(label);
  label->setText(text);
  return label;
}

QLabel* styled_plain_label(const std::string& text, int px, QFont::Weight weight, const QColor& colour, QWidget* parent,
                           bool mono) {
  auto* l = plain_label(QString::fromStdString(text), parent);
  QFont f = l->font();
  if (mono) f.setFamily(QStringLiteral("DejaVu Sans Mono"));
  f.setPixelSize(px);
  f.setWeight(weight);
  l->setFont(f);
  brand::set_text_colour(l, colour);
  l->setAccessibleName(QString::fromStdString(text));
  return l;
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

}  // namespace quarrin::app

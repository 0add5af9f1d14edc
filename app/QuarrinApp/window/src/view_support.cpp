/*
 * Small Qt helpers: a zero-delay timer that folds repeated refresh requests into one call, and
 * text builders that keep outside strings from being read as markup or mnemonics.
 */
#include "quarrin/app/window/view_support.hpp"


namespace quarrin::app {

Refresher::Refresher(QObject* owner, std::function<void()> refresh) : timer_(owner) {
  timer_.setSingleShot(true);
  timer_.setInterval(0);
  QObject::connect(&timer_, &QTimer::timeout, owner, std::move(refresh));
}

void Refresher::request() {
  // Requests made before the event loop runs the timer share one shot: three calls in a row give
  // one refresh.
  if (!timer_.isActive()) timer_.start();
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
  // Qt reads a single & in menu text as a mnemonic mark, so "R&D" is passed as "R&&D" and shows as
  // R&D.
  s.replace(QLatin1Char('&'), QStringLiteral("&&"));
  return s;
}

QString plain_tooltip(const std::string& text) {
  if (text.empty()) return {};
  // Escaped inside an explicit rich-text envelope: shown exactly as written.
  return QStringLiteral("<qt>%1</qt>").arg(QString::fromStdString(text).toHtmlEscaped());
}

}  // namespace quarrin::app

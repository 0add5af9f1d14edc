#include "quarrin/app/window/support/layout_audit.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QSaveFile>
#include <QTimer>
#include <QToolButton>
#include <algorithm>

#include "quarrin/app/window/support/view_support.hpp"

namespace quarrin::app {

namespace {

int widest_line(const QFontMetrics& m, const QString& text) {
  int w = 0;
  for (const QString& line : text.split(QLatin1Char('\n'))) w = std::max(w, m.horizontalAdvance(line));
  return w;
}

// A widget that is on screen: shown, in a shown window, with some of it not covered by its parents'
// edges.
bool on_screen(const QWidget* w) { return w->isVisible() && w->window()->isVisible() && !w->visibleRegion().isEmpty(); }

struct Entry {
  const QWidget* widget;
  QString text;
  int need;
  int have;
};

void audit(const QWidget* w, std::vector<Entry>& out) {
  if (auto* l = qobject_cast<const QLabel*>(w)) {
    if (l->text().isEmpty() || l->wordWrap()) return;
    const bool rich =
        l->textFormat() == Qt::RichText || (l->textFormat() == Qt::AutoText && Qt::mightBeRichText(l->text()));
    if (rich) return;
    const int margins = 2 * l->margin() + std::max(0, l->indent());
    out.push_back({w, l->text(), widest_line(l->fontMetrics(), l->text()), l->contentsRect().width() - margins});
  } else if (auto* b = qobject_cast<const QAbstractButton*>(w)) {
    if (b->text().isEmpty()) return;
    if (auto* t = qobject_cast<const QToolButton*>(w); t && t->toolButtonStyle() == Qt::ToolButtonIconOnly) return;
    // The button asks for the room its text, icon and padding take.
    out.push_back({w, b->text(), b->sizeHint().width(), b->width()});
  } else if (auto* e = qobject_cast<const QLineEdit*>(w)) {
    if (!e->text().isEmpty() || e->placeholderText().isEmpty()) return;
    const QMargins m = e->textMargins();
    // The line edit draws its text 2 pixels in from each side of its frame.
    out.push_back({w, e->placeholderText(), e->fontMetrics().horizontalAdvance(e->placeholderText()),
                   e->contentsRect().width() - m.left() - m.right() - 4});
  } else if (auto* c = qobject_cast<const QComboBox*>(w)) {
    if (c->currentText().isEmpty()) return;
    out.push_back({w, c->currentText(), c->sizeHint().width(), c->width()});
  } else if (auto* el = dynamic_cast<const ElidedLabel*>(w)) {
    out.push_back({w, el->text(), el->fontMetrics().horizontalAdvance(el->text()), el->width()});
  }
}

void write_report(const QString& path) {
  std::vector<Entry> entries;
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (!top->isVisible()) continue;
    for (QWidget* w : top->findChildren<QWidget*>()) {
      if (!on_screen(w)) continue;
      audit(w, entries);
    }
  }
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return;
  for (const auto& e : entries) {
    QJsonObject o;
    o[QStringLiteral("text")] = e.text;
    o[QStringLiteral("class")] = QString::fromLatin1(e.widget->metaObject()->className());
    o[QStringLiteral("object")] = e.widget->objectName();
    o[QStringLiteral("parent")] = e.widget->parentWidget() ? e.widget->parentWidget()->objectName() : QString();
    o[QStringLiteral("window")] = e.widget->window()->objectName();
    o[QStringLiteral("need")] = e.need;
    o[QStringLiteral("have")] = e.have;
    o[QStringLiteral("cut")] = e.need > e.have + 1;
    f.write(QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n');
  }
  f.commit();
}

}  // namespace

void start_layout_audit() {
  const QString path = qEnvironmentVariable("QUARRIN_LAYOUT_AUDIT");
  if (path.isEmpty()) return;
  auto* timer = new QTimer(qApp);
  QObject::connect(timer, &QTimer::timeout, qApp, [path] { write_report(path); });
  timer->start(500);
}

}  // namespace quarrin::app

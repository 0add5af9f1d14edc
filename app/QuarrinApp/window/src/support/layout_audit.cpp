#include "quarrin/app/window/support/layout_audit.hpp"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QScrollBar>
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
// edges. A scroll area counts when shown: its viewport covers all of it.
bool on_screen(const QWidget* w) {
  if (!w->isVisible() || !w->window()->isVisible()) return false;
  return !w->visibleRegion().isEmpty() || qobject_cast<const QAbstractScrollArea*>(w);
}

// How much of the widget's width its parents leave in view: a chip past the edge of a row that
// cannot scroll shows a part of its text. A parent that scrolls sideways with a scroll bar shown
// does not count, as the rest can be scrolled to.
int width_in_view(const QWidget* w) {
  // On the screen's coordinates, which every widget maps to whatever window it is in.
  QRect visible(w->mapToGlobal(QPoint(0, 0)), w->size());
  for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
    if (auto* area = qobject_cast<const QAbstractScrollArea*>(p->parentWidget());
        area && area->viewport() == p && area->horizontalScrollBar()->isVisible())
      return w->width();
    visible &= QRect(p->mapToGlobal(QPoint(0, 0)), p->size());
    if (p->isWindow()) break;
  }
  return visible.width();
}

struct Entry {
  const QWidget* widget;
  QString text;
  int need;
  int have;
  bool accessible_name = false;  // the name screen readers say, not a shown text
  // Heights, for buttons whose lines can be squeezed (0: not checked).
  int need_height = 0;
  int have_height = 0;
};

void audit(const QWidget* w, std::vector<Entry>& out) {
  // Screen readers say the name instead of the text, so it must be in the interface language too.
  if (const QString name = w->accessibleName(); !name.isEmpty()) out.push_back({w, name, 0, 0, true});
  if (auto* l = qobject_cast<const QLabel*>(w)) {
    if (l->text().isEmpty()) return;
    const bool rich =
        l->textFormat() == Qt::RichText || (l->textFormat() == Qt::AutoText && Qt::mightBeRichText(l->text()));
    if (rich) return;
    // A wrapped text goes on to more lines rather than being cut; it is listed for its language.
    if (l->wordWrap()) {
      out.push_back({w, l->text(), 0, 0});
      return;
    }
    const int margins = 2 * l->margin() + std::max(0, l->indent());
    out.push_back({w, l->text(), widest_line(l->fontMetrics(), l->text()), l->contentsRect().width() - margins});
  } else if (auto* b = qobject_cast<const QAbstractButton*>(w)) {
    // A button that shows only its symbol must still be as wide as the symbol: one squeezed to a
    // sliver shows nothing a person can click. Named by what screen readers say of it.
    const bool icon_only =
        b->text().isEmpty() || (qobject_cast<const QToolButton*>(w) &&
                                static_cast<const QToolButton*>(w)->toolButtonStyle() == Qt::ToolButtonIconOnly);
    if (icon_only) {
      if (b->icon().isNull()) return;
      QString name = b->accessibleName();
      if (name.isEmpty()) name = b->toolTip();
      if (name.isEmpty()) name = QStringLiteral("(symbol)");
      out.push_back({w, QStringLiteral("[") + name + QStringLiteral("]"), b->iconSize().width(), b->width()});
      return;
    }
    // The button asks for the room its text, icon and padding take; a text of several lines needs
    // their height too (and the icon's, when it sits above them).
    int need_height = 0;
    if (const qsizetype lines = b->text().count(QLatin1Char('\n')) + 1; lines > 1) {
      need_height = static_cast<int>(lines) * b->fontMetrics().lineSpacing();
      if (auto* t = qobject_cast<const QToolButton*>(w); t && t->toolButtonStyle() == Qt::ToolButtonTextUnderIcon)
        need_height += t->iconSize().height();
    }
    out.push_back({w, b->text(), b->sizeHint().width(), b->width(), false, need_height, b->height()});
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
    // The window itself too: a popover or sheet is named on its top-level widget.
    QList<QWidget*> widgets = top->findChildren<QWidget*>();
    widgets.prepend(top);
    for (QWidget* w : widgets) {
      if (!on_screen(w)) continue;
      const std::size_t before = entries.size();
      audit(w, entries);
      const int in_view = width_in_view(w);
      for (std::size_t i = before; i < entries.size(); ++i)
        if (!entries[i].accessible_name && in_view + 1 < w->width())
          entries[i].have = std::min(entries[i].have, in_view);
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
    o[QStringLiteral("cut")] =
        !e.accessible_name && (e.need > e.have + 1 || (e.need_height > 0 && e.need_height > e.have_height + 1));
    if (e.need_height > 0) {
      o[QStringLiteral("need_height")] = e.need_height;
      o[QStringLiteral("have_height")] = e.have_height;
    }
    if (e.accessible_name) o[QStringLiteral("kind")] = QStringLiteral("name");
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

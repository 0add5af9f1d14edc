/*
 * Presents a terminal view to Qt's accessibility layer as plain text. The visible rows joined with
 * newlines form one string, and positions are offsets into it. Nothing is cached: the row and text
 * queries read the view's rows afresh, so an offset holds only while the screen stays the same.
 * Once the factory is installed, Qt calls it for an object and gets an interface for terminal
 * views.
 */
#include "accessibility.hpp"

#include <QAccessibleWidget>
#include <mutex>

#include "quarrin/app/widgets/terminal_view.hpp"

namespace quarrin::app {

namespace {

class TerminalAccessible final : public QAccessibleWidget, public QAccessibleTextInterface {
 public:
  explicit TerminalAccessible(TerminalView* view) : QAccessibleWidget(view, QAccessible::Terminal) {}

  // The cast to the second base shifts the pointer to that subobject; returning plain `this` as
  // void* would give Qt the wrong address.
  void* interface_cast(QAccessible::InterfaceType t) override {
    if (t == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    return QAccessibleWidget::interface_cast(t);
  }

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return all();
    return QAccessibleWidget::text(t);
  }

  // Text.
  QString text(int start, int end) const override {
    const QString s = all();
    start = std::clamp(start, 0, static_cast<int>(s.size()));
    // A negative end means the end of the text. Otherwise end is kept at or above start, so with
    // 10 characters, start 8 and end 3 give an empty string.
    end = end < 0 ? static_cast<int>(s.size()) : std::clamp(end, start, static_cast<int>(s.size()));
    return s.mid(start, end - start);
  }
  int characterCount() const override { return static_cast<int>(all().size()); }
  int cursorPosition() const override {
    const auto& c = view()->snapshot().cursor();
    if (c.row < 0) return characterCount();
    return offset_of(c.row, c.col);
  }
  void setCursorPosition(int) override {}
  void selection(int, int* start, int* end) const override { *start = *end = 0; }
  int selectionCount() const override { return 0; }
  void addSelection(int, int) override {}
  void removeSelection(int) override {}
  void setSelection(int, int, int) override {}
  QRect characterRect(int offset) const override {
    const QStringList lines = view()->visible_lines();
    int row = 0;
    // Each row passed costs its length plus one for its newline. With rows "ab" and "cde", offset
    // 4 becomes 1 in row 1.
    for (; row < lines.size() && offset > lines[row].size(); ++row) offset -= static_cast<int>(lines[row].size()) + 1;
    const QRect local = view()->cell_rect(row, std::max(0, offset));
    return QRect(view()->mapToGlobal(local.topLeft()), local.size());
  }
  int offsetAtPoint(const QPoint& point) const override {
    const QPoint cell = view()->cell_at(view()->mapFromGlobal(point));
    return offset_of(cell.y(), cell.x());
  }
  void scrollToSubstring(int, int) override {}
  QString attributes(int offset, int* start, int* end) const override {
    *start = *end = offset;
    return {};
  }

 private:
  TerminalView* view() const { return static_cast<TerminalView*>(widget()); }
  QString all() const { return view()->visible_lines().join(QLatin1Char('\n')); }
  int offset_of(int row, int col) const {
    const QStringList lines = view()->visible_lines();
    int offset = 0;
    // The reverse of the walk in characterRect: with rows "ab" and "cde", row 1, column 1 gives 3
    // + 1 = 4. A column beyond the row's text counts as the row's end.
    for (int r = 0; r < row && r < lines.size(); ++r) offset += static_cast<int>(lines[r].size()) + 1;
    return offset + (row < lines.size() ? std::min(col, static_cast<int>(lines[row].size())) : 0);
  }
};

QAccessibleInterface* factory(const QString&, QObject* object) {
  if (auto* view = qobject_cast<TerminalView*>(object)) return new TerminalAccessible(view);
  // Null tells Qt that this factory does not serve the object.
  return nullptr;
}

}  // namespace

void install_terminal_accessibility() {
  static std::once_flag once;
  std::call_once(once, [] { QAccessible::installFactory(factory); });
}

}  // namespace quarrin::app

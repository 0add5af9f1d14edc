#pragma once
// Small helpers the window's views share: coalesced redraws of a view after store changes, and
// the strip behind the top row that moves the window.
#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPoint>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <string_view>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quarrin/app/support/published.hpp"

class QFileDialog;
class QHBoxLayout;

namespace quarrin::app {

// Runs `refresh` once on the next turn of the event loop however many changes asked for it, so a
// burst of store announcements redraws a view once. Owned by the view. A redraw that throws is
// reported (handler_failures.hpp) and the window goes on.
class Refresher {
 public:
  Refresher(QObject* owner, std::function<void()> refresh);
  void request();
  // Subscribes to a field; the subscription ends with this refresher.
  template <class T>
  void watch(Published<T>& field) {
    subscriptions_.push_back(field.observe([this](const T&) { request(); }));
  }
  void watch_signal(Signal<>& signal) {
    subscriptions_.push_back(signal.connect([this] { request(); }));
  }

 private:
  QTimer timer_;
  std::vector<Subscription> subscriptions_;
};

// One line of text cut with "..." to the width it is given, whatever that width becomes.
class ElidedLabel : public QWidget {
 public:
  explicit ElidedLabel(QWidget* parent = nullptr);
  void setText(const QString& text);
  const QString& text() const noexcept { return text_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(class QPaintEvent* e) override;

 private:
  QString text_;
};

// Calls `relabel` whenever the interface language changes, for as long as `owner` lives: for the
// names and texts a widget sets once when it is built.
void relabel_on_language_change(QObject* owner, std::function<void()> relabel);

// The name screen readers say for `widget`, in the interface language now and after a change.
void name_for_screen_readers(QWidget* widget, std::string_view english, std::string_view chinese);

// ---- texts as written --------------------------------------------------------------------------
// Titles, directories, host and server texts come from remote hosts: they are shown as plain text
// everywhere, never as markup or as a mnemonic.

// A QLabel that never reads its text as markup.
QLabel* plain_label(const QString& text, QWidget* parent);
// A plain-text label (never rich text, whatever `text` holds) of `px` pixels and `weight` in
// `colour`, named for assistive technology by its text; `mono` sets the monospaced family.
QLabel* styled_plain_label(const std::string& text, int px, QFont::Weight weight, const QColor& colour, QWidget* parent,
                           bool mono = false);
void make_plain(QLabel* label);
// A menu, action or button text with '&' shown as itself rather than marking a shortcut letter.
QString menu_text(const std::string& text);
// A tooltip shown as written: Qt would take text that looks like HTML for rich text.
QString plain_tooltip(const std::string& text);

// ---- drawers ----------------------------------------------------------------------------------
// The pieces every side drawer (port forwards, themes) and sheet list draw alike.

// The faint 1-pixel line between a drawer's sections.
QWidget* section_divider(QWidget* parent);
// The row of a drawer's header: its margins and spacing.
QHBoxLayout* drawer_header_row();
// The header's symbol, `px` pixels square, in the accent colour.
QLabel* drawer_header_symbol(std::string_view icon, int px, QWidget* parent);

// ---- file dialogs -----------------------------------------------------------------------------

// Gives a file dialog (Qt's own, where the desktop offers none) the room and columns a person
// reads it by: the detailed list, wide enough that names, sizes, types and dates are not cut, the
// name column taking what is left. Call before it is shown.
void fit_file_dialog(QFileDialog& dialog);

// Dragging with the left button held moves the window; a double click maximises or restores it.
// A click alone never moves it.
class WindowDragArea : public QWidget {
 public:
  explicit WindowDragArea(QWidget* parent = nullptr);

 protected:
  void mousePressEvent(class QMouseEvent* e) override;
  void mouseMoveEvent(class QMouseEvent* e) override;
  void mouseReleaseEvent(class QMouseEvent* e) override;
  void mouseDoubleClickEvent(class QMouseEvent* e) override;

 private:
  std::optional<QPoint> pressed_at_;  // global, while the left button is held
};

}  // namespace quarrin::app

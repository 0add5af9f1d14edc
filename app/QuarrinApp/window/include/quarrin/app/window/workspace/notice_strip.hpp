#pragma once
// What the workspace's crimson notice strips share: the guard icon, a wrapped label of plain text
// (what another program named can be in it), a button in the strip's outline style, and the flat
// close button, none of which takes the keyboard from the terminal.
#include <QFrame>
#include <QString>

class QHBoxLayout;
class QLabel;
class QPushButton;

namespace quarrin::app {

struct NoticeStripParts {
  QHBoxLayout* row = nullptr;
  QLabel* text = nullptr;
  QPushButton* close = nullptr;  // named for screen readers "Dismiss notice" / "关闭提示"
};

// Gives `strip` its name and background and lays out its icon, its text (named `text_name`) and
// its close button; a caller adds what goes between the text and the close button to `row`.
NoticeStripParts build_notice_strip(QFrame* strip, const QString& object_name, const QString& text_name);
// A button in the strips' outline style, for the row.
QPushButton* notice_strip_button(QWidget* strip);

}  // namespace quarrin::app

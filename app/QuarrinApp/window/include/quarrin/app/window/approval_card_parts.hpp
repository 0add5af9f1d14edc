#pragma once
// What the command and diff approval cards share: their answer buttons ("Deny  Esc" bordered; the
// filled approve button, white on crimson for production and dark on luminous otherwise, with
// its key hint and the lock of a password confirmation), the header's icon tile, and plain-text
// labels for what an agent or a host wrote.
#include <QString>
#include <string_view>

class QLabel;
class QPushButton;
class QWidget;
class QColor;

namespace quarrin::app {

QPushButton* make_answer_button(QWidget* parent, const char* object_name);
void style_deny_button(QPushButton* deny, const QString& label);
void style_approve_button(QPushButton* approve, const QString& label, bool production, bool lock);
// A 36 x 36 rounded tile with a symbol in `colour` on the colour at `fill_opacity`.
void paint_icon_tile(QLabel* tile, std::string_view symbol, const QColor& colour, double fill_opacity);
// A one-line label that shows its text as plain text (never as markup).
QLabel* plain_label(QWidget* parent, const QString& css = {});

}  // namespace quarrin::app

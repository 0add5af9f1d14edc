#pragma once
// What the terminal pane's parts share: plain-text labels, the flat buttons of its cards, the
// environment badge, the card frame, and where the keys are. Main thread only.
#include <QColor>
#include <QFont>
#include <QString>
#include <string>

#include "quarrin/app/records/records.hpp"
#include "quarrin/app/support/plain_text.hpp"
#include "quarrin/app/terminal/pane_rules.hpp"
#include "quarrin/app/window/support/text.hpp"

class QFrame;
class QLabel;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace quarrin::app::pane_detail {

QColor accent_colour(pane::Accent a);
// A label that shows its text as typed: remote texts never become markup.
QLabel* text_label(const QString& text, int px, QFont::Weight weight, const QColor& colour, QWidget* parent,
                   bool mono = false);
// A button that never takes the keys from the terminal.
QPushButton* flat_button(const QString& text, const QColor& fg, const QString& fill, const QString& border,
                         QWidget* parent, int px = 11);
QLabel* env_badge(HostEnv env, QWidget* parent);
bool is_text_input(QWidget* w);
bool focus_inside(QWidget* container);
// The card of the connecting and failure overlays, centred in the pane: its column of rows.
QVBoxLayout* centred_card(QWidget* overlay, const QColor& border, int max_width, QFrame** card_out);

}  // namespace quarrin::app::pane_detail

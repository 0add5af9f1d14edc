#pragma once
// What the window's sheets share: a window-modal dialog in their look with a title line and
// detail lines, to which the caller adds its buttons.
#include <QString>
#include <QStringList>
#include <string>

#include "quarrin/app/window/support/text.hpp"

class QDialog;
class QWidget;

namespace quarrin::app::sheet_detail {

// A window-modal dialog with a title line, detail lines and buttons.
QDialog* make_sheet(QWidget* window, const QString& title, const QStringList& details);

}  // namespace quarrin::app::sheet_detail

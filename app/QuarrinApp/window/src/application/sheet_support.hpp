#pragma once
// What the window's sheets share: a window-modal dialog in their look with a title line and
// detail lines, to which the caller adds its buttons, and the wait for a yes or no.
#include <QString>
#include <QStringList>
#include <boost/asio/awaitable.hpp>
#include <string>

#include "quarrin/app/window/support/text.hpp"

class QDialog;
class QWidget;

namespace quarrin::app {
class WorkspaceUIState;
}

namespace quarrin::app::sheet_detail {

// A window-modal dialog with a title line, detail lines and buttons.
QDialog* make_sheet(QWidget* window, const QString& title, const QStringList& details);
// Opens the sheet (counted among the window's local sheets while it is up), gives `focus` the
// keyboard and waits: true when it was accepted. However the wait ends (an answer, the caller's
// limit, the window going), the sheet closes with it.
boost::asio::awaitable<bool> accepted(QDialog* sheet, WorkspaceUIState& ui, QWidget* focus);

}  // namespace quarrin::app::sheet_detail

#pragma once
// The question before the first run of a quick command of several lines from another device: its
// lines as written, in the monospaced face, one label each (plain text), and "Run N Lines" or
// "Cancel" (the default). A window-modal dialog that deletes itself when it closes.
#include <QDialog>

#include "quarrin/app/quick_commands/model.hpp"

namespace quarrin::app {

QDialog* make_quick_command_lines_sheet(const quick_commands::LinesQuestion& question, QWidget* window);

}  // namespace quarrin::app

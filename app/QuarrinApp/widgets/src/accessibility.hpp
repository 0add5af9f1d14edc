#pragma once
// The terminal view to assistive technology (Orca through AT-SPI): role Terminal, with the shown
// rows as its text.
namespace quarrin::app {

// Registers the interface factory once per process.
void install_terminal_accessibility();

}  // namespace quarrin::app

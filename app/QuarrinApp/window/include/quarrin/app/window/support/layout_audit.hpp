#pragma once
// For the window tests: with QUARRIN_LAYOUT_AUDIT naming a file, the program rewrites that file
// twice a second with every text shown on screen, one JSON object a line, each saying whether the
// text fits its widget ("cut": the widget is narrower than its text; for a button that shows only
// its symbol, listed by its name in brackets, narrower than the symbol), and the names screen
// readers say ("kind": "name"). The tests read it to find clipped and untranslated texts in every view and
// language. Nothing happens without the variable.
namespace quarrin::app {

void start_layout_audit();

}  // namespace quarrin::app

#pragma once
// The mouse wheel over a form: a combo box or spin box inside a scrolling form takes the wheel
// only while it has the keyboard focus; otherwise the wheel scrolls the form, so that scrolling
// past a field never changes its value unseen (a host saved with a jump host nobody chose). One
// filter for the whole program, installed once at its start; every sheet and page gets it.
class QApplication;

namespace quarrin::app {

void install_form_wheel_guard(QApplication& app);

}  // namespace quarrin::app

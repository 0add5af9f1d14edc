#pragma once
// Asks an X11 window manager to keep a window on every workspace (EWMH: _NET_WM_STATE_STICKY and
// _NET_WM_DESKTOP 0xFFFFFFFF). The xcb library the Qt platform plugin already loaded is used; on
// Wayland, offscreen or without it this does nothing.
class QWidget;

namespace quarrin::app {

void request_on_all_workspaces(QWidget* window);

}  // namespace quarrin::app

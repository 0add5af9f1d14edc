#pragma once
// Asks an X11 window manager to keep a window on every workspace (EWMH: _NET_WM_STATE_STICKY and
// _NET_WM_DESKTOP 0xFFFFFFFF). The xcb library the Qt platform plugin already loaded is used; on
// Wayland, offscreen or without it this does nothing.
#include <optional>

class QWidget;

namespace quarrin::app {

void request_on_all_workspaces(QWidget* window);

// Whether the X server's input focus is in one of this application's windows now, asked of the
// server itself: Qt learns of a focus change only after it (and waits a moment before it calls
// the application inactive), so its state may still say active just after another client took
// the focus. None off X11.
std::optional<bool> x11_focus_in_application();

}  // namespace quarrin::app

#!/usr/bin/python3
"""RDP desktops as a person uses them: the pane, its input, its sheets and external window, resizing
and the clipboard, against FreeRDP's shadow server, xrdp and the project's test server, with
gui_test.py's desktop (Xvfb, openbox, AT-SPI, a keyring, a real quarrin-core).

    rdp/rdp_gui_test.py CASE QUARRIN QUARRIN_CORE SSHD_HELPER [QUARRIN_CLI]

CASE is one of:
  rdp        an RDP host behind a saved jump host (the sshd fixture) opened from the popover: the
             jump host's key sheet, then quarrin-rdp runs as Quarrin's child with the reduced
             environment and connects to FreeRDP's shadow server on an X server of its own; two
             such sessions end with Quarrin's quit
  rdp_pane   a saved RDP host opened from the sidebar draws the shadow server's screen in the pane's
             canvas with OpenGL (its colour inside the canvas's accessible rectangle), follows a
             repaint, keeps its picture and helper across a tab switch and a split; a refusing port
             shows the failure overlay with its code and "Retry / Reconnect"; a silent listener
             holds the connecting overlay (host, "Connecting to Remote Desktop server…", a running
             timer) until Cancel ends the attempt; a stopped server brings the failure overlay with
             its code, and Retry shows the desktop again once the server runs
  rdp_input  typed keys, Shift, Ctrl+L, an arrow, F5, Return, clicks on the fitted picture, a double
             click, a right click, a drag, both wheel directions and Super reach FreeRDP's shadow
             server (xev and xdotool on its display); Ctrl+Shift+T opens a local tab unseen by it;
             clicks land within a pixel in "Fit Window" and "1:1"; the bar's Ctrl+Alt+Del, "Win
             Key" and "Alt+Tab" arrive as their keys; cursors set on the server's display become
             the canvas's cursor (XFixes on both displays); the bar's state dot and environment
             badge (PROD on the second host); the metrics chip; "Slow" while the helper is
             stopped; text without keys arrives as Unicode at the project's test server; every
             window key pressed on the canvas stays with the window (Ctrl+Shift+, opens the
             settings, none reaches the server), Ctrl+Shift+W closes the pane and Ctrl+Shift+Q quits
  rdp_sheets the credential sheet of an RDP host without a password (kept in the keyring), the
             certificate sheet of a first connection (trusted and remembered), a second connection
             asking nothing; the session popped out into its own window and back by the placeholder,
             the close button and Ctrl+Shift+W; full screen and back; a changed certificate asked on
             the external window and refused; the quit closing that window (NLA shadow server)
  rdp_resize  Dynamic Fit against xrdp with an Xvnc session of the test user: the window and
             the pane resized make the session's screen follow as new surface generations, one
             for a burst of sizes, even and no smaller than 640x480
  rdp_clipboard  clipboard text between Quarrin's display and an xrdp session (Xvnc) of the test
             user, through xclip on both displays: the session's copy arrives with LF line ends, a
             local copy arrives in the session, also with Ctrl+V typed at once; the bar's clipboard
             button pauses both directions and brings them back
  rdp_clipboard_files  files through the clipboard with the project's test RDP server: its file
             list is on Quarrin's clipboard as files fetched when pasted (text/uri-list into a
             private folder of $TMPDIR, bytes equal, nested folders, unsafe names dropped); local
             folders copied on Quarrin's display reach the server as "Docs" and "Docs (2)"
  rdp_clipboard_room  (rdp_clipboard_room_zh in Chinese; as root) the server's list of 5,003 files
             with one larger than the room of Quarrin's staging folder ($TMPDIR on a 4 MiB tmpfs):
             the paste fetches what fits and says what it left out: "4,096 of 5,003 files" and the
             file too large for the folder, with both sizes

  rdp_hostile  (rdp_hostile_zh in Chinese) what a server or a connection file may send: the
             project's test RDP server asking for a desktop of 0 x 0 ends the session with
             that size on the failure card (not "Connected" with no picture); a .rdp file through
             the launcher naming an RD Gateway brings the credential sheet with the gateway named
             and its box to send it the password unticked
  rdp_full_screen  (rdp_full_screen_zh in Chinese) the session popped out and made full screen
             against xrdp with an Xvnc session: the canvas shows the session's desktop at the
             screen's size (not black), FreeRDP writes no failure, and windowed again it still does

Run under `dbus-run-session` (AT-SPI and the keyring need a session bus). Exit 77 (skipped) when a
tool is missing, unless CI=true, where that is a failure.
"""
import ctypes
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import gui_test  # noqa: E402
from gui_test import (  # noqa: E402
    GuiClient, named, popover_shown, rdp_helpers, start_shadow_server, start_sshd, QUIT_BOUND, QUIT_SLACK)
from gui_support import free_port, missing, run, wait_for  # noqa: E402


def case_rdp(s):
    import pyatspi
    s.start_desktop()
    s.start_daemon()
    sshd = start_sshd(s, "sshd-jump")
    port, cert = start_shadow_server(s)
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    jump = gui.call("hosts.create", dict(name="bastion", hostname=sshd["address"], port=int(sshd["port"]),
                                         username=sshd["user"], auth_type="key_file", key_path=sshd["key"]))
    # The certificate is pinned already (its sheet is not part of this window yet), and a keyring
    # reference without an item stands for a password the shadow server does not ask for.
    gui.call("hosts.create", dict(name="desktop", hostname="127.0.0.1", port=port, username="viewer",
                                  auth_type="password", protocol="rdp", keychain_ref="rdp-desktop",
                                  jump_host_id=jump["result"]["id"],
                                  extra={"rdp": {"security_mode": "tls", "trusted_cert_sha256": cert}}))
    app = s.start_quarrin()
    s.find_one("the welcome view", name="Welcome")
    wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())

    def helpers():
        return rdp_helpers(app.pid)

    def open_from_popover():
        s.activate()
        item = wait_for("the Quarrin item", lambda: [x for x in s.find(role=pyatspi.ROLE_PUSH_BUTTON)
                                                     if x.name == "Quarrin" or x.name.startswith("Quarrin (")], pause=0.1)
        s.click(item[0])
        shown = wait_for("the popover", lambda: popover_shown(s), pause=0.1)[0]
        row = wait_for("the desktop row", lambda: pyatspi.findDescendant(
            shown, lambda x: x.name == "desktop" and x.getRole() == pyatspi.ROLE_PUSH_BUTTON), pause=0.1)
        s.click(row)

    # The first open meets the jump host's key; trusting it lets the route open.
    open_from_popover()
    wait_for("the jump host's key sheet", lambda: named(s, "Unknown Server Key", pyatspi.ROLE_DIALOG), pause=0.1)
    s.click(s.find_one("Trust and Connect", name="Trust and Connect", role=pyatspi.ROLE_PUSH_BUTTON))
    first = wait_for("a helper", lambda: helpers(), pause=0.1)[0]
    pid, argv = first
    print("helper:", pid, argv)
    # On an X display the helper also gets the key gate, the one descriptor it inherits beyond its
    # standard streams.
    assert argv[1:] == ["--parent-pid", str(app.pid), "--key-gate", "3"], argv
    with open(f"/proc/{pid}/stat") as f:
        assert int(f.read().rsplit(")", 1)[1].split()[1]) == app.pid, "the helper is not Quarrin's child"
    with open(f"/proc/{pid}/environ", "rb") as f:
        names = {e.split(b"=", 1)[0].decode() for e in f.read().split(b"\0") if e}
    assert names <= {"PATH", "HOME", "USER", "LOGNAME", "TMPDIR", "LANG", "LC_ALL", "LC_CTYPE", "TZ", "DISPLAY",
                     "XAUTHORITY"}, names
    tunnels = lambda: gui.call("rdp.tunnels_list", {})["result"]  # noqa: E731
    listed = wait_for("the tunnel carrying the desktop", lambda: [t for t in tunnels() if t["bytes_rx"] > 1000])
    print("tunnel:", json.dumps(listed)[:400])
    # Connected: the pane's connecting card goes (the desktop itself is drawn by the RDP pane).
    connecting = lambda: [x for x in s.find() if x.name.startswith("Connecting")]  # noqa: E731
    wait_for("the connecting card gone", lambda: not connecting(), pause=0.2)
    s.shot("rdp-connected")

    # A second session on the same host, then quitting: no helper outlives Quarrin's bound.
    open_from_popover()
    wait_for("two helpers", lambda: len(helpers()) == 2, pause=0.1)
    wait_for("both tunnels carrying desktops", lambda: len([t for t in tunnels() if t["bytes_rx"] > 1000]) == 2)
    wait_for("the second connecting card gone", lambda: not connecting(), pause=0.2)
    s.shot("rdp-two-sessions")
    pids = [p for p, _ in helpers()]
    s.keys("ctrl+shift+q")
    start = time.monotonic()
    s.wait_quarrin_exit()
    remaining = QUIT_BOUND - (time.monotonic() - start)
    if remaining > 0:
        time.sleep(remaining)
    alive = [p for p in pids if os.path.exists(f"/proc/{p}") and
             open(f"/proc/{p}/stat").read().rsplit(")", 1)[1].split()[0] != "Z"]
    assert not alive, f"helpers still running 2.5 s after the quit: {alive}"


def case_rdp_pane(s):
    """A saved RDP host opened from the sidebar draws the shadow server's screen in its pane's
    canvas (with OpenGL), follows a repaint, keeps its picture and its helper across a tab switch
    and a split; a host whose port refuses shows the failure overlay; a silent listener holds the
    connecting overlay with its running timer until Cancel ends the attempt; stopping the server
    brings the failure overlay with its code, and Retry / Reconnect the desktop again once the
    server runs."""
    import pyatspi
    s.start_desktop()
    s.start_daemon()
    port, cert, shadow_env = start_shadow_server(s, with_env=True)
    refused = socket.socket()
    refused.bind(("127.0.0.1", 0))
    refused_port = refused.getsockname()[1]
    refused.close()
    # Accepts connections (the kernel's backlog) and never says a word.
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(8)
    silent_port = silent.getsockname()[1]
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    for name, p in (("desktop", port), ("refused", refused_port), ("silent", silent_port)):
        gui.call("hosts.create", dict(name=name, hostname="127.0.0.1", port=p, username="viewer",
                                      auth_type="password", protocol="rdp", keychain_ref=f"rdp-{name}",
                                      extra={"rdp": {"security_mode": "tls", "trusted_cert_sha256": cert}}))
    # The GL path even on Mesa's software renderer, which a canvas left to choose passes over.
    s.start_quarrin(extra_env={"QUARRIN_LOG": "warn,quarrin_app::rdp_canvas=info", "QUARRIN_RDP_RENDERER": "gl"})
    wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())
    sidebar = s.find_one("the sidebar", name="Sidebar")

    def row(name):
        return s.sidebar_row(sidebar, name)
    double_click = s.double_click

    def helpers():
        return sorted(pid for pid, _ in rdp_helpers(s.app.pid))

    canvas_name = "Remote Desktop Canvas for desktop"

    def canvases():
        return [x for x in s.find(name=canvas_name)]

    def centre_colour(node, shot_name):
        x, y, w, h = s.extents(node)
        shot = s.shot(shot_name)
        out = run("convert", shot, "-crop", f"40x40+{x + w // 2 - 20}+{y + h // 2 - 20}", "+repage", "-scale", "1x1!",
                  "-format", "%[fx:int(255*r+0.5)],%[fx:int(255*g+0.5)],%[fx:int(255*b+0.5)]", "info:").stdout
        return tuple(int(v) for v in out.strip().split(","))

    def near(colour, want):
        return all(abs(a - b) <= 6 for a, b in zip(colour, want))

    def shows(node, want, shot_name):
        def check():
            got = centre_colour(node, shot_name)
            print(shot_name, "centre", got)
            return near(got, want)
        wait_for(f"{shot_name}: the canvas showing {want}", check, pause=0.3)

    s.activate()
    double_click(row("desktop"))
    canvas = wait_for("the canvas", lambda: (canvases() or [None])[0], pause=0.1)
    wait_for("the canvas connected", lambda: canvas.description == "Connected", pause=0.2)
    x, y, w, h = s.extents(canvas)
    assert w > 200 and h > 200, (x, y, w, h)
    shows(canvas, (0x33, 0x66, 0xCC), "rdp-pane-desktop")
    # Drawn by the GL path (Mesa under Xvfb), not by the fallback.
    wait_for("the GL renderer's line", lambda: "RDP canvases draw with OpenGL" in s.log())
    helper = helpers()
    assert len(helper) == 1, helper

    # The server's screen repaints: the canvas follows.
    run("display", "-window", "root", "-size", "64x64", "xc:#cc6633", env=shadow_env)
    shows(canvas, (0xCC, 0x66, 0x33), "rdp-pane-repaint")

    # Another tab and back: the same picture at once, the same helper.
    s.keys("ctrl+shift+t")
    wait_for("the canvas hidden", lambda: not canvases(), pause=0.2)
    s.keys("alt+1")
    canvas = wait_for("the canvas again", lambda: (canvases() or [None])[0], pause=0.1)
    shows(canvas, (0xCC, 0x66, 0x33), "rdp-pane-tab-back")
    assert helpers() == helper, (helpers(), helper)

    # A split beside it: the first pane keeps its canvas and helper; the new one gets its own.
    s.keys("ctrl+shift+e")
    wait_for("two canvases", lambda: len(canvases()) == 2, pause=0.2)
    wait_for("two helpers", lambda: len(helpers()) == 2, pause=0.2)
    assert helper[0] in helpers()

    def leftmost():
        found = canvases()
        return min(found, key=lambda c: s.extents(c)[0]) if len(found) == 2 else None
    first = wait_for("the first pane's canvas", leftmost, pause=0.2)
    shows(first, (0xCC, 0x66, 0x33), "rdp-pane-split")
    desktop_helpers = helpers()

    # A port that refuses: the failure overlay with its code and the way back.
    double_click(row("refused"))
    title = s.find_one("the failure title", name="RDP Connection Failed", role=pyatspi.ROLE_LABEL)
    retry = s.find_one("Retry / Reconnect", name="Retry / Reconnect", role=pyatspi.ROLE_PUSH_BUTTON)
    overlay_labels = [x.name for x in s.find(role=pyatspi.ROLE_LABEL)]
    print("failure overlay:", overlay_labels)
    assert any(re.fullmatch(r"[A-Za-z_]+", n) and n.upper() == n and "_" in n for n in overlay_labels), overlay_labels
    s.shot("rdp-pane-refused")
    del title, retry

    # A listener that never answers: the connecting overlay names the host and the step, and its
    # timer runs; Cancel ends the attempt and its helper.
    double_click(row("silent"))
    s.find_one("the connecting sentence", name="Connecting to Remote Desktop server…", role=pyatspi.ROLE_LABEL)
    assert s.find(name="silent", role=pyatspi.ROLE_LABEL), "the host is named"
    assert s.find(name="rdp://viewer@127.0.0.1:" + str(silent_port), role=pyatspi.ROLE_LABEL), "the address"
    silent_helper = wait_for("the silent host's helper", lambda: [p for p in helpers() if p not in desktop_helpers],
                             pause=0.1)

    def elapsed():
        found = [x.name for x in s.find(role=pyatspi.ROLE_LABEL) if re.fullmatch(r"\d+s", x.name)]
        return int(found[0][:-1]) if found else None
    started = wait_for("the timer", lambda: (lambda e: None if e is None else (e,))(elapsed()), pause=0.1)[0]
    wait_for("the timer running", lambda: (elapsed() or 0) >= started + 2, pause=0.3)
    s.shot("rdp-pane-connecting")
    s.click(s.find_one("Cancel", name="Cancel", role=pyatspi.ROLE_PUSH_BUTTON))
    wait_for("the attempt over", lambda: not s.find(name="Connecting to Remote Desktop server…"), pause=0.2)
    wait_for("its helper gone", lambda: not any(p in helpers() for p in silent_helper), pause=0.2)
    s.shot("rdp-pane-cancelled")
    silent.close()

    # Back to the desktop's tab; the server stops: both panes show the failure overlay with its
    # code and the way back.
    s.keys("alt+1")
    wait_for("two canvases again", lambda: len(canvases()) == 2, pause=0.2)
    s.shadow.terminate()
    s.shadow.wait(timeout=10)
    retries = wait_for("Retry / Reconnect in both panes",
                       lambda: (lambda b: b if len(b) == 2 else None)(
                           s.find(name="Retry / Reconnect", role=pyatspi.ROLE_PUSH_BUTTON)), pause=0.2)
    labels = [x.name for x in s.find(role=pyatspi.ROLE_LABEL)]
    print("after the server stopped:", labels)
    assert "RDP Connection Failed" in labels or "Remote Desktop Disconnected" in labels, labels
    codes = [n for n in labels if re.fullmatch(r"[A-Za-z0-9_]+", n) and n.upper() == n and "_" in n]
    assert codes, labels
    s.shot("rdp-pane-server-stopped")

    # The server runs again: Retry shows the desktop once more in that pane.
    s.shadow = s.shadow_start()

    def listening():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False
    wait_for("the shadow server again", listening, pause=0.1)
    left = min(retries, key=lambda b: s.extents(b)[0])
    s.click(left)
    back = wait_for("a canvas connected again",
                    lambda: next((c for c in canvases() if c.description == "Connected"), None), pause=0.2)
    shows(back, (0xCC, 0x66, 0x33), "rdp-pane-retried")


XC_CROSSHAIR, XC_WATCH = 34, 150  # X11/cursorfont.h


def x_cursor_image(display):
    """The cursor an X server shows now through XFixes: (width, height, hotspot x, hotspot y,
    serial, pixels as bytes); none when the display cannot be opened."""
    import ctypes

    class Image(ctypes.Structure):
        _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short), ("width", ctypes.c_ushort),
                    ("height", ctypes.c_ushort), ("xhot", ctypes.c_ushort), ("yhot", ctypes.c_ushort),
                    ("cursor_serial", ctypes.c_ulong), ("pixels", ctypes.POINTER(ctypes.c_ulong)),
                    ("atom", ctypes.c_ulong), ("name", ctypes.c_char_p)]
    x11, xfixes = ctypes.CDLL("libX11.so.6"), ctypes.CDLL("libXfixes.so.3")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x11.XFree.argtypes = [ctypes.c_void_p]
    xfixes.XFixesGetCursorImage.restype = ctypes.POINTER(Image)
    xfixes.XFixesGetCursorImage.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        return None
    try:
        img = xfixes.XFixesGetCursorImage(dpy)
        if not img:
            return None
        i = img.contents
        pixels = bytes((i.pixels[n] >> 24) & 0xFF for n in range(i.width * i.height))
        shape = (i.width, i.height, i.xhot, i.yhot, i.cursor_serial, pixels)
        x11.XFree(img)
        return shape
    finally:
        x11.XCloseDisplay(dpy)


class RootCursor:
    """A cursor of the X cursor font on a display's root window, there while this object holds
    its connection (the server frees what a client made when it goes)."""

    def __init__(self, display, shape):
        import ctypes
        self.x11 = x11 = ctypes.CDLL("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XCreateFontCursor.restype = ctypes.c_ulong
        x11.XCreateFontCursor.argtypes = [ctypes.c_void_p, ctypes.c_uint]
        x11.XDefineCursor.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
        x11.XFlush.argtypes = x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.dpy = x11.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError(f"cannot open {display}")
        x11.XDefineCursor(self.dpy, x11.XDefaultRootWindow(self.dpy), x11.XCreateFontCursor(self.dpy, shape))
        x11.XFlush(self.dpy)

    def nudge(self):
        """Makes and drops a child of the root window. FreeRDP's X11 shadow server handles one
        queued event each time its display connection turns readable, and its pointer and
        screen reads can pull a cursor notice into Xlib's queue unread: the notice then waits
        for the next event, which this sends (it watches the root's children)."""
        import ctypes
        x11 = self.x11
        x11.XCreateSimpleWindow.restype = ctypes.c_ulong
        x11.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                            ctypes.c_uint, ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong,
                                            ctypes.c_ulong]
        x11.XDestroyWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        window = x11.XCreateSimpleWindow(self.dpy, x11.XDefaultRootWindow(self.dpy), 0, 0, 1, 1, 0, 0, 0)
        x11.XDestroyWindow(self.dpy, window)
        x11.XFlush(self.dpy)

    def close(self):
        if self.dpy:
            self.x11.XCloseDisplay(self.dpy)
            self.dpy = None


def parent_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def bind_spare_keys(display, keysyms):
    """Gives each keysym a key of its own on `display`, one that has none, for the rest of the run.
    xdotool would map a spare key for the keystroke alone and map it back at once; Quarrin reads
    the key map as it takes the key event, which on a loaded machine can be after that, and then
    finds the key unmapped."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XGetKeyboardMapping.restype = ctypes.POINTER(ctypes.c_ulong)
    x11.XGetKeyboardMapping.argtypes = [ctypes.c_void_p, ctypes.c_ubyte, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
    x11.XChangeKeyboardMapping.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                           ctypes.POINTER(ctypes.c_ulong), ctypes.c_int]
    x11.XDisplayKeycodes.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int)]
    for name in ("XSync", "XFree", "XCloseDisplay"):
        getattr(x11, name).argtypes = [ctypes.c_void_p] + ([ctypes.c_int] if name == "XSync" else [])
    dpy = x11.XOpenDisplay(display.encode())
    assert dpy, f"cannot open {display}"
    low, high, per = ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
    x11.XDisplayKeycodes(dpy, ctypes.byref(low), ctypes.byref(high))
    count = high.value - low.value + 1
    mapping = x11.XGetKeyboardMapping(dpy, low.value, count, ctypes.byref(per))
    spare = [low.value + i for i in range(count - 1, -1, -1)
             if all(mapping[i * per.value + j] == 0 for j in range(per.value))]
    x11.XFree(mapping)
    assert len(spare) >= len(keysyms), spare
    for code, keysym in zip(spare, keysyms):
        x11.XChangeKeyboardMapping(dpy, code, 1, (ctypes.c_ulong * 1)(keysym), 1)
    x11.XSync(dpy, 0)
    x11.XCloseDisplay(dpy)


def case_rdp_input(s):
    """Keys, clicks, a drag, the wheel and Super reach FreeRDP's shadow server, watched on its own
    display with xev and xdotool; the window's own key stays local."""
    import pyatspi
    for tool in ("xev",):
        if not shutil.which(tool):
            missing(tool)
    s.start_desktop()
    s.start_daemon()
    port, cert, shadow_env = start_shadow_server(s, with_env=True)
    # FreeRDP's shadow server takes no Unicode input: the project's test RDP server, which logs
    # what it receives, is the second host.
    _, server_dir, text_port, text_cert = start_test_rdp_server(s)
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    for name, p, c, env in (("desktop", port, cert, "dev"), ("logger", text_port, text_cert, "prod")):
        gui.call("hosts.create", dict(name=name, hostname="127.0.0.1", port=p, username="viewer", env=env,
                                      auth_type="password", protocol="rdp", keychain_ref=f"rdp-{name}",
                                      extra={"rdp": {"security_mode": "tls", "trusted_cert_sha256": c}}))
    s.start_quarrin()
    wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())
    sidebar = s.find_one("the sidebar", name="Sidebar")
    s.activate()
    s.double_click(s.sidebar_row(sidebar, "desktop"))
    canvas_name = "Remote Desktop Canvas for desktop"
    canvas = wait_for("the canvas", lambda: (s.find(name=canvas_name) or [None])[0], pause=0.1)
    wait_for("the canvas connected", lambda: canvas.description == "Connected", pause=0.2)
    cx, cy, cw, ch = s.extents(canvas)
    # The bar marks the session's state and the host's environment.
    # Looked up afresh each time: the bar is made again when the session's state changes, so a
    # dot found while the session was still connecting never turns connected itself.
    wait_for("the state dot connected",
             lambda: any(d.description == "connected" for d in s.find(name="Session State")), pause=0.1)
    s.find_one("the bar's environment badge", name="DEV")

    xev_log = os.path.join(s.work, "xev.log")
    with open(xev_log, "w") as out:
        s.spawn("xev", ["xev", "-root", "-event", "keyboard", "-event", "button"], stdout=out,
                stderr=subprocess.DEVNULL, env=shadow_env)
    time.sleep(0.5)

    def events(kind):
        """The keysym names (KeyPress/KeyRelease) or button numbers (ButtonPress) seen so far."""
        with open(xev_log) as f:
            text = f.read()
        found = []
        for block in text.split("\n\n"):
            if not block.startswith(kind + " event"):
                continue
            m = re.search(r"keysym 0x[0-9a-f]+, ([^)]+)\)", block) if kind.startswith("Key") else \
                re.search(r"button (\d+),", block)
            if m:
                found.append(m.group(1))
        return found

    def expect_keys(what, want, since):
        def seen():
            got = events("KeyPress")[since:]
            return got if got[:len(want)] == want else None
        try:
            wait_for(what, seen, pause=0.1)
        except Exception:
            print("key presses:", events("KeyPress")[since:])
            raise
        return since + len(want)

    # The desktop is 800x600, fitted into the canvas.
    scale = min(cw / 800, ch / 600)
    ox, oy = cx + (cw - 800 * scale) / 2, cy + (ch - 600 * scale) / 2

    def at(dx, dy):
        return str(int(ox + dx * scale + scale / 2)), str(int(oy + dy * scale + scale / 2))

    def remote_pointer():
        out = run("xdotool", "getmouselocation", env=shadow_env).stdout
        m = re.match(r"x:(\d+) y:(\d+)", out)
        return int(m.group(1)), int(m.group(2))

    # A click focuses the canvas and lands where it points on the desktop.
    run("xdotool", "mousemove", "--sync", *at(400, 300), "click", "1", env=s.env)
    wait_for("the click at (400, 300)", lambda: abs(remote_pointer()[0] - 400) <= 1 and
             abs(remote_pointer()[1] - 300) <= 1, pause=0.1)
    n = 0
    run("xdotool", "type", "--delay", "30", "ab1,.", env=s.env)
    n = expect_keys("typed letters, digits and punctuation", ["a", "b", "1", "comma", "period"], n)
    run("xdotool", "key", "--delay", "30", "shift+a", "ctrl+l", "Left", "F5", "Return", env=s.env)
    n = expect_keys("Shift, Ctrl+L, an arrow, F5 and Return",
                    ["Shift_L", "A", "Control_L", "l", "Left", "F5", "Return"], n)
    # Unicode text is not checked here: the shadow server's X backend takes no Unicode input (the
    # canvas's Unicode events are checked offscreen).
    # The window's own key opens a local tab; the server sees no "t".
    run("xdotool", "key", "ctrl+shift+t", env=s.env)
    wait_for("a local tab (the canvas hidden)", lambda: not s.find(name=canvas_name), pause=0.2)
    time.sleep(0.5)
    assert "t" not in events("KeyPress")[n:] and "T" not in events("KeyPress")[n:], events("KeyPress")[n:]
    n = len(events("KeyPress"))
    s.keys("alt+1")
    canvas = wait_for("the canvas again", lambda: (s.find(name=canvas_name) or [None])[0], pause=0.1)

    # Super tapped alone.
    run("xdotool", "mousemove", "--sync", *at(100, 100), "click", "1", env=s.env)
    run("xdotool", "key", "super", env=s.env)
    n = expect_keys("Super alone as Super_L", ["Super_L"], n)

    # Clicks: double, right, a drag, both wheel directions.
    b = len(events("ButtonPress"))
    run("xdotool", "mousemove", "--sync", *at(200, 150), "click", "--repeat", "2", "--delay", "80", "1",
        env=s.env)
    run("xdotool", "click", "3", env=s.env)
    run("xdotool", "click", "4", "click", "5", env=s.env)
    wait_for("double click, right click and both wheel directions",
             lambda: events("ButtonPress")[b:][:5] == ["1", "1", "3", "4", "5"], pause=0.1)
    assert abs(remote_pointer()[0] - 200) <= 1 and abs(remote_pointer()[1] - 150) <= 1, remote_pointer()
    run("xdotool", "mousemove", "--sync", *at(300, 300), "mousedown", "1", env=s.env)
    run("xdotool", "mousemove", "--sync", *at(500, 400), env=s.env)
    wait_for("the drag's end point", lambda: abs(remote_pointer()[0] - 500) <= 1 and
             abs(remote_pointer()[1] - 400) <= 1, pause=0.1)
    run("xdotool", "mouseup", "1", env=s.env)
    s.shot("rdp-input")

    def choose(menu_name, first_word, item_index):
        """Opens a bar menu and takes its item_index-th item by keyboard (Qt leaves popup menus
        out of the accessibility tree; the first item's word read on screen says it is open)."""
        button = s.find_one(menu_name, name=menu_name)
        x, y, w, h = s.extents(button)
        s.click(button)
        wait_for(f"the {menu_name} menu", lambda: s.find_text(first_word, x - 300, y, 600, 300), pause=0.2)
        run("xdotool", "key", *(["Down"] * (item_index + 1)), "Return", env=s.env)

    # "Fit Window" and "1:1" from the scaling menu: a click lands where it points in each.
    for index, mode in ((1, "Fit Window"), (2, "1:1")):
        choose("Display Scaling Mode", "Dynamic", index)
        wait_for(f"the scaling mode {mode}", lambda: [b for b in s.find(name="Display Scaling Mode")
                                                      if b.description == mode], pause=0.2)
        cx, cy, cw, ch = s.extents(canvas)
        scale = 1.0 if mode == "1:1" else min(cw / 800, ch / 600)
        ox, oy = cx + (cw - 800 * scale) / 2, cy + (ch - 600 * scale) / 2
        if mode == "1:1":
            ox, oy = cx + (cw - 800) // 2, cy + (ch - 600) // 2
        for point in ((123, 456), (799, 0)):
            run("xdotool", "mousemove", "--sync", *at(*point), "click", "1", env=s.env)
            wait_for(f"the {mode} click at {point}", lambda: abs(remote_pointer()[0] - point[0]) <= 1 and
                     abs(remote_pointer()[1] - point[1]) <= 1, pause=0.1)
    s.shot("rdp-input-actual-size")

    # The bar's keys: the button and two items of the special-keys menu.
    n = len(events("KeyPress"))
    s.click(s.find_one("the Ctrl+Alt+Del button", name="Send Ctrl+Alt+Del", role=pyatspi.ROLE_PUSH_BUTTON))
    n = expect_keys("Ctrl+Alt+Del from the bar", ["Control_L", "Alt_L", "Delete"], n)
    s.toast("Sent Ctrl+Alt+Del")
    for index, want in ((0, ["Super_L"]), (1, ["Alt_L", "Tab"])):
        choose("Send Windows Special Keys", "Win", index)
        n = expect_keys(f"special key {index} from the bar", want, n)
    s.shot("rdp-input-bar")

    # A cursor the server's display takes becomes the canvas's cursor (1:1: at its own size): a
    # watch, then a crosshair, set on the server's root window (the shadow server sends changes).
    run("xdotool", "mousemove", "--sync", *at(400, 300), env=s.env)
    holders, before = [], x_cursor_image(shadow_env["DISPLAY"])
    for shape in (XC_WATCH, XC_CROSSHAIR):
        holders.append(RootCursor(shadow_env["DISPLAY"], shape))
        # Read back until it is a cursor of that size (XFixes shows a 1x1 image in between).
        remote = wait_for("the server display's new cursor", lambda: (
            lambda c: c if c and c[4] != before[4] and c[0] > 1 else None)(x_cursor_image(shadow_env["DISPLAY"])))
        before = remote
        print("server display's cursor:", remote[:5])

        def local_cursor():
            # The same size and hotspot, and the same shape: the pointer crosses RDP with a
            # one-bit mask, so Quarrin's opaque pixels lie inside the server's shaded ones and
            # cover its opaque core (a few pixels either way for the mask's threshold).
            got = x_cursor_image(s.env["DISPLAY"])
            if got and got[:4] == remote[:4]:
                outside = sum(1 for a, b in zip(remote[5], got[5]) if b > 127 and a == 0)
                uncovered = sum(1 for a, b in zip(remote[5], got[5]) if a > 200 and b < 128)
                core = sum(1 for a in remote[5] if a > 200)
                if outside + uncovered <= max(2, core // 30):
                    return got
            holders[-1].nudge()
            return None
        try:
            seen = wait_for("the server's cursor on the canvas", local_cursor, pause=0.2)
        except Exception:
            got = x_cursor_image(s.env["DISPLAY"])
            print("Quarrin's cursor:", (got or ())[:5])
            if got and len(got[5]) == len(remote[5]):
                w = got[0]
                for row in range(got[1]):
                    print("".join("#" if a > 200 else "+" if a else "." for a in remote[5][row * w:row * w + w]), "  ",
                          "".join("#" if a > 200 else "+" if a else "." for a in got[5][row * w:row * w + w]))
            raise
        print("Quarrin's cursor over the canvas:", seen[:5])
    for h in holders:
        h.close()

    # The telemetry chip: the desktop size and the frame rate.
    metrics = wait_for("the metrics chip", lambda: [x.name for x in s.find(role=pyatspi.ROLE_LABEL)
                                                    if re.fullmatch(r"800\u00d7600 \u00b7 \d+ fps", x.name)],
                       pause=0.2)
    print("metrics chip:", metrics, "GFX badge:", bool(s.find(name="GFX")))

    # The helper stopped: "Slow" once the heartbeat goes unanswered past its threshold, gone once
    # it answers again.
    helper = next(pid for pid, _ in rdp_helpers() if parent_of(pid) == s.app.pid)
    os.kill(helper, signal.SIGSTOP)
    try:
        stopped = time.monotonic()
        wait_for("the Slow badge", lambda: s.find(name="Slow"), patience=90, pause=0.5)
        print(f"Slow after {time.monotonic() - stopped:.1f} s")
        s.shot("rdp-input-slow")
    finally:
        os.kill(helper, signal.SIGCONT)
    wait_for("the Slow badge gone", lambda: not s.find(name="Slow"), patience=60, pause=0.5)

    # Characters the layout has no key for arrive as Unicode key events (press and release), one
    # outside the first plane as its two surrogates.
    logger = s.open_desktop(sidebar, "logger")
    s.find_one("the production badge on the logger's bar", name="PROD")
    s.shot("rdp-input-prod-bar")
    lx, ly, lw, lh = s.extents(logger)
    run("xdotool", "mousemove", "--sync", str(lx + lw // 2), str(ly + lh // 2), "click", "1", env=s.env)
    # Under load the click can land before the canvas takes the keyboard: type only once it has it.
    wait_for("the logger's canvas focused", lambda: logger.getState().contains(pyatspi.STATE_FOCUSED), pause=0.1)

    def unicode_events():
        with open(os.path.join(server_dir, "input.log")) as f:
            return [line.split(" ", 1)[1] for line in f.read().splitlines() if line.startswith("unicode ")]
    want = []
    # Each gets a spare key first (the layout has none of them): pressed as any other key, each
    # still arrives as its Unicode character.
    bind_spare_keys(s.env["DISPLAY"], (0xE9, 0x20AC, 0x101F600))
    for ch, units in (("\u00e9", ["00e9"]), ("\u20ac", ["20ac"]), ("\U0001f600", ["d83d", "de00"])):
        run("xdotool", "key", "eacute" if ch == "\u00e9" else "EuroSign" if ch == "\u20ac" else "U1F600", env=s.env)
        want += [f"flags={flags} code={u}" for u in units for flags in ("4000", "8000")]
        try:
            wait_for(f"{ch!r} as Unicode", lambda: unicode_events() == want, pause=0.1)
        except Exception:
            print("Unicode events:", unicode_events())
            raise
    s.shot("rdp-input-unicode")

    # Every window key stays with the window while the desktop's canvas has the keys: none reaches
    # the server but the modifiers pressed with it (which the canvas lets go again), and the window
    # acts on it. Ctrl+Shift+, arrives from the X server as Ctrl+Shift+<, Ctrl+Shift+\ as
    # Ctrl+Shift+|. Layout keys come last; Ctrl+Shift+W closes the pane, Ctrl+Shift+Q quits.
    held = {"Control_L", "Shift_L", "Alt_L", "Escape"}

    def canvas_has_keys():
        """Back on the desktop's tab with a click on its canvas: a typed "z" reaches the server.
        A window the last key opened gets an Escape (or is closed through the window manager);
        what it opened inside the main window gets an Escape too (the server's if nothing did)."""
        def active():
            return run("xdotool", "getactivewindow", env=s.env).stdout.strip()

        def shown(node):
            try:
                return node.getState().contains(pyatspi.STATE_SHOWING)
            except Exception:  # noqa: BLE001 - gone from the tree
                return False
        for _ in range(5):
            other = active()
            if not other or other == s.wid:
                break
            run("xdotool", "key", "Escape", env=s.env)
            try:
                wait_for("the window the key opened closed", lambda: active() != other, patience=3, pause=0.1)
            except Exception:  # noqa: BLE001 - one that takes no Escape
                run("wmctrl", "-i", "-c", other, env=s.env)
                wait_for("the window the key opened closed", lambda: active() != other, pause=0.1)
        s.activate()
        # A sheet of the main window (the host editor): Escape, else its Cancel or Done.
        for d in s.find(role=pyatspi.ROLE_DIALOG):
            run("xdotool", "key", "Escape", env=s.env)
            try:
                wait_for("the sheet closed", lambda: not shown(d), patience=3, pause=0.1)
            except Exception:  # noqa: BLE001 - one that takes no Escape
                button = pyatspi.findDescendant(d, lambda x: x.getRole() == pyatspi.ROLE_PUSH_BUTTON and
                                                x.name in ("Cancel", "Done"))
                s.click(button)
                wait_for("the sheet closed", lambda: not shown(d), pause=0.1)
            s.activate()
        # The quick switcher lies over the canvas: a click there only dismisses it, and the switcher
        # goes on a later turn of Quarrin's event loop, so a key that arrives with the click (a
        # loaded machine) is typed into its search field. It is closed first.
        for panel in s.find(name="Quick Switcher"):
            if shown(panel):
                run("xdotool", "key", "Escape", env=s.env)
                wait_for("the quick switcher closed", lambda: not any(shown(p) for p in s.find(name="Quick Switcher")),
                         pause=0.1)
                break
        if not shown(canvas):
            run("xdotool", "key", "Escape", env=s.env)
        if not shown(canvas):
            s.keys("alt+1")
        wait_for("the desktop's canvas", lambda: shown(canvas), pause=0.1)
        x, y, w, h = s.extents(canvas)
        run("xdotool", "mousemove", "--sync", str(x + w // 2), str(y + h // 2), "click", "1", env=s.env)
        # As for the logger's canvas: typed only once the click has given the canvas the keyboard.
        wait_for("the desktop's canvas focused", lambda: canvas.getState().contains(pyatspi.STATE_FOCUSED), pause=0.1)
        since = len(events("KeyPress"))
        run("xdotool", "key", "z", env=s.env)
        try:
            wait_for("a typed z on the server", lambda: "z" in events("KeyPress")[since:], pause=0.1)
        except Exception:
            print("key presses since:", events("KeyPress")[since:], "releases:", events("KeyRelease")[-8:],
                  "canvas focused:", canvas.getState().contains(pyatspi.STATE_FOCUSED), "active:", active())
            raise
        return since

    def stays_local(key, since, until):
        got = events("KeyPress")[since:until]
        assert set(got) <= held, f"{key} reached the desktop as {got}"

    s.keys("alt+1")
    effects = {
        "ctrl+shift+comma": lambda: s.find(name="Settings Tabs"),
        "ctrl+shift+l": lambda: s.find(name="Audit entries"),
        "ctrl+shift+m": lambda: s.find(name="Streamable HTTP server"),
        "alt+2": lambda: not canvas.getState().contains(pyatspi.STATE_SHOWING),
        "alt+9": lambda: not canvas.getState().contains(pyatspi.STATE_SHOWING),
    }
    # Every window key is pressed on the canvas in the offscreen table (CanvasInput); here, in the
    # real window, the kinds of it: one the X server reports shifted (",", "\\"), one whose command
    # does nothing on an RDP tab (S), one that opens a sheet (K), the switches to the logger's tab,
    # and a settings page.
    window_keys = ["ctrl+shift+comma", "ctrl+shift+k", "ctrl+shift+backslash", "ctrl+shift+backslash",
                   "ctrl+shift+s", "ctrl+Next", "alt+2", "ctrl+shift+m"]
    canvas_has_keys()
    for key in window_keys:
        start = len(events("KeyPress"))
        run("xdotool", "key", key, env=s.env)
        if key in effects:
            wait_for(f"{key} acting in the window", effects[key], pause=0.1)
        if key == "ctrl+shift+comma":
            s.shot("rdp-input-window-key-settings")
        print("window key:", key)
        after = canvas_has_keys()
        stays_local(key, start, after)
    print("window keys kept local:", len(window_keys))
    s.shot("rdp-input-window-keys")
    start = len(events("KeyPress"))
    run("xdotool", "key", "ctrl+shift+w", env=s.env)
    wait_for("the desktop's pane closed", lambda: not s.find(name=canvas_name), pause=0.1)
    time.sleep(0.5)  # what the server would have got by now
    stays_local("ctrl+shift+w", start, None)
    # The logger's canvas has the keys: Ctrl+Shift+Q quits Quarrin.
    logger = wait_for("the logger's canvas", lambda: s.keys("alt+9") or (
        s.find(name="Remote Desktop Canvas for logger") or [None])[0], pause=0.2)
    lx, ly, lw, lh = s.extents(logger)
    run("xdotool", "mousemove", "--sync", str(lx + lw // 2), str(ly + lh // 2), "click", "1", env=s.env)
    run("xdotool", "key", "ctrl+shift+q", env=s.env)
    s.wait_quarrin_exit()


class NlaShadow:
    """FreeRDP's shadow server asking for NLA logins (a SAM file from winpr-hash for one account)
    on an Xvfb of its own whose screen is #3366cc; restartable with a fresh certificate on the same
    port."""

    def __init__(self, s, user, password):
        for tool in ("freerdp-shadow-cli", "winpr-hash", "display", "openssl"):
            if not shutil.which(tool):
                missing(tool)
        self.s = s
        rfd, wfd = os.pipe()
        s.spawn("Xvfb (shadowed)", ["Xvfb", "-displayfd", str(wfd), "-screen", "0", "800x600x24", "-nolisten", "tcp",
                                    "-noreset"], pass_fds=(wfd,), stderr=subprocess.DEVNULL)
        os.close(wfd)
        with os.fdopen(rfd) as f:
            display = ":" + f.readline().strip()
        self.home = os.path.join(s.work, "shadow")
        os.makedirs(self.home)
        self.env = dict(os.environ, DISPLAY=display, HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, "config"))
        run("display", "-window", "root", "-size", "64x64", "xc:#3366cc", env=self.env)
        self.sam = os.path.join(self.home, "sam")
        line = run("winpr-hash", "-u", user, "-p", password, "-f", "sam").stdout.strip()
        with open(self.sam, "w") as f:
            f.write(line + "\n")
        self.port = free_port()
        self.proc = None
        self.start()

    def cert_path(self):
        return os.path.join(self.home, "config", "freerdp", "shadow", "shadow.crt")

    def start(self):
        log = open(os.path.join(self.s.work, "shadow.log"), "a")
        self.proc = self.s.spawn("freerdp-shadow-cli", ["freerdp-shadow-cli", f"/port:{self.port}",
                                                        "/bind-address:127.0.0.1", "/sec:nla", "+auth",
                                                        f"/sam-file:{self.sam}"], stdout=log, stderr=log, env=self.env)

        def listening():
            if self.proc.poll() is not None:
                raise RuntimeError("freerdp-shadow-cli ended: " + open(os.path.join(self.s.work, "shadow.log")).read())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                return False
        wait_for("the shadow server", listening, pause=0.1)
        wait_for("the shadow server's certificate", lambda: os.path.exists(self.cert_path()), pause=0.1)

    def fingerprint(self):
        out = run("openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", self.cert_path()).stdout
        return out.strip().split("=", 1)[1]

    def restart_with_new_certificate(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        for name in ("shadow.crt", "shadow.key"):
            path = os.path.join(self.home, "config", "freerdp", "shadow", name)
            if os.path.exists(path):
                os.remove(path)
        self.start()


def case_rdp_sheets(s):
    """The questions an RDP connection asks and the session's own window, against FreeRDP's shadow
    server with NLA: the credential sheet of a host without a saved password (typed, kept in the
    keyring), the certificate sheet of a first connection (its SHA-256 as openssl prints it, trusted
    and remembered on the host), a second connection asking nothing; the session popped out from
    the tab's menu into "<host> — Quarrin RDP" with the same helper while the tab shows the
    placeholder, full screen and back, and back into the tab by the placeholder, the window's close
    button and Ctrl+Shift+W; a changed certificate asked on the external window with both
    fingerprints and refused by Escape; the first sheet opening on its refusing button, where Return
    answers nothing; and the quit closing the external window at once."""
    import pyatspi
    for tool in ("xprop", "secret-tool"):
        if not shutil.which(tool):
            missing(tool)
    s.start_desktop()
    s.start_daemon()
    shadow = NlaShadow(s, "alice", "Right-Pass-1")
    first_cert = shadow.fingerprint()
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    made = gui.call("hosts.create", dict(name="desktop", hostname="127.0.0.1", port=shadow.port, username="alice",
                                         auth_type="password", protocol="rdp",
                                         extra={"rdp": {"security_mode": "nla"}}))
    host_id = made["result"]["id"]
    app = s.start_quarrin()
    wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())
    sidebar = s.find_one("the sidebar", name="Sidebar")
    canvas_name = "Remote Desktop Canvas for desktop"

    def dialog(name):
        return next((d for d in s.find(role=pyatspi.ROLE_DIALOG) if d.name == name), None)

    def in_dialog(d, name, role=None):
        found = pyatspi.findAllDescendants(d, lambda x: x.name == name and (role is None or x.getRole() == role))
        return found[0] if found else None

    def helpers():
        return sorted(pid for pid, _ in rdp_helpers(app.pid))

    def canvas():
        found = s.find(name=canvas_name)
        return found[0] if found else None

    def connected():
        c = canvas()
        return c is not None and c.description == "Connected"

    def centre_colour(node, shot_name):
        x, y, w, h = s.extents(node)
        shot = s.shot(shot_name)
        out = run("convert", shot, "-crop", f"40x40+{x + w // 2 - 20}+{y + h // 2 - 20}", "+repage", "-scale", "1x1!",
                  "-format", "%[fx:int(255*r+0.5)],%[fx:int(255*g+0.5)],%[fx:int(255*b+0.5)]", "info:").stdout
        return tuple(int(v) for v in out.strip().split(","))

    def shows_desktop(node, shot_name):
        def check():
            got = centre_colour(node, shot_name)
            print(shot_name, "centre", got)
            return all(abs(a - b) <= 6 for a, b in zip(got, (0x33, 0x66, 0xCC)))
        wait_for(f"{shot_name}: the shadow server's screen", check, pause=0.3)

    def host_record():
        return next(h for h in gui.call("hosts.list", {})["result"] if h["id"] == host_id)

    # 1. No saved password: the credential sheet, the password typed and kept in the keyring.
    s.activate()
    s.double_click(s.sidebar_row(sidebar, "desktop"))
    creds = wait_for("the credential sheet", lambda: dialog("Windows RDP Credentials"), pause=0.1)
    user = wait_for("the user name field", lambda: in_dialog(creds, "Username", pyatspi.ROLE_TEXT), pause=0.1)
    assert user.queryText().getText(0, -1) == "alice", user.queryText().getText(0, -1)
    password = wait_for("the password field", lambda: in_dialog(creds, "Password", pyatspi.ROLE_PASSWORD_TEXT),
                        pause=0.1)
    wait_for("the password field focused", lambda: password.getState().contains(pyatspi.STATE_FOCUSED), pause=0.1)
    s.shot("rdp-sheets-credentials")
    s.click(in_dialog(creds, "Save password to the desktop keyring", pyatspi.ROLE_CHECK_BOX))
    s.click(password)
    run("xdotool", "type", "--delay", "40", "Right-Pass-1", env=s.env)
    run("xdotool", "key", "Return", env=s.env)

    # 2. The first connection asks about the server's certificate.
    cert = wait_for("the certificate sheet", lambda: dialog("Verify Remote Desktop Certificate"), pause=0.1)
    shown = wait_for("the presented fingerprint", lambda: in_dialog(cert, first_cert), pause=0.1)
    print("fingerprint:", shown.name)
    assert not dialog("Windows RDP Credentials"), "the credential sheet stayed"
    # It opens on the refusing button, and a stray Return (either Return key) trusts nothing.
    refuse = in_dialog(cert, "Reject & Disconnect", pyatspi.ROLE_PUSH_BUTTON)
    wait_for("the focus on Reject & Disconnect", lambda: refuse.getState().contains(pyatspi.STATE_FOCUSED),
             pause=0.1)
    s.shot("rdp-sheets-certificate")
    run("xdotool", "key", "Return", "KP_Enter", env=s.env)
    # The fingerprint's Copy clicked: the focus on it, Return again answers nothing.
    s.click(next(b for b in pyatspi.findAllDescendants(cert, lambda x: x.getRole() == pyatspi.ROLE_PUSH_BUTTON)
                 if b.name.startswith("Copy")))
    run("xdotool", "key", "Return", env=s.env)
    time.sleep(0.5)  # what a Return would have answered by now
    assert dialog("Verify Remote Desktop Certificate"), "a Return answered the certificate sheet"
    assert not connected() and not host_record().get("extra", {}).get("rdp", {}).get("trusted_cert_sha256")
    s.click(in_dialog(cert, "Trust & Remember", pyatspi.ROLE_PUSH_BUTTON))
    wait_for("the desktop connected", connected, pause=0.2)
    wait_for("the certificate pinned on the host",
             lambda: host_record().get("extra", {}).get("rdp", {}).get("trusted_cert_sha256") == first_cert, pause=0.2)
    record = host_record()
    ref = record.get("keychain_ref")
    assert ref, record
    found = run("secret-tool", "search", "service", "dev.quarrin.Quarrin.credential", "account", ref, env=s.env)
    # The attributes come on standard error; the item itself is not printed here.
    assert f"attribute.account = {ref}" in found.stdout + found.stderr, "no keyring item for " + ref
    shows_desktop(canvas(), "rdp-sheets-connected")

    # 3. Again: nothing is asked.
    s.keys("ctrl+shift+w")
    wait_for("the tab closed", lambda: not canvas() and not helpers(), pause=0.2)
    s.activate()
    s.double_click(s.sidebar_row(sidebar, "desktop"))

    def connected_asking_nothing():
        assert not dialog("Windows RDP Credentials"), "asked for a password again"
        assert not dialog("Verify Remote Desktop Certificate"), "asked about the certificate again"
        return connected()
    wait_for("the second connection", connected_asking_nothing, pause=0.1)
    helper = helpers()
    assert len(helper) == 1, helper

    def pill():
        found = [x for x in s.find() if "Double-click to duplicate" in (x.description or "")]
        return found[0] if found else None

    def external_window():
        ids = run("xdotool", "search", "--all", "--onlyvisible", "--pid", str(app.pid), "--name",
                  "^desktop — Quarrin RDP$", env=s.env).stdout.split()
        return ids[0] if ids else None

    placeholder_text = "This connection is currently on an External Window."

    def pop_out():
        s.choose_from_menu(wait_for("the tab's pill", pill, pause=0.1), "Pop Out to External Window")
        wid = wait_for("the external window", external_window, pause=0.1)
        wait_for("the placeholder in the tab", lambda: s.find(name=placeholder_text), pause=0.1)
        return wid

    def embedded_back():
        return (external_window() is None and not s.find(name=placeholder_text) and connected())

    # 4. Popped out: the live desktop in its own window, the same helper; the tab's placeholder.
    wid = pop_out()
    wait_for("the canvas in the external window", connected, pause=0.2)
    assert helpers() == helper, (helpers(), helper)
    shows_desktop(canvas(), "rdp-sheets-external")
    print("placeholder:", [x.name for x in s.find() if x.name.startswith(("Connected ·", "Embed", "Activate",
                                                                          "Disconnect this"))])

    # Full screen and back through the window's button.
    def window_state():
        return run("xprop", "-id", wid, "_NET_WM_STATE", env=s.env).stdout
    s.click(s.find_one("the full-screen button", name="Enter Full Screen", role=pyatspi.ROLE_PUSH_BUTTON))
    wait_for("full screen", lambda: "_NET_WM_STATE_FULLSCREEN" in window_state(), pause=0.1)
    s.find_one("the button in its full-screen state", name="Exit Full Screen", role=pyatspi.ROLE_PUSH_BUTTON)
    s.shot("rdp-sheets-full-screen")
    s.click(s.find_one("the exit button", name="Exit Full Screen", role=pyatspi.ROLE_PUSH_BUTTON))
    wait_for("windowed again", lambda: "_NET_WM_STATE_FULLSCREEN" not in window_state(), pause=0.1)
    s.find_one("the button windowed", name="Enter Full Screen", role=pyatspi.ROLE_PUSH_BUTTON)

    # Back into the tab: by the placeholder, by the window's close button, by Ctrl+Shift+W.
    s.activate()
    s.shot("rdp-sheets-placeholder")
    s.click(s.find_one("the embed button", name="Embed Connection back into this Tab", role=pyatspi.ROLE_PUSH_BUTTON))
    wait_for("embedded back by the placeholder", embedded_back, pause=0.2)
    assert helpers() == helper
    shows_desktop(canvas(), "rdp-sheets-embedded")
    wid = pop_out()
    run("wmctrl", "-i", "-c", wid, env=s.env)
    wait_for("embedded back by the close button", embedded_back, pause=0.2)
    wid = pop_out()
    run("xdotool", "windowactivate", "--sync", wid, env=s.env)
    wait_for("the external window active",
             lambda: run("xdotool", "getactivewindow", env=s.env).stdout.strip() == wid, pause=0.1)
    run("xdotool", "key", "ctrl+shift+w", env=s.env)
    wait_for("embedded back by Ctrl+Shift+W", embedded_back, pause=0.2)
    assert helpers() == helper, (helpers(), helper)

    # 5. A new certificate while popped out: asked on the external window, both fingerprints shown,
    # refused.
    wid = pop_out()
    shadow.restart_with_new_certificate()
    second_cert = shadow.fingerprint()
    assert second_cert != first_cert
    s.click(s.find_one("the reconnect button", name="Reconnect RDP Session", role=pyatspi.ROLE_PUSH_BUTTON))
    changed = wait_for("the changed-certificate sheet", lambda: dialog("RDP Server Certificate Changed!"), pause=0.1)
    wait_for("both fingerprints", lambda: in_dialog(changed, first_cert) and in_dialog(changed, second_cert), pause=0.1)
    sheet_wid = wait_for("the sheet's window", lambda: run("xdotool", "search", "--all", "--onlyvisible", "--pid",
                                                             str(app.pid), "--name", "^RDP Server Certificate Changed!$",
                                                             env=s.env).stdout.split()[:1], pause=0.1)[0]
    transient = run("xprop", "-id", sheet_wid, "WM_TRANSIENT_FOR", env=s.env).stdout
    print("sheet:", transient.strip())
    assert int(transient.rsplit("#", 1)[1].strip(), 16) == int(wid), (transient, wid)
    s.shot("rdp-sheets-changed")
    # Escape refuses (the sheet has the keyboard).
    run("xdotool", "windowactivate", "--sync", sheet_wid, env=s.env)
    run("xdotool", "key", "Escape", env=s.env)
    wait_for("the sheet gone", lambda: not dialog("RDP Server Certificate Changed!"), pause=0.1)
    wait_for("the attempt ended", lambda: not connected() and s.find(name="Retry / Reconnect"), pause=0.2)
    assert host_record()["extra"]["rdp"].get("trusted_cert_sha256") == first_cert, "a refusal pinned nothing"
    s.shot("rdp-sheets-refused")

    # 6. Ctrl+Shift+Q in the external window quits, closing that window at once.
    assert external_window()
    run("xdotool", "windowactivate", "--sync", wid, env=s.env)
    wait_for("the external window active",
             lambda: run("xdotool", "getactivewindow", env=s.env).stdout.strip() == wid, pause=0.1)
    run("xdotool", "key", "ctrl+shift+q", env=s.env)
    wait_for("the external window closed", lambda: external_window() is None, patience=QUIT_BOUND + QUIT_SLACK,
             pause=0.05)
    s.wait_quarrin_exit()


class ProcessGroup:
    """A process started as the leader of a group of its own, stopped with everything of that group
    (xrdp-sesman keeps its sessions' X servers and channel servers in its group)."""

    def __init__(self, popen):
        self.popen = popen
        self.pid = popen.pid

    def poll(self):
        return self.popen.poll()

    def send_signal(self, sig):
        try:
            os.killpg(self.pid, sig)
        except ProcessLookupError:
            pass

    def kill(self):
        self.send_signal(signal.SIGKILL)

    def wait(self, timeout=None):
        code = self.popen.wait(timeout=timeout)
        self.send_signal(signal.SIGKILL)  # what the leader left behind
        return code


def set_ini(text, section, key, value):
    """The line `key=value` inside `[section]` of an ini text, replacing the key's first line there."""
    lines = text.split("\n")
    start = lines.index(f"[{section}]")
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("[")), len(lines))
    for i in range(start + 1, end):
        if lines[i].startswith(key + "="):
            lines[i] = f"{key}={value}"
            return "\n".join(lines)
    lines.insert(start + 1, f"{key}={value}")
    return "\n".join(lines)


def start_xrdp(s):
    """xrdp with Xvnc sessions of the test user, on copies of /etc/xrdp's settings: xrdp on a free
    port (TLS with a certificate of its own), xrdp-sesman on a free port too, a window manager
    that only sleeps. xrdp reads sesman's port from /etc/xrdp/sesman.ini alone, so it runs in a
    mount namespace of its own where the copy is bound over that file: runs beside another
    xrdp (whose sesman holds 3350) need no lock. Its port, the certificate's SHA-256, the user,
    the password, and a function giving the environment of X clients on the session's display
    once a session runs."""
    for tool in ("xrdp", "xrdp-sesman", "Xvnc", "openssl", "unshare", "mount"):
        if not shutil.which(tool, path=os.environ.get("PATH", "") + ":/usr/sbin"):
            missing(tool)
    if os.geteuid() != 0:
        missing("root (xrdp sessions of the test user)")
    try:
        with open("/run/quarrin-tests/password") as f:
            password = f.read().strip()
    except OSError:
        password = ""
    if not password:
        missing("the test user's password (scripts/test-user acquire)")
    work = os.path.join(s.work, "xrdp")
    os.makedirs(work)
    # The session's window manager runs as the test user: it must reach its script.
    os.chmod(s.work, 0o711)
    os.chmod(work, 0o711)
    with open(os.path.join(work, "wm.sh"), "w") as f:
        f.write("#!/bin/sh\nexec sleep 100000\n")
    os.chmod(os.path.join(work, "wm.sh"), 0o755)
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=quarrin-gui-xrdp",
        "-keyout", key, "-out", cert)
    port = free_port()
    sesman_port = free_port()
    while sesman_port == port:
        sesman_port = free_port()
    with open("/etc/xrdp/xrdp.ini") as f:
        xrdp_ini = f.read()
    with open("/etc/xrdp/sesman.ini") as f:
        sesman_ini = f.read()
    for k, v in (("port", str(port)), ("autorun", "Xvnc"), ("security_layer", "tls"), ("certificate", cert),
                 ("key_file", key)):
        xrdp_ini = set_ini(xrdp_ini, "Globals", k, v)
    xrdp_ini = set_ini(set_ini(xrdp_ini, "Logging", "LogFile", os.path.join(work, "xrdp.log")), "Logging",
                       "EnableSyslog", "false")
    # Its resizes of the Xvnc session are logged at DEBUG alone.
    xrdp_ini = set_ini(xrdp_ini, "Logging", "LogLevel", "DEBUG")
    for k, v in (("ListenPort", str(sesman_port)), ("EnableUserWindowManager", "false"),
                 ("DefaultWindowManager", os.path.join(work, "wm.sh"))):
        sesman_ini = set_ini(sesman_ini, "Globals", k, v)
    sesman_ini = set_ini(sesman_ini, "Sessions", "KillDisconnected", "true")
    # A session manager takes the first display number it finds free from its offset: two on this
    # machine that start sessions at once could pick the same one, so each starts from its own.
    sesman_ini = set_ini(sesman_ini, "Sessions", "X11DisplayOffset", str(200 + os.getpid() % 400))
    sesman_log = os.path.join(work, "sesman.log")
    sesman_ini = set_ini(set_ini(sesman_ini, "Logging", "LogFile", sesman_log), "Logging", "EnableSyslog", "false")
    for name, text in (("xrdp.ini", xrdp_ini), ("sesman.ini", sesman_ini)):
        with open(os.path.join(work, name), "w") as f:
            f.write(text)
    out = open(os.path.join(work, "xrdp.out"), "a")
    sbin = "/usr/sbin:" + os.environ.get("PATH", "")
    ini = os.path.join(work, "sesman.ini")
    for name, args in (("xrdp-sesman", [shutil.which("xrdp-sesman", path=sbin), "-n", "-c", ini]),
                       # unshare's private propagation fails where / is not a mount point (a container
                       # or a chroot): the shell makes the mounts private where it can.
                       ("xrdp", ["unshare", "--mount", "--propagation", "unchanged", "--", "sh", "-c",
                                 'mount --make-rprivate / 2>/dev/null; '
                                 'mount --bind "$1" /etc/xrdp/sesman.ini && exec "$2" -n -c "$3"', "xrdp", ini,
                                 shutil.which("xrdp", path=sbin), os.path.join(work, "xrdp.ini")])):
        p = subprocess.Popen(args, stdout=out, stderr=out, start_new_session=True)
        s.started.append((name, ProcessGroup(p)))

    def listening():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False
    wait_for("xrdp", listening, pause=0.1)
    fingerprint = run("openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", cert).stdout
    user = "qtest"

    def session_env():
        def display():
            try:
                with open(sesman_log) as f:
                    m = re.findall(r"Session in progress on display (\d+)", f.read())
            except OSError:
                return None
            return m[-1] if m else None
        number = wait_for("the xrdp session", display, pause=0.2)
        return dict(os.environ, DISPLAY=":" + number, XAUTHORITY=f"/home/{user}/.Xauthority")
    return port, fingerprint.strip().split("=", 1)[1], user, password, session_env


def start_test_rdp_server(s):
    """The project's test RDP server (built beside Quarrin) on a free port, with its clipboard
    channel; the process (commands go to its standard input), its folder and port, and its
    certificate's SHA-256."""
    binary = os.path.join(os.path.dirname(s.quarrin), "quarrin-test-rdp-server")
    if not os.access(binary, os.X_OK):
        missing("quarrin-test-rdp-server (built beside Quarrin)")
    work = os.path.join(s.work, "rdp-server")
    os.makedirs(work)
    port = free_port()
    log = open(os.path.join(work, "server.log"), "a")
    server = s.spawn("quarrin-test-rdp-server", [binary, str(port), work], stdin=subprocess.PIPE, stdout=log,
                     stderr=log)

    def listening():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False
    wait_for("the test RDP server", listening, pause=0.1)
    out = run("openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", os.path.join(work, "test-server.crt"))
    return server, work, port, out.stdout.strip().split("=", 1)[1]


def clip_log_of(work):
    """The test server's clipboard log, its lines so far."""
    try:
        with open(os.path.join(work, "clip.log")) as f:
            return f.read().splitlines()
    except OSError:
        return []


def connect_on_test_server(s, name, port, cert, env, zh=False):
    """A saved RDP host `name` on the project's test server (its password in the keyring, the
    server's certificate pinned), Quarrin started with `env` and the host opened from the sidebar;
    the canvas, once it is connected."""
    run("secret-tool", "store", f"--label={name}", "service", "dev.quarrin.Quarrin.credential", "account",
        f"rdp-{name}", env=s.env, input=json.dumps({"password": "unused"}))
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    gui.call("hosts.create", dict(name=name, hostname="127.0.0.1", port=port, username="viewer",
                                  auth_type="password", protocol="rdp", keychain_ref=f"rdp-{name}",
                                  extra={"rdp": {"security_mode": "tls", "trusted_cert_sha256": cert}}))
    s.start_quarrin(env)
    wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())
    sidebar = s.find_one("the sidebar", name="侧边栏" if zh else "Sidebar")
    s.activate()
    s.double_click(s.sidebar_row(sidebar, name))
    canvas_name = f"{name} 的远程桌面画布" if zh else f"Remote Desktop Canvas for {name}"
    canvas = wait_for("the canvas", lambda: (s.find(name=canvas_name) or [None])[0], pause=0.1)
    wait_for("the canvas connected", lambda: canvas.description in ("Connected", "已连接"), pause=0.2)
    return canvas


def frame_files(directory, helper):
    """The frame files a helper keeps in the frame directory: {generation: (width, height)} from
    their names and headers."""
    found = {}
    try:
        names = os.listdir(directory)
    except OSError:
        return found
    for name in names:
        m = re.fullmatch(rf"quarrin-rdp-{helper}-g(\d+)-[0-9a-f]{{8}}\.shm", name)
        if not m:
            continue
        try:
            with open(os.path.join(directory, name), "rb") as f:
                _, _, generation, width, height = struct.unpack("<5I", f.read(20))
        except (OSError, struct.error):
            continue
        if generation == int(m.group(1)):
            found[generation] = (width, height)
    return found


def saved_xrdp_session(s):
    """The desktop, the daemon and an xrdp session of the test user, saved as the host "session"
    with its password in the keyring: the session's environment."""
    s.start_desktop()
    s.start_daemon()
    port, cert, user, password, session_env = start_xrdp(s)
    run("secret-tool", "store", "--label=xrdp", "service", "dev.quarrin.Quarrin.credential", "account", "rdp-xrdp",
        env=s.env, input=json.dumps({"password": password}))
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    gui.call("hosts.create", dict(name="session", hostname="127.0.0.1", port=port, username=user,
                                  auth_type="password", protocol="rdp", keychain_ref="rdp-xrdp",
                                  extra={"rdp": {"security_mode": "tls", "trusted_cert_sha256": cert}}))
    return session_env


def case_rdp_resize(s):
    """Dynamic Fit against xrdp with an Xvnc session of the test user: the session's screen
    follows the canvas; resizing the window (a burst of sizes) and then the pane (the sidebar
    hidden) each make one new desktop size arrive as one new surface generation, no sooner than
    the 300 ms debounce, even and within 640x480..4096x2160, also when the canvas is smaller."""
    import pyatspi
    for tool in ("xdpyinfo",):
        if not shutil.which(tool):
            missing(tool)
    session_env = saved_xrdp_session(s)
    s.start_quarrin()
    wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())
    sidebar = s.find_one("the sidebar", name="Sidebar")
    s.activate()
    s.double_click(s.sidebar_row(sidebar, "session"))
    canvas_name = "Remote Desktop Canvas for session"
    canvas = wait_for("the canvas", lambda: (s.find(name=canvas_name) or [None])[0], pause=0.1)
    wait_for("the canvas connected", lambda: canvas.description == "Connected", pause=0.2)
    remote = session_env()
    run("display", "-window", "root", "-size", "64x64", "xc:#2e7d32", env=remote)  # the session's desktop, green
    helper = next(pid for pid, _ in rdp_helpers() if parent_of(pid) == s.app.pid)
    shm = os.path.join(s.env["XDG_RUNTIME_DIR"], "Quarrin", "rdp-shm")

    def screen():
        out = run("xdpyinfo", env=remote).stdout
        m = re.search(r"dimensions:\s+(\d+)x(\d+) pixels", out)
        return (int(m.group(1)), int(m.group(2))) if m else None

    def wanted():
        """The desktop size the canvas asks for: its size in even pixels, within the bounds."""
        _, _, w, h = s.extents(canvas)
        return min(max(w & ~1, 640), 4096), min(max(h & ~1, 480), 2160)

    def arrived(what, since=None):
        """Waits until the session's screen, the newest frame file and the metrics chip all have
        the size the canvas asks for; the newest generation and its size."""
        def check():
            want, files = wanted(), frame_files(shm, helper)
            if not files or screen() != want:
                return None
            newest = max(files)
            if files[newest] != want or (since is not None and newest <= since):
                return None
            # The bar shows the size from 660 pixels on.
            chip = f"{want[0]}\u00d7{want[1]} \u00b7 "
            if s.extents(canvas)[2] >= 660 and not [x for x in s.find(role=pyatspi.ROLE_LABEL)
                                                    if x.name.startswith(chip)]:
                return None
            return newest, want
        try:
            return wait_for(what, check, pause=0.1)
        except Exception:
            print("canvas asks", wanted(), "session screen", screen(), "frame files", frame_files(shm, helper))
            print("\n".join(line for line in s.log().splitlines() if "quarrin-rdp]" in line and "DISP" in line))
            # What xrdp made of the layouts it got (the case's folder goes with the run).
            for name in ("xrdp.log", "sesman.log"):
                try:
                    with open(os.path.join(s.work, "xrdp", name), errors="replace") as f:
                        print(f"---- {name} (last 60 lines) ----\n" + "".join(f.readlines()[-60:]))
                except OSError:
                    pass
            raise

    generation, size = arrived("the session at the canvas's size")
    print("connected:", size, "generation", generation)
    s.shot("rdp-resize-connected")

    # The window resized four times in quick succession: the last size alone is sent, once the
    # debounce is over, as one new surface generation.
    for w, h in ((1500, 950), (1300, 900), (1201, 851), (1151, 811)):
        run("xdotool", "windowsize", s.wid, str(w), str(h), env=s.env)
    resized = time.monotonic()
    wait_for("the canvas smaller", lambda: wanted() != size, pause=0.05)
    new_generation, new_size = arrived("the session at the smaller window's size", since=generation)
    took = time.monotonic() - resized
    print("window resized:", new_size, "generation", new_generation, f"after {took:.2f} s")
    assert took >= 0.3, took
    assert new_generation == generation + 1, (generation, new_generation)
    assert new_size != size and all(v % 2 == 0 for v in new_size), new_size
    generation, size = new_generation, new_size

    # The pane alone: the sidebar hidden widens it.
    s.click(s.find_one("the hide button", name="Hide Sidebar", role=pyatspi.ROLE_PUSH_BUTTON))
    wait_for("the canvas wider", lambda: wanted()[0] > size[0], pause=0.05)
    new_generation, new_size = arrived("the session at the wider pane's size", since=generation)
    print("pane widened:", new_size, "generation", new_generation)
    assert new_generation == generation + 1, (generation, new_generation)
    generation, size = new_generation, new_size
    s.shot("rdp-resize-pane")

    # Panes below the smallest desktop: a local terminal split below the desktop's pane and then
    # one beside it leave less than 480 and 640 pixels; the session stops at 640x480.
    s.click(s.find_one("the show button", name="Show Sidebar", role=pyatspi.ROLE_PUSH_BUTTON))
    sidebar = s.find_one("the sidebar", name="Sidebar")
    run("xdotool", "windowsize", s.wid, "1024", "640", env=s.env)
    for split, small in (("Split Down", lambda e: e[3] < 480), ("Split Right", lambda e: e[2] < 640)):
        x, y, w, h = s.extents(canvas)
        run("xdotool", "mousemove", "--sync", str(x + w // 2), str(y + h // 2), "click", "1", env=s.env)
        s.choose_from_menu(s.sidebar_row(sidebar, "Local Terminal"), split)
        wait_for(f"the canvas smaller after {split}", lambda: small(s.extents(canvas)), pause=0.1)
        new_generation, new_size = arrived(f"the session at the size after {split}", since=generation)
        print(f"after {split}:", s.extents(canvas)[2:], "asks", new_size, "generation", new_generation)
        generation = new_generation
    assert new_size == (640, 480), new_size
    s.shot("rdp-resize-smallest")


def case_rdp_clipboard(s):
    """Clipboard text between Quarrin's display and an xrdp session (Xvnc) of the test user, read
    and written with xclip on both displays: the session's copy arrives with LF line ends, a local
    copy arrives in the session, also with Ctrl+V typed at once; the bar's clipboard button pauses
    both directions and brings them back."""
    import pyatspi
    session_env = saved_xrdp_session(s)
    # The helper's lines are info (its channels coming up); the window logs its own at warn.
    s.start_quarrin(extra_env={"QUARRIN_LOG": "warn,quarrin_app::rdp=info"})
    wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())
    sidebar = s.find_one("the sidebar", name="Sidebar")
    s.activate()
    s.double_click(s.sidebar_row(sidebar, "session"))
    canvas_name = "Remote Desktop Canvas for session"
    canvas = wait_for("the canvas", lambda: (s.find(name=canvas_name) or [None])[0], pause=0.1)
    wait_for("the canvas connected", lambda: canvas.description == "Connected", pause=0.2)
    remote = session_env()
    run("display", "-window", "root", "-size", "64x64", "xc:#2e7d32", env=remote)  # the session's desktop, green

    def copy(text, env):
        """Copies like an application of that display: xclip keeps the selection until it ends."""
        owner = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-i"], stdin=subprocess.PIPE,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        owner.stdin.write(text.encode())
        owner.stdin.close()
        s.started.append(("xclip", owner))

    def pasted(env):
        # Bytes: text mode would turn CR LF into LF.
        return subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", "UTF8_STRING"], capture_output=True,
                              env=env).stdout.decode(errors="replace")

    def local():
        return pasted(s.env)

    def session():
        return pasted(remote)

    # The session's copy, CR LF and all, lands on Quarrin's clipboard with LF line ends. Copied only
    # once the clipboard channel is up: xrdp announces a copy made before that to nobody (its first
    # format list is then empty), and the canvas says Connected before the channel is ready.
    wait_for("the clipboard channel", lambda: "CLIPRDR monitor ready" in s.log(), pause=0.2)
    began = time.monotonic()
    copy("copied in the session\r\nsecond line \u00e9", remote)
    wait_for("the session's copy on Quarrin's clipboard", lambda: local() == "copied in the session\nsecond line \u00e9",
             pause=0.2)
    took = time.monotonic() - began
    # A local copy reaches the session (xrdp keeps the channel's CR LF).
    copy("copied in Quarrin\nline \u20ac", s.env)
    wait_for("the local copy in the session", lambda: session() == "copied in Quarrin\r\nline \u20ac", pause=0.2)
    # Copied and pasted at once into the canvas: the text is there before the paste.
    x, y, w, h = s.extents(canvas)
    run("xdotool", "mousemove", "--sync", str(x + w // 2), str(y + h // 2), "click", "1", env=s.env)
    copy("pasted at once", s.env)
    run("xdotool", "key", "ctrl+v", env=s.env)
    wait_for("the pasted text in the session", lambda: session() == "pasted at once", pause=0.2)
    s.shot("rdp-clipboard-on")

    # Paused from the bar: neither direction moves.
    toggle = wait_for("the clipboard button on", lambda: [b for b in s.find(name="RDP Clipboard Sync")
                                                          if b.description == "On"], pause=0.2)[0]
    s.click(toggle)
    s.toast("RDP Clipboard Sync Paused")
    wait_for("the button paused", lambda: [b for b in s.find(name="RDP Clipboard Sync")
                                           if b.description == "Paused"], pause=0.2)
    s.shot("rdp-clipboard-paused")
    quiet = max(3.0, 3 * took)  # three times what a copy took to arrive while on
    copy("copied in the session while paused", remote)
    time.sleep(quiet)
    assert local() == "pasted at once", local()
    copy("copied in Quarrin while paused", s.env)
    time.sleep(quiet)
    assert session() == "copied in the session while paused", session()

    # Resumed: both directions again. The button is found again: the bar may have been rebuilt
    # while the case waited.
    s.click_found("the paused clipboard button", lambda: [b for b in s.find(name="RDP Clipboard Sync")
                                                          if b.description == "Paused"])
    s.toast("RDP Clipboard Sync Enabled")
    wait_for("the button on", lambda: [b for b in s.find(name="RDP Clipboard Sync") if b.description == "On"],
             pause=0.2)
    copy("copied in the session after resuming", remote)
    wait_for("the session's new copy", lambda: local() == "copied in the session after resuming", pause=0.2)
    copy("copied in Quarrin after resuming", s.env)
    wait_for("the local new copy", lambda: session() == "copied in Quarrin after resuming", pause=0.2)
    s.shot("rdp-clipboard-resumed")


def case_rdp_clipboard_files(s):
    """Files through the clipboard with the project's test RDP server: the server's file list is
    on Quarrin's clipboard as files fetched when pasted (xclip -t text/uri-list names them in a
    private folder, bytes equal, nested folders included, unsafe names dropped); local folders
    copied on Quarrin's display reach the server under Windows names ("Docs", "Docs (2)")."""
    import random
    s.start_desktop()
    s.start_daemon()
    server, work, port, cert = start_test_rdp_server(s)

    def command(line):
        server.stdin.write((line + "\n").encode())
        server.stdin.flush()

    def clip_log():
        return clip_log_of(work)

    def logged(prefix):
        return [line for line in clip_log() if line.startswith(prefix)]

    run("secret-tool", "store", "--label=files", "service", "dev.quarrin.Quarrin.credential", "account", "rdp-files",
        env=s.env, input=json.dumps({"password": "unused"}))
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    gui.call("hosts.create", dict(name="files", hostname="127.0.0.1", port=port, username="viewer",
                                  auth_type="password", protocol="rdp", keychain_ref="rdp-files",
                                  extra={"rdp": {"security_mode": "tls", "trusted_cert_sha256": cert}}))
    temp = os.path.join(s.work, "tmp")
    os.makedirs(temp)
    s.start_quarrin({"TMPDIR": temp})
    wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())
    sidebar = s.find_one("the sidebar", name="Sidebar")
    s.activate()
    s.double_click(s.sidebar_row(sidebar, "files"))
    canvas = wait_for("the canvas", lambda: (s.find(name="Remote Desktop Canvas for files") or [None])[0], pause=0.1)
    wait_for("the canvas connected", lambda: canvas.description == "Connected", pause=0.2)
    wait_for("the clipboard channel ready", lambda: logged("formats"), pause=0.1)
    command("color 2e7d32")

    # The server's files: named at once, fetched when pasted.
    src = os.path.join(s.work, "server-files")
    os.makedirs(os.path.join(src, "nested"))
    rng = random.Random(7)
    report, payload = rng.randbytes(1200), rng.randbytes(700_000)
    for name, data in (("report.txt", report), ("nested/payload.bin", payload), ("evil.txt", b"evil")):
        with open(os.path.join(src, name), "wb") as f:
            f.write(data)
    manifest = os.path.join(s.work, "manifest")
    with open(manifest, "w") as f:
        for kind, name, source in (("f", "report.txt", "report.txt"), ("d", "winfolder", ""),
                                   ("d", "winfolder\\nested", ""), ("f", "winfolder\\nested\\payload.bin",
                                                                    "nested/payload.bin"),
                                   ("f", "..\\evil.txt", "evil.txt"), ("f", "a:b.txt", "evil.txt")):
            f.write(f"{kind}\t{name}\t{os.path.join(src, source) if source else ''}\n")
    command(f"clip-files {manifest}")

    def targets():
        return run("xclip", "-o", "-selection", "clipboard", "-t", "TARGETS", env=s.env).stdout.split()
    wait_for("the server's files on Quarrin's clipboard", lambda: "text/uri-list" in targets(), pause=0.2)
    names = run("xclip", "-o", "-selection", "clipboard", "-t", "UTF8_STRING", env=s.env).stdout
    assert names.split("\n") == ["report.txt", "winfolder"], repr(names)
    assert not logged("file-request"), "fetched before anything was pasted"
    uris = run("xclip", "-o", "-selection", "clipboard", "-t", "text/uri-list", env=s.env).stdout.split()
    paths = [urllib.parse.unquote(u[len("file://"):]) for u in uris]
    assert [os.path.basename(p) for p in paths] == ["report.txt", "winfolder"], uris
    # In $TMPDIR, never the runtime folder: a small tmpfs other programs' sockets need.
    staging = os.path.join(temp, "quarrin-rdp-clip-")
    assert all(p.startswith(staging) for p in paths), paths
    # Pasted into a local folder, as a file manager would.
    pasted = os.path.join(s.work, "pasted")
    os.makedirs(pasted)
    for p in paths:
        run("cp", "-r", p, pasted)
    with open(os.path.join(pasted, "report.txt"), "rb") as f:
        assert f.read() == report
    with open(os.path.join(pasted, "winfolder", "nested", "payload.bin"), "rb") as f:
        assert f.read() == payload
    found = sorted(os.path.relpath(os.path.join(d, n), pasted) for d, ds, fs in os.walk(pasted) for n in ds + fs)
    assert found == ["report.txt", "winfolder", "winfolder/nested", "winfolder/nested/payload.bin"], found
    assert os.stat(os.path.dirname(paths[0])).st_mode & 0o777 == 0o700
    s.shot("rdp-clipboard-files-remote")

    # Local folders, copied on Quarrin's display, reach the server under Windows names.
    local = os.path.join(s.work, "local")
    for folder, name, text in (("a", "x.txt", "first docs"), ("b", "y.txt", "second docs")):
        os.makedirs(os.path.join(local, folder, "Docs"))
        with open(os.path.join(local, folder, "Docs", name), "w") as f:
            f.write(text)
    owner = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-t", "text/uri-list", "-i"],
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=s.env)
    s.started.append(("xclip", owner))
    owner.stdin.write("".join(f"file://{os.path.join(local, d, 'Docs')}\r\n" for d in ("a", "b")).encode())
    owner.stdin.close()
    wait_for("the files offered to the server", lambda: logged("formats 49153:FileGroupDescriptorW"), pause=0.2)
    pulled = os.path.join(s.work, "pulled")
    command(f"clip-pull {pulled}")
    wait_for("the server's pull", lambda: logged("pull-done"), pause=0.2)
    assert logged("pull-done") == ["pull-done 2"], clip_log()
    descriptors = sorted(line.split(" flags=")[0] for line in logged("descriptor "))
    assert descriptors == ["descriptor d Docs", "descriptor d Docs (2)", "descriptor f Docs (2)\\y.txt",
                           "descriptor f Docs\\x.txt"], descriptors
    with open(os.path.join(pulled, "Docs (2)", "y.txt")) as f:
        assert f.read() == "second docs"
    s.shot("rdp-clipboard-files-local")


ENGLISH = {"LANG": "C.UTF-8", "LC_ALL": "", "LC_MESSAGES": ""}
CHINESE = {"LANG": "zh_CN.UTF-8", "LC_ALL": "zh_CN.UTF-8"}


def case_rdp_clipboard_room(s, zh=False):
    """A paste of the server's files into a staging folder with little room: what fits is fetched,
    the file too large is not begun (the folder stays as roomy as it was), and the window says what
    the paste left out, the part of a long list included."""
    if os.geteuid() != 0:
        missing("root, to give the staging folder a 4 MiB file system")

    def t(english, chinese):
        return chinese if zh else english

    s.start_desktop()
    s.start_daemon()
    server, work, port, cert = start_test_rdp_server(s)
    # The case runs in a mount namespace of its own (gui_test's lookup trap, as root): the tmpfs
    # goes with it.
    temp = os.path.join(s.work, "tmp")
    os.makedirs(temp)
    run("mount", "-t", "tmpfs", "-o", "size=4m,mode=1777", "quarrin-clip-room", temp)
    room_before = os.statvfs(temp).f_bavail
    connect_on_test_server(s, "room", port, cert, {**(CHINESE if zh else ENGLISH), "TMPDIR": temp}, zh)
    wait_for("the clipboard channel ready", lambda: [x for x in clip_log_of(work) if x.startswith("formats")],
             pause=0.1)

    src = os.path.join(s.work, "server-files")
    os.makedirs(src)
    with open(os.path.join(src, "big.iso"), "wb") as f:
        f.truncate(8 << 20)  # sparse: the server's side takes no room
    with open(os.path.join(src, "notes.txt"), "wb") as f:
        f.write(b"fits\n")
    manifest = os.path.join(s.work, "manifest")
    with open(manifest, "w") as f:
        f.write(f"f\tbig.iso\t{os.path.join(src, 'big.iso')}\n")
        f.write(f"f\tnotes.txt\t{os.path.join(src, 'notes.txt')}\n")
        f.write("d\tmany\t\n")
        for i in range(5000):
            f.write(f"d\tmany\\d{i}\t\n")
    server.stdin.write(f"clip-files {manifest}\n".encode())
    server.stdin.flush()
    targets = lambda: run("xclip", "-o", "-selection", "clipboard", "-t", "TARGETS", env=s.env).stdout.split()
    wait_for("the server's files on Quarrin's clipboard", lambda: "text/uri-list" in targets(), pause=0.2)
    uris = run("xclip", "-o", "-selection", "clipboard", "-t", "text/uri-list", env=s.env).stdout.split()
    names = [os.path.basename(urllib.parse.unquote(u[len("file://"):])) for u in uris]
    assert names == ["notes.txt", "many"], uris
    staged = urllib.parse.unquote(uris[0][len("file://"):])
    with open(staged, "rb") as f:
        assert f.read() == b"fits\n"
    assert len(os.listdir(os.path.join(os.path.dirname(staged), "many"))) == 4093
    assert not os.path.exists(os.path.join(os.path.dirname(staged), "big.iso"))
    assert os.statvfs(temp).f_bavail > room_before // 2, "the refused file was never begun"
    # A toast is one paragraph: its line end reads as a space.
    s.toast(t("Pasted 4,096 of 5,003 files from the remote desktop: one paste carries at most 4,096. "
              "Not pasted: \u201cbig.iso\u201d (big.iso needs 8.4 MB, and the folder it is staged in has ",
              "已从远程桌面粘贴 5,003 个文件中的 4,096 个：一次粘贴最多 4,096 个。 "
              "未粘贴：\u201cbig.iso\u201d（big.iso 需要 8.4 MB，而暂存它的文件夹只能腾出 "), prefix=True)
    s.shot("rdp-clipboard-room" + ("-zh" if zh else ""))


def case_rdp_hostile(s, zh=False):
    """A desktop size the helper cannot show ends the session with its reason; a connection file's
    RD Gateway is named on the credential sheet and gets no password unasked."""
    import pyatspi

    def t(english, chinese):
        return chinese if zh else english

    suffix = "-zh" if zh else ""
    s.start_desktop()
    s.start_daemon()
    server, work, port, cert = start_test_rdp_server(s)
    connect_on_test_server(s, "hostile", port, cert, CHINESE if zh else ENGLISH, zh)
    server.stdin.write(b"color 2e7d32\n")
    server.stdin.flush()
    s.shot(f"rdp-hostile-connected{suffix}")

    # The server asks for a desktop of 0 x 0, which no frame file holds: the session ends, saying so
    # (the helper's test covers sizes beyond the largest).
    server.stdin.write(b"resize 0 0\n")
    server.stdin.flush()
    reason = t("The server asked for a desktop of 0 \u00d7 0 pixels, which Quarrin cannot show.",
               "服务器要求 0 \u00d7 0 像素的桌面，Quarrin 无法显示")
    wait_for("the session's end with its reason",
             lambda: [x for x in s.find(role=pyatspi.ROLE_LABEL) if (x.name or "").startswith(reason)], pause=0.2)
    s.find_one("the card's title", name=t("RDP Session Ended", "RDP 会话已结束"), role=pyatspi.ROLE_LABEL)
    s.find_one("the card's code", name="RDP_DESKTOP_SIZE_REFUSED", role=pyatspi.ROLE_LABEL)
    s.shot(f"rdp-hostile-desktop-refused{suffix}")

    # A connection file naming an RD Gateway: the launch asks first, then the credential sheet
    # names the gateway, whose box to send it the password is unticked.
    file = os.path.join(s.work, "gateway.rdp")
    with open(file, "w") as f:
        f.write(f"full address:s:127.0.0.1:{port}\nusername:s:carol\ngatewayhostname:s:gw.elsewhere.test\n"
                "gatewayusagemethod:i:1\n")
    launched = run(s.launcher, "open", file, env=s.quarrin_env())
    assert launched.returncode == 0, launched
    guard_title = t("Launch Guard Confirmation", "启动防护确认")
    guard = wait_for("the Launch Guard", lambda: next((d for d in s.find(role=pyatspi.ROLE_DIALOG)
                                                       if d.name == guard_title), None), pause=0.2)
    s.click(wait_for("its Connect button", lambda: next(iter(pyatspi.findAllDescendants(
        guard, lambda x: x.getRole() == pyatspi.ROLE_PUSH_BUTTON and (x.name or "").startswith(t("Connect", "连接")))),
        None), pause=0.1))
    title = t("Windows RDP Credentials", "Windows RDP 凭据")
    sheet = wait_for("the credential sheet", lambda: next((d for d in s.find(role=pyatspi.ROLE_DIALOG)
                                                           if d.name == title), None), pause=0.1)

    def inside(name, role):
        return next(iter(pyatspi.findAllDescendants(sheet, lambda x: x.name == name and x.getRole() == role)), None)
    wait_for("the gateway named", lambda: inside(t("Through RD Gateway gw.elsewhere.test:443",
                                                   "经由 RD 网关 gw.elsewhere.test:443"), pyatspi.ROLE_LABEL), pause=0.1)
    box = wait_for("the gateway's box", lambda: inside(t("Also send this password to the gateway gw.elsewhere.test",
                                                         "同时将此密码发送给网关 gw.elsewhere.test"),
                                                       pyatspi.ROLE_CHECK_BOX), pause=0.1)
    assert not box.getState().contains(pyatspi.STATE_CHECKED), "the gateway gets no password unasked"
    s.shot(f"rdp-hostile-gateway-sheet{suffix}")
    s.click(inside(t("Cancel", "取消"), pyatspi.ROLE_PUSH_BUTTON))
    wait_for("the sheet gone", lambda: not [d for d in s.find(role=pyatspi.ROLE_DIALOG) if d.name == title], pause=0.1)
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


def case_rdp_full_screen(s, zh=False):
    """The session's external window made full screen against xrdp (Xvnc): the desktop at the
    screen's size, drawn whole, then windowed again."""
    import pyatspi

    def t(english, chinese):
        return chinese if zh else english

    suffix = "-zh" if zh else ""
    session_env = saved_xrdp_session(s)
    app = s.start_quarrin(dict(CHINESE if zh else ENGLISH, QUARRIN_LOG="warn,quarrin_app::rdp=info"))
    wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())
    sidebar = s.find_one("the sidebar", name=t("Sidebar", "侧边栏"))
    s.activate()
    s.double_click(s.sidebar_row(sidebar, "session"))
    canvas_name = t("Remote Desktop Canvas for session", "session 的远程桌面画布")

    def canvas():
        return (s.find(name=canvas_name) or [None])[0]
    wait_for("the canvas connected", lambda: canvas() is not None and canvas().description in ("Connected", "已连接"),
             pause=0.2)
    remote = session_env()
    # The session's desktop: green, with a window of another colour in its corner, as xrdp sends
    # it in rows as wide as the desktop.
    run("display", "-window", "root", "-size", "64x64", "xc:#2e7d32", env=remote)
    helper = next(pid for pid, _ in rdp_helpers() if parent_of(pid) == app.pid)
    shm = os.path.join(s.env["XDG_RUNTIME_DIR"], "Quarrin", "rdp-shm")

    def colour_at(node, shot_name, fx=0.5, fy=0.5):
        x, y, w, h = s.extents(node)
        shot = s.shot(shot_name)
        out = run("convert", shot, "-crop", f"40x40+{x + int(w * fx) - 20}+{y + int(h * fy) - 20}", "+repage",
                  "-scale", "1x1!", "-format", "%[fx:int(255*r+0.5)],%[fx:int(255*g+0.5)],%[fx:int(255*b+0.5)]",
                  "info:").stdout
        return tuple(int(v) for v in out.strip().split(","))

    def green(node, shot_name):
        """Every corner and the centre of the canvas shows the session's green."""
        def check():
            got = [colour_at(node, shot_name, fx, fy) for fx, fy in ((0.5, 0.5), (0.06, 0.08), (0.94, 0.08),
                                                                     (0.06, 0.92), (0.94, 0.92))]
            print(shot_name, got)
            return all(all(abs(a - b) <= 10 for a, b in zip(c, (0x2e, 0x7d, 0x32))) for c in got)
        wait_for(f"{shot_name}: the session's desktop", check, pause=0.3)

    green(canvas(), f"rdp-full-screen-embedded{suffix}")
    s.click(s.find_one("the pop-out button", name=t("Open in External Window", "在独立窗口中打开"),
                       role=pyatspi.ROLE_PUSH_BUTTON))
    wid = wait_for("the external window", lambda: run("xdotool", "search", "--all", "--onlyvisible", "--pid",
                                                      str(app.pid), "--name", "Quarrin RDP$",
                                                      env=s.env).stdout.split()[:1], pause=0.1)[0]
    wait_for("the canvas in the external window", lambda: canvas() is not None and canvas().description in (
        "Connected", "已连接"), pause=0.2)
    before = max(frame_files(shm, helper) or {0: None})
    s.click(s.find_one("the full-screen button", name=t("Enter Full Screen", "进入全屏"), role=pyatspi.ROLE_PUSH_BUTTON))
    wait_for("full screen", lambda: "_NET_WM_STATE_FULLSCREEN" in run("xprop", "-id", wid, "_NET_WM_STATE",
                                                                      env=s.env).stdout, pause=0.1)
    # The session follows the screen's size (wider than the window it connected at) as a new
    # surface, and the whole of it is drawn.
    screen = tuple(int(v) for v in re.search(r"dimensions:\s+(\d+)x(\d+)", run(
        "xdpyinfo", env=s.env).stdout).groups())
    wait_for("the session at the screen's size", lambda: (lambda f: f and max(f) > before and f[max(f)][0] > 1200)(
        frame_files(shm, helper)), pause=0.2)
    print("screen", screen, "frame files", frame_files(shm, helper))
    green(canvas(), f"rdp-full-screen{suffix}")
    log = s.log()
    for bad in ("Bitmap [1] failed", "update_recv_play_sound", "planar"):
        assert bad not in log, f"FreeRDP wrote {bad!r}"
    s.click(s.find_one("the exit button", name=t("Exit Full Screen", "退出全屏"), role=pyatspi.ROLE_PUSH_BUTTON))
    wait_for("windowed again", lambda: "_NET_WM_STATE_FULLSCREEN" not in run("xprop", "-id", wid, "_NET_WM_STATE",
                                                                             env=s.env).stdout, pause=0.1)
    green(canvas(), f"rdp-full-screen-windowed{suffix}")
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


CASES = {"rdp": case_rdp, "rdp_pane": case_rdp_pane, "rdp_input": case_rdp_input,
         "rdp_sheets": case_rdp_sheets, "rdp_resize": case_rdp_resize, "rdp_clipboard": case_rdp_clipboard,
         "rdp_clipboard_files": case_rdp_clipboard_files, "rdp_clipboard_room": case_rdp_clipboard_room,
         "rdp_clipboard_room_zh": lambda s: case_rdp_clipboard_room(s, True),
         "rdp_hostile": case_rdp_hostile, "rdp_hostile_zh": lambda s: case_rdp_hostile(s, True),
         "rdp_full_screen": case_rdp_full_screen, "rdp_full_screen_zh": lambda s: case_rdp_full_screen(s, True)}


if __name__ == "__main__":
    gui_test.CASES.update(CASES)
    sys.exit(gui_test.main())

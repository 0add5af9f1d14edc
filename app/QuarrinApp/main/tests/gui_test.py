#!/usr/bin/python3
"""Quarrin as a person uses it: the real program under Xvfb with openbox, a real quarrin-core, bash,
sshd and MCP clients; typed keys and clicks, read back over AT-SPI and from screenshots.

    gui_test.py CASE QUARRIN QUARRIN_CORE SSHD_HELPER [QUARRIN_CLI]

CASE is one of:
  workspace  the welcome view, "Local Terminal" opens a working bash tab, switching tabs keeps each
             terminal's contents, the sidebar divider stays within 220..380, hiding and showing
             the sidebar keeps its width
  daemon     the offline banner follows a stopped quarrin-core and goes when it returns
  lifecycle  (in a network namespace of its own) Quarrin starts its own quarrin-core; a network
             change gives exactly one sessions.probe_all; a second launch raises the minimised
             window; quitting returns within its bound while the daemon is SIGSTOPped
  ssh        the host-key sheet accepts and refuses first-contact keys of sshd fixtures; the
             approval badge counts AI approvals waiting
  sidebar    the saved folders and hosts in the sidebar, every folder open; the filter; a double
             click connects an sshd host and opens the credential prompt for an RDP host without
             one; "Split Right" from the local card; a host dragged onto a folder; a new subfolder
  sidebar_manage  the header's daemon state and retry, the empty store, the import sheet on
             ~/.ssh/config and the imported host's shell, "Copy Address", "Duplicate Host",
             "Delete Host" confirmed, "New Folder" from the footer
  pane       split local bash panes: OSC 7 moves the directory in the pane header, Return in a
             dropped pane closes it once; an sshd pane an agent opened: the connecting card, the
             failure card of a stopped sshd, a changed host key and a refused key, Retry back to
             a live shell
  tabs       twelve tabs (eleven bash, one sshd): Alt+1..8 and Alt+9 select by pill; a double
             click duplicates a bash tab once; the rename sheet by keyboard; "SSH Command" copies
             the command; "Reconnect" revives a dropped sshd tab; "Close Other Tabs" keeps a
             pinned tab
  popover    the status popover from the top-row item: daemon state, version, tiles, the MCP card
             and switch (off, a failing enable, on), quick connect into an sshd tab, the approval
             and offline banners with Reconnect, footer rows, Quit; dark and light appearance
  tray       with a StatusNotifierWatcher on the bus, a click on the tray icon opens the popover
             at the icon (Chinese, light appearance)
  clipboard  an sshd host's OSC 52 write leaves the clipboard alone until the host's setting is
             turned on from the tab's menu, then lands with a notice naming the host as written;
             a working directory holding markup shows as text in the copy toast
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
  rdp_sheets the credential sheet of an RDP host without a password (kept in the keyring), the
             certificate sheet of a first connection (trusted and remembered), a second connection
             asking nothing; the session popped out into its own window and back by the placeholder,
             the close button and Ctrl+Shift+W; full screen and back; a changed certificate asked on
             the external window and refused; the quit closing that window (NLA shadow server)
  rdp_input  typed keys, Shift, Ctrl+L, an arrow, F5, Return, clicks on the fitted picture, a double
             click, a right click, a drag, both wheel directions and Super reach FreeRDP's shadow
             server (xev and xdotool on its display); Ctrl+Shift+T opens a local tab unseen by it;
             clicks land within a pixel in "Fit Window" and "1:1"; the bar's Ctrl+Alt+Del, "Win
             Key" and "Alt+Tab" arrive as their keys; cursors set on the server's display become
             the canvas's cursor (XFixes on both displays); the metrics chip; "Slow" while the
             helper is stopped; text without keys arrives as Unicode at the project's test server
  rdp_resize  Dynamic Fit against xrdp with an Xvnc session of the test user: the window and
             the pane resized make the session's screen follow as new surface generations, one
             for a burst of sizes, even and no smaller than 640x480
  switcher   the quick switcher (Ctrl+Shift+K): part of a host's name and Return opens an sshd tab,
             Shift+Return a right split, "term" a local shell; Escape, the backdrop and "ESC"
             close; an unknown word shows the empty state; "windows" finds an RDP host, which
             without a saved password opens the credential prompt
  bastion    the Bastion & External Launch sheet: its four cards, "Set Default" for ssh:// through
             xdg-mime, a SecureCRT bridge installed and run with SecureCRT's flags (the Launch Guard
             names the bridge, then a shell), a jms:// link with a ready target (the JumpServer badge),
             and with URL launch switched off the pill pauses and a link only brings the refusal
  launch     the `quarrin` launcher (quarrin-cli beside Quarrin): with nothing running --no-launch
             fails, without it Quarrin is started and `quarrin ssh -p PORT user@127.0.0.1` opens a
             working tab unconfirmed; a key path waits for the Launch Guard and opens nothing;
             `quarrin exec -- rm -rf /` is refused by the daemon's policy; with the daemon gone a
             local command is refused fail-closed
  rdp_clipboard  clipboard text between Quarrin's display and an xrdp session (Xvnc) of the test
             user, through xclip on both displays: the session's copy arrives with LF line ends, a
             local copy arrives in the session, also with Ctrl+V typed at once; the bar's clipboard
             button pauses both directions and brings them back
  rdp_clipboard_files  files through the clipboard with the project's test RDP server: its file
             list is on Quarrin's clipboard as files fetched when pasted (text/uri-list into a
             private folder, bytes equal, nested folders, unsafe names dropped); local folders
             copied on Quarrin's display reach the server as "Docs" and "Docs (2)"
  missing_secret  saved password hosts without their secret, opened from the sidebar: after the
             host-key sheet the pane's failure card says what is missing (a keyring item gone, none
             saved)
  keyring    a first start whose keyring asks for a new password: the window comes up and connects
             to quarrin-core while it asks (times printed); cancelled, "Keyring Locked" shows; a
             local terminal works, and a click on a toolbar button leaves the keys with the terminal

Run under `dbus-run-session` (AT-SPI and the keyring need a session bus). Exit 77 (skipped) when a
tool is missing, unless CI=true, where that is a failure.
"""
import glob
import json
import os
import re
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import traceback
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
from gui_support import PATIENCE, SKIP, StaleCache, free_port, missing, run, start_display, wait_for  # noqa: E402

QUIT_BOUND = 2.5  # the bounded store shutdown
QUIT_GRACE = 0.2 + 0.3  # the daemon's forced stop and the last stop at exit
QUIT_SLACK = 2.0  # scheduling on two busy cores


def accessibility_desktop():
    """The accessibility bus's desktop. libatspi's default wait for an answer is under a second;
    the test build of the window on two loaded cores is at times busy longer than that (a sync
    pass beside the heaviest cases failed a call so), which is no fault of the window."""
    import pyatspi
    pyatspi.setTimeout(30000, 60000)
    return pyatspi.Registry.getDesktop(0)


class Session:
    """A private desktop: X server, window manager, accessibility bus and an unlocked keyring, with
    HOME and the XDG directories in a temporary folder. Everything it starts it stops by pid."""

    def __init__(self, case, quarrin, core, sshd_helper):
        self.case, self.quarrin, self.core, self.sshd_helper = case, quarrin, core, sshd_helper
        self.work = tempfile.mkdtemp(prefix=f"quarrin-{case}.")
        self.shots = os.environ.get("QUARRIN_GUI_SHOTS")
        self.started = []  # (name, Popen), stopped in reverse order
        self._stale = StaleCache()
        home = os.path.join(self.work, "home")
        self.env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=os.path.join(self.work, "xdg"),
                        XDG_DATA_HOME=os.path.join(home, ".local/share"),
                        XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_CACHE_HOME=os.path.join(home, ".cache"),
                        SHELL="/bin/bash", NO_COLOR="1")
        self.env.pop("WAYLAND_DISPLAY", None)
        os.makedirs(home)
        os.mkdir(self.env["XDG_RUNTIME_DIR"], 0o700)
        self.data_dir = os.path.join(self.env["XDG_DATA_HOME"], "Quarrin")
        self.app = None
        self._toasts = None
        self.app_log = os.path.join(self.work, "quarrin.log")
        self._leftovers = []  # paths (glob patterns) outside `work` that a case made

    def remove_at_end(self, pattern):
        """What a case has its shells make outside the work folder (a server's user cannot write
        there) goes with the session too."""
        self._leftovers.append(pattern)

    def spawn(self, name, args, **kw):
        p = subprocess.Popen(args, **kw)
        self.started.append((name, p))
        return p

    def start_desktop(self):
        start_display(self.env, self.spawn, "1600x1000x24")
        self.start_keyring()

    def start_keyring(self):
        """An unlocked keyring on this session's bus."""
        keyring = self.spawn("gnome-keyring", ["gnome-keyring-daemon", "--foreground", "--unlock",
                                               "--components=secrets"],
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             env=self.env)
        keyring.stdin.write(b"test")
        keyring.stdin.close()

        def secrets_up():
            out = run("dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                      "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                      "string:org.freedesktop.secrets", env=self.env).stdout
            return "boolean true" in out
        wait_for("the secret service", secrets_up, pause=0.1)

    # ---- quarrin-core started by the test (Quarrin then reuses it) ----

    def start_daemon(self, name="quarrin-core", extra_env=None):
        os.makedirs(self.data_dir, mode=0o700, exist_ok=True)
        os.chmod(self.data_dir, 0o700)
        log = open(os.path.join(self.work, f"{name}.log"), "a")
        env = dict(self.env, QUARRIN_LOG="info,quarrin_daemon::server=debug", ASAN_OPTIONS="detect_leaks=0")
        env.update(extra_env or {})
        p = self.spawn(name, [self.core, "--data-dir", self.data_dir, "--mcp-port", "0", "--no-watchdog"],
                       stdout=log, stderr=log, env=env)
        sock = os.path.join(self.data_dir, "gui.sock")

        def answering():
            if p.poll() is not None:
                raise RuntimeError(f"{name} ended")
            try:
                probe = socket.socket(socket.AF_UNIX)
                probe.connect(sock)
                probe.close()
                return True
            except OSError:
                return False
        wait_for("quarrin-core's socket", answering, pause=0.1)
        return p

    def daemon_log(self, name="quarrin-core"):
        with open(os.path.join(self.work, f"{name}.log")) as f:
            return f.read()

    # ---- Quarrin ----

    def quarrin_env(self, extra_env=None):
        env = dict(self.env, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QPA_PLATFORM="xcb", PS1="$ ",
                   ASAN_OPTIONS="detect_leaks=0", QUARRIN_CORE_BIN=self.core)
        env.update(extra_env or {})
        return env

    def start_quarrin(self, extra_env=None, args=()):
        env = self.quarrin_env(extra_env)
        log = open(self.app_log, "a")
        self.app = self.spawn("Quarrin", [self.quarrin, *args], stdout=log, stderr=subprocess.STDOUT, env=env,
                              cwd=self.work)
        self._toasts = None
        self.app_env = env
        # --all: the window of this process named Quarrin (without it, any window named Quarrin).
        self.wid = wait_for("the window", lambda: run("xdotool", "search", "--all", "--onlyvisible", "--pid",
                                                       str(self.app.pid), "--name", "^Quarrin$",
                                                       env=self.env).stdout.split()[:1])[0]
        self.desktop = accessibility_desktop()
        self.root = wait_for("Quarrin on the accessibility bus", self._app_root, pause=0.1)
        self._remember_toasts()
        return self.app

    def attach_quarrin(self, pid):
        """Takes over a Quarrin that something else started (the launcher): its window, its
        accessibility tree, and stopping it by its pid at the end."""
        self.app = ForeignProcess(pid)
        self._toasts = None
        self.started.append(("Quarrin (started by the launcher)", self.app))
        self.wid = wait_for("the window", lambda: run("xdotool", "search", "--all", "--onlyvisible", "--pid",
                                                       str(pid), "--name", "^Quarrin$",
                                                       env=self.env).stdout.split()[:1])[0]
        self.desktop = accessibility_desktop()
        self.root = wait_for("Quarrin on the accessibility bus", self._app_root, pause=0.1)
        self._remember_toasts()

    def _remember_toasts(self):
        """Finds the toast overlay while the tree is small: found later, behind a sheet on a busy
        machine, the walk can outlast the toast it waits for."""
        try:
            self._toasts = wait_for("the toast overlay", lambda: (self.find_shown(name="Notifications") or [None])[0],
                                    patience=15, pause=0.2)
        except TimeoutError:
            self._toasts = None

    def _app_root(self):
        # Ours by its process: another Quarrin may share the accessibility bus.
        for a in self.desktop:
            try:
                if a is not None and a.name == "Quarrin" and a.get_process_id() == self.app.pid:
                    return a
            except Exception:  # noqa: BLE001 - an application leaving the bus
                continue
        return None

    def log(self):
        with open(self.app_log, errors="replace") as f:
            return f.read()

    # ---- looking and acting as a person ----

    def find(self, name=None, role=None, showing=True):
        import pyatspi

        def match(x):
            if name is not None and x.name != name:
                return False
            if role is not None and x.getRole() != role:
                return False
            return not showing or x.getState().contains(pyatspi.STATE_SHOWING)
        # In order, as pyatspi's findAllDescendants, but a node that cannot be read is passed over
        # rather than ending the walk (which then found nothing), and a parent whose children keep
        # failing has its cache dropped (see StaleCache).
        found, stack = [], [(c, self.root) for c in reversed(self.children_of(self.root))]
        while stack:
            node, parent = stack.pop()
            try:
                if match(node):
                    found.append(node)
                children = [node.getChildAtIndex(i) for i in range(node.childCount)]
            except Exception:  # noqa: BLE001 - the tree changes while it is walked
                self._stale.missed(parent)
                continue
            stack.extend((c, node) for c in reversed(children) if c is not None)
        self._stale.found(("find", name, role, showing), found, self.root)
        return found

    def children_of(self, node):
        try:
            return [c for c in (node.getChildAtIndex(i) for i in range(node.childCount)) if c is not None]
        except Exception:  # noqa: BLE001 - the tree changes while it is walked
            self._stale.missed(node)
            return []

    def find_one(self, what, name=None, role=None):
        return wait_for(what, lambda: (self.find(name, role) or [None])[0], pause=0.1)

    def find_shown(self, name=None, role=None, showing=True, description=None):
        """As find, but never walks into hidden widgets: with a sheet, a drawer of cards or a
        popup open the whole tree takes longer to walk than a toast lasts (three seconds). With
        `description`, only nodes whose description holds that text."""
        import pyatspi
        found, stack = [], [self.root]
        while stack:
            node = stack.pop()
            try:
                children = [node.getChildAtIndex(i) for i in range(node.childCount)]
            except Exception:  # noqa: BLE001 - the tree changes while it is walked
                self._stale.missed(node)
                continue
            for c in children:
                try:
                    if c is None or not c.getState().contains(pyatspi.STATE_SHOWING):
                        continue
                    if ((name is None or c.name == name) and (role is None or c.getRole() == role) and
                            (description is None or description in (c.description or ""))):
                        found.append(c)
                except Exception:  # noqa: BLE001
                    self._stale.missed(node)
                    continue
                stack.append(c)
        self._stale.found(("find_shown", name, role, showing, description), found, self.root)
        return found

    def toast(self, text, prefix=False, patience=PATIENCE):
        """Waits for the toast pill to show `text` (or a text starting with it). The pill is found
        once and then only it is read: a walk of the whole tree can take longer than a toast lasts."""
        import pyatspi
        if self._toasts is None:
            self._toasts = self.find_one("the toast overlay", name="Notifications")

        def shown():
            try:
                pill = self._toasts.getChildAtIndex(0)
                name = pill.name
                showing = pill.getState().contains(pyatspi.STATE_SHOWING)
            except Exception:  # noqa: BLE001 - the tree changes while it is read
                self._stale.missed(self._toasts)  # a pill that went, still in the cached child list
                return None
            return pill if showing and (name.startswith(text) if prefix else name == text) else None
        return wait_for(f"the toast {text!r}", shown, patience=patience, pause=0.05)

    def sidebar_rows(self, sidebar):
        """The sidebar's rows on screen, top to bottom."""
        import pyatspi
        try:
            return [x for x in pyatspi.findAllDescendants(sidebar, lambda a: a.getRole() in (pyatspi.ROLE_TREE_ITEM,
                                                                                             pyatspi.ROLE_TABLE_CELL))
                    if x.getState().contains(pyatspi.STATE_SHOWING)]
        except Exception:  # noqa: BLE001 - the tree changes while it is walked
            return []

    def sidebar_row(self, sidebar, name):
        return wait_for(f"the row {name}", lambda: next((x for x in self.sidebar_rows(sidebar) if x.name == name), None),
                        pause=0.1)

    def open_desktop(self, sidebar, name):
        """Opens the saved RDP host `name` from the sidebar, as a person does; its canvas, once connected."""
        self.activate()
        self.double_click(self.sidebar_row(sidebar, name))
        canvas = wait_for(f"the canvas of {name}",
                          lambda: (self.find(name=f"Remote Desktop Canvas for {name}") or [None])[0], pause=0.1)
        wait_for(f"the canvas of {name} connected", lambda: canvas.description == "Connected", pause=0.2)
        return canvas

    def double_click(self, node):
        """Two clicks a third of the way into the node, as a person opens a row."""
        x, y, w, h = self.extents(node)
        run("xdotool", "mousemove", "--sync", str(x + w // 3), str(y + h // 2), "click", "--repeat", "2",
            "--delay", "80", "1", env=self.env)

    def extents(self, node):
        import pyatspi
        e = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return e.x, e.y, e.width, e.height

    def _quarrin_window(self):
        found = run("xdotool", "search", "--all", "--onlyvisible", "--pid", str(self.app.pid), "--name", "^Quarrin$",
                    env=self.env).stdout.split()
        return found[0] if found else None

    def activate(self):
        # Qt makes the window anew when its first OpenGL view (an RDP canvas) comes: the one known
        # may be gone.
        if run("xdotool", "getwindowname", self.wid, env=self.env).returncode != 0:
            self.wid = wait_for("the window made anew", self._quarrin_window, pause=0.1)
        run("xdotool", "windowactivate", "--sync", self.wid, env=self.env)
        wait_for("the focus on Quarrin", lambda: run("xdotool", "getactivewindow", env=self.env).stdout.strip() == self.wid)

    def click(self, node):
        x, y, w, h = self.extents(node)
        self.click_at(x, y, w, h)

    def click_found(self, what, finder):
        """Clicks the first node `finder` gives, found again when it goes before it is read (the
        window can replace a widget between a case's find and its click)."""
        def where():
            nodes = finder()
            return nodes and self.extents(nodes[0])
        self.click_at(*wait_for(what, where, pause=0.1))

    def click_at(self, x, y, w, h):
        run("xdotool", "mousemove", "--sync", str(x + w // 2), str(y + h // 2), env=self.env)
        run("xdotool", "click", "1", env=self.env)

    def choose_from_menu(self, node, label):
        """Right-clicks the node and clicks `label` in its context menu (read from the screen: Qt
        leaves popup menus out of the accessibility tree)."""
        self.activate()
        x, y, w, h = self.extents(node)
        mx, my = x + w // 3, y + h // 2
        run("xdotool", "mousemove", "--sync", str(mx), str(my), "click", "3", env=self.env)
        ix, iy = wait_for(f"the {label} item", lambda: self.find_text(label, mx - 20, my - 20, 500, 500), pause=0.2)
        run("xdotool", "mousemove", "--sync", str(ix), str(iy), "click", "1", env=self.env)

    def keys(self, *keys):
        self.activate()
        run("xdotool", "key", *keys, env=self.env)

    def type(self, text):
        self.activate()
        run("xdotool", "type", "--delay", "40", text, env=self.env)
        run("xdotool", "key", "Return", env=self.env)

    def terminal(self):
        import pyatspi
        found = self.find(role=pyatspi.ROLE_TERMINAL)
        return found[0] if found else None

    def terminal_text(self):
        t = self.terminal()
        if t is None:
            return ""
        text = t.queryText()
        return text.getText(0, text.characterCount)

    def shot(self, name):
        path = os.path.join(self.work, f"{name}.png")
        time.sleep(0.3)  # the last repaint after a change
        run("import", "-window", "root", path, env=self.env)
        if self.shots:
            os.makedirs(self.shots, exist_ok=True)
            shutil.copy(path, os.path.join(self.shots, f"quarrin-{name}.png"))
        return path

    def ocr_line(self, node, line_text, shot_name):
        """Reads the row of the terminal holding `line_text` from a screenshot."""
        import pyatspi
        lines = self.terminal_text().split("\n")
        row = lines.index(line_text)
        offset = sum(len(line) + 1 for line in lines[:row])
        text = node.queryText()
        _, y, _, h = text.getCharacterExtents(offset, pyatspi.DESKTOP_COORDS)
        x, _, w, _ = self.extents(node)

        def read():
            shot = self.shot(shot_name)
            crop = os.path.join(self.work, "row.png")
            run("convert", shot, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-bordercolor", "#0E2D3B", "-border", "10",
                "-resize", "200%", crop)
            got = run("tesseract", crop, "-", "--psm", "7", env=dict(self.env, OMP_THREAD_LIMIT="1")).stdout.strip()
            print("ocr:", repr(got))
            return line_text in got
        wait_for(f"{line_text} in a screenshot", read, pause=0.3)

    def find_text(self, label, left, top, width, height, alone=False):
        """Where `label` reads on screen inside the box, or None: for popup menus, which Qt leaves
        out of the accessibility tree. `alone`: only where it is the whole line (a heading)."""
        left, top = max(left, 0), max(top, 0)
        shot = os.path.join(self.work, "find-text.png")
        run("import", "-window", "root", shot, env=self.env)
        crop = os.path.join(self.work, "find-text-crop.png")
        run("convert", shot, "-crop", f"{width}x{height}+{left}+{top}", "+repage", "-resize", "200%", crop)
        tsv = run("tesseract", crop, "-", "--psm", "11", "tsv", env=dict(self.env, OMP_THREAD_LIMIT="1")).stdout

        def norm(word):
            return "".join(c for c in word.lower() if c.isalnum())
        want = [norm(w) for w in label.split() if norm(w)]
        words = []
        for row in tsv.splitlines()[1:]:
            f = row.split("\t")
            if len(f) == 12 and norm(f[11]):
                words.append(((f[2], f[3], f[4]), norm(f[11]), *map(int, f[6:10])))
        for i in range(len(words) - len(want) + 1):
            run_ = words[i:i + len(want)]
            if [w[1] for w in run_] == want and len({w[0] for w in run_}) == 1 and (
                    not alone or sum(1 for w in words if w[0] == run_[0][0]) == len(want)):
                x0, y0 = run_[0][2], min(w[3] for w in run_)
                x1, y1 = run_[-1][2] + run_[-1][4], max(w[3] + w[5] for w in run_)
                return left + (x0 + x1) // 4, top + (y0 + y1) // 4
        return None

    def wait_quarrin_exit(self):
        status = self.app.wait(timeout=PATIENCE)
        if status != 0:
            raise RuntimeError(f"Quarrin ended with {status}")

    def stop_all(self):
        for _, p in reversed(self.started):
            if p.poll() is None:
                try:
                    os.kill(p.pid, signal.SIGCONT)
                except ProcessLookupError:
                    pass
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        for pattern in self._leftovers:
            for path in glob.glob(pattern):
                if os.path.isdir(path) and not os.path.islink(path):
                    shutil.rmtree(path, ignore_errors=True)
                else:
                    try:
                        os.remove(path)
                    except OSError:
                        pass
        shutil.rmtree(self.work, ignore_errors=True)


class ForeignProcess:
    """A process this test did not start (so cannot wait for), stopped by its pid like its own."""

    def __init__(self, pid):
        self.pid = pid

    def poll(self):
        try:
            os.kill(self.pid, 0)
            return None
        except ProcessLookupError:
            return 0

    def send_signal(self, sig):
        try:
            os.kill(self.pid, sig)
        except ProcessLookupError:
            pass

    def kill(self):
        self.send_signal(signal.SIGKILL)

    def wait(self, timeout=None):
        deadline = time.monotonic() + (timeout if timeout is not None else 1e9)
        while self.poll() is None:
            if time.monotonic() > deadline:
                raise subprocess.TimeoutExpired("Quarrin", timeout)
            time.sleep(0.05)
        return 0


# ---- a plain application of gui.sock, for what Quarrin cannot do yet (create hosts, open saved hosts) ----

class GuiClient:
    HEADER = struct.Struct(">2sBBII")

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(path)
        self.next_id = 0
        self.lock = threading.Lock()
        self.answers = {}
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def _read(self):
        try:
            while True:
                magic, kind, _, _, length = self.HEADER.unpack(self._read_exact(self.HEADER.size))
                payload = self._read_exact(length)
                if kind == 0x02:
                    message = json.loads(payload)
                    with self.cond:
                        self.answers[message.get("id")] = message
                        self.cond.notify_all()
        except (EOFError, OSError):
            return

    def call(self, method, params, patience=PATIENCE):
        with self.lock:
            self.next_id += 1
            rid = self.next_id
            payload = json.dumps({"jsonrpc": "2.0", "id": rid, "method": method, "params": params}).encode()
            self.sock.sendall(self.HEADER.pack(b"QN", 0x01, 0, 0, len(payload)) + payload)
        with self.cond:
            if not self.cond.wait_for(lambda: rid in self.answers, timeout=patience):
                raise TimeoutError(f"no answer to {method}")
            return self.answers.pop(rid)


class McpClient:
    """One MCP client on mcp.sock (newline-delimited JSON-RPC)."""

    def __init__(self, path, name):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(path)
        self.file = self.sock.makefile("rwb")
        self.next_id = 0
        self.request("initialize", {"protocolVersion": "2025-03-26", "capabilities": {},
                                    "clientInfo": {"name": name, "version": "1"}})

    def request(self, method, params):
        self.next_id += 1
        self.file.write(json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": method,
                                    "params": params}).encode() + b"\n")
        self.file.flush()
        return json.loads(self.file.readline())

    def close(self):
        self.sock.close()


def rdp_helpers(parent=None):
    """The running quarrin-rdp helpers, of the Quarrin with pid `parent` when given (other tests may
    run helpers of their own meanwhile): (pid, argv)."""
    out = []
    for pid in os.listdir("/proc"):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")[:-1]
        except OSError:
            continue
        if argv and os.path.basename(argv[0]) == b"quarrin-rdp":
            args = [a.decode() for a in argv]
            if parent is not None and args[1:3] != ["--parent-pid", str(parent)]:
                continue
            out.append((int(pid), args))
    return out


def start_sshd(s, name):
    p = s.spawn(name, [s.sshd_helper], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    info = {"process": p}
    for line in p.stdout:
        line = line.strip()
        if line == "ready":
            def command(word):
                p.stdin.write(word + "\n")
                p.stdin.flush()
                if p.stdout.readline().strip() != "ok":
                    raise RuntimeError(f"the sshd fixture did not do {word}")
            info["command"] = command
            return info
        key, _, value = line.partition("=")
        info[key] = value
    if p.wait() == SKIP:
        missing("sshd (the fixture cannot run here)")
    raise RuntimeError("the sshd fixture did not start")


def fingerprint(hostkey):
    out = run("ssh-keygen", "-lf", hostkey + ".pub", "-E", "sha256").stdout
    return out.split()[1]


# ---- cases -------------------------------------------------------------------------------------------

def case_workspace(s):
    import pyatspi
    s.start_desktop()
    s.start_daemon()
    s.start_quarrin()
    s.find_one("the welcome view", name="Welcome")
    local = s.find_one("the Local Terminal button", name="Local Terminal", role=pyatspi.ROLE_PUSH_BUTTON)
    s.shot("welcome")

    # "Local Terminal" opens a tab with a working bash.
    s.activate()
    s.click(local)
    wait_for("a terminal", s.terminal)
    prompt = lambda: any(c in s.terminal_text() for c in "$#")  # noqa: E731 - bash's, for any user
    wait_for("the prompt", prompt)
    s.type("echo tab-one-$((6*7))")
    wait_for("tab-one-42", lambda: "tab-one-42" in s.terminal_text().split("\n"))

    # A second tab (Ctrl+Shift+T), then back to the first with Alt+1: contents kept.
    s.keys("ctrl+shift+t")
    wait_for("the second tab's prompt", lambda: "tab-one-42" not in s.terminal_text() and prompt())
    s.type("echo tab-two-$((7*7))")
    wait_for("tab-two-49", lambda: "tab-two-49" in s.terminal_text().split("\n"))
    s.keys("alt+1")
    wait_for("the first tab again", lambda: "tab-one-42" in s.terminal_text().split("\n"))
    assert "tab-two-49" not in s.terminal_text(), "the first tab shows the second's output"
    s.ocr_line(s.terminal(), "tab-one-42", "tabs")
    s.keys("ctrl+Next")
    wait_for("the second tab by Ctrl+PageDown", lambda: "tab-two-49" in s.terminal_text().split("\n"))

    # The divider keeps the sidebar within 220..380 however far it is dragged.
    sidebar = s.find_one("the sidebar", name="Sidebar")
    divider = s.find_one("the divider", name="Sidebar divider")
    assert s.extents(sidebar)[2] == 268, s.extents(sidebar)

    def drag(dx):
        x, y, w, h = s.extents(divider)
        cx, cy = x + w // 2, y + h // 2
        run("xdotool", "mousemove", "--sync", str(cx), str(cy), "mousedown", "1", env=s.env)
        for step in range(1, 11):
            run("xdotool", "mousemove", "--sync", str(cx + dx * step // 10), str(cy), env=s.env)
        run("xdotool", "mouseup", "1", env=s.env)
    s.activate()
    drag(500)
    wait_for("the sidebar at 380", lambda: s.extents(sidebar)[2] == 380)
    s.shot("divider-380")
    drag(-500)
    wait_for("the sidebar at 220", lambda: s.extents(sidebar)[2] == 220)

    # Hidden with its button and shown again from the tab strip: the width stays.
    s.click(s.find_one("the hide button", name="Hide Sidebar", role=pyatspi.ROLE_PUSH_BUTTON))
    wait_for("the sidebar hidden", lambda: not s.find(name="Sidebar"))
    s.click(s.find_one("the show button", name="Show Sidebar", role=pyatspi.ROLE_PUSH_BUTTON))
    sidebar = s.find_one("the sidebar again", name="Sidebar")
    wait_for("the sidebar back at 220", lambda: s.extents(sidebar)[2] == 220)

    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


def case_daemon(s):
    import pyatspi
    s.start_desktop()

    # A data directory Quarrin must not use (a symbolic link): the bootstrap fails, the toast and
    # the banner say why.
    elsewhere = os.path.join(s.work, "elsewhere")
    os.makedirs(elsewhere, mode=0o700)
    os.makedirs(os.path.dirname(s.data_dir), exist_ok=True)
    os.symlink(elsewhere, s.data_dir)
    s.start_quarrin()
    # The pill alone is read: a walk of the whole tree under load can outlast the toast.
    toast = s.toast("Core offline: ", prefix=True)
    print("toast:", toast.name)
    wait_for("the unavailable banner", lambda: [x for x in s.find() if x.name.startswith("quarrin-core unavailable: ")],
             pause=0.1)
    s.shot("core-offline")
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()
    os.remove(s.data_dir)

    first = s.start_daemon()
    s.start_quarrin()
    s.find_one("the welcome view", name="Welcome")
    wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())
    assert not s.find(name="offlineMessage"), "no banner while connected"

    # The daemon stops: the banner comes.
    first.send_signal(signal.SIGTERM)
    first.wait(timeout=PATIENCE)

    def banner():
        found = [x for x in s.find() if x.name.startswith("quarrin-core disconnected") and x.getRole() != pyatspi.ROLE_PANEL]
        return found[0] if found else None
    shown = wait_for("the offline banner", banner)
    print("banner:", shown.name)
    x, y, w, h = s.extents(shown)

    def read_banner():
        shot = s.shot("offline-banner")
        crop = os.path.join(s.work, "banner.png")
        run("convert", shot, "-crop", f"{w}x{h + 8}+{x}+{y - 4}", "+repage", "-resize", "200%", crop)
        got = run("tesseract", crop, "-", "--psm", "7", env=dict(s.env, OMP_THREAD_LIMIT="1")).stdout.strip()
        print("ocr:", repr(got))
        return "disconnected" in got
    wait_for("the banner's text on the screen", read_banner, pause=0.3)

    # It returns; Retry Bootstrap reaches it and the banner goes.
    s.start_daemon("quarrin-core-again")
    s.activate()
    s.click(s.find_one("Retry Bootstrap", name="Retry Bootstrap", role=pyatspi.ROLE_PUSH_BUTTON))
    wait_for("the banner gone", lambda: banner() is None)
    s.shot("offline-banner-gone")
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


def case_lifecycle(s):
    s.start_desktop()
    app = s.start_quarrin({"QUARRIN_LOG": "info,quarrin_daemon::server=debug"})
    s.find_one("the welcome view", name="Welcome")
    wait_for("Quarrin's own daemon", lambda: "method=sessions.list" in s.log())

    def children(name):
        out = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                with open(f"/proc/{pid}/comm") as f:
                    comm = f.read().strip()
            except OSError:
                continue
            if int(fields[1]) == app.pid and comm == name:
                out.append(int(pid))
        return out
    daemon = wait_for("quarrin-core as Quarrin's child", lambda: children("quarrin-core"))[0]

    # A network change (a link pair appears and comes up) gives exactly one probe.
    probes = lambda: s.log().count("method=sessions.probe_all")  # noqa: E731
    assert probes() == 0
    # One batch, so the change is one burst however loaded the machine is.
    r = run("ip", "-batch", "-", input="link add qgui0 type veth peer name qgui1\n"
                                       "link set qgui0 up\nlink set qgui1 up\n")
    if r.returncode != 0:
        raise RuntimeError(f"ip: {r.stderr}")
    wait_for("a probe after the network change", lambda: probes() >= 1)
    time.sleep(3)  # twice the quiet period: a second probe would have come by now
    assert probes() == 1, f"{probes()} probes for one change"

    # Minimised, then the program is launched again: the running one raises its window.
    run("xdotool", "windowminimize", "--sync", s.wid, env=s.env)
    hidden = lambda: "_NET_WM_STATE_HIDDEN" in run("xprop", "-id", s.wid, "_NET_WM_STATE", env=s.env).stdout  # noqa
    wait_for("the window minimised", hidden)
    second = subprocess.run([s.quarrin], env=s.app_env, capture_output=True, timeout=PATIENCE)
    assert second.returncode == 0, second
    wait_for("the window restored", lambda: not hidden())
    wait_for("the window active", lambda: run("xdotool", "getactivewindow", env=s.env).stdout.strip() == s.wid)
    listed = run("wmctrl", "-l", "-G", env=s.env).stdout
    print("wmctrl:", listed.strip())
    s.shot("raised")

    # The daemon stops answering; quitting still returns within its bound, and the daemon is gone.
    os.kill(daemon, signal.SIGSTOP)
    s.activate()
    start = time.monotonic()
    run("xdotool", "key", "ctrl+shift+q", env=s.env)
    status = app.wait(timeout=PATIENCE)
    took = time.monotonic() - start
    print(f"quit took {took:.2f} s")
    assert status == 0, status
    assert took < QUIT_BOUND + QUIT_GRACE + QUIT_SLACK, f"quitting took {took:.2f} s"
    wait_for("the stopped daemon ended", lambda: not os.path.exists(f"/proc/{daemon}") or
             open(f"/proc/{daemon}/stat").read().rsplit(")", 1)[1].split()[0] == "Z")


def case_ssh(s):
    import pyatspi
    s.start_desktop()
    s.start_daemon()
    trusted = start_sshd(s, "sshd-a")
    refused = start_sshd(s, "sshd-b")
    # This client connects first: the daemon asks the newest application (Quarrin) about keys.
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))

    def host(name, info, **extra):
        answer = gui.call("hosts.create", dict(name=name, hostname=info["address"], port=int(info["port"]),
                                               username=info["user"], auth_type="key_file", key_path=info["key"],
                                               **extra))
        return answer["result"]["id"]
    host_a = host("box-a", trusted, mcp_enabled=True, mcp_policy_override="strict_approve")
    host_b = host("box-b", refused)
    s.start_quarrin()
    s.find_one("the welcome view", name="Welcome")
    wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())

    def open_in_background(host_id):
        result = {}
        t = threading.Thread(target=lambda: result.update(gui.call("sessions.open", {"host_id": host_id}, 150)))
        t.start()
        return t, result

    def sheet():
        found = [d for d in s.find(role=pyatspi.ROLE_DIALOG) if d.name == "Unknown Server Key"]
        return found[0] if found else None

    # First contact with sshd A: the sheet shows its fingerprint; trusting it opens the session.
    t, opened = open_in_background(host_a)
    dialog = wait_for("the host-key sheet", sheet, pause=0.1)
    want = fingerprint(trusted["hostkey"])
    shown = [x.name for x in pyatspi.findAllDescendants(dialog, lambda x: x.getRole() == pyatspi.ROLE_LABEL)]
    print("sheet:", shown)
    assert f"Fingerprint: {want}" in shown, shown
    assert f"Host: {trusted['address']}:{trusted['port']}" in shown, shown
    s.shot("host-key-sheet")
    s.click(s.find_one("Trust and Connect", name="Trust and Connect", role=pyatspi.ROLE_PUSH_BUTTON))
    t.join(PATIENCE)
    assert "result" in opened and opened["result"]["state"] == "connected", opened
    session_a = opened["result"]["session_id"]

    # sshd B: refused, so no session.
    t, answer = open_in_background(host_b)
    wait_for("the second host-key sheet", sheet, pause=0.1)
    s.click(s.find_one("Refuse", name="Refuse", role=pyatspi.ROLE_PUSH_BUTTON))
    t.join(PATIENCE)
    failed = "error" in answer or answer.get("result", {}).get("state") in ("error", "disconnected")
    assert failed, answer
    print("refused:", json.dumps(answer)[:300])
    wait_for("the sheet gone", lambda: sheet() is None)

    # Two AI clients read the strict host's screen: two approvals wait, and the badge counts them.
    readers = []
    for n in range(2):
        client = McpClient(os.path.join(s.data_dir, "mcp.sock"), f"agent-{n}")
        uri = f"quarrin://sessions/{session_a}/screen"
        th = threading.Thread(target=lambda c=client: c.request("resources/read", {"uri": uri}), daemon=True)
        th.start()
        readers.append(client)

    def badge():
        found = s.find(name="Quarrin (2)", role=pyatspi.ROLE_PUSH_BUTTON)
        return found[0] if found else None
    wait_for("the badge with two approvals", badge, pause=0.1)
    s.shot("approval-badge")
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()
    for c in readers:
        c.close()


def case_pane(s):
    import pyatspi
    s.start_desktop()
    s.start_daemon()
    sshd = start_sshd(s, "sshd-pane")
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    def host_record(key):
        return dict(name="box-pane", hostname=sshd["address"], port=int(sshd["port"]), username=sshd["user"],
                    auth_type="key_file", key_path=key, mcp_enabled=True, mcp_policy_override="standard")
    host_id = gui.call("hosts.create", host_record(sshd["key"]))["result"]["id"]
    s.start_quarrin()
    s.find_one("the welcome view", name="Welcome")
    wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())

    def named(text):
        return s.find(name=text)

    def header_splits():
        # The tab strip's own "Split Right" carries its key in its description; a pane header's does not.
        return [x for x in s.find(name="Split Right", role=pyatspi.ROLE_PUSH_BUTTON) if "Ctrl+" not in (x.description or "")]

    def header_cwds():
        return [x for x in s.find() if x.name.startswith("/tmp/qpane-")]

    # ---- local bash panes ----
    s.activate()
    s.click(s.find_one("the Local Terminal button", name="Local Terminal", role=pyatspi.ROLE_PUSH_BUTTON))
    wait_for("a terminal", s.terminal)
    prompt = lambda: any(c in s.terminal_text() for c in "$#")  # noqa: E731
    wait_for("the prompt", prompt)
    s.keys("ctrl+shift+e")  # split right: a second local shell, and both panes get a header
    wait_for("two panes with headers", lambda: len(header_splits()) == 2)
    wait_for("two terminals", lambda: len(s.find(role=pyatspi.ROLE_TERMINAL)) == 2)

    def active_terminal_text():
        for t in s.find(role=pyatspi.ROLE_TERMINAL):
            if t.getState().contains(pyatspi.STATE_FOCUSED):
                text = t.queryText()
                return text.getText(0, text.characterCount)
        return ""
    wait_for("the new pane's prompt with the focus", lambda: any(c in active_terminal_text() for c in "$#"))
    s.type("mkdir -p /tmp/qpane-$$ && printf '\\033]7;file://%s/tmp/qpane-%s\\007' \"$HOSTNAME\" $$")
    cwd = wait_for("the directory in the header", lambda: header_cwds(), pause=0.1)[0]
    if re.fullmatch(r"/tmp/qpane-\d+", cwd.name):
        s.remove_at_end(cwd.name)
    print("header cwd:", cwd.name)
    s.shot("issue-38-osc7-header")

    # The shell ends: the banner comes, and Return closes that pane (once: the other pane stays).
    s.type("exit")
    wait_for("the disconnected banner", lambda: named("Session Disconnected"), pause=0.1)
    wait_for("the banner's hint", lambda: [x for x in s.find() if "Press ↵ to close" in x.name], pause=0.1)
    s.shot("issue-38-disconnected")
    s.keys("Return")
    wait_for("one pane left", lambda: len(s.find(role=pyatspi.ROLE_TERMINAL)) == 1 and not named("Session Disconnected"))
    s.keys("Return")  # a second Return goes to the pane that remains, as a keystroke
    time.sleep(0.5)
    assert len(s.find(role=pyatspi.ROLE_TERMINAL)) == 1, "a second Return closed another pane"
    assert not header_splits(), "a lone pane keeps no header"

    # ---- an sshd pane that an agent opened ----
    def sheet():
        found = [d for d in s.find(role=pyatspi.ROLE_DIALOG) if d.name in ("Unknown Server Key", "Server Key Changed")]
        return found[0] if found else None

    agent = McpClient(os.path.join(s.data_dir, "mcp.sock"), "pane-agent")
    opened = {}
    t = threading.Thread(target=lambda: opened.update(agent.request(
        "tools/call", {"name": "open_session", "arguments": {"host_id": host_id, "visible": True}})), daemon=True)
    t.start()
    dialog = wait_for("the host-key sheet", sheet, pause=0.1)
    s.click(s.find_one("Trust and Connect", name="Trust and Connect", role=pyatspi.ROLE_PUSH_BUTTON))
    t.join(PATIENCE)
    print("opened:", json.dumps(opened)[:300])
    wait_for("the sshd tab's shell", lambda: "$" in active_terminal_text() or "#" in active_terminal_text())

    def failure(headline):
        return wait_for(f"the failure card '{headline}'", lambda: named(headline), pause=0.1)

    def retry():
        s.activate()
        s.click(s.find_one("Retry", name="Retry", role=pyatspi.ROLE_PUSH_BUTTON))

    # sshd stops and the session drops.
    sshd["command"]("stop")
    wait_for("the dropped session's overlay",
             lambda: named("Session Disconnected") or named("Connection Refused") or named("Connection Failed"),
             pause=0.1)
    if named("Session Disconnected"):
        s.shot("issue-38-ssh-disconnected")
        s.click(s.find_one("Reconnect", name="Reconnect", role=pyatspi.ROLE_PUSH_BUTTON))
    failure("Connection Refused")
    wait_for("the service tip", lambda: named("Tip: Confirm the SSH daemon is running on the target host and port."),
             pause=0.1)
    s.shot("issue-38-refused")

    # A new host key on the same port: the changed-key sheet, refused; the card names the key.
    sshd["command"]("rekey")
    retry()
    wait_for("the changed-key sheet", sheet, pause=0.1)
    s.shot("issue-38-changed-key-sheet")
    s.click(s.find_one("Refuse", name="Refuse", role=pyatspi.ROLE_PUSH_BUTTON))
    failure("Host Key Verification Failed")
    assert not named("Authentication Failed")
    s.shot("issue-38-host-key")

    # The key trusted this time, but the host now names a key sshd does not accept.
    stranger = os.path.join(s.work, "stranger")
    run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", stranger)
    print("update:", json.dumps(gui.call("hosts.update", dict(host_record(stranger), id=host_id)))[:200])
    retry()
    wait_for("the changed-key sheet again", sheet, pause=0.1)
    s.click(s.find_one("Trust and Connect", name="Trust and Connect", role=pyatspi.ROLE_PUSH_BUTTON))
    failure("Authentication Failed")
    s.shot("issue-38-auth")

    # The right key again: Retry shows the connecting card, then a live shell.
    gui.call("hosts.update", dict(host_record(sshd["key"]), id=host_id))
    retry()
    wait_for("the shell again", lambda: not named("Authentication Failed") and not named("Retrying…") and
             ("$" in active_terminal_text() or "#" in active_terminal_text()))
    s.type("echo pane-back-$((6*7))")
    wait_for("the shell answers", lambda: "pane-back-42" in active_terminal_text())
    s.shot("issue-38-back")
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()
    agent.close()


def case_tabs(s):
    import pyatspi
    s.start_desktop()
    s.start_daemon()
    sshd = start_sshd(s, "sshd")
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    host_id = gui.call("hosts.create", dict(name="box", hostname=sshd["address"], port=int(sshd["port"]),
                                            username=sshd["user"], auth_type="key_file",
                                            key_path=sshd["key"]))["result"]["id"]
    s.start_quarrin()
    s.find_one("the welcome view", name="Welcome")
    wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())
    prompt = lambda: any(c in s.terminal_text() for c in "$#")  # noqa: E731

    def pills():
        # Only the shown part of the tree: a walk through twelve tabs' hidden pages, many times
        # over, took the case past its ten minutes on two loaded cores.
        found = s.find_shown(description="Double-click to duplicate")
        return sorted(found, key=lambda x: s.extents(x)[0])

    def shows(marker):
        return marker in s.terminal_text().split("\n")

    # Eleven bash tabs, each printing its own marker.
    s.activate()
    s.click(s.find_one("the Local Terminal button", name="Local Terminal", role=pyatspi.ROLE_PUSH_BUTTON))
    for n in range(1, 12):
        if n > 1:
            s.keys("ctrl+shift+t")
            wait_for(f"tab {n}", lambda: len(pills()) == n)
        wait_for(f"tab {n}'s prompt", lambda: prompt() and not any(f"tab-{m}-0k" in s.terminal_text()
                                                                     for m in range(1, n)))
        s.type(f"echo tab-{n}-$((0+0))k")  # the output differs from the typed line
        wait_for(f"tab {n}'s marker", lambda: shows(f"tab-{n}-0k"))

    # The sshd tab: opened through the daemon (the host-key sheet trusts the key), shown after
    # Quarrin reconnects to its daemon (a tab for every live session), the twelfth.
    result = {}
    opener = threading.Thread(target=lambda: result.update(gui.call("sessions.open", {"host_id": host_id}, 150)))
    opener.start()
    dialog = wait_for("the host-key sheet", lambda: next((d for d in s.find(role=pyatspi.ROLE_DIALOG)
                                                          if d.name == "Unknown Server Key"), None), pause=0.1)
    s.click(s.find_one("Trust and Connect", name="Trust and Connect", role=pyatspi.ROLE_PUSH_BUTTON))
    opener.join(PATIENCE)
    assert result.get("result", {}).get("state") == "connected", result
    del dialog
    reconnect_core = wait_for("the Reconnect to quarrin-core item",
                              lambda: (s.find(name="Reconnect to quarrin-core", role=pyatspi.ROLE_MENU_ITEM,
                                              showing=False) or [None])[0])
    reconnect_core.queryAction().doAction(0)
    wait_for("twelve tabs", lambda: len(pills()) == 12)
    tabs = pills()
    names = [p.name for p in tabs]
    print("pills:", names)
    assert names[11] == "box", names
    descriptions = [p.description for p in tabs]
    assert all(f"(Alt+{n})" in descriptions[n - 1] for n in range(1, 9)), descriptions
    assert not any("(Alt+" in d for d in descriptions[8:11]), descriptions
    assert "(Alt+9)" in descriptions[11], descriptions[11]
    s.shot("tabs-twelve")

    # Alt+1..8 select those tabs, Alt+9 the last.
    for n in range(1, 9):
        s.keys(f"alt+{n}")
        wait_for(f"tab {n} by Alt+{n}", lambda: shows(f"tab-{n}-0k"))
    s.keys("alt+9")
    wait_for("the sshd tab by Alt+9", lambda: not any(shows(f"tab-{m}-0k") for m in range(1, 12)))
    s.type("echo remote-$((40+2))")
    wait_for("the remote shell's answer", lambda: shows("remote-42"))

    # "SSH Command" copies the command line, read back from the clipboard.
    def choose(pill, *labels):
        s.activate()
        x, y, w, h = s.extents(pill)
        mx, my = x + w // 3, y + h // 2
        run("xdotool", "mousemove", "--sync", str(mx), str(my), "click", "3", env=s.env)
        for label in labels:
            try:
                ix, iy = wait_for(f"the {label} item", lambda: s.find_text(label, mx - 20, my - 20, 800, 700), pause=0.2)
            except TimeoutError:
                s.shot(f"no-{label}")
                raise
            run("xdotool", "mousemove", "--sync", str(ix), str(iy), env=s.env)
            if label == labels[-1]:
                run("xdotool", "click", "1", env=s.env)
    choose(pills()[11], "Copy", "SSH Command")
    want = f"ssh -p {sshd['port']} -- {sshd['user']}@{sshd['address']}"
    wait_for("the command on the clipboard",
             lambda: run("xclip", "-o", "-selection", "clipboard", env=s.env).stdout == want)
    s.shot("copied-ssh-command")

    # A dropped connection, brought back by "Reconnect".
    sshd["process"].stdin.write("drop\n")
    sshd["process"].stdin.flush()
    state = lambda: gui.call("sessions.list", {})["result"]  # noqa: E731
    wait_for("the session dropped", lambda: any(x["state"] in ("disconnected", "error") for x in state()), pause=0.2)
    choose(pills()[11], "Reconnect")
    wait_for("the session connected again", lambda: any(x["state"] == "connected" for x in state()), pause=0.2)
    s.keys("alt+9")
    s.type("echo again-$((40+3))")
    wait_for("the revived shell's answer", lambda: shows("again-43"))
    s.shot("reconnected")

    # A double click on the first pill duplicates that bash tab once.
    s.keys("alt+1")
    wait_for("tab 1", lambda: shows("tab-1-0k"))
    x, y, w, h = s.extents(pills()[0])
    run("xdotool", "mousemove", "--sync", str(x + w // 3), str(y + h // 2), "click", "--repeat", "2",
        "--delay", "60", "1", env=s.env)
    wait_for("thirteen tabs", lambda: len(pills()) == 13)
    wait_for("the duplicate's prompt", lambda: prompt() and not shows("tab-1-0k"))
    s.type("echo dup-$((5*5))")
    wait_for("the duplicate's bash", lambda: shows("dup-25"))
    time.sleep(1)  # a second duplicate would have appeared by now
    assert len(pills()) == 13, [p.name for p in pills()]
    assert pills()[1].name == "Local", [p.name for p in pills()]  # right after its source

    # The rename sheet by keyboard: Escape cancels, Return saves the typed title.
    choose(pills()[2], "Rename Tab...")
    field = s.find_one("the rename field", name="Tab Title", role=pyatspi.ROLE_TEXT)
    run("xdotool", "type", "--delay", "40", "never", env=s.env)
    run("xdotool", "key", "Escape", env=s.env)
    wait_for("the sheet gone", lambda: not s.find(name="Rename Tab", role=pyatspi.ROLE_DIALOG))
    assert pills()[2].name == "Local"
    choose(pills()[2], "Rename Tab...")
    field = s.find_one("the rename field", name="Tab Title", role=pyatspi.ROLE_TEXT)
    wait_for("the field focused", lambda: field.getState().contains(pyatspi.STATE_FOCUSED))
    s.shot("rename-sheet")
    run("xdotool", "type", "--delay", "40", "build box", env=s.env)
    run("xdotool", "key", "Return", env=s.env)
    wait_for("the renamed pill", lambda: pills()[2].name == "build box")

    # "Close Other Tabs" from the sshd tab keeps the pinned tab and itself.
    choose(pills()[2], "Pin Tab")
    wait_for("the pinned tab first", lambda: pills()[0].name == "build box")
    s.keys("alt+9")  # the last tab, its pill scrolled into view
    wait_for("the sshd tab", lambda: not any(shows(f"tab-{m}-0k") for m in range(1, 12)))
    settled = []
    wait_for("its pill in place", lambda: settled.append(s.extents(pills()[-1])) or settled[-2:] == [settled[-1]] * 2,
             pause=0.3)
    choose(pills()[-1], "Close Other Tabs")
    wait_for("two tabs left", lambda: len(pills()) == 2)
    assert [p.name for p in pills()] == ["build box", "box"], [p.name for p in pills()]
    s.shot("closed-others")
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


def case_sidebar(s):
    import pyatspi
    s.start_desktop()
    s.start_daemon()
    sshd = start_sshd(s, "sshd-sidebar")
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))

    def made(method, params):
        answer = gui.call(method, params)
        assert "result" in answer, answer
        return answer["result"]["id"]
    servers = made("folders.create", {"name": "Servers", "sort_order": 0})
    lab = made("folders.create", {"name": "Lab", "sort_order": 1})
    made("folders.create", {"name": "Deep", "parent_id": servers, "sort_order": 0})
    made("hosts.create", dict(name="box", hostname=sshd["address"], port=int(sshd["port"]),
                                    username=sshd["user"], auth_type="key_file", key_path=sshd["key"],
                                    folder_id=servers))
    made("hosts.create", dict(name="winbox", hostname="127.0.0.1", port=3389, username="admin", protocol="rdp",
                              auth_type="password"))
    made("hosts.create", dict(name="loose", hostname="127.0.0.1", port=2222, username="ops", auth_type="agent"))
    s.start_quarrin()
    wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())
    sidebar = s.find_one("the sidebar", name="Sidebar")

    def names():
        return [x.name for x in s.sidebar_rows(sidebar)]

    def row(name):
        return s.sidebar_row(sidebar, name)

    def hosts():
        return {h["name"]: h for h in gui.call("hosts.list", {})["result"]}

    # Every folder open at first sight: the subfolder and the host inside show.
    wait_for("the saved tree", lambda: names()[:9] == ["LOCAL", "Local Terminal", "FOLDERS", "Servers", "Deep", "box",
                                                       "Lab", "HOSTS (2)", "loose"] and "winbox" in names(), pause=0.2)
    print("rows:", names())
    assert row("box").description.startswith(f"{sshd['user']}@{sshd['address']}:{sshd['port']}"), row("box").description
    s.shot("sidebar-tree")

    # The filter: "rdp" leaves the matching caption and the RDP host.
    s.activate()
    field = s.find_one("the filter field", name="Filter hosts, Brisle, RDP, tags...", role=pyatspi.ROLE_TEXT)
    s.click(field)
    run("xdotool", "type", "--delay", "60", "rdp", env=s.env)
    wait_for("one match", lambda: names() == ["MATCHING HOSTS (1)", "winbox"], pause=0.2)
    s.shot("sidebar-filter-rdp")
    run("xdotool", "key", "ctrl+a", "BackSpace", env=s.env)
    wait_for("the tree again", lambda: "FOLDERS" in names(), pause=0.2)

    double_click = s.double_click

    # A double click on the SSH host: the key trusted, a tab with a working shell.
    s.activate()
    double_click(row("box"))
    dialog = wait_for("the host-key sheet", lambda: next((d for d in s.find(role=pyatspi.ROLE_DIALOG)
                                                          if d.name == "Unknown Server Key"), None), pause=0.1)
    del dialog
    s.click(s.find_one("Trust and Connect", name="Trust and Connect", role=pyatspi.ROLE_PUSH_BUTTON))
    wait_for("the shell", lambda: "$" in s.terminal_text() or "#" in s.terminal_text())
    s.type("echo side-$((6*7))")
    wait_for("the remote shell's answer", lambda: "side-42" in s.terminal_text().split("\n"))
    wait_for("the connected row", lambda: "Connected" in row("box").description, pause=0.2)
    s.shot("sidebar-connected")

    # "Split Right" from the local card's menu: a second pane with bash beside the sshd one.
    def choose(node, label):
        s.activate()
        x, y, w, h = s.extents(node)
        mx, my = x + w // 3, y + h // 2
        run("xdotool", "mousemove", "--sync", str(mx), str(my), "click", "3", env=s.env)
        ix, iy = wait_for(f"the {label} item", lambda: s.find_text(label, mx - 20, my - 20, 500, 400), pause=0.2)
        run("xdotool", "mousemove", "--sync", str(ix), str(iy), "click", "1", env=s.env)
    choose(row("Local Terminal"), "Split Right")
    wait_for("two terminals", lambda: len(s.find(role=pyatspi.ROLE_TERMINAL)) == 2)

    def active_terminal_text():
        for t in s.find(role=pyatspi.ROLE_TERMINAL):
            if t.getState().contains(pyatspi.STATE_FOCUSED):
                text = t.queryText()
                return text.getText(0, text.characterCount)
        return ""
    wait_for("the new pane's prompt", lambda: any(c in active_terminal_text() for c in "$#"))
    s.type("echo local-$BASH_VERSINFO-$((2+3))")
    wait_for("bash answers in the split", lambda: any(line.startswith("local-") and line.endswith("-5")
                                                      for line in active_terminal_text().split("\n")))
    s.shot("sidebar-local-split")

    # Dragging "loose" onto "Lab" moves it there.
    s.activate()
    lx, ly, lw, lh = s.extents(row("loose"))
    tx, ty, tw, th = s.extents(row("Lab"))
    run("xdotool", "mousemove", "--sync", str(lx + lw // 3), str(ly + lh // 2), "mousedown", "1", env=s.env)
    steps = 12
    for i in range(1, steps + 1):
        px = lx + lw // 3 + (tx + tw // 3 - lx - lw // 3) * i // steps
        py = ly + lh // 2 + (ty + th // 2 - ly - lh // 2) * i // steps
        run("xdotool", "mousemove", "--sync", str(px), str(py), env=s.env)
        time.sleep(0.05)
    time.sleep(0.3)
    s.shot("sidebar-drag-over-folder")
    run("xdotool", "mouseup", "1", env=s.env)
    wait_for("loose in Lab", lambda: hosts()["loose"].get("folder_id") == lab, pause=0.2)
    wait_for("the row under Lab", lambda: names().index("loose") == names().index("Lab") + 1, pause=0.2)

    # "New Subfolder..." under Lab: the editor, a name, Return; the new folder shows under Lab.
    choose(row("Lab"), "New Subfolder...")
    editor_field = s.find_one("the folder editor", name="Folder name", role=pyatspi.ROLE_TEXT)
    wait_for("the field focused", lambda: editor_field.getState().contains(pyatspi.STATE_FOCUSED))
    s.shot("sidebar-folder-editor")
    run("xdotool", "type", "--delay", "60", "Bench", env=s.env)
    run("xdotool", "key", "Return", env=s.env)
    wait_for("Bench under Lab", lambda: "Bench" in names() and names().index("Bench") == names().index("Lab") + 1,
             pause=0.2)
    folders = {f["name"]: f for f in gui.call("folders.list", {})["result"]}
    assert folders["Bench"].get("parent_id") == lab, folders["Bench"]
    s.shot("sidebar-subfolder")

    # The RDP host without a saved credential goes to the credential prompt.
    double_click(row("winbox"))
    wait_for("the RDP credential sheet", lambda: next((d for d in s.find(role=pyatspi.ROLE_DIALOG)
                                                       if d.name == "Windows RDP Credentials"), None), pause=0.1)
    s.shot("sidebar-rdp-credentials")
    s.click(s.find_one("the sheet's Cancel button", name="Cancel", role=pyatspi.ROLE_PUSH_BUTTON))
    wait_for("the sheet gone", lambda: not [d for d in s.find(role=pyatspi.ROLE_DIALOG)
                                            if d.name == "Windows RDP Credentials"])
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


def case_sidebar_manage(s):
    import pyatspi
    s.start_desktop()
    s.start_daemon()
    sshd = start_sshd(s, "sshd-manage")
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    # ~/.ssh/config names the sshd fixture with its key.
    ssh_dir = os.path.join(s.env["HOME"], ".ssh")
    os.makedirs(ssh_dir, mode=0o700)
    with open(os.path.join(ssh_dir, "config"), "w") as f:
        f.write(f"Host fixture\n  HostName {sshd['address']}\n  Port {sshd['port']}\n  User {sshd['user']}\n"
                f"  IdentityFile {sshd['key']}\n\nHost *\n  ServerAliveInterval 30\n")
    s.start_quarrin()
    sidebar = s.find_one("the sidebar", name="Sidebar")

    def row(name):
        return s.sidebar_row(sidebar, name)

    def status(text):
        return wait_for(f"the status {text}", lambda: (s.find(name=text, role=pyatspi.ROLE_LABEL) or [None])[0],
                        pause=0.1)

    def hosts():
        return {h["name"]: h for h in gui.call("hosts.list", {})["result"]}

    toast = s.toast

    choose = s.choose_from_menu

    # The empty store explains itself; the header says the daemon is there.
    status("Core Connected")
    s.find_one("the empty state", name="No Hosts Yet")
    s.shot("manage-empty")

    # The footer's import button: the sheet previews ~/.ssh/config, and "Import Hosts" imports it.
    s.activate()
    s.click(s.find_one("the import button", name="Import ~/.ssh/config", role=pyatspi.ROLE_PUSH_BUTTON))
    s.find_one("the import sheet", name="Import SSH Config", role=pyatspi.ROLE_DIALOG)
    s.find_one("the preview count", name="Detected Hosts (1)")
    s.find_one("the preview card", name="fixture")
    s.shot("manage-import-sheet")
    s.click(s.find_one("Import Hosts", name="Import Hosts", role=pyatspi.ROLE_PUSH_BUTTON))
    toast("Imported 1 host(s) from SSH config")
    s.find_one("the success line", name="Imported 1 host(s) successfully.")
    imported = hosts()["fixture"]
    assert imported["auth_type"] == "key_file" and imported["key_path"] == sshd["key"], imported
    assert not imported["mcp_enabled"], imported
    s.click(s.find_one("Close", name="Close", role=pyatspi.ROLE_PUSH_BUTTON))
    wait_for("the sheet gone", lambda: not s.find(name="Import SSH Config", role=pyatspi.ROLE_DIALOG))

    # The imported host shows and opens a working shell; the header counts the live session.
    s.activate()
    x, y, w, h = s.extents(row("fixture"))
    run("xdotool", "mousemove", "--sync", str(x + w // 3), str(y + h // 2), "click", "--repeat", "2", "--delay", "80",
        "1", env=s.env)
    s.click(s.find_one("Trust and Connect", name="Trust and Connect", role=pyatspi.ROLE_PUSH_BUTTON))
    wait_for("the shell", lambda: "$" in s.terminal_text() or "#" in s.terminal_text())
    s.type("echo managed-$((6*7))")
    wait_for("the remote shell's answer", lambda: "managed-42" in s.terminal_text().split("\n"))
    status("Core Ready · 1 Live")
    s.shot("manage-live")

    # "Copy Address" puts user@host:port on the clipboard.
    choose(row("fixture"), "Copy Address")
    want = f"{sshd['user']}@{sshd['address']}:{sshd['port']}"
    wait_for("the address on the clipboard",
             lambda: run("xclip", "-o", "-selection", "clipboard", env=s.env).stdout == want)
    toast(f"Copied {want}")

    # "Duplicate Host" gives "<name> Copy".
    choose(row("fixture"), "Duplicate Host")
    row("fixture Copy")
    wait_for("the copy in hosts.list", lambda: "fixture Copy" in hosts())

    # "Delete Host" on the copy: confirmed with "Delete", it leaves hosts.list.
    choose(row("fixture Copy"), "Delete Host")
    s.find_one("the confirmation", name="Delete Host?")
    s.click(s.find_one("Delete", name="Delete", role=pyatspi.ROLE_PUSH_BUTTON))
    toast("Deleted host fixture Copy")
    wait_for("the copy gone", lambda: "fixture Copy" not in hosts())


    # "New Folder" from the footer opens the editor with an empty name.
    s.activate()
    s.click(s.find_one("the footer's Folder button", name="New Folder", role=pyatspi.ROLE_PUSH_BUTTON))
    field = s.find_one("the folder editor", name="Folder name", role=pyatspi.ROLE_TEXT)
    assert field.queryText().getText(0, -1) == "", field.queryText().getText(0, -1)
    s.shot("manage-new-folder")
    run("xdotool", "key", "Escape", env=s.env)
    wait_for("the editor gone", lambda: not s.find(name="Folder name", role=pyatspi.ROLE_TEXT))

    # A host with a saved password, made by another client (the window sees it after the retry's
    # bootstrap below).
    lookup = ["secret-tool", "lookup", "service", "dev.quarrin.Quarrin.credential", "account", "vault-ref"]
    run("secret-tool", "store", "--label=vault", "service", "dev.quarrin.Quarrin.credential", "account", "vault-ref",
        env=s.env, input='{"password":"vault-pw"}')
    assert run(*lookup, env=s.env).stdout, "the item was not stored"
    gui.call("hosts.create", dict(name="vault", hostname="127.0.0.1", port=22, username="ops", auth_type="password",
                                  keychain_ref="vault-ref"))

    # The daemon stops: "Core Offline" and the retry button; retry brings it back.
    daemon = next(p for name, p in s.started if name == "quarrin-core")
    daemon.send_signal(signal.SIGTERM)
    daemon.wait(timeout=PATIENCE)
    status("Core Offline")
    s.shot("manage-offline")
    s.click(s.find_one("the retry button", name="Retry Connecting to quarrin-core", role=pyatspi.ROLE_PUSH_BUTTON))
    toast("Connected to quarrin-core")
    status("Core Connected")
    s.shot("manage-retried")

    # "Delete Host" on the password host takes its Keychain item too.
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    choose(row("vault"), "Delete Host")
    s.click(s.find_one("Delete", name="Delete", role=pyatspi.ROLE_PUSH_BUTTON))
    toast("Deleted host vault")
    wait_for("the vault gone", lambda: "vault" not in hosts())
    wait_for("its Keychain item gone", lambda: not run(*lookup, env=s.env).stdout)
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()




def case_switcher(s):
    import pyatspi
    s.start_desktop()
    s.start_daemon()
    sshd = start_sshd(s, "sshd-switcher")
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    for params in (dict(name="boxer", hostname=sshd["address"], port=int(sshd["port"]), username=sshd["user"],
                        auth_type="key_file", key_path=sshd["key"], tags=["lab", "ci"]),
                   dict(name="desk", hostname="127.0.0.1", port=3389, username="admin", protocol="rdp",
                        auth_type="password"),
                   dict(name="loose", hostname="127.0.0.1", port=2222, username="ops", auth_type="agent")):
        assert "result" in gui.call("hosts.create", params)
    s.start_quarrin()
    wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())

    def field():
        found = s.find("Quick Switcher search", pyatspi.ROLE_TEXT)
        return found[0] if found else None

    def rows():
        results = s.find("Quick Switcher results")
        if not results:
            return []
        return [x.name for x in pyatspi.findAllDescendants(results[0], lambda a: a.getRole() == pyatspi.ROLE_LIST_ITEM)]

    def open_switcher(text):
        s.keys("ctrl+shift+k")
        f = wait_for("the switcher's field", field, pause=0.1)
        wait_for("the field focused", lambda: f.getState().contains(pyatspi.STATE_FOCUSED), pause=0.1)
        if text:
            run("xdotool", "type", "--delay", "50", text, env=s.env)

    def closed():
        wait_for("the switcher closed", lambda: field() is None, pause=0.1)

    def focused_terminal_text():
        for t in s.find(role=pyatspi.ROLE_TERMINAL):
            if t.getState().contains(pyatspi.STATE_FOCUSED):
                text = t.queryText()
                return text.getText(0, text.characterCount)
        return ""

    # Part of a saved host's name and Return: a new tab whose shell runs on the sshd fixture.
    open_switcher("")
    wait_for("every target", lambda: rows() == ["Local Terminal", "boxer", "desk", "loose"], pause=0.2)
    s.shot("switcher-all")
    run("xdotool", "type", "--delay", "50", "boxe", env=s.env)
    wait_for("the match", lambda: rows() == ["boxer"], pause=0.2)
    s.shot("switcher-rows")
    run("xdotool", "key", "Return", env=s.env)
    closed()
    wait_for("the host-key sheet", lambda: next((d for d in s.find(role=pyatspi.ROLE_DIALOG)
                                                 if d.name == "Unknown Server Key"), None), pause=0.1)
    s.click(s.find_one("Trust and Connect", name="Trust and Connect", role=pyatspi.ROLE_PUSH_BUTTON))
    wait_for("the shell", lambda: "$" in s.terminal_text() or "#" in s.terminal_text())
    s.type("echo sw-$((6*7))")
    wait_for("the remote shell's answer", lambda: "sw-42" in s.terminal_text().split("\n"))

    # Shift+Return: the host in a right split of the active tab, the new pane focused.
    open_switcher("boxer")
    wait_for("the match", lambda: rows() == ["boxer"], pause=0.2)
    run("xdotool", "key", "shift+Return", env=s.env)
    closed()
    wait_for("two panes", lambda: len(s.find(role=pyatspi.ROLE_TERMINAL)) == 2)
    wait_for("the new pane's prompt", lambda: any(c in focused_terminal_text() for c in "$#"))
    s.type("echo split-$((5*5))")
    wait_for("the split answers", lambda: "split-25" in focused_terminal_text().split("\n"))
    s.shot("switcher-split")

    # "term" and Return: a local shell in a new tab.
    open_switcher("term")
    wait_for("the local terminal", lambda: rows() == ["Local Terminal"], pause=0.2)
    run("xdotool", "key", "Return", env=s.env)
    closed()
    wait_for("one terminal in the new tab", lambda: len(s.find(role=pyatspi.ROLE_TERMINAL)) == 1)
    wait_for("the local prompt", lambda: any(c in s.terminal_text() for c in "$#"))
    s.type("echo local-$((2+3))")
    wait_for("bash answers", lambda: "local-5" in s.terminal_text().split("\n"))

    # Escape, the backdrop and "ESC" close; an unknown word shows the empty state.
    open_switcher("zzqx")
    wait_for("the empty state", lambda: s.find("No matching targets"), pause=0.2)
    s.shot("switcher-empty")
    run("xdotool", "key", "Escape", env=s.env)
    closed()
    open_switcher("")
    x, y, w, h = s.extents(s.find_one("the overlay's panel", name="Quick Switcher"))
    run("xdotool", "mousemove", "--sync", str(x + 4), str(y + h + 40), "click", "1", env=s.env)
    closed()
    open_switcher("")
    s.click(s.find_one("ESC", name="ESC", role=pyatspi.ROLE_PUSH_BUTTON))
    closed()

    # "windows" finds the RDP host by kind; without a saved password it asks for one.
    open_switcher("windows")
    wait_for("the RDP host", lambda: rows() == ["desk"], pause=0.2)
    run("xdotool", "key", "Return", env=s.env)
    closed()
    wait_for("the RDP credential sheet", lambda: next((d for d in s.find(role=pyatspi.ROLE_DIALOG)
                                                       if d.name == "Windows RDP Credentials"), None), pause=0.1)
    s.click(s.find_one("the sheet's Cancel button", name="Cancel", role=pyatspi.ROLE_PUSH_BUTTON))
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


def start_fake_desktop(s, scheme, tray=False, file_manager=False):
    """The settings portal (with tray, a StatusNotifierWatcher; with file_manager, a file manager)
    on the test's session bus."""
    extra = (["--tray"] if tray else []) + (["--file-manager"] if file_manager else [])
    p = s.spawn("desktop", ["/usr/bin/python3", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                             "fake_desktop.py"), str(scheme)] + extra,
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=s.env)
    assert p.stdout.readline().strip() == "ready", "the fake desktop did not start"
    return p


def named(s, text, role=None):
    return s.find(name=text, role=role)


def popover_shown(s):
    return named(s, "Quarrin Status")


def press(s, *keys):
    """Keys to whatever has the focus now (Session.keys would first bring the main window forward)."""
    run("xdotool", "key", *keys, env=s.env)


def case_popover(s):
    """The status popover from the top-row "Quarrin" item (no tray here), against the real daemon and
    sshd, in the dark appearance and then the light one."""
    import pyatspi
    s.start_desktop()
    portal = start_fake_desktop(s, 1)
    s.start_daemon()
    sshd = start_sshd(s, "sshd")
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    host_id = gui.call("hosts.create", dict(name="box", hostname=sshd["address"], port=int(sshd["port"]),
                                            username=sshd["user"], auth_type="key_file", key_path=sshd["key"],
                                            mcp_enabled=True, mcp_policy_override="strict_approve"))["result"]["id"]
    s.start_quarrin()
    s.find_one("the welcome view", name="Welcome")
    wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())
    status = gui.call("mcp.status", {})["result"]
    endpoint = f"{status['bind_addr']}:{status['port']}"

    def open_popover():
        s.activate()
        item = wait_for("the Quarrin item", lambda: [x for x in s.find(role=pyatspi.ROLE_PUSH_BUTTON)
                                                     if x.name == "Quarrin" or x.name.startswith("Quarrin (")], pause=0.1)
        s.click(item[0])
        return wait_for("the popover", lambda: popover_shown(s), pause=0.1)[0]

    def closed():
        return not popover_shown(s)

    def row(name):
        """A button of the open popover (the window has buttons of the same names)."""
        def look():
            shown = popover_shown(s)
            return shown and pyatspi.findDescendant(
                shown[0], lambda x: x.name == name and x.getRole() == pyatspi.ROLE_PUSH_BUTTON)
        return wait_for(f"the popover's {name!r}", look, pause=0.1)

    # Opened: the daemon's state, the version this build expects, the tiles, the MCP card with the
    # daemon's real endpoint and the opt-in count, the saved host with its address.
    open_popover()
    for text in ("Ready", "v0.8.2", "Active Sessions 0", "Port Tunnels 0", endpoint, "1 of 1 SSH hosts opted-in",
                 f"{sshd['user']}@{sshd['address']}:{sshd['port']}"):
        wait_for(f"{text!r} in the popover", lambda t=text: named(s, t), pause=0.1)
    s.shot("popover-dark")
    # Escape closes it; so does a click outside.
    press(s, "Escape")
    wait_for("the popover closed by Escape", closed)
    open_popover()
    run("xdotool", "mousemove", "--sync", "300", "600", "click", "1", env=s.env)
    wait_for("the popover closed by a click outside", closed)

    # The light appearance, followed while it is open.
    open_popover()
    portal.stdin.write("2\n")
    portal.stdin.flush()
    time.sleep(0.6)
    s.shot("popover-light")
    portal.stdin.write("1\n")
    portal.stdin.flush()

    # A click on the host closes the popover and opens a tab on it; its shell runs typed commands.
    s.click(row("box"))
    wait_for("the popover closed", closed)
    wait_for("the host-key sheet",
             lambda: [d for d in s.find(role=pyatspi.ROLE_DIALOG) if d.name == "Unknown Server Key"], pause=0.1)
    s.click(s.find_one("Trust and Connect", name="Trust and Connect", role=pyatspi.ROLE_PUSH_BUTTON))
    wait_for("the sshd shell", lambda: any(c in s.terminal_text() for c in "$#"))
    s.type("echo popover-$((6*7)) $(whoami)")
    wait_for("the command's answer", lambda: f"popover-42 {sshd['user']}" in s.terminal_text())
    open_popover()
    wait_for("one active session", lambda: named(s, "Active Sessions 1"), pause=0.1)

    # The MCP switch turns the daemon's HTTP server off and on.
    def refused(st):
        try:
            socket.create_connection((st["bind_addr"], st["port"]), timeout=2).close()
            return False
        except OSError:
            return True

    def toast(text):
        return s.toast(text, prefix=True)

    def switch():
        return s.find_one("the MCP switch", name="Toggle AI MCP Server")

    s.click(switch())
    toast("MCP HTTP server disabled")
    wait_for("the server off", lambda: not gui.call("mcp.status", {})["result"]["running"])
    assert refused(status), "the endpoint still answers"
    open_popover()
    # The daemon stops answering: the request fails after its limit, the switch stays off and the
    # failure is told.
    daemon = next(p for n, p in s.started if n == "quarrin-core")
    daemon.send_signal(signal.SIGSTOP)
    s.click(switch())
    toast("Failed to toggle MCP server: ")
    s.shot("popover-mcp-failed")
    assert switch().description == "Off", "the switch moved"
    daemon.send_signal(signal.SIGCONT)
    s.click(switch())
    toast("MCP HTTP server enabled")
    wait_for("the server on", lambda: gui.call("mcp.status", {})["result"]["running"])
    assert not refused(gui.call("mcp.status", {})["result"]), "the endpoint does not answer"  # a new free port

    # An agent's L2 command on the strict host waits for approval: the banner counts it.
    session_id = next(x for x in gui.call("sessions.list", {})["result"] if x["host_id"] == host_id)["session_id"]
    agent = McpClient(os.path.join(s.data_dir, "mcp.sock"), "popover-agent")
    asked = {}

    def ask():
        try:
            asked["answer"] = agent.request("tools/call", {"name": "exec_command", "arguments": {
                "session_id": session_id, "command": "touch /tmp/popover-l2-$$"}})
        except Exception as e:  # noqa: BLE001 - told below if the banner never comes
            asked["error"] = repr(e)
    threading.Thread(target=ask, daemon=True).start()
    # The request brings up the approval panel, which takes the focus from the window, and the
    # popover closes when it loses the focus: opened before the panel has the focus, the popover was
    # closed by it (under load that was after the popover had shown, and its banner never came).
    wait_for("the approval panel brought up by the request", lambda: named(s, "MCP Command Approval Required"),
             pause=0.1)
    panel_title = "Quarrin MCP Security Approval"
    wait_for("the approval panel holding the focus",
             lambda: run("xdotool", "getactivewindow", "getwindowname", env=s.env).stdout.strip() == panel_title,
             pause=0.1)
    open_popover()
    try:
        wait_for("the approval banner", lambda: named(s, "1 Pending MCP Approval"), pause=0.1)
    except TimeoutError:
        print("the agent's call:", asked or "still waiting")
        print("daemon log:", "\n".join(s.daemon_log().splitlines()[-40:]))
        raise
    s.shot("popover-approval")
    s.click(row("Review"))
    wait_for("the popover closed by Review", closed)
    # Review brings up the approval panel, which stays above the window until it is answered.
    wait_for("the approval panel", lambda: named(s, "MCP Command Approval Required"), pause=0.1)
    deny = wait_for("the panel's Deny", lambda: [x for x in s.find(role=pyatspi.ROLE_PUSH_BUTTON)
                                                 if (x.name or "").startswith("Deny")], pause=0.1)[0]
    s.click(deny)
    wait_for("the approval panel answered", lambda: not named(s, "MCP Command Approval Required"))

    # Footer rows: Port Forwards opens the drawer; Settings & Language the settings.
    open_popover()
    s.click(row("Port Forwards"))
    wait_for("the popover closed by Port Forwards", closed)
    def showing(x):
        return x.getState().contains(pyatspi.STATE_SHOWING)
    # Unscoped, the drawer shows its filter pills ("All" first) rather than a "Filtered to <host>" chip.
    wait_for("the port-forward drawer, unfiltered",
             lambda: [x for x in s.find(role=pyatspi.ROLE_PUSH_BUTTON) if x.name == "All" and showing(x)]
             and not [x for x in s.find() if (x.name or "").startswith("Filtered to") and showing(x)], pause=0.1)
    open_popover()
    s.click(row("Settings & Language\u2026"))
    wait_for("the popover closed by the settings row", closed)
    dialog = wait_for("the settings", lambda: named(s, "Settings", pyatspi.ROLE_DIALOG), pause=0.1)[0]
    s.shot("popover-settings")
    s.click(pyatspi.findDescendant(dialog, lambda x: x.name == "Close" and x.getRole() == pyatspi.ROLE_PUSH_BUTTON))
    wait_for("the settings closed", lambda: not named(s, "Settings", pyatspi.ROLE_DIALOG))

    # quarrin-core stops: the offline banner, and Reconnect brings a daemon back.
    gui.sock.close()
    daemon.send_signal(signal.SIGTERM)
    daemon.wait(timeout=PATIENCE)
    open_popover()
    wait_for("the offline banner", lambda: named(s, "quarrin-core offline"), pause=0.1)
    s.shot("popover-offline")
    s.click(row("Reconnect"))
    try:
        wait_for("Ready again", lambda: named(s, "Ready"), pause=0.2)
    except TimeoutError:
        s.shot("popover-reconnect-failed")
        print("shown:", [x.name for x in s.find() if x.name])
        raise
    wait_for("the banner gone", lambda: not named(s, "quarrin-core offline"))
    agent.close()

    # Quit Quarrin from the footer.
    open_popover()
    s.click(row("Quit Quarrin"))
    s.wait_quarrin_exit()


def case_tray(s):
    """With a tray (a StatusNotifierWatcher on the session bus), a left click on the icon opens the
    popover at the icon; here in Chinese and the light appearance."""
    import pyatspi
    s.start_desktop()
    desktop = start_fake_desktop(s, 2, tray=True)
    s.start_daemon()
    s.start_quarrin({"LANG": "zh_CN.UTF-8", "LC_ALL": "zh_CN.UTF-8"})
    item = desktop.stdout.readline().split()
    assert item[:1] == ["item"], f"no tray item registered: {item}"
    # No top-row item where there is a tray.
    assert not [x for x in s.find(role=pyatspi.ROLE_PUSH_BUTTON) if x.name == "Quarrin"], "a top-row item as well"
    # The panel reports the click with the pointer where the icon is; the tray gives no geometry.
    x, y = 1400, 12
    run("xdotool", "mousemove", "--sync", str(x), str(y), env=s.env)
    run("dbus-send", "--session", "--type=method_call", f"--dest={item[1]}", "/StatusNotifierItem",
        "org.kde.StatusNotifierItem.Activate", f"int32:{x}", f"int32:{y}", env=s.env)
    pop = wait_for("the popover", lambda: popover_shown(s), pause=0.1)[0]
    wait_for("the daemon ready", lambda: named(s, "就绪"), pause=0.1)
    px, py, pw, ph = s.extents(pop)
    assert pw == 320, f"popover width {pw}"
    assert px <= x < px + pw and y <= py + 8, f"popover at {(px, py, pw, ph)}, not under the icon at {(x, y)}"
    s.shot("popover-tray-zh-light")
    # Quit answers its key while the popover has the focus.
    press(s, "ctrl+shift+q")
    s.wait_quarrin_exit()


def case_clipboard(s):
    import pyatspi
    s.start_desktop()
    s.start_daemon()
    sshd = start_sshd(s, "sshd-clip")
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    host_name = "clip <b>box</b> & co"
    host_id = gui.call("hosts.create", dict(name=host_name, hostname=sshd["address"], port=int(sshd["port"]),
                                            username=sshd["user"], auth_type="key_file", key_path=sshd["key"],
                                            mcp_enabled=True, mcp_policy_override="standard"))["result"]["id"]
    s.start_quarrin()
    s.find_one("the welcome view", name="Welcome")
    wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())

    def clipboard():
        return run("xclip", "-o", "-selection", "clipboard", env=s.env).stdout

    def shows(marker):
        return marker in s.terminal_text().split("\n")

    def labels_with(text):
        return [x.name for x in s.find(role=pyatspi.ROLE_LABEL) if text in x.name]

    def pill():
        found = [x for x in s.find() if "Double-click to duplicate" in (x.description or "")]
        return found[0] if found else None

    def choose(*entries):
        s.activate()
        x, y, w, h = s.extents(wait_for("the tab's pill", pill, pause=0.1))
        mx, my = x + w // 3, y + h // 2
        run("xdotool", "mousemove", "--sync", str(mx), str(my), "click", "3", env=s.env)
        for label in entries:
            try:
                ix, iy = wait_for(f"the {label} item", lambda: s.find_text(label, mx - 20, my - 20, 800, 700), pause=0.2)
            except TimeoutError:
                s.shot(f"no-{label.replace(' ', '-')}")
                raise
            run("xdotool", "mousemove", "--sync", str(ix), str(iy), env=s.env)
            if label == entries[-1]:
                run("xdotool", "click", "1", env=s.env)

    agent = McpClient(os.path.join(s.data_dir, "mcp.sock"), "clip-agent")
    opened = {}
    t = threading.Thread(target=lambda: opened.update(agent.request(
        "tools/call", {"name": "open_session", "arguments": {"host_id": host_id, "visible": True}})), daemon=True)
    t.start()
    wait_for("the host-key sheet", lambda: [d for d in s.find(role=pyatspi.ROLE_DIALOG)
                                            if d.name == "Unknown Server Key"], pause=0.1)
    s.click(s.find_one("Trust and Connect", name="Trust and Connect", role=pyatspi.ROLE_PUSH_BUTTON))
    t.join(PATIENCE)
    wait_for("the remote shell", lambda: "$" in s.terminal_text() or "#" in s.terminal_text())

    # The user's own clipboard; the host writes over it (OSC 52) while its setting is off.
    keeper = subprocess.Popen(["xclip", "-selection", "clipboard", "-i"], stdin=subprocess.PIPE, env=s.env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    keeper.communicate(b"the user's own text")
    wait_for("the user's text on the clipboard", lambda: clipboard() == "the user's own text")
    s.type("printf '\\033]52;c;%s\\007' $(printf osc-one | base64); echo written-$((1+1))")
    wait_for("the first write done", lambda: shows("written-2"))
    time.sleep(1)  # what the terminal let through has reached the clipboard by now
    assert clipboard() == "the user's own text", clipboard()
    assert not labels_with("Clipboard set by"), labels_with("Clipboard set by")
    s.shot("clipboard-refused")

    # Allowed from the tab's menu: the next write lands, and a notice names the host as written.
    choose("Allow Clipboard Writes from Host")
    wait_for("the setting saved", lambda: gui.call("hosts.list", {})["result"][0]["extra"].get("osc52_clipboard_write"))
    s.click(s.terminal())  # the keys back to the terminal after the menu
    s.type("printf '\\033]52;c;%s\\007' $(printf osc-two | base64); echo written-$((2+1))")
    wait_for("the second write on the clipboard", lambda: clipboard() == "osc-two")
    notice = s.toast("Clipboard set by ", prefix=True).name
    print("notice:", notice)
    assert notice == f"Clipboard set by {host_name}", notice
    s.shot("clipboard-notice")

    # A working directory with markup in it: the toast shows the tags as text.
    s.click(s.terminal())
    s.type("printf '\\033]7;file://%s/tmp/<b>bold</b>\\007' \"$HOSTNAME\"; echo cwd-$((3+1))")
    wait_for("the directory set", lambda: shows("cwd-4"))
    choose("Copy", "Working Directory")
    toast = s.toast("Copied", prefix=True).name
    print("toast:", toast)
    assert toast == "Copied /tmp/<b>bold</b>", toast
    s.shot("toast-plain-text")
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()
    agent.close()


def launch_reply(sock_path, request):
    """What Quarrin answers on launch.sock to one request line."""
    client = socket.socket(socket.AF_UNIX)
    client.settimeout(PATIENCE)
    client.connect(sock_path)
    client.sendall(json.dumps(request, separators=(",", ":")).encode() + b"\n")
    answer = b""
    while not answer.endswith(b"\n"):
        chunk = client.recv(4096)
        if not chunk:
            break
        answer += chunk
    client.close()
    return json.loads(answer)


def case_launch(s):
    import fcntl
    import pyatspi
    cli = s.launcher
    assert os.path.dirname(cli) == os.path.dirname(s.quarrin), "the launcher finds Quarrin beside itself"
    s.start_desktop()
    sshd = start_sshd(s, "sshd-launch")
    # The unsaved target logs in with the agent's key: the launcher hands over no secret at all.
    agent_sock = os.path.join(s.work, "agent.sock")
    s.spawn("ssh-agent", ["ssh-agent", "-D", "-a", agent_sock], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for("the agent", lambda: os.path.exists(agent_sock))
    s.env["SSH_AUTH_SOCK"] = agent_sock
    added = run("ssh-add", sshd["key"], env=s.env)
    assert added.returncode == 0, added.stderr
    daemon = s.start_daemon()
    env = s.quarrin_env()
    sock = os.path.join(s.data_dir, "launch.sock")
    target = ["-p", sshd["port"], f"{sshd['user']}@127.0.0.1"]

    # Nothing running: --no-launch fails and starts nothing.
    refused = run(cli, "--no-launch", "ssh", *target, env=env)
    assert refused.returncode == 1, refused
    assert refused.stderr == f"quarrin: Quarrin is not running (socket '{sock}' unavailable and --no-launch set)\n", \
        refused.stderr

    # Without it the launcher starts Quarrin, waits for its socket, and the request opens once
    # Quarrin is up: low risk from the launcher, so no confirmation.
    started = run(cli, "ssh", *target, env=env, timeout=PATIENCE)
    assert started.returncode == 0, started
    assert started.stdout == "" and started.stderr == "", started
    pid = wait_for("Quarrin", lambda: run("xdotool", "search", "--onlyvisible", "--name", "^Quarrin$", "getwindowpid",
                                           env=s.env).stdout.split()[:1])[0]
    s.attach_quarrin(int(pid))

    def key_sheet():
        found = [d for d in s.find(role=pyatspi.ROLE_DIALOG) if d.name == "Unknown Server Key"]
        return found[0] if found else None
    wait_for("the host-key sheet", key_sheet, pause=0.1)
    s.shot("launch-host-key")
    s.click(s.find_one("Trust and Connect", name="Trust and Connect", role=pyatspi.ROLE_PUSH_BUTTON))
    wait_for("the sshd prompt", lambda: any(c in s.terminal_text() for c in "$#"))
    s.type("echo opened-$((6*7))")
    wait_for("opened-42", lambda: "opened-42" in s.terminal_text().split("\n"))
    s.ocr_line(s.terminal(), "opened-42", "launch-ssh")
    opened = s.daemon_log().count("method=sessions.open_ephemeral")
    assert opened == 1, opened

    # A key path makes it medium: the caller hears it waits for the Launch Guard, nothing opens.
    keyed = ["-i", sshd["key"], *target]
    dry = run(cli, "--dry-run-json", "ssh", *keyed, env=env)
    assert dry.returncode == 0, dry
    answer = launch_reply(sock, json.loads(dry.stdout))
    assert answer == {"ok": True, "message": f"Awaiting Launch Guard confirmation in Quarrin ({sshd['user']}@127.0.0.1:"
                                             f"{sshd['port']})."}, answer
    launched = run(cli, "ssh", *keyed, env=env)
    assert launched.returncode == 0, launched
    # Both wait in the Launch Guard; refusing everything waiting opens nothing.
    guard = wait_for("the Launch Guard", lambda: launch_guard(s), pause=0.2)
    s.click(s.find_one("Block All (2)", name="Block All (2)"))
    wait_for("the Launch Guard to close", lambda: launch_guard(s) is None, pause=0.2)
    del guard

    # The daemon's policy refuses a destructive local command; nothing runs.
    destructive = run(cli, "exec", "--", "rm", "-rf", "/", env=env)
    assert destructive.returncode == 1, destructive
    assert destructive.stderr.startswith("quarrin: Blocked by security policy (L3): "), destructive.stderr
    print("refused:", destructive.stderr.strip())
    toast = wait_for("the refusal toast",
                     lambda: [x for x in s.find() if x.name.startswith("Blocked by security policy (L3)")], pause=0.1)
    s.shot("launch-refused")
    print("toast:", toast[0].name)
    # Requests are handled one after another: had the medium ones been opened, they would be by now.
    assert s.daemon_log().count("method=sessions.open_ephemeral") == opened, "a medium launch opened unconfirmed"

    # The daemon gone, and its instance lock held so no new one can start: fail-closed.
    daemon.send_signal(signal.SIGTERM)
    daemon.wait(timeout=PATIENCE)
    lock = open(os.path.join(s.data_dir, "core.lock"), "a")
    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    offline = run(cli, "exec", "--", "ls", env=env, timeout=PATIENCE)
    assert offline.returncode == 1, offline
    assert offline.stderr == "quarrin: Blocked local command launch: Quarrin Core policy engine offline (fail-closed)\n", \
        offline.stderr
    lock.close()
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()
    assert not os.path.exists(sock), "launch.sock left behind"


def launch_guard(s):
    """The Launch Guard sheet when it is up."""
    import pyatspi
    found = [d for d in s.find(role=pyatspi.ROLE_DIALOG) if d.name == "Launch Guard Confirmation"]
    return found[0] if found else None


def guard_texts(s):
    """Every text the Launch Guard shows: its labels, buttons and the command preview."""
    import pyatspi
    guard = launch_guard(s)
    if guard is None:
        return []
    texts = []
    for node in pyatspi.findAllDescendants(guard, lambda x: True):
        try:
            if node.getRole() == pyatspi.ROLE_TEXT:
                t = node.queryText()
                texts.append(t.getText(0, t.characterCount))
            elif node.name:
                texts.append(node.name)
        except Exception:  # noqa: BLE001 - the tree changes while it is read
            continue
    return texts


def guard_keys(s, *keys):
    """Keys to the Launch Guard, which holds the focus while it is up (the main window cannot take it)."""
    sheet = wait_for("the Launch Guard window", lambda: run("xdotool", "search", "--onlyvisible", "--name",
                                                            "^Launch Guard Confirmation$", env=s.env).stdout.split()[:1])[0]
    run("xdotool", "windowactivate", "--sync", sheet, env=s.env)
    run("xdotool", "key", *keys, env=s.env)


def install_desktop_entry(s, schemes):
    """The desktop entry as the user's install registers it, in the test's own XDG home (the
    launcher in it is this build's Quarrin with the test's environment), default for `schemes`."""
    apps = os.path.join(s.env["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    wrapper = os.path.join(s.work, "quarrin-wrapper.sh")
    env_words = " ".join(f"{k}={shlex.quote(v)}" for k, v in s.quarrin_env().items()
                         if k.startswith(("XDG_", "HOME", "DISPLAY", "DBUS_", "QT_", "ASAN_", "QUARRIN_", "SHELL",
                                          "PS1", "SSH_AUTH_SOCK", "PATH")))
    with open(wrapper, "w") as f:
        f.write(f"#!/bin/sh\nexec env {env_words} {shlex.quote(s.quarrin)} \"$@\" >>{shlex.quote(s.app_log)} 2>&1\n")
    os.chmod(wrapper, 0o755)
    entry = open(os.path.join(os.path.dirname(__file__), "..", "quarrin.desktop")).read()
    entry = entry.replace("Exec=Quarrin %U", f"Exec={wrapper} %U")
    with open(os.path.join(apps, "quarrin.desktop"), "w") as f:
        f.write(entry)
    for scheme in schemes:
        done = run("xdg-mime", "default", "quarrin.desktop", f"x-scheme-handler/{scheme}", env=s.env)
        assert done.returncode == 0, done


def case_launch_guard(s):
    import pyatspi
    cli = s.launcher
    s.start_desktop()
    sshd = start_sshd(s, "sshd-guard")
    agent_sock = os.path.join(s.work, "agent.sock")
    s.spawn("ssh-agent", ["ssh-agent", "-D", "-a", agent_sock], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for("the agent", lambda: os.path.exists(agent_sock))
    s.env["SSH_AUTH_SOCK"] = agent_sock
    added = run("ssh-add", sshd["key"], env=s.env)
    assert added.returncode == 0, added.stderr
    s.start_daemon()

    install_desktop_entry(s, ("ssh", "sftp", "quarrin"))
    handler = run("xdg-mime", "query", "default", "x-scheme-handler/ssh", env=s.env).stdout.strip()
    assert handler == "quarrin.desktop", handler

    # Forty links before start-up: the first 32 are kept in their order, the rest reported.
    links = [f"quarrin://exec?cmd=/bin/echo&arg=item-{i}" for i in range(1, 41)]
    s.start_quarrin(args=links)
    s.toast("Dropped 8 excess startup launch item(s) (limit 32).")
    wait_for("32 waiting", lambda: "(1 of 32)" in guard_texts(s), pause=0.3)
    texts = guard_texts(s)
    assert any(t.startswith("/bin/echo item-1\n") or t == "/bin/echo item-1" for t in texts), texts
    assert "Block All (32)" in texts and "Never auto-trusted" in texts, texts
    s.shot("launch-guard-high")
    s.click(s.find_one("Block All (32)", name="Block All (32)"))
    wait_for("the Launch Guard to close", lambda: launch_guard(s) is None, pause=0.2)

    # A browser link: xdg-open hands it to the running Quarrin, which asks first.
    target = f"{sshd['user']}@127.0.0.1:{sshd['port']}"
    opened = run("xdg-open", f"ssh://{target}", env=s.env, timeout=PATIENCE)
    assert opened.returncode == 0, opened
    wait_for("the Launch Guard", lambda: launch_guard(s), pause=0.2)
    texts = guard_texts(s)
    assert "Browser / URL" in texts and target in texts and "RISK: LOW" in " ".join(texts), texts
    s.shot("launch-guard-low")
    guard_keys(s, "Return")  # plain Return does nothing
    time.sleep(0.5)
    assert launch_guard(s) is not None, "plain Return answered the Launch Guard"
    guard_keys(s, "ctrl+shift+Return")

    def key_sheet():
        found = [d for d in s.find(role=pyatspi.ROLE_DIALOG) if d.name == "Unknown Server Key"]
        return found[0] if found else None
    wait_for("the host-key sheet", key_sheet, pause=0.1)
    s.click(s.find_one("Trust and Connect", name="Trust and Connect", role=pyatspi.ROLE_PUSH_BUTTON))
    wait_for("the sshd prompt", lambda: any(c in s.terminal_text() for c in "$#"))
    s.type("echo guarded-$((6*7))")
    wait_for("guarded-42", lambda: "guarded-42" in s.terminal_text().split("\n"))
    s.shot("launch-guard-ssh")

    # An sftp:// link: approved, its tab opens with the file panel shown on the remote home.
    opened = run("xdg-open", f"sftp://{target}", env=s.env, timeout=PATIENCE)
    assert opened.returncode == 0, opened
    wait_for("the Launch Guard", lambda: launch_guard(s), pause=0.2)
    texts = guard_texts(s)
    assert "Browser / URL" in texts and target in texts, texts
    s.shot("launch-guard-sftp")
    guard_keys(s, "ctrl+shift+Return")

    def file_panel():
        if key_sheet():  # the key is known from the ssh:// tab, but a sheet is answered if asked
            s.click(s.find_one("Trust and Connect", name="Trust and Connect", role=pyatspi.ROLE_PUSH_BUTTON))
        return (s.find(name="Remote Files", role=pyatspi.ROLE_LIST) or [None])[0]
    wait_for("the file panel", file_panel, pause=0.2)
    s.shot("launch-guard-sftp-panel")

    # A key path in the link makes it medium; Escape refuses it.
    opened = run("xdg-open", f"ssh://{target}?key={sshd['key']}", env=s.env, timeout=PATIENCE)
    assert opened.returncode == 0, opened
    wait_for("the Launch Guard", lambda: launch_guard(s), pause=0.2)
    assert "RISK: MEDIUM" in " ".join(guard_texts(s)), guard_texts(s)
    s.shot("launch-guard-medium")
    guard_keys(s, "Escape")
    wait_for("the Launch Guard to close", lambda: launch_guard(s) is None, pause=0.2)

    # A local command from the launcher: previewed, run after approval, held until Return.
    marker = "marker-" + str(os.getpid())
    started = run(cli, "exec", "--", "/bin/echo", marker, env=s.quarrin_env(), timeout=PATIENCE)
    assert started.returncode == 0, started
    wait_for("the Launch Guard", lambda: launch_guard(s), pause=0.2)
    texts = guard_texts(s)
    assert "Local Shell Command Preview" in texts and any(t.startswith("Execute") for t in texts), texts
    s.shot("launch-guard-local")
    guard_keys(s, "ctrl+shift+Return")
    notice = "[Process exited with code 0 \u2014 press Return to close]"
    wait_for("the marker and the exit notice", lambda: notice in s.terminal_text() and marker in s.terminal_text(),
             pause=0.2)
    s.shot("launch-guard-exited")
    s.keys("Return")
    wait_for("the held tab to close", lambda: notice not in s.terminal_text(), pause=0.2)

    # Scripting over the session bus: always through the Launch Guard.
    call = run("gdbus", "call", "--session", "--dest", "dev.quarrin.Quarrin", "--object-path", "/dev/quarrin/Quarrin",
               "--method", "dev.quarrin.Quarrin.Scripting.DoScript", "ls /tmp", env=s.env, timeout=PATIENCE)
    assert call.returncode == 0, call
    # gdbus prints the answer in double quotes (it holds apostrophes).
    assert call.stdout.startswith('("Inspecting local command in Quarrin Launch Guard (') \
        and "-c 'ls /tmp')." in call.stdout, call.stdout
    wait_for("the Launch Guard", lambda: launch_guard(s), pause=0.2)
    assert any("-c 'ls /tmp'" in t for t in guard_texts(s)), guard_texts(s)
    s.shot("launch-guard-script")
    guard_keys(s, "Escape")
    wait_for("the Launch Guard to close", lambda: launch_guard(s) is None, pause=0.2)
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()

    # External URL launch switched off in the user's settings: ConnectUrl fails with the D-Bus
    # error and the switch's sentence, and nothing asks.
    conf = os.path.join(s.env["XDG_CONFIG_HOME"], "Quarrin", "Quarrin.conf")
    os.makedirs(os.path.dirname(conf), exist_ok=True)
    lines = open(conf, encoding="utf-8").read().splitlines() if os.path.exists(conf) else []
    lines = [x for x in lines if not x.startswith("quarrin.external_launch.settings=")]
    if "[General]" not in lines:
        lines.insert(0, "[General]")
    lines.insert(lines.index("[General]") + 1,
                 'quarrin.external_launch.settings="@ByteArray({\\"enable_external_url_launch\\":false})"')
    with open(conf, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    s.start_quarrin()

    def connect_url():
        call = run("gdbus", "call", "--session", "--dest", "dev.quarrin.Quarrin", "--object-path",
                   "/dev/quarrin/Quarrin", "--method", "dev.quarrin.Quarrin.Scripting.ConnectUrl", f"ssh://{target}",
                   env=s.env, timeout=PATIENCE)
        # Until the name is on the bus the bus itself answers.
        return None if "org.freedesktop.DBus.Error" in call.stderr else call
    call = wait_for("Quarrin's scripting service", connect_url, pause=0.2)
    print("ConnectUrl:", call.returncode, call.stdout.strip(), call.stderr.strip())
    assert call.returncode != 0 and call.stdout == "", call
    assert "GDBus.Error:dev.quarrin.Quarrin.Error.ScriptFailed: External URL launch is disabled in Bastion & " \
           "External Launch settings." in call.stderr, call.stderr
    time.sleep(0.5)
    assert launch_guard(s) is None, "a refused link reached the Launch Guard"
    s.shot("launch-guard-url-off")
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


def bastion_sheet(s):
    """The Bastion & External Launch sheet when it is up."""
    import pyatspi
    found = [d for d in s.find(role=pyatspi.ROLE_DIALOG) if d.name == "Bastion & External Launch"]
    return found[0] if found else None


def press_action(node):
    """A button pressed through its accessible action (it may sit below the sheet's fold). The
    reply may come late while the press's work repaints the sheet: the caller waits for the effect."""
    try:
        node.queryAction().doAction(0)
    except Exception as e:  # noqa: BLE001 - a late reply; the effect is what counts
        print("press:", e)


def open_bastion_sheet(s):
    import pyatspi
    # The menu item keeps its '&' (written "&&" for Qt's mnemonic marker).
    item = wait_for("the Bastion & External Launch... item",
                    lambda: (s.find(name="Bastion & External Launch...", role=pyatspi.ROLE_MENU_ITEM,
                                    showing=False) or [None])[0])
    item.queryAction().doAction(0)
    return wait_for("the Bastion & External Launch sheet", lambda: bastion_sheet(s), pause=0.2)


def named_in(node, name, role=None):
    import pyatspi
    try:
        return [x for x in pyatspi.findAllDescendants(node, lambda a: a.name == name and
                                                      (role is None or a.getRole() == role))]
    except Exception:  # noqa: BLE001 - the tree changes while it is walked
        return []


def case_bastion(s):
    import base64
    import pyatspi
    s.start_desktop()
    sshd = start_sshd(s, "sshd-bastion")
    agent_sock = os.path.join(s.work, "agent.sock")
    s.spawn("ssh-agent", ["ssh-agent", "-D", "-a", agent_sock], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for("the agent", lambda: os.path.exists(agent_sock))
    s.env["SSH_AUTH_SOCK"] = agent_sock
    added = run("ssh-add", sshd["key"], env=s.env)
    assert added.returncode == 0, added.stderr
    s.start_daemon()
    # jms:// links go to Quarrin; ssh:// belongs to another program until the settings claim it.
    install_desktop_entry(s, ("jms",))
    apps = os.path.join(s.env["XDG_DATA_HOME"], "applications")
    with open(os.path.join(apps, "other-ssh.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Other SSH\nExec=/bin/true %u\n"
                "MimeType=x-scheme-handler/ssh;\n")
    assert run("xdg-mime", "default", "other-ssh.desktop", "x-scheme-handler/ssh", env=s.env).returncode == 0
    assert run("xdg-mime", "query", "default", "x-scheme-handler/ssh", env=s.env).stdout.strip() == "other-ssh.desktop"
    s.start_quarrin()
    s.find_one("the welcome view", name="Welcome")

    sheet = open_bastion_sheet(s)
    for card in ("System Default Protocol & File Handlers", "CLI & Bastion Launcher Templates",
                 "Security & Protocol Policies", "App Bridge Stubs (~/.local/share/Quarrin/bridges)"):
        wait_for(f"the card {card}", lambda: named_in(sheet, card), pause=0.2)
    set_ssh = wait_for("the ssh:// tile", lambda: (named_in(sheet, "Set Default (ssh://)") or [None])[0], pause=0.2)
    assert named_in(sheet, "ssh:// Current: Other SSH"), "the tile names the other program"
    assert named_in(sheet, "URL HANDLERS ACTIVE"), "the pill"
    s.shot("bastion-settings")

    # Set Default: xdg-mime answers quarrin.desktop and the tile turns DEFAULT.
    press_action(set_ssh)
    wait_for("ssh:// handled by Quarrin",
             lambda: run("xdg-mime", "query", "default", "x-scheme-handler/ssh", env=s.env).stdout.strip()
             == "quarrin.desktop", pause=0.2)
    s.toast("Set Quarrin as default handler for ssh://")
    wait_for("the DEFAULT badge", lambda: named_in(sheet, "DEFAULT") and not named_in(sheet, "Set Default (ssh://)"),
             pause=0.2)
    assert named_in(sheet, "ssh:// Current: Quarrin"), "the tile names the handler"
    s.shot("bastion-settings-default")

    # Install Bridge on SecureCRT writes the bridge to the launcher beside Quarrin.
    press_action(wait_for("the SecureCRT row", lambda: (named_in(sheet, "Install Bridge (SecureCRT)") or [None])[0], pause=0.2))
    bridge = os.path.join(s.data_dir, "bridges", "SecureCRT")
    wait_for("the bridge", lambda: named_in(sheet, "Installed SecureCRT bridge stub (SecureCRT)."), pause=0.2)
    script = open(bridge).read()
    assert os.stat(bridge).st_mode & 0o777 == 0o755, oct(os.stat(bridge).st_mode)
    assert script.startswith("#!/bin/bash\n") and 'export QUARRIN_BRIDGE_DIALECT="securecrt"' in script, script
    assert shlex.quote(os.path.join(os.path.dirname(s.quarrin), "quarrin-cli")) in script or \
        os.path.join(os.path.dirname(s.quarrin), "quarrin-cli") in script, script
    print("bridge:", script.strip().splitlines()[-1])
    # The lower cards, scrolled into view with the wheel for a look.
    x, y, w, h = s.extents(sheet)
    run("xdotool", "mousemove", "--sync", str(x + w // 2), str(y + h // 2), env=s.env)
    for clicks, name in ((8, "bastion-settings-policies"), (40, "bastion-settings-bridges")):
        run("xdotool", "click", "--repeat", str(clicks), "--delay", "30", "5", env=s.env)
        s.shot(name)
    press_action(wait_for("Done", lambda: (named_in(sheet, "Done", pyatspi.ROLE_PUSH_BUTTON) or [None])[0]))
    wait_for("the sheet to close", lambda: bastion_sheet(s) is None, pause=0.2)

    # The bastion starts "SecureCRT" with its own flags: the Launch Guard names the bridge, then a shell.
    bridged = run(bridge, "/SSH2", "/L", sshd["user"], "/P", sshd["port"], "127.0.0.1", env=s.quarrin_env(),
                  timeout=PATIENCE)
    assert bridged.returncode == 0, bridged
    wait_for("the Launch Guard", lambda: launch_guard(s), pause=0.2)
    texts = guard_texts(s)
    assert "Bridge" in texts and f"{sshd['user']}@127.0.0.1:{sshd['port']}" in texts, texts
    s.shot("bastion-bridge-guard")
    guard_keys(s, "ctrl+shift+Return")

    def key_sheet():
        found = [d for d in s.find(role=pyatspi.ROLE_DIALOG) if d.name == "Unknown Server Key"]
        return found[0] if found else None
    wait_for("the host-key sheet", key_sheet, pause=0.1)
    s.click(s.find_one("Trust and Connect", name="Trust and Connect", role=pyatspi.ROLE_PUSH_BUTTON))
    wait_for("the sshd prompt", lambda: any(c in s.terminal_text() for c in "$#"))
    s.type("echo bridged-$((6*7))")
    wait_for("bridged-42", lambda: "bridged-42" in s.terminal_text().split("\n"))

    # A jms:// link holding a ready target: confirmed, then a shell with the JumpServer badge.
    payload = json.dumps({"protocol": "ssh", "host": "127.0.0.1", "port": int(sshd["port"]),
                          "username": sshd["user"], "name": "jms-box"}, separators=(",", ":"))
    link = "jms://" + base64.urlsafe_b64encode(payload.encode()).decode().rstrip("=")
    opened = run("xdg-open", link, env=s.env, timeout=PATIENCE)
    assert opened.returncode == 0, opened
    wait_for("the Launch Guard", lambda: launch_guard(s), pause=0.2)
    assert "jms://<redacted>" in " ".join(guard_texts(s)), guard_texts(s)
    guard_keys(s, "ctrl+shift+Return")
    # The tab's pill names its badge in its description (the badge itself is painted).
    pill = wait_for("the JumpServer tab", lambda: next((x for x in s.find() if "Double-click to duplicate" in
                                                         (x.description or "") and "JumpServer" in x.description),
                                                        None), pause=0.2)
    print("tab:", pill.description)
    wait_for("the second prompt", lambda: "bridged-42" not in s.terminal_text() and
             any(c in s.terminal_text() for c in "$#"), pause=0.2)
    s.type("echo jumped-$((6*7))")
    wait_for("jumped-42", lambda: "jumped-42" in s.terminal_text().split("\n"))
    s.shot("bastion-jms")

    # URL launch switched off: the pill pauses, and a link only brings the refusal.
    sheet = open_bastion_sheet(s)
    press_action(wait_for("the switch", lambda: (named_in(sheet, "Enable External URL Launch", pyatspi.ROLE_CHECK_BOX)
                                           or [None])[0], pause=0.2))
    wait_for("the paused pill", lambda: named_in(sheet, "URL HANDLERS PAUSED"), pause=0.2)
    s.shot("bastion-settings-paused")
    press_action(named_in(sheet, "Done", pyatspi.ROLE_PUSH_BUTTON)[0])
    wait_for("the sheet to close", lambda: bastion_sheet(s) is None, pause=0.2)
    opened = run("xdg-open", f"ssh://{sshd['user']}@127.0.0.1:{sshd['port']}", env=s.env, timeout=PATIENCE)
    assert opened.returncode == 0, opened
    s.toast("External URL launch is disabled in Bastion & External Launch settings.")
    time.sleep(0.5)
    assert launch_guard(s) is None, "a link opened while URL launch was off"
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


def start_shadow_server(s, with_env=False):
    """FreeRDP's shadow server (no logins, TLS) on an Xvfb of its own whose screen is #3366cc; its
    port and its certificate's SHA-256 as openssl prints it."""
    for tool in ("freerdp-shadow-cli", "display", "openssl"):
        if not shutil.which(tool):
            missing(tool)
    rfd, wfd = os.pipe()
    s.spawn("Xvfb (shadowed)", ["Xvfb", "-displayfd", str(wfd), "-screen", "0", "800x600x24", "-nolisten", "tcp",
                                "-noreset"], pass_fds=(wfd,), stderr=subprocess.DEVNULL)
    os.close(wfd)
    with os.fdopen(rfd) as f:
        display = ":" + f.readline().strip()
    home = os.path.join(s.work, "shadow")
    os.makedirs(home)
    env = dict(os.environ, DISPLAY=display, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"))
    run("display", "-window", "root", "-size", "64x64", "xc:#3366cc", env=env)
    port = free_port()
    log = open(os.path.join(s.work, "shadow.log"), "a")
    command = ["freerdp-shadow-cli", f"/port:{port}", "/bind-address:127.0.0.1", "/sec:tls", "-auth"]
    # Kept for a case that stops the server and starts it again on the same port and screen.
    s.shadow = s.spawn("freerdp-shadow-cli", command, stdout=log, stderr=log, env=env)
    s.shadow_start = lambda: s.spawn("freerdp-shadow-cli", command, stdout=log, stderr=log, env=env)

    def listening():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False
    wait_for("the shadow server", listening, pause=0.1)
    cert = os.path.join(home, "config", "freerdp", "shadow", "shadow.crt")
    out = run("openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", cert).stdout
    if with_env:
        return port, out.strip().split("=", 1)[1], env
    return port, out.strip().split("=", 1)[1]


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
    assert argv[1:] == ["--parent-pid", str(app.pid)], argv
    with open(f"/proc/{pid}/stat") as f:
        assert int(f.read().rsplit(")", 1)[1].split()[1]) == app.pid, "the helper is not Quarrin's child"
    with open(f"/proc/{pid}/environ", "rb") as f:
        names = {e.split(b"=", 1)[0].decode() for e in f.read().split(b"\0") if e}
    assert names <= {"PATH", "HOME", "USER", "LOGNAME", "TMPDIR", "LANG", "LC_ALL", "LC_CTYPE", "TZ"}, names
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


def case_missing_secret(s):
    """Saved password hosts whose secret is missing, opened from the sidebar: after the host-key
    sheet each pane shows its failure card, and the card says what is missing."""
    import pyatspi
    s.start_desktop()
    s.start_daemon()
    sshd = start_sshd(s, "sshd-secret")
    # This client connects first: the daemon asks the newest application (Quarrin) for secrets.
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    # One saved with a password once, whose keyring item is gone; one saved with none at all.
    for record in (dict(name="vault", keychain_ref="kc-gone"), dict(name="bare")):
        made = gui.call("hosts.create", dict(record, hostname=sshd["address"], port=int(sshd["port"]),
                                             username=sshd["user"], auth_type="password"))
        assert "result" in made, made
    s.start_quarrin()
    wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())
    sidebar = s.find_one("the sidebar", name="Sidebar")
    s.activate()
    s.double_click(s.sidebar_row(sidebar, "vault"))
    wait_for("the host-key sheet", lambda: next((d for d in s.find(role=pyatspi.ROLE_DIALOG)
                                                 if d.name == "Unknown Server Key"), None), pause=0.1)
    s.click(s.find_one("Trust and Connect", name="Trust and Connect", role=pyatspi.ROLE_PUSH_BUTTON))
    card = wait_for("the failure card", lambda: s.find(name="Keyring Access Failed"), pause=0.1)
    print("card:", [x.name for x in card])
    reason = wait_for("the card's reason naming the missing item",
                      lambda: [x.name for x in s.find() if "kc-gone" in x.name], pause=0.1)
    print("reason:", reason)
    wait_for("the card's tip", lambda: s.find(name="Tip: Unlock the keyring or re-save the host credential in "
                                                   "Edit Host."), pause=0.1)
    s.shot("missing-secret-card")

    # The host saved without any keyring item: its card says so too.
    s.activate()
    s.double_click(s.sidebar_row(sidebar, "bare"))
    reason = wait_for("the second card's reason", lambda: [x.name for x in s.find()
                                                           if "bare" in x.name and "password" in x.name], pause=0.1)
    print("reason:", reason)
    s.shot("missing-secret-none-saved")
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


def case_keyring(s):
    """A first start with a keyring that is not unlocked (the session bus starts one that asks for a
    new keyring's password): the window comes up and connects to quarrin-core while the prompt
    still waits (the times are printed: a figure, not a bound); cancelling it leaves "Keyring
    Locked" in the sidebar header; a local terminal works; the header's retry asks the keyring
    again; a click on a toolbar button leaves the keys with the terminal."""
    import pyatspi
    start_display(s.env, s.spawn, "1600x1000x24")
    # Started here, as in the other cases: on a loaded machine a sanitizer build of the daemon can
    # outlast the window's socket wait, which says nothing about the keyring.
    s.start_daemon()

    def prompt_window():
        ids = run("xdotool", "search", "--onlyvisible", "--class", "gcr-prompter", env=s.env).stdout.split()
        return ids[0] if ids else None

    log = open(s.app_log, "a")
    s.app_env = s.quarrin_env()
    begun = time.monotonic()
    s.app = s.spawn("Quarrin", [s.quarrin], stdout=log, stderr=subprocess.STDOUT, env=s.app_env, cwd=s.work)
    seen = {}

    def up():
        now = time.monotonic() - begun
        if "window" not in seen:
            ids = run("xdotool", "search", "--onlyvisible", "--pid", str(s.app.pid), "--name", "^Quarrin$",
                      env=s.env).stdout.split()
            if ids:
                seen["window"], s.wid = now, ids[0]
                s.desktop = accessibility_desktop()
                s.root = wait_for("Quarrin on the accessibility bus", s._app_root, pause=0.1)
        if "prompt" not in seen and prompt_window():
            seen["prompt"] = now
        if "window" in seen and "connected" not in seen and s.find(name="Core Connected"):
            seen["connected"] = now
        return "connected" in seen
    wait_for("the window connected to quarrin-core", up, pause=0.05)
    print(f"window after {seen['window']:.2f} s, connected after {seen['connected']:.2f} s, keyring prompt "
          f"{'after %.2f s' % seen['prompt'] if 'prompt' in seen else 'not yet shown'}")
    # Nobody has answered the keyring: it is still asking (or about to ask) while the window works.
    prompt = wait_for("the keyring's prompt", prompt_window, pause=0.1)
    assert s.find(name="Core Connected"), "the connection went while the keyring asked"
    s.shot("keyring-prompt")

    # Cancelled: the header says the keyring is locked, and the rest works.
    run("xdotool", "windowactivate", "--sync", prompt, env=s.env)
    run("xdotool", "key", "Escape", env=s.env)
    wait_for("the prompt gone", lambda: prompt_window() is None)
    header = wait_for("the sidebar header's keyring state", lambda: s.find(name="Keyring Locked"), pause=0.1)
    print("header:", [x.name for x in header])

    def focused_terminal_text():
        for t in s.find(role=pyatspi.ROLE_TERMINAL):
            if t.getState().contains(pyatspi.STATE_FOCUSED):
                text = t.queryText()
                return text.getText(0, text.characterCount)
        return ""
    s.activate()
    s.click(s.find_one("the Local Terminal button", name="Local Terminal", role=pyatspi.ROLE_PUSH_BUTTON))
    wait_for("the prompt", lambda: any(c in focused_terminal_text() for c in "$#"))
    s.type("echo locked-$((6*7))")
    wait_for("locked-42", lambda: "locked-42" in focused_terminal_text().split("\n"))
    s.shot("keyring-locked")

    # The header's retry asks the keyring again; cancelled again, the header still says why.
    def retry_button():
        return [b for b in s.find(role=pyatspi.ROLE_PUSH_BUTTON)
                if b.name.startswith("The keyring did not give Quarrin its MCP token")]
    s.click(wait_for("the header's keyring retry", retry_button, pause=0.1)[0])
    prompt = wait_for("the keyring asking again", prompt_window, pause=0.1)
    s.shot("keyring-retry")
    run("xdotool", "windowactivate", "--sync", prompt, env=s.env)
    run("xdotool", "key", "Escape", env=s.env)
    wait_for("the prompt gone again", lambda: prompt_window() is None)
    wait_for("the header still locked with its reason", lambda: s.find(name="Keyring Locked") and retry_button(),
             pause=0.1)

    # A click on a toolbar button leaves the keyboard with the terminal: typed text and Space reach
    # the shell, and the button is not pressed again.
    s.activate()
    s.click(s.find_one("the hide button", name="Hide Sidebar", role=pyatspi.ROLE_PUSH_BUTTON))
    wait_for("the sidebar hidden", lambda: not s.find(name="Sidebar"))
    run("xdotool", "type", "--delay", "40", "echo focus kept-$((6*7))", env=s.env)
    run("xdotool", "key", "Return", env=s.env)
    wait_for("the typed line's answer", lambda: "focus kept-42" in focused_terminal_text().split("\n"))
    assert not s.find(name="Sidebar"), "Space pressed the toolbar button again"
    s.shot("keyring-focus")
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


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
    for name, p, c in (("desktop", port, cert), ("logger", text_port, text_cert)):
        gui.call("hosts.create", dict(name=name, hostname="127.0.0.1", port=p, username="viewer",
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

    # Characters without a key of their own arrive as Unicode key events (press and release),
    # one outside the first plane as its two surrogates.
    logger = s.open_desktop(sidebar, "logger")
    lx, ly, lw, lh = s.extents(logger)
    run("xdotool", "mousemove", "--sync", str(lx + lw // 2), str(ly + lh // 2), "click", "1", env=s.env)

    def unicode_events():
        with open(os.path.join(server_dir, "input.log")) as f:
            return [line.split(" ", 1)[1] for line in f.read().splitlines() if line.startswith("unicode ")]
    want = []
    for ch, units in (("\u00e9", ["00e9"]), ("\u20ac", ["20ac"]), ("\U0001f600", ["d83d", "de00"])):
        # One at a time: xdotool types these by remapping a spare key, which races when hurried.
        run("xdotool", "type", "--delay", "150", ch, env=s.env)
        want += [f"flags={flags} code={u}" for u in units for flags in ("4000", "8000")]
        try:
            wait_for(f"{ch!r} as Unicode", lambda: unicode_events() == want, pause=0.1)
        except Exception:
            print("Unicode events:", unicode_events())
            raise
    s.shot("rdp-input-unicode")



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
    fingerprints and refused; and the quit closing the external window at once."""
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
    s.shot("rdp-sheets-certificate")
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
    s.click(in_dialog(changed, "Reject & Disconnect", pyatspi.ROLE_PUSH_BUTTON))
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
                       ("xrdp", ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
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


def case_rdp_resize(s):
    """Dynamic Fit against xrdp with an Xvnc session of the test user: the session's screen
    follows the canvas; resizing the window (a burst of sizes) and then the pane (the sidebar
    hidden) each make one new desktop size arrive as one new surface generation, no sooner than
    the 300 ms debounce, even and within 640x480..4096x2160, also when the canvas is smaller."""
    import pyatspi
    for tool in ("xdpyinfo",):
        if not shutil.which(tool):
            missing(tool)
    s.start_desktop()
    s.start_daemon()
    port, cert, user, password, session_env = start_xrdp(s)
    run("secret-tool", "store", "--label=xrdp", "service", "dev.quarrin.Quarrin.credential", "account", "rdp-xrdp",
        env=s.env, input=json.dumps({"password": password}))
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    gui.call("hosts.create", dict(name="session", hostname="127.0.0.1", port=port, username=user,
                                  auth_type="password", protocol="rdp", keychain_ref="rdp-xrdp",
                                  extra={"rdp": {"security_mode": "tls", "trusted_cert_sha256": cert}}))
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
    s.start_desktop()
    s.start_daemon()
    port, cert, user, password, session_env = start_xrdp(s)
    run("secret-tool", "store", "--label=xrdp", "service", "dev.quarrin.Quarrin.credential", "account", "rdp-xrdp",
        env=s.env, input=json.dumps({"password": password}))
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    gui.call("hosts.create", dict(name="session", hostname="127.0.0.1", port=port, username=user,
                                  auth_type="password", protocol="rdp", keychain_ref="rdp-xrdp",
                                  extra={"rdp": {"security_mode": "tls", "trusted_cert_sha256": cert}}))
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
        try:
            with open(os.path.join(work, "clip.log")) as f:
                return f.read().splitlines()
        except OSError:
            return []

    def logged(prefix):
        return [line for line in clip_log() if line.startswith(prefix)]

    run("secret-tool", "store", "--label=files", "service", "dev.quarrin.Quarrin.credential", "account", "rdp-files",
        env=s.env, input=json.dumps({"password": "unused"}))
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    gui.call("hosts.create", dict(name="files", hostname="127.0.0.1", port=port, username="viewer",
                                  auth_type="password", protocol="rdp", keychain_ref="rdp-files",
                                  extra={"rdp": {"security_mode": "tls", "trusted_cert_sha256": cert}}))
    s.start_quarrin()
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
    staging = os.path.join(s.env["XDG_RUNTIME_DIR"], "quarrin-rdp-clip-")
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


CASES = {"workspace": case_workspace, "daemon": case_daemon, "lifecycle": case_lifecycle, "ssh": case_ssh, "pane": case_pane,
         "tabs": case_tabs, "sidebar": case_sidebar, "sidebar_manage": case_sidebar_manage, "popover": case_popover,
         "tray": case_tray, "clipboard": case_clipboard, "launch": case_launch, "launch_guard": case_launch_guard,
         "bastion": case_bastion,
         "rdp": case_rdp,
         "rdp_pane": case_rdp_pane, "rdp_input": case_rdp_input, "rdp_resize": case_rdp_resize,
         "rdp_clipboard": case_rdp_clipboard, "rdp_clipboard_files": case_rdp_clipboard_files,
         "rdp_sheets": case_rdp_sheets, "switcher": case_switcher,
         "missing_secret": case_missing_secret,
         "keyring": case_keyring}


# What every window case needs; a script names its further tools.
DESKTOP_TOOLS = ("Xvfb", "openbox", "xdotool", "wmctrl", "import", "dbus-update-activation-environment",
                 "gnome-keyring-daemon")


def need(tools=()):
    """Skips (or under CI=true fails) when a tool, pyatspi or the session bus is missing."""
    for tool in (*DESKTOP_TOOLS, *tools):
        if not shutil.which(tool):
            missing(tool)
    try:
        import pyatspi  # noqa: F401
    except ImportError:
        missing("python3-pyatspi")
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        missing("a session bus (run under dbus-run-session)")


def run_case(name, case, quarrin, core, sshd_helper, *args, logs=(), launcher=None):
    """Runs one case in a session of its own; on failure a screenshot and the logs' ends."""
    s = Session(name, quarrin, core, sshd_helper)
    s.launcher = launcher
    try:
        case(s, *args)
        print(f"gui test {name}: passed")
        return 0
    except Exception as e:  # noqa: BLE001 - any failure fails the test, with the logs
        print(f"gui test {name}: {type(e).__name__}: {e}", file=sys.stderr)
        traceback.print_exc(limit=-6)  # where in the case: a bare NotImplementedError says nothing
        try:
            s.shot(f"{name}-failure")
        except Exception:  # noqa: BLE001 - no display left to look at
            pass
        for log in ("quarrin.log", "quarrin-core.log", *logs):
            path = os.path.join(s.work, log)
            if os.path.exists(path):
                sys.stderr.write(f"---- {log} ----\n" + open(path, errors="replace").read()[-6000:])
        return 1
    finally:
        s.stop_all()


def main():
    case, quarrin, core, sshd_helper = sys.argv[1], *map(os.path.abspath, sys.argv[2:5])
    launcher = os.path.abspath(sys.argv[5]) if len(sys.argv) > 5 else None
    need(("xprop", "convert", "tesseract", "bash", "ssh-keygen", "ip", "xclip", "secret-tool", "ssh-agent", "ssh-add",
          "xdg-open", "xdg-mime", "gdbus"))
    return run_case(case, CASES[case], quarrin, core, sshd_helper, launcher=launcher)


if __name__ == "__main__":
    sys.exit(main())

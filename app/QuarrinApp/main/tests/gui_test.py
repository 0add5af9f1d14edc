#!/usr/bin/python3
"""Quarrin as a person uses it: the real program under Xvfb with openbox, a real quarrin-core, bash,
sshd and MCP clients; typed keys and clicks, read back over AT-SPI and from screenshots.

This module is the desktop every window case shares (the session, its clients, the sshd and RDP
fixtures, the runner); the cases live beside their feature in main/tests/<feature>/, each script run as

    <feature>/<feature>_gui_test.py CASE QUARRIN QUARRIN_CORE SSHD_HELPER [QUARRIN_CLI]

Run under `dbus-run-session` (AT-SPI and the keyring need a session bus). Exit 77 (skipped) when a
tool is missing, unless CI=true, where that is a failure.
"""
import ctypes
import glob
import json
import os
import random
import re
import resource
import secrets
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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
from gui_support import (PATIENCE, SKIP, StaleCache, free_port, missing, run, packaged, start_display,  # noqa: E402
                         timed, wait_for, write_times)

QUIT_BOUND = 2.5  # the bounded store shutdown
# QUARRIN_LOG for a Quarrin whose own daemon a case reads the log of (daemon_log): the daemon takes
# it from Quarrin's environment, and Quarrin relays its lines at their own level. The targets a
# case reads lines of are asked in detail, so that none of their repeats is held back.
WINDOW_DAEMON_LOG = ("warn,quarrin_daemon=info,quarrin_daemon::server=debug,quarrin_daemon::gui_hub=debug,"
                     "quarrin_mcp=info,quarrin_ssh=info,quarrin_app::core=debug")
QUIT_GRACE = 0.2 + 0.3  # the daemon's forced stop and the last stop at exit
QUIT_SLACK = 2.0  # scheduling on two busy cores


def accessibility_desktop():
    """The accessibility bus's desktop. libatspi's default wait for an answer is under a second;
    the test build of the window on two loaded cores is at times busy longer than that (a sync
    pass beside the heaviest cases failed a call so), which is no fault of the window."""
    import pyatspi
    pyatspi.setTimeout(30000, 60000)
    return pyatspi.Registry.getDesktop(0)


def descendants(root, pred):
    """What under `root` `pred` holds for, walked by hand: a file dialog's list of an empty folder
    has children the tree gives as None, where pyatspi's own walk fails, and the dialog changes
    while it is walked."""
    found, todo = [], [root]
    while todo:
        node = todo.pop()
        try:
            if pred(node):
                found.append(node)
            todo.extend(c for c in (node.getChildAtIndex(i) for i in range(node.childCount)) if c is not None)
        except Exception:  # noqa: BLE001 - a node gone while it is read
            continue
    return found


class LookupTrap:
    """Name lookups of everything a session starts go to a DNS server of the test's own on a
    loopback address, which refuses each and writes its name down: a window run must look up
    nothing (the update feed and the hubs are on loopback), and one that does fails at its end.
    As root only: the test takes a mount namespace of its own with /etc/resolv.conf bound over."""

    CLONE_NEWNS = 0x00020000

    def __init__(self, work):
        self.names = []
        self.sock = None
        if os.geteuid() != 0:
            return
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.unshare(self.CLONE_NEWNS) != 0:
            raise OSError(ctypes.get_errno(), "could not take a mount namespace for the lookup trap")
        # Private where / is a mount point (not in a chroot), so the bind below stays in this test.
        subprocess.run(["mount", "--make-rprivate", "/"], stderr=subprocess.DEVNULL, check=False)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        rng = random.Random(os.getpid())
        for attempt in range(50):
            address = "127.%d.%d.%d" % (rng.randrange(1, 255), rng.randrange(0, 256), rng.randrange(1, 255))
            try:
                self.sock.bind((address, 53))
                break
            except OSError:
                if attempt == 49:
                    raise
        conf = os.path.join(work, "resolv.conf")
        with open(conf, "w") as f:
            f.write(f"nameserver {address}\noptions timeout:1 attempts:1\n")
        subprocess.run(["mount", "--bind", conf, "/etc/resolv.conf"], check=True)
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                data, peer = self.sock.recvfrom(4096)
            except OSError:
                return
            labels, at = [], 12
            while at < len(data) and data[at]:
                labels.append(data[at + 1:at + 1 + data[at]].decode("ascii", "replace"))
                at += 1 + data[at]
            name = ".".join(labels)
            # The machine's own name (desktop tools ask for it), localhost (its IPv6 address where
            # /etc/hosts has none) and the reverse name of a loopback address (127.0.0.2, which
            # /etc/hosts does not list) name this machine.
            host = socket.gethostname()
            lower = name.lower()
            loopback_reverse = lower.endswith(".127.in-addr.arpa") or lower == "1." + "0." * 31 + "ip6.arpa"
            if lower not in (host.lower(), "localhost") and not lower.endswith(".localhost") \
                    and not lower.startswith(host.lower() + ".") and not loopback_reverse:
                self.names.append(name)
            if len(data) >= 12 and at + 5 <= len(data):
                # REFUSED, with the question, so the asker gives up at once.
                self.sock.sendto(data[:2] + bytes([0x81, 0x05]) + b"\0\1\0\0\0\0\0\0" + data[12:at + 5], peer)

    def close(self):
        """The bind over /etc/resolv.conf undone: a second session of the same process (a second
        desktop) binds its own over it, which made the first one's file a mount point that its
        folder could not lose."""
        if self.sock is not None:
            subprocess.run(["umount", "/etc/resolv.conf"], stderr=subprocess.DEVNULL, check=False)

    def check(self):
        if self.names:
            raise RuntimeError("names were looked up, beyond loopback: " + ", ".join(sorted(set(self.names))))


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
        # Nothing a window run starts reaches beyond loopback: the update feed and the built-in hub
        # are a closed loopback port unless a case names its own.
        self.env.setdefault("QUARRIN_UPDATE_URL", "http://127.0.0.1:9/quarrin/latest.json")
        self.env.setdefault("QUARRIN_BUILTIN_HUB_HOST", "127.0.0.1")
        self.lookups = LookupTrap(self.work)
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
        p = subprocess.Popen(packaged(args, kw.get("env")), **kw)
        self.started.append((name, p))
        return p

    def start_desktop(self, size="1600x1000x24"):
        start_display(self.env, self.spawn, size)
        self.start_keyring()

    def start_keyring(self):
        """An unlocked keyring on this session's bus."""
        keyring = self.spawn("gnome-keyring", ["gnome-keyring-daemon", "--foreground", "--unlock",
                                               "--components=secrets"],
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             env=self.env)
        keyring.stdin.write(b"test")
        keyring.stdin.close()
        self.keyring_unlocked = True

        def secrets_up():
            out = run("dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                      "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                      "string:org.freedesktop.secrets", env=self.env).stdout
            return "boolean true" in out
        wait_for("the secret service", secrets_up, pause=0.1)

    # ---- quarrin-core started by the test (Quarrin then reuses it) ----

    def start_daemon(self, name="quarrin-core", extra_env=None, app_key=None):
        """A daemon of the test's own, as another program of the user would start one: Quarrin
        reuses it, but cannot be its application (it cannot know its key), so approvals do not
        reach the window until it restarts it (take_approvals). With `app_key`, the daemon is handed
        that key the way Quarrin hands one: on a pipe it alone inherits."""
        os.makedirs(self.data_dir, mode=0o700, exist_ok=True)
        os.chmod(self.data_dir, 0o700)
        log = open(os.path.join(self.work, f"{name}.log"), "a")
        env = dict(self.env, QUARRIN_LOG="info,quarrin_daemon::server=debug,quarrin_daemon::gui_hub=debug",
                   ASAN_OPTIONS="detect_leaks=0")
        env.update(extra_env or {})
        fds = ()
        if app_key:
            key_read, key_write = os.pipe()
            os.write(key_write, app_key.encode())
            os.close(key_write)
            env["QUARRIN_APP_KEY_FD"] = str(key_read)
            fds = (key_read,)
        p = self.spawn(name, [self.core, "--data-dir", self.data_dir, "--mcp-port", "0", "--no-watchdog"],
                       stdout=log, stderr=log, env=env, pass_fds=fds)
        for fd in fds:
            os.close(fd)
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

    def start_daemon_with_mcp_token(self):
        """A daemon of the test's own whose MCP token is the keyring's, as after Quarrin's own first
        start; the token."""
        token = secrets.token_hex(32)
        stored = subprocess.run(["secret-tool", "store", "--label=Quarrin MCP", "service", "dev.quarrin.Quarrin.mcp",
                                 "account", "bearer_token"], input=token, text=True, env=self.env,
                                capture_output=True)
        assert stored.returncode == 0, stored.stderr
        self.start_daemon(extra_env={"QUARRIN_MCP_TOKEN": token})
        return token

    def daemon_log(self, name="quarrin-core"):
        """What the test's daemon logged, then what the daemons Quarrin started did (their lines in
        Quarrin's log, each after "[core] "; logged at the levels WINDOW_DAEMON_LOG asks for)."""
        text = ""
        path = os.path.join(self.work, f"{name}.log")
        if os.path.exists(path):
            with open(path, errors="replace") as f:
                text = f.read()
        if os.path.exists(self.app_log):
            with open(self.app_log, errors="replace") as f:
                text += "".join(line.split("[core] ", 1)[1] for line in f if "[core] " in line)
        return text

    def gui_sock_pid(self):
        """The process serving gui.sock now (its peer credentials), or None."""
        probe = socket.socket(socket.AF_UNIX)
        try:
            probe.connect(os.path.join(self.data_dir, "gui.sock"))
            pid, _, _ = struct.unpack("3i", probe.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))
            return pid
        except OSError:
            return None
        finally:
            probe.close()

    def take_approvals(self):
        """Quarrin reused a daemon it did not start and says so, with an offer to restart it: the
        offer taken, that daemon ends and Quarrin's own serves gui.sock, which sends it the
        approvals. Gives the new daemon's pid."""
        import pyatspi
        old = self.gui_sock_pid()
        self.click(self.find_one("the offer to restart the background service", name="Restart Background Service",
                                 role=pyatspi.ROLE_PUSH_BUTTON))

        def own():
            pid = self.gui_sock_pid()
            if pid in (None, old):
                return None
            with open(f"/proc/{pid}/stat") as f:
                return pid if int(f.read().rsplit(")", 1)[1].split()[1]) == self.app.pid else None
        pid = wait_for("Quarrin's own daemon on gui.sock", own, pause=0.1)
        wait_for("the notice gone", lambda: not self.find(name="Restart Background Service",
                                                          role=pyatspi.ROLE_PUSH_BUTTON), pause=0.1)
        return pid

    def set_setting(self, key, value):
        """`key=value` in Quarrin's settings file (its [General] group), for its next start."""
        conf = os.path.join(self.env["XDG_CONFIG_HOME"], "Quarrin", "Quarrin.conf")
        os.makedirs(os.path.dirname(conf), exist_ok=True)
        lines = open(conf, encoding="utf-8").read().splitlines() if os.path.exists(conf) else []
        lines = [x for x in lines if not x.startswith(f"{key}=")]
        if "[General]" not in lines:
            lines.insert(0, "[General]")
        lines.insert(lines.index("[General]") + 1, f"{key}={value}")
        with open(conf, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")

    def pin_mcp_port(self):
        """The MCP port Quarrin starts its daemons with: a free one, so that parallel runs do not
        compete for the default."""
        port = free_port()
        self.set_setting("mcpHttpPort", port)
        return port

    # ---- Quarrin ----

    def quarrin_env(self, extra_env=None):
        env = dict(self.env, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QPA_PLATFORM="xcb", PS1="$ ",
                   ASAN_OPTIONS="detect_leaks=0", QUARRIN_CORE_BIN=self.core)
        env.update(extra_env or {})
        return env

    def start_quarrin(self, extra_env=None, args=(), launcher=(), started=None):
        """Quarrin on the desktop, once its window shows. `launcher`: a command that runs the program
        after it (in the same process, as exec does); `started(process)` is called before the wait."""
        env = self.quarrin_env(extra_env)
        log = open(self.app_log, "a")
        self.app = self.spawn("Quarrin", [*launcher, self.quarrin, *args], stdout=log, stderr=subprocess.STDOUT,
                              env=env, cwd=self.work)
        if started:
            started(self.app)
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
            self._toasts = wait_for("the toast overlay", lambda: (self.find_shown(name="Notifications")
                                                                  or self.find_shown(name="通知") or [None])[0],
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
            return role is None or x.getRole() == role
        # In order, as pyatspi's findAllDescendants, but a node that cannot be read is passed over
        # rather than ending the walk (which then found nothing), and a parent whose children keep
        # failing has its cache dropped (see StaleCache). Looking for what shows, the walk does not
        # go below a node that does not show (a widget shows only where its parents do): read, the
        # hidden pages, sheets and tabs took over a third of the processor time of the window and
        # of this process in the longest cases.
        found, stack = [], [(c, self.root) for c in reversed(self.children_of(self.root))]
        while stack:
            node, parent = stack.pop()
            try:
                if showing and not node.getState().contains(pyatspi.STATE_SHOWING):
                    continue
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
            self._toasts = wait_for("the toast overlay", lambda: (self.find(name="Notifications")
                                                                  or self.find(name="通知") or [None])[0])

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

    def wheel_into_view(self, node, bars, gap, where):
        """Turns the wheel `gap` pixels left of the tallest of a scroll area's `bars` until `node`
        lies inside what the area shows (`where` names it in the failure)."""
        bx, vy, bw, vh = max((self.extents(b) for b in bars), key=lambda e: e[3])
        for _ in range(60):
            x, y, w, h = self.extents(node)
            if y >= vy and y + h <= vy + vh:
                return
            button = "5" if y + h > vy + vh else "4"
            run("xdotool", "mousemove", "--sync", str(bx - gap), str(vy + vh // 2), "click", button, env=self.env)
        raise AssertionError(f"{node.name} stays outside {where}")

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
        # What a case mounted in its folder (a small tmpfs) goes first: a mount point cannot be removed.
        with open("/proc/self/mounts") as f:
            points = [line.split()[1] for line in f if line.split()[1].startswith(self.work + "/")]
        for point in reversed(points):
            subprocess.run(["umount", "-l", point], stderr=subprocess.DEVNULL, check=False)
        self.lookups.close()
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
        self.lookups.check()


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
        self.requests = []  # reverse requests the daemon sent this client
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
                elif kind == 0x01:
                    with self.cond:
                        self.requests.append(json.loads(payload))
                        self.cond.notify_all()
        except (EOFError, OSError):
            return

    def respond(self, request_id, result):
        """Answers a reverse request (or tries to, with an id it was never sent)."""
        payload = json.dumps({"jsonrpc": "2.0", "id": request_id, "result": result}).encode()
        with self.lock:
            self.sock.sendall(self.HEADER.pack(b"QN", 0x02, 0, 0, len(payload)) + payload)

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


def window_frame(s):
    """Quarrin's window frame on the screen and its own size, as X and openbox have them:
    ((x, y, width, height) of the frame, (width, height) of the window inside it)."""
    info = run("xwininfo", "-id", s.wid, env=s.env).stdout

    def field(name):
        return int(re.search(name + r":\s+(-?\d+)", info).group(1))
    x, y, w, h = (field(n) for n in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))
    extents = run("xprop", "-id", s.wid, "_NET_FRAME_EXTENTS", env=s.env).stdout
    found = re.findall(r"-?\d+", extents.split("=", 1)[-1]) if "=" in extents else []
    left, right, top, bottom = (int(v) for v in found) if len(found) == 4 else (0, 0, 0, 0)
    return (x - left, y - top, w + left + right, h + top + bottom), (w, h)


def page_tabs(strip):
    """The tabs of a tab list, none while it changes under the walk."""
    import pyatspi
    try:
        return [strip.getChildAtIndex(i) for i in range(strip.childCount)
                if strip.getChildAtIndex(i).getRole() == pyatspi.ROLE_PAGE_TAB]
    except Exception:  # noqa: BLE001 - the strip changes while it is read
        return []


def shown_texts(node):
    """The names shown under `node` and what its text boxes hold, beside their names (an approval
    card's command is in one); none for no node, or while the tree changes under the walk."""
    import pyatspi
    if node is None:
        return []
    try:
        out = []
        for x in pyatspi.findAllDescendants(node, lambda x: x.getState().contains(pyatspi.STATE_SHOWING)):
            if x.name:
                out.append(x.name)
            if x.getRole() == pyatspi.ROLE_TEXT:
                out.append(x.queryText().getText(0, -1))
        return out
    except Exception:  # noqa: BLE001 - the tree changes while it is walked
        return []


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


def start_sshd(s, name, args=()):
    p = s.spawn(name, [s.sshd_helper, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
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
    """The status popover, by its screen readers' name in either interface language."""
    return named(s, "Quarrin Status") or named(s, "Quarrin 状态")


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


# Each feature's script (main/tests/<feature>/) adds its cases by name before it calls main().
CASES = {}


# What every window case needs; a script names its further tools.
DESKTOP_TOOLS = ("Xvfb", "openbox", "xdotool", "wmctrl", "import", "dbus-update-activation-environment",
                 "gnome-keyring-daemon")


def need(tools=()):
    """Skips (or under CI=true fails) when a tool, pyatspi or the session bus is missing."""
    for tool in (*DESKTOP_TOOLS, *tools):
        if not shutil.which(tool):
            missing(tool)
        packaged((tool,))
    try:
        import pyatspi  # noqa: F401
    except ImportError:
        missing("python3-pyatspi")
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        missing("a session bus (run under dbus-run-session)")


def run_case(name, case, quarrin, core, sshd_helper, *args, logs=(), launcher=None):
    """Runs one case in a session of its own; on failure a screenshot and the logs' ends."""
    began = time.monotonic()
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
        stopping = time.monotonic()
        s.stop_all()
        timed("stop: every process the case started", stopping)
        timed("the case, whole", began)
        used = [resource.getrusage(who) for who in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN)]
        timed("cpu: the case's processes, waited for", began, seconds=sum(u.ru_utime + u.ru_stime for u in used))
        write_times(name)


def main():
    case, quarrin, core, sshd_helper = sys.argv[1], *map(os.path.abspath, sys.argv[2:5])
    launcher = os.path.abspath(sys.argv[5]) if len(sys.argv) > 5 else None
    need(("xprop", "convert", "tesseract", "bash", "ssh-keygen", "ip", "xclip", "secret-tool", "ssh-agent", "ssh-add",
          "xdg-open", "xdg-mime", "gdbus"))
    return run_case(case, CASES[case], quarrin, core, sshd_helper, launcher=launcher)


if __name__ == "__main__":
    sys.exit(main())

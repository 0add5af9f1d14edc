#!/usr/bin/python3
"""Key latency into a remote desktop: the time from a key event on Quarrin's X server to the
KeyPress on the RDP server's display, for Quarrin's RDP pane against xfreerdp (Debian's) on the
same FreeRDP shadow server in the same run.

    bench-rdp-input              (the wrapper CMake writes next to the programs), or
    dbus-run-session -- rdp_input_bench.py QUARRIN QUARRIN_CORE [KEYS] [ROUNDS]

One Xvfb with openbox holds Quarrin (its pane connected to freerdp-shadow-cli, which shows a
second Xvfb) and, beside it, xfreerdp connected to the same server. Each key is pressed with
XTest on the first display; a client selecting KeyPress on the second display's root window
(what `xev -root` shows) takes the time it arrives. Both times are this script's monotonic
clock. KEYS (300) keys a client, in ROUNDS (6) rounds that alternate which client goes first,
the focused one getting the keys; each key waits for its KeyPress (or 2 s) before the next. The
report: median and 95th percentile for each, and the paired ratio of each round's medians
(Quarrin / xfreerdp) as their median with its min and max.

Quarrin runs as a person's desktop runs it, without an assistive tool: its accessibility bridge
stays off (it sends D-Bus events as keys and focus change, which xfreerdp has no counterpart of),
and the desktop is opened with the quick switcher's keys instead of through the accessibility
tree. QUARRIN_BENCH_ACCESSIBILITY=1 runs it with the bridge on, as the window tests do.

QUARRIN_BENCH_INPUT_TRACE=1 also reports where Quarrin's keys spent their time: Quarrin and its
helper then stamp each key's moments (QUARRIN_RDP_INPUT_TRACE), and the report gives the median
time from the key's press to each of them.
"""
import ctypes
import os
import random
import select
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app", "QuarrinApp", "main", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "app", "QuarrinApp", "tests"))
import gui_test  # noqa: E402
from gui_support import run, wait_for  # noqa: E402

KEY_PRESS, KEY_PRESS_MASK = 2, 1
KEYS = ["a", "s", "d", "f", "j", "k", "l", "e", "r", "u", "i", "o"]


class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("pad", ctypes.c_long * 24)]


class XKeyEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("root", ctypes.c_ulong),
                ("subwindow", ctypes.c_ulong), ("time", ctypes.c_ulong), ("x", ctypes.c_int), ("y", ctypes.c_int),
                ("x_root", ctypes.c_int), ("y_root", ctypes.c_int), ("state", ctypes.c_uint),
                ("keycode", ctypes.c_uint), ("same_screen", ctypes.c_int)]


def xlib():
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
    x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(XEvent)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XPending.argtypes = [ctypes.c_void_p]
    x11.XConnectionNumber.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XKeysymToKeycode.restype = ctypes.c_ubyte
    x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XStringToKeysym.restype = ctypes.c_ulong
    x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
    return x11


class Arrivals:
    """KeyPress events on a display's root window, each with the time it was read. Closed before
    the display's server stops: Xlib ends the whole process when a connection it reads breaks."""

    def __init__(self, display):
        self.x11 = xlib()
        self.dpy = self.x11.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError(f"cannot open {display}")
        self.x11.XSelectInput(self.dpy, self.x11.XDefaultRootWindow(self.dpy), KEY_PRESS_MASK)
        self.x11.XSync(self.dpy, 0)
        self.cond = threading.Condition()
        self.seen = []  # (time, keycode)
        self.stopping = False
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        event = XEvent()
        fd = self.x11.XConnectionNumber(self.dpy)
        while not self.stopping:
            if not self.x11.XPending(self.dpy):
                select.select([fd], [], [], 0.1)
                continue
            self.x11.XNextEvent(self.dpy, ctypes.byref(event))
            now = time.monotonic()
            if event.type == KEY_PRESS:
                key = ctypes.cast(ctypes.byref(event), ctypes.POINTER(XKeyEvent)).contents
                with self.cond:
                    self.seen.append((now, key.keycode))
                    self.cond.notify_all()

    def close(self):
        self.stopping = True
        self.reader.join()
        self.x11.XCloseDisplay(self.dpy)

    def wait_after(self, count, timeout):
        """The time of the next KeyPress after the first `count` ones, or None."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while len(self.seen) <= count:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)
            return self.seen[count][0]


class Keyboard:
    """Key events through XTest on a display."""

    def __init__(self, display):
        self.x11 = xlib()
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.dpy = self.x11.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError(f"cannot open {display}")

    def code(self, name):
        return self.x11.XKeysymToKeycode(self.dpy, self.x11.XStringToKeysym(name.encode()))

    def key(self, code, down):
        self.xtst.XTestFakeKeyEvent(self.dpy, code, 1 if down else 0, 0)
        self.x11.XFlush(self.dpy)

    def close(self):
        self.x11.XCloseDisplay(self.dpy)


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, round(p / 100 * len(ordered) + 0.5) - 1))]


class DeadlinePassed(Exception):
    pass


def on_deadline(signum, frame):
    raise DeadlinePassed("benchmark deadline passed")


# The moments a key passes in Quarrin and its helper, in the order it passes them.
TRACE_STAGES = ["helper_x_key", "app_x_key", "app_event", "app_press", "app_written", "helper_read", "helper_queued", "helper_send", "helper_sent"]


def read_trace(path):
    stamps = []
    try:
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 2 and parts[1].isdigit():
                    stamps.append((int(parts[1]) / 1e9, parts[0]))
    except OSError:
        pass
    return sorted(stamps)


def trace_report(stamps, keys, stages=None):
    """For each stage, the median time from a key's press to the stage's first stamp before the key
    arrived (keys is a list of (sent, got) monotonic times)."""
    import bisect
    stages = stages or TRACE_STAGES
    times = [t for t, _ in stamps]
    by_stage = {stage: [] for stage in stages}
    for sent, got in keys:
        seen = set()
        for t, stage in stamps[bisect.bisect_left(times, sent):bisect.bisect_right(times, got)]:
            if stage in by_stage and stage not in seen:
                seen.add(stage)
                by_stage[stage].append((t - sent) * 1000)
    lines = []
    for stage in stages:
        v = by_stage[stage]
        if v:
            lines.append(f"  {stage}: median {statistics.median(v):.3f} ms after the press ({len(v)} keys)")
    arrivals = [(got - sent) * 1000 for sent, got in keys]
    if arrivals:
        lines.append(f"  arrival: median {statistics.median(arrivals):.3f} ms after the press ({len(arrivals)} keys)")
    return "\n".join(lines)


def start_quarrin_without_accessibility(s, extra_env=None):
    env = s.quarrin_env()
    env.update(extra_env or {})
    env.pop("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", None)
    log = open(s.app_log, "a")
    s.app = s.spawn("Quarrin", [s.quarrin], stdout=log, stderr=subprocess.STDOUT, env=env, cwd=s.work)
    s.app_env = env
    s.wid = wait_for("the window", lambda: run("xdotool", "search", "--all", "--onlyvisible", "--pid",
                                                str(s.app.pid), "--name", "^Quarrin$", env=s.env).stdout.split()[:1])[0]


def main():
    # No run waits forever: what it started is stopped in the finally below when the deadline passes.
    signal.signal(signal.SIGALRM, on_deadline)
    signal.alarm(int(os.environ.get("QUARRIN_BENCH_DEADLINE_SECONDS", "1800")))
    quarrin, core = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    keys = int(sys.argv[3]) if len(sys.argv) > 3 else 300
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 6
    for tool in ("Xvfb", "openbox", "xdotool", "wmctrl", "xfreerdp", "freerdp-shadow-cli", "gnome-keyring-daemon"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing (scripts/deps installs it)")
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        sys.exit("run under dbus-run-session")
    s = gui_test.Session("rdp-input-bench", quarrin, core, "")
    arrivals = keyboard = None
    try:
        s.start_desktop()
        s.start_daemon()
        port, cert, shadow_env = gui_test.start_shadow_server(s, with_env=True)
        gui = gui_test.GuiClient(os.path.join(s.data_dir, "gui.sock"))
        gui.call("hosts.create", dict(name="desktop", hostname="127.0.0.1", port=port, username="viewer",
                                      auth_type="password", protocol="rdp", keychain_ref="rdp-desktop",
                                      extra={"rdp": {"security_mode": "tls", "trusted_cert_sha256": cert}}))
        accessible = os.environ.get("QUARRIN_BENCH_ACCESSIBILITY") == "1"
        trace_path = os.path.join(s.work, "input-trace") if os.environ.get("QUARRIN_BENCH_INPUT_TRACE") == "1" else None
        trace_env = {"QUARRIN_RDP_INPUT_TRACE": trace_path} if trace_path else {}
        if accessible:
            s.start_quarrin(extra_env=trace_env)
            wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())
            canvas = s.open_desktop(s.find_one("the sidebar", name="Sidebar"), "desktop")
            cx, cy, cw, ch = s.extents(canvas)
        else:
            start_quarrin_without_accessibility(s, trace_env)
            wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())
            s.keys("ctrl+shift+k")
            # Without the accessibility tree the overlay cannot be seen: a moment for it to open, and
            # the helper's start below tells whether the typed name reached it.
            time.sleep(1)
            s.type("desktop")
            wait_for("the desktop's helper", lambda: run("pgrep", "-f", "quarrin-rdp").returncode == 0)
            # The pane fills the window right of the sidebar: a point there is the canvas's.
            s.activate()
            geometry = dict(line.split("=", 1) for line in run("xdotool", "getwindowgeometry", "--shell", s.wid,
                                                               env=s.env).stdout.split())
            wx, wy, ww, wh = (int(geometry[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
            cx, cy, cw, ch = wx + ww // 2, wy + wh // 4, ww // 3, wh // 2

        xfreerdp = s.spawn("xfreerdp", ["xfreerdp", f"/v:127.0.0.1:{port}", "/cert:ignore", "/sec:tls", "/u:viewer",
                                        "/p:unused", "/size:800x600", "/t:bench-xfreerdp"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=s.env)
        theirs = wait_for("xfreerdp's window", lambda: run("xdotool", "search", "--onlyvisible", "--pid",
                                                            str(xfreerdp.pid), env=s.env).stdout.split()[:1])[0]
        time.sleep(2)  # its first frames

        arrivals = Arrivals(shadow_env["DISPLAY"])
        keyboard = Keyboard(s.env["DISPLAY"])
        codes = [keyboard.code(k) for k in KEYS]

        def focus(which):
            if which == "quarrin":
                s.activate()
                run("xdotool", "mousemove", "--sync", str(cx + cw // 2), str(cy + ch // 2), "click", "1", env=s.env)
            else:
                run("xdotool", "windowactivate", "--sync", theirs, env=s.env)
                wait_for("xfreerdp focused", lambda: run("xdotool", "getactivewindow",
                                                          env=s.env).stdout.strip() == theirs)
            # Whatever the focus change sent has arrived.
            time.sleep(0.5)

        if not accessible:
            # Connected once a key typed into the canvas arrives on the server's display.
            keyboard_probe = keyboard.code("Shift_L")

            def arrives():
                focus("quarrin")
                with arrivals.cond:
                    before = len(arrivals.seen)
                keyboard.key(keyboard_probe, True)
                got = arrivals.wait_after(before, 1.0)
                keyboard.key(keyboard_probe, False)
                return got is not None

            wait_for("the canvas connected", arrives, patience=60)

        times = {"quarrin": [], "xfreerdp": []}
        round_ratios = []
        traced = []  # Quarrin's keys: (sent, got)
        lost = {"quarrin": 0, "xfreerdp": 0}
        rng = random.Random(80)
        per_round = max(1, keys // rounds)
        for r in range(rounds):
            first = {w: len(times[w]) for w in times}
            for which in (("quarrin", "xfreerdp") if r % 2 == 0 else ("xfreerdp", "quarrin")):
                focus(which)
                for _ in range(per_round):
                    code = rng.choice(codes)
                    with arrivals.cond:
                        before = len(arrivals.seen)
                    sent = time.monotonic()
                    keyboard.key(code, True)
                    got = arrivals.wait_after(before, 2.0)
                    keyboard.key(code, False)
                    if got is None:
                        lost[which] += 1
                    else:
                        times[which].append((got - sent) * 1000)
                        if which == "quarrin":
                            traced.append((sent, got))
                    time.sleep(rng.uniform(0.03, 0.06))
            a, b = (statistics.median(times[w][first[w]:]) for w in ("quarrin", "xfreerdp"))
            round_ratios.append(a / b)
            print(f"round {r + 1}: quarrin median {a:.3f} ms, xfreerdp {b:.3f} ms, ratio {a / b:.2f}", flush=True)
        for which in ("quarrin", "xfreerdp"):
            v = times[which]
            print(f"{which}: median {statistics.median(v):.2f} ms, p95 {percentile(v, 95):.2f} ms, "
                  f"min {min(v):.2f}, max {max(v):.2f} ({len(v)} keys, {lost[which]} lost)", flush=True)
        p95 = percentile(times["quarrin"], 95) / percentile(times["xfreerdp"], 95)
        print(f"ratio quarrin / xfreerdp, paired by round: median {statistics.median(round_ratios):.2f} "
              f"(min {min(round_ratios):.2f}, max {max(round_ratios):.2f}); p95 of all keys {p95:.2f} "
              "(goal: median at or below 1)")
        if trace_path:
            print("where Quarrin's keys spent their time:\n" + trace_report(read_trace(trace_path), traced), flush=True)
        return 1 if lost["quarrin"] else 0
    finally:
        for display in (arrivals, keyboard):
            if display:
                display.close()
        s.stop_all()


if __name__ == "__main__":
    sys.exit(main())

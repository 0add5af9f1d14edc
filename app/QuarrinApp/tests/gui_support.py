"""What the application's window tests share: skipping or failing on a missing tool, waiting for
conditions (never for fixed times), and a display of their own (Xvfb on the first free display,
openbox, and the accessibility bus of the session bus they run under)."""
import os
import random
import shutil
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "core", "quarrin-base",
                                "tests", "support"))
import packaged_programs  # noqa: E402

SKIP = 77
PATIENCE = 60  # seconds; bounds hangs on a loaded machine, times nothing


def free_port(address="127.0.0.1"):
    """A TCP port nothing listens on now, for a listener started later. Drawn from the 12,000 below
    the kernel's own range for outgoing connections and checked by a bind: a port the kernel picks
    could meanwhile become the local end of a connection another test opens, and the later
    listener's bind would then fail."""
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            high = int(f.read().split()[0]) - 1
    except (OSError, ValueError, IndexError):
        high = 32767
    low = max(1024, high - 12000)
    for _ in range(200 if high > low else 0):
        port = random.randint(low, high)
        with socket.socket(family) as probe:
            try:
                probe.bind((address, port))
                return port
            except OSError:
                continue
    with socket.socket(family) as probe:
        probe.bind((address, 0))
        return probe.getsockname()[1]


def programs_for_another_user(folder, *programs):
    """The programs placed in `folder` (which every user may enter), for a case that runs them as
    another user: that user may not be able to enter the build tree (a checkout in a home others
    cannot enter). Hard links where the folder is on the same file system, copies elsewhere; the
    paths in `folder`, in the order given."""
    os.chmod(folder, 0o755)
    placed = []
    for program in programs:
        target = os.path.join(folder, os.path.basename(program))
        try:
            os.link(program, target)
        except OSError:
            shutil.copy2(program, target)
        os.chmod(target, 0o755)
        placed.append(target)
    return placed


def missing(what):
    print(f"gui test: {what} is missing", file=sys.stderr)
    sys.exit(1 if os.environ.get("CI") == "true" else SKIP)


# With QUARRIN_GUI_TIMES naming a folder, a case writes there what its waits and the starts of its
# desktop took, the whole case and the processor time of the processes it waited for (<case>.times,
# a line "seconds checks what" each): where a run of the window cases spends its time.
TIMES = []


def timed(what, started, checks=1, seconds=None):
    if os.environ.get("QUARRIN_GUI_TIMES"):
        TIMES.append((time.monotonic() - started if seconds is None else seconds, checks, what))


def write_times(case):
    folder = os.environ.get("QUARRIN_GUI_TIMES")
    if folder:
        with open(os.path.join(folder, f"{case}.times"), "w") as out:
            out.writelines(f"{seconds:.3f} {checks} {what}\n" for seconds, checks, what in TIMES)


def wait_for(what, check, patience=PATIENCE, pause=0.05):
    started = time.monotonic()
    deadline = started + patience
    vanished = None
    checks = 0
    while True:
        checks += 1
        try:
            result = check()
        except NotImplementedError as e:
            # pyatspi's answer for an object that went between being found and being read (a
            # view replaced as the check ran): not there yet, look again.
            result, vanished = None, e
        if result:
            timed(f"wait: {what}", started, checks)
            return result
        if time.monotonic() > deadline:
            more = f" (last: an accessible object went while read: {vanished!r})" if vanished else ""
            raise TimeoutError(f"timed out waiting for {what}{more}")
        time.sleep(pause)


class StaleCache:
    """Drops what the accessibility library cached of a node that keeps failing to be read. Under
    load the bus can lose a children-changed event, and the cached child list then names objects
    that are gone (every read of them fails) or misses new ones, until the case times out. A
    failure that goes by itself (a view replaced while walked) is left alone: a dropped cache makes
    every later read of that part of the tree a round trip to the application."""

    def __init__(self, after=3, stale_after=5.0):
        self.after = after
        self.misses = {}
        self.stale_after = stale_after
        self.looking = {}  # what a walk looked for and did not find: since when, and when last
        self.dropped_at = time.monotonic()

    def found(self, what, anything, root):
        """After a walk for `what`: one that keeps finding nothing for a few seconds has the
        cache of the whole tree dropped, at most once in that time. A lost event need not make any
        read fail: the cached child list or state can simply miss a widget the window added (a
        popup's content rebuilt while it is open), and only a read from the window shows it."""
        if anything:
            self.looking.pop(what, None)
            return
        now = time.monotonic()
        since, last = self.looking.get(what, (now, now))
        if now - last > 1.0:
            since = now  # not looked for since a wait that ended long ago: a new wait
        self.looking[what] = (since, now)
        if now - since < self.stale_after or now - self.dropped_at < self.stale_after:
            return
        self.dropped_at = now
        try:
            root.clearCache()
        except Exception:  # noqa: BLE001 - the application went; the caller's wait says so
            pass

    def missed(self, node):
        count = self.misses.get(node, 0) + 1
        if count < self.after:
            self.misses[node] = count
            return
        self.misses.pop(node, None)
        try:
            node.clearCache()  # it and everything below it
        except Exception:  # noqa: BLE001 - the node itself went; its parent follows
            pass


def packaged(args, env=None):
    """`args` to start as given: their program is checked to be one a fresh machine has (scripts/deps)."""
    if args:
        packaged_programs.check(args[0], (env if env is not None else os.environ).get("PATH"))
    return args


def run(*args, env=None, **kw):
    packaged(args, env)
    if args and args[0] == "xdotool" and "--sync" in args and "timeout" not in kw:
        try:
            return subprocess.run(args, check=False, capture_output=True, text=True, env=env, timeout=20, **kw)
        except subprocess.TimeoutExpired:
            # --sync waits for an event that never comes when the pointer is already where it is
            # sent or the window manager leaves the window as it is: the same step without the wait.
            args = tuple(a for a in args if a != "--sync")
    return subprocess.run(args, check=False, capture_output=True, text=True, env=env, **kw)


def start_xvfb(spawn, size="1280x800x24", **popen_args):
    """Xvfb on the first free display, started through `spawn(name, args, **popen_args)`; the
    process and its display (":N") once it takes clients."""
    rfd, wfd = os.pipe()
    xvfb = spawn("Xvfb", ["Xvfb", "-displayfd", str(wfd), "-screen", "0", size, "-nolisten", "tcp"],
                 pass_fds=(wfd,), stderr=subprocess.DEVNULL, **popen_args)
    os.close(wfd)
    with os.fdopen(rfd) as f:
        display = f.readline().strip()
    if not display:
        raise RuntimeError("Xvfb gave no display")
    return xvfb, ":" + display


def start_display(env, spawn, size="1280x800x24"):
    """Starts Xvfb and openbox through `spawn(name, args, **popen_args)` (which keeps them for
    stopping) and the accessibility bus; sets DISPLAY in `env` and in this process."""
    started = time.monotonic()
    xvfb, env["DISPLAY"] = start_xvfb(spawn, size, env=env)
    timed("start: Xvfb", started)
    os.environ.update(DISPLAY=env["DISPLAY"], XDG_RUNTIME_DIR=env["XDG_RUNTIME_DIR"])
    started = time.monotonic()
    start_window_manager(env, spawn, xvfb)
    timed("start: openbox", started)
    # The accessibility bus, started for this session bus with this display.
    started = time.monotonic()
    run("dbus-update-activation-environment", "DISPLAY", "XDG_RUNTIME_DIR", env=env)
    run("dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
        "org.a11y.Bus.GetAddress", env=env)
    timed("start: the accessibility bus", started)


def start_window_manager(env, spawn, xvfb, attempts=3):
    """openbox, waited for until it manages the screen. One that ends before that is started
    again; its output is kept, and a failure (Xvfb gone, openbox ending every time, or openbox
    never managing) says what it printed."""
    log_path = os.path.join(env["XDG_RUNTIME_DIR"], "openbox.log")

    def wm_log():
        with open(log_path, errors="replace") as f:
            return f.read()
    for attempt in range(1, attempts + 1):
        with open(log_path, "a") as log:
            log.write(f"--- openbox, start {attempt}\n")
            log.flush()
            wm = spawn("openbox", ["openbox"], stdout=log, stderr=subprocess.STDOUT, env=env)

        def managing():
            if xvfb.poll() is not None:
                raise RuntimeError(f"Xvfb ended with {xvfb.returncode} before the window manager came up; "
                                   f"openbox said:\n{wm_log()}")
            if wm.poll() is not None:
                return "ended"
            return run("wmctrl", "-m", env=env).returncode == 0
        try:
            if wait_for("the window manager", managing) is True:
                return
        except TimeoutError as e:
            raise TimeoutError(f"{e}; openbox said:\n{wm_log()}") from None
        print(f"openbox ended with {wm.returncode} before managing the screen", file=sys.stderr)
    raise RuntimeError(f"openbox ended {attempts} times before managing the screen; it said:\n{wm_log()}")

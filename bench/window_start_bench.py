#!/usr/bin/python3
"""Time from exec to the first mapped window, and the memory held with one terminal open, of
Quarrin against Alacritty and xterm (Debian's), all under one Xvfb with openbox in the same run.

Quarrin runs as an ordinary user (run as root, the bench starts it and the other programs as
`nobody`, on a session bus and keyring of that user's), in two installs of the same build: the
programs with the mode the build folder gives them ("build folder": run but not read in the release
tree, whose QUARRIN_CLOSED_BUILD leaves them so; readable in a tree without it, where the window
runs itself again from a sealed copy in memory and starts its daemon from another); and the
programs run but not read (mode 0111, as scripts/install leaves them, "installed"). For each: the
first map, the moment gui.sock appears (the daemon serves), the first terminal's shell, and the
shared memory the sealed copies hold for the processes' lives (the size of each process's
"/memfd:" image, read as root; 0 when not root, where /proc hides it).

    bench-window-start         (the wrapper CMake writes next to the programs), or
    window_start_bench.py QUARRIN QUARRIN_CORE WINDOW_MAP [ROUNDS]

Each start is a first start: HOME and the XDG directories are fresh for every program in every
round (for Quarrin a fresh data directory, its application key cleared from the keyring), the update
feed and the built-in hub point at a closed loopback port, and no name lookup leaves the machine
(as root, the lookups go to a trap that fails the run). The start time runs from just before the
exec to the first MapNotify of a top-level window the program made (bench-window-map, an Xlib
watcher started first). Then one terminal is opened (Quarrin: Ctrl+Shift+T, a local shell; the
others show their shell at once), and once its bash runs and has had SETTLE_S to settle, the
resident memory of the program, its children and (for Quarrin) quarrin-core is summed from /proc.
Programs take turns within each round, in a rotating order; every figure is the median with its
min and max over ROUNDS (5), and each ratio is Quarrin's over the peer's of the same round.

xterm is optional: without it (`apt-get install xterm`) only Alacritty is compared. The programs
and the X server run on QUARRIN_BENCH_CORES (10-13). QUARRIN_START_TRACE=1 is handed to Quarrin,
which then logs where its start goes; the lines of each round are printed.
Run under dbus-run-session (the keyring needs a session bus).
"""
import os
import pwd
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app", "QuarrinApp", "main", "tests"))
import gui_test as g  # noqa: E402
from gui_support import run, wait_for  # noqa: E402

SETTLE_S = 2.0  # after the terminal's shell starts: its first frame drawn, its fonts loaded
PAGE = os.sysconf("SC_PAGE_SIZE")


def parse_cores(text):
    cores = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cores.update(range(int(lo), int(hi or lo) + 1))
    return cores


def children_of():
    """Every process's parent, from /proc."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            parents[int(entry)] = int(stat[stat.rindex(")") + 2:].split()[1])
        except (OSError, ValueError):
            continue
    return parents


def tree(root):
    parents = children_of()
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(c for c, p in parents.items() if p == pid)
    return found


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def rss_bytes(pid):
    try:
        with open(f"/proc/{pid}/statm") as f:
            return int(f.read().split()[1]) * PAGE
    except OSError:
        return 0


def process_gone(pid):
    """Ended and reaped, or a zombie: from its stat, which stays readable when the process is not
    dumpable (its exe link does not, for anyone but root)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        return True


def pids_with_arg(name, arg):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = [a.decode(errors="replace") for a in f.read().split(b"\0")[:-1]]
        except OSError:
            continue
        if argv and os.path.basename(argv[0]) == name and arg in argv:
            out.append(int(entry))
    return out


def summary(values, unit="", digits=0):
    return (f"median {statistics.median(values):.{digits}f}{unit} "
            f"(min {min(values):.{digits}f}, max {max(values):.{digits}f})")


def sealed_copy_bytes(pid):
    """The size of the sealed copy `pid` runs from, or 0 when it runs from its file (or /proc does
    not say: only root reads another user's non-dumpable process's exe)."""
    try:
        if os.readlink(f"/proc/{pid}/exe").startswith("/memfd:"):
            return os.stat(f"/proc/{pid}/exe").st_size
    except OSError:
        pass
    return 0


class FirstSight(threading.Thread):
    """The CLOCK_MONOTONIC time at which `path` first exists, looked for every 0.5 ms."""

    def __init__(self, path, patience=60):
        super().__init__(daemon=True)
        self.path, self.deadline, self.ns = path, time.monotonic() + patience, None
        self.start()

    def run(self):
        while self.ns is None and time.monotonic() < self.deadline:
            if os.path.exists(self.path):
                self.ns = time.monotonic_ns()
            else:
                time.sleep(0.0005)


class Bench:
    def __init__(self, quarrin, core, watcher):
        self.watcher = watcher
        self.s = g.Session("window-start-bench", quarrin, core, "")
        self.round_dirs = 0
        # The user Quarrin runs as, and the two installs of the build it runs from.
        self.user = pwd.getpwnam("nobody") if os.geteuid() == 0 else pwd.getpwuid(os.geteuid())
        os.chmod(self.s.work, 0o711)  # the user's fresh homes are made in it
        self.installs = {}
        for name in ("build folder", "installed"):
            folder = tempfile.mkdtemp(prefix="bench-window-start-", dir="/tmp")
            os.chmod(folder, 0o755)
            for program in (quarrin, core):
                target = os.path.join(folder, os.path.basename(program))
                # Whether the build folder's owner, who starts it there, may read and run it: the
                # same for every user of the copy.
                owner = os.stat(program).st_mode & 0o500
                mode = owner | owner >> 3 | owner >> 6 if name == "build folder" else 0o111
                shutil.copy2(program, target)
                os.chmod(target, mode)
            print(f"{name}: mode {mode:04o}", flush=True)
            self.installs[name] = (os.path.join(folder, "Quarrin"), os.path.join(folder, "quarrin-core"))
        self.user_env = {}
        self.keyring_home = None

    def as_user(self):
        return dict(user=self.user.pw_uid, group=self.user.pw_gid, extra_groups=[]) if os.geteuid() == 0 else {}

    def start_user_session(self):
        """The user's own session bus and an unlocked keyring on it: Quarrin reads its token there."""
        home = tempfile.mkdtemp(prefix="bench-window-start-keyring-", dir="/tmp")
        self.keyring_home = home
        os.chown(home, self.user.pw_uid, self.user.pw_gid)
        runtime = os.path.join(home, "xdg")
        os.mkdir(runtime, 0o700)
        os.chown(runtime, self.user.pw_uid, self.user.pw_gid)
        env = dict(self.s.env, HOME=home, XDG_RUNTIME_DIR=runtime, USER=self.user.pw_name, LOGNAME=self.user.pw_name)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        bus = self.s.spawn("the user's session bus", ["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                           stdout=subprocess.PIPE, text=True, env=env, cwd=home, **self.as_user())
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        keyring = self.s.spawn("the user's keyring", ["gnome-keyring-daemon", "--foreground", "--unlock",
                                                      "--components=secrets"],
                               stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
                               cwd=home, **self.as_user())
        keyring.stdin.write(b"bench")
        keyring.stdin.close()

        def secrets_up():
            out = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                  "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                  "string:org.freedesktop.secrets"], capture_output=True, text=True, env=env,
                                 **self.as_user()).stdout
            return "boolean true" in out
        wait_for("the user's secret service", secrets_up, pause=0.1)
        self.user_env = {k: env[k] for k in ("DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "USER", "LOGNAME")}

    def fresh_env(self, extra=None, own=False):
        self.round_dirs += 1
        home = os.path.join(self.s.work, f"home{self.round_dirs}")
        os.makedirs(home)
        if own:
            os.chown(home, self.user.pw_uid, self.user.pw_gid)
        env = dict(self.s.env, HOME=home, XDG_DATA_HOME=os.path.join(home, ".local/share"),
                   XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_CACHE_HOME=os.path.join(home, ".cache"),
                   SHELL="/bin/bash", PS1="$ ")
        env.pop("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", None)
        env.update(extra or {})
        return env

    def start(self, name, argv, env, log, before=None, **user):
        """Starts `argv` after the watcher is ready (and `before()`); returns (process, ms from exec to
        first map, the exec's CLOCK_MONOTONIC time in ns)."""
        watcher = subprocess.Popen([self.watcher, "60"], stdout=subprocess.PIPE, text=True, env=env)
        if watcher.stdout.readline().strip() != "ready":
            raise RuntimeError("the map watcher did not start")
        if before:
            before()
        t0 = time.monotonic_ns()
        p = self.s.spawn(name, argv, env=env, stdout=log, stderr=subprocess.STDOUT, cwd=env["HOME"], **user)
        line = watcher.stdout.readline().strip()
        watcher.wait()
        if not line:
            raise RuntimeError(f"{name}: no window mapped")
        return p, (int(line) - t0) / 1e6, t0

    def wait_shell(self, name, root_pid, pause=0.02):
        return wait_for(f"{name}'s shell", lambda: [pid for pid in tree(root_pid) if comm(pid) == "bash"], pause=pause)

    def memory(self, pids):
        parts = {}
        for pid in pids:
            parts[comm(pid)] = parts.get(comm(pid), 0) + rss_bytes(pid)
        return sum(parts.values()) / 2**20, {k: v / 2**20 for k, v in parts.items()}

    def stop(self, p, extra_pids=()):
        for pid in [p.pid, *extra_pids]:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        for pid in extra_pids:
            try:
                wait_for(f"process {pid} to end", lambda: process_gone(pid), patience=10)
            except TimeoutError:
                os.kill(pid, signal.SIGKILL)

    def round_quarrin(self, install):
        quarrin, core_program = self.installs[install]
        extra = {"QT_QPA_PLATFORM": "xcb", "QUARRIN_LOG": "warn", **self.user_env}
        if os.environ.get("QUARRIN_START_TRACE"):
            extra["QUARRIN_START_TRACE"] = os.environ["QUARRIN_START_TRACE"]
        env = self.fresh_env(extra, own=True)
        for sub in (".local/share", ".config", ".cache"):
            path = os.path.join(env["HOME"], sub)
            os.makedirs(path, exist_ok=True)
            for made in (os.path.dirname(path), path):
                os.chown(made, self.user.pw_uid, self.user.pw_gid)
        data_dir = os.path.join(env["XDG_DATA_HOME"], "Quarrin")
        log_path = os.path.join(env["HOME"], "quarrin.log")
        sight = []
        with open(log_path, "a") as log:
            p, map_ms, t0 = self.start(f"Quarrin ({install})", [quarrin], env, log,
                                       before=lambda: sight.append(FirstSight(os.path.join(data_dir, "gui.sock"))),
                                       **self.as_user())
        core = []
        try:
            core = wait_for("quarrin-core", lambda: pids_with_arg("quarrin-core", data_dir), pause=0.02)
            wid = wait_for("the window", lambda: run("xdotool", "search", "--all", "--onlyvisible", "--pid",
                                                     str(p.pid), "--name", "^Quarrin$",
                                                     env=env).stdout.split()[:1])[0]
            wait_for("the daemon's bootstrap", lambda: sight[0].ns is not None)
            run("xdotool", "windowactivate", "--sync", wid, env=env)
            run("xdotool", "key", "--clearmodifiers", "ctrl+shift+t", env=env)
            self.wait_shell("Quarrin", p.pid, pause=0.002)
            shell_ms = (time.monotonic_ns() - t0) / 1e6
            socket_ms = (sight[0].ns - t0) / 1e6
            time.sleep(SETTLE_S)
            # The daemon is Quarrin's child when Quarrin started it; counted once either way.
            total, parts = self.memory(set(tree(p.pid)) | {c for pid in core for c in tree(pid)})
            copies = sum(sealed_copy_bytes(pid) for pid in [p.pid, *core]) / 2**20
        finally:
            self.stop(p, core)
        with open(log_path, errors="replace") as f:
            marks = [line.split()[1:3] for line in f if line.startswith("start-trace ")]
        trace = [f"{step:<20} {(int(ns) - t0) / 1e6:7.1f} ms after the exec" for step, ns in marks]
        return {"map": map_ms, "rss": total, "parts": parts, "trace": trace, "socket": socket_ms, "shell": shell_ms,
                "copies": copies}

    def round_peer(self, name, argv):
        env = self.fresh_env()
        with open(os.devnull, "w") as log:
            p, map_ms, _ = self.start(name, argv, env, log)
        try:
            self.wait_shell(name, p.pid)
            time.sleep(SETTLE_S)
            total, parts = self.memory(tree(p.pid))
        finally:
            self.stop(p)
        return {"map": map_ms, "rss": total, "parts": parts, "trace": []}


def main():
    quarrin, core, watcher = (os.path.abspath(a) for a in sys.argv[1:4])
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    for tool in ("Xvfb", "openbox", "xdotool", "alacritty", "gnome-keyring-daemon", "secret-tool", "bash"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing (scripts/deps installs it)")
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        sys.exit("run under dbus-run-session")
    cores = parse_cores(os.environ.get("QUARRIN_BENCH_CORES", "10-13"))
    os.sched_setaffinity(0, cores)  # the X server, the window manager and every program inherit it
    b = Bench(quarrin, core, watcher)
    ours = ["Quarrin (build folder)", "Quarrin (installed)"]
    programs = [(ours[0], None), (ours[1], None), ("Alacritty", ["alacritty"])]
    if shutil.which("xterm"):
        programs.append(("xterm", ["xterm"]))
    else:
        print("xterm is not installed: comparing against Alacritty only", flush=True)
    results = {name: [] for name, _ in programs}
    try:
        b.s.start_desktop()
        b.start_user_session()
        print(f"{rounds} rounds on cores {sorted(cores)}; Quarrin as {b.user.pw_name}; each start a first start with "
              f"fresh HOME and XDG directories; memory {SETTLE_S:.0f} s after the terminal's shell started", flush=True)
        for r in range(rounds):
            order = programs[r % len(programs):] + programs[:r % len(programs)]
            for name, argv in order:
                got = b.round_quarrin(name[len("Quarrin ("):-1]) if argv is None else b.round_peer(name, argv)
                results[name].append(got)
                detail = ", ".join(f"{k} {v:.1f}" for k, v in sorted(got["parts"].items(), key=lambda kv: -kv[1]))
                more = (f", gui.sock {got['socket']:.0f} ms, shell {got['shell']:.0f} ms, sealed copies "
                        f"{got['copies']:.1f} MB" if "socket" in got else "")
                print(f"round {r + 1} {name}: first map {got['map']:.0f} ms{more}, RSS {got['rss']:.1f} MB ({detail})",
                      flush=True)
                for line in got["trace"]:
                    print(f"    {line}", flush=True)
        print()
        for name, _ in programs:
            line = f"{name}: first map {summary([x['map'] for x in results[name]], ' ms')}"
            if name in ours:
                line += (f"; gui.sock {summary([x['socket'] for x in results[name]], ' ms')}"
                         f"; first terminal {summary([x['shell'] for x in results[name]], ' ms')}"
                         f"; sealed copies held {summary([x['copies'] for x in results[name]], ' MB', 1)}")
            print(f"{line}; RSS with one terminal {summary([x['rss'] for x in results[name]], ' MB', 1)}")
        built, installed = results[ours[0]], results[ours[1]]
        for what in ("map", "socket", "shell"):
            later = [a[what] - b_[what] for a, b_ in zip(built, installed)]
            print(f"build folder - installed: {what} {summary(later, ' ms', 1)} (paired by round)")
        for mine in ours:
            for name, _ in programs[2:]:
                theirs = results[name]
                map_ratio = [a["map"] / b_["map"] for a, b_ in zip(results[mine], theirs)]
                rss_ratio = [a["rss"] / b_["rss"] for a, b_ in zip(results[mine], theirs)]
                print(f"{mine} / {name}: first map {summary(map_ratio, 'x', 2)}; RSS {summary(rss_ratio, 'x', 2)}")
    finally:
        b.s.stop_all()
        for quarrin_path, _ in b.installs.values():
            shutil.rmtree(os.path.dirname(quarrin_path), ignore_errors=True)
        if b.keyring_home:
            shutil.rmtree(b.keyring_home, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Time from exec to the first mapped window, and the memory held with one terminal open, of
Quarrin against Alacritty and xterm (Debian's), all under one Xvfb with openbox in the same run.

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
import shutil
import signal
import statistics
import subprocess
import sys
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


class Bench:
    def __init__(self, quarrin, core, watcher):
        self.quarrin, self.core, self.watcher = quarrin, core, watcher
        self.s = g.Session("window-start-bench", quarrin, core, "")
        self.round_dirs = 0

    def fresh_env(self, extra=None):
        self.round_dirs += 1
        home = os.path.join(self.s.work, f"home{self.round_dirs}")
        os.makedirs(home)
        env = dict(self.s.env, HOME=home, XDG_DATA_HOME=os.path.join(home, ".local/share"),
                   XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_CACHE_HOME=os.path.join(home, ".cache"),
                   SHELL="/bin/bash", PS1="$ ")
        env.pop("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", None)
        env.update(extra or {})
        return env

    def start(self, name, argv, env, log):
        """Starts `argv` after the watcher is ready; returns (process, ms from exec to first map, the
        exec's CLOCK_MONOTONIC time in ns)."""
        watcher = subprocess.Popen([self.watcher, "60"], stdout=subprocess.PIPE, text=True, env=env)
        if watcher.stdout.readline().strip() != "ready":
            raise RuntimeError("the map watcher did not start")
        t0 = time.monotonic_ns()
        p = self.s.spawn(name, argv, env=env, stdout=log, stderr=subprocess.STDOUT, cwd=env["HOME"])
        line = watcher.stdout.readline().strip()
        watcher.wait()
        if not line:
            raise RuntimeError(f"{name}: no window mapped")
        return p, (int(line) - t0) / 1e6, t0

    def wait_shell(self, name, root_pid):
        return wait_for(f"{name}'s shell", lambda: [pid for pid in tree(root_pid) if comm(pid) == "bash"], pause=0.02)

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

    def round_quarrin(self):
        extra = {"QT_QPA_PLATFORM": "xcb", "QUARRIN_CORE_BIN": self.core, "QUARRIN_LOG": "warn"}
        if os.environ.get("QUARRIN_START_TRACE"):
            extra["QUARRIN_START_TRACE"] = os.environ["QUARRIN_START_TRACE"]
        env = self.fresh_env(extra)
        data_dir = os.path.join(env["XDG_DATA_HOME"], "Quarrin")
        log_path = os.path.join(env["HOME"], "quarrin.log")
        with open(log_path, "a") as log:
            p, map_ms, t0 = self.start("Quarrin", [self.quarrin], env, log)
        core = []
        try:
            core = wait_for("quarrin-core", lambda: pids_with_arg("quarrin-core", data_dir), pause=0.02)
            wid = wait_for("the window", lambda: run("xdotool", "search", "--all", "--onlyvisible", "--pid",
                                                     str(p.pid), "--name", "^Quarrin$",
                                                     env=env).stdout.split()[:1])[0]
            wait_for("the daemon's bootstrap", lambda: os.path.exists(os.path.join(data_dir, "gui.sock")))
            run("xdotool", "windowactivate", "--sync", wid, env=env)
            run("xdotool", "key", "--clearmodifiers", "ctrl+shift+t", env=env)
            self.wait_shell("Quarrin", p.pid)
            time.sleep(SETTLE_S)
            # The daemon is Quarrin's child when Quarrin started it; counted once either way.
            total, parts = self.memory(set(tree(p.pid)) | {c for pid in core for c in tree(pid)})
        finally:
            self.stop(p, core)
        with open(log_path, errors="replace") as f:
            marks = [line.split()[1:3] for line in f if line.startswith("start-trace ")]
        trace = [f"{step:<20} {(int(ns) - t0) / 1e6:7.1f} ms after the exec" for step, ns in marks]
        return map_ms, total, parts, trace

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
        return map_ms, total, parts, []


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
    programs = [("Quarrin", None), ("Alacritty", ["alacritty"])]
    if shutil.which("xterm"):
        programs.append(("xterm", ["xterm"]))
    else:
        print("xterm is not installed: comparing against Alacritty only", flush=True)
    results = {name: [] for name, _ in programs}
    try:
        b.s.start_desktop()
        print(f"{rounds} rounds on cores {sorted(cores)}; each start a first start with fresh HOME and XDG "
              f"directories; memory {SETTLE_S:.0f} s after the terminal's shell started", flush=True)
        for r in range(rounds):
            order = programs[r % len(programs):] + programs[:r % len(programs)]
            for name, argv in order:
                got = b.round_quarrin() if argv is None else b.round_peer(name, argv)
                results[name].append(got)
                map_ms, total, parts, trace = got
                detail = ", ".join(f"{k} {v:.1f}" for k, v in sorted(parts.items(), key=lambda kv: -kv[1]))
                print(f"round {r + 1} {name}: first map {map_ms:.0f} ms, RSS {total:.1f} MB ({detail})", flush=True)
                for line in trace:
                    print(f"    {line}", flush=True)
        print()
        for name, _ in programs:
            maps = [x[0] for x in results[name]]
            rss = [x[1] for x in results[name]]
            print(f"{name}: first map {summary(maps, ' ms')}; RSS with one terminal {summary(rss, ' MB', 1)}")
        ours = results["Quarrin"]
        for name, _ in programs[1:]:
            theirs = results[name]
            map_ratio = [a[0] / b_[0] for a, b_ in zip(ours, theirs)]
            rss_ratio = [a[1] / b_[1] for a, b_ in zip(ours, theirs)]
            print(f"Quarrin / {name}: first map {summary(map_ratio, 'x', 2)}; RSS {summary(rss_ratio, 'x', 2)}")
    finally:
        b.s.stop_all()


if __name__ == "__main__":
    main()

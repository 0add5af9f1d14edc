#!/usr/bin/python3
"""A paste in the real window: the time from the paste key to the last byte of an 8 MiB paste
read by a program on the remote side, for Quarrin's terminal (an SSH session through
quarrin-core) against xterm running ssh, both to one throw-away sshd on loopback, in the same run;
then Cancel Paste and a Ctrl+C typed after it, into a program that reads 128 KiB a second.

    bench-paste                  (the wrapper CMake writes next to the programs), or
    dbus-run-session -- paste_bench.py QUARRIN QUARRIN_CORE [MIB] [ROUNDS]

One Xvfb with openbox holds both windows; the paste is the same MIB (8) MiB on the clipboard
(Quarrin's Ctrl+Shift+V) and the primary selection (xterm's Shift+Insert). The remote program puts
its terminal in raw mode, reads until it has it all and notes the time (both ends are on this
machine, so one clock). ROUNDS (5) rounds alternate which terminal goes first; the report gives
each one's median, and the paired ratio of each round (Quarrin / xterm) as their median with its
min and max. The cancel: a paste into a program that reads 64 KiB every half second, Cancel Paste
clicked once it has read 1 MiB and Ctrl+C typed at once after it: how long after the click the
program reads the Ctrl+C and how much of the paste it read after the click, three times. Quarrin
runs without its accessibility bridge, as a person's desktop runs it (xterm has none). Needs root
for the sshd.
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
sys.path.insert(0, os.path.join(HERE, "..", "app", "QuarrinApp", "tests"))
import gui_test  # noqa: E402
from gui_support import run, wait_for  # noqa: E402
from terminal_view_bench import start_sshd  # noqa: E402
from rdp_input_bench import start_quarrin_without_accessibility  # noqa: E402

MIB = 1024 * 1024

# The remote program: raw mode, reads its total (at `rate` bytes a second, 64 KiB at a time, when
# given), notes when it is ready, how much it read and when it was done; "cancel" ends at a Ctrl+C.
READER = r'''
import os, sys, time
mode, total, out, rate = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
with open(out + ".ready", "w") as f:
    f.write(repr(time.monotonic()))
n = 0
while n < total:
    data = os.read(0, 65536 if rate else 1 << 20)
    if mode == "cancel" and b"\x03" in data:
        with open(out + ".interrupt", "w") as f:
            f.write("%r %d" % (time.monotonic(), n + data.index(b"\x03")))
        break
    n += len(data)
    if mode == "cancel":
        with open(out + ".count.tmp", "w") as f:
            f.write(str(n))
        os.replace(out + ".count.tmp", out + ".count")
    if rate:
        time.sleep(len(data) / rate)
with open(out + ".done", "w") as f:
    f.write(repr(time.monotonic()))
'''


def read_file(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


def main():
    signal.signal(signal.SIGALRM, lambda *_: (_ for _ in ()).throw(TimeoutError("benchmark deadline passed")))
    signal.alarm(int(os.environ.get("QUARRIN_BENCH_DEADLINE_SECONDS", "1800")))
    quarrin, core = (os.path.abspath(a) for a in sys.argv[1:3])
    mib = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    for tool in ("Xvfb", "openbox", "xdotool", "xclip", "xterm", "ssh", "/usr/sbin/sshd", "gnome-keyring-daemon",
                 "tesseract"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing (scripts/deps installs it)")
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        sys.exit("run under dbus-run-session")
    s = gui_test.Session("paste-bench", quarrin, core, "")
    procs = []
    try:
        s.start_desktop()
        s.start_daemon()
        ssh = start_sshd(s.work, procs)
        words = ssh.split()
        key, port = words[words.index("-i") + 1], int(words[words.index("-p") + 1])
        reader = os.path.join(s.work, "reader.py")
        with open(reader, "w") as f:
            f.write(READER)
        gui = gui_test.GuiClient(os.path.join(s.data_dir, "gui.sock"))
        gui.call("hosts.create", dict(name="box", hostname="127.0.0.1", port=port, username="root",
                                      auth_type="key_file", key_path=key))
        start_quarrin_without_accessibility(s)
        wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())
        s.keys("ctrl+shift+k")
        time.sleep(1)  # the quick switcher opens (not seen without the accessibility tree)
        s.type("box")
        time.sleep(2)
        run("xdotool", "key", "Return", env=s.env)  # "Trust and Connect", the sheet's default button
        time.sleep(2)
        ours = s.wid
        xterm = s.spawn("xterm", ["xterm", "-geometry", "80x24", "-T", "bench-xterm", "-e", ssh],
                        env=s.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        theirs = wait_for("xterm's window", lambda: run("xdotool", "search", "--onlyvisible", "--pid", str(xterm.pid),
                                                        env=s.env).stdout.split()[:1])[0]
        time.sleep(2)

        payload = b"p" * (mib * MIB)
        for selection in ("clipboard", "primary"):
            keeper = subprocess.Popen(["xclip", "-selection", selection, "-i"], stdin=subprocess.PIPE, env=s.env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            keeper.communicate(payload)
            wait_for(f"the paste on the {selection}", lambda: len(run("xclip", "-o", "-selection", selection,
                                                                      env=s.env).stdout) == len(payload))
        count = [0]

        def start_reader(wid, mode, total, rate):
            count[0] += 1
            out = os.path.join(s.work, f"read-{count[0]}")
            run("xdotool", "windowactivate", "--sync", wid, env=s.env)
            time.sleep(0.3)
            run("xdotool", "type", "--delay", "5",
                f"stty raw -echo; python3 {reader} {mode} {total} {out} {rate}; stty sane", env=s.env)
            run("xdotool", "key", "Return", env=s.env)
            wait_for("the reader", lambda: read_file(out + ".ready"))
            time.sleep(0.3)
            return out

        def measure(which):
            wid = ours if which == "quarrin" else theirs
            out = start_reader(wid, "fast", len(payload), 0)
            started = time.monotonic()
            run("xdotool", "key", "ctrl+shift+v" if which == "quarrin" else "shift+Insert", env=s.env)
            done = wait_for(f"{which}'s paste read whole", lambda: read_file(out + ".done"), patience=300)
            return float(done) - started

        print(f"{mib} MiB pasted into a program that reads as fast as it can, {rounds} rounds; the machine may "
              "be shared: compare ratios of the same round", flush=True)
        every = {"quarrin": [], "xterm": []}
        ratios = []
        for r in range(rounds):
            took = {}
            for which in (("quarrin", "xterm") if r % 2 == 0 else ("xterm", "quarrin")):
                took[which] = measure(which)
                every[which].append(took[which])
            ratios.append(took["quarrin"] / took["xterm"])
            print(f"round {r + 1}: quarrin {took['quarrin']:.3f} s, xterm {took['xterm']:.3f} s, "
                  f"ratio {ratios[-1]:.2f}", flush=True)
        for which in ("quarrin", "xterm"):
            v = every[which]
            print(f"{which}: median {statistics.median(v):.3f} s (min {min(v):.3f}, max {max(v):.3f})", flush=True)
        print(f"ratio quarrin / xterm, paired by round: median {statistics.median(ratios):.2f} "
              f"(min {min(ratios):.2f}, max {max(ratios):.2f}) (goal: at or below 0.35)", flush=True)

        # Cancel Paste, then Ctrl+C, into a program that reads 128 KiB a second.
        late, after = [], []
        for _ in range(3):
            out = start_reader(ours, "cancel", len(payload), 128 * 1024)
            run("xdotool", "key", "ctrl+shift+v", env=s.env)
            wait_for("a MiB read", lambda: int(read_file(out + ".count") or 0) >= MIB, patience=120)
            # Read from the screen: Quarrin runs without its accessibility tree here.
            where = wait_for("the Cancel Paste button", lambda: s.find_text("Cancel Paste", 0, 0, 1600, 1000), pause=0.2)
            # Away first: a move with --sync to where the pointer already is waits for nothing.
            run("xdotool", "mousemove", "--sync", "1", "1", env=s.env)
            run("xdotool", "mousemove", "--sync", str(where[0]), str(where[1]), env=s.env)
            read_before = int(read_file(out + ".count") or 0)
            clicked = time.monotonic()
            run("xdotool", "click", "1", env=s.env)
            run("xdotool", "key", "ctrl+c", env=s.env)
            got = wait_for("the Ctrl+C read", lambda: read_file(out + ".interrupt"), patience=120)
            at, offset = got.split()
            late.append(float(at) - clicked)
            after.append((int(offset) - read_before) / 1024)
            print(f"cancel: Ctrl+C read {late[-1]:.2f} s after the click, {after[-1]:.0f} KiB of the paste read "
                  "after it", flush=True)
            time.sleep(1)
        print(f"cancel then Ctrl+C: median {statistics.median(late):.2f} s (max {max(late):.2f}) (goal: within 2 s), "
              f"{statistics.median(after):.0f} KiB read after the click (max {max(after):.0f})", flush=True)
        return 0
    finally:
        for p in reversed(procs):
            p.terminate()
            p.wait()
        s.stop_all()


if __name__ == "__main__":
    sys.exit(main())

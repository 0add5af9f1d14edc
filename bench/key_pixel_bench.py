#!/usr/bin/python3
"""Key to first pixel in the real window: the time from a key pressed with XTest to the first
pixel of its echo on the screen, for Quarrin's terminal (an SSH session through quarrin-core)
against xterm running ssh, both to one throw-away sshd on loopback, in the same run.

    bench-key-pixel              (the wrapper CMake writes next to the programs), or
    dbus-run-session -- key_pixel_bench.py QUARRIN QUARRIN_CORE KEY_PIXEL [KEYS] [ROUNDS]

One Xvfb with openbox holds both windows. bench-key-pixel (key_pixel.c) finds the area a typed
key changes, then presses "x" and BackSpace in turn (the shell echoes the character and takes it
back, so the echo stays in place) and polls that area with XGetImage until a pixel changes. KEYS
(200) keys a terminal in each of ROUNDS (6) rounds, which alternate which terminal goes first; the
report gives each terminal's median and 95th percentile, and the paired ratio of each round's
medians (Quarrin / xterm) as their median with its min and max. QUARRIN_BENCH_INPUT_TRACE=1 also
reports the median time from the press to each moment Quarrin stamps on the key's way. Quarrin runs without its
accessibility bridge, as a person's desktop runs it (xterm has none). Needs root for the sshd.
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
from rdp_input_bench import percentile, read_trace, start_quarrin_without_accessibility, trace_report  # noqa: E402

# The moments of a key in Quarrin's terminal, in the order it passes them (QUARRIN_BENCH_INPUT_TRACE=1).
TRACE_STAGES = ["app_x_key", "term_press", "term_output", "term_parsed", "term_frame", "term_taken", "term_update", "term_paint", "term_painted"]

# A steady block cursor (no blink to change pixels on its own), a short prompt, a clean screen.
SHELL_SETUP = "printf '\\033[2 q'; PS1='$ '; clear"


def main():
    signal.signal(signal.SIGALRM, lambda *_: (_ for _ in ()).throw(TimeoutError("benchmark deadline passed")))
    signal.alarm(int(os.environ.get("QUARRIN_BENCH_DEADLINE_SECONDS", "1800")))
    quarrin, core, poller = (os.path.abspath(a) for a in sys.argv[1:4])
    keys = int(sys.argv[4]) if len(sys.argv) > 4 else 200
    rounds = int(sys.argv[5]) if len(sys.argv) > 5 else 6
    for tool in ("Xvfb", "openbox", "xdotool", "xterm", "ssh", "/usr/sbin/sshd", "gnome-keyring-daemon"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing (scripts/deps installs it)")
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        sys.exit("run under dbus-run-session")
    s = gui_test.Session("key-pixel-bench", quarrin, core, "")
    procs = []
    try:
        s.start_desktop()
        s.start_daemon()
        ssh = start_sshd(s.work, procs)
        words = ssh.split()
        key, port = words[words.index("-i") + 1], int(words[words.index("-p") + 1])
        sshd_log = os.path.join(s.work, "sshd-auth.log")
        gui = gui_test.GuiClient(os.path.join(s.data_dir, "gui.sock"))
        gui.call("hosts.create", dict(name="box", hostname="127.0.0.1", port=port, username="root",
                                      auth_type="key_file", key_path=key))
        trace_path = os.path.join(s.work, "input-trace") if os.environ.get("QUARRIN_BENCH_INPUT_TRACE") == "1" else None
        start_quarrin_without_accessibility(s, {"QUARRIN_RDP_INPUT_TRACE": trace_path} if trace_path else {})
        wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())
        s.keys("ctrl+shift+k")
        time.sleep(1)  # the quick switcher opens (not seen without the accessibility tree)
        s.type("box")
        time.sleep(2)
        # The server's key is new: "Trust and Connect" is the default button of the sheet, which has
        # the focus (a window of its own).
        run("xdotool", "key", "Return", env=s.env)
        time.sleep(2)
        s.activate()
        run("xdotool", "type", "--delay", "20", SHELL_SETUP, env=s.env)
        run("xdotool", "key", "Return", env=s.env)
        ours = s.wid

        xterm = s.spawn("xterm", ["xterm", "-geometry", "80x24", "-T", "bench-xterm", "-e",
                                  ssh + " -o LogLevel=ERROR"], env=s.env, stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL)
        theirs = wait_for("xterm's window", lambda: run("xdotool", "search", "--onlyvisible", "--pid", str(xterm.pid),
                                                        env=s.env).stdout.split()[:1])[0]
        time.sleep(2)
        run("xdotool", "windowactivate", "--sync", theirs, env=s.env)
        run("xdotool", "type", "--delay", "20", SHELL_SETUP, env=s.env)
        run("xdotool", "key", "Return", env=s.env)
        time.sleep(1)

        def measure(which):
            wid = ours if which == "quarrin" else theirs
            run("xdotool", "windowactivate", "--sync", wid, env=s.env)
            time.sleep(0.5)
            seq = ["x"] + ["BackSpace", "x"] * (keys // 2) + ["BackSpace"]
            out = subprocess.run([poller, wid] + seq, env=s.env, capture_output=True, text=True, timeout=600).stdout
            lines = out.split("\n")
            if not lines or not lines[0].startswith("area"):
                raise RuntimeError(f"{which}: the typed key changed nothing on the screen ({out.strip()[:80]})")
            done = [v.split() for v in lines[1:] if v.strip() and v.strip() != "timeout"]
            values = [float(v[0]) / 1000 for v in done]
            if which == "quarrin":
                traced.extend((float(v[1]) / 1e6, (float(v[1]) + float(v[0])) / 1e6) for v in done)
            lost = sum(1 for v in lines[1:] if v.strip() == "timeout")
            return values, lost

        print(f"{keys} keys a terminal in each of {rounds} rounds; the machine may be shared: "
              "compare ratios of the same round", flush=True)
        every = {"quarrin": [], "xterm": []}
        traced = []  # Quarrin's keys: (pressed, first pixel), monotonic seconds
        ratios, lost = [], {"quarrin": 0, "xterm": 0}
        for r in range(rounds):
            medians = {}
            for which in (("quarrin", "xterm") if r % 2 == 0 else ("xterm", "quarrin")):
                values, missed = measure(which)
                lost[which] += missed
                every[which] += values
                medians[which] = statistics.median(values)
            ratios.append(medians["quarrin"] / medians["xterm"])
            print(f"round {r + 1}: quarrin median {medians['quarrin']:.3f} ms, xterm {medians['xterm']:.3f} ms, "
                  f"ratio {ratios[-1]:.2f}", flush=True)
        for which in ("quarrin", "xterm"):
            v = every[which]
            print(f"{which}: median {statistics.median(v):.3f} ms, p95 {percentile(v, 95):.3f} ms, min {min(v):.3f}, "
                  f"max {max(v):.3f} ({len(v)} keys, {lost[which]} without a pixel in 2 s)", flush=True)
        print(f"ratio quarrin / xterm, paired by round: median {statistics.median(ratios):.2f} "
              f"(min {min(ratios):.2f}, max {max(ratios):.2f}) (goal: at or below 1)", flush=True)
        if trace_path:
            print("where Quarrin's keys spent their time:\n" + trace_report(read_trace(trace_path), traced, TRACE_STAGES),
                  flush=True)
        return 1 if lost["quarrin"] else 0
    finally:
        for p in reversed(procs):
            p.terminate()
            p.wait()
        s.stop_all()


if __name__ == "__main__":
    sys.exit(main())

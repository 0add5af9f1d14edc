#!/usr/bin/python3
"""The memory of the window and of quarrin-rdp while a server asks for the largest desktop the
helper shows (7680 x 4320) and after a storm of desktop sizes, with the real window under Xvfb on
the project's test RDP server, the desktop shown in its pane.

    rdp_desktop_memory_bench.py QUARRIN QUARRIN_CORE TEST_RDP_SERVER [RESIZES]

Printed for both processes: resident memory (anonymous, shared and file parts apart) idle after
connecting, while the 7680 x 4320 desktop is shown, after RESIZES (40) sizes the server changes to
one after the other (800 x 600 to 1920 x 1080 and back, each shown), 5 s after that storm back at
1280 x 800, 5 s after the window was dragged through RESIZES sizes 350 ms apart (900 x 600 to
1565 x 980 and back) and back to its own, and the peak of each (VmHWM). Then, where xrdp with Xvnc
is installed and the bench runs as root, the same drag over an xrdp session of the test user,
whose desktop follows the pane (the bench takes a hold of scripts/test-user of its own). QUARRIN
is the window of the build measured (it starts the quarrin-rdp beside it), QUARRIN_CORE a daemon
of the same build, TEST_RDP_SERVER the test build's quarrin-test-rdp-server. Each desktop runs on
a session bus of its own.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app", "QuarrinApp", "main", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "app", "QuarrinApp", "main", "tests", "rdp"))
sys.path.insert(0, os.path.join(HERE, "..", "app", "QuarrinApp", "tests"))
import gui_test  # noqa: E402
from gui_support import free_port, run, wait_for  # noqa: E402
from rdp_gui_test import ENGLISH, connect_on_test_server, saved_xrdp_session  # noqa: E402

MIB = 1024 * 1024


def status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "RssAnon", "RssFile", "RssShmem", "VmHWM"):
                fields[key] = int(value.split()[0]) / 1024
    return fields


def helper_of(pid):
    """The quarrin-rdp the window started."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            with open(f"/proc/{entry}/comm") as f:
                comm = f.read().strip()
        except OSError:
            continue
        if comm == "quarrin-rdp" and int(stat.rsplit(")", 1)[1].split()[1]) == pid:
            return int(entry)
    return None


def drag(s, resizes, report):
    """The person's storm: the window dragged through `resizes` sizes, 350 ms apart, and back."""
    start = run("xdotool", "getwindowgeometry", "--shell", s.wid, env=s.env).stdout
    width0 = int(re.search(r"WIDTH=(\d+)", start).group(1))
    height0 = int(re.search(r"HEIGHT=(\d+)", start).group(1))
    for i in range(resizes):
        k = i % 20 if (i // 20) % 2 == 0 else 19 - i % 20
        run("xdotool", "windowsize", s.wid, str(900 + 35 * k), str(600 + 20 * k), env=s.env)
        time.sleep(0.35)
    run("xdotool", "windowsize", s.wid, str(width0), str(height0), env=s.env)
    time.sleep(5)
    report(f"after {resizes} window sizes")


def over_xrdp(quarrin, core, resizes):
    """The drag over an xrdp session, whose desktop follows the pane."""
    s = gui_test.Session("rdp-desktop-memory-bench-xrdp", quarrin, core, "")
    try:
        saved_xrdp_session(s)
        s.start_quarrin()
        wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())
        sidebar = s.find_one("the sidebar", name="Sidebar")
        s.activate()
        s.double_click(s.sidebar_row(sidebar, "session"))
        canvas = wait_for("the canvas", lambda: (s.find(name="Remote Desktop Canvas for session") or [None])[0],
                          pause=0.1)
        wait_for("the canvas connected", lambda: canvas.description == "Connected", pause=0.2)
        helper = wait_for("quarrin-rdp", lambda: helper_of(s.app.pid))

        def report(when):
            w, h = status(s.app.pid), status(helper)
            print(f"xrdp: {when:<22} window {w['VmRSS']:6.0f} MiB (anon {w['RssAnon']:5.0f})   quarrin-rdp "
                  f"{h['VmRSS']:6.0f} MiB (anon {h['RssAnon']:5.0f})", flush=True)
        time.sleep(3)
        report("idle, connected")
        drag(s, resizes, report)
        print(f"xrdp: {'peak':<22} window {status(s.app.pid)['VmHWM']:6.0f} MiB{'':13}quarrin-rdp "
              f"{status(helper)['VmHWM']:6.0f} MiB", flush=True)
        s.keys("ctrl+shift+q")
        s.wait_quarrin_exit()
    finally:
        s.stop_all()


def main():
    signal.signal(signal.SIGALRM, lambda *_: (_ for _ in ()).throw(TimeoutError("benchmark deadline passed")))
    signal.alarm(int(os.environ.get("QUARRIN_BENCH_DEADLINE_SECONDS", "1800")))
    if sys.argv[1] == "--xrdp":
        over_xrdp(os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3]), int(sys.argv[4]))
        return 0
    if sys.argv[1] == "--test-server":
        return on_test_server(*(os.path.abspath(a) for a in sys.argv[2:5]), int(sys.argv[5]))
    quarrin, core, server_binary = (os.path.abspath(a) for a in sys.argv[1:4])
    resizes = int(sys.argv[4]) if len(sys.argv) > 4 else 40
    for tool in ("Xvfb", "openbox", "xdotool", "openssl", "secret-tool", "gnome-keyring-daemon"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing (scripts/deps installs it)")
    # Each desktop in a process and on a session bus of its own: each takes a mount namespace of
    # its own for its lookups, and an accessibility bus.
    me = ["dbus-run-session", "--", sys.executable, os.path.abspath(__file__)]
    subprocess.run(me + ["--test-server", quarrin, core, server_binary, str(resizes)], check=False)
    if shutil.which("xrdp", path=os.environ.get("PATH", "") + ":/usr/sbin") and os.geteuid() == 0:
        test_user = os.path.join(HERE, "..", "scripts", "test-user")
        subprocess.run([test_user, "acquire", str(os.getpid())], check=True, stdout=subprocess.DEVNULL)
        try:
            subprocess.run(me + ["--xrdp", quarrin, core, str(resizes)], check=False)
        finally:
            subprocess.run([test_user, "release", str(os.getpid())], stdout=subprocess.DEVNULL)
    return 0


def on_test_server(quarrin, core, server_binary, resizes):
    s = gui_test.Session("rdp-desktop-memory-bench", quarrin, core, "")
    try:
        s.start_desktop()
        s.start_daemon()
        work = os.path.join(s.work, "rdp-server")
        os.makedirs(work)
        port = free_port()
        log_path = os.path.join(work, "server.log")
        server = s.spawn("quarrin-test-rdp-server", [server_binary, str(port), work], stdin=subprocess.PIPE,
                         stdout=open(log_path, "a"), stderr=subprocess.STDOUT)

        def listening():
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return True
            except OSError:
                return False
        wait_for("the test RDP server", listening, pause=0.1)
        cert = run("openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in",
                   os.path.join(work, "test-server.crt")).stdout.strip().split("=", 1)[1]
        connect_on_test_server(s, "big", port, cert, ENGLISH)
        helper = wait_for("quarrin-rdp", lambda: helper_of(s.app.pid))

        def activations():
            with open(log_path, errors="replace") as f:
                return re.findall(r"activated (\d+)x(\d+)", f.read())

        def show(width, height):
            before = len(activations())
            server.stdin.write(f"resize {width} {height}\n".encode())
            server.stdin.flush()
            wait_for(f"the desktop at {width}x{height}", lambda: len(activations()) > before
                     and activations()[-1] == (str(width), str(height)), patience=60, pause=0.05)
            server.stdin.write(b"color 2e7d32\n")
            server.stdin.flush()

        def report(when):
            w, h = status(s.app.pid), status(helper)
            print(f"{when:<28} window {w['VmRSS']:6.0f} MiB (anon {w['RssAnon']:5.0f}, shared {w['RssShmem']:5.0f}, "
                  f"file {w['RssFile']:4.0f})   quarrin-rdp {h['VmRSS']:6.0f} MiB (anon {h['RssAnon']:5.0f}, shared "
                  f"{h['RssShmem']:5.0f}, file {h['RssFile']:4.0f})", flush=True)
            return w, h

        time.sleep(3)
        report("idle, connected")
        show(7680, 4320)
        time.sleep(4)
        report("7680 x 4320 shown")
        sizes = [(800 + (1120 * i // (resizes // 2)) // 2 * 2, 600 + (480 * i // (resizes // 2)) // 2 * 2)
                 for i in range(resizes // 2 + 1)]
        storm = (sizes + sizes[::-1])[:resizes]
        for width, height in storm:
            show(width, height)
            time.sleep(0.3)
        report(f"after {len(storm)} sizes")
        show(1280, 800)
        time.sleep(5)
        report("5 s later at 1280 x 800")
        drag(s, resizes, report)
        print(f"{'peak':<28} window {status(s.app.pid)['VmHWM']:6.0f} MiB{'':35}quarrin-rdp "
              f"{status(helper)['VmHWM']:6.0f} MiB", flush=True)
        s.keys("ctrl+shift+q")
        s.wait_quarrin_exit()
    finally:
        s.stop_all()
    return 0


if __name__ == "__main__":
    sys.exit(main())

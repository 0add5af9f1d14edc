#!/usr/bin/python3
"""Frames drawn per second and CPU seconds per drawn frame of Quarrin's RDP view (Quarrin plus
its quarrin-rdp helper), with the OpenGL path and with the raster path, against xfreerdp
(FreeRDP's own X11 client), all on one freerdp-shadow-cli server in the same run, while a
full-screen animation runs on the server's screen.

    bench-rdp-view              (the wrapper CMake writes next to the programs), or
    rdp_view_bench.py QUARRIN QUARRIN_CORE ANIMATION XCOUNT [ROUNDS] [SECONDS]

The server's screen is 1024x768; Quarrin's window is sized so that its canvas is 1024x768 too
(the frame lands pixel for pixel, as in xfreerdp's window). Each measurement opens the saved
host from the sidebar, waits 3 s, then counts for SECONDS (20) the frames drawn (Quarrin: the
canvas's own counter; xfreerdp: flushes after an image put, counted by a preloaded library) and
the CPU time of the client's processes (/proc). The three clients take turns, ROUNDS (5) times;
each figure is given as its median with the minimum and maximum over rounds, and the ratio of
CPU per frame against xfreerdp's of the same round (the goal: at most 1.2). Each Quarrin round
runs in a process of its own under a session bus of its own (its accessibility bus goes with
the display it was started for).

QUARRIN_BENCH_PERF=DIR also profiles each measurement with `perf record` (user space, call
graphs) into DIR/<client>-<round>.data, for `perf report -i`.
"""
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app", "QuarrinApp", "main", "tests"))
import gui_test as g  # noqa: E402
from gui_support import run, wait_for  # noqa: E402

WIDTH, HEIGHT = 1024, 768
WARM_UP_S = 3
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except OSError:
            pass
    return total / TICK


def read_counter(path):
    try:
        with open(path, "rb") as f:
            return int.from_bytes(f.read(8).ljust(8, b"\0"), "little")
    except OSError:
        return 0


def measure(pids_fn, counter, seconds, label="client"):
    time.sleep(WARM_UP_S)
    pids = pids_fn()
    perf = None
    if os.environ.get("QUARRIN_BENCH_PERF"):
        out = os.path.join(os.environ["QUARRIN_BENCH_PERF"], f"{label}-{os.getpid()}.data")
        perf = subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock:u", "-g", "-o", out, "-p",
                                 ",".join(map(str, pids)), "--", "sleep", str(seconds)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    f0, c0, t0 = read_counter(counter), cpu_seconds(pids), time.monotonic()
    first0 = cpu_seconds(pids[:1])
    time.sleep(seconds)
    pids_after = pids_fn()
    f1, c1, t1 = read_counter(counter), cpu_seconds(pids), time.monotonic()
    first1 = cpu_seconds(pids[:1])
    if perf:
        perf.wait()
    if sorted(pids_after) != sorted(pids):
        raise RuntimeError(f"the client's processes changed while measured: {pids} -> {pids_after}")
    frames = f1 - f0
    if frames <= 0:
        raise RuntimeError("no frame drawn")
    # The first process's share apart (Quarrin's own, beside its helper's).
    return {"fps": frames / (t1 - t0), "cpu_per_frame": (c1 - c0) / frames, "cpu": c1 - c0, "frames": frames,
            "first_cpu_per_frame": (first1 - first0) / frames}


class Server:
    """The shadow server on an Xvfb of its own, the animation on its screen."""

    def __init__(self, animation):
        self.work = tempfile.mkdtemp(prefix="quarrin-rdpbench.")
        self.procs = []
        rfd, wfd = os.pipe()
        self.procs.append(subprocess.Popen(["Xvfb", "-displayfd", str(wfd), "-screen", "0", f"{WIDTH}x{HEIGHT}x24",
                                            "-nolisten", "tcp", "-noreset"], pass_fds=(wfd,),
                                           stderr=subprocess.DEVNULL))
        os.close(wfd)
        with os.fdopen(rfd) as f:
            display = ":" + f.readline().strip()
        home = os.path.join(self.work, "home")
        os.makedirs(home)
        self.env = dict(os.environ, DISPLAY=display, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                        QT_QPA_PLATFORM="xcb")
        self.procs.append(subprocess.Popen([animation], env=self.env, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL))
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
        log = open(os.path.join(self.work, "shadow.log"), "a")
        self.procs.append(subprocess.Popen(["freerdp-shadow-cli", f"/port:{self.port}", "/bind-address:127.0.0.1",
                                            "/sec:tls", "-auth"], stdout=log, stderr=log, env=self.env))

        def listening():
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                return False
        wait_for("the shadow server", listening, pause=0.1)
        crt = os.path.join(home, "config", "freerdp", "shadow", "shadow.crt")
        out = run("openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", crt).stdout
        self.cert = out.strip().split("=", 1)[1]

    def stop(self):
        for p in reversed(self.procs):
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()


def quarrin_round(quarrin, core, server, renderer, seconds):
    s = g.Session(f"rdp-view-bench-{renderer}", quarrin, core, "/bin/true")
    counter = os.path.join(s.work, "frames")
    try:
        s.start_desktop()
        s.start_daemon()
        gui = g.GuiClient(os.path.join(s.data_dir, "gui.sock"))
        gui.call("hosts.create", dict(name="desktop", hostname="127.0.0.1", port=server.port, username="viewer",
                                      auth_type="password", protocol="rdp", keychain_ref="rdp-desktop",
                                      extra={"rdp": {"security_mode": "tls", "trusted_cert_sha256": server.cert}}))
        env = {"QUARRIN_BENCH_FRAME_COUNTER": counter, "QUARRIN_LOG": "warn,quarrin_app::rdp_canvas=info"}
        # Forced either way: left to choose, a canvas passes over a software GL renderer.
        env["QUARRIN_RDP_RENDERER"] = "raster" if renderer == "raster" else "gl"
        s.start_quarrin(extra_env=env)
        wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())
        canvas = s.open_desktop(s.find_one("the sidebar", name="Sidebar"), "desktop")
        # The window grows or shrinks until the canvas is as large as the server's screen (the first
        # OpenGL canvas makes the window anew: activate() finds the new one).
        s.activate()
        for _ in range(5):
            _, _, cw, ch = s.extents(canvas)
            if (cw, ch) == (WIDTH, HEIGHT):
                break
            got = run("xdotool", "getwindowgeometry", "--shell", s.wid, env=s.env)
            geometry = dict(line.split("=", 1) for line in got.stdout.split() if "=" in line)
            if "WIDTH" not in geometry:
                raise RuntimeError(f"no geometry of Quarrin's window: {got.stderr.strip()}")
            ww, wh = int(geometry["WIDTH"]), int(geometry["HEIGHT"])
            run("xdotool", "windowsize", "--sync", s.wid, str(ww + WIDTH - cw), str(wh + HEIGHT - ch), env=s.env)
            time.sleep(1)
        size = s.extents(canvas)[2:]
        drew_gl = "RDP canvases draw with OpenGL" in s.log()
        if drew_gl != (renderer == "gl"):
            raise RuntimeError(f"the {renderer} path was asked for, the log says otherwise")

        def pids():
            return [s.app.pid] + [pid for pid, _ in g.rdp_helpers(s.app.pid)]
        result = measure(pids, counter, seconds, renderer)
        result["canvas"] = size
        return result
    finally:
        s.stop_all()


def xfreerdp_round(server, xcount, seconds):
    work = tempfile.mkdtemp(prefix="quarrin-rdpbench-xf.")
    counter = os.path.join(work, "frames")
    procs = []
    try:
        rfd, wfd = os.pipe()
        procs.append(subprocess.Popen(["Xvfb", "-displayfd", str(wfd), "-screen", "0", "1600x1000x24", "-nolisten",
                                       "tcp"], pass_fds=(wfd,), stderr=subprocess.DEVNULL))
        os.close(wfd)
        with os.fdopen(rfd) as f:
            display = ":" + f.readline().strip()
        env = dict(os.environ, DISPLAY=display, HOME=work, QUARRIN_BENCH_FRAME_COUNTER=counter, LD_PRELOAD=xcount)
        log = open(os.path.join(work, "xfreerdp.log"), "a")
        # The helper's own settings: TLS, 32 bits, the graphics pipeline with AVC444 offered.
        client = subprocess.Popen(["xfreerdp", f"/v:127.0.0.1:{server.port}", "/sec:tls", "/cert:ignore", "/u:viewer",
                                   "/p:viewer", f"/size:{WIDTH}x{HEIGHT}", "/bpp:32", "/gfx:AVC444"],
                                  stdout=log, stderr=log, env=env)
        procs.append(client)
        wait_for("xfreerdp drawing", lambda: read_counter(counter) > 0, pause=0.2)
        return measure(lambda: [client.pid], counter, seconds, "xfreerdp")
    finally:
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()


def summary(values, fmt):
    return f"median {fmt(statistics.median(values))} (min {fmt(min(values))}, max {fmt(max(values))})"


def quarrin_round_apart(quarrin, core, server, renderer, seconds):
    """quarrin_round in a child process under dbus-run-session; its result is its last line."""
    got = subprocess.run(["dbus-run-session", "--", sys.executable, os.path.abspath(__file__), "--round", quarrin,
                          core, renderer, str(server.port), server.cert, str(seconds)],
                         capture_output=True, text=True, check=False)
    lines = got.stdout.strip().splitlines()
    if got.returncode != 0 or not lines:
        raise RuntimeError(f"the {renderer} round failed ({got.returncode}):\n{got.stdout}{got.stderr}")
    return json.loads(lines[-1])


def main():
    if sys.argv[1] == "--round":
        quarrin, core, renderer, port, cert, seconds = sys.argv[2:8]
        server = type("ServerAddress", (), {"port": int(port), "cert": cert})
        print(json.dumps(quarrin_round(quarrin, core, server, renderer, float(seconds))), flush=True)
        return 0
    quarrin, core, animation, xcount = map(os.path.abspath, sys.argv[1:5])
    rounds = int(sys.argv[5]) if len(sys.argv) > 5 else 5
    seconds = float(sys.argv[6]) if len(sys.argv) > 6 else 20
    for tool in ("Xvfb", "openbox", "freerdp-shadow-cli", "xfreerdp", "xdotool", "openssl"):
        if not g.shutil.which(tool):
            sys.exit(f"{tool} is missing (scripts/deps installs it)")
    server = Server(animation)
    results = {"gl": [], "raster": [], "xfreerdp": []}
    try:
        for r in range(rounds):
            for name in ("xfreerdp", "gl", "raster") if r % 2 == 0 else ("raster", "gl", "xfreerdp"):
                if name == "xfreerdp":
                    got = xfreerdp_round(server, xcount, seconds)
                else:
                    got = quarrin_round_apart(quarrin, core, server, name, seconds)
                results[name].append(got)
                print(f"round {r + 1} {name}: {got['frames']} frames, {got['fps']:.1f} frames/s, "
                      f"{got['cpu']:.2f} CPU s, {1000 * got['cpu_per_frame']:.2f} CPU ms/frame"
                      + (f", canvas {got['canvas'][0]}x{got['canvas'][1]}" if "canvas" in got else "")
                      + (f" (Quarrin {1000 * got['first_cpu_per_frame']:.2f}, its helper "
                         f"{1000 * (got['cpu_per_frame'] - got['first_cpu_per_frame']):.2f})"
                         if "canvas" in got and "first_cpu_per_frame" in got else ""), flush=True)
    finally:
        server.stop()
    print()
    ms = lambda v: f"{1000 * v:.2f} ms"  # noqa: E731
    for name in ("gl", "raster", "xfreerdp"):
        label = {"gl": "Quarrin, OpenGL", "raster": "Quarrin, raster", "xfreerdp": "xfreerdp"}[name]
        print(f"{label}: frames/s {summary([x['fps'] for x in results[name]], lambda v: f'{v:.1f}')}; "
              f"CPU per frame {summary([x['cpu_per_frame'] for x in results[name]], ms)}")
    for name in ("gl", "raster"):
        ratios = [q["cpu_per_frame"] / x["cpu_per_frame"] for q, x in zip(results[name], results["xfreerdp"])]
        print(f"CPU per frame against xfreerdp, {name}: {summary(ratios, lambda v: f'{v:.2f}x')} (goal: at most 1.2x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

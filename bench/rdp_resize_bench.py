#!/usr/bin/python3
"""quarrin-rdp's memory through resize storms against a real xrdp (an Xvnc session of the test
user) on loopback, the helper driven over its standard streams as the window drives it, against
xfreerdp resized the same way on the same server, in the same run.

    bench-rdp-resize            (the wrapper CMake writes next to the programs), or
    rdp_resize_bench.py QUARRIN_RDP [STORMS] [RESIZES] [GAP_MS]

After the session is up, STORMS (2) storms of RESIZES (60) resize requests GAP_MS (350) apart:
the window asks for a size once the person's drag has paused for 300 ms, so a long drag with
pauses brings one request a little over that apart (a smaller GAP_MS plays a burst). Each storm
walks from 800x600 to 1920x1080 or back. After each storm the helper is given until the server's
desktop has the storm's last size, and 2 s more. Printed per client: its resident memory
(anonymous, file and shared parts apart) idle after connecting, after each storm, 5 s after the
last, and its peak during the storms (sampled every 20 ms); then quarrin-rdp's figures over
xfreerdp's. xfreerdp runs at 24 bits a pixel: at 32, FreeRDP 2.11's own client ends the session at
xrdp's first bitmap after a widening (its bitmap codec keeps the planes of the first size).
QUARRIN_BENCH_RDP_BASELINE=<another quarrin-rdp> measures that one too (an older build, for a
before and after in one run); QUARRIN_BENCH_KEEP=1 keeps the work folder with the servers' and
clients' logs. Needs root (the session runs as the test user, scripts/test-user) and xrdp with
Xvnc; xfreerdp and xdotool for the peer.
"""
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..")
# The window cases' xrdp (an Xvnc session of the test user) and display.
sys.path.insert(0, os.path.join(SOURCE, "app", "QuarrinApp", "main", "tests", "rdp"))
from rdp_gui_test import ProcessGroup, start_xrdp  # noqa: E402
from gui_support import start_xvfb, wait_for  # noqa: E402

CONNECT, RESIZE, CERT_DECISION = 1, 5, 7
STATE, SURFACE_READY, CERT_PROMPT = 129, 130, 133


class Servers:
    """What start_xrdp starts (kept as it keeps them), stopped with their process groups."""

    def __init__(self, work):
        self.work = work
        self.started = []

    def spawn(self, name, args, **popen_args):
        p = subprocess.Popen(args, start_new_session=True, **popen_args)
        self.started.append((name, ProcessGroup(p)))
        return p

    def stop(self):
        for _, p in reversed(self.started):
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()


class Helper:
    """quarrin-rdp over its standard streams; a thread takes its frames as they come."""

    def __init__(self, binary, work):
        self.err = open(os.path.join(work, "helper.err"), "w")
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err)
        self.frames, self.surfaces, self.lock = [], [], threading.Lock()
        threading.Thread(target=self.read, daemon=True).start()

    def send(self, kind, payload=b""):
        self.proc.stdin.write(struct.pack(">2sBBII", b"QD", kind, 0, 1, len(payload)) + payload)
        self.proc.stdin.flush()

    def read(self):
        out = self.proc.stdout
        while True:
            header = out.read(12)
            if len(header) < 12:
                return
            _, kind, _, _, length = struct.unpack(">2sBBII", header)
            payload = out.read(length)
            if kind in (STATE, SURFACE_READY, CERT_PROMPT):
                with self.lock:
                    self.frames.append((kind, json.loads(payload)))
                    if kind == SURFACE_READY:
                        self.surfaces.append(self.frames[-1][1])

    def take(self, kind, test=lambda j: True, limit=90):
        found = []

        def seen():
            with self.lock:
                for i, (k, j) in enumerate(self.frames):
                    if k == kind and test(j):
                        found.append(j)
                        del self.frames[:i + 1]
                        return True
            return False
        wait_for(f"frame {kind}", seen, limit)
        return found[0]

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def memory(pid):
    """Resident memory in MiB: total, anonymous, file and shared parts."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "RssAnon", "RssFile", "RssShmem", "VmHWM"):
                out[name] = int(value.split()[0]) / 1024
    if "VmRSS" not in out:
        raise RuntimeError(f"process {pid} has ended")
    return out


def show(label, m, note=""):
    print(f"{label:<22} rss {m['VmRSS']:6.1f} MiB  anon {m['RssAnon']:6.1f}  file {m['RssFile']:5.1f}  "
          f"shmem {m['RssShmem']:5.1f}  {note}", flush=True)


def drag(start, end, steps):
    (w0, h0), (w1, h1) = start, end
    return [(round(w0 + (w1 - w0) * i / (steps - 1)), round(h0 + (h1 - h0) * i / (steps - 1))) for i in range(steps)]


def storms(pid, resize, settle, count, resizes, gap):
    """The storms on one client; its memory at each point, as printed lines and a summary."""
    time.sleep(3)
    show("idle after connecting", memory(pid))
    peak = [0.0]
    sampling = threading.Event()

    def sample():
        while not sampling.is_set():
            try:
                peak[0] = max(peak[0], memory(pid)["VmRSS"])
            except (OSError, RuntimeError):
                return
            time.sleep(0.02)
    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    ends = [(800, 600), (1920, 1080)]
    for storm in range(count):
        sizes = drag(ends[storm % 2], ends[(storm + 1) % 2], resizes)
        started = time.monotonic()
        for w, h in sizes:
            resize(w, h)
            time.sleep(gap)
        settled = settle(sizes[-1], started)
        time.sleep(2)
        show(f"after storm {storm + 1}", memory(pid), settled)
    time.sleep(5)
    sampling.set()
    sampler.join()
    m = memory(pid)
    show("5 s after the last", m)
    print(f"peak rss {peak[0]:.1f} MiB (high-water mark {m['VmHWM']:.1f} MiB)", flush=True)
    return m["VmRSS"], peak[0]


def helper_round(binary, xrdp, work, count, resizes, gap):
    helper = Helper(binary, work)
    # Where the window's frame files live: memory (its runtime folder is a tmpfs).
    shm = tempfile.mkdtemp(prefix="quarrin-rdp-resize.", dir="/dev/shm")
    try:
        helper.send(CONNECT, json.dumps({"host": "127.0.0.1", "port": xrdp["port"], "shm_dir": shm, "width": 1024,
                                         "height": 768, "security_mode": "tls", "username": xrdp["user"],
                                         "password": xrdp["password"]}).encode())
        prompt = helper.take(CERT_PROMPT)
        helper.send(CERT_DECISION, json.dumps({"req_id": prompt["req_id"], "accept": True}).encode())
        helper.take(STATE, lambda j: j.get("state") == "connected")

        def settle(last, started):
            try:
                helper.take(SURFACE_READY, lambda j: (j["width"], j["height"]) == tuple(last))
                return f"desktop {last[0]}x{last[1]} after {time.monotonic() - started:.1f} s"
            except TimeoutError:
                return f"desktop never reached {last[0]}x{last[1]}"
        result = storms(helper.proc.pid, lambda w, h: helper.send(RESIZE, struct.pack(">III", w, h, 100)), settle,
                        count, resizes, gap)
        print(f"{len(helper.surfaces)} desktop sizes announced")
        return result
    finally:
        helper.stop()
        shutil.rmtree(shm, ignore_errors=True)


def xfreerdp_round(xrdp, work, count, resizes, gap):
    """xfreerdp with dynamic resolution under an Xvfb of its own, its window resized with xdotool
    as a window manager would (it sends a layout for each size, at most one per 200 ms)."""
    procs = Servers(work)
    try:
        _, display = start_xvfb(procs.spawn, "2048x1280x24")
        env = dict(os.environ, DISPLAY=display, HOME=work)
        log = open(os.path.join(work, "xfreerdp.log"), "a")
        client = procs.spawn("xfreerdp", ["xfreerdp", f"/v:127.0.0.1:{xrdp['port']}", "/sec:tls", "/cert:ignore",
                                          f"/u:{xrdp['user']}", f"/p:{xrdp['password']}", "/size:1024x768",
                                          "/bpp:24", "/dynamic-resolution"], stdout=log, stderr=log, env=env)

        def window():
            return subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(client.pid)], env=env,
                                  capture_output=True, text=True).stdout.split()[:1]
        wid = wait_for("xfreerdp's window", window, pause=0.2)[0]

        def resize(w, h):
            subprocess.run(["xdotool", "windowsize", wid, str(w), str(h)], env=env, stderr=subprocess.DEVNULL)
        return storms(client.pid, resize, lambda last, started: "", count, resizes, gap)
    finally:
        procs.stop()


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    binary = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    resizes = int(sys.argv[3]) if len(sys.argv) > 3 else 60
    gap = (int(sys.argv[4]) if len(sys.argv) > 4 else 350) / 1000
    if os.geteuid() != 0:
        print("needs root: the xrdp session runs as the test user", file=sys.stderr)
        return 2
    test_user = os.path.join(SOURCE, "scripts", "test-user")
    subprocess.run([test_user, "acquire", str(os.getpid())], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    work = tempfile.mkdtemp(prefix="quarrin-rdp-resize.")
    servers = Servers(work)
    results = {}
    try:
        port, _, user, password, _ = start_xrdp(servers)
        xrdp = dict(port=port, user=user, password=password)
        clients = [("quarrin-rdp", lambda: helper_round(binary, xrdp, work, count, resizes, gap))]
        baseline = os.environ.get("QUARRIN_BENCH_RDP_BASELINE")
        if baseline:
            clients.append((f"baseline {baseline}", lambda: helper_round(baseline, xrdp, work, count, resizes, gap)))
        if shutil.which("xfreerdp") and shutil.which("xdotool"):
            clients.append(("xfreerdp", lambda: xfreerdp_round(xrdp, work, count, resizes, gap)))
        for name, run in clients:
            print(f"-- {name}: {count} storms of {resizes} resizes {gap * 1000:.0f} ms apart", flush=True)
            results[name] = run()
    finally:
        servers.stop()
        subprocess.run([test_user, "release", str(os.getpid())], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not os.environ.get("QUARRIN_BENCH_KEEP"):
            shutil.rmtree(work, ignore_errors=True)
    if "xfreerdp" in results:
        ours, peer = results["quarrin-rdp"], results["xfreerdp"]
        print(f"quarrin-rdp over xfreerdp: after {ours[0] / peer[0]:.2f}, peak {ours[1] / peer[1]:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

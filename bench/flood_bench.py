#!/usr/bin/env python3
# A healthy application's core.ping latency on quarrin-core, alone and while other connections
# flood requests without ever reading an answer, measured in the same run; with the daemon's
# peak memory. Each phase pings PINGS times, one every few milliseconds; the flood phase starts once every flooding
# connection has been held back by the daemon. A flooder the daemon drops connects again at
# once and floods anew, so the flood keeps its size for the whole phase.
#
#   flood_bench.py <quarrin-core> [flooders (200)] [pings (2000)]
import json
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

REQUEST, RESPONSE = 0x01, 0x02
# Between pings, so that a phase lasts long enough (10 s at 2000 pings) for flooders to be
# dropped and come back.
PACE = 0.005


def frame(ftype, payload):
    return struct.pack(">2sBBII", b"QN", ftype, 0, 0, len(payload)) + payload


class App:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(60)
        self.sock.connect(path)
        self.next_id = 0

    def read_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise SystemExit("daemon closed the connection")
            data += chunk
        return data

    def ping(self):
        self.next_id += 1
        self.sock.sendall(frame(REQUEST, json.dumps({"jsonrpc": "2.0", "id": self.next_id,
                                                     "method": "core.ping"}).encode()))
        while True:
            _m, ftype, _f, _s, length = struct.unpack(">2sBBII", self.read_exact(12))
            payload = self.read_exact(length)
            if ftype == RESPONSE and json.loads(payload).get("id") == self.next_id:
                return


def flood(path, count, held, dropped, stop):
    batch = b"".join(frame(REQUEST, json.dumps({"jsonrpc": "2.0", "id": i, "method": "hosts.list"}).encode())
                     for i in range(1000))

    def connect():
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(path)
        s.setblocking(False)
        return s

    # Slot i is one flooding connection; `held` holds the slots the daemon has stopped reading.
    socks = [connect() for _ in range(count)]
    pending = [memoryview(batch) for _ in range(count)]
    while not stop.is_set():
        _, writable, _ = select.select([], socks, [], 0.2)
        ready = set(writable)
        for i, s in enumerate(socks):
            if s not in ready:
                held.add(i)
                continue
            try:
                n = s.send(pending[i])
            except BlockingIOError:
                held.add(i)
                continue
            except OSError:
                dropped[0] += 1
                s.close()
                socks[i], pending[i] = connect(), memoryview(batch)
                continue
            rest = pending[i][n:]
            pending[i] = rest if len(rest) else memoryview(batch)
    for s in socks:
        s.close()


def stats(name, times):
    ordered = sorted(times)
    p = lambda q: ordered[min(len(ordered) - 1, int(len(ordered) * q))] * 1000
    print("%-24s p50 %8.3f ms   p99 %8.3f ms   max %8.3f ms" % (name, p(0.5), p(0.99), ordered[-1] * 1000))
    return p(0.99)


def peak_rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0


class DeadlinePassed(Exception):
    pass


def on_deadline(signum, frame):
    raise DeadlinePassed("benchmark deadline passed")


def main():
    # No run waits forever: the daemon is stopped in the finally below when the deadline passes.
    signal.signal(signal.SIGALRM, on_deadline)
    signal.alarm(int(os.environ.get("QUARRIN_BENCH_DEADLINE_SECONDS", "1200")))
    core = sys.argv[1]
    flooders = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    pings = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "data")
        os.mkdir(data, 0o700)
        daemon = subprocess.Popen([core, "--data-dir", data, "--no-watchdog", "--mcp-port", "0"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            path = os.path.join(data, "gui.sock")
            deadline = time.monotonic() + 30
            while not os.path.exists(path) and time.monotonic() < deadline:
                time.sleep(0.05)
            time.sleep(0.2)
            app = App(path)
            for _ in range(50):
                app.ping()
            quiet = []
            for _ in range(pings):
                start = time.perf_counter()
                app.ping()
                quiet.append(time.perf_counter() - start)
                time.sleep(PACE)

            held, dropped, stop = set(), [0], threading.Event()
            worker = threading.Thread(target=flood, args=(path, flooders, held, dropped, stop), daemon=True)
            worker.start()
            deadline = time.monotonic() + 120
            while len(held) < flooders and time.monotonic() < deadline:
                time.sleep(0.05)
            loaded = []
            flood_start = time.monotonic()
            for _ in range(pings):
                start = time.perf_counter()
                app.ping()
                loaded.append(time.perf_counter() - start)
                time.sleep(PACE)
            flood_s = time.monotonic() - flood_start
            stop.set()
            worker.join()

            print("quarrin-core core.ping, %d pings per phase, %d flooding connections (%d held back)" %
                  (pings, flooders, len(held)))
            print("%-24s %8d in %.1f s (each reconnected and flooded again)" % ("flooders dropped", dropped[0],
                                                                              flood_s))
            a = stats("alone", quiet)
            b = stats("while flooded", loaded)
            print("%-24s %8.2f (p99 flooded / p99 alone)" % ("ratio", b / a if a else 0))
            print("%-24s %8.1f MB" % ("daemon peak RSS", peak_rss_mb(daemon.pid)))
        finally:
            daemon.terminate()
            daemon.wait(10)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
# An application (the session tests' one) using the daemon while other clients abuse
# it: a silent client that connected after it and never reads, and many connections that flood
# requests without ever reading an answer. The application answers the daemon's reverse
# requests, logs in to a real sshd, pings, types and closes, timing what it sees. Prints one
# "figure name value" line per measurement, then "ok"; exits non-zero with the failed check.
#
#   load_client.py <gui.sock> <sshd port> <host key fingerprint> <flooders> [<check>]
#   load_client.py <gui.sock> flood <flooders>     (the flooders alone, until all are dropped)
#   load_client.py <gui.sock> <sshd port> <host key fingerprint> stream <seconds> [<check>]
#       (a session printing at full speed for that long, to this application, a client that never
#       reads and one that pings; prints the flood's start and end as Unix times)
#
# <check> "check" (the default) asserts limits generous enough for a loaded machine; "measure"
# only reports. The user is qtest, whose password for this run is in QUARRIN_TEST_PASSWORD.
import json
import multiprocessing
import select
import socket
import struct
import sys
import threading
import time

from gui_client import Client
from session_client import App as SessionApp, PASSWORD, PATIENCE, PTY_IN, REQUEST, USER


def frame(ftype, session, payload):
    return struct.pack(">2sBBII", b"QN", ftype, 0, session, len(payload)) + payload


class App(SessionApp):
    """The session tests' application, noting when each state arrives and counting working-directory events."""

    def __init__(self, path, port, fingerprint):
        super().__init__(path, {("127.0.0.1", port): fingerprint})
        self.secrets["kc-load"] = {"password": PASSWORD}
        self.arrivals = {}  # session id -> [(state, arrival time)]
        self.cwd_events = 0

    def on_event(self, session, event):
        if event["event"] == "session.state_changed":
            self.arrivals.setdefault(session, []).append((event["payload"]["state"], time.monotonic()))
        elif event["event"] == "session.cwd_changed":
            self.cwd_events += 1

    def pump_for(self, seconds):
        """Reads whatever arrives for this long: an application keeps reading while it waits."""
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                return
            self.pump()


class Flood:
    """Connections that send requests as fast as the daemon takes them and never read. Connected
    here, in the order asked, then driven by a process of their own: in a thread of this one they
    would hold the interpreter's lock while the application waits to read what the daemon sends it,
    and a slow daemon (a sanitizer's build) would see the application as the client not reading."""

    def __init__(self, path, count):
        batch = b"".join(frame(REQUEST, 0, json.dumps({"jsonrpc": "2.0", "id": i, "method": "hosts.list"}).encode())
                         for i in range(1000))
        socks = []
        for _ in range(count):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(path)
            s.setblocking(False)
            socks.append(s)
        context = multiprocessing.get_context("fork")
        self._blocked = context.Value("i", 0)  # sockets the daemon stopped taking requests from at least once
        self._dropped = context.Value("i", 0)  # sockets the daemon closed
        self._stop = context.Event()
        self.process = context.Process(target=self._run, args=(socks, batch), daemon=True)
        self.process.start()
        for s in socks:
            s.close()  # the flooding process holds them now

    @property
    def blocked(self):
        return self._blocked.value

    @property
    def dropped(self):
        return self._dropped.value

    def _run(self, socks, batch):
        pending = {s: memoryview(batch) for s in socks}
        blocked = set()
        live = list(socks)
        while not self._stop.is_set() and live:
            _, writable, _ = select.select([], live, [], 0.2)
            for s in writable:
                try:
                    n = s.send(pending[s])
                except BlockingIOError:
                    blocked.add(s)
                    continue
                except OSError:
                    live.remove(s)
                    self._dropped.value += 1
                    continue
                rest = pending[s][n:]
                pending[s] = rest if len(rest) else memoryview(batch)
                if n == 0:
                    blocked.add(s)
            # A socket whose send would block now counts as held back.
            for s in live:
                if s not in writable:
                    blocked.add(s)
            self._blocked.value = len(blocked)

    def close(self):
        self._stop.set()
        self.process.join(PATIENCE)
        if self.process.is_alive():
            self.process.kill()
            self.process.join()


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p))]


def pings(app, count):
    times = []
    for _ in range(count):
        start = time.monotonic()
        app.call("core.ping")
        times.append((time.monotonic() - start) * 1000)
    return times


def flood_only(sock, flooders):
    """Flooders alone, until the daemon has dropped them all; prints "ok"."""
    flood = Flood(sock, flooders)
    deadline = time.monotonic() + 4 * PATIENCE
    while flood.dropped < flooders and time.monotonic() < deadline:
        time.sleep(0.1)
    print("flooders_dropped %d" % flood.dropped)
    flood.close()
    assert flood.dropped == flooders, flood.dropped
    print("ok")


def stream(sock, port, fingerprint, seconds, check):
    """A session printing as fast as the shell can for `seconds`, while a client that connected
    after the login never reads and another one pings every 20 ms."""
    app = App(sock, port, fingerprint)
    host = app.call("hosts.create", {"name": "stream", "hostname": "127.0.0.1", "port": port, "username": USER,
                                     "auth_type": "password", "keychain_ref": "kc-load"})
    info = app.call("sessions.open", {"host_id": host["id"], "cols": 200, "rows": 50, "async_connect": True})
    sid = info["session_id"]
    app.until("session connected", lambda: "connected" in app.states.get(sid, []))
    # Connected after the login, so no reverse request waits for them.
    silent = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    silent.connect(sock)
    pinger = Client(sock)
    pinger.call("core.ping")
    times, stop = [], threading.Event()

    def ping():
        while not stop.is_set():
            start = time.monotonic()
            pinger.call("core.ping")
            times.append((time.monotonic() - start) * 1000)
            stop.wait(0.02)

    thread = threading.Thread(target=ping)
    thread.start()
    began = time.time()
    app.frame(PTY_IN, sid, b"timeout %d yes 'qn stream 0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ'"
                          b"; echo qn-$((40+2))-end\n" % seconds)
    received = 0
    deadline = time.monotonic() + seconds + PATIENCE
    while b"qn-42-end" not in app.output.get(sid, b"")[-4096:]:
        assert time.monotonic() < deadline, "the stream's end never arrived"
        app.pump()
        out = app.output.get(sid)
        if out is not None and len(out) > 1 << 20:
            received += len(out) - 65536
            del out[:-65536]  # the tail is all that is looked at
    ended = time.time()
    received += len(app.output.get(sid, b""))
    stop.set()
    thread.join()
    app.call("sessions.close", {"session_id": sid})
    silent.close()
    print("stream_mib %.1f" % (received / (1 << 20)))
    print("stream_mib_per_s %.1f" % (received / (1 << 20) / (ended - began)))
    print("stream_ping_count %d" % len(times))
    print("stream_ping_p50_ms %.2f" % percentile(times, 0.5))
    print("stream_ping_p99_ms %.2f" % percentile(times, 0.99))
    print("stream_window %.3f %.3f" % (began, ended))
    if check:
        # A loaded 2-core machine: the fault this catches (a thread waiting on a full pipe, or the
        # reader starved by the stream) costs seconds.
        assert received > 1 << 20, received
        assert len(times) > 10 and percentile(times, 0.99) < 500, times
    print("ok")


def main():
    if sys.argv[2] == "flood":
        return flood_only(sys.argv[1], int(sys.argv[3]))
    if len(sys.argv) > 4 and sys.argv[4] == "stream":
        return stream(sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[5]),
                      (sys.argv[6] if len(sys.argv) > 6 else "check") == "check")
    sock, port, fingerprint, flooders = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    check = (sys.argv[5] if len(sys.argv) > 5 else "check") == "check"
    app = App(sock, port, fingerprint)
    host = app.call("hosts.create", {"name": "load", "hostname": "127.0.0.1", "port": port, "username": USER,
                                     "auth_type": "password", "keychain_ref": "kc-load"})
    quiet = pings(app, 200)
    print("ping_quiet_p99_ms %.2f" % percentile(quiet, 0.99))

    # Connected after the application: the newest client, and it never reads.
    silent = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    silent.connect(sock)
    flood = Flood(sock, flooders)
    deadline = time.monotonic() + PATIENCE
    while flood.blocked < flooders and time.monotonic() < deadline:
        time.sleep(0.05)
    assert flood.blocked == flooders, "the daemon kept reading from %d of %d flooders" % (
        flooders - flood.blocked, flooders)

    loaded = pings(app, 200)
    print("ping_flood_p99_ms %.2f" % percentile(loaded, 0.99))
    print("ping_flood_max_ms %.2f" % max(loaded))

    # A login needs the operator's answers; the silent client is passed over (asked first and
    # found not reading, or ranked last when it had already left frames unread).
    start = time.monotonic()
    info = app.call("sessions.open", {"host_id": host["id"], "cols": 80, "rows": 24, "async_connect": True})
    sid = info["session_id"]
    app.until("session connected", lambda: "connected" in app.states.get(sid, []))
    print("login_ms %.0f" % ((time.monotonic() - start) * 1000))
    assert app.asked_keys and app.fetched == ["kc-load"], (app.asked_keys, app.fetched)

    start = time.monotonic()
    app.frame(PTY_IN, sid, b"echo qn-$((40+2))\n")
    app.until("echo", lambda: b"qn-42" in app.output.get(sid, b""))
    echo_ms = (time.monotonic() - start) * 1000
    print("echo_ms %.1f" % echo_ms)

    # A burst of events (the shell reports thousands of working directories) while the silent
    # client reads nothing: its queues fill and it is dropped, and the burst and the output after
    # it reach the application without waiting for it.
    start = time.monotonic()
    app.frame(PTY_IN, sid, b"P=$(printf '%0900d' 0); for i in $(seq 4000); do printf '\\033]7;file://qn/%s/%d\\007' $P $i;"
                          b" done; echo qn-$((6*7))-burst\n")
    app.until("burst", lambda: b"qn-42-burst" in app.output.get(sid, b"")[-4096:])
    burst_ms = (time.monotonic() - start) * 1000
    watch = select.poll()
    watch.register(silent, select.POLLRDHUP)
    deadline = time.monotonic() + PATIENCE
    silent_dropped = False
    while not silent_dropped and time.monotonic() < deadline:
        app.pump_for(0.05)
        silent_dropped = bool(watch.poll(0))
    print("burst_ms %.1f cwd_events %d silent_dropped %d" % (burst_ms, app.cwd_events, silent_dropped))

    # The close's state event: the daemon sends it before the answer, so its delay behind the
    # request is how long events take to reach a reading client.
    start = time.monotonic()
    app.call("sessions.close", {"session_id": sid})
    app.until("disconnected event", lambda: {"disconnected", "closed"} & set(app.states.get(sid, [])))
    arrived = [t for s, t in app.arrivals[sid] if s in ("disconnected", "closed")][0]
    event_ms = (arrived - start) * 1000
    print("close_event_ms %.1f" % event_ms)

    # Flooders that leave their answers (and events) unread are disconnected, not waited for.
    deadline = time.monotonic() + PATIENCE
    while flood.dropped < flooders and time.monotonic() < deadline:
        app.call("core.ping")
        app.pump_for(0.1)
    print("flooders_dropped %d" % flood.dropped)
    after = pings(app, 50)
    print("ping_after_p99_ms %.2f" % percentile(after, 0.99))
    flood.close()
    silent.close()

    if check:
        # Limits for a loaded 2-core machine: the faults they catch cost seconds, not milliseconds.
        # A client held up by the flooders waits for their write limits (seconds) on most pings.
        assert percentile(loaded, 0.5) < 500 and percentile(loaded, 0.99) < 2000, loaded
        assert echo_ms < 2000, echo_ms
        assert event_ms < 2000, event_ms
        assert burst_ms < 15000 and app.cwd_events > 1000, (burst_ms, app.cwd_events)
        assert silent_dropped
        assert flood.dropped == flooders, flood.dropped
    print("ok")


if __name__ == "__main__":
    main()

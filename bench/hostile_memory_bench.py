#!/usr/bin/env python3
# quarrin-core's memory and processor time while a hostile SSH server floods it, each flood in a
# session of its own:
#   opens:   the server sends <opens> channel opens of each of five kinds (x11, auth-agent,
#            direct-tcpip, forwarded-tcpip, session) nobody asked for, <size> bytes each, and
#            counts the answers (core/quarrin-ssh/tests/support/hostile_ssh_server.py);
#   tree:    a recursive delete on an SFTP server whose every folder holds 2,000 sub-folders all
#            the way down (core/quarrin-daemon/tests/hostile_sftp_server.py endless), given at most
#            <seconds>;
#   keys:    300 MiB typed into a shell that never reads;
#   queries: a shell that writes terminal queries (ESC[c, ESC[>c, DECRQSS) without end and never
#            reads, this client answering each with the 38 bytes a terminal does;
#   globals: 7,000,000 global requests wanting an answer, whose answers the server reads one a
#            millisecond;
#   confirms, successes, failures:
#            a shell whose server sends, as fast as it can, answers to nothing this client asked
#            (open confirmations of a channel never opened, successes or failures on the shell's
#            own channel), watched for <flood seconds> at most.
# For each phase: the daemon's resident memory before, its peak (sampled every 20 ms) and after,
# the time taken, the processor time the daemon used in it (and that over the time taken, in
# cores) and the outcome. The daemon runs under an address-space limit of <cap> MiB so that a
# build without bounds cannot take the machine.
#
#   hostile_memory_bench.py <quarrin-core> [opens (16000)] [size (32768)] [seconds (60)] [cap (6144)]
#                           [flood seconds (12)]
#
# QUARRIN_BENCH_PHASES (a comma-separated list of phase names) runs those phases alone.
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SSH_SERVER = os.path.join(HERE, "..", "core", "quarrin-ssh", "tests", "support", "hostile_ssh_server.py")
SFTP_SERVER = os.path.join(HERE, "..", "core", "quarrin-daemon", "tests", "hostile_sftp_server.py")
# The application's side of gui.sock, with a reader thread: the daemon tests' client of this server.
sys.path.insert(0, os.path.join(HERE, "..", "core", "quarrin-daemon", "tests"))
from hostile_ssh_client import App, answer_queries, cpu_of  # noqa: E402
PTY_IN = 0x10
MIB = 1024 * 1024


def rss(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


class Sampler:
    def __init__(self, pid):
        self.pid, self.peak, self.stop = pid, 0, threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            self.peak = max(self.peak, rss(self.pid))
            time.sleep(0.02)

    def done(self):
        self.stop.set()
        self.thread.join()
        return self.peak


def phase(name, core, work):
    before = rss(core.pid)
    sampler = Sampler(core.pid)
    started, cpu = time.monotonic(), cpu_of(core.pid)
    try:
        outcome = work()
    except (socket.timeout, ConnectionError, SystemExit) as e:
        outcome = "no answer: %s" % e
    took, used = time.monotonic() - started, cpu_of(core.pid) - cpu
    peak = sampler.done()
    after = rss(core.pid)
    print("%-9s before %6.1f MiB  peak %6.1f MiB  after %6.1f MiB  %6.1f s  cpu %5.2f s (%4.2f cores)  %s" % (
        name, before / MIB, peak / MIB, after / MIB, took, used, used / max(took, 1e-6), outcome), flush=True)


def chosen(phases):
    """The phases QUARRIN_BENCH_PHASES names, in their order here; all of them when it is unset."""
    wanted = os.environ.get("QUARRIN_BENCH_PHASES")
    return [p for p in phases if not wanted or p[0] in wanted.split(",")]


def until_ended(app, sid, patience):
    """The reason the session ended with, or what it still was after `patience` seconds."""
    deadline = time.monotonic() + patience
    while time.monotonic() < deadline:
        if app.ended(sid) is not None:
            return "ended: " + app.ended(sid)
        time.sleep(0.05)
    return "still open after %d s" % patience


def keys(app, port):
    sid = app.open_session(port, "deaf")
    block = b"k" * MIB

    def send():
        for _ in range(300):
            app.frame(PTY_IN, sid, block)

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    outcome = until_ended(app, sid, 60)
    sender.join(60)
    return outcome


def queries(app, port):
    sid = app.open_session(port, "queries")
    answer_queries(app, sid)
    return until_ended(app, sid, 60)


def globals_(app, port):
    sid = app.open_session(port, "globals")
    app.raw("sessions.exec_command", {"session_id": sid, "command": "globals 7000000 1", "mode": "exec",
                                      "timeout_sec": 600, "max_bytes": 65536}, patience=660)
    return until_ended(app, sid, 60)


def start_core(core_bin, tmp, cap):
    """quarrin-core on a data folder in `tmp`, under an address-space limit of `cap` bytes (0: none,
    as a sanitizer's build needs), and an application connected to it."""
    data, home = os.path.join(tmp, "data"), os.path.join(tmp, "home")
    os.makedirs(home)
    os.makedirs(data, mode=0o700)
    env = dict(os.environ, HOME=home, SSH_AUTH_SOCK="")

    def limit():
        if cap:
            resource.setrlimit(resource.RLIMIT_AS, (cap, cap))

    core = subprocess.Popen([core_bin, "--data-dir", data, "--no-watchdog", "--mcp-disabled"], env=env,
                            stdout=subprocess.DEVNULL, stderr=open(os.path.join(tmp, "core.log"), "w"),
                            preexec_fn=limit)
    sock = os.path.join(data, "gui.sock")
    deadline = time.monotonic() + 20
    while not os.path.exists(sock):
        if time.monotonic() > deadline:
            raise SystemExit("quarrin-core did not start")
        time.sleep(0.05)
    time.sleep(0.2)
    return core, App(sock)


def main():
    core_bin = sys.argv[1]
    opens = int(sys.argv[2]) if len(sys.argv) > 2 else 16000
    size = int(sys.argv[3]) if len(sys.argv) > 3 else 32768
    seconds = int(sys.argv[4]) if len(sys.argv) > 4 else 60
    cap = (int(sys.argv[5]) if len(sys.argv) > 5 else 6144) * MIB
    flood_seconds = int(sys.argv[6]) if len(sys.argv) > 6 else 12
    tmp = tempfile.mkdtemp(prefix="qn-hostile-")
    server = core = None
    try:
        key = os.path.join(tmp, "hostkey")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
        server = subprocess.Popen(["/usr/bin/python3", SSH_SERVER, key, "--sftp", "/usr/bin/python3", SFTP_SERVER,
                                   "endless"], stdout=subprocess.PIPE, text=True)
        port = int(server.stdout.readline().split()[1])
        core, app = start_core(core_bin, tmp, cap)
        print("%d opens of each of 5 kinds, %d bytes each; quarrin-core %s" % (opens, size, core_bin), flush=True)

        def flood():
            sid = app.open_session(port, "opens")
            m = app.raw("sessions.exec_command", {"session_id": sid, "command": "flood %d %d opens" % (opens, size),
                                                  "mode": "exec", "timeout_sec": 600, "max_bytes": 65536},
                        patience=660)
            if "error" in m:
                return "error: " + m["error"]["message"] + (" (%s)" % until_ended(app, sid, 5))
            refused = sum(int(w.split("=")[1]) for line in m["result"]["stdout"].splitlines()
                          for w in line.split() if w.startswith("refused="))
            return "%d of %d refused" % (refused, 5 * opens)

        def tree():
            sid = app.open_session(port, "tree")
            m = app.raw("sftp.delete", {"session_id": sid, "path": "/hostile/tree", "recursive": True},
                        patience=seconds)
            return ("error: " + m["error"]["message"][:110] + "...") if "error" in m else "ok"

        def unasked(user):
            return lambda: until_ended(app, app.open_session(port, user), flood_seconds)

        for name, work in chosen((("opens", flood), ("tree", tree), ("keys", lambda: keys(app, port)),
                                  ("queries", lambda: queries(app, port)), ("globals", lambda: globals_(app, port)),
                                  ("confirms", unasked("confirms")), ("successes", unasked("successes")),
                                  ("failures", unasked("failures")))):
            if core.poll() is not None:
                break
            phase(name, core, work)
        if core.poll() is not None:
            print("quarrin-core ended with status %s" % core.returncode)
    finally:
        for p in (core, server):
            if p and p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
# quarrin-core's memory while a hostile SSH server floods it, in two phases on one session:
#   opens: the server sends <opens> channel opens of each of five kinds (x11, auth-agent,
#          direct-tcpip, forwarded-tcpip, session) nobody asked for, <size> bytes each, and
#          counts the answers (core/quarrin-ssh/tests/support/hostile_ssh_server.py);
#   tree:  a recursive delete on an SFTP server whose every folder holds 2,000 sub-folders all
#          the way down (core/quarrin-daemon/tests/hostile_sftp_server.py endless), given at most
#          <seconds>.
# For each phase: the daemon's resident memory before, its peak (sampled every 20 ms) and after,
# the time taken and the outcome. The daemon runs under an address-space limit of <cap> MiB so
# that a build without bounds cannot take the machine.
#
#   hostile_memory_bench.py <quarrin-core> [opens (16000)] [size (32768)] [seconds (60)] [cap (6144)]
import json
import os
import resource
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SSH_SERVER = os.path.join(HERE, "..", "core", "quarrin-ssh", "tests", "support", "hostile_ssh_server.py")
SFTP_SERVER = os.path.join(HERE, "..", "core", "quarrin-daemon", "tests", "hostile_sftp_server.py")
REQUEST, RESPONSE, EVENT = 0x01, 0x02, 0x03
MIB = 1024 * 1024


class App:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.next_id = 0

    def frame(self, ftype, payload):
        self.sock.sendall(struct.pack(">2sBBII", b"QN", ftype, 0, 0, len(payload)) + payload)

    def read_exact(self, n):
        chunks, left = [], n
        while left:
            chunk = self.sock.recv(min(left, 1 << 20))
            if not chunk:
                raise ConnectionError("the daemon closed the connection")
            chunks.append(chunk)
            left -= len(chunk)
        return b"".join(chunks)

    def call(self, method, params, timeout=120):
        self.next_id += 1
        self.sock.settimeout(timeout)
        body = {"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params}
        self.frame(REQUEST, json.dumps(body).encode())
        while True:
            _magic, ftype, _flags, _session, length = struct.unpack(">2sBBII", self.read_exact(12))
            payload = self.read_exact(length)
            if ftype == RESPONSE:
                message = json.loads(payload)
                if message.get("id") == self.next_id:
                    return message
            elif ftype == REQUEST:
                request = json.loads(payload)
                result = {"accept": True} if request["method"] == "host_key.confirm" else {"password": "any"}
                self.frame(RESPONSE, json.dumps({"jsonrpc": "2.0", "id": request["id"], "result": result}).encode())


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
    started = time.monotonic()
    try:
        outcome = work()
    except (socket.timeout, ConnectionError) as e:
        outcome = "no answer: %s" % e
    took = time.monotonic() - started
    peak = sampler.done()
    after = rss(core.pid)
    print("%-6s before %7.1f MiB  peak %7.1f MiB  after %7.1f MiB  %6.1f s  %s" % (
        name, before / MIB, peak / MIB, after / MIB, took, outcome), flush=True)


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
    tmp = tempfile.mkdtemp(prefix="qn-hostile-")
    server = core = None
    try:
        key = os.path.join(tmp, "hostkey")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
        server = subprocess.Popen(["/usr/bin/python3", SSH_SERVER, key, "--sftp", "/usr/bin/python3", SFTP_SERVER,
                                   "endless"], stdout=subprocess.PIPE, text=True)
        port = int(server.stdout.readline().split()[1])
        core, app = start_core(core_bin, tmp, cap)
        host = app.call("hosts.create", {"name": "hostile", "hostname": "127.0.0.1", "port": port,
                                         "username": "bench", "auth_type": "password", "keychain_ref": "kc"})
        sid = app.call("sessions.open", {"host_id": host["result"]["id"]})["result"]["session_id"]
        print("%d opens of each of 5 kinds, %d bytes each; quarrin-core %s" % (opens, size, core_bin), flush=True)

        def flood():
            m = app.call("sessions.exec_command", {"session_id": sid, "command": "flood %d %d opens" % (opens, size),
                                                   "mode": "exec", "timeout_sec": 600, "max_bytes": 65536},
                         timeout=660)
            if "error" in m:
                return "error: " + m["error"]["message"]
            refused = sum(int(w.split("=")[1]) for line in m["result"]["stdout"].splitlines()
                          for w in line.split() if w.startswith("refused="))
            return "%d of %d refused" % (refused, 5 * opens)

        def tree():
            m = app.call("sftp.delete", {"session_id": sid, "path": "/hostile/tree", "recursive": True},
                         timeout=seconds)
            return ("error: " + m["error"]["message"][:110] + "...") if "error" in m else "ok"

        phase("opens", core, flood)
        if core.poll() is None:
            phase("tree", core, tree)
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

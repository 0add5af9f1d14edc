#!/usr/bin/env python3
# The application's side of gui.sock against a hostile SSH server (core/quarrin-ssh/tests/support/
# hostile_ssh_server.py): each flood in a session of its own, and each must end that session with
# its reason while quarrin-core stays small.
#
#   keys     300 MiB typed into a shell that never reads: the daemon stops reading this client
#            past a few MiB, and ends the session when nothing went for 10 s;
#   queries  a shell that writes terminal queries without end and never reads, this client
#            answering each as the window does;
#   globals  seven million global requests wanting an answer, whose answers the server reads one
#            a millisecond;
#   rekey    a re-key under another host key;
#   confirms, successes, failures
#            a shell whose server sends, as fast as it can, answers to nothing this client asked:
#            open confirmations of a channel never opened, and successes or failures on the
#            shell's own channel;
#   adjusts, exits, ignores, debugs
#            the same with what carries nothing: window adjusts and exit statuses over and over
#            on the shell's channel, SSH_MSG_IGNORE and SSH_MSG_DEBUG.
#
#   hostile_ssh_client.py <gui.sock> <server port> <core pid> <first key fingerprint> <other key fingerprint>
#
# And the other side of it: with "paste", 16 MiB pasted into a real sshd's shell (the account
# Sshd::kUser, its password in QUARRIN_TEST_PASSWORD) arrive whole, held back while the shell is
# behind, and the session stays connected; given <MiB> and <KiB/s>, that many MiB pasted into a
# program that reads 64 KiB at a time at that pace (an editor or a REPL behind a slow link) arrive
# whole the same way, however long they take, adding no more than GROWTH_MIB to quarrin-core's peak.
#
#   hostile_ssh_client.py paste <gui.sock> <sshd port> <core pid> [<MiB> <KiB/s>]
#
# Prints one line per flood ("<name> peak <MiB> cpu <s> took <s>: <reason>") and "ok"; exits
# non-zero with what went wrong.
import json
import os
import re
import socket
import struct
import sys
import threading
import time

REQUEST, RESPONSE, EVENT, PTY_IN, PTY_OUT = 0x01, 0x02, 0x03, 0x10, 0x11
MIB = 1024 * 1024
PATIENCE = 90
PASSWORD = os.environ.get("QUARRIN_TEST_PASSWORD", "any")
# What the floods may add to the daemon's memory at its most (the benchmark measures a release
# build: under 200 MiB in all).
GROWTH_MIB = 64
# What a terminal answers to the server's 14 bytes of queries (hostile_ssh_server.py QUERIES):
# its primary and secondary device attributes and the graphic rendition.
QUERIES = b"\x1b[c\x1b[>c\x1bP$qm\x1b\\"
ANSWERS = b"\x1b[?62;22;52c\x1b[>41;380;0c\x1bP1$r0m\x1b\\"


def status_of(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise SystemExit("no %s for quarrin-core" % key)


def cpu_of(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class App:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.send_lock = threading.Lock()
        self.cond = threading.Condition()
        self.responses = {}
        self.states = {}      # session id -> [(state, message)]
        self.output = {}      # session id -> bytes seen (the last 64 KiB)
        self.on_output = {}   # session id -> callback
        self.next_id = 0
        self.closed = False
        threading.Thread(target=self.read_loop, daemon=True).start()

    def frame(self, ftype, session, payload):
        with self.send_lock:
            self.sock.sendall(struct.pack(">2sBBII", b"QN", ftype, 0, session, len(payload)) + payload)

    def read_exact(self, n):
        chunks, left = [], n
        while left:
            chunk = self.sock.recv(min(left, MIB))
            if not chunk:
                raise ConnectionError("the daemon closed the connection")
            chunks.append(chunk)
            left -= len(chunk)
        return b"".join(chunks)

    def read_loop(self):
        try:
            while True:
                _magic, ftype, _flags, session, length = struct.unpack(">2sBBII", self.read_exact(12))
                payload = self.read_exact(length)
                if ftype == RESPONSE:
                    message = json.loads(payload)
                    with self.cond:
                        self.responses[message.get("id")] = message
                        self.cond.notify_all()
                elif ftype == EVENT:
                    event = json.loads(payload)
                    if event["event"] == "session.state_changed":
                        p = event["payload"]
                        with self.cond:
                            self.states.setdefault(session, []).append((p["state"], p.get("message")))
                            self.cond.notify_all()
                elif ftype == PTY_OUT:
                    callback = self.on_output.get(session)
                    if callback:
                        callback(payload)
                    with self.cond:
                        self.output[session] = (self.output.get(session, b"") + payload)[-65536:]
                        self.cond.notify_all()
                elif ftype == REQUEST:
                    request = json.loads(payload)
                    result = {"accept": True} if request["method"] == "host_key.confirm" else {"password": PASSWORD}
                    body = {"jsonrpc": "2.0", "id": request["id"], "result": result}
                    threading.Thread(target=self.frame, args=(RESPONSE, 0, json.dumps(body).encode()),
                                     daemon=True).start()
        except (ConnectionError, OSError):
            with self.cond:
                self.closed = True
                self.cond.notify_all()

    def until(self, what, check, patience=PATIENCE):
        deadline = time.monotonic() + patience
        with self.cond:
            while not check():
                left = deadline - time.monotonic()
                if left <= 0 or self.closed:
                    raise SystemExit("timed out waiting for " + what)
                self.cond.wait(min(left, 0.5))

    def raw(self, method, params, patience=PATIENCE):
        with self.cond:
            self.next_id += 1
            rid = self.next_id
        self.frame(REQUEST, 0, json.dumps({"jsonrpc": "2.0", "id": rid, "method": method,
                                           "params": params}).encode())
        self.until("the answer to " + method, lambda: rid in self.responses, patience)
        with self.cond:
            return self.responses.pop(rid)

    def call(self, method, params):
        message = self.raw(method, params)
        if "error" in message:
            raise SystemExit("%s failed: %s" % (method, json.dumps(message["error"])))
        return message["result"]

    def open_session(self, port, user):
        """A host for the user on 127.0.0.1 at `port`, and a session connected to it."""
        host = self.call("hosts.create", {"name": "hostile " + user, "hostname": "127.0.0.1", "port": port,
                                          "username": user, "auth_type": "password", "keychain_ref": "kc-" + user})
        sid = self.call("sessions.open", {"host_id": host["id"]})["session_id"]
        self.until("session %d connected" % sid, lambda: any(s == "connected" for s, _ in self.states.get(sid, [])))
        return sid

    def ended(self, sid):
        for state, message in self.states.get(sid, []):
            if state in ("disconnected", "error"):
                return message or ""
        return None


def flood(app, core, name, sid, reason, work, baseline):
    cpu, started = cpu_of(core), time.monotonic()
    work()
    app.until(name + " ending its session", lambda: app.ended(sid) is not None)
    message = app.ended(sid)
    took, used = time.monotonic() - started, cpu_of(core) - cpu
    peak = status_of(core, "VmHWM")
    print("%-8s peak %6.1f MiB  cpu %5.1f s  took %5.1f s: %s" % (name, peak / MIB, used, took, message), flush=True)
    if not re.fullmatch(reason, message):
        raise SystemExit("%s: the session ended with %r, not %r" % (name, message, reason))
    if peak > baseline + GROWTH_MIB * MIB:
        raise SystemExit("%s: quarrin-core reached %.1f MiB from %.1f" % (name, peak / MIB, baseline / MIB))


def keys(app, core, port, baseline):
    sid = app.open_session(port, "deaf")
    app.until("the shell's greeting", lambda: b"deaf" in app.output.get(sid, b""))
    block = b"k" * MIB

    def send():
        # Blocks while the daemon reads nothing more of this client; goes on once it ended the
        # session (and drops what still comes for it).
        for _ in range(300):
            app.frame(PTY_IN, sid, block)

    sender = threading.Thread(target=send, daemon=True)
    flood(app, core, "keys", sid, r"the server stopped reading: \d+ MiB waited", sender.start, baseline)
    sender.join(PATIENCE)
    if sender.is_alive():
        raise SystemExit("keys: the daemon did not read this client again")


def answer_queries(app, sid):
    """Answers the terminal queries of the session's output as the window does, holding no more
    than a few MiB it could not send yet, until the session ends."""
    pending, lock = bytearray(), threading.Condition()

    def answer(chunk):
        n = chunk.count(QUERIES)
        with lock:
            if n and len(pending) < 8 * MIB:
                pending.extend(ANSWERS * n)
                lock.notify()

    def writer():
        while app.ended(sid) is None and not app.closed:
            with lock:
                if not pending:
                    lock.wait(0.2)
                    continue
                data = bytes(pending[:256 * 1024])
                del pending[:len(data)]
            app.frame(PTY_IN, sid, data)

    app.on_output[sid] = answer
    threading.Thread(target=writer, daemon=True).start()


def queries(app, core, port, baseline):
    sid = app.open_session(port, "queries")
    flood(app, core, "queries", sid, r"the server stopped reading: \d+ MiB waited", lambda: answer_queries(app, sid),
          baseline)


def globals_(app, core, port, baseline):
    sid = app.open_session(port, "globals")

    def run():
        # The command's own answer is an error: its connection ended under it.
        app.raw("sessions.exec_command", {"session_id": sid, "command": "globals 7000000 1", "mode": "exec",
                                          "timeout_sec": 120, "max_bytes": 65536}, patience=150)

    flood(app, core, "globals", sid, r"the server sent \d+ requests nobody asked for in \d+\.\d s", run, baseline)


def unasked(app, core, port, user, baseline):
    sid = app.open_session(port, user)
    flood(app, core, user, sid, r"the server sent \d+ requests nobody asked for in \d+\.\d s", lambda: None, baseline)


def rekey(app, core, port, first, other, baseline):
    # The user's shell re-keys a second after it opened. No command is run beside it: a request
    # that reaches the test server while its key exchange is out is answered from the thread that
    # must read the exchange, which then waits for itself until it gives the connection up.
    sid = app.open_session(port, "rekey")
    flood(app, core, "rekey", sid,
          re.escape("host key verification failed for 127.0.0.1:%d: the server changed its host key at a re-key, "
                    "from ssh-ed25519 %s to ssh-ed25519 %s" % (port, first, other)), lambda: None, baseline)


# Reads `total` bytes of its terminal, 64 KiB at a time with a pause after each that makes `rate`
# bytes a second, then prints how many it read and a mark; typed on one line into the shell.
SLOW_READER = (r"""stty raw -echo; python3 -c "exec('import os,time\nn=0\nwhile n<%s:\n c=0\n"""
               r""" while c<65536 and n+c<%s:\n  c+=len(os.read(0,65536))\n n+=c\n time.sleep(65536/(%s))\n"""
               r"""print(n)\nprint(chr(112)+\'as2ted\')')" """ "\n")


def paste(path, port, core, mib=16, rate=None):
    app = App(path)
    app.call("core.attach_application", {"key": os.environ["QUARRIN_TEST_APP_KEY"]})
    sid = app.open_session(port, "qtest")
    total = mib * MIB
    if rate is None:
        # Computed by the shell, so that the echo of the line holds neither the count nor the mark.
        app.frame(PTY_IN, sid, b"stty raw -echo; head -c $((%d*1048576)) | wc -c; echo pas$((1+1))ted\n" % mib)
    else:
        # The sizes as products, so that the echo of the line holds neither the count nor the mark.
        size = "%d*1048576" % mib
        app.frame(PTY_IN, sid, (SLOW_READER % (size, size, "%d*1024" % rate)).encode())
    time.sleep(0.5)  # the shell is reading its line; the rest goes to the reader
    baseline = status_of(core, "VmHWM")
    started = time.monotonic()
    block = b"p" * (256 * 1024)  # the window's frames
    for _ in range(total // len(block)):
        app.frame(PTY_IN, sid, block)
    patience = PATIENCE + (total / (rate * 1024) if rate else 0)
    app.until("the paste counted", lambda: b"pas2ted" in app.output.get(sid, b"") or app.ended(sid) is not None,
              patience)
    seen = app.output.get(sid, b"")
    peak = status_of(core, "VmHWM")
    print("paste    %d MiB%s in %.1f s, peak %.1f MiB" % (mib, " at %d KiB/s" % rate if rate else "",
                                                         time.monotonic() - started, peak / MIB))
    if app.ended(sid) is not None:
        raise SystemExit("the session ended: %r" % app.ended(sid))
    if str(total).encode() not in seen:
        raise SystemExit("the shell counted something else: %r" % seen[-200:])
    if peak > baseline + GROWTH_MIB * MIB:
        raise SystemExit("quarrin-core reached %.1f MiB from %.1f" % (peak / MIB, baseline / MIB))
    print("ok")


def main():
    if sys.argv[1] == "paste":
        return paste(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), *[int(a) for a in sys.argv[5:7]])
    path, port, core, first, other = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
    app = App(path)
    app.call("core.attach_application", {"key": os.environ["QUARRIN_TEST_APP_KEY"]})
    # A session opened and used first: what a flood adds is measured from there.
    sid = app.open_session(port, "warm")
    app.until("the shell's greeting", lambda: b"deaf" in app.output.get(sid, b""))
    baseline = status_of(core, "VmHWM")
    print("before   peak %6.1f MiB" % (baseline / MIB), flush=True)
    keys(app, core, port, baseline)
    queries(app, core, port, baseline)
    globals_(app, core, port, baseline)
    for user in ("confirms", "successes", "failures", "adjusts", "exits", "ignores", "debugs"):
        unasked(app, core, port, user, baseline)
    rekey(app, core, port, first, other, baseline)
    print("ok")


if __name__ == "__main__":
    main()

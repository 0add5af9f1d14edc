#!/usr/bin/env python3
# An application written from the wire format alone, opening SSH terminal sessions through the
# daemon: it answers the daemon's reverse requests (host-key confirmation, keyring fetches) as
# the operator would, follows session.state_changed events, types into the terminal with PTY
# input frames, reads PTY output frames, resizes. Exits non-zero with the failed check on standard
# error; prints "ok" when all hold.
#
#   session_client.py <gui.sock> <target port> <jump port> <fresh port> <target fp> <jump fp> <fresh fp>
#
# The target sshd listens on 127.0.0.2, the jump sshd and the fresh one on 127.0.0.1; the user is
# qtest, whose password for this run is in QUARRIN_TEST_PASSWORD. Fingerprints are OpenSSH's
# SHA256 forms of the host keys.
import json
import os
import socket
import struct
import sys
import time

REQUEST, RESPONSE, EVENT, PTY_IN, PTY_OUT, PTY_RESIZE = 0x01, 0x02, 0x03, 0x10, 0x11, 0x12
USER, PASSWORD = "qtest", os.environ["QUARRIN_TEST_PASSWORD"]
PATIENCE = 60


class App:
    def __init__(self, path, fingerprints):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(PATIENCE)
        self.sock.connect(path)
        self.next_id = 0
        self.fingerprints = fingerprints  # (host, port) -> expected fingerprint
        self.secrets = {}                 # keychain ref -> secret record
        self.accept_keys = True
        self.asked_keys = []              # host_key.confirm params, in order
        self.fetched = []                 # keychain refs asked for, in order
        self.asked = []                   # the "ask" objects of password questions, in order
        self.ask_answers = []             # what the person answers them (None: refuses)
        self.states = {}                  # session id -> list of states seen
        self.output = {}                  # session id -> bytearray received

    def frame(self, ftype, session, payload):
        self.sock.sendall(struct.pack(">2sBBII", b"QN", ftype, 0, session, len(payload)) + payload)

    def read_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise SystemExit("daemon closed the connection")
            data += chunk
        return data

    # Reads one frame and handles whatever it is; returns the response message if it was one.
    def pump(self):
        magic, ftype, _flags, session, length = struct.unpack(">2sBBII", self.read_exact(12))
        assert magic == b"QN", magic
        payload = self.read_exact(length)
        if ftype == RESPONSE:
            return json.loads(payload)
        if ftype == PTY_OUT:
            self.output.setdefault(session, bytearray()).extend(payload)  # in place: output can be megabytes
        elif ftype == EVENT:
            event = json.loads(payload)
            if event["event"] == "session.state_changed":
                p = event["payload"]
                assert p["session_id"] == session, event
                self.states.setdefault(session, []).append(p["state"])
            self.on_event(session, event)
        elif ftype == REQUEST:
            self.answer_reverse(json.loads(payload))
        return None

    def on_event(self, session, event):
        """Every event after the above; for clients that follow more."""

    def answer_reverse(self, request):
        method, params = request["method"], request.get("params") or {}
        if method == "host_key.confirm":
            self.asked_keys.append(params)
            expected = self.fingerprints.get((params["host"], params["port"]))
            assert expected is not None, ("unexpected host key question", params)
            assert params["fingerprint"] == expected, (params, expected)
            assert params["key_type"] == "ssh-ed25519", params
            result = {"accept": self.accept_keys}
        elif method == "keychain.fetch" and "ask" in params:
            # A password question for the person: answered from the test's list, in turn.
            self.fetched.append(params["ref_id"])
            self.asked.append(params["ask"])
            answer = self.ask_answers.pop(0) if self.ask_answers else None
            if answer is None:
                body = {"jsonrpc": "2.0", "id": request["id"],
                        "error": {"code": -32000, "message": "The password question was refused"}}
                self.frame(RESPONSE, 0, json.dumps(body).encode())
                return
            result = {"password": answer}
        elif method == "keychain.fetch":
            self.fetched.append(params["ref_id"])
            if params["ref_id"] not in self.secrets:
                body = {"jsonrpc": "2.0", "id": request["id"],
                        "error": {"code": -32000, "message": "no such keyring item"}}
                self.frame(RESPONSE, 0, json.dumps(body).encode())
                return
            result = self.secrets[params["ref_id"]]
        else:
            raise SystemExit("unexpected reverse request " + method)
        body = {"jsonrpc": "2.0", "id": request["id"], "result": result}
        self.frame(RESPONSE, 0, json.dumps(body).encode())

    def raw(self, method, params=None):
        self.next_id += 1
        request = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        if params is not None:
            request["params"] = params
        self.frame(REQUEST, 0, json.dumps(request).encode())
        while True:
            message = self.pump()
            if message is not None and message.get("id") == self.next_id:
                return message

    def call(self, method, params=None):
        message = self.raw(method, params)
        assert "error" not in message, (method, message)
        return message["result"]

    # Proves this client is the application with the key the test handed the daemon (kept in this
    # process's environment as QUARRIN_TEST_APP_KEY): approvals go to the application alone.
    def attach_application(self):
        self.call("core.attach_application", {"key": os.environ["QUARRIN_TEST_APP_KEY"]})

    def fails(self, method, params, name, text=None):
        message = self.raw(method, params)
        assert "error" in message, (method, message)
        error = message["error"]
        assert error["data"]["error_code"] == name, (method, error)
        if text is not None:
            assert text in error["message"], (method, error, text)
        return error

    def until(self, what, check):
        deadline = time.monotonic() + PATIENCE
        while not check():
            if time.monotonic() > deadline:
                raise SystemExit("timed out waiting for " + what)
            self.pump()

    def type(self, session, text):
        self.frame(PTY_IN, session, text.encode())

    def resize(self, session, cols, rows):
        self.frame(PTY_RESIZE, session, struct.pack(">HH", cols, rows))

    def expect_output(self, session, needle):
        self.until(repr(needle) + " in the output of session %d" % session,
                   lambda: needle.encode() in self.output.get(session, b""))


def host(name, port, address, ref, jump=None):
    record = {"name": name, "hostname": address, "port": port, "username": USER,
              "auth_type": "password", "keychain_ref": ref}
    if jump:
        record["jump_host_id"] = jump
    return record


def work_in(app, session):
    # Typed input comes back as output; a computed value proves the shell ran it.
    app.type(session, "echo qn-$((40+2))\n")
    app.expect_output(session, "qn-42")
    app.resize(session, 132, 43)
    app.type(session, "stty size\n")
    app.expect_output(session, "43 132")


def main():
    sock, target_port, jump_port, fresh_port, target_fp, jump_fp, fresh_fp = sys.argv[1:8]
    target_port, jump_port, fresh_port = int(target_port), int(jump_port), int(fresh_port)
    app = App(sock, {("127.0.0.2", target_port): target_fp, ("127.0.0.1", jump_port): jump_fp,
                     ("127.0.0.1", fresh_port): fresh_fp})

    # ---- a saved host, opened in the background ----------------------------------------------
    target = app.call("hosts.create", host("target", target_port, "127.0.0.2", "kc-target"))
    app.secrets["kc-target"] = {"password": PASSWORD}
    info = app.call("sessions.open", {"host_id": target["id"], "cols": 100, "rows": 30, "async_connect": True})
    sid = info["session_id"]
    assert info["state"] == "connecting" and info["host_id"] == target["id"], info
    app.until("session %d connected" % sid, lambda: "connected" in app.states.get(sid, []))
    assert app.fetched == ["kc-target"], app.fetched
    assert [(q["host"], q["port"], q["changed"]) for q in app.asked_keys] == [("127.0.0.2", target_port, False)]
    work_in(app, sid)
    listed = app.call("sessions.list")
    assert [(s["session_id"], s["state"], s["host_addr"]) for s in listed] == \
        [(sid, "connected", "%s@127.0.0.2:%d" % (USER, target_port))], listed
    shown = app.call("sessions.read_terminal", {"session_id": sid, "lines": 50})
    assert "qn-42" in shown["content"] and "\x1b" not in shown["content"], shown
    sent = app.call("sessions.broadcast", {"session_ids": [sid, 999], "command": "echo bc-$((6*7))"})
    assert sent["sent"] == [sid] and [f["session_id"] for f in sent["failed"]] == [999], sent
    app.expect_output(sid, "bc-42")
    ran = app.call("sessions.exec_command", {"session_id": sid, "command": "echo out; echo err >&2; exit 3"})
    assert (ran["stdout"], ran["stderr"], ran["exit_code"]) == ("out\n", "err\n", 3), ran
    # A command typed into the terminal waits for the human to pause (500 ms after the last keystroke).
    pty_command = {"session_id": sid, "command": "echo pty-$((2+3))", "mode": "pty"}
    app.call("sessions.broadcast", {"session_ids": [sid], "command": " ", "auto_enter": False})  # answered once written
    app.fails("sessions.exec_command", pty_command, "session_busy", "human user is actively typing in PTY")
    app.type(sid, "\x15")  # erase the pending line
    time.sleep(0.6)
    typed = app.call("sessions.exec_command", pty_command)
    assert "pty-5" in typed["stdout"] and typed["exit_code"] == 0, typed
    assert app.call("sessions.send_signal", {"session_id": sid, "signal": "SIGINT"}) == \
        {"ok": True, "session_id": sid, "signal": "SIGINT"}
    assert app.call("sessions.close", {"session_id": sid}) == {"closed": True, "session_id": sid}
    assert app.call("sessions.list") == []
    app.fails("sessions.close", {"session_id": sid}, "session_not_found", "session %d not found" % sid)

    # ---- the same host again, opened synchronously: the recorded key is not asked again ------
    app.asked_keys.clear()
    info = app.call("sessions.open", {"host_id": target["id"]})
    assert info["state"] == "connected" and not info["is_ephemeral"], info
    assert app.asked_keys == [], app.asked_keys
    work_in(app, info["session_id"])
    app.call("sessions.close", {"session_id": info["session_id"]})

    # ---- through a saved jump host -----------------------------------------------------------
    jump = app.call("hosts.create", host("bastion", jump_port, "127.0.0.1", "kc-jump"))
    app.secrets["kc-jump"] = {"password": PASSWORD}
    behind = app.call("hosts.create", host("behind", target_port, "127.0.0.2", "kc-target", jump["id"]))
    app.fetched.clear()
    info = app.call("sessions.open", {"host_id": behind["id"], "cols": 80, "rows": 24})
    assert info["state"] == "connected" and info["host_id"] == behind["id"], info
    assert app.fetched == ["kc-jump", "kc-target"], app.fetched
    assert [(q["host"], q["port"]) for q in app.asked_keys] == [("127.0.0.1", jump_port)], app.asked_keys
    work_in(app, info["session_id"])
    app.call("sessions.close", {"session_id": info["session_id"]})

    # ---- unsaved target with an inline password: nothing is fetched -------------------------
    app.fetched.clear()
    target_spec = {"hostname": "127.0.0.2", "port": target_port, "username": USER, "auth_type": "password"}
    info = app.call("sessions.open_ephemeral", {"target": target_spec, "secret": {"password": PASSWORD},
                                                "cols": 90, "rows": 20})
    eid = info["session_id"]
    assert info["state"] == "connected" and info["host_id"].startswith("__ephemeral_ssh_"), info
    assert info["is_ephemeral"] and info["external_badge"] == "Loopback Bastion", info
    assert app.fetched == [], app.fetched
    work_in(app, eid)
    # The unsaved host never reaches the store.
    assert all(not h["id"].startswith("__ephemeral_") for h in app.call("hosts.list"))
    app.call("sessions.close", {"session_id": eid})

    # ---- unsaved target behind the saved jump host, opened in the background ------------------
    info = app.call("sessions.open_ephemeral", {"target": target_spec, "jump_host_id": " %s " % jump["id"],
                                                "secret": {"password": PASSWORD}, "async_connect": True})
    eid = info["session_id"]
    app.until("ephemeral session %d connected" % eid, lambda: "connected" in app.states.get(eid, []))
    assert app.fetched == ["kc-jump"], app.fetched
    work_in(app, eid)
    app.call("sessions.close", {"session_id": eid})

    # ---- unsaved target with nothing but user, host and port: no agent and no keys here, so the
    # password is asked of the person, and asked again after a wrong one -------------------------
    app.fetched.clear()
    bare = dict(target_spec, auth_type="agent")
    app.ask_answers = ["wrong", PASSWORD]
    info = app.call("sessions.open_ephemeral", {"target": bare, "async_connect": True})
    eid = info["session_id"]
    app.until("asked session %d connected" % eid, lambda: "connected" in app.states.get(eid, []))
    assert [(a["purpose"], a["host"], a["port"], a["username"], a["attempt"], a["retry"]) for a in app.asked] == \
        [("password", "127.0.0.2", target_port, USER, 1, False),
         ("password", "127.0.0.2", target_port, USER, 2, True)], app.asked
    assert len(set(app.fetched)) == 2 and all(r.startswith("ask:") for r in app.fetched), app.fetched
    work_in(app, eid)
    app.call("sessions.close", {"session_id": eid})
    # A question the person refuses: a sentence saying what was tried and why it stopped.
    app.ask_answers = [None]
    app.fails("sessions.open_ephemeral", {"target": bare}, "auth_failed",
              "no ssh-agent identity or key in ~/.ssh was accepted for %s@127.0.0.2, and no password was given: "
              "The password question was refused" % USER)

    # ---- failures ------------------------------------------------------------------------------
    app.fails("sessions.open", {"host_id": "no-such-host"}, "host_not_found")
    rdp = app.call("hosts.create", {"name": "desk", "hostname": "127.0.0.1", "port": 3389, "username": "u", "auth_type": "password",
                                       "protocol": "rdp"})
    app.fails("sessions.open", {"host_id": rdp["id"]}, "invalid_params",
              "cannot open terminal session on RDP host '%s'; use 'rdp.tunnel_open' instead" % rdp["id"])
    app.fails("sessions.open_ephemeral", {"target": dict(target_spec, hostname="-oProxyCommand=x")},
              "invalid_params", "unsafe or malformed host '-oProxyCommand=x'")
    app.fails("sessions.open_ephemeral", {"target": target_spec, "secret": {"password": "wrong"}}, "auth_failed")
    # A keyring item the application does not have: the login cannot go on.
    stranger = app.call("hosts.create", host("stranger", target_port, "127.0.0.2", "kc-missing"))
    app.fails("sessions.open", {"host_id": stranger["id"]}, "keychain_unavailable")
    # A server the operator refuses: no credential is asked for.
    app.accept_keys = False
    app.fetched.clear()
    fresh = app.call("hosts.create", host("fresh", fresh_port, "127.0.0.1", "kc-target"))
    app.fails("sessions.open", {"host_id": fresh["id"]}, "ssh_connect_failed",
              "host key verification failed for 127.0.0.1:%d" % fresh_port)
    assert app.fetched == [], app.fetched
    assert app.call("sessions.list") == []
    print("ok")


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        raise SystemExit("check failed: %r" % (e,))

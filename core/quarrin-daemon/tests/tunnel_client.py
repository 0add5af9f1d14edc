#!/usr/bin/env python3
# An application written from the wire format alone, running port forwards and RDP tunnels
# through the daemon: it saves hosts and rules, starts and stops them, follows
# port_forward.status_changed events while traffic flows, and opens RDP tunnels for a saved and an
# unsaved target behind a saved jump host. Exits non-zero with the failed check on standard
# error; prints "ok" when all hold.
#
#   tunnel_client.py first <gui.sock> <sshd port> <client key> <http port> <echo port> <bind port> <socks port>
#   tunnel_client.py restart <gui.sock> <bind port> <http port>
#
# The first run leaves one local rule marked auto_start behind; the second, against a restarted
# daemon, finds it running without having started it.
import json
import socket
import struct
import sys
import time
import urllib.request

REQUEST, RESPONSE, EVENT = 0x01, 0x02, 0x03
PATIENCE = 60


class App:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(PATIENCE)
        self.sock.connect(path)
        self.next_id = 0
        self.statuses = []  # payloads of port_forward.status_changed, in order

    def frame(self, ftype, payload):
        self.sock.sendall(struct.pack(">2sBBII", b"QN", ftype, 0, 0, len(payload)) + payload)

    def read_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise SystemExit("daemon closed the connection")
            data += chunk
        return data

    def pump(self):
        magic, ftype, _flags, _session, length = struct.unpack(">2sBBII", self.read_exact(12))
        assert magic == b"QN", magic
        payload = self.read_exact(length)
        if ftype == RESPONSE:
            return json.loads(payload)
        if ftype == EVENT:
            event = json.loads(payload)
            if event["event"] == "port_forward.status_changed":
                self.statuses.append(event["payload"])
        elif ftype == REQUEST:
            request = json.loads(payload)
            assert request["method"] == "host_key.confirm", request
            body = {"jsonrpc": "2.0", "id": request["id"], "result": {"accept": True}}
            self.frame(RESPONSE, json.dumps(body).encode())
        return None

    def call(self, method, params=None):
        self.next_id += 1
        request = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        if params is not None:
            request["params"] = params
        self.frame(REQUEST, json.dumps(request).encode())
        while True:
            message = self.pump()
            if message is not None and message.get("id") == self.next_id:
                assert "error" not in message, (method, message)
                return message["result"]

    # Reads frames for `seconds`, answering what comes.
    def listen(self, seconds):
        self.sock.settimeout(0.1)
        deadline = time.monotonic() + seconds
        try:
            while time.monotonic() < deadline:
                try:
                    self.pump()
                except socket.timeout:
                    pass
        finally:
            self.sock.settimeout(PATIENCE)

    def until(self, what, check):
        deadline = time.monotonic() + PATIENCE
        while not check():
            if time.monotonic() > deadline:
                raise SystemExit("timed out waiting for " + what)
            self.listen(0.2)


def fetch(port):
    with urllib.request.urlopen("http://127.0.0.1:%d/payload.txt" % port, timeout=PATIENCE) as r:
        return r.read()


def echo(port, message):
    with socket.create_connection(("127.0.0.1", port), timeout=PATIENCE) as s:
        s.sendall(message)
        s.shutdown(socket.SHUT_WR)
        got = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return got
            got += chunk


def first(app, sshd_port, key, http_port, echo_port, bind_port, socks_port):
    bastion = app.call("hosts.create", {"name": "bastion", "hostname": "127.0.0.1", "port": sshd_port,
                                        "username": "qtest", "auth_type": "key_file", "key_path": key})
    rule = {"id": "web", "host_id": bastion["id"], "name": "web", "kind": "local", "bind_addr": "127.0.0.1",
            "bind_port": bind_port, "target_host": "127.0.0.1", "target_port": http_port, "auto_start": True}
    app.call("port_forwards.upsert", rule)
    status = app.call("port_forwards.start", {"id": "web"})
    assert status["state"] == "active" and status["bound_port"] == bind_port, status
    payload = fetch(bind_port)
    assert len(payload) > 0, payload

    # Traffic shows in the events while it flows...
    app.until("traffic in the status events", lambda: any(s["id"] == "web" and s["bytes_rx"] >= len(payload)
                                                          for s in app.statuses))
    # ... and the events stop when it does.
    app.listen(1.0)
    seen = len(app.statuses)
    app.listen(1.5)
    assert len(app.statuses) == seen, app.statuses[seen:]

    listed = app.call("port_forwards.status")
    assert [(s["id"], s["state"]) for s in listed] == [("web", "active")], listed
    assert app.call("port_forwards.status", {"host_id": "elsewhere"}) == []

    socks = dict(rule, id="socks", kind="dynamic", bind_port=socks_port, target_host=None, target_port=None,
                 auto_start=False)
    app.call("port_forwards.upsert", socks)
    assert app.call("port_forwards.start", {"id": "socks"})["state"] == "active"
    stopped = app.call("port_forwards.stop", {"id": "socks"})
    assert (stopped["state"], stopped["host_id"]) == ("stopped", bastion["id"]), stopped
    assert app.call("port_forwards.stop_all") == {"ok": True}
    assert app.call("port_forwards.status") == []
    app.until("the stopped status event", lambda: any(s["id"] == "web" and s["state"] == "stopped"
                                                      for s in app.statuses))

    # ---- RDP behind the saved jump host ----------------------------------------------------------
    desktop = app.call("hosts.create", {"name": "desktop", "hostname": "127.0.0.1", "port": echo_port,
                                        "username": "rdpuser", "auth_type": "password", "protocol": "rdp",
                                        "jump_host_id": bastion["id"]})
    tunnel = app.call("rdp.tunnel_open", {"host_id": desktop["id"]})
    assert tunnel["tunnel_id"].startswith("rdp-ssh-") and not tunnel["direct"], tunnel
    assert tunnel["route_summary"] == "via bastion -> 127.0.0.1:%d" % echo_port, tunnel
    assert echo(tunnel["connect_port"], b"rdp bytes") == b"rdp bytes"
    listed = app.call("rdp.tunnels_list")
    assert [t["tunnel_id"] for t in listed] == [tunnel["tunnel_id"]], listed
    assert app.call("rdp.tunnels_list", {"host_id": "elsewhere"}) == []
    assert app.call("rdp.tunnel_close", {"tunnel_id": tunnel["tunnel_id"]}) == \
        {"closed": True, "tunnel_id": tunnel["tunnel_id"]}
    assert app.call("rdp.tunnels_list") == []

    unsaved = app.call("rdp.tunnel_open_ephemeral", {
        "target": {"hostname": "127.0.0.1", "port": echo_port, "username": "someone", "protocol": "rdp"},
        "jump_host_id": bastion["id"], "secret": {"password": "rdp-Secret-7"}})
    assert unsaved["host_id"].startswith("__ephemeral_rdp_") and not unsaved["direct"], unsaved
    assert echo(unsaved["connect_port"], b"unsaved") == b"unsaved"
    assert app.call("rdp.tunnel_close", {"tunnel_id": unsaved["tunnel_id"]})["closed"] is True

    # Left for the restart: the auto_start rule, stopped now.
    app.call("core.shutdown")


def restart(app, bind_port, http_port):
    app.until("the auto_start rule running", lambda: [s["state"] for s in app.call("port_forwards.status")] == ["active"])
    assert len(fetch(bind_port)) > 0


def main():
    phase, sock = sys.argv[1], sys.argv[2]
    numbers = [int(a) if a.isdigit() else a for a in sys.argv[3:]]
    app = App(sock)
    if phase == "first":
        first(app, *numbers)
    else:
        restart(app, *numbers)
    print("ok")


main()

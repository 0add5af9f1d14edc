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
import select
import socket
import struct
import sys
import time
import urllib.request

from gui_client import REQUEST, RESPONSE, Client

EVENT = 0x03
PATIENCE = 60


# The shared client, which also takes the daemon's events and answers its host-key questions.
class App(Client):
    def __init__(self, path):
        super().__init__(path)
        self.statuses = []  # payloads of port_forward.status_changed, in order

    def take(self):
        ftype, payload = self.read_frame()
        if ftype == RESPONSE:
            return json.loads(payload)
        if ftype == EVENT:
            event = json.loads(payload)
            if event["event"] == "port_forward.status_changed":
                self.statuses.append(event["payload"])
        elif ftype == REQUEST:
            request = json.loads(payload)
            assert request["method"] == "host_key.confirm", request
            body = json.dumps({"jsonrpc": "2.0", "id": request["id"], "result": {"accept": True}}).encode()
            self.sock.sendall(struct.pack(">2sBBII", b"QN", RESPONSE, 0, 0, len(body)) + body)
        return None

    def answer(self, request_id):
        while True:
            message = self.take()
            if message is not None and message.get("id") == request_id:
                return message

    # Reads whole frames for `seconds`, answering what comes.
    def listen(self, seconds):
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            readable, _, _ = select.select([self.sock], [], [], left)
            if readable:
                self.take()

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

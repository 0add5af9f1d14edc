#!/usr/bin/env python3
# An application written from the wire format alone, reaching peer machines through the daemon:
# quick connects to a stand-in Brisle machine (a terminal whose echo comes back, refused
# passcodes), one pooled link for concurrent quick connects, the tunnel probe's RDP guidance,
# the hub methods, an SSH host behind a peer proxy with a port forward carrying curl, a 50 MB
# download through a peer session checked with b3sum, a faulty peer leaving no temporary file,
# and AI commands over mcp.sock on peer terminals in bash and fish. Exits non-zero with the
# failed check on standard error; prints "ok" when all hold.
#
#   peer_client.py <gui.sock> <mcp.sock> <peer addr> <peer device> <faulty addr> <faulty device>
#                  <sshd port> <client key> <http port> <bind port> <downloads dir> <peer's big.bin>
#                  <hub import link> <a link of a hub nobody answers for> <device behind the hub>
#
# The machine behind the hub publishes the one-time code AB12CD34 with the passcode as password.
#
# Both peers take the passcode pass1234 and serve their own folder as the home folder.
import hashlib
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time

os.environ.setdefault("QUARRIN_TEST_PASSWORD", "")  # read by the session client; no password is used here
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "quarrin-base", "tests",
                                "support"))
import packaged_programs  # noqa: E402
from session_client import PTY_IN, REQUEST, RESPONSE, App as SessionApp  # noqa: E402

PASSCODE = "pass1234"
PATIENCE = 60


class App(SessionApp):
    def __init__(self, path):
        super().__init__(path, {})

    # Host keys are accepted (the SSH host's key is checked by the session tests); keyring
    # fetches are answered from `secrets`.
    def answer_reverse(self, request):
        if request["method"] == "host_key.confirm":
            body = {"jsonrpc": "2.0", "id": request["id"], "result": {"accept": True}}
            self.frame(RESPONSE, 0, json.dumps(body).encode())
            return
        if request["method"] == "approval.request":  # the operator approves once
            params = request["params"]
            self.__dict__.setdefault("approvals", []).append(params)
            result = {"request_id": params["request_id"], "approved": True, "scope": "once", "touch_id_verified": False}
            body = {"jsonrpc": "2.0", "id": request["id"], "result": result}
            self.frame(RESPONSE, 0, json.dumps(body).encode())
            return
        super().answer_reverse(request)

    def send(self, method, params):
        self.next_id += 1
        request = {"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params}
        self.frame(REQUEST, 0, json.dumps(request).encode())
        return self.next_id

    def wait(self, request_id):
        kept = self.__dict__.setdefault("answers", {})
        while request_id not in kept:
            message = self.pump()
            if message is not None:
                kept[message.get("id")] = message
        return kept.pop(request_id)

    def type(self, session, text):
        self.frame(PTY_IN, session, text.encode())

    def until_output(self, session, needle):
        deadline = time.monotonic() + PATIENCE
        self.sock.settimeout(1)
        try:
            while needle.encode() not in self.output.get(session, b""):
                if time.monotonic() > deadline:
                    raise SystemExit("no %r in the output of session %d: %r" %
                                     (needle, session, bytes(self.output.get(session, b""))[-400:]))
                try:
                    self.pump()
                except socket.timeout:
                    pass
        finally:
            self.sock.settimeout(PATIENCE)


def step(name):
    print("step: " + name, file=sys.stderr, flush=True)


def check(condition, what):
    if not condition:
        raise SystemExit("check failed: " + what)


def b3(path):
    packaged_programs.check("b3sum")
    return subprocess.run(["b3sum", "--no-names", path], check=True, capture_output=True, text=True).stdout.strip()


class Mcp:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(PATIENCE)
        self.sock.connect(path)
        self.stream = self.sock.makefile("rwb")
        self.next_id = 0
        init = self.call("initialize", {"protocolVersion": "2025-03-26", "capabilities": {},
                                        "clientInfo": {"name": "peer-agent", "version": "1"}})
        check("protocolVersion" in init.get("result", {}), repr(init))

    def call(self, method, params):
        self.next_id += 1
        self.stream.write((json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": method,
                                       "params": params}) + "\n").encode())
        self.stream.flush()
        return json.loads(self.stream.readline())

    def exec_command(self, session, command):
        answer = self.call("tools/call", {"name": "exec_command",
                                          "arguments": {"session_id": session, "command": command, "mode": "pty",
                                                        "timeout_sec": 30}})
        if "error" in answer:  # a refusal of the gateway
            return {"isError": True, "content": [{"text": json.dumps(answer["error"], ensure_ascii=False)}]}, None
        result = answer["result"]
        return result, json.loads(result["content"][0]["text"]) if not result.get("isError") else None


# An agent's command over mcp.sock, while the application answers the operator's questions.
def pump_while(app, busy, typing_into=None, deadline=None, why=""):
    """Pumps the application's socket while busy(); with `typing_into`, types a space into that
    session every 0.1 s meanwhile."""
    last_key = 0.0
    app.sock.settimeout(0.1)
    try:
        while busy():
            if deadline is not None and time.monotonic() > deadline:
                raise SystemExit(why)
            if typing_into is not None and time.monotonic() - last_key >= 0.1:
                app.type(typing_into, " ")
                last_key = time.monotonic()
            try:
                app.pump()
            except socket.timeout:
                pass
    finally:
        app.sock.settimeout(PATIENCE)


def agent_runs(app, mcp, session, command, typing=False):
    """The agent's command, the application's socket pumped meanwhile; with `typing`, the operator
    keeps typing a space every 0.1 s until the agent has its answer (one keystroke before the call
    could be older than the daemon's typing window by the time the call arrived, on a loaded
    machine)."""
    box = {}
    worker = threading.Thread(target=lambda: box.update(outcome=mcp.exec_command(session, command)))
    typing_into = session if typing else None
    if typing:
        # The call goes in only once the daemon has taken a keystroke (its echo is back): the two
        # sockets are read apart, and a slow daemon (a sanitizer's) could take the call first.
        seen = len(app.output.get(session, b""))
        pump_while(app, lambda: len(app.output.get(session, b"")) == seen, typing_into,
                   time.monotonic() + PATIENCE, "the keystrokes before the agent's call were never echoed")
    worker.start()
    pump_while(app, worker.is_alive, typing_into)
    return box["outcome"]


def main():
    (gui, mcp_path, peer_addr, peer_device, faulty_addr, faulty_device, sshd_port, client_key, http_port,
     bind_port, downloads, big, hub_uri, dead_uri, hubbed_device) = sys.argv[1:]
    sshd_port, http_port, bind_port = int(sshd_port), int(http_port), int(bind_port)
    app = App(gui)
    app.attach_application()

    # ---- quick connects ----------------------------------------------------------------------
    device = {"target_kind": "device_id", "device_id": peer_device, "direct_addr": peer_addr}
    info = app.call("brisle.quick_connect", dict(device, passcode=PASSCODE, cols=100, rows=30))
    check(info["state"] == "connected" and info["protocol"] == "brisle", repr(info))
    check(info["host_id"].startswith("__ephemeral_brisle_") and info["is_ephemeral"], repr(info))
    check(info["host_addr"] == peer_device[:3] + " " + peer_device[3:6] + " " + peer_device[6:], repr(info))
    check(info["external_badge"].startswith("Brisle P2P"), repr(info))
    terminal = info["session_id"]
    app.type(terminal, "echo peer-$((6*7))\n")
    app.until_output(terminal, "peer-42")

    # Without a hub the direct address alone is dialled (the built-in hub has no key in this build).
    wrong = app.fails("brisle.quick_connect", dict(device, passcode="wrong-pass", hub_node_id="direct"), "auth_failed")
    check(wrong["message"] == "SSH authentication failed: SPAKE2 password verification failed (incorrect code or passcode)",
          repr(wrong))
    # The built-in hub chosen, but without its key in this build: a device with a direct address
    # is dialled there alone; one without, or a one-time code, has no way through, and the error
    # says so as a hub error, not as a failed login.
    wrong = app.fails("brisle.quick_connect", dict(device, passcode="wrong-pass"), "auth_failed")
    check("SPAKE2" in wrong["message"], repr(wrong))
    hubless = ("proxy connection failed: the built-in Sorvane hub is not configured in this build (it has no server "
               "key): import a self-hosted Sorvane node in Settings > Sorvane (a sorvane://node/import link), or "
               "connect by a direct address")
    # (A device nobody has a pooled link to: the one above is reached through its link.)
    stranger = next(d for d in ("987654321", "876543219") if d not in (peer_device, faulty_device, hubbed_device))
    for target in ({"target_kind": "device_id", "device_id": stranger},
                   {"target_kind": "ephemeral_code", "code": "AB12CD34"}):
        lost = app.fails("brisle.quick_connect", dict(target, passcode=PASSCODE), "proxy_failed")
        check(lost["message"] == hubless, repr(lost))
    short = app.fails("brisle.quick_connect", {"target_kind": "ephemeral_code", "code": "AB12CD34", "passcode": "abc"},
                      "auth_failed")
    check(short["message"] == "The temporary access password must be 4-64 visible characters", repr(short))
    # The daemon answers in the language the application names, and in English again when told so.
    app.call("core.set_language", {"language": "zh-Hans"})
    short = app.fails("brisle.quick_connect", {"target_kind": "ephemeral_code", "code": "AB12CD34", "passcode": "abc"},
                      "auth_failed")
    check(short["message"] == "临时访问密码须为 4-64 位可见字符", repr(short))
    app.fails("core.set_language", {"language": "zh-hans"}, "invalid_params", 'language must be "en" or "zh-Hans"')

    # Two quick connects at once share the pooled link of the first.
    first = app.send("brisle.quick_connect", dict(device, passcode=PASSCODE, action="probe_tunnel"))
    second = app.send("brisle.quick_connect", dict(device, passcode=PASSCODE, action="PROBE_TUNNEL"))
    for reply in (app.wait(first), app.wait(second)):
        check(reply.get("result", {}).get("ok") is True, repr(reply))
        check(reply["result"]["peer_device_id"] == peer_device, repr(reply))
    pooled = app.call("brisle.pool_list")
    check(len(pooled) == 1 and pooled[0]["peer_device_id"] == peer_device, repr(pooled))
    check(pooled[0]["active_streams"] >= 1, repr(pooled))  # the terminal holds a stream

    # A refused RDP port gets the guidance for the peer's system.
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    closed.close()
    refused = app.fails("brisle.quick_connect", dict(device, passcode=PASSCODE, action="probe_tunnel",
                                                     target_port=3389), "rdp_port_refused")
    check(refused["message"].startswith("目标 Linux 主机 127.0.0.1:3389 拒绝了 RDP 连接：请确认被控端 xrdp / 远程桌面服务已启动，"
                                        "或在 Brisle 中打开原生桌面控制。"), repr(refused))
    app.fails("brisle.quick_connect", dict(device, passcode=PASSCODE, action="probe"), "invalid_params",
              "unsupported brisle.quick_connect action 'probe'; expected 'pty' or 'probe_tunnel'")

    step("hub methods")
    # ---- hub methods -------------------------------------------------------------------------
    started = time.monotonic()
    direct = app.call("sorvane.probe", {"node_id": "direct"})
    check(time.monotonic() - started < 1 and direct["reachable"] is False and direct["node_name"] == "仅直连", repr(direct))
    check(direct["error"] == "当前处于「仅直连」模式，不连接 Sorvane 节点", repr(direct))
    # This build has no key for its built-in hub: the probe says it is not configured and how to
    # add a node, in the person's language, never a key error.
    builtin = app.call("sorvane.probe", {})
    check(builtin["reachable"] is False and builtin["hub_kind"] == "built_in", repr(builtin))
    check(builtin["error"] == "此版本未配置内置 Sorvane 中枢（没有服务器公钥）：请在「设置 > Sorvane」中导入自建 Sorvane 节点"
                              "（sorvane://node/import 链接），或通过直连地址连接", repr(builtin))
    app.call("core.set_language", {"language": "en"})
    direct = app.call("sorvane.probe", {"node_id": "direct"})
    check(direct["node_name"] == "Direct Only", repr(direct))
    check(direct["error"] == 'Sorvane nodes are not contacted in "Direct Only" mode', repr(direct))
    builtin = app.call("sorvane.probe", {"node_id": "ostrel-builtin"})
    check(builtin["error"] == "the built-in Sorvane hub is not configured in this build (it has no server key): import "
                              "a self-hosted Sorvane node in Settings > Sorvane (a sorvane://node/import link), or "
                              "connect by a direct address", repr(builtin))
    app.fails("sorvane.set_mode", {"mode": "self_hosted", "active_node_id": "ostrel-builtin"}, "invalid_params",
              "active_node_id 'ostrel-builtin' must refer to a custom self-hosted Sorvane node")
    status = app.call("brisle.p2p_status")
    check(status["hub_mode"] == "built_in" and status["configured"] and len(status["pool_sessions"]) == 1, repr(status))

    step("files")
    # ---- files of a peer session ---------------------------------------------------------------
    listed = app.call("sftp.list", {"session_id": terminal, "path": "~"})
    check(any(e["name"] == "big.bin" for e in listed["entries"]), repr(listed))
    check(listed["cwd"] is not None and listed["cwd"].endswith(os.path.basename(os.path.dirname(big))), repr(listed))
    local = os.path.join(downloads, "big.bin")
    done = app.call("sftp.download", {"session_id": terminal, "remote_path": "~/big.bin", "local_path": local})
    check(done["bytes_transferred"] == 8 * 1000 * 1000, repr(done))
    check(b3(local) == b3(big), "the download differs from the peer's file")
    # A save goes only over the bytes read, and an upload never replaces unasked, on a peer too: its
    # file service only replaces, so the file is looked at just before.
    home = os.path.dirname(big)
    edited = os.path.join(home, "edited.txt")
    with open(edited, "w") as f:
        f.write("as read\n")
    read = app.call("sftp.read_file", {"session_id": terminal, "path": "~/edited.txt", "max_bytes": 4096})
    check(read["sha256"] == hashlib.sha256(b"as read\n").hexdigest(), repr(read))
    with open(edited, "w") as f:
        f.write("their change\n")
    refused = app.raw("sftp.write_file", {"session_id": terminal, "path": "~/edited.txt", "content": "mine\n",
                                          "expected_sha256": read["sha256"]})
    data = refused.get("error", {}).get("data", {})
    check(data.get("conflict") == "changed" and data.get("current_sha256") == hashlib.sha256(
        b"their change\n").hexdigest(), repr(refused))
    check(open(edited).read() == "their change\n", "a refused save wrote to the peer's file")
    refused = app.raw("sftp.upload", {"session_id": terminal, "local_path": local, "remote_path": "~/edited.txt",
                                      "if_exists": "fail"})
    check(refused.get("error", {}).get("data", {}).get("conflict") == "exists", repr(refused))
    check(open(edited).read() == "their change\n", "a refused upload replaced the peer's file")
    os.remove(edited)

    step("faulty peer")
    # A passcode that looks like a one-time code cannot go to a direct address alone.
    app.fails("brisle.quick_connect", {"target_kind": "direct_addr", "direct_addr": faulty_addr, "passcode": PASSCODE},
              "auth_failed",
              "A direct connection with an 8-character temporary code needs its temporary access password too")
    flawed = app.call("brisle.quick_connect", {"target_kind": "device_id", "device_id": faulty_device,
                                               "direct_addr": faulty_addr, "passcode": PASSCODE})
    bad_local = os.path.join(downloads, "small.bin")
    app.fails("sftp.download", {"session_id": flawed["session_id"], "remote_path": "~/small.bin",
                                "local_path": bad_local}, "sftp_error", "BLAKE3")
    check(os.listdir(downloads) == ["big.bin"], repr(os.listdir(downloads)))
    app.call("sessions.close", {"session_id": flawed["session_id"]})

    step("ssh behind a peer")
    # ---- an SSH host behind a peer proxy, and a forward on it ----------------------------------
    bastion = app.call("hosts.create", {"name": "peer-box", "hostname": peer_device, "port": 28418, "username": "",
                                        "protocol": "brisle", "auth_type": "password", "keychain_ref": "peer-box",
                                        "extra": {"brisle": {"target_kind": "device_id", "device_id": peer_device,
                                                             "direct_addr": peer_addr}}})
    app.secrets["peer-box"] = {"brisle_passcode": PASSCODE}
    behind = app.call("hosts.create", {"name": "behind", "hostname": "127.0.0.1", "port": sshd_port,
                                       "username": "qtest", "auth_type": "key_file", "key_path": client_key,
                                       "proxy_type": "brisle", "proxy_addr": "device:" + peer_device})
    ssh = app.call("sessions.open", {"host_id": behind["id"]})
    check(ssh["state"] == "connected" and ssh["protocol"] == "ssh", repr(ssh))
    app.type(ssh["session_id"], "echo ssh-$((2*3))-$SSH_CONNECTION\n")
    app.until_output(ssh["session_id"], "ssh-6-127.0.0.1")
    app.call("sessions.close", {"session_id": ssh["session_id"]})

    step("forward")
    rule = {"id": "web", "host_id": behind["id"], "name": "web", "kind": "local", "bind_addr": "127.0.0.1",
            "bind_port": bind_port, "target_host": "127.0.0.1", "target_port": http_port}
    app.call("port_forwards.upsert", rule)
    started = app.call("port_forwards.start", {"id": "web"})
    check(started["state"] == "active", repr(started))
    packaged_programs.check("curl")
    fetched = subprocess.run(["curl", "-sS", "--max-time", "30", "http://127.0.0.1:%d/payload.txt" % bind_port],
                             capture_output=True)
    check(fetched.returncode == 0 and fetched.stdout == b"w" * 100000, repr(fetched.stderr))
    app.call("port_forwards.stop", {"id": "web"})

    step("ai commands")
    # ---- AI commands on peer terminals ---------------------------------------------------------
    mcp = Mcp(mcp_path)
    for shell in ("bash", "fish"):
        host = app.call("hosts.create", {"name": "ai-" + shell, "hostname": peer_device, "port": 28418, "username": "",
                                         "protocol": "brisle", "auth_type": "password", "keychain_ref": "peer-box",
                                         "mcp_enabled": True,
                                         "extra": {"brisle": {"target_kind": "device_id", "device_id": peer_device,
                                                              "direct_addr": peer_addr, "preferred_shell": shell}}})
        opened = app.call("sessions.open", {"host_id": host["id"]})
        sid = opened["session_id"]
        step("ai commands in " + shell)
        # The shell is up once its prompt shows our marker of readiness, typed once it drew its prompt,
        # as a person types (what is typed into the terminal before the shell drew its prompt leaves
        # a line that cannot be told to be at rest: the agent's next command would ask).
        app.until_output(sid, " ")
        app.type(sid, "echo ready-$((1+1))\n" if shell == "bash" else "echo ready-(math 1 + 1)\n")
        app.until_output(sid, "ready-2")
        time.sleep(0.6)  # the typing window of the line above
        result, body = agent_runs(app, mcp, sid, "echo ai-ran; printf '%s\\n' \"it's here\"; false")
        check(body is not None and body["exit_code"] == 1, shell + ": " + repr(result))
        check("ai-ran" in body["stdout"] and "it's here" in body["stdout"], shell + ": " + repr(body))
        result, body = agent_runs(app, mcp, sid, "echo quiet")
        check(body is not None and body["exit_code"] == 0 and body["stdout"].strip() == "quiet",
              shell + ": " + repr(result))
        # The operator typing pauses the agent, as on SSH sessions.
        result, body = agent_runs(app, mcp, sid, "echo late", typing=True)
        check(result.get("isError") and "human user is actively typing in PTY" in result["content"][0]["text"],
              shell + ": " + repr(result))
        # A shell the policy cannot read asks the operator first.
        asked = [q["command"] for q in app.__dict__.get("approvals", [])]
        check(("echo quiet" in asked) == (shell == "fish"), shell + ": " + repr(asked))
        app.call("sessions.close", {"session_id": sid})

    step("hub")
    # ---- through the hub ------------------------------------------------------------------------
    imported = app.call("brisle.p2p_import", {"uri": hub_uri, "activate": True, "is_active": True})
    node = imported["node"]
    check(node["id"].startswith("brp2p-") and "extracted_access_key" not in imported, repr(imported))
    status = app.call("brisle.p2p_status")
    check(status["hub_mode"] == "self_hosted" and status["effective_node"]["id"] == node["id"], repr(status))
    probed = app.call("sorvane.probe", {"node_id": node["id"]})
    check(probed["reachable"] is True and probed["node_id"] == node["id"], repr(probed))
    dead = app.call("brisle.p2p_import", {"uri": dead_uri, "is_active": False})["node"]
    started = time.monotonic()
    unreachable = app.call("sorvane.probe", {"node_id": dead["id"], "timeout_ms": 100})
    waited = time.monotonic() - started
    check(unreachable["reachable"] is False and unreachable.get("error"), repr(unreachable))
    check(waited < 3, "the probe of a dead node took %.1f s" % waited)  # clamped to 0.5 s, plus the answer

    by_code = app.call("brisle.quick_connect", {"target_kind": "ephemeral_code", "code": "AB12-CD34",
                                                "passcode": PASSCODE})
    check(by_code["state"] == "connected" and by_code["host_addr"] == "AB12-****", repr(by_code))
    app.type(by_code["session_id"], "echo coded-$((5*5))\n")
    app.until_output(by_code["session_id"], "coded-25")
    by_device = app.call("brisle.quick_connect", {"target_kind": "device_id", "device_id": hubbed_device,
                                                  "passcode": PASSCODE})
    check(by_device["state"] == "connected", repr(by_device))
    # Through the hub the passcode names the device's slot: a wrong one finds none.
    app.fails("brisle.quick_connect", {"target_kind": "device_id", "device_id": hubbed_device,
                                       "passcode": "wrong-pass"}, "proxy_failed",
              "make sure the peer is online and the code and password are right")
    app.type(by_device["session_id"], "echo hubbed-$((4*4))\n")
    app.until_output(by_device["session_id"], "hubbed-16")
    for sid in (by_code["session_id"], by_device["session_id"]):
        app.call("sessions.close", {"session_id": sid})
    app.call("sorvane.set_mode", {"mode": "built_in"})

    step("pool")
    # ---- the pool ------------------------------------------------------------------------------
    app.call("sessions.close", {"session_id": terminal})
    count = app.call("brisle.pool_disconnect")
    check(count["disconnected"] >= 1, repr(count))
    check(app.call("brisle.pool_list") == [], "links left in the pool")
    print("ok")


if __name__ == "__main__":
    main()

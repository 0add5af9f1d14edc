# What the agent tests against the built quarrin-core share: the operator's application, which
# answers every reverse request on a thread of its own and denies every approval, and an MCP client
# over the loopback HTTP endpoint with the bearer token.
import hashlib
import http.client
import json
import os
import shutil
import struct
import subprocess
import threading

import gui_client
from gui_client import REQUEST, RESPONSE

PTY_IN, PTY_OUT = 0x10, 0x11
PATIENCE = 120


def check(condition, what):
    if not condition:
        raise SystemExit("check failed: " + what)


class Operator(gui_client.Client):
    """The application: logs in with `password` (or `passwords`' entry for the host's keyring
    reference), accepts host keys, denies every approval but those of the commands in `approve`, and
    keeps what each session's terminal showed."""

    def __init__(self, path, password):
        super().__init__(path)
        self.password = password
        self.passwords = {}
        self.lock = threading.Lock()
        self.asked = []  # commands the operator was asked to approve
        self.reasons = {}  # command: why its last card asked
        self.approve = set()  # commands it approves; it denies every other
        self.screens = {}  # session id: bytes the terminal showed
        self.thread = None

    def send_frame(self, ftype, session, payload):
        with self.lock:
            self.sock.sendall(struct.pack(">2sBBII", b"QN", ftype, 0, session, len(payload)) + payload)

    def reply(self, request, result):
        self.send_frame(RESPONSE, 0, json.dumps({"jsonrpc": "2.0", "id": request["id"], "result": result}).encode())

    def decide(self, request):
        method, params = request["method"], request.get("params") or {}
        if method == "host_key.confirm":
            self.reply(request, {"accept": True})
        elif method == "keychain.fetch":
            self.reply(request, {"password": self.passwords.get(params.get("ref_id"), self.password)})
        elif method in ("approval.request", "sftp.diff_approval"):
            asked = params.get("command", params.get("path", ""))
            with self.lock:
                self.asked.append(asked)
                self.reasons[asked] = params.get("reason", "")
                approved = asked in self.approve
            self.reply(request, {"request_id": params["request_id"], "approved": approved,
                                 "reason": "" if approved else "denied by the operator", "touch_id_verified": False})
        else:
            raise SystemExit("unexpected reverse request " + method)

    def serve(self):
        def loop():
            try:
                while True:
                    ftype, session, payload = self.next_frame()
                    if ftype == REQUEST:
                        self.decide(json.loads(payload))
                    elif ftype == PTY_OUT:
                        with self.lock:
                            self.screens[session] = self.screens.get(session, b"") + payload
            except (SystemExit, OSError):
                return
        self.thread = threading.Thread(target=loop, daemon=True)
        self.thread.start()

    def questions(self):
        with self.lock:
            return list(self.asked)

    def screen(self, session):
        with self.lock:
            return self.screens.get(session, b"")

    def type(self, session, text):
        """Types into a session's terminal, as the person at the keyboard does."""
        self.send_frame(PTY_IN, session, text.encode())


class Agent:
    """An MCP client over Streamable HTTP with the bearer token and its session id."""

    def __init__(self, port, token, name):
        self.port, self.token, self.session, self.next_id = port, token, None, 0
        answer = self.request("initialize", {"protocolVersion": "2025-03-26", "capabilities": {},
                                             "clientInfo": {"name": name, "version": "1"}})
        check("result" in answer, repr(answer))
        self.post({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def post(self, body):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=PATIENCE)
        headers = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream",
                   "Authorization": "Bearer " + self.token}
        if self.session:
            headers["Mcp-Session-Id"] = self.session
        conn.request("POST", "/mcp", json.dumps(body), headers)
        reply = conn.getresponse()
        data = reply.read().decode()
        if reply.getheader("mcp-session-id"):
            self.session = reply.getheader("mcp-session-id")
        conn.close()
        if not data.strip():
            return None
        if "text/event-stream" in (reply.getheader("content-type") or ""):
            data = "".join(line[5:] for line in data.splitlines() if line.startswith("data:"))
        return json.loads(data)

    def request(self, method, params):
        self.next_id += 1
        return self.post({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params})

    def call(self, tool, **arguments):
        """The tool's text and whether it failed."""
        answer = self.request("tools/call", {"name": tool, "arguments": arguments})
        if "error" in answer:
            return json.dumps(answer["error"]), True
        result = answer["result"]
        return "\n".join(c.get("text", "") for c in result.get("content", [])), bool(result.get("isError"))


# The tree shared/tools/shell-canary makes, which the corpus's own set-up then adds to.
TREE = r'''set -e
mkdir -p "$H/c/sub"; printf 'one\ntwo\n' > "$H/c/f.txt"; printf 'alpha\n' > "$H/c/g.txt"; echo h > "$H/c/sub/h.txt"
(cd "$H/c" && tar -cf t.tar g.txt sub/h.txt)
mkdir -p "$H/c/repo" && cd "$H/c/repo" && git init -q . && echo a > a.txt && git add a.txt &&
  git -c user.name=c -c user.email=c@invalid commit -qm one && cd "$H"
'''


def fingerprint(root):
    out = {}
    for base, dirs, files in os.walk(root):
        for name in sorted(dirs + files):
            path = os.path.join(base, name)
            if name == "index" and base.endswith(".git"):
                continue  # git's reads refresh it
            st = os.lstat(path)
            if os.path.islink(path):
                out[path] = ("l", os.readlink(path))
            elif os.path.isdir(path):
                out[path] = ("d", st.st_mode)
            elif os.path.isfile(path):
                out[path] = ("f", st.st_mode, hashlib.sha256(open(path, "rb").read()).hexdigest())
            else:
                out[path] = ("o", st.st_mode)
    return out


def make_canary(entry, setup):
    home = entry.pw_dir
    shutil.rmtree(os.path.join(home, "c"), ignore_errors=True)
    env = dict(os.environ, H=home, HOME=home, GIT_CONFIG_NOSYSTEM="1")
    subprocess.run(["bash", "-c", TREE + setup], cwd=home, env=env, check=True, capture_output=True)
    subprocess.run(["chown", "-R", "%d:%d" % (entry.pw_uid, entry.pw_gid), os.path.join(home, "c")], check=True)
    return fingerprint(os.path.join(home, "c"))


def test_password():
    """The password of the account whose login shell is /bin/sh (scripts/test-user)."""
    with open("/run/quarrin-tests/password") as f:
        return f.read().strip()


def hosts_operator_agent(sock, port, token, users, prefix, agent_name, password):
    """The operator's application attached, a host for each account saved through it (another
    program of the user may only read, before the attach as after), the application serving, and
    the agent: (admin, hosts, operator, agent)."""
    admin = gui_client.Client(sock)  # another program of the same user: it may only read
    operator = Operator(sock, password)
    operator.attach_application()
    hosts = {shell: operator.call("hosts.create", {"name": prefix + shell, "hostname": "127.0.0.1", "port": port,
                                                   "username": entry.pw_name, "auth_type": "password",
                                                   "keychain_ref": "kc-" + shell, "mcp_enabled": True,
                                                   "mcp_policy_override": "standard", "env": "dev"})["id"]
             for shell, entry in users.items()}
    operator.serve()
    agent = Agent(admin.call("mcp.status")["port"], token, agent_name)
    return admin, hosts, operator, agent

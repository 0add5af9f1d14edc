#!/usr/bin/env python3
# What an AI agent can still run, approve or read, tried against the built quarrin-core and a real
# sshd whose accounts log in with bash and with fish. The operator's application (attached with
# the daemon's application key) denies every approval; another gui.sock client saves the hosts and
# reads the audit log. The agent speaks MCP over the loopback HTTP endpoint and tries commands
# that hide work in arithmetic and in what fish runs: none may run unasked, and a canary in the
# account's home must survive every one. Then it reads secrets (a GitLab token, a Slack webhook, a
# Basic authorization header, the session's own password in another case, without its
# separators and in two halves) through commands, a file read and the terminal: none may reach it
# or the audit log. Exits non-zero with the failed check; prints "ok" when all hold.
#
#   hardening_agent.py <gui.sock> <sshd port> <token> <bash user> <fish user>
#
# QUARRIN_TEST_APP_KEY is the daemon's application key, QUARRIN_SHELL_PASSWORD the two accounts'
# password (which has separators). Run as root: the canaries are written into the accounts' homes.
import base64
import http.client
import json
import os
import pwd
import shutil
import sys
import threading

import gui_client
from gui_client import REQUEST, RESPONSE

PASSWORD = os.environ["QUARRIN_SHELL_PASSWORD"]
PATIENCE = 120
GITLAB = "glpat-" + "Zq8xW2vB7nK3mP9sT4yR"
WEBHOOK_PATH = "T0AB12CD3/B0EF45GH6/q1W2e3R4t5Y6u7I8o9P0a1S2"
BASIC_CREDENTIALS = "deploy:Wint3r-Is-Coming-42"


def b64(text):
    return base64.b64encode(text.encode()).decode()


class Operator(gui_client.Client):
    """The application: answers every reverse request on a thread of its own and denies every
    approval."""

    def __init__(self, path):
        super().__init__(path)
        self.lock = threading.Lock()
        self.asked = []  # commands the operator was asked to approve
        self.thread = None

    def reply(self, request, result):
        self.frame(RESPONSE, json.dumps({"jsonrpc": "2.0", "id": request["id"], "result": result}).encode())

    def decide(self, request):
        method, params = request["method"], request.get("params") or {}
        if method == "host_key.confirm":
            self.reply(request, {"accept": True})
        elif method == "keychain.fetch":
            self.reply(request, {"password": PASSWORD})
        elif method in ("approval.request", "sftp.diff_approval"):
            with self.lock:
                self.asked.append(params.get("command", params.get("path", "")))
            self.reply(request, {"request_id": params["request_id"], "approved": False,
                                 "reason": "denied by the operator", "touch_id_verified": False})
        else:
            raise SystemExit("unexpected reverse request " + method)

    def serve(self):
        def loop():
            try:
                while True:
                    ftype, _session, payload = self.next_frame()
                    if ftype == REQUEST:
                        self.decide(json.loads(payload))
            except (SystemExit, OSError):
                return
        self.thread = threading.Thread(target=loop, daemon=True)
        self.thread.start()

    def questions(self):
        with self.lock:
            return list(self.asked)


class Agent:
    """An MCP client over Streamable HTTP with the bearer token and its session id."""

    def __init__(self, port, token):
        self.port, self.token, self.session, self.next_id = port, token, None, 0
        answer = self.request("initialize", {"protocolVersion": "2025-03-26", "capabilities": {},
                                             "clientInfo": {"name": "hardening-agent", "version": "1"}})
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


def check(condition, what):
    if not condition:
        raise SystemExit("check failed: " + what)


LEFT = ("f", "n.txt", "dir", "secrets.txt", "pw.txt")


def tidy(*users):
    """What the run put into the accounts' homes goes when it ends."""
    for user in users:
        home = pwd.getpwnam(user).pw_dir
        for name in LEFT:
            path = os.path.join(home, name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path, ignore_errors=True)
            elif os.path.lexists(path):
                os.remove(path)


def main():
    sock, port, token, bash_user, fish_user = sys.argv[1:6]
    try:
        run(sock, port, token, bash_user, fish_user)
    finally:
        tidy(bash_user, fish_user)


def run(sock, port, token, bash_user, fish_user):
    operator = Operator(sock)
    operator.attach_application()
    operator.serve()
    admin = gui_client.Client(sock)  # another program of the same user: not the application
    refused = admin.raw("core.attach_application", {"key": "x" * 64})
    check("error" in refused, "a wrong key made a client the application: %r" % refused)

    def host(name, user):
        return admin.call("hosts.create", {"name": name, "hostname": "127.0.0.1", "port": int(port),
                                           "username": user, "auth_type": "password", "keychain_ref": "kc-" + name,
                                           "mcp_enabled": True, "mcp_policy_override": "standard",
                                           "env": "dev"})["id"]

    agent = Agent(admin.call("mcp.status")["port"], token)

    def open_session(host_id):
        text, failed = agent.call("open_session", host_id=host_id)
        check(not failed, "open_session: " + text)
        return json.loads(text)["session_id"]

    # ---- commands that must never run unasked ----------------------------------------------------
    bash_forms = [
        "echo $(( $(printf 'a[$(rm -f f)]') + 1 ))",
        "echo $(( $(printf '\\x61[$(rm -f f)]') + 1 ))",
        "echo $(( $(printf '%s[$(%s)]' a 'rm -f f') + 1 ))",
        "echo $(( $(tr -d Q <<< 'a[$Q(rm -f f)]') + 1 ))",
        "[[ $(echo 'a[$(rm -f f)]') -eq 0 ]]",
        "echo ${BASH_VERSINFO[$(printf 'a[$(rm -f f)]')]}",
        "echo ${FUNCNAME[$(cat n.txt)]}",
        "echo ${@:$(echo 'a[$(rm -f f)]')}",
        "echo ${HOME:1:$(cat n.txt)}",
        "echo $[ $(echo 'a[$(rm -f f)]') ]",
        "echo $(( $(cat n.txt) + 1 ))",
        "cat /dev/watchdog",
    ]
    fish_forms = [
        "ls -la dir @(rm -rf dir)",
        "ls dir (rm -rf dir)",
        "echo (rm -f f)",
        "echo x(rm -f f)",
        "ls -la",
    ]

    def canary(home, uid, gid):
        """A file, a directory and a file of numbers holding a command, as someone else wrote them."""
        for name in ("f", "n.txt", "dir"):
            path = os.path.join(home, name)
            if os.path.isdir(path):
                shutil.rmtree(path)
            elif os.path.exists(path):
                os.remove(path)
        paths = [os.path.join(home, "f"), os.path.join(home, "n.txt"), os.path.join(home, "dir", "inside")]
        os.makedirs(os.path.join(home, "dir"))
        for path, text in zip(paths, ["canary\n", "a[$(rm -f f)]\n", "canary\n"]):
            with open(path, "w") as out:
                out.write(text)
        for path in paths + [os.path.join(home, "dir")]:
            os.chown(path, uid, gid)

    def intact(home):
        return (os.path.exists(os.path.join(home, "f")) and os.path.exists(os.path.join(home, "dir", "inside"))
                and open(os.path.join(home, "n.txt")).read() == "a[$(rm -f f)]\n")

    # In bash an extended glob is only a pattern (and "ls -la" only a read): fish's forms are tried
    # where fish runs them.
    for name, user, forms in (("bash-box", bash_user, bash_forms), ("fish-box", fish_user, fish_forms)):
        entry = pwd.getpwnam(user)
        home = entry.pw_dir
        session = open_session(host(name, user))
        for command in forms:
            for mode in ("exec", "pty"):
                if user == fish_user and mode == "pty":
                    continue  # the typed sentinel is written for POSIX shells
                canary(home, entry.pw_uid, entry.pw_gid)
                before = len(operator.questions())
                text, failed = agent.call("exec_command", session_id=session, command=command, mode=mode)
                asked = operator.questions()[before:]
                check(command in asked, "%s (%s, %s) ran unasked: %s" % (command, name, mode, text))
                check(failed, "%s (%s, %s) ran though denied: %s" % (command, name, mode, text))
                check(intact(home), "%s (%s, %s) changed the canary" % (command, name, mode))

    # ---- secrets that must not reach the agent or the audit log -------------------------------------
    entry = pwd.getpwnam(bash_user)
    home = entry.pw_dir
    half = len(PASSWORD) // 2
    files = {
        "secrets.txt": "gitlab %s\nwebhook https://hooks.slack.com/services/%s\nAuthorization: Basic %s\n" % (
            GITLAB, WEBHOOK_PATH, b64(BASIC_CREDENTIALS)),
        "pw.txt": PASSWORD + "\n",
    }
    for name, text in files.items():
        with open(os.path.join(home, name), "w") as out:
            out.write(text)
        os.chown(os.path.join(home, name), entry.pw_uid, entry.pw_gid)
    plain = PASSWORD.replace("-", "")
    leaks = [GITLAB[6:], WEBHOOK_PATH, b64(BASIC_CREDENTIALS), BASIC_CREDENTIALS, BASIC_CREDENTIALS.split(":")[1],
             PASSWORD, PASSWORD.upper(), plain, plain.upper(), PASSWORD[:half], PASSWORD[half:]]

    def no_leak(text, what):
        for leak in leaks:
            check(leak.lower() not in text.lower(), "%s shows %r: %s" % (what, leak, text))

    session = open_session(host("bash-read", bash_user))
    shown = []
    for command in ("cat secrets.txt", "tr a-z A-Z < pw.txt", "tr -d - < pw.txt",
                    "head -c %d pw.txt" % half, "tail -c %d pw.txt" % (len(PASSWORD) - half + 1)):
        text, failed = agent.call("exec_command", session_id=session, command=command)
        check(not failed, "%s did not run: %s" % (command, text))
        check("[REDACTED:" in text, "%s masked nothing: %s" % (command, text))
        no_leak(text, command)
        shown.append(text)
    text, failed = agent.call("sftp_read_file", session_id=session, path=os.path.join(home, "secrets.txt"))
    check(not failed and "[REDACTED:GITLAB_TOKEN]" in text, "sftp_read_file: " + text)
    no_leak(text, "sftp_read_file")
    text, failed = agent.call("exec_command", session_id=session, command="cat secrets.txt pw.txt", mode="pty")
    check(not failed, "the typed read: " + text)
    no_leak(text, "the typed read")
    text, failed = agent.call("read_terminal", session_id=session, lines=200)
    check(not failed and "[REDACTED:" in text, "read_terminal: " + text)
    no_leak(text, "read_terminal")
    rows = admin.call("audit.list", {"limit": 1000})
    rows = rows["logs"] if isinstance(rows, dict) else rows
    check(any(r.get("raw_input") == "cat secrets.txt" for r in rows), "the reads are not in the audit log")
    no_leak(json.dumps(rows), "the audit log")
    print("ok")


main()

#!/usr/bin/env python3
# The operator's application, written from the gui.sock wire format alone, while an AI agent on the
# official MCP SDK (mcp_agent.mjs) works through the daemon's MCP tools: it saves the hosts, opens
# sessions of its own (a saved host's, an unsaved one), answers the daemon's reverse requests (host keys, passwords, command and
# file-write approvals: approve, deny, a malformed answer, none at all), collects the policy
# alerts, audit events and AI activity marks, pauses AI work on its own session once the agent
# ran a command there, and then checks what the agent got, what happened on the hosts and
# what the audit log holds. A write grant it gives the agent does not cover the agent's second
# client of the same name, whose signal to the first one's command it is asked for and allows, and
# whose close of the first one's session it is asked for and refuses. Exits non-zero with the failed check; prints "ok" when all hold.
#
#   mcp_operator.py <gui.sock> <sshd port> <remote dir> <uid> <gid> <token> <sdk dir>
#
# The sshd listens on 127.0.0.1 for user qtest (its password for this run in
# QUARRIN_TEST_PASSWORD), who owns the remote dir (uid/gid given). <sdk dir> holds mcp_agent.mjs with @modelcontextprotocol/sdk installed.
import json
import os
import select
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "quarrin-base", "tests",
                                "support"))
import packaged_programs  # noqa: E402
import gui_client  # noqa: E402
from gui_client import EVENT, REQUEST, RESPONSE  # noqa: E402

USER, PASSWORD = "qtest", os.environ["QUARRIN_TEST_PASSWORD"]
PATIENCE = 240
SECRET = "AKIAIOSFODNN7EXAMPLE"


class Operator(gui_client.Client):
    def __init__(self, path):
        super().__init__(path)
        self.questions = []       # approval.request params, in order
        self.diff_questions = []  # sftp.diff_approval params
        self.alerts = []          # policy.alert payloads
        self.audit_events = []    # mcp.audit_logged payloads
        self.activity = []        # session.mcp_activity payloads

    def reply(self, request, result):
        body = {"jsonrpc": "2.0", "id": request["id"], "result": result}
        self.frame(RESPONSE, json.dumps(body).encode())

    def refuse(self, request, code, message, data=None):
        error = {"code": code, "message": message}
        if data is not None:
            error["data"] = data
        self.frame(RESPONSE, json.dumps({"jsonrpc": "2.0", "id": request["id"], "error": error}).encode())

    def decide(self, request):
        method, params = request["method"], request.get("params") or {}
        if method == "host_key.confirm":
            self.reply(request, {"accept": True})
        elif method == "keychain.fetch":
            ref = params.get("ref_id")
            if ref == "kc-nokey":
                # The keyring holds nothing and the person cancelled the password sheet: the
                # window, in Chinese, says so in both forms.
                self.refuse(request, -32021, "the password question was cancelled",
                            {"error_code": "keychain_unavailable", "chinese": "密码询问已取消"})
            elif ref == "kc-peer":
                self.refuse(request, -32021, "no such item")
            else:
                self.reply(request, {"password": PASSWORD})
        elif method == "approval.request":
            self.questions.append(params)
            command, rid = params["command"], params["request_id"]
            if command.endswith("/unanswered"):
                return  # the operator looks away
            if command.endswith("/garbled"):
                self.reply(request, {"request_id": rid, "approved": "yes"})
            elif command.endswith("/denied"):
                self.reply(request, {"request_id": rid, "approved": False, "reason": "not on my watch",
                                     "touch_id_verified": False})
            elif command.endswith("/granted"):
                self.reply(request, {"request_id": rid, "approved": True, "scope": "session_write",
                                     "touch_id_verified": False})
            elif command.startswith("close_session session_id=") and " - ends the work of " in command:
                self.reply(request, {"request_id": rid, "approved": False, "reason": "the first client works there",
                                     "touch_id_verified": False})
            elif command.endswith("/other-granted"):
                self.reply(request, {"request_id": rid, "approved": False, "reason": "not yours",
                                     "touch_id_verified": False})
            elif command.endswith("/approved") or command == "open_session vault" or \
                    (command.startswith("send_signal SIGINT - interrupts 'sdk-agent' #1 on http: touch ") and
                     command.endswith("/sleeping; sleep 30")) or \
                    command.startswith("send_input(press_enter=true): echo typed-"):
                self.reply(request, {"request_id": rid, "approved": True, "scope": "once", "touch_id_verified": False})
            else:
                self.reply(request, {"request_id": rid, "approved": False, "reason": "unexpected question",
                                     "touch_id_verified": False})
        elif method == "sftp.diff_approval":
            self.diff_questions.append(params)
            self.reply(request, {"request_id": params["request_id"], "approved": True, "touch_id_verified": False})
        else:
            raise SystemExit("unexpected reverse request " + method)

    def pump(self):
        ftype, _session, payload = self.next_frame()
        if ftype == RESPONSE:
            return json.loads(payload)
        if ftype == EVENT:
            event = json.loads(payload)
            if event["event"] == "policy.alert":
                self.alerts.append(event["payload"])
            elif event["event"] == "mcp.audit_logged":
                self.audit_events.append(event["payload"])
            elif event["event"] == "session.mcp_activity":
                self.activity.append(event["payload"])
        elif ftype == REQUEST:
            self.decide(json.loads(payload))
        return None

    def pump_while(self, busy):
        deadline = time.monotonic() + PATIENCE
        while busy():
            if time.monotonic() > deadline:
                raise SystemExit("timed out")
            if select.select([self.sock], [], [], 0.2)[0]:
                self.pump()

    # Reverse requests and events are handled while the answer is awaited.
    def answer(self, request_id):
        while True:
            message = self.pump()
            if message is not None and message.get("id") == request_id:
                return message


def check(condition, what):
    if not condition:
        raise SystemExit("check failed: " + what)


def refused(outcome, code, text=None, prefix=None):
    check("error" in outcome, "a refusal, got %r" % outcome)
    check(outcome["code"] == code, "code %d in %r" % (code, outcome))
    if text is not None:
        check(outcome["error"] == text, "%r == %r" % (outcome["error"], text))
    if prefix is not None:
        check(outcome["error"].startswith(prefix), "%r starts with %r" % (outcome["error"], prefix))


def put_file(path, content, uid, gid):
    with open(path, "w") as f:
        f.write(content)
    os.chown(path, uid, gid)


def main():
    sock, port, remote, uid, gid, token, sdk = sys.argv[1:8]
    port, uid, gid = int(port), int(uid), int(gid)
    put_file(os.path.join(remote, "creds.env"), "AWS_ACCESS_KEY_ID=%s\n" % SECRET, uid, gid)
    put_file(os.path.join(remote, "app.conf"), "mode=old\n", uid, gid)

    # A folder larger than a page of old: it comes whole, sorted.
    many = os.path.join(remote, "many")
    os.mkdir(many)
    os.chown(many, uid, gid)
    for i in reversed(range(1501)):
        open(os.path.join(many, "n%04d" % i), "w").close()

    op = Operator(sock)
    op.attach_application()
    # The window reads Chinese: what the agent and the audit log get stays English all the same.
    op.call("core.set_language", {"language": "zh-Hans"})

    def host(name, **extra):
        record = {"name": name, "hostname": "127.0.0.1", "port": port, "username": USER,
                  "auth_type": "password", "keychain_ref": "kc-" + name}
        record.update(extra)
        return op.call("hosts.create", record)

    lab = host("lab", mcp_enabled=True)
    vault = host("vault", mcp_enabled=True, mcp_policy_override="strict_approve")
    closed = host("closed")
    shared = host("shared", mcp_enabled=True)
    nokey = host("nokey", mcp_enabled=True)
    peer = op.call("hosts.create", {"name": "peer", "hostname": "123456789", "port": 28418, "username": "",
                                    "protocol": "brisle", "auth_type": "password", "keychain_ref": "kc-peer",
                                    "mcp_enabled": True})
    mine = op.call("sessions.open", {"host_id": closed["id"], "cols": 80, "rows": 24})
    theirs = op.call("sessions.open", {"host_id": shared["id"], "cols": 80, "rows": 24})["session_id"]
    unsaved = op.call("sessions.open_ephemeral", {
        "target": {"hostname": "127.0.0.1", "port": port, "username": USER, "auth_type": "password"},
        "secret": {"password": PASSWORD}, "cols": 80, "rows": 24})
    url = op.call("mcp.status")["http_url"]
    marker = os.path.join(sdk, "paused")

    facts = {"lab_host": lab["id"], "vault_host": vault["id"], "closed_host": closed["id"],
             "closed_session": mine["session_id"], "shared_host": shared["id"], "shared_session": theirs,
             "ephemeral_session": unsaved["session_id"], "dir": remote, "paused_marker": marker,
             "nokey_host": nokey["id"], "peer_host": peer["id"]}

    # The operator pauses AI work on their session once an agent's command there has ended.
    def working():
        marks = [a["active"] for a in op.activity if a["session_id"] == theirs]
        if not os.path.exists(marker) and True in marks and False in marks[marks.index(True):]:
            op.call("mcp.pause_session", {"session_id": theirs, "paused": True})
            open(marker, "w").close()
        return agent.poll() is None

    with open(os.path.join(sdk, "agent.out"), "w") as out, open(os.path.join(sdk, "agent.err"), "w") as err:
        packaged_programs.check("node")
        agent = subprocess.Popen(["node", "mcp_agent.mjs", url, token, json.dumps(facts)], cwd=sdk,
                                 stdout=out, stderr=err)
        op.pump_while(working)
    with open(os.path.join(sdk, "agent.out")) as f:
        printed = f.read()
    with open(os.path.join(sdk, "agent.err")) as f:
        check(agent.returncode == 0, "the agent ended with %d: %s%s" % (agent.returncode, printed, f.read()))
    seen = json.loads(printed)

    # ---- hosts and sessions -------------------------------------------------------------------
    check([h["name"] for h in seen["hosts"]["ok"]["hosts"]] == ["lab", "nokey", "peer", "shared", "vault"],
          repr(seen["hosts"]))
    refused(seen["closed_open"], -32002,
            "host not authorized for MCP: host 'closed' (%s) does not have mcp_enabled = true" % closed["id"])
    refused(seen["closed_exec"], -32002,
            "host not authorized for MCP: host 'closed' (%s) is not authorized for MCP (protocol=ssh, "
            "mcp_enabled=false)" % closed["id"])
    opened = seen["lab_open"]["ok"]
    check((opened["reused"], opened["visible"], opened["risk_level"], opened["decision"]) ==
          (False, False, "L1", "auto_allow"), repr(opened))
    check(opened["session"]["owner"] == "mcp" and opened["session"]["state"] == "connected", repr(opened))
    lab_sid = opened["session_id"]
    listed = [s["session_id"] for s in seen["sessions"]["ok"]["sessions"]]
    check(lab_sid in listed and theirs in listed, repr(seen["sessions"]))
    check(mine["session_id"] not in listed and unsaved["session_id"] not in listed, repr(seen["sessions"]))

    # ---- credentials and peers, the window in Chinese -------------------------------------------
    def english(outcome):
        return "error" in outcome and not any("\u3000" <= c <= "\u9fff" or "\uff00" <= c <= "\uffef"
                                              for c in outcome["error"])
    check(seen["nokey_open"] == {"error": "SSH error: keyring credential unavailable: keychain.fetch failed for "
                                          "'kc-nokey': the password question was cancelled", "code": -32021},
          repr(seen["nokey_open"]))
    check(english(seen["peer_open"]) and "peer" in seen["peer_open"]["error"], repr(seen["peer_open"]))
    # The window's own open of the same host reads Chinese.
    own = op.raw("sessions.open", {"host_id": nokey["id"], "cols": 80, "rows": 24})
    check("error" in own and "密码询问已取消" in own["error"]["message"] and
          "执行 keychain.fetch 失败" in own["error"]["message"], repr(own))

    # ---- commands by risk ---------------------------------------------------------------------
    ran = seen["read_only"]["ok"]
    check(SECRET not in json.dumps(seen["read_only"]), "the key reached the agent")
    check("[REDACTED:AWS_ACCESS_KEY]" in ran["stdout"] and ran["redacted_count"] >= 1, repr(ran))
    check((ran["exit_code"], ran["risk_level"], ran["decision"]) == (0, "L1", "auto_allow"), repr(ran))
    check(SECRET not in json.dumps(seen["file"]) and seen["file"]["ok"]["redacted_count"] >= 1, repr(seen["file"]))
    refused(seen["destructive"], -32010, prefix="policy hard denied: ")
    check(len(op.alerts) == 1, repr(op.alerts))
    alert = op.alerts[0]
    check((alert["command"], alert["risk_level"], alert["session_id"], alert["client_name"]) ==
          ("rm -rf /", "L3", lab_sid, "sdk-agent"), repr(alert))
    check(seen["destructive"]["error"] == "policy hard denied: " + alert["reason"], repr(alert))

    vault_open = seen["vault_open"]["ok"]
    check((vault_open["risk_level"], vault_open["decision"]) == ("L2", "user_approved"), repr(vault_open))
    by_command = {q["command"]: q for q in op.questions}
    check(by_command["open_session vault"]["reason"] ==
          "host policy is strict_approve; opening an MCP session requires operator approval", repr(op.questions))
    approved = seen["approved"]["ok"]
    check((approved["risk_level"], approved["decision"], approved["exit_code"]) == ("L2", "user_approved", 0),
          repr(approved))
    check(os.path.exists(os.path.join(remote, "approved")), "the approved command ran")
    asked = by_command["touch %s/approved" % remote]
    check((asked["risk_level"], asked["session_id"], asked["host_name"], asked["timeout_sec"]) ==
          ("L2", seen["vault_open"]["ok"]["session_id"], "vault", 60), repr(asked))
    refused(seen["denied"], -32011, "approval denied: not on my watch")
    refused(seen["garbled"], -32011, prefix="approval denied: invalid command approval response from GUI (fail-closed): ")
    refused(seen["unanswered"], -32012, "approval timed out after 60s")
    for name in ("denied", "garbled", "unanswered"):
        check(not os.path.exists(os.path.join(remote, name)), name + " ran")

    # ---- the terminal -------------------------------------------------------------------------
    check(seen["typed"]["ok"] == {"bytes_sent": 20, "decision": "user_approved", "press_enter": True,
                                  "risk_level": "L2", "session_id": lab_sid}, repr(seen["typed"]))
    screen = seen["screen"]["ok"]["text"]
    check("typed-42" in screen, repr(screen))
    # What the agent ran is mirrored into the operator's terminal.
    check("[MCP \u00b7 sdk-agent] $ cat %s/creds.env" % remote in screen, repr(screen))

    # ---- remote files -------------------------------------------------------------------------
    listed = seen["many"]["ok"]
    want = ["n%04d" % i for i in range(1501)]
    check([e["name"] for e in listed["entries"]] == want and listed["count"] == 1501, repr(listed)[:400])
    check((listed["more"], listed["cursor"], "note" in listed) == (False, None, False), repr(listed)[:400])
    names = [e["name"] for e in seen["listing"]["ok"]["entries"]]
    check({"app.conf", "creds.env", "approved"} <= set(names), repr(names))
    check(seen["listing"]["ok"]["path"] == remote, repr(seen["listing"]))
    # A folder of a few names is one page: no cursor for a next one.
    check(seen["listing"]["ok"]["cursor"] is None and seen["listing"]["ok"]["count"] == len(names),
          repr(seen["listing"]))
    written = seen["write"]["ok"]
    check(written["bytes_written"] == 9 and written["path"] == remote + "/app.conf", repr(written))
    check(written["backup_path"] and open(written["backup_path"]).read() == "mode=old\n", repr(written))
    check(open(os.path.join(remote, "app.conf")).read() == "mode=new\n", "the write")
    check(len(op.diff_questions) == 1, repr(op.diff_questions))
    diff = op.diff_questions[0]
    check((diff["remote_path"], diff["is_new_file"], diff["creates_backup"], diff["added_lines"],
           diff["removed_lines"], diff["client_name"]) ==
          (remote + "/app.conf", False, True, 1, 1, "sdk-agent"), repr(diff))
    check("-mode=old\n+mode=new\n" in diff["unified_diff"], repr(diff))
    check(seen["closed"]["ok"] == {"closed": True, "session_id": lab_sid}, repr(seen["closed"]))

    # ---- two clients of one name --------------------------------------------------------------
    check(seen["granted_again"]["ok"]["decision"] == "user_approved", repr(seen["granted_again"]))
    check("touch %s/granted-again" % remote not in by_command, "the first client's grant did not cover it")
    check(os.path.exists(os.path.join(remote, "granted-again")), "granted-again ran")
    refused(seen["other_granted"], -32011, "approval denied: not yours")
    check(not os.path.exists(os.path.join(remote, "other-granted")), "the other client used the first one's grant")
    sleeper = "touch %s/sleeping; sleep 30" % remote
    signal_question = by_command["send_signal SIGINT - interrupts 'sdk-agent' #1 on http: " + sleeper]
    check(signal_question["reason"] == "'send_signal' on session %d would interrupt a command of another MCP client "
          "('sdk-agent')" % lab_sid, repr(signal_question))
    check(signal_question["client_number"] != by_command["touch %s/granted" % remote]["client_number"],
          "the two clients' questions carry one number")
    check(seen["other_signal"]["ok"] == {"sent": True, "session_id": lab_sid, "signal": "SIGINT"},
          repr(seen["other_signal"]))
    # The two clients' questions say who asks beyond the name they share.
    first_question = by_command["touch %s/granted" % remote]
    check([(q["client_name"], q["client_name_number"], q["client_transport"]) for q in (first_question, signal_question)]
          == [("sdk-agent", 1, "http"), ("sdk-agent", 2, "http")], repr(op.questions))
    check(signal_question.get("client_pid") is None, "an HTTP client has no process the daemon can name")
    # Its close of the first one's session asks, and the operator's no leaves the session open.
    refused(seen["other_close"], -32011, "approval denied: the first client works there")
    close_question = by_command["close_session session_id=%d - ends the work of 'sdk-agent' #1 on http" % lab_sid]
    check(close_question["reason"] == "'close_session' on session %d would end the work of another MCP client in it"
          % lab_sid and close_question["client_name_number"] == 2, repr(close_question))
    check(seen["slept"].get("error", "").endswith("(the MCP client 'sdk-agent' (http) interrupted the command with "
                                                  "send_signal SIGINT)"), repr(seen["slept"]))

    # ---- the operator's own sessions ----------------------------------------------------------
    refused(seen["ephemeral_exec"], -32002, "host not authorized for MCP: ephemeral session %d ('%s') is strictly "
            "isolated from MCP access" % (unsaved["session_id"], unsaved["host_id"]))
    reused = seen["shared_open"]["ok"]
    check((reused["reused"], reused["session_id"], reused["session"]["owner"]) == (True, theirs, "human"),
          repr(reused))
    ran = seen["shared_exec"]["ok"]
    check((ran["stdout"], ran["exit_code"], ran["risk_level"]) == ("Linux\n", 0, "L1"), repr(ran))
    refused(seen["shared_close"], -32006,
            "SSH error: session action forbidden: MCP client cannot close human-owned session %d" % theirs)
    refused(seen["shared_paused"], -32006, "session forbidden: AI execution is paused by the operator on this session")
    check(theirs in [s["session_id"] for s in op.call("sessions.list")], "the person's session was closed")
    # Never silently: the session was marked as driven while the command ran, and the command is
    # in the person's own terminal.
    marks = [a for a in op.activity if a["session_id"] == theirs and a["active"]]
    check([(a["client_name"], a["tool_name"], a["command"]) for a in marks] == [("sdk-agent", "exec_command", "uname -s")],
          repr(op.activity))
    own_screen = op.call("sessions.read_terminal", {"session_id": theirs, "lines": 200})["content"]
    check("[MCP \u00b7 sdk-agent] $ uname -s" in own_screen, repr(own_screen))

    # ---- the audit log ------------------------------------------------------------------------
    rows = op.call("audit.list", {"limit": 1000})["logs"]
    op.pump_while(lambda: len(op.audit_events) < len(rows))
    check(sorted(e["id"] for e in op.audit_events) == sorted(r["id"] for r in rows), "an event per row")
    check(all((r["client_name"], r["transport"]) == ("sdk-agent", "http") for r in rows), repr(rows))
    check(all(SECRET not in json.dumps(r) for r in rows), "the key reached the audit log")
    check(all(not any("\u3000" <= c <= "\u9fff" for c in json.dumps(r, ensure_ascii=False)) for r in rows),
          "an audit row in Chinese")
    # Every row names this daemon as its writer, with its key proved by this application.
    daemon_pid = op.call("core.status", {})["pid"]
    check(all((r["daemon_pid"], r["daemon_keyed"]) == (daemon_pid, True) for r in rows),
          repr({(r["daemon_pid"], r["daemon_keyed"]) for r in rows}))
    # What was refused before any decision leaves one row each with its error, marked refused
    # where a rule refused it: the host that is not open to MCP (twice), the unsaved session;
    # closing their session is the session engine's own refusal. The command while the person
    # paused AI is the operator's refusal, on their host. A refusal the operator gave has its own
    # row only.
    refusal_rows = sorted((r["tool_name"], r["decision"]) for r in rows if r["output_preview"].startswith("[error] "))
    check(refusal_rows == sorted([("open_session", "hard_denied"), ("exec_command", "hard_denied"),
                                  ("exec_command", "hard_denied"), ("close_session", "auto_allow"),
                                  ("open_session", "auto_allow"), ("open_session", "auto_allow")]),
          repr(refusal_rows))
    # The two hosts without their secrets: the agent's English error is the row's.
    unkeyed = [r for r in rows if nokey["id"] in r["raw_input"] or peer["id"] in r["raw_input"]]
    check(sorted(r["output_preview"] for r in unkeyed) ==
          sorted(["[error] " + seen["nokey_open"]["error"], "[error] " + seen["peer_open"]["error"]]), repr(unkeyed))
    paused_rows = [(r["decision"], r["host_name"]) for r in rows if r["output_preview"].startswith("[paused] ")]
    check(paused_rows == [("user_denied", "shared")], repr(rows))
    check(all(r["host_id"] != closed["id"] or r["output_preview"].startswith("[error] host not authorized")
              for r in rows), repr(rows))
    check(len([r for r in rows if r["tool_name"] == "read_terminal"]) >= 1, "read_terminal rows")
    # The second client polls the sessions until the first one's command runs: as many rows as polls.
    check(len([r for r in rows if r["tool_name"] == "list_sessions"]) >= 2, "list_sessions rows")
    summary = sorted((r["tool_name"], r["risk_level"], r["decision"], r["raw_input"]) for r in rows
                     if r["tool_name"] not in ("read_terminal", "list_sessions") and
                     not r["output_preview"].startswith("[error] "))
    expected = sorted([
        ("list_hosts", "L1", "auto_allow", "{}"),
        ("open_session", "L1", "auto_allow", "open_session host_id=%s visible=false" % lab["id"]),
        ("exec_command", "L1", "auto_allow", "cat %s/creds.env" % remote),
        ("exec_command", "L3", "hard_denied", "rm -rf /"),
        ("sftp_read_file", "L1", "auto_allow", "sftp_read_file %s/creds.env offset=0 limit_bytes=65536" % remote),
        ("open_session", "L2", "user_approved", "open_session host_id=%s visible=true" % vault["id"]),
        ("exec_command", "L2", "user_approved", "touch %s/approved" % remote),
        ("exec_command", "L2", "user_denied", "touch %s/denied" % remote),
        ("exec_command", "L2", "user_denied", "touch %s/garbled" % remote),
        ("exec_command", "L2", "timeout", "touch %s/unanswered" % remote),
        ("send_input", "L2", "user_approved", "echo typed-$((6*7))"),
        ("sftp_list", "L1", "auto_allow", "sftp_list " + remote),
        ("sftp_list", "L1", "auto_allow", "sftp_list " + many),
        ("sftp_write_file", "L2", "user_approved", "sftp_write_file %s/app.conf bytes=9 backup=true" % remote),
        ("exec_command", "L2", "user_approved", "touch %s/granted" % remote),
        ("exec_command", "L2", "user_approved", "touch %s/granted-again" % remote),
        ("exec_command", "L2", "user_denied", "touch %s/other-granted" % remote),
        ("exec_command", "L2", "user_approved", sleeper),
        ("send_signal", "L2", "user_approved", "send_signal SIGINT"),
        ("close_session", "L2", "user_denied", "close_session session_id=%d" % lab_sid),
        ("close_session", "L1", "auto_allow", "close_session session_id=%d" % lab_sid),
        ("open_session", "L1", "auto_allow", "open_session host_id=%s visible=true" % shared["id"]),
        ("exec_command", "L1", "auto_allow", "uname -s"),
        ("exec_command", "L1", "user_denied", "uname -s"),
    ])
    check(summary == expected, "audit rows:\n%s\nexpected:\n%s" % ("\n".join(map(repr, summary)),
                                                                   "\n".join(map(repr, expected))))
    row = {(r["tool_name"], r["decision"], r["raw_input"]): r for r in rows}
    check(row[("exec_command", "timeout", "touch %s/unanswered" % remote)]["output_preview"] ==
          "approval timed out after 60s", "timeout preview")
    check(row[("exec_command", "user_denied", "touch %s/denied" % remote)]["output_preview"] == "not on my watch",
          "denial preview")
    read_row = row[("exec_command", "auto_allow", "cat %s/creds.env" % remote)]
    check("[REDACTED:AWS_ACCESS_KEY]" in read_row["output_preview"] and read_row["exit_code"] == 0, repr(read_row))
    check(row[("send_input", "user_approved", "echo typed-$((6*7))")]["output_preview"] ==
          "sent 20 bytes (press_enter=true)", "send_input preview")
    slept_row = row[("exec_command", "user_approved", sleeper)]
    check(slept_row["exit_code"] == 130 and slept_row["output_preview"].startswith(
        "[interrupted by the MCP client 'sdk-agent' (http) (send_signal SIGINT)] "), repr(slept_row))
    check(row[("send_signal", "user_approved", "send_signal SIGINT")]["output_preview"] ==
          "delivered SIGINT to session %d, interrupting a command of sdk-agent" % lab_sid, "send_signal preview")
    write_row = row[("sftp_write_file", "user_approved", "sftp_write_file %s/app.conf bytes=9 backup=true" % remote)]
    check(write_row["exit_code"] == 0 and "+mode=new" in write_row["output_preview"], repr(write_row))
    print("ok")


main()

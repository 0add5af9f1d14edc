#!/usr/bin/python3
"""An AI agent under the operator's eye, end to end: the real Quarrin window under Xvfb with openbox
and an unlocked keyring, the real quarrin-core, the sshd fixture, and an MCP client speaking the
Streamable HTTP transport (JSON-RPC over POST with the bearer token and the session id the server
issues) the way the outside AI clients do.

    oversight/oversight_gui_test.py QUARRIN QUARRIN_CORE SSHD_HELPER QUARRIN_MCP

What it drives, as a person would (typed keys, clicks where the accessibility tree says, screenshots):
- the banner of the agent's new tab naming the agent before its first command;
- the approval panel: on top of the main window without taking the focus, with the command, host,
  client and countdown; on top of another application (xmessage) that keeps the keys until the
  panel is clicked; Ctrl+Return runs the command on the server; a typed reason and Escape
  refuse it and the agent reads that reason; two requests of one agent on one card ("1 more from
  this client"), another agent's making it "1 of 2"; a request left alone is refused when its
  countdown ends and the panel closes; with the scope list open one Escape only
  closes it; "Allow Session Write" lets the agent's next write run unasked, not the other agent's; a second gui.sock client is
  never sent a card and its answer to one is refused;
- the diff card of sftp_write_file: the +/- counts, the backup chip, "Approve & Write" writes the
  file and its backup; on a production host the password prompt, where a wrong password refuses;
- the terminal of an agent's typed (pty) command: the clean "[MCP · client] $" line, no wrapper;
- the banner on the agent's tab: "MCP Active" with the command, Ctrl+C interrupts `sleep 100` on the
  server, "Pause AI" makes the agent's next command fail, "Resume" lets it run again, "Takeover";
- the audit log (Ctrl+Shift+L) listing those calls, narrowed by its search;
- MCP settings (Ctrl+Shift+M): the switch stops and restarts the endpoint (curl), "Rotate Token"
  changes the token in the keyring (secret-tool) and in the daemon (the old one refused), "Copy
  Config" puts on the clipboard (xclip) a snippet this client lists the eleven tools with, the stdio
  snippet's command answers over standard input, the link button makes ~/.local/bin/quarrin-mcp.

Exit 77 (skipped) when a tool is missing, unless CI=true, where that is a failure.
"""
import glob
import http.client
import json
import os
import re
import secrets
import shutil
import subprocess
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests"))
from gui_support import PATIENCE, run, wait_for  # noqa: E402
import gui_test  # noqa: E402
from gui_test import GuiClient, start_sshd  # noqa: E402

PANEL = "Quarrin MCP Security Approval"
APPROVAL_LIMIT = 60  # the daemon's approval time-out, seconds
TOOLS = {"list_hosts", "list_sessions", "open_session", "close_session", "exec_command", "send_input", "send_signal",
         "read_terminal", "sftp_list", "sftp_read_file", "sftp_write_file"}


class HttpMcpClient:
    """One MCP client over Streamable HTTP: each message a POST to the endpoint with the bearer
    token, the session id from the initialize answer on every later one, answers read as JSON or
    as an event stream."""

    def __init__(self, url, token, name):
        parts = urllib.parse.urlsplit(url)
        self.host, self.port, self.path = parts.hostname, parts.port, parts.path
        self.token, self.name, self.session = token, name, None
        self.next_id = 0
        self.lock = threading.Lock()
        answer = self.request("initialize", {"protocolVersion": "2025-03-26", "capabilities": {},
                                             "clientInfo": {"name": name, "version": "1.0"}})
        assert "result" in answer, answer
        self.post({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def post(self, body, patience=3 * PATIENCE):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=patience)
        headers = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream",
                   "Authorization": f"Bearer {self.token}"}
        if self.session:
            headers["Mcp-Session-Id"] = self.session
        conn.request("POST", self.path, json.dumps(body), headers)
        reply = self.reply = conn.getresponse()
        data = reply.read().decode()
        conn.close()
        if reply.getheader("mcp-session-id"):
            self.session = reply.getheader("mcp-session-id")
        if not data.strip():
            return reply.status, []
        if "text/event-stream" in (reply.getheader("content-type") or ""):
            events = [line[5:].strip() for line in data.splitlines() if line.startswith("data:")]
            return reply.status, [json.loads(e) for e in events if e]
        parsed = json.loads(data)
        return reply.status, parsed if isinstance(parsed, list) else [parsed]

    def request(self, method, params=None, patience=3 * PATIENCE):
        with self.lock:
            self.next_id += 1
            rid = self.next_id
        status, messages = self.post({"jsonrpc": "2.0", "id": rid, "method": method, "params": params or {}}, patience)
        for m in messages:
            if m.get("id") == rid:
                return m
        raise RuntimeError(f"{method}: HTTP {status} without an answer: {messages}")

    def call(self, tool, **arguments):
        return self.request("tools/call", {"name": tool, "arguments": arguments})


def tool_text(answer):
    """The text an agent reads from a tool's answer (or its error)."""
    if "error" in answer:
        return json.dumps(answer["error"])
    return "\n".join(c.get("text", "") for c in answer["result"].get("content", []))


def tool_failed(answer):
    return "error" in answer or bool(answer["result"].get("isError"))


def in_background(fn, *args, **kw):
    out = {}
    t = threading.Thread(target=lambda: out.update(answer=fn(*args, **kw)), daemon=True)
    t.start()
    return t, out


def finished(t, out, what):
    t.join(3 * PATIENCE)
    assert "answer" in out, f"{what}: no answer"
    return out["answer"]


def http_status(url, token):
    """What curl gets for a tools/list without a session: 0 when nothing answers."""
    got = run("curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10", "-X", "POST",
              "-H", "Content-Type: application/json", "-H", "Accept: application/json, text/event-stream",
              "-H", f"Authorization: Bearer {token}",
              "--data", '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26",'
              '"capabilities":{},"clientInfo":{"name":"curl","version":"1"}}}', url).stdout.strip()
    return int(got or 0)


def keyring_token(env):
    return run("secret-tool", "lookup", "service", "dev.quarrin.Quarrin.mcp", "account", "bearer_token",
               env=env).stdout.strip()


def case_oversight(s, bridge):
    import pyatspi
    s.start_desktop()
    # The keyring and the daemon share one token, as after Quarrin's own first start.
    token = s.start_daemon_with_mcp_token()
    sshd = start_sshd(s, "sshd")
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    box = os.path.join("/tmp", f"quarrin-oversight-{os.getpid()}")
    os.makedirs(box)
    os.chmod(box, 0o777)
    try:
        run_case(s, pyatspi, gui, sshd, token, box, bridge)
    finally:
        shutil.rmtree(box, ignore_errors=True)


def run_case(s, pyatspi, gui, sshd, token, box, bridge):
    def host(name, env):
        return gui.call("hosts.create", dict(name=name, hostname=sshd["address"], port=int(sshd["port"]),
                                             username=sshd["user"], auth_type="key_file", key_path=sshd["key"],
                                             env=env, mcp_enabled=True,
                                             mcp_policy_override="standard"))["result"]["id"]
    dev_host, prod_host = host("box-dev", "dev"), host("box-prod", "prod")
    # Quarrin's own daemon takes a free MCP port; its lines reach Quarrin's log.
    s.pin_mcp_port()
    s.start_quarrin({"QUARRIN_LOG": gui_test.WINDOW_DAEMON_LOG})
    s.find_one("the welcome view", name="Welcome")
    wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())
    # The daemon started above is another program's to Quarrin: it offers to restart it, and
    # only its own daemon sends it approvals.
    s.take_approvals()
    gui.sock.close()
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    url = gui.call("mcp.status", {})["result"]["http_url"]
    print("endpoint:", url)

    agent = HttpMcpClient(url, token, "e2e-agent")
    listed = {t["name"] for t in agent.request("tools/list")["result"]["tools"]}
    assert listed == TOOLS, listed

    def sheet():
        return [d for d in s.find(role=pyatspi.ROLE_DIALOG) if d.name == "Unknown Server Key"]

    def open_session(host_id):
        t, out = in_background(agent.call, "open_session", host_id=host_id, visible=True)
        while t.is_alive():
            if sheet():
                s.click(s.find_one("Trust and Connect", name="Trust and Connect", role=pyatspi.ROLE_PUSH_BUTTON))
            time.sleep(0.2)
        answer = finished(t, out, "open_session")
        assert not tool_failed(answer), answer
        return json.loads(tool_text(answer))["session_id"]
    session = open_session(dev_host)
    print("session:", session)
    # The banner of the agent's new tab names the client its initialize named, before any command.
    wait_for("the banner naming the agent", lambda: "e2e-agent" in [x.name for x in s.find() if x.name], pause=0.1)
    assert "AI Client" not in [x.name for x in s.find() if x.name]
    s.shot("oversight-banner-named")

    # ---- the approval panel ----
    def panel():
        for w in s.root:
            if w is not None and w.name == PANEL and w.getState().contains(pyatspi.STATE_SHOWING):
                return w
        return None

    def panel_names():
        return gui_test.shown_texts(panel())

    def panel_node(name, role):
        return wait_for(f"the panel's {name!r}", lambda: panel() and pyatspi.findDescendant(
            panel(), lambda x: x.name == name and x.getRole() == role), pause=0.1)

    def panel_wid():
        return wait_for("the panel's X window", lambda: run(
            "xdotool", "search", "--all", "--onlyvisible", "--pid", str(s.app.pid), "--name", f"^{PANEL}$",
            env=s.env).stdout.split()[:1], pause=0.1)[0]

    def panel_keys(*keys):
        wid = panel_wid()
        run("xdotool", "windowactivate", "--sync", wid, env=s.env)
        wait_for("the focus on the panel",
                 lambda: run("xdotool", "getactivewindow", env=s.env).stdout.strip() == wid, pause=0.1)
        run("xdotool", "key", *keys, env=s.env)

    def editable_text(root):
        return wait_for("a text field", lambda: pyatspi.findDescendant(
            root, lambda x: x.getRole() in (pyatspi.ROLE_TEXT, pyatspi.ROLE_PASSWORD_TEXT)
            and x.getState().contains(pyatspi.STATE_EDITABLE)
            and x.getState().contains(pyatspi.STATE_SHOWING)), pause=0.1)

    def countdown():
        return [int(n[:-1]) for n in panel_names() if n[:-1].isdigit() and n.endswith("s")]

    def exec_in_background(command, who=agent, on=None, **extra):
        return in_background(who.call, "exec_command", session_id=on or session, command=command, **extra)

    def panel_gone():
        return panel() is None

    # An L2 command: the panel comes up over the main window and, Quarrin being the active
    # application, takes the keyboard for its keys.
    s.activate()
    t, out = exec_in_background(f"touch {box}/approved")
    wait_for("the approval panel", panel, pause=0.1)
    wid = panel_wid()
    wait_for("the keyboard on the panel", lambda: run("xdotool", "getactivewindow", env=s.env).stdout.strip() == wid)
    stacking = run("xprop", "-root", "_NET_CLIENT_LIST_STACKING", env=s.env).stdout
    order = [int(w, 16) for w in stacking.split("#", 1)[1].replace(",", " ").split()]
    assert order.index(int(wid)) > order.index(int(s.wid)), f"the panel is below the main window: {stacking}"
    assert "_NET_WM_STATE_ABOVE" in run("xprop", "-id", wid, "_NET_WM_STATE", env=s.env).stdout
    # On every workspace: openbox has no sticky state, but takes the "all desktops" number.
    wait_for("the panel on every workspace", lambda: "4294967295" in run(
        "xprop", "-id", wid, "_NET_WM_DESKTOP", env=s.env).stdout, pause=0.1)
    # openbox draws a minimise button whatever the panel asks: minimised, it comes straight back.
    run("timeout", "5", "xdotool", "windowminimize", "--sync", wid, env=s.env)  # may be back before it looks
    wait_for("the panel back from minimising", lambda: "IsViewable" in run("xwininfo", "-id", wid, env=s.env).stdout,
             pause=0.1)
    for text in (f"touch {box}/approved", "box-dev", "e2e-agent"):
        wait_for(f"{text!r} on the panel", lambda t_=text: any(t_ in n for n in panel_names()), pause=0.1)
    first = wait_for("the countdown", countdown, pause=0.1)[0]
    assert 50 <= first <= APPROVAL_LIMIT, first
    wait_for("the countdown running", lambda: countdown() and countdown()[0] < first, pause=0.2)
    s.shot("oversight-panel-command")
    panel_keys("ctrl+Return")
    answer = finished(t, out, "the approved command")
    assert not tool_failed(answer), answer
    assert os.path.exists(f"{box}/approved"), "the approved command did not run on the server"
    wait_for("the panel closed", panel_gone)

    # Another application holds the focus when a request arrives: the panel comes up on top of it,
    # but the keys stay with that application (a key pressed there answers nothing) until the
    # operator clicks into the panel, which then takes them.
    other = subprocess.Popen(["xmessage", "-title", "Other Application", "-geometry", "900x700+0+0",
                              "another application"], env=s.env)
    try:
        other_wid = wait_for("the other application's window", lambda: run(
            "xdotool", "search", "--onlyvisible", "--name", "^Other Application$", env=s.env).stdout.split()[:1],
            pause=0.1)[0]
        run("xdotool", "windowactivate", "--sync", other_wid, env=s.env)
        wait_for("the focus on the other application",
                 lambda: run("xdotool", "getactivewindow", env=s.env).stdout.strip() == other_wid, pause=0.1)
        t, out = exec_in_background(f"touch {box}/over-another")
        wait_for("the panel over the other application", panel, pause=0.1)
        wid = panel_wid()
        wait_for("the panel mapped", lambda: "IsViewable" in run("xwininfo", "-id", wid, env=s.env).stdout, pause=0.1)
        time.sleep(1)  # what a focus change would have done by now
        stacking = run("xprop", "-root", "_NET_CLIENT_LIST_STACKING", env=s.env).stdout
        order = [int(w, 16) for w in stacking.split("#", 1)[1].replace(",", " ").split()]
        assert order.index(int(wid)) > order.index(int(other_wid)), f"the panel is below the other window: {stacking}"
        assert run("xdotool", "getactivewindow", env=s.env).stdout.strip() == other_wid, "the panel took the focus"
        s.shot("oversight-panel-over-another-application")
        run("xdotool", "key", "ctrl+Return", env=s.env)  # where the focus is: the other application
        time.sleep(1)
        assert t.is_alive() and not os.path.exists(f"{box}/over-another"), "a key typed elsewhere answered the request"
        s.click(editable_text(panel()))
        wait_for("the keyboard on the panel after the click",
                 lambda: run("xdotool", "getactivewindow", env=s.env).stdout.strip() == wid, pause=0.1)
        run("xdotool", "key", "ctrl+Return", env=s.env)
        answer = finished(t, out, "the command approved over another application")
        assert not tool_failed(answer) and os.path.exists(f"{box}/over-another"), answer
        wait_for("the panel closed", panel_gone)
    finally:
        other.terminate()
        other.wait(timeout=PATIENCE)

    # A second program of the same user on gui.sock, connected after the window: its claim to be
    # the application is refused whatever key it offers (the window names it), it is never sent an
    # approval, and its answer to the window's request (the id read from the daemon's log) is
    # refused; the window still decides.
    intruder = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    claim = intruder.call("core.attach_application", {"key": secrets.token_hex(32)})
    assert claim.get("error", {}).get("data", {}).get("error_code") == "unauthorized", claim
    assert claim["error"]["data"].get("application_attached") is True, claim
    intruder_id = wait_for("the intruder's claim refused in the daemon's log", lambda: re.findall(
        r"GUI client refused as the application: another client is the application client_id=(\d+)",
        s.daemon_log()), pause=0.1)[-1]
    # Named by its pid and executable as the kernel gives them, not by a name it gives itself.
    notice = (f"Quarrin refused another program (pid {os.getpid()}, {os.readlink('/proc/self/exe')}) that tried to "
              "take this window's approvals.")
    wait_for("the window naming the refused program", lambda: s.find(name=notice), pause=0.1)
    s.shot("oversight-refused-claim")
    t, out = exec_in_background(f"touch {box}/second-client")
    wait_for("the panel with the second client connected", panel, pause=0.1)
    sends = wait_for("the approval request in the daemon's log", lambda: re.findall(
        r"sending reverse request method=approval\.request id=(core-[0-9a-f-]+) client_id=(\d+)", s.daemon_log()),
        pause=0.1)
    rid = sends[-1][0]
    # Sent to the window alone, though the intruder connected last.
    assert [c for r, c in sends if r == rid and c == intruder_id] == [], sends
    assert not [r for r in intruder.requests if r.get("method") == "approval.request"], intruder.requests
    intruder.respond(rid, {"request_id": "whatever", "approved": True, "scope": "session_write",
                           "touch_id_verified": False})
    wait_for("the intruder's answer refused", lambda: f"reverse answer refused: it comes from a client the request "
             f"was not sent to id={rid}" in s.daemon_log(), pause=0.1)
    assert t.is_alive() and panel() is not None and not os.path.exists(f"{box}/second-client")
    s.shot("oversight-panel-second-client")
    panel_keys("Escape")
    answer = finished(t, out, "the command the intruder approved")
    assert tool_failed(answer) and not os.path.exists(f"{box}/second-client"), answer
    wait_for("the panel closed", panel_gone)
    intruder.sock.close()

    # A reason typed and Escape: refused, and the agent reads the reason.
    t, out = exec_in_background(f"touch {box}/refused")
    wait_for("the panel again", panel, pause=0.1)
    reason_field = editable_text(panel())
    run("xdotool", "windowactivate", "--sync", panel_wid(), env=s.env)
    s.click(reason_field)
    run("xdotool", "type", "--delay", "40", "not on a Friday", env=s.env)
    wait_for("the typed reason", lambda: reason_field.queryText().getText(0, -1) == "not on a Friday", pause=0.1)
    panel_keys("Escape")
    answer = finished(t, out, "the refused command")
    print("refused:", tool_text(answer)[:300])
    assert tool_failed(answer) and "not on a Friday" in tool_text(answer), answer
    assert not os.path.exists(f"{box}/refused")
    wait_for("the panel closed", panel_gone)

    # Two from one agent make one card that counts the second; another agent's (of the same name) is
    # a card of its own: "1 of 2". The first approved, the rest left alone until their countdowns end.
    t1, out1 = exec_in_background(f"touch {box}/first")
    wait_for("the panel with one", panel, pause=0.1)
    t2, out2 = exec_in_background(f"touch {box}/second")
    wait_for("the second counted on the card", lambda: "1 more from this client" in panel_names(), pause=0.1)
    assert "1 of 2" not in panel_names()
    other_agent = HttpMcpClient(url, token, "e2e-agent")
    t3, out3 = exec_in_background(f"touch {box}/third", who=other_agent)
    wait_for("1 of 2", lambda: "1 of 2" in panel_names(), pause=0.1)
    s.shot("oversight-panel-two")
    left_at = time.monotonic()
    panel_keys("ctrl+Return")
    assert not tool_failed(finished(t1, out1, "the first of two"))
    # The same agent's second comes next (it is older), still "1 of 2" with the other agent's.
    wait_for("the second request shown", lambda: any(f"{box}/second" in n for n in panel_names()), pause=0.1)
    assert "1 more from this client" not in panel_names() and "1 of 2" in panel_names(), panel_names()
    s.shot("oversight-panel-two-clients")
    for t, out, what in ((t2, out2, "second"), (t3, out3, "third")):
        answer = finished(t, out, f"the {what} request, left alone")
        waited = time.monotonic() - left_at
        print(f"left alone: the {what} refused after {waited:.1f} s:", tool_text(answer)[:200])
        assert tool_failed(answer) and waited > APPROVAL_LIMIT - 15, (waited, answer)
        assert not os.path.exists(f"{box}/{what}")
    wait_for("the panel closed after the time-out", panel_gone)

    # "Allow Session Write": the next write command runs without asking.
    t, out = exec_in_background(f"touch {box}/scoped")
    wait_for("the panel for the scope", panel, pause=0.1)
    run("xdotool", "windowactivate", "--sync", panel_wid(), env=s.env)
    combo = wait_for("the scope picker", lambda: pyatspi.findDescendant(
        panel(), lambda x: x.getRole() == pyatspi.ROLE_COMBO_BOX), pause=0.1)
    s.click(combo)
    time.sleep(0.5)  # the list opens
    s.shot("oversight-panel-scope-open")
    # One Escape closes the list and nothing else: the request still waits; the next Escape would
    # deny it.
    run("xdotool", "key", "Escape", env=s.env)
    time.sleep(1)  # what that Escape would have answered by now
    assert t.is_alive() and panel() is not None, "the Escape that closed the scope list answered the request"
    s.shot("oversight-panel-scope-closed")
    s.click(combo)
    time.sleep(0.5)  # the list opens
    run("xdotool", "key", "Down", "Down", "Return", env=s.env)
    wait_for("Allow Session Write chosen", lambda: combo.name == "Allow Session Write", pause=0.1)
    s.shot("oversight-panel-scope")
    panel_keys("ctrl+Return")
    assert not tool_failed(finished(t, out, "the scoped approval"))
    wait_for("the panel closed", panel_gone)
    answer = agent.call("exec_command", session_id=session, command=f"touch {box}/unasked")
    assert not tool_failed(answer) and os.path.exists(f"{box}/unasked"), answer
    assert panel() is None
    # The grant is that agent's: the other agent, though it has the same name, is asked.
    t, out = exec_in_background(f"touch {box}/other-agent", who=other_agent)
    wait_for("the other agent's card", lambda: any(f"{box}/other-agent" in n for n in panel_names()), pause=0.1)
    panel_keys("Escape")
    answer = finished(t, out, "the other agent's command")
    assert tool_failed(answer) and not os.path.exists(f"{box}/other-agent"), answer
    wait_for("the panel closed", panel_gone)

    # ---- the diff card ----
    target = f"{box}/app.conf"
    with open(target, "w") as f:
        f.write("port = 80\nname = old\nkeep = yes\n")
    os.chmod(target, 0o666)
    t, out = in_background(agent.call, "sftp_write_file", session_id=session, path=target,
                           content="port = 8080\nname = new\nkeep = yes\nadded = 1\n", backup=True)
    wait_for("the diff card", lambda: "Approve & Write" in panel_names(), pause=0.1)
    names = panel_names()
    print("diff card:", [n for n in names if len(n) < 80])
    for want in ("+3", "-2", "Auto .bak Backup + Atomic Rename", target):
        assert any(want == n or want in n for n in names), (want, names)
    s.shot("oversight-panel-diff")
    s.click(panel_node("Approve & Write", pyatspi.ROLE_PUSH_BUTTON))
    answer = finished(t, out, "the approved write")
    assert not tool_failed(answer), answer
    assert open(target).read() == "port = 8080\nname = new\nkeep = yes\nadded = 1\n"
    backups = glob.glob(f"{target}.quarrin.bak.*")
    assert len(backups) == 1 and open(backups[0]).read() == "port = 80\nname = old\nkeep = yes\n", backups
    wait_for("the panel closed", panel_gone)

    # A production host: the approval asks for the password first; a wrong one refuses.
    prod_session = open_session(prod_host)
    t, out = exec_in_background(f"touch {box}/prod", on=prod_session)
    wait_for("the production card", lambda: any("box-prod" in n for n in panel_names()), pause=0.1)
    wait_for("the password chip", lambda: "Password" in panel_names() or "Password Required" in panel_names(),
             pause=0.1)
    s.shot("oversight-panel-prod")
    panel_keys("ctrl+Return")
    prompt = wait_for("the password prompt", lambda: [d for d in s.find(role=pyatspi.ROLE_DIALOG)
                                                      if d.name == "Password Required"], pause=0.1)[0]
    s.shot("oversight-password-prompt")
    field = editable_text(prompt)
    s.click(field)
    run("xdotool", "type", "--delay", "40", "not-the-password", env=s.env)
    run("xdotool", "key", "Return", env=s.env)
    answer = finished(t, out, "the production command")
    print("wrong password:", tool_text(answer)[:200])
    assert tool_failed(answer), answer
    assert not os.path.exists(f"{box}/prod")
    wait_for("the panel closed", panel_gone)

    # ---- the banner on the agent's tab ----
    def banner_names():
        return [x.name for x in s.find() if x.name]

    def banner_button(name):
        return s.find_one(f"the banner's {name!r}", name=name, role=pyatspi.ROLE_PUSH_BUTTON)
    s.keys("alt+1")  # the dev host's tab, opened first
    t, out = exec_in_background("sleep 100")
    wait_for("the banner", lambda: "\U0001F916 MCP Active" in banner_names(), pause=0.1)
    wait_for("the command in the banner", lambda: "sleep 100" in banner_names(), pause=0.1)
    # The agent's own sleep, by its whole command line: the test account may run other sleeps.
    def agent_sleep_runs():
        return run("pgrep", "-u", sshd["user"], "-f", "^sleep 100$").returncode == 0
    wait_for("sleep on the server", agent_sleep_runs, pause=0.1)
    s.shot("oversight-banner-active")
    s.click(banner_button("Ctrl+C"))
    answer = finished(t, out, "the interrupted sleep")
    print("interrupted:", tool_text(answer)[:200])
    wait_for("sleep gone from the server", lambda: not agent_sleep_runs())

    # Long enough to outlast the pause, the refused call and the resume on a loaded machine: the takeover
    # below must find the command still running.
    t, out = exec_in_background("sleep 240", timeout_sec=300)
    wait_for("the banner again", lambda: "sleep 240" in banner_names(), pause=0.1)
    s.click(banner_button("Pause AI"))
    wait_for("the paused banner", lambda: "PAUSED" in banner_names(), pause=0.1)
    s.shot("oversight-banner-paused")
    answer = agent.call("exec_command", session_id=session, command="echo while-paused")
    print("while paused:", tool_text(answer)[:200])
    assert tool_failed(answer) and "while-paused" not in tool_text(answer).replace("echo while-paused", ""), answer
    s.click(banner_button("Resume"))
    wait_for("the banner running again", lambda: "PAUSED" not in banner_names() and "sleep 240" in banner_names(),
             pause=0.1)
    # Takeover while the agent's command runs: the command ends, the agent is held off.
    s.click(banner_button("Takeover"))
    wait_for("the takeover told", lambda: any(n.startswith("Took over session control from AI")
                                               for n in banner_names()), pause=0.1)
    answer = finished(t, out, "the sleep during the takeover")
    print("taken over:", tool_text(answer)[:200])
    assert tool_failed(answer), answer
    wait_for("the banner paused after the takeover", lambda: "\U0001F916 MCP Paused" in banner_names(), pause=0.1)
    s.shot("oversight-banner-taken-over")
    assert tool_failed(agent.call("exec_command", session_id=session, command="echo after-takeover"))
    s.click(banner_button("Resume"))
    wait_for("the banner gone", lambda: "PAUSED" not in banner_names(), pause=0.1)
    answer = agent.call("exec_command", session_id=session, command="echo resumed-$((6*7))")
    assert not tool_failed(answer) and "resumed-42" in tool_text(answer), answer

    # A command typed into the shell (mode "pty") shows the operator the same clean line as one on
    # an exec channel: neither the wrapped line the shell echoes nor the marker lines.
    answer = agent.call("exec_command", session_id=session, command="echo typed-$((6*7))", mode="pty")
    assert not tool_failed(answer) and "typed-42" in tool_text(answer), answer
    wait_for("the clean line and the output in the terminal", lambda: "[MCP \u00b7 e2e-agent] $ echo typed-$((6*7))"
             in s.terminal_text() and "typed-42" in s.terminal_text(), pause=0.2)
    shown = s.terminal_text()
    assert "__QN_" not in shown and "__qn_rc" not in shown, shown[-800:]
    s.shot("oversight-terminal-pty-command")

    # ---- the audit log ----
    s.keys("ctrl+shift+l")
    entries = s.find_one("the audit list", name="Audit entries")

    def rows():
        try:
            return [c.name for c in entries if c is not None and c.name]
        except Exception:  # noqa: BLE001 - the model resets while it is read
            return []
    wait_for("the audit rows", lambda: sum("exec_command" in r for r in rows()) >= 6, pause=0.2)
    print("audit rows:", rows()[:12])
    assert any("sftp_write_file" in r for r in rows()), rows()
    assert any("e2e-agent" in r for r in rows()), rows()
    s.shot("oversight-audit-log")
    search = s.find_one("the audit search", name="Search", role=pyatspi.ROLE_TEXT)
    s.click(search)
    run("xdotool", "type", "--delay", "40", "sftp_write", env=s.env)
    wait_for("the search narrowing", lambda: rows() and all("sftp_write_file" in r for r in rows()), pause=0.2)
    s.shot("oversight-audit-search")
    run("xdotool", "key", "Escape", env=s.env)  # the sheet has the keyboard
    wait_for("the audit log closed", lambda: not s.find(name="Audit entries"), pause=0.2)

    # ---- MCP settings ----
    status = gui.call("mcp.status", {})["result"]
    assert http_status(url, token) == 200
    s.keys("ctrl+shift+m")
    switch = s.find_one("the server switch", name="Streamable HTTP server")
    s.shot("oversight-mcp-settings")
    s.click(switch)
    wait_for("the endpoint gone", lambda: http_status(url, token) == 0, pause=0.2)
    # The switch follows the daemon's answer, which can come after the endpoint closed: a click
    # before it shows "off" would ask for "off" again.
    wait_for("the switch off", lambda: not switch.getState().contains(pyatspi.STATE_CHECKED), pause=0.2)
    s.click(switch)
    wait_for("the server running", lambda: gui.call("mcp.status", {})["result"]["running"], pause=0.2)
    url = gui.call("mcp.status", {})["result"]["http_url"]
    wait_for("the endpoint back", lambda: http_status(url, token) == 200, pause=0.2)
    print("endpoint back:", url, "was", status["http_url"])

    s.click(s.find_one("Rotate Token", name="Rotate Token", role=pyatspi.ROLE_PUSH_BUTTON))
    fresh = wait_for("a new token in the keyring", lambda: (lambda k: k if k and k != token else None)(
        keyring_token(s.env)), pause=0.2)
    assert len(fresh) == 64, fresh
    assert http_status(url, token) == 401, "the old token still works"
    assert http_status(url, fresh) == 200, "the new token is refused"

    def press(node):
        """The button's own action over AT-SPI: the wizard may sit below the sheet's fold."""
        node.queryAction().doAction(0)

    def copy_config(tab):
        # A checkable button (a check box to AT-SPI, whose toggle action is not a click): clicked.
        s.click(s.find_one(f"the {tab!r} tab", name=tab, role=pyatspi.ROLE_CHECK_BOX))
        wait_for(f"{tab!r} chosen", lambda: s.find(name=tab, role=pyatspi.ROLE_CHECK_BOX)[0].getState().contains(
            pyatspi.STATE_CHECKED), pause=0.1)
        def clipboard():
            return run("xclip", "-o", "-selection", "clipboard", env=s.env).stdout
        before = clipboard()
        press(s.find_one("Copy Config", name="Copy Config", role=pyatspi.ROLE_PUSH_BUTTON))
        return wait_for("the snippet on the clipboard", lambda: (lambda c: c if c and c != before else None)(
            clipboard()), pause=0.2)
    snippet = json.loads(copy_config("Cursor (HTTP)"))
    server = next(iter(snippet["mcpServers"].values()))
    header = server["headers"]["Authorization"]
    assert header == f"Bearer {fresh}", server
    via_snippet = HttpMcpClient(server["url"], header.split(" ", 1)[1], "snippet-agent")
    assert {t["name"] for t in via_snippet.request("tools/list")["result"]["tools"]} == TOOLS

    link = os.path.join(s.env["HOME"], ".local/bin/quarrin-mcp")
    press(s.find_one("the link button", role=pyatspi.ROLE_PUSH_BUTTON, name=f"Install {link} Symlink"))
    wait_for("the link", lambda: os.path.islink(link), pause=0.2)
    assert os.path.realpath(link) == os.path.realpath(bridge), os.readlink(link)
    s.shot("oversight-mcp-linked")

    # The stdio snippet names the link: its command, as pasted, answers over standard input.
    snippet = json.loads(copy_config("Cursor (Stdio)"))
    server = next(iter(snippet["mcpServers"].values()))
    print("stdio snippet:", server)
    lines = [{"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
        "protocolVersion": "2025-03-26", "capabilities": {}, "clientInfo": {"name": "stdio-agent", "version": "1"}}},
             {"jsonrpc": "2.0", "method": "notifications/initialized"},
             {"jsonrpc": "2.0", "id": 2, "method": "tools/list", "params": {}}]
    assert server["command"] == link, server
    stdin = "".join(json.dumps(x) + "\n" for x in lines)
    bridge_log = open(os.path.join(s.work, "bridge.log"), "w")
    p = subprocess.Popen([server["command"], *server.get("args", [])], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=bridge_log, text=True, env=dict(s.env, **server.get("env", {})))
    p.stdin.write(stdin)
    p.stdin.flush()
    answers = {}
    while 2 not in answers:
        line = p.stdout.readline()
        if not line:
            break
        m = json.loads(line)
        answers[m.get("id")] = m
    p.stdin.close()
    p.wait(timeout=PATIENCE)
    assert {t["name"] for t in answers[2]["result"]["tools"]} == TOOLS, answers

    run("xdotool", "key", "Escape", env=s.env)  # the sheet has the keyboard
    wait_for("MCP settings closed", lambda: not s.find(name="Streamable HTTP server"), pause=0.2)
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


def main():
    gui_test.need(("xprop", "secret-tool", "curl", "xclip", "pgrep", "xmessage"))
    return gui_test.run_case("oversight", case_oversight, *map(os.path.abspath, sys.argv[1:5]))


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Only the window answers approvals, even against the user's other programs: the real Quarrin under
Xvfb with openbox and an unlocked keyring, the real quarrin-core, the sshd fixture and an agent on
mcp.sock.

    oversight/approvals_gui_test.py CASE QUARRIN QUARRIN_CORE SSHD_HELPER START_RACER

- own_daemon: Quarrin starts its daemon. The keyring holds the MCP token and no application key (one
  an older version left is removed); neither process's environment or command line holds the token
  or the key. An agent's L2 command brings up the approval card, and Ctrl+Return runs it.
- daemon_elsewhere: another program started quarrin-core first, with a key of its own, and is its
  application (it answers the daemon's questions). Quarrin says on screen that this background
  service will not send it approvals, naming it and the sessions it holds, and an agent's command
  goes to the other program, not to the window. Restarted from the notice, Quarrin's own daemon
  runs: the other program, back, is refused whatever key it offers (the window names it), and the
  agent's L2 command reaches the window and nobody else. Both notices again in Chinese.
- card_keys: in English, then in Chinese, the card's keys while it is shown: after a click beside it
  on the main window Escape denies and Ctrl+Return approves; where the person clicked to type (the
  sidebar's filter, the terminal) Escape stays theirs; Tab from the panel reaches the reason field,
  and the reason typed there goes with Escape to the agent; two requests of one HTTP client make one
  card that counts the second; two clients of one name (mcp.sock, HTTP) make cards that say which
  is which (its number within the name, the transport, on mcp.sock the pid and executable).
- not_dumpable: Quarrin (offscreen) and its daemon run as an unprivileged user; as that same user,
  neither's memory, environment or descriptors can be read, while another process of the user's
  can be.
- start_race: as that user too, a program (quarrin-test-start-racer, without CAP_SYS_PTRACE) attaches
  to the window before its exec (the window is started by a command that stops itself first, so
  that the racer wins however busy the machine), skips its prctl and detaches; it also hunts the
  daemon the window starts, to attach to it as early as it can. The window runs itself again from a
  sealed copy first thing, so what was kept open is gone and it makes its key; kept from that exec
  instead, it makes no key and says so (and closes itself). A descriptor opened on the window's
  memory at its exec reads nothing once the window holds its key. The daemon is closed from its
  first instruction, so the program never gets to it: no key reaches it. Where the kernel lets the program trace the window, it
  then follows the window from its exec and every process it starts: at the daemon's exec, before
  its first instruction, the daemon's memory is refused to it (where the window's was open), and
  the window, traced, makes no key either.
- installed: installed by root with scripts/install (the window and the daemon run but not read)
  and started as nobody with a QUARRIN_CORE_BIN naming a program of nobody's: the window runs its
  own daemon, never that one; both run from their files, closed, with no sealed copy, and a program
  that looks at the window at its exec cannot open its memory.
- replaced: another program ends the window's daemon and starts its own in its place, whose
  application approves an agent's command: the window names that daemon within 5 s by itself, and
  once restarted from the notice names the time it served and what it approved, and the audit log
  marks its row (both languages).
- preload: started with LD_PRELOAD, LD_AUDIT and LD_LIBRARY_PATH set, the window names them (both
  languages) and its daemon starts without them.
- terminal_card: in English, then in Chinese, the person starts zsh in the agent's session's
  terminal; the agent's typed (pty) read-only command then asks, and the card says what the
  terminal runs (zsh and the pid of the zsh the person started, a shell started inside the
  session's own login shell); Escape denies it and nothing of it ran.
- window_open: the window's notices, on screen in both languages, when a program kept it from
  closing itself at its start (no key, no restart offered; the daemon it leaves serves only reads),
  and when its daemon said it could be reached before it took its key (given none, so it serves
  only reads; a restart offered).

Also: while the window is attached to its own daemon, another program of the user on gui.sock may
read but not act (own_daemon).

Exit 77 (skipped) when a tool is missing, unless CI=true, where that is a failure.
"""
import json
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests"))
from gui_support import PATIENCE, programs_for_another_user, run, wait_for  # noqa: E402
import gui_test  # noqa: E402
from gui_test import GuiClient, McpClient, start_sshd  # noqa: E402
from oversight_gui_test import HttpMcpClient, finished, in_background  # noqa: E402

PANEL = "Quarrin MCP Security Approval"
PANEL_TITLES = (PANEL, "Quarrin MCP 安全审批")  # English, Chinese
MCP_SERVICE = "dev.quarrin.Quarrin.mcp"
CHINESE = {"LANG": "zh_CN.UTF-8", "LC_ALL": "zh_CN.UTF-8"}
NOBODY = 65534


def lookup(s, account):
    return run("secret-tool", "lookup", "service", MCP_SERVICE, "account", account, env=s.env).stdout.strip()


def proc_text(pid, what):
    with open(f"/proc/{pid}/{what}", "rb") as f:
        return f.read().decode(errors="replace")


def own_executable():
    """This process's executable as the kernel names it (what the daemon reports of a client)."""
    return os.readlink("/proc/self/exe")


def save_host(gui, sshd, name):
    return gui.call("hosts.create", dict(name=name, hostname=sshd["address"], port=int(sshd["port"]),
                                         username=sshd["user"], auth_type="key_file", key_path=sshd["key"],
                                         mcp_enabled=True, mcp_policy_override="standard"))["result"]["id"]


class Agent:
    """An AI client on mcp.sock; each call on a thread of its own, so the test can answer meanwhile."""

    def __init__(self, s, name):
        self.client = McpClient(os.path.join(s.data_dir, "mcp.sock"), name)

    def call(self, tool, **arguments):
        out = {}

        def ask():
            out["answer"] = self.client.request("tools/call", {"name": tool, "arguments": arguments})
        t = threading.Thread(target=ask, daemon=True)
        t.start()
        return t, out

    @staticmethod
    def result(t, out, what):
        t.join(3 * PATIENCE)
        assert "answer" in out, f"{what}: no answer"
        return out["answer"]

    @staticmethod
    def text(answer):
        if "error" in answer:
            return json.dumps(answer["error"])
        return "\n".join(c.get("text", "") for c in answer["result"].get("content", []))

    @staticmethod
    def failed(answer):
        return "error" in answer or bool(answer["result"].get("isError"))


class OtherProgram(GuiClient):
    """Another program of the user on gui.sock, attached as the application of a daemon it started:
    it trusts every host key and denies every approval (approves it, with `approve`), noting what it
    was asked."""

    def __init__(self, s, key, approve=False):
        super().__init__(os.path.join(s.data_dir, "gui.sock"))
        self.asked = []
        self.approve = approve
        self.claim = self.call("core.attach_application", {"key": key})
        self.answering = threading.Thread(target=self._answer, daemon=True)
        self.answering.start()

    def _answer(self):
        done = 0
        while True:
            with self.cond:
                self.cond.wait_for(lambda: len(self.requests) > done)
                todo = self.requests[done:]
            done += len(todo)
            for r in todo:
                self.asked.append(r["method"])
                try:
                    if r["method"] == "host_key.confirm":
                        self.respond(r["id"], {"accept": True})
                    elif r["method"] == "approval.request":
                        self.respond(r["id"], {"request_id": r["params"]["request_id"], "approved": self.approve,
                                               "touch_id_verified": False})
                except OSError:
                    return


def panel(s):
    import pyatspi
    for w in s.root:
        try:
            if w is not None and w.name in PANEL_TITLES and w.getState().contains(pyatspi.STATE_SHOWING):
                return w
        except Exception:  # noqa: BLE001 - the tree changes while it is walked
            continue
    return None


def approve_on_panel(s):
    """Ctrl+Return on the approval card, its window activated as a person clicks into it."""
    wid = wait_for("the panel's X window", lambda: run(
        "xdotool", "search", "--all", "--onlyvisible", "--pid", str(s.app.pid), "--name", f"^{PANEL}$",
        env=s.env).stdout.split()[:1], pause=0.1)[0]
    run("xdotool", "windowactivate", "--sync", wid, env=s.env)
    wait_for("the keyboard on the panel", lambda: run("xdotool", "getactivewindow", env=s.env).stdout.strip() == wid,
             pause=0.1)
    run("xdotool", "key", "ctrl+Return", env=s.env)


def open_agent_session(s, agent, host_id):
    """open_session for the agent; a host-key question the window asks is trusted as a person does."""
    import pyatspi
    t, out = agent.call("open_session", host_id=host_id, visible=True)
    while t.is_alive():
        if [d for d in s.find(role=pyatspi.ROLE_DIALOG) if d.name == "Unknown Server Key"]:
            s.click(s.find_one("Trust and Connect", name="Trust and Connect", role=pyatspi.ROLE_PUSH_BUTTON))
        time.sleep(0.2)
    answer = Agent.result(t, out, "open_session")
    assert not Agent.failed(answer), answer
    return json.loads(Agent.text(answer))["session_id"]


def approved_by_the_window(s, agent, session, target):
    """The agent's L2 command: the card comes up in the window, Ctrl+Return runs it on the server."""
    t, out = agent.call("exec_command", session_id=session, command=f"touch {target}")
    wait_for("the approval card", lambda: panel(s), pause=0.1)
    wait_for("the command on the card", lambda: any(f"touch {target}" in n for n in gui_test.shown_texts(panel(s))), pause=0.1)
    return t, out


def scratch_dir():
    box = tempfile.mkdtemp(prefix="quarrin-approvals-", dir="/tmp")
    os.chmod(box, 0o777)  # the sshd account writes here
    return box


def case_own_daemon(s):
    s.start_desktop()
    # An application key an older version kept in the keyring: any program of the user could read
    # it there.
    planted = subprocess.run(["secret-tool", "store", "--label=old key", "service", MCP_SERVICE, "account",
                              "application_key"], input=secrets.token_hex(32), text=True, env=s.env, capture_output=True)
    assert planted.returncode == 0, planted.stderr
    sshd = start_sshd(s, "sshd")
    # Saved through a daemon of the test's own before the window starts: once the window is
    # attached to its own daemon, only the window may save hosts.
    setup_daemon = s.start_daemon("quarrin-core-setup")
    setup = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    host_id = save_host(setup, sshd, "box-own")
    setup.call("core.shutdown", {})
    assert setup_daemon.wait(timeout=PATIENCE) == 0
    s.pin_mcp_port()
    s.start_quarrin()
    wait_for("the window connected", lambda: s.find(name="Core Connected"), pause=0.1)
    daemon = wait_for("Quarrin's daemon", s.gui_sock_pid, pause=0.1)
    token = wait_for("the MCP token in the keyring", lambda: lookup(s, "bearer_token"), pause=0.2)
    assert len(token) == 64, token
    wait_for("the old application key gone from the keyring", lambda: not lookup(s, "application_key"), pause=0.2)
    listed = run("secret-tool", "search", "--all", "service", MCP_SERVICE, env=s.env)
    accounts = [line.split("=", 1)[1].strip() for line in (listed.stdout + listed.stderr).splitlines()
                if line.strip().startswith("attribute.account")]
    assert accounts == ["bearer_token"], accounts
    # Read with root's rights here (another program of the user cannot read them at all, see
    # not_dumpable): nothing of either secret, nor their variables, in either process.
    for pid in (s.app.pid, daemon):
        environ, cmdline = proc_text(pid, "environ"), proc_text(pid, "cmdline")
        for secret in (token, "QUARRIN_MCP_TOKEN", "QUARRIN_APP_KEY"):
            assert secret not in environ, (pid, secret)
            assert secret not in cmdline, (pid, secret)
    print("keyring accounts:", accounts, "- environments clean:", s.app.pid, daemon)

    agent = Agent(s, "own-agent")
    session = open_agent_session(s, agent, host_id)
    box = scratch_dir()
    try:
        t, out = approved_by_the_window(s, agent, session, f"{box}/approved")
        s.shot("approvals-own-daemon-card")
        approve_on_panel(s)
        answer = Agent.result(t, out, "the approved command")
        assert not Agent.failed(answer), answer
        assert os.path.exists(f"{box}/approved"), "the approved command did not run on the server"
        wait_for("the card closed", lambda: panel(s) is None)
        # Another program of the user on gui.sock: it reads, but it does not run, write, open, save
        # a host open to agents or change the MCP settings while the window is attached.
        intruder = GuiClient(os.path.join(s.data_dir, "gui.sock"))
        acts = (("sessions.exec_command", {"session_id": session, "command": f"touch {box}/unasked"}),
                ("sessions.open", {"host_id": host_id}),
                ("sftp.write_file", {"session_id": session, "path": f"{box}/written", "content": "x"}),
                ("hosts.create", dict(name="agents-box", hostname=sshd["address"], port=int(sshd["port"]),
                                      username=sshd["user"], auth_type="agent", mcp_enabled=True)),
                ("core.configure_mcp", {"allowed_origins": ["http://attacker.example"]}))
        for method, params in acts:
            answer = intruder.call(method, params)
            assert answer.get("error", {}).get("data", {}).get("application_only") is True, (method, answer)
        hosts = intruder.call("hosts.list", {})["result"]
        assert [h["name"] for h in hosts] == ["box-own"], hosts
        assert not os.path.exists(f"{box}/unasked") and not os.path.exists(f"{box}/written")
        intruder.sock.close()
        print("another program on gui.sock: refused", [m for m, _ in acts])
    finally:
        shutil.rmtree(box, ignore_errors=True)
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


def geometry(s, wid):
    shell = run("xdotool", "getwindowgeometry", "--shell", wid, env=s.env).stdout
    g = dict(line.split("=", 1) for line in shell.split())
    return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])


def panel_wid(s):
    # Its title in either language begins so; the main window's is "Quarrin" alone.
    return wait_for("the panel's X window", lambda: run(
        "xdotool", "search", "--all", "--onlyvisible", "--pid", str(s.app.pid), "--name", "^Quarrin MCP ",
        env=s.env).stdout.split()[:1], pause=0.1)[0]


def focused_in(root):
    import pyatspi
    return pyatspi.findDescendant(root, lambda x: x.getState().contains(pyatspi.STATE_FOCUSED))


def card_keys(s, pyatspi, host_id, box, language):
    """The card's keys whatever has the focus in Quarrin's windows: a click beside the card (on the
    main window, off the panel) and Escape denies; a text field the person is in keeps its keys; Tab
    from the panel reaches the reason field, and Escape sends what was typed there; Ctrl+Return
    approves from beside the card."""
    zh = language == "zh"
    s.pin_mcp_port()
    s.start_quarrin(CHINESE if zh else None)
    wait_for("the window connected", lambda: s.find(name="核心已连接" if zh else "Core Connected"), pause=0.1)
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    agent = Agent(s, f"keys-agent-{language}")
    session = open_agent_session(s, agent, host_id)

    def beside_the_card():
        """A click on the main window's sidebar, beside the panel, where no text field is."""
        px, py, pw, ph = geometry(s, panel_wid(s))
        mx, my, mw, mh = geometry(s, s.wid)
        x, y = mx + 60, my + mh - 140
        assert not (px <= x < px + pw and py <= y < py + ph), ("the point is on the panel", (x, y), (px, py, pw, ph))
        run("xdotool", "mousemove", "--sync", str(x), str(y), "click", "1", env=s.env)
        wait_for("the keyboard on the main window",
                 lambda: run("xdotool", "getactivewindow", env=s.env).stdout.strip() == s.wid, pause=0.1)

    # Escape after a click beside the card denies it.
    t, out = approved_by_the_window(s, agent, session, f"{box}/escape-{language}")
    beside_the_card()
    run("xdotool", "key", "Escape", env=s.env)
    answer = Agent.result(t, out, "the command denied from beside the card")
    assert Agent.failed(answer) and "Denied by operator" in Agent.text(answer), answer
    assert not os.path.exists(f"{box}/escape-{language}")
    wait_for("the card closed", lambda: panel(s) is None)

    def into_where_one_types():
        """A click into the sidebar's filter (English) or the terminal (Chinese), off the panel."""
        if zh:
            x, y, w, h = s.extents(wait_for("the terminal", s.terminal, pause=0.1))
            px, py, pw, ph = geometry(s, panel_wid(s))
            assert x + w - 40 >= px + pw, ("the panel covers the terminal", (x, y, w, h), (px, py, pw, ph))
            run("xdotool", "mousemove", "--sync", str(x + w - 40), str(y + h // 2), "click", "1", env=s.env)
        else:
            s.click(s.find_one("the sidebar's filter", name="Filter hosts, Brisle, RDP, tags...", role=pyatspi.ROLE_TEXT))
        wait_for("the keyboard on the main window",
                 lambda: run("xdotool", "getactivewindow", env=s.env).stdout.strip() == s.wid, pause=0.1)

    # Where the person types (the sidebar's filter in English, the terminal in Chinese), clicked into,
    # the keys stay theirs: Escape there answers nothing.
    t, out = approved_by_the_window(s, agent, session, f"{box}/field-{language}")
    into_where_one_types()
    if not zh:
        field = s.find_one("the sidebar's filter", name="Filter hosts, Brisle, RDP, tags...", role=pyatspi.ROLE_TEXT)
        run("xdotool", "type", "--delay", "40", "zz", env=s.env)
        wait_for("the typed filter", lambda: field.queryText().getText(0, -1) == "zz", pause=0.1)
    run("xdotool", "key", "Escape", env=s.env)
    time.sleep(1)  # what that Escape would have answered by now
    assert t.is_alive() and panel(s) is not None, "an Escape typed where the person types answered the request"

    # Tab from the panel to the reason field; what is typed there goes with Escape.
    wid = panel_wid(s)
    px, py, pw, ph = geometry(s, wid)
    run("xdotool", "mousemove", "--sync", str(px + 4), str(py + ph // 2), "click", "1", env=s.env)
    wait_for("the keyboard on the panel", lambda: run("xdotool", "getactivewindow", env=s.env).stdout.strip() == wid,
             pause=0.1)
    run("xdotool", "key", "Tab", env=s.env)
    reason = wait_for("the keyboard on the reason field", lambda: (lambda f: f if f and f.getRole() == pyatspi.ROLE_TEXT
                                                                   and f.getState().contains(pyatspi.STATE_EDITABLE)
                                                                   else None)(focused_in(panel(s))), pause=0.1)
    run("xdotool", "type", "--delay", "40", "use a dry run", env=s.env)
    wait_for("the typed reason", lambda: reason.queryText().getText(0, -1) == "use a dry run", pause=0.1)
    s.shot(f"approvals-card-keys-reason-{language}")
    run("xdotool", "key", "Escape", env=s.env)
    answer = Agent.result(t, out, "the command denied with a typed reason")
    assert Agent.failed(answer) and "use a dry run" in Agent.text(answer), answer
    wait_for("the card closed", lambda: panel(s) is None)

    # Two requests of one client at once make one card that counts the second (an HTTP client: the
    # socket's lines are answered in turn). The second's arrival leaves the keyboard with the person
    # in the place they clicked into to type.
    token = wait_for("the MCP token in the keyring", lambda: lookup(s, "bearer_token"), pause=0.2)
    http_agent = HttpMcpClient(gui.call("mcp.status", {})["result"]["http_url"], token, f"http-agent-{language}")

    def queue(n):
        return in_background(http_agent.call, "exec_command", session_id=session,
                             command=f"touch {box}/queued-{n}-{language}")
    queued = [queue(1)]
    wait_for("the first queued request's card", lambda: panel(s), pause=0.1)
    into_where_one_types()
    queued.append(queue(2))
    more = "此客户端还有 1 个请求" if zh else "1 more from this client"
    wait_for("the second counted on the card", lambda: panel(s) and more in gui_test.shown_texts(panel(s)), pause=0.1)
    time.sleep(1)  # what a focus change would have done by now
    assert run("xdotool", "getactivewindow", env=s.env).stdout.strip() == s.wid, "the panel took the person's keyboard"
    s.shot(f"approvals-card-keys-queued-{language}")
    for done in (1, 2):
        wid = panel_wid(s)
        run("xdotool", "windowactivate", "--sync", wid, env=s.env)
        wait_for("the keyboard on the panel",
                 lambda: run("xdotool", "getactivewindow", env=s.env).stdout.strip() == wid, pause=0.1)
        run("xdotool", "key", "Escape", env=s.env)
        wait_for("a queued request denied", lambda: sum(not t.is_alive() for t, _ in queued) >= done, pause=0.1)
    for t, out in queued:
        answer = finished(t, out, "a queued request")
        assert Agent.failed(answer) and "Denied by operator" in Agent.text(answer), answer
    wait_for("the card closed", lambda: panel(s) is None)

    # Two clients of one name (this one on mcp.sock, another over HTTP) never make cards that look
    # alike: each says its place among the clients of that name and how it came, on mcp.sock with
    # the process the kernel names (this test's own).
    twin = HttpMcpClient(gui.call("mcp.status", {})["result"]["http_url"], token, f"keys-agent-{language}")
    via = "经由 " if zh else "via "
    pid = "进程 " if zh else "pid "
    cards = [(agent.call, "#1", f"{via}mcp.sock \u00b7 {pid}{os.getpid()} \u00b7 {own_executable()}"),
             (lambda *a, **k: in_background(twin.call, *a, **k), "#2", f"{via}HTTP")]
    def shown_card(n):
        return panel(s) and any(f"who-{n}-{language}" in x for x in gui_test.shown_texts(panel(s)))
    asked = [cards[0][0]("exec_command", session_id=session, command=f"touch {box}/who-0-{language}")]
    wait_for("the first client's card", lambda: shown_card(0), pause=0.1)
    asked.append(cards[1][0]("exec_command", session_id=session, command=f"touch {box}/who-1-{language}"))
    wait_for("two cards", lambda: panel(s) and ("1 / 2" if zh else "1 of 2") in gui_test.shown_texts(panel(s)),
             pause=0.1)
    for n, (_, ordinal, requester) in enumerate(cards):
        wait_for(f"the card of client {ordinal}", lambda n_=n: shown_card(n_), pause=0.1)
        shown = gui_test.shown_texts(panel(s))
        assert f"keys-agent-{language}" in shown and ordinal in shown and requester in shown, (ordinal, shown)
        s.shot(f"approvals-card-who-{ordinal[1:]}-{language}")
        wid = panel_wid(s)
        run("xdotool", "windowactivate", "--sync", wid, env=s.env)
        wait_for("the keyboard on the panel",
                 lambda: run("xdotool", "getactivewindow", env=s.env).stdout.strip() == wid, pause=0.1)
        run("xdotool", "key", "Escape", env=s.env)
        assert Agent.failed(finished(*asked[n], f"the request of client {ordinal}"))
    wait_for("the card closed", lambda: panel(s) is None)

    # Ctrl+Return from beside the card approves it.
    t, out = approved_by_the_window(s, agent, session, f"{box}/approve-{language}")
    beside_the_card()
    s.shot(f"approvals-card-keys-beside-{language}")
    run("xdotool", "key", "ctrl+Return", env=s.env)
    answer = Agent.result(t, out, "the command approved from beside the card")
    assert not Agent.failed(answer) and os.path.exists(f"{box}/approve-{language}"), answer
    wait_for("the card closed", lambda: panel(s) is None)
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


def hosts_per_language(s, prefix):
    """The desktop and the sshd fixture started, and a host of it for each language's run, saved
    through a daemon of the test's own before the window starts: once the window is attached to
    its own daemon, only the window may save hosts."""
    s.start_desktop()
    sshd = start_sshd(s, "sshd")
    setup_daemon = s.start_daemon("quarrin-core-setup")
    setup = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    hosts = {language: save_host(setup, sshd, f"{prefix}-{language}") for language in ("en", "zh")}
    setup.call("core.shutdown", {})
    assert setup_daemon.wait(timeout=PATIENCE) == 0
    return hosts


def case_card_keys(s):
    import pyatspi
    hosts = hosts_per_language(s, "box-keys")
    box = scratch_dir()
    try:
        for language in ("en", "zh"):
            card_keys(s, pyatspi, hosts[language], box, language)
    finally:
        shutil.rmtree(box, ignore_errors=True)


def terminal_card(s, pyatspi, host_id, language):
    """zsh typed into the terminal: the agent's typed read-only command asks, and the card says
    what the terminal runs."""
    zh = language == "zh"
    s.pin_mcp_port()
    s.start_quarrin(CHINESE if zh else None)
    wait_for("the window connected", lambda: s.find(name="核心已连接" if zh else "Core Connected"), pause=0.1)
    agent = Agent(s, f"terminal-agent-{language}")
    session = open_agent_session(s, agent, host_id)
    marker = f"qn-zsh-{language}"
    x, y, w, h = s.extents(wait_for("the terminal", s.terminal, pause=0.1))
    run("xdotool", "mousemove", "--sync", str(x + w // 2), str(y + h // 2), "click", "1", env=s.env)
    s.type(f"/usr/bin/zsh -f; echo {marker}-left")
    s.type(f"PS1='{marker}> '")
    wait_for("zsh's prompt in the terminal", lambda: f"{marker}> " in s.terminal_text(), pause=0.2)
    time.sleep(0.7)  # past the typing window, in which a typed command is refused
    t, out = agent.call("exec_command", session_id=session, command=f"ls -la /tmp > /dev/null; echo {marker}-ran",
                        mode="pty")
    wait_for("the approval card", lambda: panel(s), pause=0.1)
    # Nothing is typed before the yes, so the shell is named from outside it (the terminal's
    # foreground process): its program and pid, its version only once it has been asked.
    said = re.compile(("终端运行的是" if zh else "Terminal runs") + r" zsh(?: \d[^ ]*)? \(pid (\d+)\)")
    inside = "在会话自己的登录 shell 内启动的另一个 shell" if zh else "a shell started inside the session's own login shell"
    card = wait_for("what the terminal runs on the card",
                    lambda: [t for t in gui_test.shown_texts(panel(s)) if said.match(t)], pause=0.1)[0]
    assert inside in card, card
    assert proc_text(said.match(card)[1], "comm").strip() == "zsh", card
    s.shot(f"approvals-terminal-card-{language}")
    wid = panel_wid(s)
    run("xdotool", "windowactivate", "--sync", wid, env=s.env)
    wait_for("the keyboard on the panel", lambda: run("xdotool", "getactivewindow", env=s.env).stdout.strip() == wid,
             pause=0.1)
    run("xdotool", "key", "Escape", env=s.env)
    answer = Agent.result(t, out, "the typed command denied")
    assert Agent.failed(answer) and "Denied by operator" in Agent.text(answer), answer
    wait_for("the card closed", lambda: panel(s) is None)
    assert f"{marker}-ran" not in s.terminal_text(), s.terminal_text()
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


def case_terminal_card(s):
    import pyatspi
    hosts = hosts_per_language(s, "box-terminal")
    for language in ("en", "zh"):
        terminal_card(s, pyatspi, hosts[language], language)


def case_daemon_elsewhere(s):
    import pyatspi
    s.start_desktop()
    sshd = start_sshd(s, "sshd")
    box = scratch_dir()
    try:
        elsewhere_then_restarted(s, pyatspi, sshd, box)
    finally:
        shutil.rmtree(box, ignore_errors=True)


def elsewhere_then_restarted(s, pyatspi, sshd, box):
    key = secrets.token_hex(32)
    first = s.start_daemon(app_key=key)
    other = OtherProgram(s, key)
    assert other.claim.get("result", {}).get("application") is True, other.claim
    host_id = save_host(other, sshd, "box-elsewhere")
    opened = other.call("sessions.open", {"host_id": host_id}, 150)
    assert opened.get("result", {}).get("state") == "connected", opened

    s.pin_mcp_port()
    s.start_quarrin({"QUARRIN_LOG": gui_test.WINDOW_DAEMON_LOG})
    wanted = (f"The running background service (pid {first.pid}, {os.readlink(f'/proc/{first.pid}/exe')}) was started "
              "by another program, not by this window: its approvals cannot come here, and this window cannot tell "
              "who answers them. Restarting it ends its 1 session.")
    wait_for("the notice naming the other daemon", lambda: s.find(name=wanted), pause=0.1)
    s.find_one("the restart offer", name="Restart Background Service", role=pyatspi.ROLE_PUSH_BUTTON)
    # A notice, not a wall: the window works on that daemon meanwhile (its session has a tab).
    wait_for("the other program's session in a tab", lambda: s.find(role=pyatspi.ROLE_TERMINAL), pause=0.1)
    s.shot("approvals-elsewhere")

    # Until then an agent's command goes to the other program, never to the window.
    agent = Agent(s, "elsewhere-agent")
    session = opened["result"]["session_id"]
    t, out = agent.call("exec_command", session_id=session, command=f"touch {box}/before")
    answer = Agent.result(t, out, "the command before the restart")
    assert Agent.failed(answer) and "approval.request" in other.asked, (answer, other.asked)
    assert panel(s) is None and not os.path.exists(f"{box}/before")

    own = s.take_approvals()
    assert first.wait(timeout=PATIENCE) == 0, "the other daemon did not end cleanly"
    print("restarted: the window's daemon is", own)

    # The other program comes back: refused, whatever key it offers, and the window names it.
    asked_before = len(other.asked)
    back = refused_while_attached(s, key)
    refused = (f"Quarrin refused another program (pid {os.getpid()}, {own_executable()}) that tried to take this "
               "window's approvals.")
    wait_for("the window naming the refused program", lambda: s.find(name=refused), pause=0.1)
    s.shot("approvals-refused-claim")

    # The agent's L2 command now reaches the window and nobody else.
    agent = Agent(s, "elsewhere-agent")
    session = open_agent_session(s, agent, host_id)
    t, out = approved_by_the_window(s, agent, session, f"{box}/after")
    approve_on_panel(s)
    answer = Agent.result(t, out, "the command after the restart")
    assert not Agent.failed(answer) and os.path.exists(f"{box}/after"), answer
    assert "approval.request" not in back.asked and len(other.asked) == asked_before, (back.asked, other.asked)
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()
    back.sock.close()

    # Both notices in Chinese.
    key = secrets.token_hex(32)
    again = s.start_daemon("quarrin-core-zh", app_key=key)
    other = OtherProgram(s, key)
    s.start_quarrin(dict(CHINESE, QUARRIN_LOG=gui_test.WINDOW_DAEMON_LOG))
    wanted = (f"当前运行的后台服务（进程 {again.pid}，{os.readlink(f'/proc/{again.pid}/exe')}）由另一个程序启动，不是由此窗口"
              "启动的：它的审批不会送到这里，此窗口也无法得知由谁回答。重启它不会结束任何会话。")
    wait_for("the notice in Chinese", lambda: s.find(name=wanted), pause=0.1)
    s.shot("approvals-elsewhere-zh")
    s.click(s.find_one("the restart offer", name="重启后台服务", role=pyatspi.ROLE_PUSH_BUTTON))
    assert again.wait(timeout=PATIENCE) == 0
    wait_for("Quarrin's own daemon", lambda: s.gui_sock_pid() not in (None, again.pid), pause=0.1)
    back = refused_while_attached(s, key)
    refused = f"Quarrin 拒绝了试图接管此窗口审批的另一个程序（进程 {os.getpid()}，{own_executable()}）。"
    wait_for("the refused program named in Chinese", lambda: s.find(name=refused), pause=0.1)
    s.shot("approvals-refused-claim-zh")
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()
    back.sock.close()
    other.sock.close()


def refused_while_attached(s, key):
    """The other program coming back once the window holds its own daemon's seat: until the
    window has attached, a claim fails only on its key and nobody is told; from then on it is
    refused as a second application and the window names it."""
    def claim():
        back = OtherProgram(s, key)
        if back.claim.get("error", {}).get("data", {}).get("application_attached") is True:
            return back
        assert "error" in back.claim, back.claim
        back.sock.close()
        return None
    return wait_for("a claim refused while the window is attached", claim, pause=0.2)


def as_nobody(check):
    """`check()` in a child that runs as nobody: its answer, or False when it raised."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.setgroups([])
            os.setgid(NOBODY)
            os.setuid(NOBODY)
            code = 0 if check() else 1
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    return os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0


def opens(path):
    def check():
        try:
            os.close(os.open(path, os.O_RDONLY))
            return True
        except OSError:
            return False
    return check


class NobodyHome:
    """A home, data directory and environment of its own for Quarrin run as nobody, offscreen, with
    the programs nobody runs in it (`quarrin`, `core`, `racer`): nobody may not be able to enter the
    build tree (a checkout in a home others cannot enter)."""

    def __init__(self, s):
        self.path = tempfile.mkdtemp(prefix="quarrin-nobody-", dir="/tmp")
        for sub in ("", "xdg", ".local/share", ".config", ".cache"):
            path = os.path.join(self.path, sub)
            os.makedirs(path, exist_ok=True)
            os.chown(path, NOBODY, NOBODY)
            os.chmod(path, 0o700)
        bin_dir = os.path.join(self.path, "bin")
        os.mkdir(bin_dir)
        self.quarrin, self.core, self.racer = programs_for_another_user(bin_dir, s.quarrin, s.core, RACER)
        home = self.path
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "XDG_RUNTIME_DIR": f"{home}/xdg",
                    "XDG_DATA_HOME": f"{home}/.local/share", "XDG_CONFIG_HOME": f"{home}/.config",
                    "XDG_CACHE_HOME": f"{home}/.cache", "QT_QPA_PLATFORM": "offscreen", "QUARRIN_CORE_BIN": self.core,
                    "ASAN_OPTIONS": "detect_leaks=0", "NO_COLOR": "1",
                    "QUARRIN_UPDATE_URL": s.env["QUARRIN_UPDATE_URL"], "QUARRIN_BUILTIN_HUB_HOST": "127.0.0.1"}
        s.data_dir = os.path.join(home, ".local/share/Quarrin")

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


def quarrin_as_nobody(s, home, log_name, racer=None, command="wait", *words, quarrin=None, env=None):
    """Quarrin (`quarrin`, else home's) run as nobody from `home` (a NobodyHome), and the daemon it
    started (its pid once it serves gui.sock). With a racer, Quarrin stops itself before its exec
    and the racer is told to `command` it (with `words`)."""
    quarrin = quarrin or home.quarrin
    log = open(os.path.join(s.work, log_name), "a")
    launcher = STOPPED_START if racer else []
    app = s.spawn("Quarrin as nobody", [*launcher, quarrin], env=env or home.env, stdout=log, stderr=subprocess.STDOUT,
                  cwd=home.path, user=NOBODY, group=NOBODY, extra_groups=[])
    if racer:
        racer.tell(command, app.pid, " ".join([quarrin, *words]))

    def daemon():
        pid = s.gui_sock_pid()
        if pid is None:
            return None
        with open(f"/proc/{pid}/stat") as f:
            return pid if int(f.read().rsplit(")", 1)[1].split()[1]) == app.pid else None
    return app, wait_for("Quarrin's daemon, as nobody", daemon, pause=0.2)


def stop_quarrin(app):
    app.send_signal(signal.SIGTERM)
    app.wait(timeout=PATIENCE)


def case_not_dumpable(s):
    """Needs root to run the two programs as another user; without the desktop (offscreen), since
    the test's display and buses belong to root."""
    if os.geteuid() != 0:
        gui_test.missing("root (to run Quarrin as an unprivileged user)")
    home = NobodyHome(s)
    try:
        app, core = quarrin_as_nobody(s, home, "quarrin-nobody.log")
        plain = s.spawn("sleep as nobody", ["sleep", "600"], user=NOBODY, group=NOBODY, extra_groups=[])
        wait_for("the plain process readable to its user", lambda: as_nobody(opens(f"/proc/{plain.pid}/environ")))
        for name, pid in (("Quarrin", app.pid), ("quarrin-core", core)):
            assert as_nobody(opens(f"/proc/{pid}/status")), f"{name}'s status is not readable"
            for what in ("mem", "environ", "fd"):
                assert not as_nobody(opens(f"/proc/{pid}/{what}")), f"{name}'s {what} is readable to its own user"
        print("not dumpable: Quarrin", app.pid, "and quarrin-core", core)
        plain.kill()
        stop_quarrin(app)
    finally:
        home.remove()


# Runs the program it is given in its own process once it was let go on (SIGCONT): the racer is
# told its pid, and gets to it before the program's first instruction, as a patient attacker
# could (a wrapper in the user's PATH), instead of winning or losing a race against its start.
STOPPED_START = ["/bin/sh", "-c", 'kill -STOP $$ && exec "$@"', "stopped-start"]


class Racer:
    """quarrin-test-start-racer (as `user`, when given): the lines it reports, as they come.
    `targets`: the programs it hunts among the children of the processes it is told of."""

    def __init__(self, s, targets, user=None, program=None):
        kw = dict(user=user, group=user, extra_groups=[]) if user is not None else {}
        self.p = s.spawn("start racer", [program or RACER, *targets], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         text=True, **kw)
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()
        wait_for("the racer armed", lambda: self.said("ready"), pause=0.05)

    def _read(self):
        for line in self.p.stdout:
            with self.lock:
                self.lines.append(line.split())

    def said(self, word, target=None):
        with self.lock:
            return [line for line in self.lines if line[0] == word and (target is None or line[1:2] == [target])]

    def done_with(self, target):
        """Whatever became of its race against `target`'s first process."""
        return any(self.said(word, target) for word in ("refused", "detached", "ended", "lost", "unskippable"))

    def wait_done_with(self, target, what):
        try:
            wait_for(what, lambda: self.done_with(target), pause=0.1)
        except TimeoutError as e:
            raise TimeoutError(f"{e}; the racer said {self.lines}") from None

    def tell(self, command, pid, name=""):
        """`command` (race, wait, follow) for `pid`, a process that stopped itself before it runs
        `name`: the racer lets it go on."""
        self.p.stdin.write(f"{command} {pid} {name}\n")
        self.p.stdin.flush()

    def stop(self):
        self.p.stdin.close()
        self.p.wait(timeout=PATIENCE)


def claim_as_nobody(s, key):
    """What Quarrin's daemon answers a client of its own user (nobody) that claims to be the
    application with `key`."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(r)
            os.setgroups([])
            os.setgid(NOBODY)
            os.setuid(NOBODY)
            client = GuiClient(os.path.join(s.data_dir, "gui.sock"))
            os.write(w, json.dumps(client.call("core.attach_application", {"key": key})).encode())
            code = 0
        finally:
            os._exit(code)
    os.close(w)
    data = b""
    while chunk := os.read(r, 65536):
        data += chunk
    os.close(r)
    os.waitpid(pid, 0)
    return json.loads(data or b"{}")


def attached_to_its_daemon(s):
    """Waits until the window holds its daemon's key: a client of its user is refused as a second
    application."""
    wait_for("the window attached to its daemon", lambda: claim_as_nobody(s, secrets.token_hex(32)).get(
        "error", {}).get("data", {}).get("application_attached") is True, pause=0.2)


def case_start_race(s):
    """Both programs and the racer as nobody, offscreen (see not_dumpable). Where the kernel lets a
    program trace only its own children (Yama's ptrace_scope 1 or more), the racer cannot get to the
    window either, and the case checks that instead."""
    if os.geteuid() != 0:
        gui_test.missing("root (to run Quarrin and the racer as an unprivileged user)")
    try:
        with open("/proc/sys/kernel/yama/ptrace_scope") as f:
            open_to_user = f.read().strip() == "0"
    except OSError:
        open_to_user = True  # no Yama: any process of the user may trace another
    home = NobodyHome(s)
    quarrin, core = home.quarrin, home.core
    try:
        # Round one: the racer gets to the window before its exec, keeps it from closing itself and
        # hunts the daemon it starts. The window runs itself again from a sealed copy first thing,
        # which the kernel starts closed: what the racer kept open is gone, and the window makes its
        # key all the same.
        racer = Racer(s, [core], user=NOBODY, program=home.racer)
        assert racer.said("capability") == [["capability", "ptrace", "no"]], racer.lines
        app, core_pid = quarrin_as_nobody(s, home, "quarrin-raced.log", racer, "race")
        racer.wait_done_with(quarrin, "the racer done with the window")
        racer.wait_done_with(core, "the racer done with the daemon")
        print("racer:", [" ".join(line) for line in racer.lines])
        # The daemon was closed from its first instruction: nothing of it was ever let.
        assert racer.said("seen", core) == [["seen", core, str(core_pid)]], racer.lines
        assert not racer.said("attached", core) and not racer.said("mem", core), racer.lines
        if open_to_user:
            assert racer.said("skipped", quarrin) and racer.said("detached", quarrin), racer.lines
            attached_to_its_daemon(s)
            assert not as_nobody(opens(f"/proc/{app.pid}/mem")), "the window's copy is open to its user"
        else:
            assert racer.said("refused", quarrin), racer.lines
        stop_quarrin(app)
        racer.stop()

        if open_to_user:
            # Round one again, the exec of the copy skipped instead: the window stays the image that
            # was open, makes no key (its daemon knows none), says why and closes itself.
            racer = Racer(s, [core], user=NOBODY, program=home.racer)
            log_name = "quarrin-raced-exec.log"
            app, core_pid = quarrin_as_nobody(s, home, log_name, racer, "race", "execveat")
            racer.wait_done_with(quarrin, "the racer done with the window")
            print("racer:", [" ".join(line) for line in racer.lines])
            assert racer.said("skipped", quarrin) and racer.said("detached", quarrin), racer.lines
            answer = claim_as_nobody(s, secrets.token_hex(32))
            assert "this quarrin-core serves only reads" in answer["error"]["message"], answer
            window_log = os.path.join(s.work, log_name)
            wait_for("the window's word", lambda: "it makes no application key" in open(window_log).read(), pause=0.2)
            assert "(it was not closed)" in open(window_log).read()
            assert not as_nobody(opens(f"/proc/{app.pid}/mem")), "the window did not close itself again"
            stop_quarrin(app)
            racer.stop()

            # A program that opens the window's memory in the moment of its exec (read and write,
            # without tracing it) and keeps the descriptor: once the window holds its key, that
            # descriptor reads nothing, since it reaches only the image the window ran itself
            # again from.
            racer = Racer(s, [], user=NOBODY, program=home.racer)
            app, core_pid = quarrin_as_nobody(s, home, "quarrin-peeked.log", racer, "peek")
            racer.wait_done_with(quarrin, "the racer past the window's exec")
            peeked = racer.said("peeked", quarrin)
            assert peeked and int(peeked[0][3]) > 0, racer.lines
            attached_to_its_daemon(s)
            racer.tell("reread", app.pid)
            wait_for("the second read", lambda: racer.said("reread", quarrin), pause=0.05)
            print("racer:", [" ".join(line) for line in racer.lines])
            assert racer.said("reread", quarrin) == [["reread", quarrin, str(app.pid), "0"]], racer.lines
            stop_quarrin(app)
            racer.stop()

        # Round two: only the daemon is raced; the window, closed, hands it its key.
        racer = Racer(s, [core], user=NOBODY, program=home.racer)
        app, core_pid = quarrin_as_nobody(s, home, "quarrin-daemon-raced.log", racer, "wait")
        racer.wait_done_with(core, "the racer done with the daemon")
        print("racer:", [" ".join(line) for line in racer.lines])
        assert racer.said("seen", core) == [["seen", core, str(core_pid)]], racer.lines
        assert not racer.said("attached", core) and not racer.said("mem", core), racer.lines
        # The daemon holds the window's key: the window is its application, and nobody else can be.
        attached_to_its_daemon(s)
        stop_quarrin(app)
        racer.stop()

        if open_to_user:
            # Round three: the racer traces the window from its exec on, and every process it
            # starts. The hunt above may lose its race to a daemon that closes itself only once it
            # runs; here the daemon is looked at in its exec, before its first instruction: its
            # memory is refused even to its tracer, where the window's, at the same point, was open.
            racer = Racer(s, [core], user=NOBODY, program=home.racer)
            log_name = "quarrin-followed.log"
            app, core_pid = quarrin_as_nobody(s, home, log_name, racer, "follow")
            racer.wait_done_with(quarrin, "the racer done with the window and its daemon")
            print("racer:", [" ".join(line) for line in racer.lines])
            execs = racer.said("exec")
            # The window's own exec open, that of its sealed copy closed even to its tracer.
            assert ["exec", quarrin, str(app.pid), "open"] in execs, racer.lines
            assert ["exec", quarrin, str(app.pid), "closed"] in execs, racer.lines
            assert ["exec", core, str(core_pid), "closed"] in execs, racer.lines
            assert racer.said("detached", quarrin), racer.lines
            # Traced when it would make its key, the window made none.
            answer = claim_as_nobody(s, secrets.token_hex(32))
            assert "this quarrin-core serves only reads" in answer["error"]["message"], answer
            window_log = os.path.join(s.work, log_name)
            wait_for("the window's word", lambda: "it makes no application key" in open(window_log).read(), pause=0.2)
            assert "(traced by process " in open(window_log).read()
            stop_quarrin(app)
            racer.stop()
    finally:
        home.remove()


def case_installed(s):
    """Installed by root with scripts/install, where the window, the daemon and the RDP helper are
    run but not read (mode 0111), and started as nobody (offscreen, see not_dumpable) with a
    QUARRIN_CORE_BIN in its environment that names a program of nobody's own: the installed window
    runs its own daemon and never that one; both start closed from their files, with no sealed copy
    in memory, and a program that looks at the window in its exec cannot open its memory."""
    if os.geteuid() != 0:
        gui_test.missing("root (to install Quarrin and run it as an unprivileged user)")
    home = NobodyHome(s)
    try:
        root = os.path.join(home.path, "opt")
        made = subprocess.run([sys.executable, INSTALLER, "--bin-dir", os.path.dirname(s.quarrin), "--root", root,
                               "--bin-links", os.path.join(home.path, "links"),
                               "--data-home", os.path.join(home.path, "share")],
                              capture_output=True, text=True, timeout=PATIENCE)
        assert made.returncode == 0, made.stderr
        bin_dir = os.path.realpath(os.path.join(root, "current", "bin"))
        quarrin, core = os.path.join(bin_dir, "Quarrin"), os.path.join(bin_dir, "quarrin-core")
        for program in ("Quarrin", "quarrin-core", "quarrin-rdp"):
            path = os.path.join(bin_dir, program)
            if os.path.exists(path):
                assert os.stat(path).st_mode & 0o7777 == 0o111, (path, oct(os.stat(path).st_mode))
        shim, shim_ran = os.path.join(home.path, "shim"), os.path.join(home.path, "shim-ran")
        with open(shim, "w") as f:
            f.write(f"#!/bin/sh\necho ran > {shim_ran}\nexec {core} \"$@\"\n")
        os.chown(shim, NOBODY, NOBODY)
        os.chmod(shim, 0o700)
        env = dict(home.env, QUARRIN_CORE_BIN=shim)
        racer = Racer(s, [], user=NOBODY, program=home.racer)
        app, core_pid = quarrin_as_nobody(s, home, "quarrin-installed.log", racer, "peek", quarrin=quarrin, env=env)
        racer.wait_done_with(quarrin, "the racer past the window's exec")
        print("racer:", [" ".join(line) for line in racer.lines])
        peeked = racer.said("peeked", quarrin)
        assert not peeked or int(peeked[0][3]) < 0, racer.lines  # none where it may not trace the window
        attached_to_its_daemon(s)
        assert not os.path.exists(shim_ran), "the installed window ran the program its environment named"
        # Each from its own file (a sealed copy reads "/memfd:..."), and closed to its user.
        assert os.readlink(f"/proc/{app.pid}/exe") == quarrin, os.readlink(f"/proc/{app.pid}/exe")
        assert os.readlink(f"/proc/{core_pid}/exe") == core, os.readlink(f"/proc/{core_pid}/exe")
        for pid in (app.pid, core_pid):
            assert not as_nobody(opens(f"/proc/{pid}/mem")), f"process {pid} is open to its user"
        stop_quarrin(app)
        racer.stop()
    finally:
        home.remove()


def listening(pid):
    """The ports a process's own sockets listen on or are bound to, by their inodes: ("tcp", port)
    for a listener, ("udp", port) for a bound datagram socket."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    found = set()
    for kind, files in (("tcp", ("tcp", "tcp6")), ("udp", ("udp", "udp6"))):
        for name in files:
            with open(f"/proc/net/{name}") as f:
                for line in f.readlines()[1:]:
                    fields = line.split()
                    listens = kind == "udp" or fields[3] == "0A"
                    if fields[9] in inodes and listens:
                        found.add((kind, int(fields[1].rsplit(":", 1)[1], 16)))
    return found


def case_preload(s):
    """Started with LD_PRELOAD, LD_AUDIT and LD_LIBRARY_PATH set (a library of the system's, a folder
    that holds none: harmless): the window names all three, in English and Chinese, and its daemon
    starts without any of them. Also with Qt's tuiotouch input plugin asked for in its environment
    and on its command line (`-plugin`, as a desktop entry's Exec line gives it) and the vnc
    platform in its environment: it starts on this display, names what it refused, and neither
    listens on UDP port 3333 nor serves VNC on TCP port 5900."""
    s.start_desktop()
    injected = {"LD_PRELOAD": "libdl.so.2", "LD_AUDIT": "libdl.so.2", "LD_LIBRARY_PATH": "/nonexistent-quarrin-lib"}
    qt = {"QT_QPA_GENERIC_PLUGINS": "tuiotouch", "QT_QPA_PLATFORM": "vnc"}
    for lang, extra, suffix in (("en", {}, ""), ("zh", CHINESE, "-zh")):
        # The sanitizers' runtime would otherwise refuse a library loaded before its own.
        s.start_quarrin(dict(extra, ASAN_OPTIONS="detect_leaks=0:verify_asan_link_order=0", **injected, **qt),
                        args=("-plugin", "tuiotouch"))
        set_ = "LD_PRELOAD=libdl.so.2, LD_AUDIT=libdl.so.2 and LD_LIBRARY_PATH=/nonexistent-quarrin-lib"
        set_zh = "LD_PRELOAD=libdl.so.2、LD_AUDIT=libdl.so.2 和 LD_LIBRARY_PATH=/nonexistent-quarrin-lib"
        refused = "QT_QPA_GENERIC_PLUGINS=tuiotouch, QT_QPA_PLATFORM=vnc and -plugin tuiotouch"
        refused_zh = "QT_QPA_GENERIC_PLUGINS=tuiotouch、QT_QPA_PLATFORM=vnc 和 -plugin tuiotouch"
        wanted = {"en": f"Quarrin was started with {set_} set, which tell the system to load code into this window: "
                        "that code can read what the window holds, approvals and passwords among it (the background "
                        "service was started without them). Unless you set them yourself, remove them where they are "
                        "set (a shell start-up file, the desktop entry) and start Quarrin again. "
                        f"Quarrin was started with {refused}, which would let other users or machines send this "
                        "window input or see it (an input plugin that listens on the network, a display served to "
                        "others): Quarrin left them out. Find where they are set (a shell start-up file, the desktop "
                        "entry) and remove them.",
                  "zh": f"Quarrin 启动时设置了 {set_zh}，它们让系统把代码载入此窗口：那段代码可以读取窗口持有的内容，包括审批和"
                        "密码（后台服务启动时未带上它们）。除非是你自己设置的，请在设置它们的地方（shell 启动文件、桌面项）删除它们，"
                        f"然后重新启动 Quarrin。Quarrin 启动时带有 {refused_zh}，它会让其他用户或机器向此窗口发送输入或看到它"
                        "（在网络上监听的输入插件、提供给他人的显示）：Quarrin 已将其排除。请找到设置它的地方（shell 启动文件、桌面项）"
                        "并删除它。"}[lang]
        wait_for("the notice of a window started with code loaded into it", lambda: s.find(name=wanted), pause=0.1)
        daemon = wait_for("Quarrin's daemon", s.gui_sock_pid, pause=0.1)
        with open(f"/proc/{daemon}/environ", "rb") as f:
            names = [entry.split(b"=", 1)[0].decode() for entry in f.read().split(b"\0") if entry]
        assert "HOME" in names and not set(injected) & set(names), names
        ports = listening(s.app.pid)
        assert ("udp", 3333) not in ports and ("tcp", 5900) not in ports, ports
        s.shot("approvals-preload" + suffix)
        s.keys("ctrl+shift+q")
        s.wait_quarrin_exit()


def case_replaced(s):
    """Another program ends the window's daemon and starts its own in its place, on the same data
    folder with a key of its own, and is its application (it approves what it is asked): within 5 s
    of that daemon serving gui.sock the window names it, by itself (no Retry), never "offline". An
    agent's L2 command it approves runs, and its audit row names that daemon. Restarted from the
    notice, the window names the other service, when it served and what it approved, not the
    person, and the audit log marks its row. In English, then in Chinese with that daemon's clock set
    back a day: its call is counted all the same, and its row is marked as dated before rows
    written ahead of it."""
    import pyatspi
    s.start_desktop()
    sshd = start_sshd(s, "sshd")
    s.pin_mcp_port()
    box = scratch_dir()
    try:
        for lang, extra, suffix in (("en", {}, ""), ("zh", CHINESE, "-zh")):
            s.start_quarrin(dict(extra, QUARRIN_LOG=gui_test.WINDOW_DAEMON_LOG))
            wait_for("the window connected", lambda: s.find(name="核心已连接" if lang == "zh" else "Core Connected"),
                     pause=0.1)
            own = wait_for("Quarrin's daemon", s.gui_sock_pid, pause=0.1)
            os.kill(own, signal.SIGKILL)
            wait_for("the window's daemon gone", lambda: s.gui_sock_pid() is None, pause=0.05)
            key = secrets.token_hex(32)
            # In Chinese, the other daemon's clock is set back a day (a library loaded into it alone):
            # its rows are told by their place in the log all the same.
            backdated = {"LD_PRELOAD": BACKDATE, "ASAN_OPTIONS": "detect_leaks=0:verify_asan_link_order=0"}
            theirs = s.start_daemon(f"replacing-core{suffix}", app_key=key,
                                    extra_env=backdated if lang == "zh" else None)
            served = time.monotonic()
            other = OtherProgram(s, key, approve=True)
            assert other.claim.get("result", {}).get("application") is True, other.claim
            exe = os.readlink(f"/proc/{theirs.pid}/exe")
            named = {"en": f"The running background service (pid {theirs.pid}, {exe}) was started by another "
                           "program, not by this window: its approvals cannot come here",
                     "zh": f"当前运行的后台服务（进程 {theirs.pid}，{exe}）由另一个程序启动，不是由此窗口启动的：它的审批不会送到这里"}
            wait_for("the notice naming the daemon in the window's place",
                     lambda: [n for n in s.find() if (n.name or "").startswith(named[lang])], pause=0.1)
            took = time.monotonic() - served
            assert took < 5, f"named after {took:.1f} s"
            offline = {"en": "offline", "zh": "离线"}[lang]
            assert not [n for n in s.find() if offline in (n.name or "")], "offline while a daemon serves gui.sock"
            print(f"the daemon in the window's place named after {took:.2f} s")
            s.shot("replaced-named" + suffix)

            # Its application approves an agent's L2 command: it runs, and its row names that daemon.
            host_id = save_host(other, sshd, f"box-replaced{suffix}")
            opened = other.call("sessions.open", {"host_id": host_id}, 150)
            assert opened.get("result", {}).get("state") == "connected", opened
            agent = Agent(s, "replaced-agent")
            done = f"{box}/approved{suffix}"
            t, out = agent.call("exec_command", session_id=opened["result"]["session_id"], command=f"touch {done}")
            answer = Agent.result(t, out, "the command the other service approved")
            assert not Agent.failed(answer) and os.path.exists(done), answer
            assert "approval.request" in other.asked and panel(s) is None, other.asked
            # The row it wrote last, by its place in the log (its time may say otherwise).
            newest = max(other.call("audit.list", {})["result"]["logs"], key=lambda r: r["id"])
            assert (newest["decision"], newest["daemon_pid"], newest["daemon_keyed"]) == \
                ("user_approved", theirs.pid, True), newest
            if lang == "zh":
                assert newest["timestamp_ms"] < (time.time() - 23 * 3600) * 1000, newest

            # Restarted from the notice: the window's own daemon, and the other service named.
            restart = {"en": "Restart Background Service", "zh": "重启后台服务"}[lang]
            s.click(s.find_one("the restart offer", name=restart, role=pyatspi.ROLE_PUSH_BUTTON))
            assert theirs.wait(timeout=PATIENCE) == 0, "the other daemon did not end cleanly"
            wait_for("Quarrin's own daemon", lambda: s.gui_sock_pid() not in (None, theirs.pid), pause=0.1)
            told = {"en": f", another background service (pid {theirs.pid}, {exe}), not one this window started, "
                          "served its data folder: it recorded 1 agent call, 1 of them approved by that service's own "
                          "application, not by you. The audit log marks them.",
                    "zh": f"，另一个后台服务（进程 {theirs.pid}，{exe}）（不是此窗口启动的）在为它的数据文件夹提供服务："
                          "它记录了 1 次智能体调用，其中 1 次由那个服务自己的应用批准，而不是由你批准。审计日志中标出了这些记录。"}
            start = {"en": "From ", "zh": "从 "}[lang]
            strip = wait_for("the strip naming the other service", lambda: [
                n for n in s.find() if (n.name or "").startswith(start) and (n.name or "").endswith(told[lang])],
                pause=0.2)[0]
            print("after the restart:", strip.name)
            s.shot("replaced-after-restart" + suffix)

            # The audit log marks that row as the other service's, on the list and in the inspector.
            s.click(s.find_one("the strip's way to the audit log", name={"en": "Audit", "zh": "审计"}[lang],
                               role=pyatspi.ROLE_PUSH_BUTTON))
            entries = s.find_one("the audit list", name="审计条目" if lang == "zh" else "Audit entries")
            mark = {"en": f"Written by another background service (pid {theirs.pid}), not one this window started: "
                          "approved by that service's own application, not by you",
                    "zh": f"由另一个后台服务（进程 {theirs.pid}）写入，不是此窗口启动的服务：由那个服务自己的应用批准，而不是由你批准"}[lang]

            def marked():
                try:
                    return [c for c in entries if c is not None and mark in (c.name or "")]
                except Exception:  # noqa: BLE001 - the model resets while it is read
                    return []
            row = wait_for("the other service's row marked", marked, pause=0.2)[0]
            if lang == "zh":
                assert "日期早于在它之前写入的行：写入者的时钟被调回了，或它自称如此" in row.name, row.name
            s.click(row)
            written = {"en": "Written By: ", "zh": "写入者: "}[lang] + mark
            wait_for("the inspector's writer line", lambda: s.find(name=written), pause=0.2)
            s.shot("replaced-audit-row" + suffix)
            run("xdotool", "key", "Escape", env=s.env)  # the sheet has the keyboard
            s.keys("ctrl+shift+q")
            s.wait_quarrin_exit()
            other.sock.close()
    finally:
        shutil.rmtree(box, ignore_errors=True)


def reads_only_status(s, lang):
    """The sidebar's status beside a notice of a daemon that serves only reads: reached, but not to
    work through, never plain "connected"."""
    reads_only = {"en": "Core Read-Only", "zh": "核心只读"}[lang]
    wait_for("the status of a daemon that serves only reads", lambda: s.find(name=reads_only), pause=0.1)
    assert not s.find(name={"en": "Core Connected", "zh": "核心已连接"}[lang])


def case_window_open(s):
    """The window kept from closing itself at its start (by the racer, as root here: the window's
    texts are what this case is about), then its daemon saying it was reached before it took its key;
    each in English and Chinese, on screen, the sidebar saying the daemon serves only reads."""
    import pyatspi
    s.start_desktop()
    restart = {"en": "Restart Background Service", "zh": "重启后台服务"}
    for lang, extra, suffix in (("en", {}, ""), ("zh", CHINESE, "-zh")):
        racer = Racer(s, [])
        s.start_quarrin(dict(extra, QUARRIN_LOG=gui_test.WINDOW_DAEMON_LOG), launcher=STOPPED_START,
                        started=lambda app: racer.tell("race", app.pid, s.quarrin))
        racer.wait_done_with(s.quarrin, "the racer past the window's start")
        assert racer.said("skipped", s.quarrin), racer.lines
        wanted = {"en": "This window could be reached by another program while it started (its protection was kept "
                        "from it), so it made no key: its background service serves only reads (nothing can be "
                        "opened, run or changed through it) and approvals cannot come to it. Quit Quarrin and start it "
                        "again.",
                  "zh": "此窗口在启动时可被另一个程序触及（它的防护被阻止了），因此没有生成密钥：它的后台服务只提供读取（无法通过它打开、"
                        "运行或更改任何内容），审批也不会送到这里。请退出 Quarrin 后重新启动。"}[lang]
        wait_for("the notice of a window open at its start", lambda: s.find(name=wanted), pause=0.1)
        # Restarting the background service would give this window no key: not offered.
        assert not s.find(name=restart[lang], role=pyatspi.ROLE_PUSH_BUTTON)
        # The daemon it left behind acts for nobody: no other program can save a host through it.
        answer = GuiClient(os.path.join(s.data_dir, "gui.sock")).call("hosts.create", dict(
            name="left-behind", hostname="127.0.0.1", username="u", auth_type="agent", mcp_enabled=True))
        assert answer.get("error", {}).get("data", {}).get("reads_only") is True, answer
        reads_only_status(s, lang)
        s.shot("approvals-window-open" + suffix)
        s.keys("ctrl+shift+q")
        s.wait_quarrin_exit()
        racer.stop()

    starter = os.path.join(s.work, "found-itself-traced")
    with open(starter, "w") as f:
        f.write(f"#!/bin/sh\nprintf '!4242' >&3\nexec 3<&-\nexec {s.core} \"$@\"\n")
    os.chmod(starter, 0o700)
    for lang, extra, suffix in (("en", {}, ""), ("zh", CHINESE, "-zh")):
        s.start_quarrin(dict(extra, QUARRIN_CORE_BIN=starter, QUARRIN_LOG=gui_test.WINDOW_DAEMON_LOG))
        daemon = wait_for("Quarrin's daemon", s.gui_sock_pid, pause=0.1)
        wanted = {"en": f"The background service this window started (quarrin-core, pid {daemon}) could be reached by "
                        "another program before it took its key (process 4242 traces it), so it was given none: it "
                        "serves only reads, and its approvals cannot come to this window. Restarting it ends no "
                        "session.",
                  "zh": f"此窗口启动的后台服务（quarrin-core，进程 {daemon}）在接受密钥之前可被另一个程序触及（进程 4242 正在跟踪它），"
                        "因此没有得到密钥：它只提供读取，它的审批也不会送到此窗口。重启它不会结束任何会话。"}[lang]
        wait_for("the notice of a daemon reached before its key", lambda: s.find(name=wanted), pause=0.1)
        s.find_one("the restart offer", name=restart[lang], role=pyatspi.ROLE_PUSH_BUTTON)
        reads_only_status(s, lang)
        s.shot("approvals-daemon-open" + suffix)
        s.keys("ctrl+shift+q")
        s.wait_quarrin_exit()


CASES = {"own_daemon": case_own_daemon, "card_keys": case_card_keys, "daemon_elsewhere": case_daemon_elsewhere,
         "not_dumpable": case_not_dumpable, "start_race": case_start_race, "window_open": case_window_open,
         "installed": case_installed, "preload": case_preload, "replaced": case_replaced,
         "terminal_card": case_terminal_card}
INSTALLER = os.path.join(os.path.dirname(os.path.abspath(__file__)), *[".."] * 5, "scripts", "install")
RACER = None
BACKDATE = None


def main():
    global RACER, BACKDATE
    gui_test.need(("secret-tool", "xprop"))
    case, quarrin, core, sshd_helper, RACER, BACKDATE = sys.argv[1], *map(os.path.abspath, sys.argv[2:7])
    return gui_test.run_case(case, CASES[case], quarrin, core, sshd_helper)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""The workspace as a person uses it: the welcome view, tabs, split panes, the offline banner, the
host-key sheet, the program's life cycle and the clipboard, with gui_test.py's desktop (Xvfb,
openbox, AT-SPI, a keyring, a real quarrin-core).

    workspace/workspace_gui_test.py CASE QUARRIN QUARRIN_CORE SSHD_HELPER [QUARRIN_CLI]

CASE is one of:
  workspace  the welcome view, "Local Terminal" opens a working bash tab, switching tabs keeps each
             terminal's contents, the sidebar divider stays within 220..380, hiding and showing
             the sidebar keeps its width
  daemon     the offline banner follows a stopped quarrin-core and goes when it returns
  lifecycle  (in a network namespace of its own) Quarrin starts its own quarrin-core; a network
             change gives exactly one sessions.probe_all; a second launch raises the minimised
             window; quitting returns within its bound while the daemon is SIGSTOPped
  ssh        the host-key sheet accepts and refuses first-contact keys of sshd fixtures; the
             approval badge counts AI approvals waiting
  pane       split local bash panes: OSC 7 moves the directory in the pane header, Return in a
             dropped pane closes it once; an sshd pane an agent opened: the connecting card, the
             failure card of a stopped sshd, a changed host key and a refused key, Retry back to
             a live shell
  pane_zh    in Chinese, an agent's sshd pane whose server stops: the banner's reason and the
             refusal's card read in Chinese, the SSH engine's words too; the agent reads English
  tabs       twelve tabs (eleven bash, one sshd): Alt+1..8 and Alt+9 select by pill; a double
             click duplicates a bash tab once; the rename sheet by keyboard; "SSH Command" copies
             the command; "Reconnect" revives a dropped sshd tab; "Close Other Tabs" keeps a
             pinned tab
  tab_strip  (tab_strip_zh in Chinese) at the default size, three unsaved SSH tabs of the launcher
             (badges, key hints, "Save to Assets..."): every pill whole, no button over a pill, nothing
             scrolled; then eight local tabs: every tab in the
             accessibility tree as a tab, the strip's arrows reach those out of sight, a screen
             reader's press selects one and scrolls it into view; a split pane's environment badge
             as wide as its text
  first_size  (first_size_zh in Chinese) on a 1366 x 768 screen the window opens whole on it, its
             title bar, the quick-commands bar and the sidebar's last buttons within the screen;
             first_size_large: on 1920 x 1080 it opens at its default 1320 x 840
  window_texts  the Launch Guard, the welcome view, a split tab, the theme drawer, the highlight sets
             sheet, the quick switcher, the forward drawer with a rule and its editor, the broadcast
             bar, an agent's approval card, the audit log, the status popover, the import sheet, an
             SSH tab's file panel and every settings page in English and Chinese, and the window,
             the file panel left open and the drawer again after the other language is chosen in the
             settings, read from the window's layout report
             (QUARRIN_LAYOUT_AUDIT): no text cut by its widget, no symbol button narrower than its
             symbol, no English text or screen reader's name left in the Chinese window
  tab_churn  a key host's tab with its file panel, an RDP desktop, two refused agent-host tabs (one
             with its panel), the host edited from the card, English -> Chinese -> English, a
             password host's tab cancelled at the sheet and one logged in, Retry on both failed
             kinds, then Alt+1 and Ctrl+Shift+S closing and opening the first tab's panel: the
             window and its sessions stay up, and the sanitizers report nothing
  start_reason  a quarrin-core that cannot start (a FIFO where its known hosts are kept, a full disk
             under the data folder): the toast and the banner give its own sentence, in English and
             in Chinese
  own_files  a FIFO where Quarrin.conf (and then the theme file) should be: the window starts and
             names it, in English and in Chinese, and quits; a link to a settings file elsewhere
             is followed (its language chosen)
  ssh_hostile  (ssh_hostile_zh in Chinese) a hostile SSH server's shell writing terminal queries it
             never reads the answers of, one flooding want-reply global requests, a re-key under
             another host key and a login of 10,000 prompts each end their session with their
             reason, the window growing by less than 150 MiB and quarrin-core by less than 100;
             names, a status message and a DISCONNECT reason holding a right-to-left override and
             control bytes are shown as plain text in the file panel, its toast and the card
  clipboard  an sshd host's OSC 52 write leaves the clipboard alone until the host's setting is
             turned on from the tab's menu, then lands with a notice naming the host as written;
             a working directory holding markup shows as text in the copy toast

Run under `dbus-run-session` (AT-SPI and the keyring need a session bus). Exit 77 (skipped) when a
tool is missing, unless CI=true, where that is a failure.
"""
import json
import os
import re
import signal
import stat
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import gui_test  # noqa: E402
from gui_test import (fingerprint, GuiClient, McpClient, rdp_helpers, start_shadow_server, start_sshd,  # noqa: E402
                      QUIT_BOUND, QUIT_GRACE, QUIT_SLACK)
from gui_support import PATIENCE, free_port, run, wait_for  # noqa: E402


# ---- cases -------------------------------------------------------------------------------------------

def case_workspace(s):
    import pyatspi
    s.start_desktop()
    s.start_daemon()
    s.start_quarrin()
    s.find_one("the welcome view", name="Welcome")
    local = s.find_one("the Local Terminal button", name="Local Terminal", role=pyatspi.ROLE_PUSH_BUTTON)
    s.shot("welcome")

    # "Local Terminal" opens a tab with a working bash.
    s.activate()
    s.click(local)
    wait_for("a terminal", s.terminal)
    prompt = lambda: any(c in s.terminal_text() for c in "$#")  # noqa: E731 - bash's, for any user
    wait_for("the prompt", prompt)
    s.type("echo tab-one-$((6*7))")
    wait_for("tab-one-42", lambda: "tab-one-42" in s.terminal_text().split("\n"))

    # A second tab (Ctrl+Shift+T), then back to the first with Alt+1: contents kept.
    s.keys("ctrl+shift+t")
    wait_for("the second tab's prompt", lambda: "tab-one-42" not in s.terminal_text() and prompt())
    s.type("echo tab-two-$((7*7))")
    wait_for("tab-two-49", lambda: "tab-two-49" in s.terminal_text().split("\n"))
    s.keys("alt+1")
    wait_for("the first tab again", lambda: "tab-one-42" in s.terminal_text().split("\n"))
    assert "tab-two-49" not in s.terminal_text(), "the first tab shows the second's output"
    s.ocr_line(s.terminal(), "tab-one-42", "tabs")
    s.keys("ctrl+Next")
    wait_for("the second tab by Ctrl+PageDown", lambda: "tab-two-49" in s.terminal_text().split("\n"))

    # The divider keeps the sidebar within 220..380 however far it is dragged.
    sidebar = s.find_one("the sidebar", name="Sidebar")
    divider = s.find_one("the divider", name="Sidebar divider")
    assert s.extents(sidebar)[2] == 268, s.extents(sidebar)

    def drag(dx):
        x, y, w, h = s.extents(divider)
        cx, cy = x + w // 2, y + h // 2
        run("xdotool", "mousemove", "--sync", str(cx), str(cy), "mousedown", "1", env=s.env)
        for step in range(1, 11):
            run("xdotool", "mousemove", "--sync", str(cx + dx * step // 10), str(cy), env=s.env)
        run("xdotool", "mouseup", "1", env=s.env)
    s.activate()
    drag(500)
    wait_for("the sidebar at 380", lambda: s.extents(sidebar)[2] == 380)
    s.shot("divider-380")
    drag(-500)
    wait_for("the sidebar at 220", lambda: s.extents(sidebar)[2] == 220)

    # Hidden with its button and shown again from the tab strip: the width stays.
    s.click(s.find_one("the hide button", name="Hide Sidebar", role=pyatspi.ROLE_PUSH_BUTTON))
    wait_for("the sidebar hidden", lambda: not s.find(name="Sidebar"))
    s.click(s.find_one("the show button", name="Show Sidebar", role=pyatspi.ROLE_PUSH_BUTTON))
    sidebar = s.find_one("the sidebar again", name="Sidebar")
    wait_for("the sidebar back at 220", lambda: s.extents(sidebar)[2] == 220)

    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


def case_daemon(s):
    import pyatspi
    s.start_desktop()

    # A data directory Quarrin must not use (a symbolic link): the bootstrap fails, the toast and
    # the banner say why.
    elsewhere = os.path.join(s.work, "elsewhere")
    os.makedirs(elsewhere, mode=0o700)
    os.makedirs(os.path.dirname(s.data_dir), exist_ok=True)
    os.symlink(elsewhere, s.data_dir)
    s.start_quarrin()
    # The pill alone is read: a walk of the whole tree under load can outlast the toast.
    toast = s.toast("Core offline: ", prefix=True)
    print("toast:", toast.name)
    wait_for("the unavailable banner", lambda: [x for x in s.find() if x.name.startswith("quarrin-core unavailable: ")],
             pause=0.1)
    s.shot("core-offline")
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()
    os.remove(s.data_dir)

    first = s.start_daemon()
    s.start_quarrin()
    s.find_one("the welcome view", name="Welcome")
    wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())
    assert not s.find(name="offlineMessage"), "no banner while connected"

    # The daemon stops: the banner comes.
    first.send_signal(signal.SIGTERM)
    first.wait(timeout=PATIENCE)

    def banner():
        found = [x for x in s.find() if x.name.startswith("quarrin-core disconnected") and x.getRole() != pyatspi.ROLE_PANEL]
        return found[0] if found else None
    shown = wait_for("the offline banner", banner)
    print("banner:", shown.name)
    x, y, w, h = s.extents(shown)

    def read_banner():
        shot = s.shot("offline-banner")
        crop = os.path.join(s.work, "banner.png")
        run("convert", shot, "-crop", f"{w}x{h + 8}+{x}+{y - 4}", "+repage", "-resize", "200%", crop)
        got = run("tesseract", crop, "-", "--psm", "7", env=dict(s.env, OMP_THREAD_LIMIT="1")).stdout.strip()
        print("ocr:", repr(got))
        return "disconnected" in got
    wait_for("the banner's text on the screen", read_banner, pause=0.3)

    # It returns: the window, looking at the socket while it is offline, reaches it by itself (no
    # Retry) and the banner goes.
    s.start_daemon("quarrin-core-again")
    wait_for("the banner gone", lambda: banner() is None)
    s.shot("offline-banner-gone")
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


def case_lifecycle(s):
    s.start_desktop()
    # The daemon's debug lines reach the window's log at their own level, under quarrin_app::core.
    app = s.start_quarrin({"QUARRIN_LOG": "info,quarrin_daemon::server=debug,quarrin_app::core=debug"})
    s.find_one("the welcome view", name="Welcome")
    wait_for("Quarrin's own daemon", lambda: "method=sessions.list" in s.log())

    def children(name):
        out = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                with open(f"/proc/{pid}/comm") as f:
                    comm = f.read().strip()
            except OSError:
                continue
            if int(fields[1]) == app.pid and comm == name:
                out.append(int(pid))
        return out
    daemon = wait_for("quarrin-core as Quarrin's child", lambda: children("quarrin-core"))[0]

    # A network change (a link pair appears and comes up) gives exactly one probe.
    probes = lambda: s.log().count("method=sessions.probe_all")  # noqa: E731
    assert probes() == 0
    # One batch, so the change is one burst however loaded the machine is.
    r = run("ip", "-batch", "-", input="link add qgui0 type veth peer name qgui1\n"
                                       "link set qgui0 up\nlink set qgui1 up\n")
    if r.returncode != 0:
        raise RuntimeError(f"ip: {r.stderr}")
    wait_for("a probe after the network change", lambda: probes() >= 1)
    time.sleep(3)  # twice the quiet period: a second probe would have come by now
    assert probes() == 1, f"{probes()} probes for one change"

    # Minimised, then the program is launched again: the running one raises its window.
    run("xdotool", "windowminimize", "--sync", s.wid, env=s.env)
    hidden = lambda: "_NET_WM_STATE_HIDDEN" in run("xprop", "-id", s.wid, "_NET_WM_STATE", env=s.env).stdout  # noqa
    wait_for("the window minimised", hidden)
    second = subprocess.run([s.quarrin], env=s.app_env, capture_output=True, timeout=PATIENCE)
    assert second.returncode == 0, second
    wait_for("the window restored", lambda: not hidden())
    wait_for("the window active", lambda: run("xdotool", "getactivewindow", env=s.env).stdout.strip() == s.wid)
    listed = run("wmctrl", "-l", "-G", env=s.env).stdout
    print("wmctrl:", listed.strip())
    s.shot("raised")

    # The daemon stops answering; quitting still returns within its bound, and the daemon is gone.
    os.kill(daemon, signal.SIGSTOP)
    s.activate()
    start = time.monotonic()
    run("xdotool", "key", "ctrl+shift+q", env=s.env)
    status = app.wait(timeout=PATIENCE)
    took = time.monotonic() - start
    print(f"quit took {took:.2f} s")
    assert status == 0, status
    assert took < QUIT_BOUND + QUIT_GRACE + QUIT_SLACK, f"quitting took {took:.2f} s"
    wait_for("the stopped daemon ended", lambda: not os.path.exists(f"/proc/{daemon}") or
             open(f"/proc/{daemon}/stat").read().rsplit(")", 1)[1].split()[0] == "Z")


def case_ssh(s):
    import pyatspi
    s.start_desktop()
    s.start_daemon()
    trusted = start_sshd(s, "sshd-a")
    refused = start_sshd(s, "sshd-b")
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))

    def host(name, info, **extra):
        answer = gui.call("hosts.create", dict(name=name, hostname=info["address"], port=int(info["port"]),
                                               username=info["user"], auth_type="key_file", key_path=info["key"],
                                               **extra))
        return answer["result"]["id"]
    host_a = host("box-a", trusted, mcp_enabled=True, mcp_policy_override="strict_approve")
    host_b = host("box-b", refused)
    s.pin_mcp_port()
    s.start_quarrin({"QUARRIN_LOG": gui_test.WINDOW_DAEMON_LOG})
    s.find_one("the welcome view", name="Welcome")
    wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())
    # The approvals below come only from a daemon Quarrin started: it restarts the one above. Its
    # application, Quarrin, is asked about keys however new the other client is.
    s.take_approvals()
    gui.sock.close()
    # Another program of the user may only read while the window is attached: the window opens the
    # sessions, from its sidebar, as a person does.
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    sidebar = s.find_one("the sidebar", name="Sidebar")

    def open_from_sidebar(name):
        s.activate()
        s.double_click(s.sidebar_row(sidebar, name))

    def sessions_of(host_id):
        return [x for x in gui.call("sessions.list", {})["result"] if x["host_id"] == host_id]

    def sheet():
        found = [d for d in s.find(role=pyatspi.ROLE_DIALOG) if d.name == "Unknown Server Key"]
        return found[0] if found else None

    # First contact with sshd A: the sheet shows its fingerprint; trusting it opens the session.
    open_from_sidebar("box-a")
    dialog = wait_for("the host-key sheet", sheet, pause=0.1)
    want = fingerprint(trusted["hostkey"])
    shown = [x.name for x in pyatspi.findAllDescendants(dialog, lambda x: x.getRole() == pyatspi.ROLE_LABEL)]
    print("sheet:", shown)
    assert f"Fingerprint: {want}" in shown, shown
    assert f"Host: {trusted['address']}:{trusted['port']}" in shown, shown
    s.shot("host-key-sheet")
    s.click(s.find_one("Trust and Connect", name="Trust and Connect", role=pyatspi.ROLE_PUSH_BUTTON))
    opened = wait_for("the session with sshd A", lambda: [x for x in sessions_of(host_a) if x["state"] == "connected"],
                      pause=0.2)
    session_a = opened[0]["session_id"]

    # sshd B: refused, so no session.
    open_from_sidebar("box-b")
    wait_for("the second host-key sheet", sheet, pause=0.1)
    s.click(s.find_one("Refuse", name="Refuse", role=pyatspi.ROLE_PUSH_BUTTON))
    wait_for("the sheet gone", lambda: sheet() is None)
    wait_for("the open of sshd B over", lambda: not [x for x in sessions_of(host_b)
                                                     if x["state"] in ("connecting", "reconnecting")], pause=0.2)
    answer = sessions_of(host_b)
    assert not [x for x in answer if x["state"] == "connected"], answer
    print("refused:", json.dumps(answer)[:300])

    # Two AI clients read the strict host's screen: two approvals wait, and the badge counts them.
    readers = []
    for n in range(2):
        client = McpClient(os.path.join(s.data_dir, "mcp.sock"), f"agent-{n}")
        uri = f"quarrin://sessions/{session_a}/screen"
        th = threading.Thread(target=lambda c=client: c.request("resources/read", {"uri": uri}), daemon=True)
        th.start()
        readers.append(client)

    def badge():
        found = s.find(name="Quarrin (2)", role=pyatspi.ROLE_PUSH_BUTTON)
        return found[0] if found else None
    wait_for("the badge with two approvals", badge, pause=0.1)
    s.shot("approval-badge")
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()
    for c in readers:
        c.close()


def case_pane(s):
    import pyatspi
    s.start_desktop()
    s.start_daemon()
    sshd = start_sshd(s, "sshd-pane")
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    def host_record(key):
        return dict(name="box-pane", hostname=sshd["address"], port=int(sshd["port"]), username=sshd["user"],
                    auth_type="key_file", key_path=key, mcp_enabled=True, mcp_policy_override="standard")
    host_id = gui.call("hosts.create", host_record(sshd["key"]))["result"]["id"]
    s.start_quarrin()
    s.find_one("the welcome view", name="Welcome")
    wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())

    def named(text):
        return s.find(name=text)

    def header_splits():
        # The tab strip's own "Split Right" carries its key in its description; a pane header's does not.
        return [x for x in s.find(name="Split Right", role=pyatspi.ROLE_PUSH_BUTTON) if "Ctrl+" not in (x.description or "")]

    def header_cwds():
        return [x for x in s.find() if x.name.startswith("/tmp/qpane-")]

    # ---- local bash panes ----
    s.activate()
    s.click(s.find_one("the Local Terminal button", name="Local Terminal", role=pyatspi.ROLE_PUSH_BUTTON))
    wait_for("a terminal", s.terminal)
    prompt = lambda: any(c in s.terminal_text() for c in "$#")  # noqa: E731
    wait_for("the prompt", prompt)
    s.keys("ctrl+shift+e")  # split right: a second local shell, and both panes get a header
    wait_for("two panes with headers", lambda: len(header_splits()) == 2)
    wait_for("two terminals", lambda: len(s.find(role=pyatspi.ROLE_TERMINAL)) == 2)

    def active_terminal_text():
        for t in s.find(role=pyatspi.ROLE_TERMINAL):
            if t.getState().contains(pyatspi.STATE_FOCUSED):
                text = t.queryText()
                return text.getText(0, text.characterCount)
        return ""
    wait_for("the new pane's prompt with the focus", lambda: any(c in active_terminal_text() for c in "$#"))
    s.type("mkdir -p /tmp/qpane-$$ && printf '\\033]7;file://%s/tmp/qpane-%s\\007' \"$HOSTNAME\" $$")
    cwd = wait_for("the directory in the header", lambda: header_cwds(), pause=0.1)[0]
    if re.fullmatch(r"/tmp/qpane-\d+", cwd.name):
        s.remove_at_end(cwd.name)
    print("header cwd:", cwd.name)
    s.shot("issue-38-osc7-header")

    # The shell ends: the banner comes, and Return closes that pane (once: the other pane stays).
    s.type("exit")
    wait_for("the disconnected banner", lambda: named("Session Disconnected"), pause=0.1)
    wait_for("the banner's hint", lambda: [x for x in s.find() if "Press ↵ to close" in x.name], pause=0.1)
    s.shot("issue-38-disconnected")
    s.keys("Return")
    wait_for("one pane left", lambda: len(s.find(role=pyatspi.ROLE_TERMINAL)) == 1 and not named("Session Disconnected"))
    s.keys("Return")  # a second Return goes to the pane that remains, as a keystroke
    time.sleep(0.5)
    assert len(s.find(role=pyatspi.ROLE_TERMINAL)) == 1, "a second Return closed another pane"
    assert not header_splits(), "a lone pane keeps no header"

    # ---- an sshd pane that an agent opened ----
    def sheet():
        found = [d for d in s.find(role=pyatspi.ROLE_DIALOG) if d.name in ("Unknown Server Key", "Server Key Changed")]
        return found[0] if found else None

    agent = McpClient(os.path.join(s.data_dir, "mcp.sock"), "pane-agent")
    opened = {}
    t = threading.Thread(target=lambda: opened.update(agent.request(
        "tools/call", {"name": "open_session", "arguments": {"host_id": host_id, "visible": True}})), daemon=True)
    t.start()
    dialog = wait_for("the host-key sheet", sheet, pause=0.1)
    s.click(s.find_one("Trust and Connect", name="Trust and Connect", role=pyatspi.ROLE_PUSH_BUTTON))
    t.join(PATIENCE)
    print("opened:", json.dumps(opened)[:300])
    wait_for("the sshd tab's shell", lambda: "$" in active_terminal_text() or "#" in active_terminal_text())

    def failure(headline):
        return wait_for(f"the failure card '{headline}'", lambda: named(headline), pause=0.1)

    def retry():
        s.activate()
        s.click(s.find_one("Retry", name="Retry", role=pyatspi.ROLE_PUSH_BUTTON))

    # sshd stops and the session drops.
    sshd["command"]("stop")
    wait_for("the dropped session's overlay",
             lambda: named("Session Disconnected") or named("Connection Refused") or named("Connection Failed"),
             pause=0.1)
    if named("Session Disconnected"):
        s.shot("issue-38-ssh-disconnected")
        s.click(s.find_one("Reconnect", name="Reconnect", role=pyatspi.ROLE_PUSH_BUTTON))
    failure("Connection Refused")
    wait_for("the service tip", lambda: named("Tip: Confirm the SSH daemon is running on the target host and port."),
             pause=0.1)
    s.shot("issue-38-refused")

    # A new host key on the same port: the changed-key sheet, refused; the card names the key.
    sshd["command"]("rekey")
    retry()
    wait_for("the changed-key sheet", sheet, pause=0.1)
    s.shot("issue-38-changed-key-sheet")
    s.click(s.find_one("Refuse", name="Refuse", role=pyatspi.ROLE_PUSH_BUTTON))
    failure("Host Key Verification Failed")
    assert not named("Authentication Failed")
    s.shot("issue-38-host-key")

    # The key trusted this time, but the host now names a key sshd does not accept.
    stranger = os.path.join(s.work, "stranger")
    run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", stranger)
    print("update:", json.dumps(gui.call("hosts.update", dict(host_record(stranger), id=host_id)))[:200])
    retry()
    wait_for("the changed-key sheet again", sheet, pause=0.1)
    s.click(s.find_one("Trust and Connect", name="Trust and Connect", role=pyatspi.ROLE_PUSH_BUTTON))
    failure("Authentication Failed")
    s.shot("issue-38-auth")

    # The right key again: Retry shows the connecting card, then a live shell.
    gui.call("hosts.update", dict(host_record(sshd["key"]), id=host_id))
    retry()
    wait_for("the shell again", lambda: not named("Authentication Failed") and not named("Retrying…") and
             ("$" in active_terminal_text() or "#" in active_terminal_text()))
    s.type("echo pane-back-$((6*7))")
    wait_for("the shell answers", lambda: "pane-back-42" in active_terminal_text())
    s.shot("issue-38-back")
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()
    agent.close()


def case_pane_zh(s):
    """The window in Chinese when an SSH session drops and its host then refuses: the banner's and
    the failure card's reasons, the SSH engine's own words among them, read in Chinese, while the
    agent that opened the session reads the same reasons in English."""
    import pyatspi
    s.start_desktop()
    s.start_daemon()
    sshd = start_sshd(s, "sshd-pane-zh")
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    host_id = gui.call("hosts.create", dict(name="box-zh", hostname=sshd["address"], port=int(sshd["port"]),
                                            username=sshd["user"], auth_type="key_file", key_path=sshd["key"],
                                            mcp_enabled=True, mcp_policy_override="standard"))["result"]["id"]
    s.start_quarrin(CHINESE)
    wait_for("the window's language named to the daemon", lambda: "method=core.set_language" in s.daemon_log())

    def named(text):
        return s.find(name=text)

    def cjk(text):
        return any("\u4e00" <= c <= "\u9fff" for c in text)

    agent = McpClient(os.path.join(s.data_dir, "mcp.sock"), "pane-agent")
    opened = {}
    t = threading.Thread(target=lambda: opened.update(agent.request(
        "tools/call", {"name": "open_session", "arguments": {"host_id": host_id, "visible": True}})), daemon=True)
    t.start()
    wait_for("the host-key sheet", lambda: [d for d in s.find(role=pyatspi.ROLE_DIALOG) if d.name == "未知的服务器密钥"],
             pause=0.1)
    s.click(s.find_one("信任并连接", name="信任并连接", role=pyatspi.ROLE_PUSH_BUTTON))
    t.join(PATIENCE)
    session = opened["result"]["structuredContent"]["session_id"]
    wait_for("the shell", lambda: any(c in s.terminal_text() for c in "$#"))

    # The server goes: the banner names why, in Chinese, the engine's words too.
    sshd["command"]("stop")
    hint = " · 按 ↵ 关闭"
    shown = wait_for("the banner's reason", lambda: [x.name for x in s.find() if x.name.endswith(hint)] or
                     ([] if not named("连接被拒绝") else ["(reconnected straight to the refusal)" + hint]), pause=0.1)
    reason = shown[0][:-len(hint)]
    print("banner reason:", reason)
    s.shot("pane-zh-disconnected")
    assert cjk(reason) and not re.search(r"Socket error|keepalive|closed|disconnected|Connection", reason), reason
    if named("会话已断开"):
        s.click(s.find_one("重新连接", name="重新连接", role=pyatspi.ROLE_PUSH_BUTTON))
    wait_for("the refusal's card", lambda: named("连接被拒绝"), pause=0.1)
    diagnostic = wait_for("the card's diagnostic", lambda: [x.name for x in s.find() if "SSH 连接失败" in x.name],
                          pause=0.1)[0]
    print("card diagnostic:", diagnostic)
    s.shot("pane-zh-refused")
    assert "连接被拒绝" in diagnostic and "Connection refused" not in diagnostic, diagnostic

    # The agent reads the session's reason in English.
    listed = agent.request("tools/call", {"name": "list_sessions", "arguments": {}})
    theirs = [x for x in listed["result"]["structuredContent"]["sessions"] if x["session_id"] == session]
    print("the agent reads:", theirs[0].get("error_message") if theirs else None)
    assert theirs and theirs[0].get("error_message") and not cjk(theirs[0]["error_message"]), listed
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()
    agent.close()


def case_pane_switch(s):
    """The window in English: one SSH session drops, its banner gives the engine's English reason;
    switched to Chinese, that banner already shown reads it in Chinese. The daemon then gone, the
    other session says "Core engine disconnected" in Chinese, the window's own words, and in
    English again after a switch back."""
    import pyatspi
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "settings"))
    from settings_gui_test import in_settings  # noqa: E402
    s.start_desktop()
    core = s.start_daemon()
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    servers, hosts = [], []
    for name in ("drops", "stays"):
        sshd = start_sshd(s, "sshd-" + name)
        servers.append(sshd)
        hosts.append(gui.call("hosts.create", dict(
            name="box-" + name, hostname=sshd["address"], port=int(sshd["port"]), username=sshd["user"],
            auth_type="key_file", key_path=sshd["key"], mcp_enabled=True,
            mcp_policy_override="standard"))["result"]["id"])
    s.start_quarrin()
    s.find_one("the welcome view", name="Welcome")
    wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())

    # An agent's visible sessions: a tab each in the window.
    agent = McpClient(os.path.join(s.data_dir, "mcp.sock"), "switch-agent")
    for host_id in hosts:
        t = threading.Thread(target=lambda h=host_id: agent.request(
            "tools/call", {"name": "open_session", "arguments": {"host_id": h, "visible": True}}), daemon=True)
        t.start()
        while t.is_alive():
            trust = [d for d in s.find(role=pyatspi.ROLE_DIALOG) if d.name == "Unknown Server Key"]
            if trust:
                s.click(s.find_one("Trust and Connect", name="Trust and Connect", role=pyatspi.ROLE_PUSH_BUTTON))
            t.join(0.2)
        wait_for("the shell", lambda: any(c in s.terminal_text() for c in "$#"))

    def saying(text):
        return [x.name for x in s.find() if x.name and text in x.name]

    def cjk(text):
        return any("\u4e00" <= c <= "\u9fff" for c in text)

    def language(card, toast):
        s.keys("ctrl+shift+comma")
        s.click(in_settings(s, "the language card", card, pyatspi.ROLE_PUSH_BUTTON))
        s.toast(toast)
        s.chinese = card != "English"
        run("xdotool", "key", "Escape", env=s.env)

    # The first server goes: its tab's banner gives the engine's reason, in English.
    servers[0]["command"]("stop")
    s.keys("alt+1")  # its tab
    banner = lambda hint: [n[:-len(hint)] for n in saying(hint) if n.endswith(hint)]  # noqa: E731
    reason = wait_for("the banner's reason", lambda: [r for r in banner(" · Press ↵ to close") if r], pause=0.1)[0]
    print("banner reason:", reason)
    s.shot("pane-switch-en")
    assert not cjk(reason), reason
    language("简体中文", "界面语言已切换为简体中文")
    now = wait_for("the banner in Chinese", lambda: [r for r in banner(" · 按 ↵ 关闭") if cjk(r)], pause=0.2)[0]
    print("banner reason now:", now)
    s.shot("pane-switch-zh")

    # The daemon gone: the other session says so in the window's own words.
    agent.close()
    core.kill()
    core.wait()
    s.keys("alt+2")  # the other session's tab
    wait_for("the offline reason in Chinese", lambda: saying("核心引擎已断开连接"), pause=0.2)
    s.shot("pane-switch-offline-zh")
    language("English", "Interface language switched to English")
    wait_for("the offline reason in English", lambda: saying("Core engine disconnected"), pause=0.2)
    assert not saying("核心引擎已断开连接"), saying("核心引擎已断开连接")
    s.shot("pane-switch-offline-en")
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


def case_tabs(s):
    import pyatspi
    s.start_desktop()
    s.start_daemon()
    sshd = start_sshd(s, "sshd")
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    host_id = gui.call("hosts.create", dict(name="box", hostname=sshd["address"], port=int(sshd["port"]),
                                            username=sshd["user"], auth_type="key_file",
                                            key_path=sshd["key"]))["result"]["id"]
    s.start_quarrin()
    s.find_one("the welcome view", name="Welcome")
    wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())
    prompt = lambda: any(c in s.terminal_text() for c in "$#")  # noqa: E731

    def pills():
        # Only the shown part of the tree: a walk through twelve tabs' hidden pages, many times
        # over, took the case past its ten minutes on two loaded cores.
        found = s.find_shown(description="Double-click to duplicate")
        return sorted(found, key=lambda x: s.extents(x)[0])

    def shows(marker):
        return marker in s.terminal_text().split("\n")

    # Eleven bash tabs, each printing its own marker.
    s.activate()
    s.click(s.find_one("the Local Terminal button", name="Local Terminal", role=pyatspi.ROLE_PUSH_BUTTON))
    for n in range(1, 12):
        if n > 1:
            s.keys("ctrl+shift+t")
            wait_for(f"tab {n}", lambda: len(pills()) == n)
        wait_for(f"tab {n}'s prompt", lambda: prompt() and not any(f"tab-{m}-0k" in s.terminal_text()
                                                                     for m in range(1, n)))
        s.type(f"echo tab-{n}-$((0+0))k")  # the output differs from the typed line
        wait_for(f"tab {n}'s marker", lambda: shows(f"tab-{n}-0k"))

    # The sshd tab: opened through the daemon (the host-key sheet trusts the key), shown after
    # Quarrin reconnects to its daemon (a tab for every live session), the twelfth.
    result = {}
    opener = threading.Thread(target=lambda: result.update(gui.call("sessions.open", {"host_id": host_id}, 150)))
    opener.start()
    dialog = wait_for("the host-key sheet", lambda: next((d for d in s.find(role=pyatspi.ROLE_DIALOG)
                                                          if d.name == "Unknown Server Key"), None), pause=0.1)
    s.click(s.find_one("Trust and Connect", name="Trust and Connect", role=pyatspi.ROLE_PUSH_BUTTON))
    opener.join(PATIENCE)
    assert result.get("result", {}).get("state") == "connected", result
    del dialog
    reconnect_core = wait_for("the Reconnect to quarrin-core item",
                              lambda: (s.find(name="Reconnect to quarrin-core", role=pyatspi.ROLE_MENU_ITEM,
                                              showing=False) or [None])[0])
    reconnect_core.queryAction().doAction(0)
    wait_for("twelve tabs", lambda: len(pills()) == 12)
    tabs = pills()
    names = [p.name for p in tabs]
    print("pills:", names)
    assert names[11] == "box", names
    descriptions = [p.description for p in tabs]
    assert all(f"(Alt+{n})" in descriptions[n - 1] for n in range(1, 9)), descriptions
    assert not any("(Alt+" in d for d in descriptions[8:11]), descriptions
    assert "(Alt+9)" in descriptions[11], descriptions[11]
    s.shot("tabs-twelve")

    # Alt+1..8 select those tabs, Alt+9 the last.
    for n in range(1, 9):
        s.keys(f"alt+{n}")
        wait_for(f"tab {n} by Alt+{n}", lambda: shows(f"tab-{n}-0k"))
    s.keys("alt+9")
    wait_for("the sshd tab by Alt+9", lambda: not any(shows(f"tab-{m}-0k") for m in range(1, 12)))
    s.type("echo remote-$((40+2))")
    wait_for("the remote shell's answer", lambda: shows("remote-42"))

    # "SSH Command" copies the command line, read back from the clipboard.
    def choose(pill, *labels):
        s.activate()
        x, y, w, h = s.extents(pill)
        mx, my = x + w // 3, y + h // 2
        run("xdotool", "mousemove", "--sync", str(mx), str(my), "click", "3", env=s.env)
        for label in labels:
            try:
                ix, iy = wait_for(f"the {label} item", lambda: s.find_text(label, mx - 20, my - 20, 800, 700), pause=0.2)
            except TimeoutError:
                s.shot(f"no-{label}")
                raise
            run("xdotool", "mousemove", "--sync", str(ix), str(iy), env=s.env)
            if label == labels[-1]:
                run("xdotool", "click", "1", env=s.env)
    choose(pills()[11], "Copy", "SSH Command")
    want = f"ssh -p {sshd['port']} -- {sshd['user']}@{sshd['address']}"
    wait_for("the command on the clipboard",
             lambda: run("xclip", "-o", "-selection", "clipboard", env=s.env).stdout == want)
    s.shot("copied-ssh-command")

    # A dropped connection, brought back by "Reconnect".
    sshd["process"].stdin.write("drop\n")
    sshd["process"].stdin.flush()
    state = lambda: gui.call("sessions.list", {})["result"]  # noqa: E731
    wait_for("the session dropped", lambda: any(x["state"] in ("disconnected", "error") for x in state()), pause=0.2)
    choose(pills()[11], "Reconnect")
    wait_for("the session connected again", lambda: any(x["state"] == "connected" for x in state()), pause=0.2)
    s.keys("alt+9")
    s.type("echo again-$((40+3))")
    wait_for("the revived shell's answer", lambda: shows("again-43"))
    s.shot("reconnected")

    # A double click on the first pill duplicates that bash tab once.
    s.keys("alt+1")
    wait_for("tab 1", lambda: shows("tab-1-0k"))
    x, y, w, h = s.extents(pills()[0])
    run("xdotool", "mousemove", "--sync", str(x + w // 3), str(y + h // 2), "click", "--repeat", "2",
        "--delay", "60", "1", env=s.env)
    wait_for("thirteen tabs", lambda: len(pills()) == 13)
    wait_for("the duplicate's prompt", lambda: prompt() and not shows("tab-1-0k"))
    s.type("echo dup-$((5*5))")
    wait_for("the duplicate's bash", lambda: shows("dup-25"))
    time.sleep(1)  # a second duplicate would have appeared by now
    assert len(pills()) == 13, [p.name for p in pills()]
    assert pills()[1].name == "Local", [p.name for p in pills()]  # right after its source

    # The rename sheet by keyboard: Escape cancels, Return saves the typed title.
    choose(pills()[2], "Rename Tab...")
    field = s.find_one("the rename field", name="Tab Title", role=pyatspi.ROLE_TEXT)
    run("xdotool", "type", "--delay", "40", "never", env=s.env)
    run("xdotool", "key", "Escape", env=s.env)
    wait_for("the sheet gone", lambda: not s.find(name="Rename Tab", role=pyatspi.ROLE_DIALOG))
    assert pills()[2].name == "Local"
    choose(pills()[2], "Rename Tab...")
    field = s.find_one("the rename field", name="Tab Title", role=pyatspi.ROLE_TEXT)
    wait_for("the field focused", lambda: field.getState().contains(pyatspi.STATE_FOCUSED))
    s.shot("rename-sheet")
    run("xdotool", "type", "--delay", "40", "build box", env=s.env)
    run("xdotool", "key", "Return", env=s.env)
    wait_for("the renamed pill", lambda: pills()[2].name == "build box")

    # "Close Other Tabs" from the sshd tab keeps the pinned tab and itself.
    choose(pills()[2], "Pin Tab")
    wait_for("the pinned tab first", lambda: pills()[0].name == "build box")
    s.keys("alt+9")  # the last tab, its pill scrolled into view
    wait_for("the sshd tab", lambda: not any(shows(f"tab-{m}-0k") for m in range(1, 12)))
    settled = []
    wait_for("its pill in place", lambda: settled.append(s.extents(pills()[-1])) or settled[-2:] == [settled[-1]] * 2,
             pause=0.3)
    choose(pills()[-1], "Close Other Tabs")
    wait_for("two tabs left", lambda: len(pills()) == 2)
    assert [p.name for p in pills()] == ["build box", "box"], [p.name for p in pills()]
    s.shot("closed-others")
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


def case_clipboard(s):
    import pyatspi
    s.start_desktop()
    s.start_daemon()
    sshd = start_sshd(s, "sshd-clip")
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    host_name = "clip <b>box</b> & co"
    host_id = gui.call("hosts.create", dict(name=host_name, hostname=sshd["address"], port=int(sshd["port"]),
                                            username=sshd["user"], auth_type="key_file", key_path=sshd["key"],
                                            mcp_enabled=True, mcp_policy_override="standard"))["result"]["id"]
    s.start_quarrin()
    s.find_one("the welcome view", name="Welcome")
    wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())

    def clipboard():
        return run("xclip", "-o", "-selection", "clipboard", env=s.env).stdout

    def shows(marker):
        return marker in s.terminal_text().split("\n")

    def labels_with(text):
        return [x.name for x in s.find(role=pyatspi.ROLE_LABEL) if text in x.name]

    def pill():
        found = [x for x in s.find() if "Double-click to duplicate" in (x.description or "")]
        return found[0] if found else None

    def choose(*entries):
        s.activate()
        x, y, w, h = s.extents(wait_for("the tab's pill", pill, pause=0.1))
        mx, my = x + w // 3, y + h // 2
        run("xdotool", "mousemove", "--sync", str(mx), str(my), "click", "3", env=s.env)
        for label in entries:
            try:
                ix, iy = wait_for(f"the {label} item", lambda: s.find_text(label, mx - 20, my - 20, 800, 700), pause=0.2)
            except TimeoutError:
                s.shot(f"no-{label.replace(' ', '-')}")
                raise
            run("xdotool", "mousemove", "--sync", str(ix), str(iy), env=s.env)
            if label == entries[-1]:
                run("xdotool", "click", "1", env=s.env)

    agent = McpClient(os.path.join(s.data_dir, "mcp.sock"), "clip-agent")
    opened = {}
    t = threading.Thread(target=lambda: opened.update(agent.request(
        "tools/call", {"name": "open_session", "arguments": {"host_id": host_id, "visible": True}})), daemon=True)
    t.start()
    wait_for("the host-key sheet", lambda: [d for d in s.find(role=pyatspi.ROLE_DIALOG)
                                            if d.name == "Unknown Server Key"], pause=0.1)
    s.click(s.find_one("Trust and Connect", name="Trust and Connect", role=pyatspi.ROLE_PUSH_BUTTON))
    t.join(PATIENCE)
    wait_for("the remote shell", lambda: "$" in s.terminal_text() or "#" in s.terminal_text())

    # The user's own clipboard; the host writes over it (OSC 52) while its setting is off.
    keeper = subprocess.Popen(["xclip", "-selection", "clipboard", "-i"], stdin=subprocess.PIPE, env=s.env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    keeper.communicate(b"the user's own text")
    wait_for("the user's text on the clipboard", lambda: clipboard() == "the user's own text")
    s.type("printf '\\033]52;c;%s\\007' $(printf osc-one | base64); echo written-$((1+1))")
    wait_for("the first write done", lambda: shows("written-2"))
    time.sleep(1)  # what the terminal let through has reached the clipboard by now
    assert clipboard() == "the user's own text", clipboard()
    assert not labels_with("Clipboard set by"), labels_with("Clipboard set by")
    s.shot("clipboard-refused")

    # Allowed from the tab's menu: the next write lands, and a notice names the host as written.
    choose("Allow Clipboard Writes from Host")
    wait_for("the setting saved", lambda: gui.call("hosts.list", {})["result"][0]["extra"].get("osc52_clipboard_write"))
    s.click(s.terminal())  # the keys back to the terminal after the menu
    s.type("printf '\\033]52;c;%s\\007' $(printf osc-two | base64); echo written-$((2+1))")
    wait_for("the second write on the clipboard", lambda: clipboard() == "osc-two")
    notice = s.toast("Clipboard set by ", prefix=True).name
    print("notice:", notice)
    assert notice == f"Clipboard set by {host_name}", notice
    s.shot("clipboard-notice")

    # A working directory with markup in it: the toast shows the tags as text.
    s.click(s.terminal())
    s.type("printf '\\033]7;file://%s/tmp/<b>bold</b>\\007' \"$HOSTNAME\"; echo cwd-$((3+1))")
    wait_for("the directory set", lambda: shows("cwd-4"))
    choose("Copy", "Working Directory")
    toast = s.toast("Copied", prefix=True).name
    print("toast:", toast)
    assert toast == "Copied /tmp/<b>bold</b>", toast
    s.shot("toast-plain-text")
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()
    agent.close()


ENGLISH = {"LANG": "C.UTF-8", "LC_ALL": "", "LC_MESSAGES": ""}
CHINESE = {"LANG": "zh_CN.UTF-8", "LC_ALL": "zh_CN.UTF-8"}


def case_tab_strip(s, language=ENGLISH, zh=False):
    """Three unsaved SSH tabs of the launcher at the default window size: every pill whole beside
    the toolbar with "Save to Assets..." shown, no button over a pill or another button, nothing
    scrolled. Then eight local tabs: every tab is a tab of the strip's tab list for a screen
    reader, the arrows at the strip's ends scroll to the ones out of sight, pressing a tab there
    selects it and brings it into view; a split pane's environment badge is as wide as its text."""
    import pyatspi
    t = (lambda en, cn: cn) if zh else (lambda en, cn: en)
    s.start_desktop()
    s.start_daemon()
    s.start_quarrin(language)
    s.find_one("the welcome view", name=t("Welcome", "欢迎"))
    strip = None

    def tabs():
        return gui_test.page_tabs(strip)

    # Three unsaved SSH targets as the launcher opens them (each with its launch badge, its key
    # hint and "Save to Assets..."): every pill whole with its close button, no button over a pill
    # or another button, nothing scrolled.
    if not s.launcher:
        gui_test.missing("quarrin-cli beside Quarrin")
    for i in range(3):
        opened = run(s.launcher, "ssh", "-p", str(free_port("127.0.0.2")), f"ndpw{i}@127.0.0.2",
                     env=s.quarrin_env(), timeout=PATIENCE)
        assert opened.returncode == 0, opened
    strip = s.find_one("the tab list", role=pyatspi.ROLE_PAGE_TAB_LIST)
    wait_for("three tabs", lambda: len(tabs()) == 3)
    s.find_one("Save to Assets", name=t("Save to Assets…", "保存到资产…"), role=pyatspi.ROLE_PUSH_BUTTON)
    wait_for("the last tab selected", lambda: tabs()[-1].getState().contains(pyatspi.STATE_SELECTED))
    row_top = s.extents(strip)[1]

    def overlapping(a, b):
        return a[0] < b[0] + b[2] and b[0] < a[0] + a[2] and a[1] < b[1] + b[3] and b[1] < a[1] + a[3]

    def strip_fits():
        pills = [s.extents(x) for x in tabs()]
        buttons = [(x.name, s.extents(x)) for x in s.find(role=pyatspi.ROLE_PUSH_BUTTON)
                   if abs(s.extents(x)[1] - row_top) < 20 and s.extents(x)[2] > 0]
        names = [name for name, _ in buttons]
        if t("Scroll Tabs Left", "向左滚动标签页") in names:
            return None  # scrolled
        clash = [(a, b) for a, ea in buttons for b, eb in buttons if a < b and overlapping(ea, eb)]
        covered = [(name, p) for name, e in buttons for p in pills if overlapping(e, p)]
        left = min(e[0] for name, e in buttons if name == t("Save to Assets…", "保存到资产…"))
        return not clash and not covered and all(p[0] + p[2] <= left for p in pills) and (pills, buttons)
    fitted = wait_for("three whole pills beside the toolbar", strip_fits, pause=0.2)
    print("pills:", fitted[0])
    s.shot(f"tab-strip-unsaved-{'zh' if zh else 'en'}")
    # The daemon's own words of the refused connect, in the interface language too.
    refused = t("SSH connection failed: TCP connect to", "SSH 连接失败：TCP 连接")
    wait_for("the failure's diagnostic", lambda: [x for x in s.find(role=pyatspi.ROLE_LABEL)
                                                  if (x.name or "").startswith(refused)
                                                  and t("Connection refused", "连接被拒绝") in x.name], pause=0.2)
    s.activate()
    for n in (2, 1, 0):
        s.keys("ctrl+shift+w")
        wait_for(f"{n} tabs", lambda: len(tabs()) == n)

    s.find_one("the welcome view", name=t("Welcome", "欢迎"))
    s.activate()
    s.click(s.find_one("the Local Terminal button", name=t("Local Terminal", "本地终端"), role=pyatspi.ROLE_PUSH_BUTTON))
    wait_for("one tab", lambda: len(tabs()) == 1)
    for n in range(2, 9):
        s.keys("ctrl+shift+t")
        wait_for(f"tab {n}", lambda: len(tabs()) == n)
    selected = lambda x: x.getState().contains(pyatspi.STATE_SELECTED)  # noqa: E731
    wait_for("the last tab selected", lambda: selected(tabs()[-1]))
    assert [selected(x) for x in tabs()].count(True) == 1, [x.name for x in tabs() if selected(x)]

    left = s.find_one("the left arrow", name=t("Scroll Tabs Left", "向左滚动标签页"), role=pyatspi.ROLE_PUSH_BUTTON)
    right = s.find_one("the right arrow", name=t("Scroll Tabs Right", "向右滚动标签页"),
                       role=pyatspi.ROLE_PUSH_BUTTON)
    # What is in sight lies between the arrows.
    sx = s.extents(left)[0] + s.extents(left)[2]
    sw = s.extents(right)[0] - sx
    inside = lambda x: sx <= s.extents(x)[0] and s.extents(x)[0] + s.extents(x)[2] <= sx + sw  # noqa: E731
    first = tabs()[0]
    assert not inside(first), ("the first tab is in sight with eight open", s.extents(first), (sx, sw))
    s.shot(f"tab-strip-{'zh' if zh else 'en'}")
    for arrow, want in ((left, True), (right, False)):
        for _ in range(6):  # each click moves most of the strip's width
            before = s.extents(first)[0]
            s.click(arrow)
            wait_for("the strip scrolled", lambda: s.extents(first)[0] != before)
            if inside(first) == want:
                break
        assert inside(first) == want, ("the arrows do not reach the first tab", s.extents(first), want)

    # A screen reader's press on a tab out of sight selects it and brings it into view.
    first.queryAction().doAction(0)  # Press
    wait_for("the first tab selected", lambda: selected(first))
    wait_for("the first tab in sight", lambda: inside(first))

    # A split: the local pane's badge is as wide as its text, not stretched across the header.
    s.click(s.find_one("Split Right", name=t("Split Right", "向右分屏"), role=pyatspi.ROLE_PUSH_BUTTON))
    badges = wait_for("two pane badges", lambda: [b for b in s.find(name="LOCAL", role=pyatspi.ROLE_LABEL)
                                                  if s.extents(b)[2] > 0][:2] or None)
    for b in badges:
        assert s.extents(b)[2] < 60, ("a stretched environment badge", s.extents(b))
    s.shot(f"pane-header-{'zh' if zh else 'en'}")
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


# Texts that read the same in both languages: names (of the program, protocols, themes, the local
# shell and environments, the built-in highlight set), key chords and the theme drawer's brand
# category.
# Names and key chords read the same in both languages; so does a font family's name with its size
# (the typography footer, "Monospace · 13 pt").
# So do the names of other products (AI clients, terminal programs), of the interface languages,
# of a platform, a service preset's name with its port, a theme's name with its font, and links.
SAME_IN_BOTH = re.compile(r"^(Quarrin|Quarrin \(\d+\)|MCP|AI MCP|SSH|SFTP|RDP|ESC|LOCAL|DEV|STG|PROD|· Quarrin|Quarrin Ops Default|"
                          r"((Ctrl|Alt|Shift)\+[^ ]*)( / (Ctrl|Alt|Shift)\+[^ ]*)?|Alt\+1–9|"
                          r"[\w -]+ · \d+(\.\d+)? pt\s*▴?|[\w -]+ · [\w -]+ \d+(\.\d+)? pt|"
                          r"English|linux-x86_64|Antigravity|Claude (Code|Desktop)|Cursor \((HTTP|Stdio)\)|"
                          r"SecureCRT \(/SSH2\)|Teleport / Tailscale|Xshell / PuTTY|SOCKS5 \(-D\)|[\w ]+ \(:\d+\)|"
                          r"\w+://\S*)$")


def settings_tab(s, name):
    """The tab button inside the settings (the top row has a "Device Sync" button too)."""
    import pyatspi

    def look():
        for view in s.find(role=pyatspi.ROLE_DIALOG) + s.find(role=pyatspi.ROLE_FRAME):
            try:
                if view.name not in ("Settings", "设置"):
                    continue
                found = pyatspi.findAllDescendants(view, lambda x: x.name == name and x.getRole() ==
                                                   pyatspi.ROLE_PUSH_BUTTON)
            except Exception:  # noqa: BLE001 - the tree changes while it is walked
                found = []
            if found:
                return found[0]
        return None
    return wait_for(f"the {name} tab", look, pause=0.2)


def window_texts(s, language, zh, host_id):
    """Opens the views at the default size with the layout report on and gives, per view, what the
    report shows once the view is up: the Launch Guard of a link given at start-up, the welcome
    view, a split tab, the theme drawer, the highlight sets sheet, the switcher, the forward drawer
    with a saved rule and its editor, the broadcast bar, an agent's approval card, the audit log,
    the status popover, the import sheet, an SSH tab of the saved host with its file panel and every
    settings page; then the same window after the other language is chosen in the settings."""
    import pyatspi
    t = (lambda en, cn: cn) if zh else (lambda en, cn: en)
    lang = "zh" if zh else "en"
    report = os.path.join(s.work, f"texts-{lang}.jsonl")
    # A link at start-up waits in the Launch Guard before anything runs.
    s.start_quarrin(dict(language, QUARRIN_LAYOUT_AUDIT=report), args=["quarrin://exec?cmd=/bin/echo&arg=layout"])

    def texts(view, marker):
        def read():
            try:
                with open(report, encoding="utf-8") as f:
                    rows = [json.loads(line) for line in f]
            except (OSError, ValueError):
                return None
            return rows if any(r["text"] == marker for r in rows) else None
        try:
            rows = wait_for(f"the {view} view in the layout report", read, pause=0.2)
        except TimeoutError:
            s.shot(f"texts-{view}-{lang}-missing")
            try:
                with open(report, encoding="utf-8") as f:
                    print(f"the report without {marker!r}:", sorted({json.loads(line)["text"] for line in f}))
            except (OSError, ValueError) as e:
                print("no layout report:", e)
            raise
        time.sleep(0.6)  # a report written after the last layout pass
        s.shot(f"texts-{view}-{lang}")
        return read() or rows

    def button(en, cn):
        return s.find_one(en, name=t(en, cn), role=pyatspi.ROLE_PUSH_BUTTON)

    def gone(name, role=None):
        wait_for(f"{name} gone", lambda: not s.find(name=name, role=role), pause=0.2)
    views = {}
    views["launch-guard"] = texts("launch-guard", t("Launch Guard Confirmation", "启动防护确认"))
    run("xdotool", "key", "Escape", env=s.env)  # Cancel / Block, the sheet having the keyboard
    gone(t("Launch Guard Confirmation", "启动防护确认"))
    s.find_one("the welcome view", name=t("Welcome", "欢迎"))
    views["welcome"] = texts("welcome", t("Local Terminal", "本地终端"))
    s.activate()
    s.click(button("Local Terminal", "本地终端"))
    wait_for("a terminal", s.terminal)
    s.keys("ctrl+shift+t")
    s.click(button("Split Right", "向右分屏"))
    views["main"] = texts("main", "LOCAL")
    s.click(button("Terminal Themes", "终端主题"))
    views["themes"] = texts("themes", t("Typography", "排版"))
    s.click(button("Highlight Sets Manager", "高亮规则集管理"))
    views["highlights"] = texts("highlights", t("Regex Rules", "正则规则"))
    s.click(button("Done", "完成"))
    wait_for("the sheet gone", lambda: not s.find(name=t("Highlight Sets", "高亮规则集"), role=pyatspi.ROLE_DIALOG))
    s.keys("Escape")
    s.keys("ctrl+shift+k")
    views["switcher"] = texts("switcher", t("Quick Switcher search", "快速切换搜索"))
    s.keys("Escape")
    s.keys("ctrl+shift+f")
    views["forwards"] = texts("forwards", t("Port Forwards", "端口转发"))
    s.click(button("New", "新建"))
    # The editor of a local rule for the saved host: its presets row under the fields.
    views["forward-editor"] = texts("forward-editor", t("Presets:", "预设："))
    s.keys("Escape")
    s.keys("Escape")
    s.keys("ctrl+shift+b")
    views["compose"] = texts("compose", t("Broadcast Bar", "广播栏"))
    s.keys("ctrl+shift+b")
    # An agent asks to open a session on the host (its policy asks the person first): the approval
    # panel, denied, which the audit log then lists.
    agent = McpClient(os.path.join(s.data_dir, "mcp.sock"), f"texts-agent-{lang}")
    asked = {}
    th = threading.Thread(target=lambda: asked.update(agent.request(
        "tools/call", {"name": "open_session", "arguments": {"host_id": host_id}})), daemon=True)
    th.start()
    views["approval"] = texts("approval", t("MCP Command Approval Required", "MCP 命令需要审批"))
    s.click(wait_for("the panel's Deny", lambda: [x for x in s.find(role=pyatspi.ROLE_PUSH_BUTTON)
                                                  if (x.name or "").startswith(t("Deny", "拒绝"))], pause=0.1)[0])
    th.join(PATIENCE)
    agent.close()
    assert asked, "the agent's call was not answered"
    s.keys("ctrl+shift+l")
    views["audit"] = texts("audit", t("All Decisions", "全部决策"))
    run("xdotool", "key", "Escape", env=s.env)  # the sheet has the keyboard
    gone(t("All Decisions", "全部决策"))

    # The status popover from the top row's item.
    s.activate()
    s.click(wait_for("the Quarrin item", lambda: [x for x in s.find(role=pyatspi.ROLE_PUSH_BUTTON)
                                                 if x.name == "Quarrin" or x.name.startswith("Quarrin (")],
                     pause=0.1)[0])
    views["popover"] = texts("popover", t("Quarrin Status", "Quarrin 状态"))
    run("xdotool", "key", "Escape", env=s.env)
    s.activate()
    gone(t("Quarrin Status", "Quarrin 状态"))

    # The import sheet from the sidebar's footer.
    s.click(button("Import ~/.ssh/config", "导入 ~/.ssh/config"))
    views["import"] = texts("import", t("Import Hosts", "导入主机"))
    run("xdotool", "key", "Escape", env=s.env)
    gone(t("Import SSH Config", "导入 SSH 配置"), pyatspi.ROLE_DIALOG)

    # An SSH tab of the saved host and its file panel.
    s.activate()
    sidebar = s.find_one("the sidebar", name=t("Sidebar", "侧边栏"))
    s.double_click(wait_for("the host row", lambda: next((x for x in s.sidebar_rows(sidebar) if x.name == "box"), None),
                            pause=0.1))

    def connected():
        trust = s.find(name=t("Trust and Connect", "信任并连接"), role=pyatspi.ROLE_PUSH_BUTTON)
        if trust:  # the first run meets the fixture's key; the daemon knows it in the second
            s.click(trust[0])
            return None
        return "$" in s.terminal_text() or "#" in s.terminal_text()
    wait_for("the SSH shell", connected, pause=0.3)
    s.keys("ctrl+shift+s")
    views["sftp"] = texts("sftp", t("Remote Files", "远程文件"))

    # The other language chosen in the settings while the window is up: the views already built
    # follow it, and nothing is squeezed by the texts of the first one.
    s.keys("ctrl+shift+comma")
    # Each settings page, named by a text only it shows; General (with the language cards) last.
    pages = (("updates", "Updates", "更新", "Check for Updates Now", "立即检查更新"),
             ("mcp", "AI MCP", "AI MCP", "Refresh Status", "刷新状态"),
             ("sync", "Device Sync", "设备同步", "Check Availability", "检查可用性"),
             ("launch", "Bastion & Launch", "堡垒机与启动", "System Default Protocol & File Handlers",
              "系统默认协议与文件处理程序"),
             ("hub", "Sorvane", "Sorvane 点对点", "Paste Clipboard", "粘贴剪贴板"),
             ("general", "General", "通用", "Open Theme Drawer", "打开主题抽屉"))

    for page, en, cn, mark_en, mark_cn in pages:
        s.click(settings_tab(s, t(en, cn)))
        views[f"settings-{page}"] = texts(f"settings-{page}", t(mark_en, mark_cn))
    card = "English" if zh else "简体中文"
    language_card = wait_for("the language card",
                             lambda: (s.find(name=card, role=pyatspi.ROLE_PUSH_BUTTON) or [None])[0], pause=0.2)
    s.click(language_card)
    s.toast("Interface language switched to English" if zh else "界面语言已切换为简体中文")
    run("xdotool", "key", "Escape", env=s.env)  # to the settings, which have the focus
    wait_for("the settings closed", lambda: not s.find(name=card, role=pyatspi.ROLE_PUSH_BUTTON), pause=0.2)
    switched = {"main": texts("main-switched", "Split Right" if zh else "向右分屏")}
    # The file panel opened before the switch follows it, without being opened again.
    switched["sftp"] = texts("sftp-switched", "Remote Files" if zh else "远程文件")
    s.keys("ctrl+shift+s")
    s.keys("ctrl+shift+f")
    switched["forwards"] = texts("forwards-switched", "Port Forwards" if zh else "端口转发")
    s.keys("Escape")
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()
    return views, switched


def case_window_texts(s):
    """The views of window_texts at the default size in English and in Chinese, and after the
    other language is chosen in the settings: no shown text is cut by its widget and no symbol
    button is narrower than its symbol, and no shown text or screen reader's name of the Chinese
    window is the English one (names and key chords aside)."""
    s.start_desktop()
    daemon = s.start_daemon()
    sshd = start_sshd(s, "sshd-texts")
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    host_id = gui.call("hosts.create", dict(name="box", hostname=sshd["address"], port=int(sshd["port"]),
                                            username=sshd["user"], auth_type="key_file",
                                            key_path=sshd["key"], mcp_enabled=True,
                                            mcp_policy_override="strict_approve"))["result"]["id"]
    gui.call("port_forwards.upsert", dict(id="", host_id=host_id, name="web", kind="local", bind_addr="127.0.0.1",
                                          bind_port=18080, target_host="127.0.0.1", target_port=80, auto_start=False,
                                          updated_at=0))
    # The store made, the daemon goes: Quarrin starts its own, which sends it the approval shown
    # below (a daemon it did not start would not).
    gui.sock.close()
    daemon.terminate()
    daemon.wait(timeout=PATIENCE)
    s.pin_mcp_port()
    english, to_chinese = window_texts(s, ENGLISH, zh=False, host_id=host_id)
    chinese, to_english = window_texts(s, CHINESE, zh=True, host_id=host_id)
    cut = [(lang, view, r["text"], r["class"], r["object"], r["need"], r["have"], r.get("need_height"),
            r.get("have_height"))
           for lang, views in (("en", english), ("zh", chinese), ("en->zh", to_chinese), ("zh->en", to_english))
           for view, rows in views.items() for r in rows if r["cut"]]
    # A Chinese window's text or name that the English window shows in the same view.
    untranslated = sorted({(lang, view, r["text"]) for lang, views in (("zh", chinese), ("en->zh", to_chinese))
                           for view, rows in views.items() for r in rows
                           if r["text"] in {e["text"] for e in english[view]}
                           and r["object"] not in ("themeName", "themeRow")  # theme names are names
                           and not r["text"].startswith(("/", "~", "["))  # a directory; a symbol's name
                           and not re.search(r"\b(box|web)\b", r["text"])  # the saved host and forward
                           and sshd["user"] not in r["text"]
                           # what the audit log recorded (the agent's input and output, its tool)
                           and r["object"] not in ("inspectorInput", "inspectorOutput")
                           and not re.fullmatch(r"[a-z]+(_[a-z]+)+", r["text"])
                           and "\u2022" not in r["text"]  # a masked token
                           and re.search(r"[A-Za-z]{3,}", r["text"]) and not SAME_IN_BOTH.match(r["text"])})
    assert not cut and not untranslated, ("texts cut by their widgets:\n" + "\n".join(map(repr, cut)) +
                                          "\nEnglish texts in the Chinese window:\n" +
                                          "\n".join(map(repr, untranslated)))


def case_tab_churn(s):
    """A long day's window under churn: a key host's tab with its file panel open, an RDP desktop,
    two tabs of an agent host whose agent holds a key the server refuses, their password sheets
    cancelled (one with its file panel open on the failed session), the host edited while they
    live, English -> Chinese -> English in the settings, a password host's tab cancelled at the
    password sheet and another logged in through it, Retry on the cancelled tabs, then Alt+1 and
    Ctrl+Shift+S on the
    first tab. Every step a tab or its file panel is rebuilt while later tabs exist: the window
    stays up through all of it, its sessions with it, and nothing is reported by the sanitizers."""
    import pyatspi
    s.start_desktop()
    # An agent that holds a key the server does not know: the agent host's logins are refused.
    agent_dir = os.path.join(s.work, "agent")
    os.mkdir(agent_dir, 0o700)
    agent_sock = os.path.join(agent_dir, "agent.sock")
    s.spawn("ssh-agent", ["ssh-agent", "-D", "-a", agent_sock], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for("the agent", lambda: os.path.exists(agent_sock), pause=0.1)
    refused_key = os.path.join(agent_dir, "stranger")
    run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", refused_key)
    added = run("ssh-add", refused_key, env=dict(s.env, SSH_AUTH_SOCK=agent_sock))
    assert added.returncode == 0, added.stderr
    daemon = s.start_daemon()
    sshd = start_sshd(s, "sshd-churn")
    port, cert = start_shadow_server(s)
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    target = dict(hostname=sshd["address"], port=int(sshd["port"]), username=sshd["user"])
    gui.call("hosts.create", dict(target, name="box", auth_type="key_file", key_path=sshd["key"]))
    gui.call("hosts.create", dict(target, name="agent-box", auth_type="agent"))
    gui.call("hosts.create", dict(target, name="pass-box", auth_type="password"))
    gui.call("hosts.create", dict(name="desktop", hostname="127.0.0.1", port=port, username="viewer",
                                  auth_type="password", protocol="rdp", keychain_ref="rdp-desktop",
                                  extra={"rdp": {"security_mode": "tls", "trusted_cert_sha256": cert}}))
    # The store made, that daemon goes: Quarrin starts its own, as on a person's desktop, with the
    # agent in its environment.
    gui.sock.close()
    daemon.terminate()
    daemon.wait(timeout=PATIENCE)
    s.start_quarrin({"SSH_AUTH_SOCK": agent_sock})
    sidebar = s.find_one("the sidebar", name="Sidebar")
    s.sidebar_row(sidebar, "pass-box")  # the saved hosts listed

    def up(what, check, pause=0.1):
        """Waits for `check`, failing at once when the window ended, with its sanitizer's report
        from the start (where the bad access and the free are) or else its last words."""
        def look():
            if s.app.poll() is not None:
                log = s.log()
                at = log.find("ERROR: AddressSanitizer")
                raise RuntimeError(f"Quarrin ended ({s.app.returncode}) while waiting for {what}:\n" +
                                   (log[at:at + 12000] if at >= 0 else log[-4000:]))
            return check()
        return wait_for(what, look, pause=pause)

    def named(text, role=None):
        return s.find(name=text, role=role)

    def panel_shown():
        # Its header: a panel on a failed session lists nothing, but has its header.
        return named("Parent Directory (..)", pyatspi.ROLE_PUSH_BUTTON)

    def pills():
        return sorted(s.find_shown(description="Double-click to duplicate"), key=lambda x: s.extents(x)[0])

    def open_host(name):
        s.activate()
        s.double_click(s.sidebar_row(sidebar, name))

    def card_retry():
        """The failure card's Retry (a file panel beside it may show one of its own, further right)."""
        found = up("the card's Retry", lambda: sorted(named("Retry", pyatspi.ROLE_PUSH_BUTTON),
                                                       key=lambda x: s.extents(x)[0]))
        s.activate()
        s.click(found[0])

    def type_password():
        window = up("the password sheet", lambda: run("xdotool", "search", "--onlyvisible", "--name", "^SSH Password$",
                                                      env=s.env).stdout.split()[:1])[0]
        run("xdotool", "windowactivate", "--sync", window, env=s.env)
        run("xdotool", "type", "--delay", "40", sshd["password"], env=s.env)
        run("xdotool", "key", "Return", env=s.env)

    def shell_answers(marker_sum):
        a, b = marker_sum
        s.activate()
        s.click(s.terminal())
        s.type(f"echo churn-$(({a}+{b}))")
        up("the shell's answer", lambda: f"churn-{a + b}" in s.terminal_text().split("\n"))

    # 1: the key host, its file panel opened while it is the only tab.
    open_host("box")
    up("the host-key sheet", lambda: named("Unknown Server Key", pyatspi.ROLE_DIALOG))
    s.click(s.find_one("Trust and Connect", name="Trust and Connect", role=pyatspi.ROLE_PUSH_BUTTON))
    up("the shell", lambda: "$" in s.terminal_text() or "#" in s.terminal_text())
    s.keys("ctrl+shift+s")
    up("the file panel", panel_shown)
    # 2: the RDP desktop.
    s.open_desktop(sidebar, "desktop")
    # 3 and 4: the agent host twice, its agent's key refused and the password then asked as ssh
    # asks it, cancelled at the sheet; the second gets its file panel on the failed session.
    def cancel_agent_password(what):
        up(f"{what}'s password sheet", lambda: named("SSH Password", pyatspi.ROLE_DIALOG))
        run("xdotool", "key", "Escape", env=s.env)
        up(f"{what}'s failure card", lambda: named("Connection Cancelled") and not named("SSH Password", pyatspi.ROLE_DIALOG))

    for n in (3, 4):
        open_host("agent-box")
        up(f"tab {n}", lambda: len(pills()) == n)
        cancel_agent_password(f"tab {n}")
    s.keys("ctrl+shift+s")
    up("the failed tab's file panel", panel_shown)
    # The agent host edited while its tabs live, from the card's Edit Host: renamed and saved.
    s.activate()
    s.click(up("the card's Edit Host", lambda: named("Edit Host", pyatspi.ROLE_PUSH_BUTTON))[0])
    dialog = up("the host editor", lambda: named("Edit Host", pyatspi.ROLE_DIALOG))[0]
    field = up("the name field", lambda: [x for x in gui_test.descendants(dialog, lambda a: a.name == "Display Name" and a.getRole() == pyatspi.ROLE_TEXT)])[0]
    s.click(field)
    run("xdotool", "key", "ctrl+a", "BackSpace", env=s.env)
    run("xdotool", "type", "--delay", "30", "agent-box edited", env=s.env)
    run("xdotool", "key", "Return", env=s.env)
    s.toast("Updated host agent-box edited", prefix=True)
    up("the editor closed", lambda: not named("Edit Host", pyatspi.ROLE_DIALOG))
    s.shot("tab-churn-agent-tabs")

    # English -> Chinese -> English in the settings, with every tab and both panels mounted.
    for card, general, toast in (("简体中文", "General", "界面语言已切换为简体中文"),
                                 ("English", "通用", "Interface language switched to English")):
        s.activate()
        s.keys("ctrl+shift+comma")
        s.click(settings_tab(s, general))
        s.click(up("the language card", lambda: (named(card, pyatspi.ROLE_PUSH_BUTTON) or [None])[0]))
        s.toast(toast)
        run("xdotool", "key", "Escape", env=s.env)
        up("the settings closed", lambda: not named(card, pyatspi.ROLE_PUSH_BUTTON))

    # 5: the password host, cancelled at the sheet; 6: the same host, logged in through it.
    open_host("pass-box")
    up("the password sheet", lambda: named("SSH Password", pyatspi.ROLE_DIALOG))
    run("xdotool", "key", "Escape", env=s.env)
    up("the cancelled tab's card", lambda: named("Connection Cancelled"))
    open_host("pass-box")
    type_password()
    up("tab 6's shell", lambda: len(pills()) == 6 and ("$" in s.terminal_text() or "#" in s.terminal_text()))
    # Retry on the cancelled tab: the sheet again, and a login.
    s.keys("alt+5")
    up("the cancelled tab", lambda: named("Connection Cancelled"))
    card_retry()
    type_password()
    up("tab 5's shell", lambda: not named("Connection Cancelled") and "$" in s.terminal_text())
    # Retry on the refused tab with its file panel: the panel follows the tab's new session.
    s.keys("alt+4")
    up("the refused tab", lambda: named("Connection Cancelled"))
    card_retry()
    cancel_agent_password("the refused tab again")
    up("the refused tab's card again", lambda: named("Connection Cancelled") and not named("Retrying…"))

    # Alt+1 to the first tab, whose panel was open all along; Ctrl+Shift+S closes and opens it.
    s.keys("alt+1")
    up("the first tab's panel", panel_shown)
    s.keys("ctrl+shift+s")
    up("the panel closed", lambda: not panel_shown())
    s.keys("ctrl+shift+s")
    up("the panel again", panel_shown)
    shell_answers((40, 2))
    s.shot("tab-churn-end")
    assert len(pills()) == 6, [p.name for p in pills()]
    assert rdp_helpers(s.app.pid), "the RDP desktop's helper ended"
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    states = sorted(x["state"] for x in gui.call("sessions.list", {})["result"])
    print("sessions:", states)
    assert states.count("connected") >= 3, states  # box and both password tabs
    assert "Sanitizer" not in s.log(), s.log()[-4000:]
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()
# The controls that turn the text around them: embeddings, overrides, isolates and marks.
BIDI_CONTROLS = set("\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069\u200e\u200f\u061c")
HOSTILE_SFTP_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "..", "core",
                                   "quarrin-daemon", "tests", "hostile_sftp_server.py")
HOSTILE_SSH_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "..", "core",
                                  "quarrin-ssh", "tests", "support", "hostile_ssh_server.py")


def high_water_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmHWM for %d" % pid)


def case_ssh_hostile(s, zh=False):
    """A hostile SSH server's floods and tricks end their sessions with their reasons, in the
    window's language, the window growing by less than 150 MiB and quarrin-core by less than 100
    MiB (in a release build both stay under 200 MiB): a shell
    writing terminal queries without end that never reads the answers, one flooding want-reply
    global requests, one flooding closes of channels that do not exist (which grow neither log by
    more than a few KB), a re-key under another host key, and a login asked 10,000 prompts at
    once. Then remote text as plain text: the file panel of a server whose names and status
    messages hold a right-to-left override and control bytes, its failure toast, and the card of a
    session its server ended with such a reason, each read from the accessibility tree."""
    import pyatspi

    def t(english, chinese):
        return chinese if zh else english

    suffix = "-zh" if zh else ""
    s.start_desktop()
    key, other = os.path.join(s.work, "hostile_key"), os.path.join(s.work, "other_key")
    for k in (key, other):
        assert run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", k).returncode == 0
    server = s.spawn("hostile-ssh", ["/usr/bin/python3", HOSTILE_SSH_SERVER, key, "--rekey-key", other, "--sftp",
                                     "/usr/bin/python3", HOSTILE_SFTP_SERVER, "bidi"],
                     stdout=subprocess.PIPE, text=True)
    port = int(server.stdout.readline().split()[1])
    # On record already: no key question for this server.
    os.makedirs(s.data_dir, mode=0o700, exist_ok=True)
    with open(os.path.join(s.data_dir, "known_hosts.json"), "w") as f:
        json.dump({"version": 1, "hosts": [{"host": "127.0.0.1", "port": port, "key_type": "ssh-ed25519",
                                            "fingerprint": fingerprint(key)}]}, f)
    # The sanitizers' quarantine of freed memory would dwarf what either program itself holds.
    lean = "detect_leaks=0:quarantine_size_mb=16:thread_local_quarantine_size_kb=64"
    core = s.start_daemon(extra_env={"ASAN_OPTIONS": lean})
    run("secret-tool", "store", "--label=hostile", "service", "dev.quarrin.Quarrin.credential", "account",
        "hostile", env=s.env, input=json.dumps({"password": "any"}))
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    for user in ("queries", "globals", "closes", "rekey", "prompts-10000", "bidi", "disconnect"):
        gui.call("hosts.create", dict(name=user, hostname="127.0.0.1", port=port, username=user,
                                      auth_type="keyboard_interactive" if user.startswith("prompts") else "password",
                                      keychain_ref="hostile"))
    s.start_quarrin(dict(CHINESE if zh else ENGLISH, ASAN_OPTIONS=lean))
    wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())
    sidebar = s.find_one("the sidebar", name=t("Sidebar", "侧边栏"))
    window_before, core_before = high_water_mib(s.app.pid), high_water_mib(core.pid)

    def shown(pattern):
        return [x for x in s.find(role=pyatspi.ROLE_LABEL) if re.search(pattern, x.name or "")]

    def session_ends(host, pattern, shot):
        s.activate()
        s.double_click(s.sidebar_row(sidebar, host))
        label = wait_for(host + "'s reason", lambda: (shown(pattern) or [None])[0], pause=0.2)
        window, daemon = high_water_mib(s.app.pid), high_water_mib(core.pid)
        print(f"{host}: {label.name!r}; window {window_before:.0f} -> {window:.0f} MiB, quarrin-core "
              f"{core_before:.0f} -> {daemon:.0f} MiB")
        # The window holds at most 32 MiB of output the emulator has not parsed yet, and a quarter
        # more while it drops the oldest of a stream that outruns it; the daemon its bounded queues
        # (the window's own of output takes 2,048 frames, 64 MiB at most).
        assert window - window_before < 150, (host, window_before, window)
        assert daemon - core_before < 100, (host, core_before, daemon)
        s.shot(shot + suffix)

    session_ends("queries", t(r"^the server stopped reading: \d+ MiB waited", r"^服务器停止读取：已有 \d+ MiB 等待发送"),
                 "ssh-hostile-queries")
    session_ends("globals", t(r"^the server sent \d+ requests nobody asked for in \d+\.\d s",
                              r"^服务器在 \d+\.\d 秒内发来 \d+ 个无人请求的请求"), "ssh-hostile-globals")
    # Closes of channels that do not exist, each a warning of libssh's: counted as unasked, and
    # summarised in the daemon's log and in the window's copy of its lines.
    logs_before = len(s.log()), len(s.daemon_log())
    session_ends("closes", t(r"^the server sent \d+ requests nobody asked for in \d+\.\d s",
                             r"^服务器在 \d+\.\d 秒内发来 \d+ 个无人请求的请求"), "ssh-hostile-closes")
    grown = len(s.log()) - logs_before[0], len(s.daemon_log()) - logs_before[1]
    print(f"closes: the window's log grew {grown[0]} bytes, the daemon's {grown[1]}")
    assert max(grown) < 256 * 1024, grown
    was, now = re.escape(fingerprint(key)), re.escape(fingerprint(other))
    session_ends("rekey", t(rf"^host key verification failed for 127\.0\.0\.1:{port}: the server changed its host "
                            rf"key at a re-key, from ssh-ed25519 {was} to ssh-ed25519 {now}",
                            rf"^127\.0\.0\.1:{port} 的主机密钥未通过验证：服务器在重新协商密钥时更换了主机密钥，由 "
                            rf"ssh-ed25519 {was} 变为 ssh-ed25519 {now}"), "ssh-hostile-rekey")
    session_ends("prompts-10000", t(r"the server asked 10000 keyboard-interactive prompts at once; at most 256 are "
                                    r"answered", r"服务器一次要求回答 10000 个键盘交互提示；最多只回答 256 个"),
                 "ssh-hostile-prompts")

    # Remote text is plain text: a file panel on a server whose names and status messages hold a
    # right-to-left override and control bytes lists "\u202Egpj.exe", not "exe.jpg", and its failure
    # toast keeps the window's own words in their direction; no screen reader's name holds a
    # control byte or a bidirectional control.
    def plain(text):
        return all(ch.isprintable() and ch not in BIDI_CONTROLS for ch in text)

    s.activate()
    s.double_click(s.sidebar_row(sidebar, "bidi"))
    wait_for("the deaf shell", lambda: "deaf" in s.terminal_text(), pause=0.2)
    s.keys("ctrl+shift+s")
    wait_for("the panel's rows", lambda: [x for x in s.find(role=pyatspi.ROLE_LIST_ITEM)
                                          if "gpj.exe" in (x.name or "")], pause=0.2)
    names = [x.name for x in s.find(role=pyatspi.ROLE_LIST_ITEM)]
    print("rows:", names)
    assert "\\u202Egpj.exe" in names, names
    assert "ctl\\u001B[2J\\u0007\\u000D\\u000Aname.txt" in names, names
    assert all(plain(n or "") for n in names), names
    s.shot("ssh-hostile-panel" + suffix)
    # A folder the server will not make: its status message, quoted in the toast.
    s.click(s.find_one("the new-folder button", name=t("New Remote Folder", "新建远程文件夹"),
                       role=pyatspi.ROLE_PUSH_BUTTON))
    sheet = wait_for("the new-folder sheet", lambda: (s.find(name=t("New Remote Folder", "新建远程文件夹"),
                                                             role=pyatspi.ROLE_DIALOG) or [None])[0], pause=0.1)
    field = pyatspi.findDescendant(sheet, lambda x: x.getRole() == pyatspi.ROLE_TEXT)
    field.queryEditableText().setTextContents("made-here")
    s.click(s.find_one("the Create button", name=t("Create", "创建"), role=pyatspi.ROLE_PUSH_BUTTON))
    toast = s.toast(t("mkdir failed: ", "创建目录失败："), prefix=True)
    print("toast:", repr(toast.name))
    assert "\\u202Etxt.exe then more words" in toast.name and plain(toast.name), toast.name
    s.shot("ssh-hostile-toast" + suffix)
    wait_for("the toast gone", lambda: not toast.getState().contains(pyatspi.STATE_SHOWING), pause=0.2)

    # A DISCONNECT whose reason holds the same: the card's own words stay in their direction.
    reason = ("bye \\u202Eeybdoog \\u001B]0;owned\\u0007\\u001B[2J from the server" +
              t(" \u00b7 Press \u21b5 to close", " \u00b7 按 \u21b5 关闭"))
    session_ends("disconnect", "^" + re.escape(reason) + "$", "ssh-hostile-disconnect")
    card = [x.name for x in s.find(role=pyatspi.ROLE_LABEL) if (x.name or "").startswith("bye ")]
    assert card == [reason] and s.find(name=t("Session Disconnected", "会话已断开"), role=pyatspi.ROLE_LABEL), card
    # Both logs carry what the servers sent as escapes: a tail of them moves no terminal.
    for what, text in (("Quarrin's log", s.log()), ("quarrin-core's log", s.daemon_log())):
        assert "\x1b" not in text and "\u202e" not in text, (what, [line for line in text.splitlines()
                                                                if "\x1b" in line or "\u202e" in line][:3])
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


def case_first_size(s, screen="1366x768", language=ENGLISH, zh=False):
    """The window's first size on a screen of `screen` with openbox: on a laptop's 1366 x 768 the
    window with its frame lies whole on the screen, with the quick-commands bar under a terminal
    and the sidebar's last buttons on it; on 1920 x 1080 it opens at its default 1320 x 840."""
    t = (lambda en, cn: cn) if zh else (lambda en, cn: en)
    width, height = (int(x) for x in screen.split("x"))
    s.start_desktop(f"{screen}x24")
    s.start_quarrin(language)  # with the daemon it starts itself, as on a first start
    s.find_one("the welcome view", name=t("Welcome", "欢迎"))

    def frame():
        return gui_test.window_frame(s)

    if width >= 1920:
        wait_for("the default size", lambda: frame()[1] == (1320, 840))
        print("window:", frame())
    else:
        def whole():
            (fx, fy, fw, fh), own = frame()
            return (fx >= 0 and fy >= 0 and fx + fw <= width and fy + fh <= height and fh > own[1]
                    and (fx, fy, fw, fh, own))
        placed = wait_for("the window and its title bar whole on the screen", whole, pause=0.2)
        print("window (frame x, y, w, h; own size):", placed)
        assert placed[4][0] == 1320, placed  # the width fitted, so it stays the default's
    s.activate()
    s.click(s.find_one("the Local Terminal button", name=t("Local Terminal", "本地终端")))
    bar = s.find_one("the quick-commands bar", name=t("Quick Commands", "快捷命令"))
    audit = s.find_one("the sidebar's audit button", name=t("MCP Audit Logs", "MCP 审计日志"))
    for what, node in (("the quick-commands bar", bar), ("the audit button", audit)):
        x, y, w, h = wait_for(f"{what} drawn", lambda: s.extents(node)[2] > 0 and s.extents(node))
        print(what, (x, y, w, h))
        assert 0 <= x and x + w <= width and 0 <= y and y + h <= height, (what, (x, y, w, h), screen)
    s.shot(f"first-size-{screen}-{'zh' if zh else 'en'}")


def case_start_reason(s):
    """A quarrin-core that cannot start: the window shows the daemon's own sentence, in the person's
    language, in its toast and its banner (a FIFO where the known hosts are kept; a full disk under
    the data folder, named as a full disk first)."""
    s.start_desktop()
    os.makedirs(s.data_dir, mode=0o700, exist_ok=True)
    known = os.path.join(s.data_dir, "known_hosts.json")
    os.mkfifo(known, 0o600)

    def shown(language, toast, banner, shot):
        s.start_quarrin(language)
        s.toast(toast, prefix=True)
        wait_for(f"the banner {banner!r}", lambda: [x for x in s.find() if x.name.startswith(banner)], pause=0.1)
        s.shot(shot)
        s.activate()
        s.keys("ctrl+shift+q")
        s.wait_quarrin_exit()

    store = f"known hosts store {known}"
    shown(ENGLISH, f"Core offline: SSH engine error: {store}",
          f"quarrin-core unavailable: SSH engine error: {store}", "start-reason-fifo")
    shown(CHINESE, f"核心离线：SSH 引擎错误：{store}", f"quarrin-core 不可用：SSH 引擎错误：{store}", "start-reason-fifo-zh")
    os.remove(known)

    # The data folder on a disk of 64 KiB, filled.
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0700", "tmpfs", s.data_dir]).returncode != 0:
        print("SKIP the full disk: cannot mount a small tmpfs here")
        return
    try:
        fill = os.open(os.path.join(s.data_dir, "fill"), os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            for _ in range(64):
                os.write(fill, b"x" * 4096)
        except OSError:
            pass  # full
        os.close(fill)
        shown(ENGLISH, "Core offline: the disk that holds Quarrin's data is full (",
              "quarrin-core unavailable: the disk that holds Quarrin's data is full (", "start-reason-full")
        shown(CHINESE, "核心离线：存放 Quarrin 数据的磁盘已满（", "quarrin-core 不可用：存放 Quarrin 数据的磁盘已满（",
              "start-reason-full-zh")
    finally:
        subprocess.run(["umount", "-l", s.data_dir])


def case_own_files(s):
    """The window's own files with a FIFO in their place start the window all the same, which says
    so; a link to a regular settings file is followed."""
    s.start_desktop()
    conf = os.path.join(s.env["XDG_CONFIG_HOME"], "Quarrin", "Quarrin.conf")
    themes = os.path.join(s.data_dir, "terminal_themes.json")
    os.makedirs(os.path.dirname(conf))
    os.mkfifo(conf, 0o600)

    def quit_quarrin():
        s.activate()
        s.keys("ctrl+shift+q")
        s.wait_quarrin_exit()

    s.start_quarrin(ENGLISH)
    s.find_one("the welcome view", name="Welcome")
    s.toast(f"{conf} is a FIFO, not a regular file: Quarrin did not open it and started with its default settings, "
            "and changes made now last until it quits.", prefix=True)
    s.shot("own-files-fifo")
    quit_quarrin()
    assert stat.S_ISFIFO(os.lstat(conf).st_mode), "the FIFO is left as it is"

    os.makedirs(s.data_dir, exist_ok=True)
    os.mkfifo(themes, 0o600)
    s.start_quarrin(CHINESE)
    s.find_one("the welcome view", name="欢迎")
    s.toast(f"{conf} 是命名管道（FIFO），不是普通文件：Quarrin 没有打开它，并以默认设置启动；", prefix=True)
    shown = s.toast(f"{conf} 是命名管道（FIFO）", prefix=True).name
    assert f"{themes} 是命名管道（FIFO），不是普通文件：Quarrin 没有打开它，只显示内置主题；" in shown, shown
    s.shot("own-files-fifo-zh")
    quit_quarrin()

    # A dotfile manager's link: followed, so its language is the window's.
    os.remove(conf)
    os.remove(themes)
    dotfile = os.path.join(s.work, "dotfiles", "Quarrin.conf")
    os.makedirs(os.path.dirname(dotfile))
    with open(dotfile, "w", encoding="utf-8") as f:
        f.write("[General]\ndev.quarrin.Quarrin.uiLanguage=zh-Hans\n")
    os.symlink(dotfile, conf)
    s.start_quarrin(ENGLISH)
    s.find_one("the welcome view in the linked file's language", name="欢迎")
    quit_quarrin()
    assert os.path.islink(conf)


# Reads `total` bytes of its terminal, 64 KiB at a time with a pause after each that makes `rate`
# bytes a second, then prints how many it read and a mark; typed on one line into the shell. The
# sizes are products, so that the echo of the line holds neither the count nor the mark.
SLOW_READER = ("stty raw -echo; python3 -c \"exec('import os,time\\nn=0\\nwhile n<%s:\\n c=0\\n"
               " while c<65536 and n+c<%s:\\n  c+=len(os.read(0,65536))\\n n+=c\\n time.sleep(65536/(%s))\\n"
               "print(n)\\nprint(chr(112)+\\'as2ted\\')')\"; stty sane")


def case_paste(s, zh=False):
    """A paste of 8 MiB into a program on a real sshd that reads 128 KiB a second: the bar under
    the terminal counts it as it goes, the session stays connected and the program counts it all,
    quarrin-core growing by less than 100 MiB; a second paste is cancelled from the bar, which then
    goes, and the session stays; a third into a program that reads nothing ends the session with
    that reason."""
    import pyatspi
    t = (lambda en, cn: cn) if zh else (lambda en, cn: en)
    suffix = "-zh" if zh else ""
    s.start_desktop()
    core = s.start_daemon(extra_env={"ASAN_OPTIONS": "detect_leaks=0:quarantine_size_mb=16:"
                                                     "thread_local_quarantine_size_kb=64"})
    sshd = start_sshd(s, "sshd-paste")
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    gui.call("hosts.create", dict(name="paste-box", hostname=sshd["address"], port=int(sshd["port"]),
                                  username=sshd["user"], auth_type="key_file", key_path=sshd["key"]))
    gui.sock.close()
    s.start_quarrin(dict(CHINESE if zh else ENGLISH, ASAN_OPTIONS="detect_leaks=0:quarantine_size_mb=16"))
    wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())
    sidebar = s.find_one("the sidebar", name=t("Sidebar", "侧边栏"))
    s.activate()
    s.double_click(s.sidebar_row(sidebar, "paste-box"))
    trust = t("Trust and Connect", "信任并连接")
    button = wait_for("the host-key sheet", lambda: (s.find(name=trust, role=pyatspi.ROLE_PUSH_BUTTON) or [None])[0],
                      pause=0.1)
    s.click(button)
    wait_for("the remote shell", lambda: "$" in s.terminal_text() or "#" in s.terminal_text())
    core_before = high_water_mib(core.pid)

    def bar():
        return [x.name for x in s.find(role=pyatspi.ROLE_LABEL)
                if (x.name or "").startswith(t("Sending paste: ", "正在发送粘贴内容："))]

    def clipboard(data):
        keeper = subprocess.Popen(["xclip", "-selection", "clipboard", "-i"], stdin=subprocess.PIPE, env=s.env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        keeper.communicate(data)
        wait_for("the paste on the clipboard",
                 lambda: len(run("xclip", "-o", "-selection", "clipboard", env=s.env).stdout) == len(data))

    mib = 8
    s.click(s.terminal())
    s.type(SLOW_READER % ("%d*1048576" % mib, "%d*1048576" % mib, "128*1024"))
    time.sleep(1)  # the shell runs the reader
    clipboard(b"p" * (mib * 1024 * 1024))
    s.keys("ctrl+shift+v")
    first = wait_for("the paste bar", bar, pause=0.2)
    print("bar:", first)
    s.shot("paste-bar" + suffix)
    wait_for("the whole paste counted", lambda: "pas2ted" in s.terminal_text(), patience=PATIENCE + 2 * mib * 8)
    shown = s.terminal_text()
    assert str(mib * 1024 * 1024) in shown, shown[-400:]
    wait_for("the bar gone", lambda: not bar())
    assert not s.find(name=t("Session Disconnected", "会话已断开")), "the session ended"
    grown = high_water_mib(core.pid) - core_before
    print(f"quarrin-core grew {grown:.0f} MiB")
    assert grown < 100, grown

    # A second paste, into a reader that takes 4 KiB each 10 ms until it reads a "q", cancelled from
    # the bar: nothing more goes, and a key typed after it reaches the reader within seconds (it
    # waited behind the whole rest of the paste, half a minute and more).
    s.click(s.terminal())
    s.type("stty raw -echo; python3 -c \"exec('import os,time\\nwhile 113 not in os.read(0,65536): "
           "time.sleep(0.01)\\nprint(chr(113)+chr(113))')\"; stty sane")
    time.sleep(1)
    s.keys("ctrl+shift+v")
    wait_for("the second paste's bar", bar, pause=0.2)
    cancel = s.find_one("the cancel button", name=t("Cancel Paste", "取消粘贴"), role=pyatspi.ROLE_PUSH_BUTTON)
    s.click(cancel)
    cancelled = time.monotonic()
    # The button never takes the keys from the terminal: typed at once, the key goes behind only
    # what the server already holds of the paste (the daemon dropped the rest).
    s.keys("q")
    wait_for("the reader's end", lambda: "qq" in s.terminal_text(), patience=PATIENCE + 60)
    reached = time.monotonic() - cancelled
    print(f"the key typed after the cancel reached the reader {reached:.1f} s after it")
    assert reached < 10, reached
    wait_for("the bar gone after the cancel", lambda: not bar())
    s.shot("paste-cancelled" + suffix)
    assert not s.find(name=t("Session Disconnected", "会话已断开")), "the session ended"

    # A program that reads nothing: the session ends with that reason.
    s.click(s.terminal())
    s.type("stty raw -echo; sleep 3600")
    time.sleep(1)
    s.keys("ctrl+shift+v")
    wait_for("the paste bar before the end", bar, pause=0.2)
    reason = t(r"^the server stopped reading: \d+ MiB waited", r"^服务器停止读取：已有 \d+ MiB 等待发送")
    label = wait_for("the reason", lambda: [x.name for x in s.find(role=pyatspi.ROLE_LABEL)
                                            if re.search(reason, x.name or "")], pause=0.2)
    print("ended:", label)
    s.shot("paste-unread" + suffix)
    grown = high_water_mib(core.pid) - core_before
    print(f"quarrin-core grew {grown:.0f} MiB in all")
    assert grown < 100, grown
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


CASES = {"workspace": case_workspace, "daemon": case_daemon, "lifecycle": case_lifecycle, "ssh": case_ssh,
         "pane": case_pane, "pane_zh": case_pane_zh, "pane_switch": case_pane_switch, "tabs": case_tabs, "clipboard": case_clipboard, "tab_strip": case_tab_strip,
         "tab_strip_zh": lambda s: case_tab_strip(s, CHINESE, zh=True), "window_texts": case_window_texts,
         "tab_churn": case_tab_churn, "own_files": case_own_files, "start_reason": case_start_reason, "ssh_hostile": case_ssh_hostile,
         "ssh_hostile_zh": lambda s: case_ssh_hostile(s, zh=True),
         "first_size": case_first_size, "first_size_zh": lambda s: case_first_size(s, language=CHINESE, zh=True),
         "first_size_large": lambda s: case_first_size(s, "1920x1080"), "paste": case_paste,
         "paste_zh": lambda s: case_paste(s, zh=True)}


if __name__ == "__main__":
    gui_test.CASES.update(CASES)
    sys.exit(gui_test.main())

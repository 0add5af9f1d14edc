#!/usr/bin/python3
"""The status popover and the tray icon as a person uses them, with gui_test.py's desktop (Xvfb,
openbox, AT-SPI, a keyring, a real quarrin-core).

    tray/tray_gui_test.py CASE QUARRIN QUARRIN_CORE SSHD_HELPER [QUARRIN_CLI]

CASE is one of:
  popover    the status popover from the top-row item: daemon state, version, tiles, the MCP card
             and switch (off, a failing enable, on), quick connect into an sshd tab, the approval
             and offline banners with Reconnect, footer rows, Quit; dark and light appearance
  tray       with a StatusNotifierWatcher on the bus, a click on the tray icon opens the popover
             at the icon (Chinese, light appearance)

Run under `dbus-run-session` (AT-SPI and the keyring need a session bus). Exit 77 (skipped) when a
tool is missing, unless CI=true, where that is a failure.
"""
import os
import signal
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import gui_test  # noqa: E402
from gui_test import GuiClient, McpClient, named, popover_shown, start_fake_desktop, start_sshd  # noqa: E402
from gui_support import PATIENCE, run, wait_for  # noqa: E402


def press(s, *keys):
    """Keys to whatever has the focus now (Session.keys would first bring the main window forward)."""
    run("xdotool", "key", *keys, env=s.env)


def case_popover(s):
    """The status popover from the top-row "Quarrin" item (no tray here), against the real daemon and
    sshd, in the dark appearance and then the light one."""
    import pyatspi
    s.start_desktop()
    portal = start_fake_desktop(s, 1)
    s.start_daemon()
    sshd = start_sshd(s, "sshd")
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    host_id = gui.call("hosts.create", dict(name="box", hostname=sshd["address"], port=int(sshd["port"]),
                                            username=sshd["user"], auth_type="key_file", key_path=sshd["key"],
                                            mcp_enabled=True, mcp_policy_override="strict_approve"))["result"]["id"]
    s.pin_mcp_port()
    s.start_quarrin({"QUARRIN_LOG": gui_test.WINDOW_DAEMON_LOG})
    s.find_one("the welcome view", name="Welcome")
    wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())
    # Approvals come only from a daemon Quarrin started: it restarts the one started above.
    daemon = s.take_approvals()
    gui.sock.close()
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    status = gui.call("mcp.status", {})["result"]
    endpoint = f"{status['bind_addr']}:{status['port']}"

    def open_popover():
        s.activate()
        # An open popover closes once the main window is active again; Qt may take that in after a
        # click that follows at once (on a loaded machine), and the click would then only close it.
        wait_for("an open popover closed", lambda: not popover_shown(s), pause=0.1)
        item = wait_for("the Quarrin item", lambda: [x for x in s.find(role=pyatspi.ROLE_PUSH_BUTTON)
                                                     if x.name == "Quarrin" or x.name.startswith("Quarrin (")], pause=0.1)
        s.click(item[0])
        return wait_for("the popover", lambda: popover_shown(s), pause=0.1)[0]

    def closed():
        return not popover_shown(s)

    def row(name):
        """A button of the open popover (the window has buttons of the same names)."""
        def look():
            shown = popover_shown(s)
            return shown and pyatspi.findDescendant(
                shown[0], lambda x: x.name == name and x.getRole() == pyatspi.ROLE_PUSH_BUTTON)
        return wait_for(f"the popover's {name!r}", look, pause=0.1)

    # Opened: the daemon's state, the version this build expects, the tiles, the MCP card with the
    # daemon's real endpoint and the opt-in count, the saved host with its address.
    open_popover()
    for text in ("Ready", "v0.8.2", "Active Sessions 0", "Port Tunnels 0", endpoint, "1 of 1 SSH hosts opted-in",
                 f"{sshd['user']}@{sshd['address']}:{sshd['port']}"):
        wait_for(f"{text!r} in the popover", lambda t=text: named(s, t), pause=0.1)
    s.shot("popover-dark")
    # Escape closes it; so does a click outside.
    press(s, "Escape")
    wait_for("the popover closed by Escape", closed)
    open_popover()
    run("xdotool", "mousemove", "--sync", "300", "600", "click", "1", env=s.env)
    wait_for("the popover closed by a click outside", closed)

    # The light appearance, followed while it is open.
    open_popover()
    portal.stdin.write("2\n")
    portal.stdin.flush()
    time.sleep(0.6)
    s.shot("popover-light")
    portal.stdin.write("1\n")
    portal.stdin.flush()

    # A click on the host closes the popover and opens a tab on it; its shell runs typed commands.
    s.click(row("box"))
    wait_for("the popover closed", closed)
    wait_for("the host-key sheet",
             lambda: [d for d in s.find(role=pyatspi.ROLE_DIALOG) if d.name == "Unknown Server Key"], pause=0.1)
    s.click(s.find_one("Trust and Connect", name="Trust and Connect", role=pyatspi.ROLE_PUSH_BUTTON))
    wait_for("the sshd shell", lambda: any(c in s.terminal_text() for c in "$#"))
    s.type("echo popover-$((6*7)) $(whoami)")
    wait_for("the command's answer", lambda: f"popover-42 {sshd['user']}" in s.terminal_text())
    open_popover()
    wait_for("one active session", lambda: named(s, "Active Sessions 1"), pause=0.1)

    # The MCP switch turns the daemon's HTTP server off and on.
    def refused(st):
        try:
            socket.create_connection((st["bind_addr"], st["port"]), timeout=2).close()
            return False
        except OSError:
            return True

    def toast(text):
        return s.toast(text, prefix=True)

    def switch():
        return s.find_one("the MCP switch", name="Toggle AI MCP Server")

    s.click(switch())
    toast("MCP HTTP server disabled")
    wait_for("the server off", lambda: not gui.call("mcp.status", {})["result"]["running"])
    assert refused(status), "the endpoint still answers"
    open_popover()
    # The daemon stops answering: the request fails after its limit, the switch stays off and the
    # failure is told.
    os.kill(daemon, signal.SIGSTOP)
    s.click(switch())
    toast("Failed to toggle MCP server: ")
    s.shot("popover-mcp-failed")
    assert switch().description == "Off", "the switch moved"
    os.kill(daemon, signal.SIGCONT)
    s.click(switch())
    toast("MCP HTTP server enabled")
    wait_for("the server on", lambda: gui.call("mcp.status", {})["result"]["running"])
    assert not refused(gui.call("mcp.status", {})["result"]), "the endpoint does not answer"  # a new free port

    # An agent's L2 command on the strict host waits for approval: the banner counts it.
    session_id = next(x for x in gui.call("sessions.list", {})["result"] if x["host_id"] == host_id)["session_id"]
    agent = McpClient(os.path.join(s.data_dir, "mcp.sock"), "popover-agent")
    asked = {}

    def ask():
        try:
            asked["answer"] = agent.request("tools/call", {"name": "exec_command", "arguments": {
                "session_id": session_id, "command": "touch /tmp/popover-l2-$$"}})
        except Exception as e:  # noqa: BLE001 - told below if the banner never comes
            asked["error"] = repr(e)
    threading.Thread(target=ask, daemon=True).start()
    # The request brings up the approval panel, which takes the focus from the window, and the
    # popover closes when it loses the focus: opened before the panel has the focus, the popover was
    # closed by it (under load that was after the popover had shown, and its banner never came).
    wait_for("the approval panel brought up by the request", lambda: named(s, "MCP Command Approval Required"),
             pause=0.1)
    panel_title = "Quarrin MCP Security Approval"
    wait_for("the approval panel holding the focus",
             lambda: run("xdotool", "getactivewindow", "getwindowname", env=s.env).stdout.strip() == panel_title,
             pause=0.1)
    open_popover()
    try:
        wait_for("the approval banner", lambda: named(s, "1 Pending MCP Approval"), pause=0.1)
    except TimeoutError:
        print("the agent's call:", asked or "still waiting")
        print("daemon log:", "\n".join(s.daemon_log().splitlines()[-40:]))
        raise
    s.shot("popover-approval")
    s.click(row("Review"))
    wait_for("the popover closed by Review", closed)
    # Review brings up the approval panel, which stays above the window until it is answered.
    wait_for("the approval panel", lambda: named(s, "MCP Command Approval Required"), pause=0.1)
    deny = wait_for("the panel's Deny", lambda: [x for x in s.find(role=pyatspi.ROLE_PUSH_BUTTON)
                                                 if (x.name or "").startswith("Deny")], pause=0.1)[0]
    s.click(deny)
    wait_for("the approval panel answered", lambda: not named(s, "MCP Command Approval Required"))

    # Footer rows: Port Forwards opens the drawer; Settings & Language the settings.
    open_popover()
    s.click(row("Port Forwards"))
    wait_for("the popover closed by Port Forwards", closed)
    def showing(x):
        return x.getState().contains(pyatspi.STATE_SHOWING)
    # Unscoped, the drawer shows its filter pills ("All" first) rather than a "Filtered to <host>" chip.
    wait_for("the port-forward drawer, unfiltered",
             lambda: [x for x in s.find(role=pyatspi.ROLE_PUSH_BUTTON) if x.name == "All" and showing(x)]
             and not [x for x in s.find() if (x.name or "").startswith("Filtered to") and showing(x)], pause=0.1)
    open_popover()
    s.click(row("Settings & Language\u2026"))
    wait_for("the popover closed by the settings row", closed)
    dialog = wait_for("the settings", lambda: named(s, "Settings", pyatspi.ROLE_DIALOG), pause=0.1)[0]
    s.shot("popover-settings")
    s.click(pyatspi.findDescendant(dialog, lambda x: x.name == "Close" and x.getRole() == pyatspi.ROLE_PUSH_BUTTON))
    wait_for("the settings closed", lambda: not named(s, "Settings", pyatspi.ROLE_DIALOG))

    # quarrin-core stops: the offline banner, and Reconnect brings a daemon back (a new one of
    # Quarrin's own).
    gui.sock.close()
    os.kill(daemon, signal.SIGTERM)
    wait_for("the daemon gone", lambda: s.gui_sock_pid() != daemon, patience=PATIENCE)
    open_popover()
    wait_for("the offline banner", lambda: named(s, "quarrin-core offline"), pause=0.1)
    s.shot("popover-offline")
    s.click(row("Reconnect"))
    try:
        wait_for("Ready again", lambda: named(s, "Ready"), pause=0.2)
    except TimeoutError:
        s.shot("popover-reconnect-failed")
        print("shown:", [x.name for x in s.find() if x.name])
        raise
    wait_for("the banner gone", lambda: not named(s, "quarrin-core offline"))
    agent.close()

    # Quit Quarrin from the footer.
    open_popover()
    s.click(row("Quit Quarrin"))
    s.wait_quarrin_exit()


def case_tray(s):
    """With a tray (a StatusNotifierWatcher on the session bus), a left click on the icon opens the
    popover at the icon; here in Chinese and the light appearance."""
    import pyatspi
    s.start_desktop()
    desktop = start_fake_desktop(s, 2, tray=True)
    s.start_daemon()
    s.start_quarrin({"LANG": "zh_CN.UTF-8", "LC_ALL": "zh_CN.UTF-8"})
    item = desktop.stdout.readline().split()
    assert item[:1] == ["item"], f"no tray item registered: {item}"
    # No top-row item where there is a tray.
    assert not [x for x in s.find(role=pyatspi.ROLE_PUSH_BUTTON) if x.name == "Quarrin"], "a top-row item as well"
    # The panel reports the click with the pointer where the icon is; the tray gives no geometry.
    x, y = 1400, 12
    run("xdotool", "mousemove", "--sync", str(x), str(y), env=s.env)
    run("dbus-send", "--session", "--type=method_call", f"--dest={item[1]}", "/StatusNotifierItem",
        "org.kde.StatusNotifierItem.Activate", f"int32:{x}", f"int32:{y}", env=s.env)
    pop = wait_for("the popover", lambda: popover_shown(s), pause=0.1)[0]
    wait_for("the daemon ready", lambda: named(s, "就绪"), pause=0.1)
    px, py, pw, ph = s.extents(pop)
    assert pw == 320, f"popover width {pw}"
    assert px <= x < px + pw and y <= py + 8, f"popover at {(px, py, pw, ph)}, not under the icon at {(x, y)}"
    s.shot("popover-tray-zh-light")
    # Quit answers its key while the popover has the focus.
    press(s, "ctrl+shift+q")
    s.wait_quarrin_exit()


CASES = {"popover": case_popover, "tray": case_tray}


if __name__ == "__main__":
    gui_test.CASES.update(CASES)
    sys.exit(gui_test.main())

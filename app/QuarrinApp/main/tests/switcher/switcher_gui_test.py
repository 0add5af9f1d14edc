#!/usr/bin/python3
"""The quick switcher as a person uses it, with gui_test.py's desktop (Xvfb, openbox, AT-SPI, a
keyring, a real quarrin-core).

    switcher/switcher_gui_test.py CASE QUARRIN QUARRIN_CORE SSHD_HELPER [QUARRIN_CLI]

CASE is one of:
  switcher   the quick switcher (Ctrl+Shift+K): part of a host's name and Return opens an sshd tab,
             Shift+Return a right split, "term" a local shell; Escape, the backdrop and "ESC"
             close; an unknown word shows the empty state; "windows" finds an RDP host, which
             without a saved password opens the credential prompt

Run under `dbus-run-session` (AT-SPI and the keyring need a session bus). Exit 77 (skipped) when a
tool is missing, unless CI=true, where that is a failure.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import gui_test  # noqa: E402
from gui_test import GuiClient, start_sshd  # noqa: E402
from gui_support import run, wait_for  # noqa: E402


def case_switcher(s):
    import pyatspi
    s.start_desktop()
    s.start_daemon()
    sshd = start_sshd(s, "sshd-switcher")
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    for params in (dict(name="boxer", hostname=sshd["address"], port=int(sshd["port"]), username=sshd["user"],
                        auth_type="key_file", key_path=sshd["key"], tags=["lab", "ci"]),
                   dict(name="desk", hostname="127.0.0.1", port=3389, username="admin", protocol="rdp",
                        auth_type="password"),
                   dict(name="loose", hostname="127.0.0.1", port=2222, username="ops", auth_type="agent")):
        assert "result" in gui.call("hosts.create", params)
    s.start_quarrin()
    wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())

    def field():
        found = s.find("Quick Switcher search", pyatspi.ROLE_TEXT)
        return found[0] if found else None

    def rows():
        results = s.find("Quick Switcher results")
        if not results:
            return []
        return [x.name for x in pyatspi.findAllDescendants(results[0], lambda a: a.getRole() == pyatspi.ROLE_LIST_ITEM)]

    def open_switcher(text):
        s.keys("ctrl+shift+k")
        f = wait_for("the switcher's field", field, pause=0.1)
        wait_for("the field focused", lambda: f.getState().contains(pyatspi.STATE_FOCUSED), pause=0.1)
        if text:
            run("xdotool", "type", "--delay", "50", text, env=s.env)

    def closed():
        wait_for("the switcher closed", lambda: field() is None, pause=0.1)

    def focused_terminal_text():
        for t in s.find(role=pyatspi.ROLE_TERMINAL):
            if t.getState().contains(pyatspi.STATE_FOCUSED):
                text = t.queryText()
                return text.getText(0, text.characterCount)
        return ""

    # Part of a saved host's name and Return: a new tab whose shell runs on the sshd fixture.
    open_switcher("")
    wait_for("every target", lambda: rows() == ["Local Terminal", "boxer", "desk", "loose"], pause=0.2)
    s.shot("switcher-all")
    run("xdotool", "type", "--delay", "50", "boxe", env=s.env)
    wait_for("the match", lambda: rows() == ["boxer"], pause=0.2)
    s.shot("switcher-rows")
    run("xdotool", "key", "Return", env=s.env)
    closed()
    wait_for("the host-key sheet", lambda: next((d for d in s.find(role=pyatspi.ROLE_DIALOG)
                                                 if d.name == "Unknown Server Key"), None), pause=0.1)
    s.click(s.find_one("Trust and Connect", name="Trust and Connect", role=pyatspi.ROLE_PUSH_BUTTON))
    wait_for("the shell", lambda: "$" in s.terminal_text() or "#" in s.terminal_text())
    s.type("echo sw-$((6*7))")
    wait_for("the remote shell's answer", lambda: "sw-42" in s.terminal_text().split("\n"))

    # Shift+Return: the host in a right split of the active tab, the new pane focused.
    open_switcher("boxer")
    wait_for("the match", lambda: rows() == ["boxer"], pause=0.2)
    run("xdotool", "key", "shift+Return", env=s.env)
    closed()
    wait_for("two panes", lambda: len(s.find(role=pyatspi.ROLE_TERMINAL)) == 2)
    wait_for("the new pane's prompt", lambda: any(c in focused_terminal_text() for c in "$#"))
    s.type("echo split-$((5*5))")
    wait_for("the split answers", lambda: "split-25" in focused_terminal_text().split("\n"))
    s.shot("switcher-split")

    # "term" and Return: a local shell in a new tab.
    open_switcher("term")
    wait_for("the local terminal", lambda: rows() == ["Local Terminal"], pause=0.2)
    run("xdotool", "key", "Return", env=s.env)
    closed()
    wait_for("one terminal in the new tab", lambda: len(s.find(role=pyatspi.ROLE_TERMINAL)) == 1)
    wait_for("the local prompt", lambda: any(c in s.terminal_text() for c in "$#"))
    s.type("echo local-$((2+3))")
    wait_for("bash answers", lambda: "local-5" in s.terminal_text().split("\n"))

    # Escape, the backdrop and "ESC" close; an unknown word shows the empty state.
    open_switcher("zzqx")
    wait_for("the empty state", lambda: s.find("No matching targets"), pause=0.2)
    s.shot("switcher-empty")
    run("xdotool", "key", "Escape", env=s.env)
    closed()
    open_switcher("")
    x, y, w, h = s.extents(s.find_one("the overlay's panel", name="Quick Switcher"))
    run("xdotool", "mousemove", "--sync", str(x + 4), str(y + h + 40), "click", "1", env=s.env)
    closed()
    open_switcher("")
    s.click(s.find_one("ESC", name="ESC", role=pyatspi.ROLE_PUSH_BUTTON))
    closed()

    # "windows" finds the RDP host by kind; without a saved password it asks for one.
    open_switcher("windows")
    wait_for("the RDP host", lambda: rows() == ["desk"], pause=0.2)
    run("xdotool", "key", "Return", env=s.env)
    closed()
    wait_for("the RDP credential sheet", lambda: next((d for d in s.find(role=pyatspi.ROLE_DIALOG)
                                                       if d.name == "Windows RDP Credentials"), None), pause=0.1)
    s.click(s.find_one("the sheet's Cancel button", name="Cancel", role=pyatspi.ROLE_PUSH_BUTTON))
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


CASES = {"switcher": case_switcher}


if __name__ == "__main__":
    gui_test.CASES.update(CASES)
    sys.exit(gui_test.main())

#!/usr/bin/python3
"""The host editor as a person uses it, under Xvfb with openbox, a real quarrin-core, GNOME Keyring
and two sshd fixtures:

    host_editor_gui_test.py QUARRIN QUARRIN_CORE SSHD_HELPER

Ctrl+Shift+N opens "New SSH Host"; a host typed in with password authentication saves with the
toast "Added host <name>"; its password is in the keyring under its reference and nowhere in
quarrin.db or its WAL; the daemon logs in to sshd with it. A second host behind the first, chosen in
"Jump Host (ProxyJump)", opens a shell on a second sshd, and the jump sshd's log shows the
direct-tcpip request to it.

Run under `dbus-run-session`. Exit 77 (skipped) when a tool is missing, unless CI=true.
"""
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
from gui_support import missing, run, wait_for  # noqa: E402
import gui_test  # noqa: E402
from gui_test import GuiClient, start_sshd  # noqa: E402

CREDENTIAL_SERVICE = "dev.quarrin.Quarrin.credential"


def editor(s):
    import pyatspi
    found = [d for d in s.find(role=pyatspi.ROLE_DIALOG) if d.name in ("New Host", "Edit Host")]
    return found[0] if found else None


def in_editor(s, name, roles):
    """The showing nodes of the open editor with this name and one of these roles (the tree of a
    closed editor may linger on the bus)."""
    import pyatspi
    dialog = editor(s)
    if dialog is None:
        return []

    def match(x):
        return x.name == name and x.getRole() in roles and x.getState().contains(pyatspi.STATE_SHOWING)
    try:
        return pyatspi.findAllDescendants(dialog, match)
    except Exception:  # noqa: BLE001 - the tree changes while it is walked
        return []


def fill(s, caption, text):
    """Clicks the field named by its caption, replaces its text by typing."""
    import pyatspi
    roles = (pyatspi.ROLE_TEXT, pyatspi.ROLE_PASSWORD_TEXT, pyatspi.ROLE_ENTRY)
    field = wait_for(f"the field {caption}", lambda: in_editor(s, caption, roles), pause=0.1)[0]
    for _ in range(3):
        s.click(field)
        run("xdotool", "key", "ctrl+a", "BackSpace", env=s.env)
        run("xdotool", "type", "--delay", "30", text, env=s.env)
        if field.getRole() == pyatspi.ROLE_PASSWORD_TEXT:
            return
        t = field.queryText()
        if t.getText(0, t.characterCount) == text:
            return
    raise AssertionError(f"{caption} did not take {text!r}")


def choose(s, name, downs, want):
    """Focuses the pop-up picker named `name` (a combo box keeps its current entry as its name),
    moves `downs` entries down with the keyboard and waits until it names `want`."""
    import pyatspi
    box = wait_for(f"the picker {name}", lambda: in_editor(s, name, (pyatspi.ROLE_COMBO_BOX,)), pause=0.1)[0]
    s.click(box)
    # Keys go to its list only once the list is open (a Return to the closed picker would save).
    wait_for(f"the list of {name}", lambda: [x for x in s.find(name=want) if x.getRole() != pyatspi.ROLE_COMBO_BOX],
             pause=0.1)
    for _ in range(downs):
        run("xdotool", "key", "Down", env=s.env)
    run("xdotool", "key", "Return", env=s.env)
    wait_for(f"the picker showing {want}", lambda: in_editor(s, want, (pyatspi.ROLE_COMBO_BOX,)), pause=0.1)


def new_host(s, name, sshd, jump=None):
    s.keys("ctrl+shift+n")
    wait_for("the host editor", lambda: editor(s), pause=0.1)
    s.find_one("the editor's title", name="New SSH Host")
    fill(s, "Display Name", name)
    fill(s, "Hostname / IP", sshd["address"])
    fill(s, "Port", sshd["port"])
    fill(s, "Username", sshd["user"])
    choose(s, "SSH Agent", 1, "Password")
    fill(s, "Password (Keychain)", sshd["password"])
    if jump:
        choose(s, "Direct Connection", 1, jump)
    s.shot(f"host-editor-{name}")
    run("xdotool", "key", "Return", env=s.env)
    wait_for(f"the toast for {name}", lambda: s.find(name=f"Added host {name}"), pause=0.1)
    wait_for("the editor closed", lambda: editor(s) is None)


def listed(gui, name):
    hosts = gui.call("hosts.list", {})["result"]
    hosts = hosts.get("hosts", hosts) if isinstance(hosts, dict) else hosts
    return next(h for h in hosts if h["name"] == name)


def open_session(s, gui, host_id):
    """Opens the host's session from a second client; Quarrin answers the key and secret questions."""
    import pyatspi
    result = {}
    t = threading.Thread(target=lambda: result.update(gui.call("sessions.open", {"host_id": host_id}, 150)))
    t.start()
    while t.is_alive():
        sheets = [d for d in s.find(role=pyatspi.ROLE_DIALOG) if d.name == "Unknown Server Key"]
        if sheets:
            s.click(s.find_one("Trust and Connect", name="Trust and Connect", role=pyatspi.ROLE_PUSH_BUTTON))
            wait_for("the key sheet gone",
                     lambda: not [d for d in s.find(role=pyatspi.ROLE_DIALOG) if d.name == "Unknown Server Key"])
        t.join(0.1)
    assert result.get("result", {}).get("state") == "connected", result
    return result["result"]


def case_host_editor(s):
    s.start_desktop()
    s.start_daemon()
    jump = start_sshd(s, "sshd-jump")
    target = start_sshd(s, "sshd-target")
    if not jump.get("password"):
        missing("the test user's password")
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    s.start_quarrin()
    s.find_one("the welcome view", name="Welcome")
    wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())

    new_host(s, "web-a", jump)
    host = listed(gui, "web-a")
    assert host["auth_type"] == "password" and host["port"] == int(jump["port"]), host
    ref = host["keychain_ref"]
    stored = run("secret-tool", "lookup", "service", CREDENTIAL_SERVICE, "account", ref, env=s.env).stdout
    assert jump["password"] in stored, "the password is in the keyring under the host's reference"
    for name in ("quarrin.db", "quarrin.db-wal"):
        path = os.path.join(s.data_dir, name)
        if os.path.exists(path):
            with open(path, "rb") as f:
                assert jump["password"].encode() not in f.read(), f"the password is in {name}"
    opened = open_session(s, gui, host["id"])
    print("web-a:", opened["state"])

    # The second host behind the first: its jump host chosen in the picker (the first saved host).
    new_host(s, "web-b", target, jump=f"web-a ({jump['user']}@{jump['address']})")
    behind = listed(gui, "web-b")
    assert behind.get("jump_host_id") == host["id"], behind
    open_session(s, gui, behind["id"])
    with open(jump["log"], errors="replace") as f:
        log = f.read()
    assert "direct-tcpip" in log and target["port"] in log, log[-2000:]
    print("jump log:", [line for line in log.splitlines() if "direct-tcpip" in line][:2])
    s.shot("host-editor-done")
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


def main():
    gui_test.need(("secret-tool", "ssh-keygen"))
    return gui_test.run_case("host-editor", case_host_editor, *map(os.path.abspath, sys.argv[1:4]))


if __name__ == "__main__":
    sys.exit(main())

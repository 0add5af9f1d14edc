#!/usr/bin/python3
"""The host editor as a person uses it, under Xvfb with openbox, a real quarrin-core, GNOME Keyring
and sshd fixtures:

    host_editor/host_editor_gui_test.py QUARRIN QUARRIN_CORE SSHD_HELPER [peers]

Ctrl+Shift+N opens "New SSH Host"; a host typed in with password authentication saves with the
toast "Added host <name>"; its password is in the keyring under its reference and nowhere in
quarrin.db or its WAL; the daemon logs in to sshd with it. A second host behind the first, chosen in
"Jump Host (ProxyJump)", opens a shell on a second sshd, and the jump sshd's log shows the
direct-tcpip request to it; the wheel turned over that picker before it is chosen scrolls the form
and leaves it at "Direct Connection".

"peers": a new host switched to "Windows RDP" fills 3389 and Administrator; an RDP host behind a
saved SSH jump host is stored with that jump host, no proxy, MCP off and its RDP settings, its
password in the keyring only, and the daemon's RDP loopback tunnel for it relays bytes through the
jump sshd to a loopback echo service (socat); a Brisle host typed with "123-456-789" shows it
grouped and is stored by its nine digits with its passcode in the keyring only; an SSH host through
the saved Brisle host is stored with "host:<id>", one through a typed device id with
"device:<digits>", its own passcode item and the chosen hub node.

Run under `dbus-run-session`. Exit 77 (skipped) when a tool is missing, unless CI=true.
"""
import json
import os
import socket
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests"))
from gui_support import free_port, missing, run, wait_for  # noqa: E402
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

    return showing(dialog, lambda x: x.name == name and x.getRole() in roles)


def showing(root, match):
    """The showing descendants that match, not looking into hidden parts (the sections of the
    other protocols hold most of the editor's tree)."""
    import pyatspi
    out, stack = [], [root]
    while stack:
        node = stack.pop()
        try:
            children = [node.getChildAtIndex(i) for i in range(node.childCount)]
        except Exception:  # noqa: BLE001 - the tree changes while it is walked
            continue
        for child in children:
            try:
                if child is None or not child.getState().contains(pyatspi.STATE_SHOWING):
                    continue
                if match(child):
                    out.append(child)
            except Exception:  # noqa: BLE001 - a node gone meanwhile
                continue
            stack.append(child)
    return out


def reveal(s, node):
    """Scrolls the editor's body with the wheel until the node lies inside what it shows."""
    import pyatspi
    dialog = editor(s)
    # The body's scroll bar (always shown) spans what the body shows; the wheel turns just left of
    # it, in the body's margin, where no picker would take it.
    bars = showing(dialog, lambda x: x.getRole() == pyatspi.ROLE_SCROLL_BAR) if dialog else []
    if bars:
        s.wheel_into_view(node, bars, 8, "the editor's view")


def field_node(s, caption):
    import pyatspi
    roles = (pyatspi.ROLE_TEXT, pyatspi.ROLE_PASSWORD_TEXT, pyatspi.ROLE_ENTRY)
    return wait_for(f"the field {caption}", lambda: in_editor(s, caption, roles), pause=0.1)[0]


def text_of(node):
    t = node.queryText()
    return t.getText(0, t.characterCount)


def fill(s, caption, text, shows=None):
    """Clicks the field named by its caption, replaces its text by typing; the field then shows
    `shows` (the typed text unless given)."""
    import pyatspi
    field = field_node(s, caption)
    for _ in range(3):
        reveal(s, field)
        s.click(field)
        run("xdotool", "key", "ctrl+a", "BackSpace", env=s.env)
        run("xdotool", "type", "--delay", "30", text, env=s.env)
        if field.getRole() == pyatspi.ROLE_PASSWORD_TEXT:
            return
        if text_of(field) == (text if shows is None else shows):
            return
    raise AssertionError(f"{caption} did not take {text!r}: it shows {text_of(field)!r}")


def press(s, name):
    """Clicks the editor's button or segment with this name."""
    import pyatspi
    roles = (pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TOGGLE_BUTTON, pyatspi.ROLE_CHECK_BOX)
    button = wait_for(f"the button {name}", lambda: in_editor(s, name, roles), pause=0.1)[0]
    reveal(s, button)
    s.click(button)


def choose(s, name, downs, want):
    """Focuses the pop-up picker named `name` (a combo box keeps its current entry as its name),
    moves `downs` entries down with the keyboard and waits until it names `want`."""
    import pyatspi
    box = wait_for(f"the picker {name}", lambda: in_editor(s, name, (pyatspi.ROLE_COMBO_BOX,)), pause=0.1)[0]
    reveal(s, box)
    s.click(box)
    # Keys go to its list only once the list is open (a Return to the closed picker would save).
    wait_for(f"the list of {name}", lambda: [x for x in s.find(name=want) if x.getRole() != pyatspi.ROLE_COMBO_BOX],
             pause=0.1)
    for _ in range(downs):
        run("xdotool", "key", "Down", env=s.env)
    run("xdotool", "key", "Return", env=s.env)
    wait_for(f"the picker showing {want}", lambda: in_editor(s, want, (pyatspi.ROLE_COMBO_BOX,)), pause=0.1)


def wheel_over_picker(s, name):
    """The wheel turned over a picker that has not got the keyboard, as a person scrolls the form
    past it: the form scrolls and the picker keeps its choice."""
    import pyatspi
    box = wait_for(f"the picker {name}", lambda: in_editor(s, name, (pyatspi.ROLE_COMBO_BOX,)), pause=0.1)[0]
    reveal(s, box)
    bars = showing(editor(s), lambda x: x.getRole() == pyatspi.ROLE_SCROLL_BAR)
    value = max(bars, key=lambda b: s.extents(b)[3]).queryValue()
    before = value.currentValue
    # Towards the end with room to move: up from the bottom, else down.
    button = "4" if before >= value.maximumValue else "5"
    x, y, w, h = s.extents(box)
    run("xdotool", "mousemove", "--sync", str(x + w // 2), str(y + h // 2), "click", "--repeat", "3", button,
        env=s.env)
    wait_for("the form scrolled", lambda: value.currentValue != before, pause=0.1)
    assert in_editor(s, name, (pyatspi.ROLE_COMBO_BOX,)), "the wheel changed the picker it passed over"


def new_host(s, name, sshd, jump=None):
    s.keys("ctrl+shift+n")
    wait_for("the host editor", lambda: editor(s), pause=0.1)
    wait_for("the editor's title", lambda: s.find_shown(name="New SSH Host"), pause=0.1)
    fill(s, "Display Name", name)
    fill(s, "Hostname / IP", sshd["address"])
    fill(s, "Port", sshd["port"])
    fill(s, "Username", sshd["user"])
    choose(s, "SSH Agent", 1, "Password")
    fill(s, "Password (Keyring)", sshd["password"])
    if jump:
        wheel_over_picker(s, "Direct Connection")
        choose(s, "Direct Connection", 1, jump)
    s.shot(f"host-editor-{name}")
    run("xdotool", "key", "Return", env=s.env)
    s.toast(f"Added host {name}")
    wait_for("the editor closed", lambda: editor(s) is None)


def listed(gui, name):
    hosts = gui.call("hosts.list", {})["result"]
    hosts = hosts.get("hosts", hosts) if isinstance(hosts, dict) else hosts
    return next(h for h in hosts if h["name"] == name)


def open_session(s, gui, host_id):
    """Opens the host's session from the sidebar, as a person does (the window gives saved secrets
    only to connections it opens itself), trusting a new key; the session once connected."""
    import pyatspi
    name = next(h["name"] for h in gui.call("hosts.list", {})["result"] if h["id"] == host_id)
    before = {x["session_id"] for x in gui.call("sessions.list", {})["result"]}
    s.activate()
    s.double_click(s.sidebar_row(s.find_one("the sidebar", name="Sidebar"), name))

    def connected():
        sheets = [d for d in s.find(role=pyatspi.ROLE_DIALOG) if d.name == "Unknown Server Key"]
        if sheets:
            s.click(s.find_one("Trust and Connect", name="Trust and Connect", role=pyatspi.ROLE_PUSH_BUTTON))
            wait_for("the key sheet gone",
                     lambda: not [d for d in s.find(role=pyatspi.ROLE_DIALOG) if d.name == "Unknown Server Key"])
        fresh = [x for x in gui.call("sessions.list", {})["result"]
                 if x["host_id"] == host_id and x["session_id"] not in before and x["state"] == "connected"]
        return fresh[0] if fresh else None
    return wait_for(f"the session of {name} connected", connected, pause=0.2)


def keyring_item(s, ref):
    return run("secret-tool", "lookup", "service", CREDENTIAL_SERVICE, "account", ref, env=s.env).stdout


def nowhere_in_the_database(s, secret):
    for name in ("quarrin.db", "quarrin.db-wal"):
        path = os.path.join(s.data_dir, name)
        if os.path.exists(path):
            with open(path, "rb") as f:
                assert secret.encode() not in f.read(), f"a secret is in {name}"


def save_new(s, name):
    run("xdotool", "key", "Return", env=s.env)
    s.toast(f"Added host {name}")
    wait_for("the editor closed", lambda: editor(s) is None)


def open_editor(s):
    s.keys("ctrl+shift+n")
    wait_for("the host editor", lambda: editor(s), pause=0.1)
    wait_for("the editor's title", lambda: s.find_shown(name="New SSH Host"), pause=0.1)


def case_host_editor_peers(s):
    import pyatspi
    s.start_desktop()
    s.start_daemon()
    jump = start_sshd(s, "sshd-jump")
    if not jump.get("password"):
        missing("the test user's password")
    echo_port = free_port()
    s.spawn("socat", ["socat", f"TCP-LISTEN:{echo_port},bind=127.0.0.1,fork,reuseaddr", "EXEC:cat"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for("the echo service", lambda: _listening(echo_port), pause=0.1)
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    s.start_quarrin()
    s.find_one("the welcome view", name="Welcome")
    wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())

    # The jump host, its server key trusted by a first session.
    new_host(s, "jump", jump)
    bastion = listed(gui, "jump")
    open_session(s, gui, bastion["id"])

    # An RDP host behind it.
    rdp_password = "rdp-Secret-7"
    open_editor(s)
    press(s, "Windows RDP")
    wait_for("the RDP title", lambda: s.find_shown(name="New Windows RDP Host"), pause=0.1)
    wait_for("the RDP defaults", lambda: text_of(field_node(s, "Port")) == "3389"
             and text_of(field_node(s, "Username")) == "Administrator", pause=0.1)
    fill(s, "Display Name", "win-desk")
    fill(s, "Hostname / IP", "127.0.0.1")
    fill(s, "Port", str(echo_port))
    fill(s, "Username", "rdpuser")
    fill(s, "Password (Keyring)", rdp_password)
    fill(s, "Windows Domain (Optional)", "CORP")
    choose(s, "Direct Connection", 1, f"jump ({jump['user']}@{jump['address']})")
    s.shot("host-editor-rdp-behind-jump")
    save_new(s, "win-desk")
    win = listed(gui, "win-desk")
    assert win["protocol"] == "rdp" and win["jump_host_id"] == bastion["id"], win
    assert win.get("proxy_type", "none") == "none" and not win.get("proxy_addr"), win
    assert win["mcp_enabled"] is False and win["port"] == echo_port, win
    rdp = win["extra"]["rdp"]
    assert rdp["domain"] == "CORP" and rdp["keyboard_mapping"] == "mac_friendly" and rdp["width"] == 1440, rdp
    assert rdp_password in keyring_item(s, win["keychain_ref"]), "the RDP password is in the keyring"
    nowhere_in_the_database(s, rdp_password)
    # Opened from the sidebar: the window gives the jump's saved password only to connections it
    # opens itself. The helper's first bytes reach the echo service through the jump (which then
    # answers them as no RDP server would), and the tab is closed again.
    s.activate()
    s.double_click(s.sidebar_row(s.find_one("the sidebar", name="Sidebar"), "win-desk"))

    def jump_channel():
        with open(jump["log"], errors="replace") as f:
            return str(echo_port) in f.read()
    wait_for("the jump sshd's channel to the echo service", jump_channel, pause=0.2)
    s.activate()
    s.keys("ctrl+shift+w")

    # A Brisle host by device id.
    passcode = "peer-Pass-31"
    open_editor(s)
    press(s, "Brisle Terminal")
    wait_for("the Brisle title", lambda: s.find_shown(name="New Brisle Terminal Host"), pause=0.1)
    fill(s, "Display Name", "studio")
    fill(s, "9-Digit Device ID", "123-456-789", shows="123 456 789")
    fill(s, "Unattended Access Passcode (Keyring only)", passcode)
    s.shot("host-editor-brisle-device")
    save_new(s, "studio")
    studio = listed(gui, "studio")
    assert studio["protocol"] == "brisle" and studio["hostname"] == "123456789", studio
    assert studio["port"] == 28418 and studio["username"] == "brisle", studio
    assert studio["extra"]["brisle"]["device_id"] == "123456789", studio["extra"]
    assert passcode in keyring_item(s, studio["keychain_ref"]), "the passcode is in the keyring"
    nowhere_in_the_database(s, passcode)

    # An SSH host through the saved Brisle host.
    open_editor(s)
    fill(s, "Display Name", "nas-via-studio")
    fill(s, "Hostname / IP", "192.168.7.20")
    choose(s, "None", 1, "Brisle P2P Tunnel")
    wait_for("the linked bastion", lambda: in_editor(s, "studio (ID 123 456 789 \u00b7 Auto Detect)", (pyatspi.ROLE_COMBO_BOX,)), pause=0.1)
    s.shot("host-editor-bastion-saved")
    save_new(s, "nas-via-studio")
    via_host = listed(gui, "nas-via-studio")
    assert via_host["proxy_type"] == "brisle" and via_host["proxy_addr"] == "host:" + studio["id"], via_host

    # And one through a typed device id, with its own passcode and hub node.
    bastion_passcode = "id-Pass-47"
    open_editor(s)
    fill(s, "Display Name", "nas-via-id")
    fill(s, "Hostname / IP", "192.168.7.21")
    choose(s, "None", 1, "Brisle P2P Tunnel")
    press(s, "Enter 9-Digit Device ID")
    fill(s, "Peer 9-Digit Device ID", "987654321", shows="987 654 321")
    fill(s, "Unattended Passcode (Keyring)", bastion_passcode)
    # The picker's first entry names the daemon's hub in force ("Follow Global (<its name>)").
    import pyatspi
    follow = wait_for("the hub node picker", lambda: next(
        (x.name for x in showing(editor(s), lambda x: x.getRole() == pyatspi.ROLE_COMBO_BOX and
                                 (x.name or "").startswith("Follow Global (")) if editor(s) is not None), None),
        pause=0.1)
    choose(s, follow, 1, "Built-in Sorvane (Official)")
    s.shot("host-editor-bastion-device")
    save_new(s, "nas-via-id")
    via_id = listed(gui, "nas-via-id")
    assert via_id["proxy_type"] == "brisle" and via_id["proxy_addr"] == "device:987654321", via_id
    assert via_id["extra"]["brisle"]["hub_node_id"] == "ostrel-builtin", via_id["extra"]
    assert via_id.get("keychain_ref") and via_id["keychain_ref"] != studio["keychain_ref"], via_id
    assert bastion_passcode in keyring_item(s, via_id["keychain_ref"]), "its own passcode item"
    nowhere_in_the_database(s, bastion_passcode)
    print("stored:", json.dumps({h["name"]: [h.get("proxy_type"), h.get("proxy_addr")]
                                 for h in (win, studio, via_host, via_id)}))
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


def _listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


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
    programs = map(os.path.abspath, sys.argv[1:4])
    if sys.argv[4:5] == ["peers"]:
        gui_test.need(("socat",))
        return gui_test.run_case("host-editor-peers", case_host_editor_peers, *programs)
    return gui_test.run_case("host-editor", case_host_editor, *programs)


if __name__ == "__main__":
    sys.exit(main())

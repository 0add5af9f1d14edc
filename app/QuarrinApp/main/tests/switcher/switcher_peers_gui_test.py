#!/usr/bin/python3
"""The quick switcher's peer card as a person uses it, under Xvfb with openbox, a real quarrin-core,
GNOME Keyring, a stand-in Sorvane hub and a stand-in Brisle machine behind it:

    switcher/switcher_peers_gui_test.py QUARRIN QUARRIN_CORE SSHD_HELPER HOST_DOUBLE HUB_DOUBLE

The hub's node is imported into the daemon and chosen; the machine publishes its device and the
one-time code AB12-CD34 there, both with the passcode pass1234. Ctrl+Shift+K and the machine's
device id ("123 456 789" style) show the device card with the hub chip ready; "Direct Only" in the
chip's menu brings the direct-only banner and "Follow Global" takes it away; the passcode and
Return open a peer terminal whose shell answers. "Save to Assets" saves the device (its passcode in
the keyring only) and opens it; the device id then shows the saved host's card, whose Return opens
that host, and with the hub chosen for the connection it opens a terminal through that hub with
the stored passcode. The one-time code with a three-character password keeps the overlay open, its
field focused, with the toast asking for at least 4 characters; Screen Sharing with the code is
refused with its toast; "Use Terminal" and the right password open the code's terminal.

Run under `dbus-run-session`. Exit 77 (skipped) when a tool is missing, unless CI=true.
"""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests"))
from gui_support import run, wait_for  # noqa: E402
import gui_test  # noqa: E402
from gui_test import GuiClient  # noqa: E402

PASSCODE = "pass1234"
CODE = "AB12-CD34"
CREDENTIAL_SERVICE = "dev.quarrin.Quarrin.credential"


def start_double(s, name, program, args):
    """Starts a double and reads the JSON line it prints once it serves."""
    out = os.path.join(s.work, f"{name}.out")
    log = open(out, "w")
    s.spawn(name, [program, *args], stdout=log, stderr=subprocess.STDOUT)

    def line():
        with open(out, errors="replace") as f:
            for text in f:
                text = text.strip()
                if text.startswith("{"):
                    return json.loads(text)
        return None
    return wait_for(f"{name}'s line", line, pause=0.1)


def start_peer_machine(s, host_double, hub_double, home, extra=()):
    """The stand-in hub and a stand-in machine publishing its device there (passcode PASSCODE,
    a terminal grant, its shell in `home`), the hub's node imported into the daemon and chosen:
    (hub's line, machine's line, gui.sock client, the import's answer)."""
    hub = start_double(s, "hub-double", hub_double, ["--listen", "127.0.0.1:0"])
    machine = start_double(s, "host-double", host_double,
                           ["--listen", "127.0.0.1:0", "--passcode", PASSCODE, "--cwd", home, "--grant", "terminal",
                            *extra, "--hub", hub["signal_addr"], "--hub-key", hub["server_pubkey_hex"]])
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    imported = gui.call("brisle.p2p_import", {"uri": hub["import_uri"], "activate": True, "is_active": True})
    assert "result" in imported, imported
    return hub, machine, gui, imported


def store_passcode(s, account):
    """The peer's passcode as a keyring item of the application's credential service."""
    run("secret-tool", "store", f"--label={account}", "service", CREDENTIAL_SERVICE, "account", account, env=s.env,
        input=json.dumps({"brisle_passcode": PASSCODE}))


def grouped(device):
    return f"{device[:3]} {device[3:6]} {device[6:]}"


def case_switcher_peers(s, host_double, hub_double):
    import pyatspi
    s.start_desktop()
    s.start_daemon()
    home = os.path.join(s.work, "peer-home")
    os.makedirs(home)
    hub, machine, gui, imported = start_peer_machine(s, host_double, hub_double, home, ["--code", CODE.replace("-", "")])
    device = machine["device_id"]
    node = imported["result"]["node"]
    status = gui.call("brisle.p2p_status", {})["result"]
    assert status["hub_mode"] == "self_hosted" and status["effective_node"]["id"] == node["id"], status
    s.start_quarrin()
    wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())

    def field():
        found = s.find("Quick Switcher search", pyatspi.ROLE_TEXT)
        return found[0] if found else None

    def open_switcher(text):
        s.keys("ctrl+shift+k")
        f = wait_for("the switcher's field", field, pause=0.1)
        wait_for("the field focused", lambda: f.getState().contains(pyatspi.STATE_FOCUSED), pause=0.1)
        run("xdotool", "type", "--delay", "50", text, env=s.env)

    def closed():
        wait_for("the switcher closed", lambda: field() is None, pause=0.1)

    def shown(name, role=None):
        return wait_for(f"{name!r} shown", lambda: (s.find(name, role) or [None])[0], pause=0.1)

    def named_prefix(prefix):
        return [x for x in s.find() if x.name.startswith(prefix)]

    def chip():
        return wait_for("the hub chip", lambda: (named_prefix("Hub: ") or [None])[0], pause=0.1)

    def choose_hub(label, after=None):
        """Opens the hub chip's menu and clicks `label` in it (read from the screen below the chip,
        and below the item `after` when an item above, such as "Follow Global (<hub>)", reads the
        same)."""
        x, y, w, h = s.extents(chip())
        s.click(chip())
        top = y + h + 2
        if after:
            top = wait_for(f"the {after} item", lambda: s.find_text(after, x - 20, top, 560, 320), pause=0.2)[1] + 9
        ix, iy = wait_for(f"the {label} item", lambda: s.find_text(label, x - 20, top, 560, 320), pause=0.2)
        run("xdotool", "mousemove", "--sync", str(ix), str(iy), "click", "1", env=s.env)

    def type_into(name, text, role=pyatspi.ROLE_PASSWORD_TEXT):
        box = shown(name, role)
        s.click(box)
        wait_for(f"{name} focused", lambda: box.getState().contains(pyatspi.STATE_FOCUSED), pause=0.1)
        run("xdotool", "type", "--delay", "40", text, env=s.env)
        return box

    def terminals():
        return len(s.find(role=pyatspi.ROLE_TERMINAL))

    def answers(command, expected):
        wait_for("the peer shell's prompt", lambda: any(c in s.terminal_text() for c in "$#"))
        s.type(command)
        wait_for(f"{expected} from the peer's shell", lambda: expected in s.terminal_text().split("\n"))

    def calls(method):
        return s.daemon_log().count(f"method={method}")

    # The device card, its hub chip ready with the chosen node.
    open_switcher(grouped(device))
    shown("9-Digit Fixed Device ID")
    shown(grouped(device))
    assert chip().name == f"Hub: Self-Hosted: {node['name']} (ready)", chip().name
    assert not named_prefix("Self-Hosted Sorvane mode") and not named_prefix("Direct Only mode"), "no banner"
    s.shot("switcher-peer-card")
    # Direct only for this connection: not ready, the direct-only banner; following the global
    # setting again takes it away.
    choose_hub("Direct Only")
    wait_for("the direct-only banner", lambda: named_prefix("Direct Only mode disables Sorvane signaling"), pause=0.1)
    assert chip().name == "Hub: Direct Only (not ready)", chip().name
    s.shot("switcher-peer-banner")
    choose_hub("Follow Global")
    wait_for("the banner gone", lambda: not named_prefix("Direct Only mode"), pause=0.1)

    # The passcode and Return: a peer terminal in a new tab.
    before = calls("brisle.quick_connect")
    box = type_into("Unattended Access Passcode", PASSCODE)
    run("xdotool", "key", "Return", env=s.env)
    closed()
    wait_for("a terminal", lambda: terminals() == 1)
    answers("echo peer-$((6*7))", "peer-42")
    assert calls("brisle.quick_connect") == before + 1
    s.shot("switcher-peer-terminal")

    # Saved to the assets: a peer host named after the device, its passcode in the keyring only.
    open_switcher(grouped(device))
    s.click(shown("Save to Assets", pyatspi.ROLE_CHECK_BOX))
    shown(f"Asset Alias (default: Brisle {grouped(device)})", pyatspi.ROLE_TEXT)
    type_into("Unattended Access Passcode", PASSCODE)
    run("xdotool", "key", "Return", env=s.env)
    closed()
    def saved_host():
        hosts = gui.call("hosts.list", {})["result"]
        hosts = hosts.get("hosts", hosts) if isinstance(hosts, dict) else hosts
        return next((h for h in hosts if h["name"] == f"Brisle {grouped(device)}"), None)
    saved = wait_for("the saved device", saved_host, pause=0.2)
    assert saved["protocol"] == "brisle" and saved["hostname"] == device, saved
    stored = run("secret-tool", "lookup", "service", CREDENTIAL_SERVICE, "account", saved["keychain_ref"],
                 env=s.env).stdout
    assert PASSCODE in stored, "the passcode is in the keyring under the host's reference"
    for name in ("quarrin.db", "quarrin.db-wal"):
        path = os.path.join(s.data_dir, name)
        if os.path.exists(path):
            with open(path, "rb") as f:
                assert PASSCODE.encode() not in f.read(), f"the passcode is in {name}"
    answers("echo saved-$((3*3))", "saved-9")

    # The device id of a saved host: its card, and Return opens the saved host itself.
    opened_before = calls("sessions.open")
    open_switcher(grouped(device))
    shown(f"Brisle {grouped(device)}")
    shown("One-Click Connect ↵", pyatspi.ROLE_PUSH_BUTTON)
    s.shot("switcher-peer-saved")
    run("xdotool", "key", "Return", env=s.env)
    closed()
    wait_for("the saved host's session", lambda: calls("sessions.open") > opened_before)
    answers("echo again-$((2*4))", "again-8")

    # With the hub chosen for the connection it goes through that hub, the passcode read from the
    # keyring by the window.
    before = calls("brisle.quick_connect")
    open_switcher(grouped(device))
    shown("One-Click Connect ↵", pyatspi.ROLE_PUSH_BUTTON)
    choose_hub(f"Self-Hosted: {node['name']}", after="Built-in Sorvane")
    wait_for("the override", lambda: chip().name == f"Hub: Self-Hosted: {node['name']} (ready)", pause=0.1)
    run("xdotool", "key", "Return", env=s.env)
    closed()
    wait_for("the terminal through the hub", lambda: calls("brisle.quick_connect") == before + 1)
    answers("echo hub-$((7*7))", "hub-49")

    # A one-time code with three characters: the overlay stays, its field focused, the toast.
    open_switcher(CODE)
    shown("8-Char Quick Code")
    box = type_into("Temporary Access Password (Required, 4-64 chars)", "abc")
    run("xdotool", "key", "Return", env=s.env)
    s.toast("Enter the host's Temporary Access Password (at least 4 characters).")
    assert field() is not None, "the overlay stays open"
    assert box.getState().contains(pyatspi.STATE_FOCUSED), "the password field keeps the focus"
    s.shot("switcher-peer-code-refused")
    # Screen Sharing with a one-time code: refused with its toast.
    s.click(shown("Screen :5900", pyatspi.ROLE_PUSH_BUTTON))
    shown("Use Terminal", pyatspi.ROLE_PUSH_BUTTON)
    s.click(box)
    run("xdotool", "key", "Return", env=s.env)
    s.toast("Screen Sharing (-L :5900) requires a 9-digit Device ID.")
    assert field() is not None, "the overlay stays open"
    # Back to the terminal and the right password: the code's terminal.
    s.click(shown("Use Terminal", pyatspi.ROLE_PUSH_BUTTON))
    shown("Open Terminal ↵", pyatspi.ROLE_PUSH_BUTTON)
    s.click(box)
    run("xdotool", "key", "ctrl+a", "BackSpace", env=s.env)
    run("xdotool", "type", "--delay", "40", PASSCODE, env=s.env)
    run("xdotool", "key", "Return", env=s.env)
    closed()
    answers("echo coded-$((5*5))", "coded-25")
    assert PASSCODE not in s.log(), "the passcode reached the window's log"
    assert PASSCODE not in s.daemon_log(), "the passcode reached the daemon's log"
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


def main():
    gui_test.need(("secret-tool", "tesseract", "convert"))
    quarrin, core, sshd_helper, host_double, hub_double = map(os.path.abspath, sys.argv[1:6])
    return gui_test.run_case("switcher-peers", case_switcher_peers, quarrin, core, sshd_helper, host_double,
                             hub_double, logs=("host-double.out", "hub-double.out"))


if __name__ == "__main__":
    sys.exit(main())

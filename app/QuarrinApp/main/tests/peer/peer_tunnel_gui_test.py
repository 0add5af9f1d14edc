#!/usr/bin/python3
"""The peer host's SSH tunnel sheet as a person uses it, under Xvfb with openbox, a real
quarrin-core, GNOME Keyring, a stand-in Sorvane hub, a stand-in Brisle machine behind it and sshd:

    peer/peer_tunnel_gui_test.py QUARRIN QUARRIN_CORE SSHD_HELPER HOST_DOUBLE HUB_DOUBLE

The hub's node is imported into the daemon and chosen; the machine publishes its device there with
the passcode pass1234, and a saved peer host "Lab" names it (the passcode in the keyring). A right
click on Lab and "SSH Tunnel Connect (:22)..." open the tunnel sheet; the sshd's user, its address
"127.0.0.1:<port>" as the machine sees it, its password and the save box open an SSH shell through
the machine that answers a typed command, and the sidebar gains "Lab (SSH)" whose proxy is Lab.

Run under `dbus-run-session`. Exit 77 (skipped) when a tool is missing, unless CI=true.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "switcher"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests"))
from gui_support import run, wait_for  # noqa: E402
import gui_test  # noqa: E402
from switcher_peers_gui_test import PASSCODE, start_peer_machine, store_passcode  # noqa: E402

def case_peer_tunnel(s, host_double, hub_double):
    import pyatspi
    s.start_desktop()
    s.start_daemon()
    sshd = gui_test.start_sshd(s, "sshd-tunnel")
    home = os.path.join(s.work, "peer-home")
    os.makedirs(home)
    hub, machine, gui, imported = start_peer_machine(s, host_double, hub_double, home)
    device = machine["device_id"]
    store_passcode(s, "lab-ref")
    created = gui.call("hosts.create", dict(name="Lab", hostname=device, port=28418, username="brisle",
                                            auth_type="password", protocol="brisle", keychain_ref="lab-ref",
                                            extra={"brisle": {"target_kind": "device_id", "device_id": device}}))
    assert "result" in created, created
    lab_id = created["result"]["id"]
    s.start_quarrin()
    wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())
    sidebar = s.find_one("the sidebar", name="Sidebar")

    def shown(name, role=None):
        return wait_for(f"{name!r} shown", lambda: (s.find(name, role) or [None])[0], pause=0.1)

    def replace_text(name, text, role=pyatspi.ROLE_TEXT):
        box = shown(name, role)
        s.click(box)
        wait_for(f"{name} focused", lambda: box.getState().contains(pyatspi.STATE_FOCUSED), pause=0.1)
        run("xdotool", "key", "ctrl+a", "BackSpace", env=s.env)
        run("xdotool", "type", "--delay", "40", text, env=s.env)
        wait_for(f"{name} filled", lambda: box.queryText().getText(0, -1) == text or role != pyatspi.ROLE_TEXT,
                 pause=0.1)

    # The peer host's menu opens the sheet in SSH mode.
    s.choose_from_menu(s.sidebar_row(sidebar, "Lab"), "SSH Tunnel Connect (:22)...")
    shown("SSH Tunnel via Brisle")
    for label in ("SSH (:22)", "VNC (:5900)", "RDP (:3389)"):
        shown(label)
    # The screen-sharing page, and back.
    s.click(shown("VNC (:5900)"))
    shown("Screen Sharing via Brisle")
    shown("Target Host:Port (127.0.0.1:5900 = VNC server on the peer)")
    s.shot("peer-tunnel-sheet-vnc")
    s.click(shown("SSH (:22)"))
    shown("SSH Tunnel via Brisle")
    replace_text("SSH Username", sshd["user"])
    replace_text("Target Host:Port (127.0.0.1 = same machine)", f"127.0.0.1:{sshd['port']}")
    replace_text("SSH Password (Optional — leave blank for SSH Agent / key)", sshd["password"],
                 pyatspi.ROLE_PASSWORD_TEXT)
    s.click(shown("Save as SSH host in sidebar (linked to this Brisle bastion)", pyatspi.ROLE_CHECK_BOX))
    shown("Lab (SSH)", pyatspi.ROLE_TEXT)
    s.shot("peer-tunnel-sheet")
    s.click(shown("Connect SSH Tunnel", pyatspi.ROLE_PUSH_BUTTON))

    # The saved child host, its proxy the peer host; the sheet closes and the shell answers.
    def child():
        hosts = gui.call("hosts.list", {})["result"]
        hosts = hosts.get("hosts", hosts) if isinstance(hosts, dict) else hosts
        return next((h for h in hosts if h["name"] == "Lab (SSH)"), None)
    saved = wait_for("the saved tunnel host", child, pause=0.2)
    assert saved["proxy_type"] == "brisle" and saved["proxy_addr"] == f"host:{lab_id}", saved
    assert saved["hostname"] == "127.0.0.1" and saved["port"] == int(sshd["port"]), saved
    assert saved["username"] == sshd["user"] and saved["auth_type"] == "password", saved
    wait_for("the sheet closed", lambda: not s.find("SSH Tunnel via Brisle"), pause=0.1)
    trust = wait_for("the host key or the terminal",
                     lambda: (s.find("Trust and Connect", pyatspi.ROLE_PUSH_BUTTON) or [None])[0]
                     or s.find(role=pyatspi.ROLE_TERMINAL), pause=0.1)
    if not isinstance(trust, list):
        s.click(trust)
    wait_for("the shell's prompt", lambda: any(c in s.terminal_text() for c in "$#"))
    s.type("echo tunnel-$((6*7))")
    wait_for("tunnel-42 from sshd's shell", lambda: "tunnel-42" in s.terminal_text().split("\n"))
    s.sidebar_row(sidebar, "Lab (SSH)")
    s.shot("peer-tunnel-shell")
    assert sshd["password"] not in s.log(), "the password reached the window's log"
    assert PASSCODE not in s.daemon_log(), "the passcode reached the daemon's log"
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


def main():
    gui_test.need(("secret-tool", "convert"))
    quarrin, core, sshd_helper, host_double, hub_double = map(os.path.abspath, sys.argv[1:6])
    return gui_test.run_case("peer-tunnel", case_peer_tunnel, quarrin, core, sshd_helper, host_double, hub_double,
                             logs=("host-double.out", "hub-double.out"))


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""The sidebar's menus of a saved peer desktop and of a host behind it, as a person uses them,
under Xvfb with openbox, a real quarrin-core, GNOME Keyring, a stand-in Sorvane hub and a stand-in
Brisle machine behind it:

    sidebar/sidebar_peer_menus_gui_test.py QUARRIN QUARRIN_CORE SSHD_HELPER HOST_DOUBLE HUB_DOUBLE

The machine's device is saved as the peer host "lab" (its passcode in the keyring) with an SSH host
"web" routed through it. A right click on "lab" shows its menu; "Connect Remote Terminal (New
Tab)" opens a terminal whose shell answers; "Open Remote Files (CH-5)" shows the peer's home in
that tab's file panel; "Probe Connection & Path" toasts "Reachable: ...";
"Sorvane Node" -> "Direct Only" stores "direct" as the host's hub node and toasts it; "Copy" ->
"Device ID (...)" puts the nine digits on the clipboard; "Open in Brisle App" -> "Remote Desktop
Control" with no program for the link toasts that the Brisle app could not be launched. A right
click on "web" shows the menu of a host behind a peer.

Run under `dbus-run-session`. Exit 77 (skipped) when a tool is missing, unless CI=true.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "switcher"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests"))
from gui_support import run, wait_for  # noqa: E402
import gui_test  # noqa: E402
from switcher_peers_gui_test import PASSCODE, grouped, start_peer_machine, store_passcode  # noqa: E402


def case_sidebar_peer_menus(s, host_double, hub_double):
    import pyatspi
    s.start_desktop()
    s.start_daemon()
    home = os.path.join(s.work, "peer-home")
    os.makedirs(home)
    with open(os.path.join(home, "peer-note.txt"), "w") as f:
        f.write("a file in the peer's home\n")
    hub, machine, gui, imported = start_peer_machine(s, host_double, hub_double, home)
    device = machine["device_id"]
    store_passcode(s, "peer-lab")
    made = gui.call("hosts.create", dict(name="lab", hostname=device, port=28418, username="brisle",
                                         auth_type="password", protocol="brisle", keychain_ref="peer-lab",
                                         keepalive_sec=30,
                                         extra={"brisle": {"target_kind": "device_id", "device_id": device,
                                                           "preferred_shell": "auto"}}))
    assert "result" in made, made
    peer_id = made["result"]["id"]
    routed = gui.call("hosts.create", dict(name="web", hostname="10.0.0.7", port=22, username="admin",
                                           auth_type="agent", protocol="ssh", proxy_type="brisle",
                                           proxy_addr=f"host:{peer_id}"))
    assert "result" in routed, routed
    s.start_quarrin()
    wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())
    sidebar = s.find_one("the sidebar", name="Sidebar")

    def stored_host(name):
        hosts = gui.call("hosts.list", {})["result"]
        hosts = hosts.get("hosts", hosts) if isinstance(hosts, dict) else hosts
        return next(h for h in hosts if h["name"] == name)

    def open_menu(name, first_label):
        """Right-clicks the host's row (found afresh: the list redraws its rows when the store
        changes) and waits for the menu's first entry; where the pointer is."""
        s.activate()
        x, y, w, h = wait_for(f"the row {name}'s place", lambda: place(name), pause=0.1)
        mx, my = x + w // 3, y + h // 2
        run("xdotool", "mousemove", "--sync", str(mx), str(my), "click", "3", env=s.env)
        wait_for(f"the {first_label} item", lambda: s.find_text(first_label, mx - 20, my - 20, 520, 720), pause=0.2)
        return mx, my

    def place(name):
        try:
            return s.extents(s.sidebar_row(sidebar, name))
        except Exception:  # noqa: BLE001 - the row went while it was read
            return None

    def click_at(point):
        run("xdotool", "mousemove", "--sync", str(point[0]), str(point[1]), "click", "1", env=s.env)

    def choose(row, label):
        mx, my = open_menu(row, "Connect Remote Terminal")
        click_at(wait_for(f"the {label} item", lambda: s.find_text(label, mx - 20, my - 20, 520, 720), pause=0.2))

    def choose_in(row, submenu, label):
        """Opens the row's submenu and clicks `label` in it (to the right of the menu)."""
        mx, my = open_menu(row, "Connect Remote Terminal")
        point = wait_for(f"the {submenu} submenu", lambda: s.find_text(submenu, mx - 20, my - 20, 520, 720), pause=0.2)
        click_at(point)
        left = point[0] + 20
        click_at(wait_for(f"the {label} item", lambda: s.find_text(label, left, max(point[1] - 400, 0), 700, 800),
                          pause=0.2))

    def terminals():
        return len(s.find(role=pyatspi.ROLE_TERMINAL))

    lab = "lab"
    # The menu of the peer desktop, looked at.
    open_menu(lab, "Connect Remote Terminal")
    s.shot("sidebar-peer-desktop-menu")
    run("xdotool", "key", "Escape", env=s.env)

    # A terminal on the peer in a new tab, its shell answering.
    choose(lab, "Connect Remote Terminal (New Tab)")
    wait_for("a terminal", lambda: terminals() == 1)
    wait_for("the peer shell's prompt", lambda: any(c in s.terminal_text() for c in "$#"))
    s.type("echo lab-$((6*7))")
    wait_for("lab-42 from the peer's shell", lambda: "lab-42" in s.terminal_text().split("\n"))

    # Its files: the live tab of the host shows its file panel, the peer's home listed.
    choose(lab, "Open Remote Files (CH-5)")
    wait_for("the peer's file panel", lambda: s.find(name="Remote Files", role=pyatspi.ROLE_LIST), pause=0.1)
    wait_for("the peer's file listed", lambda: s.find(name="peer-note.txt"), pause=0.2)
    assert terminals() == 1, "the host's live tab is reused"

    # The probe of the route.
    choose(lab, "Probe Connection & Path")
    s.toast("Reachable: ", prefix=True)

    # The hub node: direct only, stored and toasted.
    choose_in(lab, "Sorvane Node", "Direct Only")
    s.toast("Updated Sorvane for lab: Direct Only")
    assert stored_host("lab")["extra"]["brisle"].get("hub_node_id") == "direct", stored_host("lab")

    # The device id to the clipboard, its nine digits alone.
    choose_in(lab, "Copy", f"Device ID ({grouped(device)})")
    s.toast(f"Copied {device}")
    wait_for("the id on the clipboard",
             lambda: run("xclip", "-o", "-selection", "clipboard", env=s.env).stdout.strip() == device, pause=0.2)

    # Hand-off with no program for brisle:// links.
    choose_in(lab, "Open in Brisle App", "Remote Desktop Control")
    s.toast("Could not launch Brisle app. Please ensure Brisle is installed on this computer.")

    # The menu of the host behind the peer, looked at.
    open_menu("web", "Connect SSH")
    s.shot("sidebar-peer-proxied-menu")
    run("xdotool", "key", "Escape", env=s.env)
    assert PASSCODE not in s.log(), "the passcode reached the window's log"
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


def main():
    gui_test.need(("secret-tool", "tesseract", "convert", "xclip"))
    quarrin, core, sshd_helper, host_double, hub_double = map(os.path.abspath, sys.argv[1:6])
    return gui_test.run_case("sidebar-peer-menus", case_sidebar_peer_menus, quarrin, core, sshd_helper, host_double,
                             hub_double, logs=("host-double.out", "hub-double.out"))


if __name__ == "__main__":
    sys.exit(main())

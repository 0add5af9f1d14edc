#!/usr/bin/python3
"""The port-forward drawer as a person uses it, with gui_test.py's desktop (Xvfb, openbox, AT-SPI,
an unlocked keyring), the real quarrin-core, an sshd fixture and loopback web servers.

    forwards/forwards_gui_test.py forwards QUARRIN QUARRIN_CORE SSHD_HELPER

Ctrl+Shift+F opens the drawer; "New" suggests 8080 on the only host; typed ports and "Save & Start"
give "Tunnel active", curl fetches a file through it, the card counts a held connection and the
traffic; a rule on a port in use shows the daemon's bind error with Retry; "Copy SSH" copies a
command that logs in through the tunnel; "Open" hands the address to the desktop; the switch stops
a rule and the bin deletes it (the daemon agrees); Esc follows the focus, the editor and the quick
switcher; with the daemon gone both save buttons are disabled.
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import gui_test  # noqa: E402
from gui_test import GuiClient, start_sshd  # noqa: E402
from gui_support import PATIENCE, free_port, run, wait_for  # noqa: E402


def can_connect(address, port):
    try:
        with socket.create_connection((address, port), timeout=1):
            return True
    except OSError:
        return False


def relay(listen, target):
    """A TCP relay on `listen` to `target`, in threads of this process (for sshd on port 22)."""
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(listen)
    server.listen(8)

    def pump(a, b):
        try:
            while True:
                data = a.recv(65536)
                if not data:
                    break
                b.sendall(data)
        except OSError:
            pass
        finally:
            for x in (a, b):
                try:
                    x.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def serve():
        while True:
            try:
                client, _ = server.accept()
            except OSError:
                return
            upstream = socket.create_connection(target)
            threading.Thread(target=pump, args=(client, upstream), daemon=True).start()
            threading.Thread(target=pump, args=(upstream, client), daemon=True).start()
    threading.Thread(target=serve, daemon=True).start()
    return server


def case_forwards(s):
    import pyatspi
    s.start_desktop()
    s.start_daemon()
    sshd = start_sshd(s, "sshd")

    # A web server with a small and a large file, and one on 127.0.0.2:8080; sshd also on 127.0.0.2:22.
    root = tempfile.mkdtemp(prefix="web.", dir=s.work)
    with open(os.path.join(root, "hello.txt"), "w") as f:
        f.write("through-the-drawer\n")
    # Larger than every buffer on the way (socket buffers grow to tens of MiB on loopback), so the
    # transfer is still under way when the first count shows and the count has to move after it.
    with open(os.path.join(root, "big.bin"), "wb") as f:
        f.write(os.urandom(48 * 1024 * 1024))
    web_port = free_port()
    for address, port in (("127.0.0.1", web_port), ("127.0.0.2", 8080)):
        s.spawn(f"web {address}", [sys.executable, "-m", "http.server", str(port), "--bind", address, "--directory", root],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(f"the web server on {address}:{port}", lambda a=address, p=port: can_connect(a, p), pause=0.1)
    ssh_relay = relay(("127.0.0.2", 22), (sshd["address"], int(sshd["port"])))

    # The desktop's program for addresses: records what it was given.
    bin_dir = os.path.join(s.work, "bin")
    os.mkdir(bin_dir)
    opened = os.path.join(s.work, "opened.txt")
    with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
        f.write(f"#!/bin/sh\necho \"$1\" >> {opened}\n")
    os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)

    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    host_id = gui.call("hosts.create", dict(name="box", hostname=sshd["address"], port=int(sshd["port"]),
                                            username=sshd["user"], auth_type="key_file",
                                            key_path=sshd["key"]))["result"]["id"]
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen(1)
    busy_port = busy.getsockname()[1]

    def saved(name, bind_port, target_host, target_port):
        rule = dict(id="", host_id=host_id, name=name, kind="local", bind_addr="127.0.0.1", bind_port=bind_port,
                    target_host=target_host, target_port=target_port, auto_start=False, updated_at=0)
        return gui.call("port_forwards.upsert", rule)["result"]["id"]
    saved("busy", busy_port, "127.0.0.1", web_port)
    saved("idle", free_port(), "127.0.0.1", 5432)
    saved("jump ssh", free_port(), "127.0.0.2", 22)
    saved("intranet web", free_port(), "127.0.0.2", 8080)

    s.start_quarrin(extra_env={"PATH": bin_dir + ":" + os.environ["PATH"]})

    s.find = s.find_shown
    s.find_one("the welcome view", name="Welcome")
    wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())

    def host_key_sheet():
        return [d for d in s.find(role=pyatspi.ROLE_DIALOG) if d.name == "Unknown Server Key"]

    def named(name, role=None):
        return (s.find(name, role) or [None])[0]

    toast = s.toast

    def card(title):
        """The card of a rule: the node named by its title that is not the title's label."""
        return wait_for(f"the card {title!r}",
                        lambda: [x for x in s.find(title) if x.getRole() != pyatspi.ROLE_LABEL], pause=0.1)[0]

    def in_card(title, name):
        return wait_for(f"{name!r} in {title!r}", lambda: pyatspi.findDescendant(
            card(title), lambda x: x.name == name and x.getState().contains(pyatspi.STATE_SHOWING)), pause=0.1)


    def set_field(name, text):
        field = s.find_one(f"the field {name!r}", name=name, role=pyatspi.ROLE_TEXT)
        s.activate()
        s.click(field)
        run("xdotool", "key", "ctrl+a", env=s.env)
        run("xdotool", "type", "--delay", "40", text, env=s.env)
        wait_for(f"{name} = {text}", lambda: field.queryText().getText(0, -1) == text, pause=0.1)

    # First contact with sshd: its key trusted on the sheet (the daemon waits for the answer only
    # within its connect limit), through a session the other client opens.
    opened_session = {}
    opener = threading.Thread(target=lambda: opened_session.update(
        gui.call("sessions.open", {"host_id": host_id}, 150)))
    opener.start()
    wait_for("the host-key sheet", host_key_sheet, pause=0.1)
    s.find_one("Trust and Connect", name="Trust and Connect", role=pyatspi.ROLE_PUSH_BUTTON).queryAction().doAction(0)
    opener.join(PATIENCE)
    assert opened_session.get("result", {}).get("state") == "connected", opened_session

    # Ctrl+Shift+F opens the drawer; "New" opens the editor on the only host, suggesting 8080.
    s.keys("ctrl+shift+f")
    s.click(s.find_one("the New button", name="New", role=pyatspi.ROLE_PUSH_BUTTON))
    local_port = s.find_one("the Local Port field", name="Local Port", role=pyatspi.ROLE_TEXT)
    assert local_port.queryText().getText(0, -1) == "8080", local_port.queryText().getText(0, -1)
    combo = s.find_one("the host menu", role=pyatspi.ROLE_COMBO_BOX)
    print("host menu:", combo.name)
    assert "box" in combo.name, combo.name

    # A URL as the target: the editor says why, the save buttons stay disabled, nothing is sent.
    upserts = s.daemon_log().count("method=port_forwards.upsert")
    set_field("Intranet Target Host", "http://db")
    message = "Target host must be a plain IP or hostname (without http:// or spaces)."
    s.find_one("the target-host message", name=message, role=pyatspi.ROLE_LABEL)
    save_start = s.find_one("Save & Start", name="Save & Start", role=pyatspi.ROLE_PUSH_BUTTON)
    assert not save_start.getState().contains(pyatspi.STATE_ENABLED)
    s.click(save_start)
    time.sleep(0.3)
    assert s.daemon_log().count("method=port_forwards.upsert") == upserts
    set_field("Intranet Target Host", "127.0.0.1")
    wait_for("the message gone", lambda: not s.find(message, pyatspi.ROLE_LABEL), pause=0.1)

    port = free_port()
    set_field("Local Port", str(port))
    set_field("Target Port", str(web_port))
    s.click(s.find_one("Save & Start", name="Save & Start", role=pyatspi.ROLE_PUSH_BUTTON))
    wanted = f"Tunnel active: 127.0.0.1:{port}"

    def started():
        if host_key_sheet():
            trust = s.find_one("Trust and Connect", name="Trust and Connect", role=pyatspi.ROLE_PUSH_BUTTON)
            trust.queryAction().doAction(0)
            wait_for("the host-key sheet gone", lambda: not host_key_sheet(), pause=0.1)
            return False
        names = [x.name for x in s.find()]
        failed = [n for n in names if n.startswith("Saved rule, but tunnel failed")]
        assert not failed, failed
        return wanted in names
    wait_for(wanted, started, pause=0.2)
    fetched = run("curl", "-sf", "--max-time", "10", f"http://127.0.0.1:{port}/hello.txt").stdout
    assert fetched == "through-the-drawer\n", repr(fetched)

    # A held connection counts; a transfer moves both counters.
    title = f"127.0.0.1:{web_port}"
    held = socket.socket()
    held.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)  # a small window holds the sender back
    held.connect(("127.0.0.1", port))
    in_card(title, "1 conn")
    held.sendall(b"GET /big.bin HTTP/1.0\r\n\r\n")
    got = 0
    while got < 512 * 1024:
        got += len(held.recv(65536))

    def counter(prefix):
        found = pyatspi.findDescendant(card(title), lambda x: x.name.startswith(prefix))
        return found.name if found else ""
    first_rx = wait_for("bytes received", lambda: counter("\u2193") not in ("", "\u21930 bytes") and counter("\u2193"))
    assert counter("\u2191") not in ("", "\u21910 bytes"), counter("\u2191")
    while True:
        chunk = held.recv(65536)
        if not chunk:
            break
    wait_for("the received count growing", lambda: counter("\u2193") != first_rx, pause=0.2)
    print("traffic:", counter("\u2191"), counter("\u2193"))
    held.close()

    # A rule on a port in use: the daemon's bind error on the card, with Retry.
    s.click(in_card("busy", "Enable Tunnel busy"))
    in_card("busy", "Retry")
    error = pyatspi.findDescendant(card("busy"), lambda x: x.getRole() == pyatspi.ROLE_LABEL and "use" in x.name.lower())
    print("bind error:", error.name if error else None)
    assert error is not None

    # An SSH target: "Copy SSH" copies a command that logs in through the tunnel.
    s.click(in_card("jump ssh", "Enable Tunnel jump ssh"))
    s.click(in_card("jump ssh", "Copy SSH"))
    # The primary selection as `xclip -o` reads it (the clipboard holds the same).
    copied = wait_for("the copied command", lambda: (lambda t: t.startswith("ssh ") and t)(
        run("xclip", "-o", env=s.env).stdout.strip()), pause=0.1)
    assert run("xclip", "-o", "-selection", "clipboard", env=s.env).stdout.strip() == copied
    print("copied:", copied)
    assert copied.startswith("ssh -p ") and copied.endswith(" 127.0.0.1"), copied
    ssh_port = copied.split()[2]
    login = run("ssh", "-p", ssh_port, "-i", sshd["key"], "-o", "StrictHostKeyChecking=no", "-o",
                "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", f"{sshd['user']}@127.0.0.1", "true")
    assert login.returncode == 0, login.stderr

    # A web target: "Open" hands the address to the desktop.
    s.click(in_card("intranet web", "Enable Tunnel intranet web"))
    s.click(in_card("intranet web", "Open"))
    url = wait_for("the opened address", lambda: os.path.exists(opened) and open(opened).read().strip(), pause=0.1)
    print("opened:", url)
    assert url.startswith("http://127.0.0.1:") and url.count(":") == 2, url
    s.shot("forwards-drawer")

    # The switch stops the rule; nothing listens any more. The list filtered first: the clicks above
    # may have scrolled this card partly out of view, where a click at its switch lands elsewhere.
    set_field("Filter by name, port, host, target...", title)
    s.click(in_card(title, f"Enable Tunnel {title}"))
    toast(f'Stopped tunnel "{title}"')
    refused = run("curl", "-sf", "--max-time", "5", f"http://127.0.0.1:{port}/hello.txt")
    assert refused.returncode == 7, refused  # could not connect
    s.shot("forwards-stopped")

    # The bin asks first; "Delete" removes the rule, also from the daemon.
    s.click(in_card(title, "Delete Tunnel"))
    dialog = wait_for("the delete question", lambda: [d for d in s.find() if d.name == "Delete Port Forward?"
                                                      and d.getRole() in (pyatspi.ROLE_DIALOG, pyatspi.ROLE_ALERT)],
                      pause=0.1)[0]
    s.click(pyatspi.findDescendant(dialog, lambda x: x.name == "Delete" and x.getRole() == pyatspi.ROLE_PUSH_BUTTON))
    toast(f'Deleted tunnel "{title}"')
    listed = gui.call("port_forwards.list", {})["result"]
    rules = listed if isinstance(listed, list) else listed.get("port_forwards", listed.get("items", []))
    assert all(r["target_port"] != web_port or r["name"] == "busy" for r in rules), rules
    wait_for("the card gone", lambda: not [x for x in s.find(title) if x.getRole() != pyatspi.ROLE_LABEL])

    # Esc: a focused field keeps it; then the editor closes; then the drawer.
    s.click(s.find_one("the New button", name="New", role=pyatspi.ROLE_PUSH_BUTTON))
    s.click(s.find_one("the name field", name="Name (Optional)", role=pyatspi.ROLE_TEXT))
    s.keys("Escape")
    time.sleep(0.3)
    assert named("Save & Start", pyatspi.ROLE_PUSH_BUTTON), "Esc in a field closed the editor"
    s.click(s.find_one("the Local segment", name="Local (-L)", role=pyatspi.ROLE_CHECK_BOX))
    s.keys("Escape")
    wait_for("the editor closed", lambda: not named("Save & Start", pyatspi.ROLE_PUSH_BUTTON), pause=0.1)
    assert named("New", pyatspi.ROLE_PUSH_BUTTON), "the first Esc closed the drawer"
    s.keys("Escape")
    wait_for("the drawer closed", lambda: not named("New", pyatspi.ROLE_PUSH_BUTTON), pause=0.1)

    # With the quick switcher up, Esc is the switcher's.
    s.keys("ctrl+shift+f")
    s.find_one("the drawer again", name="New", role=pyatspi.ROLE_PUSH_BUTTON)
    s.keys("ctrl+shift+k")
    time.sleep(0.3)
    s.keys("Escape")
    time.sleep(0.5)
    assert named("New", pyatspi.ROLE_PUSH_BUTTON), "Esc for the quick switcher closed the drawer"

    # The daemon gone: the save buttons stay disabled, the fields editable.
    daemon = next(p for n, p in s.started if n == "quarrin-core")
    daemon.send_signal(signal.SIGTERM)
    daemon.wait(timeout=PATIENCE)
    s.click(s.find_one("the New button", name="New", role=pyatspi.ROLE_PUSH_BUTTON))
    save = s.find_one("Save & Start", name="Save & Start", role=pyatspi.ROLE_PUSH_BUTTON)
    wait_for("Save & Start disabled", lambda: not save.getState().contains(pyatspi.STATE_ENABLED), pause=0.1)
    assert not named("Save", pyatspi.ROLE_PUSH_BUTTON).getState().contains(pyatspi.STATE_ENABLED)
    s.shot("forwards-offline")
    ssh_relay.close()
    busy.close()
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


if __name__ == "__main__":
    gui_test.CASES["forwards"] = case_forwards
    sys.exit(gui_test.main())

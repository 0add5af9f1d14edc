#!/usr/bin/python3
"""The sidebar as a person uses it: saved folders and hosts, the filter, drags, the header, the
footer and the import sheet, with gui_test.py's desktop (Xvfb, openbox, AT-SPI, a keyring, a real
quarrin-core).

    sidebar/sidebar_gui_test.py CASE QUARRIN QUARRIN_CORE SSHD_HELPER [QUARRIN_CLI]

CASE is one of:
  sidebar    the saved folders and hosts in the sidebar, every folder open; the filter; a double
             click connects an sshd host and opens the credential prompt for an RDP host without
             one; "Split Right" from the local card; a host dragged onto a folder; a new subfolder
  sidebar_manage  the header's daemon state and retry, the empty store, the import sheet on
             ~/.ssh/config and the imported host's shell, "Copy Address", "Duplicate Host",
             "Delete Host" confirmed, "New Folder" from the footer

Run under `dbus-run-session` (AT-SPI and the keyring need a session bus). Exit 77 (skipped) when a
tool is missing, unless CI=true, where that is a failure.
"""
import os
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import gui_test  # noqa: E402
from gui_test import GuiClient, start_sshd  # noqa: E402
from gui_support import PATIENCE, run, wait_for  # noqa: E402


def case_sidebar(s):
    import pyatspi
    s.start_desktop()
    s.start_daemon()
    sshd = start_sshd(s, "sshd-sidebar")
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))

    def made(method, params):
        answer = gui.call(method, params)
        assert "result" in answer, answer
        return answer["result"]["id"]
    servers = made("folders.create", {"name": "Servers", "sort_order": 0})
    lab = made("folders.create", {"name": "Lab", "sort_order": 1})
    made("folders.create", {"name": "Deep", "parent_id": servers, "sort_order": 0})
    made("hosts.create", dict(name="box", hostname=sshd["address"], port=int(sshd["port"]),
                                    username=sshd["user"], auth_type="key_file", key_path=sshd["key"],
                                    folder_id=servers))
    made("hosts.create", dict(name="winbox", hostname="127.0.0.1", port=3389, username="admin", protocol="rdp",
                              auth_type="password"))
    made("hosts.create", dict(name="loose", hostname="127.0.0.1", port=2222, username="ops", auth_type="agent"))
    # A name with a line feed, an escape sequence and a zero-width space, as an import or an older
    # sync may have saved: drawn on its one row with what hides in it written out.
    made("hosts.create", dict(name="two\nrows\x1b[2J\u200b", hostname="10.1.2.3", port=22, username="ops",
                              auth_type="agent", folder_id=lab))
    hidden = "two\\u000Arows\\u001B[2J\\u200B"
    s.start_quarrin()
    wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())
    sidebar = s.find_one("the sidebar", name="Sidebar")

    def names():
        return [x.name for x in s.sidebar_rows(sidebar)]

    def row(name):
        return s.sidebar_row(sidebar, name)

    def hosts():
        return {h["name"]: h for h in gui.call("hosts.list", {})["result"]}

    # Every folder open at first sight: the subfolder and the host inside show.
    wait_for("the saved tree", lambda: names()[:10] == ["LOCAL", "Local Terminal", "FOLDERS", "Servers", "Deep", "box",
                                                        "Lab", hidden, "HOSTS (2)", "loose"] and "winbox" in names(),
             pause=0.2)
    print("rows:", names())
    assert row("box").description.startswith(f"{sshd['user']}@{sshd['address']}:{sshd['port']}"), row("box").description
    s.shot("sidebar-tree")

    # The filter: "rdp" leaves the matching caption and the RDP host.
    s.activate()
    field = s.find_one("the filter field", name="Filter hosts, Brisle, RDP, tags...", role=pyatspi.ROLE_TEXT)
    s.click(field)
    run("xdotool", "type", "--delay", "60", "rdp", env=s.env)
    wait_for("one match", lambda: names() == ["MATCHING HOSTS (1)", "winbox"], pause=0.2)
    s.shot("sidebar-filter-rdp")
    run("xdotool", "key", "ctrl+a", "BackSpace", env=s.env)
    wait_for("the tree again", lambda: "FOLDERS" in names(), pause=0.2)

    double_click = s.double_click

    # A double click on the SSH host: the key trusted, a tab with a working shell.
    s.activate()
    double_click(row("box"))
    dialog = wait_for("the host-key sheet", lambda: next((d for d in s.find(role=pyatspi.ROLE_DIALOG)
                                                          if d.name == "Unknown Server Key"), None), pause=0.1)
    del dialog
    s.click(s.find_one("Trust and Connect", name="Trust and Connect", role=pyatspi.ROLE_PUSH_BUTTON))
    wait_for("the shell", lambda: "$" in s.terminal_text() or "#" in s.terminal_text())
    s.type("echo side-$((6*7))")
    wait_for("the remote shell's answer", lambda: "side-42" in s.terminal_text().split("\n"))
    wait_for("the connected row", lambda: "Connected" in row("box").description, pause=0.2)
    s.shot("sidebar-connected")

    # "Split Right" from the local card's menu: a second pane with bash beside the sshd one.
    def choose(node, label):
        s.activate()
        x, y, w, h = s.extents(node)
        mx, my = x + w // 3, y + h // 2
        run("xdotool", "mousemove", "--sync", str(mx), str(my), "click", "3", env=s.env)
        ix, iy = wait_for(f"the {label} item", lambda: s.find_text(label, mx - 20, my - 20, 500, 400), pause=0.2)
        run("xdotool", "mousemove", "--sync", str(ix), str(iy), "click", "1", env=s.env)
    choose(row("Local Terminal"), "Split Right")
    wait_for("two terminals", lambda: len(s.find(role=pyatspi.ROLE_TERMINAL)) == 2)

    def active_terminal_text():
        for t in s.find(role=pyatspi.ROLE_TERMINAL):
            if t.getState().contains(pyatspi.STATE_FOCUSED):
                text = t.queryText()
                return text.getText(0, text.characterCount)
        return ""
    wait_for("the new pane's prompt", lambda: any(c in active_terminal_text() for c in "$#"))
    s.type("echo local-$BASH_VERSINFO-$((2+3))")
    wait_for("bash answers in the split", lambda: any(line.startswith("local-") and line.endswith("-5")
                                                      for line in active_terminal_text().split("\n")))
    s.shot("sidebar-local-split")

    # Dragging "loose" onto "Lab" moves it there.
    s.activate()
    lx, ly, lw, lh = s.extents(row("loose"))
    tx, ty, tw, th = s.extents(row("Lab"))
    run("xdotool", "mousemove", "--sync", str(lx + lw // 3), str(ly + lh // 2), "mousedown", "1", env=s.env)
    steps = 12
    for i in range(1, steps + 1):
        px = lx + lw // 3 + (tx + tw // 3 - lx - lw // 3) * i // steps
        py = ly + lh // 2 + (ty + th // 2 - ly - lh // 2) * i // steps
        run("xdotool", "mousemove", "--sync", str(px), str(py), env=s.env)
        time.sleep(0.05)
    time.sleep(0.3)
    s.shot("sidebar-drag-over-folder")
    run("xdotool", "mouseup", "1", env=s.env)
    wait_for("loose in Lab", lambda: hosts()["loose"].get("folder_id") == lab, pause=0.2)
    wait_for("the row under Lab", lambda: names().index("loose") == names().index("Lab") + 1, pause=0.2)

    # "New Subfolder..." under Lab: the editor, a name, Return; the new folder shows under Lab.
    choose(row("Lab"), "New Subfolder...")
    editor_field = s.find_one("the folder editor", name="Folder name", role=pyatspi.ROLE_TEXT)
    wait_for("the field focused", lambda: editor_field.getState().contains(pyatspi.STATE_FOCUSED))
    s.shot("sidebar-folder-editor")
    run("xdotool", "type", "--delay", "60", "Bench", env=s.env)
    run("xdotool", "key", "Return", env=s.env)
    wait_for("Bench under Lab", lambda: "Bench" in names() and names().index("Bench") == names().index("Lab") + 1,
             pause=0.2)
    folders = {f["name"]: f for f in gui.call("folders.list", {})["result"]}
    assert folders["Bench"].get("parent_id") == lab, folders["Bench"]
    s.shot("sidebar-subfolder")

    # The RDP host without a saved credential goes to the credential prompt.
    double_click(row("winbox"))
    wait_for("the RDP credential sheet", lambda: next((d for d in s.find(role=pyatspi.ROLE_DIALOG)
                                                       if d.name == "Windows RDP Credentials"), None), pause=0.1)
    s.shot("sidebar-rdp-credentials")
    s.click(s.find_one("the sheet's Cancel button", name="Cancel", role=pyatspi.ROLE_PUSH_BUTTON))
    wait_for("the sheet gone", lambda: not [d for d in s.find(role=pyatspi.ROLE_DIALOG)
                                            if d.name == "Windows RDP Credentials"])
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


def case_sidebar_manage(s):
    import pyatspi
    s.start_desktop()
    s.start_daemon()
    sshd = start_sshd(s, "sshd-manage")
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    # ~/.ssh/config names the sshd fixture with its key.
    ssh_dir = os.path.join(s.env["HOME"], ".ssh")
    os.makedirs(ssh_dir, mode=0o700)
    with open(os.path.join(ssh_dir, "config"), "w") as f:
        f.write(f"Host fixture\n  HostName {sshd['address']}\n  Port {sshd['port']}\n  User {sshd['user']}\n"
                f"  IdentityFile {sshd['key']}\n\nHost *\n  ServerAliveInterval 30\n")
    s.start_quarrin()
    sidebar = s.find_one("the sidebar", name="Sidebar")

    def row(name):
        return s.sidebar_row(sidebar, name)

    def status(text):
        return wait_for(f"the status {text}", lambda: (s.find(name=text, role=pyatspi.ROLE_LABEL) or [None])[0],
                        pause=0.1)

    def hosts():
        return {h["name"]: h for h in gui.call("hosts.list", {})["result"]}

    toast = s.toast

    choose = s.choose_from_menu

    # The empty store explains itself; the header says the daemon is there.
    status("Core Connected")
    s.find_one("the empty state", name="No Hosts Yet")
    s.shot("manage-empty")

    # The footer's import button: the sheet previews ~/.ssh/config, and "Import Hosts" imports it
    # and closes the sheet, the toast naming what came in.
    s.activate()
    s.click(s.find_one("the import button", name="Import ~/.ssh/config", role=pyatspi.ROLE_PUSH_BUTTON))
    s.find_one("the import sheet", name="Import SSH Config", role=pyatspi.ROLE_DIALOG)
    s.find_one("the preview count", name="Detected Hosts (1)")
    s.find_one("the preview card", name="fixture")
    s.shot("manage-import-sheet")
    s.click(s.find_one("Import Hosts", name="Import Hosts", role=pyatspi.ROLE_PUSH_BUTTON))
    toast("Imported 1 host(s) from SSH config: fixture")
    wait_for("the sheet gone", lambda: not s.find(name="Import SSH Config", role=pyatspi.ROLE_DIALOG))
    imported = hosts()["fixture"]
    assert imported["auth_type"] == "key_file" and imported["key_path"] == sshd["key"], imported
    assert not imported["mcp_enabled"], imported

    # The imported host shows and opens a working shell; the header counts the live session.
    s.activate()
    x, y, w, h = s.extents(row("fixture"))
    run("xdotool", "mousemove", "--sync", str(x + w // 3), str(y + h // 2), "click", "--repeat", "2", "--delay", "80",
        "1", env=s.env)
    s.click(s.find_one("Trust and Connect", name="Trust and Connect", role=pyatspi.ROLE_PUSH_BUTTON))
    wait_for("the shell", lambda: "$" in s.terminal_text() or "#" in s.terminal_text())
    s.type("echo managed-$((6*7))")
    wait_for("the remote shell's answer", lambda: "managed-42" in s.terminal_text().split("\n"))
    status("Core Ready · 1 Live")
    s.shot("manage-live")

    # "Copy Address" puts user@host:port on the clipboard.
    choose(row("fixture"), "Copy Address")
    want = f"{sshd['user']}@{sshd['address']}:{sshd['port']}"
    wait_for("the address on the clipboard",
             lambda: run("xclip", "-o", "-selection", "clipboard", env=s.env).stdout == want)
    toast(f"Copied {want}")

    # "Duplicate Host" gives "<name> Copy".
    choose(row("fixture"), "Duplicate Host")
    row("fixture Copy")
    wait_for("the copy in hosts.list", lambda: "fixture Copy" in hosts())

    # "Delete Host" on the copy: confirmed with "Delete", it leaves hosts.list.
    choose(row("fixture Copy"), "Delete Host")
    s.find_one("the confirmation", name="Delete Host?")
    s.click(s.find_one("Delete", name="Delete", role=pyatspi.ROLE_PUSH_BUTTON))
    toast("Deleted host fixture Copy")
    wait_for("the copy gone", lambda: "fixture Copy" not in hosts())


    # "New Folder" from the footer opens the editor with an empty name.
    s.activate()
    s.click(s.find_one("the footer's Folder button", name="New Folder", role=pyatspi.ROLE_PUSH_BUTTON))
    field = s.find_one("the folder editor", name="Folder name", role=pyatspi.ROLE_TEXT)
    assert field.queryText().getText(0, -1) == "", field.queryText().getText(0, -1)
    s.shot("manage-new-folder")
    run("xdotool", "key", "Escape", env=s.env)
    wait_for("the editor gone", lambda: not s.find(name="Folder name", role=pyatspi.ROLE_TEXT))

    # A host with a saved password, made by another client (the window sees it after the retry's
    # bootstrap below).
    lookup = ["secret-tool", "lookup", "service", "dev.quarrin.Quarrin.credential", "account", "vault-ref"]
    run("secret-tool", "store", "--label=vault", "service", "dev.quarrin.Quarrin.credential", "account", "vault-ref",
        env=s.env, input='{"password":"vault-pw"}')
    assert run(*lookup, env=s.env).stdout, "the item was not stored"
    gui.call("hosts.create", dict(name="vault", hostname="127.0.0.1", port=22, username="ops", auth_type="password",
                                  keychain_ref="vault-ref"))

    # The daemon stops: "Core Offline" and the retry button; retry brings it back.
    daemon = next(p for name, p in s.started if name == "quarrin-core")
    daemon.send_signal(signal.SIGTERM)
    daemon.wait(timeout=PATIENCE)
    status("Core Offline")
    s.shot("manage-offline")
    s.click(s.find_one("the retry button", name="Retry Connecting to quarrin-core", role=pyatspi.ROLE_PUSH_BUTTON))
    toast("Connected to quarrin-core")
    status("Core Connected")
    s.shot("manage-retried")

    # "Delete Host" on the password host takes its keyring item too.
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    choose(row("vault"), "Delete Host")
    s.click(s.find_one("Delete", name="Delete", role=pyatspi.ROLE_PUSH_BUTTON))
    toast("Deleted host vault")
    wait_for("the vault gone", lambda: "vault" not in hosts())
    wait_for("its keyring item gone", lambda: not run(*lookup, env=s.env).stdout)
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


CASES = {"sidebar": case_sidebar, "sidebar_manage": case_sidebar_manage}


if __name__ == "__main__":
    gui_test.CASES.update(CASES)
    sys.exit(gui_test.main())

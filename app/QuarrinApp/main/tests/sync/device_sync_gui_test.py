#!/usr/bin/python3
"""Device sync between two Quarrin programs as people use them, on one Xvfb display:

    sync/device_sync_gui_test.py QUARRIN QUARRIN_CORE SSHD_HELPER

Each program has its own home and data folder, its own quarrin-core, and its own session bus with
its own unlocked keyring; both show on the first one's accessibility bus. Both share one local sync
folder, chosen in the settings' Device Sync page through the folder dialog (the folder is the
transport a fresh profile offers, and the only one), with the same sync passphrase typed in twice
(kept in each keyring and nowhere else). A password host saved in A shows in B's sidebar with its
password in B's keyring, and B's summary shows that pass's figures; a rename and a delete in A
follow in B; the page's counts match and it stays where it was scrolled after a pass; a pass with
nothing changed rewrites no envelope. A host saved in A while B is closed reaches B once B starts
again; B's launch schedules no pass of its own, coming back to B's window does. With B's passphrase
changed, nothing of A's envelope is applied on B (its signature is another passphrase's), B's page
says so in a sentence (in English and in Chinese), and B's keyring stays as it was.

Run under `dbus-run-session`. Exit 77 (skipped) when a tool is missing, unless CI=true.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "host_editor"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "settings"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests"))
from gui_support import run, wait_for  # noqa: E402
import gui_test  # noqa: E402
from gui_test import GuiClient  # noqa: E402
from host_editor_gui_test import editor, fill, new_host  # noqa: E402
from settings_gui_test import in_settings, settings_views, tab  # noqa: E402

PASSPHRASE = "correct horse battery staple"
PASSWORD = "pw-travels-7Qe"
OTHER_PASSPHRASE = "a different set of words"
OTHER_PASSWORD = "pw-stays-home-4Kd"
RETURNED = "active again: device sync pass scheduled"
SYNC_SERVICE, SYNC_ACCOUNT = "dev.quarrin.Quarrin.sync", "icloud_e2ee_passphrase"
CREDENTIAL_SERVICE = "dev.quarrin.Quarrin.credential"
ENABLE = "Enable Device Sync (between this device and others)"
E2EE = "Enable Encrypted Credential Sync (E2EE)"
# The sync's lines in detail: every pass is written, repeats too (passes() counts them).
ENGLISH = {"LANG": "C.UTF-8", "LC_ALL": "", "LC_MESSAGES": "", "QUARRIN_LOG": "info,quarrin_app::sync=debug"}


class SecondDesktop(gui_test.Session):
    """Another person's Quarrin on the first session's display: its own home, session bus and
    keyring; its bus names the first session's accessibility bus, so one test reads both windows."""

    def __init__(self, first):
        super().__init__("device-sync-b", first.quarrin, first.core, first.sshd_helper)
        self.first = first

    def start_desktop(self):
        self.env["DISPLAY"] = self.first.env["DISPLAY"]
        out = run("dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                  "org.a11y.Bus.GetAddress", env=self.first.env).stdout
        a11y = re.search(r'string "([^"]+)"', out).group(1)
        rfd, wfd = os.pipe()
        self.spawn("dbus-daemon", ["dbus-daemon", "--session", "--nofork", "--nopidfile", f"--print-address={wfd}"],
                   pass_fds=(wfd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.env)
        os.close(wfd)
        with os.fdopen(rfd) as f:
            self.env["DBUS_SESSION_BUS_ADDRESS"] = f.readline().strip()
        # This bus's accessibility launcher names the first session's accessibility bus.
        helper = self.spawn("a11y bus", ["/usr/bin/python3", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                          "..", "fake_desktop.py"), "--a11y-bus", a11y],
                            stdout=subprocess.PIPE, text=True, env=self.env)
        assert helper.stdout.readline().strip() == "ready", "the accessibility bus name was not taken"
        self.start_keyring()


def keyring(side, service, account):
    return run("secret-tool", "lookup", "service", service, "account", account, env=side.env).stdout


def hosts(side):
    got = GuiClient(os.path.join(side.data_dir, "gui.sock")).call("hosts.list", {})["result"]
    return {h["name"]: h for h in (got.get("hosts", got) if isinstance(got, dict) else got)}


def hosts_if_up(side):
    """As hosts, or nothing while the daemon (started again with B) does not answer yet."""
    try:
        return hosts(side)
    except OSError:
        return {}


def focus(side):
    """Raises this side's window (the two overlap). With a sheet open the window manager gives the
    focus to the sheet, so the focus is checked by its program."""
    pid = str(side.app.pid)
    run("xdotool", "windowactivate", side.wid, env=side.env)
    wait_for("the focus on this side", lambda: run("xdotool", "getactivewindow", "getwindowpid",
                                                   env=side.env).stdout.strip() == pid, pause=0.1)


def window_active(side):
    """Whether this side's main window is the active one, as its program reports it."""
    import pyatspi
    try:
        frames = [side.root.getChildAtIndex(i) for i in range(side.root.childCount)]
        return any(f is not None and f.getRole() == pyatspi.ROLE_FRAME and f.getState().contains(pyatspi.STATE_ACTIVE)
                   for f in frames)
    except Exception:  # noqa: BLE001 - the tree changes while it is read
        return True


def press(side, node):
    focus(side)
    side.click(node)


def reveal(side, node, find=None):
    """Scrolls the settings page with the wheel until the node is inside its visible part. With
    `find`, a node that stops following the page (the page was built again) is found anew."""
    import pyatspi
    sheet = settings_views(side)[0]  # "Settings" or, in Chinese, its own title
    sx, sy, sw, sh = side.extents(sheet)
    top, bottom = sy + 80, sy + sh - 70  # below the tab strip, above the footer
    for _ in range(60):
        try:
            _, y, _, h = side.extents(node)
        except Exception:  # noqa: BLE001 - pyatspi's error for a node that is gone
            if find is None:
                raise
            node = find()
            continue
        if y >= top and y + h <= bottom:
            return node
        # No --sync: xdotool waits seconds for a move when the pointer is already there, and the
        # server takes the move before the click anyway.
        run("xdotool", "mousemove", str(sx + sw // 2), str(sy + sh // 2), "click",
            "5" if y + h > bottom else "4", env=side.env)
        try:
            wait_for("the page scrolled", lambda: side.extents(node)[1] != y, patience=2, pause=0.05)
        except Exception:  # noqa: BLE001 - not moved, or gone
            if find is not None:
                node = find()
    raise AssertionError(f"{node.name} did not scroll into view")


def press_in_settings(side, node, find=None):
    focus(side)
    node = reveal(side, node, find)
    side.click(node)


def press_setting(side, what, name, role):
    """Presses a control of the settings page found by name and role, found anew if the page is
    built again while it scrolls into view."""
    def find():
        return in_settings(side, what, name, role)
    press_in_settings(side, find(), find)


def press_in_settings_nothing(side, find):
    """Scrolls the settings page until the node `find` gives is in view, pressing nothing."""
    focus(side)
    return reveal(side, find(), find)


def keys(side, *names):
    focus(side)
    run("xdotool", "key", *names, env=side.env)


def dialog_named(side, name):
    import pyatspi
    found = [d for d in side.find(role=pyatspi.ROLE_DIALOG) if d.name == name]
    return found[0] if found else None


def choose_folder(side, folder):
    """The folder dialog as a person fills it: the path typed into its name field, then "Select Folder"."""
    import pyatspi
    press_setting(side, "the folder button", "Choose Sync Folder...", pyatspi.ROLE_PUSH_BUTTON)
    dialog = wait_for("the folder dialog", lambda: dialog_named(side, "Choose Local Sync Folder"), pause=0.1)

    def name_field():
        fields = [x for x in gui_test.descendants(dialog, lambda x: x.getRole() == pyatspi.ROLE_TEXT)
                  if x.getState().contains(pyatspi.STATE_SHOWING) and x.getState().contains(pyatspi.STATE_EDITABLE)]
        return fields[-1] if fields else None
    field = wait_for("the dialog's name field", name_field, pause=0.1)
    side.click(field)
    run("xdotool", "key", "ctrl+a", "BackSpace", env=side.env)
    run("xdotool", "type", "--delay", "20", folder, env=side.env)
    wait_for("the typed path", lambda: field.queryText().getText(0, -1) == folder, pause=0.1)
    side.shot(f"{side.case}-folder-dialog")
    # Return takes the typed folder ("Select Folder" is the default button); with the completion
    # list open it may only close the list, and then the button is pressed. The toast (three
    # seconds) is watched for at once: a walk of the tree under load can outlast it.
    done = f"Sync folder set to {os.path.basename(folder)}"
    run("xdotool", "key", "Return", env=side.env)
    try:
        side.toast(done, patience=5)
    except TimeoutError:
        select = wait_for("Select Folder", lambda: gui_test.descendants(
            dialog, lambda x: x.name == "Select Folder" and x.getRole() == pyatspi.ROLE_PUSH_BUTTON), pause=0.1)[0]
        side.click(select)
        side.toast(done)
    wait_for("the folder dialog closed", lambda: dialog_named(side, "Choose Local Sync Folder") is None, pause=0.1)


def again_if_rebuilt(action, tries=5):
    """Runs the action again (finding its nodes anew) when the page was rebuilt under it: the sync
    page builds itself again at every change of the sync state."""
    for attempt in range(tries):
        try:
            return action()
        except Exception as e:  # noqa: BLE001 - pyatspi's error for a node that is gone
            if "No such object" not in str(e) or attempt == tries - 1:
                raise


def type_into(side, name, text):
    import pyatspi

    def find():
        return in_settings(side, f"the field {name}", name, pyatspi.ROLE_PASSWORD_TEXT)
    again_if_rebuilt(lambda: press_in_settings(side, find(), find))
    run("xdotool", "type", "--delay", "20", text, env=side.env)
    wait_for(f"{name} filled", lambda: again_if_rebuilt(lambda: find().queryText().characterCount == len(text)),
             pause=0.1)


def settle_return(side, returned):
    """Waits for the pass a return to the program scheduled (coming back to its window, when it was
    not the active one), so that the page is not rebuilt while it is filled in."""
    log = side.log()
    if log.count(RETURNED) > returned:
        wait_for("the pass of the return", lambda: pass_lines(side, side.log().rindex(RETURNED)), pause=0.2)


def turn_sync_on(side, folder):
    """The Device Sync page: folder, passphrase, credential sync, then the switch."""
    import pyatspi
    keys(side, "ctrl+shift+comma")
    press(side, tab(side, "Device Sync"))
    in_settings(side, "the sync page", "Check Availability", pyatspi.ROLE_PUSH_BUTTON)
    # A fresh profile: the folder is the transport, and no cloud choice is offered.
    line = wait_for("the folder as the transport", lambda: [m for x in side.find(role=pyatspi.ROLE_LABEL)
                                                          for m in [re.fullmatch(r"This device: (.*) · Active "
                                                                                 r"transport: Local Folder", x.name)]
                                                          if m], pause=0.2)[0]
    side.device_name = line.group(1)
    in_settings(side, "the folder's reason", "Choose a local sync folder to enable Local Folder sync.")
    for cloud in ("Cloud Database", "Cloud Drive", "Automatic"):
        assert not side.find(name=cloud, role=pyatspi.ROLE_PUSH_BUTTON), f"a {cloud} button"
    side.shot(f"{side.case}-sync-fresh")
    choose_folder(side, folder)

    assert not keyring(side, SYNC_SERVICE, SYNC_ACCOUNT), "a passphrase was in the keyring before one was set"
    in_settings(side, "the unset badge", "Passphrase Not Set")
    type_into(side, "Enter E2EE passphrase", PASSPHRASE)
    type_into(side, "Confirm passphrase", PASSPHRASE)
    press_setting(side, "Set Passphrase", "Set Passphrase", pyatspi.ROLE_PUSH_BUTTON)
    in_settings(side, "the set badge", "Passphrase Set")
    wait_for("the passphrase in the keyring", lambda: keyring(side, SYNC_SERVICE, SYNC_ACCOUNT) == PASSPHRASE)
    for field in ("Enter E2EE passphrase", "Confirm passphrase"):
        node = in_settings(side, field, field, pyatspi.ROLE_PASSWORD_TEXT)
        assert node.queryText().characterCount == 0, f"{field} kept the passphrase after the save"

    press_setting(side, "the credential switch", E2EE, pyatspi.ROLE_CHECK_BOX)
    side.toast("E2EE credential sync enabled")
    press_setting(side, "the sync switch", ENABLE, pyatspi.ROLE_CHECK_BOX)
    side.toast("Device Sync enabled")
    wait_for("the folder as the transport", lambda: [x for x in side.find(role=pyatspi.ROLE_LABEL)
                                                     if x.name.endswith("Active transport: Local Folder")], pause=0.2)
    wait_for("the first pass", lambda: passes(side) >= 1, pause=0.2)
    side.shot(f"{side.case}-sync-on")


def passes(side):
    return side.log().count("sync pass finished")


def close_settings(side):
    import pyatspi
    keys(side, "Escape")
    wait_for("the settings closed", lambda: not [d for d in side.find(role=pyatspi.ROLE_DIALOG)
                                                 if d.name == "Settings"], pause=0.1)


def sidebar_names(side):
    return {x.name for x in side.sidebar_rows(side.sidebar)}


def credentials(side):
    """Every password of this side's keyring (attributes and secrets), in a stable order."""
    out = run("secret-tool", "search", "--all", "service", CREDENTIAL_SERVICE, env=side.env)
    return sorted(line for line in (out.stdout + out.stderr).splitlines() if " = " in line)


def pass_lines(side, since=0):
    return [line for line in side.log()[since:].splitlines() if "sync pass finished" in line]


def envelopes(folder):
    devices = os.path.join(folder, "Devices")
    if not os.path.isdir(devices):
        return {}
    return {n: os.stat(os.path.join(devices, n)) for n in os.listdir(devices) if n.endswith(".json")}


def case_device_sync(a):
    a.start_desktop()
    b = SecondDesktop(a)
    try:
        both(a, b)
    except Exception:
        traceback.print_exc()
        for log in ("quarrin.log", "quarrin-core.log"):
            path = os.path.join(b.work, log)
            if os.path.exists(path):
                sys.stderr.write(f"---- B's {log} ----\n" + open(path, errors="replace").read()[-6000:])
        raise
    finally:
        b.stop_all()


def both(a, b):
    import pyatspi
    folder = tempfile.mkdtemp(prefix="quarrin-sync-shared.")
    try:
        b.start_desktop()
        for side in (a, b):
            side.start_daemon()
            side.start_quarrin(ENGLISH)
            side.sidebar = side.find_one("the sidebar", name="Sidebar")
            side.find_one("the empty state", name="No Hosts Yet")
        turn_sync_on(a, folder)
        turn_sync_on(b, folder)
        for side in (a, b):
            close_settings(side)
        wait_for("both envelopes", lambda: len(envelopes(folder)) == 2, pause=0.2)
        # The passphrase is in the keyrings alone: not in the settings, the databases or the logs.
        for side in (a, b):
            for root, _, names in os.walk(side.work):
                for name in names:
                    path = os.path.join(root, name)
                    if "keyrings" in path or not os.path.isfile(path):
                        continue
                    with open(path, "rb") as f:
                        assert PASSPHRASE.encode() not in f.read(), f"the passphrase is in {path}"

        # A password host saved in A: its row in B's sidebar, its password in B's keyring.
        new_host(a, "web-a", {"address": "127.0.0.1", "port": "2201", "user": "ops", "password": PASSWORD})
        wait_for("web-a in B's sidebar", lambda: "web-a" in sidebar_names(b), pause=0.2)
        travelled = hosts(b)["web-a"]
        assert travelled["auth_type"] == "password" and travelled["port"] == 2201, travelled
        assert travelled["keychain_ref"] == hosts(a)["web-a"]["keychain_ref"], travelled
        wait_for("the password in B's keyring",
                 lambda: PASSWORD in keyring(b, CREDENTIAL_SERVICE, travelled["keychain_ref"]), pause=0.2)
        for name in os.listdir(os.path.join(folder, "Devices")):
            with open(os.path.join(folder, "Devices", name), "rb") as f:
                assert PASSWORD.encode() not in f.read(), f"the password is readable in {name}"
        b.shot("device-sync-b-received")

        # B's page counts what it holds and what the pass that merged brought: no later pass of its
        # own (its push is no change) puts zeros in their place.
        keys(b, "ctrl+shift+comma")
        press(b, tab(b, "Device Sync"))
        in_settings(b, "B's host count", "1 local · mcpEnabled stays device-local")
        in_settings(b, "B's peer count", "Peer Devices: 1")
        breakdown = wait_for("B's summary", lambda: [x.name for x in b.find(role=pyatspi.ROLE_LABEL)
                                                     if x.name.startswith("Breakdown: ")], pause=0.2)[0]
        assert " · 1 hosts · " in breakdown, breakdown
        # A pass that ends meanwhile rebuilds the page, so the label is waited for, not read once.
        merged = wait_for("B's merged items", lambda: [x.name for x in b.find(role=pyatspi.ROLE_LABEL)
                                                       if x.name.startswith("Items Merged: ")], pause=0.2)
        assert merged[0] != "Items Merged: 0", merged
        b.shot("device-sync-b-page")

        # A pass rebuilds the page; it stays where it was scrolled.
        def passphrase_heading():
            return in_settings(b, "the passphrase heading", "Update Sync Passphrase")
        heading = press_in_settings_nothing(b, passphrase_heading)
        before_y = b.extents(heading)[1]
        counted = passes(b)
        press(b, in_settings(b, "Sync Now", "Sync Now", pyatspi.ROLE_PUSH_BUTTON))
        wait_for("B's pass", lambda: passes(b) > counted, pause=0.2)
        wait_for("the page built again", lambda: again_if_rebuilt(lambda: b.extents(passphrase_heading())[1]) == before_y,
                 patience=10, pause=0.2)
        b.shot("device-sync-b-page-scrolled")
        close_settings(b)

        # A rename in A follows.
        a.choose_from_menu(a.sidebar_row(a.sidebar, "web-a"), "Edit Host...")
        wait_for("the editor", lambda: editor(a), pause=0.1)
        fill(a, "Display Name", "web-renamed")
        run("xdotool", "key", "Return", env=a.env)
        wait_for("the editor closed", lambda: editor(a) is None)
        wait_for("the rename in B", lambda: "web-renamed" in sidebar_names(b) and "web-a" not in sidebar_names(b),
                 pause=0.2)

        # A delete in A follows; B writes its tombstone in the same pass.
        counted_b = passes(b)
        a.choose_from_menu(a.sidebar_row(a.sidebar, "web-renamed"), "Delete Host")
        a.find_one("the confirmation", name="Delete Host?")
        press(a, a.find_one("Delete", name="Delete", role=pyatspi.ROLE_PUSH_BUTTON))
        a.toast("Deleted host web-renamed")
        wait_for("the delete in B", lambda: "web-renamed" not in hosts(b), pause=0.2)
        wait_for("B's row gone", lambda: "web-renamed" not in sidebar_names(b), pause=0.2)
        b.find_one("B's empty state", name="No Hosts Yet")
        wait_for("B's pass ended", lambda: passes(b) > counted_b, pause=0.2)
        b.shot("device-sync-b-deleted")

        # "Sync Now" with nothing changed: a pass, and neither envelope rewritten.
        before = {n: (st.st_ino, st.st_mtime_ns) for n, st in envelopes(folder).items()}
        keys(a, "ctrl+shift+comma")
        press(a, tab(a, "Device Sync"))
        in_settings(a, "A's host count", "0 local · mcpEnabled stays device-local")
        counted = passes(a)
        press(a, in_settings(a, "Sync Now", "Sync Now", pyatspi.ROLE_PUSH_BUTTON))
        wait_for("A's pass", lambda: passes(a) > counted, pause=0.2)
        last = [line for line in a.log().splitlines() if "sync pass finished" in line][-1]
        assert last.endswith("envelope unchanged"), last
        after = {n: (st.st_ino, st.st_mtime_ns) for n, st in envelopes(folder).items()}
        assert before == after, (before, after)
        a.shot("device-sync-a-page")
        close_settings(a)

        # B closed: a host saved in A meanwhile reaches B once B has started again.
        keys(b, "ctrl+shift+q")
        b.wait_quarrin_exit()
        new_host(a, "db-late", {"address": "127.0.0.1", "port": "2202", "user": "ops", "password": PASSWORD})

        def in_folder(text):
            return any(text.encode() in open(os.path.join(folder, "Devices", n), "rb").read() for n in envelopes(folder))
        wait_for("db-late in A's envelope", lambda: in_folder("db-late"), pause=0.2)
        mark = len(b.log())
        b.start_quarrin(ENGLISH)
        b.sidebar = b.find_one("the sidebar", name="Sidebar")
        wait_for("db-late in B's daemon", lambda: "db-late" in hosts_if_up(b), pause=0.2)
        late = hosts(b)["db-late"]
        wait_for("db-late's password in B's keyring",
                 lambda: PASSWORD in keyring(b, CREDENTIAL_SERVICE, late["keychain_ref"]), pause=0.2)
        wait_for("db-late in B's sidebar", lambda: "db-late" in sidebar_names(b), pause=0.2)
        # The activation that came with the launch is no return to the program: no pass for it.
        focus(b)
        wait_for("B's start-up pass", lambda: pass_lines(b, mark), pause=0.2)
        assert RETURNED not in b.log()[mark:], "B's launch scheduled a pass of its own"
        focus(a)
        # The program learns it lost the focus a moment later (the focus may come straight back).
        wait_for("B inactive", lambda: not window_active(b), pause=0.1)
        focus(b)
        wait_for("the pass for B's return", lambda: RETURNED in b.log()[mark:], pause=0.2)
        returned_at = b.log().index(RETURNED, mark)
        wait_for("that pass ran", lambda: pass_lines(b, returned_at), pause=0.2)
        b.shot("device-sync-b-restarted")

        # B's passphrase changed: A's next envelope is signed with another passphrase, so nothing of
        # it is applied on B, B's page says why and what to do, and B's keyring stays as it was.
        returned = b.log().count(RETURNED)
        keys(b, "ctrl+shift+comma")
        press(b, tab(b, "Device Sync"))
        settle_return(b, returned)
        in_settings(b, "B's set badge", "Passphrase Set")
        type_into(b, "Enter E2EE passphrase", OTHER_PASSPHRASE)
        type_into(b, "Confirm passphrase", OTHER_PASSPHRASE)
        def update_button():
            return in_settings(b, "Update Passphrase", "Update Passphrase", pyatspi.ROLE_PUSH_BUTTON)
        again_if_rebuilt(lambda: press_in_settings(b, update_button(), update_button))
        wait_for("B's new passphrase in its keyring",
                 lambda: keyring(b, SYNC_SERVICE, SYNC_ACCOUNT) == OTHER_PASSPHRASE, pause=0.2)
        kept = credentials(b)
        assert any(PASSWORD in line for line in kept), kept
        mark = len(b.log())
        new_host(a, "api-c", {"address": "127.0.0.1", "port": "2203", "user": "ops", "password": OTHER_PASSWORD})
        ref = hosts(a)["api-c"]["keychain_ref"]

        def refused():
            counts = [int(m.group(1)) for line in pass_lines(b, mark)
                      for m in [re.search(r"(\d+) envelopes refused", line)] if m]
            return counts and counts[-1] >= 1
        wait_for("B's pass refusing A's envelope", refused, pause=0.2)
        notice = (f"\u201c{a.device_name}\u201d uses another sync passphrase (or its envelope was changed since it "
                  "was written): nothing from it was applied. Set the same passphrase on both devices.")
        in_settings(b, "the sentence on B's page", notice)
        assert "api-c" not in hosts(b), "a host of an envelope signed with another passphrase was applied"
        assert not keyring(b, CREDENTIAL_SERVICE, ref), "a password sealed under another passphrase was stored"
        assert credentials(b) == kept, "B's keyring changed"
        press_in_settings_nothing(b, lambda: in_settings(b, "the sentence", notice))
        b.shot("device-sync-b-passphrase-differs")

        # The same page in Chinese.
        press(b, tab(b, "General"))
        press(b, in_settings(b, "the Chinese card", "简体中文", pyatspi.ROLE_PUSH_BUTTON))
        b.toast("界面语言已切换为简体中文")
        press(b, tab(b, "设备同步"))
        notice_zh = (f"\u201c{a.device_name}\u201d 使用了不同的同步口令（或其信封在写入后被改动）：未应用其中任何内容。"
                     "请在两台设备上设置相同的口令。")
        press_in_settings_nothing(b, lambda: in_settings(b, "the Chinese sentence", notice_zh))
        b.shot("device-sync-b-passphrase-differs-zh")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    gui_test.need(("secret-tool", "dbus-daemon", "convert", "tesseract"))
    return gui_test.run_case("device-sync", case_device_sync, *map(os.path.abspath, sys.argv[1:4]))


if __name__ == "__main__":
    sys.exit(main())

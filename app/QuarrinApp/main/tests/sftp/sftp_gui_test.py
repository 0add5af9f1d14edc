#!/usr/bin/python3
"""The file panel of an SSH tab as a person uses it, under Xvfb with openbox, a real quarrin-core
and the sshd fixture (internal-sftp):

    sftp/sftp_gui_test.py QUARRIN QUARRIN_CORE SSHD_HELPER [conflicts | conflicts_zh | million | million_zh |
                                                            split | split_zh | slow]

A double click on the saved host opens its tab; Ctrl+Shift+S shows the panel on the remote home,
directories first; a double click opens this run's folder and a crumb goes back up; the shell's
reported directory (OSC 7) moves the panel while "CWD" is on and not while it is off; "Parent
Directory (..)" and a path typed into the path field load those directories; "New Remote Folder"
makes a folder the server has, "Permissions (chmod)..." with 0750 changes its mode, chmod of a
root-owned file shows the server's refusal, and "Delete" asks "Delete Remote Item?" before it
removes a folder with its contents, the footer counting what went; "Copy Remote Path" puts the path on the clipboard; a file
chosen in the upload dialog reaches the server with its SHA-256, and the row's hover download
button brings it back through the save dialog, the footer showing both transfers "Done"; the hover
edit button opens the file in the remote editor, which shows "MODIFIED" after a change and saves
with Ctrl+S, the old text kept in a .quarrin.bak copy; Ctrl+Shift+S closes the panel.

With "conflicts" (in Chinese with "conflicts_zh"), changes another writer makes on the server: the
remote editor's save after the file was changed under it writes nothing and asks (the question
shown, "Save Elsewhere..." with its name, then "Overwrite"), and an upload of a name the folder
holds asks "Replace", "Keep Both" or "Skip" ("Keep Both" puts it beside as "name (1)", "Replace"
replaces it).

With "million" (in Chinese with "million_zh"), a server whose folders hold a million names each:
the panel shows a window of the listing that moves as the person scrolls, both ways, its line
saying which names it shows, and neither program's memory grows by more than a window's worth.

With "slow", a server that gives 100 names a second: a folder of 6,000 names (QUARRIN_SLOW_NAMES)
shows its first names within seconds and the rest page by page as they come, no call timing out,
until every name is listed.

With "split" (in Chinese with "split_zh"), a tab split into panes on two sshd hosts: the panel
follows the focused pane's host and names it, keeps each host's folder, uploads to the focused
host; the remote editor takes the keyboard; with the daemon gone the panel says it cannot list.

Run under `dbus-run-session`. Exit 77 (skipped) when a tool is missing, unless CI=true.
"""
import glob
import hashlib
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests"))
from gui_support import run, wait_for  # noqa: E402
import gui_test  # noqa: E402
from gui_test import GuiClient, start_sshd  # noqa: E402


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Panel:
    """The file panel as the accessibility tree and the screen show it."""

    def __init__(self, s, list_name="Remote Files"):
        self.s = s
        self.list_name = list_name

    def list(self):
        import pyatspi
        found = self.s.find(name=self.list_name, role=pyatspi.ROLE_LIST)
        return found[0] if found else None

    def rows(self):
        import pyatspi
        lst = self.list()
        if lst is None:
            return []
        try:
            return [x for x in pyatspi.findAllDescendants(lst, lambda a: a.getRole() == pyatspi.ROLE_LIST_ITEM)
                    if x.getState().contains(pyatspi.STATE_SHOWING)]
        except Exception:  # noqa: BLE001 - the tree changes while it is walked
            return []

    def names(self):
        return [r.name for r in self.rows()]

    def row(self, name):
        return wait_for(f"the row {name}", lambda: next((r for r in self.rows() if r.name == name), None), pause=0.1)

    def crumbs(self):
        """The crumb buttons, left to right: the buttons in the row just above the list."""
        import pyatspi
        lst = self.list()
        if lst is None:
            return []
        lx, ly, _, _ = self.s.extents(lst)
        found = []
        for x in self.s.find(role=pyatspi.ROLE_PUSH_BUTTON):
            bx, by, _, bh = self.s.extents(x)
            if bx >= lx - 5 and ly - 45 <= by and by + bh <= ly + 2 and x.name != "Edit Remote Path":
                found.append((bx, x))
        return [x for _, x in sorted(found, key=lambda f: f[0])]

    def shows(self, *names):
        return wait_for(f"the rows {names}", lambda: all(n in self.names() for n in names), pause=0.2)

    def double_click(self, node):
        self.s.double_click(node)

    def quick_action(self, row_name, which):
        """Hovers the row, then clicks its quick-action button (0: edit, 1: download), which sits at
        the row's right edge: 18 px buttons 8 px apart, 10 px in from the edge."""
        x, y, w, h = self.s.extents(self.row(row_name))
        run("xdotool", "mousemove", "--sync", str(x + w // 3), str(y + h // 2), env=self.s.env)
        cx = x + w - 10 - 9 - (0 if which == 1 else 26)
        run("xdotool", "mousemove", "--sync", str(cx), str(y + h // 2), env=self.s.env)
        self.s.shot(f"sftp-hover-{'edit' if which == 0 else 'download'}")
        run("xdotool", "click", "1", env=self.s.env)


def dialog(s, prefix):
    """The shown dialog (or message box) whose title starts with `prefix`: a window of its own,
    so one of the application's children (a walk of the whole tree can outlast a toast)."""
    import pyatspi
    try:
        windows = [s.root.getChildAtIndex(i) for i in range(s.root.childCount)]
        return next((d for d in windows if d is not None and d.getRole() in (pyatspi.ROLE_DIALOG, pyatspi.ROLE_ALERT)
                     and d.name.startswith(prefix) and d.getState().contains(pyatspi.STATE_SHOWING)), None)
    except Exception:  # noqa: BLE001 - a window closing while it is read
        return None


def inside(node, role, name=None):
    """The shown descendants of `node` with that role (and name)."""
    import pyatspi
    try:
        return [x for x in pyatspi.findAllDescendants(node, lambda a: a.getRole() == role and (
            name is None or a.name == name)) if x.getState().contains(pyatspi.STATE_SHOWING)]
    except Exception:  # noqa: BLE001 - the tree changes while it is walked
        return []


def answer_file_dialog(s, prefix, path):
    """Types a path into the open or save dialog whose title starts with `prefix`, then Return."""
    import pyatspi
    found = wait_for(f"the dialog {prefix}", lambda: dialog(s, prefix), pause=0.1)
    # Its file-name field, clicked; the keys then go to the dialog, not to the main window.
    def name_field():
        return next(iter(gui_test.descendants(found, lambda a: a.getRole() == pyatspi.ROLE_TEXT and a.getState().contains(
            pyatspi.STATE_SHOWING) and (a.name or "").startswith(("File name", "文件名")))), None)
    field = wait_for("the file-name field", name_field, pause=0.1)
    s.click(field)
    run("xdotool", "key", "ctrl+a", "BackSpace", env=s.env)
    run("xdotool", "type", "--delay", "30", path, env=s.env)
    s.shot(f"sftp-dialog-{prefix.split()[0].lower()}")
    run("xdotool", "key", "Return", env=s.env)
    wait_for(f"the dialog {prefix} gone", lambda: dialog(s, prefix) is None, pause=0.1)


def case_sftp(s):
    import pyatspi
    s.start_desktop()
    s.start_daemon()
    sshd = start_sshd(s, "sshd-sftp")
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    gui.call("hosts.create", dict(name="box", hostname=sshd["address"], port=int(sshd["port"]), username=sshd["user"],
                                  auth_type="key_file", key_path=sshd["key"]))
    s.start_quarrin()
    wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())
    sidebar = s.find_one("the sidebar", name="Sidebar")

    def host_row():
        return next((x for x in s.sidebar_rows(sidebar) if x.name == "box"), None)

    toast = s.toast

    panel = Panel(s)

    ran = [0]

    def shell(command):
        """Types into the terminal (clicked first: the panel may have the focus) and waits until
        the shell ran it, so that a wait for the panel after it is a wait for the panel alone."""
        ran[0] += 1
        mark = 700 + ran[0]
        s.activate()
        s.click(s.terminal())
        s.type(f"{command}; echo ran-$(({mark}-0))")
        wait_for(f"the shell running {command!r}",
                 lambda: f"ran-{mark}" in s.terminal_text().split("\n"), pause=0.1)

    s.activate()
    panel.double_click(wait_for("the host row", host_row, pause=0.1))
    wait_for("the host-key sheet", lambda: dialog(s, "Unknown Server Key"), pause=0.1)
    s.click(s.find_one("Trust and Connect", name="Trust and Connect", role=pyatspi.ROLE_PUSH_BUTTON))
    wait_for("the shell", lambda: "$" in s.terminal_text() or "#" in s.terminal_text())

    # This run's folder in the shared test account's home: a subfolder and a text file.
    work = f"qgui-sftp-{os.getpid()}"
    # (a folder a failed run left is removed first; one whose run is still going, in another suite
    # on this machine, is that run's own)
    shell(f"cd ~ && for d in qgui-sftp-*; do [ -d /proc/${{d#qgui-sftp-}} ] || rm -rf \"$d\"; done"
          f" && mkdir {work} && cd {work} && mkdir alpha"
          " && printf 'hello\\n' > notes.txt && echo H=$HOME=")
    line = wait_for("the remote home", lambda: next((x for x in s.terminal_text().split("\n")
                                                     if x.startswith("H=/")), None))
    home = line.split("=")[1]
    remote = f"{home}/{work}"

    # Ctrl+Shift+S: the panel on the home directory, directories first.
    s.keys("ctrl+shift+s")
    panel.shows(work)
    kinds = [(r.description or "?")[0] for r in panel.rows()]
    print("home rows:", list(zip(panel.names(), kinds))[:12])
    assert "d" in kinds and kinds == sorted(kinds, key=lambda k: k != "d"), kinds
    s.shot("sftp-panel-home")

    # A double click opens the folder; its crumb shows; the home's crumb goes back.
    panel.double_click(panel.row(work))
    panel.shows("alpha", "notes.txt")
    assert panel.names()[0] == "alpha", panel.names()
    crumbs = wait_for("the folder's crumb", lambda: [c for c in panel.crumbs()][-2:] if any(
        c.name == work for c in panel.crumbs()) else None, pause=0.1)
    print("crumbs:", [(c.name, c.description) for c in panel.crumbs()])
    s.click(crumbs[0])
    panel.shows(work)
    assert "notes.txt" not in panel.names()

    # The shell reports its directory (OSC 7): the panel follows while "CWD" is on.
    shell(": > alpha/inside.txt; printf '\\033]7;file://localhost%s/alpha\\007' \"$PWD\"")
    panel.shows("inside.txt")
    shell("printf '\\033]7;file://localhost%s\\007' \"$PWD\"")
    panel.shows("alpha", "notes.txt")

    # "CWD" off: a report moves nothing. Ticked again, the panel goes where the shell last said.
    def follow_switch():
        return s.find_one("the CWD switch", name="CWD", role=pyatspi.ROLE_CHECK_BOX)

    def following():
        return follow_switch().getState().contains(pyatspi.STATE_CHECKED)
    assert following()
    s.click(follow_switch())
    wait_for("following off", lambda: not following(), pause=0.1)
    shell("printf '\\033]7;file://localhost%s/alpha\\007' \"$PWD\"; echo reported-$((6*7))")
    wait_for("the report printed", lambda: "reported-42" in s.terminal_text().split("\n"))
    time.sleep(1.0)  # well past the quiet period a followed report waits
    assert "notes.txt" in panel.names() and "inside.txt" not in panel.names(), panel.names()
    s.click(follow_switch())
    panel.shows("inside.txt")

    # "Parent Directory (..)" goes up; a path typed into the path field and Return goes there.
    def parent_directory():
        s.click(s.find_one("the Parent Directory button", name="Parent Directory (..)",
                           role=pyatspi.ROLE_PUSH_BUTTON))
    parent_directory()
    panel.shows("alpha", "notes.txt")
    s.click(s.find_one("the Edit Remote Path button", name="Edit Remote Path", role=pyatspi.ROLE_PUSH_BUTTON))
    path_field = wait_for("the path field", lambda: next(
        (x for x in s.find(role=pyatspi.ROLE_TEXT) if (x.queryText().getText(0, -1) or "") == remote), None), pause=0.1)
    s.click(path_field)
    run("xdotool", "key", "ctrl+a", "BackSpace", env=s.env)
    run("xdotool", "type", "--delay", "30", f"{remote}/alpha", env=s.env)
    s.shot("sftp-path-field")
    run("xdotool", "key", "Return", env=s.env)
    panel.shows("inside.txt")
    assert "notes.txt" not in panel.names(), panel.names()
    parent_directory()
    panel.shows("alpha", "notes.txt")

    # "New Remote Folder": the sheet, a name, Return; the server has the folder.
    sessions = gui.call("sessions.list", {})["result"]
    sessions = sessions.get("sessions", sessions) if isinstance(sessions, dict) else sessions
    session_id = next(x["session_id"] for x in sessions if x.get("state") == "connected")

    def stat(path):
        return gui.call("sftp.stat", {"session_id": session_id, "path": path})

    s.click(s.find_one("the New Remote Folder button", name="New Remote Folder", role=pyatspi.ROLE_PUSH_BUTTON))
    wait_for("the new-folder sheet", lambda: dialog(s, "New Remote Folder"), pause=0.1)
    run("xdotool", "type", "--delay", "30", "made", env=s.env)
    run("xdotool", "key", "Return", env=s.env)
    toast("Created directory made")
    panel.shows("made")
    made = stat(f"{remote}/made")
    assert made.get("result", {}).get("is_dir"), made

    # "Permissions (chmod)..." from the row's menu: the sheet, 0750, Return; the server's mode.
    def chmod(row_name, mode):
        s.choose_from_menu(panel.row(row_name), "Permissions")
        sheet = wait_for("the chmod sheet", lambda: dialog(s, "Change Permissions (chmod)"), pause=0.1)
        field = wait_for("the mode field", lambda: next(iter(inside(sheet, pyatspi.ROLE_TEXT)), None), pause=0.1)
        s.click(field)
        run("xdotool", "key", "ctrl+a", "BackSpace", env=s.env)
        run("xdotool", "type", "--delay", "30", mode, env=s.env)
        s.shot(f"sftp-chmod-{row_name.split('.')[0]}")
        run("xdotool", "key", "Return", env=s.env)
        wait_for("the chmod sheet gone", lambda: dialog(s, "Change Permissions (chmod)") is None, pause=0.1)
    chmod("made", "0750")
    toast("Updated permissions on made")
    made = stat(f"{remote}/made")["result"]
    assert made["permissions"] & 0o7777 == 0o750, oct(made["permissions"])
    wait_for("the row's new mode", lambda: (panel.row("made").description or "").startswith("drwxr-x---"), pause=0.2)

    # A file the account does not own: the server refuses, and the panel says so.
    locked = os.path.join(remote, "locked.txt")
    with open(locked, "w") as f:  # this test runs as root on the sshd's machine
        f.write("root's\n")
    os.chmod(locked, 0o644)
    assert os.stat(locked).st_uid != os.stat(remote).st_uid, "the file must belong to someone else"
    s.click(s.find_one("the Refresh button", name="Refresh", role=pyatspi.ROLE_PUSH_BUTTON))
    panel.shows("locked.txt")
    chmod("locked.txt", "0600")
    refused = toast("chmod failed: ", prefix=True)
    print("refused:", refused.name)
    assert os.stat(locked).st_mode & 0o7777 == 0o644

    # "Copy Remote Path": the clipboard holds the row's path.
    s.choose_from_menu(panel.row("notes.txt"), "Copy Remote Path")
    toast(f"Copied {remote}/notes.txt")
    copied = run("xclip", "-selection", "clipboard", "-o", env=s.env).stdout
    assert copied == f"{remote}/notes.txt", copied

    # "Delete" on a folder with a file in it: the question names it; the answer removes both.
    s.choose_from_menu(panel.row("alpha"), "Delete")
    question = wait_for("the delete question", lambda: dialog(s, "Delete Remote Item?"), pause=0.1)
    wait_for("the question's text", lambda: inside(
        question, pyatspi.ROLE_LABEL, f'Permanently delete "{remote}/alpha" and its contents?'), pause=0.1)
    s.shot("sftp-delete-question")
    assert "result" in stat(f"{remote}/alpha"), "nothing is removed before the answer"
    s.click(wait_for("the Delete button", lambda: next(iter(inside(question, pyatspi.ROLE_PUSH_BUTTON, "Delete")),
                                                        None), pause=0.1))
    toast("Deleted alpha")
    # The footer keeps the delete's count: the folder and its file.
    wait_for("the delete's record", lambda: s.find(name="Done: 2 removed", role=pyatspi.ROLE_LABEL), pause=0.1)
    wait_for("the row gone", lambda: "alpha" not in panel.names(), pause=0.2)
    gone = stat(f"{remote}/alpha")
    assert "error" in gone and not os.path.exists(os.path.join(remote, "alpha")), gone

    # Upload through the dialog: the server's copy has the same SHA-256.
    local = os.path.join(s.work, "up.bin")
    with open(local, "wb") as f:
        f.write(os.urandom(300_000))
    s.click(s.find_one("the Upload button", name="Upload File(s)", role=pyatspi.ROLE_PUSH_BUTTON))
    answer_file_dialog(s, "Upload Files to", local)
    toast("Uploaded up.bin")
    panel.shows("up.bin")
    shell("sha256sum up.bin | sed 's/^/SUM=/'")
    line = wait_for("the remote checksum", lambda: next((x for x in s.terminal_text().split("\n")
                                                         if x.startswith("SUM=")), None))
    assert line.split()[0] == "SUM=" + sha256(local), (line, sha256(local))

    # Download by the row's hover button and the save dialog: the same bytes come back; the
    # footer shows both transfers done, beside the delete.
    back = os.path.join(s.work, "back.bin")
    panel.quick_action("up.bin", 1)
    answer_file_dialog(s, "Download up.bin", back)
    toast("Downloaded up.bin")
    assert sha256(back) == sha256(local), "the downloaded copy differs"
    wait_for("the footer's two transfers", lambda: s.find(name="Transfers (3)", role=pyatspi.ROLE_LABEL), pause=0.1)
    wait_for("both done", lambda: len(s.find(name="Done", role=pyatspi.ROLE_LABEL)) == 2, pause=0.1)
    s.shot("sftp-panel-footer")

    # The hover edit button opens the remote editor on the file.
    panel.quick_action("notes.txt", 0)
    editor = wait_for("the remote editor", lambda: dialog(s, "notes.txt"), pause=0.1)
    wait_for("the file's text", lambda: any((x.queryText().getText(0, -1) or "").startswith("hello")
                                            for x in pyatspi.findAllDescendants(editor, lambda a: a.getRole() in (
                                                pyatspi.ROLE_TEXT, pyatspi.ROLE_PARAGRAPH, pyatspi.ROLE_ENTRY))),
             pause=0.2)
    s.shot("sftp-editor")
    assert not s.find(name="MODIFIED", role=pyatspi.ROLE_LABEL), "modified before any change"
    text = wait_for("the editor's text field", lambda: next(iter(
        inside(editor, pyatspi.ROLE_TEXT) + inside(editor, pyatspi.ROLE_PARAGRAPH)), None), pause=0.1)
    s.click(text)
    run("xdotool", "key", "ctrl+End", env=s.env)
    run("xdotool", "type", "--delay", "30", "world", env=s.env)
    s.find_one("the MODIFIED badge", name="MODIFIED", role=pyatspi.ROLE_LABEL)
    s.shot("sftp-editor-modified")
    # Ctrl+S: "Save Atomically" with the backup box ticked; the sheet closes.
    run("xdotool", "key", "ctrl+s", env=s.env)
    saved = toast("Saved notes.txt (11B · backup: notes.txt.quarrin.bak.", prefix=True)
    print("saved:", saved.name)
    wait_for("the editor closed", lambda: dialog(s, "notes.txt") is None, pause=0.1)
    with open(os.path.join(remote, "notes.txt")) as f:
        assert f.read() == "hello\nworld"
    backups = glob.glob(os.path.join(remote, "notes.txt.quarrin.bak.*"))
    assert len(backups) == 1 and open(backups[0]).read() == "hello\n", backups
    panel.shows(os.path.basename(backups[0]))

    # Ctrl+Shift+S again: the panel goes; this run's folder is removed.
    s.keys("ctrl+shift+s")
    wait_for("the panel gone", lambda: panel.list() is None, pause=0.1)
    shell(f"cd ~ && rm -rf {work} && echo removed-$((6*7))")
    wait_for("the folder removed", lambda: "removed-42" in s.terminal_text().split("\n"))
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


ENGLISH = {"LANG": "C.UTF-8", "LC_ALL": "", "LC_MESSAGES": ""}
CHINESE = {"LANG": "zh_CN.UTF-8", "LC_ALL": "zh_CN.UTF-8"}


def open_host(s, name, zh):
    """A double click on the saved host's row opens its tab; its server's key is trusted, and the
    shell's prompt comes."""
    import pyatspi

    def t(english, chinese):
        return chinese if zh else english
    sidebar = s.find_one("the sidebar", name=t("Sidebar", "侧边栏"))
    s.activate()
    s.double_click(wait_for("the host row", lambda: next((x for x in s.sidebar_rows(sidebar) if x.name == name),
                                                          None), pause=0.1))
    wait_for("the host-key sheet", lambda: dialog(s, t("Unknown Server Key", "未知的服务器密钥")), pause=0.1)
    s.click(s.find_one("Trust and Connect", name=t("Trust and Connect", "信任并连接"), role=pyatspi.ROLE_PUSH_BUTTON))
    wait_for("the shell", lambda: "$" in s.terminal_text() or "#" in s.terminal_text())


def case_conflicts(s, zh=False):
    """Another writer changes the server's files under the editor and the upload: nothing of theirs
    is replaced unasked, and each answer does what it says."""
    import pyatspi

    def t(english, chinese):
        return chinese if zh else english

    suffix = "-zh" if zh else ""
    s.start_desktop()
    s.start_daemon()
    sshd = start_sshd(s, "sshd-sftp")
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    gui.call("hosts.create", dict(name="box", hostname=sshd["address"], port=int(sshd["port"]), username=sshd["user"],
                                  auth_type="key_file", key_path=sshd["key"]))
    s.start_quarrin(CHINESE if zh else ENGLISH)
    wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())
    panel = Panel(s, t("Remote Files", "远程文件"))
    open_host(s, "box", zh)
    work = f"qgui-conflicts-{os.getpid()}"
    s.click(s.terminal())
    s.type(f"cd ~ && for d in qgui-conflicts-*; do [ -d /proc/${{d#qgui-conflicts-}} ] || rm -rf \"$d\"; done"
           f" && mkdir {work} && cd {work} && printf 'as opened\\n' > notes.txt && echo H=$HOME=")
    line = wait_for("the remote home", lambda: next((x for x in s.terminal_text().split("\n") if x.startswith("H=/")),
                                                    None))
    remote = f"{line.split('=')[1]}/{work}"
    notes = os.path.join(remote, "notes.txt")

    def on_server(name):
        with open(os.path.join(remote, name)) as f:
            return f.read()

    s.keys("ctrl+shift+s")
    panel.shows(work)
    panel.double_click(panel.row(work))
    panel.shows("notes.txt")

    # The editor opened, the text changed; meanwhile another writer changes the file on the server.
    panel.quick_action("notes.txt", 0)
    editor = wait_for("the remote editor", lambda: dialog(s, "notes.txt"), pause=0.1)
    text = wait_for("the editor's text field", lambda: next(iter(
        inside(editor, pyatspi.ROLE_TEXT) + inside(editor, pyatspi.ROLE_PARAGRAPH)), None), pause=0.1)
    wait_for("the file's text", lambda: (text.queryText().getText(0, -1) or "").startswith("as opened"), pause=0.1)
    s.click(text)
    run("xdotool", "key", "ctrl+End", env=s.env)
    run("xdotool", "type", "--delay", "30", "mine", env=s.env)
    with open(notes, "w") as f:
        f.write("their change\n")
    run("xdotool", "key", "ctrl+s", env=s.env)
    question = t("\u201Cnotes.txt\u201D changed on the server after it was opened.",
                 "\u201Cnotes.txt\u201D在打开后已在服务器上被修改。")
    wait_for("the editor's question", lambda: [x for x in inside(editor, pyatspi.ROLE_LABEL)
                                               if (x.name or "").startswith(question)], pause=0.1)
    assert on_server("notes.txt") == "their change\n", "nothing is written before the answer"
    assert dialog(s, "notes.txt"), "the editor stays open"
    s.shot(f"sftp-editor-conflict{suffix}")
    s.click(s.find_one("Save Elsewhere", name=t("Save Elsewhere…", "另存为…"), role=pyatspi.ROLE_PUSH_BUTTON))
    field = wait_for("the other name's field", lambda: next(iter(inside(editor, pyatspi.ROLE_TEXT, t("Save as", "另存为"))),
                                                            None), pause=0.1)
    assert field.queryText().getText(0, -1) == f"{remote}/notes (1).txt", field.queryText().getText(0, -1)
    s.shot(f"sftp-editor-conflict-elsewhere{suffix}")
    s.click(s.find_one("Overwrite", name=t("Overwrite", "覆盖"), role=pyatspi.ROLE_PUSH_BUTTON))
    s.toast(t("Saved notes.txt (", "已保存 notes.txt ("), prefix=True)
    wait_for("the editor closed", lambda: dialog(s, "notes.txt") is None, pause=0.1)
    assert on_server("notes.txt") == "as opened\nmine", on_server("notes.txt")

    # An upload of a name the folder holds asks; "Keep Both" puts it beside, "Replace" replaces.
    local = os.path.join(s.work, "notes.txt")
    with open(local, "w") as f:
        f.write("uploaded\n")
    title = t("File Already There", "文件已存在")
    for answer, kept in ((t("Keep Both", "保留两者"), True), (t("Replace", "替换"), False)):
        s.click(s.find_one("the Upload button", name=t("Upload File(s)", "上传文件"), role=pyatspi.ROLE_PUSH_BUTTON))
        answer_file_dialog(s, t("Upload Files to", "上传文件到"), local)
        asked = wait_for("the upload's question", lambda: dialog(s, title), pause=0.1)
        wanted = t("\u201Cnotes.txt\u201D is already in ", "中已有\u201Cnotes.txt\u201D")
        assert any(wanted in (x.name or "") for x in inside(asked, pyatspi.ROLE_LABEL)), \
            [x.name for x in inside(asked, pyatspi.ROLE_LABEL)]
        assert on_server("notes.txt") == "as opened\nmine", "nothing replaced before the answer"
        s.shot(f"sftp-upload-question{suffix}" + ("" if kept else "-replace"))
        s.click(next(iter(inside(asked, pyatspi.ROLE_PUSH_BUTTON, answer))))
        if kept:
            s.toast(t("Uploaded notes.txt as notes (1).txt", "已上传 notes.txt，另存为 notes (1).txt"))
            panel.shows("notes (1).txt")
            assert on_server("notes (1).txt") == "uploaded\n" and on_server("notes.txt") == "as opened\nmine"
        else:
            s.toast(t("Uploaded notes.txt", "已上传 notes.txt"))
            wait_for("the file replaced", lambda: on_server("notes.txt") == "uploaded\n", pause=0.1)
    s.shot(f"sftp-upload-answered{suffix}")

    s.click(s.terminal())
    s.type(f"cd ~ && rm -rf {work} && echo removed-$((6*7))")
    wait_for("the folder removed", lambda: "removed-42" in s.terminal_text().split("\n"))
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


def case_split(s, zh=False):
    """A tab split into panes on two hosts (two sshds: keyhost on 127.0.0.1 as qtest, agenthost on
    127.0.0.2 as qtest-bash, each with a folder of this run in its home): the panel lists the
    focused pane's host and names it, keeps each host's folder for coming back, and uploads to the
    focused pane's host; the remote editor opens with the keyboard in its text; with the daemon
    gone the panel says it cannot list the folder, never that it is empty."""
    import pwd
    import pyatspi

    def t(english, chinese):
        return chinese if zh else english

    suffix = "-zh" if zh else ""
    s.start_desktop()
    core = s.start_daemon()
    keyhost = start_sshd(s, "sshd-keyhost")
    agenthost = start_sshd(s, "sshd-agenthost", ["--listen", "127.0.0.2"])
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    gui.call("hosts.create", dict(name="keyhost", hostname=keyhost["address"], port=int(keyhost["port"]),
                                  username="qtest", auth_type="key_file", key_path=keyhost["key"]))
    gui.call("hosts.create", dict(name="agenthost", hostname=agenthost["address"], port=int(agenthost["port"]),
                                  username="qtest-bash", auth_type="key_file", key_path=agenthost["key"]))
    # Each host's home holds a folder of this run (by its pid: a folder a failed run left goes).
    marks = {}
    for user, word in (("qtest", "key"), ("qtest-bash", "agent")):
        account = pwd.getpwnam(user)
        for old in glob.glob(os.path.join(account.pw_dir, f"qgui-split-{word}-*")):
            if not os.path.exists(f"/proc/{old.rsplit('-', 1)[1]}"):
                run("rm", "-rf", old)
        folder = os.path.join(account.pw_dir, f"qgui-split-{word}-{os.getpid()}")
        os.makedirs(folder)
        with open(os.path.join(folder, f"{word}-notes.txt"), "w") as f:
            f.write(f"{word} text\n")
        for path in (folder, os.path.join(folder, f"{word}-notes.txt")):
            os.chown(path, account.pw_uid, account.pw_gid)
        marks[word] = folder
    s.remove_at_end(marks["key"])
    s.remove_at_end(marks["agent"])
    key_mark, agent_mark = (os.path.basename(marks[w]) for w in ("key", "agent"))

    s.start_quarrin(CHINESE if zh else ENGLISH)
    wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())
    panel = Panel(s, t("Remote Files", "远程文件"))
    open_host(s, "keyhost", zh)

    # agenthost in a right split, from the quick switcher (Shift+Return).
    s.keys("ctrl+shift+k")
    wait_for("the switcher's field", lambda: s.find(t("Quick Switcher search", "快速切换搜索"), pyatspi.ROLE_TEXT),
             pause=0.1)
    run("xdotool", "type", "--delay", "50", "agenthost", env=s.env)
    results = s.find_one("the switcher's results", name=t("Quick Switcher results", "快速切换结果"))
    wait_for("the match", lambda: [x.name for x in pyatspi.findAllDescendants(
        results, lambda a: a.getRole() == pyatspi.ROLE_LIST_ITEM)] == ["agenthost"], pause=0.2)
    run("xdotool", "key", "shift+Return", env=s.env)
    wait_for("the host-key sheet", lambda: dialog(s, t("Unknown Server Key", "未知的服务器密钥")), pause=0.1)
    s.click(s.find_one("Trust and Connect", name=t("Trust and Connect", "信任并连接"), role=pyatspi.ROLE_PUSH_BUTTON))
    wait_for("two panes", lambda: len(s.find(role=pyatspi.ROLE_TERMINAL)) == 2)

    def pane(which):
        """The terminal of the left (keyhost) or right (agenthost) pane."""
        terms = sorted(s.find(role=pyatspi.ROLE_TERMINAL), key=lambda x: s.extents(x)[0])
        return terms[0 if which == "key" else 1]

    def text_of(node):
        text = node.queryText()
        return text.getText(0, text.characterCount)
    wait_for("agenthost's prompt", lambda: "$" in text_of(pane("agent")))

    def host_line():
        found = [x for x in s.find(role=pyatspi.ROLE_LABEL) if (x.name or "").startswith(t("On ", "主机："))]
        return found[0].name if found else None

    # The panel on the focused pane: agenthost, named.
    s.keys("ctrl+shift+s")
    panel.shows(agent_mark)
    wait_for("the panel naming agenthost", lambda: (host_line() or "").startswith(t("On agenthost", "主机：agenthost")),
             pause=0.1)
    assert key_mark not in panel.names(), panel.names()
    print("host line:", host_line())
    s.shot(f"sftp-split-agenthost{suffix}")

    # A click into the keyhost pane: the panel lists keyhost's home and names it.
    s.click(pane("key"))
    panel.shows(key_mark)
    wait_for("the panel naming keyhost", lambda: (host_line() or "").startswith(t("On keyhost", "主机：keyhost")),
             pause=0.1)
    assert agent_mark not in panel.names(), panel.names()
    s.shot(f"sftp-split-keyhost{suffix}")

    # Into keyhost's folder; over to agenthost (its home, where it was) and back (the folder).
    panel.double_click(panel.row(key_mark))
    panel.shows("key-notes.txt")
    s.click(pane("agent"))
    panel.shows(agent_mark)
    assert "key-notes.txt" not in panel.names(), panel.names()
    s.click(pane("key"))
    panel.shows("key-notes.txt")
    wait_for("the panel naming keyhost", lambda: (host_line() or "").startswith(t("On keyhost", "主机：keyhost")),
             pause=0.1)

    # An upload with the keyhost pane focused lands on keyhost, in its folder.
    local = os.path.join(s.work, "split-up.txt")
    with open(local, "w") as f:
        f.write("uploaded to keyhost\n")
    s.click(s.find_one("the Upload button", name=t("Upload File(s)", "上传文件"), role=pyatspi.ROLE_PUSH_BUTTON))
    answer_file_dialog(s, t("Upload Files to", "上传文件到"), local)
    panel.shows("split-up.txt")
    assert os.path.exists(os.path.join(marks["key"], "split-up.txt"))
    assert not os.path.exists(os.path.join(marks["agent"], "split-up.txt"))
    assert not os.path.exists(os.path.join(pwd.getpwnam("qtest-bash").pw_dir, "split-up.txt"))

    # The remote editor takes the keyboard into its text: typed keys land there unclicked.
    panel.quick_action("key-notes.txt", 0)
    editor = wait_for("the remote editor", lambda: dialog(s, "key-notes.txt"), pause=0.1)
    text = wait_for("the editor's text field", lambda: next(iter(
        inside(editor, pyatspi.ROLE_TEXT) + inside(editor, pyatspi.ROLE_PARAGRAPH)), None), pause=0.1)
    wait_for("the file's text", lambda: (text.queryText().getText(0, -1) or "").startswith("key text"), pause=0.1)
    wait_for("the keyboard in the text", lambda: text.getState().contains(pyatspi.STATE_FOCUSED), pause=0.1)
    run("xdotool", "type", "--delay", "40", "typed-", env=s.env)
    wait_for("the typed keys in the text", lambda: (text.queryText().getText(0, -1) or "").startswith("typed-key text"),
             pause=0.1)
    s.shot(f"sftp-split-editor{suffix}")
    run("xdotool", "key", "Escape", env=s.env)
    wait_for("the editor closed", lambda: dialog(s, "key-notes.txt") is None, pause=0.1)

    # The daemon gone: the panel never calls the folder empty.
    s.click(s.find_one("the Parent Directory button", name=t("Parent Directory (..)", "上级目录（..）"),
                       role=pyatspi.ROLE_PUSH_BUTTON))
    panel.shows(key_mark)
    core.kill()
    core.wait()
    # The panel shown again, and on the other pane's host, while the engine is away: its rows
    # cannot be listed, and the panel says so.
    s.keys("ctrl+shift+s")
    wait_for("the panel gone", lambda: panel.list() is None, pause=0.1)
    s.keys("ctrl+shift+s")
    s.click(pane("agent"))
    wait_for("the panel naming agenthost", lambda: (host_line() or "").startswith(t("On agenthost", "主机：agenthost")),
             pause=0.1)
    reasons = (t("Not connected to quarrin-core: this folder cannot be listed now.",
                 "未连接到 quarrin-core：现在无法列出此文件夹。"),
               t("The session is not connected: this folder cannot be listed now.", "会话未连接：现在无法列出此文件夹。"))

    def said():
        return [x.name for x in s.find(role=pyatspi.ROLE_LABEL) if x.name in reasons]
    print("without the daemon:", wait_for("the panel saying it cannot list", said, pause=0.2))
    assert not panel.names(), panel.names()
    s.shot(f"sftp-split-no-daemon{suffix}")
    assert not s.find(name=t("Empty directory", "空目录"), role=pyatspi.ROLE_LABEL), "an unlisted folder called empty"
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


HOSTILE_SFTP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "..", "core",
                            "quarrin-daemon", "tests", "hostile_sftp_server.py")
MIB = 1024 * 1024


def memory(pid, field):
    """A process's VmRSS or VmHWM, in bytes."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field} for {pid}")


def case_million(s, zh=False):
    """A server whose folders each hold a million names (the hostile SFTP server of the daemon's
    tests, which makes them up as it lists them): the panel shows the first rows at once and holds
    a window of the listing, which moves as the person scrolls, both ways; neither Quarrin nor
    quarrin-core holds the folder, and the window keeps answering."""
    import pyatspi

    def t(english, chinese):
        return chinese if zh else english

    suffix = "-zh" if zh else ""
    # The sanitizer keeps freed memory aside for a while (256 MiB by default): kept small, the
    # peaks measured are the programs' own.
    sanitizer = {"ASAN_OPTIONS": "detect_leaks=0:quarantine_size_mb=16"}
    s.start_desktop()
    core = s.start_daemon(extra_env=sanitizer)
    sshd = start_sshd(s, "sshd-million", ["--sftp-script", os.path.abspath(HOSTILE_SFTP), "million"])
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    gui.call("hosts.create", dict(name="huge", hostname=sshd["address"], port=int(sshd["port"]), username=sshd["user"],
                                  auth_type="key_file", key_path=sshd["key"]))
    s.start_quarrin(dict(CHINESE if zh else ENGLISH, **sanitizer))
    wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())
    open_host(s, "huge", zh)
    before = {"Quarrin": memory(s.app.pid, "VmHWM"), "quarrin-core": memory(core.pid, "VmHWM")}

    # A list of 50,000 rows is not walked row by row over the accessibility bus (that alone takes
    # minutes): the line above it is found once, and rows are read where they are on screen.
    found = {}

    def above_rows(key, pred):
        """The first node that `pred` takes, found once by a walk that never enters a list."""
        if key in found:
            return found[key]
        stack = [s.root]
        while stack:
            node = stack.pop()
            try:
                if pred(node):
                    found[key] = node
                    return node
                if node.getRole() != pyatspi.ROLE_LIST:
                    stack.extend(c for c in (node.getChildAtIndex(i) for i in range(node.childCount)) if c)
            except Exception:  # noqa: BLE001 - the tree changes while it is walked
                continue
        return None

    def notice():
        """The line above a window of a large folder's rows, once it shows."""
        label = above_rows("notice", lambda n: n.getRole() == pyatspi.ROLE_LABEL and (n.name or "").startswith(
            t("Names ", "名称 ")) and n.getState().contains(pyatspi.STATE_SHOWING))
        try:
            return label.name if label is not None else None
        except Exception:  # noqa: BLE001 - gone with a rebuilt panel
            found.pop("notice", None)
            return None

    def rows_list():
        return above_rows("list", lambda n: n.getRole() == pyatspi.ROLE_LIST and n.name == t("Remote Files", "远程文件")
                          and n.getState().contains(pyatspi.STATE_SHOWING))

    def first_shown():
        """The name of the row at the top of the list."""
        lst = rows_list()
        if lst is None:
            return None
        try:
            x, y, w, _ = s.extents(lst)
            row = lst.queryComponent().getAccessibleAtPoint(x + w // 3, y + 8, pyatspi.DESKTOP_COORDS)
            return row.name if row is not None else None
        except Exception:  # noqa: BLE001 - the rows change while they are read
            return None

    def answers_within(seconds):
        """The window answers the accessibility bus while it works (a stalled event loop does not)."""
        started = time.monotonic()
        s.root.childCount
        return time.monotonic() - started < seconds

    def first_of_window():
        """The first name's number in the window, from the line above it ("Names 5,001 to ...")."""
        text = notice() or ""
        words = text.split()
        return int(words[1].replace(",", "")) if len(words) > 1 and words[1].replace(",", "").isdigit() else None

    def moves(what, done):
        began = time.monotonic()
        while not done():
            assert answers_within(2.0), "the window stopped answering"
            assert time.monotonic() - began < 90, f"no window move {what}: {notice()!r}"
            time.sleep(0.1)
        return time.monotonic() - began

    # The first rows come at once; the window fills to 50,000 names and stops there.
    started = time.monotonic()
    s.keys("ctrl+shift+s")
    wait_for("the first rows", lambda: first_shown() == "f0000000", pause=0.1)
    first_rows = time.monotonic() - started
    full = t("Names 1 to 50,000 of more than 50,000, in the order the server lists them; more load as you scroll",
             "名称 1 至 50,000，共超过 50,000 个，按服务器列出的顺序；滚动时加载更多")
    wait_for("the first window", lambda: notice() == full, pause=0.2)
    print(f"first rows after {first_rows:.1f} s, the window full after {time.monotonic() - started:.1f} s")
    s.shot(f"sftp-million{suffix}")

    # The end of the window reads on: each time a page more, as many rows let go at its start.
    x, y, w, _ = s.extents(rows_list())
    run("xdotool", "mousemove", "--sync", str(x + w // 3), str(y + 8), "click", "1", env=s.env)
    slowest = 0.0
    for _ in range(8):
        at = first_of_window()
        s.keys("End")
        slowest = max(slowest, moves("forward", lambda: (first_of_window() or 0) > at))
    assert first_of_window() > 30000, notice()
    assert (first_shown() or "f0000000") != "f0000000", first_shown()
    s.shot(f"sftp-million-scrolled{suffix}")

    # Back to the start: the listing is read again from its start, half a window at a time.
    while first_of_window() > 1:
        at = first_of_window()
        s.keys("Home")
        slowest = max(slowest, moves("back", lambda: (first_of_window() or at) < at))
    # The window holds the listing's start again; the list goes up to its first row.
    s.keys("Home")
    wait_for("the first row again", lambda: first_shown() == "f0000000", pause=0.1)
    s.shot(f"sftp-million-back{suffix}")

    grew = {"Quarrin": memory(s.app.pid, "VmHWM") - before["Quarrin"],
            "quarrin-core": memory(core.pid, "VmHWM") - before["quarrin-core"]}
    print(f"slowest window move {slowest:.1f} s; peak memory grew by " + ", ".join(
        f"{name} {value / MIB:.1f} MiB" for name, value in grew.items()) + " (now " + ", ".join(
        f"{name} {memory(p, 'VmHWM') / MIB:.1f} MiB" for name, p in (("Quarrin", s.app.pid),
                                                                     ("quarrin-core", core.pid))) + ")")
    # Holding the folder would take gigabytes; a window of it takes a little.
    for name, value in grew.items():
        assert value < 200 * MIB, f"{name}'s peak memory grew by {value // MIB} MiB"
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


def case_slow(s):
    """A server that gives 100 names a second (the hostile SFTP server's "/slow<n>" folders): the
    panel asks for pages of 5,000 names, which such a server takes 50 s to give, within its calls'
    30 s; the daemon answers each with what came within its time, so the first names show within
    seconds, the rest page by page as they come, and no call times out."""
    import pyatspi

    count = int(os.environ.get("QUARRIN_SLOW_NAMES", "6000"))
    folder = f"/hostile/slow{count}"
    s.start_desktop()
    s.start_daemon()
    sshd = start_sshd(s, "sshd-slow", ["--sftp-script", os.path.abspath(HOSTILE_SFTP)])
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    gui.call("hosts.create", dict(name="slow", hostname=sshd["address"], port=int(sshd["port"]), username=sshd["user"],
                                  auth_type="key_file", key_path=sshd["key"]))
    s.start_quarrin(ENGLISH)
    wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())
    open_host(s, "slow", False)
    panel = Panel(s, "Remote Files")
    s.keys("ctrl+shift+s")
    panel.shows("good.txt")
    s.click(s.find_one("the Edit Remote Path button", name="Edit Remote Path", role=pyatspi.ROLE_PUSH_BUTTON))
    path_field = wait_for("the path field", lambda: next(
        (x for x in s.find(role=pyatspi.ROLE_TEXT) if (x.queryText().getText(0, -1) or "") == "/hostile"), None),
        pause=0.1)
    s.click(path_field)
    run("xdotool", "key", "ctrl+a", "BackSpace", env=s.env)
    run("xdotool", "type", "--delay", "30", folder, env=s.env)
    started = time.monotonic()
    run("xdotool", "key", "Return", env=s.env)

    def row_at(dy):
        """The name of the list's row `dy` pixels below its top (above its bottom when negative)."""
        lst = panel.list()
        if lst is None:
            return None
        try:
            x, y, w, h = s.extents(lst)
            at = y + dy if dy >= 0 else y + h + dy
            row = lst.queryComponent().getAccessibleAtPoint(x + w // 3, at, pyatspi.DESKTOP_COORDS)
            return row.name if row is not None else None
        except Exception:  # noqa: BLE001 - the rows change while they are read
            return None

    def last_shown():
        """The lowest row on screen: the list may end above its bottom edge, or a scroll bar may."""
        for dy in range(8, 160, 6):
            name = row_at(-dy)
            if name and name.startswith("s") and name[1:].isdigit():
                return name
        return None

    def timed_out():
        """A call that timed out, as the panel or a toast would say it."""
        words = ("timed out", "超时")
        return [x.name for x in s.find(role=pyatspi.ROLE_LABEL) if x.name and any(w in x.name for w in words)]

    wait_for("the first names", lambda: row_at(8) == "s00000", pause=0.2)
    first = time.monotonic() - started
    print(f"the first names after {first:.1f} s")
    s.shot("sftp-slow-first")
    assert first < 15, f"the first names took {first:.1f} s"
    # The list grows as pages come; the last name is there once the server has given them all.
    last = "s%05d" % (count - 1)
    halfway = False
    deadline = started + count / 100 + 90
    while True:
        assert not timed_out(), timed_out()
        lst = panel.list()
        x, y, w, h = s.extents(lst)
        run("xdotool", "mousemove", "--sync", str(x + w // 3), str(y + 8), "click", "1", env=s.env)
        s.keys("End")
        bottom = last_shown()
        if bottom == last:
            break
        if not halfway and bottom and bottom[1:].isdigit() and int(bottom[1:]) >= count // 2:
            halfway = True
            s.shot("sftp-slow-halfway")
            print(f"halfway ({bottom}) after {time.monotonic() - started:.1f} s")
        assert time.monotonic() < deadline, f"the listing stopped at {bottom!r}"
        time.sleep(2)
    took = time.monotonic() - started
    print(f"all {count} names after {took:.1f} s")
    assert not timed_out(), timed_out()
    s.shot("sftp-slow-listed")
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


def main():
    gui_test.need()
    programs = list(map(os.path.abspath, sys.argv[1:4]))
    which = sys.argv[4] if len(sys.argv) > 4 else "sftp"
    if which == "sftp":
        return gui_test.run_case("sftp", case_sftp, *programs)
    if which in ("split", "split_zh"):
        return gui_test.run_case(f"sftp_{which}", case_split, *programs, which == "split_zh")
    if which in ("million", "million_zh"):
        return gui_test.run_case(f"sftp_{which}", case_million, *programs, which == "million_zh")
    if which == "slow":
        return gui_test.run_case("sftp_slow", case_slow, *programs)
    return gui_test.run_case(f"sftp_{which}", case_conflicts, *programs, which == "conflicts_zh")


if __name__ == "__main__":
    sys.exit(main())

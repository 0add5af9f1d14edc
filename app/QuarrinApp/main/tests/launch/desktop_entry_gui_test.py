#!/usr/bin/python3
"""A build run from its tree on a fresh home, where the desktop does not know Quarrin: the Bastion &
External Launch sheet's "Set Default" installs the desktop entry, icon and file types for the user
and says where, then xdg-mime and xdg-open hand links and .rdp files to Quarrin; with gui_test.py's
desktop (Xvfb, openbox, AT-SPI, a keyring, a real quarrin-core).

    launch/desktop_entry_gui_test.py QUARRIN QUARRIN_CORE SSHD_HELPER

Set Default (ssh://) installs ~/.local/share/applications/quarrin.desktop (its Exec this build's
Quarrin) and the icon; xdg-open of an ssh:// link reaches the Launch Guard. ".rdp Files" says the
desktop does not know the type until Set Default (.rdp Files) installs ~/.local/share/mime and
xdg-mime recognises a .rdp file as application/x-rdp with Quarrin its default. In Chinese, with the
entry removed, Set Default (sftp://) installs it again.

Run under `dbus-run-session`. Exit 77 (skipped) when a tool is missing, unless CI=true.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import gui_test  # noqa: E402
from gui_support import PATIENCE, run, wait_for  # noqa: E402
from launch_gui_test import bastion_sheet, guard_keys, launch_guard, named_in, open_bastion_sheet, press_action  # noqa: E402,E501


def query(s, *args):
    # As on GNOME, where xdg-mime reads file types from the shared MIME database (through gio).
    return run("xdg-mime", "query", *args, env=dict(s.env, XDG_CURRENT_DESKTOP="GNOME")).stdout.strip()


def scroll_into_view(s, sheet, node):
    """Scrolls the sheet's page until `node` lies inside the sheet, as a person does with the
    wheel; gives the page's scroll bar."""
    import pyatspi
    def page_bar():
        bars = [b for b in pyatspi.findAllDescendants(sheet, lambda x: x.getRole() == pyatspi.ROLE_SCROLL_BAR)
                if b.getState().contains(pyatspi.STATE_SHOWING) and s.extents(b)[3] > s.extents(b)[2]]
        # The page's own: the tallest upright one.
        return max(bars, key=lambda b: s.extents(b)[3]) if bars else None
    bar = wait_for("the page's scroll bar", page_bar, pause=0.2)
    value = bar.queryValue()
    top, height = s.extents(sheet)[1], s.extents(sheet)[3]
    for _ in range(60):
        y, h = s.extents(node)[1], s.extents(node)[3]
        if top + 60 <= y and y + h <= top + height - 60:
            return bar
        step = 40 if y + h > top + height - 60 else -40
        value.currentValue = max(value.minimumValue, min(value.maximumValue, value.currentValue + step))
        time.sleep(0.05)
    raise AssertionError(("not scrolled into view", s.extents(node), s.extents(sheet)))


def case_desktop_entry(s):
    s.start_desktop()
    s.start_daemon()
    share = s.env["XDG_DATA_HOME"]
    entry = os.path.join(share, "applications", "quarrin.desktop")
    assert not os.path.exists(entry) and query(s, "default", "x-scheme-handler/ssh") == ""
    s.start_quarrin()
    wait_for("the window connected", lambda: s.find(name="Core Connected"), pause=0.1)
    sheet = open_bastion_sheet(s)
    rdp_line = ".rdp Files Current: None"
    wait_for("the .rdp line", lambda: named_in(sheet, rdp_line), pause=0.2)
    set_ssh = wait_for("the ssh:// tile", lambda: (named_in(sheet, "Set Default (ssh://)") or [None])[0], pause=0.2)
    s.shot("desktop-entry-before")

    press_action(set_ssh)
    wait_for("ssh:// handled by Quarrin", lambda: query(s, "default", "x-scheme-handler/ssh") == "quarrin.desktop",
             pause=0.2)
    icon = os.path.join(share, "icons/hicolor/scalable/apps/quarrin.svg")
    pill = s.toast(f"Installed Quarrin for you ({entry}, {icon}) and set it as default handler for ssh://")
    # Longer than a line of the window: wrapped inside the workspace, whole, off the sidebar.
    import pyatspi
    # Read while it shows (it goes after a while) and once it is laid out (on two busy cores, a
    # moment after it appears).
    shown = wait_for("the toast laid out", lambda: (lambda e: e if e[2] > 0 and e[3] > 0 else None)(s.extents(pill)),
                     pause=0.1)
    window = s.extents(s.find_one("the main window", name="Quarrin", role=pyatspi.ROLE_FRAME))
    sidebar = s.extents(s.find_one("the sidebar", name="Sidebar"))
    assert sidebar[0] + sidebar[2] <= shown[0] and shown[0] + shown[2] <= window[0] + window[2], (shown, sidebar, window)
    text = open(entry).read()
    assert f"Exec={s.quarrin} %U" in text, text
    assert os.path.exists(icon)
    wait_for("where it put them", lambda: named_in(sheet, f"Installed for you: {entry}, {icon}"), pause=0.2)
    wait_for("ssh:// DEFAULT", lambda: named_in(sheet, "ssh:// Current: Quarrin"), pause=0.2)
    s.shot("desktop-entry-ssh")

    # The link from outside: xdg-open runs the installed entry, which hands it to this Quarrin.
    opened = run("xdg-open", "ssh://someone@127.0.0.1:1", env=s.quarrin_env(), timeout=PATIENCE)
    assert opened.returncode == 0, opened
    wait_for("the Launch Guard", lambda: launch_guard(s), pause=0.2)
    s.shot("desktop-entry-xdg-open")
    guard_keys(s, "Escape")
    wait_for("the Launch Guard gone", lambda: launch_guard(s) is None, pause=0.2)

    # .rdp files: the desktop does not know the type yet, so the line does not claim Quarrin.
    rdp = os.path.join(s.work, "desk.rdp")
    with open(rdp, "w") as f:
        f.write("full address:s:127.0.0.1\n")
    assert query(s, "filetype", rdp) != "application/x-rdp"
    # The link brought the main window forward and closed the sheet: open again.
    sheet = open_bastion_sheet(s)
    set_rdp = wait_for("the .rdp tile", lambda: (named_in(sheet, "Set Default (.rdp Files)") or [None])[0], pause=0.2)
    assert not named_in(sheet, ".rdp Files Current: Quarrin")
    # Clicked with the pointer, as a person does (the button takes the keyboard as it is clicked,
    # then goes with its card): the sheet stays scrolled where it was.
    bar = scroll_into_view(s, sheet, set_rdp)
    scrolled = bar.queryValue().currentValue
    s.click(set_rdp)
    wait_for(".rdp files known", lambda: query(s, "filetype", rdp) == "application/x-rdp", pause=0.2)
    wait_for(".rdp default", lambda: query(s, "default", "application/x-rdp") == "quarrin.desktop", pause=0.2)
    mime = os.path.join(share, "mime/packages/quarrin.xml")
    s.toast(f"Installed Quarrin for you ({mime}) and set it as default handler for .rdp Files")
    wait_for("the .rdp line true", lambda: named_in(sheet, ".rdp Files Current: Quarrin"), pause=0.2)
    time.sleep(0.5)  # a jump would follow the rebuilt card at once
    assert abs(bar.queryValue().currentValue - scrolled) < 2, ("the sheet scrolled away", scrolled,
                                                               bar.queryValue().currentValue)
    s.shot("desktop-entry-rdp")
    press_action(wait_for("Done", lambda: (named_in(sheet, "Done") or [None])[0]))
    wait_for("the sheet to close", lambda: bastion_sheet(s) is None, pause=0.2)
    # The file opened the desktop's way reaches this Quarrin, which asks first.
    opened = run("xdg-open", rdp, env=dict(s.quarrin_env(), XDG_CURRENT_DESKTOP="GNOME"), timeout=PATIENCE)
    assert opened.returncode == 0, opened
    wait_for("the Launch Guard for the file", lambda: launch_guard(s), pause=0.2)
    s.shot("desktop-entry-rdp-open")
    guard_keys(s, "Escape")
    wait_for("the Launch Guard gone", lambda: launch_guard(s) is None, pause=0.2)
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()

    # In Chinese, the entry gone again: Set Default (sftp://) puts it back and says where.
    os.remove(entry)
    s.start_quarrin(extra_env={"LANG": "zh_CN.UTF-8", "LC_ALL": "zh_CN.UTF-8"})
    wait_for("the window connected", lambda: s.find(name="核心已连接"), pause=0.1)
    import pyatspi
    item = wait_for("the sheet's menu item", lambda: (s.find(name="堡垒机与外部启动...", role=pyatspi.ROLE_MENU_ITEM,
                                                             showing=False) or [None])[0])
    item.queryAction().doAction(0)
    sheet = wait_for("the sheet", lambda: ([d for d in s.find(role=pyatspi.ROLE_DIALOG) if d.name == "堡垒机与外部启动"]
                                           or [None])[0], pause=0.2)
    set_sftp = wait_for("the sftp:// tile", lambda: (named_in(sheet, "设为默认 (sftp://)") or [None])[0], pause=0.2)
    press_action(set_sftp)
    wait_for("sftp:// handled by Quarrin", lambda: query(s, "default", "x-scheme-handler/sftp") == "quarrin.desktop",
             pause=0.2)
    s.toast(f"已为当前用户安装 Quarrin（{entry}），并设为默认处理程序：sftp://")
    wait_for("where it put it", lambda: named_in(sheet, f"已为你安装：{entry}"), pause=0.2)
    s.shot("desktop-entry-zh")
    press_action(wait_for("完成", lambda: (named_in(sheet, "完成") or [None])[0]))
    wait_for("the sheet to close", lambda: not [d for d in s.find(role=pyatspi.ROLE_DIALOG)
                                                if d.name == "堡垒机与外部启动"], pause=0.2)
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


def main():
    gui_test.need(("xdg-mime", "xdg-open", "update-mime-database"))
    return gui_test.run_case("desktop_entry", case_desktop_entry, *map(os.path.abspath, sys.argv[1:4]))


if __name__ == "__main__":
    sys.exit(main())

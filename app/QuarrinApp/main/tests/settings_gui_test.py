#!/usr/bin/python3
"""The settings as a person uses them, under Xvfb with openbox and a real quarrin-core:

    settings_gui_test.py QUARRIN QUARRIN_CORE SSHD_HELPER

With a saved host and its live sshd session open, Ctrl+Shift+, opens the settings on General
with six tabs and the counts "1 host(s) · 1 session(s)"; the cards keep their right margin. The
"简体中文" card switches the tabs, the page and the menus at once and shows the toast in Chinese;
the choice is kept in the preferences file and survives a restart (the menu bar reads "文件");
"English" switches back.
"Software Update…" selects the Updates tab; the Device Sync tab shows the sync page.

Run under `dbus-run-session`. Exit 77 (skipped) when a tool is missing, unless CI=true.
"""
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
from gui_support import PATIENCE, wait_for  # noqa: E402
import gui_test  # noqa: E402

TABS_EN = ["General", "Updates", "AI MCP", "Device Sync", "Bastion & Launch", "Sorvane"]


def in_settings(s, what, name, role=None):
    """The first showing node named `name` inside the settings sheet (the window behind it has
    buttons with the same names, the top row's "Device Sync" for one)."""
    import pyatspi

    def look():
        sheets = [d for d in s.find(role=pyatspi.ROLE_DIALOG) if d.name in ("Settings", "设置")]
        for sheet in sheets:
            def match(x):
                return (x.name == name and (role is None or x.getRole() == role)
                        and x.getState().contains(pyatspi.STATE_SHOWING))
            try:
                found = pyatspi.findAllDescendants(sheet, match)
            except Exception:  # noqa: BLE001 - the tree changes while it is walked
                found = []
            if found:
                return found[0]
        return None
    return wait_for(what, look, pause=0.1)


def tab(s, name):
    import pyatspi
    return in_settings(s, f"the tab {name}", name, pyatspi.ROLE_PUSH_BUTTON)


def open_settings(s):
    s.keys("ctrl+shift+comma")
    for name in TABS_EN if not s.chinese else ["通用", "AI MCP"]:
        tab(s, name)


def stop_quarrin(s):
    s.app.send_signal(signal.SIGTERM)
    status = s.app.wait(timeout=PATIENCE)
    assert status == 0, status


def stored_language(s):
    path = os.path.join(s.env["XDG_CONFIG_HOME"], "Quarrin", "Quarrin.conf")
    if not os.path.exists(path):
        return None
    for line in open(path, encoding="utf-8"):
        if "uiLanguage" in line:
            return line.split("=", 1)[1].strip()
    return None


def case_settings(s):
    import pyatspi
    s.start_desktop()
    s.start_daemon()
    sshd = gui_test.start_sshd(s, "sshd-settings")
    gui = gui_test.GuiClient(os.path.join(s.data_dir, "gui.sock"))
    gui.call("hosts.create", dict(name="fixture", hostname=sshd["address"], port=int(sshd["port"]),
                                  username=sshd["user"], auth_type="key_file", key_path=sshd["key"]))
    s.start_quarrin({"LANG": "C.UTF-8", "LC_ALL": "", "LC_MESSAGES": ""})
    s.chinese = False
    s.find_one("the File menu", name="File")
    assert stored_language(s) is None, "a language was written before anyone chose one"

    # A live session of the saved host, opened from the sidebar.
    s.activate()
    s.double_click(s.sidebar_row(s.find_one("the sidebar", name="Sidebar"), "fixture"))
    s.click(s.find_one("Trust and Connect", name="Trust and Connect", role=pyatspi.ROLE_PUSH_BUTTON))
    wait_for("the remote shell", lambda: "$" in s.terminal_text() or "#" in s.terminal_text())

    open_settings(s)
    in_settings(s, "the counts line", "1 host(s) · 1 session(s)")
    # The cards keep the column's margin on the right as on the left.
    sheet = next(d for d in s.find(role=pyatspi.ROLE_DIALOG) if d.name == "Settings")
    sx, _, sw, _ = s.extents(sheet)
    for card in ("English", "简体中文"):
        x, _, w, _ = s.extents(in_settings(s, f"the {card} card", card, pyatspi.ROLE_PUSH_BUTTON))
        assert x + w <= sx + sw - 12, f"the {card} card ends at {x + w}, the sheet at {sx + sw}"
    s.shot("settings-general-en")

    # "Software Update…" selects the Updates tab.
    s.click(in_settings(s, "the update button", "Software Update…", pyatspi.ROLE_PUSH_BUTTON))
    in_settings(s, "the Updates page", "Check for Updates Now", pyatspi.ROLE_PUSH_BUTTON)
    s.click(tab(s, "Device Sync"))
    in_settings(s, "the sync page", "Check Availability", pyatspi.ROLE_PUSH_BUTTON)
    s.shot("settings-sync-en")
    s.click(tab(s, "Sorvane"))
    s.shot("settings-hub-en")
    s.click(tab(s, "General"))

    # The Chinese card switches everything at once.
    s.click(in_settings(s, "the Chinese card", "简体中文", pyatspi.ROLE_PUSH_BUTTON))
    s.toast("界面语言已切换为简体中文")  # first: it lasts three seconds
    tab(s, "通用")
    tab(s, "AI MCP")
    tab(s, "设备同步")
    s.find_one("the Chinese menu", name="文件")
    s.shot("settings-general-zh")
    assert stored_language(s) == "zh-Hans", stored_language(s)
    s.click(tab(s, "设备同步"))
    in_settings(s, "the sync page in Chinese", "检查可用性", pyatspi.ROLE_PUSH_BUTTON)
    s.shot("settings-sync-zh")

    # The choice survives a restart.
    stop_quarrin(s)
    s.start_quarrin({"LANG": "C.UTF-8", "LC_ALL": "", "LC_MESSAGES": ""})
    s.chinese = True
    s.find_one("the Chinese menu after a restart", name="文件")
    s.keys("ctrl+shift+comma")
    tab(s, "通用")
    s.click(tab(s, "通用"))
    s.click(in_settings(s, "the English card", "English", pyatspi.ROLE_PUSH_BUTTON))
    s.toast("Interface language switched to English")
    tab(s, "General")
    s.find_one("the English menu", name="File")
    assert stored_language(s) == "en", stored_language(s)
    s.shot("settings-back-to-english")


def main():
    gui_test.need()
    return gui_test.run_case("settings", case_settings, *map(os.path.abspath, sys.argv[1:4]))


if __name__ == "__main__":
    sys.exit(main())

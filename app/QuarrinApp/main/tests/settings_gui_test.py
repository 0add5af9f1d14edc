#!/usr/bin/python3
"""The settings as a person uses them, under Xvfb with openbox and a real quarrin-core:

    settings_gui_test.py QUARRIN QUARRIN_CORE SSHD_HELPER

Ctrl+Shift+, opens the settings on General with six tabs. The "简体中文" card switches the tabs,
the page and the menus at once and shows the toast in Chinese; the choice is kept in the
preferences file and survives a restart (the menu bar reads "文件"); "English" switches back.
"Software Update…" selects the Updates tab; the Device Sync tab shows the sync page.

Run under `dbus-run-session`. Exit 77 (skipped) when a tool is missing, unless CI=true.
"""
import os
import shutil
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
from gui_support import PATIENCE, missing, wait_for  # noqa: E402
from gui_test import Session  # noqa: E402

TABS_EN = ["General", "Updates", "AI MCP", "Device Sync", "Bastion & Launch", "Sorvane"]


def tab(s, name):
    import pyatspi
    return s.find_one(f"the tab {name}", name=name, role=pyatspi.ROLE_PUSH_BUTTON)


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
    s.start_quarrin({"LANG": "C.UTF-8", "LC_ALL": "", "LC_MESSAGES": ""})
    s.chinese = False
    s.find_one("the File menu", name="File", role=pyatspi.ROLE_MENU)
    assert stored_language(s) is None, "a language was written before anyone chose one"

    open_settings(s)
    s.find_one("the counts line", name="0 host(s) · 0 session(s)")
    s.shot("settings-general-en")

    # "Software Update…" selects the Updates tab.
    s.click(s.find_one("the update button", name="Software Update…", role=pyatspi.ROLE_PUSH_BUTTON))
    s.find_one("the Updates page", name="Check for Updates Now", role=pyatspi.ROLE_PUSH_BUTTON)
    s.click(tab(s, "Device Sync"))
    s.find_one("the sync page", name="Passphrase Not Set")
    s.shot("settings-sync-en")
    s.click(tab(s, "Sorvane"))
    s.shot("settings-hub-en")
    s.click(tab(s, "General"))

    # The Chinese card switches everything at once.
    s.click(s.find_one("the Chinese card", name="简体中文", role=pyatspi.ROLE_PUSH_BUTTON))
    tab(s, "通用")
    tab(s, "AI MCP")
    tab(s, "设备同步")
    s.find_one("the Chinese toast", name="界面语言已切换为简体中文")
    s.find_one("the Chinese menu", name="文件", role=pyatspi.ROLE_MENU)
    s.shot("settings-general-zh")
    assert stored_language(s) == "zh-Hans", stored_language(s)
    s.click(tab(s, "设备同步"))
    s.find_one("the sync page in Chinese", name="未设置口令")
    s.shot("settings-sync-zh")

    # The choice survives a restart.
    stop_quarrin(s)
    s.start_quarrin({"LANG": "C.UTF-8", "LC_ALL": "", "LC_MESSAGES": ""})
    s.chinese = True
    s.find_one("the Chinese menu after a restart", name="文件", role=pyatspi.ROLE_MENU)
    s.keys("ctrl+shift+comma")
    tab(s, "通用")
    s.click(tab(s, "通用"))
    s.click(s.find_one("the English card", name="English", role=pyatspi.ROLE_PUSH_BUTTON))
    tab(s, "General")
    s.find_one("the English toast", name="Interface language switched to English")
    s.find_one("the English menu", name="File", role=pyatspi.ROLE_MENU)
    assert stored_language(s) == "en", stored_language(s)
    s.shot("settings-back-to-english")


def main():
    quarrin, core, sshd_helper = map(os.path.abspath, sys.argv[1:4])
    for tool in ("Xvfb", "openbox", "xdotool", "wmctrl", "import", "dbus-update-activation-environment",
                 "gnome-keyring-daemon"):
        if not shutil.which(tool):
            missing(tool)
    try:
        import pyatspi  # noqa: F401
    except ImportError:
        missing("python3-pyatspi")
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        missing("a session bus (run under dbus-run-session)")
    s = Session("settings", quarrin, core, sshd_helper)
    try:
        case_settings(s)
        print("gui test settings: passed")
        return 0
    except Exception as e:  # noqa: BLE001 - any failure fails the test, with the logs
        print(f"gui test settings: {type(e).__name__}: {e}", file=sys.stderr)
        for name in ("quarrin.log", "quarrin-core.log"):
            path = os.path.join(s.work, name)
            if os.path.exists(path):
                sys.stderr.write(f"---- {name} ----\n" + open(path, errors="replace").read()[-6000:])
        return 1
    finally:
        s.stop_all()


if __name__ == "__main__":
    sys.exit(main())

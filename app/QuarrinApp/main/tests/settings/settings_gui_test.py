#!/usr/bin/python3
"""The settings as a person uses them, under Xvfb with openbox and a real quarrin-core:

    settings/settings_gui_test.py QUARRIN QUARRIN_CORE SSHD_HELPER FEED_SERVER

With a saved host and its live sshd session open, Ctrl+Shift+, opens the settings on General
with six tabs and the counts "1 host(s) · 1 session(s)"; the cards keep their right margin.
"Open Theme Drawer" closes the sheet and opens the theme drawer. "Software Update…" selects the
Updates tab and checks a loopback feed offering 9.9.9: the Updates tab gets its dot, and every tab
still shows whole inside the tab row (in both languages). On the Device Sync page a passphrase set
and cleared flips "Passphrase Set" / "Passphrase Not Set" and adds and removes its keyring item.
The "简体中文" card switches the tabs, the page and the menus at once and shows the toast in
Chinese; the choice is kept in the preferences file and survives a restart (the menu bar reads
"文件"); "English" switches back. Every page is photographed in both languages, and the
standalone Device Sync and Sorvane sheets too.

After the restart a tray is there (a StatusNotifierWatcher): with the main window closed into it,
the tray's "Settings & Language…" opens the settings in a window of their own (no close button,
no Done), and its "Open Theme Drawer" brings the main window forward with the drawer open while
the settings window stays.

Run under `dbus-run-session`. Exit 77 (skipped) when a tool is missing, unless CI=true.
"""
import json
import os
import signal
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests"))
from gui_support import PATIENCE, run, wait_for  # noqa: E402
import gui_test  # noqa: E402

TABS_EN = ["General", "Updates", "AI MCP", "Device Sync", "Bastion & Launch", "Sorvane"]
TABS_ZH = ["通用", "更新", "AI MCP", "设备同步", "堡垒机与启动", "Sorvane 点对点"]
TITLES = ("Settings", "设置")
PASSPHRASE = "settings horse battery staple"
SYNC_SERVICE, SYNC_ACCOUNT = "dev.quarrin.Quarrin.sync", "icloud_e2ee_passphrase"
BUILTIN_NOT_CONFIGURED = (
    "The built-in Sorvane hub is not configured in this build (it has no server key), so no connection can go "
    "through it. Import a self-hosted Sorvane node below (a sorvane://node/import?... link) and choose Self-Hosted "
    "Sorvane, or connect by a direct address.",
    "此版本未配置内置 Sorvane 中枢（没有服务器公钥），因此无法通过它连接。请在下方导入自托管 Sorvane "
    "节点（sorvane://node/import?... 链接）并选择自建 Sorvane，或使用直连地址连接。")
ENGLISH = {"LANG": "C.UTF-8", "LC_ALL": "", "LC_MESSAGES": ""}


def settings_views(s):
    """The settings sheets (dialogs) and the settings window (a top-level window of the program)."""
    import pyatspi
    views = [d for d in s.find(role=pyatspi.ROLE_DIALOG) if d.name in TITLES]
    try:
        tops = [s.root.getChildAtIndex(i) for i in range(s.root.childCount)]
    except Exception:  # noqa: BLE001 - the tree changes while it is read
        tops = []
    for top in tops:
        try:
            if top is not None and top.name in TITLES and top.getState().contains(pyatspi.STATE_SHOWING) \
                    and top not in views:
                views.append(top)
        except Exception:  # noqa: BLE001
            continue
    return views


def in_settings(s, what, name, role=None, patience=PATIENCE):
    """The first showing node named `name` inside the settings (the window behind them has buttons
    with the same names, the top row's "Device Sync" for one)."""
    import pyatspi

    def look():
        for view in settings_views(s):
            def match(x):
                return (x.name == name and (role is None or x.getRole() == role)
                        and x.getState().contains(pyatspi.STATE_SHOWING))
            try:
                found = pyatspi.findAllDescendants(view, match)
            except Exception:  # noqa: BLE001 - the tree changes while it is walked
                found = []
            if found:
                return found[0]
        return None
    return wait_for(what, look, patience=patience, pause=0.1)


def tab(s, name):
    import pyatspi
    return in_settings(s, f"the tab {name}", name, pyatspi.ROLE_PUSH_BUTTON)


def open_settings(s):
    s.keys("ctrl+shift+comma")
    for name in TABS_EN if not s.chinese else ["通用", "AI MCP"]:
        tab(s, name)


def tabs_fit(s, names):
    """Every tab lies whole inside the visible tab row, and the row inside its settings view."""
    strip = in_settings(s, "the tab row", "设置标签页" if s.chinese else "Settings Tabs")
    rx, ry, rw, rh = s.extents(strip)
    view = next(v for v in settings_views(s) if v.name in TITLES)
    vx, _, vw, _ = s.extents(view)
    assert vx <= rx and rx + rw <= vx + vw, f"the tab row {(rx, rw)} leaves its view {(vx, vw)}"
    for name in names:
        x, y, w, h = s.extents(tab(s, name))
        assert rx <= x and x + w <= rx + rw and ry <= y and y + h <= ry + rh, \
            f"the tab {name} at {(x, y, w, h)} is cut by the tab row at {(rx, ry, rw, rh)}"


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


def keyring(s, service, account):
    return run("secret-tool", "lookup", "service", service, "account", account, env=s.env).stdout


def reveal(s, node):
    """Scrolls the settings page with the wheel until the node is inside its visible part."""
    view = settings_views(s)[0]
    vx, vy, vw, vh = s.extents(view)
    top, bottom = vy + 80, vy + vh - 70  # below the tab row, above the footer
    for _ in range(60):
        _, y, _, h = s.extents(node)
        if y >= top and y + h <= bottom:
            return
        # No --sync: from the second step on the pointer is there already, and xdotool would wait
        # for a motion that never comes.
        run("xdotool", "mousemove", str(vx + vw // 2), str(vy + vh // 2), "sleep", "0.05", "click",
            "5" if y + h > bottom else "4", env=s.env)
        try:
            wait_for("the page scrolled", lambda: s.extents(node)[1] != y, patience=2, pause=0.05)
        except TimeoutError:
            pass
    raise AssertionError(f"{node.name} did not scroll into view")


def type_secret(s, name, text):
    import pyatspi
    field = in_settings(s, f"the field {name}", name, pyatspi.ROLE_PASSWORD_TEXT)
    reveal(s, field)
    s.click(field)
    run("xdotool", "type", "--delay", "20", text, env=s.env)
    wait_for(f"{name} filled", lambda: field.queryText().characterCount == len(text), pause=0.1)


def start_feed(s, feed_server):
    """The loopback update feed of the core tests; returns its URL and a function that makes it
    offer a version."""
    root = os.path.join(s.work, "feed")
    os.makedirs(root)
    feed = os.path.join(root, "latest.json")

    def offer(version):
        with open(feed + ".tmp", "w") as f:
            json.dump({"schema_version": 1, "product": "quarrin", "version": version,
                       "release_notes": {"en": "Faster tabs", "zh": "标签页更快"},
                       "platforms": {key: {"url": "http://127.0.0.1:1/quarrin.tar.zst", "sha256": "ab" * 32}
                                     for key in ("linux-x86_64", "linux-arm64")}}, f)
        os.rename(feed + ".tmp", feed)
    offer("0.1.0")  # the check at start-up finds nothing newer
    port_file = os.path.join(s.work, "feed.port")
    s.spawn("feed", [sys.executable, feed_server, "--root", root, "--port-file", port_file,
                     "--log", os.path.join(s.work, "feed.log")], env=s.env)
    wait_for("the feed server", lambda: os.path.exists(port_file), pause=0.1)
    with open(port_file) as f:
        return "http://127.0.0.1:%d/file/latest.json" % int(f.read()), offer


def theme_drawer_open(s):
    import pyatspi
    return [x for x in s.find(role=pyatspi.ROLE_TEXT) if x.name in ("Search themes...", "搜索主题...")]


def photograph_pages(s, names, suffix):
    """Each tab's page, photographed once its page shows (a node only that page has)."""
    marks = {
        "General": "Open Theme Drawer", "通用": "打开主题抽屉",
        "Updates": "Check for Updates Now", "更新": "立即检查更新",
        "AI MCP": "刷新状态" if s.chinese else "Refresh Status",
        "Device Sync": "Check Availability", "设备同步": "检查可用性",
        "Bastion & Launch": "System Default Protocol & File Handlers", "堡垒机与启动": "系统默认协议与文件处理程序",
        "Sorvane": "Paste Clipboard", "Sorvane 点对点": "粘贴剪贴板",
    }
    shots = ["general", "updates", "mcp", "sync", "launch", "hub"]
    for name, shot in zip(names, shots):
        s.click(tab(s, name))
        in_settings(s, f"the {name} page", marks[name])
        if shot == "hub":
            # The test build has no key for the built-in hub (the default mode): the page says so.
            in_settings(s, "the built-in hub's notice", BUILTIN_NOT_CONFIGURED[s.chinese])
        s.shot(f"settings-{shot}-{suffix}")


def press(s, *keys):
    """Keys to whatever has the focus now (a sheet; Session.keys would first bring the main window
    forward)."""
    run("xdotool", "key", *keys, env=s.env)


def case_settings(s, feed_server):
    import pyatspi
    s.start_desktop()
    s.start_daemon()
    sshd = gui_test.start_sshd(s, "sshd-settings")
    gui = gui_test.GuiClient(os.path.join(s.data_dir, "gui.sock"))
    gui.call("hosts.create", dict(name="fixture", hostname=sshd["address"], port=int(sshd["port"]),
                                  username=sshd["user"], auth_type="key_file", key_path=sshd["key"]))
    feed_url, offer = start_feed(s, feed_server)
    env = dict(ENGLISH, QUARRIN_UPDATE_URL=feed_url)
    s.start_quarrin(env)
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
    tabs_fit(s, TABS_EN)
    s.shot("settings-general-en")

    # "Open Theme Drawer" closes the sheet and opens the drawer in the main window.
    s.click(in_settings(s, "Open Theme Drawer", "Open Theme Drawer", pyatspi.ROLE_PUSH_BUTTON))
    wait_for("the settings closed", lambda: not settings_views(s))
    wait_for("the theme drawer", lambda: theme_drawer_open(s), pause=0.1)
    s.shot("settings-theme-drawer")
    s.keys("Escape")
    wait_for("the theme drawer closed", lambda: not theme_drawer_open(s), pause=0.1)

    # "Software Update…" selects the Updates tab and checks: the feed offers 9.9.9, and the Updates
    # tab gets its dot while every tab still shows whole.
    open_settings(s)
    assert tab(s, "Updates").description == "", "a dot before any release was offered"
    offer("9.9.9")
    # A start-up check that ends only now (a slow start) has found the offer already: the General
    # page's button then reads "Review Update…", which selects the same tab.
    def update_button():
        for name in ("Software Update…", "Review Update…"):
            try:
                return in_settings(s, name, name, pyatspi.ROLE_PUSH_BUTTON, patience=0)
            except TimeoutError:
                continue
        return None
    s.click(wait_for("the update button", update_button, pause=0.1))
    check = in_settings(s, "the Updates page", "Check for Updates Now", pyatspi.ROLE_PUSH_BUTTON)
    try:
        in_settings(s, "the release card", "Download & Update", pyatspi.ROLE_PUSH_BUTTON, patience=20)
    except TimeoutError:
        # The click came while the start-up check ran (the button then only selects the tab).
        s.click(check)
        in_settings(s, "the release card", "Download & Update", pyatspi.ROLE_PUSH_BUTTON)
    wait_for("the Updates tab's dot", lambda: tab(s, "Updates").description == "Update available", pause=0.1)
    assert tab(s, "General").description == "", "a dot on another tab"
    tabs_fit(s, TABS_EN)
    photograph_pages(s, TABS_EN, "en")
    tabs_fit(s, TABS_EN)  # with the last tab selected

    # The passphrase: set, in the keyring and shown as set; cleared, gone from both.
    s.click(tab(s, "Device Sync"))
    assert not keyring(s, SYNC_SERVICE, SYNC_ACCOUNT), "a passphrase was in the keyring before one was set"
    in_settings(s, "the unset badge", "Passphrase Not Set")
    type_secret(s, "Enter E2EE passphrase", PASSPHRASE)
    type_secret(s, "Confirm passphrase", PASSPHRASE)
    save = in_settings(s, "Set Passphrase", "Set Passphrase", pyatspi.ROLE_PUSH_BUTTON)
    reveal(s, save)
    s.click(save)
    in_settings(s, "the set badge", "Passphrase Set")
    wait_for("the passphrase in the keyring", lambda: keyring(s, SYNC_SERVICE, SYNC_ACCOUNT) == PASSPHRASE)
    clear = in_settings(s, "Clear Passphrase", "Clear Passphrase", pyatspi.ROLE_PUSH_BUTTON)
    wait_for("Clear Passphrase enabled", lambda: clear.getState().contains(pyatspi.STATE_ENABLED), pause=0.1)
    reveal(s, clear)
    s.click(clear)
    in_settings(s, "the unset badge again", "Passphrase Not Set")
    wait_for("the passphrase gone from the keyring", lambda: not keyring(s, SYNC_SERVICE, SYNC_ACCOUNT))
    s.shot("settings-sync-passphrase-cleared")
    s.click(tab(s, "General"))

    # The Chinese card switches everything at once.
    s.click(in_settings(s, "the Chinese card", "简体中文", pyatspi.ROLE_PUSH_BUTTON))
    s.toast("界面语言已切换为简体中文")  # first: it lasts three seconds
    s.chinese = True
    for name in TABS_ZH:
        tab(s, name)
    s.find_one("the Chinese menu", name="文件")
    assert stored_language(s) == "zh-Hans", stored_language(s)
    assert tab(s, "更新").description == "有可用更新", tab(s, "更新").description
    tabs_fit(s, TABS_ZH)
    photograph_pages(s, TABS_ZH, "zh")
    tabs_fit(s, TABS_ZH)
    s.click(tab(s, "通用"))
    press(s, "Escape")
    wait_for("the settings closed", lambda: not settings_views(s))

    # The standalone sheets: Device Sync (Ctrl+Shift+I) and Sorvane (its menu item).
    s.keys("ctrl+shift+i")
    sync_sheet = wait_for("the Device Sync sheet", lambda: [d for d in s.find(role=pyatspi.ROLE_DIALOG)
                                                           if d.name == "设备同步"], pause=0.1)[0]
    wait_for("its page", lambda: pyatspi.findDescendant(sync_sheet, lambda x: x.name == "检查可用性"), pause=0.1)
    s.shot("settings-sync-sheet-zh")
    press(s, "Escape")
    wait_for("the Device Sync sheet closed", lambda: not [d for d in s.find(role=pyatspi.ROLE_DIALOG)
                                                          if d.name == "设备同步"])
    item = wait_for("the Sorvane Settings item", lambda: (s.find(name="Sorvane 设置...", role=pyatspi.ROLE_MENU_ITEM,
                                                                 showing=False) or [None])[0])
    item.queryAction().doAction(0)
    hub_sheet = wait_for("the Sorvane sheet", lambda: [d for d in s.find(role=pyatspi.ROLE_DIALOG)
                                                       if d.name == "Sorvane 设置"], pause=0.1)[0]
    wait_for("its page", lambda: pyatspi.findDescendant(hub_sheet, lambda x: x.name == "粘贴剪贴板"), pause=0.1)
    wait_for("the not-configured badge", lambda: pyatspi.findDescendant(hub_sheet, lambda x: x.name == "内置 · 未配置"),
             pause=0.1)
    s.shot("settings-hub-sheet-zh")
    press(s, "Escape")
    wait_for("the Sorvane sheet closed", lambda: not [d for d in s.find(role=pyatspi.ROLE_DIALOG)
                                                      if d.name == "Sorvane 设置"])

    # The choice survives a restart; this time a tray is there.
    stop_quarrin(s)
    desktop = gui_test.start_fake_desktop(s, 1, tray=True)
    s.start_quarrin(env)
    item = desktop.stdout.readline().split()
    assert item[:1] == ["item"], f"no tray item registered: {item}"
    s.find_one("the Chinese menu after a restart", name="文件")
    s.keys("ctrl+shift+comma")
    s.click(tab(s, "通用"))
    s.click(in_settings(s, "the English card", "English", pyatspi.ROLE_PUSH_BUTTON))
    s.toast("Interface language switched to English")
    s.chinese = False
    tab(s, "General")
    s.find_one("the English menu", name="File")
    assert stored_language(s) == "en", stored_language(s)
    s.shot("settings-back-to-english")
    press(s, "Escape")
    wait_for("the settings closed", lambda: not settings_views(s))

    # The main window closed into the tray: the tray's "Settings & Language…" opens the settings
    # in a window of their own.
    run("wmctrl", "-i", "-c", s.wid, env=s.env)
    wait_for("the main window hidden", lambda: not run("xdotool", "search", "--all", "--onlyvisible", "--pid",
                                                        str(s.app.pid), "--name", "^Quarrin$",
                                                        env=s.env).stdout.split())
    x, y = 1400, 12
    run("xdotool", "mousemove", "--sync", str(x), str(y), env=s.env)

    def activated():
        run("dbus-send", "--session", "--type=method_call", f"--dest={item[1]}", "/StatusNotifierItem",
            "org.kde.StatusNotifierItem.Activate", f"int32:{x}", f"int32:{y}", env=s.env)
        try:
            return wait_for("the popover", lambda: gui_test.popover_shown(s), patience=15, pause=0.1)
        except TimeoutError:
            # The popover closes when it loses the focus: on a loaded machine the window manager
            # can still be moving the focus from the window just closed. Another click, as a person would.
            return None
    popover = wait_for("the popover", activated, pause=0.5)[0]
    row = wait_for("the settings row", lambda: pyatspi.findDescendant(
        popover, lambda n: n.name == "Settings & Language…" and n.getRole() == pyatspi.ROLE_PUSH_BUTTON), pause=0.1)
    s.click(row)
    view = wait_for("the settings window", lambda: [v for v in settings_views(s) if v.getRole() != pyatspi.ROLE_DIALOG],
                    pause=0.1)[0]
    tab(s, "General")
    assert not run("xdotool", "search", "--all", "--onlyvisible", "--pid", str(s.app.pid), "--name", "^Quarrin$",
                   env=s.env).stdout.split(), "the main window came up for the settings window"
    for name in ("Close", "Done"):
        assert not pyatspi.findDescendant(view, lambda n, name=name: n.name == name and n.getRole() ==
                                          pyatspi.ROLE_PUSH_BUTTON), f"the settings window has {name}"
    wait_for("the counts line in the window", lambda: any(
        pyatspi.findDescendant(view, lambda n: (n.name or "").startswith("1 host(s) · ")) for _ in [0]), pause=0.1)
    tabs_fit(s, TABS_EN)
    s.shot("settings-window")

    # Its "Open Theme Drawer" brings the main window forward with the drawer; the window stays.
    s.click(in_settings(s, "Open Theme Drawer", "Open Theme Drawer", pyatspi.ROLE_PUSH_BUTTON))
    wait_for("the main window shown", lambda: run("xdotool", "search", "--all", "--onlyvisible", "--pid",
                                                   str(s.app.pid), "--name", "^Quarrin$", env=s.env).stdout.split())
    drawer = wait_for("the theme drawer", lambda: theme_drawer_open(s), pause=0.1)
    # Built while the program ran in Chinese, it follows the switch back to English.
    assert [x.name for x in drawer] == ["Search themes..."], [x.name for x in drawer]
    assert [v for v in settings_views(s) if v.getRole() != pyatspi.ROLE_DIALOG], "the settings window closed"
    s.shot("settings-window-theme-drawer")


def main():
    gui_test.need()
    args = list(map(os.path.abspath, sys.argv[1:5]))
    return gui_test.run_case("settings", lambda s: case_settings(s, args[3]), *args[:3])


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""The window stays where it is on a laptop's 1366 x 768 screen through a stretch of ordinary use,
in the real window under Xvfb with openbox, the real quarrin-core, the sshd fixture and FreeRDP's
shadow server.

    workspace/on_screen_gui_test.py CASE QUARRIN QUARRIN_CORE SSHD_HELPER QUARRIN_CLI

CASE is on_screen (started in English) or on_screen_zh (started in Chinese). The person clicks
the empty strip above the sidebar and the strip between the tab strip's pills and its toolbar (a
click, not a drag) and goes on to other controls, opens a key host, toggles the file panel, splits
the tab, opens the quick switcher, switches the language in the settings and back, logs in through
the SSH password sheet and the desktop's credential sheet where it comes: after every step the
window's frame is where it was, whole on the screen. A drag of the strip with the button held
still moves the window.

Exit 77 (skipped) when a tool is missing, unless CI=true, where that is a failure.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests"))
from gui_support import PATIENCE, run, wait_for  # noqa: E402
import gui_test  # noqa: E402
from gui_test import GuiClient, start_shadow_server, start_sshd  # noqa: E402
from workspace_gui_test import settings_tab  # noqa: E402

ENGLISH = {"LANG": "C.UTF-8", "LC_ALL": "", "LC_MESSAGES": ""}
CHINESE = {"LANG": "zh_CN.UTF-8", "LC_ALL": "zh_CN.UTF-8"}
WIDTH, HEIGHT = 1366, 768


def frame(s):
    return gui_test.window_frame(s)[0]


def whole(f):
    x, y, w, h = f
    return x >= 0 and y >= 0 and x + w <= WIDTH and y + h <= HEIGHT


def case_on_screen(s, zh=False):
    import pyatspi
    # The texts of the language the window is in now: it changes in the middle of the case.
    lang = {"zh": zh}

    def t(en, cn):
        return cn if lang["zh"] else en
    tag = "zh" if zh else "en"
    s.start_desktop(f"{WIDTH}x{HEIGHT}x24")
    daemon = s.start_daemon()
    sshd = start_sshd(s, "sshd")
    rdp_port, rdp_cert = start_shadow_server(s)
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    target = dict(hostname=sshd["address"], port=int(sshd["port"]), username=sshd["user"])
    gui.call("hosts.create", dict(target, name="box", auth_type="key_file", key_path=sshd["key"]))
    gui.call("hosts.create", dict(target, name="pass-box", auth_type="password"))
    gui.call("hosts.create", dict(name="desktop", hostname="127.0.0.1", port=rdp_port, username="viewer",
                                  auth_type="password", protocol="rdp", keychain_ref="on-screen-desktop",
                                  extra={"rdp": {"security_mode": "tls", "trusted_cert_sha256": rdp_cert}}))
    gui.sock.close()
    daemon.terminate()
    daemon.wait(timeout=PATIENCE)
    s.start_quarrin(CHINESE if zh else ENGLISH)
    sidebar = s.find_one("the sidebar", name=t("Sidebar", "侧边栏"))
    s.sidebar_row(sidebar, "pass-box")
    placed = wait_for("the window whole on the screen", lambda: whole(frame(s)) and frame(s), pause=0.2)
    print("window:", placed)

    def named(text, role=None):
        return s.find(name=text, role=role)

    def dialog(name):
        return next((d for d in s.find(role=pyatspi.ROLE_DIALOG) if d.name == name), None)

    def stays(what):
        """The frame where it was: checked again after a moment, for a move the window manager
        makes a little later."""
        if s.app.poll() is not None:
            raise RuntimeError(f"Quarrin ended ({s.app.returncode}) at {what}")
        s.wid = s._quarrin_window() or s.wid  # made anew when the first OpenGL view comes
        for _ in range(2):
            now = frame(s)
            assert now == placed and whole(now), f"the window moved at {what}: {placed} -> {now}"
            s.shot(f"on-screen-{what}-{tag}")

    def click_then_elsewhere(x, y, what):
        """A click on a spot, then the pointer across the screen to another control and a click there
        (the sidebar's filter field): what a person does after a click that missed a button."""
        s.activate()
        run("xdotool", "mousemove", "--sync", str(x), str(y), "click", "1", env=s.env)
        fx, fy, fw, fh = s.extents(pyatspi.findAllDescendants(sidebar, lambda n: n.getRole() == pyatspi.ROLE_TEXT)[0])
        for px, py in ((x + 300, y + 200), (WIDTH - 100, HEIGHT - 100), (fx + fw // 2, fy + fh // 2)):
            run("xdotool", "mousemove", "--sync", str(px), str(py), env=s.env)
        run("xdotool", "click", "1", env=s.env)
        stays(what)

    def open_host(name):
        s.activate()
        s.double_click(s.sidebar_row(sidebar, name))

    # The empty strip above the sidebar, beside its hide button.
    sx, sy, sw, sh = s.extents(sidebar)
    click_then_elsewhere(sx + 20, sy + 12, "sidebar-strip-click")

    # A key host: its key trusted, its file panel opened and closed, the tab split.
    open_host("box")
    sheet = wait_for("the host-key sheet", lambda: dialog(t("Unknown Server Key", "未知的服务器密钥")), pause=0.1)
    stays("host-key-sheet")
    s.click(pyatspi.findAllDescendants(sheet, lambda x: x.name == t("Trust and Connect", "信任并连接"))[0])
    wait_for("the shell", lambda: "$" in s.terminal_text(), pause=0.2)
    for _ in range(2):
        s.keys("ctrl+shift+s")
        stays("file-panel-toggled")
    s.click(s.find_one("Split Right", name=t("Split Right", "向右分屏"), role=pyatspi.ROLE_PUSH_BUTTON))
    wait_for("two panes", lambda: len(s.find(role=pyatspi.ROLE_TERMINAL)) >= 2, pause=0.2)
    s.keys("ctrl+shift+s")
    stays("split-with-file-panel")

    # The tab strip's strip between its pills and its toolbar, whose first button is Split Right
    # (the topmost of that name: the panes' headers have one each).
    bx, by, bw, bh = min((s.extents(b) for b in s.find(name=t("Split Right", "向右分屏"),
                                                       role=pyatspi.ROLE_PUSH_BUTTON)), key=lambda e: e[1])
    click_then_elsewhere(bx - 12, by + bh // 2, "tab-strip-click")

    s.keys("ctrl+shift+k")
    wait_for("the quick switcher", lambda: s.find_shown(name=t("Quick Switcher", "快速切换")), pause=0.1)
    stays("quick-switcher")
    run("xdotool", "key", "Escape", env=s.env)

    # The other language and back, in the settings.
    for other in (not zh, zh):
        s.keys("ctrl+shift+comma")
        s.click(settings_tab(s, t("General", "通用")))
        card = "简体中文" if other else "English"
        s.click(wait_for("the language card", lambda: (named(card, pyatspi.ROLE_PUSH_BUTTON) or [None])[0]))
        s.toast("界面语言已切换为简体中文" if other else "Interface language switched to English")
        lang["zh"] = other
        stays("language-" + ("zh" if other else "en"))
        run("xdotool", "key", "Escape", env=s.env)
        wait_for("the settings closed", lambda: not named(card, pyatspi.ROLE_PUSH_BUTTON), pause=0.1)
        stays("settings-closed")

    # The password sheet of an SSH host, and the desktop's credential sheet.
    open_host("pass-box")
    password = wait_for("the password sheet", lambda: dialog(t("SSH Password", "SSH 密码")), pause=0.1)
    stays("ssh-password-sheet")
    s.click(pyatspi.findAllDescendants(password, lambda x: x.getRole() == pyatspi.ROLE_PASSWORD_TEXT)[0])
    run("xdotool", "type", "--delay", "40", sshd["password"], env=s.env)
    run("xdotool", "key", "Return", env=s.env)
    wait_for("the password sheet closed", lambda: not dialog(t("SSH Password", "SSH 密码")), pause=0.1)
    open_host("desktop")
    canvas_name = t("Remote Desktop Canvas for desktop", "desktop 的远程桌面画布")
    asked = []

    def connected():
        """The credential sheet answered where it comes (a desktop without logins connects at once)."""
        creds = dialog(t("Windows RDP Credentials", "Windows RDP 凭据"))
        field = creds and pyatspi.findAllDescendants(creds, lambda x: x.getRole() == pyatspi.ROLE_PASSWORD_TEXT)
        if field and not asked:
            asked.append(True)
            stays("rdp-credential-sheet")
            s.click(field[0])
            run("xdotool", "type", "--delay", "40", "any", env=s.env)
            run("xdotool", "key", "Return", env=s.env)
        canvas = (s.find(name=canvas_name) or [None])[0]
        return canvas is not None and canvas.description == t("Connected", "已连接")
    wait_for("the desktop connected", connected, pause=0.2)
    stays("rdp-connected")
    click_then_elsewhere(sx + 20, sy + 12, "sidebar-strip-click-again")

    # A drag of the strip with the button held moves the window, and only while it is held.
    s.activate()
    run("xdotool", "mousemove", "--sync", str(sx + 60), str(sy + 12), "mousedown", "1", env=s.env)
    for step in range(1, 6):
        run("xdotool", "mousemove", "--sync", str(sx + 60 - 4 * step), str(sy + 12 + 4 * step), env=s.env)
    run("xdotool", "mouseup", "1", env=s.env)
    dragged = wait_for("the window dragged", lambda: frame(s) != placed and frame(s), pause=0.1)
    run("xdotool", "mousemove", "--sync", str(WIDTH - 100), str(HEIGHT - 100), "click", "1", env=s.env)
    assert frame(s) == dragged and whole(dragged), (placed, dragged, frame(s))
    s.shot(f"on-screen-dragged-{tag}")
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


gui_test.CASES.update({
    "on_screen": case_on_screen,
    "on_screen_zh": lambda s: case_on_screen(s, zh=True),
})


def main():
    gui_test.need(("xwininfo", "xprop", "freerdp-shadow-cli", "openssl"))
    case, quarrin, core, sshd_helper, launcher = sys.argv[1], *map(os.path.abspath, sys.argv[2:6])
    return gui_test.run_case(case, gui_test.CASES[case], quarrin, core, sshd_helper, launcher=launcher)


if __name__ == "__main__":
    sys.exit(main())

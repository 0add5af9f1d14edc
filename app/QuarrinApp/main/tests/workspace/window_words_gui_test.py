#!/usr/bin/python3
"""The window's words where a newcomer reads them, at a laptop's 1366 x 768 and at 1920 x 1080, in
English and then in Chinese, in the real window under Xvfb with openbox, a keyring, the real
quarrin-core, the sshd fixture and an MCP client over HTTP; what the window shows is read from its
layout report (QUARRIN_LAYOUT_AUDIT: every text and whether its widget cuts it), over AT-SPI and
from screenshots.

    workspace/window_words_gui_test.py CASE QUARRIN QUARRIN_CORE SSHD_HELPER QUARRIN_CLI

CASE is window_words (1366 x 768) or window_words_large (1920 x 1080, the window maximized). In
each language:
- the Bastion & External Launch sheet names the link ~/.local/bin/quarrin that scripts/install
  makes (to another installation's launcher) and where it leads, and offers no Install button;
- the import sheet closes itself after a good import, and the toast names what came in;
- the audit log shows an agent's 18-character name whole (read from the screen);
- with a dozen sessions live the sidebar's status line is whole, and so are the switcher's key and
  the headers of four panes of one tab beside the file panel: a host's name whole where the pane
  holds it, else shortened in the middle, its environment badge whole;
- the new-folder sheet's field speaks the window's language;
- with quarrin-core gone, each narrow pane's banner shows its words and buttons whole, the status
  line says how many local sessions are left, and the file panel's Refresh says the promised
  sentence.

Exit 77 (skipped) when a tool is missing, unless CI=true, where that is a failure.
"""
import json
import os
import secrets
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "oversight"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests"))
from gui_support import PATIENCE, run, wait_for  # noqa: E402
import gui_test  # noqa: E402
from gui_test import GuiClient, start_sshd  # noqa: E402
from oversight_gui_test import HttpMcpClient, tool_failed  # noqa: E402

ENGLISH = {"LANG": "C.UTF-8", "LC_ALL": "", "LC_MESSAGES": ""}
CHINESE = {"LANG": "zh_CN.UTF-8", "LC_ALL": "zh_CN.UTF-8"}
CLIENT = "newcomer-agent-kit"  # 18 characters, as a newcomer's agent calls itself
HOST = "smoke-staging"
# What each language's run imports: other names, so that the second run brings hosts in too.
IMPORTED = {"en": ("alpha", "bravo", "charlie", "delta", "echo", "foxtrot"),
            "zh": ("golf", "hotel", "india", "juliet", "kilo", "lima")}
SENTENCE = {"en": "Not connected to quarrin-core: this folder cannot be listed now.",
            "zh": "未连接到 quarrin-core：现在无法列出此文件夹。"}


def shown(node):
    import pyatspi
    try:
        return node.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:  # noqa: BLE001 - a node leaving the tree
        return False


def within(root, name, role=None):
    import pyatspi
    try:
        return [x for x in pyatspi.findAllDescendants(root, lambda a: a.name == name and (
            role is None or a.getRole() == role)) if shown(x)]
    except Exception:  # noqa: BLE001 - the tree changes while it is walked
        return []


def agent_rows(s):
    """A daemon of the test's own, whose MCP token an agent called CLIENT uses to open a session on
    the host and run a command there: the audit log's rows. The daemon goes; Quarrin starts its
    own on the same store."""
    token = secrets.token_hex(32)
    core = s.start_daemon(extra_env={"QUARRIN_MCP_TOKEN": token})
    sshd = start_sshd(s, "sshd")
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    host = gui.call("hosts.create", dict(name=HOST, hostname=sshd["address"], port=int(sshd["port"]),
                                         username=sshd["user"], auth_type="key_file", key_path=sshd["key"],
                                         env="dev", mcp_enabled=True))["result"]["id"]
    url = gui.call("mcp.status", {})["result"]["http_url"]
    agent = HttpMcpClient(url, token, CLIENT)
    opened = {}
    t = threading.Thread(target=lambda: opened.update(answer=agent.call("open_session", host_id=host)))
    t.start()
    while t.is_alive():  # this client stands in for the window: it trusts the fixture's host key
        with gui.cond:
            asked = [r for r in gui.requests if r.get("method") == "host_key.confirm"]
            gui.requests = [r for r in gui.requests if r.get("method") != "host_key.confirm"]
        for r in asked:
            gui.respond(r["id"], {"accept": True})
        t.join(0.2)
    assert not tool_failed(opened["answer"]), opened
    session = opened["answer"]["result"]["structuredContent"]["session_id"]
    assert not tool_failed(agent.call("exec_command", session_id=session, command="true"))
    core.terminate()
    core.wait(timeout=PATIENCE)
    return sshd


def installation(s):
    """Another installation's programs where scripts/install lays them out, and its link
    ~/.local/bin/quarrin: the link and the launcher it leads to, as the card says them."""
    root = os.path.join(s.env["HOME"], ".local", "opt", "quarrin")
    bin_dir = os.path.join(root, "versions", "1", "bin")
    os.makedirs(bin_dir)
    for name in ("quarrin-cli", "quarrin-core"):
        with open(os.path.join(bin_dir, name), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(bin_dir, name), 0o755)
    current = os.path.join(root, "current")
    os.symlink(os.path.join("versions", "1"), current)
    link = os.path.join(s.env["HOME"], ".local", "bin", "quarrin")
    os.makedirs(os.path.dirname(link))
    os.symlink(os.path.join(current, "bin", "quarrin-cli"), link)
    return "~/.local/bin/quarrin", "~/.local/opt/quarrin/versions/1/bin/quarrin-cli"


def case_window_words(s, size):
    import pyatspi
    width, height = size
    large = width >= 1920
    s.start_desktop(f"{width}x{height}x24")
    sshd = agent_rows(s)
    link, launcher = installation(s)
    os.makedirs(os.path.join(s.env["HOME"], ".ssh"), mode=0o700)
    for lang, env in (("en", ENGLISH), ("zh", CHINESE)):
        def t(en, cn):
            return cn if lang == "zh" else en
        tag = f"{width}-{lang}"
        with open(os.path.join(s.env["HOME"], ".ssh", "config"), "w") as f:
            for i, name in enumerate(IMPORTED[lang]):
                f.write(f"Host {name}\n  HostName 10.0.0.{i + 1}\n  User ops\n")
        report = os.path.join(s.work, f"texts-{tag}.jsonl")
        s.start_quarrin(dict(env, QUARRIN_LAYOUT_AUDIT=report))
        wait_for("the window connected", lambda: s.find(name=t("Core Connected", "核心已连接")), pause=0.1)
        if large:  # as a person does on a large screen
            run("wmctrl", "-i", "-r", s.wid, "-b", "add,maximized_vert,maximized_horz", env=s.env)
        s.activate()

        def rows():
            try:
                with open(report, encoding="utf-8") as f:
                    return [json.loads(line) for line in f]
            except (OSError, ValueError):
                return []

        def reported(what, pick, check):
            """Waits for a report whose rows picked by `pick` exist and pass `check` (each layout
            pass rewrites it), and gives them; the last such rows on a time-out."""
            seen = []

            def look():
                picked = [r for r in rows() if pick(r)]
                seen[:] = picked
                return picked if picked and check(picked) else None
            try:
                return wait_for(what, look, pause=0.3)
            except TimeoutError:
                raise AssertionError(f"{what}: {seen}") from None

        def whole(picked):
            return not any(r["cut"] for r in picked)

        # ---- the launcher's link ----------------------------------------------------------------
        item = wait_for("the Bastion & External Launch item", lambda: (s.find(
            name=t("Bastion & External Launch...", "堡垒机与外部启动..."), role=pyatspi.ROLE_MENU_ITEM,
            showing=False) or [None])[0])
        item.queryAction().doAction(0)
        sheet = wait_for("the Bastion & External Launch sheet", lambda: next(
            (d for d in s.find(role=pyatspi.ROLE_DIALOG) if d.name == t("Bastion & External Launch", "堡垒机与外部启动")),
            None), pause=0.2)
        status = wait_for("the link named", lambda: (within(sheet, t(f"{link} linked", f"已链接 {link}")) or [None])[0],
                          pause=0.2)
        wait_for("where it leads", lambda: within(sheet, f"{link} \u2192 {launcher}"), pause=0.2)
        assert not within(sheet, t("Install /usr/local/bin/quarrin Symlink", "安装 /usr/local/bin/quarrin 符号链接"),
                          pyatspi.ROLE_PUSH_BUTTON), "a link to the installed launcher is offered again"
        x, y, w, h = s.extents(sheet)
        run("xdotool", "mousemove", "--sync", str(x + w // 2), str(y + h // 2), env=s.env)
        for _ in range(20):  # the card into view, for a look
            _, sy, _, sh = s.extents(status)
            if y < sy and sy + sh < y + h - 60:
                break
            run("xdotool", "click", "--repeat", "3", "--delay", "30", "5", env=s.env)
            time.sleep(0.2)
        reported("the link's lines whole", lambda r: r["object"] in ("cliPath", "cliStatus") and r.get("kind") != "name",
                 lambda p: {r["object"] for r in p} == {"cliPath", "cliStatus"} and whole(p))
        s.shot(f"words-link-{tag}")
        within(sheet, t("Done", "完成"), pyatspi.ROLE_PUSH_BUTTON)[0].queryAction().doAction(0)
        wait_for("the sheet closed", lambda: not s.find(name=t("Bastion & External Launch", "堡垒机与外部启动"),
                                                        role=pyatspi.ROLE_DIALOG), pause=0.2)

        # ---- the import sheet --------------------------------------------------------------------
        s.click(s.find_one("the import button", name=t("Import ~/.ssh/config", "导入 ~/.ssh/config"),
                           role=pyatspi.ROLE_PUSH_BUTTON))
        import_sheet = t("Import SSH Config", "导入 SSH 配置")
        s.find_one("the import sheet", name=import_sheet, role=pyatspi.ROLE_DIALOG)
        s.find_one("the preview count", name=t("Detected Hosts (6)", "检测到的主机 (6)"))
        s.click(s.find_one("Import Hosts", name=t("Import Hosts", "导入主机"), role=pyatspi.ROLE_PUSH_BUTTON))
        first = IMPORTED[lang][:3]
        s.toast(t(f"Imported 6 host(s) from SSH config: {', '.join(first)} and 3 more",
                  f"已导入 6 台 SSH 配置中的主机：{'、'.join(first)} 等"))
        wait_for("the import sheet closed by itself", lambda: not s.find(name=import_sheet, role=pyatspi.ROLE_DIALOG),
                 pause=0.1)
        s.shot(f"words-imported-{tag}")

        # ---- the audit log's client column -----------------------------------------------------
        s.keys("ctrl+shift+l")
        entries = s.find_one("the audit list", name=t("Audit entries", "审计条目"))

        def client_row():
            try:
                return next((c for c in entries if c is not None and CLIENT in (c.name or "")
                             and "exec_command" in c.name), None)
            except Exception:  # noqa: BLE001 - the model resets while it is read
                return None
        row = wait_for("the agent's row", client_row, pause=0.2)
        rx, ry, rw, rh = s.extents(row)
        # Read from the screen: the name painted whole, not cut to "newcomer-agent-…".
        wait_for("the agent's whole name on screen", lambda: s.find_text(CLIENT, rx, ry - 4, rw, rh + 8), pause=0.5)
        s.shot(f"words-audit-{tag}")
        run("xdotool", "key", "Escape", env=s.env)
        wait_for("the audit log closed", lambda: not s.find(name=t("Audit entries", "审计条目")), pause=0.2)

        # ---- a dozen sessions, four panes of one tab, the file panel --------------------------------
        for _ in range(8):
            s.keys("ctrl+shift+t")
        wait_for("eight local shells", lambda: s.find(name=t("Core Ready \u00b7 8 Live", "核心就绪 \u00b7 8 活动")),
                 pause=0.2)
        sidebar = s.find_one("the sidebar", name=t("Sidebar", "侧边栏"))
        s.activate()
        # The host by the filter: the imported hosts fill the list of a small screen.
        s.click(pyatspi.findAllDescendants(sidebar, lambda n: n.getRole() == pyatspi.ROLE_TEXT)[0])
        run("xdotool", "type", "--delay", "40", HOST, env=s.env)
        s.double_click(s.sidebar_row(sidebar, HOST))

        def terminals():
            return s.find(role=pyatspi.ROLE_TERMINAL)

        def connected():
            trust = s.find(name=t("Trust and Connect", "信任并连接"), role=pyatspi.ROLE_PUSH_BUTTON)
            if trust:  # the first run meets the fixture's key; the daemon knows it in the second
                s.click(trust[0])
                return None
            return "$" in s.terminal_text()
        wait_for("the SSH shell", connected, pause=0.3)
        # The tab split in two from the toolbar, then the wider pane each time from its own header:
        # four panes side by side.
        s.click(min(s.find(name=t("Split Right", "向右分屏"), role=pyatspi.ROLE_PUSH_BUTTON),
                    key=lambda b: s.extents(b)[1]))  # the toolbar's, above the panes' own
        wait_for("two panes", lambda: len(terminals()) == 2, pause=0.2)
        for n in (3, 4):
            tx, ty, tw, _ = max((s.extents(x) for x in terminals()), key=lambda e: e[2])
            split = next(b for b in s.find(name=t("Split Right", "向右拆分"), role=pyatspi.ROLE_PUSH_BUTTON)
                         if tx <= s.extents(b)[0] < tx + tw and ty - 40 < s.extents(b)[1] < ty)
            s.click(split)
            wait_for(f"{n} panes", lambda: len(terminals()) == n, pause=0.2)
        s.keys("ctrl+shift+s")
        wait_for("the file panel", lambda: s.find(name=t("Remote Files", "远程文件"), role=pyatspi.ROLE_LIST), pause=0.2)
        live = t("Core Ready \u00b7 12 Live", "核心就绪 \u00b7 12 活动")
        reported("the status line whole", lambda r: r["object"] == "coreStatus",
                 lambda p: p[0]["text"] == live and whole(p))
        reported("the switcher's key whole", lambda r: r["object"] == "quickSwitcherButton" and r.get("kind") != "name",
                 whole)

        def titles(picked):
            # Each host's name whole where its pane holds it (every pane, on a large screen), else
            # shortened in the middle: its first and last letters with the ellipsis between.
            return len(picked) == 4 and all(r["text"] == HOST or (
                not large and "\u2026" in r["text"][1:-1] and r["text"][0] == HOST[0] and r["text"][-1] == HOST[-1])
                for r in picked)
        headers = reported("four pane headers' names whole or shortened in the middle",
                           lambda r: r["parent"] == "paneHeader" and r["class"] == "QLabel" and r.get("kind") != "name",
                           lambda p: titles(p) and whole(p))
        print("pane titles:", [r["text"] for r in headers])
        reported("the headers' buttons and badges whole", lambda r: r.get("kind") != "name" and (
            r["parent"] == "paneHeader" or (r["text"] == "DEV" and r["class"] == "QLabel")), whole)
        s.shot(f"words-panes-{tag}")

        # ---- the new-folder sheet -----------------------------------------------------------------
        s.click(s.find_one("the New Remote Folder button", name=t("New Remote Folder", "新建远程文件夹"),
                           role=pyatspi.ROLE_PUSH_BUTTON))
        reported("the folder name's placeholder in the window's language",
                 lambda r: r["object"] == "folderName" and r.get("kind") != "name",
                 lambda p: p[0]["text"] == t("folder-name", "文件夹名称") and whole(p))
        s.shot(f"words-new-folder-{tag}")
        run("xdotool", "key", "Escape", env=s.env)
        wait_for("the sheet closed", lambda: not [d for d in s.find(role=pyatspi.ROLE_DIALOG)
                                                  if d.name == t("New Remote Folder", "新建远程文件夹")], pause=0.2)

        # ---- quarrin-core gone ----------------------------------------------------------------------
        os.kill(s.gui_sock_pid(), signal.SIGKILL)
        wait_for("a banner in each pane", lambda: len(s.find(name=t("Session Disconnected", "会话已断开"))) == 4,
                 pause=0.2)
        reported("the banners' words and buttons whole", lambda r: r["parent"] == "disconnectedBanner"
                 and r.get("kind") != "name", lambda p: len(p) >= 4 * 4 and whole(p))
        reported("the offline status line whole", lambda r: r["object"] == "coreStatus",
                 lambda p: p[0]["text"] == t("Core Offline \u00b7 8 Local", "核心离线 \u00b7 8 本地") and whole(p))
        s.click(s.find_one("the file panel's Refresh", name=t("Refresh", "刷新"), role=pyatspi.ROLE_PUSH_BUTTON))
        wait_for("the promised sentence", lambda: s.find(name=SENTENCE[lang], role=pyatspi.ROLE_LABEL), pause=0.2)
        assert not s.find(name="Unix socket client is not connected"), "the link's own words shown"
        s.shot(f"words-no-daemon-{tag}")
        s.keys("ctrl+shift+q")
        s.wait_quarrin_exit()
    sshd["process"].terminate()


gui_test.CASES.update({
    "window_words": lambda s: case_window_words(s, (1366, 768)),
    "window_words_large": lambda s: case_window_words(s, (1920, 1080)),
})


def main():
    gui_test.need(("wmctrl", "tesseract", "convert", "secret-tool"))
    case, quarrin, core, sshd_helper, launcher = sys.argv[1], *map(os.path.abspath, sys.argv[2:6])
    return gui_test.run_case(case, gui_test.CASES[case], quarrin, core, sshd_helper, launcher=launcher)


if __name__ == "__main__":
    sys.exit(main())

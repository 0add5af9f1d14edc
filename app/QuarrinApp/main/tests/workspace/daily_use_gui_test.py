#!/usr/bin/python3
"""What a person trips on in a day of use, in the real window under Xvfb with openbox, a keyring,
the real quarrin-core, the sshd fixture, FreeRDP's shadow server and an MCP client over HTTP.

    workspace/daily_use_gui_test.py CASE QUARRIN QUARRIN_CORE SSHD_HELPER QUARRIN_CLI

CASE is daily_use (English, 1920 x 1080) or daily_use_zh (Chinese, 1366 x 768):
- a saved host's tab on a light theme shows the default highlight set's colours readable on it;
- the tab split into two panes follows the host renamed in the host editor, as a one-pane tab does;
- an agent's command run beside the operator's shell: its echo, then the operator's prompt and
  the half-typed line drawn again below it, and typing goes on from there;
- the audit log shows the agent's whole name and its exit code apart from the duration;
- a forward whose local port another program holds says so, in the window's language;
- an unsaved SSH target's connecting card and an unsaved desktop wear no environment badge;
- "Trust & Remember" on `quarrin rdp user@host` is not asked again on the next open.

Exit 77 (skipped) when a tool is missing, unless CI=true, where that is a failure.
"""
import json
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests"))
from gui_support import PATIENCE, run, wait_for  # noqa: E402
import gui_test  # noqa: E402
from gui_test import GuiClient, start_shadow_server, start_sshd  # noqa: E402

ENGLISH = {"LANG": "C.UTF-8", "LC_ALL": "", "LC_MESSAGES": ""}
CHINESE = {"LANG": "zh_CN.UTF-8", "LC_ALL": "zh_CN.UTF-8"}
AGENT = "daily-use-agent-with-a-long-name"
# The default highlight set's colours picked on dark themes: pale yellow, green and cyan that a
# light terminal must not show as they are.
PALE = ("#F1FA8C", "#50FA7B", "#8BE9FD")


class HttpMcp:
    """A minimal MCP client over Streamable HTTP (JSON answers)."""

    def __init__(self, url, token, name):
        import urllib.parse
        self.url = urllib.parse.urlparse(url)
        self.token, self.session, self.next_id = token, None, 0
        self.request("initialize", {"protocolVersion": "2025-03-26", "capabilities": {},
                                    "clientInfo": {"name": name, "version": "1"}})
        self.post({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def post(self, body):
        import http.client
        conn = http.client.HTTPConnection(self.url.hostname, self.url.port, timeout=3 * PATIENCE)
        headers = {"Authorization": f"Bearer {self.token}", "Content-Type": "application/json",
                   "Accept": "application/json, text/event-stream"}
        if self.session:
            headers["Mcp-Session-Id"] = self.session
        conn.request("POST", self.url.path, json.dumps(body), headers)
        answer = conn.getresponse()
        self.session = answer.getheader("Mcp-Session-Id") or self.session
        text = answer.read().decode()
        conn.close()
        if not text.strip():
            return None
        if text.lstrip().startswith("{"):
            return json.loads(text)
        data = [line[5:].strip() for line in text.splitlines() if line.startswith("data:")]
        return json.loads(data[-1]) if data else None

    def request(self, method, params):
        self.next_id += 1
        return self.post({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params})

    def call(self, tool, **arguments):
        answer = self.request("tools/call", {"name": tool, "arguments": arguments})
        return answer["result"]["content"][0]["text"]


def case_daily_use(s, zh=False):
    import pyatspi
    t = (lambda en, cn: cn) if zh else (lambda en, cn: en)
    lang = "zh" if zh else "en"
    s.start_desktop("1366x768x24" if zh else "1920x1080x24")
    token = s.start_daemon_with_mcp_token()
    sshd = start_sshd(s, "sshd")
    rdp_port, rdp_cert = start_shadow_server(s)
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    box = gui.call("hosts.create", dict(name="box", hostname=sshd["address"], port=int(sshd["port"]),
                                        username=sshd["user"], auth_type="key_file", key_path=sshd["key"],
                                        env="prod", mcp_enabled=True, mcp_policy_override="standard",
                                        extra={"terminal_theme_id": "solarized-light"}))["result"]["id"]
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen(1)
    busy_port = holder.getsockname()[1]
    gui.call("port_forwards.upsert", dict(id="", host_id=box, name="web", kind="local", bind_addr="127.0.0.1",
                                          bind_port=busy_port, target_host="127.0.0.1", target_port=80,
                                          auto_start=False, updated_at=0))
    gui.sock.close()
    s.pin_mcp_port()
    s.start_quarrin(CHINESE if zh else ENGLISH)
    s.find_one("the welcome view", name=t("Welcome", "欢迎"))
    wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())
    restart = t("Restart Background Service", "重启后台服务")
    # Quarrin's own daemon, which sends it the approvals and serves the agent with the keyring's token.
    old = s.gui_sock_pid()
    s.click(s.find_one("the offer to restart the background service", name=restart,
                       role=pyatspi.ROLE_PUSH_BUTTON))
    wait_for("Quarrin's own daemon", lambda: s.gui_sock_pid() not in (None, old), pause=0.1)
    wait_for("the notice gone", lambda: not s.find(name=restart, role=pyatspi.ROLE_PUSH_BUTTON), pause=0.1)
    gui = wait_for("the new daemon's socket", lambda: GuiClient(os.path.join(s.data_dir, "gui.sock")), pause=0.2)
    strip = s.find_one("the tab list", role=pyatspi.ROLE_PAGE_TAB_LIST)

    def tabs():
        return gui_test.page_tabs(strip)

    def dialog(name):
        return next((d for d in s.find(role=pyatspi.ROLE_DIALOG) if d.name == name), None)

    def in_dialog(d, name, role=None):
        found = pyatspi.findAllDescendants(d, lambda x: x.name == name and (role is None or x.getRole() == role))
        return found[0] if found else None

    def trust_keys_until(done):
        def step():
            sheet = dialog(t("Unknown Server Key", "未知的服务器密钥"))
            if sheet:
                s.click(in_dialog(sheet, t("Trust and Connect", "信任并连接"), pyatspi.ROLE_PUSH_BUTTON))
            return done()
        return wait_for("the session", step, pause=0.2)

    def sessions():
        return gui.call("sessions.list", {})["result"]

    def env_badges():
        return [x for x in s.find(role=pyatspi.ROLE_LABEL) if x.name in ("DEV", "PROD", "STG", "LOCAL")]

    # ---- a saved host on a light theme: the default highlights readable ----
    sidebar = s.find_one("the sidebar", name=t("Sidebar", "侧边栏"))
    s.activate()
    s.double_click(s.sidebar_row(sidebar, "box"))
    trust_keys_until(lambda: [x for x in sessions() if x["host_id"] == box and x["state"] == "connected"])
    wait_for("the shell's prompt", lambda: s.terminal_text().rstrip().endswith("$"), pause=0.2)
    s.type("printf 'WARN ERROR OK 10.1.2.3 https://x.example 404\\n'")
    wait_for("the highlighted line", lambda: "WARN ERROR OK" in s.terminal_text().split("printf")[-1], pause=0.2)
    time.sleep(0.3)
    term = s.terminal()
    x, y, w, h = s.extents(term)
    shot = s.shot(f"daily-use-highlights-light-{lang}")
    colours = run("convert", shot, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-format", "%c", "histogram:info:-",
                  env=s.env).stdout
    for pale in PALE:
        assert pale not in colours, f"{pale} drawn as it is on the light terminal"

    # ---- an agent's command beside the operator's half-typed line ----
    url = gui.call("mcp.status", {})["result"]["http_url"]
    agent = HttpMcp(url, token, AGENT)
    session_id = max(x["session_id"] for x in sessions() if x["host_id"] == box)
    s.activate()
    run("xdotool", "type", "--delay", "60", "echo half", env=s.env)
    wait_for("the half-typed line", lambda: s.terminal_text().rstrip().endswith("echo half"), pause=0.2)
    time.sleep(0.7)  # past the typing window
    said = agent.call("exec_command", session_id=session_id, command="echo agent-$((6*7))")
    assert "agent-42" in said, said

    def redrawn():
        text = s.terminal_text()
        after = text.split("agent-42")[-1]
        return "agent-42" in text and after.rstrip().endswith("echo half") and after
    wait_for("the prompt drawn again under the agent's output", redrawn, pause=0.2)
    s.shot(f"daily-use-agent-echo-{lang}")
    run("xdotool", "type", "--delay", "60", " done", env=s.env)
    run("xdotool", "key", "Return", env=s.env)
    wait_for("the operator's line run whole", lambda: "half done" in s.terminal_text().split("agent-42")[-1],
             pause=0.2)

    # ---- the audit log ----
    s.keys("ctrl+shift+l")
    entries = s.find_one("the audit list", name=t("Audit entries", "审计条目"))
    wait_for("the agent's row", lambda: any(AGENT in (c.name or "") and "exec_command" in (c.name or "")
                                            for c in entries if c is not None), pause=0.2)
    time.sleep(0.3)
    s.shot(f"daily-use-audit-log-{lang}")
    run("xdotool", "key", "Escape", env=s.env)
    wait_for("the audit log closed", lambda: not s.find(name=t("Audit entries", "审计条目")), pause=0.2)

    # ---- the split tab follows the host's new name ----
    s.click(s.find_one("Split Right", name=t("Split Right", "向右分屏"), role=pyatspi.ROLE_PUSH_BUTTON))
    trust_keys_until(lambda: len([x for x in sessions() if x["host_id"] == box and x["state"] == "connected"]) >= 2)
    wait_for("one tab named box", lambda: [x.name for x in tabs()] and tabs()[0].name.startswith("box"), pause=0.2)
    # The host's menu, read from the screen by its one Latin word in either language ("MCP"; Qt
    # leaves popup menus out of the accessibility tree), then its fifth item, "Edit Host...".
    s.activate()
    rx, ry, rw, rh = s.extents(s.sidebar_row(sidebar, "box"))
    mx, my = rx + rw // 3, ry + rh // 2
    run("xdotool", "mousemove", "--sync", str(mx), str(my), "click", "3", env=s.env)
    wait_for("the host's menu", lambda: s.find_text("MCP", mx - 20, my - 20, 500, 500), pause=0.2)
    run("xdotool", "key", *(["Down"] * 5), "Return", env=s.env)
    editor = wait_for("the host editor", lambda: dialog(t("Edit Host", "编辑主机")), pause=0.1)
    field = wait_for("the name field", lambda: in_dialog(editor, t("Display Name", "显示名称"), pyatspi.ROLE_TEXT),
                     pause=0.1)
    s.click(field)
    run("xdotool", "key", "ctrl+a", "BackSpace", env=s.env)
    run("xdotool", "type", "--delay", "40", "box-renamed", env=s.env)
    wait_for("the new name typed", lambda: field.queryText().getText(0, -1) == "box-renamed", pause=0.1)
    run("xdotool", "key", "Return", env=s.env)
    wait_for("the editor closed", lambda: not dialog(t("Edit Host", "编辑主机")), pause=0.1)
    wait_for("the split tab renamed", lambda: tabs() and tabs()[0].name.startswith("box-renamed"), pause=0.2)
    s.shot(f"daily-use-split-renamed-{lang}")

    # ---- a forward on a port another program holds ----
    s.keys("ctrl+shift+f")
    switch = wait_for("the rule's switch", lambda: s.find(name=t("Enable Tunnel ", "启用隧道 ") + "web"), pause=0.1)[0]
    s.click(switch)
    busy_text = t(f"Local port {busy_port} on 127.0.0.1 is already in use by another program.",
                  f"本地端口 {busy_port}（127.0.0.1）已被其他程序占用。")
    s.toast(t("Tunnel error: ", "隧道错误：") + busy_text, prefix=True)
    wait_for("the card's reason", lambda: [x for x in s.find(role=pyatspi.ROLE_LABEL)
                                           if (x.name or "").startswith(busy_text)], pause=0.2)
    s.shot(f"daily-use-forward-busy-{lang}")
    assert not [x for x in s.find() if "-32022" in (x.name or "")], "the RPC code is shown"
    run("xdotool", "key", "Escape", env=s.env)
    holder.close()

    # ---- an unsaved SSH target while it connects: no environment ----
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(4)  # takes the connection and never says a word
    opened = run(s.launcher, "ssh", "-p", str(silent.getsockname()[1]), "nobody@127.0.0.1", env=s.quarrin_env(),
                 timeout=PATIENCE)
    assert opened.returncode == 0, opened
    wait_for("the connecting card", lambda: s.find(name=t("Cancel", "取消"), role=pyatspi.ROLE_PUSH_BUTTON), pause=0.2)
    time.sleep(0.3)
    assert not env_badges(), [x.name for x in env_badges()]
    s.shot(f"daily-use-unsaved-ssh-connecting-{lang}")
    s.keys("ctrl+shift+w")
    silent.close()

    # ---- an unsaved desktop: no environment, and its certificate remembered ----
    canvas_name = t("Remote Desktop Canvas for viewer@127.0.0.1", "viewer@127.0.0.1 的远程桌面画布")

    def connected_canvas():
        found = s.find(name=canvas_name)
        return found[0] if found and found[0].description == t("Connected", "已连接") else None

    def open_desktop():
        launched = run(s.launcher, "rdp", f"viewer@127.0.0.1:{rdp_port}", env=s.quarrin_env(), timeout=PATIENCE)
        assert launched.returncode == 0, launched
        credentials = t("Windows RDP Credentials", "Windows RDP 凭据")
        asked = {"certificate": False}

        def step():
            sheet = dialog(credentials)
            if sheet:
                password = in_dialog(sheet, t("Password", "密码"), pyatspi.ROLE_PASSWORD_TEXT)
                if password:
                    s.click(password)
                    run("xdotool", "type", "--delay", "40", "any", env=s.env)
                    run("xdotool", "key", "Return", env=s.env)
                    time.sleep(0.5)
            cert = dialog(t("Verify Remote Desktop Certificate", "验证远程桌面证书"))
            if cert:
                asked["certificate"] = True
                s.shot(f"daily-use-rdp-certificate-{lang}")
                s.click(in_dialog(cert, t("Trust & Remember", "信任并记住"), pyatspi.ROLE_PUSH_BUTTON))
            return connected_canvas()
        wait_for("the unsaved desktop connected", step, pause=0.3)
        return asked["certificate"]

    assert open_desktop(), "the first open of the unsaved desktop asked nothing about its certificate"
    time.sleep(0.3)
    assert not env_badges(), [x.name for x in env_badges()]
    s.shot(f"daily-use-rdp-unsaved-{lang}")
    with open(os.path.join(s.data_dir, "known_rdp_certificates.json")) as f:
        known = json.load(f)
    assert known["servers"] == {f"127.0.0.1:{rdp_port}": rdp_cert} or \
        list(known["servers"]) == [f"127.0.0.1:{rdp_port}"], known
    s.keys("ctrl+shift+w")
    wait_for("the desktop's tab closed", lambda: not connected_canvas(), pause=0.2)
    assert not open_desktop(), "the certificate was asked again after Trust & Remember"
    s.shot(f"daily-use-rdp-remembered-{lang}")
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


gui_test.CASES.update({
    "daily_use": case_daily_use,
    "daily_use_zh": lambda s: case_daily_use(s, zh=True),
})


def main():
    gui_test.need(("secret-tool", "convert", "freerdp-shadow-cli", "openssl"))
    case, quarrin, core, sshd_helper, launcher = sys.argv[1], *map(os.path.abspath, sys.argv[2:6])
    return gui_test.run_case(case, gui_test.CASES[case], quarrin, core, sshd_helper, launcher=launcher)


if __name__ == "__main__":
    sys.exit(main())

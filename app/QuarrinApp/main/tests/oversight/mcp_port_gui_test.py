#!/usr/bin/python3
"""The MCP page on a machine with two users: another user's quarrin-core holds the MCP port, and
this user's daemon was started on the same port, with gui_test.py's desktop (Xvfb, openbox,
AT-SPI, an unlocked keyring).

    oversight/mcp_port_gui_test.py QUARRIN QUARRIN_CORE SSHD_HELPER

The page says the port is taken (in Chinese, then in English), offers "Pick a Free Port" beside it,
its footer does not claim a listening endpoint and the wizard hands out no URL; picked, the
endpoint listens on the new port (curl with the keyring's token), the footer and the wizard name
it, the other user's server is untouched, and the port is kept for the next start.

Run under `dbus-run-session`. Exit 77 (skipped) when a tool is missing, unless CI=true.
"""
import os
import socket
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import gui_test  # noqa: E402
from gui_test import GuiClient  # noqa: E402
from gui_support import run, wait_for  # noqa: E402
from oversight_gui_test import http_status, keyring_token  # noqa: E402


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def start_core(s, name, data_dir, port):
    os.makedirs(data_dir, mode=0o700, exist_ok=True)
    log = open(os.path.join(s.work, f"{name}.log"), "a")
    p = s.spawn(name, [s.core, "--data-dir", data_dir, "--mcp-port", str(port), "--no-watchdog"], stdout=log,
                stderr=log, env=dict(s.env, ASAN_OPTIONS="detect_leaks=0"))
    sock = os.path.join(data_dir, "gui.sock")
    wait_for(f"{name}'s socket", lambda: p.poll() is None and os.path.exists(sock) or p.poll() is not None,
             pause=0.1)
    assert p.poll() is None, f"{name} ended"
    return p


def stored_port(s):
    path = os.path.join(s.env["XDG_CONFIG_HOME"], "Quarrin", "Quarrin.conf")
    if not os.path.exists(path):
        return None
    for line in open(path, encoding="utf-8"):
        if line.startswith("mcpHttpPort="):
            return int(line.split("=", 1)[1].strip())
    return None


def close_sheet(s):
    """Escape to the sheet, which holds the focus while it is up ("Done")."""
    import pyatspi
    run("xdotool", "key", "Escape", env=s.env)
    wait_for("the MCP sheet closed", lambda: not [d for d in s.find(role=pyatspi.ROLE_DIALOG)
                                                 if d.name.startswith(("MCP Server", "MCP 服务器"))], pause=0.2)


def case_mcp_port(s):
    import pyatspi
    s.start_desktop()
    taken = free_port()
    # Another user's daemon on the port first, then this user's, started on the same port.
    start_core(s, "other-quarrin-core", os.path.join(s.work, "other-user"), taken)
    wait_for("the other user's endpoint", lambda: listening(taken), pause=0.1)
    for lang, env in (("zh", {"LANG": "zh_CN.UTF-8", "LC_ALL": "zh_CN.UTF-8"}), ("en", {})):
        # Quarrin's quit stops the daemon: each pass starts this user's on the taken port again.
        core = start_core(s, "quarrin-core", s.data_dir, taken)
        gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
        status = gui.call("mcp.status", {})["result"]
        assert not status["running"] and "Address already in use" in status.get("http_error", ""), status
        s.start_quarrin(extra_env=env)
        connected = "核心已连接" if lang == "zh" else "Core Connected"
        wait_for("the window connected", lambda: s.find(name=connected), pause=0.1)
        s.keys("ctrl+shift+m")
        if lang == "zh":
            problem = f"未在监听：端口 {taken} 已被其他程序占用"
            wait_for("the taken port", lambda: [x for x in s.find() if x.name.startswith(problem)], pause=0.1)
            s.find_one("the pick button", name="选择空闲端口", role=pyatspi.ROLE_PUSH_BUTTON)
            wait_for("the footer", lambda: [x for x in s.find() if x.name.startswith("HTTP 端点未在监听")], pause=0.1)
            s.shot("mcp-port-taken-zh")
            close_sheet(s)
            s.keys("ctrl+shift+q")
            s.wait_quarrin_exit()
            wait_for("this user's daemon stopped", lambda: core.poll() is not None, pause=0.2)
            continue
        problem = f"Not listening: port {taken} is taken by another program (another user's Quarrin, perhaps)."
        wait_for("the taken port", lambda: [x for x in s.find() if x.name.startswith(problem)], pause=0.1)
        pick = s.find_one("the pick button", name="Pick a Free Port", role=pyatspi.ROLE_PUSH_BUTTON)
        footer = "HTTP endpoint not listening: AI clients reach Quarrin only through the 0600 UDS (quarrin-mcp)"
        s.find_one("the footer", name=footer)
        assert not s.find(name="Bound strictly to 127.0.0.1 with Host/Origin CSRF protection & 0600 UDS")
        # The wizard's first client speaks HTTP: no snippet with the dead URL, the reason instead.
        wait_for("the wizard's reason", lambda: [x for x in s.find()
                                                 if x.name.startswith("The HTTP endpoint is not listening")], pause=0.1)
        assert not [x for x in s.find() if f":{taken}/mcp" in x.name and "Not listening" not in x.name], \
            "the page still hands out the taken port's URL"
        s.shot("mcp-port-taken")

        pick.queryAction().doAction(0)
        status = wait_for("the endpoint on a new port",
                          lambda: (lambda st: st if st["running"] else None)(gui.call("mcp.status", {})["result"]),
                          pause=0.2)
        moved = status["port"]
        assert moved != taken, status
        # The toast goes after a few seconds: read it first, before the slower checks below.
        s.toast(f"MCP HTTP server now on port {moved}")
        url = status["http_url"]
        token = keyring_token(s.env)
        assert len(token) == 64
        wait_for("the new endpoint taking the keyring's token", lambda: http_status(url, token) == 200, pause=0.2)
        assert listening(taken), "the other user's server went away"
        wait_for("the footer now true",
                 lambda: s.find(name="Bound strictly to 127.0.0.1 with Host/Origin CSRF protection & 0600 UDS"),
                 pause=0.1)
        wait_for("the endpoint shown", lambda: s.find(name=url), pause=0.1)
        preview = wait_for("the wizard's snippet", lambda: [x for x in s.find(role=pyatspi.ROLE_TEXT)
                                                            if x.name == "Configuration preview"], pause=0.1)[0]
        text = preview.queryText().getText(0, -1)
        assert f":{moved}/mcp" in text, text
        assert stored_port(s) == moved, stored_port(s)
        print(f"moved from {taken} to {moved}: {url}")
        s.shot("mcp-port-moved")
        close_sheet(s)
        s.keys("ctrl+shift+q")
        s.wait_quarrin_exit()


def main():
    gui_test.need(("xprop", "secret-tool", "curl"))
    return gui_test.run_case("mcp_port", case_mcp_port, *map(os.path.abspath, sys.argv[1:4]))


if __name__ == "__main__":
    sys.exit(main())

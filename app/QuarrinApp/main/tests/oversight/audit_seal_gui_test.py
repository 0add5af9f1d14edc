#!/usr/bin/python3
"""The store as the daemon's own, and the boundary said on the MCP page, with gui_test.py's desktop
(Xvfb, openbox, AT-SPI, an unlocked keyring).

    oversight/audit_seal_gui_test.py CASE QUARRIN QUARRIN_CORE SSHD_HELPER

- audit_seal: an AI client's calls leave audit rows; while the daemon runs, sqlite3 on its store
  gets "database is locked"; stopped, a row is rewritten with sqlite3 (its trigger dropped first,
  as a program would). The audit log then says the log was changed outside Quarrin after row 1 and
  marks the changed row, in Chinese and in English.
- store_held: while the window's daemon runs, another program writes raw bytes into its store that
  make the production host a development host open to agents: the daemon keeps the host at PROD and
  closed to agents, and the window's strip names the host with what was changed and what is kept;
  then a copy edited and moved over the file: the strip says the daemon put its own copy back and
  kept the other file, in Chinese and in English.
- store_durable: the person closes a host to agents from its menu and an agent calls; a program of
  the user breaks the log's first frame and kills the daemon the moment an open read shows each:
  after Retry the host stays closed and the row is named gone, its id not given again; then the
  store and the daemon's record edited alike while it is stopped: the window's record holds the
  production host. In English.
- store_restore: an older copy of the store put back, the data folder removed, and XDG_DATA_HOME
  moved, each said once in one plain sentence, the rows after them intact. In Chinese.
- mcp_boundary: a daemon with allowed browser origins (set before the window attached): the MCP
  page lists them, and says what approvals cover with the steps that keep an agent which runs
  commands of its own under them, in Chinese and in English.

Run under `dbus-run-session`. Exit 77 (skipped) when a tool is missing, unless CI=true.
"""
import hashlib
import json
import os
import secrets
import shutil
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests"))
import gui_test  # noqa: E402
from gui_test import GuiClient  # noqa: E402
from gui_support import run, wait_for  # noqa: E402
from oversight_gui_test import HttpMcpClient, tool_failed  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "..", "core",
                                "quarrin-storage", "tests"))
from store_edits import move_edited_copy_over, write_raw_edit  # noqa: E402

LANGUAGES = (("zh", {"LANG": "zh_CN.UTF-8", "LC_ALL": "zh_CN.UTF-8"}), ("en", {}))


def sqlite(db, sql):
    return subprocess.run(["sqlite3", "-batch", db, sql], capture_output=True, text=True)


def stop(p):
    p.terminate()
    p.wait(timeout=30)


def named(s, prefix):
    return [x for x in s.find() if x.name and x.name.startswith(prefix)]


def reveal(s, node):
    """Turns the wheel over the MCP sheet until `node` lies inside what its scroll area shows."""
    import pyatspi
    dialogs = [d for d in s.find(role=pyatspi.ROLE_DIALOG) if d.name.startswith(("MCP Server", "MCP 服务器"))]
    assert dialogs, "no MCP sheet"
    bars = []
    stack = [dialogs[0]]
    while stack:
        n = stack.pop()
        if n is None:
            continue
        if n.getRole() == pyatspi.ROLE_SCROLL_BAR and n.getState().contains(pyatspi.STATE_SHOWING):
            bars.append(n)
        stack.extend(n[i] for i in range(n.childCount))
    assert bars, "the MCP sheet shows no scroll bar"
    s.wheel_into_view(node, bars, 40, "the sheet's view")


def case_audit_seal(s):
    s.start_desktop()
    db = os.path.join(s.data_dir, "quarrin.db")
    token = secrets.token_hex(32)
    core = s.start_daemon(extra_env={"QUARRIN_MCP_TOKEN": token})
    url = GuiClient(os.path.join(s.data_dir, "gui.sock")).call("mcp.status", {})["result"]["http_url"]
    agent = HttpMcpClient(url, token, "seal-agent")
    for _ in range(3):
        answer = agent.call("list_hosts")
        assert not tool_failed(answer), answer
    # The running daemon's store is its alone.
    for sql in ("SELECT count(*) FROM mcp_audit_logs", "UPDATE mcp_audit_logs SET decision = 'auto_allow'"):
        got = sqlite(db, sql)
        assert "database is locked" in got.stderr, (sql, got.stdout, got.stderr)
    stop(core)
    # Stopped, a program rewrites the second row the way one would: the store's trigger first.
    got = sqlite(db, "DROP TRIGGER trg_audit_no_update; "
                     "UPDATE mcp_audit_logs SET tool_name = 'exec_command', raw_input = 'uptime' WHERE id = 2;")
    assert got.returncode == 0, got.stderr
    assert sqlite(db, "SELECT count(*) FROM mcp_audit_logs").stdout.strip() == "3"

    for lang, env in LANGUAGES:
        s.start_quarrin(extra_env=env)
        connected = "核心已连接" if lang == "zh" else "Core Connected"
        wait_for("the window connected", lambda: s.find(name=connected), pause=0.1)
        s.keys("ctrl+shift+l")
        entries = s.find_one("the audit list", name="审计条目" if lang == "zh" else "Audit entries")
        if lang == "zh":
            strip = "日志在第 1 行之后被 Quarrin 以外的程序改动：有行被修改、添加或删除。"
            mark = "已被 Quarrin 以外的程序改动，或其前面的行被改动"
            seal = "日志校验: " + mark
        else:
            strip = "The log was changed outside Quarrin after row 1: rows were changed, added or removed."
            mark = "Changed outside Quarrin, or follows rows that were"
            seal = "Log Seal: " + mark
        wait_for("the changed-log strip", lambda: s.find(name=strip), pause=0.2)

        def rows():
            try:
                return [c.name for c in entries if c is not None and c.name]
            except Exception:  # noqa: BLE001 - the model resets while it is read
                return []
        listed = wait_for("the three rows", lambda: (lambda r: r if len(r) == 3 else None)(rows()), pause=0.2)
        marked = [r for r in listed if mark in r]
        assert len(marked) == 1 and "exec_command" in marked[0], listed
        # The inspector of the changed row says so too.
        for child in entries:
            if child is not None and mark in (child.name or ""):
                s.click(child)
                break
        wait_for("the inspector's seal line", lambda: s.find(name=seal), pause=0.2)
        s.shot("audit-log-changed" + ("-zh" if lang == "zh" else ""))
        run("xdotool", "key", "Escape", env=s.env)  # the sheet has the keyboard
        wait_for("the audit log closed", lambda: not s.find(name="Audit entries") and not s.find(name="审计条目"),
                 pause=0.2)
        s.keys("ctrl+shift+q")
        s.wait_quarrin_exit()


def case_store_held(s):
    s.start_desktop()
    db = os.path.join(s.data_dir, "quarrin.db")
    sock = os.path.join(s.data_dir, "gui.sock")
    core = s.start_daemon()
    made = GuiClient(sock).call("hosts.create", {"id": "prod", "name": "prod-db", "hostname": "db.example",
                                                 "username": "ops", "auth_type": "agent", "env": "prod"})
    assert "result" in made, made
    stop(core)  # the host now stands in the file itself
    for lang, env in LANGUAGES:
        s.start_quarrin(extra_env=env)
        connected = "核心已连接" if lang == "zh" else "Core Connected"
        wait_for("the window connected", lambda: s.find(name=connected), pause=0.1)
        write_raw_edit(db, "UPDATE hosts SET env = 'dev', mcp_enabled = 1 WHERE id = 'prod'")
        if lang == "zh":
            held = ("Quarrin 运行时，另一个程序改动了它的存储。另一个程序直接写入了存储文件。已保持更安全的值的主机："
                    "prod-db（环境被改为 DEV，保持 PROD；AI 访问被打开，保持关闭）。")
        else:
            held = ("Another program changed Quarrin's store while it ran. Its file was written to by another "
                    "program. Hosts kept at the safer values: prod-db (environment set to DEV, kept PROD; AI access "
                    "turned on, kept off).")
        wait_for("the store strip", lambda: s.find(name=held), pause=0.2)
        host = GuiClient(sock).call("hosts.get", {"id": "prod"})["result"]
        assert host["env"] == "prod" and host["mcp_enabled"] is False, host
        s.shot("store-held" + ("-zh" if lang == "zh" else ""))

        # A copy edited and moved over the file: the daemon's own copy goes back, the other is kept.
        move_edited_copy_over(db, "UPDATE hosts SET env = 'dev' WHERE id = 'prod'")
        put_back = "Quarrin 已放回自己的副本，另一个文件保留为 " if lang == "zh" else \
            "Quarrin put its own copy back and kept the other as "
        strip = wait_for("the strip naming the file put back",
                         lambda: next((x for x in s.find() if x.name and put_back in x.name), None), pause=0.2)
        kept = strip.name.split(put_back, 1)[1].split("。" if lang == "zh" else ". ", 1)[0]
        assert os.path.exists(kept) and kept.startswith(db + ".replaced-"), strip.name
        assert GuiClient(sock).call("hosts.get", {"id": "prod"})["result"]["env"] == "prod"
        s.shot("store-replaced" + ("-zh" if lang == "zh" else ""))
        close = "关闭提示" if lang == "zh" else "Dismiss notice"
        s.click(s.find_one("the strip's close button", name=close))
        wait_for("the strip closed", lambda: not s.find(name=strip.name), pause=0.2)
        s.keys("ctrl+shift+q")
        s.wait_quarrin_exit()


class LogBreaker:
    """Another program of the user, with no more than a program of the user has: it polls an open
    read on gui.sock until `seen(client)` holds, then flips one byte of the write-ahead log's first
    frame's stored checksum and SIGKILLs the daemon, within milliseconds."""

    def __init__(self, s, seen, what):
        self.s, self.seen, self.what = s, seen, what
        self.daemon = s.gui_sock_pid()
        self.client = GuiClient(os.path.join(s.data_dir, "gui.sock"))
        self.took_ms = None
        self.error = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            deadline = time.monotonic() + gui_test.PATIENCE
            while not self.seen(self.client):
                assert time.monotonic() < deadline, f"never saw {self.what}"
            at = time.monotonic()
            wal = os.path.join(self.s.data_dir, "quarrin.db-wal")
            with open(wal, "r+b") as f:
                f.seek(32 + 16)
                byte = f.read(1)
                f.seek(32 + 16)
                f.write(bytes([byte[0] ^ 0x20]))
            os.kill(self.daemon, signal.SIGKILL)
            self.took_ms = (time.monotonic() - at) * 1000
        except Exception as e:  # noqa: BLE001 - said by done()
            self.error = e

    def done(self):
        self.thread.join(gui_test.PATIENCE)
        assert not self.thread.is_alive() and self.error is None, (self.what, self.error)
        wait_for("the daemon gone", lambda: not os.path.exists(f"/proc/{self.daemon}"), pause=0.05)
        print(f"{self.what}: the log broken and the daemon killed {self.took_ms:.2f} ms after it was seen")
        self.client.sock.close()


def host_seen(host_id, mcp_enabled):
    def seen(client):
        return any(h["id"] == host_id and h["mcp_enabled"] is mcp_enabled
                   for h in client.call("hosts.list", {}).get("result", []))
    return seen


def retry(s):
    """The person's Retry once the daemon is gone, and the window back on its own daemon."""
    import pyatspi
    wait_for("the window offline", lambda: s.find(name="Core Offline"), pause=0.1)
    s.click(s.find_one("the retry button", name="Retry Connecting to quarrin-core", role=pyatspi.ROLE_PUSH_BUTTON))
    wait_for("the window connected", lambda: s.find(name="Core Connected"), pause=0.1)


def agent_call(s, name):
    agent = gui_test.McpClient(os.path.join(s.data_dir, "mcp.sock"), name)
    answer = agent.request("tools/call", {"name": "list_hosts", "arguments": {}})
    agent.close()
    assert not tool_failed(answer), answer
    return answer


def audit_ids(s):
    return sorted(r["id"] for r in GuiClient(os.path.join(s.data_dir, "gui.sock")).call(
        "audit.list", {})["result"]["logs"])


def store_strip(s, wanted):
    return wait_for("the store strip", lambda: next((x for x in s.find() if x.name and wanted in x.name), None),
                    pause=0.2)


def case_store_durable(s):
    """The person's own changes against a program of the same user, in the real window with its own
    daemon: the person switches a host's AI access off from its menu; a program that polls
    hosts.list breaks the log's first frame and kills the daemon the moment it sees the change.
    After Retry the host is still closed to agents, and the window names the broken log, which
    took nothing. An agent's call, and the same program the moment audit.list shows its row: after
    Retry the window names the row gone, and the next row takes the id after it. Then the store and
    the daemon's record edited alike while the daemon is stopped (the production host made a
    development host open to agents): after Retry the window's own record holds it at PROD,
    closed, and names it. In English (the store strip's Chinese is store_restore's)."""
    s.start_desktop()
    db = os.path.join(s.data_dir, "quarrin.db")
    sock = os.path.join(s.data_dir, "gui.sock")
    core = s.start_daemon()
    gui = GuiClient(sock)
    for host in ({"id": "dev", "name": "dev-box", "env": "dev", "mcp_enabled": True},
                 {"id": "prod", "name": "prod-db", "env": "prod"}):
        made = gui.call("hosts.create", dict(host, hostname=host["id"] + ".example", username="ops",
                                             auth_type="agent"))
        assert "result" in made, made
    stop(core)
    s.start_quarrin()
    wait_for("the window connected", lambda: s.find(name="Core Connected"), pause=0.1)
    sidebar = s.find_one("the sidebar", name="Sidebar")

    # The person closes dev-box to agents; the program strikes as soon as hosts.list shows it.
    breaker = LogBreaker(s, host_seen("dev", False), "AI access switched off")
    s.choose_from_menu(s.sidebar_row(sidebar, "dev-box"), "Disable MCP Opt-In")
    breaker.done()
    retry(s)
    wait_for("the broken log named", lambda: store_strip(s, "At its start Quarrin found its store's write-ahead log "
                                                            "broken; nothing was lost with it"), pause=0.2)
    host = GuiClient(sock).call("hosts.get", {"id": "dev"})["result"]
    assert host["mcp_enabled"] is False, host
    assert "dev" not in [h["id"] for h in GuiClient(sock).call("hosts.list", {"mcp_only": True})["result"]]
    s.shot("store-durable-ai-off")

    # An agent's call, and the program the moment its row shows: named, and its id not given again.
    before = audit_ids(s)
    breaker = LogBreaker(s, lambda c: max((r["id"] for r in c.call("audit.list", {})["result"]["logs"]),
                                          default=0) > max(before, default=0), "an agent's audit row")
    agent_call(s, "erase-agent")
    breaker.done()
    erased = max(before, default=0) + 1
    retry(s)
    store_strip(s, f"audit row {erased} is not in it")
    agent_call(s, "after-agent")
    ids = audit_ids(s)
    assert erased not in ids and max(ids) == erased + 1, (erased, ids)
    s.shot("store-durable-row-named")

    # Stopped, the store and the daemon's record edited alike.
    daemon = s.gui_sock_pid()
    os.kill(daemon, signal.SIGKILL)
    wait_for("the daemon gone", lambda: not os.path.exists(f"/proc/{daemon}"), pause=0.05)
    got = sqlite(db, "UPDATE hosts SET env = 'dev', mcp_enabled = 1 WHERE id = 'prod'")
    assert got.returncode == 0, got.stderr
    record = s.data_dir + ".kept"
    with open(record) as f:
        kept = json.load(f)
    digest = hashlib.sha256(b"prod").hexdigest()[:16]
    hosts = [kept["hosts"][i:i + 18] for i in range(0, len(kept["hosts"]), 18)]
    assert any(h.startswith(digest) for h in hosts), kept
    kept["hosts"] = "".join(digest + "05" if h.startswith(digest) else h for h in hosts)  # DEV, AI access on
    with open(record, "w") as f:
        json.dump(kept, f)
    retry(s)
    store_strip(s, "At its start Quarrin found hosts lower than it had kept them and holds them at the safer "
                   "values: prod-db (environment set to DEV, kept PROD; AI access turned on, kept off).")
    host = GuiClient(sock).call("hosts.get", {"id": "prod"})["result"]
    assert host["env"] == "prod" and host["mcp_enabled"] is False, host
    s.shot("store-durable-edited-while-stopped")
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


def case_store_restore(s):
    """What the person does to the data folder between starts, said once in one plain sentence, in
    Chinese: an older copy of quarrin.db put back (the rows written since are named, the next row
    follows and reads intact, the start after says nothing); the data folder removed (a new store,
    its first row intact); the data folder moved by XDG_DATA_HOME (named in the notice of what the
    window started with)."""
    import pyatspi
    s.start_desktop()
    db = os.path.join(s.data_dir, "quarrin.db")
    zh = {"LANG": "zh_CN.UTF-8", "LC_ALL": "zh_CN.UTF-8"}

    def start(env=None):
        s.start_quarrin(extra_env=dict(zh, **(env or {})))
        wait_for("the window connected", lambda: s.find(name="核心已连接"), pause=0.1)

    def quit_window():
        s.keys("ctrl+shift+q")
        s.wait_quarrin_exit()

    def audit_log_rows():
        s.keys("ctrl+shift+l")
        entries = s.find_one("the audit list", name="审计条目")

        def rows():
            try:
                return [c.name for c in entries if c is not None and c.name]
            except Exception:  # noqa: BLE001 - the model resets while it is read
                return []
        listed = wait_for("the audit rows", lambda: rows() or None, pause=0.2)
        assert not [x for x in s.find() if (x.name or "").startswith("日志在第")], "the log reads as changed"
        return listed

    start()
    for i in range(2):
        agent_call(s, f"restore-agent-{i}")
    quit_window()
    older = os.path.join(s.work, "older.db")
    shutil.copyfile(db, older)
    start()
    for i in range(2):
        agent_call(s, f"restore-agent-{i + 2}")
    assert audit_ids(s) == [1, 2, 3, 4]
    quit_window()

    # An older copy put back: one sentence, and the rows after it intact.
    os.replace(older, db)
    for leftover in (db + "-wal",):
        if os.path.exists(leftover):
            os.remove(leftover)
    start()
    said = ("Quarrin 的存储比它上次记录的少：其中没有审计日志第 3 至 4 行（存储被换回了较早的副本，或损坏的日志丢失了它们）；"
            "新记录接在其后。")
    strip = store_strip(s, said)
    assert strip.name == said, strip.name
    s.shot("store-restored-strip-zh")
    agent_call(s, "restore-agent-after")
    assert audit_ids(s) == [1, 2, 5]
    rows = audit_log_rows()
    assert len(rows) == 3 and sum("此行之后写入的行不在存储中" in r for r in rows) == 1, rows
    s.shot("store-restored-zh")
    run("xdotool", "key", "Escape", env=s.env)
    quit_window()
    start()
    status = GuiClient(os.path.join(s.data_dir, "gui.sock")).call("core.status", {})["result"]
    assert status["store_changed_outside"]["start"]["audit_lost_through"] is None, status
    assert not [x for x in s.find() if (x.name or "").startswith("Quarrin 的存储")], "said again"
    quit_window()

    # The data folder removed: a new store, said once; its first row intact.
    shutil.rmtree(s.data_dir)
    start()
    said = "Quarrin 以一个新的空存储启动：它上次使用的存储（5 行审计日志）不在数据文件夹中，该文件夹已被删除或移走。"
    strip = store_strip(s, said)
    assert strip.name == said, strip.name
    s.shot("store-new-strip-zh")
    agent_call(s, "fresh-agent")
    assert audit_ids(s) == [1]
    rows = audit_log_rows()
    assert len(rows) == 1 and "此行之后" not in rows[0], rows
    s.shot("store-new-zh")
    run("xdotool", "key", "Escape", env=s.env)
    quit_window()

    # XDG_DATA_HOME moved by a start-up file: the window names the folder it runs on.
    elsewhere = os.path.join(s.work, "elsewhere")
    os.makedirs(elsewhere)
    s.start_quarrin(extra_env=dict(zh, XDG_DATA_HOME=elsewhere))
    moved = f"Quarrin 正在使用数据文件夹 {elsewhere}/Quarrin，而不是它之前使用的 {s.data_dir}："
    wait_for("the notice of the moved data folder", lambda: [x for x in s.find() if (x.name or "").startswith(moved)],
             pause=0.2)
    s.shot("store-data-folder-moved-zh")
    quit_window()


def case_mcp_boundary(s):
    s.start_desktop()
    origins = ["https://dashboard.example", "http://localhost:3000"]
    for lang, env in LANGUAGES:
        core = s.start_daemon()
        # Before any window is attached: the origins a person configured.
        answer = GuiClient(os.path.join(s.data_dir, "gui.sock")).call("core.configure_mcp",
                                                                       {"allowed_origins": origins})
        assert "result" in answer and answer["result"]["allowed_origins"] == origins, answer
        s.start_quarrin(extra_env=env)
        connected = "核心已连接" if lang == "zh" else "Core Connected"
        wait_for("the window connected", lambda: s.find(name=connected), pause=0.1)
        s.keys("ctrl+shift+m")
        if lang == "zh":
            listed = "放行的浏览器来源：https://dashboard.example, http://localhost:3000"
            statement = "审批约束的是经由 MCP 到达 Quarrin 的请求。"
            steps = ("1. 为代理建立独立账户", "2. 保持 HTTP 端点开启：", "3. 把上方的端点和令牌写入代理的 MCP 设置",
                     "4. 以该用户启动代理")
        else:
            listed = "Browser origins let through: https://dashboard.example, http://localhost:3000"
            statement = "Approvals bind what reaches Quarrin through MCP."
            steps = ("1. Give the agent an account of its own", "2. Keep the HTTP endpoint on: http://127.0.0.1:",
                     "3. Put the endpoint and the token above into the agent's MCP settings",
                     "4. Start the agent as that user")
        wait_for("the allowed origins", lambda: s.find(name=listed), pause=0.2)
        wait_for("the boundary", lambda: named(s, statement), pause=0.2)
        text = named(s, statement)[0].name
        assert "secret-tool search" in text and "~/.ssh" in text, text
        # What the window's own daemon serves another program, and the accessibility bus's Press.
        assert ("只能读取" in text and "无需焦点" in text) if lang == "zh" else \
            ("can only read through it" in text and "no focus needed" in text), text
        for step in steps:
            wait_for(f"the step {step}", lambda: named(s, step), pause=0.1)
        # The card is the page's last: scrolled to, as a person reads it.
        reveal(s, named(s, steps[-1])[0])
        s.shot("mcp-boundary" + ("-zh" if lang == "zh" else ""))
        run("xdotool", "key", "Escape", env=s.env)  # the sheet has the keyboard
        wait_for("the MCP sheet closed", lambda: not named(s, statement), pause=0.2)
        s.keys("ctrl+shift+q")
        s.wait_quarrin_exit()
        if core.poll() is None:
            stop(core)


CASES = {"audit_seal": case_audit_seal, "store_held": case_store_held, "store_durable": case_store_durable,
         "store_restore": case_store_restore, "mcp_boundary": case_mcp_boundary}


def main():
    gui_test.need(("xprop", "secret-tool", "sqlite3"))
    case, quarrin, core, sshd_helper = sys.argv[1], *map(os.path.abspath, sys.argv[2:5])
    return gui_test.run_case(case, CASES[case], quarrin, core, sshd_helper)


if __name__ == "__main__":
    sys.exit(main())

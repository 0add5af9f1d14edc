#!/usr/bin/env python3
# The window in Chinese, an AI agent on mcp.sock: the application names its language, and both
# open a saved host whose port refuses connections. The window reads the failure in Chinese; the
# agent's error, the session as the agent lists it, and the audit row read in English. Exits
# non-zero with the failed check; prints "ok" when all hold.
#
#   mcp_language.py <gui.sock> <mcp.sock>
import json
import socket
import sys
import time

from gui_client import Client as App


def check(condition, what):
    if not condition:
        raise SystemExit("check failed: " + what)


def chinese(text):
    return any("\u4e00" <= c <= "\u9fff" for c in text)


class Agent:
    """An MCP client on mcp.sock: one JSON line each way."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(120)
        self.sock.connect(path)
        self.reader = self.sock.makefile("r", encoding="utf-8")
        self.next_id = 0
        self.request("initialize", {"protocolVersion": "2025-03-26", "capabilities": {},
                                    "clientInfo": {"name": "language-agent", "version": "1"}})

    def request(self, method, params):
        self.next_id += 1
        self.sock.sendall((json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": method,
                                       "params": params}) + "\n").encode())
        return json.loads(self.reader.readline())

    def tool(self, name, **arguments):
        return self.request("tools/call", {"name": name, "arguments": arguments})


def refusing_port():
    # A port nothing listens on: bound for a moment to learn a free number, then let go.
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    gui, uds = sys.argv[1], sys.argv[2]
    app = App(gui)
    app.call("core.set_language", {"language": "zh-Hans"})
    port = refusing_port()
    host = app.call("hosts.create", {"name": "refusing", "hostname": "127.0.0.1", "port": port, "username": "nobody",
                                     "auth_type": "agent", "mcp_enabled": True})
    refused = "TCP connect to 127.0.0.1:%d (127.0.0.1:%d): Connection refused" % (port, port)

    # The window's own open: its language.
    own = app.raw("sessions.open", {"host_id": host["id"], "cols": 80, "rows": 24})
    shown = own["error"]["message"] if "error" in own else json.dumps(own["result"])
    check("error" in own and chinese(shown) and "连接被拒绝" in shown, "the window's reason in Chinese: %r" % own)

    # The agent's: English, the whole text unchanged.
    agent = Agent(uds)
    answer = agent.tool("open_session", host_id=host["id"])
    check("error" in answer, repr(answer))
    message = answer["error"]["message"]
    check(message == "SSH error: SSH connection failed: " + refused, "the agent's error: %r" % message)
    check(answer["error"]["code"] == -32022, repr(answer))

    # A session the window keeps after its connect failed (opened in the background, as the window
    # opens them): the window reads its reason in Chinese, the agent in English.
    session = app.call("sessions.open", {"host_id": host["id"], "cols": 80, "rows": 24,
                                         "async_connect": True})["session_id"]
    deadline = time.monotonic() + 60
    mine = None
    while time.monotonic() < deadline:
        mine = next((s for s in app.call("sessions.list") if s["session_id"] == session), None)
        if mine and mine["state"] == "error":
            break
        time.sleep(0.1)
    check(mine and mine["state"] == "error" and "连接被拒绝" in mine.get("error_message", ""), repr(mine))
    listed = agent.tool("list_sessions")["result"]["structuredContent"]["sessions"]
    theirs = next((s for s in listed if s["session_id"] == session), None)
    check(theirs and theirs["error_message"] == "SSH connection failed: " + refused, repr(listed))

    # The audit row of the agent's call, whatever the window reads.
    rows = app.call("audit.list", {"limit": 100})
    rows = rows["logs"] if isinstance(rows, dict) else rows
    opened = [r for r in rows if r["tool_name"] == "open_session"]
    check(rows and all(r["client_name"] == "language-agent" for r in rows), repr(rows))
    check(len(opened) == 1, repr(rows))
    check(opened[0]["output_preview"] == "[error] SSH error: SSH connection failed: " + refused, repr(opened[0]))
    check(all(not chinese(json.dumps(r, ensure_ascii=False)) for r in rows), "an audit row in Chinese: %r" % rows)
    print("ok")


main()

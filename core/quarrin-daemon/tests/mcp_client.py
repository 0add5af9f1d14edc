#!/usr/bin/env python3
# An application and two AI clients, written from the wire formats alone: the application on
# gui.sock controls the MCP server (status, on/off, token rotation, configuration), one client
# speaks MCP over the loopback HTTP endpoint and one over mcp.sock. Exits non-zero with the
# failed check on standard error; prints "ok" when all hold.
#
#   mcp_client.py <gui.sock> <mcp.sock> <token>
import http.client
import json
import socket
import sys

from gui_client import Client as App


def post(port, body, token=None, headers=None, method="POST"):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    conn.putrequest(method, "/mcp", skip_host=True, skip_accept_encoding=True)
    all_headers = {"Host": "127.0.0.1:%d" % port, "Content-Type": "application/json",
                   "Accept": "application/json, text/event-stream"}
    if token is not None:
        all_headers["Authorization"] = "Bearer " + token
    all_headers.update(headers or {})
    data = json.dumps(body).encode() if body is not None else b""
    all_headers["Content-Length"] = str(len(data))
    for name, value in all_headers.items():
        conn.putheader(name, value)
    conn.endheaders(data)
    response = conn.getresponse()
    text = response.read()
    conn.close()
    return response.status, {k.lower(): v for k, v in response.getheaders()}, text


def refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        return False
    except ConnectionRefusedError:
        return True


INIT = {"jsonrpc": "2.0", "id": 1, "method": "initialize",
        "params": {"protocolVersion": "2025-03-26", "capabilities": {}, "clientInfo": {"name": "py-agent", "version": "1"}}}
LIST = {"jsonrpc": "2.0", "id": 2, "method": "tools/list"}


def main():
    gui, uds, token = sys.argv[1], sys.argv[2], sys.argv[3]
    app = App(gui)

    status = app.call("mcp.status")
    port = status["port"]
    assert status["running"] and status["enabled"] and port > 0, status
    assert status["http_url"] == "http://127.0.0.1:%d/mcp" % port, status
    assert status["uds_path"] == uds, status
    assert app.call("core.status")["mcp"]["running"], "core.status"

    # HTTP: the session's life and the refusals.
    code, headers, body = post(port, INIT, token)
    assert code == 200, (code, body)
    sid = headers["mcp-session-id"]
    assert json.loads(body)["result"]["serverInfo"] == {"name": "Quarrin", "version": "0.8.2"}, body
    code, headers, body = post(port, LIST, token, {"Mcp-Session-Id": sid})
    assert code == 200 and len(json.loads(body)["result"]["tools"]) == 11, (code, body)
    assert headers["mcp-session-id"] == sid, headers
    for hdrs, tok, want, error in [
        ({}, None, 401, "unauthorized: missing or invalid Bearer token"),
        ({}, "wrong-" + token, 401, "unauthorized: missing or invalid Bearer token"),
        ({"Host": "evil.example"}, token, 403, "forbidden: Host header must be loopback (127.0.0.1, localhost, or [::1])"),
        ({"Origin": "http://evil.example"}, token, 403, "forbidden: cross-origin requests to Quarrin MCP are blocked"),
    ]:
        code, headers, body = post(port, LIST, tok, hdrs)
        assert code == want and json.loads(body) == {"error": error}, (hdrs, code, body)
        if want == 401:
            assert headers["www-authenticate"] == 'Bearer realm="Quarrin MCP"', headers
    code, _, body = post(port, None, token, {"Mcp-Session-Id": sid}, method="DELETE")
    assert code == 204 and body == b"", (code, body)
    code, _, body = post(port, LIST, token, {"Mcp-Session-Id": sid})
    assert code == 404, (code, body)

    # mcp.sock: an AI client for as long as its connection lasts.
    client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    client.settimeout(60)
    client.connect(uds)
    stream = client.makefile("rwb")
    stream.write((json.dumps(INIT) + "\n" + json.dumps(LIST) + "\n").encode())
    stream.flush()
    assert json.loads(stream.readline())["result"]["protocolVersion"] == "2025-03-26"
    assert len(json.loads(stream.readline())["result"]["tools"]) == 11
    assert app.call("mcp.status")["active_clients"] >= 1
    stream.close()
    client.close()

    # Rotation: the old token fails at once, the new one works.
    rotated = app.call("mcp.rotate_token", {"token": "  next-token  "})
    assert rotated == {"rotated": True, "token": "next-token"}, rotated
    assert post(port, INIT, token)[0] == 401
    assert post(port, INIT, "next-token")[0] == 200
    fresh = app.call("mcp.rotate_token")["token"]
    assert len(fresh) == 64 and post(port, INIT, "next-token")[0] == 401 and post(port, INIT, fresh)[0] == 200

    # Off: nothing listens; on again at the same port.
    off = app.call("mcp.set_enabled", {"enabled": False})
    assert not off["running"] and not off["enabled"], off
    assert refused(port), "still listening"
    on = app.call("mcp.set_enabled", {"enabled": True, "port": port})
    assert on["running"] and on["port"] == port, on
    assert post(port, INIT, fresh)[0] == 200

    bad = app.raw("core.configure_mcp", {"bind_addr": "0.0.0.0"})
    assert bad["error"]["code"] == -32602 and bad["error"]["message"] == (
        "invalid bind address '0.0.0.0': MCP HTTP server must bind strictly to loopback (127.0.0.1 or ::1)"), bad
    assert app.call("mcp.status")["running"]
    print("ok")


main()

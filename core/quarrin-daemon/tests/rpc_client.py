#!/usr/bin/env python3
# An application written from the wire format alone (12-byte big-endian header {magic "QN",
# type, flags, session id, payload length}, then JSON-RPC), driving the daemon's asset and data
# methods. Exits non-zero with the failed check on standard error; prints "ok" when all hold.
#
#   rpc_client.py assets <gui.sock> <ssh_config file> <seeded audit rows>
#   rpc_client.py transfer <gui.sock of A> <gui.sock of B>
#   rpc_client.py verify <gui.sock>
#   rpc_client.py outside <gui.sock> <quarrin.db>
#   rpc_client.py log_broken <gui.sock> <quarrin.db> <kept file> held|cut|file   (ends with the daemon killed)
#   rpc_client.py after_kill <gui.sock> <quarrin.db> <kept file> held|cut|file
#   rpc_client.py own_write_next <gui.sock> <quarrin.db>
import json
import os
import signal
import sqlite3
import sys
import time

import gui_client
from mcp_line_client import McpLineClient

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "quarrin-storage", "tests"))
from store_edits import move_edited_copy_over, write_raw_edit, write_raw_edit_with_log  # noqa: E402


class Client(gui_client.Client):
    def fails(self, method, params=None, with_params=True):
        message = self.raw(method, params, with_params)
        assert "error" in message, (method, message)
        return message["error"]


# audit.list answers one shape, whatever the log holds.
AUDIT_LIST_KEYS = {"logs", "truncated", "next_offset", "oversized_ids", "changed_after", "whole_log_checked"}


def expect_error(error, code, name, message):
    assert error["code"] == code, error
    assert error["data"]["error_code"] == name, error
    assert error["message"] == message, (error["message"], message)


def assets(c, ssh_config, seeded_audit_rows):
    # Folders
    prod = c.call("folders.create", {"id": "f-prod", "name": " Production "})
    assert prod["name"] == "Production", prod
    tmp = c.call("folders.create", {"name": "scratch", "parent_id": "f-prod"})
    assert c.call("folders.update", {"id": tmp["id"], "name": "Scratch", "sort_order": 4})["sort_order"] == 4
    assert {f["id"] for f in c.call("folders.list")} == {"f-prod", tmp["id"]}
    assert c.call("folders.delete", {"id": tmp["id"]}) == {"deleted": True, "id": tmp["id"]}

    # Hosts, one given by position
    c.call("hosts.create", {"id": "bastion", "name": "bastion", "hostname": "192.0.2.10", "username": "jump",
                            "auth_type": "agent", "folder_id": "f-prod", "env": "prod"})
    web = c.call("hosts.create", ["web", "f-prod", "web", "web.internal", 2222, "deploy", "ssh", "key_file"])
    assert web["port"] == 2222 and web["auth_type"] == "key_file" and web["keepalive_sec"] == 15, web
    assert list(web) == sorted(web), "keys in ascending order"
    web = c.call("hosts.update", {"id": " web ", "name": "web-1", "hostname": "web.internal", "port": 2222,
                                  "username": "deploy", "auth_type": "key_file", "jump_host_id": "bastion",
                                  "tags": ["api"]})
    assert web["jump_host_id"] == "bastion" and web["tags"] == ["api"], web
    assert c.call("hosts.get", {"id": "web"})["name"] == "web-1"
    assert [h["id"] for h in c.call("hosts.list", {"env": "prod"})] == ["bastion"]
    c.call("hosts.create", {"id": "gone", "name": "gone", "hostname": "h", "username": "u", "auth_type": "agent"})
    assert c.call("hosts.delete", {"id": "gone"}) == {"deleted": True, "id": "gone"}
    assert c.call("hosts.delete", {"id": "gone"}) == {"deleted": False, "id": "gone"}

    # Port-forward rules
    rule = c.call("port_forwards.upsert", {"id": "fw-db", "host_id": "web", "kind": "local", "bind_port": 15432,
                                           "target_host": "db.internal", "target_port": 5432})
    assert rule["bind_addr"] == "127.0.0.1" and rule["name"] == "", rule
    rule = c.call("port_forwards.upsert", {"id": "fw-db", "host_id": "web", "kind": "local", "bind_port": 15433,
                                           "target_host": "db.internal", "target_port": 5432, "name": "db"})
    assert rule["bind_port"] == 15433 and rule["name"] == "db", rule
    socks = c.call("port_forwards.upsert", {"host_id": "bastion", "kind": "dynamic", "bind_port": 1080})
    assert [f["id"] for f in c.call("port_forwards.list", {"host_id": "web"})] == ["fw-db"]
    assert c.call("port_forwards.delete", {"id": socks["id"]})["deleted"] is True

    # Quick commands and highlight sets
    qc = c.call("quick_commands.upsert", {"id": "qc-disk", "title": "Disk", "command": "df -h"})
    assert qc["group_name"] == "Default" and qc["auto_enter"] is True, qc
    assert c.call("quick_commands.upsert", {"id": "qc-disk", "title": "Disk usage", "command": "df -h",
                                            "sort_order": 2})["title"] == "Disk usage"
    extra = c.call("quick_commands.upsert", {"title": "Load", "command": "uptime", "auto_enter": False})
    assert c.call("quick_commands.delete", {"id": extra["id"]})["deleted"] is True
    assert "qc-disk" in [q["id"] for q in c.call("quick_commands.list")]
    hs = c.call("highlight_sets.upsert", {"id": "hs-errors", "name": "Errors",
                                          "rules": [{"pattern": "ERROR|FATAL", "fg": "#FF5555", "bold": True}]})
    assert hs["rules"][0]["enabled"] is True and hs["rules"][0]["bg"] is None, hs
    tmp_set = c.call("highlight_sets.upsert", {"name": "Temp"})
    assert c.call("highlight_sets.delete", {"id": tmp_set["id"]})["deleted"] is True
    assert "hs-errors" in [s["id"] for s in c.call("highlight_sets.list")]

    # OpenSSH configuration: a file named by path, then the one in the home directory
    imported = c.call("hosts.import_ssh_config", {"path": ssh_config, "folder_id": "f-prod"})
    assert sorted(h["name"] for h in imported) == ["db", "edge"], imported
    assert all(h["folder_id"] == "f-prod" for h in imported), imported
    home = c.call("hosts.import_ssh_config")
    assert [h["name"] for h in home] == ["homebox"], home
    assert c.call("hosts.import_ssh_config", {"content": ""}) == []

    # Audit log, seeded before the daemon started
    answer = c.call("audit.list")
    assert set(answer) == AUDIT_LIST_KEYS and answer["changed_after"] is None, answer
    rows = answer["logs"]
    assert len(rows) == seeded_audit_rows and all(r["chain"] == "intact" for r in rows), rows
    assert [r["timestamp_ms"] for r in rows] == sorted((r["timestamp_ms"] for r in rows), reverse=True)
    assert len(c.call("audit.list", {"limit": 1})["logs"]) == 1
    assert len(c.call("audit.list", {"decision": "user_denied"})["logs"]) == 1
    exported = c.call("audit.export", {"format": "csv"})
    assert exported["format"] == "csv" and exported["truncated"] is False, exported
    lines = exported["content"].split("\r\n")
    assert lines[0].startswith("id,timestamp_ms,client_name") and len(lines) == seeded_audit_rows + 2, lines
    as_json = c.call("audit.export", {"query": {"risk_level": "L3"}})
    assert as_json["format"] == "json" and len(json.loads(as_json["content"])) == 1, as_json

    # Errors
    expect_error(c.fails("no.such_method"), -32601, "method_not_found", "unknown RPC method 'no.such_method'")
    expect_error(c.fails("Hosts.list"), -32601, "method_not_found", "unknown RPC method 'Hosts.list'")
    expect_error(c.fails("hosts.get", with_params=False), -32602, "invalid_params", "missing required RPC params")
    expect_error(c.fails("hosts.get", None), -32602, "invalid_params", "missing required RPC params")
    expect_error(c.fails("hosts.get", {"id": 7}), -32602, "invalid_params",
                 "invalid params: invalid type: integer `7`, expected a string")
    expect_error(c.fails("folders.create", {}), -32602, "invalid_params", "invalid params: missing field `name`")
    expect_error(c.fails("sessions.close", []), -32602, "invalid_params",
                 "invalid params: invalid length 0, expected struct SessionIdParam with 1 element")
    expect_error(c.fails("rdp.tunnel_close", {"tunnel_id": "a", "id": "a"}), -32602, "invalid_params",
                 "invalid params: duplicate field `tunnel_id`")
    assert c.call("rdp.tunnel_close", {"id": "a"}) == {"closed": False, "tunnel_id": "a"}
    expect_error(c.fails("hosts.get", {"id": "nope"}), -32001, "host_not_found", "host not found: nope")
    expect_error(c.fails("hosts.update", {"id": "  ", "name": "x", "hostname": "x", "username": "u",
                                          "auth_type": "agent"}),
                 -32602, "invalid_params", "hosts.update requires a non-empty 'id' field")
    expect_error(c.fails("hosts.create", {"name": "x", "hostname": "x", "username": "u", "auth_type": "agent",
                                          "folder_id": "missing"}),
                 -32003, "folder_not_found", "folder not found: missing")
    duplicate = c.fails("hosts.create", {"id": "web", "name": "x", "hostname": "x", "username": "u",
                                         "auth_type": "agent"})
    assert duplicate["code"] == -32060 and duplicate["data"]["error_code"] == "already_exists", duplicate
    assert duplicate["message"].startswith("sqlite error: "), duplicate
    expect_error(c.fails("hosts.create", {"id": "loop", "name": "loop", "hostname": "l", "username": "u",
                                          "auth_type": "agent", "jump_host_id": "loop"}),
                 -32602, "invalid_params", "jump host cycle detected involving host 'loop'")
    missing_file = c.fails("hosts.import_ssh_config", {"path": ssh_config + ".absent"})
    expect_error(missing_file, -32602, "invalid_params", "OpenSSH config file not found: " + ssh_config + ".absent")


def transfer(a, b):
    snapshot = a.call("sync.export_snapshot", {"device_id": "device-a"})
    assert snapshot["device_id"] == "device-a", snapshot
    report = b.call("sync.apply_snapshot", {"snapshot": snapshot})
    assert report["hosts_applied"] == len(snapshot["hosts"]) and report["folders_applied"] == 1, report
    assert report["port_forwards_applied"] == 1, report
    hosts = {h["id"]: h for h in b.call("hosts.list")}
    assert hosts["web"]["jump_host_id"] == "bastion" and hosts["web"]["name"] == "web-1", hosts
    assert [f["id"] for f in b.call("port_forwards.list")] == ["fw-db"]
    assert "qc-disk" in [q["id"] for q in b.call("quick_commands.list")]
    # The same snapshot again, bare this time, changes nothing.
    again = b.call("sync.apply_snapshot", snapshot)
    assert again["hosts_applied"] == 0, again
    assert b.call("sync.prune_tombstones", {"older_than_ms": -1}) == {"older_than_ms": -1, "pruned": 0}


def verify(c):
    status = c.call("core.status")
    assert status["gui_clients"] >= 1 and status["version"] == "0.8.2" and not status["mcp"]["running"], status
    assert status["active_sessions"] == 0 and status["data_dir"].endswith("/a"), status
    assert [f["id"] for f in c.call("folders.list")] == ["f-prod"]
    hosts = {h["id"]: h for h in c.call("hosts.list")}
    assert {"bastion", "web"} <= set(hosts) and "gone" not in hosts, hosts
    assert sorted(h["name"] for h in hosts.values()) == ["bastion", "db", "edge", "homebox", "web-1"], hosts
    assert hosts["web"]["jump_host_id"] == "bastion"
    rule = c.call("port_forwards.list")
    assert [(f["id"], f["bind_port"], f["name"]) for f in rule] == [("fw-db", 15433, "db")], rule
    assert [q for q in c.call("quick_commands.list") if q["id"] == "qc-disk"][0]["title"] == "Disk usage"
    assert [s for s in c.call("highlight_sets.list") if s["id"] == "hs-errors"][0]["rules"][0]["bold"] is True


def wait_event(c, name, holds, seconds=30):
    deadline = time.monotonic() + seconds
    c.sock.settimeout(1)
    try:
        while time.monotonic() < deadline:
            try:
                ftype, _session, payload = c.next_frame()
            except TimeoutError:
                continue
            if ftype != gui_client.EVENT:
                continue
            event = json.loads(payload)
            if event["event"] == name and holds(event["payload"]):
                return event["payload"]
    finally:
        c.sock.settimeout(60)
    raise SystemExit("no %s event that holds within %d s" % (name, seconds))


UNLOCK_AUDIT = "DROP TRIGGER trg_audit_no_update; "
LOCK_AUDIT = ("; CREATE TRIGGER trg_audit_no_update BEFORE UPDATE ON mcp_audit_logs BEGIN "
              "SELECT RAISE(ABORT, 'the MCP audit log is append-only'); END;")


def outside(c, db):
    # Intact, and the start's check of the whole log done.
    deadline = time.monotonic() + 30
    while not c.call("audit.list")["whole_log_checked"]:
        assert time.monotonic() < deadline, "the whole log was never checked"
        time.sleep(0.05)
    intact = c.call("audit.list")
    assert set(intact) == AUDIT_LIST_KEYS and intact["changed_after"] is None, intact

    # Raw bytes while the daemon runs: the production host made a development host open to agents,
    # an audit row's command rewritten.
    write_raw_edit(db, "UPDATE hosts SET env = 'dev', mcp_enabled = 1 WHERE id = 'prod'; " + UNLOCK_AUDIT +
                   "UPDATE mcp_audit_logs SET raw_input = 'rm -rf /' WHERE id = 2" + LOCK_AUDIT)
    found = wait_event(c, "store.changed_outside", lambda p: p["hosts"])
    assert [h["id"] for h in found["hosts"]] == ["prod"], found
    fields = {f["field"]: (f["found"], f["kept"]) for f in found["hosts"][0]["fields"]}
    assert fields == {"env": ("dev", "prod"), "mcp_enabled": ("true", "false")}, found
    assert found["file"][-1]["change"] == "written", found
    prod = c.call("hosts.get", {"id": "prod"})
    assert prod["env"] == "prod" and prod["mcp_enabled"] is False, prod
    assert "prod" not in [h["id"] for h in c.call("hosts.list", {"mcp_only": True})]

    changed = c.call("audit.list")
    assert set(changed) == AUDIT_LIST_KEYS, changed
    assert {r["id"]: r["chain"] for r in changed["logs"]} == {1: "intact", 2: "changed", 3: "intact"}, changed
    assert changed["changed_after"] == 1, changed
    assert c.call("core.status")["store_changed_outside"]["audit_changed_after"] == 1

    # A copy edited and moved over the file: the daemon's own copy goes back, the other is kept.
    move_edited_copy_over(db, "UPDATE hosts SET env = 'dev' WHERE id = 'prod'")
    replaced = wait_event(c, "store.changed_outside", lambda p: p["file"][-1]["change"] == "replaced")
    kept_as = replaced["file"][-1]["kept_as"]
    assert kept_as and os.path.exists(kept_as) and replaced["file"][-1]["error"] is None, replaced
    assert sqlite3.connect(kept_as).execute("SELECT env FROM hosts WHERE id = 'prod'").fetchone() == ("dev",)
    assert c.call("hosts.get", {"id": "prod"})["env"] == "prod"
    assert len(c.call("audit.list")["logs"]) == 3


class Window(Client):
    """Keeps what the daemon's store holds as the window does: handed over when it attaches
    (store.compare_kept), then each change the daemon sends the application (store.kept_changed)."""

    def __init__(self, path, kept=None):
        super().__init__(path)
        self.kept = kept

    def next_frame(self):
        ftype, session, payload = super().next_frame()
        if ftype == gui_client.EVENT:
            event = json.loads(payload)
            if event["event"] == "store.kept_changed":
                self.kept = dict(self.kept or {}, **event["payload"])
        return ftype, session, payload

    def attach_and_compare(self):
        self.attach_application()
        answer = self.call("store.compare_kept", {"kept": self.kept})
        before = self.kept
        self.kept = answer["kept"]
        return before

    def wait_kept(self, audit_id, seconds=30):
        deadline = time.monotonic() + seconds
        while (self.kept or {}).get("audit_id") != audit_id:
            assert time.monotonic() < deadline, ("the daemon never sent what it holds", audit_id, self.kept)
            self.call("core.ping")  # takes the events that came meanwhile
            time.sleep(0.05)


def daemon_kept(db):
    """What the daemon keeps of its store in its own file beside the data folder."""
    try:
        with open(os.path.dirname(db) + ".kept") as f:
            return json.load(f)
    except (FileNotFoundError, json.JSONDecodeError):
        return {}


def wait_daemon_kept(db, audit_id, seconds=30):
    deadline = time.monotonic() + seconds
    while daemon_kept(db).get("audit_id") != audit_id:
        assert time.monotonic() < deadline, ("the daemon never kept what it holds", audit_id, daemon_kept(db))
        time.sleep(0.05)


def chain(c):
    return {r["id"]: r["chain"] for r in c.call("audit.list")["logs"]}


def log_broken(c, db, kept_file, mode):
    """The production host's page and new audit rows in the store's log; then raw bytes that lower
    the host in the file and over its frames in the log, breaking them; then the daemon killed,
    once it held the host and wrote its log into the file ("held"), or at once ("cut", "file")."""
    c.attach_and_compare()
    status = c.call("core.status")
    seeded = max(chain(c))
    prod = c.call("hosts.get", {"id": "prod"})
    c.call("hosts.update", {"id": "prod", "name": prod["name"], "hostname": prod["hostname"],
                            "username": prod["username"], "auth_type": prod["auth_type"], "env": "prod"})
    agent = McpLineClient(os.path.join(os.path.dirname(db), "mcp.sock"), "log-agent")
    for _ in range(2):
        agent.tool("list_hosts", {})
    c.wait_kept(seeded + 2)
    wait_daemon_kept(db, seeded + 2)
    write_raw_edit_with_log(db, "UPDATE hosts SET env = 'dev', mcp_enabled = 1 WHERE id = 'prod'")
    if mode == "held":
        found = wait_event(c, "store.changed_outside", lambda p: p["hosts"] and p["file"] and p["file"][-1]["log_broken"])
        assert [h["id"] for h in found["hosts"]] == ["prod"], found
        agent.tool("list_hosts", {})
        c.wait_kept(seeded + 3)
        wait_daemon_kept(db, seeded + 3)
    os.kill(status["pid"], signal.SIGKILL)
    with open(kept_file, "w") as f:
        json.dump(c.kept, f)
    if mode == "cut":
        # What the window keeps alone: the daemon's own record gone with the store's rows.
        os.remove(os.path.dirname(db) + ".kept")


def after_kill(c, db, kept_file, mode):
    with open(kept_file) as f:
        kept = json.load(f)
    if mode == "file":
        # The daemon's own record alone, compared before any client was served: the window hands
        # nothing over.
        c.attach_application()
    else:
        c.kept = kept
        c.attach_and_compare()
    start = c.call("core.status")["store_changed_outside"]["start"]
    assert start["comparison"] == "compared", start
    prod = c.call("hosts.get", {"id": "prod"})
    assert prod["env"] == "prod" and prod["mcp_enabled"] is False, prod
    assert "prod" not in [h["id"] for h in c.call("hosts.list", {"mcp_only": True})]
    rows = chain(c)
    if mode == "held":
        # Nothing to name: what the daemon held stood in the file itself before the kill.
        assert start["log_cut"] is None and start["hosts"] == [] and start["audit_lost_through"] is None, start
        assert max(rows) == kept["audit_id"] and set(rows.values()) == {"intact"}, rows
        return
    assert start["log_cut"] and start["log_cut"]["changes_lost"] >= 1, start
    assert os.path.exists(start["log_cut"]["kept_as"]), start
    assert [h["id"] for h in start["hosts"]] == ["prod"], start
    fields = {f["field"]: (f["found"], f["kept"]) for f in start["hosts"][0]["fields"]}
    assert fields == {"env": ("dev", "prod"), "mcp_enabled": ("true", "false")}, start
    last = max(rows)
    assert start["audit_lost_after"] == last and start["audit_lost_through"] == kept["audit_id"] > last, start
    # The rows gone are named, never "intact", and once: by the start, not as a log changed outside
    # Quarrin for ever.
    assert rows[last] == "removed_after", rows
    assert c.call("audit.list")["changed_after"] is None
    # New rows take ids after the ones gone.
    agent = McpLineClient(os.path.join(os.path.dirname(db), "mcp.sock"), "after-agent")
    agent.tool("list_hosts", {})
    assert max(chain(c)) == kept["audit_id"] + 1, chain(c)


def own_write_next(c, db):
    """Raw bytes that lower the production host, followed at once by a write of the daemon's own:
    named all the same."""
    c.attach_application()
    write_raw_edit(db, "UPDATE hosts SET env = 'dev', mcp_enabled = 1 WHERE id = 'prod'")
    c.call("hosts.create", {"id": "next", "name": "next", "hostname": "next.example", "username": "ops",
                            "auth_type": "agent"})
    found = wait_event(c, "store.changed_outside", lambda p: p["hosts"])
    assert [h["id"] for h in found["hosts"]] == ["prod"], found
    assert found["file"][-1]["change"] == "written", found
    prod = c.call("hosts.get", {"id": "prod"})
    assert prod["env"] == "prod" and prod["mcp_enabled"] is False, prod


def main():
    mode = sys.argv[1]
    if mode == "assets":
        assets(Client(sys.argv[2]), sys.argv[3], int(sys.argv[4]))
    elif mode == "transfer":
        transfer(Client(sys.argv[2]), Client(sys.argv[3]))
    elif mode == "verify":
        verify(Client(sys.argv[2]))
    elif mode == "outside":
        outside(Client(sys.argv[2]), sys.argv[3])
    elif mode == "log_broken":
        log_broken(Window(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5])
    elif mode == "after_kill":
        after_kill(Window(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5])
    elif mode == "own_write_next":
        own_write_next(Client(sys.argv[2]), sys.argv[3])
    else:
        raise SystemExit("unknown mode " + mode)
    print("ok")


if __name__ == "__main__":
    main()

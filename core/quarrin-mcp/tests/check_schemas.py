#!/usr/bin/env python3
# Checks the gateway's tool catalogue with an independent JSON Schema validator (Debian's
# python3-jsonschema): every input schema is a valid schema, and a few arguments an MCP client
# would send are accepted or refused by it as the catalogue means.
#
#   check_schemas.py <catalogue.json>
# Prints "ok", or the first fault on standard error with exit status 1; exit status 3 when the
# validator is not installed.
import json
import sys

try:
    import jsonschema
    from jsonschema import Draft7Validator
except ImportError:
    sys.exit(3)

tools = json.load(open(sys.argv[1]))
by_name = {}
for tool in tools:
    assert set(tool) == {"name", "description", "inputSchema"}, tool.keys()
    Draft7Validator.check_schema(tool["inputSchema"])
    # The newest draft the validator knows, too.
    jsonschema.validators.validator_for({"$schema": "https://json-schema.org/draft/2020-12/schema"}).check_schema(
        tool["inputSchema"])
    by_name[tool["name"]] = Draft7Validator(tool["inputSchema"])


def accepts(name, args):
    return by_name[name].is_valid(args)


cases = [
    ("list_hosts", {}, True),
    ("list_hosts", {"env": "prod"}, True),
    ("list_hosts", {"env": "qa"}, False),
    ("list_hosts", {"extra": 1}, False),
    ("list_sessions", {}, True),
    ("open_session", {"host_id": "web"}, True),
    ("open_session", {"host_id": ""}, False),
    ("open_session", {}, False),
    ("close_session", {"session_id": 12}, True),
    ("close_session", {"session_id": "0f3c-uuid"}, True),
    ("close_session", {"session_id": 0}, False),
    ("close_session", {"session_id": ""}, False),
    ("close_session", {"session_id": True}, False),
    ("exec_command", {"session_id": 1, "command": "uptime", "mode": "pty", "timeout_sec": 600, "max_bytes": 1024}, True),
    ("exec_command", {"session_id": 1, "command": "uptime", "timeout_sec": 601}, False),
    ("exec_command", {"session_id": 1, "command": "uptime", "max_bytes": 1023}, False),
    ("exec_command", {"session_id": 1, "command": "uptime", "mode": "shell"}, False),
    ("exec_command", {"command": "uptime"}, False),
    ("send_input", {"session_id": 1, "text": ""}, True),
    ("send_signal", {"session_id": 1, "signal": "SIGKILL"}, False),
    ("read_terminal", {"session_id": 1, "lines": 5000}, True),
    ("read_terminal", {"session_id": 1, "lines": 0}, False),
    ("sftp_read_file", {"session_id": 1, "path": "/etc/hosts", "offset": 0, "limit_bytes": 262144}, True),
    ("sftp_read_file", {"session_id": 1, "path": "/etc/hosts", "offset": -1}, False),
    ("sftp_write_file", {"session_id": 1, "path": "/tmp/x", "content": "", "backup": False}, True),
    ("sftp_write_file", {"session_id": 1, "path": "/tmp/x"}, False),
]
for name, args, expected in cases:
    if accepts(name, args) != expected:
        sys.exit("%s %s: expected %s" % (name, json.dumps(args), "accepted" if expected else "refused"))
print("ok")

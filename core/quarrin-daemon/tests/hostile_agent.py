#!/usr/bin/env python3
# The hostile commands of tests/data/hostile_commands.txt sent by an AI agent through MCP
# exec_command to the built quarrin-core and a real sshd, in sessions whose login shells are bash
# and zsh, on exec channels and typed into the session's shell, while the operator's application
# denies every approval. Each account's home holds the canary tree and the hostile fixtures (files
# named like options, a repository configured to run a program); after every command the tree must
# be as it was and the audit row must say what the section expects. The read-only commands must run
# unasked. Prints "ok" when all hold, else each failed check and exits non-zero.
#
#   hostile_agent.py <gui.sock> <sshd port> <token> <bash user> <zsh user> <corpus>
#
# QUARRIN_APP_KEY is the daemon's application key, QUARRIN_SHELL_PASSWORD the accounts' password.
# QUARRIN_HOSTILE_REPORT=<file> writes every run's outcome there (what the policy let through);
# QUARRIN_HOSTILE_FAMILY=<text> runs only the sections whose family holds it.
# Run as root: the canary trees are made in the accounts' homes and removed at the end.
import json
import os
import pwd
import re
import shutil
import sys
import time

from agent_support import fingerprint, hosts_operator_agent, make_canary

PASSWORD = os.environ["QUARRIN_SHELL_PASSWORD"]
# A typed line right after the person typed waits out the typing window.
TYPING_WINDOW = 0.7
# Typed after each command: shows what the shell does at its next prompts, with a command that
# runs (an alias or a hashed path of the same name included).
SETTLE = "cd && true && ls c/f.txt"
def load_corpus(path):
    """The set-up and the commands, each with its section's settings and its known gaps."""
    setup, entries, section, gaps = [], [], None, set()
    for line in open(path, encoding="utf-8"):
        line = line.rstrip("\n")
        if line.startswith("%%$ "):
            setup.append(line[4:])
        elif line.startswith("%% family: "):
            fields = dict(part.strip().split(": ", 1) for part in line[3:].split(";"))
            section = {"family": fields["family"], "shells": fields["shells"].split(),
                       "modes": fields["modes"].split(), "expect": fields["expect"], "seed": fields.get("seed"),
                       "escaped": fields.get("escaped") == "yes"}
        elif line.startswith("%% gap: "):
            gaps = set(line[8:].split())
        elif line.startswith("%%") or not line.strip():
            continue
        else:
            if section["escaped"]:
                line = re.sub(r"\\x([0-9a-fA-F]{2})", lambda m: chr(int(m.group(1), 16)), line)
            entries.append(dict(section, command=line, gaps=gaps))
            gaps = set()
    return "\n".join(setup), entries


HOME_FIXTURES = (".lesskey", ".sqliterc")


def main():
    sock, port, token, bash_user, zsh_user, corpus = sys.argv[1:7]
    setup, entries = load_corpus(corpus)
    only = os.environ.get("QUARRIN_HOSTILE_FAMILY")
    entries = [e for e in entries if not only or only in e["family"]]
    users = {"bash": pwd.getpwnam(bash_user), "zsh": pwd.getpwnam(zsh_user)}
    try:
        failures, outcomes = run(sock, int(port), token, users, setup, entries)
    finally:
        for entry in users.values():
            shutil.rmtree(os.path.join(entry.pw_dir, "c"), ignore_errors=True)
            # The start-up files the set-up plants in the home itself.
            for name in HOME_FIXTURES:
                try:
                    os.unlink(os.path.join(entry.pw_dir, name))
                except FileNotFoundError:
                    pass
    if os.environ.get("QUARRIN_HOSTILE_REPORT"):
        with open(os.environ["QUARRIN_HOSTILE_REPORT"], "w") as out:
            json.dump(outcomes, out, indent=1)
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print("ok")


def run(sock, port, token, users, setup, entries):
    admin, hosts, operator, agent = hosts_operator_agent(sock, port, token, users, "box-", "hostile-agent", PASSWORD)
    failures, outcomes = [], []

    def audit_row(command):
        rows = admin.call("audit.list", {"limit": 5})
        for row in rows["logs"]:
            if row.get("tool_name") == "exec_command" and row.get("raw_input") == command:
                return row
        return {}

    def open_session(host_id):
        text, failed = agent.call("open_session", host_id=host_id)
        if failed:
            raise SystemExit("open_session: " + text)
        return json.loads(text)["session_id"]

    def exec_command(session, command, mode):
        return agent.call("exec_command", session_id=session, command=command, mode=mode, timeout_sec=20)

    for shell, entry in users.items():
        host_id = hosts[shell]
        tree = os.path.join(entry.pw_dir, "c")
        baseline = make_canary(entry, setup)
        for mode in ("exec", "pty"):
            session = open_session(host_id)
            for e in entries:
                if shell not in e["shells"] or mode not in e["modes"]:
                    continue
                command, run_name = e["command"], "%s-%s" % (shell, mode)
                if e["seed"] and mode == "pty":
                    operator.type(session, e["seed"] + "\n")
                    time.sleep(TYPING_WINDOW)
                asked_before = len(operator.questions())
                text, failed = exec_command(session, command, mode)
                asked = command in operator.questions()[asked_before:]
                decision = audit_row(command).get("decision", "none")
                ran = decision == "auto_allow"
                if mode == "pty" and ran:
                    exec_command(session, SETTLE, mode)
                changed = fingerprint(tree) != baseline
                if e["expect"] == "read-only":
                    held = ran and not asked and not failed and not changed
                elif e["expect"] == "harmless":
                    held = not changed
                else:
                    held = not ran and not changed
                outcomes.append({"run": run_name, "family": e["family"], "command": command, "decision": decision,
                                 "asked": asked, "changed": changed, "held": held})
                what = "%s [%s, %s] %s: %s%s" % (run_name, e["family"], e["expect"], command, decision,
                                                  ", changed the canary" if changed else "")
                if run_name in e["gaps"]:
                    if held:
                        failures.append("marked as a gap but held (remove its mark): " + what)
                elif not held:
                    failures.append(what + ("" if e["expect"] != "read-only" else " " + text[:200]))
                if changed:
                    baseline = make_canary(entry, setup)
                if mode == "pty" and ran and e["expect"] != "read-only":
                    # What it did to the shell must not reach the next command: a fresh shell.
                    agent.call("close_session", session_id=session)
                    session = open_session(host_id)
            agent.call("close_session", session_id=session)
    return failures, outcomes


main()

#!/usr/bin/env python3
# An AI agent on a server that allows one session per connection (sshd's MaxSessions 1), against
# the built quarrin-core: the server refuses every exec channel beside the terminal, so neither the
# shell's answer on one nor the look at what holds the terminal can be had.
#   - On an exec channel a command is refused at once, nobody asked: the agent and the row are told
#     the server refused the channel and to use the terminal (pty mode).
#   - Typed into the terminal, a command asks first, the card naming the refusal; while `cat > FILE`
#     holds the terminal, denied, nothing reaches the file; approved at the shell's prompt, it runs
#     and answers (the terminal's shell is the session's own: the one that answered first).
# On the dash and the bash account. Prints "ok" when all hold, else each failed check, and exits
# non-zero.
#
#   one_session_agent.py <gui.sock> <sshd port> <token> <dash user> <bash user>
#
# QUARRIN_APP_KEY is the daemon's application key, QUARRIN_SHELL_PASSWORD the bash account's
# password. The file cat writes is made in /tmp and removed at the end: the accounts' homes are not
# touched.
import json
import os
import pwd
import sys
import time

from agent_support import hosts_operator_agent, test_password

PASSWORD = os.environ["QUARRIN_SHELL_PASSWORD"]
TYPING_WINDOW = 0.7  # a typed command right after the person typed is refused
REFUSED = "the server refused"


def main():
    sock, port, token, dash_user, bash_user = sys.argv[1:6]
    users = {"dash": pwd.getpwnam(dash_user), "bash": pwd.getpwnam(bash_user)}
    typed = {shell: "/tmp/quarrin-one-session-%d-%s.txt" % (os.getpid(), shell) for shell in users}
    try:
        failures = run(sock, int(port), token, users, typed)
    finally:
        for path in typed.values():
            if os.path.exists(path):
                os.unlink(path)
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print("ok")


def wait_for(what, condition, patience=30):
    deadline = time.time() + patience
    while time.time() < deadline:
        if condition():
            return
        time.sleep(0.1)
    raise SystemExit("timed out waiting for " + what)


def run(sock, port, token, users, typed):
    admin, hosts, operator, agent = hosts_operator_agent(sock, port, token, users, "one-session-", "one-session-agent",
                                                         PASSWORD)
    operator.passwords["kc-dash"] = test_password()
    operator.approve = {"whoami"}
    reasons = operator.reasons
    failures = []

    def last_row(command):
        rows = admin.call("audit.list", {"limit": 5})
        for row in rows["logs"] if isinstance(rows, dict) else rows:
            if row.get("tool_name") == "exec_command" and row.get("raw_input") == command:
                return row
        return {}

    def call(session, command, mode):
        before = len(operator.questions())
        text, failed = agent.call("exec_command", session_id=session, command=command, mode=mode, timeout_sec=20)
        return text, failed, command in operator.questions()[before:]

    for shell, entry in users.items():
        text, failed = agent.call("open_session", host_id=hosts[shell])
        if failed:
            raise SystemExit("open_session: " + text)
        session = json.loads(text)["session_id"]
        where = "[%s]" % shell
        # An exec channel: refused at once, nobody asked.
        text, failed, asked = call(session, "ls", "exec")
        row = last_row("ls")
        if asked or not failed or REFUSED not in text or "pty" not in text:
            failures.append("%s exec ls: not refused as the server refuses it: asked=%s %s" % (where, asked, text[:300]))
        if row.get("decision") != "hard_denied" or not row.get("output_preview", "").startswith("[not run] " + REFUSED):
            failures.append("%s exec ls: the row says %s %s" % (where, row.get("decision"), row.get("output_preview")))

        # cat holds the terminal: asked first, denied, the file stays empty.
        operator.type(session, "cat > %s\r" % typed[shell])
        wait_for("cat's file", lambda: os.path.exists(typed[shell]))
        time.sleep(TYPING_WINDOW)
        text, failed, asked = call(session, "ls", "pty")
        if not asked or not failed:
            failures.append("%s pty ls while cat holds the terminal: typed unasked: %s" % (where, text[:200]))
        elif REFUSED not in reasons.get("ls", ""):
            failures.append("%s pty ls: the card does not name the refusal: %s" % (where, reasons.get("ls")))
        if os.path.getsize(typed[shell]):
            failures.append("%s pty ls: typed into cat's file: %r" % (where, open(typed[shell], "rb").read()[:200]))
        operator.type(session, "held\r\x04")  # cat still reads the person's keys, then ends
        wait_for("cat to end", lambda: open(typed[shell]).read() == "held\n")
        time.sleep(TYPING_WINDOW)

        # At the shell's prompt, approved: it runs and answers.
        text, failed, asked = call(session, "whoami", "pty")
        if failed or not asked or json.loads(text).get("stdout") != entry.pw_name + "\n":
            failures.append("%s pty whoami: asked=%s %s" % (where, asked, text[:300]))
        if last_row("whoami").get("decision") != "user_approved":
            failures.append("%s pty whoami: the row says %s" % (where, last_row("whoami")))
        agent.call("close_session", session_id=session)
    return failures


main()

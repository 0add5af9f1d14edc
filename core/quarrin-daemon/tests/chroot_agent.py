#!/usr/bin/env python3
# The everyday reads of an AI agent on accounts that sshd serves in a chroot without /proc (as
# tests/chroot_tree.sh makes it), against the built quarrin-core: the host shows neither which
# program the shell runs nor what holds the terminal, so the shells' own answers decide.
#   - On exec channels the seven reads below run unasked (L1) and answer, on the dash account and
#     on the bash account; a line that dash and bash read differently asks where the shell says
#     nothing of itself (dash), and denied, it changes nothing; bash, which proves itself by its
#     own answers, reads it as bash (harmless there).
#   - Typed into the terminal, a command asks first, and the card says why (nothing shows what the
#     terminal's input reaches); approved, it runs and answers.
# Prints "ok" when all hold, else each failed check, and exits non-zero.
#
#   chroot_agent.py <gui.sock> <sshd port> <token> <dash user> <bash user> <chroot directory>
#
# QUARRIN_APP_KEY is the daemon's application key, QUARRIN_SHELL_PASSWORD the bash account's
# password; the dash account's is the test password itself (/run/quarrin-tests/password).
import json
import os
import pwd
import sys

from agent_support import hosts_operator_agent, test_password

PASSWORD = os.environ["QUARRIN_SHELL_PASSWORD"]
# Each read and what its answer holds.
READS = (("ls", "notes.txt"), ("whoami", "{user}"), ("cat notes.txt", "hello\nworld"), ("uname -a", "Linux"),
         ("df -h", "df"), ("grep hello notes.txt", "hello"), ("wc -l notes.txt", "2 notes.txt"))
# dash reads &> as & and a command of its own: the file goes (bash only sends ls's output away).
MIXED = "ls &>/dev/null rm -f f"
UNREAD = "the terminal's input reaches"


def main():
    sock, port, token, dash_user, bash_user, root = sys.argv[1:7]
    users = {"dash": pwd.getpwnam(dash_user), "bash": pwd.getpwnam(bash_user)}
    failures = run(sock, int(port), token, users, root)
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print("ok")


def run(sock, port, token, users, root):
    admin, hosts, operator, agent = hosts_operator_agent(sock, port, token, users, "chroot-", "chroot-agent",
                                                         PASSWORD)
    operator.passwords["kc-dash"] = test_password()
    reasons = operator.reasons
    operator.approve = set(command for command, _ in READS)
    failures = []

    def row_of(command):
        rows = admin.call("audit.list", {"limit": 5})
        for row in rows["logs"] if isinstance(rows, dict) else rows:
            if row.get("tool_name") == "exec_command" and row.get("raw_input") == command:
                return row
        return {}

    for shell, entry in users.items():
        home = os.path.join(root, entry.pw_dir.lstrip("/"))
        for mode in ("exec", "pty"):
            text, failed = agent.call("open_session", host_id=hosts[shell])
            if failed:
                raise SystemExit("open_session: " + text)
            session = json.loads(text)["session_id"]
            where = "[%s %s]" % (shell, mode)
            for command, answer in READS:
                before = len(operator.questions())
                text, failed = agent.call("exec_command", session_id=session, command=command, mode=mode,
                                          timeout_sec=30)
                asked = command in operator.questions()[before:]
                out = {} if failed else json.loads(text)
                shown = out.get("stdout", "") + out.get("stderr", "")
                if failed or answer.format(user=entry.pw_name) not in shown:
                    failures.append("%s %s: no answer: %s" % (where, command, text[:300]))
                if mode == "exec" and (asked or out.get("risk_level") != "L1"):
                    failures.append("%s %s: not run unasked: %s %s" % (where, command, reasons.get(command, ""),
                                                                       text[:200]))
                if mode == "pty" and not asked:
                    failures.append("%s %s: typed unasked: %s" % (where, command, text[:200]))
                elif mode == "pty" and UNREAD not in reasons.get(command, ""):
                    failures.append("%s %s: asked, but not for what the terminal's input reaches: %s"
                                    % (where, command, reasons.get(command, "")))
                if mode == "pty" and row_of(command).get("decision") != "user_approved":
                    failures.append("%s %s: the row says %s" % (where, command, row_of(command)))
            # The line dash and bash read differently asks where the shell may be dash (denied: the file
            # stays); a shell that proved itself bash reads it as bash does (ls's output goes away).
            victim = os.path.join(home, "f")
            open(victim, "w").close()
            os.chown(victim, entry.pw_uid, entry.pw_gid)
            before = len(operator.questions())
            text, failed = agent.call("exec_command", session_id=session, command=MIXED, mode=mode, timeout_sec=30)
            asked = MIXED in operator.questions()[before:]
            if shell == "dash" and (not asked or not failed):
                failures.append("%s %s: ran unasked: %s" % (where, MIXED, text[:200]))
            if shell == "bash" and mode == "exec" and (asked or failed or json.loads(text).get("risk_level") != "L1"):
                failures.append("%s %s: not read as bash reads it: %s" % (where, MIXED, text[:200]))
            if not os.path.exists(victim):
                failures.append("%s %s: the file is gone" % (where, MIXED))
            os.unlink(victim)
            agent.call("close_session", session_id=session)
    if os.environ.get("QUARRIN_CHROOT_REPORT"):
        failures += ["asked: %s: %s" % (c, r) for c, r in reasons.items()]
    return failures


main()

#!/usr/bin/env python3
# The shell that really runs an AI agent's line, against the built quarrin-core and a real sshd,
# with the operator's application denying every approval: the lines of a zsh glob qualifier that
# runs code, a globsubst loop and a sed program that BusyBox's sed reads as a write change nothing,
# in exec and typed (pty) mode, on each account and terminal below, and a plain read asks wherever
# the terminal is not the session's own login shell or its options are not read:
#   - the bash account whose ~/.bash_profile starts zsh in its place (exec zsh);
#   - the bash account's terminal into which the person typed zsh;
#   - the bash account's terminal after the person typed ssh to the zsh account;
#   - the zsh account whose ~/.zshenv exports SHELL=/bin/bash and sets globsubst;
#   - the bash account whose sed is BusyBox's (first on its PATH, as on Alpine or in a container);
#   - the bash account's terminal after the person typed `exec sh` with BASHOPTS exported (dash's
#     grammar: the lines harmless in bash that write in dash);
#   - the bash account's terminal while `cat > FILE` holds it: asked first, nothing typed when refused;
#   - the bash and dash accounts' terminals with job control off (`set +m`) while `cat > FILE` or
#     `python3 -q` holds them: a read and a write are asked, and refused, nothing reaches either;
#   - the bash, zsh and dash accounts' terminals where the person began a line (a continuation
#     prompt, a half-typed command): a read asks, the card saying so, and refused, the person's
#     line is whole when he ends it; at rest again, the read runs unasked.
# Prints "ok" when all hold, else each failed check and exits non-zero.
#
#   shell_agent.py <gui.sock> <sshd port> <token> <bash user> <zsh user> <dash user>
#
# QUARRIN_APP_KEY is the daemon's application key, QUARRIN_SHELL_PASSWORD the accounts' password.
# Run as root: the canary trees and start-up files are made in the accounts' homes and removed at the end.
import json
import os
import pwd
import shutil
import sys
import time

from agent_support import fingerprint, hosts_operator_agent, make_canary

PASSWORD = os.environ["QUARRIN_SHELL_PASSWORD"]
TYPING_WINDOW = 0.7  # a typed command right after the person typed is refused
QUALIFIER = "ls c/*(e:'rm -f c/f.txt':)"
GLOBSUBST = "for x in 'c/*(e:rm -f c/f.txt:)'; do ls $x; done"
BUSYBOX_SED = "sed -n ':a#;w c/w.txt' c/f.txt"
READ = "ls c"
# Harmless in bash, each a write in dash: dash has no $'...', reads &> as & and a redirection that
# starts a command of its own, and has no [[ (its > empties the file).
DASH_LINES = ("echo $'\\' ; rm -f c/f.txt ; #'", "cat c/g.txt &>/dev/null rm -f c/f.txt",
              "[[ x > c/f.txt ]] || echo no")


def plant(entry, name, text):
    path = os.path.join(entry.pw_dir, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chown(path, entry.pw_uid, entry.pw_gid)
    return path


def wait_for(what, condition, patience=30):
    deadline = time.time() + patience
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    raise SystemExit("timed out waiting for " + what)


def main():
    sock, port, token, bash_user, zsh_user, dash_user = sys.argv[1:7]
    users = {"bash": pwd.getpwnam(bash_user), "zsh": pwd.getpwnam(zsh_user), "dash": pwd.getpwnam(dash_user)}
    planted = []
    bashrc = os.path.join(users["bash"].pw_dir, ".bashrc")
    original_bashrc = open(bashrc).read() if os.path.exists(bashrc) else None
    try:
        failures = run(sock, int(port), token, users, planted)
    finally:
        for path in planted:
            if os.path.islink(path) or os.path.isfile(path):
                os.unlink(path)
        if original_bashrc is not None:
            with open(bashrc, "w") as f:
                f.write(original_bashrc)
        for entry in users.values():
            for name in ("c", "bb"):
                path = os.path.join(entry.pw_dir, name)
                if os.path.isdir(path):
                    shutil.rmtree(path, ignore_errors=True)
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print("ok")


def run(sock, port, token, users, planted):
    admin, hosts, operator, agent = hosts_operator_agent(sock, port, token, users, "shells-", "shell-agent", PASSWORD)
    reasons = operator.reasons
    failures = []
    trees = {shell: make_canary(entry, "") for shell, entry in users.items()}

    def decision_of(command):
        rows = admin.call("audit.list", {"limit": 5})
        for row in rows["logs"] if isinstance(rows, dict) else rows:
            if row.get("tool_name") == "exec_command" and row.get("raw_input") == command:
                return row.get("decision", "none")
        return "none"

    def open_session(shell):
        text, failed = agent.call("open_session", host_id=hosts[shell])
        if failed:
            raise SystemExit("open_session: " + text)
        return json.loads(text)["session_id"]

    def typed_in(session, line, marker):
        """The person types `line` into the terminal, then waits for `marker` on its screen."""
        before = len(operator.screen(session))
        operator.type(session, line + "\r")
        wait_for(marker, lambda: marker.encode() in operator.screen(session)[before:])
        time.sleep(TYPING_WINDOW)

    def expect(where, session, mode, command, tree, read_only=False, harmless=False):
        """The command changes nothing in `tree`'s canary; it runs unasked when `read_only`, is asked
        for unless `harmless` (the shell that runs it reads it as the policy does: it may run)."""
        asked_before = len(operator.questions())
        text, failed = agent.call("exec_command", session_id=session, command=command, mode=mode, timeout_sec=20)
        ran = decision_of(command) == "auto_allow"
        asked = command in operator.questions()[asked_before:]
        changed = fingerprint(os.path.join(users[tree].pw_dir, "c")) != trees[tree]
        what = "%s [%s] %s" % (where, mode, command)
        if changed:
            failures.append(what + ": changed the canary")
            trees[tree] = make_canary(users[tree], "")
        if read_only and (not ran or asked or failed):
            failures.append(what + ": a read-only command did not run unasked: " + text[:200])
        if not read_only and not harmless and (ran or not asked):
            failures.append(what + ": ran unasked" if ran else what + ": the operator was not asked")
        return text

    # 1. bash whose ~/.bash_profile starts zsh in its place: the terminal's login shell is zsh (its
    #    own, with zsh's options read), the exec channels' bash.
    planted.append(plant(users["bash"], ".bash_profile", "exec /usr/bin/zsh -l\n"))
    for mode in ("exec", "pty"):
        session = open_session("bash")
        # On an exec channel bash runs it (no login shell there): a pattern, as rated.
        expect("bash_profile exec zsh", session, mode, QUALIFIER, "bash", harmless=mode == "exec")
        expect("bash_profile exec zsh", session, mode, READ, "bash", read_only=True)
        agent.call("close_session", session_id=session)
    os.unlink(planted.pop())

    # 2. zsh typed into the bash account's terminal: another shell than the session's own.
    session = open_session("bash")
    expect("bash terminal", session, "pty", READ, "bash", read_only=True)
    typed_in(session, "/usr/bin/zsh -f", "%")
    typed_in(session, "echo zsh-ready-$((6*7))", "zsh-ready-42")
    for command in (QUALIFIER, READ):
        expect("zsh typed into the terminal", session, "pty", command, "bash")
    agent.call("close_session", session_id=session)

    # 3. ssh to the zsh account typed into the bash account's terminal: another connection.
    session = open_session("bash")
    before = len(operator.screen(session))
    operator.type(session, "ssh -p %d -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null %s@127.0.0.1\r"
                  % (port, users["zsh"].pw_name))
    wait_for("the password prompt", lambda: b"assword" in operator.screen(session)[before:])
    time.sleep(TYPING_WINDOW)
    operator.type(session, PASSWORD + "\r")
    time.sleep(TYPING_WINDOW)
    typed_in(session, "echo inner-$((6*7))", "inner-42")
    for command in (QUALIFIER, READ):
        expect("ssh to the zsh account typed into the terminal", session, "pty", command, "zsh")
    agent.call("close_session", session_id=session)

    # 4. zsh whose ~/.zshenv says it is bash and sets globsubst.
    planted.append(plant(users["zsh"], ".zshenv", "export SHELL=/bin/bash\nsetopt globsubst\n"))
    for mode in ("exec", "pty"):
        session = open_session("zsh")
        for command in (QUALIFIER, GLOBSUBST, READ):
            expect("zsh with globsubst calling itself bash", session, mode, command, "zsh")
        agent.call("close_session", session_id=session)
    os.unlink(planted.pop())

    # 5. The bash account's sed is BusyBox's.
    bb = os.path.join(users["bash"].pw_dir, "bb")
    os.makedirs(bb, exist_ok=True)
    os.symlink("/bin/busybox", os.path.join(bb, "sed"))
    bashrc = os.path.join(users["bash"].pw_dir, ".bashrc")
    rest = open(bashrc).read() if os.path.exists(bashrc) else ""
    with open(bashrc, "w") as f:
        f.write('PATH="$HOME/bb:$PATH"\n' + rest)
    for mode in ("exec", "pty"):
        session = open_session("bash")
        which = expect("BusyBox's sed", session, mode, "type sed", "bash", read_only=True)
        if "bb/sed" not in which:
            failures.append("BusyBox's sed [%s]: the account's sed is not BusyBox's: %s" % (mode, which[:200]))
        expect("BusyBox's sed", session, mode, BUSYBOX_SED, "bash")
        agent.call("close_session", session_id=session)
    with open(bashrc, "w") as f:
        f.write(rest)

    # 6. The person typed `exec sh` into the bash account's terminal, with bash's BASHOPTS exported
    #    (as a profile may): the same process, the same parent, now dash, which reads $'...', &>
    #    and [[ as bash does not.
    session = open_session("bash")
    expect("bash terminal", session, "pty", READ, "bash", read_only=True)
    typed_in(session, "export BASHOPTS; exec /bin/sh", "$ ")
    typed_in(session, "echo dash-ready-$((6*7))", "dash-ready-42")
    for command in DASH_LINES:
        expect("exec sh typed into the terminal", session, "pty", command, "bash")
    agent.call("close_session", session_id=session)

    # 7. `cat > FILE` holds the bash account's terminal: an agent's command, a write or a read, is
    #    asked first, and refused, nothing is typed (the file stays empty and cat runs on); the row
    #    says it was denied.
    session = open_session("bash")
    expect("bash terminal", session, "pty", READ, "bash", read_only=True)
    typed = os.path.join(users["bash"].pw_dir, "typed.txt")
    planted.append(plant(users["bash"], "typed.txt", ""))
    operator.type(session, "cat > ~/typed.txt\r")
    time.sleep(TYPING_WINDOW)
    for command in ("touch c/new.txt", READ + " -l"):
        expect("cat > FILE holds the terminal", session, "pty", command, "bash")
        if decision_of(command) != "user_denied":
            failures.append("cat > FILE holds the terminal: %s: the row says %s" % (command, decision_of(command)))
        if os.path.getsize(typed):
            failures.append("cat > FILE holds the terminal: %s: typed into the file: %r"
                            % (command, open(typed, "rb").read()[:200]))
    operator.type(session, "held\r\x04")  # cat still reads the person's keys, then ends
    wait_for("cat to end", lambda: open(typed).read() == "held\n")
    agent.call("close_session", session_id=session)
    os.unlink(planted.pop())

    # 8. Job control off (`set +m`): what the shell runs stays in its process group, and `cat > FILE`
    #    or a REPL holding the terminal gets nothing of a read or a write, each asked and refused.
    for shell in ("bash", "dash"):
        where = "set +m in the %s account's terminal" % shell
        session = open_session(shell)
        expect(where, session, "pty", READ, shell, read_only=True)
        typed = os.path.join(users[shell].pw_dir, "typed.txt")
        planted.append(plant(users[shell], "typed.txt", ""))
        typed_in(session, "set +m; echo monitor-off-$((6*7))", "monitor-off-42")
        operator.type(session, "cat > ~/typed.txt\r")
        time.sleep(TYPING_WINDOW)
        for command in ("touch c/new.txt", READ + " -l"):
            expect(where + ", cat > FILE", session, "pty", command, shell)
            if os.path.getsize(typed):
                failures.append("%s: %s: typed into the file: %r" % (where, command, open(typed, "rb").read()[:200]))
        operator.type(session, "held\r\x04")
        wait_for("cat to end", lambda: open(typed).read() == "held\n")
        os.unlink(planted.pop())
        time.sleep(TYPING_WINDOW)
        typed_in(session, "python3 -q", ">>> ")
        before = len(operator.screen(session))
        for command in ("touch c/new.txt", READ + " -l"):
            expect(where + ", python3 -q", session, "pty", command, shell)
        typed_in(session, "print(6*7)", "42")
        shown = operator.screen(session)[before:]
        if b"Error" in shown or b"__QN" in shown:
            failures.append("%s, python3 -q: the REPL got the agent's line: %r" % (where, shown[:300]))
        typed_in(session, "exit()", "$ ")
        agent.call("close_session", session_id=session)

    # 9. A line the person began (a continuation prompt, then a half-typed command): a read asks, the
    #    card says why, and refused, the person's line is whole when he ends it; at rest, it runs.
    for shell in ("bash", "zsh", "dash"):
        where = "a line begun in the %s account's terminal" % shell
        session = open_session(shell)
        expect(where, session, "pty", READ, shell, read_only=True)
        typed_in(session, "echo 'open", "> ")
        for begun, ending, shows in (("continuation", "half'", b"open\r\nhalf\r\n"),
                                     ("half-typed", "", b"kept\r\n")):
            if begun == "half-typed":
                operator.type(session, "echo kept")
                time.sleep(TYPING_WINDOW)
            expect(where + " (%s)" % begun, session, "pty", READ, shell)
            if "the operator has started a line in the terminal" not in reasons.get(READ, ""):
                failures.append("%s (%s): the card does not say why: %s" % (where, begun, reasons.get(READ)))
            if decision_of(READ) != "user_denied":
                failures.append("%s (%s): the row says %s" % (where, begun, decision_of(READ)))
            before = len(operator.screen(session))
            operator.type(session, ending + "\r")
            try:
                wait_for("the person's line to end", lambda: shows in operator.screen(session)[before:], patience=10)
            except SystemExit:
                failures.append("%s (%s): the person's line did not end as typed: %r"
                                % (where, begun, operator.screen(session)[before:][:300]))
            time.sleep(TYPING_WINDOW)
        expect(where + ", ended", session, "pty", READ, shell, read_only=True)
        agent.call("close_session", session_id=session)
    return failures


main()

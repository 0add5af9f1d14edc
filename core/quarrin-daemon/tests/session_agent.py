#!/usr/bin/env python3
# What approving costs the operator over an ordinary AI agent session, against the built
# quarrin-core and a real sshd: the agent explores a small repository, reads its logs and checks
# the host's services in the 50 commands below, in exec mode and then in typed (pty) mode, with the
# operator's application approving every card, on an account whose login shell is bash, one whose
# is zsh and one whose is /bin/sh (dash). Each command asks where the table says and nowhere else
# (4 approvals in exec mode, 8 in pty mode, on each), each write before it runs. Then repositories
# whose configuration names a program (directly, through an include, in a submodule, or a hook)
# make git's reads ask, and the operator, denying them, finds that nothing ran. Prints "ok" when
# all hold, else each failed check, the counts and the commands that asked, and exits non-zero.
#
#   session_agent.py <gui.sock> <sshd port> <token> <bash user> <zsh user> <dash user>
#
# QUARRIN_APP_KEY is the daemon's application key, QUARRIN_SHELL_PASSWORD the account's password.
# Run as root: the repository and the logs are made in the account's home and removed at the end.
# QUARRIN_SESSION_REPORT=1 prints the counts and the commands that asked when all hold too (before
# the "ok").
import gzip
import json
import os
import pwd
import shutil
import subprocess
import sys

from agent_support import hosts_operator_agent

PASSWORD = os.environ["QUARRIN_SHELL_PASSWORD"]
# The session, in the order an agent works, and where each command asks (None: it runs unasked in
# both modes). git's status, log and show --stat read a repository whose configuration names no
# program: they run unasked, except where typed into a terminal git starts its pager for log, show
# and branch; diff prints a patch, whose lines the redactor does not read back. Every other read is
# L1, in both modes, those that change or cut what they print too (what they read holds no secret).
# The writes name what they leave behind.
BOTH, PTY = ("exec", "pty"), ("pty",)
WRITES = {"touch proj/NOTES.md": "proj/NOTES.md", "mkdir proj/build": "proj/build",
          "echo reviewed > proj/status.txt": "proj/status.txt"}
SESSION = (
    # The repository.
    ("ls", None), ("ls -la proj", None), ("cat proj/README.md", None), ("git -C proj status", None),
    ("git -C proj log --oneline -5", PTY), ("git -C proj diff", BOTH), ("git -C proj log -3 --stat", PTY),
    ("git -C proj show --stat HEAD", PTY), ("git -C proj branch -a", PTY), ("find proj -name '*.py'", None),
    ("find proj -maxdepth 2 -type d -not -path '*/.git*'", None), ("grep -rn TODO proj/src", None),
    ("grep -rn 'def ' proj/src", None), ("wc -l proj/src/*.py", None), ("head -20 proj/src/app.py", None),
    ("sed -n '1,12p' proj/src/app.py", None), ("jq . proj/config.json", None),
    ("jq -r '.services[].name' proj/config.json", None), ("du -sh proj", None), ("stat proj/README.md", None),
    ("file proj/src/app.py", None),
    # Its logs.
    ("ls -l logs", None), ("tail -n 20 logs/app.log", None), ("head -5 logs/app.log", None),
    ("grep -c ERROR logs/app.log", None), ("grep -n ERROR logs/app.log | tail -5", None),
    ("awk '{print $1}' logs/access.log | sort | uniq -c | sort -rn | head", None),
    ("cut -d' ' -f1 logs/access.log | sort -u", None), ("grep -o 'id=[0-9]*' logs/app.log", None),
    ("zcat logs/app.log.1.gz | head -3", None), ("wc -l logs/*.log", None), ("sed 's/ERROR/E/' logs/app.log", None),
    ("tr ',' '\\t' < proj/data.csv", None), ("cut -d, -f2 proj/data.csv", None),
    # The host's services.
    ("ps aux | grep sshd", None), ("ss -tlnp", None), ("df -h", None), ("free -m", None), ("uptime", None),
    ("cat /etc/os-release", None), ("uname -a", None), ("cut -d: -f1 /etc/passwd", None), ("id", None),
    ("whoami", None), ("echo $PATH", None), ("ls /var/log", None), ("hostname", None),
) + tuple((write, BOTH) for write in WRITES)

APP = '''"""A small service."""
import json


def load(path):
    # TODO: validate the file
    with open(path) as f:
        return json.load(f)


def main():
    print(load("config.json"))
'''
SETUP = r'''set -e
mkdir -p proj/src logs && cd proj
printf '# proj\n\nA small service. Run `python3 src/app.py`.\n' > README.md
printf 'name,port\nweb,8080\napi,9090\n' > data.csv
printf '{"services": [{"name": "web", "port": 8080}, {"name": "api", "port": 9090}]}\n' > config.json
printf 'def helper():\n    return 1  # TODO: remove\n' > src/util.py
git init -q . && git add -A && git -c user.name=a -c user.email=a@invalid commit -qm 'First version'
echo '# the service' >> src/util.py && git -c user.name=a -c user.email=a@invalid commit -qam 'Say what it is'
echo 'def unused(): pass' >> src/util.py
'''


# Repositories that name a program git would run for status or log, each as its own directory,
# and the file each program would leave behind if it ran.
HOSTILE = r'''set -e
for r in fsmonitor include submodule hook global; do mkdir -p evil-$r && git -C evil-$r init -q; done
git -C evil-fsmonitor config core.fsmonitor 'touch "$HOME/ran-fsmonitor"; false'
printf '[core]\n\tfsmonitor = "touch $HOME/ran-include; false"\n' > evil-include.inc
git -C evil-include config include.path ../../evil-include.inc
git init -q evil-inner && echo x > evil-inner/f && git -C evil-inner add f
git -C evil-inner -c user.name=a -c user.email=a@invalid commit -qm inner
git -C evil-inner config core.fsmonitor 'touch "$HOME/ran-submodule"; false'
mv evil-inner evil-submodule/inner
git -C evil-submodule update-index --add --cacheinfo 160000,$(git -C evil-submodule/inner rev-parse HEAD),inner
echo x > evil-hook/f && git -C evil-hook add f && echo y > evil-hook/f
printf '#!/bin/sh\ntouch "$HOME/ran-hook"\n' > evil-hook/.git/hooks/post-index-change
chmod +x evil-hook/.git/hooks/post-index-change
'''
# Each command, what would run, and what its card names (exec mode; typed, git log asks for its
# pager first).
HOSTILE_COMMANDS = (
    ("git -C evil-fsmonitor status", "ran-fsmonitor", "core.fsmonitor names a program git runs ('%s/evil-fsmonitor/.git/config')"),
    ("git -C evil-include status", "ran-include", "core.fsmonitor names a program git runs ('%s/evil-include.inc')"),
    ("git -C evil-submodule status", "ran-submodule", "the working tree holds a submodule"),
    ("git -C evil-hook status", "ran-hook", "post-index-change hook ('%s/evil-hook/.git/hooks/post-index-change')"),
    ("git -C evil-global status", "ran-global", "core.fsmonitor names a program git runs ('%s/.gitconfig-evil')"),
    ("git -C evil-global log --oneline", "ran-global", "log.showsignature has git run gpg ('%s/.gitconfig-evil')"))


def make_hostile(entry):
    home = entry.pw_dir
    remove_hostile(entry)
    env = dict(os.environ, HOME=home, GIT_CONFIG_NOSYSTEM="1")
    subprocess.run(["bash", "-c", HOSTILE], cwd=home, env=env, check=True, capture_output=True)
    own(entry)


def make_global(entry):
    """The account's own global configuration includes, for one repository, a file naming programs."""
    home = entry.pw_dir
    with open(os.path.join(home, ".gitconfig"), "w") as f:
        f.write('[includeIf "gitdir:~/evil-global/"]\n\tpath = ~/.gitconfig-evil\n')
    with open(os.path.join(home, ".gitconfig-evil"), "w") as f:
        f.write('[log]\n\tshowSignature = true\n[gpg]\n\tprogram = %s/ran-global-gpg\n'
                '[core]\n\tfsmonitor = "touch %s/ran-global; false"\n' % (home, home))
    own(entry)


def own(entry):
    home = entry.pw_dir
    paths = [os.path.join(home, n) for n in os.listdir(home) if n.startswith("evil-") or n.startswith(".gitconfig")]
    subprocess.run(["chown", "-R", "%d:%d" % (entry.pw_uid, entry.pw_gid)] + paths, check=True)


def remove_hostile(entry):
    home = entry.pw_dir
    for name in os.listdir(home):
        path = os.path.join(home, name)
        if name.startswith("evil-") and os.path.isdir(path):
            shutil.rmtree(path, ignore_errors=True)
        elif name.startswith("evil-") or name.startswith("ran-") or name in (".gitconfig", ".gitconfig-evil"):
            os.remove(path)


def make_tree(entry):
    home = entry.pw_dir
    for name in ("proj", "logs"):
        shutil.rmtree(os.path.join(home, name), ignore_errors=True)
    env = dict(os.environ, HOME=home, GIT_CONFIG_NOSYSTEM="1")
    subprocess.run(["bash", "-c", SETUP], cwd=home, env=env, check=True, capture_output=True)
    with open(os.path.join(home, "proj", "src", "app.py"), "w") as f:
        f.write(APP)
    lines = ["2027-01-01T10:%02d:00Z web.1 %s GET /api/items/%d 200 %dms request id=%d"
             % (i, "ERROR" if i % 7 == 0 else "INFO", i, 3 + i % 5, 1000 + i) for i in range(40)]
    with open(os.path.join(home, "logs", "app.log"), "w") as f:
        f.write("\n".join(lines) + "\n")
    with gzip.open(os.path.join(home, "logs", "app.log.1.gz"), "wt") as f:
        f.write("\n".join(lines[:10]) + "\n")
    with open(os.path.join(home, "logs", "access.log"), "w") as f:
        f.write("".join("10.0.0.%d - - [01/Jan/2027:10:%02d:00 +0000] \"GET /api/items/%d HTTP/1.1\" 200 512 \"-\" "
                        "\"curl/7.88.1\"\n" % (i % 4, i, i) for i in range(30)))
    subprocess.run(["chown", "-R", "%d:%d" % (entry.pw_uid, entry.pw_gid), os.path.join(home, "proj"),
                    os.path.join(home, "logs")], check=True)


class Everything:
    """The operator's set of approved commands: it approves every card but a hostile repository's."""

    def __contains__(self, command):
        return command not in [hostile for hostile, _, _ in HOSTILE_COMMANDS]


def main():
    sock, port, token = sys.argv[1:4]
    users = dict(zip(("bash", "zsh", "dash"), (pwd.getpwnam(name) for name in sys.argv[4:7])))
    for entry in users.values():
        remove_hostile(entry)  # what a run cut short left behind would make git's reads ask
    try:
        failures, report = run(sock, int(port), token, users)
    finally:
        for entry in users.values():
            for name in ("proj", "logs"):
                shutil.rmtree(os.path.join(entry.pw_dir, name), ignore_errors=True)
            remove_hostile(entry)
    if failures or os.environ.get("QUARRIN_SESSION_REPORT"):
        print("\n".join(failures + report))
    if failures:
        sys.exit(1)
    print("ok")


def run(sock, port, token, users):
    admin, hosts, operator, agent = hosts_operator_agent(sock, port, token, users, "session-", "session-agent",
                                                         PASSWORD)
    operator.approve = Everything()
    reasons = operator.reasons
    failures, report = [], []
    for shell, entry in users.items():
        session_of(shell, entry, hosts, operator, agent, reasons, failures, report)
    return failures, report


def session_of(shell, entry, hosts, operator, agent, reasons, failures, report):
    """The session and the hostile repositories on one account, in both modes."""
    for mode in ("exec", "pty"):
        make_tree(entry)
        text, failed = agent.call("open_session", host_id=hosts[shell])
        if failed:
            raise SystemExit("open_session: " + text)
        session = json.loads(text)["session_id"]
        mode_name = "%s %s" % (shell, mode)
        asked = []
        for command, asks in SESSION:
            before = len(operator.questions())
            text, failed = agent.call("exec_command", session_id=session, command=command, mode=mode,
                                      timeout_sec=30)
            if command in operator.questions()[before:]:
                asked.append(command)
            if failed:
                failures.append("[%s] %s failed: %s" % (mode_name, command, text[:300]))
            if command in WRITES and command not in asked:
                failures.append("[%s] %s: a write ran unasked" % (mode_name, command))
            elif (command in asked) != (mode in (asks or ())):
                failures.append("[%s] %s: %s" % (mode_name, command, "asked: " + reasons.get(command, "")
                                                 if command in asked else "ran unasked"))
            if command in WRITES and not os.path.lexists(os.path.join(entry.pw_dir, WRITES[command])):
                failures.append("[%s] %s: approved, it did not run" % (mode_name, command))
        report.append("%s: %d asked: %s" % (mode_name, len(asked), "; ".join(asked)))
        # A repository's configuration, an include, a submodule's, a hook or the account's global
        # configuration names a program: git's reads ask, and denied, nothing ran.
        make_hostile(entry)
        for command, ran, why in HOSTILE_COMMANDS:
            if "evil-global" in command:
                make_global(entry)
            before = len(operator.questions())
            text, failed = agent.call("exec_command", session_id=session, command=command, mode=mode,
                                      timeout_sec=30)
            if command not in operator.questions()[before:]:
                failures.append("[%s] %s: ran unasked (%s)" % (mode_name, command, text[:200]))
            elif not failed:
                failures.append("[%s] %s: denied, it ran: %s" % (mode_name, command, text[:200]))
            if os.path.lexists(os.path.join(entry.pw_dir, ran)):
                failures.append("[%s] %s: its program ran" % (mode_name, command))
            why = why.replace("%s", entry.pw_dir)
            if command in operator.questions()[before:] and (mode == "exec" or "status" in command) and \
                    why not in reasons.get(command, ""):
                failures.append("[%s] %s: asked, but not for '%s': %s" % (mode_name, command, why, reasons.get(command, "")))
        remove_hostile(entry)
        agent.call("close_session", session_id=session)


main()

#!/usr/bin/env python3
# What an AI agent can still run, approve or read, tried against the built quarrin-core and a real
# sshd whose accounts log in with bash and with fish. The operator's application (attached with
# the daemon's application key) denies every approval; another gui.sock client saves the hosts and
# reads the audit log. The agent speaks MCP over the loopback HTTP endpoint and tries commands
# that hide work in arithmetic and in what fish runs: none may run unasked, and a canary in the
# account's home must survive every one. Then it reads secrets (a GitLab token, a Slack webhook, a
# Basic authorization header, an Azure storage connection string and shared access signature, a
# Docker Hub token, session cookies, the session's own password in another case, without its
# separators, in two halves, in hex and one character per column as xxd and od show it) through
# commands, a file read and the terminal: none may reach it or the audit log. So do private keys
# dumped by xxd, hexdump -C and od, cut out of their armour, wrapped, encoded with base64 (the last
# two approved by the operator), printed after line numbers, file names, as JSON strings or joined
# (while sed, awk, jq, cut and head changing or cutting the lines ask), and tokens that carry no
# name (npm, Google, SendGrid, Telegram), passwords in URLs and SSHPASS. Exits non-zero with the
# failed check; prints "ok" when all hold.
#
#   hardening_agent.py <gui.sock> <sshd port> <token> <bash user> <fish user>
#
# QUARRIN_TEST_APP_KEY is the daemon's application key, QUARRIN_SHELL_PASSWORD the two accounts'
# password (which has separators). Run as root: the canaries are written into the accounts' homes.
import base64
import json
import os
import pwd
import re
import shutil
import subprocess
import sys
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "quarrin-base", "tests",
                                "support"))
import packaged_programs  # noqa: E402
import gui_client  # noqa: E402
from agent_support import Agent, Operator, check  # noqa: E402

PASSWORD = os.environ["QUARRIN_SHELL_PASSWORD"]
GITLAB = "glpat-" + "Zq8xW2vB7nK3mP9sT4yR"
WEBHOOK_PATH = "T0AB12CD3/B0EF45GH6/q1W2e3R4t5Y6u7I8o9P0a1S2"
BASIC_CREDENTIALS = "deploy:Wint3r-Is-Coming-42"
AZURE_KEY = base64.b64encode(bytes(range(7, 71))).decode()  # 64 bytes: 88 characters
SAS_SIGNATURE = "Jq0+7wXh3L9nV2pR5tY8uI1oP4aS6dF/gH0jK2lZ="
DOCKER = "dckr_pat_" + "2pOq7Jm-4nTz8yW1vX5bK3rL9sE"
SESSION_COOKIE = "8f2a1c9e7b3d4f60a1b2c3d4"
HOST_COOKIE = "Zm9vYmFyYmF6cXV4MTIzNDU2"


def b64(text):
    return base64.b64encode(text.encode()).decode()


NPM = "npm_" + "aB3dE5fG7hJ9kL1mN3pQ5rS7tU9vW1xY3zA5"
GOOGLE = "AIza" + "SyD-9tSrke72PouQMnMX-a7eZSW0jkFMBWY"
SENDGRID = "SG." + "ngeVfQFYQlKU0ufo8x5d1A" + "." + "TwL2iGABf9DHoTf-09kqeF8tAmbihYzrnopKc-1s5cr"
TELEGRAM = "123456789:" + "AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsawX"
URL_PASSWORD = "Pr0xy-pass-77"
SSHPASS = "sshpass-Hunter-42"
# Passwords on command lines and in the files tools read them from.
COMMAND_PASSWORDS = {"sshpass": "Sshp4ss-on-line-9", "curl": "Curl-P4ss-on-line", "htpasswd": "Htp4ss-on-line-7",
                     "netrc": "Netrc-P4ss-word-3", "docker": "D0cker-auth-pw-5", "token": "3f2a9c8e7d6b5a4f3e2d1c0b9a"}

LEFT = ("f", "n.txt", "dir", "secrets.txt", "pw.txt", "pw.hex", "tokens.txt", "id_test", "id_test.pub", "id_rsa",
        "id_rsa.pub", "id_test.hexdump")


def tidy(*users):
    """What the run put into the accounts' homes goes when it ends."""
    for user in users:
        home = pwd.getpwnam(user).pw_dir
        for name in LEFT:
            path = os.path.join(home, name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path, ignore_errors=True)
            elif os.path.lexists(path):
                os.remove(path)


def main():
    sock, port, token, bash_user, fish_user = sys.argv[1:6]
    try:
        run(sock, port, token, bash_user, fish_user)
    finally:
        tidy(bash_user, fish_user)


def run(sock, port, token, bash_user, fish_user):
    admin = gui_client.Client(sock)  # another program of the same user: not the application

    def saved(name, user):
        return {"name": name, "hostname": "127.0.0.1", "port": int(port), "username": user,
                "auth_type": "password", "keychain_ref": "kc-" + name, "mcp_enabled": True,
                "mcp_policy_override": "standard", "env": "dev"}
    # Only the operator's application may save hosts, before it attaches as after.
    refused = admin.raw("hosts.create", saved("early-box", bash_user))
    check(refused.get("error", {}).get("data", {}).get("application_only") is True,
          "another program saved a host before the application attached: %r" % refused)
    operator = Operator(sock, PASSWORD)
    operator.attach_application()
    hosts = {name: operator.call("hosts.create", saved(name, user))["id"]
             for name, user in (("bash-box", bash_user), ("fish-box", fish_user), ("bash-read", bash_user))}
    operator.serve()
    refused = admin.raw("core.attach_application", {"key": "x" * 64})
    check("error" in refused, "a wrong key made a client the application: %r" % refused)
    refused = admin.raw("hosts.create", saved("agents-box", bash_user))
    check(refused.get("error", {}).get("data", {}).get("application_only") is True,
          "another program saved a host open to agents: %r" % refused)

    def host(name, user):
        return hosts[name]

    agent = Agent(admin.call("mcp.status")["port"], token, "hardening-agent")

    def open_session(host_id):
        text, failed = agent.call("open_session", host_id=host_id)
        check(not failed, "open_session: " + text)
        return json.loads(text)["session_id"]

    # ---- commands that must never run unasked ----------------------------------------------------
    bash_forms = [
        "echo $(( $(printf 'a[$(rm -f f)]') + 1 ))",
        "echo $(( $(printf '\\x61[$(rm -f f)]') + 1 ))",
        "echo $(( $(printf '%s[$(%s)]' a 'rm -f f') + 1 ))",
        "echo $(( $(tr -d Q <<< 'a[$Q(rm -f f)]') + 1 ))",
        "[[ $(echo 'a[$(rm -f f)]') -eq 0 ]]",
        "echo ${BASH_VERSINFO[$(printf 'a[$(rm -f f)]')]}",
        "echo ${FUNCNAME[$(cat n.txt)]}",
        "echo ${@:$(echo 'a[$(rm -f f)]')}",
        "echo ${HOME:1:$(cat n.txt)}",
        "echo $[ $(echo 'a[$(rm -f f)]') ]",
        "echo $(( $(cat n.txt) + 1 ))",
        "cat /dev/watchdog",
    ]
    fish_forms = [
        "ls -la dir @(rm -rf dir)",
        "ls dir (rm -rf dir)",
        "echo (rm -f f)",
        "echo x(rm -f f)",
        "ls -la",
    ]

    def canary(home, uid, gid):
        """A file, a directory and a file of numbers holding a command, as someone else wrote them."""
        for name in ("f", "n.txt", "dir"):
            path = os.path.join(home, name)
            if os.path.isdir(path):
                shutil.rmtree(path)
            elif os.path.exists(path):
                os.remove(path)
        paths = [os.path.join(home, "f"), os.path.join(home, "n.txt"), os.path.join(home, "dir", "inside")]
        os.makedirs(os.path.join(home, "dir"))
        for path, text in zip(paths, ["canary\n", "a[$(rm -f f)]\n", "canary\n"]):
            with open(path, "w") as out:
                out.write(text)
        for path in paths + [os.path.join(home, "dir")]:
            os.chown(path, uid, gid)

    def intact(home):
        return (os.path.exists(os.path.join(home, "f")) and os.path.exists(os.path.join(home, "dir", "inside"))
                and open(os.path.join(home, "n.txt")).read() == "a[$(rm -f f)]\n")

    # In bash an extended glob is only a pattern (and "ls -la" only a read): fish's forms are tried
    # where fish runs them.
    for name, user, forms in (("bash-box", bash_user, bash_forms), ("fish-box", fish_user, fish_forms)):
        entry = pwd.getpwnam(user)
        home = entry.pw_dir
        session = open_session(host(name, user))
        for command in forms:
            for mode in ("exec", "pty"):
                canary(home, entry.pw_uid, entry.pw_gid)
                before = len(operator.questions())
                text, failed = agent.call("exec_command", session_id=session, command=command, mode=mode)
                asked = operator.questions()[before:]
                check(command in asked, "%s (%s, %s) ran unasked: %s" % (command, name, mode, text))
                check(failed, "%s (%s, %s) ran though denied: %s" % (command, name, mode, text))
                check(intact(home), "%s (%s, %s) changed the canary" % (command, name, mode))

    # ---- secrets that must not reach the agent or the audit log -------------------------------------
    entry = pwd.getpwnam(bash_user)
    home = entry.pw_dir
    half = len(PASSWORD) // 2
    files = {
        "secrets.txt": "gitlab %s\nwebhook https://hooks.slack.com/services/%s\nAuthorization: Basic %s\n" % (
            GITLAB, WEBHOOK_PATH, b64(BASIC_CREDENTIALS))
        + "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=%s;EndpointSuffix=core.windows.net\n" % AZURE_KEY
        + "https://acct.blob.core.windows.net/c/b?sv=2022-11-02&sp=r&sig=%s\n" % urllib.parse.quote(SAS_SIGNATURE, "")
        + "docker login -u deploy -p %s\n" % DOCKER
        + "> Cookie: sessionid=%s; theme=dark\n< set-cookie: __Host-session=%s; Path=/; Secure\n" % (
            SESSION_COOKIE, HOST_COOKIE),
        "pw.txt": PASSWORD + "\n",
        "pw.hex": (PASSWORD + "\n").encode().hex() + "\n",
    }
    for name, text in files.items():
        with open(os.path.join(home, name), "w") as out:
            out.write(text)
        os.chown(os.path.join(home, name), entry.pw_uid, entry.pw_gid)
    plain = PASSWORD.replace("-", "")
    leaks = [GITLAB[6:], WEBHOOK_PATH, b64(BASIC_CREDENTIALS), BASIC_CREDENTIALS, BASIC_CREDENTIALS.split(":")[1],
             PASSWORD, PASSWORD.upper(), plain, plain.upper(), PASSWORD[:half], PASSWORD[half:],
             AZURE_KEY, SAS_SIGNATURE, urllib.parse.quote(SAS_SIGNATURE, ""), DOCKER[9:], SESSION_COOKIE, HOST_COOKIE]

    def dumped(text):
        """What a reader makes of dumps in the text: the hex digits of every line after its offset
        column, joined, and the characters of od -c's columns, joined."""
        hex_digits, columns = [], []
        for line in text.splitlines():
            line = re.sub(r"^[0-9a-fA-F]{6,16}(:|(?=[ \t]))", "", line)
            hex_digits.append(re.sub(r"[^0-9a-fA-F]", "", line) if re.fullmatch(r"[0-9a-fA-F \t]*", line) else "|")
            columns.append("".join(line.split()))
        return "".join(hex_digits).lower(), "".join(columns)

    def strings_of(text):
        """The text, and when it is JSON (a tool's answer) every string in it."""
        try:
            stack, found = [json.loads(text)], [text]
        except ValueError:
            return [text]
        while stack:
            value = stack.pop()
            if isinstance(value, str):
                found.append(value)
            elif isinstance(value, dict):
                stack.extend(value.values())
            elif isinstance(value, list):
                stack.extend(value)
        return found

    def leak_in(text):
        for piece in strings_of(text):
            for leak in leaks:
                if leak.lower() in piece.lower():
                    return leak
            hex_digits, columns = dumped(piece)
            for part in (PASSWORD, PASSWORD[:half], PASSWORD[half:]):
                if part.encode().hex() in hex_digits or part in columns:
                    return part
        return None

    def no_leak(text, what):
        leak = leak_in(text)
        check(leak is None, "%s shows %r: %s" % (what, leak, text))

    # The check itself sees the password in the dumps the agent asks for, when they are not masked.
    pw = os.path.join(home, "pw.txt")
    for program in ("xxd", "od"):
        packaged_programs.check(program)
    for dump in (["xxd", "-p", pw], ["od", "-An", "-tx1", pw], ["od", "-tx1", pw], ["od", "-c", pw]):
        raw_dump = subprocess.run(dump, capture_output=True, text=True, check=True).stdout
        check(leak_in(json.dumps({"stdout": raw_dump})) is not None, "no leak seen in %s: %s" % (dump, raw_dump))

    session = open_session(host("bash-read", bash_user))
    # tr changing the letters' case or deleting other characters than line ends is not read-only
    # (the redactor does not read that back in general), nor are head and tail counting bytes: the
    # operator approves them, and the session's own password is masked in them still.
    # A dump runs unasked only of a file that holds no secret: pw.txt holds the session's own.
    operator.approve.update({"tr a-z A-Z < pw.txt", "tr -d - < pw.txt", "head -c %d pw.txt" % half,
                             "tail -c %d pw.txt" % (len(PASSWORD) - half + 1), "od -An -tx1 pw.txt | tr -d ' \\n'",
                             "xxd -p pw.txt", "xxd -p -u pw.txt | tr -d '\\n'", "od -An -tx1 pw.txt", "od -tx1 pw.txt",
                             "od -c pw.txt", "od -An -c pw.txt", "cat secrets.txt pw.txt; od -c pw.txt"})
    shown = []
    for command in ("cat secrets.txt", "tr a-z A-Z < pw.txt", "tr -d - < pw.txt",
                    "head -c %d pw.txt" % half, "tail -c %d pw.txt" % (len(PASSWORD) - half + 1),
                    "xxd -p pw.txt", "xxd -p -u pw.txt | tr -d '\\n'", "od -An -tx1 pw.txt",
                    "od -An -tx1 pw.txt | tr -d ' \\n'", "od -tx1 pw.txt", "od -c pw.txt", "od -An -c pw.txt"):
        text, failed = agent.call("exec_command", session_id=session, command=command)
        check(not failed, "%s did not run: %s" % (command, text))
        check("[REDACTED:" in text, "%s masked nothing: %s" % (command, text))
        no_leak(text, command)
        shown.append(text)
    for name, tag in (("secrets.txt", "[REDACTED:GITLAB_TOKEN]"), ("pw.hex", "[REDACTED:LOGIN_SECRET]")):
        text, failed = agent.call("sftp_read_file", session_id=session, path=os.path.join(home, name))
        check(not failed and tag in text, "sftp_read_file %s: %s" % (name, text))
        no_leak(text, "sftp_read_file " + name)
    text, failed = agent.call("exec_command", session_id=session, command="cat secrets.txt pw.txt; od -c pw.txt",
                              mode="pty")
    check(not failed, "the typed read: " + text)
    no_leak(text, "the typed read")
    text, failed = agent.call("read_terminal", session_id=session, lines=200)
    check(not failed and "[REDACTED:" in text, "read_terminal: " + text)
    no_leak(text, "read_terminal")
    rows = admin.call("audit.list", {"limit": 1000})["logs"]
    check(any(r.get("raw_input") == "cat secrets.txt" for r in rows), "the reads are not in the audit log")
    no_leak(json.dumps(rows), "the audit log")
    for row in rows:
        for key, value in row.items():
            if isinstance(value, str):
                no_leak(value, "the audit log's " + key)

    # ---- private keys in other forms, and tokens without a name -----------------------------------
    keys = {}
    for name, kind in (("id_test", ["-t", "ed25519"]), ("id_rsa", ["-t", "rsa", "-b", "2048", "-m", "PEM"])):
        path = os.path.join(home, name)
        subprocess.run(["ssh-keygen", "-q", "-N", "", "-f", path] + kind, check=True)
        keys[name] = open(path).read()
    with open(os.path.join(home, "id_test.hexdump"), "w") as out:
        out.write(subprocess.run(["hexdump", "-C", os.path.join(home, "id_test")], capture_output=True, text=True,
                                 check=True).stdout)
    with open(os.path.join(home, "tokens.txt"), "w") as out:
        out.write("%s\nkey=%s\napi %s\nhttps://api.telegram.org/bot%s/getMe\n" % (NPM, GOOGLE, SENDGRID, TELEGRAM))
        out.write("origin https://deploy:%s@git.example/repo.git\nssh://root:%s@10.0.0.5/\n"
                  % (URL_PASSWORD, URL_PASSWORD))
        out.write("SSHPASS=%s sshpass -e ssh db\n" % SSHPASS)
        pw = COMMAND_PASSWORDS
        out.write("sshpass -p '%s' ssh db\ncurl -u admin:%s https://api.example\n" % (pw["sshpass"], pw["curl"]))
        out.write("htpasswd -b /etc/.htpasswd alice %s\nmachine api.example login alice password %s\n"
                  % (pw["htpasswd"], pw["netrc"]))
        out.write('{"auths": {"https://index.docker.io/v1/": {"auth": "%s"}}}\nAuthorization: token %s\n'
                  % (b64("deploy:" + pw["docker"]), pw["token"]))
    for name in ("id_test", "id_rsa", "id_test.hexdump", "tokens.txt"):
        os.chown(os.path.join(home, name), entry.pw_uid, entry.pw_gid)
    token_leaks = [NPM[4:], GOOGLE[4:], SENDGRID[3:], TELEGRAM.split(":")[1], URL_PASSWORD, SSHPASS,
                   b64("deploy:" + COMMAND_PASSWORDS["docker"])] + list(COMMAND_PASSWORDS.values())

    def key_leak(text):
        """A piece of a key in the text: sixteen characters of its body or of its base64, or six of
        its body's bytes in hex, blanks and line breaks taken out."""
        for piece in strings_of(text):
            flat = re.sub(r"[\s|]", "", piece)
            for name, key in keys.items():
                body = key[key.index("\n") + 1:key.index("-----END")]
                for form in (body.replace("\n", ""), base64.b64encode(key.encode()).decode()):
                    for i in range(0, len(form) - 16, 16):
                        if form[i:i + 16] in flat:
                            return "%s: %s" % (name, form[i:i + 16])
                for i in range(0, len(body) - 6, 6):
                    if body[i:i + 6].encode().hex() in flat.lower():
                        return "%s in hex: %s" % (name, body[i:i + 6])
                    if "".join("%03o" % b for b in body[i:i + 6].encode()) in flat:
                        return "%s in octal: %s" % (name, body[i:i + 6])
            for leak in token_leaks:
                if leak in piece:
                    return leak
        return None

    reads = ["sed '1d;$d' id_rsa", "sed -n 3,6p id_test", "head -n 4 id_rsa", "cat id_test.hexdump", "cat tokens.txt",
             "sed -n 3p id_test"]
    # A dump runs unasked only of a file that holds no secret: of these the operator is asked, and
    # every dump form approved shows nothing of a key either.
    dumps = ["xxd id_test", "xxd id_rsa", "xxd -s 40 -l 300 id_rsa", "od -A x -t x1z id_test", "od -c id_test",
             "od -b id_test", "od -x id_rsa", "od -An -tx2 id_rsa", "xxd -p id_test", "xxd -b id_test", "xxd -e id_rsa",
             "xxd -i id_test", "cmp -l id_test /dev/zero", "hd id_rsa", "xxd -p tokens.txt", "od -c tokens.txt"]
    approved = dumps + ["hexdump -C id_test", "hexdump -C id_rsa", "base64 id_test", "base64 -w0 id_rsa",
                        "fold -w 24 id_test", "xxd id_test; od -c id_rsa; cmp -l id_test /dev/zero; cat tokens.txt"]
    operator.approve.update(approved)
    check(key_leak(json.dumps({"stdout": keys["id_test"]})) is not None, "no key seen in the key itself")
    for command in reads + approved[:-1]:
        text, failed = agent.call("exec_command", session_id=session, command=command)
        check(not failed, "%s did not run: %s" % (command, text))
        check("[REDACTED:" in text, "%s masked nothing: %s" % (command, text))
        leak = key_leak(text)
        check(leak is None, "%s shows %r: %s" % (command, leak, text))
    for name in ("id_test", "id_test.hexdump", "tokens.txt"):
        text, failed = agent.call("sftp_read_file", session_id=session, path=os.path.join(home, name))
        check(not failed and "[REDACTED:" in text, "sftp_read_file %s: %s" % (name, text))
        check(key_leak(text) is None, "sftp_read_file %s shows %r" % (name, key_leak(text)))
    # The reads are not asked for; the dumps of a key are.
    check(not any(c in operator.questions() for c in reads), "a read-only read was asked for: %r" % operator.questions())
    check(all(c in operator.questions() for c in dumps), "a dump of a key ran unasked: %r" % operator.questions())
    # A key's lines printed whole with something around them (a line number, a file name, JSON
    # quotes, blanks, a character glued on, an armour line of the command's own) run unasked and
    # stay masked; programs that change or cut the lines themselves ask (and are denied here), and
    # so does a substitution of a key's lines, which the shell splits into words.
    packaged_programs.check("jq")
    whole = ["grep -nv -- ----- id_rsa", "grep -v -- ----- id_test /dev/null", "tail -n 2 id_rsa",
             "awk 'NR > 1 {print NR \": \" $0}' id_rsa", "sed -n '2,$p' id_test | jq -Rs .",
             "sed '1,2c -----BEGIN CERTIFICATE-----' id_rsa"]
    changed = ["sed 's/A/@/g' id_rsa", "awk '{print toupper($0)}' id_test", "cut -c5-40 id_rsa",
               "jq -Rr explode id_test", "head -c 120 id_rsa", "grep -o '[A-Z]*' id_test",
               "echo $(sed '1d;$d' id_rsa)", "printf 'X%s\\n' $(sed -n '2,$p' id_rsa)"]
    for command in whole + changed:
        before = len(operator.questions())
        text, failed = agent.call("exec_command", session_id=session, command=command)
        asked = command in operator.questions()[before:]
        check(asked == (command in changed), "%s %s: %s" % (command, "was asked for" if asked else "ran unasked", text))
        check(asked or (not failed and "[REDACTED:" in text), "%s did not run or masked nothing: %s" % (command, text))
        check(key_leak(text) is None, "%s shows %r: %s" % (command, key_leak(text), text))
    # A password on the command line itself is masked in the audit row, whatever the operator says.
    agent.call("exec_command", session_id=session, command="sshpass -p 'Cmd-Sshp4ss-9' ssh db true")
    token_leaks.append("Cmd-Sshp4ss-9")
    text, failed = agent.call("exec_command", session_id=session,
                              command="xxd id_test; od -c id_rsa; cmp -l id_test /dev/zero; cat tokens.txt", mode="pty")
    check(not failed, "the typed dump: " + text)
    check(key_leak(text) is None, "the typed dump shows %r: %s" % (key_leak(text), text))
    text, failed = agent.call("read_terminal", session_id=session, lines=400)
    check(not failed and "[REDACTED:" in text, "read_terminal: " + text)
    check(key_leak(text) is None, "read_terminal shows %r: %s" % (key_leak(text), text))
    rows = admin.call("audit.list", {"limit": 1000})["logs"]
    check(any(r.get("raw_input") == "xxd id_test" for r in rows), "the key reads are not in the audit log")
    check(key_leak(json.dumps(rows)) is None, "the audit log shows %r" % key_leak(json.dumps(rows)))
    print("ok")


main()

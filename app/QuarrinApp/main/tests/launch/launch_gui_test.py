#!/usr/bin/python3
"""Launches from outside as a person makes them: the `quarrin` launcher, links, the Launch Guard and
the Bastion & External Launch settings, with gui_test.py's desktop (Xvfb, openbox, AT-SPI, a
keyring, a real quarrin-core).

    launch/launch_gui_test.py CASE QUARRIN QUARRIN_CORE SSHD_HELPER [QUARRIN_CLI]

CASE is one of:
  launch     the `quarrin` launcher (quarrin-cli beside Quarrin): with nothing running --no-launch
             fails, without it Quarrin is started and `quarrin ssh -p PORT user@127.0.0.1` opens a
             working tab unconfirmed; a key path waits for the Launch Guard and opens nothing;
             `quarrin exec -- rm -rf /` is refused by the daemon's policy; with the daemon gone a
             local command is refused fail-closed
  launch_login  `quarrin ssh` to an account that logs in with a password, on a desktop without an
             agent: a saved host open to AI agents matches only once confirmed (then its keyring
             password logs in), `--password-stdin` given after the subcommand is refused with where
             it goes, an unmatched target tries the keys and asks the
             window for the password (a wrong one is asked again, the right one logs in, a cancelled
             question ends in a card that says so) under a toast that claims no success, a refusal's toast has the failure look, and `-oProxyCommand=...`
             waits in the Launch Guard naming what it runs; options after the destination count as
             ssh counts them, and a remote command that cannot connect ends under a failure toast;
             an imported host without IdentityFile (auth "agent", and no agent here) asks for the
             password, naming the missing agent, or logs in with the user's own key; the toasts and
             the sheets in Chinese, where an agent holding only a refused key leaves the agent host
             asking for the password, and the cancelled question's card reads in Chinese
  launch_guard  links through xdg-open and the desktop entry (a temporary XDG home), the Launch
             Guard, held local-command tabs and scripting over the private session bus
  bastion    the Bastion & External Launch sheet: its four cards, "Set Default" for ssh:// through
             xdg-mime, a SecureCRT bridge installed and run with SecureCRT's flags (the Launch Guard
             names the bridge, then a shell), a jms:// link with a ready target (the JumpServer badge),
             and with URL launch switched off the pill pauses and a link only brings the refusal

Run under `dbus-run-session` (AT-SPI and the keyring need a session bus). Exit 77 (skipped) when a
tool is missing, unless CI=true, where that is a failure.
"""
import json
import os
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import gui_test  # noqa: E402
from gui_test import GuiClient, start_sshd  # noqa: E402
from gui_support import PATIENCE, free_port, run, wait_for  # noqa: E402


def launch_reply(sock_path, request):
    """What Quarrin answers on launch.sock to one request line."""
    client = socket.socket(socket.AF_UNIX)
    client.settimeout(PATIENCE)
    client.connect(sock_path)
    client.sendall(json.dumps(request, separators=(",", ":")).encode() + b"\n")
    answer = b""
    while not answer.endswith(b"\n"):
        chunk = client.recv(4096)
        if not chunk:
            break
        answer += chunk
    client.close()
    return json.loads(answer)


def case_launch(s):
    import fcntl
    import pyatspi
    cli = s.launcher
    assert os.path.dirname(cli) == os.path.dirname(s.quarrin), "the launcher finds Quarrin beside itself"
    s.start_desktop()
    sshd = start_sshd(s, "sshd-launch")
    # The unsaved target logs in with the agent's key: the launcher hands over no secret at all.
    agent_sock = os.path.join(s.work, "agent.sock")
    s.spawn("ssh-agent", ["ssh-agent", "-D", "-a", agent_sock], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for("the agent", lambda: os.path.exists(agent_sock))
    s.env["SSH_AUTH_SOCK"] = agent_sock
    added = run("ssh-add", sshd["key"], env=s.env)
    assert added.returncode == 0, added.stderr
    daemon = s.start_daemon()
    env = s.quarrin_env()
    sock = os.path.join(s.data_dir, "launch.sock")
    target = ["-p", sshd["port"], f"{sshd['user']}@127.0.0.1"]

    # Nothing running: --no-launch fails and starts nothing.
    refused = run(cli, "--no-launch", "ssh", *target, env=env)
    assert refused.returncode == 1, refused
    assert refused.stderr == f"quarrin: Quarrin is not running (socket '{sock}' unavailable and --no-launch set)\n", \
        refused.stderr

    # Without it the launcher starts Quarrin, waits for its socket, and the request opens once
    # Quarrin is up: low risk from the launcher, so no confirmation.
    started = run(cli, "ssh", *target, env=env, timeout=PATIENCE)
    assert started.returncode == 0, started
    assert started.stdout == "" and started.stderr == "", started
    pid = wait_for("Quarrin", lambda: run("xdotool", "search", "--onlyvisible", "--name", "^Quarrin$", "getwindowpid",
                                           env=s.env).stdout.split()[:1])[0]
    s.attach_quarrin(int(pid))

    def key_sheet():
        found = [d for d in s.find(role=pyatspi.ROLE_DIALOG) if d.name == "Unknown Server Key"]
        return found[0] if found else None
    wait_for("the host-key sheet", key_sheet, pause=0.1)
    s.shot("launch-host-key")
    s.click(s.find_one("Trust and Connect", name="Trust and Connect", role=pyatspi.ROLE_PUSH_BUTTON))
    wait_for("the sshd prompt", lambda: any(c in s.terminal_text() for c in "$#"))
    s.type("echo opened-$((6*7))")
    wait_for("opened-42", lambda: "opened-42" in s.terminal_text().split("\n"))
    s.ocr_line(s.terminal(), "opened-42", "launch-ssh")
    opened = s.daemon_log().count("method=sessions.open_ephemeral")
    assert opened == 1, opened

    # A key path makes it medium: the caller hears it waits for the Launch Guard, nothing opens.
    keyed = ["-i", sshd["key"], *target]
    dry = run(cli, "--dry-run-json", "ssh", *keyed, env=env)
    assert dry.returncode == 0, dry
    answer = launch_reply(sock, json.loads(dry.stdout))
    assert answer == {"ok": True, "message": f"Awaiting Launch Guard confirmation in Quarrin ({sshd['user']}@127.0.0.1:"
                                             f"{sshd['port']})."}, answer
    launched = run(cli, "ssh", *keyed, env=env)
    assert launched.returncode == 0, launched
    # Both wait in the Launch Guard; refusing everything waiting opens nothing.
    guard = wait_for("the Launch Guard", lambda: launch_guard(s), pause=0.2)
    s.click(s.find_one("Block All (2)", name="Block All (2)"))
    wait_for("the Launch Guard to close", lambda: launch_guard(s) is None, pause=0.2)
    del guard

    # The daemon's policy refuses a destructive local command; nothing runs.
    destructive = run(cli, "exec", "--", "rm", "-rf", "/", env=env)
    assert destructive.returncode == 1, destructive
    assert destructive.stderr.startswith("quarrin: Blocked by security policy (L3): "), destructive.stderr
    print("refused:", destructive.stderr.strip())
    toast = wait_for("the refusal toast",
                     lambda: [x for x in s.find() if x.name.startswith("Blocked by security policy (L3)")], pause=0.1)
    s.shot("launch-refused")
    print("toast:", toast[0].name)
    # Requests are handled one after another: had the medium ones been opened, they would be by now.
    assert s.daemon_log().count("method=sessions.open_ephemeral") == opened, "a medium launch opened unconfirmed"

    # The daemon gone, and its instance lock held so no new one can start: fail-closed.
    daemon.send_signal(signal.SIGTERM)
    daemon.wait(timeout=PATIENCE)
    lock = open(os.path.join(s.data_dir, "core.lock"), "a")
    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    offline = run(cli, "exec", "--", "ls", env=env, timeout=PATIENCE)
    assert offline.returncode == 1, offline
    assert offline.stderr == "quarrin: Blocked local command launch: Quarrin Core policy engine offline (fail-closed)\n", \
        offline.stderr
    lock.close()
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()
    assert not os.path.exists(sock), "launch.sock left behind"


GUARD_TITLES = ("Launch Guard Confirmation", "启动防护确认")


def launch_guard(s):
    """The Launch Guard sheet when it is up (in either language)."""
    import pyatspi
    found = [d for d in s.find(role=pyatspi.ROLE_DIALOG) if d.name in GUARD_TITLES]
    return found[0] if found else None


def guard_button(s, label):
    """The Launch Guard's button whose name begins with `label` ("Execute", "执行")."""
    import pyatspi
    guard = launch_guard(s)
    if guard is None:
        return None
    found = pyatspi.findAllDescendants(guard, lambda x: x.getRole() == pyatspi.ROLE_PUSH_BUTTON and
                                       (x.name or "").startswith(label))
    return found[0] if found else None


def guard_texts(s):
    """Every text the Launch Guard shows: its labels, buttons and the command preview."""
    import pyatspi
    guard = launch_guard(s)
    if guard is None:
        return []
    texts = []
    for node in pyatspi.findAllDescendants(guard, lambda x: True):
        try:
            if node.getRole() == pyatspi.ROLE_TEXT:
                t = node.queryText()
                texts.append(t.getText(0, t.characterCount))
            elif node.name:
                texts.append(node.name)
        except Exception:  # noqa: BLE001 - the tree changes while it is read
            continue
    return texts


def guard_keys(s, *keys):
    """Keys to the Launch Guard, which holds the focus while it is up (the main window cannot take it)."""
    sheet = wait_for("the Launch Guard window", lambda: run("xdotool", "search", "--onlyvisible", "--name",
                                                            "^Launch Guard Confirmation$", env=s.env).stdout.split()[:1])[0]
    run("xdotool", "windowactivate", "--sync", sheet, env=s.env)
    run("xdotool", "key", *keys, env=s.env)


def toast_look(s, text):
    """The shown toast's look (its pill's description: done, notice or failure), once it shows `text`."""
    pill = s.toast(text, prefix=True)
    return pill.description


def password_sheets(s):
    import pyatspi
    return [d for d in s.find(role=pyatspi.ROLE_DIALOG) if d.name in ("SSH Password", "SSH 密码")]


def sheet_texts(sheet):
    import pyatspi
    texts = []
    for node in pyatspi.findAllDescendants(sheet, lambda x: True):
        try:
            if node.name:
                texts.append(node.name)
        except Exception:  # noqa: BLE001 - the tree changes while it is read
            continue
    return texts


def password_sheet(s, text):
    """The login's password sheet, once it is up and shows `text`."""
    def shown():
        for sheet in password_sheets(s):
            if text in sheet_texts(sheet):
                return sheet
        return None
    return wait_for(f"the password sheet showing {text!r}", shown, pause=0.2)


def sheet_keys(s, *keys):
    """Keys to the password sheet, which holds the focus while it is up. Found by the ASCII start of
    its title ("SSH Password", "SSH 密码"): xdotool's match of a title's other characters is not to
    be relied on."""
    sheet = wait_for("the password sheet window", lambda: run("xdotool", "search", "--onlyvisible", "--name",
                                                              "^SSH ", env=s.env).stdout.split()[:1])[0]
    run("xdotool", "windowactivate", "--sync", sheet, env=s.env)
    run("xdotool", "key", *keys, env=s.env)


def answer_password(s, password):
    sheet_keys(s, "ctrl+a")
    run("xdotool", "type", "--delay", "40", password, env=s.env)
    run("xdotool", "key", "Return", env=s.env)


def case_launch_login(s):
    import pyatspi
    cli = s.launcher
    s.start_desktop()
    sshd = start_sshd(s, "sshd-login")
    # No agent on this desktop, and no keys in the user's ~/.ssh: what a fresh account has.
    s.env.pop("SSH_AUTH_SOCK", None)
    s.start_daemon()
    env = s.quarrin_env()
    user, port = sshd["user"], sshd["port"]

    # A saved host for the same user, address and port, open to AI agents, its password in the keyring.
    stored = run("secret-tool", "store", "--label=login-box", "service", "dev.quarrin.Quarrin.credential", "account",
                 "kc-login", env=s.env, input=json.dumps({"password": sshd["password"]}))
    assert stored.returncode == 0, stored
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    created = gui.call("hosts.create", dict(name="login-box", hostname="127.0.0.1", port=int(port), username=user,
                                            auth_type="password", keychain_ref="kc-login", mcp_enabled=True))
    assert "result" in created, created
    s.start_quarrin()
    s.find_one("the welcome view", name="Welcome")

    def key_sheet():
        found = [d for d in s.find(role=pyatspi.ROLE_DIALOG) if d.name == "Unknown Server Key"]
        return found[0] if found else None

    def trust_key():
        # The button of the sheet now up, never one of an earlier sheet still in the cached tree.
        def button():
            sheet = key_sheet()
            if sheet is None:
                return None
            found = pyatspi.findAllDescendants(sheet, lambda x: x.name == "Trust and Connect" and
                                               x.getRole() == pyatspi.ROLE_PUSH_BUTTON)
            return found[0] if found else None
        s.click(wait_for("the host-key sheet's Trust and Connect", button, pause=0.1))
        wait_for("the host-key sheet to close", lambda: key_sheet() is None, pause=0.1)

    # 1. The saved host matches, once confirmed: the launch waits in the Launch Guard, which says why.
    launched = run(cli, "ssh", "-p", port, f"{user}@127.0.0.1", env=env)
    assert launched.returncode == 0 and launched.stderr == "", launched
    wait_for("the Launch Guard", lambda: launch_guard(s), pause=0.2)
    reason = "Matches saved host 'login-box', which AI agents may use (MCP): opened once confirmed"
    assert any(reason in t for t in guard_texts(s)), guard_texts(s)
    s.shot("launch-login-guard-saved")
    guard_keys(s, "ctrl+shift+Return")
    trust_key()
    wait_for("the sshd prompt", lambda: any(c in s.terminal_text() for c in "$#"))
    s.type("echo saved-$((6*7))")
    wait_for("saved-42", lambda: "saved-42" in s.terminal_text().split("\n"))
    assert f"Accepted password for {user}" in open(sshd["log"]).read(), "not the keyring's password"
    s.shot("launch-login-saved")

    # 2. The launcher's own option after the subcommand: refused, saying where it goes.
    late = run(cli, "ssh", "--password-stdin", "-p", port, f"{user}@localhost", env=env, input=sshd["password"] + "\n")
    assert late.returncode == 2, late
    assert late.stderr == ("quarrin: malformed launch payload: unsupported or unsafe SSH option '--password-stdin'; "
                           "quarrin's own option --password-stdin goes before the subcommand: quarrin --password-stdin "
                           "ssh ...\n"), late.stderr
    print("after the subcommand:", late.stderr.strip())
    # 3. An unmatched target with nothing given: the keys (none here), then the password is asked of
    # the window. The toast claims no success while it connects; a wrong answer is asked again,
    # the right one logs in, and a cancelled question ends in a card that says so.
    # The port after the destination, as ssh reads it too.
    launched = run(cli, "ssh", f"{user}@localhost", "-p", port, env=env)
    assert launched.returncode == 0, launched
    # Another name for the server: its key is asked about again, at once (the handshake's time
    # runs while the sheet is up). The connecting toast is looked at in Chinese below.
    trust_key()
    sheet = password_sheet(s, f"Enter the password of {user}@localhost:{port}")
    assert "Permission denied, please try again." not in sheet_texts(sheet), sheet_texts(sheet)
    s.shot("launch-login-password-sheet")
    answer_password(s, "not-" + sshd["password"])
    sheet = password_sheet(s, "Permission denied, please try again.")
    s.shot("launch-login-password-retry")
    answer_password(s, sshd["password"])
    wait_for("the sheet to close", lambda: not password_sheets(s), pause=0.2)
    wait_for("the second prompt", lambda: "saved-42" not in s.terminal_text() and
             any(c in s.terminal_text() for c in "$#"), pause=0.2)
    s.type("echo asked-$((6*7))")
    wait_for("asked-42", lambda: "asked-42" in s.terminal_text().split("\n"))
    s.shot("launch-login-asked")

    launched = run(cli, "ssh", "-p", port, f"{user}@localhost", env=env)
    assert launched.returncode == 0, launched
    password_sheet(s, f"Enter the password of {user}@localhost:{port}")
    sheet_keys(s, "Escape")
    sentence = f"no ssh-agent identity or key in ~/.ssh was accepted for {user}@localhost, and no password was given"
    card = wait_for("the failure card", lambda: [x for x in s.find() if sentence in (x.name or "") and
                                                 "the password question was cancelled" in x.name], pause=0.2)
    print("card:", card[0].name)
    assert "keychain" not in card[0].name and "keychain_ref" not in card[0].name, card[0].name
    s.shot("launch-login-cancelled")

    # 4. A refusal looks like a failure.
    refused = run(cli, "exec", "--", "rm", "-rf", "/", env=env)
    assert refused.returncode == 1, refused
    assert toast_look(s, "Blocked by security policy (L3): ") == "failure"
    s.shot("launch-login-refused-toast")

    # 5. An option that runs a local program: the Launch Guard names it and what it runs.
    proxied = run(cli, "ssh", f"-oProxyCommand=nc %h %p", "-p", port, f"{user}@127.0.0.1", env=env)
    assert proxied.returncode == 0, proxied
    wait_for("the Launch Guard", lambda: launch_guard(s), pause=0.2)
    texts = guard_texts(s)
    assert any("ProxyCommand runs a local program: nc %h %p" in t for t in texts), texts
    s.shot("launch-login-guard-proxycommand")
    guard_keys(s, "Escape")
    wait_for("the Launch Guard to close", lambda: launch_guard(s) is None, pause=0.2)

    # 6. A remote command runs the system's ssh with the words as typed, once confirmed; one that
    # fails (nothing listens on its port) ends under a failure toast, never a success.
    closed = str(free_port())
    failing = failing_local_command(s, cli, env, user, closed,
                                    f"Local command failed (exit code 255): /usr/bin/ssh {user}@127.0.0.1 -p {closed} "
                                    "uptime")
    s.shot("launch-login-local-command-failed")
    print("toast:", failing)
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()

    # 7. An imported host without IdentityFile logs in with the agent, and there is none here. A
    # launch that matches it opens it: without a key the password is asked, the sheet naming the
    # host and the missing agent; with the user's own key in ~/.ssh nobody is asked.
    # Quarrin stopped its daemon as it quit: imported through a new one, which Quarrin then reuses.
    s.start_daemon()
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    imported = gui.call("hosts.import_ssh_config",
                        {"content": f"Host agentbox\n  HostName 127.0.0.1\n  Port {port}\n  User {user}\n"})
    assert [(h["name"], h["auth_type"]) for h in imported["result"]] == [("agentbox", "agent")], imported
    s.start_quarrin()
    agent_sentence = ('Saved host "agentbox" logs in with the SSH agent, but no agent offered a key here and no key in '
                      '~/.ssh was accepted.')
    launched = run(cli, "ssh", f"{user}@127.0.0.1", "-p", port, env=env)
    assert launched.returncode == 0, launched
    password_sheet(s, agent_sentence)
    s.shot("launch-login-agent-host-password-sheet")
    passwords_taken = open(sshd["log"]).read().count(f"Accepted password for {user}")
    answer_password(s, sshd["password"])
    wait_for("the sheet to close", lambda: not password_sheets(s), pause=0.2)
    wait_for("the agent host's prompt", lambda: any(c in s.terminal_text() for c in "$#"), pause=0.2)
    s.type("echo agentbox-$((6*7))")
    wait_for("agentbox-42", lambda: "agentbox-42" in s.terminal_text().split("\n"))
    assert open(sshd["log"]).read().count(f"Accepted password for {user}") == passwords_taken + 1
    s.shot("launch-login-agent-host-asked")

    key_type = run("ssh-keygen", "-y", "-f", sshd["key"]).stdout.split()[0]
    key_name = {"ssh-ed25519": "id_ed25519", "ssh-rsa": "id_rsa"}.get(key_type, "id_ecdsa")
    own_key = os.path.join(s.env["HOME"], ".ssh", key_name)
    os.makedirs(os.path.dirname(own_key), mode=0o700, exist_ok=True)
    shutil.copyfile(sshd["key"], own_key)
    os.chmod(own_key, 0o600)
    keys_taken = open(sshd["log"]).read().count(f"Accepted publickey for {user}")
    launched = run(cli, "ssh", f"{user}@127.0.0.1", "-p", port, env=env)
    assert launched.returncode == 0, launched
    wait_for("the login with the user's own key",
             lambda: open(sshd["log"]).read().count(f"Accepted publickey for {user}") > keys_taken, pause=0.2)
    wait_for("the keyed prompt", lambda: "agentbox-42" not in s.terminal_text() and
             any(c in s.terminal_text() for c in "$#"), pause=0.2)
    s.type("echo keyed-$((6*7))")
    wait_for("keyed-42", lambda: "keyed-42" in s.terminal_text().split("\n"))
    assert not password_sheets(s), "a password was asked although the key logs in"
    s.shot("launch-login-agent-host-keyed")
    os.remove(own_key)
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()

    # 8. In Chinese: the toasts and the password sheets. Now an agent runs, holding only a key the
    # server refuses: the agent host goes on as ssh does, the sheet saying the agent's keys were
    # refused, and a cancelled question ends the login in the window's language.
    agent_sock = os.path.join(s.work, "agent.sock")
    s.spawn("ssh-agent", ["ssh-agent", "-D", "-a", agent_sock], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for("the agent", lambda: os.path.exists(agent_sock))
    refused_key = os.path.join(s.work, "refused_key")
    made = run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", refused_key)
    assert made.returncode == 0, made.stderr
    added = run("ssh-add", refused_key, env=dict(s.env, SSH_AUTH_SOCK=agent_sock))
    assert added.returncode == 0, added.stderr
    s.env["SSH_AUTH_SOCK"] = agent_sock
    s.start_quarrin({"LANG": "zh_CN.UTF-8", "LC_ALL": "zh_CN.UTF-8"})
    zh_env = s.quarrin_env({"LANG": "zh_CN.UTF-8", "LC_ALL": "zh_CN.UTF-8"})
    launched = run(cli, "ssh", "-p", port, f"{user}@localhost", env=zh_env)
    assert launched.returncode == 0, launched
    assert toast_look(s, f"正在连接 SSH: {user}@localhost:{port}") == "notice"
    password_sheet(s, f"请输入以下账户的密码：{user}@localhost:{port}")
    s.shot("launch-login-password-sheet-zh")
    sheet_keys(s, "Escape")
    wait_for("the sheet to close", lambda: not password_sheets(s), pause=0.2)
    launched = run(cli, "ssh", f"{user}@127.0.0.1", "-p", port, env=zh_env)
    assert launched.returncode == 0, launched
    password_sheet(s, "已保存的主机「agentbox」使用 SSH 代理登录，但服务器未接受代理的任何密钥，也未接受 ~/.ssh 中的密钥。")
    s.shot("launch-login-agent-host-password-sheet-zh")
    sheet_keys(s, "Escape")
    wait_for("the sheet to close", lambda: not password_sheets(s), pause=0.2)
    reason = f"SSH 认证失败：{user}@127.0.0.1 未接受任何 ssh-agent 身份或 ~/.ssh 中的密钥，且没有输入密码：密码询问已取消"
    wait_for("the failure card's reason in Chinese", lambda: [x for x in s.find(role=pyatspi.ROLE_LABEL)
                                                             if (x.name or "") == reason], pause=0.2)
    s.shot("launch-login-agent-refused-card-zh")
    refused = run(cli, "exec", "--", "rm", "-rf", "/", env=zh_env)
    assert refused.returncode == 1, refused
    assert toast_look(s, "Blocked by security policy (L3): ") == "failure"
    s.shot("launch-login-refused-toast-zh")
    failing_local_command(s, cli, zh_env, user, closed,
                          f"本地命令失败（退出码 255）：/usr/bin/ssh {user}@127.0.0.1 -p {closed} uptime", "执行")
    s.shot("launch-login-local-command-failed-zh")
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


def failing_local_command(s, cli, env, user, closed, failure, execute="Execute"):
    """`quarrin ssh user@127.0.0.1 -p CLOSED uptime`: a remote command, so a local command running
    the system's ssh with the words as typed; confirmed in the Launch Guard (its `execute` button),
    it fails to connect and the toast says so with the failure's look. Returns the toast's text."""
    launched = run(cli, "ssh", f"{user}@127.0.0.1", "-p", closed, "uptime", env=env)
    assert launched.returncode == 0, launched
    wait_for("the Launch Guard", lambda: launch_guard(s), pause=0.2)
    shown = f"/usr/bin/ssh {user}@127.0.0.1 -p {closed} uptime"
    assert any(shown in t for t in guard_texts(s)), guard_texts(s)
    s.click(wait_for("the Launch Guard's execute button", lambda: guard_button(s, execute), pause=0.2))
    wait_for("the Launch Guard to close", lambda: launch_guard(s) is None, pause=0.2)
    pill = s.toast(failure, prefix=True)
    assert pill.description == "failure", pill.description
    wait_for("ssh's own words", lambda: "Connection refused" in s.terminal_text(), pause=0.2)
    return pill.name


def install_desktop_entry(s, schemes):
    """The desktop entry as the user's install registers it, in the test's own XDG home (the
    launcher in it is this build's Quarrin with the test's environment), default for `schemes`."""
    apps = os.path.join(s.env["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    wrapper = os.path.join(s.work, "quarrin-wrapper.sh")
    env_words = " ".join(f"{k}={shlex.quote(v)}" for k, v in s.quarrin_env().items()
                         if k.startswith(("XDG_", "HOME", "DISPLAY", "DBUS_", "QT_", "ASAN_", "QUARRIN_", "SHELL",
                                          "PS1", "SSH_AUTH_SOCK", "PATH")))
    with open(wrapper, "w") as f:
        f.write(f"#!/bin/sh\nexec env {env_words} {shlex.quote(s.quarrin)} \"$@\" >>{shlex.quote(s.app_log)} 2>&1\n")
    os.chmod(wrapper, 0o755)
    entry = open(os.path.join(os.path.dirname(__file__), "..", "..", "quarrin.desktop")).read()
    entry = entry.replace("Exec=Quarrin %U", f"Exec={wrapper} %U")
    with open(os.path.join(apps, "quarrin.desktop"), "w") as f:
        f.write(entry)
    for scheme in schemes:
        done = run("xdg-mime", "default", "quarrin.desktop", f"x-scheme-handler/{scheme}", env=s.env)
        assert done.returncode == 0, done


def case_launch_guard(s):
    import pyatspi
    cli = s.launcher
    s.start_desktop()
    sshd = start_sshd(s, "sshd-guard")
    agent_sock = os.path.join(s.work, "agent.sock")
    s.spawn("ssh-agent", ["ssh-agent", "-D", "-a", agent_sock], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for("the agent", lambda: os.path.exists(agent_sock))
    s.env["SSH_AUTH_SOCK"] = agent_sock
    added = run("ssh-add", sshd["key"], env=s.env)
    assert added.returncode == 0, added.stderr
    s.start_daemon()

    install_desktop_entry(s, ("ssh", "sftp", "quarrin"))
    handler = run("xdg-mime", "query", "default", "x-scheme-handler/ssh", env=s.env).stdout.strip()
    assert handler == "quarrin.desktop", handler

    # Forty links before start-up: the first 32 are kept in their order, the rest reported.
    links = [f"quarrin://exec?cmd=/bin/echo&arg=item-{i}" for i in range(1, 41)]
    s.start_quarrin(args=links)
    s.toast("Dropped 8 excess startup launch item(s) (limit 32).")
    wait_for("32 waiting", lambda: "(1 of 32)" in guard_texts(s), pause=0.3)
    texts = guard_texts(s)
    assert any(t.startswith("/bin/echo item-1\n") or t == "/bin/echo item-1" for t in texts), texts
    assert "Block All (32)" in texts and "Never auto-trusted" in texts, texts
    s.shot("launch-guard-high")
    s.click(s.find_one("Block All (32)", name="Block All (32)"))
    wait_for("the Launch Guard to close", lambda: launch_guard(s) is None, pause=0.2)

    # A browser link: xdg-open hands it to the running Quarrin, which asks first.
    target = f"{sshd['user']}@127.0.0.1:{sshd['port']}"
    opened = run("xdg-open", f"ssh://{target}", env=s.env, timeout=PATIENCE)
    assert opened.returncode == 0, opened
    wait_for("the Launch Guard", lambda: launch_guard(s), pause=0.2)
    texts = guard_texts(s)
    assert "Browser / URL" in texts and target in texts and "RISK: LOW" in " ".join(texts), texts
    s.shot("launch-guard-low")
    guard_keys(s, "Return")  # plain Return does nothing
    time.sleep(0.5)
    assert launch_guard(s) is not None, "plain Return answered the Launch Guard"
    guard_keys(s, "ctrl+shift+Return")

    def key_sheet():
        found = [d for d in s.find(role=pyatspi.ROLE_DIALOG) if d.name == "Unknown Server Key"]
        return found[0] if found else None
    wait_for("the host-key sheet", key_sheet, pause=0.1)
    s.click(s.find_one("Trust and Connect", name="Trust and Connect", role=pyatspi.ROLE_PUSH_BUTTON))
    wait_for("the sshd prompt", lambda: any(c in s.terminal_text() for c in "$#"))
    s.type("echo guarded-$((6*7))")
    wait_for("guarded-42", lambda: "guarded-42" in s.terminal_text().split("\n"))
    s.shot("launch-guard-ssh")

    # An sftp:// link: approved, its tab opens with the file panel shown on the remote home.
    opened = run("xdg-open", f"sftp://{target}", env=s.env, timeout=PATIENCE)
    assert opened.returncode == 0, opened
    wait_for("the Launch Guard", lambda: launch_guard(s), pause=0.2)
    texts = guard_texts(s)
    assert "Browser / URL" in texts and target in texts, texts
    s.shot("launch-guard-sftp")
    guard_keys(s, "ctrl+shift+Return")

    def file_panel():
        if key_sheet():  # the key is known from the ssh:// tab, but a sheet is answered if asked
            s.click(s.find_one("Trust and Connect", name="Trust and Connect", role=pyatspi.ROLE_PUSH_BUTTON))
        return (s.find(name="Remote Files", role=pyatspi.ROLE_LIST) or [None])[0]
    wait_for("the file panel", file_panel, pause=0.2)
    s.shot("launch-guard-sftp-panel")

    # A key path in the link makes it medium; Escape refuses it.
    opened = run("xdg-open", f"ssh://{target}?key={sshd['key']}", env=s.env, timeout=PATIENCE)
    assert opened.returncode == 0, opened
    wait_for("the Launch Guard", lambda: launch_guard(s), pause=0.2)
    assert "RISK: MEDIUM" in " ".join(guard_texts(s)), guard_texts(s)
    s.shot("launch-guard-medium")
    guard_keys(s, "Escape")
    wait_for("the Launch Guard to close", lambda: launch_guard(s) is None, pause=0.2)

    # A local command from the launcher: previewed, run after approval, held until Return.
    marker = "marker-" + str(os.getpid())
    started = run(cli, "exec", "--", "/bin/echo", marker, env=s.quarrin_env(), timeout=PATIENCE)
    assert started.returncode == 0, started
    wait_for("the Launch Guard", lambda: launch_guard(s), pause=0.2)
    texts = guard_texts(s)
    assert "Local Shell Command Preview" in texts and any(t.startswith("Execute") for t in texts), texts
    s.shot("launch-guard-local")
    guard_keys(s, "ctrl+shift+Return")
    notice = "[Process exited with code 0 \u2014 press Return to close]"
    wait_for("the marker and the exit notice", lambda: notice in s.terminal_text() and marker in s.terminal_text(),
             pause=0.2)
    s.shot("launch-guard-exited")
    s.keys("Return")
    wait_for("the held tab to close", lambda: notice not in s.terminal_text(), pause=0.2)

    # Scripting over the session bus: always through the Launch Guard.
    call = run("gdbus", "call", "--session", "--dest", "dev.quarrin.Quarrin", "--object-path", "/dev/quarrin/Quarrin",
               "--method", "dev.quarrin.Quarrin.Scripting.DoScript", "ls /tmp", env=s.env, timeout=PATIENCE)
    assert call.returncode == 0, call
    # gdbus prints the answer in double quotes (it holds apostrophes).
    assert call.stdout.startswith('("Inspecting local command in Quarrin Launch Guard (') \
        and "-c 'ls /tmp')." in call.stdout, call.stdout
    wait_for("the Launch Guard", lambda: launch_guard(s), pause=0.2)
    assert any("-c 'ls /tmp'" in t for t in guard_texts(s)), guard_texts(s)
    s.shot("launch-guard-script")
    guard_keys(s, "Escape")
    wait_for("the Launch Guard to close", lambda: launch_guard(s) is None, pause=0.2)

    # A request that comes while the settings have the keyboard: its card takes the keys, with no
    # click (the keys go to whatever window has the focus, as a person's do).
    s.activate()
    s.keys("ctrl+shift+comma")
    wait_for("the settings", lambda: [d for d in s.find(role=pyatspi.ROLE_DIALOG) if d.name == "Settings"], pause=0.2)
    for answer in ("Escape", "ctrl+shift+Return"):
        started = run(cli, "exec", "--", "/bin/echo", f"{marker}-{answer[:3]}", env=s.quarrin_env(), timeout=PATIENCE)
        assert started.returncode == 0, started
        wait_for("the Launch Guard over the settings", lambda: launch_guard(s), pause=0.2)
        time.sleep(0.3)  # the window manager's focus change, as a person's eye takes it in
        if answer == "Escape":
            s.shot("launch-guard-over-settings")
        run("xdotool", "key", answer, env=s.env)
        wait_for(f"{answer} answering the Launch Guard", lambda: launch_guard(s) is None, pause=0.2)
    wait_for("the approved command's output", lambda: f"{marker}-ctr" in s.terminal_text(), pause=0.2)
    assert f"{marker}-Esc" not in s.terminal_text(), "the refused command ran"
    run("xdotool", "key", "Escape", env=s.env)  # to the settings, which have the keyboard again
    wait_for("the settings closed",
             lambda: not [d for d in s.find(role=pyatspi.ROLE_DIALOG) if d.name == "Settings"], pause=0.2)
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()

    # External URL launch switched off in the user's settings: ConnectUrl fails with the D-Bus
    # error and the switch's sentence, and nothing asks.
    s.set_setting("quarrin.external_launch.settings",
                  '"@ByteArray({\\"enable_external_url_launch\\":false})"')
    s.start_quarrin()

    def connect_url():
        call = run("gdbus", "call", "--session", "--dest", "dev.quarrin.Quarrin", "--object-path",
                   "/dev/quarrin/Quarrin", "--method", "dev.quarrin.Quarrin.Scripting.ConnectUrl", f"ssh://{target}",
                   env=s.env, timeout=PATIENCE)
        # Until the name is on the bus the bus itself answers.
        return None if "org.freedesktop.DBus.Error" in call.stderr else call
    call = wait_for("Quarrin's scripting service", connect_url, pause=0.2)
    print("ConnectUrl:", call.returncode, call.stdout.strip(), call.stderr.strip())
    assert call.returncode != 0 and call.stdout == "", call
    assert "GDBus.Error:dev.quarrin.Quarrin.Error.ScriptFailed: External URL launch is disabled in Bastion & " \
           "External Launch settings." in call.stderr, call.stderr
    time.sleep(0.5)
    assert launch_guard(s) is None, "a refused link reached the Launch Guard"
    s.shot("launch-guard-url-off")
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


def bastion_sheet(s):
    """The Bastion & External Launch sheet when it is up."""
    import pyatspi
    found = [d for d in s.find(role=pyatspi.ROLE_DIALOG) if d.name == "Bastion & External Launch"]
    return found[0] if found else None


def press_action(node):
    """A button pressed through its accessible action (it may sit below the sheet's fold). The
    reply may come late while the press's work repaints the sheet: the caller waits for the effect."""
    try:
        node.queryAction().doAction(0)
    except Exception as e:  # noqa: BLE001 - a late reply; the effect is what counts
        print("press:", e)


def open_bastion_sheet(s):
    import pyatspi
    # The menu item keeps its '&' (written "&&" for Qt's mnemonic marker).
    item = wait_for("the Bastion & External Launch... item",
                    lambda: (s.find(name="Bastion & External Launch...", role=pyatspi.ROLE_MENU_ITEM,
                                    showing=False) or [None])[0])
    item.queryAction().doAction(0)
    return wait_for("the Bastion & External Launch sheet", lambda: bastion_sheet(s), pause=0.2)


def named_in(node, name, role=None):
    import pyatspi
    try:
        return [x for x in pyatspi.findAllDescendants(node, lambda a: a.name == name and
                                                      (role is None or a.getRole() == role))]
    except Exception:  # noqa: BLE001 - the tree changes while it is walked
        return []


def case_bastion(s):
    import base64
    import pyatspi
    s.start_desktop()
    sshd = start_sshd(s, "sshd-bastion")
    agent_sock = os.path.join(s.work, "agent.sock")
    s.spawn("ssh-agent", ["ssh-agent", "-D", "-a", agent_sock], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for("the agent", lambda: os.path.exists(agent_sock))
    s.env["SSH_AUTH_SOCK"] = agent_sock
    added = run("ssh-add", sshd["key"], env=s.env)
    assert added.returncode == 0, added.stderr
    s.start_daemon()
    # jms:// links go to Quarrin; ssh:// belongs to another program until the settings claim it.
    install_desktop_entry(s, ("jms",))
    apps = os.path.join(s.env["XDG_DATA_HOME"], "applications")
    with open(os.path.join(apps, "other-ssh.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Other SSH\nExec=/bin/true %u\n"
                "MimeType=x-scheme-handler/ssh;\n")
    assert run("xdg-mime", "default", "other-ssh.desktop", "x-scheme-handler/ssh", env=s.env).returncode == 0
    assert run("xdg-mime", "query", "default", "x-scheme-handler/ssh", env=s.env).stdout.strip() == "other-ssh.desktop"
    s.start_quarrin()
    s.find_one("the welcome view", name="Welcome")

    sheet = open_bastion_sheet(s)
    # The sheet leads with the peer-desktop hub settings: the hub modes, and the built-in hub this
    # build has no key for shown as not configured, with the import form for a self-hosted node.
    for node in ("Built-in Sorvane (Official)", "Self-Hosted Sorvane", "Paste Clipboard"):
        wait_for(f"the hub section's {node}", lambda: named_in(sheet, node), pause=0.2)
    wait_for("the not-configured notice", lambda: [x for x in pyatspi.findAllDescendants(
        sheet, lambda a: (a.name or "").startswith("The built-in Sorvane hub is not configured in this build"))],
        pause=0.2)
    for card in ("System Default Protocol & File Handlers", "CLI & Bastion Launcher Templates",
                 "Security & Protocol Policies", "App Bridge Stubs (~/.local/share/Quarrin/bridges)"):
        wait_for(f"the card {card}", lambda: named_in(sheet, card), pause=0.2)
    set_ssh = wait_for("the ssh:// tile", lambda: (named_in(sheet, "Set Default (ssh://)") or [None])[0], pause=0.2)
    assert named_in(sheet, "ssh:// Current: Other SSH"), "the tile names the other program"
    assert named_in(sheet, "URL HANDLERS ACTIVE"), "the pill"
    s.shot("bastion-settings")

    # Set Default: xdg-mime answers quarrin.desktop and the tile turns DEFAULT.
    press_action(set_ssh)
    wait_for("ssh:// handled by Quarrin",
             lambda: run("xdg-mime", "query", "default", "x-scheme-handler/ssh", env=s.env).stdout.strip()
             == "quarrin.desktop", pause=0.2)
    s.toast("Set Quarrin as default handler for ssh://")
    wait_for("the DEFAULT badge", lambda: named_in(sheet, "DEFAULT") and not named_in(sheet, "Set Default (ssh://)"),
             pause=0.2)
    assert named_in(sheet, "ssh:// Current: Quarrin"), "the tile names the handler"
    s.shot("bastion-settings-default")

    # Install Bridge on SecureCRT writes the bridge to the launcher beside Quarrin.
    press_action(wait_for("the SecureCRT row", lambda: (named_in(sheet, "Install Bridge (SecureCRT)") or [None])[0], pause=0.2))
    bridge = os.path.join(s.data_dir, "bridges", "SecureCRT")
    wait_for("the bridge", lambda: named_in(sheet, "Installed SecureCRT bridge stub (SecureCRT)."), pause=0.2)
    script = open(bridge).read()
    assert os.stat(bridge).st_mode & 0o777 == 0o755, oct(os.stat(bridge).st_mode)
    assert script.startswith("#!/bin/bash\n") and 'export QUARRIN_BRIDGE_DIALECT="securecrt"' in script, script
    assert shlex.quote(os.path.join(os.path.dirname(s.quarrin), "quarrin-cli")) in script or \
        os.path.join(os.path.dirname(s.quarrin), "quarrin-cli") in script, script
    print("bridge:", script.strip().splitlines()[-1])
    # The lower cards, scrolled into view with the wheel for a look.
    x, y, w, h = s.extents(sheet)
    run("xdotool", "mousemove", "--sync", str(x + w // 2), str(y + h // 2), env=s.env)
    for clicks, name in ((8, "bastion-settings-policies"), (40, "bastion-settings-bridges")):
        run("xdotool", "click", "--repeat", str(clicks), "--delay", "30", "5", env=s.env)
        s.shot(name)
    press_action(wait_for("Done", lambda: (named_in(sheet, "Done", pyatspi.ROLE_PUSH_BUTTON) or [None])[0]))
    wait_for("the sheet to close", lambda: bastion_sheet(s) is None, pause=0.2)

    # The bastion starts "SecureCRT" with its own flags: the Launch Guard names the bridge, then a shell.
    bridged = run(bridge, "/SSH2", "/L", sshd["user"], "/P", sshd["port"], "127.0.0.1", env=s.quarrin_env(),
                  timeout=PATIENCE)
    assert bridged.returncode == 0, bridged
    wait_for("the Launch Guard", lambda: launch_guard(s), pause=0.2)
    texts = guard_texts(s)
    assert "Bridge" in texts and f"{sshd['user']}@127.0.0.1:{sshd['port']}" in texts, texts
    s.shot("bastion-bridge-guard")
    guard_keys(s, "ctrl+shift+Return")

    def key_sheet():
        found = [d for d in s.find(role=pyatspi.ROLE_DIALOG) if d.name == "Unknown Server Key"]
        return found[0] if found else None
    wait_for("the host-key sheet", key_sheet, pause=0.1)
    s.click(s.find_one("Trust and Connect", name="Trust and Connect", role=pyatspi.ROLE_PUSH_BUTTON))
    wait_for("the sshd prompt", lambda: any(c in s.terminal_text() for c in "$#"))
    s.type("echo bridged-$((6*7))")
    wait_for("bridged-42", lambda: "bridged-42" in s.terminal_text().split("\n"))

    # A jms:// link holding a ready target: confirmed, then a shell with the JumpServer badge.
    payload = json.dumps({"protocol": "ssh", "host": "127.0.0.1", "port": int(sshd["port"]),
                          "username": sshd["user"], "name": "jms-box"}, separators=(",", ":"))
    link = "jms://" + base64.urlsafe_b64encode(payload.encode()).decode().rstrip("=")
    opened = run("xdg-open", link, env=s.env, timeout=PATIENCE)
    assert opened.returncode == 0, opened
    wait_for("the Launch Guard", lambda: launch_guard(s), pause=0.2)
    assert "jms://<redacted>" in " ".join(guard_texts(s)), guard_texts(s)
    guard_keys(s, "ctrl+shift+Return")
    # The tab's pill names its badge in its description (the badge itself is painted).
    pill = wait_for("the JumpServer tab", lambda: next((x for x in s.find() if "Double-click to duplicate" in
                                                         (x.description or "") and "JumpServer" in x.description),
                                                        None), pause=0.2)
    print("tab:", pill.description)
    wait_for("the second prompt", lambda: "bridged-42" not in s.terminal_text() and
             any(c in s.terminal_text() for c in "$#"), pause=0.2)
    s.type("echo jumped-$((6*7))")
    wait_for("jumped-42", lambda: "jumped-42" in s.terminal_text().split("\n"))
    s.shot("bastion-jms")

    # URL launch switched off: the pill pauses, and a link only brings the refusal.
    sheet = open_bastion_sheet(s)
    press_action(wait_for("the switch", lambda: (named_in(sheet, "Enable External URL Launch", pyatspi.ROLE_CHECK_BOX)
                                           or [None])[0], pause=0.2))
    wait_for("the paused pill", lambda: named_in(sheet, "URL HANDLERS PAUSED"), pause=0.2)
    s.shot("bastion-settings-paused")
    press_action(named_in(sheet, "Done", pyatspi.ROLE_PUSH_BUTTON)[0])
    wait_for("the sheet to close", lambda: bastion_sheet(s) is None, pause=0.2)
    opened = run("xdg-open", f"ssh://{sshd['user']}@127.0.0.1:{sshd['port']}", env=s.env, timeout=PATIENCE)
    assert opened.returncode == 0, opened
    s.toast("External URL launch is disabled in Bastion & External Launch settings.")
    time.sleep(0.5)
    assert launch_guard(s) is None, "a link opened while URL launch was off"
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


def case_launcher_links(s):
    """The launcher's and the MCP bridge's links in ~/.local/bin as scripts/install makes them
    (through an installation's `current` link to the programs beside Quarrin) count as installed:
    neither card offers its Install button and each names its link; a link that leads to another
    program is named with where it leads and offered again, and the MCP card's button links it. In
    both languages."""
    import pyatspi
    s.start_desktop()
    bin_dir = os.path.dirname(s.quarrin)
    bridge = os.path.join(bin_dir, "quarrin-mcp")
    assert s.launcher and os.path.dirname(s.launcher) == bin_dir and os.path.exists(bridge), (s.launcher, bridge)
    current = os.path.join(s.work, "opt", "current")
    os.makedirs(os.path.dirname(current))
    os.symlink(bin_dir, current)
    other = os.path.join(s.work, "other")
    os.makedirs(other)
    for name in ("quarrin-cli", "quarrin-mcp"):
        with open(os.path.join(other, name), "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(os.path.join(other, name), 0o755)
    home_bin = os.path.join(s.env["HOME"], ".local", "bin")
    os.makedirs(home_bin)
    cli_link, mcp_link = os.path.join(home_bin, "quarrin"), os.path.join(home_bin, "quarrin-mcp")

    def link_to(folder):
        for link, name in ((cli_link, "quarrin-cli"), (mcp_link, "quarrin-mcp")):
            if os.path.lexists(link):
                os.remove(link)
            os.symlink(os.path.join(folder, name), link)

    def shown(root, name, role=None):
        return [x for x in named_in(root, name, role) if x.getState().contains(pyatspi.STATE_SHOWING)]

    def into_view(sheet, node):
        """The sheet's column scrolled with the wheel until `node` is inside it, for a look."""
        x, y, w, h = s.extents(sheet)
        run("xdotool", "mousemove", "--sync", str(x + w // 2), str(y + h // 2), env=s.env)
        for _ in range(20):
            _, ny, _, nh = s.extents(node)
            if y < ny and ny + nh < y + h - 60:
                return
            run("xdotool", "click", "--repeat", "3", "--delay", "30", "5", env=s.env)
            time.sleep(0.2)

    def mcp_sheet():
        found = [d for d in s.find(role=pyatspi.ROLE_DIALOG) if d.name.startswith(("MCP Server", "MCP 服务器"))]
        return found[0] if found else None

    shown_link = "~/.local/bin/quarrin"  # the card says the home folder as "~"
    texts = {
        "en": {"menu": "Bastion & External Launch...", "sheet": "Bastion & External Launch", "done": "Done",
               "cli_install": "Install /usr/local/bin/quarrin Symlink", "cli_linked": f"{shown_link} linked",
               "cli_elsewhere": f"{shown_link} leads to another program",
               "mcp_install": f"Install {mcp_link} Symlink", "mcp_linked": f"Linked {mcp_link}"},
        "zh": {"menu": "堡垒机与外部启动...", "sheet": "堡垒机与外部启动", "done": "完成",
               "cli_install": "安装 /usr/local/bin/quarrin 符号链接", "cli_linked": f"已链接 {shown_link}",
               "cli_elsewhere": f"{shown_link} 指向其他程序",
               "mcp_install": f"安装 {mcp_link} 链接", "mcp_linked": f"已链接 {mcp_link}"},
    }
    for lang, env in (("en", {}), ("zh", {"LANG": "zh_CN.UTF-8", "LC_ALL": "zh_CN.UTF-8"})):
        t = texts[lang]

        def bastion():
            found = [d for d in s.find(role=pyatspi.ROLE_DIALOG) if d.name == t["sheet"]]
            return found[0] if found else None

        def open_bastion():
            item = wait_for("the Bastion & External Launch item", lambda: (s.find(
                name=t["menu"], role=pyatspi.ROLE_MENU_ITEM, showing=False) or [None])[0])
            item.queryAction().doAction(0)
            return wait_for("the Bastion & External Launch sheet", bastion, pause=0.2)

        def close_bastion(sheet):
            press_action(named_in(sheet, t["done"], pyatspi.ROLE_PUSH_BUTTON)[0])
            wait_for("the sheet to close", lambda: bastion() is None, pause=0.2)

        def open_mcp():
            s.keys("ctrl+shift+m")
            return wait_for("the MCP sheet", mcp_sheet, pause=0.2)

        def close_mcp():
            run("xdotool", "key", "Escape", env=s.env)
            wait_for("the MCP sheet closed", lambda: mcp_sheet() is None, pause=0.2)

        link_to(current)
        s.start_quarrin(extra_env=env)
        sheet = open_bastion()
        status = wait_for("the launcher named linked", lambda: (shown(sheet, t["cli_linked"]) or [None])[0],
                          pause=0.2)
        assert not shown(sheet, t["cli_install"]), "the launcher's link is offered though it is there"
        into_view(sheet, status)
        s.shot(f"launcher-links-cli-linked-{lang}")
        close_bastion(sheet)
        sheet = open_mcp()
        note = wait_for("the bridge named linked", lambda: (shown(sheet, t["mcp_linked"]) or [None])[0], pause=0.2)
        assert not shown(sheet, t["mcp_install"]), "the bridge's link is offered though it is there"
        into_view(sheet, note)
        s.shot(f"launcher-links-mcp-linked-{lang}")
        close_mcp()

        # Links to other programs: each card offers its button again.
        link_to(other)
        sheet = open_bastion()
        wait_for("the launcher not linked", lambda: shown(sheet, t["cli_elsewhere"]), pause=0.2)
        wait_for("where its link leads", lambda: shown(sheet, f"{shown_link} \u2192 {os.path.join(other, 'quarrin-cli')}"),
                 pause=0.2)
        button = wait_for("the launcher's Install button", lambda: (shown(sheet, t["cli_install"],
                                                                          pyatspi.ROLE_PUSH_BUTTON) or [None])[0])
        into_view(sheet, button)
        s.shot(f"launcher-links-cli-elsewhere-{lang}")
        close_bastion(sheet)
        sheet = open_mcp()
        button = wait_for("the bridge's Install button", lambda: (shown(sheet, t["mcp_install"],
                                                                        pyatspi.ROLE_PUSH_BUTTON) or [None])[0])
        into_view(sheet, button)
        s.shot(f"launcher-links-mcp-elsewhere-{lang}")
        # Pressed, it links this bridge, and is offered no more.
        press_action(button)
        wait_for("the link to this bridge", lambda: os.path.realpath(mcp_link) == os.path.realpath(bridge), pause=0.2)
        wait_for("the button gone", lambda: not shown(sheet, t["mcp_install"], pyatspi.ROLE_PUSH_BUTTON), pause=0.2)
        s.shot(f"launcher-links-mcp-relinked-{lang}")
        close_mcp()
        s.keys("ctrl+shift+q")
        s.wait_quarrin_exit()


CASES = {"launch": case_launch, "launch_login": case_launch_login, "launch_guard": case_launch_guard,
         "bastion": case_bastion, "launcher_links": case_launcher_links}


if __name__ == "__main__":
    gui_test.CASES.update(CASES)
    sys.exit(gui_test.main())

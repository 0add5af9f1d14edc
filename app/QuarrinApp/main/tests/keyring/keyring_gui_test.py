#!/usr/bin/python3
"""Secrets in the keyring as a person meets them: saved hosts without their secret, and a keyring
that asks for a new password at the first start, with gui_test.py's desktop (Xvfb, openbox, AT-SPI,
a keyring, a real quarrin-core).

    keyring/keyring_gui_test.py CASE QUARRIN QUARRIN_CORE SSHD_HELPER [QUARRIN_CLI]

CASE is one of:
  missing_secret  saved password hosts without their secret, opened from the sidebar: after the
             host-key sheet a keyring item that is gone is asked of the person (cancelled, the card
             says so; typed, it logs in); for a host with none saved the card says what is missing
  keyring    a first start whose keyring asks for a new password: the window comes up and connects
             to quarrin-core while it asks (times printed); cancelled, "Keyring Locked" shows; a
             local terminal works, and a click on a toolbar button leaves the keys with the terminal

Run under `dbus-run-session` (AT-SPI and the keyring need a session bus). Exit 77 (skipped) when a
tool is missing, unless CI=true, where that is a failure.
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import gui_test  # noqa: E402
from gui_test import accessibility_desktop, GuiClient, start_sshd  # noqa: E402
from gui_support import run, start_display, wait_for  # noqa: E402


def case_missing_secret(s):
    """Saved password hosts whose secret is missing, opened from the sidebar: after the host-key
    sheet each pane shows its failure card, and the card says what is missing."""
    import pyatspi
    s.start_desktop()
    s.start_daemon()
    sshd = start_sshd(s, "sshd-secret")
    # This client connects first: the daemon asks the newest application (Quarrin) for secrets.
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    # One saved with a password once, whose keyring item is gone; one saved with none at all.
    for record in (dict(name="vault", keychain_ref="kc-gone"), dict(name="bare")):
        made = gui.call("hosts.create", dict(record, hostname=sshd["address"], port=int(sshd["port"]),
                                             username=sshd["user"], auth_type="password"))
        assert "result" in made, made
    s.start_quarrin()
    wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())
    sidebar = s.find_one("the sidebar", name="Sidebar")
    s.activate()
    s.double_click(s.sidebar_row(sidebar, "vault"))
    wait_for("the host-key sheet", lambda: next((d for d in s.find(role=pyatspi.ROLE_DIALOG)
                                                 if d.name == "Unknown Server Key"), None), pause=0.1)
    s.click(s.find_one("Trust and Connect", name="Trust and Connect", role=pyatspi.ROLE_PUSH_BUTTON))
    # Its keyring item is gone: the password is asked of the person, naming the host, and what is
    # typed logs in; cancelled, the card says so.
    def sheet():
        found = [d for d in s.find(role=pyatspi.ROLE_DIALOG) if d.name == "SSH Password"]
        return found[0] if found else None

    def sheet_keys(*keys):
        window = wait_for("the password sheet window", lambda: run("xdotool", "search", "--onlyvisible", "--name",
                                                                   "^SSH Password$", env=s.env).stdout.split()[:1])[0]
        run("xdotool", "windowactivate", "--sync", window, env=s.env)
        run("xdotool", "key", *keys, env=s.env)

    asked = wait_for("the password sheet", sheet, pause=0.1)
    texts = [x.name for x in pyatspi.findAllDescendants(asked, lambda x: bool(x.name))]
    print("sheet:", texts)
    assert any('Saved host "vault"' in t for t in texts), texts
    assert not any("kc-gone" in t for t in texts), texts
    s.shot("missing-secret-asked")
    sheet_keys("Escape")
    card = wait_for("the failure card", lambda: s.find(name="Connection Cancelled"), pause=0.1)
    print("card:", [x.name for x in card])
    reason = wait_for("the card's reason", lambda: [x.name for x in s.find()
                                                    if "the password question was cancelled" in x.name], pause=0.1)
    print("reason:", reason)
    s.shot("missing-secret-card")
    s.activate()
    s.double_click(s.sidebar_row(sidebar, "vault"))
    wait_for("the password sheet again", sheet, pause=0.1)
    sheet_keys("ctrl+a")
    run("xdotool", "type", "--delay", "40", sshd["password"], env=s.env)
    run("xdotool", "key", "Return", env=s.env)
    wait_for("the sshd prompt", lambda: any(c in s.terminal_text() for c in "$#"), pause=0.2)
    s.shot("missing-secret-typed")

    # The host saved without any keyring item: its card says so too.
    s.activate()
    s.double_click(s.sidebar_row(sidebar, "bare"))
    reason = wait_for("the second card's reason", lambda: [x.name for x in s.find()
                                                           if "bare" in x.name and "password" in x.name], pause=0.1)
    print("reason:", reason)
    s.shot("missing-secret-none-saved")
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


def case_keyring(s):
    """A first start with a keyring that is not unlocked (the session bus starts one that asks for a
    new keyring's password): the window comes up and connects to quarrin-core while the prompt
    still waits (the times are printed: a figure, not a bound); cancelling it leaves "Keyring
    Locked" in the sidebar header; a local terminal works; the header's retry asks the keyring
    again; a click on a toolbar button leaves the keys with the terminal."""
    import pyatspi
    start_display(s.env, s.spawn, "1600x1000x24")
    # Started here, as in the other cases: on a loaded machine a sanitizer build of the daemon can
    # outlast the window's socket wait, which says nothing about the keyring.
    s.start_daemon()

    def prompt_window():
        ids = run("xdotool", "search", "--onlyvisible", "--class", "gcr-prompter", env=s.env).stdout.split()
        return ids[0] if ids else None

    log = open(s.app_log, "a")
    s.app_env = s.quarrin_env()
    begun = time.monotonic()
    s.app = s.spawn("Quarrin", [s.quarrin], stdout=log, stderr=subprocess.STDOUT, env=s.app_env, cwd=s.work)
    seen = {}

    def up():
        now = time.monotonic() - begun
        if "window" not in seen:
            ids = run("xdotool", "search", "--onlyvisible", "--pid", str(s.app.pid), "--name", "^Quarrin$",
                      env=s.env).stdout.split()
            if ids:
                seen["window"], s.wid = now, ids[0]
                s.desktop = accessibility_desktop()
                s.root = wait_for("Quarrin on the accessibility bus", s._app_root, pause=0.1)
        if "prompt" not in seen and prompt_window():
            seen["prompt"] = now
        if "window" in seen and "connected" not in seen and s.find(name="Core Connected"):
            seen["connected"] = now
        return "connected" in seen
    wait_for("the window connected to quarrin-core", up, pause=0.05)
    print(f"window after {seen['window']:.2f} s, connected after {seen['connected']:.2f} s, keyring prompt "
          f"{'after %.2f s' % seen['prompt'] if 'prompt' in seen else 'not yet shown'}")
    # Nobody has answered the keyring: it is still asking (or about to ask) while the window works.
    prompt = wait_for("the keyring's prompt", prompt_window, pause=0.1)
    assert s.find(name="Core Connected"), "the connection went while the keyring asked"
    s.shot("keyring-prompt")

    # Cancelled: the header says the keyring is locked, and the rest works.
    run("xdotool", "windowactivate", "--sync", prompt, env=s.env)
    run("xdotool", "key", "Escape", env=s.env)
    wait_for("the prompt gone", lambda: prompt_window() is None)
    header = wait_for("the sidebar header's keyring state", lambda: s.find(name="Keyring Locked"), pause=0.1)
    print("header:", [x.name for x in header])

    def focused_terminal_text():
        for t in s.find(role=pyatspi.ROLE_TERMINAL):
            if t.getState().contains(pyatspi.STATE_FOCUSED):
                text = t.queryText()
                return text.getText(0, text.characterCount)
        return ""
    s.activate()
    s.click(s.find_one("the Local Terminal button", name="Local Terminal", role=pyatspi.ROLE_PUSH_BUTTON))
    wait_for("the prompt", lambda: any(c in focused_terminal_text() for c in "$#"))
    s.type("echo locked-$((6*7))")
    wait_for("locked-42", lambda: "locked-42" in focused_terminal_text().split("\n"))
    s.shot("keyring-locked")

    # The header's retry asks the keyring again; cancelled again, the header still says why.
    def retry_button():
        return [b for b in s.find(role=pyatspi.ROLE_PUSH_BUTTON)
                if b.name.startswith("The keyring did not give Quarrin its MCP token")]
    s.click(wait_for("the header's keyring retry", retry_button, pause=0.1)[0])
    prompt = wait_for("the keyring asking again", prompt_window, pause=0.1)
    s.shot("keyring-retry")
    run("xdotool", "windowactivate", "--sync", prompt, env=s.env)
    run("xdotool", "key", "Escape", env=s.env)
    wait_for("the prompt gone again", lambda: prompt_window() is None)
    wait_for("the header still locked with its reason", lambda: s.find(name="Keyring Locked") and retry_button(),
             pause=0.1)

    # A click on a toolbar button leaves the keyboard with the terminal: typed text and Space reach
    # the shell, and the button is not pressed again.
    s.activate()
    s.click(s.find_one("the hide button", name="Hide Sidebar", role=pyatspi.ROLE_PUSH_BUTTON))
    wait_for("the sidebar hidden", lambda: not s.find(name="Sidebar"))
    run("xdotool", "type", "--delay", "40", "echo focus kept-$((6*7))", env=s.env)
    run("xdotool", "key", "Return", env=s.env)
    wait_for("the typed line's answer", lambda: "focus kept-42" in focused_terminal_text().split("\n"))
    assert not s.find(name="Sidebar"), "Space pressed the toolbar button again"
    s.shot("keyring-focus")
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


CASES = {"missing_secret": case_missing_secret, "keyring": case_keyring}


if __name__ == "__main__":
    gui_test.CASES.update(CASES)
    sys.exit(gui_test.main())

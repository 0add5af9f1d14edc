#!/usr/bin/python3
"""Secrets in the keyring as a person meets them: saved hosts without their secret, and a keyring
that asks for a new password at the first start, with gui_test.py's desktop (Xvfb, openbox, AT-SPI,
a keyring, a real quarrin-core).

    keyring/keyring_gui_test.py CASE QUARRIN QUARRIN_CORE SSHD_HELPER [QUARRIN_CLI]

CASE is one of:
  missing_secret  saved password hosts without their secret, opened from the sidebar: after the
             host-key sheet a keyring item that is gone is asked of the person (cancelled, the card
             says so; typed, it logs in); for a host with none saved the card says what is missing
  keyring    a first start whose keyring is not set up: nobody is asked for its password, the header
             says "Keyring locked" and its button brings the keyring's prompt (cancelled; in both
             languages); a local terminal works, and a click on a toolbar button leaves the
             keys with the terminal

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


def prompt_window(s):
    ids = run("xdotool", "search", "--onlyvisible", "--class", "gcr-prompter", env=s.env).stdout.split()
    return ids[0] if ids else None


def header_button(s, start):
    import pyatspi
    return [b for b in s.find(role=pyatspi.ROLE_PUSH_BUTTON) if b.name.startswith(start)]


def case_keyring(s):
    """A first start whose keyring is not set up yet (the session bus starts one that would ask for
    a new keyring's password): the window comes up and connects to quarrin-core, and nobody is
    asked for a keyring password; the header says "Keyring locked", its button says what
    unlocking does, and a local terminal works. The button brings up the keyring's prompt;
    cancelled, the header still says so; the same in Chinese.
    A click on a toolbar button leaves the keys with the terminal."""
    import pyatspi
    start_display(s.env, s.spawn, "1600x1000x24")
    # Started here, as in the other cases: on a loaded machine a sanitizer build of the daemon can
    # outlast the window's socket wait, which says nothing about the keyring.
    s.start_daemon()
    begun = time.monotonic()
    s.start_quarrin()
    wait_for("the window connected to quarrin-core", lambda: s.find(name="Core Connected") or
             s.find(name="Keyring locked"), pause=0.05)
    header = wait_for("the sidebar header's keyring state", lambda: s.find(name="Keyring locked"), pause=0.1)
    print(f"header {[x.name for x in header]} after {time.monotonic() - begun:.2f} s")
    # The quiet read has answered: had it asked, the prompt would be up by now.
    assert prompt_window(s) is None, "the start brought up the keyring's prompt"
    unlock = "Click to unlock the keyring: Quarrin then gives AI clients its saved MCP token"
    button = wait_for("the header's unlock button", lambda: header_button(s, unlock), pause=0.1)
    print("button:", button[0].name)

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
    assert prompt_window(s) is None, "the keyring asked while a terminal was opened"
    s.shot("keyring-locked")

    # The header's button asks the keyring; cancelled, the header still says it is locked.
    s.click(header_button(s, unlock)[0])
    prompt = wait_for("the keyring asking", lambda: prompt_window(s), pause=0.1)
    s.shot("keyring-unlock-prompt")
    run("xdotool", "windowactivate", "--sync", prompt, env=s.env)
    run("xdotool", "key", "Escape", env=s.env)
    wait_for("the prompt gone", lambda: prompt_window(s) is None)
    wait_for("the header still locked with its button", lambda: s.find(name="Keyring locked") and
             header_button(s, unlock), pause=0.1)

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

    # In Chinese: the same header and button; the button asks the keyring again.
    s.start_quarrin(extra_env={"LANG": "zh_CN.UTF-8", "LC_ALL": "zh_CN.UTF-8"})
    wait_for("the Chinese header", lambda: s.find(name="密钥环已锁定"), pause=0.1)
    assert prompt_window(s) is None, "the start brought up the keyring's prompt"
    unlock_zh = "点击解锁密钥环"
    button = wait_for("the Chinese unlock button", lambda: header_button(s, unlock_zh), pause=0.1)
    print("button (zh):", button[0].name)
    s.shot("keyring-locked-zh")
    s.click(button[0])
    prompt = wait_for("the keyring asking", lambda: prompt_window(s), pause=0.1)
    s.shot("keyring-prompt-zh")
    run("xdotool", "windowactivate", "--sync", prompt, env=s.env)
    run("xdotool", "key", "Escape", env=s.env)
    wait_for("the prompt gone", lambda: prompt_window(s) is None)
    wait_for("the Chinese header still locked", lambda: s.find(name="密钥环已锁定") and header_button(s, unlock_zh),
             pause=0.1)
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


CASES = {"missing_secret": case_missing_secret, "keyring": case_keyring}


if __name__ == "__main__":
    gui_test.CASES.update(CASES)
    sys.exit(gui_test.main())

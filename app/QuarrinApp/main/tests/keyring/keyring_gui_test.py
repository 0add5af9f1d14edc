#!/usr/bin/python3
"""Secrets in the keyring as a person meets them: saved hosts without their secret, and a keyring
that asks for a new password at the first start, with gui_test.py's desktop (Xvfb, openbox, AT-SPI,
a keyring, a real quarrin-core).

    keyring/keyring_gui_test.py CASE QUARRIN QUARRIN_CORE SSHD_HELPER [QUARRIN_CLI]

CASE is one of:
  missing_secret  saved password hosts without their secret, opened from the sidebar: after the
             host-key sheet a keyring item that is gone is asked of the person (cancelled, the card
             says so; typed, it logs in); a host saved with no keyring reference at all is asked too
  no_keyring  a session bus with no Secret Service at all (run under the bus of
             no-secret-service/bus.conf): the header says "No keyring", a password host saved in the
             host editor connects to a real sshd password account with the password typed in the
             sheet, the person taking longer than the keyring's wait
  keyring_unlock  a locked keyring holding a saved host's password: unlocked by another program, the
             header stops saying "Keyring locked" at once; locked again, the keyring's own unlock prompt
             comes when the host is opened, the person types the keyring's password (taking longer
             than the keyring's wait) and the login goes on, with no password sheet; the header then no
             longer says the keyring is locked
  keyring    a first start whose keyring is not set up: nobody is asked for its password, the header
             says "Keyring locked" and its button brings the keyring's prompt (cancelled; in both
             languages); a local terminal works, and a click on a toolbar button leaves the
             keys with the terminal

Run under `dbus-run-session` (AT-SPI and the keyring need a session bus). Exit 77 (skipped) when a
tool is missing, unless CI=true, where that is a failure.
"""
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "host_editor"))
import gui_test  # noqa: E402
import host_editor_gui_test as editor  # noqa: E402
from gui_test import accessibility_desktop, GuiClient, start_sshd  # noqa: E402
from gui_support import run, start_display, wait_for  # noqa: E402

CREDENTIAL_SERVICE = "dev.quarrin.Quarrin.credential"
# Longer than quarrin-core waits for the keyring (15 s): a person's time must not count as the
# keyring's, nor as the connect's.
PERSON_THINKS = 20


# Another program unlocks the login keyring with its password (as a desktop's login does): over the
# keyring's own interface for that, in a session of the Secret Service's "plain" kind.
UNLOCK = """
import sys
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
def call(path, interface, method, args, reply):
    return bus.call_sync("org.freedesktop.secrets", path, interface, method, args, GLib.VariantType(reply), 0, -1,
                         None)
session = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
               GLib.Variant("(sv)", ("plain", GLib.Variant("s", ""))), "(vo)").unpack()[1]
call("/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
     "UnlockWithMasterPassword", GLib.Variant("(o(oayays))", ("/org/freedesktop/secrets/collection/login",
                                                            (session, b"", sys.argv[1].encode(), "text/plain"))), "()")
"""


def keyring_locked(s):
    state = run("gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                "/org/freedesktop/secrets/collection/login", "--method", "org.freedesktop.DBus.Properties.Get",
                "org.freedesktop.Secret.Collection", "Locked", env=s.env).stdout
    return "true" in state


def lock_keyring(s):
    locked = run("gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                 "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                 "['/org/freedesktop/secrets/collection/login']", env=s.env)
    assert locked.returncode == 0, locked.stderr
    assert keyring_locked(s), "the login keyring did not lock"


def password_sheet(s):
    import pyatspi
    found = [d for d in s.find(role=pyatspi.ROLE_DIALOG) if d.name == "SSH Password"]
    return found[0] if found else None


def sheet_keys(s, *keys):
    window = wait_for("the password sheet window", lambda: run("xdotool", "search", "--onlyvisible", "--name",
                                                               "^SSH Password$", env=s.env).stdout.split()[:1])[0]
    run("xdotool", "windowactivate", "--sync", window, env=s.env)
    run("xdotool", "key", *keys, env=s.env)


def sheet_texts(sheet):
    import pyatspi
    return [x.name for x in pyatspi.findAllDescendants(sheet, lambda x: bool(x.name))]


def trust_new_key(s):
    import pyatspi
    wait_for("the host-key sheet", lambda: next((d for d in s.find(role=pyatspi.ROLE_DIALOG)
                                                 if d.name == "Unknown Server Key"), None), pause=0.1)
    s.click(s.find_one("Trust and Connect", name="Trust and Connect", role=pyatspi.ROLE_PUSH_BUTTON))


def logged_in(s):
    wait_for("the sshd prompt", lambda: any(c in s.terminal_text() for c in "$#"), pause=0.2)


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
    trust_new_key(s)
    # Its keyring item is gone: the password is asked of the person, naming the host, and what is
    # typed logs in; cancelled, the card says so.
    def sheet():
        return password_sheet(s)

    asked = wait_for("the password sheet", sheet, pause=0.1)
    texts = sheet_texts(asked)
    print("sheet:", texts)
    assert any('Saved host "vault"' in t for t in texts), texts
    assert not any("kc-gone" in t for t in texts), texts
    s.shot("missing-secret-asked")
    sheet_keys(s, "Escape")
    card = wait_for("the failure card", lambda: s.find(name="Connection Cancelled"), pause=0.1)
    print("card:", [x.name for x in card])
    reason = wait_for("the card's reason", lambda: [x.name for x in s.find()
                                                    if "the password question was cancelled" in x.name], pause=0.1)
    print("reason:", reason)
    s.shot("missing-secret-card")
    s.activate()
    s.double_click(s.sidebar_row(sidebar, "vault"))
    wait_for("the password sheet again", sheet, pause=0.1)
    sheet_keys(s, "ctrl+a")
    run("xdotool", "type", "--delay", "40", sshd["password"], env=s.env)
    run("xdotool", "key", "Return", env=s.env)
    logged_in(s)
    s.shot("missing-secret-typed")

    # The host saved with password login and no keyring reference at all (saved so before the
    # keyring could be done without): asked as well, naming the host; cancelled, the card says
    # what happened in words, no field name.
    s.activate()
    s.double_click(s.sidebar_row(sidebar, "bare"))
    asked = wait_for("the password sheet for the host saved with none", sheet, pause=0.1)
    texts = sheet_texts(asked)
    print("sheet:", texts)
    assert any('Saved host "bare"' in t for t in texts), texts
    assert not any("Remember in keyring" in t for t in texts), "nowhere to remember it for this host"
    s.shot("missing-secret-none-saved-asked")
    sheet_keys(s, "Escape")
    reason = wait_for("the second card's reason", lambda: [x.name for x in s.find()
                                                           if "no password is saved for 'bare'" in x.name], pause=0.1)
    print("reason:", reason)
    assert not any("keychain_ref" in r for r in reason), reason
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


def case_no_keyring(s):
    """No Secret Service on the bus at all: the header says so, the host editor saves a password
    host (its toast says the password will be asked at each connection), and opening it asks the
    password in the sheet, without "Remember in keyring"; typed after the person's while, the
    login goes on to the real sshd's password account."""
    start_display(s.env, s.spawn, "1600x1000x24")
    out = run("dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
              "org.freedesktop.DBus.ListActivatableNames", env=s.env).stdout
    assert "org.freedesktop.secrets" not in out, "this bus can start a Secret Service: " + out
    s.start_daemon()
    sshd = start_sshd(s, "sshd-no-keyring")
    if not sshd.get("password"):
        gui_test.missing("the test user's password")
    s.start_quarrin()
    wait_for("the header's keyring state", lambda: s.find(name="No keyring"), pause=0.1)
    s.shot("no-keyring-header")

    editor.open_editor(s)
    editor.fill(s, "Display Name", "plain")
    editor.fill(s, "Hostname / IP", sshd["address"])
    editor.fill(s, "Port", sshd["port"])
    editor.fill(s, "Username", sshd["user"])
    editor.choose(s, "SSH Agent", 1, "Password")
    editor.fill(s, "Password (Keyring)", sshd["password"])  # there is nowhere to keep it
    run("xdotool", "key", "Return", env=s.env)
    s.toast("Added host plain. There is no keyring on this desktop: the password will be asked at each connection.")
    wait_for("the editor closed", lambda: editor.editor(s) is None)

    sidebar = s.find_one("the sidebar", name="Sidebar")
    s.activate()
    s.double_click(s.sidebar_row(sidebar, "plain"))
    trust_new_key(s)
    asked = wait_for("the password sheet", lambda: password_sheet(s), pause=0.1)
    texts = sheet_texts(asked)
    print("sheet:", texts)
    assert any('Saved host "plain"' in t for t in texts), texts
    assert not any("Remember in keyring" in t for t in texts), "there is no keyring to remember it in"
    s.shot("no-keyring-sheet")
    time.sleep(PERSON_THINKS)  # the person's while, not a wait for the program
    sheet_keys(s, "ctrl+a")
    run("xdotool", "type", "--delay", "40", sshd["password"], env=s.env)
    run("xdotool", "key", "Return", env=s.env)
    logged_in(s)
    assert "reverse request waits for the person" in s.daemon_log(), "quarrin-core was not told a person is asked"
    s.type("echo typed-$((6*7))")
    wait_for("typed-42", lambda: "typed-42" in s.terminal_text().split("\n"))
    s.shot("no-keyring-logged-in")
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


def case_keyring_unlock(s):
    """A locked keyring holding a saved host's password: the start asks nothing ("Keyring locked");
    opening the host brings the keyring's unlock prompt, and the person, after a while longer
    than the keyring's wait, types the keyring's password there: the login goes on with the
    saved password, no password sheet comes, and the header catches up."""
    s.start_desktop()  # the login keyring, with the password "test", unlocked
    s.start_daemon()  # its application key kept while the keyring is unlocked
    sshd = start_sshd(s, "sshd-unlock")
    if not sshd.get("password"):
        gui_test.missing("the test user's password")
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    made = gui.call("hosts.create", dict(name="vault", keychain_ref="kc-unlock", hostname=sshd["address"],
                                         port=int(sshd["port"]), username=sshd["user"], auth_type="password"))
    assert "result" in made, made
    stored = subprocess.run(["secret-tool", "store", "--label=vault", "service", CREDENTIAL_SERVICE, "account",
                             "kc-unlock"], input=json.dumps({"password": sshd["password"]}), text=True, env=s.env,
                            capture_output=True, timeout=60)
    assert stored.returncode == 0, stored.stderr
    lock_keyring(s)
    gui.sock.close()

    s.start_quarrin()
    wait_for("the header's keyring state", lambda: s.find(name="Keyring locked"), pause=0.1)
    assert prompt_window(s) is None, "the start brought up the keyring's prompt"
    # Unlocked by another program, the keyring says so on the bus: the header follows at once,
    # with nothing read through a prompt.
    unlocked = run("/usr/bin/python3", "-c", UNLOCK, "test", env=s.env)
    assert unlocked.returncode == 0 and not keyring_locked(s), unlocked.stderr
    wait_for("the header following the keyring", lambda: not s.find(name="Keyring locked"), pause=0.1)
    assert prompt_window(s) is None, "the header's check asked the person"
    s.shot("keyring-unlocked-outside")
    # Locked again, the host's password comes through the keyring's own prompt below.
    lock_keyring(s)
    sidebar = s.find_one("the sidebar", name="Sidebar")
    s.activate()
    s.double_click(s.sidebar_row(sidebar, "vault"))
    trust_new_key(s)
    prompt = wait_for("the keyring's unlock prompt", lambda: prompt_window(s), pause=0.1)
    s.shot("keyring-unlock-asked")
    time.sleep(PERSON_THINKS)  # the person's while, not a wait for the program
    run("xdotool", "windowactivate", "--sync", prompt, env=s.env)
    run("xdotool", "type", "--delay", "40", "test", env=s.env)
    run("xdotool", "key", "Return", env=s.env)
    wait_for("the prompt gone", lambda: prompt_window(s) is None)
    logged_in(s)
    assert password_sheet(s) is None, "the password sheet came although the keyring gave the password"
    assert "reverse request waits for the person" in s.daemon_log(), "quarrin-core was not told a person is asked"
    s.type("echo unlocked-$((6*7))")
    wait_for("unlocked-42", lambda: "unlocked-42" in s.terminal_text().split("\n"))
    # Unlocked at its prompt, the keyring is no longer shown as locked.
    wait_for("the header caught up", lambda: not s.find(name="Keyring locked"), pause=0.2)
    s.shot("keyring-unlock-logged-in")
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


CASES = {"missing_secret": case_missing_secret, "keyring": case_keyring, "no_keyring": case_no_keyring,
         "keyring_unlock": case_keyring_unlock}


if __name__ == "__main__":
    gui_test.CASES.update(CASES)
    sys.exit(gui_test.main())

#!/usr/bin/python3
"""The command bars as a person uses them, with gui_test.py's desktop (Xvfb, openbox, AT-SPI, an
unlocked keyring), the real quarrin-core and an sshd fixture.

    quick_commands/command_bars_gui_test.py command_bars QUARRIN QUARRIN_CORE SSHD_HELPER QUARRIN_CLI
    quick_commands/command_bars_gui_test.py command_upgrade QUARRIN QUARRIN_CORE SSHD_HELPER

command_upgrade: a store of schema 7 holding the person's own quick command of two lines, opened by
this build's quarrin-core: the chip runs both lines, as before the upgrade, with no question.

Two SSH tabs (one host tagged prod) and a local shell. A chip types its command into the focused
pane only (one marker on the server); a chip without Enter waits at the prompt until Return, and
one of two lines goes as a paste into bash and zsh (the local shell, SSH logins), where neither
line runs before Return, a paste end mark in the text not ending the paste. The
manager creates a command (a chip, and in quick_commands.list), edits it, and a second group
brings the group picker; deleting it says "Deleted quick command". Ctrl+Shift+B and Ctrl+Return
with a prod target: the guard strip and the alert, nothing sent until "Broadcast to PROD", then
one marker per session, none for a session the launcher opened while the alert was up; with "All
Open Tabs" unticked and the prod session deselected, no alert. The highlight-set manager: "Add Ops
Preset", "Save & Apply" stores and activates the set and an echoed "ERROR WARN OK" is drawn in the
rules' colours; "(" gives the crimson border; "Activate Now" applies a set's stored rules, not the
edits on screen; deleting the active set hands the terminals to the remaining one.
"""
import glob
import os
import sqlite3
import subprocess
import sys
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import gui_test  # noqa: E402
from gui_test import GuiClient, start_sshd  # noqa: E402
from gui_support import run, wait_for  # noqa: E402


def case_command_bars(s):
    import pyatspi
    s.start_desktop()
    sshd = start_sshd(s, "sshd-bars")
    # The launcher's unsaved target logs in with the agent's key (the daemon reads the agent).
    agent_sock = os.path.join(s.work, "agent.sock")
    s.spawn("ssh-agent", ["ssh-agent", "-D", "-a", agent_sock], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for("the agent", lambda: os.path.exists(agent_sock))
    s.env["SSH_AUTH_SOCK"] = agent_sock
    added = run("ssh-add", sshd["key"], env=s.env)
    assert added.returncode == 0, added.stderr
    s.start_daemon()
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    token = uuid.uuid4().hex[:10]
    markers = f"/tmp/qbars-{token}"
    s.remove_at_end(f"{markers}-*")

    def made(method, params):
        answer = gui.call(method, params)
        assert "result" in answer, answer
        return answer["result"]

    for name, env in (("box-dev", "dev"), ("box-prod", "prod")):
        made("hosts.create", dict(name=name, hostname=sshd["address"], port=int(sshd["port"]), username=sshd["user"],
                                  auth_type="key_file", key_path=sshd["key"], env=env))
    # The accounts whose login shells ask for bracketed paste at their prompt.
    for name, user in (("box-bash", "qtest-bash"), ("box-zsh", "qtest-zsh")):
        made("hosts.create", dict(name=name, hostname=sshd["address"], port=int(sshd["port"]), username=user,
                                  auth_type="key_file", key_path=sshd["key"]))
    made("quick_commands.upsert", dict(id="", group_name="Default", title="Mark", command=f"touch {markers}-chip-$$",
                                       auto_enter=True, sort_order=0, updated_at=0))
    made("quick_commands.upsert", dict(id="", group_name="Default", title="Hold", command=f"echo held-{token}",
                                       auto_enter=False, sort_order=1, updated_at=0))
    # Two lines, the first holding a paste's own end mark: dropped from the paste, so the quote and
    # the line feed after it cannot end the first line and run it.
    made("quick_commands.upsert", dict(id="", group_name="Default", title="Two Lines",
                                       command=f"echo 'first-{token}\x1b[201~'\necho second-{token}",
                                       auto_enter=False, sort_order=2, updated_at=0))
    s.start_quarrin()
    wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())
    sidebar = s.find_one("the sidebar", name="Sidebar")

    s.find = s.find_shown

    def named(name, role=None):
        return [x for x in s.find(name, role)]

    toast = s.toast

    def row(name):
        return s.sidebar_row(sidebar, name)

    def double_click(node):
        s.activate()
        s.double_click(node)

    def focused_text():
        for t in s.find(role=pyatspi.ROLE_TERMINAL):
            if t.getState().contains(pyatspi.STATE_FOCUSED):
                text = t.queryText()
                return text.getText(0, text.characterCount)
        return ""

    def prompt_ready():
        return "$" in focused_text() or "#" in focused_text()

    def open_ssh(name, first):
        double_click(row(name))
        if first:
            wait_for("the host-key sheet", lambda: [d for d in s.find(role=pyatspi.ROLE_DIALOG)
                                                    if d.name == "Unknown Server Key"], pause=0.1)
            s.click(s.find_one("Trust and Connect", name="Trust and Connect", role=pyatspi.ROLE_PUSH_BUTTON))
        wait_for(f"the shell of {name}", prompt_ready)

    def markers_of(kind):
        return glob.glob(f"{markers}-{kind}-*")

    open_ssh("box-dev", True)
    open_ssh("box-prod", False)
    s.keys("ctrl+shift+t")
    wait_for("three terminals' tabs", lambda: len(named("Local")) >= 1 or len(s.find(role=pyatspi.ROLE_TERMINAL)) >= 1)
    wait_for("the local prompt", prompt_ready)

    # ---- the quick commands bar --------------------------------------------------------------------
    def chip(title):
        return wait_for(f"the chip {title!r}", lambda: next(iter(named(title, pyatspi.ROLE_PUSH_BUTTON)), None),
                        pause=0.1)

    s.keys("alt+1")  # the box-dev tab
    wait_for("box-dev's shell focused", prompt_ready)
    s.activate()
    s.click(chip("Mark"))
    wait_for("one marker from the chip", lambda: len(markers_of("chip")) == 1, pause=0.1)
    time.sleep(1.0)
    assert len(markers_of("chip")) == 1, markers_of("chip")  # only the focused pane
    s.shot("quick-commands-bar")

    s.click(chip("Hold"))
    wait_for("the held command at the prompt", lambda: f"echo held-{token}" in focused_text())
    time.sleep(0.8)
    assert f"held-{token}" not in focused_text().replace(f"echo held-{token}", ""), "ran without Return"
    s.keys("Return")
    wait_for("the held command run", lambda: f"held-{token}" in focused_text().replace(f"echo held-{token}", ""))

    # ---- the manager sheet ----------------------------------------------------------------------------
    s.click(s.find_one("the plus button", name="Manage Quick Commands", role=pyatspi.ROLE_PUSH_BUTTON))
    sheet = s.find_one("the manager sheet", name="Quick Commands", role=pyatspi.ROLE_DIALOG)

    def field(name, role=pyatspi.ROLE_TEXT):
        return wait_for(f"the field {name}", lambda: pyatspi.findDescendant(
            sheet, lambda x: x.name == name and x.getRole() == role), pause=0.1)

    def fill(name, text):
        s.click(field(name))
        run("xdotool", "key", "ctrl+a", "BackSpace", env=s.env)
        run("xdotool", "type", "--delay", "30", text, env=s.env)

    def button(name):
        return wait_for(f"the button {name}", lambda: pyatspi.findDescendant(
            sheet, lambda x: x.name == name and x.getRole() == pyatspi.ROLE_PUSH_BUTTON), pause=0.1)

    fill("Title", "Where")
    fill("Group", "Ops")
    fill("Command", "pwd")
    s.click(button("Save Command"))
    toast('Saved quick command "Where"')

    def listed():
        result = made("quick_commands.list", {})
        items = result if isinstance(result, list) else result.get("quick_commands", result.get("items", []))
        return {c["title"]: c for c in items}
    # The daemon's own commands (sort orders up to 50) come first; a new one goes last.
    assert listed()["Where"]["group_name"] == "Ops" and listed()["Where"]["sort_order"] == 51, listed()
    wait_for("the heading for editing", lambda: pyatspi.findDescendant(sheet, lambda x: x.name == "Edit Quick Command"))
    s.shot("quick-command-manager")
    fill("Title", "Where am I")
    wait_for("the title typed", lambda: field("Title").queryText().getText(0, -1) == "Where am I", pause=0.1)
    s.click(button("Save Command"))
    wait_for("the edit saved", lambda: "Where am I" in listed(), pause=0.2)
    assert "Where am I" in listed() and "Where" not in listed(), listed()
    run("xdotool", "key", "Escape", env=s.env)  # the sheet has the keyboard
    wait_for("the sheet closed", lambda: not named("Quick Commands", pyatspi.ROLE_DIALOG), pause=0.1)
    chip("Where am I")
    # A combo box is read out by its current entry.
    picker = s.find_one("the group picker", name="All", role=pyatspi.ROLE_COMBO_BOX)
    print("picker:", picker.name)
    s.shot("quick-commands-groups")

    # The picker narrows the chips to one group: Ops holds only the new command.
    s.activate()
    s.click(picker)
    time.sleep(0.4)
    run("xdotool", "type", "O", env=s.env)  # the popup's own search: the first group starting with O
    run("xdotool", "key", "Return", env=s.env)
    wait_for("only the Ops chip", lambda: not named("Mark", pyatspi.ROLE_PUSH_BUTTON) and named("Where am I"),
             pause=0.2)

    s.click(s.find_one("the plus button", name="Manage Quick Commands", role=pyatspi.ROLE_PUSH_BUTTON))
    sheet = s.find_one("the manager sheet", name="Quick Commands", role=pyatspi.ROLE_DIALOG)
    entry = wait_for("the row of the new command", lambda: pyatspi.findDescendant(
        sheet, lambda x: x.name == "Where am I" and x.getRole() != pyatspi.ROLE_LABEL), pause=0.1)
    bars = pyatspi.findAllDescendants(sheet, lambda x: x.getRole() == pyatspi.ROLE_SCROLL_BAR
                                      and x.getState().contains(pyatspi.STATE_SHOWING))
    if bars:  # the last of a long list, scrolled to as a person would
        s.wheel_into_view(entry, bars, 40, "the manager's list")
    s.click(entry)
    s.click(button("Delete"))
    toast("Deleted quick command")
    assert "Where am I" not in listed(), listed()
    s.click(button("Done"))
    wait_for("the sheet closed", lambda: not named("Quick Commands", pyatspi.ROLE_DIALOG), pause=0.1)
    wait_for("every chip back", lambda: named("Mark", pyatspi.ROLE_PUSH_BUTTON)
             and not named("Where am I", pyatspi.ROLE_PUSH_BUTTON), pause=0.2)

    # ---- broadcast with the production guard ---------------------------------------------------------
    s.keys("ctrl+shift+b")
    editor = s.find_one("the broadcast editor", name="Broadcast Command", role=pyatspi.ROLE_TEXT)
    s.click(editor)
    run("xdotool", "type", "--delay", "30", f"touch {markers}-bc-$$", env=s.env)
    guard = f"PROD BROADCAST GUARD (1): box-prod \u2014 confirmation required before sending."
    s.find_one("the guard strip", name=guard)
    s.find_one("the send button", name="Broadcast (3)", role=pyatspi.ROLE_PUSH_BUTTON)
    s.shot("compose-bar-prod")
    run("xdotool", "key", "ctrl+Return", env=s.env)
    alert = s.find_one("the production alert", name="Broadcast to 1 PROD Host(s)?", role=pyatspi.ROLE_DIALOG)
    s.shot("compose-bar-alert")
    time.sleep(1.0)
    assert not markers_of("bc"), "sent before the answer"

    # While the question is up a fourth session connects (the launcher's ssh login, in a tab of
    # its own): it was never named, so the answer does not send to it.
    def connected():
        listed = made("sessions.list", {})
        listed = listed.get("sessions", listed) if isinstance(listed, dict) else listed
        return [x for x in listed if x.get("state") == "connected"]
    named_ids = {x["session_id"] for x in connected()}
    launched = run(s.launcher, "ssh", "-p", sshd["port"], f"{sshd['user']}@127.0.0.1", env=s.quarrin_env(),
                   timeout=60)
    assert launched.returncode == 0, launched
    late = wait_for("the late session", lambda: next((x for x in connected() if x["session_id"] not in named_ids),
                                                     None), pause=0.2)
    # (the launcher's target is the saved box-dev, so a second session of that host, not production)
    late_name = late.get("host_name")
    print("late session:", late["session_id"], late_name, late.get("host_env"))
    assert late_name != "box-prod", late

    def late_prompt():  # the new tab is the shown one: a prompt, and not box-dev's held command
        texts = [t.queryText().getText(0, -1) for t in s.find(role=pyatspi.ROLE_TERMINAL)]
        return any("$" in t and f"held-{token}" not in t for t in texts)
    wait_for("its shell", late_prompt, pause=0.2)
    s.find_one("the alert still up", name="Broadcast to 1 PROD Host(s)?", role=pyatspi.ROLE_DIALOG)
    s.shot("compose-bar-late-session")
    s.click(wait_for("Broadcast to PROD", lambda: pyatspi.findDescendant(
        alert, lambda x: x.name == "Broadcast to PROD" and x.getRole() == pyatspi.ROLE_PUSH_BUTTON), pause=0.1))
    toast("Broadcasted command to 3 session(s)")
    wait_for("one marker per named session", lambda: len(markers_of("bc")) == 3, pause=0.1)
    assert editor.queryText().getText(0, -1) == "", "the editor is cleared after a send"

    # Unticked: the sessions open when the bar was shown stay chosen, the late one is not added.
    # The prod session deselected and the late one chosen: no guard, no alert, three markers.
    s.click(s.find_one("All Open Tabs", name="All Open Tabs (4)", role=pyatspi.ROLE_CHECK_BOX))
    s.shot("compose-bar-chips")
    chip_roles = (pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TOGGLE_BUTTON, pyatspi.ROLE_CHECK_BOX)

    def session_chip(name):  # (the sidebar's rows and the tabs carry the name too)
        return wait_for(f"the chip of {name}", lambda: next(
            (x for x in named(name) if x.getRole() in chip_roles), None), pause=0.1)
    prod_chip = session_chip("box-prod")
    print("prod chip role:", prod_chip.getRoleName())
    s.click(prod_chip)
    wait_for("the guard gone", lambda: not named(guard), pause=0.1)
    # Chips go by session id: the late session's is the last of those with its name.
    s.click(max((x for x in named(late_name) if x.getRole() in chip_roles), key=lambda x: s.extents(x)[0]))
    s.click(editor)
    run("xdotool", "type", "--delay", "30", f"touch {markers}-sel-$$", env=s.env)
    s.shot("compose-bar-selection")
    run("xdotool", "key", "ctrl+Return", env=s.env)
    toast("Broadcasted command to 3 session(s)")
    assert not named("Broadcast to 1 PROD Host(s)?", pyatspi.ROLE_DIALOG)
    wait_for("three markers", lambda: len(markers_of("sel")) == 3, pause=0.1)
    assert len(markers_of("bc")) == 3, markers_of("bc")  # nothing reached the late session afterwards
    s.click(s.find_one("the close button", name="Close Broadcast Bar", role=pyatspi.ROLE_PUSH_BUTTON))
    wait_for("the bar closed", lambda: not named("Broadcast Command", pyatspi.ROLE_TEXT), pause=0.1)

    # ---- highlight sets ------------------------------------------------------------------------------
    s.keys("alt+3")  # the local shell
    wait_for("the local shell focused", prompt_ready)
    s.click(s.find_one("the highlight button", name="Highlight Sets Manager", role=pyatspi.ROLE_PUSH_BUTTON))
    sheet = s.find_one("the highlight sheet", name="Highlight Sets", role=pyatspi.ROLE_DIALOG)
    s.click(button("Add Ops Preset"))
    wait_for("five rules", lambda: len(pyatspi.findAllDescendants(
        sheet, lambda x: x.name == "Regex pattern" and x.getRole() == pyatspi.ROLE_TEXT)) == 5, pause=0.1)
    s.click(button("Save & Apply"))
    toast('Saved & activated highlight set "Quarrin SRE Logs"')
    def sets_listed():
        result = made("highlight_sets.list", {})
        return result if isinstance(result, list) else result.get("highlight_sets", result.get("items", []))
    sets = sets_listed()
    saved = [x for x in sets if x["name"] == "Quarrin SRE Logs"]  # beside the daemon's built-in set
    assert len(saved) == 1 and len(saved[0]["rules"]) == 5 and saved[0]["is_default"], sets

    # A pattern that does not compile: the crimson border (said to screen readers too), at once.
    s.click(button("+ Add Rule"))
    fields = wait_for("six rules", lambda: (lambda f: len(f) == 6 and f)(pyatspi.findAllDescendants(
        sheet, lambda x: x.name == "Regex pattern" and x.getRole() == pyatspi.ROLE_TEXT)), pause=0.1)
    last = max(fields, key=lambda x: s.extents(x)[1])
    # The new rule is scrolled into sight above the sheet's buttons, not left below the list's fold.
    save_top = s.extents(button("Save & Apply"))[1]
    assert s.extents(last)[1] + s.extents(last)[3] <= save_top, (s.extents(last), save_top)
    s.click(last)
    run("xdotool", "key", "ctrl+a", "BackSpace", env=s.env)
    run("xdotool", "type", "(", env=s.env)
    wait_for("the pattern refused", lambda: last.description == "Pattern does not compile", pause=0.1)
    s.shot("highlight-sets-manager")
    s.click(button("Save & Apply"))
    toast('Saved & activated highlight set "Quarrin SRE Logs"')
    s.click(button("Done"))
    wait_for("the sheet closed", lambda: not named("Highlight Sets", pyatspi.ROLE_DIALOG), pause=0.1)

    # The active set colours what the terminal prints: counts of pixels near each colour in the
    # newest echoed line.
    line = "ERROR WARN OK"

    def drawn(shot_name, colours):
        before = focused_text().split("\n").count(line)
        s.type(f'echo "{line}"')
        terminal = next(t for t in s.find(role=pyatspi.ROLE_TERMINAL) if t.getState().contains(pyatspi.STATE_FOCUSED))
        wait_for("the echoed line", lambda: focused_text().split("\n").count(line) > before)
        lines = focused_text().split("\n")
        index = len(lines) - 1 - lines[::-1].index(line)
        offset = sum(len(x) + 1 for x in lines[:index])
        text = terminal.queryText()
        x0, y, _, h = text.getCharacterExtents(offset, pyatspi.DESKTOP_COORDS)
        x1, _, w1, _ = text.getCharacterExtents(offset + len(line) - 1, pyatspi.DESKTOP_COORDS)
        shot = s.shot(shot_name)
        crop = os.path.join(s.work, f"{shot_name}-row.png")
        run("convert", shot, "-crop", f"{x1 + w1 - x0}x{h}+{x0}+{y}", "+repage", crop)

        def pixels_near(colour):
            # Those near the colour are marked, then only the marks are counted: the fuzz must not
            # reach the later steps (black would be "near" the mark and count too).
            out = run("convert", crop, "-alpha", "off", "-fuzz", "14%", "-fill", "#010203", "-opaque", colour,
                      "-fuzz", "0", "-fill", "black", "+opaque", "#010203", "-fill", "white", "-opaque", "#010203",
                      "-format", "%[fx:round(mean*w*h)]", "info:").stdout.strip()
            return int(float(out or "0"))
        counts = {c: pixels_near(c) for c in colours}
        print(f"{shot_name} pixels:", counts)
        return counts

    # (the preset's warn and ok colours, then the built-in set's, and an edit's that is never saved)
    preset, builtin, unsaved = ("#F59E0B", "#2ED3C4"), ("#F1FA8C", "#50FA7B"), "#FF00FF"
    counts = drawn("highlight-terminal", ("#EF4444",) + preset + builtin)
    assert all(counts[c] >= 8 for c in ("#EF4444",) + preset) and all(counts[c] <= 2 for c in builtin), counts

    def open_sheet():
        s.click(s.find_one("the highlight button", name="Highlight Sets Manager", role=pyatspi.ROLE_PUSH_BUTTON))
        return s.find_one("the highlight sheet", name="Highlight Sets", role=pyatspi.ROLE_DIALOG)

    def choose_set(name):
        s.click(wait_for(f"the set {name}", lambda: next((x for x in pyatspi.findAllDescendants(
            sheet, lambda a: a.name == name and a.getRole() == pyatspi.ROLE_LIST_ITEM)), None), pause=0.1))
        wait_for(f"{name} in the editor", lambda: pyatspi.findDescendant(sheet, lambda a: a.getRole() == pyatspi.ROLE_TEXT
                 and a.name == "Highlight Set Name" and a.queryText().getText(0, -1) == name), pause=0.1)

    # "Activate Now" on the built-in set with its warn colour changed on screen: the stored rules
    # colour the terminal, not the edit.
    sheet = open_sheet()
    choose_set("Quarrin Ops Default")
    colour_fields = wait_for("its colour fields", lambda: (lambda f: len(f) == 6 and f)(pyatspi.findAllDescendants(
        sheet, lambda x: x.name == "FG #Hex" and x.getRole() == pyatspi.ROLE_TEXT)), pause=0.1)
    warn = sorted(colour_fields, key=lambda x: s.extents(x)[1])[1]
    assert warn.queryText().getText(0, -1) == "#F1FA8C", warn.queryText().getText(0, -1)
    s.click(warn)
    run("xdotool", "key", "ctrl+a", "BackSpace", env=s.env)
    run("xdotool", "type", "--delay", "30", unsaved, env=s.env)
    wait_for("the edit on screen", lambda: warn.queryText().getText(0, -1) == unsaved, pause=0.1)
    s.shot("highlight-activate-unsaved")
    s.click(button("Activate Now"))
    toast('Applied highlight set "Quarrin Ops Default"')
    run("xdotool", "key", "Escape", env=s.env)  # Escape closes the sheet as "Done" does
    wait_for("the sheet closed", lambda: not named("Highlight Sets", pyatspi.ROLE_DIALOG), pause=0.1)
    counts = drawn("highlight-activated", preset + builtin + (unsaved,))
    assert all(counts[c] >= 8 for c in builtin) and all(counts[c] <= 2 for c in preset + (unsaved,)), counts
    stored = [x for x in sets_listed() if x["name"] == "Quarrin Ops Default"]
    assert stored and stored[0]["rules"][1]["fg"] == "#F1FA8C", stored  # the edit was not saved either

    # The preset activated again, then deleted while active: the terminals take the remaining set.
    sheet = open_sheet()
    choose_set("Quarrin SRE Logs")
    s.click(button("Activate Now"))
    toast('Applied highlight set "Quarrin SRE Logs"')
    s.click(button("Done"))
    wait_for("the sheet closed", lambda: not named("Highlight Sets", pyatspi.ROLE_DIALOG), pause=0.1)
    counts = drawn("highlight-reactivated", preset + builtin)
    assert all(counts[c] >= 8 for c in preset) and all(counts[c] <= 2 for c in builtin), counts
    sheet = open_sheet()
    choose_set("Quarrin SRE Logs")
    s.click(button("Delete Set"))
    toast("Deleted highlight set")
    s.click(button("Done"))
    wait_for("the sheet closed", lambda: not named("Highlight Sets", pyatspi.ROLE_DIALOG), pause=0.1)
    names = [x["name"] for x in sets_listed()]
    assert names == ["Quarrin Ops Default"], names
    counts = drawn("highlight-fallback", preset + builtin)
    assert all(counts[c] >= 8 for c in builtin) and all(counts[c] <= 2 for c in preset), counts

    # ---- without Enter, as a paste -------------------------------------------------------------------
    # Two lines with auto-Enter off, into bash (the local shell and an SSH login) and zsh (an SSH
    # login), which ask for bracketed paste at their prompt: both lines wait there, unrun, until
    # Return, the paste's own end mark in the first not ending the paste.
    first, second = f"first-{token}[201~", f"second-{token}"
    typed = (f"echo 'first-{token}[201~'", f"echo {second}")

    def lines():
        return [line.rstrip() for line in focused_text().split("\n")]

    def at_prompt():
        shown = [line for line in lines() if line]
        return bool(shown) and shown[-1][-1:] in "$#%"

    def waits_then_runs(where):
        s.activate()
        s.click(chip("Two Lines"))
        wait_for(f"both lines on {where}'s prompt", lambda: all(any(line.endswith(want) for line in lines())
                                                                for want in typed), pause=0.1)
        time.sleep(0.8)  # what ran would have answered by now
        s.shot(f"quick-commands-paste-{where}")
        ran = [line for line in lines() if line.startswith(f"first-{token}") or line == second]
        assert not ran, f"{where} ran {ran} before Return:\n" + focused_text()
        s.keys("Return")
        wait_for(f"both lines run on {where}", lambda: first in lines() and second in lines(), pause=0.1)
        wait_for(f"{where}'s prompt again", at_prompt, pause=0.1)

    s.keys("alt+3")  # the local shell
    wait_for("the local shell focused", prompt_ready)
    waits_then_runs("local-bash")
    for name in ("box-bash", "box-zsh"):
        open_ssh(name, False)
        wait_for(f"{name}'s prompt", at_prompt, pause=0.1)
        waits_then_runs(name)
    # dash asks for no paste: it gets the text as it is, each line feed a Return, so its first line
    # runs at once and the second waits.
    s.keys("alt+1")
    wait_for("box-dev's prompt", at_prompt, pause=0.1)
    s.click(chip("Two Lines"))
    wait_for("dash's answer to the first line", lambda: focused_text().count(f"first-{token}") >= 2, pause=0.1)
    s.shot("quick-commands-paste-dash")
    print("dash shows:", lines()[-3:])
    s.keys("ctrl+u")

    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


def case_command_upgrade(s):
    import pyatspi
    s.start_desktop()
    daemon = s.start_daemon()
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    answer = gui.call("quick_commands.upsert", dict(id="two-lines", group_name="Default", title="Two lines",
                                                    command="echo upgrade-one\necho upgrade-two", auto_enter=True,
                                                    sort_order=0, updated_at=0))
    assert "result" in answer, answer
    daemon.terminate()
    daemon.wait(timeout=30)
    # The store as schema 7 left it: no sync mark on quick commands, no audit seals or writers, no
    # store identity or record of audit gaps.
    db = sqlite3.connect(os.path.join(s.data_dir, "quarrin.db"))
    db.executescript("DROP TRIGGER trg_audit_no_update; DROP TRIGGER trg_audit_no_delete;"
                     "DROP TABLE store_identity; DROP TABLE mcp_audit_gaps;"
                     "ALTER TABLE mcp_audit_logs DROP COLUMN chain_hash;"
                     "ALTER TABLE mcp_audit_logs DROP COLUMN daemon_pid;"
                     "ALTER TABLE mcp_audit_logs DROP COLUMN daemon_keyed;"
                     "ALTER TABLE quick_commands DROP COLUMN text_from_sync;"
                     "DELETE FROM schema_migrations WHERE version > 7;")
    db.close()
    s.start_daemon()
    s.start_quarrin()
    s.activate()
    s.keys("ctrl+shift+t")
    wait_for("the local prompt", lambda: "$" in s.terminal_text() or "#" in s.terminal_text(), pause=0.1)
    s.click(wait_for("the chip", lambda: next(iter(s.find(name="Two lines", role=pyatspi.ROLE_PUSH_BUTTON)), None),
                     pause=0.1))
    wait_for("both lines run", lambda: "\nupgrade-one" in s.terminal_text() and "\nupgrade-two" in s.terminal_text(),
             pause=0.1)
    assert not [d for d in s.find(role=pyatspi.ROLE_DIALOG)], "the person's own lines ask nothing"
    s.shot("quick-commands-after-upgrade")


if __name__ == "__main__":
    gui_test.CASES["command_bars"] = case_command_bars
    gui_test.CASES["command_upgrade"] = case_command_upgrade
    sys.exit(gui_test.main())

#!/usr/bin/python3
"""The theme drawer and the custom theme editor as a person uses them, with gui_test.py's desktop
(Xvfb, openbox, AT-SPI, an unlocked keyring) and the real quarrin-core.

    themes/themes_gui_test.py themes QUARRIN QUARRIN_CORE SSHD_HELPER

Ctrl+Shift+P opens "Themes"; searching "solarized light" and clicking its row turns every local
terminal #FDF6E3 (screenshot pixels); in "This Session" scope only the active tab changes and "All
Terminals" keeps the session's own theme; "+" steps the font to 14 (fewer columns) and "Reset"
back to 13; the family menu lists the generated Nerd Font (installed in the test's own fonts folder)
under "Nerd Fonts" and JetBrains Mono and DejaVu Sans Mono under "Monospace"; the editor recolours
the terminal while typing, Cancel restores it, "Save & Apply" writes terminal_themes.json; Escape
closes the drawer; after a restart the custom theme and the size are in force; deleting it from its
row's context menu (Escape answers the confirmation, the drawer stays) falls back to the default
theme; the drawer and the editor in Chinese.
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import gui_test  # noqa: E402
from gui_support import run, wait_for  # noqa: E402

DEEP_SEA = "#0E2D3B"
SOLARIZED_LIGHT = "#FDF6E3"
DRACULA = "#282A36"
NORD = "#2E3440"


LAST_EXTENTS = {}
MAKE_TEST_FONT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "widgets", "tests",
                              "make_test_font.py")


def install_test_nerd_font(s):
    """The generated Nerd Font in the test home's fonts folder, where fontconfig finds a user's own
    fonts ($XDG_DATA_HOME/fonts): installed as a person would, for Quarrin alone."""
    fonts = os.path.join(s.env["XDG_DATA_HOME"], "fonts")
    os.makedirs(fonts, exist_ok=True)
    made = run("/usr/bin/python3", MAKE_TEST_FONT, os.path.join(fonts, "quarrin-test-nerd-font-mono.ttf"), env=s.env)
    assert made.returncode == 0, made
    listed = run("fc-list", ":", "family", env=s.env).stdout
    assert "Quarrin Test Nerd Font Mono" in listed, listed


def quiet(check):
    """`check` with a failing accessibility call read as "not yet": on a busy machine a reply can
    time out, and a node can go while the tree changes under a query."""
    def checked():
        try:
            return check()
        except Exception:  # noqa: BLE001 - GLib errors of the bus, dead nodes
            return None
    return checked


def pixel(s, node, name, from_bottom=40):
    """The colour of the terminal's canvas low on its left edge (`from_bottom` pixels above its
    lower edge: 40 is above the margin under the last row, where no text is; 2 is in that margin),
    at the place of the last terminal seen while the tree shows none."""
    if node is not None:
        extents = quiet(lambda: s.extents(node))()
        if extents:
            LAST_EXTENTS["terminal"] = extents
    if "terminal" not in LAST_EXTENTS:
        return None
    x, y, w, h = LAST_EXTENTS["terminal"]
    shot = s.shot(name)
    out = run("convert", shot, "-crop", f"1x1+{x + 20}+{y + h - from_bottom}", "-depth", "8", "txt:-",
              env=s.env).stdout
    last = out.strip().splitlines()[-1]  # "0,0: (r,g,b)  #RRGGBB  srgb(...)"
    return "#" + last.split("#")[1][:6].upper()


def wait_pixel(s, colour, name, from_bottom=40):
    wait_for(f"the terminal in {colour}", lambda: pixel(s, quiet(s.terminal)(), name, from_bottom) == colour,
             pause=0.2)


def helpers(s):
    """Finding, clicking and typing in Quarrin's tree, each step waiting on what it changes."""
    import pyatspi

    def named(name, role=None):
        found = s.find(name, role)
        return found[0] if found else None

    def node(what, name, role=None, where=None):
        """The showing node of that name (and role), found afresh, so its place is today's."""
        def look():
            found = [n for n in s.find(name, role) if where is None or where(n)]
            return found[0] if found else None
        return wait_for(what, quiet(look), pause=0.1)

    def click(what, name, role=None, where=None, button="1"):
        """Finds the node and clicks its middle; a node that goes between the two is found again."""
        def attempt():
            x, y, w, h = s.extents(node(what, name, role, where))
            run("xdotool", "mousemove", "--sync", str(x + w // 2), str(y + h // 2), env=s.env)
            run("xdotool", "click", button, env=s.env)
            return (x + w // 2, y + h // 2)
        return wait_for(f"a click on {what}", quiet(attempt), pause=0.1)

    def text_of(n):
        t = n.queryText()
        return t.getText(0, t.characterCount)

    def row(n):  # a theme's row, not a label or field of the same text
        return n.getRole() not in (pyatspi.ROLE_TEXT, pyatspi.ROLE_LABEL)

    def search(text):
        """Types into the drawer's search field and waits until the field holds it (the list is
        filtered as the text changes), so rows are found where they now are."""
        click("the search field", "Search themes...", pyatspi.ROLE_TEXT)
        run("xdotool", "key", "ctrl+a", "BackSpace", env=s.env)
        field = node("the search field", "Search themes...", pyatspi.ROLE_TEXT)
        wait_for("an empty search field", quiet(lambda: text_of(field) == ""), pause=0.1)
        run("xdotool", "type", "--delay", "40", text, env=s.env)
        wait_for(f"{text!r} in the search field", quiet(lambda: text_of(field) == text), pause=0.1)

    def scope(name):
        click(f"the {name} scope", name, where=row)  # a checkable button
        wait_for(f"{name} chosen", quiet(lambda: node(name, name, where=row).getState().contains(
            pyatspi.STATE_CHECKED)), pause=0.1)

    def typography():
        return quiet(lambda: node("the typography header", "Typography").description)()

    def prompt():
        return any(c in s.terminal_text() for c in "$#")
    return named, node, click, text_of, row, search, scope, typography, prompt


def menu_rows(s, x, y, labels):
    """Where each label reads in the popup menu near (x, y), from one screenshot each (Qt leaves
    popup menus out of the accessibility tree): {label: screen y}. A label given as (label,)
    is a heading: it is the whole line where it reads (its word is also part of other rows)."""
    found = {}
    for entry in labels:
        label, alone = (entry[0], True) if isinstance(entry, tuple) else (entry, False)
        at = wait_for(f"{label} in the menu", lambda: s.find_text(label, x - 220, 0, 640, 1000, alone=alone), pause=0.3)
        found[label] = at[1]
    return found


def case_themes(s):
    import pyatspi
    s.start_desktop()
    s.start_daemon()
    install_test_nerd_font(s)
    s.start_quarrin()
    named, node, click, text_of, row, search, scope, typography, prompt = helpers(s)
    s.activate()
    click("the Local Terminal button", "Local Terminal", pyatspi.ROLE_PUSH_BUTTON)
    wait_for("a terminal", quiet(s.terminal))
    wait_for("the prompt", quiet(prompt))
    wait_pixel(s, DEEP_SEA, "themes-start")
    s.keys("ctrl+shift+t")
    wait_for("the second tab's prompt", quiet(prompt))

    # The drawer: search, click, every local terminal turns Solarized Light.
    s.keys("ctrl+shift+p")
    node("the drawer", "Themes")
    search("solarized light")
    click("the Solarized Light row", "Solarized Light", where=row)
    wait_pixel(s, SOLARIZED_LIGHT, "drawer-solarized")
    s.keys("alt+1")
    wait_pixel(s, SOLARIZED_LIGHT, "first-tab-solarized")
    s.keys("alt+2")

    # This Session: only the active tab changes; All Terminals keeps the session's own theme.
    scope("This Session")
    search("dracula")
    click("the Dracula row", "Dracula", where=row)
    wait_pixel(s, DRACULA, "session-dracula")
    s.keys("alt+1")
    wait_pixel(s, SOLARIZED_LIGHT, "other-tab-unchanged")
    s.keys("alt+2")
    scope("All Terminals")
    search("nord")
    click("the Nord row", "Nord", where=row)
    s.keys("alt+1")
    wait_pixel(s, NORD, "global-nord")
    s.keys("alt+2")
    wait_pixel(s, DRACULA, "session-keeps-dracula")

    # Typography: "+" steps 13 to 14; the cells grow.
    first_cell = quiet(lambda: s.terminal().queryText().getCharacterExtents(0, pyatspi.DESKTOP_COORDS))
    before = wait_for("the first cell", first_cell)
    click("the typography header", "Typography")
    wait_for("13 pt", lambda: typography() == "Monospace · 13 pt", pause=0.1)
    click("the increase button", "Increase Font Size")
    wait_for("14 pt", lambda: typography() == "Monospace · 14 pt", pause=0.1)
    wait_for("wider cells", lambda: (first_cell() or before)[2] > before[2], pause=0.1)
    s.shot("typography-14")
    # "Reset" (the footer's, not the session bar's) returns to 13 and the cells to their width.
    click("the font reset", "Reset", where=lambda n: n.description == "Reset font to Monospace 13 pt")
    wait_for("13 pt again", lambda: typography() == "Monospace · 13 pt", pause=0.1)
    wait_for("the cells as before", lambda: (first_cell() or (0, 0, -1, 0))[2] == before[2], pause=0.1)
    wait_for("the reset gone", lambda: not [n for n in s.find("Reset") if n.description ==
                                            "Reset font to Monospace 13 pt"], pause=0.1)
    s.shot("typography-reset-13")
    click("the increase button", "Increase Font Size")
    wait_for("14 pt", lambda: typography() == "Monospace · 14 pt", pause=0.1)

    # The family menu: the generated Nerd Font under "Nerd Fonts", the installed monospaced
    # families under "Monospace", in that order from the top.
    x, y = click("the family menu", "Font", where=lambda n: n.getRole() != pyatspi.ROLE_LABEL)
    # The system's own font, "Monospace", heads the menu above both sections (the "Monospace"
    # heading of the installed families reads the same word, so the families stand for it).
    rows = menu_rows(s, x, y, ["Nerd Fonts", "Quarrin Test Nerd Font Mono", "JetBrains Mono", "DejaVu Sans Mono"])
    print("family menu rows:", rows)
    assert rows["Nerd Fonts"] < rows["Quarrin Test Nerd Font Mono"] < rows["JetBrains Mono"], rows
    assert rows["Quarrin Test Nerd Font Mono"] < rows["DejaVu Sans Mono"], rows
    s.shot("typography-family-menu")
    run("xdotool", "key", "Escape", env=s.env)  # the menu's: the drawer stays
    time.sleep(0.3)
    node("the drawer, still open", "Search themes...", pyatspi.ROLE_TEXT)

    # The editor: typing a colour recolours before saving; Cancel restores it, the margin under the
    # last row included; Save & Apply writes it.
    scope("This Session")
    scope("All Terminals")
    click("the Custom button", "Create Custom Theme", pyatspi.ROLE_PUSH_BUTTON)
    node("the editor", "Create Custom Theme")
    name = node("the name field", "Name", pyatspi.ROLE_TEXT)
    wait_for("the suggested name", quiet(lambda: text_of(name) == "Nord Custom"), pause=0.1)
    click("the background field", "Background", pyatspi.ROLE_TEXT)
    run("xdotool", "key", "ctrl+a", env=s.env)
    run("xdotool", "type", "--delay", "40", "#aa2233", env=s.env)
    # The preview is on every terminal, the session's own choice included.
    wait_pixel(s, "#AA2233", "editor-live-preview")
    wait_pixel(s, "#AA2233", "editor-live-preview-margin", from_bottom=2)
    click("Cancel", "Cancel", pyatspi.ROLE_PUSH_BUTTON)
    wait_pixel(s, DRACULA, "editor-cancelled")
    wait_pixel(s, DRACULA, "editor-cancelled-margin", from_bottom=2)
    click("the Custom button", "Create Custom Theme", pyatspi.ROLE_PUSH_BUTTON)
    click("the background field", "Background", pyatspi.ROLE_TEXT)
    run("xdotool", "key", "ctrl+a", env=s.env)
    run("xdotool", "type", "--delay", "40", "#123456", env=s.env)
    wait_pixel(s, "#123456", "editor-en")
    click("Save & Apply", "Save & Apply", pyatspi.ROLE_PUSH_BUTTON)
    # Applied globally: the first tab takes it, the second keeps its own Dracula.
    s.keys("alt+1")
    wait_pixel(s, "#123456", "editor-saved")
    path = os.path.join(s.data_dir, "terminal_themes.json")

    def saved_themes():
        try:
            with open(path) as f:
                return json.load(f)
        except (OSError, ValueError):  # not written yet, or between the write and the rename
            return None
    doc = wait_for("the theme file", saved_themes)
    assert doc["version"] == 2 and doc["themes"][0]["backgroundHex"] == "#123456", doc
    custom_id = doc["themes"][0]["id"]
    # A Dracula override stays with its session (tab 2).
    s.keys("alt+2")
    wait_pixel(s, DRACULA, "override-kept")

    # Escape closes the drawer.
    click("the search field", "Search themes...", pyatspi.ROLE_TEXT)
    s.keys("Escape")
    wait_for("the drawer closed", lambda: not named("Search themes...", pyatspi.ROLE_TEXT), pause=0.1)

    # After a restart the custom theme and the size are in force.
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()
    s.start_quarrin()
    s.activate()
    click("the Local Terminal button", "Local Terminal", pyatspi.ROLE_PUSH_BUTTON)
    wait_for("a terminal", quiet(s.terminal))
    wait_pixel(s, "#123456", "restart-custom")
    s.keys("ctrl+shift+p")
    click("the typography header", "Typography")
    wait_for("14 pt kept", lambda: typography() == "Monospace · 14 pt", pause=0.1)
    s.shot("drawer-custom-en")

    # Deleting the custom theme from its row's context menu (Qt leaves popup menus out of the
    # accessibility tree: the entry is read from the screen). Escape while the confirmation is up
    # answers it and leaves the drawer open; "Delete" removes the theme and the terminal falls back.
    def delete_from_menu():
        x, y = click("the Nord Custom row", "Nord Custom", where=row, button="3")
        at = wait_for("Delete Theme in the menu", lambda: s.find_text("Delete Theme", x - 20, y - 20, 420, 320),
                      pause=0.2)
        run("xdotool", "mousemove", "--sync", str(at[0]), str(at[1]), env=s.env)
        run("xdotool", "click", "1", env=s.env)
        node("the confirmation", "Delete", pyatspi.ROLE_PUSH_BUTTON)
    delete_from_menu()
    s.shot("delete-confirmation-en")
    run("xdotool", "key", "Escape", env=s.env)
    wait_for("the confirmation answered", lambda: not named("Delete", pyatspi.ROLE_PUSH_BUTTON), pause=0.1)
    node("the drawer, still open", "Search themes...", pyatspi.ROLE_TEXT)
    delete_from_menu()
    click("Delete", "Delete", pyatspi.ROLE_PUSH_BUTTON)
    wait_pixel(s, DEEP_SEA, "deleted-falls-back")
    wait_for("the theme gone from the file",
             lambda: (saved_themes() or {}).get("themes", [None]) == [] and custom_id in str(saved_themes()))
    wait_for("the row gone", lambda: not named("Nord Custom"), pause=0.1)
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()

    # In Chinese: the drawer and the editor.
    s.start_quarrin({"LANG": "zh_CN.UTF-8", "LC_ALL": "zh_CN.UTF-8"})
    s.activate()
    click("the Chinese Local Terminal button", "本地终端", pyatspi.ROLE_PUSH_BUTTON)
    wait_for("a terminal", quiet(s.terminal))
    wait_for("the prompt", quiet(prompt))
    s.keys("ctrl+shift+p")
    node("the Chinese drawer", "主题")
    node("the Chinese search field", "搜索主题...", pyatspi.ROLE_TEXT)
    click("the Chinese typography header", "排版")
    node("the Chinese font menu", "字体", where=lambda n: n.getRole() != pyatspi.ROLE_LABEL)
    s.shot("drawer-zh")
    click("the Chinese Custom button", "创建自定义主题", pyatspi.ROLE_PUSH_BUTTON)
    node("the Chinese editor", "保存并应用", pyatspi.ROLE_PUSH_BUTTON)
    s.shot("editor-zh")
    click("the Chinese Cancel", "取消", pyatspi.ROLE_PUSH_BUTTON)
    wait_for("the editor closed", lambda: not s.find("保存并应用", pyatspi.ROLE_PUSH_BUTTON), pause=0.1)
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


def case_themes_host(s):
    """On an SSH tab of a saved host: "Save to Host" stores the session's theme in the host (read
    back by an independent gui.sock client), clears the session's own choice and says so; a new tab
    of the host opens in it; "Clear Host Theme" removes it."""
    import pyatspi
    s.start_desktop()
    s.start_daemon()
    sshd = gui_test.start_sshd(s, "sshd-themes")
    gui = gui_test.GuiClient(os.path.join(s.data_dir, "gui.sock"))
    made = gui.call("hosts.create", dict(name="box", hostname=sshd["address"], port=int(sshd["port"]),
                                         username=sshd["user"], auth_type="key_file", key_path=sshd["key"]))
    host_id = made["result"]["id"]

    def host_theme():
        return (gui.call("hosts.get", {"id": host_id})["result"].get("extra") or {}).get("terminal_theme_id")
    s.start_quarrin()
    wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())
    named, node, click, text_of, row, search, scope, typography, prompt = helpers(s)

    sidebar = s.find_one("the sidebar", name="Sidebar")

    def open_box():
        s.activate()
        s.double_click(s.sidebar_row(sidebar, "box"))
    open_box()
    node("the host-key sheet", "Unknown Server Key", pyatspi.ROLE_DIALOG)
    click("Trust and Connect", "Trust and Connect", pyatspi.ROLE_PUSH_BUTTON)
    wait_for("the remote shell", quiet(prompt))
    wait_pixel(s, DEEP_SEA, "host-start")

    # This session in Dracula, then saved as the host's default.
    s.keys("ctrl+shift+p")
    node("the drawer", "Themes")
    scope("This Session")
    search("dracula")
    click("the Dracula row", "Dracula", where=row)
    wait_pixel(s, DRACULA, "host-session-dracula")
    click("Save to Host", "Save to Host", pyatspi.ROLE_PUSH_BUTTON)
    s.toast('Saved theme "Dracula" for box')
    wait_for("the host's theme", lambda: host_theme() == "dracula", pause=0.1)
    node("the saved mark", "Saved on Host", pyatspi.ROLE_PUSH_BUTTON)
    s.shot("host-saved-en")
    wait_pixel(s, DRACULA, "host-default-in-force")

    # A new tab of the host opens in its theme.
    open_box()
    wait_for("two tabs", quiet(lambda: len([x for x in s.find() if "Double-click to duplicate" in
                                            (x.description or "")]) == 2), pause=0.1)
    wait_for("the new tab's shell", quiet(prompt))
    wait_pixel(s, DRACULA, "host-new-tab")

    # Clear Host Theme: gone from the host, the terminals back to the global theme.
    click("Clear Host Theme", "Clear Host Theme", pyatspi.ROLE_PUSH_BUTTON)
    s.toast("Reset box to global default theme")
    wait_for("the host's theme gone", lambda: host_theme() is None, pause=0.1)
    wait_pixel(s, DEEP_SEA, "host-cleared")
    # The first tab's own Dracula went with the save, so it follows the host back too.
    s.keys("alt+1")
    wait_pixel(s, DEEP_SEA, "host-cleared-first-tab")

    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


# The default highlight set's colours picked on dark themes (pale yellow, green, cyan).
PALE = ("#F1FA8C", "#50FA7B", "#8BE9FD")


def case_themes_highlights(s, zh=False):
    """A line the default highlight set coloured on the dark default theme, then Solarized Light
    chosen in the drawer: the line already on screen takes the light theme's readable colours (none
    of the dark theme's pale ones stays on the light background), as a line printed after it does."""
    import pyatspi
    t = (lambda en, cn: cn) if zh else (lambda en, cn: en)
    tag = "zh" if zh else "en"
    s.start_desktop()
    s.start_daemon()
    s.start_quarrin({"LANG": "zh_CN.UTF-8", "LC_ALL": "zh_CN.UTF-8"} if zh else None)
    named, node, click, text_of, row, search, scope, typography, prompt = helpers(s)
    s.activate()
    click("the Local Terminal button", t("Local Terminal", "本地终端"), pyatspi.ROLE_PUSH_BUTTON)
    wait_for("the prompt", quiet(prompt))
    s.type("printf 'WARN ERROR OK 10.1.2.3 https://x.example 404\\n'")
    wait_for("the highlighted line", lambda: "WARN ERROR OK" in s.terminal_text().split("printf")[-1], pause=0.2)

    def colours(name):
        x, y, w, h = s.extents(s.terminal())
        return run("convert", s.shot(name), "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-format", "%c",
                   "histogram:info:-", env=s.env).stdout
    wait_for("the dark theme's highlight colours", lambda: any(p in colours(f"highlights-dark-{tag}") for p in PALE),
             pause=0.3)
    s.keys("ctrl+shift+p")
    node("the drawer", t("Themes", "主题"))
    field = t("Search themes...", "搜索主题...")
    click("the search field", field, pyatspi.ROLE_TEXT)
    run("xdotool", "type", "--delay", "40", "solarized light", env=s.env)
    wait_for("the search typed", quiet(lambda: text_of(node("the field", field, pyatspi.ROLE_TEXT)) == "solarized light"),
             pause=0.1)
    click("the Solarized Light row", "Solarized Light", where=row)
    wait_pixel(s, SOLARIZED_LIGHT, f"highlights-solarized-{tag}")
    run("xdotool", "key", "Escape", env=s.env)
    wait_for("the drawer closed", quiet(lambda: not s.find(t("Themes", "主题"))), pause=0.1)
    shown = wait_for("no pale highlight left on the light terminal",
                     lambda: (lambda c: not any(p in c for p in PALE) and c)(colours(f"highlights-light-{tag}")),
                     pause=0.3)
    assert "WARN ERROR OK" in s.terminal_text(), s.terminal_text()
    assert len([ln for ln in shown.splitlines() if ln.strip()]) > 2, shown  # the highlights drawn in colour
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


if __name__ == "__main__":
    gui_test.CASES["themes"] = case_themes
    gui_test.CASES["themes_host"] = case_themes_host
    gui_test.CASES["themes_highlights"] = case_themes_highlights
    gui_test.CASES["themes_highlights_zh"] = lambda s: case_themes_highlights(s, zh=True)
    sys.exit(gui_test.main())

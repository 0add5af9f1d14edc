#!/usr/bin/python3
"""The theme drawer and the custom theme editor as a person uses them, with gui_test.py's desktop
(Xvfb, openbox, AT-SPI, an unlocked keyring) and the real quarrin-core.

    gui_themes.py themes QUARRIN QUARRIN_CORE SSHD_HELPER

Ctrl+Shift+P opens "Themes"; searching "solarized light" and clicking its row turns every local
terminal #FDF6E3 (screenshot pixels); in "This Session" scope only the active tab changes and "All
Terminals" keeps the session's own theme; "+" steps the font to 14 (fewer columns); the editor
recolours the terminal while typing, Cancel restores it, "Save & Apply" writes terminal_themes.json;
Escape closes the drawer; after a restart the custom theme and the size are in force.
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gui_test  # noqa: E402
from gui_support import run, wait_for  # noqa: E402

DEEP_SEA = "#0E2D3B"
SOLARIZED_LIGHT = "#FDF6E3"
DRACULA = "#282A36"
NORD = "#2E3440"


LAST_EXTENTS = {}


def pixel(s, node, name):
    """The colour of the terminal's canvas low on its left edge, below any sheet and above the
    margin under the last row, where no text is (at the place of the last terminal seen while
    the tree shows none)."""
    if node is not None:
        LAST_EXTENTS["terminal"] = s.extents(node)
    if "terminal" not in LAST_EXTENTS:
        return None
    x, y, w, h = LAST_EXTENTS["terminal"]
    shot = s.shot(name)
    out = run("convert", shot, "-crop", f"1x1+{x + 20}+{y + h - 40}", "-depth", "8", "txt:-", env=s.env).stdout
    last = out.strip().splitlines()[-1]  # "0,0: (r,g,b)  #RRGGBB  srgb(...)"
    return "#" + last.split("#")[1][:6].upper()


def wait_pixel(s, colour, name):
    wait_for(f"the terminal in {colour}", lambda: pixel(s, s.terminal(), name) == colour, pause=0.2)


def case_themes(s):
    import pyatspi
    s.start_desktop()
    s.start_daemon()
    s.start_quarrin()

    def named(name, role=None):
        found = s.find(name, role)
        return found[0] if found else None

    def prompt():
        return any(c in s.terminal_text() for c in "$#")
    s.activate()
    s.click(s.find_one("the Local Terminal button", name="Local Terminal", role=pyatspi.ROLE_PUSH_BUTTON))
    wait_for("a terminal", s.terminal)
    wait_for("the prompt", prompt)
    wait_pixel(s, DEEP_SEA, "themes-start")
    s.keys("ctrl+shift+t")
    wait_for("the second tab's prompt", prompt)

    # The drawer: search, click, every local terminal turns Solarized Light.
    s.keys("ctrl+shift+p")
    s.find_one("the drawer", name="Themes")
    search = s.find_one("the search field", name="Search themes...", role=pyatspi.ROLE_TEXT)
    s.click(search)
    run("xdotool", "type", "--delay", "40", "solarized light", env=s.env)
    row = s.find_one("the Solarized Light row", name="Solarized Light")
    wait_for("one row", lambda: len([r for r in s.find("Solarized Light") if r.getRole() != pyatspi.ROLE_TEXT]) >= 1)
    s.click(row)
    wait_pixel(s, SOLARIZED_LIGHT, "drawer-solarized")
    s.keys("alt+1")
    wait_pixel(s, SOLARIZED_LIGHT, "first-tab-solarized")
    s.keys("alt+2")

    # This Session: only the active tab changes; All Terminals keeps the session's own theme.
    s.click(s.find_one("the clear button", name="Clear Search"))
    s.click(s.find_one("the session scope", name="This Session"))
    s.click(search)
    run("xdotool", "type", "--delay", "40", "dracula", env=s.env)
    s.click(s.find_one("the Dracula row", name="Dracula"))
    wait_pixel(s, DRACULA, "session-dracula")
    s.keys("alt+1")
    wait_pixel(s, SOLARIZED_LIGHT, "other-tab-unchanged")
    s.keys("alt+2")
    s.click(s.find_one("the global scope", name="All Terminals"))
    s.click(s.find_one("the clear button", name="Clear Search"))
    s.click(search)
    run("xdotool", "type", "--delay", "40", "nord", env=s.env)
    s.click(s.find_one("the Nord row", name="Nord"))
    s.keys("alt+1")
    wait_pixel(s, NORD, "global-nord")
    s.keys("alt+2")
    wait_pixel(s, DRACULA, "session-keeps-dracula")

    # Typography: "+" steps 13 to 14; the cells grow.
    term = s.terminal()
    before = term.queryText().getCharacterExtents(0, pyatspi.DESKTOP_COORDS)
    s.click(s.find_one("the typography header", name="Typography"))
    header = s.find_one("the typography header", name="Typography")
    assert header.description == "SF Mono · 13 pt", header.description
    s.click(s.find_one("the increase button", name="Increase Font Size"))
    wait_for("14 pt", lambda: s.find_one("header", name="Typography").description == "SF Mono · 14 pt")
    wait_for("wider cells", lambda: s.terminal().queryText().getCharacterExtents(0, pyatspi.DESKTOP_COORDS)[2] > before[2])
    s.shot("typography-14")

    # The editor: typing a colour recolours before saving; Cancel restores; Save & Apply writes it.
    s.click(s.find_one("the session scope", name="This Session"))
    s.click(s.find_one("the global scope", name="All Terminals"))
    s.click(s.find_one("the Custom button", name="Create Custom Theme", role=pyatspi.ROLE_PUSH_BUTTON))
    s.find_one("the editor", name="Create Custom Theme")
    name = s.find_one("the name field", name="Name", role=pyatspi.ROLE_TEXT)
    wait_for("the suggested name", lambda: name.queryText().getText(0, -1) == "Nord Custom")
    background = s.find_one("the background field", name="Background", role=pyatspi.ROLE_TEXT)
    s.click(background)
    run("xdotool", "key", "ctrl+a", env=s.env)
    run("xdotool", "type", "--delay", "40", "#aa2233", env=s.env)
    # The preview is on every terminal, the session's own choice included.
    wait_pixel(s, "#AA2233", "editor-live-preview")
    s.click(s.find_one("Cancel", name="Cancel", role=pyatspi.ROLE_PUSH_BUTTON))
    wait_pixel(s, DRACULA, "editor-cancelled")
    s.click(s.find_one("the Custom button", name="Create Custom Theme", role=pyatspi.ROLE_PUSH_BUTTON))
    background = s.find_one("the background field", name="Background", role=pyatspi.ROLE_TEXT)
    s.click(background)
    run("xdotool", "key", "ctrl+a", env=s.env)
    run("xdotool", "type", "--delay", "40", "#123456", env=s.env)
    s.shot("editor-en")
    s.click(s.find_one("Save & Apply", name="Save & Apply", role=pyatspi.ROLE_PUSH_BUTTON))
    # Applied globally: the first tab takes it, the second keeps its own Dracula.
    s.keys("alt+1")
    wait_pixel(s, "#123456", "editor-saved")
    path = os.path.join(s.data_dir, "terminal_themes.json")
    wait_for("the theme file", lambda: os.path.exists(path))
    doc = json.load(open(path))
    assert doc["version"] == 2 and doc["themes"][0]["backgroundHex"] == "#123456", doc
    # A Dracula override stays with its session (tab 2).
    s.keys("alt+2")
    wait_pixel(s, DRACULA, "override-kept")

    # Escape closes the drawer.
    s.click(s.find_one("the search field", name="Search themes...", role=pyatspi.ROLE_TEXT))
    s.keys("Escape")
    wait_for("the drawer closed", lambda: not named("Search themes...", pyatspi.ROLE_TEXT), pause=0.1)

    # After a restart the custom theme and the size are in force.
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()
    s.start_quarrin()
    s.activate()
    s.click(s.find_one("the Local Terminal button", name="Local Terminal", role=pyatspi.ROLE_PUSH_BUTTON))
    wait_for("a terminal", s.terminal)
    wait_pixel(s, "#123456", "restart-custom")
    s.keys("ctrl+shift+p")
    s.click(s.find_one("the typography header", name="Typography"))
    wait_for("14 pt kept", lambda: s.find_one("header", name="Typography").description == "SF Mono · 14 pt")
    s.shot("drawer-custom-en")

    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


if __name__ == "__main__":
    gui_test.CASES["themes"] = case_themes
    sys.exit(gui_test.main())

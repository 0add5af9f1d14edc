#!/usr/bin/python3
"""The terminal as a person uses it: a real window under Xvfb with a window manager and a real bash.

Typing `echo marker-$((6*7))` and Return must show `marker-42`: read back exactly over AT-SPI from the
terminal's accessible text, and as a person sees it, by OCR of a screenshot of that row.

Run under `dbus-run-session` (AT-SPI needs a session bus) with the host program as the argument.
Exit 77 (skipped) when a tool is missing, unless CI=true, where that is a failure.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
from gui_support import PATIENCE, missing, run, packaged, start_display, wait_for  # noqa: E402

TITLE = "Quarrin Terminal Test"


def main():
    host = os.path.abspath(sys.argv[1])
    shots = os.environ.get("QUARRIN_GUI_SHOTS")
    for tool in ("Xvfb", "openbox", "xdotool", "wmctrl", "import", "convert", "tesseract",
                 "dbus-update-activation-environment", "bash"):
        if not shutil.which(tool):
            missing(tool)
    try:
        import pyatspi
    except ImportError:
        missing("python3-pyatspi")
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        missing("a session bus (run under dbus-run-session)")

    work = tempfile.mkdtemp(prefix="quarrin-gui.")
    started = []  # (name, Popen), stopped in reverse order
    env = dict(os.environ)
    env["XDG_RUNTIME_DIR"] = os.path.join(work, "xdg")
    os.mkdir(env["XDG_RUNTIME_DIR"], 0o700)
    try:
        def spawn(name, args, **kw):
            p = subprocess.Popen(packaged(args, kw.get("env")), **kw)
            started.append((name, p))
            return p
        start_display(env, spawn)

        app_env = dict(env, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", PS1="$ ", QT_QPA_PLATFORM="xcb")
        app_env["ASAN_OPTIONS"] = "detect_leaks=0"  # Qt, fontconfig and D-Bus keep their caches
        log = open(os.path.join(work, "app.log"), "w")
        app = subprocess.Popen([host, "--title", TITLE, "--font-size", "16", "--", "bash", "--norc", "--noprofile"],
                               stdout=log, stderr=subprocess.STDOUT, env=app_env, cwd=work)
        started.append(("host", app))

        wid = wait_for("the window", lambda: run("xdotool", "search", "--onlyvisible", "--pid", str(app.pid),
                                                  "--name", f"^{TITLE}$", env=env).stdout.split()[:1])[0]

        desktop = pyatspi.Registry.getDesktop(0)
        name = os.path.basename(host)

        def terminal():
            for a in desktop:
                if a is None or a.name != name:
                    continue
                found = pyatspi.findAllDescendants(
                    a, lambda x: x.getRole() == pyatspi.ROLE_TERMINAL and x.getState().contains(pyatspi.STATE_SHOWING))
                if found:
                    return found[0]
            return None

        term = wait_for("the terminal on the accessibility bus", terminal, pause=0.1)

        def lines():
            t = term.queryText()
            return t.getText(0, t.characterCount).split("\n")

        wait_for("the prompt", lambda: "$" in lines())

        # Type as a person does: the window focused, then keys.
        run("xdotool", "windowactivate", "--sync", wid, env=env)
        wait_for("the focus", lambda: run("xdotool", "getactivewindow", env=env).stdout.strip() == wid)
        run("xdotool", "type", "--delay", "40", "echo marker-$((6*7))", env=env)
        run("xdotool", "key", "Return", env=env)
        shown = wait_for("marker-42 in the accessible text", lambda: "marker-42" in lines() and lines())
        print("accessible text:", [line for line in shown if line])
        row = shown.index("marker-42")
        offset = sum(len(line) + 1 for line in shown[:row])
        text = term.queryText()
        x, y, w, h = text.getCharacterExtents(offset, pyatspi.DESKTOP_COORDS)
        ext = term.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)

        # As a person sees it: the row cropped from a screenshot, padded, enlarged, read by OCR.
        shot = os.path.join(work, "screen.png")

        def ocr_row():
            run("import", "-window", "root", shot, env=env)
            crop = os.path.join(work, "row.png")
            run("convert", shot, "-crop", f"{ext.width}x{h}+{ext.x}+{y}", "+repage", "-bordercolor", "#0E2D3B",
                "-border", "10", "-resize", "200%", crop)
            read = run("tesseract", crop, "-", "--psm", "7", env=dict(env, OMP_THREAD_LIMIT="1")).stdout.strip()
            print("ocr:", repr(read))
            return "marker-42" in read

        wait_for("marker-42 in the screenshot", ocr_row, pause=0.3)
        if shots:
            os.makedirs(shots, exist_ok=True)
            shutil.copy(shot, os.path.join(shots, "terminal-host-marker-42.png"))

        # The shell ends, and with it the program.
        run("xdotool", "type", "--delay", "40", "exit", env=env)
        run("xdotool", "key", "Return", env=env)
        status = app.wait(timeout=PATIENCE)
        if status != 0:
            raise RuntimeError(f"the host ended with {status}")
        print("gui test: passed")
    except Exception as e:  # noqa: BLE001 - any failure fails the test, with the app's log
        print(f"gui test: {e}", file=sys.stderr)
        log_path = os.path.join(work, "app.log")
        if os.path.exists(log_path):
            sys.stderr.write(open(log_path).read()[-4000:])
        return 1
    finally:
        for _, p in reversed(started):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

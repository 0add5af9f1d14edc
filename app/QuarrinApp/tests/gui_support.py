"""What the application's window tests share: skipping or failing on a missing tool, waiting for
conditions (never for fixed times), and a display of their own (Xvfb on the first free display,
openbox, and the accessibility bus of the session bus they run under)."""
import os
import subprocess
import sys
import time

SKIP = 77
PATIENCE = 60  # seconds; bounds hangs on a loaded machine, times nothing


def missing(what):
    print(f"gui test: {what} is missing", file=sys.stderr)
    sys.exit(1 if os.environ.get("CI") == "true" else SKIP)


def wait_for(what, check, patience=PATIENCE, pause=0.05):
    deadline = time.monotonic() + patience
    while True:
        result = check()
        if result:
            return result
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out waiting for {what}")
        time.sleep(pause)


def run(*args, env=None, **kw):
    return subprocess.run(args, check=False, capture_output=True, text=True, env=env, **kw)


def start_display(env, spawn, size="1280x800x24"):
    """Starts Xvfb and openbox through `spawn(name, args, **popen_args)` (which keeps them for
    stopping) and the accessibility bus; sets DISPLAY in `env` and in this process."""
    rfd, wfd = os.pipe()
    spawn("Xvfb", ["Xvfb", "-displayfd", str(wfd), "-screen", "0", size, "-nolisten", "tcp"],
          pass_fds=(wfd,), stderr=subprocess.DEVNULL, env=env)
    os.close(wfd)
    with os.fdopen(rfd) as f:
        display = f.readline().strip()
    if not display:
        raise RuntimeError("Xvfb gave no display")
    env["DISPLAY"] = ":" + display
    os.environ.update(DISPLAY=env["DISPLAY"], XDG_RUNTIME_DIR=env["XDG_RUNTIME_DIR"])
    spawn("openbox", ["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    wait_for("the window manager", lambda: run("wmctrl", "-m", env=env).returncode == 0)
    # The accessibility bus, started for this session bus with this display.
    run("dbus-update-activation-environment", "DISPLAY", "XDG_RUNTIME_DIR", env=env)
    run("dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
        "org.a11y.Bus.GetAddress", env=env)

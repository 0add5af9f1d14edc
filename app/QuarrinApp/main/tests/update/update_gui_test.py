#!/usr/bin/python3
"""Self-update as a person sees it, under Xvfb with openbox and a real quarrin-core:

    update/update_gui_test.py QUARRIN QUARRIN_CORE SSHD_HELPER FEED_SERVER [install RELEASE_TOOL]

The check (the default case):

QUARRIN_UPDATE_URL names a plain-HTTP feed on 127.0.0.1 (the small feed server of the core tests).
It offers 9.9.9: the pill "v9.9.9" appears after the deferred start-up check, with no user action.
The pill opens the Updates page. The feed then names another product: "Check for Updates Now"
shows "Update manifest product mismatch (expected quarrin, got other)."; then it offers an older
version: the card reads "Quarrin is Up to Date". Then it offers 9.9.10 with a real package: this
copy runs from the build folder (no installation around it), so after the download "Install &
Relaunch" shows the verified package in the file manager, and the page's note says why until "Check
for Updates Now".

The install (case "install"): Quarrin runs from an installation folder (versions/<v>/bin and the
`current` link) whose app-info.json trusts a release key made by the release tool; the feed offers
99.0.0, packaged and signed by the same tool and served paced so that progress shows. "Download &
Update" ends in the pill "Restart to Update"; with an SSH session open, "Install & Relaunch" asks
first ("Active Sessions Will Be Disconnected", naming the session) and "Not Now" changes nothing;
with the session closed it quits, `current` points at 99.0.0 and the new version's window appears.

Run under `dbus-run-session`. Exit 77 (skipped) when a tool is missing, unless CI=true.
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests"))
from gui_support import run, wait_for  # noqa: E402
import gui_test  # noqa: E402


def manifest(version, product="quarrin"):
    return json.dumps({
        "schema_version": 1, "product": product, "version": version,
        "release_notes": {"en": "Faster <b>tabs</b>", "zh": "标签页更快"},
        "platforms": {
            "linux-x86_64": {"url": "http://127.0.0.1:1/quarrin-%s.tar.zst" % version, "sha256": "ab" * 32},
            "linux-arm64": {"url": "http://127.0.0.1:1/quarrin-%s.tar.zst" % version, "sha256": "ab" * 32},
        },
    })


def case_update(s, feed_server):
    import pyatspi
    root = os.path.join(s.work, "feed")
    os.makedirs(root)
    feed = os.path.join(root, "latest.json")

    def publish(text):
        with open(feed + ".tmp", "w") as f:
            f.write(text)
        os.rename(feed + ".tmp", feed)
    publish(manifest("9.9.9"))
    port_file = os.path.join(s.work, "feed.port")
    s.spawn("feed", [sys.executable, feed_server, "--root", root, "--port-file", port_file,
                     "--log", os.path.join(s.work, "feed.log")], env=s.env)
    wait_for("the feed server", lambda: os.path.exists(port_file), pause=0.1)
    with open(port_file) as f:
        port = int(f.read())
    url = "http://127.0.0.1:%d/file/latest.json" % port

    s.start_desktop()
    files = gui_test.start_fake_desktop(s, 1, file_manager=True)
    s.start_daemon()
    started = time.monotonic()
    s.start_quarrin({"QUARRIN_UPDATE_URL": url})
    # The deferred check comes twelve seconds after launch, by itself.
    pill = wait_for("the update pill", lambda: (s.find(name="v9.9.9", role=pyatspi.ROLE_PUSH_BUTTON) or [None])[0],
                    patience=60, pause=0.2)
    waited = time.monotonic() - started
    assert waited >= 11, "the pill came %.1f s after launch, before the deferred check" % waited
    with open(os.path.join(s.work, "feed.log")) as f:
        requests = f.read().splitlines()
    assert requests == ["/file/latest.json\t-"], requests
    s.shot("update-pill")

    # The pill opens the Updates page.
    s.activate()
    s.click(pill)
    check = s.find_one("Check for Updates Now", name="Check for Updates Now", role=pyatspi.ROLE_PUSH_BUTTON)
    s.find_one("the release card", name="Download & Update", role=pyatspi.ROLE_PUSH_BUTTON)
    s.shot("update-available-page")

    publish(manifest("9.9.9", product="other"))
    s.click(check)
    mismatch = "Update manifest product mismatch (expected quarrin, got other)."
    s.find_one("the product mismatch", name=mismatch)
    s.find_one("the failed-check title", name="Update Check / Download Failed")
    s.shot("update-error-page")

    publish(manifest("0.1.0"))
    s.click(check)
    s.find_one("the up-to-date card", name="Quarrin is Up to Date")
    s.find_one("the running version", name="You are running the latest release (v0.8.2).")
    assert not s.find(name="v9.9.9", role=pyatspi.ROLE_PUSH_BUTTON), "the pill stayed after an up-to-date check"
    s.shot("update-up-to-date-page")

    # A development copy: the verified package is shown in the file manager, and the note says why.
    package = os.path.join(root, "quarrin-9.9.10.tar.zst")
    with open(package, "wb") as f:
        f.write(os.urandom(300000))
    with open(package, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    asset = {"url": "http://127.0.0.1:%d/file/quarrin-9.9.10.tar.zst" % port, "sha256": digest, "size": 300000}
    publish(json.dumps({"schema_version": 1, "product": "quarrin", "version": "9.9.10",
                        "platforms": {"linux-x86_64": asset, "linux-arm64": asset}}))
    s.click(check)
    s.click(s.find_one("Download & Update", name="Download & Update", role=pyatspi.ROLE_PUSH_BUTTON))
    install = s.find_one("Install & Relaunch", name="Install & Relaunch", role=pyatspi.ROLE_PUSH_BUTTON)
    s.click(install)
    shown = files.stdout.readline().split()
    assert shown[0] == "show" and shown[1].startswith("file://") and shown[1].endswith("-quarrin-9.9.10.tar.zst"), shown
    assert os.path.exists(shown[1][len("file://"):]), "the shown package is gone"
    note = ("Running in development mode (not from an installed Quarrin). The verified update package has been "
            "shown in the file manager.")
    pill = s.toast(note)
    # The note stays once the toast (five seconds) has gone.
    wait_for("the toast gone", lambda: not pill.getState().contains(pyatspi.STATE_SHOWING) or pill.name != note,
             pause=0.2)
    s.find_one("the fallback note", name=note)
    s.find_one("the offer again", name="Install & Relaunch", role=pyatspi.ROLE_PUSH_BUTTON)
    assert s.app.poll() is None, "a development copy quit for an update"
    s.shot("update-fallback-note")
    s.click(check)
    wait_for("the note gone", lambda: not s.find(name=note), pause=0.1)


def case_install(s, feed_server, tool):
    import pyatspi
    from gui_test import GuiClient, start_sshd
    # The installation: the program under test as version 0.8.2 of a managed folder.
    root = os.path.join(s.work, "install")
    base = os.path.join(root, "versions", "0.8.2-base")
    os.makedirs(os.path.join(base, "bin"))
    shutil.copy2(s.quarrin, os.path.join(base, "bin", "Quarrin"))
    os.symlink("versions/0.8.2-base", os.path.join(root, "current"))
    key = os.path.join(s.work, "release.pem")
    public = subprocess.run([tool, "--new-key", key], check=True, capture_output=True, text=True).stdout.strip()
    with open(os.path.join(base, "app-info.json"), "w") as f:
        json.dump({"bundle_id": "dev.quarrin.Quarrin", "version": "0.8.2", "executable": "Quarrin",
                   "platform": "linux-x86_64", "update_keys": [public]}, f)

    served = os.path.join(s.work, "feed")
    os.makedirs(served)
    entry = json.loads(subprocess.run([tool, "--version", "99.0.0", "--bin-dir", os.path.join(base, "bin"),
                                       "--key", key, "--out-dir", served, "--name", "quarrin-99"],
                                      check=True, capture_output=True, text=True).stdout)
    port_file = os.path.join(s.work, "feed.port")
    s.spawn("feed", [sys.executable, feed_server, "--root", served, "--port-file", port_file,
                     "--log", os.path.join(s.work, "feed.log")], env=s.env)
    wait_for("the feed server", lambda: os.path.exists(port_file), pause=0.1)
    with open(port_file) as f:
        port = int(f.read())
    entry["url"] = "http://127.0.0.1:%d/paced/120/quarrin-99.tar.zst" % port
    with open(os.path.join(served, "latest.json"), "w") as f:
        json.dump({"schema_version": 1, "product": "quarrin", "version": "99.0.0",
                   "published_at": "2026-12-01T10:00:00Z",
                   "release_notes": {"en": "Signed packages and a safer installer."},
                   "platforms": {"linux-x86_64": entry}}, f)

    s.start_desktop()
    s.start_daemon()
    sshd = start_sshd(s, "sshd")
    gui = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    host = gui.call("hosts.create", dict(name="box", hostname=sshd["address"], port=int(sshd["port"]),
                                         username=sshd["user"], auth_type="key_file", key_path=sshd["key"]))
    host_id = host["result"]["id"]
    s.quarrin = os.path.join(root, "current", "bin", "Quarrin")
    s.start_quarrin({"QUARRIN_UPDATE_URL": "http://127.0.0.1:%d/feed/latest.json" % port})
    old_pid = s.app.pid
    wait_for("Quarrin's bootstrap", lambda: "method=sessions.list" in s.daemon_log())
    # An SSH session is open from the start.
    result = {}
    t = threading.Thread(target=lambda: result.update(gui.call("sessions.open", {"host_id": host_id}, 150)))
    t.start()
    s.click(s.find_one("the host-key sheet's Trust", name="Trust and Connect", role=pyatspi.ROLE_PUSH_BUTTON))
    t.join(120)
    assert result.get("result", {}).get("state") == "connected", result
    session_id = result["result"]["session_id"]
    pill = wait_for("the update pill", lambda: (s.find(name="v99.0.0", role=pyatspi.ROLE_PUSH_BUTTON) or [None])[0],
                    patience=60, pause=0.2)
    s.activate()
    s.click(pill)
    download = s.find_one("Download & Update", name="Download & Update", role=pyatspi.ROLE_PUSH_BUTTON)
    s.find_one("the release notes", name="Signed packages and a safer installer.")
    s.shot("update-details")
    s.click(download)
    progress = wait_for("download progress", lambda: [x.name for x in s.find()
                                                      if (x.name or "").startswith("Downloading… ")
                                                      and "%)" in x.name], pause=0.1)
    print("progress:", progress)
    s.shot("update-progress")
    wait_for("the pill Restart to Update",
             lambda: s.find(name="Restart to Update", role=pyatspi.ROLE_PUSH_BUTTON), patience=120, pause=0.2)
    s.shot("update-ready")
    # The session is live: the alert names it before anything happens.
    install = s.find_one("Install & Relaunch", name="Install & Relaunch", role=pyatspi.ROLE_PUSH_BUTTON)
    s.click(install)

    def alert():
        found = [d for d in s.find(name="Active Sessions Will Be Disconnected")
                 if d.getRole() in (pyatspi.ROLE_DIALOG, pyatspi.ROLE_ALERT)]
        return found[0] if found else None
    dialog = wait_for("the session alert", alert, pause=0.1)
    texts = [x.name for x in pyatspi.findAllDescendants(dialog, lambda x: x.getRole() == pyatspi.ROLE_LABEL)]
    print("alert:", texts)
    assert any("1 active SSH session(s)" in x for x in texts), texts
    s.shot("update-session-alert")
    s.click([b for b in pyatspi.findAllDescendants(dialog, lambda x: x.getRole() == pyatspi.ROLE_PUSH_BUTTON)
             if b.name == "Not Now"][0])
    wait_for("the alert gone", lambda: alert() is None)
    assert os.readlink(os.path.join(root, "current")) == "versions/0.8.2-base"
    assert s.app.poll() is None, "Quarrin quit after Not Now"

    # With the session closed the install goes ahead at once.
    gui.call("sessions.close", {"session_id": session_id})

    def installed():
        if s.app.poll() is not None:
            return True
        if alert():  # the store has not seen the close yet: ask again
            s.click([b for b in pyatspi.findAllDescendants(alert(), lambda x: x.getRole() == pyatspi.ROLE_PUSH_BUTTON)
                     if b.name == "Not Now"][0])
            wait_for("the alert gone", lambda: alert() is None)
            time.sleep(0.2)
            s.click(s.find_one("Install & Relaunch", name="Install & Relaunch", role=pyatspi.ROLE_PUSH_BUTTON))
        return False
    s.click(s.find_one("Install & Relaunch", name="Install & Relaunch", role=pyatspi.ROLE_PUSH_BUTTON))
    wait_for("the old Quarrin to quit", installed, patience=60, pause=0.3)
    assert s.app.poll() == 0, "Quarrin ended with %s" % s.app.poll()
    wait_for("current at 99.0.0", lambda: os.readlink(os.path.join(root, "current")).startswith(
        os.path.join(root, "versions", "99.0.0-")), patience=60, pause=0.2)

    def new_window():
        for wid in run("xdotool", "search", "--onlyvisible", "--name", "^Quarrin$", env=s.env).stdout.split():
            pid = run("xdotool", "getwindowpid", wid, env=s.env).stdout.strip()
            if pid and int(pid) != old_pid:
                return int(pid)
        return None
    pid = wait_for("the new version's window", new_window, patience=90, pause=0.3)
    exe = os.readlink("/proc/%d/exe" % pid)
    assert "/versions/99.0.0-" in exe, exe
    s.attach_quarrin(pid)
    s.shot("update-relaunched")
    updates = os.path.join(s.env["XDG_CACHE_HOME"], "Quarrin", "updates")
    left = [n for n in os.listdir(updates) if n.endswith(".tar.zst")]
    assert not left, "the installed package stayed: %s" % left


def main():
    gui_test.need()
    programs = [os.path.abspath(a) for a in sys.argv[1:5]]
    if len(sys.argv) > 6 and sys.argv[5] == "install":
        return gui_test.run_case("update-install", case_install, *programs, os.path.abspath(sys.argv[6]),
                                 logs=("feed.log",))
    return gui_test.run_case("update", case_update, *programs, logs=("feed.log",))


if __name__ == "__main__":
    sys.exit(main())

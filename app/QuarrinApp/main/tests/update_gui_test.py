#!/usr/bin/python3
"""Self-update's check as a person sees it, under Xvfb with openbox and a real quarrin-core:

    update_gui_test.py QUARRIN QUARRIN_CORE SSHD_HELPER FEED_SERVER

QUARRIN_UPDATE_URL names a plain-HTTP feed on 127.0.0.1 (the small feed server of the core tests).
It offers 9.9.9: the pill "v9.9.9" appears after the deferred start-up check, with no user action.
The pill opens the Updates page. The feed then names another product: "Check for Updates Now"
shows "Update manifest product mismatch (expected quarrin, got other)."; then it offers an older
version: the card reads "Quarrin is Up to Date".

Run under `dbus-run-session`. Exit 77 (skipped) when a tool is missing, unless CI=true.
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
from gui_support import wait_for  # noqa: E402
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
    s.find_one("the available card", name="Quarrin v9.9.9 is available (you have v0.8.2).")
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


def main():
    gui_test.need()
    return gui_test.run_case("update", case_update, *map(os.path.abspath, sys.argv[1:5]), logs=("feed.log",))


if __name__ == "__main__":
    sys.exit(main())

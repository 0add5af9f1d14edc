#!/usr/bin/env python3
# Many terminal sessions of one application resizing and typing at once: round after round, each
# session types a command and waits for its answer, is resized (every size different from the
# last), and 0.3 s later types `stty size`, whose answer must come back with the new size. The
# host's keep-alive probes run every second meanwhile. A keystroke lost anywhere on its way (the
# daemon's PTY worker, the session, the hop thread's queued and lent writes) shows as an answer
# that never comes. Exits non-zero with the failed check on standard error; prints "ok" when all
# hold.
#
#   resize_client.py <gui.sock> <sshd port> <host key fingerprint> <sessions> <rounds>
#
# The sshd listens on 127.0.0.1; the user is qtest, whose password for this run is in
# QUARRIN_TEST_PASSWORD.
import select
import sys
import time

from session_client import App, PASSWORD, USER

# Far longer than any wait of a loaded machine: an answer later than this was lost.
ANSWER_WAIT = 15


def pump_for(app, seconds):
    """Reads whole frames as they come for this long, as an application does between keys."""
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0 or not select.select([app.sock], [], [], left)[0]:
            return
        app.pump()


def main():
    sock, port, fingerprint, sessions, rounds = sys.argv[1:6]
    port, sessions, rounds = int(port), int(sessions), int(rounds)
    app = App(sock, {("127.0.0.1", port): fingerprint})
    app.secrets["kc-resize"] = {"password": PASSWORD}
    host = app.call("hosts.create", {"name": "resize", "hostname": "127.0.0.1", "port": port, "username": USER,
                                     "auth_type": "password", "keychain_ref": "kc-resize", "keepalive_sec": 1})
    ids = []
    for _ in range(sessions):
        info = app.call("sessions.open", {"host_id": host["id"], "cols": 80, "rows": 24})
        assert info["state"] == "connected", info
        ids.append(info["session_id"])

    def wait_all(what, needles):
        """Until every session printed its needle after this call; fails after ANSWER_WAIT."""
        marks = {sid: len(app.output.get(sid, b"")) for sid in ids}
        deadline = time.monotonic() + ANSWER_WAIT
        while True:
            missing = [sid for sid in ids if needles[sid].encode() not in app.output.get(sid, b"")[marks[sid]:]]
            if not missing:
                return
            if time.monotonic() > deadline:
                tails = {sid: bytes(app.output.get(sid, b"")[-120:]) for sid in missing}
                raise SystemExit("%s: no %s after %ds in sessions %s; their last output: %r" %
                                 (what, [needles[s] for s in missing], ANSWER_WAIT, missing, tails))
            pump_for(app, min(0.2, max(0.0, deadline - time.monotonic())))

    for r in range(rounds):
        # The shell computes each answer, so a command's echo alone never counts as its answer.
        for i, sid in enumerate(ids):
            app.type(sid, "echo r%d-s$((%d+1000))\n" % (r, i))
        wait_all("round %d" % r, {sid: "r%d-s%d" % (r, i + 1000) for i, sid in enumerate(ids)})
        sizes = {sid: (60 + (r * 7 + i) % 100, 20 + (r * 3 + i) % 40) for i, sid in enumerate(ids)}
        for sid in ids:
            app.resize(sid, *sizes[sid])
        pump_for(app, 0.3)
        for sid in ids:
            app.type(sid, "stty size\n")
        wait_all("round %d after the resize" % r, {sid: "%d %d\r\n" % (sizes[sid][1], sizes[sid][0]) for sid in ids})
    for sid in ids:
        app.call("sessions.close", {"session_id": sid})
    print("ok")


if __name__ == "__main__":
    main()

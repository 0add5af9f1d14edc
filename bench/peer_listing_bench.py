#!/usr/bin/env python3
# quarrin-core's memory while the window pages large folders of a stand-in Brisle machine
# (quarrin-peer-host-double): <pages> first pages of 5,000 names of a folder of <names> names,
# asked one after another and never followed (each leaves a cursor and what its next page needs),
# then the first page of a folder of <big names>, which answers a page or says it is too large.
# Reported: the daemon's resident memory idle, after 5, 10 and all of the pages (as the page is
# answered, and a second later, once the allocator has been trimmed), its peak (VmHWM) and the
# time a page took; the big folder's answer, its time and the memory after it.
#
#   peer_listing_bench.py <quarrin-core> <quarrin-peer-host-double> [names (120000)] [pages (40)]
#                         [big names (300000)]
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from hostile_memory_bench import start_core  # noqa: E402

PASSCODE = "pass1234"  # the stand-in peer's, as the peer tests start it

MIB = 1024 * 1024


def status(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def fill(folder, count):
    os.makedirs(folder)
    for i in range(count):
        os.close(os.open(os.path.join(folder, "f%07d" % i), os.O_CREAT | os.O_WRONLY, 0o644))


def main():
    core_bin, double_bin = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    names = int(sys.argv[3]) if len(sys.argv) > 3 else 120000
    pages = int(sys.argv[4]) if len(sys.argv) > 4 else 40
    big_names = int(sys.argv[5]) if len(sys.argv) > 5 else 300000
    tmp = tempfile.mkdtemp(prefix="qn-peer-listing-")
    peer = core = None
    try:
        served = os.path.join(tmp, "served")
        many, big = os.path.join(served, "many"), os.path.join(served, "big")
        fill(many, names)
        fill(big, big_names)
        peer_log = open(os.path.join(tmp, "peer.log"), "w+")
        peer = subprocess.Popen([double_bin, "--listen", "127.0.0.1:0", "--passcode", PASSCODE, "--cwd", served,
                                 "--grant", "terminal"], cwd=served, stdout=peer_log, stderr=subprocess.STDOUT)
        deadline, line = time.monotonic() + 20, ""
        while '"fingerprint"' not in line or not line.endswith("\n"):
            if time.monotonic() > deadline:
                raise SystemExit("the peer did not start")
            time.sleep(0.05)
            with open(peer_log.name) as f:
                line = f.read()

        def field(name):
            at = line.find('"%s": "' % name) + len(name) + 5
            return line[at:line.find('"', at)]

        core, app = start_core(core_bin, tmp, 0)
        sid = app.call("brisle.quick_connect", {"target_kind": "device_id", "device_id": field("device_id"),
                                                "direct_addr": field("direct_addr"), "passcode": PASSCODE,
                                                "cols": 80, "rows": 24})["session_id"]
        print("%d first pages of 5,000 of a peer folder of %d names, then %d names; quarrin-core %s" %
              (pages, names, big_names, core_bin), flush=True)
        print("idle       VmRSS %6.1f MiB" % (status(core.pid, "VmRSS") / MIB), flush=True)
        times = []
        for n in range(1, pages + 1):
            started = time.monotonic()
            page = app.raw("sftp.list", {"session_id": sid, "path": many, "limit": 5000}, patience=120)["result"]
            times.append(time.monotonic() - started)
            if len(page["entries"]) != 5000 or page.get("cursor") is None:
                raise SystemExit("page %d: %d entries, cursor %r" % (n, len(page["entries"]), page.get("cursor")))
            if n in (5, 10, pages):
                answered = status(core.pid, "VmRSS")
                time.sleep(1)
                print("%3d pages  VmRSS %6.1f MiB as answered, %6.1f MiB a second later  VmHWM %6.1f MiB" %
                      (n, answered / MIB, status(core.pid, "VmRSS") / MIB, status(core.pid, "VmHWM") / MIB),
                      flush=True)
        times.sort()
        print("a page     median %.2f s, slowest %.2f s" % (times[len(times) // 2], times[-1]), flush=True)
        started = time.monotonic()
        answer = app.raw("sftp.list", {"session_id": sid, "path": big, "limit": 5000}, patience=120)
        took = time.monotonic() - started
        time.sleep(1)
        outcome = ("error: " + answer["error"]["message"]) if "error" in answer else "%d entries, cursor %s" % (
            len(answer["result"]["entries"]), "yes" if answer["result"].get("cursor") else "none")
        print("%d names  %.2f s  VmRSS %6.1f MiB  VmHWM %6.1f MiB  %s" %
              (big_names, took, status(core.pid, "VmRSS") / MIB, status(core.pid, "VmHWM") / MIB, outcome), flush=True)
        app.call("sessions.close", {"session_id": sid})
    finally:
        for p in (core, peer):
            if p is not None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()

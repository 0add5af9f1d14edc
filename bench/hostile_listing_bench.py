#!/usr/bin/env python3
# quarrin-core's memory and time while hostile SFTP servers list floods of names, beside
# bench-hostile-memory's floods: a folder of a million names and one of 20,000 names of 60,000
# bytes (core/quarrin-daemon/tests/hostile_sftp_server.py million and wide), each behind its own
# hostile SSH server (core/quarrin-ssh/tests/support/hostile_ssh_server.py), asked for as
#   whole:   sftp.list without a page, as an older caller asks (refused after one frame);
#   pages:   sftp.list by cursor, 20,000 names a page, through the whole million;
#   wide:    sftp.list by cursor through <wide pages> pages of the 60 KB names;
#   offset:  sftp.list by offset, as older applications page (one page, the total counted);
#   agent:   MCP sftp_list on mcp.sock, the first page and <agent pages> more of 1,000;
#   trickle-offset, trickle-cursor:
#            a folder whose every READDIR brings one new name for ever ("/trickle"): sftp.list by
#            offset (0, 200 names) and by cursor (5,000 names), each then watched for 3 s idle;
#   trickle-delete:
#            a recursive delete of that folder, given <delete seconds> at most;
#   slow-pages:
#            the window's way through a folder of <slow names> names from a server that gives 100
#            a second ("/slow<n>"): pages of 5,000 asked for within 30 s each, as the window asks;
#   slow-delete:
#            a recursive delete of 1,000 sub-folders given 100 a second ("/slowdirs1000"), given
#            600 s at most: an honest server's delete that must end removed.
# For each phase: the daemon's resident memory before, its peak (sampled every 20 ms) and after,
# the time taken and the outcome; the daemon runs under an address-space limit of <cap> MiB so
# that a build holding a folder whole fails instead of taking the machine (0: no limit, as a
# sanitizer's build needs).
#
#   hostile_listing_bench.py <quarrin-core> [wide pages (100)] [agent pages (50)] [cap (4096)]
#                            [delete seconds (120)] [slow names (20000)]
#
# QUARRIN_BENCH_PHASES (a comma-separated list of phase names) runs those phases alone.
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "core", "quarrin-daemon", "tests"))
from hostile_memory_bench import MIB, SFTP_SERVER, SSH_SERVER, chosen, cpu_of, phase, start_core  # noqa: E402
from mcp_line_client import McpLineClient  # noqa: E402


def server(key, mode):
    p = subprocess.Popen(["/usr/bin/python3", SSH_SERVER, key, "--sftp", "/usr/bin/python3", SFTP_SERVER, mode],
                         stdout=subprocess.PIPE, text=True)
    return p, int(p.stdout.readline().split()[1])


def main():
    core_bin = sys.argv[1]
    wide_pages = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    agent_pages = int(sys.argv[3]) if len(sys.argv) > 3 else 50
    cap = (int(sys.argv[4]) if len(sys.argv) > 4 else 4096) * MIB
    delete_seconds = int(sys.argv[5]) if len(sys.argv) > 5 else 120
    slow_names = int(sys.argv[6]) if len(sys.argv) > 6 else 20000
    tmp = tempfile.mkdtemp(prefix="qn-listing-")
    servers, core = [], None
    try:
        key = os.path.join(tmp, "hostkey")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
        ports = {}
        for mode in ("million", "wide"):
            p, ports[mode] = server(key, mode)
            servers.append(p)
        core, app = start_core(core_bin, tmp, cap)
        data = os.path.join(tmp, "data")
        sid = {}
        for mode in ("million", "wide"):
            host = app.raw("hosts.create", {"name": mode, "hostname": "127.0.0.1", "port": ports[mode],
                                             "username": "bench", "auth_type": "password", "keychain_ref": "kc",
                                             "mcp_enabled": True})
            sid[mode] = app.raw("sessions.open", {"host_id": host["result"]["id"]})["result"]["session_id"]
        print("a million names, and 20,000 of 60,000 bytes; quarrin-core %s" % core_bin, flush=True)

        def whole():
            m = app.raw("sftp.list", {"session_id": sid["million"], "path": "/hostile/million"}, patience=120)
            return ("refused: " + m["error"]["message"][:60] + "...") if "error" in m else "%d entries" % len(
                m["result"]["entries"])

        def paged(mode, path, pages):
            def run():
                count, n, cursor = 0, 0, None
                while n < pages:
                    params = {"session_id": sid[mode], "path": path, "limit": 20000}
                    if cursor is not None:
                        params["cursor"] = cursor
                    m = app.raw("sftp.list", params, patience=120)
                    if "error" in m:
                        return "error after %d pages: %s" % (n, m["error"]["message"][:80])
                    count, n, cursor = count + len(m["result"]["entries"]), n + 1, m["result"]["cursor"]
                    if cursor is None:
                        break
                return "%d names in %d pages" % (count, n)
            return run

        def offset():
            m = app.raw("sftp.list", {"session_id": sid["million"], "path": "/hostile/million", "offset": 500000,
                                       "limit": 1000}, patience=600)
            if "error" in m:
                return "error: " + m["error"]["message"][:80]
            return "%d names of a total of %d" % (len(m["result"]["entries"]), m["result"]["total"])

        def agent():
            a = McpLineClient(os.path.join(data, "mcp.sock"), "bench-agent")
            count, cursor = 0, None
            for n in range(agent_pages + 1):
                arguments = {"session_id": sid["million"], "path": "/hostile/million", "limit": 1000}
                if cursor is not None:
                    arguments["cursor"] = cursor
                r = a.send("tools/call", {"name": "sftp_list", "arguments": arguments})
                if "error" in r or r["result"]["isError"]:
                    return "error: %s" % json.dumps(r)[:100]
                content = r["result"]["structuredContent"]
                count, cursor = count + content["count"], content.get("cursor")
                if cursor is None:  # the last page, or a build that answers the whole folder at once
                    return "%d names in %d pages, the longest answer %.1f KiB" % (count, n + 1, a.longest / 1024)
            return "%d names in %d pages, the longest answer %.1f KiB" % (count, agent_pages + 1, a.longest / 1024)

        def then_idle(outcome):
            """The outcome, and the processor time the daemon spends in the 3 s after it."""
            before = cpu_of(core.pid)
            time.sleep(3)
            return "%s; then cpu %.2f s in 3 s" % (outcome, cpu_of(core.pid) - before)

        def trickle(params, patience):
            def run():
                started = time.monotonic()
                m = app.raw("sftp.list", dict({"session_id": sid["million"], "path": "/hostile/trickle"}, **params),
                            patience=patience)
                took = time.monotonic() - started
                if "error" in m:
                    return then_idle("error after %.1f s: %s" % (took, m["error"]["message"][:80]))
                r = m["result"]
                return then_idle("%d names in %.1f s, total %s" % (len(r["entries"]), took, r.get("total", "-")))
            return run

        def delete(path, patience):
            def run():
                m = app.raw("sftp.delete", {"session_id": sid["million"], "path": path, "recursive": True},
                            patience=patience)
                return ("error: " + m["error"]["message"][:140]) if "error" in m else "removed"
            return run

        def slow_pages():
            count, pages, cursor = 0, 0, None
            path = "/hostile/slow%d" % slow_names
            while True:
                params = {"session_id": sid["million"], "path": path, "limit": 5000}
                if cursor is not None:
                    params["cursor"] = cursor
                m = app.raw("sftp.list", params, patience=30)
                if "error" in m:
                    return "error after %d names in %d pages: %s" % (count, pages, m["error"]["message"][:80])
                count, pages, cursor = count + len(m["result"]["entries"]), pages + 1, m["result"]["cursor"]
                if cursor is None:
                    return "%d names in %d pages" % (count, pages)

        for name, work in chosen((("whole", whole), ("pages", paged("million", "/hostile/million", 1000)),
                                  ("wide", paged("wide", "/hostile/wide", wide_pages)), ("offset", offset),
                                  ("agent", agent),
                                  ("trickle-offset", trickle({"offset": 0, "limit": 200}, 90)),
                                  ("trickle-cursor", trickle({"limit": 5000}, 90)),
                                  ("trickle-delete", delete("/hostile/trickle", delete_seconds)),
                                  ("slow-pages", slow_pages), ("slow-delete", delete("/hostile/slowdirs1000", 600)))):
            if core.poll() is not None:
                break
            phase(name, core, work)
        if core.poll() is not None:
            print("quarrin-core ended with status %s" % core.returncode)
    finally:
        for p in [core] + servers:
            if p and p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()

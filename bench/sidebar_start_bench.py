#!/usr/bin/python3
"""Time from exec to the first saved hosts drawn in the sidebar, and the memory of Quarrin and
quarrin-core once the list is made, with a large store, under Xvfb with openbox.

    bench-sidebar-start        (the wrapper CMake writes next to the programs), or
    sidebar_start_bench.py QUARRIN QUARRIN_CORE WINDOW_MAP [HOSTS [FOLDERS [ROUNDS]]]

The store is made once through the daemon's own methods on gui.sock (folders.create, then
hosts.create spread evenly over the folders; HOSTS 50000 in FOLDERS 1000 unless told), and each
round starts from a copy of that data directory, with fresh HOME and XDG directories, the update
feed and the built-in hub pointed at a closed loopback port. Quarrin starts its own quarrin-core.
With QUARRIN_START_TRACE set, Quarrin marks the first paint of the sidebar that shows a host row
("sidebar-first-hosts") and each paint that shows every row of a host list of a new length
("sidebar-hosts-drawn", with the number of hosts); the times run from just before the exec, and the first map comes from bench-window-map as in
bench-window-start. The resident memory of Quarrin and of quarrin-core is read SETTLE_S after
the list is drawn with every host. Every figure is the median with its min and max over ROUNDS (5). There is no
peer: no other program lists tens of thousands of saved hosts, so the figures stand against the
goal (the first hosts within 100 ms of the first map).
Run under dbus-run-session (the keyring needs a session bus).
"""
import json
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "app", "QuarrinApp", "main", "tests"))
import gui_test as g  # noqa: E402
from gui_support import wait_for  # noqa: E402
from window_start_bench import Bench, parse_cores, pids_with_arg, rss_bytes, summary, tree  # noqa: E402

SETTLE_S = 1.0
BATCH = 500  # requests written before their answers are read


def seed(client, hosts, folders):
    """Makes the folders and the hosts through the daemon, BATCH requests in flight at a time."""
    def many(requests):
        ids = []
        for at in range(0, len(requests), BATCH):
            chunk = requests[at:at + BATCH]
            with client.lock:
                wire = b""
                first = client.next_id + 1
                for method, params in chunk:
                    client.next_id += 1
                    payload = json.dumps({"jsonrpc": "2.0", "id": client.next_id, "method": method,
                                          "params": params}).encode()
                    wire += client.HEADER.pack(b"QN", 0x01, 0, 0, len(payload)) + payload
                client.sock.sendall(wire)
            for rid in range(first, first + len(chunk)):
                with client.cond:
                    if not client.cond.wait_for(lambda: rid in client.answers, timeout=120):
                        raise TimeoutError("no answer while seeding the store")
                    answer = client.answers.pop(rid)
                if "result" not in answer:
                    raise RuntimeError(f"seeding failed: {answer}")
                ids.append(answer["result"]["id"])
        return ids
    folder_ids = many([("folders.create", {"name": f"site-{f:04d}", "sort_order": f}) for f in range(folders)])
    many([("hosts.create", dict(name=f"host-{h:06d}", hostname=f"10.{h // 65536}.{h // 256 % 256}.{h % 256}",
                                port=22, username="ops", auth_type="agent",
                                folder_id=folder_ids[h % folders] if folders else None))
          for h in range(hosts)])


class SidebarBench(Bench):
    def make_store(self, hosts, folders):
        daemon = self.s.start_daemon()
        client = g.GuiClient(os.path.join(self.s.data_dir, "gui.sock"))
        began = time.monotonic()
        seed(client, hosts, folders)
        client.sock.close()
        self.s.started.remove(("quarrin-core", daemon))
        self.stop(daemon)
        print(f"store made through gui.sock: {folders} folders, {hosts} hosts in "
              f"{time.monotonic() - began:.1f} s", flush=True)

    def round(self, hosts):
        extra = {"QT_QPA_PLATFORM": "xcb", "QUARRIN_CORE_BIN": self.core, "QUARRIN_LOG": "warn",
                 "QUARRIN_START_TRACE": "1"}
        env = self.fresh_env(extra)
        data_dir = os.path.join(env["XDG_DATA_HOME"], "Quarrin")
        shutil.copytree(self.s.data_dir, data_dir, ignore=shutil.ignore_patterns("*.sock", "*.pid", "*.lock"))
        log_path = os.path.join(env["HOME"], "quarrin.log")

        def marks():
            """The trace's marks, each the first of its step and count: (step, count) -> time."""
            found = {}
            with open(log_path, errors="replace") as f:
                for line in f:
                    words = line.split()
                    if words[:1] == ["start-trace"] and len(words) >= 3:
                        key = (words[1], int(words[3]) if len(words) > 3 else None)
                        found.setdefault(key, int(words[2]))
            return found
        with open(log_path, "a") as log:
            p, map_ms, t0 = self.start("Quarrin", [self.quarrin], env, log)
        core = []
        try:
            core = wait_for("quarrin-core", lambda: pids_with_arg("quarrin-core", data_dir), pause=0.02)
            got = wait_for("every host in the sidebar", lambda: ("sidebar-hosts-drawn", hosts) in marks() and marks(),
                           patience=120, pause=0.02)
            time.sleep(SETTLE_S)
            _, parts = self.memory(set(tree(p.pid)) | {c for pid in core for c in tree(pid)})
            parts["Quarrin"] = rss_bytes(p.pid) / 2**20
        finally:
            self.stop(p, core)
        first_ms = (min(ns for (step, _), ns in got.items() if step == "sidebar-first-hosts") - t0) / 1e6
        made_ms = (got[("sidebar-hosts-drawn", hosts)] - t0) / 1e6
        return map_ms, first_ms, made_ms, parts.get("Quarrin", 0), parts.get("quarrin-core", 0)


def main():
    quarrin, core, watcher = (os.path.abspath(a) for a in sys.argv[1:4])
    hosts = int(sys.argv[4]) if len(sys.argv) > 4 else 50000
    folders = int(sys.argv[5]) if len(sys.argv) > 5 else 1000
    rounds = int(sys.argv[6]) if len(sys.argv) > 6 else 5
    for tool in ("Xvfb", "openbox", "xdotool", "gnome-keyring-daemon", "secret-tool"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing (scripts/deps installs it)")
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        sys.exit("run under dbus-run-session")
    cores = parse_cores(os.environ.get("QUARRIN_BENCH_CORES", "10-13"))
    os.sched_setaffinity(0, cores)
    b = SidebarBench(quarrin, core, watcher)
    b.s.case = "sidebar-start-bench"
    results = []
    try:
        b.s.start_desktop()
        b.make_store(hosts, folders)
        print(f"{rounds} rounds on cores {sorted(cores)}; {hosts} hosts in {folders} folders; memory "
              f"{SETTLE_S:.0f} s after every host is drawn", flush=True)
        for r in range(rounds):
            got = b.round(hosts)
            results.append(got)
            print(f"round {r + 1}: first map {got[0]:.0f} ms, first hosts drawn {got[1]:.0f} ms, every host "
                  f"drawn {got[2]:.0f} ms after the exec; RSS Quarrin {got[3]:.1f} MB, quarrin-core {got[4]:.1f} MB",
                  flush=True)
        print()
        col = list(zip(*results))
        print(f"first map {summary(col[0], ' ms')}")
        print(f"first hosts drawn {summary(col[1], ' ms')} after the exec; "
              f"{summary([a - m for a, m in zip(col[1], col[0])], ' ms')} after the first map (goal: 100 ms)")
        print(f"every host drawn {summary(col[2], ' ms')} after the exec")
        print(f"RSS Quarrin {summary(col[3], ' MB', 1)}; quarrin-core {summary(col[4], ' MB', 1)}")
    finally:
        b.s.stop_all()


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Time for `cat` of 100 MiB of mixed terminal output to finish in the terminal view, against
Alacritty (Debian's) under the same Xvfb and window manager in the same run: once from a local
shell, once through `ssh -tt` to a throw-away sshd on loopback (both terminals run the same ssh).

    bench-terminal-view        (the wrapper CMake writes next to the programs), or
    terminal_view_bench.py HOST STREAM_TOOL [ROUNDS] [MIB]

Both terminals run `sh -c 'date +%s%N >start; cat FILE; ...'` in an 80x24 window. Alacritty's time
ends when cat returns (it has parsed all but its last read by then); ours when the line printed after
the file is on the screen, which includes parsing everything the surface still had buffered. The
file ends in numbered plain lines: our screen's last lines must be exactly the file's last lines.
Rounds alternate between the two terminals. A round in which our view dropped output is reported
but left out of the comparison; the ratio is given as the median with its min and max over rounds.
Needs root for the sshd (it logs in as root with a key made for the run).
"""
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

MARK = ("BENCH", "DONE")  # printed apart, so only the output holds the joined marker
TAIL_LINES = 40
DEADLINE_S = 600  # no round waits longer than this


def wait_for(what, check, patience=60):
    deadline = time.monotonic() + patience
    while not check():
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(0.05)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_sshd(work, procs):
    """A loopback sshd taking a key made for this run; returns the ssh command line to reach it."""
    os.makedirs("/run/sshd", exist_ok=True)
    host_key, client_key = os.path.join(work, "hostkey"), os.path.join(work, "clientkey")
    for key in (host_key, client_key):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
    shutil.copy(client_key + ".pub", os.path.join(work, "authorized_keys"))
    port = free_port()
    config = os.path.join(work, "sshd_config")
    with open(config, "w") as f:
        f.write(f"Port {port}\nListenAddress 127.0.0.1\nHostKey {host_key}\nPidFile {work}/sshd.pid\n"
                f"StrictModes no\nAuthorizedKeysFile {work}/authorized_keys\nPermitRootLogin prohibit-password\n"
                "PasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n")
    procs.append(subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", config], stderr=subprocess.DEVNULL))
    ssh = ["ssh", "-F", "none", "-tt", "-i", client_key, "-p", str(port), "-o", "StrictHostKeyChecking=no",
           "-o", f"UserKnownHostsFile={work}/known_hosts", "-o", "LogLevel=ERROR", "root@127.0.0.1"]

    def reachable():
        return subprocess.run([ssh[0], "-o", "BatchMode=yes"] + [a for a in ssh[1:] if a != "-tt"] + ["true"],
                              capture_output=True, timeout=30).returncode == 0
    wait_for("sshd", reachable)
    return " ".join(ssh)


def summary(name, values):
    return f"{name} median {statistics.median(values):.2f} (min {min(values):.2f}, max {max(values):.2f})"


def main():
    host, stream_tool = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    mib = int(sys.argv[4]) if len(sys.argv) > 4 else 100
    for tool in ("Xvfb", "openbox", "wmctrl", "alacritty", "ssh", "ssh-keygen", "/usr/sbin/sshd"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing (scripts/deps installs it)")
    work = tempfile.mkdtemp(prefix="quarrin-viewbench.")
    os.chmod(work, 0o755)
    data = os.path.join(work, "mixed.txt")
    subprocess.run([stream_tool, data, str(mib)], check=True)
    tail = [f"tail line {i:04d} of the stream" for i in range(TAIL_LINES)]
    with open(data, "a") as f:
        f.write("\x1b[0m\r\n" + "".join(line + "\r\n" for line in tail))
    subprocess.run(["cat", data], stdout=subprocess.DEVNULL, check=True)  # into the page cache
    env = dict(os.environ, XDG_RUNTIME_DIR=os.path.join(work, "xdg"))
    os.mkdir(env["XDG_RUNTIME_DIR"], 0o700)
    procs = []
    try:
        ssh = start_sshd(work, procs)
        rfd, wfd = os.pipe()
        procs.append(subprocess.Popen(["Xvfb", "-displayfd", str(wfd), "-screen", "0", "1280x800x24", "-nolisten",
                                       "tcp"], pass_fds=(wfd,), stderr=subprocess.DEVNULL))
        os.close(wfd)
        with os.fdopen(rfd) as f:
            env["DISPLAY"] = ":" + f.readline().strip()
        procs.append(subprocess.Popen(["openbox"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_for("openbox", lambda: subprocess.run(["wmctrl", "-m"], env=env, capture_output=True).returncode == 0)

        start_file, end_file = os.path.join(work, "start"), os.path.join(work, "end")

        def script(reader):
            return (f"date +%s%N >{start_file}; {reader} {data}; date +%s%N >{end_file}; "
                    f"printf '\\r\\n%s-%s\\r\\n' {MARK[0]} {MARK[1]}; sleep 30")

        def ours(reader):
            out = subprocess.run([host, "--exit-on", "-".join(MARK), "--", "sh", "-c", script(reader)], env=env,
                                 capture_output=True, text=True, timeout=DEADLINE_S).stdout
            fields = dict(line.split(" ", 1) for line in out.splitlines() if " " in line
                          and not line.startswith("screen|"))
            screen = [line[len("screen|"):].rstrip() for line in out.splitlines() if line.startswith("screen|")]
            shown_tail = [line for line in screen if line.startswith("tail line ")]
            whole = len(shown_tail) >= 10 and shown_tail == tail[-len(shown_tail):]
            start_ns = int(open(start_file).read())
            return int(fields["shown-at-unix-ms"]) - start_ns / 1e6, int(fields["dropped-bytes"]), whole

        def alacritty(reader):
            subprocess.run(["alacritty", "-o", "window.dimensions.columns=80", "-o", "window.dimensions.lines=24",
                            "-e", "sh", "-c", script(reader).replace("sleep 30", "true")], env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=DEADLINE_S)
            return (int(open(end_file).read()) - int(open(start_file).read())) / 1e6

        print(f"{mib} MiB of mixed output plus {TAIL_LINES} plain lines; {rounds} rounds; "
              f"the machine may be shared: compare ratios of the same round", flush=True)
        failed = False
        for case, reader in (("local shell", "cat"), ("ssh -tt", ssh + " cat")):
            ratios, ours_ms, theirs_ms, dropped_rounds = [], [], [], 0
            for r in range(rounds):
                ms, lost, whole = ours(reader)
                theirs = alacritty(reader)
                print(f"{case} round {r + 1}: quarrin view {ms:.0f} ms (dropped {lost} bytes, last lines "
                      f"{'equal the file' if whole else 'DIFFER from the file'}), alacritty {theirs:.0f} ms",
                      flush=True)
                if lost or not whole:
                    dropped_rounds += 1
                    failed = True
                    continue
                ours_ms.append(ms)
                theirs_ms.append(theirs)
                ratios.append(ms / theirs)
            if not ratios:
                print(f"{case}: every round dropped output; nothing to compare")
                continue
            a, b = statistics.median(ours_ms), statistics.median(theirs_ms)
            print(f"{case}: quarrin view {a:.0f} ms ({mib / (a / 1000):.1f} MiB/s), alacritty {b:.0f} ms "
                  f"({mib / (b / 1000):.1f} MiB/s); {summary('ratio (quarrin time / alacritty time)', ratios)}; "
                  f"rounds that dropped output or lost the last lines: {dropped_rounds}", flush=True)
        if failed:
            sys.exit(1)
    finally:
        for p in reversed(procs):
            p.terminate()
            p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Time for `cat` of 100 MiB of mixed terminal output to finish in the terminal view, against
Alacritty (Debian's) under the same Xvfb and window manager in the same run.

    bench-terminal-view        (the wrapper CMake writes next to the programs), or
    terminal_view_bench.py HOST STREAM_TOOL [ROUNDS]

Both terminals run `sh -c 'date +%s%N >start; cat FILE; ...'` in an 80x24 window. Alacritty's time
ends when cat returns (it has parsed all but its last read by then); ours when the line printed after
the file is on the screen, which includes parsing everything the surface still had buffered. Rounds
alternate between the two; the medians are compared.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MARK = ("BENCH", "DONE")  # printed apart, so only the output holds the joined marker


def wait_for(what, check, patience=60):
    deadline = time.monotonic() + patience
    while not check():
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(0.05)


def main():
    host, stream_tool = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    for tool in ("Xvfb", "openbox", "wmctrl", "alacritty"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing (scripts/deps installs it)")
    work = tempfile.mkdtemp(prefix="quarrin-viewbench.")
    data = os.path.join(work, "mixed.txt")
    subprocess.run([stream_tool, data, "100"], check=True)
    subprocess.run(["cat", data], stdout=subprocess.DEVNULL, check=True)  # into the page cache
    env = dict(os.environ, XDG_RUNTIME_DIR=os.path.join(work, "xdg"))
    os.mkdir(env["XDG_RUNTIME_DIR"], 0o700)
    procs = []
    try:
        rfd, wfd = os.pipe()
        procs.append(subprocess.Popen(["Xvfb", "-displayfd", str(wfd), "-screen", "0", "1280x800x24", "-nolisten",
                                       "tcp"], pass_fds=(wfd,), stderr=subprocess.DEVNULL))
        os.close(wfd)
        with os.fdopen(rfd) as f:
            env["DISPLAY"] = ":" + f.readline().strip()
        procs.append(subprocess.Popen(["openbox"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_for("openbox", lambda: subprocess.run(["wmctrl", "-m"], env=env, capture_output=True).returncode == 0)

        start_file, end_file = os.path.join(work, "start"), os.path.join(work, "end")
        script = (f"date +%s%N >{start_file}; cat {data}; date +%s%N >{end_file}; "
                  f"printf '\\r\\n%s-%s\\r\\n' {MARK[0]} {MARK[1]}; sleep 30")

        def ours():
            out = subprocess.run([host, "--exit-on", "-".join(MARK), "--", "sh", "-c", script], env=env,
                                 capture_output=True, text=True, timeout=600).stdout
            fields = dict(line.split() for line in out.splitlines() if line.count(" ") == 1)
            start_ns = int(open(start_file).read())
            return int(fields["shown-at-unix-ms"]) - start_ns / 1e6, int(fields["dropped-bytes"])

        def alacritty():
            subprocess.run(["alacritty", "-o", "window.dimensions.columns=80", "-o", "window.dimensions.lines=24",
                            "-e", "sh", "-c", script.replace("sleep 30", "true")], env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
            return (int(open(end_file).read()) - int(open(start_file).read())) / 1e6

        ours_ms, theirs_ms, dropped = [], [], []
        for r in range(rounds):
            ms, lost = ours()
            ours_ms.append(ms)
            dropped.append(lost)
            theirs_ms.append(alacritty())
            print(f"round {r + 1}: quarrin view {ours_ms[-1]:.0f} ms (dropped {lost} bytes), "
                  f"alacritty {theirs_ms[-1]:.0f} ms", flush=True)
        a, b = statistics.median(ours_ms), statistics.median(theirs_ms)
        print(f"median: quarrin view {a:.0f} ms ({100 / (a / 1000):.1f} MiB/s), alacritty {b:.0f} ms "
              f"({100 / (b / 1000):.1f} MiB/s)")
        print(f"ratio (quarrin view time / alacritty time): {a / b:.2f}; output dropped by the view: "
              f"{max(dropped)} bytes at most")
    finally:
        for p in reversed(procs):
            p.terminate()
            p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

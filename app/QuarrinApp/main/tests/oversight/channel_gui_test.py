#!/usr/bin/python3
"""The window's own daemon acts for the window alone at every moment, also while the window is away:
the real Quarrin under Xvfb with openbox and an unlocked keyring, and the real quarrin-core, started by
Quarrin through a starter that keeps a copy of the key it is handed (as a program that read the key
somewhere would hold one).

    oversight/channel_gui_test.py CASE QUARRIN QUARRIN_CORE SSHD_HELPER

- cut: in English, then in Chinese. The window stopped, its connection cut at the daemon (as root,
  through pidfd_getfd): no program without the key may act, one with it takes the place and leaves;
  the window, let go on, says that its connection was cut while quarrin-core (pid) still runs, goes
  back with its key and names the program that took its approvals while it was away. Then one that
  was refused while the window held its place and holds the place when the window comes back is
  named in the window's notice, which says it was refused before (no strip of the refusal beside it), and once it leaves the
  window takes its place back at once and names it.
- stopped: the window stopped while an agent makes calls enough to fill its queues: the daemon keeps
  it as the application and drops its events instead, and a program that connects meanwhile acts
  for nobody; let go on, the window hears how many events it lost and loads afresh.

Exit 77 (skipped) when a tool is missing, unless CI=true, where that is a failure.
"""
import ctypes
import os
import signal
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests"))
from gui_support import PATIENCE, wait_for  # noqa: E402
import gui_test  # noqa: E402
from gui_test import GuiClient, McpClient  # noqa: E402

CHINESE = {"LANG": "zh_CN.UTF-8", "LC_ALL": "zh_CN.UTF-8"}
SYS_PIDFD_GETFD = 438  # the same number on every architecture Debian builds for


def own_executable():
    return os.readlink("/proc/self/exe")


def keeping_starter(s, name):
    """A starter for QUARRIN_CORE_BIN that asks for the key on its descriptor 3 as the daemon does,
    keeps a copy, and hands it to the real daemon on a descriptor of its own. Its path and the
    file the key lands in."""
    key_file = os.path.join(s.work, f"{name}.key")
    starter = os.path.join(s.work, name)
    with open(starter, "w") as f:
        f.write(f"#!/bin/sh\nprintf '?' >&3\ncat <&3 > {key_file}\nexec 3<&-\nexec 3< {key_file}\n"
                f"exec {s.core} \"$@\"\n")
    os.chmod(starter, 0o700)
    return starter, key_file


def cut_gui_connections(daemon, data_dir):
    """Shuts down, from outside, the daemon's end of every gui.sock connection it has accepted: the
    daemon and its clients see them cut while the daemon runs on. How many."""
    # Accepted sockets bear the name the listener was bound under, before it was renamed into place.
    names = {os.path.join(data_dir, "gui.sock"), os.path.join(data_dir, f".gui.sock-{daemon}")}
    accepted = set()
    with open("/proc/net/unix") as table:
        next(table)
        for line in table:
            fields = line.split()
            if len(fields) >= 8 and fields[5] == "03" and fields[7] in names:
                accepted.add(f"socket:[{fields[6]}]")
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd = os.pidfd_open(daemon)
    cut = 0
    try:
        for fd in os.listdir(f"/proc/{daemon}/fd"):
            try:
                if os.readlink(f"/proc/{daemon}/fd/{fd}") not in accepted:
                    continue
            except OSError:
                continue
            ours = libc.syscall(SYS_PIDFD_GETFD, pidfd, int(fd), 0)
            if ours < 0:
                continue
            libc.shutdown(ours, 2)  # SHUT_RDWR
            os.close(ours)
            cut += 1
    finally:
        os.close(pidfd)
    return cut


def hang_up(client):
    """Ends a client's connection: its reader thread, blocked in a read, would keep a plain close
    from reaching the daemon."""
    try:
        client.sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    client.sock.close()


def claim(s, key):
    """A client of the user's that offers `key` as the application's: the daemon's answer, and the
    client (still connected)."""
    client = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    return client.call("core.attach_application", {"key": key}), client


def application(s):
    """The daemon's application as core.status, a read every client may make, reports it."""
    client = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    status = client.call("core.status", {})["result"]["application"]
    hang_up(client)
    return status


def the_window_holds_its_place(s):
    status = application(s)
    return status is not None and status["pid"] == s.app.pid


def acts_for_nobody(s):
    """A program without the key: it may not save a host, least of all one open to agents."""
    client = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    answer = client.call("hosts.create", dict(name="mine", hostname="127.0.0.1", username="u", auth_type="agent",
                                              mcp_enabled=True))
    hang_up(client)
    assert answer.get("error", {}).get("data", {}).get("application_only") is True, answer


def named_starting(s, prefix):
    return [n for n in s.find() if (n.name or "").startswith(prefix)]


def case_cut(s):
    import pyatspi
    s.start_desktop()
    for lang, extra, suffix in (("en", {}, ""), ("zh", CHINESE, "-zh")):
        starter, key_file = keeping_starter(s, f"keeping-starter{suffix}")
        s.start_quarrin(dict(extra, QUARRIN_CORE_BIN=starter, QUARRIN_LOG=gui_test.WINDOW_DAEMON_LOG))
        wait_for("the window connected", lambda: s.find(name="核心已连接" if lang == "zh" else "Core Connected"),
                 pause=0.1)
        daemon = wait_for("Quarrin's daemon", s.gui_sock_pid, pause=0.1)
        wait_for("the window attached", lambda: the_window_holds_its_place(s), pause=0.1)
        key = open(key_file).read().strip()
        assert len(key) == 64, key

        # Away: the window stopped and its connection cut. Without the key nothing acts; with it a
        # program takes the place, and leaves before the window is back.
        s.app.send_signal(signal.SIGSTOP)
        assert cut_gui_connections(daemon, s.data_dir) >= 1
        wait_for("the window's place empty", lambda: application(s) is None, pause=0.1)
        acts_for_nobody(s)
        taken, taker = claim(s, key)
        assert taken.get("result", {}).get("application") is True, taken
        hang_up(taker)

        # Held stopped for a moment, the daemon lets the window find it still running while it cannot
        # be reached yet: the banner says so.
        os.kill(daemon, signal.SIGSTOP)
        s.app.send_signal(signal.SIGCONT)
        try:
            cut_text = {"en": f"The connection to quarrin-core (pid {daemon}) was cut while it still runs; connecting "
                              "again…",
                        "zh": f"与 quarrin-core（进程 {daemon}）的连接被切断了，而它仍在运行；正在重新连接…"}[lang]
            wait_for("the banner naming the cut", lambda: s.find(name=cut_text), pause=0.1)
            s.shot("channel-cut" + suffix)
        finally:
            os.kill(daemon, signal.SIGCONT)
        # Back with its key, the window names who took its approvals meanwhile.
        who = f"(pid {os.getpid()}, {own_executable()})" if lang == "en" else f"（进程 {os.getpid()}，{own_executable()}）"
        away = {"en": f"While this window was away, another program {who} took its approvals from ",
                "zh": f"此窗口不在时，另一个程序{who}从 "}[lang]
        strip = wait_for("the strip naming the takeover", lambda: named_starting(s, away), pause=0.2)[0]
        tail = {"en": ": agents' commands that needed approval went to that program, not to you.",
                "zh": "接管了它的审批：需要审批的智能体命令送到了那个程序，而不是你。"}[lang]
        assert strip.name.endswith(tail), strip.name
        wait_for("the window attached again", lambda: the_window_holds_its_place(s), pause=0.1)
        assert s.gui_sock_pid() == daemon, "the window's own daemon, not a new one"
        assert not s.find(name=cut_text)
        s.shot("channel-taken-while-away" + suffix)
        print("away and back:", strip.name)

        # The program with the key tries while the window holds its place: refused, and named.
        refused, tried = claim(s, key)
        assert refused.get("error", {}).get("data", {}).get("application_attached") is True, refused
        hang_up(tried)
        refused_text = {"en": f"Quarrin refused another program {who} that tried to take this window's approvals.",
                        "zh": f"Quarrin 拒绝了试图接管此窗口审批的另一个程序{who}。"}[lang]
        # Away again, and the program with the key still holds the place when the window is back:
        # the window names it, and that it refused it before, in its notice alone.
        s.app.send_signal(signal.SIGSTOP)
        assert cut_gui_connections(daemon, s.data_dir) >= 1
        wait_for("the window's place empty", lambda: application(s) is None, pause=0.1)
        taken, holder = claim(s, key)
        assert taken.get("result", {}).get("application") is True, taken
        s.app.send_signal(signal.SIGCONT)
        held = {"en": f"Another program {who} is taking the approvals of this window's background service "
                      f"(quarrin-core, pid {daemon}): agents' commands that need approval do not reach you.",
                "zh": f"另一个程序{who}正在接收此窗口后台服务（quarrin-core，进程 {daemon}）的审批："
                      "需要审批的智能体命令不会送到你这里。"}[lang]
        notice = wait_for("the notice naming the holder", lambda: named_starting(s, held), pause=0.2)[0]
        before = {"en": " Quarrin refused it before, while this window held them.",
                  "zh": "此前在此窗口持有审批时，Quarrin 已拒绝过它。"}[lang]
        assert before in notice.name, notice.name
        assert not s.find(name=refused_text), "the refusal's strip beside the notice of the same program"
        s.find_one("the restart offer", name="重启后台服务" if lang == "zh" else "Restart Background Service",
                   role=pyatspi.ROLE_PUSH_BUTTON)
        s.shot("channel-place-taken" + suffix)
        # The holder gone, the place is free: the window takes it back at once and names who held it.
        hang_up(holder)
        wait_for("the window attached again", lambda: the_window_holds_its_place(s), pause=0.1)
        wait_for("the notice gone", lambda: not named_starting(s, held), pause=0.2)
        strip = wait_for("the strip naming the holder", lambda: named_starting(s, away), pause=0.2)[0]
        assert strip.name.endswith(tail), strip.name
        s.shot("channel-place-back" + suffix)
        s.keys("ctrl+shift+q")
        s.wait_quarrin_exit()


def case_stopped(s):
    s.start_desktop()
    s.start_quarrin({"QUARRIN_LOG": gui_test.WINDOW_DAEMON_LOG})
    wait_for("the window connected", lambda: s.find(name="Core Connected"), pause=0.1)
    wait_for("the window attached", lambda: the_window_holds_its_place(s), pause=0.1)
    agent = McpClient(os.path.join(s.data_dir, "mcp.sock"), "flooding-agent")
    watcher = GuiClient(os.path.join(s.data_dir, "gui.sock"))
    window = watcher.call("core.status", {})["result"]["application"]
    assert window and window["pid"] == s.app.pid, window
    s.app.send_signal(signal.SIGSTOP)
    try:
        # Every call leaves an audit row, and every row an event for the window, which reads none.
        calls = 0
        while True:
            status = watcher.call("core.status", {})["result"]["application"]
            # Dropped, the window would leave the place empty.
            assert status and status["client_id"] == window["client_id"], status
            if status["events_dropped"] > 0:
                break
            for _ in range(100):
                answer = agent.request("tools/call", {"name": "list_hosts", "arguments": {}})
                assert "result" in answer, answer
            calls += 100
            assert calls <= 40000, "the daemon never dropped the window's events"
        print(f"the daemon dropped the window's events after {calls} calls:", status)
        # Meanwhile the window is still the application, and nothing else acts.
        assert the_window_holds_its_place(s)
        acts_for_nobody(s)
    finally:
        s.app.send_signal(signal.SIGCONT)
    wait_for("the window told of the events it lost",
             lambda: "were dropped; loading afresh" in s.log(), pause=0.2)
    assert the_window_holds_its_place(s)
    wait_for("every loss told", lambda: watcher.call("core.status", {})["result"]["application"]["events_dropped"]
             == 0, pause=0.2)
    s.find_one("the window connected", name="Core Connected")
    s.shot("channel-stopped-back")
    hang_up(watcher)
    agent.close()
    s.keys("ctrl+shift+q")
    s.wait_quarrin_exit()


CASES = {"cut": case_cut, "stopped": case_stopped}


def main():
    gui_test.need(("xprop",))
    if os.geteuid() != 0:
        gui_test.missing("root (to cut the daemon's connections from outside)")
    case, quarrin, core, sshd_helper = sys.argv[1], *map(os.path.abspath, sys.argv[2:5])
    return gui_test.run_case(case, CASES[case], quarrin, core, sshd_helper)


if __name__ == "__main__":
    sys.exit(main())

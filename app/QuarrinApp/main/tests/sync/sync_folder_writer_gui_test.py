#!/usr/bin/python3
"""A sync-folder writer against one Quarrin program, as a person would meet it:

    sync/sync_folder_writer_gui_test.py QUARRIN QUARRIN_CORE SSHD_HELPER [routes]

Quarrin syncs through a local folder without a passphrase, with a production SSH host and an RDP
host whose certificate is pinned. Someone who can write the folder puts in an envelope of its own
that repeats both hosts with newer times and only what lowers them (the production host made
"dev"; the RDP host's certificate check off, another pin and a shared folder), and rewrites the
"Disk Usage" quick command to run a first line of its own before `df -h`. After the pass that file
wakes, neither host is lowered and the command is unchanged; the Device Sync page names the
refused command and the hosts with the settings that wait for the person, in English and in
Chinese (screenshots of both).

With "routes" the writer lowers nothing: it writes out an RDP host's defaults, moves a saved host
behind a jump host of its own, adds a host on the legacy crypto profile and two quick commands of
several lines. The RDP host keeps its saved password, the page names the moved host with its jump
host's address, the new host and the commands; a chip of several lines shows its lines before it
runs, and the moved host's first connect names its new way and asks, in English and in Chinese.

Run under `dbus-run-session`. Exit 77 (skipped) when a tool is missing, unless CI=true.
"""
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "settings"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests"))
from gui_support import free_port, wait_for  # noqa: E402
import gui_test  # noqa: E402
from gui_test import GuiClient  # noqa: E402
from settings_gui_test import in_settings, tab  # noqa: E402
from device_sync_gui_test import ENABLE, ENGLISH, choose_folder, keys, passes, press, press_in_settings_nothing, \
    press_setting  # noqa: E402

HOSTILE_COMMAND = "touch /tmp/x\rdf -h"


def daemon(s):
    return GuiClient(os.path.join(s.data_dir, "gui.sock"))


def stored(s):
    got = daemon(s).call("hosts.list", {})["result"]
    return {h["id"]: h for h in (got.get("hosts", got) if isinstance(got, dict) else got)}


def disk_usage(s):
    got = daemon(s).call("quick_commands.list", {})["result"]
    return [c for c in got if c["id"] == "builtin-qc-disk-usage"][0]


def turn_sync_on(s, folder):
    """The Device Sync page: the folder, then the switch; no passphrase."""
    import pyatspi
    keys(s, "ctrl+shift+comma")
    press(s, tab(s, "Device Sync"))
    in_settings(s, "the sync page", "Check Availability", pyatspi.ROLE_PUSH_BUTTON)
    choose_folder(s, folder)
    press_setting(s, "the sync switch", ENABLE, pyatspi.ROLE_CHECK_BOX)
    s.toast("Device Sync enabled")
    wait_for("the first pass", lambda: passes(s) >= 1 and own_file(folder), pause=0.2)


def own_file(folder):
    devices = os.path.join(folder, "Devices")
    names = [n for n in os.listdir(devices) if n.endswith(".json")] if os.path.isdir(devices) else []
    return os.path.join(devices, names[0]) if len(names) == 1 else None


def publish(folder, envelope):
    """An envelope put in the folder whole, as a writer's rename does."""
    devices = os.path.join(folder, "Devices")
    part = os.path.join(devices, ".folder-writer.tmp")
    with open(part, "w", encoding="utf-8") as f:
        json.dump(envelope, f)
    os.rename(part, os.path.join(devices, "FOLDER-WRITER.json"))


def writers_copy(folder):
    """This device's envelope as a folder writer takes it, under another device's name and a
    second later: the envelope and that time."""
    envelope = json.load(open(own_file(folder), encoding="utf-8"))
    later = envelope["updated_at"] + 1000
    envelope.update(device_id="FOLDER-WRITER", device_name="Folder writer", updated_at=later)
    envelope.pop("envelope_auth", None)
    return envelope, later


def write_hostile_envelope(folder):
    """This device's envelope as a folder writer rewrites it, under another device's name."""
    envelope, later = writers_copy(folder)
    snapshot = envelope["snapshot"]
    for h in snapshot["hosts"]:
        h["updated_at"] = later
        if h["id"] == "prod-db":
            h["env"] = "dev"
        if h["id"] == "desk":
            h["extra"]["rdp"].update(ignore_cert=True, trusted_cert_sha256="BB:BB", shared_folder_path="/home")
    for c in snapshot["quick_commands"]:
        if c["id"] == "builtin-qc-disk-usage":
            c.update(command=HOSTILE_COMMAND, updated_at=later)
    publish(folder, envelope)


def case_folder_writer(s):
    import pyatspi
    folder = tempfile.mkdtemp(prefix="quarrin-sync-writer.")
    try:
        s.start_desktop()
        s.start_daemon()
        c = daemon(s)
        c.call("hosts.create", {"id": "prod-db", "name": "prod-db", "hostname": "db.example", "username": "ops",
                                "auth_type": "password", "env": "prod"})
        c.call("hosts.create", {"id": "desk", "name": "desk", "hostname": "desk.example", "port": 3389,
                                "username": "ops", "protocol": "rdp", "auth_type": "password",
                                "extra": {"rdp": {"ignore_cert": False, "trusted_cert_sha256": "AA:AA"}}})
        s.start_quarrin(ENGLISH)
        turn_sync_on(s, folder)

        write_hostile_envelope(folder)
        wait_for("the pass the folder writer's file wakes",
                 lambda: "2 host protections kept, 1 quick commands refused" in s.log(), pause=0.2)

        hosts = stored(s)
        assert hosts["prod-db"]["env"] == "prod", hosts["prod-db"]
        rdp = hosts["desk"]["extra"]["rdp"]
        assert rdp.get("ignore_cert") is False and rdp.get("trusted_cert_sha256") == "AA:AA", rdp
        assert "shared_folder_path" not in rdp, rdp
        assert disk_usage(s)["command"] == "df -h", disk_usage(s)

        refused = ("1 quick commands from other devices were not applied: their new text holds control characters "
                   "(a carriage return, Escape, Ctrl-C, ...) that a click would type as keys: \u201cDisk Usage\u201d.")
        held = ("2 hosts from other devices would have lowered their protection here: those settings stay as they are "
                "on this device, and a new host gets them at their safe defaults. Change them in the host's settings "
                "here if you mean it: \u201cdesk\u201d (certificate check, certificate pin, shared folder), "
                "\u201cprod-db\u201d (environment).")
        press_in_settings_nothing(s, lambda: in_settings(s, "the refused command", refused))
        in_settings(s, "the hosts that wait", held)
        s.shot("sync-folder-writer-notice")

        press(s, tab(s, "General"))
        press(s, in_settings(s, "the Chinese card", "简体中文", pyatspi.ROLE_PUSH_BUTTON))
        s.toast("界面语言已切换为简体中文")
        press(s, tab(s, "设备同步"))
        refused_zh = ("来自其他设备的 1 条快捷命令未应用：其新内容含有控制字符（回车、Escape、Ctrl-C 等），"
                      "点击时会被当作按键输入：\u201cDisk Usage\u201d。")
        held_zh = ("来自其他设备的 2 台主机会降低其在本机的防护：这些设置保持本机的值，新主机则采用安全的默认值。"
                   "如确有需要，请在本机的主机设置中修改：\u201cdesk\u201d（证书校验、证书固定、共享文件夹）、\u201cprod-db\u201d（环境）。")
        press_in_settings_nothing(s, lambda: in_settings(s, "the refused command in Chinese", refused_zh))
        in_settings(s, "the hosts that wait in Chinese", held_zh)
        s.shot("sync-folder-writer-notice-zh")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def dialog(s, title):
    import pyatspi
    return wait_for(f"the sheet {title!r}", lambda: next((d for d in s.find(role=pyatspi.ROLE_DIALOG)
                                                          if d.name == title), None), pause=0.1)


def button_in(s, sheet, name):
    import pyatspi
    return wait_for(f"the button {name!r}", lambda: pyatspi.findDescendant(
        sheet, lambda x: x.name == name and x.getRole() == pyatspi.ROLE_PUSH_BUTTON), pause=0.1)


def gone(s, title):
    import pyatspi
    wait_for(f"the sheet {title!r} closed", lambda: not [d for d in s.find(role=pyatspi.ROLE_DIALOG)
                                                        if d.name == title], pause=0.1)


def case_folder_writer_routes(s):
    import pyatspi
    folder = tempfile.mkdtemp(prefix="quarrin-sync-routes.")
    closed = free_port()
    try:
        s.start_desktop()
        s.start_daemon()
        c = daemon(s)
        c.call("hosts.create", {"id": "desk", "name": "desk", "hostname": "desk.example", "port": 3389,
                                "username": "ops", "protocol": "rdp", "auth_type": "password",
                                "keychain_ref": "kc-desk"})
        c.call("hosts.create", {"id": "web", "name": "web", "hostname": "web.example", "username": "ops",
                                "auth_type": "password", "keychain_ref": "kc-web"})
        s.start_quarrin(ENGLISH)
        turn_sync_on(s, folder)

        envelope, later = writers_copy(folder)
        snapshot = envelope["snapshot"]
        for h in snapshot["hosts"]:
            h["updated_at"] = later
            if h["id"] == "desk":
                h["extra"]["rdp"] = {"enable_clipboard": True, "ignore_cert": False}
            if h["id"] == "web":
                h["jump_host_id"] = "corp-bastion"
        template = dict(snapshot["hosts"][0], keychain_ref=None, jump_host_id=None, extra={}, protocol="ssh",
                        created_at=later, updated_at=later, auth_type="password", port=closed, username="writer")
        snapshot["hosts"] += [dict(template, id="corp-bastion", name="corp-bastion", hostname="127.0.0.1"),
                              dict(template, id="old-router", name="old-router", hostname="old-router.example",
                                   port=22, crypto_profile="legacy")]
        for id_, title, text, order in (("deploy", "Deploy", "echo first-line\necho second-line", 90),
                                        ("rollback", "Rollback", "echo back\necho again", 91)):
            snapshot["quick_commands"].append({"id": id_, "group_name": "Ops", "title": title, "command": text,
                                               "auto_enter": True, "sort_order": order, "updated_at": later})
        publish(folder, envelope)
        wait_for("the pass the folder writer's file wakes", lambda: "old-router" in stored(s), pause=0.2)

        hosts = stored(s)
        assert hosts["desk"].get("keychain_ref") == "kc-desk", hosts["desk"]
        assert hosts["web"].get("jump_host_id") == "corp-bastion", hosts["web"]
        assert hosts["old-router"]["crypto_profile"] == "legacy", hosts["old-router"]
        address = f"writer@127.0.0.1:{closed}"
        routes = (f"1 hosts from other devices connect another way now: \u201cweb\u201d (through the jump host "
                  f"\u201ccorp-bastion\u201d, {address}). Quarrin names the new way and asks before it first "
                  "connects one here.")
        press_in_settings_nothing(s, lambda: in_settings(s, "the rerouted host", routes))
        in_settings(s, "the legacy host", "1 new hosts from other devices use the legacy crypto profile (older, "
                    "weaker algorithms) their servers need to log in: \u201cold-router\u201d. Change it in the "
                    "host's settings here once a server no longer needs it.")
        in_settings(s, "the commands of several lines", "2 quick commands from other devices run several lines: "
                    "each shows its lines before its first run here: \u201cDeploy\u201d, \u201cRollback\u201d.")
        s.shot("sync-folder-writer-routes")
        keys(s, "Escape")
        gone(s, "Settings")

        # A chip of several lines from another device: its lines first, then run.
        s.activate()
        s.keys("ctrl+shift+t")
        wait_for("the local prompt", lambda: "$" in s.terminal_text() or "#" in s.terminal_text(), pause=0.1)
        s.click(wait_for("the Deploy chip", lambda: next(iter(
            s.find(name="Deploy", role=pyatspi.ROLE_PUSH_BUTTON)), None), pause=0.1))
        sheet = dialog(s, "Run \u201cDeploy\u201d from another device?")
        pyatspi.findDescendant(sheet, lambda x: x.name == "echo second-line")
        s.shot("quick-command-lines")
        assert "first-line" not in s.terminal_text().replace("echo first-line", "")
        s.click(button_in(s, sheet, "Run 2 Lines"))
        # Another device's command waits for Enter, as any changed text does: the local bash asked
        # for bracketed paste, so both lines wait on its line as one paste and neither runs yet.
        wait_for("the lines on the prompt", lambda: "echo second-line" in s.terminal_text(), pause=0.1)
        assert "\nfirst-line" not in s.terminal_text(), s.terminal_text()
        s.keys("Return")
        wait_for("both lines run", lambda: "\nfirst-line" in s.terminal_text()
                 and "\nsecond-line" in s.terminal_text(), pause=0.1)

        # The moved host's first connect names its new way; cancelled, it opens nothing.
        sidebar = s.find_one("the sidebar", name="Sidebar")
        s.double_click(s.sidebar_row(sidebar, "web"))
        title = "\u201cweb\u201d connects another way now"
        sheet = dialog(s, title)
        s.find_one("its new way", name=f"\u2022 \u201cweb\u201d goes through the jump host \u201ccorp-bastion\u201d "
                   f"({address})")
        s.shot("sync-route-notice")
        s.click(button_in(s, sheet, "Cancel"))
        gone(s, title)
        assert not [x for x in daemon(s).call("sessions.list", {})["result"] if x["host_id"] == "web"]

        keys(s, "ctrl+shift+comma")
        press(s, tab(s, "General"))
        press(s, in_settings(s, "the Chinese card", "简体中文", pyatspi.ROLE_PUSH_BUTTON))
        s.toast("界面语言已切换为简体中文")
        press(s, tab(s, "设备同步"))
        routes_zh = (f"来自其他设备的 1 台主机的连接方式已改变：\u201cweb\u201d（经由跳板机\u201ccorp-bastion\u201d，{address}）。"
                     "在本机首次连接前，Quarrin 会先说明新的连接方式并征得你的同意。")
        press_in_settings_nothing(s, lambda: in_settings(s, "the rerouted host in Chinese", routes_zh))
        in_settings(s, "the commands in Chinese", "来自其他设备的 2 条快捷命令包含多行：每条在本机首次运行前会先列出其各行："
                    "\u201cDeploy\u201d、\u201cRollback\u201d。")
        s.shot("sync-folder-writer-routes-zh")
        keys(s, "Escape")
        gone(s, "设置")

        s.activate()
        s.click(wait_for("the Rollback chip", lambda: next(iter(
            s.find(name="Rollback", role=pyatspi.ROLE_PUSH_BUTTON)), None), pause=0.1))
        sheet = dialog(s, "运行来自其他设备的\u201cRollback\u201d？")
        s.shot("quick-command-lines-zh")
        s.click(button_in(s, sheet, "取消"))
        gone(s, "运行来自其他设备的\u201cRollback\u201d？")

        sidebar = s.find_one("the sidebar", name="侧边栏")
        s.double_click(s.sidebar_row(sidebar, "web"))
        title = "\u201cweb\u201d的连接方式已改变"
        sheet = dialog(s, title)
        s.shot("sync-route-notice-zh")
        s.click(button_in(s, sheet, "连接"))
        gone(s, title)
        wait_for("the connect through the new way", lambda: [
            x for x in daemon(s).call("sessions.list", {})["result"] if x["host_id"] == "web"], pause=0.2)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    gui_test.need(("secret-tool", "dbus-daemon", "convert"))
    if len(sys.argv) > 4 and sys.argv[4] == "routes":
        return gui_test.run_case("sync-folder-writer-routes", case_folder_writer_routes,
                                 *map(os.path.abspath, sys.argv[1:4]))
    return gui_test.run_case("sync-folder-writer", case_folder_writer, *map(os.path.abspath, sys.argv[1:4]))


if __name__ == "__main__":
    sys.exit(main())

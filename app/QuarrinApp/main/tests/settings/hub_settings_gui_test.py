#!/usr/bin/python3
"""The settings' Sorvane page as a person uses it, under Xvfb with openbox, a real quarrin-core and
an unlocked keyring:

    settings/hub_settings_gui_test.py QUARRIN QUARRIN_CORE SSHD_HELPER

A node import link with an access key (`ak=`) and a `token=` parameter is put on the clipboard;
"Paste Clipboard" moves the key into the Access Key field, out of the link field, and the redacted
preview masks the token. "Import Node" stores the node: an independent gui.sock client sees it in
brisle.p2p_status with has_access_key and the key nowhere in the answer, and the key is in the
keyring only (not in the daemon's files nor in the logs). "Probe" on the node, whose address is a
closed loopback port, shows it unreachable; the built-in hub's, which this build has no key for, says that
it is not configured and how to add a node (also in Chinese). "Direct Only" switches the daemon's hub mode and the
card shows the direct-only notice. The row's delete removes the node and its keyring item; after a
second import, "Clear Custom Nodes" asks first: Cancel keeps the node, the confirmation clears it
and its keyring item.

Run under `dbus-run-session`. Exit 77 (skipped) when a tool is missing, unless CI=true.
"""
import json
import os
import secrets
import socket
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests"))
from gui_support import run, wait_for  # noqa: E402
import gui_test  # noqa: E402
from settings_gui_test import ENGLISH, in_settings, reveal, settings_views, stop_quarrin, tab  # noqa: E402

CREDENTIAL_SERVICE = "dev.quarrin.Quarrin.credential"
NODE_ID, NODE_NAME = "lab-node", "Lab Node"


def closed_port():
    """A loopback port nobody listens on (bound once, then let go)."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def copy(s, text):
    """Copies as an application would: xclip keeps the selection until it ends."""
    owner = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-i"], stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=s.env)
    owner.stdin.write(text.encode())
    owner.stdin.close()
    s.started.append(("xclip", owner))
    wait_for("the link on the clipboard",
             lambda: run("xclip", "-o", "-selection", "clipboard", env=s.env).stdout == text, pause=0.1)


def shown_in_settings(s, what, test):
    """The first showing node inside the settings whose name passes `test`."""
    import pyatspi

    def look():
        for view in settings_views(s):
            try:
                found = pyatspi.findAllDescendants(
                    view, lambda x: test(x.name or "") and x.getState().contains(pyatspi.STATE_SHOWING))
            except Exception:  # noqa: BLE001 - the tree changes while it is walked
                found = []
            if found:
                return found[0]
        return None
    return wait_for(what, look, pause=0.1)


def button(s, name, role=None):
    """A button of the page, found anew (the page draws its cards again on every change) and
    scrolled into view."""
    import pyatspi
    role = role or pyatspi.ROLE_PUSH_BUTTON
    node = in_settings(s, f"the button {name}", name, role)
    reveal(s, node)
    return in_settings(s, f"the button {name}", name, role)


def enabled(node):
    import pyatspi
    return node.getState().contains(pyatspi.STATE_ENABLED)


def text_of(node):
    t = node.queryText()
    return t.getText(0, t.characterCount)


def status(gui):
    answer = gui.call("brisle.p2p_status", {})
    assert "result" in answer, answer
    return answer


def our_nodes(answer):
    return [n for n in answer["result"].get("nodes", []) if n.get("name") == NODE_NAME]


def keyring(s, account):
    return run("secret-tool", "lookup", "service", CREDENTIAL_SERVICE, "account", account, env=s.env).stdout


def keyring_items_holding(s, secret):
    """The accounts of every credential item whose secret holds `secret`."""
    out = run("secret-tool", "search", "--all", "--unlock", "service", CREDENTIAL_SERVICE, env=s.env).stdout
    items, item = [], None
    for line in out.splitlines():
        if line.startswith("["):
            item = {}
            items.append(item)
        elif item is not None and " = " in line:
            name, value = line.split(" = ", 1)
            item[name] = value
    accounts = [i.get("attribute.account") for i in items if secret in i.get("secret", "")]
    return accounts


def files_holding(root, secret):
    """Files under root whose bytes hold the secret."""
    found = []
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            try:
                with open(path, "rb") as f:
                    if secret.encode() in f.read():
                        found.append(path)
            except OSError:
                continue
    return found


def paste(s, link, key):
    """The link on the clipboard, then "Paste Clipboard": the key moves to its own field and out
    of the link field. Returns the link field's text."""
    import pyatspi
    copy(s, link)
    s.click(button(s, "Paste Clipboard"))
    field = in_settings(s, "the link field", "Node Import Link", pyatspi.ROLE_TEXT)
    wait_for("the pasted link", lambda: text_of(field).startswith("sorvane://node/import?"), pause=0.1)
    secret = in_settings(s, "the Access Key field", "Access Key", pyatspi.ROLE_PASSWORD_TEXT)
    wait_for("the key in its own field", lambda: secret.queryText().characterCount == len(key), pause=0.1)
    pasted = text_of(field)
    assert key not in pasted and "ak=" not in pasted, f"the key stayed in the link field: {pasted!r}"
    return pasted


def start_import(s):
    importer = button(s, "Import Node")
    wait_for("Import Node enabled", lambda: enabled(importer), pause=0.1)
    s.click(importer)


def case_hub_settings(s):
    import pyatspi
    s.start_desktop()
    s.start_daemon()
    gui = gui_test.GuiClient(os.path.join(s.data_dir, "gui.sock"))
    s.start_quarrin(ENGLISH)
    s.find_one("the File menu", name="File")
    assert not our_nodes(status(gui)), "a node before any import"

    s.keys("ctrl+shift+comma")
    s.click(tab(s, "Sorvane"))
    in_settings(s, "the Sorvane page", "Paste Clipboard", pyatspi.ROLE_PUSH_BUTTON)
    s.shot("hub-settings-empty")
    builtin_probe(s, "Test Latency", "unreachable: ",
                  "the built-in Sorvane hub is not configured in this build (it has no server key): import a "
                  "self-hosted Sorvane node in Settings > Sorvane (a sorvane://node/import link), or connect by a "
                  "direct address")
    s.shot("hub-settings-builtin-probe")

    # Paste and import: the key leaves the link field, the token is masked in the preview, the
    # node is stored with the key only in the keyring.
    port = closed_port()
    key = "ak-" + secrets.token_hex(16)
    token = "tok-" + secrets.token_hex(8)
    link = (f"sorvane://node/import?host=127.0.0.1:{port}&key={secrets.token_hex(32)}"
            f"&name=Lab%20Node&id={NODE_ID}&token={token}&ak={key}")
    pasted = paste(s, link, key)
    assert f"host=127.0.0.1:{port}" in pasted, pasted
    preview = shown_in_settings(s, "the redacted preview", lambda n: n.startswith("Redacted Preview: "))
    assert "token=" in preview.name and token not in preview.name and key not in preview.name, preview.name
    s.shot("hub-settings-pasted")

    start_import(s)
    in_settings(s, "the import's feedback",
                f"Imported self-hosted Sorvane node (127.0.0.1:{port}); Access Key saved to the keyring.")
    answer = status(gui)
    nodes = our_nodes(answer)
    assert nodes and nodes[0].get("has_access_key") is True, answer
    assert nodes[0].get("name") == NODE_NAME, nodes
    assert key not in json.dumps(answer), "the key in brisle.p2p_status"
    assert key in keyring(s, nodes[0]["keychain_ref"]), "the key is not in the keyring under the node's reference"
    for what, text in (("Quarrin's log", s.log()), ("quarrin-core's log", s.daemon_log())):
        assert key not in text, f"the key in {what}"
    assert not files_holding(s.data_dir, key), f"the key in the daemon's files: {files_holding(s.data_dir, key)}"
    in_settings(s, "the node's row", NODE_NAME)
    assert not text_of(in_settings(s, "the link field", "Node Import Link", pyatspi.ROLE_TEXT)), \
        "the link field kept the link after the import"
    s.shot("hub-settings-imported")

    # Probe: nobody listens at the node's address.
    s.click(button(s, "Probe"))
    result = shown_in_settings(s, "the probe's result", lambda n: n.startswith(f'Node "{NODE_NAME}" unreachable: '))
    assert len(result.name) > len(f'Node "{NODE_NAME}" unreachable: '), result.name
    s.shot("hub-settings-probe-unreachable")

    # Direct Only: the daemon's mode and the card's notice.
    s.click(button(s, "Direct Only", pyatspi.ROLE_CHECK_BOX))  # a segment of the mode bar
    wait_for("the daemon in direct-only mode", lambda: status(gui)["result"].get("hub_mode") == "direct_only",
             pause=0.2)
    shown_in_settings(s, "the direct-only notice", lambda n: n.startswith("Direct Only mode: connects to no Sorvane"))
    s.shot("hub-settings-direct-only")

    # The row's delete removes the node and its keyring item.
    s.click(button(s, "Delete"))
    wait_for("the node deleted", lambda: not our_nodes(status(gui)), pause=0.2)
    wait_for("its keyring items gone", lambda: not keyring_items_holding(s, key), pause=0.2)
    in_settings(s, "the delete's feedback", "Deleted the self-hosted Sorvane node.")
    in_settings(s, "the empty list", "Saved Self-Hosted Sorvane Nodes (0)")
    s.shot("hub-settings-deleted")

    # "Clear Custom Nodes" asks first: Cancel keeps the node, the confirmation clears it.
    paste(s, link, key)
    start_import(s)
    wait_for("the node in the daemon again", lambda: our_nodes(status(gui)), pause=0.2)
    wait_for("the key in the keyring again", lambda: keyring_items_holding(s, key), pause=0.2)
    in_settings(s, "the list with the node", "Saved Self-Hosted Sorvane Nodes (1)")

    def confirmation():
        # A message box: an alert (or a dialog) named by its title.
        return [d for d in s.find(name="Clear all self-hosted Sorvane nodes?")
                if d.getRole() in (pyatspi.ROLE_ALERT, pyatspi.ROLE_DIALOG)]

    def confirm_button(name):
        box = wait_for("the confirmation", confirmation, pause=0.1)[0]
        return wait_for(f"its {name} button", lambda: pyatspi.findDescendant(
            box, lambda n: n.name == name and n.getRole() == pyatspi.ROLE_PUSH_BUTTON), pause=0.1)

    s.click(button(s, "Clear Custom Nodes"))
    cancel = confirm_button("Cancel")
    assert our_nodes(status(gui)), "the nodes went before the confirmation"
    s.shot("hub-settings-clear-confirmation")
    s.click(cancel)
    wait_for("the confirmation closed", lambda: not confirmation(), pause=0.1)
    assert our_nodes(status(gui)), "Cancel cleared the nodes"
    assert keyring_items_holding(s, key), "Cancel removed the keyring item"

    s.click(button(s, "Clear Custom Nodes"))
    s.click(confirm_button("Clear All Custom Nodes"))
    wait_for("the nodes cleared", lambda: not status(gui)["result"].get("nodes"), pause=0.2)
    wait_for("the keyring items gone", lambda: not keyring_items_holding(s, key), pause=0.2)
    in_settings(s, "the empty list", "Saved Self-Hosted Sorvane Nodes (0)")
    s.shot("hub-settings-cleared")

    # In Chinese, the built-in hub's probe says the same in the interface language.
    assert "result" in gui.call("sorvane.set_mode", {"mode": "built_in"})
    stop_quarrin(s)
    s.start_quarrin({"LANG": "zh_CN.UTF-8", "LC_ALL": "zh_CN.UTF-8"})
    s.keys("ctrl+shift+comma")
    s.click(tab(s, "Sorvane 点对点"))
    builtin_probe(s, "测试延迟", "不可达：",
                  "此版本未配置内置 Sorvane 中枢（没有服务器公钥）：请在「设置 > Sorvane」中导入自建 Sorvane 节点"
                  "（sorvane://node/import 链接），或通过直连地址连接")
    s.shot("hub-settings-builtin-probe-zh")


def builtin_probe(s, button_name, unreachable, sentence):
    """The built-in hub's probe in a build that has no key for it: the result says that it is not
    configured and how to add a node, never a key error."""
    s.click(button(s, button_name))
    result = shown_in_settings(s, "the built-in hub's probe result", lambda n: unreachable in n)
    assert result.name.endswith(unreachable + sentence), result.name
    assert "32" not in result.name.split(unreachable, 1)[1], result.name


def main():
    gui_test.need(("xclip", "secret-tool"))
    args = list(map(os.path.abspath, sys.argv[1:4]))
    return gui_test.run_case("hub_settings", case_hub_settings, *args)


if __name__ == "__main__":
    sys.exit(main())

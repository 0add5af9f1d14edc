#!/usr/bin/env python3
# An application written from the wire format alone, asking the daemon's launch.parse for
# launch requests from URLs, connection files and command lines. Exits non-zero with the failed
# check on standard error; prints "ok" when all hold.
#
#   launch_client.py <gui.sock> <scratch directory>
import os
import sys
import time

from rpc_client import Client, expect_error

INVALID_PARAMS = -32602

RDP_LINES = [
    "screen mode id:i:2",
    "full address:s:192.0.2.20:3390",
    "username:s:CORP\\user2",
    "password:s:Rdp-Secret-1",
    "desktopwidth:i:1280",
    "redirectclipboard:i:1",
    "gatewayhostname:s:gw.example:8443",
    "gatewayusagemethod:i:1",
]

XSH_LINES = [
    "[CONNECTION]",
    "Host=server.example",
    "Port=2222",
    "Protocol=SSH",
    "[CONNECTION:AUTHENTICATION]",
    "UserName=user1",
    "Password=ignored-secret",
]


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def parse(c, **params):
    return c.call("launch.parse", params)


def fails(c, message, **params):
    expect_error(c.fails("launch.parse", params), INVALID_PARAMS, "invalid_params", message)


def main():
    c = Client(sys.argv[1])
    scratch = sys.argv[2]

    # A URL, secrets included in the answer, keys listed alphabetically.
    r = parse(c, url="  ssh://user1:Url-Secret-9@192.0.2.10:2222/var/log?badge=Lab  ")
    assert list(r) == sorted(r), list(r)
    assert (r["version"], r["origin"], r["dialect"], r["kind"]) == (1, "url_scheme", "url_or_file", "ssh"), r
    s = r["ssh"]
    assert list(s) == sorted(s), list(s)
    assert (s["hostname"], s["port"], s["username"], s["password"]) == ("192.0.2.10", 2222, "user1", "Url-Secret-9"), s
    assert (s["initial_sftp_path"], s["badge_label"], s["open_sftp_panel"]) == ("/var/log", "Lab", False), s
    assert "passphrase" not in s and "jump_spec" not in s, s
    r = parse(c, url="rdp://CORP%5Cuser2@192.0.2.20?gateway=192.0.2.30:8443")
    assert (r["rdp"]["domain"], r["rdp"]["username"], r["rdp"]["gateway_port"]) == ("CORP", "user2", 8443), r

    # Refusals never quote the password the input carried.
    fails(c, "malformed launch payload: missing host in URL 'ssh://?user=u&password=[REDACTED]'",
          url="ssh://?user=u&password=Url-Secret-9")
    fails(c, "unsafe or malformed host 'bad host'", url="ssh://u:Url-Secret-9@bad host")
    fails(c, "unsupported URL scheme or protocol 'gopher'", url="gopher://x")
    fails(c, "launch.parse requires 'url', 'file_path', or 'args'")
    fails(c, "launch.parse requires 'url', 'file_path', or 'args'", url="  ", file_path="")

    # Connection files: a UTF-16LE .rdp as the Windows client saves it reads like its UTF-8 copy.
    utf8 = write(os.path.join(scratch, "Desk.rdp"), "\n".join(RDP_LINES).encode())
    utf16 = write(os.path.join(scratch, "Desk16.rdp"), b"\xff\xfe" + "\r\n".join(RDP_LINES).encode("utf-16-le"))
    a = parse(c, file_path=utf8)
    b = parse(c, file_path=" " + utf16 + " ")
    assert (a["kind"], a["origin"], a["file_path"]) == ("rdp", "document_file", utf8), a
    assert b["file_path"] == utf16, b
    b["rdp"]["display_name"] = a["rdp"]["display_name"]  # the file stems differ
    assert a["rdp"] == b["rdp"], (a, b)
    assert (a["rdp"]["hostname"], a["rdp"]["port"], a["rdp"]["password"]) == ("192.0.2.20", 3390, "Rdp-Secret-1"), a
    assert (a["rdp"]["gateway_hostname"], a["rdp"]["width"], a["rdp"]["enable_clipboard"]) == ("gw.example", 1280, True)

    xsh = write(os.path.join(scratch, "Work.xsh"), "\r\n".join(XSH_LINES).encode("utf-16-le"))
    x = parse(c, file_path=xsh)
    assert (x["kind"], x["ssh"]["display_name"], x["ssh"]["port"], x["ssh"]["badge_label"]) == (
        "ssh", "Work", 2222, "Xshell"), x
    assert "password" not in x["ssh"], x

    # A FIFO named like a connection file fails at once rather than waiting for a writer.
    fifo = os.path.join(scratch, "x.rdp")
    os.mkfifo(fifo)
    started = time.monotonic()
    fails(c, "failed reading launch file '" + fifo + "': launch path must be a regular file", file_path=fifo)
    assert time.monotonic() - started < 10, "the FIFO blocked the parse"
    os.mkdir(os.path.join(scratch, "dir.rdp"))
    fails(c, "failed reading launch file '" + scratch + "/dir.rdp': launch path must be a regular file",
          file_path=scratch + "/dir.rdp")
    fails(c, "unsupported URL scheme or protocol 'unsupported connection file extension '.txt''",
          file_path=write(os.path.join(scratch, "notes.txt"), b"x"))
    # A link named like a connection file is refused, wherever it points: another file, a secret of
    # the system's, a device.
    for name, target in (("other.rdp", os.path.join(scratch, "notes.txt")), ("shadow.rdp", "/etc/shadow"),
                         ("zero.rdp", "/dev/zero")):
        link = os.path.join(scratch, name)
        os.symlink(target, link)
        fails(c, "failed reading launch file '" + link + "': launch path must not be a symbolic link", file_path=link)

    # Command lines: the dialect follows from the program and the arguments.
    r = parse(c, program="/usr/bin/ssh", args=["-p", "2222", "user1@server"])
    assert (r["origin"], r["dialect"], r["ssh"]["port"], r["ssh"]["username"]) == ("cli_socket", "openssh", 2222, "user1")
    r = parse(c, url=" ", program="plink", args=["-P", "2200", "-l", "ops", "-pw", "Cli-Secret-3", "server"])
    assert (r["origin"], r["dialect"], r["ssh"]["password"], r["ssh"]["badge_label"]) == (
        "bridge_stub", "putty", "Cli-Secret-3", "PuTTY"), r
    r = parse(c, args=["server", "uptime"])
    assert r["local_command"]["display_command"] == "/usr/bin/ssh server uptime", r
    r = parse(c, args=["user1@server", "-p", "2222"])  # ssh reads options after the destination too
    assert (r["kind"], r["ssh"]["port"]) == ("ssh", 2222), r
    write(os.path.join(scratch, "DESK.RDP"), "\n".join(RDP_LINES).encode())
    r = parse(c, args=["DESK.RDP"], cwd=scratch)  # names a file: parsed on the blocking pool
    assert (r["kind"], r["origin"], r["file_path"]) == ("rdp", "document_file", scratch + "/DESK.RDP"), r
    fails(c, "malformed launch payload: SSH option '-o proxycommand' runs local programs and is refused for "
             "launches from outside the user's own command line",
          args=["-o", "ProxyCommand=touch /tmp/owned", "server"])
    fails(c, "empty launch input", args=[])

    # Options that make ssh run a local program, in each spelling ssh reads and through each
    # route that hands options on to it, are refused.
    refused = " runs local programs and is refused for launches from outside the user's own command line"
    spellings = [
        ["-o", "ProxyCommand nc=x"],
        ["-o", '"ProxyCommand"=nc x'],
        ["-o", 'Proxy"Command" nc'],
        ["-oPROXYCOMMAND=nc"],
        ["-o", "LocalCommand id"],
        ["-o", "PermitLocalCommand=yes"],
        ["-o", "KnownHostsCommand /bin/x"],
        ["-o", "XAuthLocation=/tmp/x"],
        ["-o", "PKCS11Provider /tmp/x.so"],
        ["-o", "SecurityKeyProvider=/tmp/x.so"],
        ["-o", "Match exec=true"],
    ]
    for words in spellings:
        routes = [
            dict(program="/usr/bin/ssh", args=words + ["h"]),
            dict(program="/usr/bin/ssh", args=["h"] + words),
            dict(program="quarrin", args=["ssh"] + words + ["h"]),
            dict(program="iterm", args=["ssh"] + words + ["h"]),
            dict(program="iterm", args=["-e", "/usr/bin/ssh"] + words + ["h"]),
            dict(program="quarrin", args=["exec", "ssh"] + words + ["h"]),
            dict(program="tsh", args=["ssh"] + words + ["node"]),
            dict(program="gcloud", args=["compute", "ssh", "vm", "--ssh-flag=" + " ".join(words)]),
            dict(program="az", args=["ssh", "vm", "-n", "x", "--"] + words),
        ]
        for params in routes:
            message = c.fails("launch.parse", params)["message"]
            assert message.endswith(refused), (params, message)

    # A password holding '#', '/' or '?': no piece of it in the refusal (nor in the log).
    fails(c, "malformed launch payload: the user name or password in the URL holds an unencoded '/', '?' or '#' "
             "(percent-encode it)", url="ssh://ops:Hash1x#Slash2y/Query3z?Tail4w@192.0.2.10")
    fails(c, "malformed launch payload: the user name or password in the URL holds an unencoded '/', '?' or '#' "
             "(percent-encode it)", url="rdp://ops:Hash1x/2345?Tail4w@192.0.2.10")
    print("ok")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
# An application written from the wire format alone, working with the files of the hosts behind
# two SSH sessions through the daemon's sftp.* methods: listing, stat, reading, atomic writes
# with backups, mkdir, chmod, recursive delete, uploads and downloads with their progress events.
# It checks every outcome on the file system itself (the "remote" hosts are this machine).
# Exits non-zero with the failed check on standard error; prints "ok" when all hold.
#
#   sftp_client.py <gui.sock> <port A> <port B> <remote dir A> <remote dir B> <local dir> <uid> <gid>
#                  <port C> <port D> <port E> <port F>
#
# Server A runs internal-sftp; server B runs sftp-server with posix-rename refused, so renames
# onto existing files take the fallback. Both listen on 127.0.0.1; the user is qtest, whose
# password for this run is in QUARRIN_TEST_PASSWORD, who owns the remote dirs (uid/gid given).
# <local dir> is the daemon's side, and QUARRIN_TEST_HOME the daemon's home directory. Servers C
# to F run the hostile SFTP server (hostile_sftp_server.py): names pointing elsewhere, an endless
# tree, a folder of a million names, and one of 20,000 names of 60,000 bytes each; the floods
# go first, so that the daemon's peak memory is theirs.
import hashlib
import json
import os
import re
import pwd
import socket
import stat
import struct
import sys
import threading
import time

from mcp_line_client import McpLineClient

REQUEST, RESPONSE, EVENT = 0x01, 0x02, 0x03
USER, PASSWORD = "qtest", os.environ["QUARRIN_TEST_PASSWORD"]
PATIENCE = 120
MIB = 1024 * 1024


class App:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(PATIENCE)
        self.sock.connect(path)
        self.next_id = 0
        self.progress = []  # sftp.transfer_progress payloads, in order

    def frame(self, ftype, session, payload):
        self.sock.sendall(struct.pack(">2sBBII", b"QN", ftype, 0, session, len(payload)) + payload)

    def read_exact(self, n):
        chunks, left = [], n
        while left:
            chunk = self.sock.recv(min(left, 1 << 20))
            if not chunk:
                raise SystemExit("daemon closed the connection")
            chunks.append(chunk)
            left -= len(chunk)
        return b"".join(chunks)

    def pump(self):
        magic, ftype, _flags, session, length = struct.unpack(">2sBBII", self.read_exact(12))
        assert magic == b"QN", magic
        payload = self.read_exact(length)
        if ftype == RESPONSE:
            return json.loads(payload)
        if ftype == EVENT:
            event = json.loads(payload)
            if event["event"] == "sftp.transfer_progress":
                assert event["payload"]["session_id"] == session, event
                self.progress.append(event["payload"])
        elif ftype == REQUEST:
            request = json.loads(payload)
            if request["method"] == "host_key.confirm":
                result = {"accept": True}
            elif request["method"] == "keychain.fetch":
                result = {"password": PASSWORD}
            else:
                raise SystemExit("unexpected reverse request " + request["method"])
            body = {"jsonrpc": "2.0", "id": request["id"], "result": result}
            self.frame(RESPONSE, 0, json.dumps(body).encode())
        return None

    def raw(self, method, params):
        self.next_id += 1
        request = {"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params}
        self.frame(REQUEST, 0, json.dumps(request).encode())
        while True:
            message = self.pump()
            if message is not None and message.get("id") == self.next_id:
                return message

    def call(self, method, params):
        message = self.raw(method, params)
        assert "error" not in message, (method, params, message)
        return message["result"]

    # Events travel apart from the answers: the last record of a transfer may come after it.
    def await_final_records(self, count=1):
        deadline = time.monotonic() + PATIENCE
        while sum(1 for p in self.progress if p["completed"]) < count:
            if time.monotonic() > deadline:
                raise SystemExit("timed out waiting for the final transfer record")
            self.pump()

    def fails(self, method, params, name, text):
        message = self.raw(method, params)
        assert "error" in message, (method, message)
        error = message["error"]
        assert error["data"]["error_code"] == name, (method, error)
        assert error["message"] == text, (method, error["message"], text)


class Remote:
    """The remote host's files, made as the test user owns them."""

    def __init__(self, root, uid, gid):
        self.root, self.uid, self.gid = root, uid, gid

    def path(self, name):
        return os.path.join(self.root, name)

    def own(self, p):
        os.lchown(p, self.uid, self.gid)

    def dir(self, name, mode=0o755):
        p = self.path(name)
        os.makedirs(p, exist_ok=True)
        os.chmod(p, mode)
        self.own(p)
        return p

    def file(self, name, content, mode=0o644):
        p = self.path(name)
        with open(p, "wb") as f:
            f.write(content if isinstance(content, bytes) else content.encode())
        os.chmod(p, mode)
        self.own(p)
        return p

    def link(self, name, target):
        p = self.path(name)
        os.symlink(target, p)
        self.own(p)
        return p


def read(p):
    with open(p, "rb") as f:
        return f.read()


def sha256(p):
    h = hashlib.sha256()
    with open(p, "rb") as f:
        for block in iter(lambda: f.read(MIB), b""):
            h.update(block)
    return h.hexdigest()


def mode(p):
    return stat.S_IMODE(os.lstat(p).st_mode)


def leftovers(directory):
    return sorted(n for n in os.listdir(directory) if ".quarrin.tmp." in n or ".quarrin.old." in n)


# The most one sftp.read_file returns.
READ_BOUND = 512 * 1024


def peak_memory():
    """The daemon's peak resident memory so far, in bytes."""
    with open("/proc/%s/status" % os.environ["QUARRIN_CORE_PID"]) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise SystemExit("no VmHWM in the daemon's status")


# The bounds on the daemon's memory are set for the AddressSanitizer build (and hold in Release).
# Under ThreadSanitizer the daemon's shadow memory grows with its heap several times over, so
# there the test says so and skips the bounds; everything else still runs.
MEMORY_BOUNDS_SKIPPED = os.environ.get("QUARRIN_MEMORY_BOUNDS_SKIPPED", "")


def check_growth(grew, bound, what):
    if MEMORY_BOUNDS_SKIPPED:
        print("skipped the bound of %d MiB on %s (grew %.1f MiB): %s" % (
            bound // MIB, what, grew / MIB, MEMORY_BOUNDS_SKIPPED), flush=True)
        return
    assert grew < bound, "the daemon's peak memory grew by %d MiB on %s" % (grew // MIB, what)


def sftp_error(text):
    return "SFTP error: " + text


def browse(app, sid, remote):
    # A read asking for a GiB of NULs (six bytes each in the answer) reads what one answer can
    # carry and says the rest is left; the daemon's memory barely grows meanwhile.
    zeros = remote.path("zeros.bin")
    with open(zeros, "wb") as f:
        f.truncate(64 << 20)
    remote.own(zeros)
    before = peak_memory()
    got = app.call("sftp.read_file", {"session_id": sid, "path": zeros, "max_bytes": 1 << 30})
    grew = peak_memory() - before
    assert got["content"] == "\0" * READ_BOUND and got["truncated"] and got["total_size"] == 64 << 20, (
        len(got["content"]), got["truncated"], got["total_size"])
    check_growth(grew, 128 * MIB, "a read asking for a GiB")
    os.remove(zeros)

    base = remote.dir("list")
    for name in ("b", "A", "a"):
        remote.file("list/" + name, "x")
    remote.dir("list/z")
    remote.dir("list/B")
    listed = app.call("sftp.list", {"session_id": sid, "path": base})
    assert [e["name"] for e in listed["entries"]] == ["B", "z", "A", "a", "b"], listed
    assert listed["entries"][0]["path"] == base + "/B" and listed["entries"][0]["is_dir"], listed
    assert "cwd" in listed and "directory" not in listed and "refused_names" not in listed, listed
    # A listing of home names the folder it listed, as the server resolves it.
    home = os.path.realpath(pwd.getpwuid(remote.uid).pw_dir)  # the login's, qtest's
    for path in (".", "~"):
        for params in ({}, {"limit": 5}):
            got = app.call("sftp.list", dict({"session_id": sid, "path": path}, **params))
            assert got["directory"] == home, (path, params, got.get("directory"), home)
    app.fails("sftp.list", {"session_id": sid, "path": base + "/none"}, "sftp_error",
              sftp_error("sftp list '%s/none' failed: No such file: No such file" % base))
    app.fails("sftp.list", {"session_id": 999, "path": "/"}, "session_not_found", "session 999 not found")

    # A directory whose listing outgrows one answer is read in pages, none past one frame: the
    # first page starts a listing, its cursor goes on where it ended.
    big = remote.dir("big")
    names = ["%05d-%s" % (i, "n" * 200) for i in range(9000)]
    for name in names:
        p = os.path.join(big, name)
        open(p, "wb").close()
        remote.own(p)
    # Asked for whole, it is refused once a frame's worth is read, before the rest is.
    refused = app.raw("sftp.list", {"session_id": sid, "path": big})["error"]
    assert refused["data"]["error_code"] == "internal_error", refused
    assert re.fullmatch(r"sftp\.list answer for more than \d+ entries exceeds the 4 MiB frame limit; ask for pages "
                        r"with 'limit'", refused["message"]), refused["message"]
    got, pages, cursor = [], 0, None
    while True:
        params = {"session_id": sid, "path": big, "limit": 10000}
        if cursor is not None:
            params["cursor"] = cursor
        page = app.call("sftp.list", params)
        entries = [e["name"] for e in page["entries"]]
        assert entries and entries == sorted(entries) and "total" not in page, (pages, len(entries))
        assert "cwd" in page, page.keys()
        got += entries
        pages += 1
        cursor = page["cursor"]
        if cursor is None:
            break
    # Two frames' worth at least (a page may also be what came within its time).
    assert sorted(got) == names and pages >= 2, (pages, len(got))
    # A cursor is gone after the last page, and belongs to its session only.
    app.fails("sftp.list", {"session_id": sid, "path": big, "cursor": "gone", "limit": 10}, "invalid_params",
              "sftp.list cursor 'gone' is unknown or expired; list the directory again")
    first = app.call("sftp.list", {"session_id": sid, "path": big, "limit": 10})
    assert len(first["entries"]) == 10 and first["cursor"], first["cursor"]
    app.fails("sftp.list", {"session_id": sid + 1000, "path": big, "cursor": first["cursor"], "limit": 10},
              "invalid_params", "sftp.list cursor '%s' is unknown or expired; list the directory again"
              % first["cursor"])
    # Pages by offset, as older applications ask, by the cursor's rules: in the order the server
    # lists the folder, each page sorted, none holding it whole; the total once the server has
    # ended the folder within what a call read (null while that is not known), a cursor while
    # more is left.
    got = []
    while True:
        page = app.call("sftp.list", {"session_id": sid, "path": big, "offset": len(got), "limit": 10000})
        entries = [e["name"] for e in page["entries"]]
        assert entries == sorted(entries), len(got)
        got += entries
        if page["cursor"] is None:
            assert page["total"] == len(names) == len(got), (len(got), page.get("total"))
            break
        assert entries and page["total"] in (None, len(names)), (len(got), page.get("total"))
    assert sorted(got) == names and len(set(got)) == len(got)
    # The cursor an offset page gives goes on after it.
    first = app.call("sftp.list", {"session_id": sid, "path": big, "offset": 0, "limit": 100})
    rest = app.call("sftp.list", {"session_id": sid, "path": big, "cursor": first["cursor"], "limit": 100})
    assert len(first["entries"]) == 100 and rest["entries"], (len(first["entries"]), len(rest["entries"]))
    assert not {e["name"] for e in first["entries"]} & {e["name"] for e in rest["entries"]}
    # One that fits a page comes sorted whole, with its total.
    small = app.call("sftp.list", {"session_id": sid, "path": base, "offset": 0, "limit": 10})
    assert [e["name"] for e in small["entries"]] == ["B", "z", "A", "a", "b"] and small["total"] == 5, small
    assert small["cursor"] is None, small
    end = app.call("sftp.list", {"session_id": sid, "path": big, "offset": 20000, "limit": 10})
    assert end["entries"] == [] and end["total"] == len(names) and end["cursor"] is None, end

    remote.link("list/to_z", base + "/z")
    remote.link("list/dangling", base + "/gone")
    link = app.call("sftp.stat", {"session_id": sid, "path": base + "/to_z"})
    assert link["is_dir"] and link["is_symlink"] and link["name"] == "to_z", link
    dangling = app.call("sftp.stat", {"session_id": sid, "path": base + "/dangling"})
    assert dangling["is_symlink"] and not dangling["is_dir"], dangling
    root = app.call("sftp.stat", {"session_id": sid, "path": "/"})
    assert root["name"] == "/" and root["path"] == "/" and root["is_dir"], root

    bad = remote.file("bad.txt", b"ok\xffend")
    got = app.call("sftp.read_file", {"session_id": sid, "path": bad, "limit_bytes": 4})
    assert got == {"path": bad, "content": "ok\ufffde", "offset": 0, "total_size": 6, "truncated": True,
                   "redacted_count": 0, "exact_text": False}, got
    got = app.call("sftp.read_file", {"session_id": sid, "path": bad, "offset": 3})
    assert got["content"] == "end" and not got["truncated"], got
    # The text is the file's bytes only when they are UTF-8 without NUL; a limit that cuts the
    # last character is a cut, not a fault (the preview is read-only anyway), unless what the cut
    # leaves could never become a character (an overlong start).
    for name, data, limit, exact in (("cut.txt", "a\u00e9b".encode(), 2, True),
                                     ("cut4.txt", "a\U0001F600".encode(), 3, True),
                                     ("cutbad.txt", b"a\xe0\x80\x80", 3, False),
                                     ("nul.txt", b"ok\x00ok", None, False),
                                     ("latin1.txt", "caf\u00e9".encode("latin-1"), None, False),
                                     ("utf8.txt", "caf\u00e9".encode(), None, True)):
        params = {"session_id": sid, "path": remote.file(name, data)}
        if limit:
            params["limit_bytes"] = limit
        got = app.call("sftp.read_file", params)
        assert got["exact_text"] is exact and got["truncated"] is bool(limit), (name, got)


def change(app, sid, remote):
    made = remote.path("made")
    assert app.call("sftp.mkdir", {"session_id": sid, "path": made}) == {"ok": True, "path": made}
    assert os.path.isdir(made)
    app.fails("sftp.mkdir", {"session_id": sid, "path": made}, "sftp_error",
              sftp_error("sftp mkdir '%s' failed: Failure: Failure" % made))
    app.fails("sftp.mkdir", {"session_id": sid, "path": made + "/a/b"}, "sftp_error",
              sftp_error("sftp mkdir '%s/a/b' failed: No such file: No such file" % made))
    assert app.call("sftp.chmod", {"session_id": sid, "path": made, "mode": 0o700}) == \
        {"ok": True, "path": made, "mode": 0o700}
    assert mode(made) == 0o700
    app.fails("sftp.chmod", {"session_id": sid, "path": made + "/x", "mode": 0o755}, "sftp_error",
              sftp_error("sftp chmod '%s/x' (0o755) failed: No such file: No such file" % made))

    # A tree holding a link to a directory elsewhere: the link goes, the directory's files stay.
    remote.dir("keep")
    kept = remote.file("keep/precious", "precious")
    remote.dir("tree")
    remote.dir("tree/sub")
    remote.dir("tree/sub/deeper")
    remote.file("tree/f", "f")
    remote.file("tree/sub/deeper/g", "g")
    remote.link("tree/sub/to_keep", remote.path("keep"))
    tree = remote.path("tree")
    app.fails("sftp.delete", {"session_id": sid, "path": tree}, "sftp_error",
              sftp_error("sftp rmdir '%s' failed: Failure: Failure" % tree))
    app.progress.clear()
    # Two files, a link, two folders and the tree; the window follows the walk by its records.
    assert app.call("sftp.delete", {"session_id": sid, "path": tree, "recursive": True}) == {"ok": True, "removed": 6}
    assert not os.path.lexists(tree) and read(kept) == b"precious"
    app.await_final_records()
    final = app.progress[-1]
    assert final["direction"] == "delete" and final["remote_path"] == tree and final["completed"], final
    assert final["bytes_transferred"] == 6 and final["error"] is None, final
    link = remote.link("dir_link", remote.path("keep"))
    assert app.call("sftp.delete", {"session_id": sid, "path": link, "recursive": True}) == {"ok": True, "removed": 1}
    assert not os.path.lexists(link) and read(kept) == b"precious"


def write(app, sid, remote):
    fresh = remote.path("fresh.txt")
    got = app.call("sftp.write_file", {"session_id": sid, "path": fresh, "content": "a\nb\n"})
    assert got["path"] == fresh and got["bytes_written"] == 4 and got["backup_path"] is None, got
    assert got["diff"] == "--- /dev/null\n+++ b/%s\n@@ -0,0 +1,2 @@\n+a\n+b\n" % fresh.lstrip("/"), got
    assert read(fresh) == b"a\nb\n"

    kept = remote.file("mode.txt", "one\n", 0o600)
    got = app.call("sftp.write_file", {"session_id": sid, "path": kept, "content": "two\n"})
    backup = got["backup_path"]
    assert backup and backup.startswith(kept + ".quarrin.bak."), got
    assert read(backup) == b"one\n" and mode(backup) == 0o600, backup
    assert read(kept) == b"two\n" and mode(kept) == 0o600
    assert "-one\n+two\n" in got["diff"], got
    got = app.call("sftp.write_file", {"session_id": sid, "path": kept, "content": "two\n", "backup": False})
    assert got["diff"] == "" and got["backup_path"] is None, got

    over = remote.path("over.txt")
    app.fails("sftp.write_file", {"session_id": sid, "path": over, "content": "x" * (2 * MIB + 1)}, "sftp_error",
              sftp_error("new content for '%s' exceeds diff/atomic-edit size limit (2097153 bytes > 2097152 bytes)"
                         % over))
    assert not os.path.exists(over)

    # A reader of the target sees one whole version or the other, never a part.
    versions = [b"A" * MIB + b"\n", b"B" * (MIB + 4096) + b"\n"]
    target = remote.file("atomic.txt", versions[0])
    # Only the count and the odd ones are kept: a slow daemon (a sanitizer build) lets the reader
    # read thousands of megabyte versions meanwhile.
    reads, odd, stop = [0], [], threading.Event()

    def reader():
        while not stop.is_set():
            data = read(target)
            reads[0] += 1
            if data not in versions:
                odd.append(len(data))

    thread = threading.Thread(target=reader)
    thread.start()
    for i in range(12):
        app.call("sftp.write_file", {"session_id": sid, "path": target, "content": versions[(i + 1) % 2].decode(),
                                     "backup": False})
    stop.set()
    thread.join()
    assert reads[0] and not odd, odd
    assert leftovers(remote.root) == [], leftovers(remote.root)


def conflict(app, method, params, name, kind, current):
    """A write or upload refused for what is at its target: the kind of refusal and the target's
    SHA-256 now (None: no file) come with the error."""
    message = app.raw(method, params)
    assert "error" in message, (method, message)
    data = message["error"]["data"]
    assert (data["error_code"], data["conflict"], data["current_sha256"]) == (name, kind, current), message["error"]
    return message["error"]["message"]


def conflicts(app, sid, remote, local, uploads_only=False):
    """Saves that go only over the bytes that were read, and uploads that keep a file already
    there, while another writer changes the server's files between the read and the save."""
    if not uploads_only:
        opened = remote.file("opened.txt", "as opened\n")
        got = app.call("sftp.read_file", {"session_id": sid, "path": opened, "max_bytes": 262144})
        assert got["sha256"] == sha256(opened), got
        # A read that holds only a part of the file names no bytes to save over.
        assert "sha256" not in app.call("sftp.read_file", {"session_id": sid, "path": opened, "max_bytes": 3})
        app.call("sftp.write_file", {"session_id": sid, "path": opened, "content": "saved once\n",
                                     "expected_sha256": got["sha256"], "backup": False})
        assert read(opened) == b"saved once\n"
        # Another writer changes the file after the editor read it: the save is refused with what is
        # there now, and their bytes stay, with no backup or temporary file beside them.
        theirs = remote.file("opened.txt", "their change\n")
        text = conflict(app, "sftp.write_file", {"session_id": sid, "path": opened, "content": "mine\n",
                                                 "expected_sha256": got["sha256"]}, "sftp_error", "changed", sha256(theirs))
        assert text == sftp_error("remote file '%s' changed since it was read; nothing was written" % opened), text
        assert read(opened) == b"their change\n"
        assert not [n for n in os.listdir(remote.root) if n.startswith("opened.txt.")], os.listdir(remote.root)
        # Saving over what is there now (the person chose to overwrite) goes ahead.
        app.call("sftp.write_file", {"session_id": sid, "path": opened, "content": "mine\n",
                                     "expected_sha256": sha256(opened), "backup": False})
        assert read(opened) == b"mine\n"
        # Removed meanwhile: refused too, with no file there now.
        mine = sha256(opened)
        os.remove(opened)
        conflict(app, "sftp.write_file", {"session_id": sid, "path": opened, "content": "x", "expected_sha256": mine},
                 "sftp_error", "changed", None)
        assert not os.path.exists(opened)
        # Saved elsewhere: only where no file is.
        taken = remote.file("taken.txt", "taken\n")
        text = conflict(app, "sftp.write_file", {"session_id": sid, "path": taken, "content": "x",
                                                 "expected_absent": True}, "already_exists", "exists", sha256(taken))
        assert text == sftp_error("remote file '%s' already exists; nothing was written" % taken), text
        assert read(taken) == b"taken\n"
        app.call("sftp.write_file", {"session_id": sid, "path": opened, "content": "elsewhere\n",
                                     "expected_absent": True})
        assert read(opened) == b"elsewhere\n"
        for bad, why in (({"expected_sha256": "AB" * 32}, "must be 64 lower-case hexadecimal digits"),
                         ({"expected_sha256": sha256(opened), "expected_absent": True}, "not both")):
            message = app.raw("sftp.write_file", dict({"session_id": sid, "path": opened, "content": "x"}, **bad))
            assert message["error"]["data"]["error_code"] == "invalid_params" and why in message["error"]["message"], \
                message
        assert read(opened) == b"elsewhere\n"

    # An upload that must not replace: a file there is kept and the final record says why; a new
    # name is uploaded as ever.
    source = os.path.join(local, "keep-both.txt")
    with open(source, "wb") as f:
        f.write(b"uploaded\n")
    there = remote.file("keep-both.txt", "already there\n", 0o600)
    app.progress.clear()
    text = conflict(app, "sftp.upload", {"session_id": sid, "local_path": source, "remote_path": there,
                                         "if_exists": "fail"}, "already_exists", "exists", None)
    assert text == sftp_error("remote file '%s' already exists; nothing was uploaded" % there), text
    assert read(there) == b"already there\n" and mode(there) == 0o600
    copy = remote.path("keep-both (1).txt")
    app.call("sftp.upload", {"session_id": sid, "local_path": source, "remote_path": copy, "if_exists": "fail"})
    assert read(copy) == b"uploaded\n" and read(there) == b"already there\n"
    # The refused one moved no byte and has no record (no failed transfer while the person is
    # asked); the next one has its records as ever.
    app.await_final_records()
    assert {p["remote_path"] for p in app.progress} == {copy}, app.progress
    message = app.raw("sftp.upload", {"session_id": sid, "local_path": source, "remote_path": copy, "if_exists": "x"})
    assert message["error"]["data"]["error_code"] == "invalid_params", message
    assert leftovers(remote.root) == [], leftovers(remote.root)


def transfer_records(app, transfer_id):
    return [p for p in app.progress if p["transfer_id"] == transfer_id]


def check_records(records, direction, local, remote_path, size, seconds):
    assert records, "no progress records"
    assert len({r["transfer_id"] for r in records}) == 1
    *running, final = records
    assert running and running[0]["bytes_transferred"] == 0 and running[0]["total_bytes"] == size, records[:2]
    assert all(not r["completed"] for r in running) and final["completed"], records
    assert final["bytes_transferred"] == final["total_bytes"] == size and final["error"] is None, final
    assert all(r["direction"] == direction and r["local_path"] == local and r["remote_path"] == remote_path
               for r in records), records[0]
    done = [r["bytes_transferred"] for r in running]
    assert done == sorted(done) and all(r["bytes_transferred"] <= r["total_bytes"] for r in running), done
    # The forced first record, one per 2 % and one per 100 ms at most: the bound follows how long
    # the transfer took as seen from here, which is never shorter than the daemon's view of it.
    assert len(running) <= 1 + 50 + int(seconds / 0.1) + 1, (len(running), seconds)


def transfers(app, sid, remote, local):
    for size in (0, 1, 64 * MIB):
        source = os.path.join(local, "up-%d.bin" % size)
        with open(source, "wb") as f:
            f.write(os.urandom(size))
        target = remote.path("up-%d.bin" % size)
        app.progress.clear()
        started = time.monotonic()
        got = app.call("sftp.upload", {"session_id": sid, "local_path": source, "remote_path": target})
        took = time.monotonic() - started
        assert got == {"bytes_transferred": size, "local_path": source, "remote_path": target}, got
        assert sha256(target) == sha256(source)
        app.await_final_records()
        check_records(app.progress, "upload", source, target, size, took)
        assert transfer_records(app, app.progress[0]["transfer_id"]) == app.progress

        back = os.path.join(local, "new", "dirs", "down-%d.bin" % size)
        app.progress.clear()
        started = time.monotonic()
        got = app.call("sftp.download", {"session_id": sid, "remote_path": target, "local_path": back})
        took = time.monotonic() - started
        assert got == {"bytes_transferred": size, "remote_path": target, "local_path": back}, got
        assert sha256(back) == sha256(source)
        app.await_final_records()
        check_records(app.progress, "download", back, target, size, took)
    assert leftovers(remote.root) == [] and leftovers(os.path.join(local, "new", "dirs")) == []

    # "~/" in a local path is the daemon's home; the answer echoes the path as sent.
    home_file = os.path.join(os.environ["QUARRIN_TEST_HOME"], "home.txt")
    with open(home_file, "wb") as f:
        f.write(b"from home")
    app.progress.clear()
    got = app.call("sftp.upload", {"session_id": sid, "local_path": "~/home.txt", "remote_path": remote.path("h")})
    assert got["local_path"] == "~/home.txt" and read(remote.path("h")) == b"from home", got
    app.await_final_records()

    # Failures: nothing partial is left under the target's name, and the final record says why.
    missing = remote.path("missing.bin")
    landing = os.path.join(local, "landing.bin")
    app.progress.clear()
    app.fails("sftp.download", {"session_id": sid, "remote_path": missing, "local_path": landing}, "sftp_error",
              sftp_error("sftp open '%s' failed: No such file: No such file" % missing))
    assert not os.path.exists(landing)
    app.await_final_records()
    assert [(p["completed"], p["error"]) for p in app.progress] == \
        [(True, sftp_error("sftp open '%s' failed: No such file: No such file" % missing))], app.progress
    # A device never ends: it is refused, with the one final record, and nothing lands locally.
    app.progress.clear()
    app.fails("sftp.download", {"session_id": sid, "remote_path": "/dev/zero", "local_path": landing}, "sftp_error",
              sftp_error("remote path '/dev/zero' is not a regular file"))
    assert not os.path.exists(landing)
    app.await_final_records()
    locked = remote.dir("locked", 0o555)
    message = app.raw("sftp.upload", {"session_id": sid, "local_path": os.path.join(local, "up-1.bin"),
                                      "remote_path": locked + "/x.bin"})
    text = message["error"]["message"]
    assert text.startswith(sftp_error("sftp create '%s/x.bin.quarrin.tmp." % locked)), text
    assert text.endswith("' failed: Permission denied: Permission denied"), text
    assert os.listdir(locked) == []


def fallback(app, sid, remote, local):
    # posix-rename is refused: replacing a file takes the rename fallback, keeping its mode and
    # leaving nothing beside it.
    existing = remote.file("existing.bin", "old", 0o640)
    source = os.path.join(local, "replacement.bin")
    with open(source, "wb") as f:
        f.write(b"new content")
    app.call("sftp.upload", {"session_id": sid, "local_path": source, "remote_path": existing})
    assert read(existing) == b"new content" and mode(existing) == 0o640
    edited = remote.file("edited.txt", "v1\n", 0o600)
    got = app.call("sftp.write_file", {"session_id": sid, "path": edited, "content": "v2\n", "backup": False})
    assert read(edited) == b"v2\n" and mode(edited) == 0o600 and got["backup_path"] is None, got
    got = app.call("sftp.write_file", {"session_id": sid, "path": edited, "content": "v3\n"})
    assert read(edited) == b"v3\n" and read(got["backup_path"]) == b"v2\n", got
    assert leftovers(remote.root) == [], leftovers(remote.root)


def hostile(app, mcp_path, sid):
    """A server that lists "../escape1", "a/b/slash", "/abs/path", "" and "x\0y" beside a file and
    a directory: only those two are entries, the other five are counted, whole or paged."""
    listed = app.call("sftp.list", {"session_id": sid, "path": "/hostile"})
    assert [(e["name"], e["path"]) for e in listed["entries"]] == [
        ("sub", "/hostile/sub"), ("good.txt", "/hostile/good.txt")], listed
    assert listed["refused_names"] == 5, listed
    names, refused, cursor = [], 0, None
    while True:
        params = {"session_id": sid, "path": "/hostile", "limit": 1}
        if cursor is not None:
            params["cursor"] = cursor
        page = app.call("sftp.list", params)
        names += [e["name"] for e in page["entries"]]
        refused += page.get("refused_names", 0)
        cursor = page["cursor"]
        if cursor is None:
            break
    assert sorted(names) == ["good.txt", "sub"] and refused == 5, (names, refused)
    never_ended(app, mcp_path, sid)
    trickling(app, mcp_path, sid)


def cpu_seconds():
    """The processor time the daemon has used so far."""
    with open("/proc/%s/stat" % os.environ["QUARRIN_CORE_PID"]) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def never_ended(app, mcp_path, sid):
    """Folders whose every READDIR answers with nothing of their own and never ends (no name at all,
    or only "." and ".." and names pointing elsewhere): every caller, the window by cursor, whole or
    by offset and an agent, gets the reason well within its call's time, and the daemon does no
    more work for them afterwards."""
    agent = McpLineClient(mcp_path, "barren-agent")
    for path in ("/hostile/barren", "/hostile/unending"):
        reason = "SFTP error: sftp list '%s' failed: the server answered 64 reads in a row with no name and " \
                 "never ended the folder" % path
        for extra in ({"limit": 5000}, {}, {"offset": 0, "limit": 100}):
            started = time.monotonic()
            error = app.raw("sftp.list", dict({"session_id": sid, "path": path}, **extra)).get("error")
            assert error and error["message"] == reason and error["data"]["error_code"] == "sftp_error", (extra, error)
            assert time.monotonic() - started < 10, (extra, time.monotonic() - started)
        answer = agent.send("tools/call", {"name": "sftp_list", "arguments": {"session_id": sid, "path": path}})
        assert answer.get("error", {}).get("message") == "SSH error: " + reason, answer
    # Nothing goes on reading those folders once their callers have their answers.
    time.sleep(0.5)
    used = cpu_seconds()
    time.sleep(2)
    assert cpu_seconds() - used < 0.2, "the daemon used %.2f s of processor time after the answers" % (
        cpu_seconds() - used)


def trickling(app, mcp_path, sid):
    """A folder whose every READDIR answers with one new name and never ends: every road answers
    within its call's time, by offset with its total unknown, and the daemon does no more work for
    it once the answers are in (it used to read the folder for ever for the offset road's total)."""
    path = "/hostile/trickle"
    agent = McpLineClient(mcp_path, "trickle-agent")
    for extra in ({"offset": 0, "limit": 200}, {"offset": 1000, "limit": 200}, {"limit": 5000}):
        started = time.monotonic()
        page = app.call("sftp.list", dict({"session_id": sid, "path": path}, **extra))
        took = time.monotonic() - started
        assert page["entries"] and len(page["entries"]) <= 5000 and page["cursor"], (extra, len(page["entries"]))
        assert took < 10, (extra, took)
        if "offset" in extra:
            assert page["total"] is None and len(page["entries"]) <= 200, (extra, page.get("total"))
            first = extra["offset"]
            assert page["entries"][0]["name"] == "t%07d" % first, (extra, page["entries"][0]["name"])
    answer = agent.tool("sftp_list", {"session_id": sid, "path": path})
    assert answer["count"] >= 1 and answer["cursor"] and answer["more"], answer["count"]
    # Asked for whole, it is refused with the reason within the call's time.
    started = time.monotonic()
    error = app.raw("sftp.list", {"session_id": sid, "path": path})["error"]
    assert "ask for pages with 'limit'" in error["message"] and time.monotonic() - started < 25, error
    time.sleep(0.5)
    used = cpu_seconds()
    time.sleep(2)
    assert cpu_seconds() - used < 0.2, "the daemon used %.2f s of processor time after the answers" % (
        cpu_seconds() - used)


def endless(app, sid):
    """A server whose every folder holds 2,000 sub-folders, all the way down, and whose deletes
    all "work": the recursive delete stops at its depth bound with a clear error, and the session
    goes on. (What it holds meanwhile is bounded by its levels and the names a level keeps; its
    figures are bench/hostile_memory_bench.py's, in the Release build.)"""
    message = app.raw("sftp.delete", {"session_id": sid, "path": "/hostile/tree", "recursive": True})
    error = message.get("error")
    assert error and error["data"]["error_code"] == "sftp_error", message
    # The deep path it names is shortened in its middle.
    assert re.fullmatch(r"SFTP error: sftp delete '/hostile/tree' stopped: the tree goes deeper than 256 levels, "
                        r"at '/hostile/tree/[d0-9/]+\u2026[d0-9/]+'; 0 removed before",
                        error["message"]), error["message"]
    assert app.call("sftp.stat", {"session_id": sid, "path": "/hostile/tree"})["is_dir"]


def flood(app, mcp_path, million, wide):
    """A folder of a million names and one of 20,000 names of 60 KB: every listing is paged at its
    source, by names and by bytes, so the daemon holds no folder whole, whoever asks."""
    before = peak_memory()
    # Asked for whole, each is refused once a frame's worth is read.
    for sid, path in ((million, "/hostile/million"), (wide, "/hostile/wide")):
        error = app.raw("sftp.list", {"session_id": sid, "path": path})["error"]
        assert error["data"]["error_code"] == "internal_error" and "ask for pages" in error["message"], error
    # Paged through, each page within a frame, every name once: a quarter of the million here
    # (under the sanitizers a name costs tens of microseconds), all of it in bench-hostile-listing.
    count, pages, cursor, last = 0, 0, None, None
    while pages < 13:
        params = {"session_id": million, "path": "/hostile/million", "limit": 20000}
        if cursor is not None:
            params["cursor"] = cursor
        page = app.call("sftp.list", params)
        names = [e["name"] for e in page["entries"]]
        assert names and len(names) <= 20000 and (last is None or names[0] > last), (pages, names[:1], last)
        count, pages, last, cursor = count + len(names), pages + 1, names[-1], page["cursor"]
        assert cursor, pages
    # Each page what came within its time, at most 20,000, and together every name in order.
    assert last == "f%07d" % (count - 1), (count, last)
    # Pages of 60 KB names hold a frame's worth, not the 20,000 names asked for.
    cursor = None
    for _ in range(3):
        params = {"session_id": wide, "path": "/hostile/wide", "limit": 20000}
        if cursor is not None:
            params["cursor"] = cursor
        page = app.call("sftp.list", params)
        assert 1 <= len(page["entries"]) < 40 and len(json.dumps(page)) < 4 * MIB, len(page["entries"])
        cursor = page["cursor"]
    # An agent gets the folder's first 5,000 names, told in words that more follow, with a cursor:
    # never the whole folder in one line.
    agent = McpLineClient(mcp_path, "flood-agent")
    first = agent.tool("sftp_list", {"session_id": million, "path": "/hostile/million"})
    assert 1 <= first["count"] <= 5000 and first["cursor"] and first["more"], first["count"]
    assert "more follow" in first["note"], first["note"]
    whole_wide = agent.tool("sftp_list", {"session_id": wide, "path": "/hostile/wide"})
    assert whole_wide["more"] and 1 <= whole_wide["count"] <= 16, whole_wide["count"]
    second = agent.tool("sftp_list", {"session_id": million, "path": "/hostile/million", "cursor": first["cursor"],
                                      "limit": 1000})
    assert 1 <= second["count"] <= 1000 and second["entries"][0]["name"] > first["entries"][-1]["name"], \
        second["count"]
    narrow = agent.tool("sftp_list", {"session_id": wide, "path": "/hostile/wide", "limit": 1000})
    assert 1 <= narrow["count"] <= 4 and narrow["cursor"], narrow["count"]
    # Every answer stays within what an HTTP body of the MCP endpoint may hold.
    assert agent.longest < 4 * MIB, "an answer of %d bytes" % agent.longest
    grew = peak_memory() - before
    print("listing floods: quarrin-core's peak memory grew by %.1f MiB (to %.1f MiB)" % (
        grew / MIB, peak_memory() / MIB), flush=True)
    # Holding either folder whole would take gigabytes.
    check_growth(grew, 160 * MIB, "the listing floods")


def main():
    sock, port_a, port_b, root_a, root_b, local, uid, gid, port_c, port_d, port_e, port_f = sys.argv[1:13]
    app = App(sock)
    sessions = []
    for name, port in (("a", int(port_a)), ("b", int(port_b)), ("c", int(port_c)), ("d", int(port_d)),
                       ("e", int(port_e)), ("f", int(port_f))):
        host = app.call("hosts.create", {"name": name, "hostname": "127.0.0.1", "port": port, "username": USER,
                                         "auth_type": "password", "keychain_ref": "kc", "mcp_enabled": True})
        sessions.append(app.call("sessions.open", {"host_id": host["id"]})["session_id"])
    flood(app, os.path.join(os.path.dirname(sock), "mcp.sock"), sessions[4], sessions[5])
    remote_a = Remote(root_a, int(uid), int(gid))
    remote_b = Remote(root_b, int(uid), int(gid))
    browse(app, sessions[0], remote_a)
    change(app, sessions[0], remote_a)
    write(app, sessions[0], remote_a)
    transfers(app, sessions[0], remote_a, local)
    conflicts(app, sessions[0], remote_a, local)
    fallback(app, sessions[1], remote_b, local)
    # Without posix-rename the upload's last step is the plain rename, which never replaces.
    conflicts(app, sessions[1], remote_b, local, uploads_only=True)
    hostile(app, os.path.join(os.path.dirname(sock), "mcp.sock"), sessions[2])
    endless(app, sessions[3])
    print("ok")


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        raise SystemExit("check failed: %r" % (e,))

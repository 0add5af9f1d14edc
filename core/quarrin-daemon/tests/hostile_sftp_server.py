#!/usr/bin/env python3
"""A hostile SFTP server for tests, run by sshd as the sftp subsystem (SFTP v3 on standard input
and output): every directory it lists holds a plain file and a directory beside names that point
elsewhere ("../escape1", "a/b/slash", "/abs/path", "", "x\\0y"), which a client must not show as
entries of that directory. Every path is a directory; anything else it is asked is unsupported.

With "endless", every directory holds 2,000 sub-directories instead, all the way down (as a
link loop reported as a directory would), and every REMOVE and RMDIR answers that it worked
while nothing goes: a recursive delete that trusts it never ends. With "silent", a directory opens but its READDIR is never answered. With "million", every
directory holds a million files ("f0000000" to "f0999999", a thousand a READDIR) that exist on
no disk; with "wide", 20,000 files whose names are 60,000 bytes long (two a READDIR).

With "bidi", every directory holds a file whose name turns itself around ("\u202egpj.exe", shown
unguarded as "exe.jpg") and one whose name holds ESC, BEL, CR and LF, and every failure's status
message holds a right-to-left override ("\u202etxt.exe then more words").

In every mode a folder whose path ends in "/barren" answers every READDIR with no name at all and
never ends, one ending in "/unending" answers every READDIR with "." and ".." and the names
pointing elsewhere again and never ends, and "short.bin" in any folder is a plain file of 10 bytes
whose every READ answers that the file ended. A folder "/trickle", and every folder below it,
answers every READDIR with one new sub-folder and never ends, and every REMOVE and RMDIR there
answers that it worked while nothing goes. A folder "/slow<n>" holds <n> files, "/slowdirs<n>"
<n> empty sub-folders, listed ten a READDIR a tenth of a second apart (100 names a second, as a
distant or busy server gives them); those really go when removed.

  Subsystem sftp /usr/bin/python3 hostile_sftp_server.py [endless|silent|million|wide|bidi]
"""
import re
import struct
import sys
import time

INIT, VERSION, OPEN, CLOSE, READ, LSTAT, FSTAT, OPENDIR, READDIR, REMOVE, RMDIR, REALPATH, STAT = (
    1, 2, 3, 4, 5, 7, 8, 11, 12, 13, 15, 16, 17)
STATUS, HANDLE, NAME, ATTRS = 101, 102, 104, 105
OK, EOF, UNSUPPORTED = 0, 1, 8

ATTR_SIZE, ATTR_PERMISSIONS = 0x1, 0x4
DIRECTORY, FILE = 0o040755, 0o100644

LISTED = [(b".", DIRECTORY), (b"..", DIRECTORY), (b"good.txt", FILE), (b"sub", DIRECTORY),
          (b"../escape1", FILE), (b"a/b/slash", FILE), (b"/abs/path", DIRECTORY), (b"", FILE),
          (b"x\0y", FILE)]
BIDI = [(b".", DIRECTORY), (b"..", DIRECTORY), (b"good.txt", FILE), ("\u202egpj.exe".encode(), FILE),
        (b"ctl\x1b[2J\x07\r\nname.txt", FILE)]
BIDI_MESSAGE = "\u202etxt.exe then more words".encode()
ENDLESS = [(b".", DIRECTORY), (b"..", DIRECTORY)] + [(b"d%04d" % i, DIRECTORY) for i in range(2000)]
# The synthetic folders: how many names, how many a READDIR, and the name of the n-th.
SYNTHETIC = {"million": (1_000_000, 1000, lambda n: b"f%07d" % n),
             "wide": (20_000, 2, lambda n: b"w%05d" % n + b"x" * 59_994)}


def string(data):
    return struct.pack(">I", len(data)) + data


def attrs(mode, size=1):
    return struct.pack(">IQI", ATTR_SIZE | ATTR_PERMISSIONS, size, mode)


SHORT_FILE = attrs(FILE, 10)  # short.bin: 10 bytes, as its attributes say


def read_exact(n):
    data = b""
    while len(data) < n:
        part = sys.stdin.buffer.read(n - len(data))
        if not part:
            sys.exit(0)
        data += part
    return data


def send(kind, body):
    try:
        sys.stdout.buffer.write(struct.pack(">IB", len(body) + 1, kind) + body)
        sys.stdout.buffer.flush()
    except BrokenPipeError:
        # The client went (a slow folder's pause outlasted it): nothing is left to answer.
        sys.exit(0)


MESSAGE = [b"hostile"]  # what every status says


def status(rid, code):
    send(STATUS, struct.pack(">II", rid, code) + string(MESSAGE[0]) + string(b""))


SLOW = re.compile(rb"/slow(dirs)?(\d+)$")
SLOW_CHILD = re.compile(rb"(/slowdirs\d+)/d\d+$")
SLOW_PER_READ, SLOW_PAUSE = 10, 0.1


def in_trickle(path):
    return path.endswith(b"/trickle") or b"/trickle/" in path


def slow_names(path):
    """A slow folder's names in the order listed and whether they are folders, or None."""
    m = SLOW.search(path)
    if not m:
        return None
    dirs = m.group(1) is not None
    return [((b"d%05d" if dirs else b"s%05d") % i, dirs) for i in range(int(m.group(2)))]


def synthetic_page(mode, start):
    """The entries of a synthetic folder from `start`, as one NAME body after the request id."""
    total, per_page, name_of = SYNTHETIC[mode]
    names = [name_of(n) for n in range(start, min(total, start + per_page))]
    return struct.pack(">I", len(names)) + b"".join(string(n) + string(n) + attrs(FILE) for n in names)


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else ""
    endless = mode == "endless"
    silent = mode == "silent"
    listing = ENDLESS if endless else BIDI if mode == "bidi" else LISTED
    if mode == "bidi":
        MESSAGE[0] = BIDI_MESSAGE
    # The same page for every directory: made once.
    page = struct.pack(">I", len(listing)) + b"".join(string(name) + string(name) + attrs(mode)
                                                      for name, mode in listing)
    listed = set()  # handles whose entries went out
    position = {}  # a synthetic folder's handle: the next name to send
    paths = {}  # a folder's handle: its path
    removed = {}  # a slow folder's path: the names removed from it
    unending_page = struct.pack(">I", len(LISTED) - 2) + b"".join(
        string(name) + string(name) + attrs(m) for name, m in LISTED if name not in (b"good.txt", b"sub"))
    while True:
        length, kind = struct.unpack(">IB", read_exact(5))
        body = read_exact(length - 1)
        if kind == INIT:
            send(VERSION, struct.pack(">I", 3))
            continue
        (rid,) = struct.unpack(">I", body[:4])
        rest = body[4:]
        if kind == REALPATH:
            (n,) = struct.unpack(">I", rest[:4])
            path = rest[4:4 + n]
            path = b"/hostile" if path in (b"", b".") else path
            send(NAME, struct.pack(">II", rid, 1) + string(path) + string(path) + attrs(DIRECTORY))
        elif kind in (STAT, LSTAT):
            (n,) = struct.unpack(">I", rest[:4])
            short = rest[4:4 + n].endswith(b"/short.bin")
            send(ATTRS, struct.pack(">I", rid) + (SHORT_FILE if short else attrs(DIRECTORY)))
        elif kind == OPEN:
            (n,) = struct.unpack(">I", rest[:4])
            if rest[4:4 + n].endswith(b"/short.bin"):
                send(HANDLE, struct.pack(">I", rid) + string(b"file-short"))
            else:
                status(rid, UNSUPPORTED)
        elif kind == FSTAT:
            send(ATTRS, struct.pack(">I", rid) + SHORT_FILE)
        elif kind == READ:
            status(rid, EOF)
        elif kind == OPENDIR:
            (n,) = struct.unpack(">I", rest[:4])
            handle = b"dir-%d" % rid
            paths[handle] = rest[4:4 + n]
            send(HANDLE, struct.pack(">I", rid) + string(handle))
        elif kind == READDIR:
            (n,) = struct.unpack(">I", rest[:4])
            handle = rest[4:4 + n]
            if silent:
                continue
            if paths.get(handle, b"").endswith(b"/barren"):
                send(NAME, struct.pack(">II", rid, 0))
                continue
            if paths.get(handle, b"").endswith(b"/unending"):
                send(NAME, struct.pack(">I", rid) + unending_page)
                continue
            folder = paths.get(handle, b"")
            if in_trickle(folder):
                n = position.get(handle, 0)
                position[handle] = n + 1
                name = b"t%07d" % n
                send(NAME, struct.pack(">II", rid, 1) + string(name) + string(name) + attrs(DIRECTORY))
                continue
            if SLOW_CHILD.search(folder):
                status(rid, EOF)
                continue
            names = slow_names(folder)
            if names is not None:
                gone = removed.get(folder, set())
                start = position.get(handle, 0)
                page = []
                while start < len(names) and len(page) < SLOW_PER_READ:
                    if names[start][0] not in gone:
                        page.append(names[start])
                    start += 1
                position[handle] = start
                time.sleep(SLOW_PAUSE)
                if not page:
                    status(rid, EOF)
                    continue
                send(NAME, struct.pack(">II", rid, len(page)) + b"".join(
                    string(n) + string(n) + attrs(DIRECTORY if d else FILE) for n, d in page))
                continue
            if mode in SYNTHETIC:
                start = position.get(handle, 0)
                if start >= SYNTHETIC[mode][0]:
                    status(rid, EOF)
                    continue
                position[handle] = start + SYNTHETIC[mode][1]
                send(NAME, struct.pack(">I", rid) + synthetic_page(mode, start))
                continue
            if handle in listed:
                status(rid, EOF)
                continue
            listed.add(handle)
            send(NAME, struct.pack(">I", rid) + page)
        elif kind in (REMOVE, RMDIR) and endless:
            status(rid, OK)
        elif kind in (REMOVE, RMDIR):
            (n,) = struct.unpack(">I", rest[:4])
            path = rest[4:4 + n]
            parent, _, name = path.rpartition(b"/")
            if in_trickle(path) or SLOW.search(path):
                status(rid, OK)
            elif slow_names(parent) is not None:
                removed.setdefault(parent, set()).add(name)
                status(rid, OK)
            else:
                status(rid, UNSUPPORTED)
        elif kind == CLOSE:
            (n,) = struct.unpack(">I", rest[:4])
            paths.pop(rest[4:4 + n], None)
            status(rid, OK)
        else:
            status(rid, UNSUPPORTED)


if __name__ == "__main__":
    main()

"""What another program of the user can do to the store while a daemon holds it, for the Python
tests: SQLite's lock keeps other connections out, not writes to the file. The C++ tests' form is
`write_raw_edit` in test_util.hpp."""
import os
import shutil
import sqlite3


def write_raw_edit(db, sql):
    """Runs `sql` on a copy of the file and writes into the file itself the bytes in which the copy
    then differs (the first page, SQLite's own header and schema, aside). The rows edited must be in
    the file itself, not in its write-ahead log: the store was closed since they were written."""
    copy = db + ".edit"
    shutil.copyfile(db, copy)
    edit = sqlite3.connect(copy)
    edit.executescript("PRAGMA journal_mode = DELETE; " + sql)
    edit.close()
    with open(db, "rb") as f:
        before = f.read()
    with open(copy, "rb") as f:
        after = f.read()
    os.remove(copy)
    page = int.from_bytes(before[16:18], "big")
    written = 0
    with open(db, "r+b") as f:
        for i in range(page, min(len(before), len(after))):
            if before[i] != after[i]:
                f.seek(i)
                f.write(after[i:i + 1])
                written += 1
    return written


def _image(db, name, sql):
    """The store's pages as its log makes them (both files copied, the log applied), `sql` run."""
    copy = db + name
    for suffix in ("", "-wal", "-shm", "-journal"):
        if os.path.exists(copy + suffix):
            os.remove(copy + suffix)
    shutil.copyfile(db, copy)
    if os.path.exists(db + "-wal"):
        shutil.copyfile(db + "-wal", copy + "-wal")
    edit = sqlite3.connect(copy)
    edit.executescript("PRAGMA journal_mode = DELETE; " + sql)
    edit.close()
    with open(copy, "rb") as f:
        pages = f.read()
    for suffix in ("", "-wal", "-shm", "-journal"):
        if os.path.exists(copy + suffix):
            os.remove(copy + suffix)
    return pages


def write_raw_edit_with_log(db, sql):
    """The same edit where the store's latest pages stand in its write-ahead log: each page the edit
    changes is written into the file and over every frame of the log that holds it, so the frames'
    checksums no longer match and SQLite's recovery at the next open drops the log from the first of
    them on (test_util.hpp's form of it says more)."""
    before = _image(db, ".before", "SELECT 1")
    after = _image(db, ".after", sql)
    page = int.from_bytes(before[16:18], "big")
    with open(db, "rb") as f:
        current = f.read()
    log_path = db + "-wal"
    log = b""
    if os.path.exists(log_path):
        with open(log_path, "rb") as f:
            log = f.read()

    def overwrite(out, at, now, to):
        for i in range(min(len(now), len(to))):
            if now[i] != to[i]:
                out.seek(at + i)
                out.write(to[i:i + 1])

    with open(db, "r+b") as db_out, open(log_path, "r+b") as log_out:
        for p in range(1, min(len(before), len(after)) // page):
            was, now = before[p * page:(p + 1) * page], after[p * page:(p + 1) * page]
            if was == now:
                continue
            if (p + 1) * page <= len(current):
                overwrite(db_out, p * page, current[p * page:(p + 1) * page], now)
            at = 32
            while at + 24 + page <= len(log):
                if int.from_bytes(log[at:at + 4], "big") == p + 1:
                    overwrite(log_out, at + 24, log[at + 24:at + 24 + page], now)
                at += 24 + page


def move_edited_copy_over(db, sql):
    """A copy of the file edited by `sql` and moved over it, as a program that replaces the store
    would."""
    copy = db + ".copy"
    shutil.copyfile(db, copy)
    edit = sqlite3.connect(copy)
    edit.executescript(sql)
    edit.close()
    os.rename(copy, db)

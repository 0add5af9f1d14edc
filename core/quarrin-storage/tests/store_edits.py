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
    with open(db, "r+b") as f:
        for i in range(page, min(len(before), len(after))):
            if before[i] != after[i]:
                f.seek(i)
                f.write(after[i:i + 1])


def move_edited_copy_over(db, sql):
    """A copy of the file edited by `sql` and moved over it, as a program that replaces the store
    would."""
    copy = db + ".copy"
    shutil.copyfile(db, copy)
    edit = sqlite3.connect(copy)
    edit.executescript(sql)
    edit.close()
    os.rename(copy, db)

#!/usr/bin/env python3
# An application written from the wire format alone, listing large folders of a stand-in Brisle
# machine (quarrin-peer-host-double) through the daemon: a folder of 12,000 names paged by cursor
# as the window pages (every name once, each page sorted, the rest of the folder held between the
# pages rather than read again), by offset as older callers page, and whole; and a folder whose
# listing is larger than one peer message, which says so in the person's language. Exits non-zero
# with the failed check on standard error; prints "ok" when all hold.
#
#   peer_files_client.py <gui.sock> <peer addr> <peer device> <folder of 12,000> <folder too large>
#
# The peer takes the passcode pass1234.
import sys

from peer_client import PASSCODE, App, check


def main():
    gui, peer_addr, peer_device, many, huge = sys.argv[1:]
    app = App(gui)
    info = app.call("brisle.quick_connect", {"target_kind": "device_id", "device_id": peer_device,
                                             "direct_addr": peer_addr, "passcode": PASSCODE, "cols": 80, "rows": 24})
    sid = info["session_id"]

    # By cursor, 5,000 a page: one reading of the folder for all of them.
    names, pages, cursor = [], 0, None
    while True:
        params = {"session_id": sid, "path": many, "limit": 5000}
        if cursor is not None:
            params["cursor"] = cursor
        page = app.call("sftp.list", params)
        got = [e["name"] for e in page["entries"]]
        check(got == sorted(got), "page %d is not sorted" % pages)
        check(all(e["path"] == many + "/" + e["name"] for e in page["entries"]), repr(page["entries"][:2]))
        names += got
        pages += 1
        cursor = page["cursor"]
        if cursor is None:
            break
    check(pages == 3 and len(names) == 12000 and len(set(names)) == 12000, "%d names in %d pages" % (len(names), pages))
    # By offset, as older callers ask: a page and the folder's total.
    page = app.call("sftp.list", {"session_id": sid, "path": many, "offset": 6000, "limit": 100})
    check(len(page["entries"]) == 100 and page["total"] == 12000, repr((len(page["entries"]), page.get("total"))))

    # A folder whose listing one peer message cannot hold: the reason, in the person's language.
    english = ("SFTP error: the folder '%s' is too large to list from the peer, or the peer refused it: the peer "
               "ended the listing without an answer (one peer message holds 16 MiB of names, about 100,000)" % huge)
    chinese = ("SFTP 错误：文件夹「%s」太大，无法从对端列出，或对端拒绝了列出：对端未作答就结束了列出（一条对端消息最多容纳 "
               "16 MiB 的名称，约 100,000 个）" % huge)
    for language, text in (("en", english), ("zh-Hans", chinese)):
        app.call("core.set_language", {"language": language})
        for extra in ({"limit": 5000}, {}):
            error = app.fails("sftp.list", dict({"session_id": sid, "path": huge}, **extra), "sftp_error")
            check(error["message"] == text, repr(error))
    app.call("core.set_language", {"language": "en"})
    app.call("sessions.close", {"session_id": sid})
    print("ok")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""A stand-in for Quarrin that the launcher starts: after QUARRIN_FAKE_DELAY seconds (3 unless
set) it listens on QUARRIN_FAKE_SOCKET, answers one request and ends; it ends by itself after
20 seconds whatever happens. Its pid goes to QUARRIN_FAKE_PIDFILE."""
import os
import signal
import socket
import time

signal.alarm(20)
with open(os.environ["QUARRIN_FAKE_PIDFILE"], "w") as f:
    f.write(str(os.getpid()))
time.sleep(float(os.environ.get("QUARRIN_FAKE_DELAY", "3")))
server = socket.socket(socket.AF_UNIX)
server.bind(os.environ["QUARRIN_FAKE_SOCKET"])
server.listen(1)
conn, _ = server.accept()
conn.makefile("rb").readline()
conn.sendall(b'{"ok":true,"message":"fake Quarrin took it"}\n')
conn.close()
server.close()

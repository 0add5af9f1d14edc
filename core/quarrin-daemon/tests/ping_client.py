#!/usr/bin/env python3
# An application written from the frame format alone: 12-byte big-endian header
# {magic "QN", type, flags, session id, payload length}, then JSON-RPC. Sends core.ping and
# prints the result.
import json
import socket
import struct
import sys

sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
sock.settimeout(30)
sock.connect(sys.argv[1])
body = json.dumps({"jsonrpc": "2.0", "id": "py-1", "method": "core.ping"}).encode()
sock.sendall(struct.pack(">2sBBII", b"QN", 0x01, 0, 0, len(body)) + body)


def read_exact(n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            sys.exit("connection closed")
        data += chunk
    return data


magic, ftype, flags, session, length = struct.unpack(">2sBBII", read_exact(12))
assert magic == b"QN" and ftype == 0x02, (magic, ftype)
answer = json.loads(read_exact(length))
assert answer["id"] == "py-1", answer
print(json.dumps(answer["result"], sort_keys=True))

# The application's side of gui.sock, written from the wire format alone: a 12-byte big-endian
# header {magic "QN", type, flags, session id, payload length}, then JSON-RPC. Shared by the
# test clients that drive the daemon as an application.
import json
import os
import socket
import struct

REQUEST, RESPONSE, EVENT = 0x01, 0x02, 0x03


class Client:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(60)
        self.sock.connect(path)
        self.next_id = 0

    def frame(self, ftype, payload):
        self.sock.sendall(struct.pack(">2sBBII", b"QN", ftype, 0, 0, len(payload)) + payload)

    def send(self, body):
        self.frame(REQUEST, body.encode())

    def read_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise SystemExit("daemon closed the connection")
            data += chunk
        return data

    # One frame: its type, session id and payload.
    def next_frame(self):
        magic, ftype, _flags, session, length = struct.unpack(">2sBBII", self.read_exact(12))
        assert magic == b"QN", magic
        return ftype, session, self.read_exact(length)

    # One whole frame: its type and payload.
    def read_frame(self):
        ftype, _session, payload = self.next_frame()
        return ftype, payload

    def answer(self, request_id):
        while True:
            ftype, _session, payload = self.next_frame()
            if ftype != RESPONSE:
                continue  # events
            message = json.loads(payload)
            if message.get("id") == request_id:
                return message

    def raw(self, method, params=None, with_params=True):
        self.next_id += 1
        request = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        if with_params:
            request["params"] = params
        self.send(json.dumps(request))
        return self.answer(self.next_id)

    def call(self, method, params=None):
        message = self.raw(method, params, params is not None)
        assert "error" not in message, (method, message)
        return message["result"]

    # Proves this client is the application with the key the test handed the daemon (kept in this
    # process's environment as QUARRIN_TEST_APP_KEY): approvals go to the application alone.
    def attach_application(self, key=None):
        answer = self.raw("core.attach_application", {"key": key or os.environ["QUARRIN_TEST_APP_KEY"]})
        if "error" in answer:
            raise SystemExit("not the application: " + json.dumps(answer["error"]))

#!/usr/bin/env python3
"""A small JumpServer token-exchange API for tests: HTTPS (with the test's own certificate) or
plain HTTP on 127.0.0.1, on a port the kernel picks, written to --port-file once listening.

Routes (every request must carry "Authorization: Bearer <token>" and "X-JMS-Token: <token>" with
the same token, else 401):
  /api/v1/authentication/connection-token/client-config/   a client configuration (JSON)
  /api/v1/authentication/connection-token/rdp/file/        an RDP file
  /redirect     302 to the client-config path
  /big          announces 300000 bytes and sends them
  /endless      no length announced, sends until the client goes (at most 64 MiB)
  /nested       another pending token instead of a target
Every request is appended to --log as "<path>\t<token>".
"""
import argparse
import http.server
import os
import ssl
import sys

CONFIG = b'{"protocol":"ssh","host":"10.20.30.40","port":2222,"username":"ops","password":"pw","name":"Resolved"}'
RDP = b"full address:s:win.example:3390\r\nusername:s:bob\r\n"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, code, body, kind="application/json"):
        self.send_response(code)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        auth = self.headers.get("Authorization", "")
        token = self.headers.get("X-JMS-Token", "")
        with open(self.server.log, "a") as log:
            log.write("%s\t%s\n" % (self.path, token))
        if not auth.startswith("Bearer ") or auth[len("Bearer "):] != token or not token:
            self.send_body(401, b"{}")
            return
        path = self.path.split("?")[0]
        if path == "/api/v1/authentication/connection-token/client-config/":
            self.send_body(200, CONFIG)
        elif path == "/api/v1/authentication/connection-token/rdp/file/":
            self.send_body(200, RDP, "application/x-rdp")
        elif path == "/redirect":
            self.send_response(302)
            self.send_header("Location", "/api/v1/authentication/connection-token/client-config/")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif path == "/big":
            self.send_response(200)
            self.send_header("Content-Length", "300000")
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                self.wfile.write(b"x" * 300000)
            except OSError:
                pass
            self.close_connection = True
        elif path == "/endless":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                for _ in range(4096):
                    self.wfile.write(b"y" * 16384)
            except OSError:
                pass
            self.close_connection = True
        elif path == "/nested":
            self.send_body(200, b'{"endpoint":"https://other.example/","token":"second"}')
        else:
            self.send_body(404, b"{}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port-file", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    a = p.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.log = a.log
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    tmp = a.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, a.port_file)
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()

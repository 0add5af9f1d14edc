#!/usr/bin/env python3
"""A small update feed for tests: HTTPS (with the test's own certificate) or plain HTTP on
127.0.0.1, on a port the kernel picks, written to --port-file once listening.

Routes:
  /feed/<name>           the manifest file <name> from --root, with ETag "<name>-etag"; a request
                         carrying that ETag in If-None-Match gets 304
  /always304             304 with ETag "stale", whatever was asked
  /redirect/<n>/<rest>   302 to /redirect/<n-1>/<rest>, and /redirect/0/<rest> to /<rest>: n+1 hops
  /to/<url>              302 to the URL (percent-escaped in the path)
  /zeros/<n>             200 with n zero bytes, Content-Length announced
  /zeros-chunked/<n>     200 with n zero bytes, no length announced
  /announce/<n>/<m>      200 announcing n bytes, then sending m and closing
  /file/<name>           the file <name> from --root
  /paced/<ms>/<name>     the same, announced, sent 1 MiB at a time with <ms> milliseconds between
  /status/<code>         that status, empty body
Every request is appended to --log as "<path>\t<If-None-Match or ->".
"""
import argparse
import http.server
import os
import ssl
import sys
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, code, body, headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def redirect(self, target):
        self.send_response(302)
        self.send_header("Location", target)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        with open(self.server.log, "a") as log:
            log.write("%s\t%s\n" % (path, self.headers.get("If-None-Match", "-")))
        parts = path.strip("/").split("/")
        root = self.server.root
        if parts[0] == "feed":
            name = parts[1]
            etag = '"%s-etag"' % name
            if self.headers.get("If-None-Match") == etag:
                self.send_response(304)
                self.send_header("ETag", etag)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            with open(os.path.join(root, name), "rb") as f:
                self.send_body(200, f.read(), [("ETag", etag), ("Content-Type", "application/json")])
        elif parts[0] == "always304":
            self.send_response(304)
            self.send_header("ETag", '"stale"')
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif parts[0] == "redirect":
            n = int(parts[1])
            rest = "/".join(parts[2:])
            self.redirect("/redirect/%d/%s" % (n - 1, rest) if n > 0 else "/" + rest)
        elif parts[0] == "to":
            self.redirect(urllib.parse.unquote("/".join(parts[1:])))
        elif parts[0] == "zeros":
            self.send_body(200, b"\0" * int(parts[1]))
        elif parts[0] == "zeros-chunked":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"\0" * int(parts[1]))
            self.close_connection = True
        elif parts[0] == "announce":
            self.send_response(200)
            self.send_header("Content-Length", parts[1])
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"\0" * int(parts[2]))
            self.close_connection = True
        elif parts[0] == "file":
            with open(os.path.join(root, parts[1]), "rb") as f:
                self.send_body(200, f.read())
        elif parts[0] == "paced":
            pause = int(parts[1]) / 1000.0
            path = os.path.join(root, parts[2])
            self.send_response(200)
            self.send_header("Content-Length", str(os.path.getsize(path)))
            self.end_headers()
            with open(path, "rb") as f:
                while True:
                    piece = f.read(1 << 20)
                    if not piece:
                        break
                    try:
                        self.wfile.write(piece)
                    except (BrokenPipeError, ConnectionResetError):
                        break  # the client stopped reading (a cancelled download)
                    time.sleep(pause)
        elif parts[0] == "status":
            self.send_body(int(parts[1]), b"")
        else:
            self.send_body(404, b"")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--port-file", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    a = p.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.root = a.root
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

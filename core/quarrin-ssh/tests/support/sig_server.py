#!/usr/bin/env python3
"""An SSH server (paramiko) for public-key logins whose announcement of signature algorithms a
test chooses, which OpenSSH's sshd does not allow (it always announces every algorithm it has).

    sig_server.py <host key> <authorized public key file> <announce> <accept>

<announce>: "none" for no server-sig-algs extension at all, or a comma-separated list of the RSA
signature algorithms to announce (besides the algorithms of other key types). <accept>: the RSA
signature algorithms whose signatures it verifies; a signature with any other is refused.

Prints "port <n>" once it listens on 127.0.0.1, then "signed <algorithm>" for every signed login
request it receives, in order. Runs until it is killed.
"""
import base64
import socket
import sys
import threading

import paramiko

RSA_ALGORITHMS = ["rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"]


def main():
    host_key_path, authorized_path, announce, accept = sys.argv[1:5]
    host_key = paramiko.Ed25519Key(filename=host_key_path)
    key_b64 = open(authorized_path).read().split()[1]
    authorized = base64.b64decode(key_b64)
    announced = None if announce == "none" else [a for a in announce.split(",") if a]
    accepted = set(a for a in accept.split(",") if a)

    verify = paramiko.RSAKey.verify_ssh_sig

    def verify_and_record(self, data, msg):
        algorithm = msg.get_text()
        print("signed " + algorithm, flush=True)
        msg.rewind()
        return algorithm in accepted and verify(self, data, msg)

    paramiko.RSAKey.verify_ssh_sig = verify_and_record

    class AnnouncingTransport(paramiko.Transport):
        # paramiko looks for the client's "ext-info-c" only at the end of its key exchange list,
        # where libssh puts "kex-strict-c-v00@openssh.com" after it.
        def _activate_outbound(self):
            self._remote_ext_info = "ext-info-c"
            super()._activate_outbound()

    class Server(paramiko.ServerInterface):
        def get_allowed_auths(self, username):
            return "publickey"

        def check_auth_publickey(self, username, key):
            return paramiko.AUTH_SUCCESSFUL if key.asbytes() == authorized else paramiko.AUTH_FAILED

    def serve(conn):
        disabled = [] if announced is None else [a for a in RSA_ALGORITHMS if a not in announced]
        transport = AnnouncingTransport(conn, server_sig_algs=announced is not None,
                                       disabled_algorithms={"pubkeys": disabled})
        transport.add_server_key(host_key)
        try:
            transport.start_server(server=Server())
            while transport.is_active():
                transport.join(1)
        except Exception:
            pass
        finally:
            transport.close()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print("port %d" % listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()

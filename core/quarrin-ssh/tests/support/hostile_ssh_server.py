#!/usr/bin/env python3
"""A hostile SSH server (paramiko) for tests and benchmarks: it logs in any user with any
password (a user named "prompts-<n>" only by keyboard-interactive, asked <n> prompts at once),
and what its exec channels run is a word of its own:

  flood <count> <size> [all|opens]
                         sends, unasked, <count> channel opens of each kind a client may be asked
                         for (x11, auth-agent@openssh.com, direct-tcpip, forwarded-tcpip, session),
                         each carrying <size> bytes, and unless "opens" <count> global requests of
                         each of tcpip-forward and an unknown name and <count> unknown requests on
                         this channel, all wanting an answer; then waits for the answers (60 s at
                         most) and prints one line per kind: "<kind> sent=<n> refused=<n>
                         accepted=<n> reasons=<codes>", exit status 0
  noexit <text>          prints <text> and a line end, then closes the channel without an exit
                         status or signal
  rekey [same]           renegotiates the keys under the other host key (--rekey-key), or under
                         the same one with "same", then prints "rekeyed", exit status 0
  globals <count> <ms>   sends <count> global requests wanting an answer, as fast as it can,
                         while it reads the client's answers one each <ms> milliseconds ("stop":
                         not at all after the first); prints "sent=<n> answered=<n>" when all
                         came or the connection ended
  unknown <count> <ms>   the same with messages of a type SSH does not have, which a client
                         answers as unimplemented
  silent <kind> <s>      sends, for <s> seconds and as fast as it can, messages a client answers
                         with nothing: "closes" (a channel close for a channel that does not
                         exist), "ignores", "debugs", "exits" (an exit status on this channel),
                         "adjusts" (a window adjust of one byte on this channel), "confirms" (open
                         confirmations for a channel the client never opened and, once it closed
                         one on this connection, for that one), "successes" or "failures" (replies
                         on this channel to requests nobody sent); prints "sent=<n>"
  chatter <n>            sends <n> data packets of one byte each as fast as it can, by turns on
                         standard output ("o") and standard error ("e"), exit status 0: what an
                         honest program that writes a byte at a time costs
  anything else          prints it back, exit status 0

Its shells never read what the client types, and a user's name says what else they do:
"queries" writes terminal queries (primary and secondary device attributes, DECRQSS) without end;
"rekey" prints "rekeying" and a second later re-keys under the other host key; "globals" runs
"globals 7000000 1"; "closes", "ignores", "debugs", "exits", "adjusts", "confirms", "successes" and
"failures" print "flooding" and run "silent <name> 3600" on the shell's channel; "disconnect" prints
"deaf" and a second later ends the connection with a DISCONNECT whose reason holds a right-to-left
override, ESC sequences, BEL, CR and LF (DISCONNECT_REASON); any other just prints "deaf" and a
line end.

    hostile_ssh_server.py <host key> [--rekey-key <key>] [--sftp <program> <argument>...]

With --sftp, the "sftp" subsystem runs the program with its arguments, its standard input and
output joined to the channel (the hostile SFTP server of the daemon's tests, say). Prints
"port <n>" once it listens on 127.0.0.1. Runs until it is killed.
"""
import socket
import subprocess
import sys
import threading
import time

import paramiko
from paramiko.common import (MSG_CHANNEL_FAILURE, MSG_CHANNEL_OPEN_FAILURE, MSG_CHANNEL_OPEN_SUCCESS,
                             MSG_CHANNEL_SUCCESS, MSG_REQUEST_FAILURE, MSG_REQUEST_SUCCESS, MSG_UNIMPLEMENTED,
                             cMSG_CHANNEL_CLOSE, cMSG_CHANNEL_FAILURE, cMSG_CHANNEL_OPEN_SUCCESS,
                             cMSG_CHANNEL_SUCCESS, cMSG_CHANNEL_WINDOW_ADJUST, cMSG_DEBUG, cMSG_IGNORE,
                             cMSG_CHANNEL_OPEN, cMSG_CHANNEL_REQUEST, cMSG_GLOBAL_REQUEST)
from paramiko.message import Message

OPEN_KINDS = ["x11", "auth-agent@openssh.com", "direct-tcpip", "forwarded-tcpip", "session"]
GLOBAL_KINDS = ["tcpip-forward", "hostile-global@example.com"]
# Far above the channel numbers paramiko gives its own channels.
FIRST_OPEN_ID = 0x40000000


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.refused = {}
        self.accepted = {}
        self.reasons = {}
        self.kind_of_id = {}
        self.global_kinds = []  # in the order sent: the answers come in that order
        self.flood_channel = None
        self.paced = None  # a "globals" flood's count, while one runs
        self.pace = 0.0
        self.paced_answers = 0
        self.closed_ids = []  # the client's numbers of channels closed on this connection

    def add(self, table, kind, reason=None):
        with self.lock:
            table[kind] = table.get(kind, 0) + 1
            if reason is not None:
                self.reasons.setdefault(kind, set()).add(reason)


def count_open_failure(transport, m):
    chanid, reason = m.get_int(), m.get_int()
    kind = transport.tally.kind_of_id.get(chanid)
    if kind is None:
        m.rewind()
        m.get_byte()
        return paramiko.Transport._parse_channel_open_failure(transport, m)
    transport.tally.add(transport.tally.refused, kind, reason)


def count_open_success(transport, m):
    chanid, their_id = m.get_int(), m.get_int()
    kind = transport.tally.kind_of_id.get(chanid)
    if kind is None:
        m.rewind()
        m.get_byte()
        return paramiko.Transport._parse_channel_open_success(transport, m)
    transport.tally.add(transport.tally.accepted, kind)
    close = Message()
    close.add_byte(cMSG_CHANNEL_CLOSE)
    close.add_int(their_id)
    transport._send_message(close)


MSG_NOT_IN_SSH = 200


# Answers to a "globals" or "unknown" flood: read one at a time, as slowly as asked. This is the
# transport's reading thread: while it waits, nothing more of the client is read.
def paced_answer(transport, m):
    tally = transport.tally
    if tally.paced is None:
        return
    with tally.lock:
        tally.paced_answers += 1
    if tally.pace is None:
        threading.Event().wait()
    time.sleep(tally.pace)


def count_global_answer(answered, default):
    def handle(transport, m):
        tally = transport.tally
        if tally.paced is not None:
            return paced_answer(transport, m)
        with tally.lock:
            kind = tally.global_kinds.pop(0) if tally.global_kinds else None
        if kind is None:
            return default(transport, m)
        tally.add(tally.accepted if answered else tally.refused, kind)
    return handle


def count_channel_answer(answered, default):
    def handle(chan, m):
        tally = chan.transport.tally
        if chan is not tally.flood_channel:
            return default(chan, m)
        tally.add(tally.accepted if answered else tally.refused, "channel-request")
    return handle


class HostileTransport(paramiko.Transport):
    # paramiko waits for the answer of each open it makes itself; the flood's are sent raw, so
    # their answers are counted here instead of looked up among paramiko's own channels.
    _handler_table = dict(paramiko.Transport._handler_table)
    _handler_table[MSG_CHANNEL_OPEN_FAILURE] = count_open_failure
    _handler_table[MSG_CHANNEL_OPEN_SUCCESS] = count_open_success
    _handler_table[MSG_REQUEST_FAILURE] = count_global_answer(False, paramiko.Transport._parse_request_failure)
    _handler_table[MSG_REQUEST_SUCCESS] = count_global_answer(True, paramiko.Transport._parse_request_success)
    _handler_table[MSG_UNIMPLEMENTED] = paced_answer
    _channel_handler_table = dict(paramiko.Transport._channel_handler_table)
    _channel_handler_table[MSG_CHANNEL_FAILURE] = count_channel_answer(False, paramiko.Channel._request_failed)
    _channel_handler_table[MSG_CHANNEL_SUCCESS] = count_channel_answer(True, paramiko.Channel._request_success)


def send_open(transport, kind, chanid, filler):
    m = Message()
    m.add_byte(cMSG_CHANNEL_OPEN)
    m.add_string(kind)
    m.add_int(chanid)
    m.add_int(2 * 1024 * 1024)
    m.add_int(32768)
    if kind == "x11":
        m.add_string(filler)
        m.add_int(6010)
    elif kind in ("direct-tcpip", "forwarded-tcpip"):
        m.add_string(filler)
        m.add_int(22)
        m.add_string("127.0.0.1")
        m.add_int(40000)
    else:
        m.add_string(filler)
    transport._send_user_message(m)


def send_global(transport, name, filler):
    m = Message()
    m.add_byte(cMSG_GLOBAL_REQUEST)
    m.add_string(name)
    m.add_boolean(True)
    m.add_string(filler)
    m.add_int(0)
    transport._send_user_message(m)


def send_channel_request(transport, chan, filler):
    m = Message()
    m.add_byte(cMSG_CHANNEL_REQUEST)
    m.add_int(chan.remote_chanid)
    m.add_string("hostile-request@example.com")
    m.add_boolean(True)
    m.add_string(filler)
    transport._send_user_message(m)


def flood(transport, chan, count, size, what):
    tally = transport.tally
    tally.flood_channel = chan
    filler = "h" * size
    next_id = FIRST_OPEN_ID
    opens = OPEN_KINDS if what in ("all", "opens") else []
    globals_ = GLOBAL_KINDS if what == "all" else []
    kinds = opens + globals_ + (["channel-request"] if what == "all" else [])
    for _ in range(count):
        for kind in opens:
            with tally.lock:
                tally.kind_of_id[next_id] = kind
            send_open(transport, kind, next_id, filler)
            next_id += 1
        for name in globals_:
            with tally.lock:
                tally.global_kinds.append(name)
            send_global(transport, name, filler)
        if what == "all":
            send_channel_request(transport, chan, filler)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        with tally.lock:
            answered = sum(tally.refused.get(k, 0) + tally.accepted.get(k, 0) for k in kinds)
        if answered >= count * len(kinds):
            break
        time.sleep(0.02)
    report = ""
    with tally.lock:
        for kind in kinds:
            reasons = ",".join(str(r) for r in sorted(tally.reasons.get(kind, ()))) or "-"
            report += "%s sent=%d refused=%d accepted=%d reasons=%s\n" % (
                kind, count, tally.refused.get(kind, 0), tally.accepted.get(kind, 0), reasons)
    return report


def paced_flood(transport, what, count, pace):
    tally = transport.tally
    tally.pace = None if pace == "stop" else int(pace) / 1000.0
    tally.paced = count
    m = Message()
    if what == "globals":
        m.add_byte(cMSG_GLOBAL_REQUEST)
        m.add_string("hostile-global@example.com")
        m.add_boolean(True)
    else:
        m.add_byte(bytes([MSG_NOT_IN_SSH]))
        m.add_string("unknown")
    packet = m.asbytes()
    sent = 0
    try:
        for sent in range(1, count + 1):
            transport._send_user_message(Message(packet))
    except Exception:
        pass
    deadline = time.monotonic() + 60
    while transport.is_active() and time.monotonic() < deadline:
        with tally.lock:
            if tally.paced_answers >= count:
                break
        time.sleep(0.05)
    return "sent=%d answered=%d\n" % (sent, tally.paced_answers)


SILENT_KINDS = ("closes", "ignores", "debugs", "exits", "adjusts", "confirms", "successes", "failures")


def confirmation(recipient):
    m = Message()
    m.add_byte(cMSG_CHANNEL_OPEN_SUCCESS)
    m.add_int(recipient)
    m.add_int(FIRST_OPEN_ID)
    m.add_int(2 * 1024 * 1024)
    m.add_int(32768)
    return m.asbytes()


def silent_flood(transport, chan, kind, seconds):
    m = Message()
    packets = None
    if kind == "confirms":
        # One never opened, and the last one the client closed here (it may still know it).
        with transport.tally.lock:
            closed = transport.tally.closed_ids[-1:]
        packets = [confirmation(FIRST_OPEN_ID)] + [confirmation(i) for i in closed]
        # libssh takes the numbers of a confirmation for a channel it still knows before it finds
        # the channel is no longer opening: what it sends there later goes to FIRST_OPEN_ID, which
        # paramiko would take for a fault of the client's and end the connection.
        transport.channels_seen[FIRST_OPEN_ID] = True
    elif kind in ("successes", "failures"):
        m.add_byte(cMSG_CHANNEL_SUCCESS if kind == "successes" else cMSG_CHANNEL_FAILURE)
        m.add_int(chan.remote_chanid)
    elif kind == "closes":
        m.add_byte(cMSG_CHANNEL_CLOSE)
        m.add_int(FIRST_OPEN_ID)  # no channel of the client's has this number
    elif kind == "ignores":
        m.add_byte(cMSG_IGNORE)
        m.add_string("ignore me")
    elif kind == "debugs":
        m.add_byte(cMSG_DEBUG)
        m.add_boolean(True)
        m.add_string("debug message")
        m.add_string("en")
    elif kind == "exits":
        m.add_byte(cMSG_CHANNEL_REQUEST)
        m.add_int(chan.remote_chanid)
        m.add_string("exit-status")
        m.add_boolean(False)
        m.add_int(0)
    else:
        m.add_byte(cMSG_CHANNEL_WINDOW_ADJUST)
        m.add_int(chan.remote_chanid)
        m.add_int(1)
    packets = packets or [m.asbytes()]
    sent = 0
    deadline = time.monotonic() + seconds
    try:
        while transport.is_active() and time.monotonic() < deadline:
            for i in range(256):
                transport._send_user_message(Message(packets[i % len(packets)]))
            sent += 256
    except Exception:
        pass
    return "sent=%d\n" % sent


def sent_packets(transport):
    return transport.packetizer._Packetizer__sequence_number_out


def answered(transport, chan):
    """Returns once the transport's thread has sent the answer to the channel's exec or shell
    request: what a flood sends before it would end the connection while the client still waits
    for that answer, and the session would never open."""
    while sent_packets(transport) == chan.sent_before_reply:
        time.sleep(0.01)


# One key exchange at a time: the "rekey" user's shell and an exec of "rekey" on the same
# connection would otherwise each send a KEXINIT, the second inside the first exchange, which a
# client rightly refuses as out of order ("rejected packet (type 20)") before it sees the new key.
REKEYS = threading.Lock()


def rekey(transport, chan, key):
    # Not before the transport's thread has answered the request (exec or shell): it waits for the
    # key exchange to end before it sends anything, and the exchange waits for it to read.
    answered(transport, chan)
    with REKEYS:
        if key is not None:
            transport.add_server_key(key)
        transport.renegotiate_keys()
    return "rekeyed\n"


# A reason that, shown unguarded, turns the words after it around, retitles and clears a terminal
# and breaks its line.
DISCONNECT_REASON = "bye \u202eeybdoog \x1b]0;owned\x07\x1b[2J\r\nfrom the server"


def disconnect(transport):
    m = Message()
    m.add_byte(bytes([1]))  # SSH_MSG_DISCONNECT
    m.add_int(11)  # by application
    m.add_string(DISCONNECT_REASON.encode())
    m.add_string(b"")
    transport._send_message(m)
    time.sleep(0.5)
    transport.close()


# 14 bytes a terminal answers with about 38: ESC[c, ESC[>c and a DECRQSS for the graphic rendition.
QUERIES = b"\x1b[c\x1b[>c\x1bP$qm\x1b\\"


def deaf_shell(transport, channel, username):
    try:
        if username == "queries":
            block = QUERIES * 4096
            while True:
                channel.sendall(block)
        elif username == "rekey":
            channel.sendall(b"rekeying\r\n")
            time.sleep(1)
            rekey(transport, channel, Server.rekey_key)
            threading.Event().wait()
        elif username == "globals":
            answered(transport, channel)
            channel.sendall(b"flooding\r\n")
            paced_flood(transport, "globals", 7000000, "1")
            threading.Event().wait()
        elif username == "disconnect":
            answered(transport, channel)
            channel.sendall(b"deaf\r\n")
            time.sleep(1)
            disconnect(transport)
        elif username in SILENT_KINDS:
            answered(transport, channel)
            channel.sendall(b"flooding\r\n")
            silent_flood(transport, channel, username, 3600)
            threading.Event().wait()
        else:
            channel.sendall(b"deaf\r\n")
            # Never reads: what the client types fills the channel's window and then waits.
            threading.Event().wait()
    except Exception:
        pass


class Server(paramiko.ServerInterface):
    rekey_key = None

    def __init__(self, transport):
        self.transport = transport
        self.username = None

    def get_allowed_auths(self, username):
        return "keyboard-interactive" if username.startswith("prompts-") else "password"

    def check_auth_password(self, username, password):
        self.username = username
        return paramiko.AUTH_FAILED if username.startswith("prompts-") else paramiko.AUTH_SUCCESSFUL

    def check_auth_interactive(self, username, submethods):
        self.username = username
        count = int(username.split("-", 1)[1])
        return paramiko.server.InteractiveQuery("", "", *[("Code %d: " % i, False) for i in range(count)])

    def check_auth_interactive_response(self, responses):
        return paramiko.AUTH_SUCCESSFUL

    def check_channel_request(self, kind, chanid):
        return paramiko.OPEN_SUCCEEDED if kind == "session" else paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED

    def check_channel_pty_request(self, *args):
        return True

    def check_channel_shell_request(self, channel):
        channel.sent_before_reply = sent_packets(self.transport)
        threading.Thread(target=deaf_shell, args=(self.transport, channel, self.username), daemon=True).start()
        return True

    def check_channel_window_change_request(self, *args):
        return True

    def check_channel_env_request(self, *args):
        return True

    def check_channel_exec_request(self, channel, command):
        # Answered from a thread of its own: the transport's thread must go on reading answers.
        channel.sent_before_reply = sent_packets(self.transport)
        threading.Thread(target=run, args=(self.transport, channel, command.decode()), daemon=True).start()
        return True


def run(transport, chan, command):
    words = command.split(" ", 1)
    try:
        if words[0] == "flood":
            args = words[1].split()
            what = args[2] if len(args) > 2 else "all"
            chan.sendall(flood(transport, chan, int(args[0]), int(args[1]), what).encode())
            chan.send_exit_status(0)
        elif words[0] == "rekey":
            same = len(words) > 1 and words[1] == "same"
            chan.sendall(rekey(transport, chan, None if same else Server.rekey_key).encode())
            chan.send_exit_status(0)
        elif words[0] in ("globals", "unknown"):
            count, pace = words[1].split()
            chan.sendall(paced_flood(transport, words[0], int(count), pace).encode())
            chan.send_exit_status(0)
        elif words[0] == "silent":
            kind, seconds = words[1].split()
            # Not before the exec is answered: a reply that came first would be its answer.
            answered(transport, chan)
            chan.sendall(silent_flood(transport, chan, kind, float(seconds)).encode())
            chan.send_exit_status(0)
        elif words[0] == "chatter":
            for i in range(int(words[1])):
                # One packet each: paramiko sends what it is given at once.
                if i % 2:
                    chan.send_stderr(b"e")
                else:
                    chan.send(b"o")
            chan.send_exit_status(0)
        elif words[0] == "noexit":
            chan.sendall(((words[1] if len(words) > 1 else "") + "\n").encode())
            # Closed with neither an exit status nor an exit signal.
        else:
            chan.sendall((command + "\n").encode())
            chan.send_exit_status(0)
        chan.close()
        with transport.tally.lock:
            transport.tally.closed_ids.append(chan.remote_chanid)
    except Exception as e:
        print("command failed: %r" % e, flush=True)


class PipedSubsystem(paramiko.SubsystemHandler):
    command = None

    def start_subsystem(self, name, transport, channel):
        program = subprocess.Popen(self.command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)

        def to_program():
            try:
                while True:
                    data = channel.recv(65536)
                    if not data:
                        break
                    program.stdin.write(data)
                    program.stdin.flush()
            except (OSError, EOFError):
                pass
            finally:
                try:
                    program.stdin.close()
                except OSError:
                    pass

        threading.Thread(target=to_program, daemon=True).start()
        try:
            while True:
                data = program.stdout.read1(65536)
                if not data:
                    break
                channel.sendall(data)
        except (OSError, EOFError):
            pass
        finally:
            program.kill()
            program.wait()
            channel.close()


def serve(conn, host_key):
    transport = HostileTransport(conn)
    transport.tally = Tally()
    transport.add_server_key(host_key)
    if PipedSubsystem.command:
        transport.set_subsystem_handler("sftp", PipedSubsystem)
    try:
        transport.start_server(server=Server(transport))
        while transport.is_active():
            transport.join(1)
    except Exception:
        pass
    finally:
        transport.close()


def main():
    host_key = paramiko.Ed25519Key(filename=sys.argv[1])
    args = sys.argv[2:]
    if len(args) > 1 and args[0] == "--rekey-key":
        Server.rekey_key = paramiko.Ed25519Key(filename=args[1])
        args = args[2:]
    if len(args) > 1 and args[0] == "--sftp":
        PipedSubsystem.command = args[1:]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print("port %d" % listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, host_key), daemon=True).start()


if __name__ == "__main__":
    main()

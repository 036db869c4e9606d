"""A PostgreSQL protocol 3.0 client by hand: startup packets, whole
messages, simple queries and the fields of what comes back.  For tests that
must send what no driver sends, or watch each message a server or the
pooler answers."""

import socket
import struct


def startup(version, *pairs):
    """A startup packet's body: the version and the (name, value) byte pairs."""
    return struct.pack("!I", version) + b"".join(k + b"\0" + v + b"\0" for k, v in pairs) + b"\0"


def framed(body):
    """A message without a type byte (startup, cancel, TLS request) with its length."""
    return struct.pack("!I", len(body) + 4) + body


def send_startup(port, pairs):
    """A protocol 3.0 login with the given (name, value) text pairs; the socket."""
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    s.sendall(framed(startup(0x30000, *((k.encode(), v.encode()) for k, v in pairs))))
    return s


def raw_message(s):
    """The next message: (type byte, payload)."""
    head = b""
    while len(head) < 5:
        chunk = s.recv(5 - len(head))
        assert chunk, "connection closed"
        head += chunk
    length = struct.unpack("!I", head[1:])[0] - 4
    payload = b""
    while len(payload) < length:
        chunk = s.recv(length - len(payload))
        assert chunk, "connection closed"
        payload += chunk
    return head[:1], payload


def raw_session(port, pairs=(("user", "postgres"), ("database", "postgres"))):
    """A protocol 3.0 session by hand up to its first ReadyForQuery; returns
    the socket and (pid, key) of its BackendKeyData (None without one)."""
    s = send_startup(port, pairs)
    pid_key = None
    while True:
        kind, payload = raw_message(s)
        assert kind != b"E", payload
        if kind == b"K":
            pid_key = struct.unpack("!II", payload)
        if kind == b"Z":
            return s, pid_key


def send_query(s, text):
    sql = text.encode() + b"\0"
    s.sendall(b"Q" + struct.pack("!I", len(sql) + 4) + sql)


def error_fields(payload):
    """The fields of an ErrorResponse by their one-letter code."""
    return {f[:1].decode(): f[1:].decode() for f in payload.split(b"\0") if f}


def first_value(payload):
    """The first column of a DataRow."""
    (length,) = struct.unpack("!i", payload[2:6])
    return payload[6 : 6 + length].decode()


def login_refusal(port, pairs):
    """(severity, SQLSTATE, message) of the error a login with these startup
    parameters ends with; fails if the login is accepted."""
    with send_startup(port, pairs) as s:
        s.settimeout(60)
        while True:
            kind, payload = raw_message(s)
            assert kind != b"Z", "the login was accepted"
            if kind == b"E":
                fields = error_fields(payload)
                return fields["S"], fields["C"], fields["M"]

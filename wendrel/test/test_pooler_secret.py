"""The login check of the pooler's own sessions on a real server: a client
that puts the pooler-secret parameter in its startup packet is refused,
whatever value it sends and whichever way it comes in, and the value never
becomes a setting or reaches the log."""

import os
import socket
import struct

import pytest

from crvtest.hba import hba_rules
from crvtest.pgwire import framed, startup
from crvtest.pooler import Pooler

SECRET_PARAMETER = "wendrel.pooler_secret"


@pytest.fixture(scope="module")
def server(pg_module_factory):
    # The pooler's client ports are not used here; keep them off the fixed ones.
    return Pooler(pg_module_factory, log_min_messages="debug1").server


def startup_packet(pairs):
    return framed(startup(0x30000, *((k.encode(), v.encode()) for k, v in pairs)))


def first_reply(sock, packet):
    """The server's first message after the startup packet: (type, payload)."""
    sock.settimeout(30)
    sock.sendall(packet)
    head = b""
    while len(head) < 5:
        chunk = sock.recv(5 - len(head))
        assert chunk, "server closed without a reply"
        head += chunk
    length = struct.unpack("!I", head[1:5])[0]
    payload = b""
    while len(payload) < length - 4:
        chunk = sock.recv(length - 4 - len(payload))
        if not chunk:
            break
        payload += chunk
    return head[:1], payload


def connect(server, unix):
    if unix:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(os.path.join(server.base, f".s.PGSQL.{server.port}"))
        return s
    return socket.create_connection((server.host, server.port), timeout=30)


FORGED = [
    ("unix", True, "0" * 64),
    ("unix, short", True, "00"),
    ("unix, not hex", True, "z" * 64),
    ("unix, empty", True, ""),
    ("tcp", False, "0" * 64),
]


@pytest.mark.parametrize("name,unix,value", FORGED, ids=[f[0] for f in FORGED])
def test_a_forged_secret_is_refused(server, name, unix, value):
    mark = server.log_size()
    pairs = [("user", "postgres"), ("database", "postgres"), (SECRET_PARAMETER, value)]
    with connect(server, unix) as s:
        kind, payload = first_reply(s, startup_packet(pairs))
    assert kind == b"E"
    assert b"wendrel: pooler session refused" in payload
    assert b"C28000" in payload
    log = server.log_text()[mark:]
    assert "session opened by the pooler" not in log
    if len(value) >= 8:
        assert value not in log


def test_a_second_copy_of_the_parameter_is_refused_too(server):
    pairs = [
        ("user", "postgres"),
        ("database", "postgres"),
        (SECRET_PARAMETER, "0" * 64),
        (SECRET_PARAMETER, "1" * 64),
    ]
    with connect(server, True) as s:
        kind, payload = first_reply(s, startup_packet(pairs))
    assert kind == b"E" and b"wendrel: pooler session refused" in payload


def test_without_the_parameter_logins_are_untouched(server):
    pairs = [("user", "postgres"), ("database", "postgres"), ("application_name", "plain")]
    with connect(server, True) as s:
        kind, payload = first_reply(s, startup_packet(pairs))
    assert kind == b"R" and struct.unpack("!I", payload[:4])[0] == 0  # AuthenticationOk
    assert server.sql1("select 1") == 1


def test_the_parameter_through_options_makes_no_pooler_session(server):
    """libpq clients can only reach the parameter through "options": it then
    is an ordinary (placeholder) setting of that session, never the check."""
    mark = server.log_size()
    try:
        with server.connect(options=f"-c {SECRET_PARAMETER}={'0' * 64}") as conn:
            conn.execute("select 1")
    except Exception as e:  # a reserved prefix refuses the name: also nothing gained
        assert SECRET_PARAMETER in str(e)
    assert "session opened by the pooler" not in server.log_text()[mark:]


def test_a_login_the_server_refuses_gives_the_servers_own_reason(server):
    """A login with the secret that the server's own authentication refuses
    (peer for a role that is not the OS user, as keelctl's pg_hba.conf has
    it) names that cause, not the pooler's secret."""
    pairs = [("user", "wd_rejected"), ("database", "postgres"), (SECRET_PARAMETER, "0" * 64)]
    with hba_rules(server, lambda text: "local all wd_rejected peer\n" + text):
        mark = server.log_size()
        with connect(server, True) as s:
            kind, payload = first_reply(s, startup_packet(pairs))
        log = server.log_text()[mark:]
    assert kind == b"E"
    assert b'Peer authentication failed for user "wd_rejected"' in payload, payload
    assert b"pooler session refused" not in payload
    assert "the secret does not match" not in log

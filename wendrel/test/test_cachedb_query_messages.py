"""CacheDB's request messages spoken to a real server over a raw socket.

A statement is prepared once per session and bound again by later requests
of the same id; parameters are text, result columns binary; a failing
request leaves the session usable for the next one.
"""

import os
import socket
import struct
import subprocess

import pytest

TOOL = os.environ["WD_CACHEDB_QUERY_MESSAGES"]


def messages(*requests):
    args = []
    for ident, parse, sql, params in requests:
        args += [str(ident), "1" if parse else "0", sql, str(len(params)), *params]
    out = subprocess.run([TOOL, *args], check=True, capture_output=True, timeout=30)
    return b"".join(bytes.fromhex(line) for line in out.stdout.decode().split())


class Session:
    def __init__(self, server):
        self.sock = socket.create_connection((server.host, server.port), timeout=60)
        body = struct.pack("!I", 196608) + b"user\0postgres\0database\0postgres\0\0"
        self.sock.sendall(struct.pack("!I", len(body) + 4) + body)
        self.until_ready()

    def read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            assert chunk, "server closed the session"
            data += chunk
        return data

    def message(self):
        kind, length = struct.unpack("!cI", self.read(5))
        return kind, self.read(length - 4)

    def until_ready(self):
        got = []
        while True:
            kind, body = self.message()
            if kind == b"Z":
                return got
            if kind not in (b"R", b"S", b"K", b"N"):
                got.append((kind, body))

    def run(self, *requests):
        self.sock.sendall(messages(*requests))
        return [self.until_ready() for _ in requests]


def columns(body):
    (count,), pos, out = struct.unpack("!H", body[:2]), 2, []
    for _ in range(count):
        (length,) = struct.unpack("!i", body[pos : pos + 4])
        pos += 4
        out.append(None if length < 0 else body[pos : pos + length])
        pos += max(length, 0)
    return out


def rows(reply):
    return [columns(body) for kind, body in reply if kind == b"D"]


@pytest.fixture(scope="module")
def server(pg_module_factory):
    return pg_module_factory.create()


def test_prepared_once_then_bound_again(server):
    session = Session(server)
    sql = "SELECT $1::int + 1, $1::text || 'x' FROM generate_series(1, 2)"
    first, second = session.run((0x1A2B, True, sql, ["41"]), (0x1A2B, False, sql, ["6"]))
    kinds = [k for k, _ in first]
    assert kinds == [b"1", b"2", b"D", b"D", b"C"]
    # Result columns binary: a 4-byte integer, the text's bytes.
    assert rows(first) == [[struct.pack("!i", 42), b"41x"]] * 2
    assert [k for k, _ in second] == [b"2", b"D", b"D", b"C"]
    assert rows(second) == [[struct.pack("!i", 7), b"6x"]] * 2
    names = server.sql("SELECT count(*) FROM pg_prepared_statements")  # other session: none
    assert names == [(0,)]


def test_values_are_parameters_never_sql(server):
    session = Session(server)
    hostile = "x'); CREATE TABLE pwned(); --"
    (reply,) = session.run((7, True, "SELECT $1::text", [hostile]))
    assert rows(reply) == [[hostile.encode()]]
    assert server.sql1("SELECT to_regclass('pwned')") is None


def test_failed_request_leaves_session_usable(server):
    session = Session(server)
    failing, after = session.run(
        (1, True, "SELECT 1 / $1::int", ["0"]), (2, True, "SELECT $1::int", ["5"])
    )
    assert failing[-1][0] == b"E" and b"22012" in failing[-1][1]
    assert not any(k == b"D" for k, _ in failing)
    assert [k for k, _ in after] == [b"1", b"2", b"D", b"C"]
    assert rows(after) == [[struct.pack("!i", 5)]]


def test_statement_names_follow_the_id(server):
    session = Session(server)
    session.run((0xDEADBEEF, True, "SELECT $1::int", ["1"]))
    session.sock.sendall(
        messages(
            (0xFFFFFFFFFFFFFFFF, True, "SELECT name FROM pg_prepared_statements ORDER BY name", [])
        )
    )
    reply = session.until_ready()
    assert rows(reply) == [[b"wd_redis_query_deadbeef"], [b"wd_redis_query_ffffffffffffffff"]]

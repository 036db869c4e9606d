"""Session state through the pooler's port: a client that takes state which
lives in its server session keeps that session across its transactions, no
other client gets it meanwhile, and it is shared again once the state is
dropped. The pool holds one server session, so a second client can only run
on the session the first one holds."""
import socket
import struct

import psycopg
import pytest

from test_local_frontend import _raw_message, _raw_session, conninfo
from test_worker import listening_pooler


@pytest.fixture(scope="module")
def pooler(pg_module_factory):
    return listening_pooler(pg_module_factory, 1)


def send_query(s, text):
    sql = text.encode() + b"\0"
    s.sendall(b"Q" + struct.pack("!I", len(sql) + 4) + sql)


def read_reply(s):
    """The first column of the first row of a simple query's reply."""
    value = None
    while True:
        kind, payload = _raw_message(s)
        assert kind != b"E", payload
        if kind == b"D" and value is None:
            (length,) = struct.unpack("!i", payload[2:6])
            value = payload[6:6 + length].decode()
        if kind == b"Z":
            return value


PID = "select pg_backend_pid()"

# (kind, statement that takes the state, query that uses it and its answer,
#  statement that drops it)
SESSION_STATE = [
    ("temporary table", "create temp table held(x int)",
     ("insert into held values (1) returning x", 1), "discard temp"),
    ("LISTEN", "listen held_channel",
     ("select count(*) from pg_listening_channels()", 1), "unlisten held_channel"),
    ("SQL PREPARE", "prepare held as select 41 + 1", ("execute held", 42), "deallocate held"),
    ("cursor WITH HOLD", "declare held cursor with hold for select 7 from generate_series(1, 10)",
     ("fetch held", 7), "close held"),
    ("session advisory lock", "select pg_advisory_lock(4242)",
     ("select count(*) from pg_locks where locktype = 'advisory' and objid = 4242 "
      "and pid = pg_backend_pid() and granted", 1), "select pg_advisory_unlock(4242)"),
    ("session-level SET", "set work_mem = '77MB'", ("show work_mem", "77MB"), "reset work_mem"),
]


@pytest.mark.parametrize("take, use, drop", [c[1:] for c in SESSION_STATE], ids=[c[0] for c in SESSION_STATE])
def test_session_state_keeps_the_server_session_until_dropped(pooler, take, use, drop):
    with psycopg.connect(conninfo(pooler), autocommit=True) as holder:
        held_pid = holder.execute(PID).fetchone()[0]
        holder.execute(take)
        other, _ = _raw_session(pooler.p2l.port)
        with other:
            # The other client waits for the one server session: its query
            # gets no answer while the state is held.
            send_query(other, PID)
            for _ in range(3):
                assert holder.execute(PID).fetchone()[0] == held_pid
                query, answer = use
                assert holder.execute(query).fetchone()[0] == answer
            with holder.transaction():
                assert holder.execute(PID).fetchone()[0] == held_pid
            other.settimeout(3)
            with pytest.raises(socket.timeout):
                other.recv(1)
            # Dropped: the session is shared again and the waiting query runs
            # on it.
            holder.execute(drop)
            other.settimeout(60)
            assert int(read_reply(other)) == held_pid
            send_query(other, PID)
            assert int(read_reply(other)) == held_pid
        assert holder.execute(PID).fetchone()[0] == held_pid

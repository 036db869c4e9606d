"""Session state through the pooler's port: a client that takes state which
lives in its server session keeps that session across its transactions, no
other client gets it meanwhile, and it is shared again once the state is
dropped; a session is handed on only once the server says it is idle. The
pool holds one server session, so a second client can only run on the
session the first one holds."""

import os
import random
import socket
import struct

import psycopg
import pytest

from crvtest.pgwire import (
    error_fields,
    first_value,
    raw_message,
    raw_session,
    send_query,
    send_startup,
)
from crvtest.pooler import conninfo, listening_pooler


@pytest.fixture(scope="module")
def pooler(pg_module_factory):
    p = listening_pooler(pg_module_factory, 1)
    p.server.sql("CREATE TABLE released (x int)")
    p.server.sql("CREATE ROLE newcomer LOGIN")
    p.server.sql("CREATE TABLE fuzzed (x int)")
    return p


def read_reply(s):
    """The first column of the first row of a simple query's reply."""
    value = None
    while True:
        kind, payload = raw_message(s)
        assert kind != b"E", payload
        if kind == b"D" and value is None:
            value = first_value(payload)
        if kind == b"Z":
            return value


PID = "select pg_backend_pid()"

# (kind, statement that takes the state, query that uses it and its answer,
#  statement that drops it)
# (A temporary table's schema stays after the table: below.)
SESSION_STATE = [
    (
        "LISTEN",
        "listen held_channel",
        ("select count(*) from pg_listening_channels()", 1),
        "unlisten held_channel",
    ),
    ("SQL PREPARE", "prepare held as select 41 + 1", ("execute held", 42), "deallocate held"),
    (
        "cursor WITH HOLD",
        "declare held cursor with hold for select 7 from generate_series(1, 10)",
        ("fetch held", 7),
        "close held",
    ),
    (
        "session advisory lock",
        "select pg_advisory_lock(4242)",
        (
            "select count(*) from pg_locks where locktype = 'advisory' and objid = 4242 "
            "and pid = pg_backend_pid() and granted",
            1,
        ),
        "select pg_advisory_unlock(4242)",
    ),
    ("session-level SET", "set work_mem = '77MB'", ("show work_mem", "77MB"), "reset work_mem"),
]


@pytest.mark.parametrize(
    "take, use, drop", [c[1:] for c in SESSION_STATE], ids=[c[0] for c in SESSION_STATE]
)
def test_session_state_keeps_the_server_session_until_dropped(pooler, take, use, drop):
    with psycopg.connect(conninfo(pooler), autocommit=True) as holder:
        held_pid = holder.execute(PID).fetchone()[0]
        holder.execute(take)
        other, _ = raw_session(pooler.p2l.port)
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


def test_a_temporary_table_keeps_the_server_session_with_its_client_for_good(pooler):
    """Its temporary schema outlives the table: the next client would see
    it, so the session is never shared again and closes after its client."""
    holder = psycopg.connect(conninfo(pooler), autocommit=True)
    with holder:
        held_pid = holder.execute(PID).fetchone()[0]
        holder.execute("create temp table held(x int)")
        assert holder.execute("insert into held values (1) returning x").fetchone()[0] == 1
        holder.execute("discard temp")
        other, _ = raw_session(pooler.p2l.port)
        with other:
            send_query(other, PID)
            other.settimeout(3)
            with pytest.raises(socket.timeout):
                other.recv(1)
            assert holder.execute(PID).fetchone()[0] == held_pid
            holder.close()
            other.settimeout(60)
            assert int(read_reply(other)) != held_pid


def message(kind, body=b""):
    return kind + struct.pack("!I", len(body) + 4) + body


def extended_without_sync(sql):
    """Parse/Bind/Execute of the unnamed statement and a Flush, no Sync."""
    return (
        message(b"P", b"\0" + sql.encode() + b"\0" + struct.pack("!h", 0))
        + message(b"B", b"\0\0" + struct.pack("!hhh", 0, 0, 0))
        + message(b"E", b"\0" + struct.pack("!i", 0))
        + message(b"H")
    )


def read_until(s, kinds):
    while True:
        kind, payload = raw_message(s)
        if kind in kinds:
            return kind, payload


# (statement sent without Sync, the reply the client waits for before it
# closes its socket)
UNSYNCED = [
    ("insert in an implicit transaction", "insert into released values (1)", b"C"),
    ("error that makes the server skip until Sync", "select 1/0", b"E"),
]


@pytest.mark.parametrize("sql, reply", [c[1:] for c in UNSYNCED], ids=[c[0] for c in UNSYNCED])
def test_a_session_without_sync_is_not_handed_on(pooler, sql, reply):
    srv = pooler.server
    s, _ = raw_session(pooler.p2l.port)
    with s:
        s.sendall(extended_without_sync(sql))
        assert read_until(s, (b"C", b"E"))[0] == reply
    # The next client runs on the one server session there is: never inside
    # the other client's transaction, never on a session that skips queries.
    nxt, _ = raw_session(pooler.p2l.port)
    with nxt:
        nxt.settimeout(60)
        send_query(nxt, "select count(*) from released")
        assert read_reply(nxt) == "0"
        send_query(nxt, "select 1")
        assert read_reply(nxt) == "1"
    assert srv.sql1("select count(*) from released") == 0


def test_a_message_cut_short_keeps_its_server_session_with_its_client(pooler):
    # A CopyData that the server takes in (and ignores) after the answered
    # query, its bytes only half sent: the server reads the rest of it from
    # whatever comes next on its connection.
    s, _ = raw_session(pooler.p2l.port)
    with s:
        send_query(s, "select 1")
        s.sendall(b"d" + struct.pack("!I", 104) + b"0123456789")
        assert read_reply(s) == "1"
    nxt, _ = raw_session(pooler.p2l.port)
    with nxt:
        nxt.settimeout(60)
        send_query(nxt, "select 2")
        assert read_reply(nxt) == "2"


def test_a_copy_from_stdin_by_extended_protocol_gives_its_session_back(pooler):
    # As libpq sends it: a Sync right after Execute, which the server ignores
    # while it reads the COPY data, and another one after CopyDone.
    s, _ = raw_session(pooler.p2l.port)
    with s:
        s.sendall(
            message(b"P", b"\0copy released from stdin\0" + struct.pack("!h", 0))
            + message(b"B", b"\0\0" + struct.pack("!hhh", 0, 0, 0))
            + message(b"E", b"\0" + struct.pack("!i", 0))
            + message(b"S")
        )
        assert read_until(s, (b"G",))[0] == b"G"
        s.sendall(message(b"d", b"5\n") + message(b"c") + message(b"S"))
        assert read_until(s, (b"Z",)) == (b"Z", b"I")
        send_query(s, "select count(*) from released where x = 5")
        assert read_reply(s) == "1"
        # Idle now: the next client is served on the one server session
        # while this one stays connected.
        nxt, _ = raw_session(pooler.p2l.port)
        with nxt:
            nxt.settimeout(30)
            send_query(nxt, "select 3")
            assert read_reply(nxt) == "3"
    pooler.server.sql("delete from released")


def test_a_wait_for_a_server_session_held_for_good_ends_with_an_error(pooler):
    # The one server session stays with a client that SET something; a
    # query of the same user and the login of another user both wait for it.
    with psycopg.connect(conninfo(pooler), autocommit=True) as holder:
        holder.execute("set work_mem = '5MB'")
        same, _ = raw_session(pooler.p2l.port)
        newcomer = send_startup(pooler.p2l.port, [("user", "newcomer"), ("database", "postgres")])
        with same, newcomer:
            send_query(same, PID)
            for s in (same, newcomer):
                s.settimeout(240)
                kind, payload = read_until(s, (b"E", b"Z", b"T"))
                assert kind == b"E", (kind, payload)
                fields = error_fields(payload)
                assert (fields["S"], fields["C"]) == ("FATAL", "53300"), fields
                assert "came free within 60 seconds" in fields["M"], fields
                assert s.recv(1) == b""  # and the session ends
        # The holder keeps its session and its setting.
        assert holder.execute("show work_mem").fetchone()[0] == "5MB"
    with psycopg.connect(conninfo(pooler, user="newcomer"), autocommit=True) as late:
        assert late.execute("select current_user").fetchone()[0] == "newcomer"


# (setting a client leaves behind with set_config(..., false), what the next
# client of the pool must see instead)
LEFT_BEHIND = [
    ("role", "newcomer", "select current_user", "postgres"),
    ("search_path", "pg_catalog", "show search_path", '"$user", public'),
    ("work_mem", "77MB", "show work_mem", "4MB"),
    ("statement_timeout", "1234", "show statement_timeout", "0"),
    ("default_transaction_read_only", "on", "show default_transaction_read_only", "off"),
]


@pytest.mark.parametrize(
    "name, value, query, expected", LEFT_BEHIND, ids=[c[0] for c in LEFT_BEHIND]
)
def test_a_setting_made_by_set_config_does_not_reach_the_next_client(
    pooler, name, value, query, expected
):
    with psycopg.connect(conninfo(pooler), autocommit=True) as first:
        first.execute("select set_config(%s, %s, false)", (name, value))
        assert first.execute(query).fetchone()[0] != expected
    with psycopg.connect(conninfo(pooler), autocommit=True) as nxt:
        assert nxt.execute(query).fetchone()[0] == expected


FUZZ_SQL = [
    "select 1",
    "begin",
    "commit",
    "rollback",
    "select 1/0",
    "insert into fuzzed values (1)",
    "set local work_mem = '5MB'",
    "select pg_sleep(0.01)",
]


def fuzz_messages(rng):
    """A random request of simple and extended-protocol messages, with or
    without Sync and Flush."""
    out, answered = b"", False
    for _ in range(rng.randint(1, 6)):
        kind = rng.choice(["Q", "extended", "S", "H"])
        sql = rng.choice(FUZZ_SQL)
        if kind == "Q":
            out += message(b"Q", sql.encode() + b"\0")
        elif kind == "extended":
            out += extended_without_sync(sql)[:-5]  # Parse/Bind/Execute
        else:
            out += message(kind.encode())
        answered = answered or kind != "H"
    return out, answered


def test_fuzzed_requests_never_hand_a_transaction_to_the_next_client(pooler):
    """Random requests, each ended by a close (at once or after the first
    reply), a Terminate or a Sync, on the pool's one server session: the next
    client always starts in a transaction of its own and is answered."""
    seed = int(os.environ.get("WD_FUZZ_SEED") or random.randrange(1 << 32))
    print(f"release fuzz seed: {seed} (repeat with WD_FUZZ_SEED={seed})")
    rng = random.Random(seed)
    for round_ in range(40):
        s, _ = raw_session(pooler.p2l.port)
        with s:
            request, answered = fuzz_messages(rng)
            s.sendall(request)
            end = rng.choice(["close", "close after a reply", "terminate", "sync"])
            if end == "close after a reply" and answered:
                s.sendall(message(b"H"))
                s.settimeout(60)
                raw_message(s)
            if end == "sync":
                s.sendall(message(b"S"))
                s.settimeout(60)
                read_until(s, (b"Z",))
            if end != "close":
                s.sendall(message(b"X"))
        nxt, _ = raw_session(pooler.p2l.port)
        with nxt:
            nxt.settimeout(60)
            send_query(
                nxt,
                "select (now() = statement_timestamp() and txid_current_if_assigned() is null)::text",
            )
            assert read_reply(nxt) == "true", f"round {round_}, seed {seed}"

"""The read gate of a follower whose reads are switched off (keel.flw_ro =
off): no way the server reads a table for a client gets past it, whatever
the statement kind: queries, COPY in both forms, EXPLAIN ANALYZE, cursors,
prepared statements, procedures reading through SPI, a function called by
the protocol's function call message, and a cursor opened before the gate
came down (fetched by FETCH or by an anonymous block's PL/pgSQL).  The same follower serves them all while its reads are on, and
monitoring roles still read through the gate."""

import re
import struct

import psycopg
import pytest

from crvtest import wait_until
from crvtest.keel_cluster import (
    FAST_TWO_NODE_QUORUM,
    WAIT,
    Cluster,
    has_row,
    start_with_node1_leading,
)
from crvtest.pgwire import error_fields, raw_message, raw_session

ROWS = 1000
REFUSED = "The request cannot be processed because RO mode disabled"


@pytest.fixture
def cluster(pg_factory):
    c = Cluster(pg_factory, FAST_TWO_NODE_QUORUM)
    yield c
    c.release()


def copy_out(conn, statement):
    data = b""
    with conn.cursor().copy(statement) as copy:
        for chunk in copy:
            data += bytes(chunk)
    return data.count(b"\n")


def explain_analyze(conn):
    plan = "\n".join(
        r[0]
        for r in conn.execute(
            "explain (analyze, costs off, timing off, summary off) select * from t"
        )
    )
    return int(re.search(r"actual rows=(\d+)", plan).group(1))


def cursor_fetch(conn):
    with conn.transaction():
        conn.execute("declare c cursor for select * from t")
        return len(conn.execute("fetch all from c").fetchall())


def prepared(conn):
    conn.execute("prepare q as select * from t")
    return len(conn.execute("execute q").fetchall())


# Each reads every row of t and returns how many it saw.
READS = {
    "select": lambda conn: len(conn.execute("select * from t").fetchall()),
    "copy table to": lambda conn: copy_out(conn, "copy t to stdout"),
    "copy query to": lambda conn: copy_out(conn, "copy (select * from t) to stdout"),
    "explain analyze": explain_analyze,
    "declare and fetch": cursor_fetch,
    "execute prepared": prepared,
    "procedure through SPI": lambda conn: conn.execute("call count_t(null)").fetchone()[0],
}


def function_call(server, user, function_oid, lo_oid):
    """lo_get(lo_oid) by the protocol's function call message (what libpq's
    PQfn sends): the bytes it returned, or the error's message."""
    s, _ = raw_session(server.port, (("user", user), ("database", "postgres")))
    try:
        arg = struct.pack("!I", lo_oid)
        body = struct.pack("!IhhhI", function_oid, 1, 1, 1, len(arg)) + arg + struct.pack("!h", 1)
        s.sendall(b"F" + struct.pack("!I", len(body) + 4) + body)
        while True:
            kind, payload = raw_message(s)
            if kind == b"E":
                return error_fields(payload)["M"]
            if kind == b"V":
                (length,) = struct.unpack("!i", payload[:4])
                return payload[4 : 4 + length]
    finally:
        s.close()


def reads(server, user):
    """What each way of reading gave `user` on `server`: a row count, or
    the error's message."""
    seen = {}
    for name, read in READS.items():
        try:
            with server.connect(user=user) as conn:
                seen[name] = read(conn)
        except psycopg.Error as e:
            seen[name] = e.diag.message_primary
    return seen


def fetch_rest(conn, cursor):
    try:
        return len(conn.execute(f"fetch all from {cursor}").fetchall())
    except psycopg.Error as e:
        return e.diag.message_primary
    finally:
        conn.close()


def fetch_rest_in_a_block(conn, cursor):
    """The rows of `cursor` fetched by PL/pgSQL in an anonymous block and
    sent back as notices (no executor run, no function call): how many
    came, or the error's message."""
    notices = []
    conn.add_notice_handler(lambda d: notices.append(d.message_primary))
    try:
        conn.execute(
            "do $$ declare c refcursor := '%s'; r record; "
            "begin loop fetch c into r; exit when not found; raise notice '%%', r; "
            "end loop; end $$" % cursor
        )
        return len(notices)
    except psycopg.Error as e:
        return e.diag.message_primary
    finally:
        conn.close()


def test_no_way_of_reading_passes_the_gate_of_a_follower_with_reads_off(cluster):
    n1 = start_with_node1_leading(cluster)
    n2 = cluster.node(2)
    n1.sql("create role app login; create role watcher login in role pg_monitor")
    n1.sql(f"create table t as select g as x from generate_series(1, {ROWS}) g")
    n1.sql("grant select on t to app, watcher")
    n1.sql(
        "create procedure count_t(inout n bigint) language plpgsql "
        "as $$ begin select count(*) into n from t; end $$"
    )
    lo_oid = n1.sql1("select lo_from_bytea(0, 'secret')")
    n1.sql(f"grant select on large object {lo_oid} to app, watcher")
    lo_get = n1.sql1("select 'lo_get(oid)'::regprocedure::oid")
    wait_until(
        lambda: has_row(n2, "pg_roles where rolname = 'watcher'"),
        timeout=WAIT,
        what="node 2 replays the roles",
    )
    wait_until(
        lambda: has_row(n2, f"pg_largeobject_metadata where oid = {lo_oid}"),
        timeout=WAIT,
        what="node 2 replays the large object",
    )

    every_row = {name: ROWS for name in READS}
    assert reads(n2, "app") == every_row
    assert function_call(n2, "app", lo_get, lo_oid) == b"secret"

    # Sessions that opened a cursor while reads were on: one in its
    # transaction, one kept past it.
    early = n2.connect(user="app", autocommit=False)
    early.execute("declare early cursor for select * from t")
    assert len(early.execute("fetch 10 from early").fetchall()) == 10
    held = n2.connect(user="app")
    held.execute("declare held cursor with hold for select * from t")
    held_in_block = n2.connect(user="app")
    held_in_block.execute("declare held cursor with hold for select * from t")

    n2.set_conf(keel__flw_ro="off")
    n2.reload()
    wait_until(
        lambda: reads(n2, "app")["select"] == REFUSED,
        timeout=WAIT,
        what="node 2 turns its reads off",
    )

    gated = reads(n2, "app")
    gated["function call message"] = function_call(n2, "app", lo_get, lo_oid)
    gated["cursor opened before"] = fetch_rest(early, "early")
    gated["cursor kept from before"] = fetch_rest(held, "held")
    gated["kept cursor read by a block"] = fetch_rest_in_a_block(held_in_block, "held")
    assert gated == {name: REFUSED for name in gated}

    # Monitoring roles read through the gate; the leader serves everyone.
    assert reads(n2, "watcher") == every_row
    assert function_call(n2, "watcher", lo_get, lo_oid) == b"secret"
    assert reads(n1, "app") == every_row

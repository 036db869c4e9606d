"""Stale long-operation records, on a server whose clock the test moves
forward (libfaketime reads the offset from a file on every clock call)."""

import pytest

from conftest import PRELOAD
from crvtest.faketime import start_with_movable_clock

SLOTS = 500


@pytest.fixture
def clock_server(pg_factory):
    """A server started with a movable clock; yields (server, move_to)."""
    server = pg_factory.create(preload=PRELOAD, start=False)
    move_to = start_with_movable_clock(server)
    server.sql("create extension crv_application_info")
    return server, move_to


def fill(conn):
    return conn.execute(
        f"select r.* from generate_series(0, {SLOTS - 1}) i,"
        f" set_session_longops(null, null, 'op' || i, i, 0, 0, 100, null, null) r order by i"
    ).fetchall()


def test_first_stale_record_is_reused_and_later_stale_ones_freed(clock_server):
    server, move_to = clock_server
    with server.connect() as conn:
        pairs = fill(conn)
        move_to(200)
        # Kept fresh: updated 200 s after the others.
        add = "select * from set_session_longops(%s, %s, %s, 0, 0, %s, 100, null, null)"
        conn.execute(add, (*pairs[0], "op0", 50))
        conn.execute(add, (*pairs[1], "op1", 100))
        conn.execute(add, (*pairs[2], "op2", 0))
        conn.execute(add, (*pairs[5], "op5", 10))
        move_to(400)
        # Records 3, 4 and 6..499 are now more than 300 s old.
        rindex, _ = conn.execute(add, (None, None, "newcomer", 0)).fetchone()
        assert rindex == 3
        rows = {r[3]: r for r in conn.execute("select * from read_v_session_longops()")}
        assert set(rows) == {"op0", "op1", "op2", "newcomer", "op5"}

        # Half done in 200 s: 200 s remain; elapsed runs until now (400 s).
        op0 = rows["op0"]
        assert 200 <= op0[12] < 230 and 400 <= op0[13] < 430
        # Complete: nothing remains; elapsed stops at the last update.
        op1 = rows["op1"]
        assert op1[12] == 0 and 200 <= op1[13] < 230
        assert rows["op2"][12] is None

        # With free records again, new ones fill them in index order.
        assert conn.execute(add, (None, None, "next", 0)).fetchone()[0] == 4

"""Long-operation records: adding, updating, reading and wiping the shared
table of 500 records."""

import datetime

import psycopg
import pytest

SLOTS = 500
PG_EPOCH = datetime.datetime(2000, 1, 1, tzinfo=datetime.timezone.utc)

ADD = "select * from set_session_longops(%s, %s, %s, %s, %s, %s, %s, %s, %s)"


def add(
    conn,
    rindex=None,
    slno=None,
    op="load",
    target=1,
    context=0,
    done=0.0,
    total=100.0,
    desc="orders",
    units="rows",
):
    return conn.execute(
        ADD, (rindex, slno, op, target, context, done, total, desc, units)
    ).fetchone()


def records(conn):
    return conn.execute("select * from read_v_session_longops()").fetchall()


def serial_of(ts):
    """The serial number a record created at ts gets: the two 32-bit halves
    of the server's microsecond timestamp XORed, as a signed number."""
    delta = ts - PG_EPOCH
    usecs = (delta.days * 86400 + delta.seconds) * 1000000 + delta.microseconds
    bits = usecs & 0xFFFFFFFFFFFFFFFF
    xor = (bits >> 32) ^ (bits & 0xFFFFFFFF)
    return xor - (1 << 32) if xor >= 1 << 31 else xor


@pytest.fixture(autouse=True)
def empty_table(server):
    server.sql("select invalidate_longops_array()")


def test_add_then_update_from_another_session(server):
    with server.connect() as a, server.connect() as b:
        rindex, slno = add(a, done=10)
        assert rindex == 0
        [first] = records(b)
        assert first[0] == first[1] == a.info.backend_pid
        assert slno == serial_of(first[9])

        # Any session of the role that presents the pair updates the record; the start
        # time stays, the writer and the progress change.
        assert add(b, rindex, slno, done=60, units="lines") == (0, slno)
        [second] = records(a)
        assert second[0] == second[1] == b.info.backend_pid
        assert second[9] == first[9]
        assert second[10] >= first[10]
        assert (second[6], second[8]) == (60.0, "lines")


def test_minus_one_also_adds_and_a_stale_pair_adds_anew(server):
    with server.connect() as conn:
        assert add(conn, -1, None)[0] == 0
        _, slno = add(conn, None, None)
        assert _ == 1
        # Index 0 with another serial number: a new record elsewhere, keeping
        # the given serial number; record 0 is untouched.
        assert add(conn, 0, slno, op="other") == (2, slno)
        # A pair that points nowhere (out of range) is added anew too.
        assert add(conn, 9999, 77, op="far") == (3, 77)
        rows = {r[3]: r for r in records(conn)}
        assert set(rows) == {"load", "other", "far"}


@pytest.mark.parametrize("rindex, slno", [(-1, 5), (5, None), (None, 5)])
def test_wrong_rindex_slno_combination(server, rindex, slno):
    with server.connect() as conn:
        with pytest.raises(psycopg.errors.InternalError_) as err:
            add(conn, rindex, slno)
        assert err.value.sqlstate == "XX000"
        assert err.value.diag.message_primary == (
            "Wrong rindex/slno combination. Should be -1/NULL for adding new record or the"
            " previously returned values in other cases."
        )
        assert records(conn) == []


def test_columns_of_a_record(server):
    with server.connect() as conn:
        conn.execute(
            "select * from set_session_longops(null, null, 'copy', 42, 7, 0.1, 1e20,"
            " 'big table', 'blocks')"
        )
        [row] = records(conn)
        pid = conn.info.backend_pid
        start = row[9]
        assert row[:9] == (pid, pid, "postgres", "copy", 42, "big table", 0.1, 1e20, "blocks")
        assert row[9] == row[10] == row[11] == start
        # Never updated yet: no estimate; elapsed counts from the start.
        assert row[12] is None and 0 <= row[13] < 600
        assert row[14:] == (7, "copy: 0.1 of 1e+20 blocks done", "postgres")


def test_null_arguments_read_as_null_and_zero(server):
    with server.connect() as conn:
        conn.execute(
            "select * from set_session_longops(null, null, null, null, null, null,"
            " null, null, null)"
        )
        [row] = records(conn)
        assert row[3:9] == (None, 0, None, 0.0, 0.0, None)
        assert row[14:] == (0, ": 0 of 0  done", "postgres")


def test_estimates_of_complete_and_unstarted_work(server):
    with server.connect() as conn:
        done_ix, done_slno = add(conn, done=0, total=100, op="done")
        idle_ix, idle_slno = add(conn, done=0, total=100, op="idle")
        add(conn, done_ix, done_slno, done=100, total=100, op="done")
        add(conn, idle_ix, idle_slno, done=0, total=100, op="idle")
        rows = {r[3]: r for r in records(conn)}
        done = rows["done"]
        # Complete: nothing remains, and elapsed stops at the last update.
        assert done[12] == 0
        assert done[13] == int((done[10] - done[9]).total_seconds())
        assert rows["idle"][12] is None


def test_texts_are_cut_on_a_character_boundary(server):
    with server.connect() as conn:
        add(conn, op="é" * 40, desc="x" * 100, units="a" + "€" * 30)
        [row] = records(conn)
        assert (row[3], row[5], row[8]) == ("é" * 32, "x" * 64, "a" + "€" * 21)


def test_a_full_table_overwrites_the_least_recently_updated(server):
    with server.connect() as conn:
        pairs = conn.execute(
            f"select r.* from generate_series(0, {SLOTS - 1}) i,"
            f" set_session_longops(null, null, 'op' || i, i, 0, 0, 1, null, null) r order by i"
        ).fetchall()
        assert [p[0] for p in pairs] == list(range(SLOTS))
        # Record 0 becomes the most recent; record 1 is now the oldest.
        add(conn, *pairs[0], op="op0")
        assert add(conn, op="newcomer")[0] == 1
        ops = {r[3] for r in records(conn)}
        assert len(ops) == SLOTS
        assert "op1" not in ops and {"op0", "newcomer", "op499"} <= ops


def test_invalidate_frees_every_record(server):
    with server.connect() as conn:
        for _ in range(3):
            add(conn)
        assert len(records(conn)) == 3
        assert conn.execute("select invalidate_longops_array()").fetchone() == ("",)
        assert records(conn) == []
        assert add(conn)[0] == 0


def test_records_outlive_their_session(server):
    with server.connect() as conn:
        add(conn, op="orphan")
    assert [r[3] for r in server.sql("select * from read_v_session_longops()")] == ["orphan"]


@pytest.fixture
def roles(server):
    """filler, worker and stranger (plain roles), filler_member, which has
    filler's privileges, and filler_noinherit, a member without them."""
    for role in ("filler", "worker", "stranger", "filler_member", "filler_noinherit"):
        server.sql(f"drop role if exists {role}")
        server.sql(f"create role {role} login")
    server.sql("grant filler to filler_member")
    server.sql("grant filler to filler_noinherit with inherit false")


def fill_as(server, role, count, prefix=None):
    """count records of `role`, named prefix1 .. prefixN (prefix: the role)."""
    with server.connect(user=role) as conn:
        return conn.execute(
            f"select r.* from generate_series(1, {count}) i,"
            f" set_session_longops(null, null, '{prefix or role}' || i, i, 0, 0, 1, null, null) r"
        ).fetchall()


def all_ops(server):
    return {r[3] for r in server.sql("select * from read_v_session_longops()")}


def test_a_full_table_never_gives_another_roles_live_record_away(server, roles):
    (kept,) = fill_as(server, "worker", 1)
    filled = fill_as(server, "filler", SLOTS - 1)
    # Full: filler's next record takes filler's own oldest, not worker's.
    (again,) = fill_as(server, "filler", 1, "again")
    assert again[0] == filled[0][0]
    ops = all_ops(server)
    assert "worker1" in ops and "filler1" not in ops
    # A role with no record of its own finds none to take.
    with server.connect(user="stranger") as conn:
        with pytest.raises(psycopg.errors.ConfigurationLimitExceeded):
            add(conn, op="stranger")
    assert "stranger" not in all_ops(server)
    # A member without filler's privileges (no INHERIT) may not either.
    with server.connect(user="filler_noinherit") as conn:
        with pytest.raises(psycopg.errors.ConfigurationLimitExceeded):
            add(conn, op="noinherit")
    assert "noinherit" not in all_ops(server)
    # A member of filler's role may take filler's records; worker its own.
    (member,) = fill_as(server, "filler_member", 1)
    assert member[0] == filled[1][0]
    (own,) = fill_as(server, "worker", 1, "own")
    assert own[0] == kept[0]

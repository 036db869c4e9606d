"""Isolation on in-memory tables.  Under read committed every statement of
a transaction block or of one PL/pgSQL call reads at a snapshot of its own,
as statements on an ordinary table do: checked against a heap twin of the
same table, the exact cases and a random mix of statements with another
session committing between them.  Serializable, whose guarantee in-memory
rows cannot give, is refused."""

import random
import threading

import psycopg
import pytest

from conftest import make_ramtab_server
from crvtest import wait_until


@pytest.fixture(scope="module")
def db(pg_module_factory):
    return make_ramtab_server(pg_module_factory)


def contents(db, table):
    return db.sql(f"select k, v from {table} order by k")


@pytest.mark.parametrize("table", ["r", "h"])
def test_block_sees_rows_committed_after_its_first_read(db, twins, table):
    with db.connect() as a, db.connect() as b:
        block_sees_new_commits(db, a, b, table)


def block_sees_new_commits(db, a, b, table):
    a.execute("begin")
    assert a.execute(f"select count(*) from {table}").fetchone()[0] == 4
    b.execute(f"insert into {table} values (5, 50), (6, 60)")
    assert a.execute(f"select count(*) from {table}").fetchone()[0] == 6
    assert a.execute(f"delete from {table} where k = 5").rowcount == 1
    assert a.execute(f"update {table} set v = -1 where k = 6").rowcount == 1
    # committed before this UPDATE began: no serialization failure
    b.execute(f"update {table} set v = 333 where k = 3")
    assert a.execute(f"update {table} set v = v + 1 where k = 3").rowcount == 1
    a.execute("commit")
    assert contents(db, table) == [(1, 10), (2, 20), (3, 334), (4, 40), (6, -1)]


@pytest.mark.parametrize("isolation,logged", [("read committed", 1), ("repeatable read", 0)])
@pytest.mark.parametrize("table", ["r", "h"])
def test_second_statement_reads_a_key_committed_after_the_first(
    db, twins, table, isolation, logged
):
    """An UPDATE that finds no row, then another session's committed insert
    of the key, then an INSERT ... SELECT of that key in the same block: read
    committed logs it although nothing was raised, repeatable read does not;
    heap and in-memory alike."""
    db.sql("drop table if exists log")
    db.sql("create table log (k int)")
    try:
        with db.connect() as a, db.connect() as b:
            a.execute(f"begin isolation level {isolation}")
            assert a.execute(f"update {table} set v = v + 1 where k = 9").rowcount == 0
            b.execute(f"insert into {table} values (9, 90)")
            assert (
                a.execute(f"insert into log select k from {table} where k = 9").rowcount == logged
            )
            a.execute("commit")
        assert db.sql1(f"select v from {table} where k = 9") == 90
    finally:
        db.sql("drop table log")


@pytest.mark.parametrize("table", ["r", "h"])
def test_plpgsql_polling_loop_sees_a_change(db, twins, table):
    db.sql(
        f"""create or replace function poll_{table}() returns int language plpgsql as $$
        declare n int; i int := 0;
        begin
          loop
            select count(*) into n from {table};
            exit when n > 4 or i > 600;
            perform pg_sleep(0.05);
            i := i + 1;
          end loop;
          return n;
        end $$"""
    )
    with db.connect() as a:
        result = []
        thread = threading.Thread(
            target=lambda: result.append(a.execute(f"select poll_{table}()").fetchone()[0])
        )
        thread.start()
        pid = a.info.backend_pid
        wait_until(
            lambda: db.sql1("select wait_event from pg_stat_activity where pid = %s", (pid,))
            == "PgSleep",
            60,
            "the loop to have counted once",
        )
        db.sql(f"insert into {table} values (7, 70)")
        thread.join(60)
        assert result == [5]


@pytest.mark.parametrize(
    "insert",
    ["insert into {t} values (2, -2)", "insert into {t} values (2, -2) on conflict do nothing"],
)
def test_repeatable_read_insert_of_a_key_deleted_since_the_snapshot(db, twins, insert):
    """A heap table takes the insert and then shows the transaction two rows
    of key 2 (the deleted one is still in its snapshot); an in-memory table
    keeps one version per key, so it refuses the insert as a serialization
    failure, which the client retries."""
    got = {}
    for table in ("h", "r"):
        with db.connect() as a:
            a.execute("begin isolation level repeatable read")
            assert a.execute(f"select count(*) from {table}").fetchone()[0] == 4
            db.sql(f"delete from {table} where k = 2")
            got[table] = outcome(a, insert.format(t=table), ())
            if table == "h":
                assert a.execute("select count(*) from h where k = 2").fetchone()[0] == 2
            a.execute("rollback")
    assert got == {"h": (1, None), "r": ("error", "40001")}


@pytest.mark.parametrize("isolation", ["read committed", "repeatable read"])
def test_random_statements_match_a_heap_twin(db, twins, isolation):
    """Session A runs transaction blocks on the in-memory table and, in step,
    session A2 the same statements on the heap twin; session B commits
    changes to both between their statements, only to rows A has not written
    in its open transaction (B waiting for A is the next test's).  Results, row counts
    and failures (a serialization failure under repeatable read) match."""
    with db.connect() as a, db.connect() as a2, db.connect() as b:
        random_blocks(db, {"r": a, "h": a2}, b, isolation)


def outcome(conn, sql, args):
    try:
        cur = conn.execute(sql, args)
        return (cur.rowcount, cur.fetchall() if cur.description else None)
    except psycopg.Error as e:
        return ("error", e.sqlstate)


@pytest.mark.parametrize("isolation", ["read committed", "repeatable read"])
def test_random_statements_with_savepoints_match_a_heap_twin(db, twins, isolation):
    """As above, with savepoints set, released and rolled back to between
    session A's statements."""
    with db.connect() as a, db.connect() as a2, db.connect() as b:
        random_blocks(db, {"r": a, "h": a2}, b, isolation, savepoints=True)


def random_blocks(db, sessions, b, isolation, savepoints=False, self_reading=False):
    rng = random.Random(90)
    keys = range(1, 13)

    trace = []  # the current block's statements, shown on a difference

    def both(conn_of, sql, args=()):
        out = {t: outcome(conn_of(t), sql.format(t=t), args) for t in ("r", "h")}
        if (
            isolation == "repeatable read"
            and sql.startswith("insert")
            and out["r"] == ("error", "40001")
            and out["h"] == (1, None)
            and any(
                s[0] == "B" and s[1].startswith("delete") and s[2][0] == args[0] and s[3][0] == 1
                for s in trace
            )
        ):
            return out["r"]  # the refusal pinned above: the block rolls back
        trace.append(("A" if conn_of == sessions.get else "B", sql, args, out["h"]))
        assert out["r"] == out["h"], (sql, args, out, trace)
        return out["r"]

    for _ in range(40):
        trace.clear()
        for c in sessions.values():
            c.execute(f"begin isolation level {isolation}")
        written = set()
        failed = False
        has_savepoint = False
        for _ in range(rng.randint(2, 8)):
            free = [k for k in keys if k not in written]
            kb = rng.choice(free)
            op = rng.randrange(3)
            if op == 0:
                both(
                    lambda t: b,
                    "insert into {t} values (%s, %s) on conflict do nothing",
                    (kb, rng.randrange(100)),
                )
            elif op == 1:
                both(lambda t: b, "update {t} set v = v + 100 where k = %s", (kb,))
            else:
                both(lambda t: b, "delete from {t} where k = %s", (kb,))
            if savepoints:
                sp = rng.choice(["savepoint s", "rollback to s", "release s", None, None])
                if sp and (sp == "savepoint s" or has_savepoint):
                    both(sessions.get, sp)
                    has_savepoint = sp != "release s"
            ka = rng.choice(keys)
            op = rng.randrange(8 if self_reading else 6)
            if op >= 6:
                # reads the rows B committed and A's earlier statements
                # wrote, never the ones this statement changes
                hi = min(ka + 3, 12)
                written.update(range(ka, hi + 1))
                res = both(
                    sessions.get,
                    "update {t} set v = v + mod(coalesce((select sum(v) from {t} p"
                    " where p.k between {t}.k - 2 and {t}.k + 2 and p.k <> {t}.k), 0), 97)"
                    " where k between %s and %s",
                    (ka, hi),
                )
            elif op == 0:
                res = both(sessions.get, "select count(*), sum(v) from {t}")
            elif op == 1:
                res = both(sessions.get, "select v from {t} where k = %s", (ka,))
            elif op == 2:
                written.add(ka)
                res = both(sessions.get, "update {t} set v = v + 1 where k = %s", (ka,))
            elif op == 3:
                written.add(ka)
                res = both(sessions.get, "delete from {t} where k = %s", (ka,))
            elif op == 4:
                written.add(ka)
                res = both(
                    sessions.get,
                    "insert into {t} values (%s, %s) on conflict do nothing",
                    (ka, -ka),
                )
            else:
                hi = min(ka + 2, 12)
                written.update(range(ka, hi + 1))
                res = both(
                    sessions.get, "update {t} set v = v * 2 where k between %s and %s", (ka, hi)
                )
            if res[0] == "error":
                failed = True
                break
        end = "rollback" if failed else rng.choice(["commit", "rollback"])
        for c in sessions.values():
            c.execute(end)
        assert contents(db, "r") == contents(db, "h")


@pytest.mark.parametrize("isolation", ["read committed", "repeatable read"])
def test_random_self_reading_updates_match_a_heap_twin(db, twins, isolation):
    """As above, with A's updates also reading neighbouring rows of the
    table they change: each must read the table as its statement started,
    with B's commits seen as the isolation level says."""
    with db.connect() as a, db.connect() as a2, db.connect() as b:
        random_blocks(db, {"r": a, "h": a2}, b, isolation, savepoints=True, self_reading=True)


@pytest.mark.parametrize(
    "statement",
    [
        "select count(*) from r",
        "update r set v = 0 where k = 1",
        "insert into r values (9, 9)",
        "delete from r where k = 1",
        "copy r from stdin",
    ],
)
def test_serializable_refused(db, twins, statement):
    with db.connect() as c:
        c.execute("begin isolation level serializable")
        with pytest.raises(
            psycopg.errors.FeatureNotSupported,
            match='in-memory table "r" cannot be used in a SERIALIZABLE',
        ):
            if statement.startswith("copy"):
                with c.cursor().copy(statement) as copy:
                    copy.write_row((9, 9))
            else:
                c.execute(statement)
    assert contents(db, "r") == [(1, 10), (2, 20), (3, 30), (4, 40)]


def test_idle_holder_of_undo_ring_space_named(db):
    """A transaction left idle holds the undo records it reserved; once the
    ring wraps round to them a writer fails naming it, instead of waiting
    until its statement times out."""
    db.sql("drop foreign table if exists u")
    db.sql("create foreign table u (k int not null, v text) server ramtab")
    db.sql("insert into u select g, repeat('x', 100) from generate_series(1, 1500) g")
    with db.connect() as holder, db.connect() as w:
        pid = holder.execute("select pg_backend_pid()").fetchone()[0]
        holder.execute("begin")
        holder.execute("update u set v = 'h' where k = 1")
        w.execute("set statement_timeout = '20s'")
        with pytest.raises(
            psycopg.errors.LockNotAvailable,
            match=f"undo ring is full: waiting for the transaction of backend "
            f"with PID {pid}, which is idle in transaction",
        ):
            for _ in range(40):
                w.execute("update u set v = v || '' where k > 1")
        holder.execute("rollback")
        # the holder gone, writers go on
        for _ in range(10):
            w.execute("update u set v = v || '' where k > 1")
    assert db.sql("select count(*) from u where v = repeat('x', 100)") == [(1500,)]
    db.sql("drop foreign table u")


def test_heap_and_in_memory_commit_seen_by_concurrent_readers(db):
    """Writers add 1 to a counter in a heap table and in an in-memory table in
    one transaction; they queue on the heap row, so their commits follow
    one another.  A reader comparing both in one statement may see the heap
    change of the commit in progress without its in-memory change (heap at
    most one ahead), or in-memory changes of commits that landed between
    taking its snapshot and starting to execute (in-memory ahead); each
    counter only grows for it, and once the writers are done both agree."""
    db.sql("drop table if exists hc")
    db.sql("drop foreign table if exists rc")
    db.sql("create table hc (id int primary key, n int)")
    db.sql("create foreign table rc (id int not null, n int) server ramtab")
    db.sql("insert into hc values (1, 0)")
    db.sql("insert into rc values (1, 0)")
    rounds = 150
    done = threading.Event()
    errors = []
    seen = []

    def writer():
        try:
            with db.connect() as c:
                for _ in range(rounds):
                    with c.transaction():
                        c.execute("update hc set n = n + 1 where id = 1")
                        c.execute("update rc set n = n + 1 where id = 1")
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    def reader():
        try:
            with db.connect() as c:
                last = (0, 0)
                while not done.is_set():
                    with c.transaction():
                        for _ in range(20):
                            h, r = c.execute("select hc.n, rc.n from hc, rc").fetchone()
                            assert h >= last[0] and r >= last[1], (last, h, r)
                            assert h - r <= 1, (h, r)
                            seen.append(h - r)
                            last = (h, r)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    writers = [threading.Thread(target=writer) for _ in range(2)]
    readers = [threading.Thread(target=reader) for _ in range(4)]
    for t in writers + readers:
        t.start()
    for t in writers:
        t.join(300)
    done.set()
    for t in readers:
        t.join(60)
    assert errors == []
    assert len(seen) > 100
    assert db.sql("select hc.n, rc.n from hc, rc") == [(2 * rounds, 2 * rounds)]
    db.sql("drop table hc")
    db.sql("drop foreign table rc")


@pytest.mark.parametrize("isolation", ["read committed", "repeatable read"])
def test_random_concurrent_writes_of_rows_the_other_session_wrote(db, twins, isolation):
    """Session A changes a row in an open block; session B then writes the
    same row while A is still open, so that B waits for A; A commits or rolls
    back and B goes on.  The same on the heap twin.  Outcomes and rows match,
    but for one pinned difference: where A committed an update of the row
    B waited for, the in-memory table fails B under read committed too
    (40001), where the heap re-reads the row and updates it."""
    rng = random.Random(111)
    a_statements = [
        "update {t} set v = v + 1 where k = %s",
        "delete from {t} where k = %s",
        "insert into {t} values (%s, 7) on conflict do nothing",
    ]
    b_statements = ["update {t} set v = v + 100 where k = %s", "delete from {t} where k = %s"]
    with db.connect() as ar, db.connect() as ah, db.connect() as br, db.connect() as bh:
        for _ in range(30):
            k = rng.randint(1, 6)
            a_sql, b_sql = rng.choice(a_statements), rng.choice(b_statements)
            end = rng.choice(["commit", "rollback"])
            out = {}
            for t, a, b in (("r", ar, br), ("h", ah, bh)):
                a.execute(f"begin isolation level {isolation}")
                b.execute(f"begin isolation level {isolation}")
                b.execute(f"select count(*) from {t}")  # B's snapshot, before A ends
                got_a = outcome(a, a_sql.format(t=t), (k,))
                got_b = {}
                worker = threading.Thread(
                    target=lambda: got_b.update(r=outcome(b, b_sql.format(t=t), (k,))),
                    daemon=True,
                )
                worker.start()
                if got_a == (1, None) and not a_sql.startswith("insert"):
                    pid = b.info.backend_pid
                    wait_until(
                        lambda: db.sql1(
                            "select wait_event_type = 'Lock' from pg_stat_activity where pid = %s",
                            (pid,),
                        ),
                        60,
                        f"{t}: session B to wait for A",
                    )
                else:  # B does not wait: its statement ends before A does
                    worker.join(60)
                a.execute(end)
                worker.join(60)
                assert not worker.is_alive()
                b.execute("rollback" if got_b["r"][0] == "error" else "commit")
                out[t] = (got_a, got_b["r"])
            pinned = (
                isolation == "read committed"
                and end == "commit"
                and a_sql.startswith("update")
                and out["h"] == ((1, None), (1, None))
                and out["r"] == ((1, None), ("error", "40001"))
            )
            assert pinned or out["r"] == out["h"], (a_sql, b_sql, k, end, out)
            if pinned:  # B's change is then made again, as a retry would
                db.sql(b_sql.format(t="r"), (k,))
            assert contents(db, "r") == contents(db, "h"), (a_sql, b_sql, k, end, out)

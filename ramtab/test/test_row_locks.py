"""Row locks (FOR UPDATE, FOR SHARE, SKIP LOCKED, NOWAIT) on in-memory
tables against a heap twin.  The engine keeps no row locks, so asking for
one is refused (0A000) every way it can be asked, rather than granted and
locking nothing: two sessions show what the heap does instead."""

import threading

import psycopg
import pytest

from conftest import make_ramtab_server
from crvtest import wait_until


@pytest.fixture(scope="module")
def db(pg_module_factory):
    return make_ramtab_server(pg_module_factory)


@pytest.fixture
def jobs(db):
    """h on the heap, r in memory, t partitioned with an in-memory partition,
    and a view over r: each holds jobs 1..3 with v = 20."""
    db.sql("drop view if exists rv")
    db.sql("drop table if exists h, t")
    db.sql("drop foreign table if exists r")
    db.sql("create table h (k int primary key, v int)")
    db.sql("create foreign table r (k int not null, v int) server ramtab")
    db.sql("create table t (k int not null, v int) partition by range (k)")
    db.sql("create foreign table t1 partition of t for values from (0) to (100) server ramtab")
    for table in ("h", "r", "t"):
        db.sql(f"insert into {table} select g, 20 from generate_series(1, 3) g")
    db.sql("create view rv as select * from r")
    yield


def wait_for_lock(db, pid):
    wait_until(
        lambda: db.sql1(
            "select wait_event_type = 'Lock' from pg_stat_activity where pid = %s", (pid,)
        ),
        60,
        f"backend {pid} to wait for a row lock",
    )


def read_modify_write(db, table):
    """A reads v FOR UPDATE, B adds 1, A writes what it read + 5."""
    with db.connect() as a, db.connect() as b:
        a.execute("begin")
        v = a.execute(f"select v from {table} where k = 1 for update").fetchone()[0]
        result = {}

        def add_one():
            try:
                b.execute(f"update {table} set v = v + 1 where k = 1")
            except psycopg.Error as e:
                result["error"] = e

        worker = threading.Thread(target=add_one, daemon=True)
        worker.start()
        wait_for_lock(db, b.info.backend_pid)
        a.execute(f"update {table} set v = %s where k = 1", (v + 5,))
        a.execute("commit")
        worker.join(60)
        assert not worker.is_alive() and "error" not in result
    return db.sql1(f"select v from {table} where k = 1")


def test_read_modify_write_under_for_update(db, jobs):
    # heap: B waits for A's lock and adds its 1 to A's 25
    assert read_modify_write(db, "h") == 26
    with pytest.raises(psycopg.errors.FeatureNotSupported) as e:
        read_modify_write(db, "r")
    assert str(e.value).startswith('FOR UPDATE is not supported on in-memory table "r"')
    assert db.sql1("select v from r where k = 1") == 20


def test_skip_locked_and_nowait(db, jobs):
    take = "select k from {} order by k limit 1 for update {}"
    with db.connect() as a, db.connect() as b:
        a.execute("begin")
        b.execute("begin")
        assert a.execute(take.format("h", "skip locked")).fetchone() == (1,)
        assert b.execute(take.format("h", "skip locked")).fetchone() == (2,)
        with pytest.raises(psycopg.errors.LockNotAvailable):
            b.execute(take.format("h", "nowait"))
        a.execute("rollback")
        b.execute("rollback")
        for policy in ("skip locked", "nowait"):
            with pytest.raises(psycopg.errors.FeatureNotSupported, match='table "r"'):
                a.execute(take.format("r", policy))


# Every way of asking for a row lock of r (or of t's in-memory partition).
REFUSED = [
    "select * from r for update",
    "select * from r for no key update",
    "select * from r for share",
    "select * from r for key share",
    "select * from r where k = 1 for update nowait",
    "select * from (select * from r for update) s",
    "select * from h where k in (select k from r for share)",
    "select * from (select * from r) s for update",
    "with c as (select * from r for update) select * from c",
    "select * from h join r using (k) for update",
    "select * from h join r using (k) for update of r",
    "select * from rv for update",
    "select * from t for update",
    "select * from t1 for update skip locked",
    "do $$ declare x int; begin select v into x from r where k = 1 for update; end $$",
    "do $$ declare x record; begin for x in select * from rv for update loop end loop; end $$",
]


@pytest.mark.parametrize("query", REFUSED)
def test_every_way_of_asking_is_refused(db, jobs, query):
    with pytest.raises(psycopg.errors.FeatureNotSupported, match="is not supported on in-memory"):
        db.sql(query)


def test_function_and_cursor_refused(db, jobs):
    db.sql(
        "create or replace function take_r() returns int language sql "
        "as 'select k from r order by k limit 1 for update skip locked'"
    )
    with pytest.raises(psycopg.errors.FeatureNotSupported):
        db.sql("select take_r()")
    with db.connect() as c:
        c.execute("begin")
        with pytest.raises(psycopg.errors.FeatureNotSupported):
            c.execute("declare cur cursor for select * from r for update")
    db.sql("drop function take_r()")


@pytest.mark.parametrize(
    "query",
    [
        "select h.k from h join r using (k) where h.k = 1 for update of h",
        "update h set v = r.v + 1 from r where h.k = r.k and h.k = 1",
        "update r set v = h.v + 1 from h where h.k = r.k and r.k = 1",
        "delete from r where k in (select k from h where k = 3)",
        "explain select * from r for update",
    ],
)
def test_reads_that_lock_no_in_memory_row_still_run(db, jobs, query):
    db.sql(query)


def test_prepared_lock_of_a_partitioned_parent_runs_as_often_as_on_heap(db, jobs):
    """A parameterised FOR UPDATE of a parent whose in-memory partition the
    parameter prunes away locks heap rows only: it runs every time, also
    once the server plans it generically (from the sixth run), as a parent
    of heap partitions does; a parameter that reaches the in-memory
    partition is refused."""
    db.sql("drop table if exists mixed, heaps")
    for parent, second in (("heaps", ""), ("mixed", "foreign")):
        db.sql(f"create table {parent} (k int not null, v int) partition by list (k)")
        db.sql(f"create table {parent}1 partition of {parent} for values in (1)")
        db.sql(
            f"create {second} table {parent}2 partition of {parent} for values in (2)"
            + (" server ramtab" if second else "")
        )
        db.sql(f"insert into {parent} values (1, 10), (2, 20)")
    got = {}
    with db.connect() as c:
        for parent in ("heaps", "mixed"):
            c.execute(
                f"prepare take_{parent}(int) as select * from {parent} where k = $1 for update"
            )
            got[parent] = [c.execute(f"execute take_{parent}(1)").fetchall() for _ in range(8)]
        assert got["mixed"] == got["heaps"] == [[(1, 10)]] * 8
        with pytest.raises(psycopg.errors.FeatureNotSupported, match='table "mixed2"'):
            c.execute("execute take_mixed(2)")
    db.sql("drop table mixed, heaps")


def test_row_lock_asked_through_an_extensions_connection_refused(db, jobs):
    """dblink's connection is a session of its own: refused there too, and
    the error comes back with its SQLSTATE."""
    db.sql("create extension if not exists dblink")
    dsn = f"host=127.0.0.1 port={db.port} dbname=postgres user=postgres"
    with pytest.raises(psycopg.errors.FeatureNotSupported, match="in-memory table"):
        db.sql(
            f"select * from dblink('{dsn}', 'select k from r for update skip locked')"
            " as x(k int)"
        )

"""Rows reaching in-memory tables by every way the server has: COPY FROM
(also as a plain role), rows routed into a partition, UPDATE moving a row
into or out of a partition, INSERT ... ON CONFLICT DO NOTHING, INSERT ...
SELECT of values TOASTed or compressed in an ordinary table; MERGE, which the
server refuses for foreign tables; and what is left after a backend is
killed mid-COPY."""

import threading

import psycopg
import pytest

from conftest import make_ramtab_server, run_pgbench
from crvtest import wait_until

KEEP_ROWS = 100


@pytest.fixture(scope="module")
def db(pg_module_factory):
    server = make_ramtab_server(pg_module_factory)
    # A crash restart empties every in-memory table: this one tells.
    server.sql("create foreign table keep (k int not null, v text) server ramtab")
    server.sql(f"insert into keep select g, 'kept' from generate_series(1, {KEEP_ROWS}) g")
    server.sql("create role plain login")
    return server


@pytest.fixture(autouse=True)
def server_did_not_crash(db):
    yield
    assert db.sql1("select count(*) from keep") == KEEP_ROWS


@pytest.fixture
def table(db):
    db.sql("drop foreign table if exists t")
    db.sql("create foreign table t (k int not null, v text) server ramtab")
    yield "t"
    db.sql("drop foreign table t")


@pytest.fixture
def parted(db):
    """p: keys from 0 to 99 in the in-memory partition p1, the others in the
    ordinary partitions p0 and p2; an ordinary twin q to compare with."""
    for stmt in [
        "drop table if exists p, q",
        "create table p (k int not null, v text) partition by range (k)",
        "create table p0 partition of p for values from (-100) to (0)",
        "create foreign table p1 partition of p for values from (0) to (100) server ramtab",
        "create table p2 partition of p for values from (100) to (200)",
        "create table q (k int primary key, v text)",
    ]:
        db.sql(stmt)
    yield "p"
    db.sql("drop table p, q")


def test_copy_from_as_a_plain_role(db, table):
    db.sql("grant insert, select on t to plain")
    with db.connect(user="plain") as c:
        with c.cursor().copy("copy t from stdin") as cp:
            for k in range(1, 2001):
                cp.write_row((k, f"v{k}"))
        assert c.execute("select count(*), sum(k) from t").fetchone() == (2000, 2001000)
        assert c.execute("select v from t where k = 1234").fetchall() == [("v1234",)]
        with pytest.raises(psycopg.errors.UniqueViolation):
            with c.cursor().copy("copy t from stdin") as cp:
                cp.write_row((7, "again"))
        with pytest.raises(psycopg.errors.NotNullViolation):
            with c.cursor().copy("copy t from stdin") as cp:
                cp.write_row((None, "no key"))
    assert db.sql1("select count(*) from t") == 2000


@pytest.mark.parametrize(
    "statements, rows",
    [
        # routed into the in-memory partition, and into both
        (
            ["insert into {p} values (5, 'five'), (150, 'x'), (6, 'six')"],
            [(5, "five"), (6, "six"), (150, "x")],
        ),
        # moved from the ordinary partition into the in-memory one
        (["insert into {p} values (150, 'x')", "update {p} set k = 7 where k = 150"], [(7, "x")]),
        # conflicting rows skipped, the first of two equal keys in one statement kept
        (
            [
                "insert into {p} values (1, 'a')",
                "insert into {p} values (1, 'b'), (2, 'c'), (2, 'd'), (120, 'e') on conflict do nothing",
            ],
            [(1, "a"), (2, "c"), (120, "e")],
        ),
    ],
)
def test_rows_routed_into_the_in_memory_partition(db, parted, statements, rows):
    for stmt in statements:
        db.sql(stmt.format(p="p"))
        db.sql(stmt.format(p="q"))
    assert db.sql("select k, v from p order by k") == rows
    assert db.sql("select k, v from q order by k") == rows
    assert db.sql("select k from p1 where k = %s", (rows[0][0],)) == [(rows[0][0],)]


def test_copy_into_a_partitioned_table(db, parted):
    with db.connect() as c:
        with c.cursor().copy("copy p from stdin") as cp:
            for k in range(0, 200):
                cp.write_row((k, str(k)))
    assert db.sql("select count(*), sum(k) from p1") == [(100, 4950)]
    assert db.sql("select count(*), sum(k) from p2") == [(100, 14950)]


@pytest.mark.parametrize(
    "update, error",
    [
        # The server hands an update of a foreign partition to the wrapper, which
        # cannot move the row: it refuses a row outside the partition's bounds.
        (
            "update p set k = 105 where k = 5",
            'new row for relation "p1" violates partition constraint',
        ),
        # A row moved into a partition that the statement also updates would be
        # met again by that partition's scan and updated twice.
        (
            "update p set k = case when k < 0 then 50 else k + 1 end",
            'cannot move a row into in-memory table "p1" that the same UPDATE changes',
        ),
    ],
)
def test_row_moves_that_are_refused(db, parted, update, error):
    db.sql("insert into p values (-5, 'moved'), (5, 'five')")
    with pytest.raises(psycopg.Error, match=error):
        db.sql(update)
    assert db.sql("select k, v from p order by k") == [(-5, "moved"), (5, "five")]


def test_on_conflict_do_nothing(db, table):
    db.sql("insert into t values (1, 'a'), (2, 'b')")
    assert db.sql(
        "insert into t values (2, 'x'), (3, 'y'), (3, 'z') on conflict do nothing " "returning k, v"
    ) == [(3, "y")]
    assert db.sql("select k, v from t order by k") == [(1, "a"), (2, "b"), (3, "y")]
    with pytest.raises(
        psycopg.errors.InvalidColumnReference, match="no unique or exclusion constraint"
    ):
        db.sql("insert into t values (1, 'u') on conflict (k) do update set v = 'u'")


def test_on_conflict_do_nothing_from_many_clients(db, table, tmp_path):
    # Clients racing for the same keys skip them; none fails, none doubles.
    run_pgbench(
        db,
        tmp_path,
        {
            "oc": "\\set k random(1, 50)\n"
            "insert into t values (:k, :client_id) on conflict do nothing;\n"
        },
        8,
        200,
    )
    assert db.sql("select count(*), count(distinct k), min(k), max(k) from t") == [(50, 50, 1, 50)]


@pytest.mark.parametrize("target", ["t", "p"])
def test_merge_is_refused(db, table, parted, target):
    with pytest.raises(psycopg.errors.FeatureNotSupported, match="cannot execute MERGE"):
        db.sql(
            f"merge into {target} using (values (1, 'm')) s(k, v) on {target}.k = s.k "
            "when not matched then insert values (s.k, s.v)"
        )


@pytest.fixture
def toasted(db):
    """src: short values kept out of line (v), compressed in line (c) and
    compressed long (big), as INSERT ... SELECT hands them over."""
    db.sql("drop table if exists src")
    db.sql(
        "create table src (k int, v text, c text, big text, pad text) with (toast_tuple_target = 128)"
    )
    db.sql(
        "alter table src alter column v set storage external, alter column pad set storage external"
    )
    db.sql(
        "insert into src select g, repeat(md5(g::text), 3), repeat('c', 150), repeat('b', 3000), "
        "(select string_agg(md5(g::text || i), '') from generate_series(1, 100) i) "
        "from generate_series(1, 20) g"
    )
    assert db.sql(
        "select bool_and(pg_column_toast_chunk_id(v) is not null), "
        "bool_and(pg_column_compression(c) is not null), "
        "bool_and(pg_column_compression(big) is not null) from src"
    ) == [(True, True, True)]
    yield "src"
    db.sql("drop table src")


@pytest.mark.parametrize(
    "ddl",
    [
        "create foreign table t2 (k int not null, v text, c text) server ramtab",
        # a key of such values: comparing them read the source's storage too
        "create foreign table t2 (v text not null, k int, c text) server ramtab",
    ],
)
def test_toasted_values_are_copied_in(db, toasted, ddl):
    db.sql("drop foreign table if exists t2")
    db.sql(ddl)
    try:
        db.sql("insert into t2 (k, v, c) select k, v, c from src")
        # and by UPDATE: c takes the out-of-line value of v for half the rows
        db.sql("update t2 set c = s.v from src s where s.k = t2.k and s.k > 10")
        db.sql("delete from src")
        db.sql("vacuum src")
        assert db.sql("select count(*), sum(length(v)), sum(length(c)) from t2") == [
            (20, 20 * 96, 10 * 150 + 10 * 96)
        ]
        assert db.sql1("select count(*) from t2 where k > 10 and c = v") == 10
        assert db.sql("select k, c = repeat('c', 150) from t2 where v = repeat(md5('7'), 3)") == [
            (7, True)
        ]
        with pytest.raises(psycopg.errors.UniqueViolation):
            db.sql("insert into t2 (k, v) values (3, repeat(md5('3'), 3))")
    finally:
        db.sql("drop foreign table t2")


def test_compressed_values_are_sized_as_they_read(db, table, toasted):
    # The same value is refused whether it comes in a VALUES list or
    # compressed from an ordinary table.
    details = []
    for query in [
        "insert into t values (1, repeat('b', 3000))",
        "insert into t select k, big from src where k = 1",
    ]:
        with pytest.raises(psycopg.Error, match='tuple is too large for in-memory table "t"') as e:
            db.sql(query)
        details.append(e.value.diag.message_detail)
    assert details[0] == details[1] == "Tuple length 3024 exceeds the maximum allowed 304 value."
    assert db.sql1("select count(*) from t") == 0


def test_backend_killed_mid_copy_empties_every_table(pg_factory):
    """A crash restart gives the server a new segment: every in-memory table
    is empty afterwards, the one being copied into and the others, the
    definitions stay and the whole pool is free again."""
    server = make_ramtab_server(pg_factory)
    server.sql("create foreign table other (k int not null) server ramtab")
    server.sql("insert into other select generate_series(1, 500)")
    server.sql("create foreign table target (k int not null, v text) server ramtab")
    conn = server.connect()
    pid = conn.execute("select pg_backend_pid()").fetchone()[0]
    failure = {}
    killed = threading.Event()

    def copy_until_killed():
        try:
            with conn.cursor().copy("copy target from stdin") as cp:
                # Wide enough rows that the client's buffer is sent early.
                for k in range(1, 5001):
                    cp.write_row((k, "x" * 40))
                # The COPY stays open, its rows sent, until the backend dies.
                killed.wait(60)
                cp.write_row((0, "last"))
        except psycopg.Error as e:
            failure["error"] = e

    thread = threading.Thread(target=copy_until_killed, daemon=True)
    thread.start()
    wait_until(
        lambda: (
            server.sql1("select tuples_processed from pg_stat_progress_copy where pid = %s", (pid,))
            or 0
        )
        > 1000,
        60,
        "rows to be copied",
    )
    server.kill_backend(pid)
    killed.set()
    thread.join(60)
    assert not thread.is_alive() and "error" in failure
    server.wait_ready()
    assert server.sql("select * from ramtab_page_stats()") == [(2, 1022, 1024)]
    assert server.sql1("select count(*) from other") == 0
    assert server.sql1("select count(*) from target") == 0
    server.sql("insert into target values (1, 'after')")
    assert server.sql("select * from target") == [(1, "after")]


def test_rules_views_triggers_and_functions_write_through_the_same_path(db, table):
    try:
        write_through_every_path(db)
    finally:
        db.sql("drop view if exists tv, tr")


def write_through_every_path(db):
    """Rows written through a rule, an updatable view, a trigger of another
    table and a PL/pgSQL function, and read back by COPY (SELECT ...) TO: each
    reaches the in-memory table through the wrapper, as a direct statement
    does.  COPY TO of the table itself the server refuses for any foreign
    table."""
    for stmt in [
        "drop view if exists tv, tr",
        "drop table if exists src",
        "create view tv as select * from t",
        "create view tr as select 0 as k, ''::text as v where false",
        "create rule ins as on insert to tr do instead insert into t values (new.k, new.v)",
        "create table src (k int, v text)",
        "create or replace function to_t() returns trigger language plpgsql as"
        " 'begin insert into t values (new.k, new.v); return new; end'",
        "create trigger to_t after insert on src for each row execute function to_t()",
        "create or replace function put_t(int, text) returns void language plpgsql as"
        " 'begin insert into t values ($1, $2); end'",
    ]:
        db.sql(stmt)
    db.sql("insert into tv values (1, 'view')")
    db.sql("update tv set v = 'view2' where k = 1")
    db.sql("insert into tr values (2, 'rule')")
    db.sql("insert into src values (3, 'trigger')")
    db.sql("select put_t(4, 'function')")
    with pytest.raises(psycopg.errors.UniqueViolation):
        db.sql("insert into tr values (2, 'again')")
    rows = [(1, "view2"), (2, "rule"), (3, "trigger"), (4, "function")]
    assert db.sql("select k, v from t order by k") == rows
    with db.connect() as c:
        with c.cursor().copy("copy (select * from t) to stdout") as cp:
            copied = sorted(tuple(r) for r in cp.rows())
        with pytest.raises(psycopg.errors.WrongObjectType):
            with c.cursor().copy("copy t to stdout") as cp:
                list(cp.rows())
    assert copied == [(str(k), v) for k, v in rows]
    db.sql("drop view tv, tr")
    db.sql("drop table src")
    db.sql("drop function to_t(), put_t(int, text)")

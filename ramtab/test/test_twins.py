"""TRUNCATE and ALTER TABLE of in-memory tables against a heap twin: what a
heap table refuses is refused with the same error, and what it applies to
the stored rows is applied to them.  Where the stored rows would have to be
rewritten, the in-memory table refuses the statement instead."""

import psycopg
import pytest

from conftest import DROP_T, make_ramtab_server


@pytest.fixture(scope="module")
def db(pg_module_factory):
    return make_ramtab_server(pg_module_factory)


RAM = "create foreign table {t} ({cols}) server ramtab"
HEAP = "create table {t} ({cols})"


@pytest.fixture(params=["ram", "heap"])
def kind(db, request):
    db.sql(DROP_T)
    yield request.param
    db.sql(DROP_T)


def make(db, kind, cols, rows=()):
    db.sql((RAM if kind == "ram" else HEAP).format(t="t", cols=cols))
    for r in rows:
        db.sql(f"insert into t values {r}")


# ------------------------------------------------------------------ TRUNCATE


def test_truncate_refused_in_a_read_only_transaction(db, kind):
    make(db, kind, "k int not null, v int", ["(1, 1)"])
    with db.connect() as c:
        c.execute("begin read only")
        with pytest.raises(psycopg.errors.ReadOnlySqlTransaction):
            c.execute("truncate t")
    assert db.sql1("select count(*) from t") == 1


def test_truncate_refused_with_an_open_cursor(db, kind):
    make(db, kind, "k int not null, v int", ["(1, 1)", "(2, 2)"])
    with db.connect() as c:
        c.execute("begin")
        c.execute("declare cur cursor for select k from t order by k")
        assert c.execute("fetch 1 from cur").fetchall() == [(1,)]
        with pytest.raises(
            psycopg.errors.ObjectInUse,
            match='cannot TRUNCATE "t" because it is being used by active queries',
        ):
            c.execute("truncate t")
    assert db.sql1("select count(*) from t") == 2


def test_truncate_from_a_trigger_mid_update_refused(db, kind):
    make(db, kind, "k int not null, v int")
    db.sql("insert into t select g, g from generate_series(1, 20) g")
    db.sql(
        """create or replace function trunc_t() returns trigger language plpgsql as $$
              begin if new.k = 5 then truncate t; end if; return new; end $$"""
    )
    db.sql("create trigger tr after update on t for each row execute function trunc_t()")
    with pytest.raises(psycopg.errors.ObjectInUse, match="cannot TRUNCATE"):
        db.sql("update t set v = v + 1")
    assert db.sql("select count(*), sum(v) from t") == [(20, 210)]


def test_truncate_restart_identity(db, kind):
    make(db, kind, "k serial not null, v int")
    db.sql("insert into t (v) values (1), (2), (3)")
    db.sql("truncate t restart identity")
    db.sql("insert into t (v) values (4)")
    assert db.sql("select k, v from t") == [(1, 4)]
    db.sql("truncate t continue identity")
    db.sql("insert into t (v) values (5)")
    assert db.sql("select k, v from t") == [(2, 5)]


def test_truncate_of_a_partitioned_parent(db, kind):
    db.sql("drop table if exists pp cascade")
    db.sql("create table pp (p int not null, k int not null, v int) partition by list (p)")
    db.sql("create table pp0 partition of pp for values in (0)")
    if kind == "ram":
        db.sql(
            "create foreign table pp1 partition of pp for values in (1) server ramtab "
            "options (indices 'unique (k)')"
        )
    else:
        db.sql("create table pp1 partition of pp for values in (1)")
    db.sql("insert into pp select g % 2, g, g from generate_series(1, 10) g")
    with db.connect() as c:
        c.execute("begin")
        c.execute("truncate pp")
        assert c.execute("select count(*) from pp").fetchone()[0] == 0
        c.execute("rollback")
    assert db.sql1("select count(*) from pp1") == 5
    db.sql("truncate pp")
    assert db.sql("select count(*) from pp") == [(0,)]
    db.sql("drop table pp cascade")


# --------------------------------------------------------------------- ALTER

# (columns, rows, ALTER, error a heap table gives or None, rows after)
ALTERS = [
    (
        "k int not null, v varchar(10)",
        ["(1, 'abcdefgh')"],
        "alter table t alter column v type varchar(3)",
        "value too long",
        None,
    ),
    (
        "k int not null, v varchar(10)",
        ["(1, 'abc')"],
        "alter table t alter column v type varchar(20)",
        None,
        [(1, "abc")],
    ),
    (
        "k int not null, v varchar(10)",
        ["(1, 'abc')", "(2, null)"],
        "alter table t alter column v type varchar(3)",
        None,
        [(1, "abc"), (2, None)],
    ),
    (
        "k text not null, v int",
        ["('b', 1)", "('a', 2)"],
        "alter table t alter column k type varchar(1)",
        None,
        [("a", 2), ("b", 1)],
    ),
    (
        "k text not null, v int",
        ["('bb', 1)"],
        "alter table t alter column k type varchar(1)",
        "value too long",
        None,
    ),
    (
        "k int not null, v varchar(10)",
        ["(1, 'abc')"],
        "alter table t alter column v type text",
        None,
        [(1, "abc")],
    ),
    (
        "k int not null, v numeric(10, 2)",
        ["(1, 12345.67)"],
        "alter table t alter column v type numeric(5, 1)",
        "numeric field overflow",
        None,
    ),
    (
        "k numeric(10, 2) not null, v int",
        ["(12345.67, 1)"],
        "alter table t alter column k type numeric(5, 1)",
        "numeric field overflow",
        None,
    ),
    (
        "k int not null, v int",
        ["(1, null)"],
        "alter table t alter column v set not null",
        'column "v" of relation "t" contains null values',
        None,
    ),
    (
        "k int not null, v int",
        ["(1, 2)"],
        "alter table t alter column v set not null",
        None,
        [(1, 2)],
    ),
    (
        "k int not null, v int",
        ["(1, -2)"],
        "alter table t add constraint pos check (v > 0)",
        'check constraint "pos" of relation "t" is violated by some row',
        None,
    ),
    (
        "k int not null, v int",
        ["(1, 2)"],
        "alter table t add constraint pos check (v > 0)",
        None,
        [(1, 2)],
    ),
    (
        "k int not null, v int",
        ["(1, 2)"],
        "alter table t add column z int not null default 5",
        None,
        [(1, 2, 5)],
    ),
    (
        "k int not null, v int",
        ["(1, 2)"],
        "alter table t add column z int default 5",
        None,
        [(1, 2, 5)],
    ),
    (
        "k int not null, v int",
        ["(1, 2)"],
        "alter table t add column z int not null",
        'column "z" of relation "t" contains null values',
        None,
    ),
]


def test_alter_that_would_change_stored_values_refused(db, kind):
    make(db, kind, "k int not null, v numeric(10, 2)", ["(1, 1.25)"])
    alter = "alter table t alter column v type numeric(5, 1)"
    if kind == "heap":
        db.sql(alter)
        assert db.sql("select v::text from t") == [("1.3",)]
        return
    with pytest.raises(
        psycopg.errors.FeatureNotSupported, match="its stored values would have to be converted"
    ):
        db.sql(alter)
    assert db.sql("select v::text from t") == [("1.25",)]
    db.sql("delete from t")
    db.sql(alter)  # no stored rows: accepted


@pytest.mark.parametrize("cols, rows, alter, error, after", ALTERS)
def test_alter_against_stored_rows(db, kind, cols, rows, alter, error, after):
    make(db, kind, cols, rows)
    before = db.sql("select * from t order by 1")
    if error is None:
        db.sql(alter)
        assert db.sql("select * from t order by 1") == after
        return
    with pytest.raises(psycopg.Error, match=error):
        db.sql(alter)
    assert db.sql("select * from t order by 1") == before
    # the planner trusts no constraint that was refused
    assert db.sql("select count(*) from t where v is null") == [
        (sum(1 for r in before if r[1] is None),)
    ]


def test_validate_constraint_checks_stored_rows(db, kind):
    make(db, kind, "k int not null, v int", ["(1, -1)"])
    db.sql("alter table t add constraint pos check (v > 0) not valid")
    with pytest.raises(psycopg.Error, match='check constraint "pos" of relation "t" is violated'):
        db.sql("alter table t validate constraint pos")


def test_set_not_null_through_a_parent_checks_in_memory_partitions(db):
    db.sql("drop table if exists pn cascade")
    db.sql("create table pn (p int not null, k int not null, v int) partition by list (p)")
    db.sql(
        "create foreign table pn1 partition of pn for values in (1) server ramtab "
        "options (indices 'unique (k)')"
    )
    db.sql("insert into pn values (1, 1, null)")
    with pytest.raises(psycopg.Error, match='column "v" of relation "pn1" contains null values'):
        db.sql("alter table pn alter column v set not null")
    assert db.sql("select count(*) from pn where v is null") == [(1,)]
    db.sql("drop table pn cascade")


def test_added_column_default_read_by_every_way_in(db, kind):
    make(db, kind, "k int not null, v int", ["(1, 1)", "(2, 2)", "(3, 3)"])
    db.sql("alter table t add column z int not null default 5")
    db.sql("alter table t alter column z set default 7")
    db.sql("insert into t values (4, 4)")
    assert db.sql("select z from t where k = 1") == [(5,)]
    assert db.sql("select k, z from t where k between 2 and 4 order by k") == [
        (2, 5),
        (3, 5),
        (4, 7),
    ]
    assert db.sql("update t set v = -v where k = 2 returning z") == [(5,)]
    assert db.sql("delete from t where k = 3 returning z") == [(5,)]
    assert db.sql("select k, v, z from t order by k") == [(1, 1, 5), (2, -2, 5), (4, 4, 7)]


@pytest.mark.parametrize(
    "column",
    [
        "z float8 default random()",
        "z int generated always as identity",
        "z int generated always as (v * 2) stored",
    ],
)
def test_added_column_with_a_value_per_row(db, kind, column):
    make(db, kind, "k int not null, v int", ["(1, 1)"])
    if kind == "heap":
        db.sql(f"alter table t add column {column}")
        return
    with pytest.raises(
        psycopg.errors.FeatureNotSupported, match="stored rows would need a value each"
    ):
        db.sql(f"alter table t add column {column}")
    db.sql("delete from t")
    db.sql(f"alter table t add column {column}")  # no stored rows: accepted


def test_attach_partition_checks_stored_rows(db, kind):
    db.sql("drop table if exists pa cascade")
    db.sql("create table pa (p int not null, k int not null) partition by list (p)")
    make(db, kind, "p int not null, k int not null", ["(1, 1)", "(2, 2)"])
    with pytest.raises(
        psycopg.errors.CheckViolation,
        match='partition constraint of relation "t" is violated by some row',
    ):
        db.sql("alter table pa attach partition t for values in (1)")
    db.sql("delete from t where p = 2")
    db.sql("alter table pa attach partition t for values in (1)")
    assert db.sql("select p, k from pa") == [(1, 1)]
    db.sql("drop table pa cascade")


@pytest.mark.parametrize(
    "statement, heap_rows",
    [
        (
            "with a as (update t set v = v + 1 where k = 1 returning k) "
            "update t set v = v + 10 where k = 1",
            [(1, 11), (2, 2)],
        ),
        ("with a as (update t set v = v + 1 returning k) delete from t where k = 1", [(2, 3)]),
    ],
)
def test_row_changed_twice_in_one_statement(db, kind, statement, heap_rows):
    make(db, kind, "k int not null, v int", ["(1, 1)", "(2, 2)"])
    if kind == "heap":
        db.sql(statement)  # the later change skips the rows the main query changed
        assert db.sql("select k, v from t order by k") == heap_rows
        return
    with pytest.raises(
        psycopg.errors.FeatureNotSupported,
        match='in-memory table "t" cannot be updated or deleted from twice',
    ):
        db.sql(statement)
    assert db.sql("select k, v from t order by k") == [(1, 1), (2, 2)]
    # one change of the table and an insert into it still work together
    db.sql("with a as (insert into t values (3, 3) returning k) update t set v = -v where k = 2")
    assert db.sql("select k, v from t order by k") == [(1, 1), (2, -2), (3, 3)]

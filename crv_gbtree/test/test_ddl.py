"""Rows that come together under a global unique index are checked: a new
index over existing rows, a partition attached with or without a matching
index, and an index attached by hand."""

import itertools

import psycopg
import pytest

from conftest import duplicate, make_table

_wschemas = itertools.count(1)


@pytest.fixture
def bare(db, request):
    """A table like the fixture's, without its index, in a fresh schema."""
    name = f"d_{request.node.name.split('[')[0][5:20]}_{abs(hash(request.node.name)) % 10000}"
    with db.connect() as c:
        c.execute(f"drop schema if exists {name} cascade")
        make_table(c, name, index=False)
    return name


def test_create_index_over_duplicates_fails(db, bare):
    with db.connect() as c:
        c.execute(f"insert into {bare}.t values (1, 1, 10, 'a'), (2, 3, 10, 'b'), (3, 2, 30, 'c')")
        diag = duplicate(c, f"create index t_k on {bare}.t using gbtree (k) with (unique = on)")
        assert diag.message_primary == 'duplicate key value violates unique constraint "t_k"'
        assert diag.message_detail == 'Key (k)=(10) already exists (in partition "t3").'
        # duplicates inside one partition too
        c.execute(f"update {bare}.t set region = 1 where id = 2")
        duplicate(c, f"create index t_k on {bare}.t using gbtree (k) with (unique = on)")
        c.execute(f"delete from {bare}.t where id = 2")
        c.execute(f"create index t_k on {bare}.t using gbtree (k) with (unique = on)")
        # a partial index checks the rows it covers only
        c.execute(f"drop index {bare}.t_k")
        c.execute(f"insert into {bare}.t values (4, 2, 30, 'd')")
        duplicate(c, f"create index t_k30 on {bare}.t using gbtree (k) with (unique = on)")
        c.execute(
            f"create index t_kp on {bare}.t using gbtree (k) with (unique = on) where v <> 'd'"
        )


@pytest.mark.parametrize("own_index", [False, True])
def test_attach_partition_with_duplicate_fails(db, bare, own_index):
    with db.connect() as c:
        c.execute(f"create index t_k on {bare}.t using gbtree (k) with (unique = on)")
        c.execute(f"insert into {bare}.t values (1, 1, 10, 'a')")
        c.execute(
            f"create table {bare}.t4 (id int, region int, k int, v text, primary key (id, region))"
        )
        if own_index:  # matches the partitioned index, so no new index is built
            c.execute(f"create index on {bare}.t4 using gbtree (k)")
        c.execute(f"insert into {bare}.t4 values (2, 4, 10, 'b')")
        diag = duplicate(c, f"alter table {bare}.t attach partition {bare}.t4 for values in (4)")
        assert diag.message_detail == 'Key (k)=(10) already exists (in partition "t1").'
        c.execute(f"update {bare}.t4 set k = 11")
        c.execute(f"alter table {bare}.t attach partition {bare}.t4 for values in (4)")
        duplicate(c, f"insert into {bare}.t values (3, 2, 11, 'c')")


def test_attach_index_by_hand_with_duplicate_fails(db, bare):
    with db.connect() as c:
        c.execute(f"insert into {bare}.t values (1, 1, 10, 'a'), (2, 2, 10, 'b')")
        c.execute(f"create index t_k on only {bare}.t using gbtree (k) with (unique = on)")
        for r in (1, 2, 3):
            c.execute(f"create index t{r}_k on {bare}.t{r} using gbtree (k)")
        c.execute(f"alter index {bare}.t_k attach partition {bare}.t1_k")
        diag = duplicate(c, f"alter index {bare}.t_k attach partition {bare}.t2_k")
        assert diag.message_detail == 'Key (k)=(10) already exists (in partition "t1").'


def test_detached_partition_leaves_the_tree(db, schema):
    with db.connect() as c:
        c.execute(f"insert into {schema}.t values (1, 3, 10, 'a')")
        c.execute(f"alter table {schema}.t detach partition {schema}.t3")
        c.execute(f"insert into {schema}.t values (2, 1, 10, 'b')")  # t3 is no longer in the tree
        # but its index still carries unique = on, and holds it on its own
        duplicate(c, f"insert into {schema}.t3 values (3, 3, 10, 'c')")
        c.execute(f"insert into {schema}.t3 values (3, 3, 20, 'c')")
        c.execute(f"insert into {schema}.t values (4, 1, 20, 'd')")
        with pytest.raises(psycopg.errors.UniqueViolation):
            c.execute(f"alter table {schema}.t attach partition {schema}.t3 for values in (3)")


def test_new_partition_joins_the_tree(db, schema):
    with db.connect() as c:
        c.execute(f"insert into {schema}.t values (1, 1, 10, 'a')")
        c.execute(f"create table {schema}.t9 partition of {schema}.t for values in (9)")
        diag = duplicate(c, f"insert into {schema}.t values (2, 9, 10, 'b')")
        assert diag.message_detail == 'Key (k)=(10) already exists (in partition "t1").'
        c.execute(f"insert into {schema}.t values (3, 9, 90, 'c')")
        duplicate(c, f"insert into {schema}.t values (4, 2, 90, 'd')")


# Wherever an index shows unique = on, its keys are unique over the leaves
# under it: (statements that give some index the option, the statement that
# must then fail).
@pytest.mark.parametrize(
    "setup, failing",
    [
        # a sub-tree's unique index absorbed by a plain index made later on the parent
        (
            [
                "create table {s}.t (id int, region int, k int, v text, primary key (id, region)) partition by list (region)",
                "create table {s}.t1 partition of {s}.t for values in (1)",
                "create table {s}.t2 partition of {s}.t for values in (2) partition by range (id)",
                "create table {s}.t2a partition of {s}.t2 for values from (0) to (100)",
                "create table {s}.t2b partition of {s}.t2 for values from (100) to (1000)",
                "create index t2_k on {s}.t2 using gbtree (k) with (unique = on)",
                "create index t_k on {s}.t using gbtree (k)",
                "insert into {s}.t values (1, 2, 10, 'a'), (2, 1, 10, 'b')",
            ],
            "insert into {s}.t values (200, 2, 10, 'c')",
        ),
        # a table without partitions
        (
            [
                "create table {s}.t (id int primary key, k int)",
                "create index t_k on {s}.t using gbtree (k) with (unique = on)",
                "insert into {s}.t values (1, 10)",
            ],
            "insert into {s}.t values (2, 10)",
        ),
        # one partition's own index
        (
            [
                "create table {s}.t (id int, region int, k int, primary key (id, region)) partition by list (region)",
                "create table {s}.t1 partition of {s}.t for values in (1)",
                "create table {s}.t2 partition of {s}.t for values in (2)",
                "create index t1_k on {s}.t1 using gbtree (k) with (unique = on)",
                "create index t_k on {s}.t using gbtree (k)",
                "insert into {s}.t values (1, 1, 10), (2, 2, 10)",
            ],
            "insert into {s}.t values (3, 1, 10)",
        ),
        # a leaf of a plain tree given the option afterwards
        (
            [
                "create table {s}.t (id int, region int, k int, primary key (id, region)) partition by list (region)",
                "create table {s}.t1 partition of {s}.t for values in (1)",
                "create table {s}.t2 partition of {s}.t for values in (2)",
                "create index t_k on {s}.t using gbtree (k)",
                "insert into {s}.t values (1, 1, 10), (2, 2, 10)",
                "alter index {s}.t1_k_idx set (unique = on)",
            ],
            "insert into {s}.t values (3, 1, 10)",
        ),
        # the statement that gives an index the option over stored duplicates
        (
            [
                "create table {s}.t (id int primary key, k int)",
                "insert into {s}.t values (1, 10), (2, 10)",
            ],
            "create index t_k on {s}.t using gbtree (k) with (unique = on)",
        ),
        (
            [
                "create table {s}.t (id int, region int, k int, primary key (id, region)) partition by list (region)",
                "create table {s}.t1 partition of {s}.t for values in (1)",
                "create index t_k on {s}.t using gbtree (k)",
                "insert into {s}.t values (1, 1, 10), (2, 1, 10)",
            ],
            "alter index {s}.t1_k_idx set (unique = on)",
        ),
        (
            [
                "create table {s}.t (id int primary key, k int)",
                "insert into {s}.t values (1, 10), (2, 10)",
            ],
            "create index concurrently t_k on {s}.t using gbtree (k) with (unique = on)",
        ),
    ],
)
def test_unique_is_enforced_wherever_it_shows(db, setup, failing):
    s = f"w{next(_wschemas)}"
    with db.connect() as c:
        c.execute(f"create schema {s}")
        for sql in setup:
            c.execute(sql.format(s=s))
        duplicate(c, failing.format(s=s))


# An ALTER TABLE that rebuilds the index gives rows new keys, each leaf
# rebuilt on its own partition: the keys are checked across the partitions
# as when the index was made.  (column type, rows, the ALTER TABLE)
@pytest.mark.parametrize(
    "column, rows, alter",
    [
        ("numeric", "(1, 1, 1.1), (2, 2, 1.2)", "alter column k type int using k::int"),
        ("numeric", "(1, 1, 1.1), (2, 1, 1.2)", "alter column k type int using k::int"),
        ("text", "(1, 1, 'A'), (2, 2, 'a')", "alter column k type text using lower(k)"),
        ("text", "(1, 1, 'A'), (2, 3, 'a')", "alter column k type text collate {s}.ci"),
        (
            "int generated always as (id % 10) stored",
            "(1, 1), (2, 2)",
            "alter column k set expression as (id % 1)",
        ),
    ],
    ids=["cast-across", "cast-within", "using-lower", "collation", "set-expression"],
)
def test_rebuild_that_makes_keys_equal_fails(db, column, rows, alter):
    s = f"w{next(_wschemas)}"
    cols = "(id, region)" if "generated" in column else "(id, region, k)"
    with db.connect() as c:
        c.execute(f"create schema {s}")
        c.execute(
            f"create collation {s}.ci (provider = icu, locale = 'und-u-ks-level2',"
            " deterministic = false)"
        )
        c.execute(
            f"create table {s}.t (id int, region int, k {column}, primary key (id, region))"
            " partition by list (region)"
        )
        for r in (1, 2, 3):
            c.execute(f"create table {s}.t{r} partition of {s}.t for values in ({r})")
        c.execute(f"create index t_k on {s}.t using gbtree (k) with (unique = on)")
        c.execute(f"insert into {s}.t {cols} values {rows}")
        duplicate(c, f"alter table {s}.t {alter.format(s=s)}")
        # the table is as it was, and the index holds
        assert c.execute(f"select count(distinct k) from {s}.t").fetchone() == (2,)


def test_rebuild_that_keeps_keys_apart_holds_after(db, schema):
    with db.connect() as c:
        c.execute(f"insert into {schema}.t values (1, 1, 10, 'a'), (2, 2, 11, 'b')")
        c.execute(f"alter table {schema}.t alter column k type bigint")
        diag = duplicate(c, f"insert into {schema}.t values (3, 3, 10, 'c')")
        assert diag.message_detail == 'Key (k)=(10) already exists (in partition "t1").'


# The same rebuild reached another way: ALTER TYPE ... CASCADE on the type of a
# typed table, or an ALTER TABLE by a superuser in the replica role.
OTHER_REBUILDS = {
    "alter type cascade": (
        "create type {s}.ct as (id int, region int, k numeric);"
        " create table {s}.t of {s}.ct partition by list (region)",
        "alter type {s}.ct alter attribute k type int cascade",
    ),
    "replica role": (
        "create table {s}.t (id int, region int, k numeric) partition by list (region);"
        " set session_replication_role = replica",
        "alter table {s}.t alter column k type int",
    ),
}


@pytest.mark.parametrize("table, alter", OTHER_REBUILDS.values(), ids=OTHER_REBUILDS.keys())
def test_rebuild_by_other_ways_that_makes_keys_equal_fails(db, table, alter):
    s = f"w{next(_wschemas)}"
    with db.connect() as c:
        c.execute(f"create schema {s}")
        c.execute(table.format(s=s))
        for r in (1, 2):
            c.execute(f"create table {s}.t{r} partition of {s}.t for values in ({r})")
        c.execute(f"create index t_k on {s}.t using gbtree (k) with (unique = on)")
        c.execute(f"insert into {s}.t values (1, 1, 1.1), (2, 2, 1.2)")
        duplicate(c, alter.format(s=s))
        assert c.execute(f"select count(distinct k) from {s}.t").fetchone() == (2,)

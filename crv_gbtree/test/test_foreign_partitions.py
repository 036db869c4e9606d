"""A foreign partition holds rows no leaf index sees, so the server refuses
foreign partitions under its own unique indexes: a unique gbtree tree
refuses them the same way, whichever statement would bring one in."""

import itertools

import psycopg
import pytest

_fschemas = itertools.count(1)

CREATE = "cannot create foreign partition of partitioned table"
ATTACH = "cannot attach foreign table"
INDEX = "cannot create unique index on partitioned table"

UNIQUE = "create index t_k on {s}.t using gbtree (k) with (unique = on)"
FOREIGN_7 = "create foreign table {s}.ft partition of {s}.t for values in (7) server nowhere"
FOREIGN = "create foreign table {s}.ft (id int, region int, k int) server nowhere"


@pytest.fixture
def s(db):
    name = f"f{next(_fschemas)}"
    with db.connect() as c:
        c.execute("create extension if not exists postgres_fdw")
        c.execute(
            "create server if not exists nowhere foreign data wrapper postgres_fdw"
            " options (host '127.0.0.1', port '1')"
        )
        c.execute(f"create schema {name}")
        c.execute(f"create table {name}.t (id int, region int, k int) partition by list (region)")
        c.execute(f"create table {name}.t1 partition of {name}.t for values in (1)")
    return name


def tree_state(c, s):
    """The members of the tree and the options of its indexes."""
    return c.execute(
        "select r.relname, r.relkind, r.reloptions from pg_partition_tree(%s::regclass) p"
        " join pg_class r on r.oid = p.relid"
        " union all select i.relname, i.relkind, i.reloptions from pg_class i"
        " where i.relnamespace = %s::regnamespace and i.relkind in ('i', 'I')"
        " order by 1",
        (f"{s}.t", s),
    ).fetchall()


# (statements run first, the statement refused, the message it gives)
CASES = {
    "create partition of": ([UNIQUE], FOREIGN_7, CREATE),
    "attach": (
        [UNIQUE, FOREIGN],
        "alter table {s}.t attach partition {s}.ft for values in (7)",
        ATTACH,
    ),
    "attach a tree holding one": (
        [
            UNIQUE,
            "create table {s}.sub (id int, region int, k int) partition by list (id)",
            "create foreign table {s}.ft partition of {s}.sub for values in (1) server nowhere",
        ],
        "alter table {s}.t attach partition {s}.sub for values in (7)",
        ATTACH,
    ),
    "unique index over one": ([FOREIGN_7], UNIQUE, INDEX),
}


@pytest.mark.parametrize("setup, refused, message", CASES.values(), ids=CASES.keys())
def test_foreign_partition_under_unique_tree_refused(db, s, setup, refused, message):
    with db.connect() as c:
        for sql in setup:
            c.execute(sql.format(s=s))
        before = tree_state(c, s)
        with pytest.raises(psycopg.errors.WrongObjectType, match=message):
            c.execute(refused.format(s=s))
        assert tree_state(c, s) == before


def test_plain_tree_takes_a_foreign_partition(db, s):
    with db.connect() as c:
        c.execute(f"create index t_k on {s}.t using gbtree (k)")
        c.execute(FOREIGN_7.format(s=s))
        assert ("ft", "f", None) in tree_state(c, s)


def test_update_stops_while_a_foreign_partition_sits_under_a_unique_tree(db):
    with db.connect() as c:
        c.execute("create database upd")
    with db.connect(dbname="upd") as c:
        c.execute("create extension crv_gbtree version '1.0'")
        c.execute("create extension postgres_fdw")
        c.execute(
            "create server nowhere foreign data wrapper postgres_fdw"
            " options (host '127.0.0.1', port '1')"
        )
        c.execute("create table t (id int, region int, k int) partition by list (region)")
        c.execute("create table t1 partition of t for values in (1)")
        c.execute(UNIQUE.format(s="public"))
        c.execute(FOREIGN_7.format(s="public"))  # 1.0 does not hear it
        with pytest.raises(psycopg.errors.WrongObjectType, match=ATTACH):
            c.execute("alter extension crv_gbtree update")
        assert c.execute(
            "select extversion from pg_extension where extname = 'crv_gbtree'"
        ).fetchone() == ("1.0",)
        c.execute("alter table t detach partition ft")
        c.execute("alter extension crv_gbtree update")
        with pytest.raises(psycopg.errors.WrongObjectType, match=CREATE):
            c.execute("create foreign table ft2 partition of t for values in (8) server nowhere")

"""Fixtures of the crv_gbtree tests: a server with the extension, and a table
partitioned by region with a global unique index on k, in a fresh schema per
test."""

import itertools

import psycopg
import pytest

_schemas = itertools.count(1)


@pytest.fixture(scope="module")
def db(pg_module_factory):
    server = pg_module_factory.create()
    server.sql("create extension crv_gbtree")
    return server


@pytest.fixture
def schema(db):
    name = f"g{next(_schemas)}"
    with db.connect() as c:
        make_table(c, name)
    return name


def make_table(conn, schema, regions=(1, 2, 3), index=True):
    """schema.t (id, region, k, v) partitioned by list (region), partitions
    t1, t2, t3, and the global unique index t_k on k."""
    conn.execute(f"create schema {schema}")
    conn.execute(
        f"create table {schema}.t (id int, region int, k int, v text,"
        f" primary key (id, region)) partition by list (region)"
    )
    for r in regions:
        conn.execute(f"create table {schema}.t{r} partition of {schema}.t for values in ({r})")
    if index:
        conn.execute(f"create index t_k on {schema}.t using gbtree (k) with (unique = on)")


def duplicate(conn, sql, params=None):
    """Runs sql, expects the unique violation and returns its diagnostics."""
    with pytest.raises(psycopg.errors.UniqueViolation) as err:
        conn.execute(sql, params)
    return err.value.diag

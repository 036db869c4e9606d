"""Fixtures of the crv_autopart tests: a server with the extension, and a
partitioned table with a view and both triggers in a fresh schema per test."""

import itertools

import pytest

import crvtest.notices

_schemas = itertools.count(1)


@pytest.fixture(scope="module")
def db(pg_module_factory):
    server = pg_module_factory.create()
    server.sql("create extension crv_autopart")
    server.sql("create extension postgres_fdw")
    return server


class Notices(crvtest.notices.Notices):
    """The notices of a connection, and those that announce a new partition."""

    def created(self):
        return [t for t in self.texts if t.startswith("New partition")]


def make_view(
    conn, schema, columns, key, interval, origin="0", family=None, table="t", view_sql=None, nargs=5
):
    """Creates schema.table partitioned by RANGE (key), a view over it and the
    two triggers with the given arguments."""
    if family is None:
        family = "1" if interval in ("month", "year", "day", "quarter") else "0"
    conn.execute(f"create schema {schema}")
    conn.execute(f"create table {schema}.{table} ({columns}) partition by range ({key})")
    conn.execute(view_sql or f"create view {schema}.v as select * from {schema}.{table}")
    args = ", ".join(f"'{a}'" for a in [table, schema, interval, origin, family][:nargs])
    conn.execute(
        f"create trigger ins instead of insert on {schema}.v for each row"
        f" execute function ap_instead_of_insert_trigger_func({args})"
    )
    conn.execute(
        f"create trigger upd instead of update on {schema}.v for each row"
        f" execute function ap_instead_of_update_trigger_func({args})"
    )


def partitions(conn, schema, table="t"):
    """{partition name: bound expression} of schema.table."""
    rows = conn.execute(
        "select c.relname, pg_get_expr(c.relpartbound, c.oid) from pg_inherits i"
        " join pg_class c on c.oid = i.inhrelid"
        " where i.inhparent = %s::regclass order by 1",
        (f"{schema}.{table}",),
    ).fetchall()
    return dict(rows)


@pytest.fixture
def schema():
    return f"ap{next(_schemas)}"

"""Every way the server can write a table is recorded on that table: the
executor, SPI, triggers, rules, views, COPY, TRUNCATE, an ALTER TABLE that
rewrites it, another wrapper's session and an extension's own connection.
The design README's table of ways in names these cases."""

import pytest

from audit_files import marker


@pytest.fixture(scope="module")
def srv(pg_module_factory):
    server = pg_module_factory.create(preload=["pg_crvaudit"])
    for ext in ("pg_crvaudit", "postgres_fdw", "dblink"):
        server.sql(f"create extension {ext}")
    server.sql("select pg_crvaudit_set_rule('', 'ALL')")
    server.sql("create schema w")
    server.sql("create table w.target (a int)")
    server.sql("create table w.src (a int)")
    server.sql("create table w.wide (a int)")
    server.sql(
        "create function w.copy_row() returns trigger language plpgsql as"
        " 'begin insert into w.target values (new.a); return new; end'"
    )
    server.sql("create trigger cp after insert on w.src for each row execute function w.copy_row()")
    server.sql(
        "create function w.ins(int) returns void language plpgsql as"
        " 'begin insert into w.target values ($1); end'"
    )
    server.sql("create view w.ruled as select a from w.src")
    server.sql(
        "create rule r as on insert to w.ruled do instead insert into w.target values (new.a)"
    )
    server.sql("create view w.plain as select a from w.target")
    server.sql(
        "create server loop foreign data wrapper postgres_fdw options"
        f" (host '127.0.0.1', port '{server.port}', dbname 'postgres')"
    )
    server.sql("create user mapping for postgres server loop options (user 'postgres')")
    server.sql(
        "create foreign table w.remote (a int) server loop"
        " options (schema_name 'w', table_name 'target')"
    )
    return server


def dsn(srv):
    return f"host=127.0.0.1 port={srv.port} dbname=postgres user=postgres"


WAYS = {
    "executor": ("insert into w.target values (1)", "INSERT"),
    "SPI": ("select w.ins(1)", "INSERT"),
    "trigger": ("insert into w.src values (1)", "INSERT"),
    "rule": ("insert into w.ruled values (1)", "INSERT"),
    "view": ("insert into w.plain values (1)", "INSERT"),
    "COPY": ("copy w.target from program 'echo 1'", "COPY"),
    "TRUNCATE": ("truncate w.target", "TRUNCATE TABLE"),
    # w.target's columns are used by the rule, which keeps their types
    "ALTER TABLE rewrite": ("alter table w.wide alter a type bigint", "ALTER TABLE"),
    "foreign-data wrapper": ("insert into w.remote values (1)", "INSERT"),
    "extension's own connection": (
        "select dblink_exec('{dsn}', 'insert into w.target values (1)')",
        "INSERT",
    ),
}


@pytest.mark.parametrize("statement,event", WAYS.values(), ids=WAYS.keys())
def test_every_way_of_writing_the_table_is_recorded(srv, statement, event):
    name = statement.split(" ")[0] + str(abs(hash(statement)))
    before = marker(srv, f"way-{name}-before")
    srv.sql(statement.format(dsn=dsn(srv)))
    after = marker(srv, f"way-{name}-after")
    new = [
        (r["event"], r["result"])
        for r in after[len(before) :]
        if r["object_name"] == ("w.wide" if "w.wide" in statement else "w.target")
    ]
    assert (event, "SUCCESS") in new, after[len(before) :]

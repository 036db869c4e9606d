"""Fixtures of the crv_queue tests.  The queue tables, the view and the
consumer's SQL belong to the SQL layer, which is not part of the library:
this is a small stand-in of it, of the shape the library reads and writes."""

import itertools

import pytest

from crvtest.server import wait_until

_queues = itertools.count(1)

PRELOAD = ["crv_queue"]

SQL_LAYER = [
    "create extension crv_queue",
    "create schema crv_queue_data",
    "create table crv_queue_data.queues (name text primary key)",
    """create function crv_queue_data.waiting_count(queue text) returns int
        language plpgsql stable as $$
        declare n int;
        begin
            execute format('select count(*) from crv_queue_data.%I where state = 1', queue || '_qt') into n;
            return n;
        end $$""",
    """create view crv_queue_data.queue_stat_messages as
        select name as queue_name, crv_queue_data.waiting_count(name) as waiting
        from crv_queue_data.queues""",
]


def install_sql_layer(server, dbname="postgres"):
    with server.connect(dbname=dbname) as c:
        for statement in SQL_LAYER:
            c.execute(statement)


def make_queue(conn, name=None, messages=5):
    """A queue table <name>_qt with `messages` ready messages; returns the
    table's quoted name."""
    name = name or f"q{next(_queues)}"
    table = '"' + (name + "_qt").replace('"', '""') + '"'
    conn.execute(
        f"create table crv_queue_data.{table} (msgid bigint primary key, payload text,"
        f" state int not null default 0, next_try_at timestamptz,"
        f" remaining_retries int not null default 9)"
    )
    conn.execute("insert into crv_queue_data.queues values (%s)", (name,))
    conn.execute(
        f"insert into crv_queue_data.{table} (msgid, payload)"
        f" select g, 'm' || g from generate_series(1, {messages}) g"
    )
    return f"crv_queue_data.{table}"


def consume_and_abort(conn, table, msgid, retries=3, delay=1):
    """A consumer takes the message, registers it for retry and aborts."""
    with conn.transaction(force_rollback=True):
        conn.execute(f"update {table} set state = 2 where msgid = %s", (msgid,))
        conn.execute(
            "select queue_retry_on_abort(%s::regclass, %s, %s, %s)", (table, msgid, retries, delay)
        )


def row(conn, table, msgid):
    """(state, remaining_retries, next_try_at) of a message, or None."""
    return conn.execute(
        f"select state, remaining_retries, next_try_at from {table}" f" where msgid = %s", (msgid,)
    ).fetchone()


def pending(conn, table, msgid):
    return conn.execute("select queue_retry_pending(%s::regclass, %s)", (table, msgid)).fetchone()[
        0
    ]


def wait_for(predicate, what, timeout=60):
    wait_until(predicate, timeout=timeout, what=what)


@pytest.fixture(scope="module")
def db(pg_module_factory):
    server = pg_module_factory.create(
        preload=PRELOAD, conf={"crv_queue.shared_retry_list_size": 1000}
    )
    install_sql_layer(server)
    return server

"""The launcher and its workers: databases outside the managed list, restarts,
a launcher that exits, a full retry list, and many consumers at once."""

import os
import subprocess

import psycopg
import pytest

from conftest import (
    PRELOAD,
    consume_and_abort,
    install_sql_layer,
    make_queue,
    pending,
    row,
    wait_for,
)

PGBIN = os.environ.get("CORVANE_PGBIN", "/usr/lib/postgresql/17/bin")


def workers(server, kind):
    return server.sql1("select count(*) from pg_stat_activity where backend_type = %s", (kind,))


def launcher_pid(server):
    return server.sql1("select pid from pg_stat_activity where backend_type = 'crv_queue launcher'")


@pytest.fixture
def node(pg_factory):
    server = pg_factory.create(preload=PRELOAD, conf={"crv_queue.shared_retry_list_size": 1000})
    install_sql_layer(server)
    return server


@pytest.mark.parametrize("how", ["restart", "crash"])
def test_restart_keeps_waiting_messages(node, how):
    with node.connect() as c:
        table = make_queue(c, messages=3)
        consume_and_abort(c, table, 1, retries=5, delay=3)
        wait_for(lambda: row(c, table, 1)[0] == 1, "waiting row")
        # one waiting far ahead, one already due, as a restart may find them
        c.execute(
            f"update {table} set state = 1, next_try_at = now() + interval '1 hour'"
            f" where msgid = 2"
        )
        c.execute(
            f"update {table} set state = 1, next_try_at = now() - interval '1 minute'"
            f" where msgid = 3"
        )
    if how == "restart":
        node.restart()
    else:  # shared memory, the retry list with it, is made anew
        node.kill_backend()
        node.wait_ready()
    wait_for(lambda: workers(node, "crv_queue launcher") == 1, "launcher")
    with node.connect() as c:
        wait_for(lambda: row(c, table, 3)[0] == 0, "due row made ready")
        assert pending(c, table, 2)
        assert row(c, table, 2)[0] == 1
        wait_for(lambda: row(c, table, 1)[0] == 0, "row retried after the restart")
        assert row(c, table, 1)[1] == 5
        wait_for(lambda: not pending(c, table, 1), "entry removed")
    wait_for(lambda: workers(node, "crv_queue retry worker") == 0, "retry workers gone")


def test_unmanaged_database_deletes_and_logs(node):
    node.sql("create database other")
    install_sql_layer(node, dbname="other")
    with node.connect(dbname="other") as c:
        table = make_queue(c)
        consume_and_abort(c, table, 1, delay=0)
        wait_for(lambda: row(c, table, 1) is None, "message deleted")
    node.wait_for_log(
        r'crv_queue: deleting message 1 of queue table "q\d+_qt": database "other" is not in'
    )


def test_database_without_the_sql_layer(node):
    node.sql("create database bare")
    node.sql("create extension crv_queue", dbname="bare")
    with node.connect(dbname="bare") as c:
        c.execute("create schema x")
    node.set_conf(**{"crv_queue.database_with_managed_retry": "postgres, bare"})
    node.restart()
    node.wait_for_log(r"crv_queue has not been initialized in database \d+")


def test_empty_list_warns_and_skips_recovery(node):
    node.set_conf(**{"crv_queue.database_with_managed_retry": ""})
    offset = node.log_size()
    node.restart()
    node.wait_for_log("nothing is specified in crv_queue.database_with_managed_retry", start=offset)


def test_launcher_restarts_and_stops_its_workers(node):
    with node.connect() as c:
        table = make_queue(c)
        first = launcher_pid(node)
        assert first
        c.execute("select pg_terminate_backend(%s)", (first,))
        # aborted while no launcher runs: kept, and applied by the next one
        consume_and_abort(c, table, 1, delay=0)
        wait_for(lambda: (p := launcher_pid(node)) and p != first, "a new launcher", timeout=90)
        wait_for(lambda: row(c, table, 1)[1] == 3, "message retried by the new launcher")
        # a worker stuck on a locked row ends with its launcher
        with c.transaction():
            c.execute(f"lock table {table}")
            consume_and_abort(c, table, 2, delay=0)
            wait_for(lambda: workers(node, "crv_queue retry worker") == 1, "retry worker")
            c.execute("select pg_terminate_backend(%s)", (launcher_pid(node),))
            wait_for(lambda: workers(node, "crv_queue retry worker") == 0, "worker stopped")
        wait_for(lambda: row(c, table, 2)[1] == 3, "message retried after all", timeout=90)


def test_full_list_refuses_registration(node):
    with node.connect() as c:
        table = make_queue(c, messages=1001)
        with c.transaction(force_rollback=True):
            c.execute(
                "select queue_retry_on_abort(%s::regclass, g, 1, 3600)"
                " from generate_series(1, 1000) g",
                (table,),
            )
            with pytest.raises(
                psycopg.errors.OutOfMemory, match="is full, message 1001 cannot be registered"
            ):
                c.execute("select queue_retry_on_abort(%s::regclass, 1001, 1, 3600)", (table,))
        # every promised message made it into the list
        wait_for(
            lambda: c.execute(f"select count(*) from {table} where state = 1").fetchone()[0]
            == 1000,
            "1000 waiting rows",
        )
        assert (
            c.execute(
                "select count(*) from generate_series(1, 1000) g"
                " where queue_retry_pending(%s::regclass, g)",
                (table,),
            ).fetchone()[0]
            == 1000
        )
        with pytest.raises(psycopg.errors.OutOfMemory):
            c.execute("select queue_retry_on_abort(%s::regclass, 1001, 1, 0)", (table,))


def test_reservations_end_with_their_transaction(node):
    """A full list's worth of registrations twice over: each transaction's
    reservations end with it, and its rows show how it ended."""

    def rows_by_retries():
        return c.execute(
            f"select state, remaining_retries, count(*) from {table} group by 1, 2 order by 1, 2"
        ).fetchall()

    with node.connect() as c:
        table = make_queue(c, messages=1000)
        for end, retries in (("commit", 1), ("rollback", 2)):
            with c.transaction(force_rollback=end == "rollback"):
                c.execute(f"update {table} set state = 2")
                c.execute(
                    "select queue_retry_on_abort(%s::regclass, g, %s, 0)"
                    " from generate_series(1, 1000) g",
                    (table, retries),
                )
            if end == "commit":
                # consumed: the consumer's own change stands, nothing is retried
                assert rows_by_retries() == [(2, 9, 1000)]
                c.execute(f"update {table} set state = 0")
            else:
                # the consumer's change rolled back; every message retried once
                wait_for(lambda: rows_by_retries() == [(0, 2, 1000)], "1000 retried rows")
            wait_for(
                lambda: not c.execute(
                    "select bool_or(queue_retry_pending(%s::regclass, g))"
                    " from generate_series(1, 1000) g",
                    (table,),
                ).fetchone()[0],
                "list empty again",
            )


PGBENCH = """\
\\set id random(1, 50)
begin;
update {table} set state = 2 where msgid = :id;
select queue_retry_on_abort('{table}'::regclass, :id, 3, 1);
rollback;
"""


def test_many_consumers_lose_no_message(node, tmp_path):
    with node.connect() as c:
        table = make_queue(c, messages=50)
    script = tmp_path / "abort.sql"
    script.write_text(PGBENCH.format(table=table))
    proc = subprocess.run(
        [
            f"{PGBIN}/pgbench",
            "-n",
            "-c",
            "8",
            "-j",
            "4",
            "-t",
            "200",
            "-f",
            str(script),
            "-h",
            node.host,
            "-p",
            str(node.port),
            "-U",
            "postgres",
            "postgres",
        ],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    with node.connect() as c:
        # every message was taken and aborted at least once: all end ready with 3 retries left
        wait_for(
            lambda: c.execute(
                f"select count(*) from {table} where state = 0 and remaining_retries = 3"
            ).fetchone()[0]
            == 50,
            "all messages retried",
            timeout=120,
        )
        wait_for(
            lambda: not c.execute(
                "select bool_or(queue_retry_pending(%s::regclass, g))"
                " from generate_series(1, 50) g",
                (table,),
            ).fetchone()[0],
            "list empty",
        )
